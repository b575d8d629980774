// What the driver-run Wi-Fi Direct keeps per port (PORT_BLOCK::P2pForm)
// while it answers P2P public action frames and runs a group formation
// itself: the negotiation peer, the pending peer, the outcome of the last
// negotiation, the events it raises for the host, the provisioning peer,
// the kept device discoverability request, the group record for WPS and
// the autonomous group owner's bytes.  Kept apart from its routines so
// that the port block can hold it.
#pragma once

#include "Common/KqBase.h"

#define P2P_PENDING_PEER_RECORD_SIZE 180u
#define P2P_KEPT_REQUEST_SIZE 32u
#define P2P_WPA_PROFILE_SIZE 124u
// The peer target list: the devices the host asked to reach.
#define P2P_PEER_TARGETS_MAX 30u

// Event flags the driver-run handlers raise (EventFlags).
#define P2P_EVENT_NEW_PEER 0x01u
#define P2P_EVENT_PBC_PROVISIONING 0x02u
#define P2P_EVENT_PIN_PROVISIONING 0x04u
#define P2P_EVENT_INVITATION 0x08u
// The last event code that keeps the PIN-provisioning flag down.
#define P2P_EVENT_CODE_PIN_SHOWN 11u

// Failure codes of a negotiation (FailureCode).
#define P2P_FAIL_BOTH_INTENT_15 1u
#define P2P_FAIL_NO_COMMON_CHANNEL 2u
#define P2P_FAIL_LIMIT_REACHED 6u
#define P2P_FAIL_REJECTED 7u
#define P2P_FAIL_INVITATION_REFUSED 11u

// Negotiation countdown after a refused negotiation (ticks of 100 ms).
#define P2P_NEGOTIATION_COUNTDOWN 150u
#define P2P_REINVOKE_WAIT 50u

typedef struct _P2P_GROUP_RECORD {
    ULONG P2pState;
    UCHAR Role;                    // 1 group owner, 2 client
    UCHAR Bssid[6];
    UCHAR SsidLength;
    UCHAR Ssid[32];
    USHORT ConfigMethods;
} P2P_GROUP_RECORD;

typedef struct _P2P_FORMATION_STATE {
    UCHAR Initialized;             // the 255 markers below are set (P2pFormationInit)
    UCHAR NegotiationPeer;         // peer record negotiated with, 255 none
    UCHAR PendingPeerIndex;        // 255: empty, or filled and marked
    UCHAR PendingPeer[P2P_PENDING_PEER_RECORD_SIZE];   // begins with the device address
    UCHAR Deferred;                // the user's decision is outstanding
    UCHAR LastNegotiationStatus;
    UCHAR FailureFlag;
    ULONG FailureCode;             // P2P_FAIL_*
    ULONG EventFlags;              // P2P_EVENT_*
    ULONG LastEventCode;
    UCHAR InviterAddress[6];       // with P2P_EVENT_INVITATION
    UCHAR ProvisioningPeer;        // 255 none
    UCHAR ProvisioningAddress[6];
    USHORT ChosenConfigMethods;    // of the next connection
    USHORT ReportedConfigMethods;
    UCHAR IntraBss;                // 0 intra-BSS distribution on, 1 off
    ULONG NegotiationCountdown;    // ticks of 100 ms
    ULONG ReinvokeWait;
    ULONG ClientDiscoverabilityCount;
    UCHAR KeptRequest[P2P_KEPT_REQUEST_SIZE];          // device discoverability request
    UCHAR KeptRequestValid;
    // A group of a peer this port was asked to join (the invitation's):
    // what the linked port's join takes.
    UCHAR ConnectRequest;          // 2: join the group below
    UCHAR JoinBssid[6];
    UCHAR JoinSsid[32];
    UCHAR JoinSsidLength;
    // Group formation.
    P2P_GROUP_RECORD Group;
    UCHAR WpaProfile[P2P_WPA_PROFILE_SIZE];
    UCHAR GoNegotiationSent;
    UCHAR GroupRole;               // 1 group owner, 2 (autonomous) group owner started here
    UCHAR GroupState;              // 1 once an autonomous group owner started
    UCHAR GoStarted;               // the group owner of this port runs
    UCHAR FormationByte;
    ULONG PhaseTicks;
    UCHAR RateSetValid;
    // The peer target list (driver-run road only): filled from the device
    // filter list of the host's discover request; the index names the
    // current target, 255 none (after every reset).
    UCHAR PeerTargets[P2P_PEER_TARGETS_MAX][6];
    UCHAR PeerTargetCount;
    UCHAR PeerTargetIndex;
} P2P_FORMATION_STATE;
