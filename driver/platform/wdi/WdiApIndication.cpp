// The access point's association-request indication (see WdiApIndication.h).
#include "Common/KqBase.h"
#include "platform/wdi/WdiApIndication.h"
#include "Common/ap/ApMlme.h"
#include "Common/p2p/P2pIe.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "os/wdi_ap.h"
#include "platform/wdi/WdiEvent.h"

namespace {

// Builds the access point's indications to the host and holds the completion of an association
// response until its transmit status is known. Messages are TLVs whose four-byte header is a
// little-endian type followed by a little-endian length. The completion's TLVs are generated first
// and then parked in a single slot of the adapter's WDI context, keyed by a transmit status id.
// Transmit-done, cancel, drop or a newer wait takes them out under the indication lock, so one
// path alone ends up owning the buffer.
PUCHAR PutTlvHeader(PUCHAR p, USHORT type, ULONG length) {
    p[0] = (UCHAR)type;
    p[1] = (UCHAR)(type >> 8);
    p[2] = (UCHAR)length;
    p[3] = (UCHAR)(length >> 8);
    return p + 4;
}

}  // namespace

void WdiGeneratorApAssociationRequestReceived(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peer,
                                              UCHAR reassoc, const UCHAR* body, ULONG bodyLength) {
    // The limit keeps the container's length within its 16-bit field: a body of 0xFFF0 bytes gives
    // inner = 15 + 0xFFF0 = 0xFFFF, the largest value the header can hold.
    if (port == NULL || peer == NULL || (body == NULL && bodyLength != 0) || bodyLength > 0xFFF0u) return;
    // Container { parameters (address, reassociation byte), request frame }.
    ULONG inner = 4 + 7 + 4 + bodyLength;
    ULONG total = 4 + inner;
    PUCHAR buf = NULL;
    if (!NT_SUCCESS(KQ_ALLOC(adapter, &buf, total, KQ_TAG_WDI_INDICATION))) {
        DBG_ERROR(DBG_COMP_WDI, "no buffer for the association-request indication");
        return;
    }
    PUCHAR p = PutTlvHeader(buf, WDI_TLV_INCOMING_ASSOCIATION_REQUEST_INFO, inner);
    p = PutTlvHeader(p, WDI_TLV_INCOMING_ASSOCIATION_REQUEST_PARAMETERS, 7);
    MemoryCopy(p, peer, 6);
    p[6] = reassoc ? 1 : 0;
    p += 7;
    p = PutTlvHeader(p, WDI_TLV_ASSOCIATION_REQUEST_FRAME, bodyLength);
    if (bodyLength != 0) MemoryCopy(p, body, bodyLength);
    WdiEventIndicateStatus(adapter, NULL, (USHORT)port->PortNumber, NULL,
                           NDIS_STATUS_WDI_INDICATION_AP_ASSOCIATION_REQUEST_RECEIVED, 0, NDIS_STATUS_SUCCESS, buf,
                           total, 1);
    // The buffer is released as soon as the call returns, so the indication must not keep a
    // pointer to it.
    FreeMemoryWithMetaData(buf, total);
}

void WdiEventIndicationApAssociationRequestReceived(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peer,
                                                    UCHAR reassoc, const UCHAR* body, ULONG bodyLength) {
    DBG_FUNC_ENTRY();
    WdiGeneratorApAssociationRequestReceived(adapter, port, peer, reassoc, body, bodyLength);
    DBG_FUNC_EXIT(0);
}

void WdiEventIndicationGroupOperatingChannel(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR channel) {
    if (port == NULL) return;
    WDI_GROUP_OPERATING_CHANNEL_RECORD r;
    MemoryZero(&r, sizeof(r));
    // The global operating classes, as the group's P2P attributes name them.
    MemoryCopy(r.CountryRegion, "GL\x04", 3);
    r.OperatingClass = P2pChannelToOperatingClass(channel);
    r.ChannelNumber = channel;
    r.Reason = WDI_P2P_CHANNEL_INDICATE_REASON_NEW_CONNECTION;
    UCHAR tlvs[32];
    const ULONG length = WdiTlvGenerateGroupOperatingChannel(&r, tlvs, sizeof(tlvs));
    DBG_INFO(DBG_COMP_AP, "port %u: the group runs on channel %u", (unsigned)port->PortNumber, (unsigned)channel);
    WdiEventIndicateStatus(adapter, NULL, (USHORT)port->PortNumber, NULL,
                           NDIS_STATUS_WDI_INDICATION_P2P_GROUP_OPERATING_CHANNEL, 0, NDIS_STATUS_SUCCESS, tlvs, length, 1);
}

// Leaves the result in `done`, which owns the allocated TLVs until a completion or a wait takes
// them over. It is zeroed first, so a missing port or peer or a failed allocation leaves a null
// pointer that the completion accepts.
void WdiGeneratorSendApAssociationResponseComplete(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peer,
                                                   UCHAR reassoc, ULONG authAlgorithm, ULONG unicastCipher,
                                                   const UCHAR* frame, ULONG frameLength, WDI_AP_ASSOC_RSP_DONE* done) {
    if (done == NULL) return;
    MemoryZero(done, sizeof(*done));
    if (port == NULL || peer == NULL) return;
    WDI_AP_ASSOC_RESPONSE_COMPLETE_RECORD r;
    MemoryZero(&r, sizeof(r));
    MemoryCopy(r.PeerMacAddress, peer, 6);
    r.IsReassociationRequest = reassoc ? 1 : 0;
    r.IsReassociationResponse = r.IsReassociationRequest;
    r.AuthAlgorithm = authAlgorithm;
    r.UnicastCipher = unicastCipher;
    r.MulticastCipher = 0;
    // The first 24 bytes are the 802.11 management header, which the host does not get. The record
    // only points into the frame, so the frame must stay valid until the TLVs are generated below.
    if (frame != NULL && frameLength > 24) {
        r.ResponseBody = frame + 24;
        r.ResponseBodyLength = frameLength - 24;
    }
    // A group owner's beacon, as its group sends it: the body after the header.
    const P2P_GO_ADAPTER_STATE* store = &adapter->Go;
    // The stored length is checked at both ends: above 24 so that the subtraction cannot wrap, and
    // within the buffer so that the copy stays inside it.
    if (port->PortType == PORT_TYPE_P2P_GO && store->BeaconLength > 24 &&
        store->BeaconLength <= sizeof(store->BeaconBuffer)) {
        r.BeaconBody = store->BeaconBuffer + 24;
        // At most 512 bytes of beacon body are reported: a stored beacon of 600 bytes has a body
        // of 576 and is cut to 512.
        r.BeaconBodyLength = store->BeaconLength - 24 > 512 ? 512 : store->BeaconLength - 24;
    }
    r.PhyType = adapter->Wdi.Conn.CurrentPhyType;
    // Four TLV headers of 4 bytes, 20 bytes of parameters (6 + 1 + 1 + 4 + 4 + 4), both bodies and
    // a 4-byte PHY type. With a response body of 100 and a beacon body of 200 this is 344.
    ULONG capacity = 4 + 20 + 4 + r.ResponseBodyLength + 4 + r.BeaconBodyLength + 4 + 4;
    if (!NT_SUCCESS(KQ_ALLOC(adapter, &done->Tlvs, capacity, KQ_TAG_WDI_INDICATION))) {
        DBG_ERROR(DBG_COMP_WDI, "no buffer for the association-response completion");
        done->Tlvs = NULL;
        return;
    }
    done->Capacity = capacity;
    done->Length = WdiTlvGenerateApAssocResponseComplete(&r, done->Tlvs, capacity);
    if (done->Length == 0) DBG_ERROR(DBG_COMP_WDI, "association-response completion not generated");
}

// Consumes `done` on both paths, so the caller must not free the TLVs afterwards. A null `done` is
// allowed and gives a completion that carries only the status.
void WdiEventIndicationSendApAssociationResponseComplete(PADAPTER_BLOCK adapter, WDI_AP_ASSOC_RSP_DONE* done,
                                                         NDIS_STATUS status) {
    PWDI_TASK_CONTROL_BLOCK cb = &adapter->Wdi.TaskCb;
    WDI_MESSAGE_HEADER header;
    PVOID requestId;
    // The task's identity is copied under the lock, and the indication is made from the copies
    // after release. The header and request id therefore belong to the same task that the check
    // saw.
    NdisAcquireSpinLock(&adapter->Wdi.IndicationLock);
    BOOLEAN ours = cb->Pending != 0 && cb->PendingOid == OID_WDI_TASK_SEND_AP_ASSOCIATION_RESPONSE;
    MemoryCopy(&header, &cb->Header, sizeof(header));
    requestId = cb->RequestId;
    NdisReleaseSpinLock(&adapter->Wdi.IndicationLock);
    if (!ours) {
        // A response the driver sent on its own, or the host's task is gone
        // (aborted): nobody waits for this completion.
        DBG_WARN(DBG_COMP_WDI, "association-response completion without its task");
        if (done != NULL && done->Tlvs != NULL) FreeMemoryWithMetaData(done->Tlvs, done->Capacity);
        if (done != NULL) MemoryZero(done, sizeof(*done));
        return;
    }
    const UCHAR* tlvs = done != NULL ? done->Tlvs : NULL;
    ULONG length = (done != NULL && done->Tlvs != NULL) ? done->Length : 0;
    WdiEventIndicateStatus(adapter, &header, header.PortId, requestId,
                           NDIS_STATUS_WDI_INDICATION_SEND_AP_ASSOCIATION_RESPONSE_COMPLETE, header.TransactionId,
                           status, tlvs, length, 0);
    if (done != NULL && done->Tlvs != NULL) {
        FreeMemoryWithMetaData(done->Tlvs, done->Capacity);
        MemoryZero(done, sizeof(*done));
    }
}

namespace {

// Takes the wait's TLVs into `done` (indication lock held).
void TakeWaitLocked(PWDI_CONTEXT wdi, WDI_AP_ASSOC_RSP_DONE* done) {
    done->Tlvs = wdi->AssocRspTlvs;
    done->Length = wdi->AssocRspTlvLength;
    done->Capacity = wdi->AssocRspTlvCapacity;
    wdi->AssocRspTlvs = NULL;
    wdi->AssocRspTlvLength = 0;
    wdi->AssocRspTlvCapacity = 0;
    wdi->AssocRspArmed = 0;
    wdi->AssocRspStatusId = 0;
}

void FreeDone(WDI_AP_ASSOC_RSP_DONE* done) {
    if (done->Tlvs != NULL) FreeMemoryWithMetaData(done->Tlvs, done->Capacity);
    MemoryZero(done, sizeof(*done));
}

}  // namespace

// Has to run before the frame's transmit-done can arrive, because a transmit-done that finds no
// armed wait completes nothing. The slot takes over the TLVs and the caller's `done` comes back
// empty.
void WdiApAssocRspAwaitTxDone(PADAPTER_BLOCK adapter, UCHAR statusId, WDI_AP_ASSOC_RSP_DONE* done) {
    PWDI_CONTEXT wdi = &adapter->Wdi;
    WDI_AP_ASSOC_RSP_DONE old;
    MemoryZero(&old, sizeof(old));
    BOOLEAN replaced;
    NdisAcquireSpinLock(&wdi->IndicationLock);
    replaced = wdi->AssocRspArmed != 0;
    // There is only one slot, so an older wait is moved out before its pointer is overwritten. Its
    // buffer is freed after the lock is released, and no completion is raised for it.
    if (replaced) TakeWaitLocked(wdi, &old);
    wdi->AssocRspTlvs = done->Tlvs;
    wdi->AssocRspTlvLength = done->Length;
    wdi->AssocRspTlvCapacity = done->Capacity;
    wdi->AssocRspStatusId = statusId;
    wdi->AssocRspArmed = 1;
    NdisReleaseSpinLock(&wdi->IndicationLock);
    MemoryZero(done, sizeof(*done));
    if (replaced) {
        DBG_WARN(DBG_COMP_WDI, "an association response's transmit-done never came; its wait is dropped");
        FreeDone(&old);
    }
}

// Gives the TLVs back to the caller when the wait is still armed for this id. FALSE means another
// path took the wait or a different id holds it; `done` is then empty and there is nothing to
// free.
BOOLEAN WdiApAssocRspCancelWait(PADAPTER_BLOCK adapter, UCHAR statusId, WDI_AP_ASSOC_RSP_DONE* done) {
    PWDI_CONTEXT wdi = &adapter->Wdi;
    MemoryZero(done, sizeof(*done));
    NdisAcquireSpinLock(&wdi->IndicationLock);
    BOOLEAN ours = wdi->AssocRspArmed != 0 && wdi->AssocRspStatusId == statusId;
    if (ours) TakeWaitLocked(wdi, done);
    NdisReleaseSpinLock(&wdi->IndicationLock);
    return ours;
}

BOOLEAN WdiApAssocRspTxDone(PADAPTER_BLOCK adapter, UCHAR statusId, UCHAR txStatus) {
    PWDI_CONTEXT wdi = &adapter->Wdi;
    WDI_AP_ASSOC_RSP_DONE done;
    MemoryZero(&done, sizeof(done));
    // The Dpr form of the lock leaves the IRQL unchanged, so this routine must be called at
    // DISPATCH_LEVEL.
    NdisDprAcquireSpinLock(&wdi->IndicationLock);
    BOOLEAN ours = wdi->AssocRspArmed != 0 && wdi->AssocRspStatusId == statusId;
    if (ours) TakeWaitLocked(wdi, &done);
    NdisDprReleaseSpinLock(&wdi->IndicationLock);
    if (!ours) return FALSE;
    if (txStatus != 0) DBG_WARN(DBG_COMP_AP, "association response not acknowledged (transmit status %u)", txStatus);
    // Runs after the lock is released, because the completion acquires the same spin lock itself
    // and would deadlock. Transmit status 0 reports success; every other value reports failure.
    WdiEventIndicationSendApAssociationResponseComplete(adapter, &done,
                                                        txStatus == 0 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE);
    return TRUE;
}

// Discards the wait whatever its id, without telling the host. After an earlier take the slot
// holds a null pointer, so a repeated call frees nothing.
void WdiApAssocRspDropWait(PADAPTER_BLOCK adapter) {
    PWDI_CONTEXT wdi = &adapter->Wdi;
    WDI_AP_ASSOC_RSP_DONE done;
    MemoryZero(&done, sizeof(done));
    NdisAcquireSpinLock(&wdi->IndicationLock);
    TakeWaitLocked(wdi, &done);
    NdisReleaseSpinLock(&wdi->IndicationLock);
    FreeDone(&done);
}
