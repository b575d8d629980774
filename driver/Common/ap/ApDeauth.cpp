// The access point's deauthentication machine (machine 11) and what the AP
// side does outside the join exchanges: removal of idle clients and of
// clients the host disconnects, the access control list, the
// disassociation indication and the status records for the platform
// layer, power-save transitions and the release of
// parked frames, the power-save queue flush, and the ERP and HT protection
// of port 0.
#include "Common/KqBase.h"
#include "Common/ap/ApMlme.h"
#include "Common/KqEndian.h"
#include "Common/FwCmdBuilder.h"
#include "Common/FwNeighbours.h"
#include "Common/InternalCmd.h"
#include "Common/Xmit.h"
#include "Common/mlme/LinkSettings.h"
#include "Common/mlme/MlmeAssoc.h"
#include "Common/mlme/MlmeServices.h"
#include "Common/mlme/PhyInfo.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndis6/Ndis6Indication.h"
#include "platform/ndiscommon/NdisCommonDatapath.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/wdi/WdiEvent.h"
#include "Common/p2p/P2pDevice.h"
#include "Common/p2p/P2pProbe.h"

namespace {

const UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// Idle reports tolerated per client when the port sets no threshold of its own (a zero
// AgeoutThreshold).
const ULONG kAgeoutThresholdDefault = 3;

// The cast folds both bounds into one comparison: modes 5 to 12 give 0 to 7, while mode 4 wraps to
// 255 and fails.
BOOLEAN HtMode(const PORT_BLOCK* port) { return (UCHAR)(port->WirelessMode - 5) <= 7; }

// Busy-waits 50 microseconds per step without giving up the processor, so 2000 steps hold it for
// 100 ms.
void Stall(ULONG steps) {
    for (ULONG i = 0; i < steps; i++) KeStallExecutionProcessor(50);
}

// Every record opens with an object header: type 0x80, revision 1, size.
void RecordHeader(PUCHAR record, USHORT size) {
    record[0] = 0x80;
    record[1] = 1;
    ApWr16(record + 2, size);
}

// The beacon the port sends now, without its 24-byte header.
const UCHAR* BeaconBody(const PORT_BLOCK* port, PULONG length) {
    *length = 0;
    // A template of exactly 24 bytes has no body and counts as none. The upper bound keeps a bad
    // length from reading past the template array.
    if (port == NULL || port->Ap.BeaconTemplateLen <= 24 || port->Ap.BeaconTemplateLen > AP_BEACON_TEMPLATE_MAX) {
        return NULL;
    }
    *length = port->Ap.BeaconTemplateLen - 24;
    // Points into the port's own template, not a copy, so it must be used before the template is
    // rebuilt and must not be freed.
    return port->Ap.BeaconTemplate + 24;
}

}  // namespace

// The outputs are cleared first, so after a failure the caller sees a NULL buffer and size 0. On
// success the caller owns the buffer and needs the returned size to free it.
NTSTATUS APAllocIndicationBuffer(PADAPTER_BLOCK adapter, ULONG a, ULONG b, PVOID* buffer, PULONG size) {
    *buffer = NULL;
    *size = 0;
    // Checking each length before adding keeps the sum from wrapping; the largest request is 2346
    // + 2346 + 64 + 4 = 4760 bytes.
    if (a > AP_INDICATION_FRAME_MAX || b > AP_INDICATION_FRAME_MAX) {
        DBG_WARN(DBG_COMP_AP, "indication buffer for frames of %u and %u bytes refused", (unsigned)a, (unsigned)b);
        return STATUS_INVALID_PARAMETER;
    }
    // The extra 4 bytes hold the phy id that follows the frames.
    const ULONG total = a + b + AP_ASSOC_COMPLETION_FIXED + 4u;
    PVOID p = NULL;
    NTSTATUS status = KQ_ALLOC(adapter, &p, total, KQ_TAG_AP_INDICATION);
    // An allocator that reports success but yields no memory is turned into a failure, so
    // STATUS_SUCCESS always comes with a usable buffer.
    if (!NT_SUCCESS(status) || p == NULL) return NT_SUCCESS(status) ? STATUS_INSUFFICIENT_RESOURCES : status;
    MemoryZero(p, total);
    *buffer = p;
    *size = total;
    return STATUS_SUCCESS;
}

void APPrepareAssocStartedParams(const UCHAR* addr, PUCHAR record) {
    MemoryZero(record, AP_ASSOC_STARTED_RECORD_SIZE);
    RecordHeader(record, AP_ASSOC_STARTED_RECORD_SIZE);
    MemoryCopy(record + 4, addr, 6);
}

// Lays out a fixed 64-byte part and then the variable parts back to back, with `at` as the running
// offset. With a request of 100 bytes, a response of 60 and a beacon body of 200, they start at 64
// and 164, the phy id at 224 and the beacon at 228, and `*size` becomes 428. `*size` stays 0 on
// failure.
NTSTATUS APPrepareAssocCompletionParams(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* addr, ULONG status,
                                        UCHAR errorSource, UCHAR reassoc, const UCHAR* request, ULONG requestLength,
                                        const UCHAR* response, ULONG responseLength, PUCHAR buffer,
                                        ULONG capacity, PULONG size) {
    *size = 0;
    // A missing frame counts as empty whatever length came with it, so the size check and the
    // copies below agree.
    if (request == NULL) requestLength = 0;
    if (response == NULL) responseLength = 0;
    ULONG beaconLength = 0;
    const UCHAR* beacon = BeaconBody(port, &beaconLength);
    if (requestLength > AP_INDICATION_FRAME_MAX || responseLength > AP_INDICATION_FRAME_MAX) {
        DBG_WARN(DBG_COMP_AP, "association completion with frames of %u and %u bytes refused",
                 (unsigned)requestLength, (unsigned)responseLength);
        return STATUS_INVALID_PARAMETER;
    }
    // Adds up every part before anything is written; the copies below rely on this one check and
    // do no bounds checks of their own.
    const ULONG total = requestLength + responseLength + beaconLength + AP_ASSOC_COMPLETION_FIXED + 4u;
    if (buffer == NULL || total > capacity) {
        DBG_WARN(DBG_COMP_AP, "association completion of %u bytes does not fit in %u", (unsigned)total,
                 (unsigned)capacity);
        return STATUS_BUFFER_TOO_SMALL;
    }
    // Zeroing matters beyond tidiness: a part that is absent keeps offset 0 and size 0, and the
    // security fields stay 0 without a port.
    MemoryZero(buffer, total);
    // The header gives the size of the fixed part only, 64, not that of the whole record with its
    // trailing data.
    RecordHeader(buffer, (USHORT)AP_ASSOC_COMPLETION_FIXED);
    MemoryCopy(buffer + 4, addr, 6);
    PutLe32(buffer + 12, status);
    buffer[16] = errorSource;
    buffer[17] = reassoc ? 1 : 0;
    buffer[18] = reassoc ? 1 : 0;
    ULONG at = AP_ASSOC_COMPLETION_FIXED;
    if (requestLength != 0) {
        PutLe32(buffer + 20, at);
        PutLe32(buffer + 24, requestLength);
        MemoryCopy(buffer + at, request, requestLength);
        at += requestLength;
    }
    if (responseLength != 0) {
        PutLe32(buffer + 28, at);
        PutLe32(buffer + 32, responseLength);
        MemoryCopy(buffer + at, response, responseLength);
        at += responseLength;
    }
    if (port != NULL) {
        PutLe32(buffer + 36, port->Ap.AuthMode);
        PutLe32(buffer + 40, port->Ap.Cipher);
        PutLe32(buffer + 44, port->Ap.GroupCipher);
    }
    // The phy list is written in every case, with one 4-byte entry; without a port it is looked up
    // for channel 0.
    PutLe32(buffer + 48, at);
    PutLe32(buffer + 52, 4);
    PutLe32(buffer + at, MlmeInfoGetPhyId(adapter, port != NULL ? port->Channel : 0));
    at += 4;
    if (beaconLength != 0) {
        PutLe32(buffer + 56, at);
        PutLe32(buffer + 60, beaconLength);
        MemoryCopy(buffer + at, beacon, beaconLength);
        at += beaconLength;
    }
    *size = at;
    return STATUS_SUCCESS;
}

void APPrepareDisassocParams(const UCHAR* addr, ULONG reason, PUCHAR record) {
    MemoryZero(record, AP_DISASSOC_RECORD_SIZE);
    RecordHeader(record, AP_DISASSOC_RECORD_SIZE);
    MemoryCopy(record + 4, addr, 6);
    PutLe32(record + 12, reason);
}

// Sends two records in a fixed order, start and then completion, from a single allocation. `port`
// is the one the status is indicated on, while SSID, beacon, security and channel come from port
// 0. If the allocation fails, neither record is sent.
void APIndicateStaAssociation(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* addr) {
    // The adapter-wide access point reports with port 0's network.
    PPORT_BLOCK p0 = adapter->Ports[0];
    if (port == NULL || p0 == NULL || addr == NULL) return;
    const ULONG beaconLength =
        p0->Ap.BeaconTemplateLen <= AP_BEACON_TEMPLATE_MAX ? p0->Ap.BeaconTemplateLen : 0;
    // Even without a beacon this is 96 + 4 = 100 bytes, which also covers the 56-byte start record
    // built first in the same buffer.
    const ULONG size = beaconLength + AP_STA_ASSOC_COMPLETION_FIXED + 4u;
    PUCHAR buffer = NULL;
    if (!NT_SUCCESS(KQ_ALLOC(adapter, &buffer, size, KQ_TAG_AP_INDICATION)) || buffer == NULL) {
        DBG_WARN(DBG_COMP_AP, "port %u: no buffer to report an association", (unsigned)port->PortNumber);
        return;
    }
    MemoryZero(buffer, AP_STA_ASSOC_START_RECORD_SIZE);
    RecordHeader(buffer, AP_STA_ASSOC_START_RECORD_SIZE);
    MemoryCopy(buffer + 4, addr, 6);
    // Clamped to the 32 bytes an SSID can have, which end at offset 48 and so stay inside the
    // 56-byte record.
    const ULONG ssidLength = p0->Ap.SsidLen <= 32 ? p0->Ap.SsidLen : 32;
    PutLe32(buffer + 12, ssidLength);
    MemoryCopy(buffer + 16, p0->Ap.Ssid, ssidLength);
    PlatformIndicateDot11Status(adapter, port, AP_STATUS_STA_ASSOC_START, buffer, AP_STA_ASSOC_START_RECORD_SIZE);

    // Clears the whole buffer, since the start record's SSID would otherwise show through in
    // fields the completion leaves unset.
    MemoryZero(buffer, size);
    RecordHeader(buffer, (USHORT)AP_STA_ASSOC_COMPLETION_FIXED);
    MemoryCopy(buffer + 4, addr, 6);
    PutLe32(buffer + 36, AP_STA_ASSOC_COMPLETION_FIXED);
    PutLe32(buffer + 40, beaconLength);
    MemoryCopy(buffer + AP_STA_ASSOC_COMPLETION_FIXED, p0->Ap.BeaconTemplate, beaconLength);
    PutLe32(buffer + 52, p0->Ap.AuthMode);
    PutLe32(buffer + 56, p0->Ap.Cipher);
    PutLe32(buffer + 60, p0->Ap.GroupCipher);
    // The phy id sits right behind the beacon: with a 200-byte beacon it is at 96 + 200 = 296 and
    // the record ends at 300.
    PutLe32(buffer + 64, AP_STA_ASSOC_COMPLETION_FIXED + beaconLength);
    PutLe32(buffer + 68, 4);
    PutLe32(buffer + 76, 2);   // distribution-system information
    PutLe32(buffer + AP_STA_ASSOC_COMPLETION_FIXED + beaconLength, MlmeInfoGetPhyId(adapter, p0->Channel));
    PlatformIndicateDot11Status(adapter, port, AP_STATUS_STA_ASSOC_COMPLETION, buffer, size);
    // The buffer goes away as soon as the second indication returns, so the platform layer must
    // not keep a pointer to it.
    FreeMemoryWithMetaData(buffer, size);
}


// Tears a client down in order: the peer record goes idle, the firmware gets a station update and
// then the removal, the timer is cancelled, and the table entry goes last because the earlier
// steps still read it. `entry` must not be used as this client afterwards.
void ApRemovePeer(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PMAC_TABLE_ENTRY entry) {
    // Address and index are copied out so that the delete call does not depend on fields of the
    // entry it is resetting.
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

// Runs for the driver's own request. Messages with an out-of-range WLAN index or too short for the
// request structure are dropped before they are read. The entry is deleted first; the frame needs
// only the address and reason from the copied request.
void ApDeauthMlmeDeauthReqAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT e) {
    PPORT_BLOCK port = ApPortOf(adapter, e);
    if (port == NULL || e->Wcid > AP_MAX_WLAN_INDEX || e->MsgLen < sizeof(AP_MLME_PEER_REQ)) return;
    AP_MLME_PEER_REQ req;
    MemoryCopy(&req, e->Msg, sizeof req);
    (void)MacTableDeleteAndResetEntry(adapter, port, e->Wcid, req.Addr, TRUE);
    ApDeauthSendDeauthFrame(adapter, port, req.Addr, req.Reason);
}

// Answers a station that sent a frame it may not send unauthenticated. Any entry left for the
// address is deleted, but the deauthentication goes out with or without one.
void ApDeauthRejectClass2Frame(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* addr) {
    PMAC_TABLE_ENTRY entry = MacTableLookup(adapter, port, addr);
    if (entry != NULL) (void)MacTableDeleteAndResetEntry(adapter, port, entry->WlanIndex, addr, TRUE);
    // Reason 6 is the 802.11 code for a class 2 frame received from a station that is not
    // authenticated.
    ApDeauthSendDeauthFrame(adapter, port, addr, 6);
}

void ApDeauthStateMachineInit(PADAPTER_BLOCK, PSTATE_MACHINE machine, PSTATE_MACHINE_FUNC* table) {
    // Each state and message pair starts out as Drop; only the request registered below gets a
    // real action, in state 0.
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
    // The stored count is clamped so that the loop stays inside the list array.
    ULONG n = ap->AclCount > AP_ACL_MAX ? AP_ACL_MAX : ap->AclCount;
    for (ULONG i = 0; i < n; i++) {
        if (MemoryEqual(ap->Acl[i], addr, 6)) listed = TRUE;
    }
    // Policy 1 admits only listed stations; any other nonzero policy refuses the listed ones. With
    // an empty list, policy 1 therefore refuses everyone and policy 2 admits everyone.
    BOOLEAN allowed = ap->AclPolicy == 1 ? listed : !listed;
    if (!allowed) {
        DBG_INFO(DBG_COMP_AP, "access list refuses %02x:%02x:%02x:%02x:%02x:%02x", addr[0], addr[1], addr[2], addr[3],
                 addr[4], addr[5]);
    }
    return allowed;
}

// Called once per idle report for a station record. An associated client is only counted until the
// threshold is reached; the next report removes it. With the default of 3, reports one to three
// raise the count and the fourth removes the client.
void ApAgeoutPeerRequest(PADAPTER_BLOCK adapter, UCHAR staRecIndex) {
    PMAC_TABLE_ENTRY entry = MlmeSyncMacTabMatchedStaRecIdx(adapter, staRecIndex);
    PPORT_BLOCK port = entry != NULL ? entry->Port : NULL;
    // Only valid group-owner clients on port 2 age out here; reports for other entries are logged
    // and ignored.
    if (entry == NULL || port == NULL || !entry->Valid || entry->Role != MAC_ROLE_GO_CLIENT ||
        port->PortNumber != 2) {
        DBG_INFO(DBG_COMP_AP, "idle client %u reported: not a group-owner client, ignored", (unsigned)staRecIndex);
        return;
    }
    PAP_PEER peer = ApPeerOf(port, entry);
    // The port's own entry carries a parallel count, raised with each tolerated report and cleared
    // once a client is removed. It may be absent, hence the NULL checks.
    PMAC_TABLE_ENTRY own = MlmeSyncMacTabMatchedRoleType(port, MAC_ROLE_AP_OR_CLIENT);
    PAP_PEER ownPeer = own != NULL ? ApPeerOf(port, own) : NULL;
    ULONG threshold = port->Ap.AgeoutThreshold != 0 ? port->Ap.AgeoutThreshold : kAgeoutThresholdDefault;
    // A client that is not fully associated (state other than 2) gets no grace and falls through
    // to removal on the first report.
    if (peer->AgeoutCount < threshold && entry->AssocState == 2) {
        peer->AgeoutCount++;
        if (ownPeer != NULL) ownPeer->AgeoutCount++;
        return;
    }
    if (ownPeer != NULL) ownPeer->AgeoutCount = 0;
    // Copied because the address is still needed for the record after GoClientLeave has worked on
    // the entry.
    UCHAR addr[6];
    MemoryCopy(addr, entry->Address, 6);
    // Only an associated client gets the frame, the Wi-Fi Direct bookkeeping and the host record;
    // a half-joined one is removed silently.
    if (entry->AssocState == 2) {
        // Reason 4 is the 802.11 code for disassociation due to inactivity.
        ApDeauthSendDeauthFrame(adapter, port, addr, 4);
        // Holds the processor for 2000 x 50 microseconds, 100 ms, between sending the frame and
        // taking the client's state down.
        Stall(2000);
        GoClientLeave(adapter, port, entry, addr);
        UCHAR record[AP_DISASSOC_RECORD_SIZE];
        APPrepareDisassocParams(addr, 0, record);
        PlatformIndicateAPStatus(adapter, port->PortNumber, AP_STATUS_PEER_DISASSOCIATED, record, sizeof record,
                                 __LINE__);
    }
    peer->AgeoutCount = 0;
    ApRemovePeer(adapter, port, entry);
}

NTSTATUS ApOidDisassociatePeerRequest(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* addr) {
    if (port == NULL || addr == NULL) return STATUS_UNSUCCESSFUL;
    // The broadcast address resets the port's whole table at once and skips the per-client frame
    // and record below.
    if (MemoryEqual(addr, kBroadcast, 6)) {
        MacTableReset(adapter, port->PortNumber);
        return STATUS_SUCCESS;
    }
    PMAC_TABLE_ENTRY entry = MacTableLookup(adapter, port, addr);
    // A client that is already gone counts as success, so the host can repeat the request. Index 0
    // is not treated as a client here either.
    if (entry == NULL || entry->WlanIndex == 0) return STATUS_SUCCESS;
    if (entry->AssocState == 2) ApDeauthSendDeauthFrame(adapter, port, addr, 0);
    // The Wi-Fi Direct books are touched only when the port is in use as a group owner and has an
    // associated client; a plain soft AP skips this.
    if (PortInUseWhole(port) && PortTypeWhole(port) == PORT_TYPE_P2P_GO && P2pGoClientAssociated(adapter)) {
        GoClientLeave(adapter, port, entry, addr);
    }
    // 400 steps of 50 microseconds, a 20 ms busy-wait before the host is told and the entry
    // removed.
    Stall(400);
    UCHAR record[AP_DISASSOC_RECORD_SIZE];
    APPrepareDisassocParams(addr, 7, record);
    PlatformIndicateAPStatus(adapter, port->PortNumber, AP_STATUS_PEER_DISASSOCIATED, record, sizeof record,
                             __LINE__);
    ApRemovePeer(adapter, port, entry);
    return STATUS_SUCCESS;
}

// Records the client's new power-save state and acts only on a change. Waking releases all its
// parked frames; dozing queues a command if frames are already parked. Returns the state before
// the call, or 0 when no entry matches the index.
UCHAR APPsIndicate(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* addr, UCHAR wlanIndex, ULONG value,
                   UCHAR pmBit) {
    PMAC_TABLE_ENTRY entry = wlanIndex < 31 ? MlmeSyncMacTabMatchedWlanIdx(port, wlanIndex) : NULL;
    if (entry == NULL) {
        DBG_INFO(DBG_COMP_AP, "power-save change of WLAN index %u without an entry", (unsigned)wlanIndex);
        return 0;
    }
    UCHAR previous = entry->PsMode;
    // The index may now belong to another station; on an address mismatch nothing is changed.
    if (!MemoryEqual(entry->Address, addr, 6)) return previous;
    PAP_PEER peer = ApPeerOf(port, entry);
    peer->PsChangeCount = 0;
    peer->PsValue = value;
    entry->PsMode = pmBit ? 1 : 0;
    if (previous == 1 && pmBit == 0) {
        // The WLAN index is passed as the AID, which the callee uses to look up the same entry;
        // the last argument asks for all frames, not just one.
        ApDataHandleRxPsPoll(adapter, port, addr, wlanIndex, 1);
    } else if (previous == 0 && pmBit == 1) {
        if (entry->PsQueue.Count != 0) {
            (void)KQEnqueueInternalCmd(adapter, port, (INTERNAL_CMD_ID)AP_INTERNAL_CMD_PEER_DOZE, &wlanIndex, 1);
        }
    }
    return previous;
}

void ApDataHandleRxPsPoll(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* addr, USHORT aid, UCHAR all) {
    // The range is tested before the cast to UCHAR; otherwise AID 257 would be cut to 1 and find
    // another client.
    PMAC_TABLE_ENTRY entry = aid < 31 ? MlmeSyncMacTabMatchedWlanIdx(port, (UCHAR)aid) : NULL;
    // A NULL address skips the comparison and trusts the AID alone.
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

// Completes each parked frame as failed and leaves the queue empty and reusable. It takes no lock
// itself, so the caller must keep others off the queue.
void APFlushPsQueue(PADAPTER_BLOCK adapter, PMAC_PS_QUEUE queue) {
    while (queue->Head != NULL) {
        PTX_BUFFER t = (PTX_BUFFER)queue->Head;
        // The next link is read and the frame detached before it is returned, because the frame no
        // longer belongs to the queue after that.
        queue->Head = t->Link.Next;
        t->Link.Next = NULL;
        // Parked frames still count as pending transmits, so each one dropped has to be taken off
        // the total.
        if (adapter->TxRx != NULL) InterlockedDecrement(&adapter->TxRx->TxPendingTotal);
        NdisCommonReturnTxPacket(adapter, t, STATUS_UNSUCCESSFUL);
    }
    queue->Tail = NULL;
    queue->Count = 0;
}

// Recomputes port 0's ERP byte and capability bits from the clients associated now. An 11b-only
// port has no ERP element to maintain and is left alone.
void APUpdateCapabilityAndErpIe(PADAPTER_BLOCK adapter) {
    PPORT_BLOCK port = adapter->Ports[0];
    if (port == NULL || port->WirelessMode == PHY_11B) return;
    PAP_PORT_STATE ap = &port->Ap;
    UCHAR saved = ap->ErpByte;
    BOOLEAN nonErp = FALSE;
    BOOLEAN shortSlot = ap->ShortSlot != 0;
    for (PMAC_TABLE_ENTRY e = port->Mlme.Peers.Head; e != NULL; e = e->Next) {
        // Skips entries that are not associated clients, including index 0 and the group entry, so
        // they cannot force protection on.
        if (!e->Valid || e->AssocState != 2 || e->WlanIndex == 0 || e->Role == MAC_ROLE_GROUP) continue;
        PAP_PEER peer = ApPeerOf(port, e);
        if (peer->ConnState == 0) continue;
        // Legacy rate indexes 0 to 3 are 1, 2, 5.5 and 11 Mb/s, so a client whose best rate is
        // below index 4 is 11b only.
        if (peer->MaxRateIndex < 4) nonErp = TRUE;
        // One client without short slot (capability bit 0x0400) turns it off for the whole port.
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
    // The hardware is reprogrammed only when the non-ERP-present bit flips, not when the
    // protection bit alone changes.
    if ((erp & 1u) != (saved & 1u)) AsicUpdateProtect(adapter, port, port->HtInformationArea, 2, 0, 0);
    // Clears short slot (0x0400) and short preamble (0x0020) together, then sets each again from
    // its current state.
    ap->Capability = (USHORT)((ap->Capability & ~0x0420u) | (shortSlot ? 0x0400u : 0) | (ap->ShortPreamble ? 0x20u : 0));
    // Bit 2 is set in every case. An 11b client gives 1 | 2 | 4 = 7; once it has gone the byte is
    // 6 during the 10-second hold and then 4.
    ap->ErpByte = (UCHAR)(erp | 4u);
    if (ap->ErpByte != saved) ap->BeaconUpdate = 1;
}

// Raises port 0's HT protection from the neighbour and client flags. It only sets bits, so a lower
// mode has to come from elsewhere.
void APUpdateHtProtection(PADAPTER_BLOCK adapter) {
    PPORT_BLOCK port = adapter->Ports[0];
    if (port == NULL || !HtMode(port)) return;
    PAP_PORT_STATE ap = &port->Ap;
    // 20 MHz protection (mode 2) applies only from mode 0 and only if the port itself supports 40
    // MHz, which is bit 1 of its HT capability.
    if ((ap->HtProtection & 3u) == 0 && ap->Bw20Present && (port->HtCapabilityInfo[0] & 0x2u) != 0) {
        ap->HtProtection = (UCHAR)((ap->HtProtection & ~3u) | 2u);
    }
    // Legacy stations outrank the 20 MHz case: OR with 3 turns mode 0 or 2 into 3, mixed mode.
    if (ap->LegacyPresent) ap->HtProtection = (UCHAR)(ap->HtProtection | 3u);
    // Bit 2 marks stations without greenfield support and is independent of the two mode bits, so
    // mode 3 becomes 7.
    if (ap->NonGfPresent) ap->HtProtection |= 4u;
}
