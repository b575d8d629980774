// Received management and control frames (see RecvMgmt.h).
#include "Common/KqBase.h"

#include "Common/RecvMgmt.h"
#include "Common/ap/MacTable.h"
#include "Common/mlme/BssTable.h"
#include "Common/mlme/Mlme.h"
#include "Common/mlme/MlmeFrame.h"
#include "Common/mlme/MlmeSyncBeacon.h"
#include "Common/ap/ApMlme.h"
#include "Common/BlockAckReorder.h"
#include "platform/ndis6/Ndis6Indication.h"
#include "Common/mlme/Keys.h"
#include "Common/mlme/MlmeSaQuery.h"
#include "Common/RecvDatapath.h"
#include "Common/WoWLAN.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndis6/pci/N6PciNeighbours.h"
#include "platform/ndiscommon/NdisCommonControl.h"
#include "platform/ndiscommon/NdisCommonMemory.h"

namespace {

// Bit 7 of the RSN capabilities field, management frame protection capable. PmfAllows filters
// nothing until both the own and the peer capabilities carry it.
constexpr UCHAR kRsnMfpc = 0x80;
constexpr UCHAR kActionCategoryPublic = 4;
constexpr ULONG kActionMsgPeerTokenMatched = 17;
constexpr ULONG kWakePacketLimit = 2048;

BOOLEAN IsGroup(const UCHAR* address) { return (address[0] & 1u) != 0; }
void Enqueue(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const RX_DESCRIPTOR* d, const RX_SIGNAL_INFO* s,
             USHORT length, const UCHAR* frame) {
    // Frames can arrive once the rings run, before the MLME queue exists.
    if (!adapter->Mlme.Initialised) {
        InterlockedIncrement(&adapter->Recv.Counters.MgmtDropped);
        return;
    }
    // The channel is not an argument of the enqueue call. It is published in QueueChannel just
    // before the call and set back to 0 just after, so the value belongs to this frame only while
    // the call runs.
    WriteUCharRelease(&adapter->Recv.QueueChannel, (UCHAR)RXD_CHANNEL(d));
    BOOLEAN queued = MlmeEnqueueForRecv(adapter, port, (UCHAR)RXD_WLAN_INDEX(d), s->Rssi[0], s->Rssi[1], s->Rssi[2],
                                        0, length, frame);
    WriteUCharRelease(&adapter->Recv.QueueChannel, 0);
    if (queued) {
        InterlockedIncrement(&adapter->Recv.Counters.MgmtQueued);
    } else {
        InterlockedIncrement(&adapter->Recv.Counters.MgmtDropped);
    }
}

// Counts and logs a refused frame. `why` goes to a %s, so callers must pass a valid string.
void Drop(PADAPTER_BLOCK adapter, const char* why, ULONG subtype) {
    InterlockedIncrement(&adapter->Recv.Counters.MgmtDropped);
    DBG_INFO(DBG_COMP_RX, "management frame (subtype %u) dropped: %s", (unsigned)subtype, why);
}

// Protected management frames in force: an unprotected disassociation or
// deauthentication passes only with reason 6 or 7 (class 2/3 frame from a
// non-associated peer, which the SA query answers), an unprotected action
// frame only as a public action, a protected one never as a public action;
// a group-addressed robust frame only with a good BIP MIC and a new IPN.
// Returns FALSE when the frame is to be dropped.
BOOLEAN PmfAllows(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const HEADER_802_11* h, const RX_DESCRIPTOR* d,
                  const UCHAR* body, USHORT bodyLength, ULONG subtype, const char** why) {
    PMLME_PORT_STATE m = &port->Mlme;
    // All four conditions must hold before any rule below applies: both sides capable, CCMP as the
    // pairwise cipher, and the port secured. Until then every frame passes, since the keys that
    // protected frames rely on are not in force. PortSecured belongs to the adapter, the other
    // three values to the port.
    if ((m->OwnRsnCapability & kRsnMfpc) == 0 || (m->PeerRsnCapability & kRsnMfpc) == 0 ||
        m->PairwiseCipher != BSS_CIPHER_CCMP || adapter->Mlme.PortSecured != 1) {
        return TRUE;
    }
    // Group frames leave here because they are judged by their integrity code and packet number,
    // not by the Protected Frame bit tested below.
    if (IsGroup(h->Addr1)) return PmfGroupFrameAllowed(port, d, subtype, body, bodyLength, why);
    // Bit 14 of the frame control field is Protected Frame.
    BOOLEAN prot = (h->FrameControl & 0x4000u) != 0;
    if (subtype == MGMT_SUBTYPE_ACTION) {
        if (bodyLength < 1) {
            *why = "action frame without a category";
            return FALSE;
        }
        UCHAR category = body[0];
        // A protected action frame is settled by its category alone: category 4 returns FALSE with
        // a reason, any other returns TRUE. Only unprotected frames reach the tests after this
        // block.
        if (prot) {
            if (category == kActionCategoryPublic) *why = "protected public action frame";
            return category != kActionCategoryPublic;
        }
        if (category != kActionCategoryPublic) {
            *why = "unprotected action frame";
            return FALSE;
        }
        // In a public action frame byte 0 is the category, byte 1 the action and byte 2 the dialog
        // token, hence the length test before body[2] is read. A token equal to that of our
        // outstanding request notifies the action state machine. The frame itself passes whether
        // or not the token matches.
        if (ActionStateMachineGetState(&m->ActionMachine) == ACTION_STATE_SENT && bodyLength > 2 &&
            body[2] == m->ActionDialogToken) {
            (void)MlmeEnqueue(adapter, port, ACTION_STATE_MACHINE_ID, kActionMsgPeerTokenMatched, 0, NULL);
        }
        return TRUE;
    }
    if (subtype != MGMT_SUBTYPE_DISASSOC && subtype != MGMT_SUBTYPE_DEAUTH) return TRUE;
    if (prot) return TRUE;
    // The reason code takes two bytes, so a shorter body is refused before they are read.
    if (bodyLength < 2) {
        *why = "unprotected frame without a reason code";
        return FALSE;
    }
    // The reason code is little-endian: bytes 07 00 give 7, which passes, and bytes 03 00 give 3,
    // which is dropped.
    USHORT reason = (USHORT)(body[0] | (body[1] << 8));
    if (reason != 6 && reason != 7) {
        *why = "unprotected disassociation or deauthentication";
        return FALSE;
    }
    return TRUE;
}

}  // namespace

// Takes a frame through fixed stages: sanity checks, the protection rules, the offload match, the
// station index repair, then delivery by address type. Protection comes first, so a refused frame
// can neither wake the system nor reach a queue.
void RecvProcessMgntPkt(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR header, PRX_DESCRIPTOR d, PUCHAR body,
                        USHORT length, USHORT bodyLength, PRX_SIGNAL_INFO signal) {
    const HEADER_802_11* h = (const HEADER_802_11*)header;
    // The subtype is bits 4 to 7 of the frame control field. A beacon has 0x0080, which gives 8.
    ULONG subtype = (h->FrameControl >> 4) & 0xFu;
    if (adapter->NumberOfPorts > KQ_MAX_PORTS) {
        Drop(adapter, "more ports than slots", subtype);
        return;
    }
    if (port == NULL) {
        Drop(adapter, "no port", subtype);
        return;
    }
    const char* why = "";
    if (!PmfAllows(adapter, port, h, d, body, bodyLength, subtype, &why)) {
        Drop(adapter, why, subtype);
        return;
    }
    // An offload match ends the frame's path: it is reported through slot 0 of the port table,
    // whichever port received it, and is not queued to the MLME.
    if ((adapter->Registry.HlkFeatureOptional & HLK_FEATURE_NLO) != 0 && RXD_NLO_MATCH(d)) {
        // A body of 2048 bytes or more is not stored, but the wake reason and the discovery are
        // still indicated.
        if (bodyLength < kWakePacketLimit) WoWLANStoreWakePacket(adapter, body, bodyLength);
        WoWLANIndicateWakeReason(adapter, adapter->Ports[0]);
        CHAR rssi = MlmeSyncStrongestChainRssi(adapter, signal->Rssi[0], signal->Rssi[1], signal->Rssi[2]);
        PlatformIndicateNLODiscovery(adapter, adapter->Ports[0], header, length, rssi);
        DBG_INFO(DBG_COMP_RX, "network-list-offload match reported");
        return;
    }
    // Without an index from the hardware, the transmitter address is looked up and the result
    // written into the low byte of Dw2, where Enqueue picks it up through RXD_WLAN_INDEX. For
    // example, Dw2 0x12345678 with index 5 becomes 0x12345605. If the lookup fails, the descriptor
    // stays as it was.
    if (RXD_WLAN_INDEX(d) == RX_WLAN_INDEX_NONE) {
        UCHAR wlan = MacTableLookupWlanIndex(adapter, port, h->Addr2);
        if (wlan != MAC_TABLE_INVALID_WLAN) d->Dw2 = (d->Dw2 & ~0xFFu) | wlan;
    }
    if (IsGroup(h->Addr1)) {
        PPORT_BLOCK port0 = adapter->Ports[0];
        BOOLEAN beacon = subtype == MGMT_SUBTYPE_BEACON;
        if (beacon && port0 != NULL && PortBssidIs(port0, h->Addr2)) {
            // Data received before the joined network's beacon goes up first.
            InterlockedIncrement(&adapter->Recv.JoinedBeaconCount);
            RecvFlushPendingIndications(adapter, 0);
        }
        Enqueue(adapter, port, d, signal, length, header);
        // After the receiving port, the usable ports in slots 1 and up get their own copy unless a
        // rule below excludes them. PortUsable must come first, because the type and mode are read
        // from the port.
        for (ULONG i = 1; i < KQ_MAX_PORTS; i++) {
            PPORT_BLOCK p = adapter->Ports[i];
            if (!PortUsable(p)) continue;
            ULONG type = PortTypeWhole(p);
            ULONG subMode = PortSubModeWhole(p);
            if (type == PORT_TYPE_STATION && subMode == PORT_SUBTYPE_STATION) continue;
            if (type == PORT_TYPE_P2P_CLIENT && subtype == MGMT_SUBTYPE_PROBE_REQ) continue;
            // A connected P2P client takes beacons only from its own BSSID. While it is not
            // connected, it is offered all of them.
            if (beacon &&
                (type == PORT_TYPE_P2P_CLIENT || (type == PORT_TYPE_STATION && subMode == PORT_SUBTYPE_P2P_CLIENT)) &&
                (PortFlagsWhole(p) & PORT_FLAG_STA_CONNECTED) != 0 && !PortBssidIs(p, h->Addr2)) {
                continue;
            }
            Enqueue(adapter, p, d, signal, length, header);
        }
        return;
    }
    ULONG type = PortTypeWhole(port);
    if (type != PORT_TYPE_STATION && type != PORT_TYPE_P2P_DEVICE && type != PORT_TYPE_P2P_CLIENT) {
        return;
    }
    BOOLEAN forUs = MemoryEqual(h->Addr1, port->OwnMacAddress, 6) ? TRUE : FALSE;
    // In adapter mode 3 the address of port 0 is accepted as well, yet the frame is still queued
    // for `port`, not for port 0.
    if (!forUs && adapter->AdapterMode == 3 && adapter->Ports[0] != NULL) {
        forUs = MemoryEqual(h->Addr1, adapter->Ports[0]->OwnMacAddress, 6) ? TRUE : FALSE;
    }
    if (!forUs) {
        Drop(adapter, "addressed to another station", subtype);
        return;
    }
    Enqueue(adapter, port, d, signal, length, header);
}

// Passes on only Block Ack Requests, sent to this port or to a group, while the PHY mode is 5 to
// 12 inclusive. Everything else returns without touching a counter.
void RecvProcessControlPkt(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR header, PRX_DESCRIPTOR d,
                           USHORT length) {
    if (port == NULL) return;
    const HEADER_802_11* h = (const HEADER_802_11*)header;
    if (!IsGroup(h->Addr1) && !MemoryEqual(h->Addr1, port->OwnMacAddress, 6)) return;
    UCHAR phy = port->Mlme.PhyMode;
    if (phy < 5 || phy > 12) return;
    // Control subtype 8 is Block Ack Request: frame control 0x0084 shifted right by 4 and masked
    // gives 8.
    if (((h->FrameControl >> 4) & 0xFu) != 8) return;
    CntlEnqueueForRecv(adapter, port, (UCHAR)RXD_WLAN_INDEX(d), length, header);
}

void RecvUpdateLastRxBeaconTimeSamp(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR header, PRX_DESCRIPTOR d) {
    if (port == NULL || RXD_BSSID_INDEX(d) == RX_BSSID_INDEX_NONE) return;
    const HEADER_802_11* h = (const HEADER_802_11*)header;
    BOOLEAN fromDs = (h->FrameControl & 0x0200u) != 0;
    // The flags change on the MLME thread while frames arrive.
    const ULONG flags = PortFlagsWhole(port);
    // Port 0 counts as heard only when connected and the frame has FromDS (bit 9) set. A port with
    // PORT_FLAG_OTHER_CONNECTED needs neither that bit nor port number 0.
    if (((flags & PORT_FLAG_STA_CONNECTED) != 0 && fromDs && port->PortNumber == 0) ||
        (flags & PORT_FLAG_OTHER_CONNECTED) != 0) {
        LARGE_INTEGER now;
        KeQuerySystemTime(&now);
        // The time is kept once per adapter, in the 100 ns units of KeQuerySystemTime, while the
        // missed-beacon count is cleared only on this port.
        WriteULong64Release(&adapter->Recv.LastBeaconTime, (ULONG64)now.QuadPart);
        port->Recv.MissedBeacons = 0;
    }
}
