// What the Wi-Fi Direct frame makers and the action machine keep: per port
// (PORT_BLOCK::P2pFrames) the dialog-token counter, the stored invitation
// flags, the configuration timeouts, the group's channel and BSSID, the GAS
// counters and the presence request; per MAC table entry of a Wi-Fi Direct
// peer (MAC_TABLE_ENTRY::P2pAction) its dialog token, the last notice of
// absence taken and the presence request it sent.  Kept apart from the
// routines so that the port block and the MAC table entry can hold them.
#pragma once

#include "Common/KqBase.h"

typedef struct _P2P_FRAME_PORT_STATE {
    // Public action frames.
    UCHAR DialogToken;             // counter of Invitation and Device Discoverability Requests
    UCHAR InvitationFlags;         // of the last Invitation Request sent
    UCHAR GoConfigTimeout;         // 10 ms units
    UCHAR ClientConfigTimeout;     // 10 ms units
    UCHAR GroupOperatingChannel;
    UCHAR GroupBssid[6];           // the group's BSSID kept for a client
    // GAS service discovery.
    UCHAR ServiceTransactionId;    // counter of the GAS Initial Requests sent
    UCHAR StoredTransactionId;     // of the last GAS Initial Request taken
    UCHAR ComebackPeerIndex;       // peer that deferred its answer (while ComebackCount > 0)
    UCHAR ComebackCount;           // comeback delay / 100 ms, at least 1
    UCHAR GasDialogToken;          // of the last GAS Initial Request sent
    // Wi-Fi Direct action frames.
    UCHAR NoaWlanIndex;            // entry whose notice of absence was taken last
    UCHAR PresenceRequestPending;
    UCHAR PresenceResponseSent;
    ULONG PresenceDuration;
    ULONG PresenceInterval;
    ULONG PresenceStartTime;
} P2P_FRAME_PORT_STATE;

typedef struct _P2P_ACTION_ENTRY_STATE {
    UCHAR DialogToken;             // of the frames this side sends the peer
    // (The peer's notice of absence, from its action frames as from its
    // beacons, is kept in the entry's P2P_NOA_PEER_STATE.)
    // The presence request the peer sent.
    UCHAR PresenceToken;
    UCHAR PresenceCountType;
    ULONG PresenceDuration;
    ULONG PresenceInterval;
    ULONG PresenceStartTime;
} P2P_ACTION_ENTRY_STATE;
