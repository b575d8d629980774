// The driver-managed group formation: the group owner decision of a GO
// negotiation, the end of a formation (as group owner or as client), the
// group record WPS reads, the next step for a peer, invitations into a
// persistent or running group, the driver's own GO negotiation request and
// the autonomous group owner (P2pStartAutoGo, P2pStartGroupOwner).
//
// Peer indexes above 29 and persistent indexes above 7 are refused by
// every routine.  The routines run on the MLME thread (frame handlers) and
// on the P2P command thread, both inside the machine gate; they take no
// lock of their own.
//
// The persistent-group records are filled by nothing in this driver, so a
// re-invocation never finds a group to load (see P2pAnswerStatus.h).  The
// group-formation and GO-negotiation timers are armed but never created:
// arming them is traced only.
#pragma once

#include "Common/KqBase.h"

// Group roles of the group record and of P2pSendInvitationForGroup.
#define P2P_GROUP_ROLE_GO 1u
#define P2P_GROUP_ROLE_CLIENT 2u

// Peer record flag bits used by the formation.
#define P2P_PEER_FLAG_METHOD_CHOSEN 0x01u
#define P2P_PEER_FLAG_IN_NEGOTIATION 0x08u
#define P2P_PEER_FLAG_INVITED_TO_GROUP 0x10u
#define P2P_PEER_FLAG_INVITATION_PROCEDURE 0x20u

// Bits of the port's copy of "WifiDirectControl" the formation reads.
#define P2P_CONTROL_PERSISTENT 0x00000004u
#define P2P_CONTROL_INTRA_BSS 0x00008000u

#define P2P_GO_NEGOTIATION_TIMEOUT_MS 120000u
#define P2P_GROUP_FORMATION_TIMEOUT_MS 200000u

// The certification mode byte: P2P_CERT_MODE_BYTE under the certification
// setting (bit 0 of "CertReg"), else 0.
#define P2P_CERT_MODE_BYTE 32u
UCHAR P2pCertModeByte(PADAPTER_BLOCK adapter);

// The port's P2P state and a peer record's state (`index` its place in the
// peer table, for the trace), traced when they change.
void P2pSetState(PPORT_BLOCK port, ULONG state);
void P2pSetPeerState(struct _P2P_PEER_ENTRY* peer, UCHAR index, ULONG state);

// Sets the unset markers of the port's formation state (indexes 255): a
// port block starts zeroed, and 0 is a valid peer index.
void P2pFormationInit(PPORT_BLOCK port);

// TRUE when each byte of `second` is at least the same byte of `first`
// (a per-byte test, not an address order).
BOOLEAN P2pMacAddrBytesNotBelow(const UCHAR* first, const UCHAR* second);

// The group owner decision of a GO negotiation: `intent` is the other
// side's intent byte (intent << 1 | tie-breaker).  The higher intent
// becomes group owner; equal intents go by the tie-breaker (set: the peer).
// P2P state 17 (the peer is group owner) or 16 (this device is).
void P2pDecideGoRole(PADAPTER_BLOCK adapter, UCHAR peerIndex, PPORT_BLOCK port, const UCHAR* peerDeviceAddress,
                     UCHAR intent, UCHAR operatingChannel, const UCHAR* peerInterfaceAddress);
// Ends a formation: as group owner (P2P state 16) WPS registrar and the
// group owner started; as client (17) WPS enrollee, P2P state 18 and the
// peer (when given) to the group owner's WPS state.
void P2pGoNegotiationComplete(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR peerIndex);
void P2pRecordGroup(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR role);
// The next step for a peer in an invite or connect command.
void P2pStartGroupFormation(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR flag, UCHAR peerIndex);
// Invites a peer into persistent group `persistentIndex` (0-7) or, with 8,
// into the running group; 1 when the invitation went out.
UCHAR P2pInvitePeer(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peerAddress, UCHAR persistentIndex,
                    UCHAR peerIndex);
BOOLEAN P2pSendInvitationForGroup(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR role, UCHAR peerIndex);
// Loads persistent record `index` into the port: nothing for a record not
// filled.
void P2pCopyPersistentEntry(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR index);
// The driver's own GO Negotiation Request to a peer in state 1 or 10;
// FALSE for another state or without a frame buffer (the peer unchanged).
BOOLEAN P2pSendGoNegotiationRequest(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peerAddress,
                                    UCHAR peerIndex);

// The peer target list: the devices the host asked to reach (the device
// filter list of its discover request, driver-run road only).  Reset: no
// target (index 255).  Set: the first `count` (at most 30) 6-byte addresses
// of `addresses`; the first becomes the current target (index 0).
void P2pPeerTargetReset(PPORT_BLOCK port);
void P2pPeerTargetSet(PPORT_BLOCK port, const UCHAR* addresses, ULONG count);
// TRUE when the port has a current target and peer record `peerIndex` is it:
// by interface address for a group owner, else by device address.
BOOLEAN P2pPeerIsTarget(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR peerIndex);

// The next step for a peer the driver was asked to reach, run on the port's
// Wi-Fi Direct device port: a provision command sends a provision discovery
// request (the method chosen from the requested device password id and the
// peer's methods, or in test-bed mode from the port's WPS method); a
// discovered device goes to an invite or connect command and the group
// formation; a group owner is joined (test-bed mode), invited or provisioned;
// a client of a group owner goes through its group owner (client discovery).
// FALSE for a peer index above 29, else TRUE.
BOOLEAN P2pPeerCommandDispatch(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR flag, UCHAR peerIndex);
// The config method a provision discovery request to `peer` asks for, 0 when
// none applies (see P2pPeerCommandDispatch).
USHORT P2pChooseProvisionMethod(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const struct _P2P_PEER_ENTRY* peer,
                                BOOLEAN testbed);
// A client of a discovered group owner is reached through that group owner:
// the client to P2PSTATE_CLIENT_DISCO_COMMAND, its group owner to
// P2PSTATE_GO_DISCO_COMMAND and discovery starts over.  Only while the
// device port is idle (P2P state 13 or 14) and the group owner's record is
// a discovered group owner.
void P2pClientDiscoveryCommand(PADAPTER_BLOCK adapter, UCHAR peerIndex);
// The group of peer group owner `peerIndex`: normally only its SSID is taken
// as the group SSID; in test-bed mode, for a peer invited to its group that
// shows or pushes its button, the formation ends as its client.  FALSE
// unless the P2P state is 13 or 14.
BOOLEAN P2pJoinGroupOfPeer(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR peerIndex);
// A device discoverability request for the client waiting in
// P2PSTATE_CLIENT_DISCO_COMMAND (the last one in the table) to that
// client's group owner; FALSE for a peer index above 29, without such a
// client or when the request did not go out.
BOOLEAN P2pStartDeviceDiscoverability(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peerAddress,
                                      UCHAR peerIndex);

// The autonomous group owner (command 0x20000001 with intent 16, and a
// re-invoked group this device owned): the device port becomes the group
// owner of its group SSID on the group channel.
void P2pStartAutoGo(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// Starts the group owner of a formation on `port`: own address as BSSID,
// WPA2-PSK (authentication mode 7, cipher 4), WPS registrar, PORT_SUBTYPE 3.
void P2pStartGroupOwner(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// Bit 6 of the connection flags and the rate-set-valid byte: set when the
// port's supported rates hold two or more of the 802.11b/g rates.
void P2pUpdateRateFlags(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// Command 0x20000002: cancels a formation under way (P2P state back to 13,
// the negotiation peer back to discovery).
void P2pCancelGroupFormation(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
