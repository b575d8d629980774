// Receive classification of an access-point port and the AP sync machine
// (machine 13): probe requests are answered, probe responses of
// neighbours feed the group owner's discovery, and a neighbour's beacon
// may ask for ERP or HT protection.
#include "Common/KqBase.h"
#include "Common/ap/ApMlme.h"
#include "Common/mlme/LinkSettings.h"
#include "Common/mlme/MlmeApFrames.h"
#include "Common/mlme/MlmeAssoc.h"
#include "Common/mlme/MlmeServices.h"
#include "Common/p2p/P2pDiscovery.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonMemory.h"

namespace {

// Turns frames heard on an access-point port into messages for the MLME state machines, and
// carries out the three messages that belong to the sync machine. ApClassifyRxMgmtFrame works on
// the raw frame and yields a machine and a message number; an action gets a queued element and
// finds its port through ApPortOf. The sanity functions check lengths and copy fields out before
// an action uses them. The port block is the shared state: the actions compare a frame with its
// SSID, sub-mode or channel, and the beacon action writes its protection data.
const UCHAR kWfaP2p[4] = {0x50, 0x6F, 0x9A, 0x09};
const UCHAR kDirectPrefix[7] = {'D', 'I', 'R', 'E', 'C', 'T', '-'};

// One unsigned compare covers modes 5 to 12: mode 4 gives 4 - 5, which wraps to 255 in a UCHAR and
// fails the test.
BOOLEAN HtMode(const PORT_BLOCK* port) { return (UCHAR)(port->WirelessMode - 5) <= 7; }

}  // namespace

PPORT_BLOCK ApPortOf(PADAPTER_BLOCK adapter, const MLME_QUEUE_ELEMENT* e) {
    if (e == NULL || e->PortNum >= KQ_MAX_PORTS) return NULL;
    return adapter->Ports[e->PortNum];
}

// Index 31 and above fall back to record 0, which belongs to no client, so the result is in bounds
// and not NULL; it may still be a record that no client owns.
PAP_PEER ApPeerOf(PPORT_BLOCK port, const MAC_TABLE_ENTRY* e) {
    return &port->Ap.Peer[e->WlanIndex < AP_PEER_SLOTS ? e->WlanIndex : 0];
}

// Types 0 to 4 are their own message numbers. On FALSE the message is left unset, though the
// caller has already stored the machine, so the outputs count only with TRUE.
BOOLEAN WpaMsgTypeSubst(UCHAR eapolType, PULONG msg) {
    if (eapolType > 4) {
        DBG_INFO(DBG_COMP_AP, "EAPOL packet type %u not handled", (unsigned)eapolType);
        return FALSE;
    }
    *msg = eapolType;
    return TRUE;
}

BOOLEAN ApClassifyRxMgmtFrame(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length,
                              PULONG machine, PULONG msg) {
    if (port == NULL || frame == NULL || length < 24) return FALSE;
    USHORT fc = ApRd16(frame);
    ULONG type = (fc >> 2) & 3u;
    ULONG subtype = (fc >> 4) & 0xFu;
    // With a 24-byte header and 8 bytes of LLC/SNAP, the EAPOL version is at 32 and the packet
    // type at 33, hence the minimum of 34.
    if (type == 2) {
        // EAPOL packet type after the header and the LLC/SNAP header.
        if (length < 34) return FALSE;
        if (port->Mlme.WpsState < 5) {
            *machine = WPA_STATE_MACHINE;
            return WpaMsgTypeSubst(frame[33], msg);
        }
        if (length < 37) return FALSE;
        *machine = WSC_STATE_MACHINE;
        *msg = frame[33];
        return TRUE;
    }
    if (type != 0) return FALSE;
    if (!HtMode(port) && subtype >= 13) return FALSE;
    switch (subtype) {
    case MGMT_SUBTYPE_ASSOC_REQ: *machine = AP_ASSOC_STATE_MACHINE; *msg = AP_ASSOC_PEER_ASSOC_REQ; return TRUE;
    case MGMT_SUBTYPE_REASSOC_REQ: *machine = AP_ASSOC_STATE_MACHINE; *msg = AP_ASSOC_PEER_REASSOC_REQ; return TRUE;
    case MGMT_SUBTYPE_PROBE_REQ: *machine = AP_SYNC_STATE_MACHINE; *msg = AP_SYNC_PEER_PROBE_REQ; return TRUE;
    case MGMT_SUBTYPE_PROBE_RSP: *machine = AP_SYNC_STATE_MACHINE; *msg = AP_SYNC_PEER_PROBE_RSP; return TRUE;
    case MGMT_SUBTYPE_BEACON: *machine = AP_SYNC_STATE_MACHINE; *msg = AP_SYNC_PEER_BEACON; return TRUE;
    case MGMT_SUBTYPE_DISASSOC: *machine = AP_ASSOC_STATE_MACHINE; *msg = AP_ASSOC_PEER_DISASSOC_REQ; return TRUE;
    case MGMT_SUBTYPE_AUTH: {
        if (length < 28) return FALSE;
        USHORT seq = ApRd16(frame + 26);
        // A client sends transactions 1 and 3; 2 and 4 are an access point's replies and have no
        // place here.
        if (seq != 1 && seq != 3) {
            DBG_INFO(DBG_COMP_AP, "authentication sequence %u (algorithm %u) from %02x:%02x:%02x:%02x:%02x:%02x "
                     "not taken", (unsigned)seq, (unsigned)ApRd16(frame + 24), frame[10], frame[11], frame[12],
                     frame[13], frame[14], frame[15]);
            return FALSE;
        }
        *machine = AP_AUTH_STATE_MACHINE;
        *msg = AP_AUTH_PEER_AUTH_REQ;
        return TRUE;
    }
    case MGMT_SUBTYPE_DEAUTH: *machine = AP_AUTH_STATE_MACHINE; *msg = AP_AUTH_PEER_DEAUTH; return TRUE;
    case MGMT_SUBTYPE_ACTION:
    case MGMT_SUBTYPE_ACTION_NO_ACK: {
        if (length < 25) return FALSE;
        // The top bit of the category flags an error reply in 802.11, so 0x83 is handled like
        // category 3.
        UCHAR category = (UCHAR)(frame[24] & 0x7Fu);
        if (category == 127) {
            if (length < 30 || !MemoryEqual(frame + 25, kWfaP2p, 4)) return FALSE;
            if (!((port->InUse && port->PortType == PORT_TYPE_P2P_GO) || port->Mlme.GoStarted)) return FALSE;
            if (frame[29] > 3) return FALSE;
            *machine = P2P_ACTION_STATE_MACHINE;
            *msg = frame[29];
            return TRUE;
        }
        *machine = ACTION_STATE_MACHINE_ID;
        // Folding keeps the message number at 21 or below: category 30 becomes 13, and 21 stays
        // 21.
        if (category > 21) {
            DBG_INFO(DBG_COMP_AP, "action category %u taken as 13", (unsigned)category);
            *msg = 13;
        } else {
            *msg = category;
        }
        return TRUE;
    }
    default: return FALSE;
    }
    KQ_UNUSED(adapter);
}

// The SSID element must come first, since a probe request has no fixed fields before its elements.
// addr2 is filled even when the element is then refused; ssid stays untouched for a wildcard of
// length 0.
BOOLEAN ApSanityPeerProbeReqSanity(const UCHAR* frame, ULONG length, PUCHAR addr2, PUCHAR ssid, PUCHAR ssidLen) {
    if (length < 26) return FALSE;
    MemoryCopy(addr2, frame + 10, 6);
    // With a length of 30, an SSID of 4 bytes fits exactly (26 + 4), while one of 5 is refused
    // before the copy.
    if (frame[24] != 0 || frame[25] > 32 || 26u + frame[25] > length) return FALSE;
    *ssidLen = frame[25];
    if (*ssidLen != 0) MemoryCopy(ssid, frame + 26, *ssidLen);
    return TRUE;
}

void ApSyncMlmeSyncPeerProbeReqAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT e) {
    PPORT_BLOCK port = ApPortOf(adapter, e);
    if (port == NULL) return;
    if (port->PortNumber == 1 && port->SubMode != PORT_SUBTYPE_P2P_GO) {
        DBG_INFO(DBG_COMP_AP, "probe request on port 1 while no group runs");
        return;
    }
    UCHAR addr2[6];
    UCHAR ssid[32];
    UCHAR ssidLen = 0;
    if (!ApSanityPeerProbeReqSanity(e->Msg, e->MsgLen, addr2, ssid, &ssidLen)) {
        DBG_INFO(DBG_COMP_AP, "port %u: malformed probe request ignored", (unsigned)port->PortNumber);
        return;
    }
    if (ssidLen != 0) {
        BOOLEAN own = ssidLen == port->Ap.SsidLen && MemoryEqual(ssid, port->Ap.Ssid, ssidLen);
        // A group owner also answers any name with the prefix, not just its own, because searching
        // Wi-Fi Direct devices ask for the bare prefix.
        BOOLEAN direct = port->SubMode == PORT_SUBTYPE_P2P_GO && ssidLen >= 7 && MemoryEqual(ssid, kDirectPrefix, 7);
        if (!own && !direct) return;
    }
    PUCHAR frame = NULL;
    if (!NT_SUCCESS(MlmeAllocateMemoryEx(adapter, MLME_OWNER_TAG(601, __LINE__), &frame))) {
        DBG_WARN(DBG_COMP_AP, "port %u: no buffer for a probe response", (unsigned)port->PortNumber);
        return;
    }
    ULONG len = 0;
    (void)MgntPktConstructAPProbRspFrame(adapter, port, e->Msg, e->MsgLen < MAX_MLME_MSG_LEN ? e->MsgLen : MAX_MLME_MSG_LEN,
                                         addr2, frame, &len);
    (void)MlmeSendMgmtFrame(adapter, frame, len);
}

void ApSyncMlmeSyncPeerProbeRspAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT e) {
    PPORT_BLOCK port = ApPortOf(adapter, e);
    if (port != NULL && PortSubModeWhole(port) == PORT_SUBTYPE_P2P_GO) {
        // A running group owner hears Wi-Fi Direct devices: discovery.
        UCHAR index = P2P_TABLE_NONE;
        PP2P_DISCO_ENTRY record = NULL;
        const ULONG length = e->MsgLen < MAX_MLME_MSG_LEN ? e->MsgLen : MAX_MLME_MSG_LEN;
        (void)PeerP2pBeaconProbeRspAtScan(adapter, port, e->Msg, length, 0, port->Channel, &index, &record);
        return;
    }
    DBG_VERBOSE(DBG_COMP_AP, "port %u: probe response of a neighbour dropped", (unsigned)e->PortNum);
    Drop(adapter, e);
}

BOOLEAN ApSanityMlmeSyncPeerBeaconAndProbeRspSanity(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame,
                                                     ULONG length, AP_BEACON_INFO* info) {
    MemoryZero(info, sizeof *info);
    if (frame == NULL || length < 36) return FALSE;
    MemoryCopy(info->Addr2, frame + 10, 6);
    MemoryCopy(info->Bssid, frame + 16, 6);
    MemoryCopy(info->Timestamp, frame + 24, 8);
    info->BeaconInterval = ApRd16(frame + 32);
    info->Capability = ApRd16(frame + 34);
    info->BssType = (info->Capability & 0x1u) != 0 ? 1 : 2;
    BOOLEAN ssid = FALSE;
    BOOLEAN rates = FALSE;
    BOOLEAN channel = FALSE;
    ULONG off = 36;
    // The first test keeps length - off - 2 from wrapping below zero. With length 40 and off 36,
    // an element of 2 bytes is read and one of 3 ends the walk; a cut-off last element does not by
    // itself refuse the frame.
    while (off + 2 <= length && (ULONG)frame[off + 1] <= length - off - 2) {
        const UCHAR* el = frame + off;
        const UCHAR len = el[1];
        switch (el[0]) {
        case 0:
            if (len > 32) return FALSE;
            MemoryCopy(info->Ssid, el + 2, len);
            info->SsidLen = len;
            ssid = TRUE;
            break;
        case 1:
            if (len > 12) return FALSE;
            MemoryCopy(info->Rates, el + 2, len);
            // Element 1 sets the count, and element 50 adds to it up to 12: 8 rates followed by 6
            // more keep the first 4 of those.
            info->RateCount = len;
            rates = TRUE;
            break;
        case 3:
            if (len != 1) return FALSE;
            info->Channel = el[2];
            channel = TRUE;
            break;
        case 42:
            if (len == 1) {
                info->Erp = el[2];
                info->HasErp = 1;
            }
            break;
        case 45:
            if (len >= 26 && port != NULL && HtMode(port)) info->HasHtCap = 1;
            break;
        case 50:
            for (UCHAR i = 0; i < len && info->RateCount < 12; i++) info->Rates[info->RateCount++] = el[2 + i];
            break;
        case 191:
            if (len >= 12) info->HasVhtCap = 1;
            break;
        case 2:
        case 4:
        case 5:
        case 6:
        case 221: break;
        default: DBG_VERBOSE(DBG_COMP_AP, "neighbour beacon: element %u skipped", (unsigned)el[0]); break;
        }
        off += 2u + len;
    }
    // Above channel 14 the radio's own channel replaces the one in the frame, so a beacon without
    // element 3 can still pass the final check.
    if (adapter != NULL && MlmeCurrentChannel(adapter) > 14) {
        info->Channel = MlmeCurrentChannel(adapter);
        channel = TRUE;
    }
    // A hidden network that sends its SSID element with length 0 still counts as having one.
    return ssid && rates && channel;
}

void ApSyncMlmeSyncPeerBeaconAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT e) {
    // The receive queue refuses beacons for access-point ports before they
    // are queued: nothing reaches this action today.
    PPORT_BLOCK port = ApPortOf(adapter, e);
    if (port == NULL) return;
    AP_BEACON_INFO info;
    const ULONG length = e->MsgLen < MAX_MLME_MSG_LEN ? e->MsgLen : MAX_MLME_MSG_LEN;
    if (!ApSanityMlmeSyncPeerBeaconAndProbeRspSanity(adapter, port, e->Msg, length, &info)) {
        DBG_VERBOSE(DBG_COMP_AP, "port %u: malformed neighbour beacon dropped", (unsigned)port->PortNumber);
        return;
    }
    if (info.Channel != port->Channel) return;
    // A neighbour with 802.11b stations (or only 802.11b rates) asks for
    // ERP protection for a while.
    if ((info.HasErp && (info.Erp & 0x1u) != 0) || info.RateCount <= 4) {
        // 802.11b has four rates (1, 2, 5.5 and 11 Mbit/s), so a count of at most 4 is read as a
        // neighbour limited to them. Only the time is stored here, in units of 100 ns.
        LARGE_INTEGER now;
        KeQuerySystemTime(&now);
        port->Ap.LastNonErpTime = now.QuadPart;
    }
    // A neighbour without HT: non-member protection.
    if (HtMode(port) && !info.HasHtCap && (port->HtInformationArea[2] & 0x1u) == 0 && e->Rssi0 < 56) {
        // The low two bits held 0 or 2 and become 1, while the others stay: 0x06 turns into 0x05.
        // With bit 0 set, further beacons skip this block and its hardware update.
        port->HtInformationArea[2] = (UCHAR)((port->HtInformationArea[2] & ~3u) | 1u);
        AsicUpdateProtect(adapter, port, port->HtInformationArea, 60, 0, 1);
    }
}

void ApSyncStateMachineInit(PADAPTER_BLOCK, PSTATE_MACHINE machine, PSTATE_MACHINE_FUNC* table) {
    // StateMachineInit comes first because it ties the table to the machine; the setters below get
    // just the machine. Drop is passed as the default action, and all three actions belong to
    // state 0.
    StateMachineInit(machine, table, AP_SYNC_NR_STATE, AP_SYNC_NR_MSG, Drop, 0, 0);
    StateMachineSetNames(machine, AP_SYNC_STATE_MACHINE, MlmeMachineNames(AP_SYNC_STATE_MACHINE));
    StateMachineSetAction(machine, 0, AP_SYNC_PEER_PROBE_REQ, ApSyncMlmeSyncPeerProbeReqAction);
    StateMachineSetAction(machine, 0, AP_SYNC_PEER_PROBE_RSP, ApSyncMlmeSyncPeerProbeRspAction);
    StateMachineSetAction(machine, 0, AP_SYNC_PEER_BEACON, ApSyncMlmeSyncPeerBeaconAction);
}
