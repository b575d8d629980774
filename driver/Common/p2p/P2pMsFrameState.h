// What a Wi-Fi Direct port keeps of the host-driven frames it sends and
// receives (PORT_BLOCK::P2pMs): the pending-frame mask of the frames sent
// and not yet acknowledged, the configuration timeouts, group ID and
// current peer of the host's requests, the channel-list area the makers
// write from, the channel bookkeeping of the sends and the last sequence
// number indicated to the host.  Kept apart from its routines so that the
// port block can hold it.
#pragma once

#include "Common/KqBase.h"

// Pending-frame mask bits: one per subtype sent and not yet acknowledged
// (subtypes 0-4 and 7, 8), requests held until the peer is seen again, and a
// GO negotiation request handed over by the send task.
#define P2P_MS_PENDING_GO_NEG_REQ 0x0002u
#define P2P_MS_PENDING_GO_NEG_RSP 0x0004u
#define P2P_MS_PENDING_GO_NEG_CONFIRM 0x0008u
#define P2P_MS_PENDING_INVITE_REQ 0x0010u
#define P2P_MS_PENDING_INVITE_RSP 0x0020u
#define P2P_MS_PENDING_PROVISION_REQ 0x0040u
#define P2P_MS_PENDING_PROVISION_RSP 0x0080u
#define P2P_MS_HELD_PROVISION_REQ 0x0100u
#define P2P_MS_HELD_INVITE_REQ 0x0200u
#define P2P_MS_HELD_GO_NEG_REQ 0x0400u
#define P2P_MS_TASK_GO_NEG_REQ 0x1000u

// Wi-Fi Direct flags word bits a GO negotiation request waiting for the end
// of a discovery sets and clears.
#define P2P_MS_FLAG_WAIT_DISCOVERY_END 0x1000u
#define P2P_MS_FLAG_SEND_NOW 0x0002u

#define P2P_MS_CHANNEL_AREA 64u

typedef struct _P2P_MS_FRAME_STATE {
    volatile LONG PendingFrameMask;      // P2P_MS_PENDING_* and the held bits
    UCHAR AwaitingTxStatus;
    UCHAR GoConfigTimeout;               // 10 ms units
    UCHAR ClientConfigTimeout;
    UCHAR InvitationFlags;
    UCHAR GroupIdDeviceAddress[6];       // the SSID is the port's group SSID
    // The peer of the host's current exchange.
    UCHAR CurrentPeerDevice[6];
    UCHAR CurrentPeerInterface[6];
    UCHAR CurrentPeerDiscoIndex;         // 255: no discovery record
    ULONG Flags;                         // P2P_MS_FLAG_*
    UCHAR DiscoveryCountdownEnd;         // the discovery ends at the next tick
    // {unused, count, channels...}: the source list of the Channel List.
    UCHAR ChannelArea[2 + P2P_MS_CHANNEL_AREA];
    UCHAR ChannelHeld;
    UCHAR ChannelReturn;
    ULONG ChannelReturnCounter;
    // The channel the send asked privilege for (0 none): the send-task
    // timer releases only that one.
    UCHAR SendChannel;
    // The host's post-ACK dwell of the current send (ms).
    ULONG PostSendWaitMs;
    // The hard transmit's copy of the last action frame awaiting its status.
    PUCHAR KeptFrame;
    ULONG KeptLength;
    UCHAR ListenLeft;                    // the request task took the device out of listen
    // The last sequence number indicated to the host (valid once set).
    UCHAR LastSequenceValid;
    USHORT LastSequence;
} P2P_MS_FRAME_STATE;
