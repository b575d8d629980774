// The Wi-Fi Direct client: a port the host made a Wi-Fi Direct client
// (PORT_TYPE 5) joins a peer's group as a station joins an access point.
// What the station connection asks of Wi-Fi Direct on that road: the
// client-role slots of P2P_CONTEXT, the group owner's MAC entry, the channel
// plan check of the join, the settings taken at link up, the Wi-Fi Direct
// side of link down, the P2P element of the association request and the
// client's part of the Wi-Fi Direct tear-down.
//
// Runs on the MLME thread (join, association, link up and down) and in WDI
// requests (operation mode, delete port, dot11 reset), which the adapter
// runs gated with the MLME actions.
#pragma once

#include "Common/KqBase.h"

// P2pGetClientWcid's "none".
#define P2P_CLIENT_WCID_NONE 99u
// The failure code a join leaves when the group's channel does not fit.
#define P2P_CLIENT_FAILURE_CHANNEL_PLAN 8u

// The WLAN index of the group owner's MAC entry (role 2) of a numbered
// Wi-Fi Direct client port; the entry is inserted when there is none.
// P2P_CLIENT_WCID_NONE for other ports and when the pool is empty.
UCHAR P2pGetClientWcid(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// The operation-mode change: the port takes the first free client-role
// slot (traced when both are taken; the port is a client all the same), or
// leaves the slot that holds it.
void P2pClientSlotTake(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
void P2pClientSlotRelease(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// The join's channel plan: FALSE when a client port (or a station port in
// the client configuration) would run a central channel other than its
// channel beside a connected station.
BOOLEAN P2pCheckCentralChannel(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// The join beacon's channel plan refused: the group is left, the peer
// records past discovery and the discovery state are reset.
void P2pClientJoinRefused(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// Link up of a client port: its SSID, BSSID and association id from the
// join record.
void P2pCopySettingsWhenLinkup(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// Link up and link down: the client-link group flag, the pending switch of
// a client link beside the station, and the device port's listen-switch
// timer.
void P2pClientLinkUp(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// Link down of a station or client while a Wi-Fi Direct device discovers
// or listens: the group owner's absence ends, its peer record goes (with
// `flag` 1 it is first returned to state 1), the listen channel is put
// back and listening resumes when the host asked for it.
void P2pMsMlmeCntLinkDown(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR flag);
// The P2P element of an association request (5.120 step 12), appended at
// `at` within `room`; returns the new end.  A client port's request carries
// the association-request attributes; a station that joins a BSS whose
// beacons carried a P2P element sends the plain one.
ULONG P2pClientPutAssocRequestIe(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR frame, ULONG at, ULONG room);
// The client branch of P2pMsDown: a connected client deauthenticates from
// its group owner and its link goes down; the absence and OppPS state
// ends and the host-driven state returns to 41.
void P2pMsDownClient(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// What the join reads of a beacon's P2P elements (`frame` a whole beacon of
// `length` bytes): the P2P Manageability attribute (Manageability 0xFF and
// Managed FALSE without one), the group capability of the P2P Capability
// attribute and the count of attributes that fit their element.
typedef struct _P2P_JOIN_BEACON_IES {
    BOOLEAN Managed;
    UCHAR Manageability;
    BOOLEAN CapabilitySeen;
    UCHAR GroupCapability;
    ULONG AttributeCount;
} P2P_JOIN_BEACON_IES;
void P2pParseJoinBeaconIes(const UCHAR* frame, ULONG length, P2P_JOIN_BEACON_IES* out);
// The join's look at a group owner's beacon (`frame`, `length`) while the
// Wi-Fi Direct device discovers: the manageability byte, and for the joined
// BSSID the count of P2P attributes the association request reads.  TRUE
// accepts the frame (a frame of at most 36 bytes carries nothing to read).
#define P2P_JOIN_BEACON_MIN 36u
BOOLEAN P2pMlmeSyncPeerBeaconAtJoinAction(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length,
                                          const UCHAR* bssid, UCHAR flag);
