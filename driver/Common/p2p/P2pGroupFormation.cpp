// The driver-managed group formation and the autonomous group owner (see
// P2pGroupFormation.h).
#include "Common/p2p/P2pGroupFormation.h"
#include "Common/p2p/P2pBeacon.h"

#include "Common/ap/ApMlme.h"
#include "Common/mlme/MlmeBuffer.h"
#include "Common/mlme/MlmeFrame.h"
#include "Common/p2p/P2pAnswerStatus.h"
#include "Common/p2p/P2pContext.h"
#include "Common/p2p/P2pDevice.h"
#include "Common/p2p/P2pGo.h"
#include "Common/p2p/P2pPublicAction.h"
#include "Common/p2p/P2pTables.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonHif.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPort.h"

namespace {

// Turns a peer index into its table record, or NULL when the adapter, its P2P block or the index
// is out of reach. Most methods below lean on this single check, so a non-NULL result also proves
// that adapter->P2p can be used.
PP2P_PEER_ENTRY PeerAt(PADAPTER_BLOCK adapter, UCHAR index) {
    if (adapter == NULL || adapter->P2p == NULL || index >= P2P_PEER_TABLE_SIZE) return NULL;
    return &adapter->P2p->Tables.Peer[index];
}

// The Wi-Fi Direct device port linked to `port` (itself when it is one).
PPORT_BLOCK LinkedPort(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    // NULL comes back only for a NULL port. When the stored number is out of range, or its slot is
    // empty or not in use, the port itself is the answer, so callers use the result without a
    // second test.
    if (port == NULL) return NULL;
    if (PortTypeWhole(port) == PORT_TYPE_P2P_DEVICE) return port;
    UCHAR n = port->P2p.DevicePortNumber;
    if (n < KQ_MAX_PORTS && adapter->Ports[n] != NULL && PortInUseWhole(adapter->Ports[n])) return adapter->Ports[n];
    return port;
}

// Looks at port slot 0 only. P2pStartAutoGo asks this before it moves a port to the group channel.
BOOLEAN StationConnected(PADAPTER_BLOCK adapter) {
    PPORT_BLOCK sta = adapter->Ports[0];
    return sta != NULL && (PortFlagsWhole(sta) & PORT_FLAG_STA_CONNECTED) != 0 ? TRUE : FALSE;
}

// Hands back a pointer, so callers set and clear bits in place. The three Wi-Fi Direct port types
// use GroupCapability and other types OwnGroupCapability; the type must not change while a caller
// keeps the pointer.
PUCHAR GroupCapabilityOf(PPORT_BLOCK port) {
    ULONG type = PortTypeWhole(port);
    return (type == PORT_TYPE_P2P_DEVICE || type == PORT_TYPE_P2P_GO || type == PORT_TYPE_P2P_CLIENT)
               ? &port->P2p.GroupCapability
               : &port->P2p.OwnGroupCapability;
}
// Same choice by port type as GroupCapabilityOf, for the device capability byte.
PUCHAR DeviceCapabilityOf(PPORT_BLOCK port) {
    ULONG type = PortTypeWhole(port);
    return (type == PORT_TYPE_P2P_DEVICE || type == PORT_TYPE_P2P_GO || type == PORT_TYPE_P2P_CLIENT)
               ? &port->P2p.DeviceCapability
               : &port->P2p.OwnDeviceCapability;
}

}  // namespace

// Depends on bit 0 of CertReg alone; the other bits have no effect here. Testbed compares the
// result with the same constant.
UCHAR P2pCertModeByte(PADAPTER_BLOCK adapter) {
    return (adapter->Registry.CertReg & 1u) != 0 ? (UCHAR)P2P_CERT_MODE_BYTE : 0;
}

// Stores and traces, nothing more: the work that belongs to a state is started by the caller.
// Setting the current state again is silent, so the trace shows real transitions only.
void P2pSetState(PPORT_BLOCK port, ULONG state) {
    if (port->P2p.P2pState == state) return;
    DBG_INFO(DBG_COMP_P2P, "port %u: P2P state %s -> %s", (unsigned)port->PortNumber,
             P2pGetStateName(port->P2p.P2pState), P2pGetStateName(state));
    port->P2p.P2pState = state;
}

// The index serves the trace alone; the record changed is the one `peer` points to, so the two
// must belong together.
void P2pSetPeerState(PP2P_PEER_ENTRY peer, UCHAR index, ULONG state) {
    if (peer->State == state) return;
    DBG_INFO(DBG_COMP_P2P, "peer %u: %s -> %s", (unsigned)index, P2pGetPeerStateName(peer->State),
             P2pGetPeerStateName(state));
    peer->State = state;
}

// In a zeroed port block an index of 0 would read as peer 0, so the indexes are set to
// P2P_TABLE_NONE before first use. The entry points below call this freely: while Initialized is
// set, a repeat call leaves a running formation untouched.
void P2pFormationInit(PPORT_BLOCK port) {
    if (port == NULL) return;
    P2P_FORMATION_STATE* f = &port->P2pForm;
    if (f->Initialized) return;
    f->NegotiationPeer = P2P_TABLE_NONE;
    f->PendingPeerIndex = P2P_TABLE_NONE;
    f->ProvisioningPeer = P2P_TABLE_NONE;
    f->PeerTargetIndex = P2P_TABLE_NONE;
    f->PeerTargetCount = 0;
    f->Initialized = 1;
}

// Compares position by position, not as one 48-bit number: each byte of `second` must be at least
// the byte of `first` in the same place. With first 02:10:.. and second 03:05:.. the answer is
// FALSE, because 05 is below 10 although 03 is above 02. NULL input gives FALSE.
BOOLEAN P2pMacAddrBytesNotBelow(const UCHAR* first, const UCHAR* second) {
    if (first == NULL || second == NULL) return FALSE;
    for (ULONG i = 0; i < 6; i++) {
        if (second[i] < first[i]) return FALSE;
    }
    return TRUE;
}

// Settles who owns the group and leaves the outcome in the peer's Role and the port's P2P state.
// It starts nothing itself; P2pGoNegotiationComplete later branches on that state.
void P2pDecideGoRole(PADAPTER_BLOCK adapter, UCHAR peerIndex, PPORT_BLOCK port, const UCHAR* peerDeviceAddress,
                     UCHAR intent, UCHAR operatingChannel, const UCHAR* peerInterfaceAddress) {
    PP2P_PEER_ENTRY peer = PeerAt(adapter, peerIndex);
    if (peer == NULL || port == NULL || peerDeviceAddress == NULL) {
        DBG_INFO(DBG_COMP_P2P, "GO decision: peer %u refused", (unsigned)peerIndex);
        return;
    }
    // The intent byte carries the value in its upper seven bits and the tie-breaker in bit 0. With
    // an own intent of 7, 0x0F gives 7 with the tie-breaker set, so the peer owns the group; 0x0E
    // gives 7 without it, so this device does.
    const UCHAR peerIntent = (UCHAR)(intent >> 1);
    const UCHAR own = port->P2p.GoIntent;
    P2P_PORT_STATE* p2p = &port->P2p;
    peer->PeerIntent = peerIntent;
    if (peerIntent > own || (peerIntent == own && (intent & 1u) != 0)) {
        peer->Role = P2P_PEER_ROLE_GO;
        PortSetBssid(port, peerDeviceAddress);
        MemoryCopy(p2p->GoDeviceAddress, peerDeviceAddress, 6);
        if (peerInterfaceAddress != NULL) MemoryCopy(p2p->GoInterfaceAddress, peerInterfaceAddress, 6);
        // The length is clamped before the copy and the clamped value is what gets stored, so
        // GroupSsidLength matches the bytes copied.
        UCHAR n = peer->SsidLength <= P2P_SSID_MAX ? peer->SsidLength : (UCHAR)P2P_SSID_MAX;
        MemoryCopy(p2p->GroupSsid, peer->Ssid, n);
        p2p->GroupSsidLength = n;
        // Channel 0 means none was given, and the earlier operating channel stays.
        if (operatingChannel != 0) p2p->OperatingChannel = operatingChannel;
        P2pSetState(port, P2P_ANY_IN_FORMATION_AS_CLIENT);
    } else {
        peer->Role = P2P_PEER_ROLE_CLIENT;
        // As owner, this device's own MAC address serves as device address, interface address and
        // BSSID of the group.
        MemoryCopy(p2p->GoDeviceAddress, port->OwnMacAddress, 6);
        MemoryCopy(p2p->GoInterfaceAddress, port->OwnMacAddress, 6);
        PortSetBssid(port, port->OwnMacAddress);
        if (p2p->GroupChannel != 0) p2p->OperatingChannel = p2p->GroupChannel;
        P2pSetState(port, P2P_ANY_IN_FORMATION_AS_GO);
    }
    DBG_INFO(DBG_COMP_P2P, "port %u: GO decision with peer %u: intents %u / %u, tie-breaker %u: %s",
             (unsigned)port->PortNumber, (unsigned)peerIndex, (unsigned)peerIntent, (unsigned)own,
             (unsigned)(intent & 1u), peer->Role == P2P_PEER_ROLE_GO ? "the peer is group owner" : "group owner here");
}

// Takes a snapshot of state, BSSID, SSID and config methods as they stand on this port. Call it
// after those are set: a later change to the port does not reach the record.
void P2pRecordGroup(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR role) {
    KQ_UNUSED(adapter);
    if (port == NULL) return;
    P2P_GROUP_RECORD* g = &port->P2pForm.Group;
    g->P2pState = port->P2p.P2pState;
    g->Role = role;
    MemoryCopy(g->Bssid, port->CurrentBssid, 6);
    // The clamped length also bounds the SSID copy on the next line, so the order of the two lines
    // matters.
    g->SsidLength = port->P2p.GroupSsidLength <= 32 ? port->P2p.GroupSsidLength : (UCHAR)32;
    MemoryCopy(g->Ssid, port->P2p.GroupSsid, g->SsidLength);
    g->ConfigMethods = port->P2pForm.ChosenConfigMethods;
}

// The port's P2P state on entry picks the branch, so the caller must first set
// P2P_ANY_IN_FORMATION_AS_GO or P2P_ANY_IN_FORMATION_AS_CLIENT. The first starts the group owner,
// the second prepares the client phase. In another state no role is taken up.
void P2pGoNegotiationComplete(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR peerIndex) {
    if (adapter == NULL || port == NULL) return;
    P2pFormationInit(port);
    P2P_FORMATION_STATE* f = &port->P2pForm;
    f->FormationByte = 0;
    if (adapter->P2p != NULL) adapter->P2p->GroupFormed = 1;
    DBG_VERBOSE(DBG_COMP_P2P, "port %u: group-formation and GO-negotiation timers cancelled (never created)",
                (unsigned)port->PortNumber);
    switch (port->P2p.P2pState) {
    case P2P_ANY_IN_FORMATION_AS_GO: {
        P2pRestartSearch(adapter, port);
        port->P2p.Wps.Role = 2;
        // An autonomous owner is left out here; P2pStartAutoGo writes GroupRole itself once this
        // call has returned.
        if (port->P2p.GoIntent != P2P_AUTONOMOUS_GO_INTENT) f->GroupRole = P2P_GROUP_ROLE_GO;
        P2pSetWps(adapter, port);
        // The owner is brought up on the linked device port, which can differ from the port whose
        // state was tested.
        P2pStartGroupOwner(adapter, LinkedPort(adapter, port));
        P2pRecordGroup(adapter, port, P2P_GROUP_ROLE_GO);
        break;
    }
    case P2P_ANY_IN_FORMATION_AS_CLIENT: {
        port->P2p.Wps.Role = 1;
        // The peer may be NULL here. The client branch then skips the peer state change and uses
        // the shortest phase length.
        PP2P_PEER_ENTRY peer = PeerAt(adapter, peerIndex);
        if (port->P2p.RequestedPasswordId != P2P_PASSWORD_ID_NONE && peer != NULL) {
            P2pSetPeerState(peer, peerIndex, P2PSTATE_GO_WPS);
        }
        port->P2p.MsTicks = 0;
        P2pSetState(port, P2P_DO_GO_NEG_DONE_CLIENT);
        ULONG timeout = peer != NULL ? peer->GoConfigTimeout : 0;
        // Values above 20 are divided by ten and the rest become 1, so the phase length is never
        // 0: 100 gives 10, 21 gives 2, 20 gives 1, and a missing peer, counted as 0, gives 1.
        port->P2p.PhaseLength = timeout > 20 ? timeout / 10 : 1;
        port->P2p.Wps.Channel = port->P2p.OperatingChannel;
        DBG_VERBOSE(DBG_COMP_P2P, "port %u: GO-negotiation timer %u ms (never created)", (unsigned)port->PortNumber,
                    (unsigned)P2P_GO_NEGOTIATION_TIMEOUT_MS);
        P2pRestartSearch(adapter, port);
        // Recorded after P2pSetState above, so the record holds P2P_DO_GO_NEG_DONE_CLIENT and not
        // the state the method was entered with.
        P2pRecordGroup(adapter, port, P2P_GROUP_ROLE_CLIENT);
        break;
    }
    default:
        DBG_INFO(DBG_COMP_P2P, "port %u: formation end in P2P state %s: nothing to do", (unsigned)port->PortNumber,
                 P2pGetStateName(port->P2p.P2pState));
        break;
    }
    f->PhaseTicks = 0;
    P2PPrintState(adapter);
}

// Carries out the command left in peer->State; P2pPeerCommandDispatch sets that state just before
// it calls here. With flag 1 a commanded peer is joined as client at once, without negotiation,
// and an owner in P2PSTATE_GO_DISCO_COMMAND gets a discoverability request. With other flag
// values, the port's own situation decides between invitation, join and negotiation.
void P2pStartGroupFormation(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR flag, UCHAR peerIndex) {
    PP2P_PEER_ENTRY peer = PeerAt(adapter, peerIndex);
    if (peer == NULL || port == NULL) {
        DBG_INFO(DBG_COMP_P2P, "group formation: peer %u refused", (unsigned)peerIndex);
        return;
    }
    P2pFormationInit(port);
    const BOOLEAN command = peer->State == P2PSTATE_INVITE_COMMAND || peer->State == P2PSTATE_CONNECT_COMMAND;
    const ULONG control = port->Cfg.WifiDirectControl;
    // Both sides must agree: the port's control word and bit 0x02 of the peer's group capability.
    const BOOLEAN persistent = (control & P2P_CONTROL_PERSISTENT) != 0 && (peer->GroupCapability & 0x02u) != 0;
    if (flag == 1) {
        if (command) {
            P2pSetState(port, P2P_ANY_IN_FORMATION_AS_CLIENT);
            P2pGoNegotiationComplete(adapter, port, peerIndex);
        } else if (peer->State == P2PSTATE_GO_DISCO_COMMAND) {
            (void)P2pStartDeviceDiscoverability(adapter, port, peer->DeviceAddress, peerIndex);
        }
    } else if (command) {
        const ULONG state = port->P2p.P2pState;
        // This device already owns or belongs to a group, so the peer is invited. A persistent
        // peer is invited through record 0, and the port enters P2P_INVITE only if the request
        // went out; for others, index 8 selects the current-group path of P2pInvitePeer.
        if (PortSubModeWhole(port) == PORT_SUBTYPE_P2P_GO || state == P2P_I_AM_CLIENT_OP) {
            if (persistent) {
                if (P2pInvitePeer(adapter, port, peer->DeviceAddress, 0, peerIndex) != 0) P2pSetState(port, P2P_INVITE);
            } else {
                (void)P2pInvitePeer(adapter, port, peer->DeviceAddress, 8, peerIndex);
            }
        } else if (peer->Role == P2P_PEER_ROLE_GO) {
            // The peer is already a group owner, so there is no role to negotiate. The state is
            // set first because P2pGoNegotiationComplete branches on it.
            P2pSetState(port, P2P_ANY_IN_FORMATION_AS_CLIENT);
            P2pGoNegotiationComplete(adapter, port, peerIndex);
        } else if (state == P2P_CONNECT_IDLE || state == 14) {
            // A peer marked as in negotiation gets a negotiation request even when both sides
            // support persistence; only an unmarked persistent peer is invited through record 0.
            if ((peer->Flags & P2P_PEER_FLAG_IN_NEGOTIATION) != 0 || !persistent) {
                (void)P2pSendGoNegotiationRequest(adapter, port, peer->DeviceAddress, peerIndex);
            } else if (P2pInvitePeer(adapter, port, peer->DeviceAddress, 0, peerIndex) != 0) {
                P2pSetState(port, P2P_INVITE);
            }
        } else {
            DBG_INFO(DBG_COMP_P2P, "port %u: no formation step in P2P state %s", (unsigned)port->PortNumber,
                     P2pGetStateName(state));
        }
    }
    port->P2pForm.PhaseTicks = 0;
}

// The index selects one of two procedures: 0 to 7 names a persistent record to re-invoke, 8 and
// above invites into the group that runs now. The result is 1 only when the request was accepted
// for sending.
UCHAR P2pInvitePeer(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peerAddress, UCHAR persistentIndex,
                    UCHAR peerIndex) {
    PP2P_PEER_ENTRY peer = PeerAt(adapter, peerIndex);
    if (peer == NULL || port == NULL) return 0;
    if (persistentIndex > 7) {
        // The current-group path needs a peer that carries the invitation-procedure flag; others
        // get no frame.
        if ((peer->Flags & P2P_PEER_FLAG_INVITATION_PROCEDURE) == 0) return 0;
        UCHAR role;
        // The role put in the request is this device's own in the running group. With neither an
        // owner submode nor an operating client state there is no group to offer.
        if (PortSubModeWhole(port) == PORT_SUBTYPE_P2P_GO) {
            role = P2P_GROUP_ROLE_GO;
        } else if (port->P2p.P2pState == P2P_I_AM_CLIENT_OP) {
            role = P2P_GROUP_ROLE_CLIENT;
        } else {
            return 0;
        }
        return P2pSendInvitationForGroup(adapter, port, role, peerIndex) ? 1 : 0;
    }
    // The persistent records are filled by nothing: no group to re-invoke.
    if (persistentIndex >= P2P_PERSISTENT_RECORDS || !adapter->P2p->Tables.Persistent[persistentIndex].Valid) {
        DBG_INFO(DBG_COMP_P2P, "port %u: no persistent group %u to invite %02x:..:%02x into", (unsigned)port->PortNumber,
                 (unsigned)persistentIndex, peerAddress != NULL ? peerAddress[0] : 0,
                 peerAddress != NULL ? peerAddress[5] : 0);
        return 0;
    }
    // Reached only with a valid record, so the copy fills the port's WPA profile before the
    // request is made.
    P2pCopyPersistentEntry(adapter, port, persistentIndex);
    // Re-invoking a record makes this device the owner: the peer is noted as client, the owner
    // address becomes this port's MAC address, and the request below names the owner role.
    peer->Role = P2P_PEER_ROLE_CLIENT;
    P2pSetPeerState(peer, peerIndex, P2PSTATE_CLIENT_WPS);
    MemoryCopy(port->P2p.GoDeviceAddress, port->OwnMacAddress, 6);
    ULONG length = 0;
    if (!NT_SUCCESS(P2PMakeInviteReq(adapter, port, P2P_GROUP_ROLE_GO, 1, peer->DeviceAddress, &length))) return 0;
    // Set only after the request was accepted; P2PSTATE_SENT_INVITE_REQ therefore stands for a
    // request that was really handed over.
    P2pSetPeerState(peer, peerIndex, P2PSTATE_SENT_INVITE_REQ);
    return 1;
}

// The frame goes out through the linked device port, while `role` describes the group on `port`;
// P2pInvitePeer works the role out before it calls here.
BOOLEAN P2pSendInvitationForGroup(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR role, UCHAR peerIndex) {
    PP2P_PEER_ENTRY peer = PeerAt(adapter, peerIndex);
    if (peer == NULL || port == NULL) return FALSE;
    PPORT_BLOCK device = LinkedPort(adapter, port);
    ULONG length = 0;
    NTSTATUS s = P2PMakeInviteReq(adapter, device, role, 0, peer->DeviceAddress, &length);
    return NT_SUCCESS(s) ? TRUE : FALSE;
}

void P2pCopyPersistentEntry(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR index) {
    // Indexes above 7 are dropped without a trace, as they select no persistent record in
    // P2pInvitePeer either. The next test covers indexes beyond the table and records that are not
    // valid.
    if (adapter == NULL || adapter->P2p == NULL || port == NULL || index > 7) return;
    if (index >= P2P_PERSISTENT_RECORDS || !adapter->P2p->Tables.Persistent[index].Valid) {
        DBG_INFO(DBG_COMP_P2P, "port %u: persistent record %u is not filled: nothing loaded", (unsigned)port->PortNumber,
                 (unsigned)index);
        return;
    }
    // The record's body holds the profile; its key never goes to a trace.
    MemoryCopy(port->P2pForm.WpaProfile, adapter->P2p->Tables.Persistent[index].Body,
               sizeof port->P2pForm.WpaProfile);
    DBG_INFO(DBG_COMP_P2P, "port %u: persistent record %u loaded", (unsigned)port->PortNumber, (unsigned)index);
}

// Builds the request in an MLME buffer and hands it to the NDIS layer. FALSE means no frame was
// built. TRUE means one was handed over or GoNegotiationSent was already set; a send error is
// traced and does not change the result.
BOOLEAN P2pSendGoNegotiationRequest(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peerAddress,
                                    UCHAR peerIndex) {
    PP2P_PEER_ENTRY peer = PeerAt(adapter, peerIndex);
    if (peer == NULL || port == NULL || peerAddress == NULL) return FALSE;
    // The peer's state doubles as a guard against repeats: it becomes P2PSTATE_SENT_GO_NEG_REQ
    // below, so another call for the same peer is turned away until the state changes again.
    if (peer->State != P2PSTATE_CONNECT_COMMAND && peer->State != P2PSTATE_DISCOVERY) return FALSE;
    P2pFormationInit(port);
    port->P2p.MsTicks = 0;
    if ((port->Cfg.WifiDirectControl & P2P_CONTROL_EXT_LISTEN_TIMING) != 0) {
        port->P2p.ExtListenPeriod = 1000;
        port->P2p.ExtListenInterval = 4000;
    }
    if (port->P2pForm.GoNegotiationSent) return TRUE;
    PUCHAR buffer = NULL;
    NTSTATUS s = MlmeAllocateMemoryEx(adapter, MLME_OWNER_TAG(126, __LINE__), &buffer);
    if (!NT_SUCCESS(s) || buffer == NULL) {
        DBG_WARN(DBG_COMP_P2P, "port %u: no frame buffer for a GO negotiation request", (unsigned)port->PortNumber);
        return FALSE;
    }
    // The client state is provisional. P2pDecideGoRole replaces it with the owner state if the
    // intents turn out that way.
    P2pSetState(port, P2P_ANY_IN_FORMATION_AS_CLIENT);
    P2pSetPeerState(peer, peerIndex, P2PSTATE_SENT_GO_NEG_REQ);
    peer->NegotiationWord = 0;
    ULONG length = P2PMakeGONegoReq(adapter, port, peerIndex, peerAddress, buffer, MLME_BUFFER_SIZE);
    if (length == 0) {
        // No frame was handed over yet, so the buffer still belongs to this method and must be
        // returned here.
        MlmeFreeMemory(adapter, buffer);
        return FALSE;
    }
    port->P2pForm.NegotiationPeer = peerIndex;
    // The buffer is not touched again after this call; only the failed build above frees it here.
    s = NdisCommonHifMiniportMMRequest(adapter, buffer, length, 0);
    if (!NT_SUCCESS(s)) DBG_WARN(DBG_COMP_P2P, "GO negotiation request not sent: 0x%08x", (unsigned)s);
    P2pRestartSearch(adapter, port);
    return TRUE;
}

// ---- the peers the host asked to reach ------------------------------------------------------

namespace {

// Bits of a ConfigMethods mask, which can hold several at once: 0x0188 is display, push button and
// keypad together.
#define P2P_METHOD_LABEL 0x0004u
#define P2P_METHOD_DISPLAY 0x0008u
#define P2P_METHOD_PUSH_BUTTON 0x0080u
#define P2P_METHOD_KEYPAD 0x0100u
// The WPS methods of WifiDirectControl bits 12-14 (P2P_PORT_STATE::WpsMethod).
#define P2P_WPS_METHOD_BITS_DISPLAY 2u
#define P2P_WPS_METHOD_BITS_KEYPAD 3u
#define P2P_WPS_METHOD_BITS_PUSH_BUTTON 4u

// The certification byte is either 0 or P2P_CERT_MODE_BYTE, so this is TRUE exactly when bit 0 of
// CertReg is set.
BOOLEAN Testbed(PADAPTER_BLOCK adapter) { return P2pCertModeByte(adapter) >= P2P_CERT_MODE_BYTE ? TRUE : FALSE; }

// Two states count as idle, P2P_CONNECT_IDLE and 14. P2pStartGroupFormation tests the same pair
// before it negotiates, so the two places must change together.
BOOLEAN Idle(PPORT_BLOCK port) {
    return port->P2p.P2pState == P2P_CONNECT_IDLE || port->P2p.P2pState == 14 ? TRUE : FALSE;
}

// Must stay the same test as `persistent` in P2pStartGroupFormation. The dispatch picks the
// command by this one and the formation carries it out by the other.
BOOLEAN PersistentPeer(PPORT_BLOCK port, const P2P_PEER_ENTRY* peer) {
    return (port->Cfg.WifiDirectControl & P2P_CONTROL_PERSISTENT) != 0 && (peer->GroupCapability & 0x02u) != 0
               ? TRUE
               : FALSE;
}

// The WPS exchange of the next connection starts from nothing.
void ClearWpsExchange(PPORT_BLOCK port) {
    port->P2p.Wps.Step = 0;
    port->P2p.WpsMessageIndex = 0xFFFF;
}

// Each peer record has its own counter, and 0 is never handed out: 254 is followed by 255, then
// the byte wraps to 0 and is raised to 1.
UCHAR NextToken(P2P_PEER_ENTRY* peer) {
    peer->DialogToken = (UCHAR)(peer->DialogToken + 1);
    if (peer->DialogToken == 0) peer->DialogToken = 1;
    return peer->DialogToken;
}

// A provision discovery request with the chosen method (the peer to
// P2PSTATE_SENT_PROVISION_REQ once it went out), or with the peer's own
// methods when none applies.
void SendProvision(PADAPTER_BLOCK adapter, PPORT_BLOCK port, P2P_PEER_ENTRY* peer, UCHAR index, USHORT method) {
    // The token is used up even when the send fails, so a retry goes out with a new one.
    UCHAR token = NextToken(peer);
    // A chosen method is a single bit, while the peer's own mask may carry several. With that
    // fallback the peer's state stays as it was.
    USHORT asked = method != 0 ? method : peer->ConfigMethods;
    ULONG length = 0;
    NTSTATUS s = P2PSendProvisionReq(adapter, port, asked, token, peer->DeviceAddress, &length);
    if (!NT_SUCCESS(s)) {
        DBG_WARN(DBG_COMP_P2P, "peer %u: provision discovery request not sent: 0x%08x", (unsigned)index, (unsigned)s);
        return;
    }
    if (method != 0) P2pSetPeerState(peer, index, P2PSTATE_SENT_PROVISION_REQ);
    DBG_INFO(DBG_COMP_P2P, "peer %u: provision discovery request for %s (token %u)", (unsigned)index,
             P2pGetConfigMethodName(asked), (unsigned)token);
}

}  // namespace

void P2pPeerTargetReset(PPORT_BLOCK port) {
    if (port == NULL) return;
    // The first formation step must not take the list for an unset one.
    P2pFormationInit(port);
    if (port->P2pForm.PeerTargetCount != 0) {
        DBG_INFO(DBG_COMP_P2P, "port %u: peer target list emptied", (unsigned)port->PortNumber);
    }
    // Addresses, count and index are cleared together. With the count at 0, P2pPeerIsTarget
    // matches nobody.
    MemoryZero(port->P2pForm.PeerTargets, sizeof port->P2pForm.PeerTargets);
    port->P2pForm.PeerTargetCount = 0;
    port->P2pForm.PeerTargetIndex = P2P_TABLE_NONE;
}

// Replaces the whole list; NULL or a zero count just empties it. `addresses` is a flat run of
// 6-byte addresses and must not point into the port's own list, because the reset zeroes that
// before the copy.
void P2pPeerTargetSet(PPORT_BLOCK port, const UCHAR* addresses, ULONG count) {
    if (port == NULL) return;
    P2pPeerTargetReset(port);
    if (addresses == NULL || count == 0) return;
    // Entries beyond P2P_PEER_TARGETS_MAX are dropped. Two targets copy 12 bytes, and the first
    // becomes the current one.
    ULONG n = count < P2P_PEER_TARGETS_MAX ? count : P2P_PEER_TARGETS_MAX;
    MemoryCopy(port->P2pForm.PeerTargets, addresses, 6 * n);
    port->P2pForm.PeerTargetCount = (UCHAR)n;
    port->P2pForm.PeerTargetIndex = 0;
    const UCHAR* a = addresses;
    DBG_INFO(DBG_COMP_P2P, "port %u: %u peer target(s), the first %02x:%02x:%02x:%02x:%02x:%02x",
             (unsigned)port->PortNumber, (unsigned)n, a[0], a[1], a[2], a[3], a[4], a[5]);
}

// Compares the peer with the current target alone, the one at PeerTargetIndex, not with the whole
// list.
BOOLEAN P2pPeerIsTarget(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR peerIndex) {
    PP2P_PEER_ENTRY peer = PeerAt(adapter, peerIndex);
    if (peer == NULL || port == NULL) return FALSE;
    // The list is the device port's, where the dispatch runs.
    const P2P_FORMATION_STATE* f = &LinkedPort(adapter, port)->P2pForm;
    // A zeroed port block holds index 0 and no target: the count decides.
    if (f->PeerTargetIndex >= P2P_PEER_TARGETS_MAX || f->PeerTargetIndex >= f->PeerTargetCount) return FALSE;
    const UCHAR* target = f->PeerTargets[f->PeerTargetIndex];
    // A group owner is matched by its interface address, other peers by their device address.
    const UCHAR* address = peer->Role == P2P_PEER_ROLE_GO ? peer->InterfaceAddress : peer->DeviceAddress;
    return MemoryEqual(target, address, 6);
}

// Returns one method bit, or 0 when nothing fits, which SendProvision takes as a call to send the
// peer's own mask.
USHORT P2pChooseProvisionMethod(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const P2P_PEER_ENTRY* peer,
                                BOOLEAN testbed) {
    KQ_UNUSED(adapter);
    if (port == NULL || peer == NULL) return 0;
    if (testbed) {
        // The testbed choice follows the port's own setting and ignores what the peer offers.
        // Display and keypad are swapped because one side shows the PIN that the other side types
        // in; push button stays the same on both.
        switch (port->P2p.WpsMethod) {
        case P2P_WPS_METHOD_BITS_DISPLAY: return P2P_METHOD_KEYPAD;
        case P2P_WPS_METHOD_BITS_PUSH_BUTTON: return P2P_METHOD_PUSH_BUTTON;
        case P2P_WPS_METHOD_BITS_KEYPAD: return P2P_METHOD_DISPLAY;
        default: return 0;
        }
    }
    const USHORT offered = peer->ConfigMethods;
    switch (port->P2p.RequestedPasswordId) {
    case P2P_PASSWORD_ID_NONE:
        // Without a requested password id the first match wins, in the order display, label,
        // keypad. An offer of 0x0104 has no display bit, so it gives the label, 0x0004. Push
        // button is not picked on this path.
        if (offered & P2P_METHOD_DISPLAY) return P2P_METHOD_DISPLAY;
        if (offered & P2P_METHOD_LABEL) return P2P_METHOD_LABEL;
        if (offered & P2P_METHOD_KEYPAD) return P2P_METHOD_KEYPAD;
        return 0;
    case 1: return (offered & P2P_METHOD_DISPLAY) != 0 ? (USHORT)P2P_METHOD_DISPLAY : (USHORT)0;
    // A requested id accepts only its own method: id 4 with an offer of 0x0188 gives 0x0080, and
    // with 0x0108 it gives 0.
    case 4: return (offered & P2P_METHOD_PUSH_BUTTON) != 0 ? (USHORT)P2P_METHOD_PUSH_BUTTON : (USHORT)0;
    case 5: return (offered & P2P_METHOD_KEYPAD) != 0 ? (USHORT)P2P_METHOD_KEYPAD : (USHORT)0;
    default: return 0;
    }
}

// Chooses the next step from the peer's state and runs it on the linked device port. TRUE says
// only that the peer and port were valid, not that a command was issued.
BOOLEAN P2pPeerCommandDispatch(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR flag, UCHAR peerIndex) {
    PP2P_PEER_ENTRY peer = PeerAt(adapter, peerIndex);
    if (peer == NULL || port == NULL) {
        DBG_INFO(DBG_COMP_P2P, "peer command: peer %u refused", (unsigned)peerIndex);
        return FALSE;
    }
    PPORT_BLOCK dev = LinkedPort(adapter, port);
    P2pFormationInit(dev);
    const BOOLEAN testbed = Testbed(adapter);
    switch (peer->State) {
    case P2PSTATE_PROVISION_COMMAND:
        // The search is restarted after this whether or not the request could be sent.
        SendProvision(adapter, dev, peer, peerIndex, P2pChooseProvisionMethod(adapter, dev, peer, testbed));
        P2pRestartSearch(adapter, dev);
        break;
    case P2PSTATE_DISCOVERY: {
        // The WPS marker this step also starts from belongs to an exchange
        // area the driver does not keep: only a discovered device does.
        const BOOLEAN inGroup =
            dev->P2p.P2pState == P2P_I_AM_CLIENT_OP || PortSubModeWhole(dev) == PORT_SUBTYPE_P2P_GO ? TRUE : FALSE;
        const BOOLEAN negotiating = (peer->Flags & P2P_PEER_FLAG_IN_NEGOTIATION) != 0 ? TRUE : FALSE;
        // The order of these tests matters. An existing group comes first, since its port is
        // usually not idle and the next test would end the step; after that, only an idle port may
        // invite a persistent peer or connect to one that is no group owner.
        if (inGroup && !negotiating) {
            P2pSetPeerState(peer, peerIndex, P2PSTATE_INVITE_COMMAND);
        } else if (!Idle(dev)) {
            DBG_VERBOSE(DBG_COMP_P2P, "peer %u: no command in P2P state %s", (unsigned)peerIndex,
                        P2pGetStateName(dev->P2p.P2pState));
            break;
        } else if (PersistentPeer(dev, peer) && !negotiating) {
            P2pSetPeerState(peer, peerIndex, P2PSTATE_INVITE_COMMAND);
        } else if (peer->Role != P2P_PEER_ROLE_GO) {
            P2pSetPeerState(peer, peerIndex, P2PSTATE_CONNECT_COMMAND);
        } else {
            break;
        }
        P2pRestartSearch(adapter, dev);
        ClearWpsExchange(dev);
        // Comes last on purpose: P2pStartGroupFormation acts on the command state set above, and
        // the WPS exchange must already be cleared.
        P2pStartGroupFormation(adapter, dev, flag, peerIndex);
        break;
    }
    case P2PSTATE_DISCOVERY_GO:
    case P2PSTATE_SENT_PROVISION_REQ:
        if (testbed) (void)P2pJoinGroupOfPeer(adapter, dev, peerIndex);
        // The state is read again because P2pJoinGroupOfPeer may have moved the peer to
        // P2PSTATE_GO_WPS. A peer in P2PSTATE_SENT_PROVISION_REQ also ends here; the steps below
        // are for discovered group owners.
        if (peer->State != P2PSTATE_DISCOVERY_GO) break;
        if ((dev->Cfg.WifiDirectControl & P2P_CONTROL_PERSISTENT) == 0) {
            DBG_VERBOSE(DBG_COMP_P2P, "peer %u: a group owner, group formation off", (unsigned)peerIndex);
        } else if ((peer->GroupCapability & 0x02u) != 0) {
            P2pSetPeerState(peer, peerIndex, P2PSTATE_INVITE_COMMAND);
            P2pRestartSearch(adapter, dev);
            ClearWpsExchange(dev);
            // Tries persistent record 0. The port enters P2P_INVITE only if the invitation went
            // out.
            if (P2pInvitePeer(adapter, dev, peer->DeviceAddress, 0, peerIndex) != 0) P2pSetState(dev, P2P_INVITE);
        } else {
            // FALSE is passed in place of the testbed flag, so the requested password id and the
            // peer's offer decide the method even in certification mode.
            SendProvision(adapter, dev, peer, peerIndex, P2pChooseProvisionMethod(adapter, dev, peer, FALSE));
        }
        break;
    case P2PSTATE_DISCOVERY_CLIENT:
        ClearWpsExchange(dev);
        P2pClientDiscoveryCommand(adapter, peerIndex);
        break;
    default:
        DBG_VERBOSE(DBG_COMP_P2P, "peer %u: no command in %s", (unsigned)peerIndex, P2pGetPeerStateName(peer->State));
        break;
    }
    return TRUE;
}

// Prepares reaching a client through its group owner by marking two records: the client as waiting
// and its owner as the one to ask. P2pStartGroupFormation with flag 1 later sees the owner's mark
// and calls P2pStartDeviceDiscoverability, which finds the client by its own mark.
void P2pClientDiscoveryCommand(PADAPTER_BLOCK adapter, UCHAR peerIndex) {
    PP2P_PEER_ENTRY peer = PeerAt(adapter, peerIndex);
    if (peer == NULL) return;
    // The port whose discovery runs: the Wi-Fi Direct device port.
    PPORT_BLOCK port = adapter->P2p->DevicePort != NULL ? adapter->P2p->DevicePort : adapter->Ports[0];
    if (port == NULL || !Idle(port)) {
        DBG_INFO(DBG_COMP_P2P, "client discovery of peer %u: the device is not idle", (unsigned)peerIndex);
        return;
    }
    // GroupOwnerIndex comes from the peer record and may name no entry; PeerAt then gives NULL and
    // neither record is changed.
    PP2P_PEER_ENTRY go = PeerAt(adapter, peer->GroupOwnerIndex);
    if (go == NULL || go->State != P2PSTATE_DISCOVERY_GO) {
        DBG_INFO(DBG_COMP_P2P, "client discovery of peer %u: no discovered group owner (record %u)",
                 (unsigned)peerIndex, (unsigned)peer->GroupOwnerIndex);
        return;
    }
    P2pSetPeerState(peer, peerIndex, P2PSTATE_CLIENT_DISCO_COMMAND);
    P2pSetPeerState(go, peer->GroupOwnerIndex, P2PSTATE_GO_DISCO_COMMAND);
    P2pSetDiscoveryMode(adapter, port, P2P_DISCOVERY_MODE_FULL);
    port->P2p.DiscoveryCycles = 0;
    P2pResetDiscoveryState(adapter, port, 0, 2);
}

// TRUE has two meanings: either just the peer's SSID was taken over as the group SSID, or the join
// as client was started. The join needs certification mode, an invited peer and exactly one
// suitable method. A port that is not idle gives FALSE.
BOOLEAN P2pJoinGroupOfPeer(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR peerIndex) {
    PP2P_PEER_ENTRY peer = PeerAt(adapter, peerIndex);
    if (peer == NULL || port == NULL) return FALSE;
    if (!Idle(port)) {
        if (port->P2p.P2pState != P2P_I_AM_CLIENT_OP) {
            DBG_INFO(DBG_COMP_P2P, "join of peer %u: not in P2P state %s", (unsigned)peerIndex,
                     P2pGetStateName(port->P2p.P2pState));
        }
        return FALSE;
    }
    P2P_PORT_STATE* p2p = &port->P2p;
    const UCHAR n = peer->SsidLength <= P2P_SSID_MAX ? peer->SsidLength : (UCHAR)P2P_SSID_MAX;
    // Tests for equality, not for a bit: a peer offering 0x0088, display and push button together,
    // does not qualify.
    const BOOLEAN shown = peer->ConfigMethods == P2P_METHOD_DISPLAY || peer->ConfigMethods == P2P_METHOD_PUSH_BUTTON;
    if (!Testbed(adapter) || (peer->Flags & P2P_PEER_FLAG_INVITED_TO_GROUP) == 0 || !shown) {
        MemoryZero(p2p->GroupSsid, sizeof p2p->GroupSsid);
        MemoryCopy(p2p->GroupSsid, peer->Ssid, n);
        p2p->GroupSsidLength = n;
        return TRUE;
    }
    PPORT_BLOCK linked = LinkedPort(adapter, port);
    P2pSetState(port, P2P_ANY_IN_FORMATION_AS_CLIENT);
    P2pSetPeerState(peer, peerIndex, P2PSTATE_GO_WPS);
    PortSetBssid(linked, peer->InterfaceAddress);
    MemoryCopy(linked->P2p.GoDeviceAddress, peer->InterfaceAddress, 6);
    // Cleared before the copy so that no tail of a longer, earlier SSID stays behind the new one.
    MemoryZero(linked->P2p.GroupSsid, sizeof linked->P2p.GroupSsid);
    MemoryCopy(linked->P2p.GroupSsid, peer->Ssid, n);
    linked->P2p.GroupSsidLength = n;
    if (linked != port) {
        MemoryZero(p2p->GroupSsid, sizeof p2p->GroupSsid);
        MemoryCopy(p2p->GroupSsid, peer->Ssid, n);
        p2p->GroupSsidLength = n;
    }
    if (peer->Channel != 0) p2p->OperatingChannel = peer->Channel;
    // P2pGoNegotiationComplete is called with the linked port and branches on that port's state,
    // so the linked port needs the client state as well.
    if (linked != port) P2pSetState(linked, P2P_ANY_IN_FORMATION_AS_CLIENT);
    P2pGoNegotiationComplete(adapter, linked, peerIndex);
    peer->Flags |= P2P_PEER_FLAG_METHOD_CHOSEN;
    return TRUE;
}

// `peerIndex` is only checked for being valid. The owner to ask comes from the GroupOwnerIndex of
// the client that is waiting in P2PSTATE_CLIENT_DISCO_COMMAND.
BOOLEAN P2pStartDeviceDiscoverability(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peerAddress,
                                      UCHAR peerIndex) {
    KQ_UNUSED(peerAddress);
    if (PeerAt(adapter, peerIndex) == NULL || port == NULL) {
        DBG_INFO(DBG_COMP_P2P, "device discoverability: peer %u refused", (unsigned)peerIndex);
        return FALSE;
    }
    P2P_TABLES* t = &adapter->P2p->Tables;
    UCHAR client = P2P_TABLE_NONE;
    for (UCHAR i = 0; i < P2P_PEER_TABLE_SIZE; i++) {
        // The loop does not stop at a match, so with several waiting clients the one with the
        // highest index is served.
        if (t->Peer[i].State == P2PSTATE_CLIENT_DISCO_COMMAND) client = i;
    }
    if (client == P2P_TABLE_NONE) {
        DBG_INFO(DBG_COMP_P2P, "device discoverability: no client waits for its group owner");
        return FALSE;
    }
    PP2P_PEER_ENTRY c = &t->Peer[client];
    PP2P_PEER_ENTRY go = PeerAt(adapter, c->GroupOwnerIndex);
    if (go == NULL || go->State == P2PSTATE_NONE) {
        DBG_INFO(DBG_COMP_P2P, "device discoverability: client %u has no group owner record", (unsigned)client);
        return FALSE;
    }
    // The request goes to the group owner's interface (its group's BSSID).
    static const UCHAR kZero[6] = {0, 0, 0, 0, 0, 0};
    // An all-zero interface address means none was learned, and the device address is used in its
    // place.
    const UCHAR* to = !MemoryEqual(go->InterfaceAddress, kZero, 6) ? go->InterfaceAddress : go->DeviceAddress;
    ULONG length = 0;
    NTSTATUS s = P2PSendDeviceDiscoverabilityReq(adapter, LinkedPort(adapter, port), to, to, c->DeviceAddress, &length);
    if (!NT_SUCCESS(s)) {
        DBG_WARN(DBG_COMP_P2P, "device discoverability request for peer %u not sent: 0x%08x", (unsigned)client,
                 (unsigned)s);
        return FALSE;
    }
    return TRUE;
}

// ---- the group owner ---------------------------------------------------------------------------

void P2pUpdateRateFlags(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    // Counts how many of the port's supported rates are known legacy rates and keeps bit 0x40 of
    // ConnectionFlags and RateSetValid in step with the result.
    KQ_UNUSED(adapter);
    if (port == NULL) return;
    static constexpr UCHAR kLegacy[] = {2, 4, 11, 12, 18, 22, 24, 36, 48, 72, 96, 108};
    ULONG n = 0;
    // At most 12 entries are examined, whatever length the port reports.
    ULONG length = port->Phy.SupRateLen <= 12 ? port->Phy.SupRateLen : 12u;
    for (ULONG i = 0; i < length; i++) {
        // The top bit of an 802.11 rate byte marks a basic rate and is no part of the rate: 0x8C
        // becomes 12 and matches.
        UCHAR rate = (UCHAR)(port->Phy.SupRate[i] & 0x7Fu);
        for (UCHAR r : kLegacy) {
            if (rate == r) {
                n++;
                break;
            }
        }
    }
    // Two matches are enough. The flag changes through interlocked operations, so other bits of
    // the word that are set at the same moment are not lost.
    if (n >= 2) {
        (void)InterlockedOr((volatile LONG*)&port->ConnectionFlags, 0x40);
        port->P2pForm.RateSetValid = 1;
    } else {
        (void)InterlockedAnd((volatile LONG*)&port->ConnectionFlags, ~0x40);
        port->P2pForm.RateSetValid = 0;
    }
}

// Sets the port up as group owner: addresses, security, SSID, rates, HT, submode and channel. The
// group SSID and group channel must be in place before the call, and the GoStarted flags are
// raised last.
void P2pStartGroupOwner(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || port == NULL) return;
    P2pFormationInit(port);
    P2P_PORT_STATE* p2p = &port->P2p;
    PortSetBssid(port, port->OwnMacAddress);
    MemoryCopy(p2p->GoDeviceAddress, port->OwnMacAddress, 6);
    MemoryCopy(p2p->GoInterfaceAddress, port->OwnMacAddress, 6);
    *GroupCapabilityOf(port) |= P2P_GROUP_CAP_GO;
    // WPA2-PSK with CCMP; the registrar side of WPS; the group's SSID is
    // the one its clients associate with.
    p2p->AuthMode = 7;
    p2p->Cipher = 4;
    // Must run before the capability is computed below, which sets the privacy bit only if
    // RsnIeLen[0] is not 0.
    ApSetRsnIE(adapter, port, 7, 4);
    p2p->Wps.Role = 2;
    UCHAR ssidLength = p2p->GroupSsidLength <= P2P_SSID_MAX ? p2p->GroupSsidLength : (UCHAR)P2P_SSID_MAX;
    MemoryCopy(port->Ap.Ssid, p2p->GroupSsid, ssidLength);
    port->Ap.SsidLen = ssidLength;
    // ESS, and privacy with the RSN element, as the group owner's beacon
    // would announce (this group owner builds none): its probe responses
    // carry it.
    port->Ap.Capability = (USHORT)(port->Ap.RsnIeLen[0] != 0 ? 0x0011u : 0x0001u);
    // The rates the group runs, which its probe and association responses
    // announce: OFDM only, as a Wi-Fi Direct group uses no 802.11b rate.
    MemoryZero(port->Ap.SupRate, sizeof port->Ap.SupRate);
    MemoryCopy(port->Ap.SupRate, P2pGoRates, P2P_GO_RATE_COUNT);
    port->Ap.SupRateLen = P2P_GO_RATE_COUNT;
    port->Ap.ExtRateLen = 0;
    // Rates the port already has are kept; only an empty set is filled. This comes before
    // P2pUpdateRateFlags, which counts the Phy rates and not the Ap ones.
    if (port->Phy.SupRateLen == 0) {
        MemoryCopy(port->Phy.SupRate, P2pGoRates, P2P_GO_RATE_COUNT);
        port->Phy.SupRateLen = P2P_GO_RATE_COUNT;
    }
    P2pUpdateRateFlags(adapter, port);
    P2pSetDefaultGOHt(adapter, port);
    // 0xFF is ruled out first because it has bit 0x04 set too and would pass the second test.
    if (p2p->Manageability != 0xFF && (p2p->Manageability & 0x04u) != 0) P2pSetGoEdcaParameters(adapter, port);
    PortSetSubMode(port, PORT_SUBTYPE_P2P_GO);
    P2pRestartSearch(adapter, port);
    P2pGoSwitchChannel(adapter, port);
    // Read after P2pGoSwitchChannel, so it sees the port's channel as that call left it. Only 1, 6
    // and 11, the Wi-Fi Direct social channels, are taken as listen channel; on others the earlier
    // one stays.
    if (port->Channel == 1 || port->Channel == 6 || port->Channel == 11) p2p->ListenChannel = port->Channel;
    if (p2p->GoIntent != P2P_AUTONOMOUS_GO_INTENT) {
        DBG_VERBOSE(DBG_COMP_P2P, "port %u: group-formation timer %u ms (never created)", (unsigned)port->PortNumber,
                    (unsigned)P2P_GROUP_FORMATION_TIMEOUT_MS);
    }
    port->P2pForm.GoStarted = 1;
    // The release store comes after the setup, so a thread that reads the flag with acquire
    // semantics and sees 1 also sees the fields written before it.
    WriteUCharRelease(&port->Mlme.GoStarted, 1);
    DBG_INFO(DBG_COMP_P2P, "port %u: group owner of \"%.*s\" started on channel %u (no beacon, no authenticator)",
             (unsigned)port->PortNumber, (int)p2p->GroupSsidLength, (const char*)p2p->GroupSsid,
             (unsigned)p2p->OperatingChannel);
}

// Makes this device a group owner without a peer: it sets the owner state and the autonomous
// intent, then uses P2pGoNegotiationComplete as if a negotiation had been won.
void P2pStartAutoGo(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || adapter->P2p == NULL || port == NULL) return;
    P2pFormationInit(port);
    P2P_PORT_STATE* p2p = &port->P2p;
    PPORT_BLOCK linked = LinkedPort(adapter, port);
    P2pSetState(port, P2P_ANY_IN_FORMATION_AS_GO);
    // While the station on port 0 is connected, the port's channel and listen channel stay as they
    // are. OperatingChannel follows the group channel in either case.
    if (p2p->GroupChannel != 0 && p2p->GroupChannel != port->Channel && !StationConnected(adapter)) {
        port->Channel = p2p->GroupChannel;
        p2p->ListenChannel = p2p->GroupChannel;
    }
    if (p2p->GroupChannel != 0) p2p->OperatingChannel = p2p->GroupChannel;
    // Stored before the call below, since the formation code compares GoIntent with this value to
    // recognise an autonomous owner.
    p2p->GoIntent = P2P_AUTONOMOUS_GO_INTENT;
    // No peer takes part. The owner branch does not use the index, so P2P_TABLE_NONE is enough.
    P2pGoNegotiationComplete(adapter, linked, P2P_TABLE_NONE);
    // Taken after the owner was started; the same pointer is used again below for the persistent
    // bit, so both changes land in one field.
    PUCHAR group = GroupCapabilityOf(port);
    *group = (UCHAR)((*group | P2P_GROUP_CAP_GO) & ~(0x10u | P2P_GROUP_CAP_FORMATION));
    PortSetSubMode(linked, PORT_SUBTYPE_P2P_GO);
    P2pDefaultListenChannel(adapter, port);
    port->P2pForm.GroupRole = P2P_GROUP_ROLE_CLIENT;   // 2: this device owns the group
    // With persistence enabled, bit 0x20 is set in both the device and the group capability.
    if ((port->Cfg.WifiDirectControl & P2P_CONTROL_PERSISTENT) != 0) {
        *DeviceCapabilityOf(port) |= 0x20u;
        *group |= 0x20u;
    }
    p2p->DiscoveryCycles = 150;
    p2p->DiscoveryState.Store(P2P_ENABLE_LISTEN_ONLY);
    port->P2pForm.GroupState = 1;
    DBG_INFO(DBG_COMP_P2P, "port %u: autonomous group owner \"%.*s\" on channel %u", (unsigned)port->PortNumber,
             (int)p2p->GroupSsidLength, (const char*)p2p->GroupSsid, (unsigned)p2p->OperatingChannel);
}

// Takes the port back to P2P_CONNECT_IDLE from whatever formation step it was in: the group goes
// down, peers in a command or exchange are dropped, and PIN, negotiation marks and target list are
// cleared.
void P2pCancelGroupFormation(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || adapter->P2p == NULL || port == NULL) return;
    P2pFormationInit(port);
    P2pDown(adapter, LinkedPort(adapter, port));
    port->P2p.DiscoveryTicks = 0;
    // The remainder is 0 to 24, so the length lies between 10 and 34: a random byte of 130 leaves
    // 5 and gives 15.
    port->P2p.PhaseLength = (ULONG)(RandomLfsrByte(adapter) % 25u) + 10u;
    P2P_TABLES* t = &adapter->P2p->Tables;
    for (UCHAR i = 0; i < P2P_PEER_TABLE_SIZE; i++) {
        // Relies on the numeric order of the peer states: P2PSTATE_INVITE_COMMAND and all values
        // above it are deleted, lower ones are kept. A new state has to be placed with this in
        // mind.
        if (t->Peer[i].State >= P2PSTATE_INVITE_COMMAND) {
            UCHAR address[6];
            // The delete gets a local copy, so the address it is given does not change along with
            // the record.
            MemoryCopy(address, t->Peer[i].DeviceAddress, 6);
            (void)P2pPeerTabDelete(adapter, i, address);
        }
        // Done for each slot, kept or deleted, so no record still claims a negotiation or an
        // invitation afterwards.
        t->Peer[i].Flags = (UCHAR)(t->Peer[i].Flags & ~(P2P_PEER_FLAG_IN_NEGOTIATION | P2P_PEER_FLAG_INVITED_TO_GROUP));
    }
    P2pSetState(port, P2P_CONNECT_IDLE);
    // Discovery is restarted only if it was not disabled; cancelling does not switch it on. The
    // requested password id is reset in the same case only.
    if (port->P2p.DiscoveryState.Load() != P2P_DISABLE) {
        port->P2p.DiscoveryCycles = 0;
        P2pResetDiscoveryState(adapter, port, 0, 2);
        port->P2p.RequestedPasswordId = P2P_PASSWORD_ID_NONE;
    }
    // Both copies of the PIN and its length code are wiped, so the next exchange cannot pick up
    // the old one.
    MemoryZero(port->P2p.Wps.Pin, sizeof port->P2p.Wps.Pin);
    MemoryZero(port->P2p.Wps.PinCopy, sizeof port->P2p.Wps.PinCopy);
    port->P2p.Wps.PinLengthCode = 0;
    port->P2pForm.NegotiationPeer = P2P_TABLE_NONE;
    port->P2pForm.GoNegotiationSent = 0;
    P2pPeerTargetReset(port);
}
