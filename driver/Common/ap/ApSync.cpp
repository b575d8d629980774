// Receive classification of an access-point port and the AP sync machine
// (machine 13): probe requests are answered, probe responses and beacons
// of neighbours are traced and dropped.
#include "Common/KqBase.h"
#include "Common/ap/ApMlme.h"
#include "Common/mlme/MlmeApFrames.h"
#include "Common/mlme/MlmeAssoc.h"
#include "Common/mlme/MlmeServices.h"
#include "Common/p2p/P2pDiscovery.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonMemory.h"

namespace {

const UCHAR kWfaP2p[4] = {0x50, 0x6F, 0x9A, 0x09};
const UCHAR kDirectPrefix[7] = {'D', 'I', 'R', 'E', 'C', 'T', '-'};

BOOLEAN HtMode(const PORT_BLOCK* port) { return (UCHAR)(port->WirelessMode - 5) <= 7; }

}  // namespace

PPORT_BLOCK ApPortOf(PADAPTER_BLOCK adapter, const MLME_QUEUE_ELEMENT* e) {
    if (e == NULL || e->PortNum >= KQ_MAX_PORTS) return NULL;
    return adapter->Ports[e->PortNum];
}

PAP_PEER ApPeerOf(PPORT_BLOCK port, const MAC_TABLE_ENTRY* e) {
    return &port->Ap.Peer[e->WlanIndex < AP_PEER_SLOTS ? e->WlanIndex : 0];
}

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

BOOLEAN ApSanityPeerProbeReqSanity(const UCHAR* frame, ULONG length, PUCHAR addr2, PUCHAR ssid, PUCHAR ssidLen) {
    if (length < 26) return FALSE;
    MemoryCopy(addr2, frame + 10, 6);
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

void ApSyncMlmeSyncPeerBeaconAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT e) {
    // The receive queue refuses beacons for access-point ports before they
    // are queued: nothing reaches this action.
    Drop(adapter, e);
}

void ApSyncStateMachineInit(PADAPTER_BLOCK, PSTATE_MACHINE machine, PSTATE_MACHINE_FUNC* table) {
    StateMachineInit(machine, table, AP_SYNC_NR_STATE, AP_SYNC_NR_MSG, Drop, 0, 0);
    StateMachineSetNames(machine, AP_SYNC_STATE_MACHINE, MlmeMachineNames(AP_SYNC_STATE_MACHINE));
    StateMachineSetAction(machine, 0, AP_SYNC_PEER_PROBE_REQ, ApSyncMlmeSyncPeerProbeReqAction);
    StateMachineSetAction(machine, 0, AP_SYNC_PEER_PROBE_RSP, ApSyncMlmeSyncPeerProbeRspAction);
    StateMachineSetAction(machine, 0, AP_SYNC_PEER_BEACON, ApSyncMlmeSyncPeerBeaconAction);
}
