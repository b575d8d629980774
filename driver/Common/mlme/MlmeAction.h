// The action-frame machine (machine 8) of a port: the host's action frames
// sent and repeated until acknowledged, the wait for the peer's answer, and
// the received public, radio-measurement, WNM and VHT action frames of the
// station port.  Every length of a received frame is checked against the
// frame before it is read; a frame that does not hold what it claims is
// dropped with a trace.
#pragma once

#include "Common/KqBase.h"

// Message numbers.  Received frames carry their action category (4, 5, 10,
// 11, 13 for categories above 21, 19, 21); the classifier drops received
// categories 14 to 18 so that they never read as the internal messages.
#define ACTION_MSG_RADIO_MEASUREMENT 5u
#define ACTION_MSG_WNM 10u
#define ACTION_MSG_WNM_UNPROTECTED 11u
#define ACTION_MSG_CATEGORY_ABOVE_21 13u
#define ACTION_MSG_P2P_HOST_PUBLIC 14u
#define ACTION_MSG_SEND 15u
#define ACTION_MSG_TIMEOUT 16u
#define ACTION_MSG_ACKED 17u
#define ACTION_MSG_RESEND 18u
#define ACTION_MSG_ROBUST_AV 19u
#define ACTION_MSG_VHT 21u
#define ACTION_MSG_SEND_VHT_OPMODE 22u
// The time asked for an off-channel frame is over (the channel-switch
// timer): whatever of the request is left ends.  Received frames never
// carry this number (categories above 21 arrive as 13).
#define ACTION_MSG_CHANNEL_TIME_OVER 23u

#define ACTION_CATEGORY_RADIO_MEASUREMENT 5u
#define ACTION_CATEGORY_WNM 10u
#define ACTION_CATEGORY_VHT 21u
#define RM_ACTION_REQUEST 0u
#define RM_ACTION_REPORT 1u
#define RM_ACTION_NEIGHBOR_RESPONSE 5u
#define WNM_ACTION_BTM_REQUEST 7u
#define WNM_ACTION_BTM_RESPONSE 8u
#define VHT_ACTION_OPMODE_NOTIFICATION 2u

#define ACTION_BTM_CHANNELS 4u
#define ACTION_BTM_PENDING_MS 10000000u
// Copies of an unacknowledged frame sent after the first one; the send
// timeout still ends the wait.
#define ACTION_RESEND_MAX 6u
#define ACTION_TX_STATUS_ID_P2P 108u
// An off-channel frame holds the channel for its send timeout, the wait
// for the answer and this margin.
#define ACTION_OFF_CHANNEL_MARGIN_MS 200u
// The longest time away from the access point an off-channel request may
// ask for: well inside the 3 s the beacon-loss check allows.
#define ACTION_OFF_CHANNEL_MAX_MS 1500u
// The channel request of an off-channel frame (the firmware returns the
// radio to where it was when the privilege is released).
#define ACTION_CHANNEL_REQUEST_KIND 2u

// The overlapping-BSS scan parameters an access point announces, each in
// its range (else the default).
typedef struct _OBSS_SCAN_PARAMS {
    USHORT PassiveDwell;            // 5..1000, default 20
    USHORT ActiveDwell;             // 10..1000, default 10
    USHORT TriggerScanInterval;     // 10..900, default 900
    USHORT PassiveTotalPerChannel;  // 200..10000, default 200
    USHORT ActiveTotalPerChannel;   // 20..10000, default 20
    USHORT DelayFactor;             // 5..100, default 5 (low byte of its field)
    USHORT ActivityThreshold;       // 0..100, default 25
    ULONG TransitionDelay;          // trigger scan interval x delay factor
} OBSS_SCAN_PARAMS;

typedef struct _MLME_ACTION_PORT {
    ULONG SendTimeoutMs;            // the current request's send timeout
    ULONG ResponseWaitMs;           // and its wait for the peer's answer
    ULONG Resends;                  // copies sent of the current frame
    UCHAR BtmPending;               // a BSS transition request went to the host
    UCHAR BtmChannels[ACTION_BTM_CHANNELS];   // candidate channels, 0 = empty slot
    UCHAR PeerOpModeWidth;          // last operating-mode notification taken
    UCHAR PeerOpModeRxNss;
    UCHAR PeerOpModeValid;
    OBSS_SCAN_PARAMS Obss;
    // An off-channel frame: held here (an MLME buffer) from the channel
    // request until the grant hands it to the machine.  The pointer is
    // taken and put back with interlocked exchanges (task thread, the
    // grant's DPC, the MLME thread); the length is written before it.
    PVOID HeldFrame;
    ULONG HeldLength;
    UCHAR ChannelRequestPending;    // asked for, not yet granted (acquire/release)
    UCHAR OffChannel;               // the request holds a channel of its own: released when it ends
    UCHAR OffChannelNumber;
    LONG OffChannelRequest;         // counts off-channel requests: a stale time-out is known
} MLME_ACTION_PORT, *PMLME_ACTION_PORT;

// Why a received action frame was refused (also the trace text).
typedef enum _ACTION_RX_VERDICT {
    ACTION_RX_TO_HOST = 0,
    ACTION_RX_HANDLED,
    ACTION_RX_NOT_CONNECTED,
    ACTION_RX_WRONG_SENDER,
    ACTION_RX_TRUNCATED,
    ACTION_RX_ELEMENT_PAST_FRAME,
    ACTION_RX_NOT_ASKED,
    ACTION_RX_IGNORED,
} ACTION_RX_VERDICT;

// Radio measurement and WNM frames of the station port (frame = the whole
// frame, header included).  Return the verdict; a Neighbor Report Response
// taken in the wait state returns ACTION_RX_HANDLED (the wait ends).
ACTION_RX_VERDICT PeerRMAction(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length);
ACTION_RX_VERDICT PeerWNMAction(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length);
// Fills the port's BSS transition candidate channels from a request whose
// fixed fields (31 bytes) are present.  FALSE when an optional field or an
// element runs past the frame.
BOOLEAN PeerWNMBTMRequestPreProc(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length);
// Sends a VHT Operating Mode Notification: request byte m, bits 0-1 the
// channel width, bits 2-5 the Rx NSS and its type.
void MlmeVhtOperatingModeNotificationAction(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peer,
                                            UCHAR modeRequest);
// An operating-mode change of the access point: ignored for an Rx NSS type
// of 1, a width of 3 (160 MHz) or more streams than the adapter's own
// transmit streams; else its MAC entry takes the width and streams the
// rates are chosen from, and the firmware gets the BSS information again.
void PeerVHTOperatingModeNotificationAction(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR width, UCHAR rxNss,
                                            UCHAR rxNssType);

// Stores the 14-byte body of an Overlapping BSS Scan Parameters element.
void ObssScanParamSet(PPORT_BLOCK port, const UCHAR* body);

// The host's generic action frames (request or response task).
typedef struct _ACTION_SEND_PARAMS {
    ULONG Channel;
    UCHAR Peer[6];
    ULONG DwellMs;                  // send timeout
    ULONG SecondMs;                 // wait for the answer after the ack
    const UCHAR* Body;
    ULONG BodyLength;
} ACTION_SEND_PARAMS;
NDIS_STATUS NdisWdiSendRequestActionFrame(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const ACTION_SEND_PARAMS* p);
NDIS_STATUS NdisWdiSendResponseActionFrame(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const ACTION_SEND_PARAMS* p);

// Asks the firmware for `channel` (request kind 2) for an action frame;
// with armTimer the port's "ChannelSwitchTimeoutCallback" bounds the stay
// to durationMs.  On failure the timer is cancelled again.
NTSTATUS MlmeTxActionFrameRequestChannel(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR channel, ULONG durationMs,
                                         BOOLEAN armTimer);
// The host gave up its send: a frame still waiting for its channel's grant
// is dropped, so the grant, when it comes, sends nothing (the stay's timer
// gives the channel back).
void MlmeDropHeldActionFrame(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// The channel an action frame goes out on without a channel request: the
// connected BSS's; 0 when the port is not connected.
UCHAR ActionOperatingChannel(PADAPTER_BLOCK adapter, PPORT_BLOCK port);

// NDIS_STATUS_WDI_INDICATION_ACTION_FRAME_RECEIVED: the sender, the channel
// (the one it was heard on, else the adapter's) and band, the frame body
// after the 24-byte header.
void WdiGeneratorIncomingActionFrame(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length);
void WdiGeneratorIncomingActionFrameOn(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length,
                                       ULONG channel);
