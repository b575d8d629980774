// The end of one Wi-Fi Direct peer's connection, and of all the peers of a
// port (see P2pGo.h).
#include "Common/ap/ApMlme.h"
#include "Common/ap/MacTable.h"
#include "Common/mlme/BssTable.h"
#include "Common/mlme/Mlme.h"
#include "Common/mlme/MlmeConnect.h"
#include "Common/mlme/MlmeStaTypes.h"
#include "Common/p2p/P2pContext.h"
#include "Common/p2p/P2pDevice.h"
#include "Common/p2p/P2pGo.h"
#include "Common/p2p/P2pGroupFormation.h"
#include "Common/p2p/P2pProbe.h"
#include "Common/p2p/P2pTables.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPort.h"

namespace {

// Reason "disassociated: the peer left the group" of a certification run.
constexpr USHORT kCertLeaveReason = 51;
constexpr USHORT kDeauthReason = 3;    // leaving
constexpr USHORT kDisassocReason = 8;  // leaving the BSS
constexpr ULONG kClientDiscoveryCycles = 75;

BOOLEAN ZeroAddress(const UCHAR* a) {
    for (int i = 0; i < 6; i++) {
        if (a[i] != 0) return FALSE;
    }
    return TRUE;
}

// TRUE while the port still holds a client of its group.
BOOLEAN HoldsClients(PPORT_BLOCK port) {
    // The step count bounds the walk at MAC_TABLE_SIZE entries, so a list whose links form a loop
    // still ends it.
    ULONG steps = 0;
    for (PMAC_TABLE_ENTRY e = port->Mlme.Peers.Head; e != NULL && steps < MAC_TABLE_SIZE; e = e->Next, steps++) {
        if (e->Valid && e->Role >= MAC_ROLE_GO_CLIENT && e->Role != MAC_ROLE_NONE) return TRUE;
    }
    return FALSE;
}

// Hands one peer's address and reason to the given state machine as message 0. A full queue only
// leaves a trace: nothing is returned, so the caller goes on without knowing that the request was
// lost.
void QueuePeerRequest(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG machine, const UCHAR* address, USHORT reason) {
    AP_MLME_PEER_REQ req;
    MemoryCopy(req.Addr, address, 6);
    req.Reason = reason;
    if (!MlmeEnqueue(adapter, port, machine, 0, sizeof req, &req)) {
        DBG_WARN(DBG_COMP_P2P, "port %u: request for machine %u dropped (queue full)", (unsigned)port->PortNumber,
                 (unsigned)machine);
    }
}

// Both copies of the PIN and the length code are cleared together, so no length outlives the
// digits it belongs to.
void ClearPin(PPORT_BLOCK port) {
    MemoryZero(port->P2p.Wps.Pin, sizeof(port->P2p.Wps.Pin));
    MemoryZero(port->P2p.Wps.PinCopy, sizeof(port->P2p.Wps.PinCopy));
    port->P2p.Wps.PinLengthCode = 0;
}

// Group owner side: the bookkeeping for the leaving client comes first, then the deauthentication
// and disassociation requests are queued. The requests carry the address itself, so they go out
// even when the peer has no table entry; such a peer keeps reasons 3 and 8.
void GroupOwnerDrop(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* address) {
    PMAC_TABLE_ENTRY entry = MacTableLookup(adapter, port, address);
    USHORT deauth = kDeauthReason;
    USHORT disassoc = kDisassocReason;
    if (entry != NULL && P2pCertModeByte(adapter) < P2P_CERT_MODE_BYTE &&
        (port->Cfg.WifiDirectControl & P2P_CONTROL_PERSISTENT) != 0) {
        deauth = kCertLeaveReason;
        disassoc = kCertLeaveReason;
    }
    // Must come before the deletion below, because it is given the entry that the deletion
    // removes.
    GoClientLeave(adapter, port, entry, address);
    if (entry != NULL) {
        (void)MacTableDeleteAndResetEntry(adapter, port, entry->WlanIndex, address, TRUE);
    } else {
        // With no entry to delete, the port state is set here from the clients that remain: one
        // valid client left gives P2P_I_AM_GO_OP (30), none gives P2P_ANY_IN_FORMATION_AS_GO (16).
        P2pSetState(port, HoldsClients(port) ? P2P_I_AM_GO_OP : P2P_ANY_IN_FORMATION_AS_GO);
    }
    QueuePeerRequest(adapter, port, AP_DEAUTH_STATE_MACHINE, address, deauth);
    QueuePeerRequest(adapter, port, AP_ASSOC_STATE_MACHINE, address, disassoc);
    port->P2p.RequestedPasswordId = 0xFFFF;
    ClearPin(port);
}

// Client side: the whole group goes down, not just the link to one peer. The address only serves
// to find the scan table entry.
void ClientDrop(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* address) {
    P2pDown(adapter, port);
    if (adapter->P2p != NULL) {
        for (UCHAR i = 0; i < P2P_PEER_TABLE_SIZE; i++) {
            // Deletes by index, whichever peer the row describes: a row in state 5 goes, one in
            // state 4 stays.
            if (adapter->P2p->Tables.Peer[i].State > 4) (void)P2pPeerTabDelete(adapter, i, NULL);
        }
    }
    // This is the state that remains when the station port is busy; otherwise the discovery reset
    // below replaces it.
    port->P2p.DiscoveryState.Store(P2P_ENABLE_LISTEN_ONLY);
    PPORT_BLOCK sta = adapter->Ports[0];
    // A connection still being made counts as busy too, so a new discovery does not start in the
    // middle of it.
    const BOOLEAN staBusy = sta != NULL && ((PortFlagsWhole(sta) & PORT_FLAG_STA_CONNECTED) != 0 ||
                                            sta->Wdi.Conn.ConnectProgress == MLME_CONNECT_PROGRESS_CONNECTING);
    if (!staBusy) {
        port->P2p.DiscoveryCycles = kClientDiscoveryCycles;
        P2pSetState(port, P2P_CONNECT_IDLE);
        // Scan type 3 is the full channel list, with a phase length of 2.
        P2pResetDiscoveryState(adapter, port, 3, 2);
        port->P2p.RequestedPasswordId = 0xFFFF;
    }
    // The search gives a negative index when the address is not listed on this channel; only a hit
    // is deleted.
    if (BssTableSearch(adapter, port, &adapter->Mlme.ScanTab, address, port->Channel) >= 0) {
        BssTableDeleteEntry(&adapter->Mlme.ScanTab, address, port->Channel);
    }
    ClearPin(port);
}

}  // namespace

// Drops one peer according to the port's role. STATUS_SUCCESS means that the drop was carried out
// for a valid role, not that the peer was known or that its requests found room in the queue. The
// address is read again after the drop, so pass a separate copy, not a pointer into the peer's
// table entry.
NTSTATUS P2pDisconnectOneConnection(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG length, const UCHAR* address) {
    if (adapter == NULL || port == NULL || address == NULL || length != 6) {
        DBG_WARN(DBG_COMP_P2P, "peer disconnection with a bad address (length %u)", (unsigned)length);
        return STATUS_INVALID_PARAMETER;
    }
    // Looked up before the drop, since a client drop may delete this peer's row.
    const UCHAR index = P2pPeerTabSearch(adapter, address);
    const ULONG sub = PortSubModeWhole(port);
    if (sub == PORT_SUBTYPE_P2P_GO) {
        GroupOwnerDrop(adapter, port, address);
    } else if (sub == PORT_SUBTYPE_P2P_CLIENT) {
        ClientDrop(adapter, port, address);
    } else {
        DBG_WARN(DBG_COMP_P2P, "port %u (subtype %u) is neither group owner nor client: no disconnection",
                 (unsigned)port->PortNumber, (unsigned)sub);
        return STATUS_UNSUCCESSFUL;
    }
    // An index outside the table means there is no row whose flags need clearing.
    if (index < P2P_PEER_TABLE_SIZE && adapter->P2p != NULL) {
        PP2P_PEER_ENTRY peer = &adapter->P2p->Tables.Peer[index];
        peer->Flags = (UCHAR)(peer->Flags & ~(P2P_PEER_FLAG_METHOD_CHOSEN | P2P_PEER_FLAG_IN_NEGOTIATION));
    }
    DBG_INFO(DBG_COMP_P2P, "port %u: peer %02x:%02x:%02x:%02x:%02x:%02x disconnected", (unsigned)port->PortNumber,
             address[0], address[1], address[2], address[3], address[4], address[5]);
    return STATUS_SUCCESS;
}

// Selector 0 takes every kind of peer, 1 only Wi-Fi Direct clients, 2 peers in P2PSTATE_NONP2P_WPS
// and 3 those in P2PSTATE_NONP2P_PSK. A legacy peer in the PSK state is thus deauthenticated for 0
// or 3 and passed over for 1 or 2.
void P2pDisconnectAllPeers(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR selector) {
    if (adapter == NULL || port == NULL) return;
    if (AdapterFlagTest(adapter, ADAPTER_FLAG_REMOVED) || AdapterFlagTest(adapter, ADAPTER_FLAG_HALTING)) {
        DBG_VERBOSE(DBG_COMP_P2P, "port %u: adapter going away, peers left as they are", (unsigned)port->PortNumber);
        return;
    }
    // A running client leaves its group owner by one disassociation request, queued on the device
    // port rather than on this one. Both ways out of this branch return, so the peer list is not
    // walked.
    if (selector == 0 && port->P2p.P2pState == P2P_I_AM_CLIENT_OP) {
        const UCHAR n = port->P2p.DevicePortNumber;
        // The bound check keeps a bad port number from indexing past Ports.
        PPORT_BLOCK target = n < KQ_MAX_PORTS ? adapter->Ports[n] : NULL;
        if (target == NULL) {
            DBG_WARN(DBG_COMP_P2P, "port %u: no device port %u for the disassociation", (unsigned)port->PortNumber,
                     (unsigned)n);
            return;
        }
        MLME_DISASSOC_REQUEST req;
        MemoryCopy(req.Addr, port->P2p.GoDeviceAddress, 6);
        req.Reason = kDeauthReason;
        if (!MlmeEnqueue(adapter, target, ASSOC_STATE_MACHINE, MT2_MLME_DISASSOC_REQ, sizeof req, &req)) {
            DBG_WARN(DBG_COMP_P2P, "port %u: disassociation request dropped (queue full)", (unsigned)port->PortNumber);
        }
        return;
    }
    ULONG steps = 0;
    for (PMAC_TABLE_ENTRY e = port->Mlme.Peers.Head; e != NULL && steps < MAC_TABLE_SIZE; e = e->Next, steps++) {
        if (e->Role < MAC_ROLE_GO_CLIENT || !e->Valid) continue;
        const UCHAR state = e->P2pClient.PeerState;
        // Peers that have not got beyond P2PSTATE_CLIENT_ASSOC are left alone, whatever the
        // selector.
        if (state <= P2PSTATE_CLIENT_ASSOC) continue;
        // A Wi-Fi Direct client is known by its interface address (the
        // entry's address); a legacy client only by the entry's address.
        const UCHAR* to = NULL;
        if (selector < 2 && e->P2pClient.IsP2pClient) {
            to = e->Address;
        } else if (((selector == 0 || selector == 2) && state == P2PSTATE_NONP2P_WPS) ||
                   ((selector == 0 || selector == 3) && state == P2PSTATE_NONP2P_PSK)) {
            to = e->Address;
        }
        if (to == NULL || ZeroAddress(to)) continue;
        DBG_INFO(DBG_COMP_P2P, "port %u: deauthenticating %02x:%02x:%02x:%02x:%02x:%02x (selector %u)",
                 (unsigned)port->PortNumber, to[0], to[1], to[2], to[3], to[4], to[5], (unsigned)selector);
        // The loop reads e->Next after this call, so the entry has to stay linked until then.
        ApDeauthSendDeauthFrame(adapter, port, to, kDeauthReason);
    }
}
