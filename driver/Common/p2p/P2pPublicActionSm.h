// The public-action send machine of a Wi-Fi Direct port: the host-driven
// group formation sends one P2P public action frame at a time (GO
// negotiation request, response and confirmation, invitation request and
// response, provision discovery request and response), waits for its
// acknowledgement, sends it again when the firmware reports it was not
// acknowledged, completes the host's send request and passes the peer's
// frames to the host.
//
//   P2P_NULL_STATE 101 -> (send command) P2P_SEND_STATE 102 -> frame out ->
//   P2P_WAIT_ACK_STATE 103 -> (ACK, or the peer's answer) P2P_NULL_STATE
//
// Every event is a P2P command (0x2000000A send or resend, 0x2000000B ACK,
// 0x20000009 a received frame or a resend, 0x20000007 the firmware's ACK)
// run on the P2P command thread; its buffer is laid out like a P2P public
// action frame whose byte 30 (the OUI subtype) is the signal: 0-8 a
// subtype, 100 P2P_GOT_ACK.  Only the send-task timer callback runs at
// dispatch level; it sets the status, releases the send's channel
// privilege and queues a command.
#pragma once

#include "Common/KqBase.h"
#include "Common/mlme/Mlme.h"

#define P2P_NULL_STATE 101u
#define P2P_SEND_STATE 102u
#define P2P_WAIT_ACK_STATE 103u
#define P2P_WAIT_RSP_STATE 104u

#define P2P_GOT_ACK 100u
#define P2P_SIGNAL_NONE 101u
// The resend timer's event: the pending frame again, if one still waits.
#define P2P_SIGNAL_RESEND 102u
#define P2P_SUBTYPE_NONE 9u

#define P2P_GO_NEGO_REQ 0u
#define P2P_GO_NEGO_RSP 1u
#define P2P_GO_NEGO_CONFIRM 2u
#define P2P_INVITE_REQ 3u
#define P2P_INVITE_RSP 4u
#define P2P_DEV_DISC_REQ 5u
#define P2P_DEV_DISC_RSP 6u
#define P2P_PROVISION_REQ 7u
#define P2P_PROVISION_RSP 8u

#define P2P_CMD_PUBLIC_ACTION_RECV 0x20000009u
#define P2P_CMD_PUBLIC_ACTION_SEND 0x2000000Au
#define P2P_CMD_PUBLIC_ACTION_GOT_ACK 0x2000000Bu
#define P2P_CMD_PUBLIC_ACTION_WAIT_TIMEOUT 0x2000000Cu
#define P2P_CMD_PUBLIC_ACTION_ACK_PENDING_CLEAR 0x2000000Du

#define P2P_ACTION_EVENT_SIZE 39u
#define P2P_ACTION_SIGNAL_POS 30u
#define P2P_ACTION_TOKEN_POS 31u
#define P2P_ACTION_TX_STATUS_ID 100u
// Resends of one frame, asked by a received frame of its own subtype,
// before the machine gives up.
#define P2P_ACTION_RESEND_LIMIT 15u
// An unacknowledged frame goes again after this pause, for as long as the
// host's send time limit runs: a peer in find listens only 100 to 300 TU
// a cycle, and a few tries land in every listen period.
#define P2P_ACTION_RESEND_PACE_MS 20u

typedef struct _P2P_PUBLIC_ACTION_SM {
    UCHAR State;                   // P2P_*_STATE
    UCHAR PrevState;
    UCHAR Signal;
    UCHAR PendingSubtype;          // awaits its acknowledgement; 9 none
    UCHAR CompletedSubtype;        // last send completed; 9 none
    UCHAR AckWaitCount;
    UCHAR ResendCount;
    UCHAR LastSubtypeSent;         // the counts restart when another subtype is sent
    volatile LONG SendStatus;      // NTSTATUS given at completion
    ULONG OutgoingDialogToken;     // set by the WDI send task
    ULONG Sends;                   // times the pending frame went out
    LONG64 FirstSent100ns;         // system time of its first send
    UCHAR OperatingChannelChosen;  // a GO negotiation response chose the group channel
} P2P_PUBLIC_ACTION_SM;

// Names for traces.
const char* P2pGetSignalName(ULONG signal);
const char* P2pGetPublicActionStateName(ULONG state);

// The machine as Wi-Fi Direct is enabled (and after the host-driven
// timeout): both states null, no signal, counts 0, nothing pending.
void P2pPublicActionFrameReset(PPORT_BLOCK port);

// Queue the machine's events (P2P commands).
void MlmeP2pMsPublicActionFrameSend(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR subtype);
void MlmeP2pMsPublicActionFrameGotAck(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
void MlmeP2pMsPublicActionFrameSignalRecv(PADAPTER_BLOCK adapter, const MLME_QUEUE_ELEMENT* element);
// The firmware's report that the frame was not acknowledged (any
// context): the resend timer sends it again after a pause; the send task's
// timer ends the tries.
void MlmeP2pMsPublicActionFrameUnacknowledged(PADAPTER_BLOCK adapter, PPORT_BLOCK port);

// Runs one event of `length` bytes (at least 31).
void MlmeP2pMsPublicActionFrameStateMachineExec(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* event,
                                                ULONG length);
// The P2P command thread's entry for the machine's commands (0x20000007,
// 0x20000009, 0x2000000A, 0x2000000B, 0x2000000C); FALSE for other ids.
BOOLEAN P2pPublicActionCommand(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG id, const UCHAR* data, ULONG length);
// A command the P2P command thread drops unrun while the device is removed
// or asleep: one that would end the port's pending send (0x20000007,
// 0x2000000B) ends it now with a failure, so the host's task still ends
// within its own time limit.
void P2pPublicActionCommandDropped(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG id);
// Command 0x2000000C.
void P2pMsPublicActionFrameWaitTimerTimeoutExec(PPORT_BLOCK port);
// The group channel from a received GO negotiation response.
void MlmeP2pReceGoNegoRspAction(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length);
