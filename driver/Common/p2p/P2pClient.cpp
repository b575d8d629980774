// The Wi-Fi Direct client (see P2pClient.h).
#include "Common/p2p/P2pClient.h"

#include "Common/ap/MacTable.h"
#include "Common/mlme/Mlme.h"
#include "Common/mlme/MlmeAuth.h"
#include "Common/mlme/MlmeConnect.h"
#include "Common/mlme/MlmeLink.h"
#include "Common/mlme/MlmeSyncP2p.h"
#include "Common/p2p/MultiChannel.h"
#include "Common/p2p/P2pContext.h"
#include "Common/p2p/P2pDevice.h"
#include "Common/p2p/P2pGoState.h"
#include "Common/p2p/P2pIe.h"
#include "Common/p2p/P2pMs.h"
#include "Common/p2p/P2pNoa.h"
#include "Common/p2p/P2pTables.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonControl.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPort.h"

namespace {

// Group flags the client road keeps (bit 2 is P2P_GROUP_FLAG_CLIENT_LINK).
constexpr ULONG kGroupFlagClientBit1 = 0x02u;
constexpr USHORT kReasonLeaving = 3;             // deauthenticated: the station leaves
constexpr ULONG kLeaveIndicationCode = 108;
constexpr ULONG kPeerStateDiscovered = 1;
constexpr UCHAR kPeerRoleGroupOwner = 2;
// Compared with a strict "greater than": a peer in state 4 itself is kept when a join is refused.
constexpr ULONG kPeerStatePastDiscovery = 4;
constexpr ULONG kListenHoldMs = 4000;

BOOLEAN Connected(const PORT_BLOCK* port) {
    return port != NULL && (PortFlagsWhole(port) & PORT_FLAG_STA_CONNECTED) != 0 ? TRUE : FALSE;
}

// A numbered station-type port in the client configuration of the
// adapter-wide AP mode.
BOOLEAN StationAsClient(const ADAPTER_BLOCK* adapter, const PORT_BLOCK* port) {
    return port->PortNumber != 0 && PortTypeWhole(port) <= PORT_TYPE_SOFT_AP &&
                   PortSubModeWhole(port) == PORT_SUBTYPE_P2P_CLIENT && adapter->AdapterMode == 1
               ? TRUE
               : FALSE;
}

// The set and the clear are two separate atomic steps, so another thread can see the flags between
// them. A zero mask skips its step.
void SetGroupFlags(PADAPTER_BLOCK adapter, ULONG set, ULONG clear) {
    if (adapter->P2p == NULL) return;
    if (set != 0) (void)InterlockedOr((volatile LONG*)&adapter->P2p->Flags, (LONG)set);
    if (clear != 0) (void)InterlockedAnd((volatile LONG*)&adapter->P2p->Flags, (LONG)~clear);
}

// The stored pointer alone is not enough: the port must also be in use and still have the device
// type, else the result is NULL.
PPORT_BLOCK LiveDevicePort(PADAPTER_BLOCK adapter) {
    PPORT_BLOCK d = adapter->P2p != NULL ? adapter->P2p->DevicePort : NULL;
    return d != NULL && PortInUseWhole(d) && PortTypeWhole(d) == PORT_TYPE_P2P_DEVICE ? d : NULL;
}

// Another client-role port than `port` that is connected.
BOOLEAN OtherClientConnected(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    for (ULONG i = 0; i < 2; i++) {
        PPORT_BLOCK p = MlmeSyncGetP2pRolePort(adapter, i);
        if (p != NULL && p != port && Connected(p)) return TRUE;
    }
    return FALSE;
}

}  // namespace

// Finds the group owner's MAC entry or creates it, so repeated calls give the same index. A
// station-type port in the client configuration gets P2P_CLIENT_WCID_NONE, because only the real
// client port type is accepted.
UCHAR P2pGetClientWcid(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || port == NULL || port->PortNumber == 0 || PortTypeWhole(port) != PORT_TYPE_P2P_CLIENT) {
        return P2P_CLIENT_WCID_NONE;
    }
    PMAC_TABLE_ENTRY go = MlmeSyncMacTabMatchedRoleType(port, MAC_ROLE_GO_CLIENT);
    if (go != NULL) return go->WlanIndex;
    static const UCHAR kNoAddress[6] = {0, 0, 0, 0, 0, 0};
    go = MacTableInsertEntry(adapter, port, kNoAddress, 1);
    if (go == NULL) {
        DBG_WARN(DBG_COMP_P2P, "port %u: no MAC entry left for the group owner", (unsigned)port->PortNumber);
        return P2P_CLIENT_WCID_NONE;
    }
    // The role is what the lookup above asks for; without it the next call would not find this
    // entry and would insert another.
    go->Role = MAC_ROLE_GO_CLIENT;
    go->ConnectionType = MAC_CONN_PEER_AP | MAC_CONN_P2P;
    go->P2pPeer = 1;
    go->P2pNoa.LastIndex = 0xFF;   // the group owner's first notice of absence is new
    DBG_INFO(DBG_COMP_P2P, "port %u: group owner entry %u", (unsigned)port->PortNumber, (unsigned)go->WlanIndex);
    return go->WlanIndex;
}

void P2pClientSlotTake(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || adapter->P2p == NULL || port == NULL) return;
    PPORT_BLOCK* slots = adapter->P2p->ClientPorts;
    // Both slots are checked before a free one is sought. Otherwise a port held in slot 1 would be
    // entered again once slot 0 is empty.
    if (slots[0] == port || slots[1] == port) return;
    for (ULONG i = 0; i < 2; i++) {
        if (slots[i] == NULL) {
            slots[i] = port;
            DBG_INFO(DBG_COMP_P2P, "port %u: Wi-Fi Direct client slot %u", (unsigned)port->PortNumber, (unsigned)i);
            return;
        }
    }
    DBG_WARN(DBG_COMP_P2P, "port %u: both Wi-Fi Direct client slots taken (ports %u and %u)",
             (unsigned)port->PortNumber, (unsigned)slots[0]->PortNumber, (unsigned)slots[1]->PortNumber);
}

void P2pClientSlotRelease(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || adapter->P2p == NULL || port == NULL) return;
    for (ULONG i = 0; i < 2; i++) {
        if (adapter->P2p->ClientPorts[i] == port) adapter->P2p->ClientPorts[i] = NULL;
    }
}

// TRUE means the join may go on, and it is also the answer wherever the rule does not apply: no
// port, a port of another kind, or no connected station on port 0. Beside a connected station the
// group's central channel must equal its primary channel: 36 with centre 36 passes, 36 with centre
// 38 does not.
BOOLEAN P2pCheckCentralChannel(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || port == NULL || !PortInUseWhole(port)) return TRUE;
    if (!StationAsClient(adapter, port) && PortTypeWhole(port) != PORT_TYPE_P2P_CLIENT) return TRUE;
    PPORT_BLOCK sta = adapter->Ports[0];
    if (sta == NULL || !Connected(sta) || PortSubModeWhole(sta) != PORT_SUBTYPE_STATION) return TRUE;
    // (No channel change is ever pending here: the channel switch of the
    // station's access point ends its link before a join can run.)
    if (port->CentralChannel != port->Channel) {
        DBG_WARN(DBG_COMP_P2P, "port %u: the group's central channel %u beside the station on %u does not fit",
                 (unsigned)port->PortNumber, (unsigned)port->CentralChannel, (unsigned)sta->Channel);
        return FALSE;
    }
    return TRUE;
}

// The port goes down first, by the routine that fits its type, and this happens even without a
// Wi-Fi Direct context. Then the peers past state 4 are deleted and a live device port has its
// discovery reset, so no half-finished negotiation outlives the join.
void P2pClientJoinRefused(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || port == NULL) return;
    DBG_WARN(DBG_COMP_P2P, "port %u: join ends, failure code %u", (unsigned)port->PortNumber,
             (unsigned)P2P_CLIENT_FAILURE_CHANNEL_PLAN);
    if (PortTypeWhole(port) == PORT_TYPE_P2P_CLIENT) {
        P2pMsDown(adapter, port);
    } else {
        P2pDown(adapter, port);
    }
    if (adapter->P2p == NULL) return;
    for (UCHAR i = 0; i < P2P_PEER_TABLE_SIZE; i++) {
        if (adapter->P2p->Tables.Peer[i].State > kPeerStatePastDiscovery) (void)P2pPeerTabDelete(adapter, i, NULL);
    }
    PPORT_BLOCK d = LiveDevicePort(adapter);
    if (d != NULL) P2pResetDiscoveryState(adapter, d, 0, 0);
}

// Makes the adapter's join record the port's current connection, so that record must already hold
// the BSS being joined. The MAC entry is created here if none exists yet; when there is none to be
// had, the SSID, BSSID and association id are still copied.
void P2pCopySettingsWhenLinkup(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || port == NULL) return;
    if (PortTypeWhole(port) != PORT_TYPE_P2P_CLIENT && !StationAsClient(adapter, port)) return;
    const MLME_JOIN_INFO* j = &adapter->Connect.Join;
    UCHAR wlan = P2pGetClientWcid(adapter, port);
    PMAC_TABLE_ENTRY go = wlan != P2P_CLIENT_WCID_NONE ? MlmeSyncMacTabMatchedWlanIdx(port, wlan) : NULL;
    // A longer SSID is cut to the port's buffer, and the zeroing below removes what an earlier,
    // longer name would leave behind.
    UCHAR ssidLength = j->SsidLen <= sizeof(port->Conn.Ssid) ? j->SsidLen : (UCHAR)sizeof(port->Conn.Ssid);
    MemoryZero(port->Conn.Ssid, sizeof(port->Conn.Ssid));
    MemoryCopy(port->Conn.Ssid, j->Ssid, ssidLength);
    port->Conn.SsidLen = ssidLength;
    PortSetBssid(port, j->Bssid);
    adapter->Connect.ActiveAid = j->Aid;
    if (go != NULL) go->P2pPeer = 1;
    // The mask drops the two top bits that 802.11 sets in the association id field: 0xC001 is
    // shown as 1. ActiveAid keeps the value as it was received.
    DBG_INFO(DBG_COMP_P2P, "port %u: client of %02x:%02x:%02x:%02x:%02x:%02x, association id %u",
             (unsigned)port->PortNumber, j->Bssid[0], j->Bssid[1], j->Bssid[2], j->Bssid[3], j->Bssid[4], j->Bssid[5],
             (unsigned)(j->Aid & 0x3FFFu));
}

// The flag set here is the one P2pMsMlmeCntLinkDown tests before it removes the group owner's
// records.
void P2pClientLinkUp(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || adapter->P2p == NULL || port == NULL || PortTypeWhole(port) != PORT_TYPE_P2P_CLIENT) return;
    SetGroupFlags(adapter, P2P_GROUP_FLAG_CLIENT_LINK, 0);
    port->P2p.P2pState = P2P_I_AM_CLIENT_OP;
}

// Without a live device port, or with its discovery state at 0, nothing is done, and the group
// flags stay as they are too.
void P2pMsMlmeCntLinkDown(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR flag) {
    if (adapter == NULL || adapter->P2p == NULL || port == NULL) return;
    PPORT_BLOCK d = LiveDevicePort(adapter);
    if (d == NULL || d->P2p.DiscoveryState.Load() == 0) return;
    P2pCancelSwNoA(adapter, NULL);
    P2pClearOppPsState(adapter, NULL);
    if ((adapter->P2p->Flags & P2P_GROUP_FLAG_CLIENT_LINK) != 0) {
        // Both table searches use CurrentBssid, so the port must still hold the group owner's
        // address when this runs. An index at or above the table size means no record.
        UCHAR i = P2pPeerTabSearch(adapter, port->CurrentBssid);
        if (i < P2P_PEER_TABLE_SIZE) {
            if (flag == 1) {
                adapter->P2p->Tables.Peer[i].State = kPeerStateDiscovered;
                adapter->P2p->Tables.Peer[i].Role = kPeerRoleGroupOwner;
            }
            (void)P2pPeerTabDelete(adapter, i, NULL);
        }
        UCHAR k = P2pDiscoTabSearch(adapter, port->CurrentBssid, NULL, NULL);
        if (k < P2P_DISCO_TABLE_SIZE) (void)P2pDiscoTabDelete(adapter, k, NULL);
    }
    P2pDefaultListenChannel(adapter, d);
    PPORT_BLOCK first = MlmeSyncGetP2pRolePort(adapter, 0);
    // The flags are left alone while the first role port is a different port that is connected or
    // still connecting. Past this test, a connected client on either role port still keeps them.
    if (first == NULL || (!Connected(first) && first->Wdi.Conn.ConnectProgress != MLME_CONNECT_PROGRESS_CONNECTING) ||
        first == port) {
        if (!OtherClientConnected(adapter, port)) SetGroupFlags(adapter, 0, kGroupFlagClientBit1 | P2P_GROUP_FLAG_CLIENT_LINK);
    }
    if (d->P2p.HostListen == 1) {
        // Listening resumes only if the host had asked for it, and after the default listen
        // channel was set above. STATUS_PENDING is a normal result and is not logged.
        NTSTATUS s = MlmeSyncP2pSetListenState(adapter, d, 0, 0, kListenHoldMs, 1);
        if (!NT_SUCCESS(s) && s != STATUS_PENDING) DBG_INFO(DBG_COMP_P2P, "listen not resumed: 0x%08x", (unsigned)s);
    }
}

// Returns the offset after the element, or `at` unchanged when nothing is added. With `at` 100 and
// `room` 256 the builder gets 156 bytes; if it writes 30, the result is 130.
ULONG P2pClientPutAssocRequestIe(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR frame, ULONG at, ULONG room) {
    if (adapter == NULL || adapter->P2p == NULL || port == NULL || frame == NULL || at >= room) return at;
    ULONG role;
    if (PortTypeWhole(port) == PORT_TYPE_P2P_CLIENT) {
        // A client port always adds the element, with role 1. Another port adds it with role 0,
        // and only if the beacons of the BSS being joined carried Wi-Fi Direct attributes, as
        // counted by P2pMlmeSyncPeerBeaconAtJoinAction.
        role = 1;
    } else if (adapter->Connect.Join.P2pIeCount != 0) {
        role = 0;
    } else {
        return at;
    }
    ULONG written = 0;
    P2pMakeP2pIE(adapter, port, role, P2P_IE_KIND_ASSOC_REQUEST, frame + at, &written, room - at);
    return at + written;
}

// Ends the link if there is one, then resets the client state in either case, so it also serves a
// join that never connected.
void P2pMsDownClient(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || port == NULL || PortTypeWhole(port) != PORT_TYPE_P2P_CLIENT) return;
    // A deauthentication is sent, and the host told, only while the adapter is neither halting nor
    // removed.
    if (Connected(port) && !AdapterFlagTest(adapter, ADAPTER_FLAG_HALTING | ADAPTER_FLAG_REMOVED)) {
        MLME_DISASSOC_REQUEST req;
        MemoryCopy(req.Addr, port->CurrentBssid, 6);
        req.Reason = kReasonLeaving;
        MlmeAuthDeauthReqAction(adapter, port->PortNumber, &req);
        port->Mlme.CntlMachine.CurrState = 0;
        adapter->Connect.SsidChanged = 0;
        // The address is saved before the link goes down, so the indication names the group owner
        // whatever the link down does to CurrentBssid.
        UCHAR left[6];
        MemoryCopy(left, port->CurrentBssid, 6);
        MlmeCntLinkDown(port, 0);
        adapter->Mlme.Assoc.AssocPhase = 1;
        PlatformIndicateDisassociation(adapter, port, left, kReasonLeaving, kLeaveIndicationCode);
    } else if (Connected(port)) {
        // Halting: nothing goes on the air, but the link still ends.
        MlmeCntLinkDown(port, 0);
    }
    P2pCancelSwNoA(adapter, NULL);
    P2pClearOppPsState(adapter, NULL);
    // Port 0 may have been marked absent on the group's schedule. With the schedule cancelled,
    // both marks are cleared here.
    PPORT_BLOCK sta = adapter->Ports[0];
    if (sta != NULL) {
        sta->P2pNoaClient.ClientAbsent = 0;
        sta->P2pNoaClient.ScheduleAbsent = 0;
    }
    // Only the provisioning state is taken back to idle; any other machine state is left as it is.
    if (port->Wdi.P2p.MsState == P2pMs_STATE_PROVISIONING) port->Wdi.P2p.MsState = P2pMs_STATE_IDLE;
    port->P2p.P2pState = P2P_CONNECT_IDLE;
    // The port itself is left out of the search, so only a different connected client keeps the
    // shared flags.
    if (!OtherClientConnected(adapter, port)) SetGroupFlags(adapter, 0, kGroupFlagClientBit1 | P2P_GROUP_FLAG_CLIENT_LINK);
}

void P2pParseJoinBeaconIes(const UCHAR* frame, ULONG length, P2P_JOIN_BEACON_IES* out) {
    if (out == NULL) return;
    MemoryZero(out, sizeof(*out));
    // 0xFF stands for no manageability attribute seen. It is set before the NULL test, so a
    // missing frame also gives defined results.
    out->Manageability = 0xFF;
    if (frame == NULL) return;
    static const UCHAR kP2pOui[4] = {0x50, 0x6F, 0x9A, 0x09};
    // The walk starts behind the MAC header and the fixed fields. The element's length byte is
    // read only once two bytes are known to remain, and an element that runs past the frame ends
    // the walk.
    for (ULONG i = P2P_BEACON_ELEMENT_OFFSET; i + 2 <= length && i + 2u + frame[i + 1] <= length;
         i += 2u + frame[i + 1]) {
        const UCHAR* e = frame + i;
        const ULONG end = 2u + e[1];
        // The length is tested before the OUI and type are compared, so a short vendor element is
        // not read past its end.
        if (e[0] != P2P_IE_ID || e[1] < 4 || !MemoryEqual(e + 2, kP2pOui, 4)) continue;
        // Each attribute is an id byte, a low-byte-first length of two bytes, and the body. With
        // e[1] = 9, `end` is 11: an attribute at 6 with length bytes 02 00 ends exactly at 11 and
        // is taken, and the loop stops there.
        for (ULONG a = P2P_IE_HEADER_SIZE; a + P2P_ATTR_HEADER_SIZE <= end;) {
            const ULONG alen = (ULONG)e[a + 1] | ((ULONG)e[a + 2] << 8);
            if (a + P2P_ATTR_HEADER_SIZE + alen > end) break;   // runs past its element
            out->AttributeCount++;
            if (e[a] == P2P_ATTR_MANAGEABILITY && alen >= 1) {
                out->Managed = TRUE;
                out->Manageability = e[a + 3];
            } else if (e[a] == P2P_ATTR_CAPABILITY && alen >= 2) {
                out->CapabilitySeen = TRUE;
                // The body holds the device capability first and the group capability second,
                // hence offset 4 and the need for two bytes.
                out->GroupCapability = e[a + 4];
            }
            a += P2P_ATTR_HEADER_SIZE + alen;
        }
    }
}

// Every path returns TRUE, so this never stops a join; its effect is what it records. The
// attribute count is capped at 255 because it is kept in one byte: 256 would wrap to 0 and look
// like a BSS without Wi-Fi Direct.
BOOLEAN P2pMlmeSyncPeerBeaconAtJoinAction(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length,
                                          const UCHAR* bssid, UCHAR flag) {
    if (adapter == NULL || port == NULL || frame == NULL || length <= P2P_JOIN_BEACON_MIN) return TRUE;
    P2P_JOIN_BEACON_IES ies;
    P2pParseJoinBeaconIes(frame, length, &ies);
    const MLME_JOIN_INFO* j = &adapter->Connect.Join;
    const BOOLEAN joined = bssid != NULL && MemoryEqual(bssid, j->Bssid, 6) ? TRUE : FALSE;
    port->P2p.Manageability = ies.Manageability;
    // The count tells the association request whether the BSS it joins
    // speaks Wi-Fi Direct: only the joined BSS's beacons write it.
    if (joined) adapter->Connect.Join.P2pIeCount = (UCHAR)(ies.AttributeCount > 255 ? 255 : ies.AttributeCount);
    // A missing NDIS layer counts as version 0 and takes the early return. The attribute count is
    // already stored by then, so the association request does not depend on the version.
    const ULONG version = adapter->Ndis6Layer != NULL ? adapter->Ndis6Layer->NdisVersion : 0;
    if (version < NDIS_VERSION_6_30 || !joined) return TRUE;
    if (PortTypeWhole(port) == PORT_TYPE_P2P_CLIENT) {
        DBG_INFO(DBG_COMP_P2P, "port %u: join of a group, group capability 0x%02x%s, flag %u", (unsigned)port->PortNumber,
                 (unsigned)ies.GroupCapability, ies.CapabilitySeen ? "" : " (none)", (unsigned)flag);
    }
    return TRUE;
}
