// The access point's deauthentication machine (machine 11) and what the AP
// side does outside the join exchanges: removal of idle clients and of
// clients the host disconnects, the access control list, the
// disassociation indication, power-save transitions and the release of
// parked frames, the power-save queue flush, and the ERP and HT protection
// of port 0.
#include "Common/KqBase.h"
#include "Common/ap/ApMlme.h"
#include "Common/FwCmdBuilder.h"
#include "Common/FwNeighbours.h"
#include "Common/InternalCmd.h"
#include "Common/Xmit.h"
#include "Common/mlme/LinkSettings.h"
#include "Common/mlme/MlmeAssoc.h"
#include "Common/mlme/MlmeServices.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonDatapath.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/wdi/WdiEvent.h"
#include "Common/p2p/P2pDevice.h"
#include "Common/p2p/P2pProbe.h"

namespace {

const UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const ULONG kAgeoutThresholdDefault = 3;

BOOLEAN HtMode(const PORT_BLOCK* port) { return (UCHAR)(port->WirelessMode - 5) <= 7; }

void Stall(ULONG steps) {
    for (ULONG i = 0; i < steps; i++) KeStallExecutionProcessor(50);
}

}  // namespace

void ApRemovePeer(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PMAC_TABLE_ENTRY entry) {
    UCHAR addr[6];
    MemoryCopy(addr, entry->Address, 6);
    UCHAR wlan = entry->WlanIndex;
    PAP_PEER peer = ApPeerOf(port, entry);
    peer->ConnState = AP_CONN_IDLE;
    peer->DisassocIndicate = 0;
    peer->HostPending = 0;
    (void)KqCmdSendStaRecUpdate(adapter, port, entry, NULL);
    (void)KqCmdSendStaRecRemove(adapter, 0, entry->StaRecIndex, port->BssIndex);
    if (entry->PeerTimer.Allocated) PlatformCancelTimer(&entry->PeerTimer, NULL);
    (void)MacTableDeleteAndResetEntry(adapter, port, wlan, addr, TRUE);
}

void APPlatformIndicateDisassociationStatus(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peer,
                                            ULONG status) {
    if (port == NULL || peer == NULL) return;
    DBG_INFO(DBG_COMP_AP, "port %u: %02x:%02x:%02x:%02x:%02x:%02x left, status 0x%x", (unsigned)port->PortNumber,
             peer[0], peer[1], peer[2], peer[3], peer[4], peer[5], (unsigned)status);
    WdiEventIndicationDisassociation(adapter, port, peer, status);
}

void ApDeauthSendDeauthFrame(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* addr, USHORT reason) {
    ApSendReasonFrame(adapter, port, MGMT_SUBTYPE_DEAUTH, addr, reason);
}

void ApDeauthMlmeDeauthReqAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT e) {
    PPORT_BLOCK port = ApPortOf(adapter, e);
    if (port == NULL || e->Wcid > AP_MAX_WLAN_INDEX || e->MsgLen < sizeof(AP_MLME_PEER_REQ)) return;
    AP_MLME_PEER_REQ req;
    MemoryCopy(&req, e->Msg, sizeof req);
    (void)MacTableDeleteAndResetEntry(adapter, port, e->Wcid, req.Addr, TRUE);
    ApDeauthSendDeauthFrame(adapter, port, req.Addr, req.Reason);
}

void ApDeauthRejectClass2Frame(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* addr) {
    PMAC_TABLE_ENTRY entry = MacTableLookup(adapter, port, addr);
    if (entry != NULL) (void)MacTableDeleteAndResetEntry(adapter, port, entry->WlanIndex, addr, TRUE);
    ApDeauthSendDeauthFrame(adapter, port, addr, 6);
}

void ApDeauthStateMachineInit(PADAPTER_BLOCK, PSTATE_MACHINE machine, PSTATE_MACHINE_FUNC* table) {
    StateMachineInit(machine, table, AP_DEAUTH_NR_STATE, AP_DEAUTH_NR_MSG, Drop, 0, 0);
    StateMachineSetNames(machine, AP_DEAUTH_STATE_MACHINE, MlmeMachineNames(AP_DEAUTH_STATE_MACHINE));
    StateMachineSetAction(machine, 0, AP_DEAUTH_MLME_DEAUTH_REQ, ApDeauthMlmeDeauthReqAction);
}

BOOLEAN ApCheckAccessControlList(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* addr) {
    KQ_UNUSED(adapter);
    if (port == NULL) {
        DBG_INFO(DBG_COMP_AP, "no access-point port: station allowed");
        return TRUE;
    }
    const AP_PORT_STATE* ap = &port->Ap;
    if (ap->AclPolicy == 0) return TRUE;
    BOOLEAN listed = FALSE;
    ULONG n = ap->AclCount > AP_ACL_MAX ? AP_ACL_MAX : ap->AclCount;
    for (ULONG i = 0; i < n; i++) {
        if (MemoryEqual(ap->Acl[i], addr, 6)) listed = TRUE;
    }
    BOOLEAN allowed = ap->AclPolicy == 1 ? listed : !listed;
    if (!allowed) {
        DBG_INFO(DBG_COMP_AP, "access list refuses %02x:%02x:%02x:%02x:%02x:%02x", addr[0], addr[1], addr[2], addr[3],
                 addr[4], addr[5]);
    }
    return allowed;
}

void ApAgeoutPeerRequest(PADAPTER_BLOCK adapter, UCHAR staRecIndex) {
    PMAC_TABLE_ENTRY entry = MlmeSyncMacTabMatchedStaRecIdx(adapter, staRecIndex);
    PPORT_BLOCK port = entry != NULL ? entry->Port : NULL;
    if (entry == NULL || port == NULL || !entry->Valid || entry->Role != MAC_ROLE_GO_CLIENT ||
        port->PortNumber != 2) {
        DBG_INFO(DBG_COMP_AP, "idle client %u reported: not a group-owner client, ignored", (unsigned)staRecIndex);
        return;
    }
    PAP_PEER peer = ApPeerOf(port, entry);
    PMAC_TABLE_ENTRY own = MlmeSyncMacTabMatchedRoleType(port, MAC_ROLE_AP_OR_CLIENT);
    PAP_PEER ownPeer = own != NULL ? ApPeerOf(port, own) : NULL;
    ULONG threshold = port->Ap.AgeoutThreshold != 0 ? port->Ap.AgeoutThreshold : kAgeoutThresholdDefault;
    if (peer->AgeoutCount < threshold && entry->AssocState == 2) {
        peer->AgeoutCount++;
        if (ownPeer != NULL) ownPeer->AgeoutCount++;
        return;
    }
    if (ownPeer != NULL) ownPeer->AgeoutCount = 0;
    UCHAR addr[6];
    MemoryCopy(addr, entry->Address, 6);
    if (entry->AssocState == 2) {
        ApDeauthSendDeauthFrame(adapter, port, addr, 4);
        Stall(2000);
        GoClientLeave(adapter, port, entry, addr);
        APPlatformIndicateDisassociationStatus(adapter, port, addr, 0);
    }
    peer->AgeoutCount = 0;
    ApRemovePeer(adapter, port, entry);
}

NTSTATUS ApOidDisassociatePeerRequest(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* addr) {
    if (port == NULL || addr == NULL) return STATUS_UNSUCCESSFUL;
    if (MemoryEqual(addr, kBroadcast, 6)) {
        MacTableReset(adapter, port->PortNumber);
        return STATUS_SUCCESS;
    }
    PMAC_TABLE_ENTRY entry = MacTableLookup(adapter, port, addr);
    if (entry == NULL || entry->WlanIndex == 0) return STATUS_SUCCESS;
    if (entry->AssocState == 2) ApDeauthSendDeauthFrame(adapter, port, addr, 0);
    if (PortInUseWhole(port) && PortTypeWhole(port) == PORT_TYPE_P2P_GO && P2pGoClientAssociated(adapter)) {
        GoClientLeave(adapter, port, entry, addr);
    }
    Stall(400);
    APPlatformIndicateDisassociationStatus(adapter, port, addr, 7);
    ApRemovePeer(adapter, port, entry);
    return STATUS_SUCCESS;
}

UCHAR APPsIndicate(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* addr, UCHAR wlanIndex, ULONG value,
                   UCHAR pmBit) {
    PMAC_TABLE_ENTRY entry = wlanIndex < 31 ? MlmeSyncMacTabMatchedWlanIdx(port, wlanIndex) : NULL;
    if (entry == NULL) {
        DBG_INFO(DBG_COMP_AP, "power-save change of WLAN index %u without an entry", (unsigned)wlanIndex);
        return 0;
    }
    UCHAR previous = entry->PsMode;
    if (!MemoryEqual(entry->Address, addr, 6)) return previous;
    PAP_PEER peer = ApPeerOf(port, entry);
    peer->PsChangeCount = 0;
    peer->PsValue = value;
    entry->PsMode = pmBit ? 1 : 0;
    if (previous == 1 && pmBit == 0) {
        ApDataHandleRxPsPoll(adapter, port, addr, wlanIndex, 1);
    } else if (previous == 0 && pmBit == 1) {
        if (entry->PsQueue.Count != 0) {
            (void)KQEnqueueInternalCmd(adapter, port, (INTERNAL_CMD_ID)AP_INTERNAL_CMD_PEER_DOZE, &wlanIndex, 1);
        }
    }
    return previous;
}

void ApDataHandleRxPsPoll(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* addr, USHORT aid, UCHAR all) {
    PMAC_TABLE_ENTRY entry = aid < 31 ? MlmeSyncMacTabMatchedWlanIdx(port, (UCHAR)aid) : NULL;
    if (entry == NULL || (addr != NULL && !MemoryEqual(entry->Address, addr, 6))) {
        DBG_INFO(DBG_COMP_AP, "PS-Poll for AID %u without its client", (unsigned)aid);
        return;
    }
    // A PS-Poll is answered from the categories the TIM told of; the frames
    // of delivery-enabled ones wait for a trigger.
    ULONG n = all ? XmitApReleasePsQueue(adapter, port, entry, AP_PS_QUEUE_LIMIT)
                  : XmitApReleasePsFrames(adapter, port, entry, 1, MacPsLegacyAcMask(entry), FALSE);
    DBG_VERBOSE(DBG_COMP_AP, "AID %u: %u parked frames released", (unsigned)aid, (unsigned)n);
}

void APFlushPsQueue(PADAPTER_BLOCK adapter, PMAC_PS_QUEUE queue) {
    while (queue->Head != NULL) {
        PTX_BUFFER t = (PTX_BUFFER)queue->Head;
        queue->Head = t->Link.Next;
        t->Link.Next = NULL;
        if (adapter->TxRx != NULL) InterlockedDecrement(&adapter->TxRx->TxPendingTotal);
        NdisCommonReturnTxPacket(adapter, t, STATUS_UNSUCCESSFUL);
    }
    queue->Tail = NULL;
    queue->Count = 0;
}

void APUpdateCapabilityAndErpIe(PADAPTER_BLOCK adapter) {
    PPORT_BLOCK port = adapter->Ports[0];
    if (port == NULL || port->WirelessMode == PHY_11B) return;
    PAP_PORT_STATE ap = &port->Ap;
    UCHAR saved = ap->ErpByte;
    BOOLEAN nonErp = FALSE;
    BOOLEAN shortSlot = ap->ShortSlot != 0;
    for (PMAC_TABLE_ENTRY e = port->Mlme.Peers.Head; e != NULL; e = e->Next) {
        if (!e->Valid || e->AssocState != 2 || e->WlanIndex == 0 || e->Role == MAC_ROLE_GROUP) continue;
        PAP_PEER peer = ApPeerOf(port, e);
        if (peer->ConnState == 0) continue;
        if (peer->MaxRateIndex < 4) nonErp = TRUE;
        if (peer->MaxRateIndex < 4 || (peer->Capability & 0x0400u) == 0) shortSlot = FALSE;
    }
    UCHAR erp = 0;
    if (nonErp) erp |= 1;
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    if (ap->ErpProtection == 1 ||
        (nonErp || (ap->LastNonErpTime != 0 && now.QuadPart - ap->LastNonErpTime < 100000000LL))) {
        erp |= 2;
    }
    if ((erp & 1u) != (saved & 1u)) AsicUpdateProtect(adapter, port, port->HtInformationArea, 2, 0, 0);
    ap->Capability = (USHORT)((ap->Capability & ~0x0420u) | (shortSlot ? 0x0400u : 0) | (ap->ShortPreamble ? 0x20u : 0));
    ap->ErpByte = (UCHAR)(erp | 4u);
    if (ap->ErpByte != saved) ap->BeaconUpdate = 1;
}

void APUpdateHtProtection(PADAPTER_BLOCK adapter) {
    PPORT_BLOCK port = adapter->Ports[0];
    if (port == NULL || !HtMode(port)) return;
    PAP_PORT_STATE ap = &port->Ap;
    if ((ap->HtProtection & 3u) == 0 && ap->Bw20Present && (port->HtCapabilityInfo[0] & 0x2u) != 0) {
        ap->HtProtection = (UCHAR)((ap->HtProtection & ~3u) | 2u);
    }
    if (ap->LegacyPresent) ap->HtProtection = (UCHAR)(ap->HtProtection | 3u);
    if (ap->NonGfPresent) ap->HtProtection |= 4u;
}
