// A group owner the host drives (a port of PORT_TYPE_P2P_GO): its start
// (P2pMsStartGOReq / P2pMsStartGo), the channel-grant completion that
// programs the firmware and completes the host's start-AP task
// (P2pMsStartGoHdlr), and its stop (P2pMsStopGo).  The soft AP the host
// starts is such a group owner.
//
// The start runs in the start-AP task's work item and the completion on the
// control thread, each as one machine action; the stop in the stop-AP task.
// None takes a lock of its own.
#pragma once

#include "Common/KqBase.h"

// The WDI start-GO request: P2pMsStartGo.
KQ_NODISCARD NTSTATUS P2pMsStartGOReq(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// STATUS_SUCCESS once the channel is requested (the completion indicates the
// host's start-AP completion); STATUS_INVALID_DEVICE_STATE when the port is
// not a ready group-owner port (already started, or another type);
// NDIS_STATUS_DOT11_POWER_STATE_INVALID with the radio off.  A refused start
// changes nothing.
KQ_NODISCARD NTSTATUS P2pMsStartGo(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// The channel grant of the start (`grant`: the request's outcome): BSS
// information, station-record removal, beacon, BSS created, radio resources;
// the first failing step ends the sequence.  Always indicates the start-AP
// completion with the resulting status.  STATUS_INVALID_PARAMETER without a
// port.
NTSTATUS P2pMsStartGoHdlr(PPORT_BLOCK port, NTSTATUS grant);
// Stops the group of a group-owner port: beacon off, the firmware's BSS
// aborted and deactivated, the port back to ready.  Firmware failures are
// traced and the stop goes on.
void P2pMsStopGo(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// The group's HT and VHT bodies, width and channels: a group beside a
// connected station link on a channel it may beacon on runs on that
// channel as wide as the link; otherwise a bandwidth request above channel
// 14 gives 40 or 80 MHz, and a group without one runs at 20 MHz.  The
// station EDCA set goes into the group's beacon record.
void P2pSetDefaultGOHt(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// restore 0: saves the width settings as they stand; otherwise puts what
// was saved back (nothing when nothing was), with the port's HT setting.
void P2pDefaultGOHtSaveRestore(PPORT_BLOCK port, UCHAR restore);
// The access point's EDCA set, for the firmware.
void P2pSetGoEdcaParameters(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// The channel plan of a running group owner: an 80 MHz group keeps its
// channels (bandwidth 2 or its HT 40 MHz bit); a central channel beside the
// channel that the adapter pairs with it makes a 40 MHz group (secondary
// channel above or below, central channel recorded for multichannel);
// otherwise the group runs at 20 MHz on its operating channel.
void P2pGoSwitchChannel(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// After an invitation request went out: the device port, when it runs a
// group (PORT_SUBTYPE 3), takes its group's channel plan again.
void P2pBackToOpChannel(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// Deauthenticates the operating clients of `port` (MAC entries of role 2
// and up, peer state above 32) that `selector` names: 0 all, 1 the Wi-Fi
// Direct clients, 2 the legacy clients still in WPS, 3 the legacy clients
// with a key.  With 0 on a client port in the client-operating state, a
// disassociation request for the group owner goes to the association
// machine of the port's Wi-Fi Direct device port instead.  Nothing while
// the adapter is halting or removed.
void P2pDisconnectAllPeers(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR selector);
// Ends the group-owner state of a running group owner port (PORT_SUBTYPE 3,
// others unchanged): its peers above state 4, the SSID, WPS and absence
// state go; an autonomous group owner (intent 16) keeps its group-owner bit.
void P2pResetGoState(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// Ends the connection of the peer at `address` (`length` 6):
// - group owner port: the client leaves the group, its MAC entry goes (or,
//   without one, the P2P state becomes 30 while clients remain, else 16), a
//   deauthentication and a disassociation request are queued (reasons 3
//   and 8; 51 for both with a known client, bit 2 of WifiDirectControl and
//   no certification mode), the PIN and requested password id are reset;
// - client port: the device goes down, the peer records above state 4 go,
//   discovery listens again (back to P2P_CONNECT_IDLE unless the station
//   port is connected or connecting), the peer's scan entry goes.
// STATUS_UNSUCCESSFUL for other ports, STATUS_INVALID_PARAMETER for a bad
// address.
NTSTATUS P2pDisconnectOneConnection(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG length, const UCHAR* address);

// The connection type of a client port's group-owner entry.
#define P2P_CLIENT_GO_ENTRY_TYPE 0x42u
// The WLAN index of a client port's group-owner entry: P2pClient.h.

// The Wi-Fi Direct books of a client associating with a group owner the
// host drives (PORT_TYPE 4): `elements` are the request's elements (after
// the fixed fields).  A client whose request has a P2P element is marked a
// Wi-Fi Direct client (listed in the group's Group Info) with its device
// data; every client gets its peer state (29 while WPS may run, 32 with
// its RSN element, 35/36 without a P2P element) and sets the group's
// client-associated flag.
void P2pMsApAssocGoBuildAssociation(PADAPTER_BLOCK adapter, PPORT_BLOCK port, struct _MAC_TABLE_ENTRY* entry,
                                    BOOLEAN hasRsn, const UCHAR* elements, ULONG elementsLength);
