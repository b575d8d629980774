// Pending task record, task completion and indication sending.
#include "Common/KqBase.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/wdi/WdiDispatch.h"
#include "platform/wdi/WdiEvent.h"
#include "platform/wdi/WdiApIndication.h"
#include "platform/wdi/WdiGenerator.h"
#include "platform/ndiscommon/NdisCommonIoctl.h"
#include "platform/ndiscommon/NdisCommonStatistics.h"
#include "Common/FwNeighbours.h"
#include "Common/TraceNames.h"
#include "os/wdi_p2p_action.h"

// Indications that must belong to a particular pending task, and the flag
// that makes each go out only once per task.
typedef enum _WDI_COMPLETION_FLAG { WdiFlagScan, WdiFlagConnect, WdiFlagRoam, WdiFlagP2pDiscover } WDI_COMPLETION_FLAG;
// Ties an indication to the task that must be pending for it and to the mark that says it was
// already let through. Several rows may share a Status, so a lookup must go on past a row whose
// TaskOid does not fit.
typedef struct _WDI_SANITY_ROW {
    ULONG Status;
    ULONG TaskOid;
    WDI_COMPLETION_FLAG Flag;
} WDI_SANITY_ROW;

// A status code without a row here passes WdiEventSanityCheck whatever task is pending. The
// association result has two rows because a connect or a roam may produce it. A new task kind with
// its own mark also needs a case in WdiCompletionFlag and in WdiEventClearCompletionMark; without
// the latter its second run would find the mark still set and its completion would be refused.
static constexpr WDI_SANITY_ROW kSanityTable[] = {
    {(ULONG)NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE, OID_WDI_TASK_SCAN, WdiFlagScan},
    {(ULONG)NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE, OID_WDI_TASK_CONNECT, WdiFlagConnect},
    {(ULONG)NDIS_STATUS_WDI_INDICATION_ASSOCIATION_RESULT, OID_WDI_TASK_CONNECT, WdiFlagConnect},
    {(ULONG)NDIS_STATUS_WDI_INDICATION_ASSOCIATION_RESULT, OID_WDI_TASK_ROAM, WdiFlagRoam},
    {(ULONG)NDIS_STATUS_WDI_INDICATION_P2P_DISCOVERY_COMPLETE, OID_WDI_TASK_P2P_DISCOVER, WdiFlagP2pDiscover},
};

// Returns the address of the mark, not its value, so that the caller can read it and set it with
// an interlocked write on the shared control block.
static volatile LONG* WdiCompletionFlag(PWDI_TASK_CONTROL_BLOCK cb, WDI_COMPLETION_FLAG flag) {
    switch (flag) {
    case WdiFlagScan:
        return &cb->ScanIndicated;
    case WdiFlagConnect:
        return &cb->ConnectIndicated;
    case WdiFlagRoam:
        return &cb->RoamIndicated;
    case WdiFlagP2pDiscover:
        return &cb->P2pDiscoverIndicated;
    }
    // Reached only with a value outside the enum; the function then still returns a usable
    // pointer.
    return &cb->ScanIndicated;
}

// Works with interlocked writes and takes no lock, which lets WdiUpdateCntlBlock call it while
// holding the indication lock.
void WdiEventClearCompletionMark(PADAPTER_BLOCK adapter, ULONG taskOid) {
    PWDI_TASK_CONTROL_BLOCK cb = &adapter->Wdi.TaskCb;
    switch (taskOid) {
    case OID_WDI_TASK_SCAN:
        (void)InterlockedExchange(&cb->ScanIndicated, 0);
        break;
    case OID_WDI_TASK_CONNECT:
        (void)InterlockedExchange(&cb->ConnectIndicated, 0);
        break;
    case OID_WDI_TASK_ROAM:
        (void)InterlockedExchange(&cb->RoamIndicated, 0);
        break;
    case OID_WDI_TASK_P2P_DISCOVER:
        (void)InterlockedExchange(&cb->P2pDiscoverIndicated, 0);
        break;
    default:
        break;
    }
}

// Gives a name for trace lines without taking a lock. The result points into the constant task
// table or at a literal, so it stays valid even if the record is cleared meanwhile. An empty
// record holds an index beyond the table and yields "none".
static const char* WdiPendingName(PWDI_TASK_CONTROL_BLOCK cb) {
    USHORT row = ReadUShortAcquire(&cb->RowIndex);
    if (row < WDI_TASK_TABLE_ROWS) return WdiTaskTable[row].Name;
    return "none";
}

// Must run before anything that takes either lock, which includes recording a task and sending an
// indication.
void WdiEventInitialize(PADAPTER_BLOCK adapter) {
    PWDI_CONTEXT wdi = &adapter->Wdi;
    NdisAllocateSpinLock(&wdi->CntlBlockLock);
    NdisAllocateSpinLock(&wdi->IndicationLock);
    wdi->LocksAllocated = 1;
    // Index 0 would name the first row of the task table, so an empty record needs an index
    // outside it.
    wdi->TaskCb.RowIndex = WDI_TASK_ROW_NONE;
}

// Callers must have stopped all recording and indicating first, because both locks are gone
// afterwards. A second call, or one without a prior WdiEventInitialize, returns at the
// LocksAllocated test.
void WdiEventUninitialize(PADAPTER_BLOCK adapter) {
    PWDI_CONTEXT wdi = &adapter->Wdi;
    if (!wdi->LocksAllocated) return;
    (void)WdiUpdateCntlBlock(adapter, NULL, WDI_TASK_ROW_NONE);
    // The record was cleared just before, while its locks still existed; that step also freed the
    // private copy of a task that was still pending.
    WdiApAssocRspDropWait(adapter);
    NdisFreeSpinLock(&wdi->CntlBlockLock);
    NdisFreeSpinLock(&wdi->IndicationLock);
    wdi->LocksAllocated = 0;
}

// Empties the record and hands back the private copy for the caller to free
// outside the locks.  Called with the indication lock held.
static void WdiDetachRecordLocked(PADAPTER_BLOCK adapter, USHORT rowIndex, PUCHAR* copy, ULONG* copyLength) {
    PWDI_TASK_CONTROL_BLOCK cb = &adapter->Wdi.TaskCb;
    // The Dpr form fits because the held indication lock has already raised the processor to
    // DISPATCH_LEVEL. The order is indication lock first, control block lock inside it; taking
    // them the other way round elsewhere could deadlock.
    NdisDprAcquireSpinLock(&adapter->Wdi.CntlBlockLock);
    *copy = cb->MessageCopy;
    *copyLength = cb->MessageCopyLength;
    // From here the caller owns the copy, and a second detach finds NULL and frees nothing.
    cb->MessageCopy = NULL;
    cb->MessageCopyLength = 0;
    NdisDprReleaseSpinLock(&adapter->Wdi.CntlBlockLock);
    // SavedRequest.InformationBuffer points at the copy that the caller is about to free, so the
    // pointer must go as well.
    MemoryZero(&cb->SavedRequest, sizeof(cb->SavedRequest));
    // This also makes the saved TransactionId 0, which the send-action completions take as the
    // sign that no task is recorded.
    MemoryZero(&cb->Header, sizeof(cb->Header));
    cb->PendingOid = 0;
    cb->RequestId = NULL;
    cb->Valid = 0;
    WriteUCharRelease(&cb->Pending, 0);
    cb->Aborted = 0;
    WriteUShortRelease(&cb->RowIndex, rowIndex);
    cb->DirectRequest = 0;
}

// With a request, the message is copied first and the record filled under the lock; with NULL, the
// record is emptied under the lock and the copy freed after it. A failure return leaves an already
// recorded task untouched.
NDIS_STATUS WdiUpdateCntlBlock(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request, USHORT rowIndex) {
    PWDI_TASK_CONTROL_BLOCK cb = &adapter->Wdi.TaskCb;
    if (request == NULL) {
        PUCHAR copy = NULL;
        ULONG copyLength = 0;
        NdisAcquireSpinLock(&adapter->Wdi.IndicationLock);
        WdiDetachRecordLocked(adapter, rowIndex, &copy, &copyLength);
        NdisReleaseSpinLock(&adapter->Wdi.IndicationLock);
        if (copy != NULL) FreeMemoryWithMetaData(copy, copyLength);
        return NDIS_STATUS_SUCCESS;
    }

    ULONG length = request->DATA.METHOD_INFORMATION.InputBufferLength;
    // The header is later copied out of the private copy, so a message shorter than
    // WDI_MESSAGE_HEADER would make that read run past its end.
    if (length < sizeof(WDI_MESSAGE_HEADER) || request->DATA.METHOD_INFORMATION.InformationBuffer == NULL) {
        return NDIS_STATUS_INVALID_LENGTH;
    }
    PUCHAR copy = NULL;
    // Allocated and filled before the lock is taken, which keeps the locked part short. The price
    // is that a refused request must free its copy again.
    if (!NT_SUCCESS(KQ_ALLOC(adapter, &copy, length, KQ_TAG_WDI_TASK_COPY))) {
        DBG_ERROR(DBG_COMP_WDI, "no memory for the task copy (%u bytes)", (unsigned)length);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    MemoryCopy(copy, request->DATA.METHOD_INFORMATION.InformationBuffer, length);

    // The busy check and the recording are one step under the lock: two
    // requests (a direct one and a work-item one) can never both become the
    // pending task.
    NdisAcquireSpinLock(&adapter->Wdi.IndicationLock);
    if (cb->Pending || cb->Valid) {
        NdisReleaseSpinLock(&adapter->Wdi.IndicationLock);
        FreeMemoryWithMetaData(copy, length);
        DBG_WARN(DBG_COMP_WDI, "task 0x%08x refused: %s pending", (unsigned)request->DATA.METHOD_INFORMATION.Oid,
                 WdiPendingName(cb));
        return STATUS_UNSUCCESSFUL;
    }
    // The structure copy still points at the request's own buffer. The next lines redirect it to
    // the private copy, so the record does not depend on that buffer once the request is finished.
    MemoryCopy(&cb->SavedRequest, request, sizeof(*request));
    cb->SavedRequest.DATA.METHOD_INFORMATION.InformationBuffer = copy;
    cb->SavedRequest.DATA.METHOD_INFORMATION.InputBufferLength = length;
    NdisDprAcquireSpinLock(&adapter->Wdi.CntlBlockLock);
    cb->MessageCopy = copy;
    cb->MessageCopyLength = length;
    NdisDprReleaseSpinLock(&adapter->Wdi.CntlBlockLock);
    cb->PendingOid = request->DATA.METHOD_INFORMATION.Oid;
    // A task that never starts (its TLVs did not parse) must still be
    // completable by the host's abort: the mark of the previous task of its
    // kind would make the sanity check refuse that completion for good.
    WdiEventClearCompletionMark(adapter, cb->PendingOid);
    cb->RequestId = request->RequestId;
    // A request with a non-NULL MiniportReserved[0] is recorded as a direct one.
    cb->DirectRequest = (UCHAR)(request->MiniportReserved[0] != NULL);
    cb->Valid = 1;
    cb->Aborted = 0;
    WriteUShortRelease(&cb->RowIndex, rowIndex);
    // Clearing the record does not reset this count, so two tasks recorded one after the other
    // carry different values even if their OIDs are equal.
    cb->Sequence++;
    MemoryCopy(&cb->Header, copy, sizeof(cb->Header));
    // Last: a reader that sees the task pending (without the lock) sees the
    // whole record.
    WriteUCharRelease(&cb->Pending, 1);
    NdisReleaseSpinLock(&adapter->Wdi.IndicationLock);
    return NDIS_STATUS_SUCCESS;
}

// The acquire read pairs with the release write of Pending: a caller that sees TRUE also sees the
// record written before it. Without the lock the answer may be outdated at once, so it cannot
// replace the busy check in WdiUpdateCntlBlock.
BOOLEAN WdiIsTaskPending(PADAPTER_BLOCK adapter) {
    return ReadUCharAcquire(&adapter->Wdi.TaskCb.Pending) != 0;
}

ULONG WdiGetPendingTaskCompletionStatus(PADAPTER_BLOCK adapter) {
    // Read without the lock by the indication paths: the row is one word.
    USHORT row = ReadUShortAcquire(&adapter->Wdi.TaskCb.RowIndex);
    // An empty record has an index beyond the table, and this keeps the read inside it. The value
    // returned is then the last row's status, so the result does not tell a caller that nothing is
    // pending; WdiIsTaskPending does.
    if (row >= WDI_TASK_TABLE_ROWS) return WdiTaskTable[WDI_TASK_TABLE_ROWS - 1].CompletionStatus;
    return WdiTaskTable[row].CompletionStatus;
}

// Decides whether an indication may go out, and changes state while doing so: accepting a
// completion sets its mark. With a scan pending, the first scan complete finds mark 0, sets it to
// 1 and passes; a second one finds 1 and is refused until a new scan is recorded. Calling this
// merely to ask would therefore use up the completion.
BOOLEAN WdiEventSanityCheck(PADAPTER_BLOCK adapter, NDIS_STATUS statusCode) {
    PWDI_TASK_CONTROL_BLOCK cb = &adapter->Wdi.TaskCb;
    BOOLEAN inTable = FALSE;
    for (ULONG i = 0; i < KQ_ARRAY_SIZE(kSanityTable); ++i) {
        const WDI_SANITY_ROW& row = kSanityTable[i];
        if (row.Status != (ULONG)statusCode) continue;
        inTable = TRUE;
        volatile LONG* flag = WdiCompletionFlag(cb, row.Flag);
        // With a roam pending, an association result fails the connect row on its TaskOid, then
        // matches the roam row and passes.
        if (cb->PendingOid == row.TaskOid && ReadNoFence(flag) == 0) {
            // Association results may repeat until the connect completes.
            if ((ULONG)statusCode != (ULONG)NDIS_STATUS_WDI_INDICATION_ASSOCIATION_RESULT) (void)InterlockedExchange(flag, 1);
            return TRUE;
        }
        // One row's mismatch is no refusal while a later row may take the
        // indication (an association result of a roam passes the connect's
        // row first); a refusal is said by the caller.
        DBG_INFO(DBG_COMP_WDI, "indication 0x%08x: pending 0x%08x, expected 0x%08x, flag %u", (unsigned)statusCode,
                 (unsigned)cb->PendingOid, (unsigned)row.TaskOid, (unsigned)ReadNoFence(flag));
    }
    // The code has at least one row, but none fitted the pending task and its mark.
    if (inTable) return FALSE;
    // Roam complete has no row and so is not refused here. Setting the mark still matters, because
    // later association results for the same roam are then refused.
    if ((ULONG)statusCode == (ULONG)NDIS_STATUS_WDI_INDICATION_ROAM_COMPLETE) (void)InterlockedExchange(&cb->RoamIndicated, 1);
    return TRUE;
}

// Builds header plus TLVs in one buffer, then decides under the lock whether this is the pending
// task's completion. With `unsolicited` 0, the indication goes out only if it matches that task,
// and sending it ends the task. With `unsolicited` nonzero it goes out without touching the
// record, even if it carries the task's header.
void WdiEventIndicateStatus(PADAPTER_BLOCK adapter, const WDI_MESSAGE_HEADER* header, USHORT portId,
                            PVOID requestId, NDIS_STATUS statusCode, ULONG transactionId, NDIS_STATUS headerStatus,
                            const UCHAR* tlvs, ULONG tlvLength, UCHAR unsolicited) {
    PWDI_TASK_CONTROL_BLOCK cb = &adapter->Wdi.TaskCb;
    if (!WdiEventSanityCheck(adapter, statusCode)) {
        DBG_WARN(DBG_COMP_WDI, "indication 0x%08x not sent (pending %s)", (unsigned)statusCode, WdiPendingName(cb));
        return;
    }

    WDI_MESSAGE_HEADER localHeader;
    PUCHAR buffer = NULL;
    ULONG bufferLength = 0;
    if (tlvs == NULL) tlvLength = 0;
    // Keeps the 32-bit sum of header and TLV length from wrapping to a small allocation that the
    // copy below would overrun.
    if (tlvLength <= 0xFFFFFFFFu - sizeof(WDI_MESSAGE_HEADER) &&
        NT_SUCCESS(KQ_ALLOC(adapter, &buffer, (ULONG)sizeof(WDI_MESSAGE_HEADER) + tlvLength, KQ_TAG_WDI_INDICATION))) {
        bufferLength = (ULONG)sizeof(WDI_MESSAGE_HEADER) + tlvLength;
    } else {
        // Without memory the host still hears the indication, header only.
        DBG_ERROR(DBG_COMP_WDI, "no indication buffer for 0x%08x", (unsigned)statusCode);
        // The stack header stands in for the allocation, and the test at the end of the function
        // keeps it from being freed.
        buffer = (PUCHAR)&localHeader;
        bufferLength = sizeof(localHeader);
        // Replaces the caller's status, so the host does not take a message without its TLVs for a
        // full success.
        headerStatus = STATUS_INSUFFICIENT_RESOURCES;
        tlvLength = 0;
    }
    WDI_MESSAGE_HEADER* out = (WDI_MESSAGE_HEADER*)buffer;
    if (header != NULL) {
        MemoryCopy(out, header, sizeof(*out));
    } else {
        MemoryZero(out, sizeof(*out));
        out->PortId = portId;
    }
    // Transaction id and status come from the arguments even when a header was given; from that
    // header only the remaining fields survive.
    out->TransactionId = transactionId;
    out->Status = headerStatus;
    if (tlvLength != 0) MemoryCopy(buffer + sizeof(WDI_MESSAGE_HEADER), tlvs, tlvLength);

    BOOLEAN send = FALSE;
    PUCHAR copy = NULL;
    ULONG copyLength = 0;
    NdisAcquireSpinLock(&adapter->Wdi.IndicationLock);
    // Two threads may bring the same completion. The first one through the lock clears Pending,
    // the second then finds it 0 and is dropped, so the task is completed once. Comparing with the
    // row's CompletionStatus keeps one task's completion from ending a different task.
    if (cb->Pending && !unsolicited && cb->RowIndex < WDI_TASK_TABLE_ROWS &&
        (ULONG)statusCode == WdiTaskTable[cb->RowIndex].CompletionStatus) {
        WriteUCharRelease(&cb->Pending, 0);
        // Taken from the record under the lock, since the caller's id may have been read earlier.
        out->TransactionId = cb->Header.TransactionId;
        // Cleared in the same locked step, so a task recorded right after
        // this release is never wiped by our clear.
        WdiDetachRecordLocked(adapter, WDI_TASK_ROW_NONE, &copy, &copyLength);
        send = TRUE;
    } else if (unsolicited) {
        send = TRUE;
    }
    NdisReleaseSpinLock(&adapter->Wdi.IndicationLock);
    if (copy != NULL) FreeMemoryWithMetaData(copy, copyLength);

    // Sent after the lock is released and the record emptied, so the host may answer the
    // completion with its next task at once and not find the old one still pending.
    if (send) {
        NDIS_STATUS_INDICATION indication;
        MemoryZero(&indication, sizeof(indication));
        indication.Header.Type = NDIS_OBJECT_TYPE_STATUS_INDICATION;
        indication.Header.Revision = NDIS_STATUS_INDICATION_REVISION_1;
        indication.Header.Size = (USHORT)sizeof(indication);
        indication.SourceHandle = adapter;
        // The WDI port travels in the PortId of the message header inside StatusBuffer, not here.
        indication.PortNumber = 0;
        indication.StatusCode = statusCode;
        indication.RequestId = requestId;
        indication.StatusBuffer = buffer;
        indication.StatusBufferSize = bufferLength;
        DBG_INFO(DBG_COMP_WDI, "indicate %s (0x%08x)", WdiGetMessageName(statusCode), (unsigned)statusCode);
        NdisMIndicateStatusEx(adapter->MiniportAdapterHandle, &indication);
    } else {
        DBG_WARN(DBG_COMP_WDI, "completion 0x%08x matches no pending task: dropped", (unsigned)statusCode);
    }
    // NDIS needs the status buffer only until NdisMIndicateStatusEx returns, so it can be freed
    // here.
    if (buffer != (PUCHAR)&localHeader) FreeMemoryWithMetaData(buffer, bufferLength);
}

// Takes header and request id in one locked step so that both belong to the same task. The lock is
// dropped before sending, and WdiEventIndicateStatus checks again under it; if the task was
// completed in between or none was pending, the completion is dropped.
void WdiEventCompletePendingTask(PADAPTER_BLOCK adapter, NDIS_STATUS completionStatus, NDIS_STATUS headerStatus) {
    PWDI_TASK_CONTROL_BLOCK cb = &adapter->Wdi.TaskCb;
    WDI_MESSAGE_HEADER header;
    PVOID requestId;
    NdisAcquireSpinLock(&adapter->Wdi.IndicationLock);
    MemoryCopy(&header, &cb->Header, sizeof(header));
    requestId = cb->RequestId;
    NdisReleaseSpinLock(&adapter->Wdi.IndicationLock);
    WdiEventIndicateStatus(adapter, &header, header.PortId, requestId, completionStatus, header.TransactionId,
                           headerStatus, NULL, 0, 0);
}

// Answers a method request in its own buffer, where the reply replaces the message. Only the
// Status field of the header is written, so the host gets its other fields back as it sent them.
NDIS_STATUS WdiEventCopyToOidBuffer(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request, const UCHAR* data,
                                    ULONG length) {
    KQ_UNUSED(adapter);
    auto& m = request->DATA.METHOD_INFORMATION;
    ULONG needed = (ULONG)sizeof(WDI_MESSAGE_HEADER) + length;
    m.BytesNeeded = sizeof(WDI_MESSAGE_HEADER);
    // The header itself needs room too: check before writing anything.
    if (m.InformationBuffer == NULL || length > 0xFFFFFFFFu - sizeof(WDI_MESSAGE_HEADER) ||
        m.OutputBufferLength < needed) {
        m.BytesNeeded = needed;
        // Too small for the TLVs but large enough for a header: the header status is still written
        // and reported as the bytes written, while BytesNeeded tells the host what size to retry
        // with.
        if (m.InformationBuffer != NULL && m.OutputBufferLength >= sizeof(WDI_MESSAGE_HEADER)) {
            ((WDI_MESSAGE_HEADER*)m.InformationBuffer)->Status = NDIS_STATUS_SUCCESS;
            m.BytesWritten = sizeof(WDI_MESSAGE_HEADER);
        } else {
            m.BytesWritten = 0;
        }
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    ((WDI_MESSAGE_HEADER*)m.InformationBuffer)->Status = NDIS_STATUS_SUCCESS;
    m.BytesWritten = sizeof(WDI_MESSAGE_HEADER);
    if (length != 0 && data != NULL) MemoryCopy((PUCHAR)m.InformationBuffer + sizeof(WDI_MESSAGE_HEADER), data, length);
    m.BytesWritten += length;
    return NDIS_STATUS_SUCCESS;
}

// Maps ranges, not single values: 0 to 6 stay as they are, 7 to 10 all become 7, and from there
// the numbers shift, so 11 gives 10 and 12 gives 11. An unknown value such as 13 is traced and
// becomes 1, so a failure is not reported as 0.
ULONG WdiEventAssocStatusFromDot11(ULONG dot11Status) {
    switch (dot11Status) {
    case 0: case 1: case 2: case 3: case 4: case 5: case 6:
        return dot11Status;
    case 7: case 8: case 9: case 10:
        return 7;
    case 11:
        return 10;
    case 12:
        return 11;
    case 0x10000: case 0x1FFFF:
        return 13;
    case 0x20000: case 0x2FFFF:
        return 14;
    case 0x30000: case 0x3FFFF:
        return 15;
    default:
        DBG_WARN(DBG_COMP_WDI, "802.11 association status 0x%x has no WDI value", (unsigned)dot11Status);
        return 1;
    }
}

// ---- completion wrappers ----------------------------------------------------------------
void WdiEventIndicationDisconnectComplete(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    DBG_FUNC_ENTRY();
    // Cleared before the completion goes out, since the host may start its next task as soon as it
    // hears it. The range test protects the per-port array.
    if (port != NULL && port->PortNumber < WDI_MAX_PORT_NUMBER) adapter->Wdi.TaskCb.DisconnectWaiting[port->PortNumber] = 0;
    WdiEventCompletePendingTask(adapter, NDIS_STATUS_WDI_INDICATION_DISCONNECT_COMPLETE, NDIS_STATUS_SUCCESS);
    DBG_FUNC_EXIT(0);
}

void WdiEventIndicationSendActionComplete(PADAPTER_BLOCK adapter, PPORT_BLOCK port, NDIS_STATUS status) {
    KQ_UNUSED(port);
    DBG_FUNC_ENTRY();
    PWDI_TASK_CONTROL_BLOCK cb = &adapter->Wdi.TaskCb;
    // A cleared record has a zeroed header, so id 0 means there is no task to complete.
    if (cb->Header.TransactionId != 0) {
        NDIS_STATUS completion = cb->PendingOid == OID_WDI_TASK_SEND_RESPONSE_ACTION_FRAME
                                     ? NDIS_STATUS_WDI_INDICATION_SEND_RESPONSE_ACTION_FRAME_COMPLETE
                                     : NDIS_STATUS_WDI_INDICATION_SEND_REQUEST_ACTION_FRAME_COMPLETE;
        WdiEventCompletePendingTask(adapter, completion, status);
    }
    DBG_FUNC_EXIT(0);
}

void WdiP2pDiscoverComplete(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(port);
    DBG_FUNC_ENTRY();
    WdiEventCompletePendingTask(adapter, NDIS_STATUS_WDI_INDICATION_P2P_DISCOVERY_COMPLETE, NDIS_STATUS_SUCCESS);
    DBG_FUNC_EXIT(0);
}

void WdiScanComplete(PADAPTER_BLOCK adapter, PPORT_BLOCK port, NDIS_STATUS status) {
    KQ_UNUSED(port);
    DBG_FUNC_ENTRY();
    // Reset before the completion: once that is sent a new scan can be recorded, and a later reset
    // could wipe the port set for it.
    adapter->Wdi.CurrentScanPort = 0;
    WdiEventCompletePendingTask(adapter, NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE, status);
    DBG_FUNC_EXIT(0);
}

void WdiEventSetRadioState(PADAPTER_BLOCK adapter, ULONG portNumber, UCHAR complete) {
    DBG_FUNC_ENTRY();
    if (complete) {
        WdiEventCompletePendingTask(adapter, NDIS_STATUS_WDI_INDICATION_SET_RADIO_STATE_COMPLETE, NDIS_STATUS_SUCCESS);
    } else {
        WdiGeneratorRadioStatus(adapter, portNumber);
    }
    DBG_FUNC_EXIT(0);
}

// ---- connection indication wrappers ------------------------------------------------------------
void WdiEventIndicationDisassociation(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peer, ULONG reason) {
    DBG_FUNC_ENTRY();
    // Must come before the disconnect completion below. The generator puts the pending
    // disconnect's header on the disassociation, and completing the task empties that record.
    WdiGeneratorDisassociation(adapter, port, peer, reason);
    if (port != NULL && port->PortNumber < WDI_MAX_PORT_NUMBER &&
        adapter->Wdi.TaskCb.DisconnectWaiting[port->PortNumber] == 1) {
        WdiEventIndicationDisconnectComplete(adapter, port);
    }
    // A request for association parameters that was put off until the disassociation is sent now;
    // the flag is cleared first so that it goes out once.
    if (port != NULL && port->Wdi.Conn.DeferredAssocParams == 1) {
        port->Wdi.Conn.DeferredAssocParams = 0;
        WdiGeneratorAssociationParametersRequest(adapter, port, 159);
    }
    DBG_FUNC_EXIT(0);
}

void WdiEventIndicateLinkStateChange(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (port == NULL) return;
    // Scales by 1000, so a LinkSpeed of 54000000 is reported as 54000, and the same figure serves
    // for both directions.
    ULONG kbps = (ULONG)(port->Wdi.Conn.LinkSpeed / 1000u);
    WdiGeneratorLinkStateChange(adapter, port, port->CurrentBssid, kbps, kbps, port->Wdi.Conn.LastLinkQuality);
}

void WdiEventIndicateRoamingNeeded(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG reason) {
    if (port == NULL) return;
    // The host's roam task that answers this one is let through.
    port->Wdi.Conn.RoamAllowed = 1;
    WdiGeneratorRoamingNeeded(adapter, port, reason);
}

void WdiEventIndicationAssociationParametersRequest(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG kind) {
    WdiGeneratorAssociationParametersRequest(adapter, port, kind);
}

void WdiEventIndicationFTAssocParamsNeeded(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* bssid) {
    DBG_FUNC_ENTRY();
    WdiGeneratorFTAssocParamsNeeded(adapter, port, bssid);
    DBG_FUNC_EXIT(0);
}

void WdiEventIndicateMICFailure(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peer, ULONG keyIndex,
                                UCHAR isDefaultKey) {
    WdiGeneratorTKIPMICFailure(adapter, port, peer, keyIndex, isDefaultKey);
}

void WdiEventIndicateWowWakeReason(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG reason, const UCHAR* packet,
                                   ULONG packetLength, ULONG patternId) {
    if (adapter == NULL) return;
    DBG_FUNC_ENTRY();
    if (packet != NULL && packetLength != 0) DBGDumpHex("Wake Packet", packetLength, packet, FALSE);
    WdiGeneratorEventIndicateWakeReason(adapter, port, reason, packet, packetLength, patternId);
    // Comes after the generator, which copies from `packet`; the caller may have passed this very
    // array.
    MemoryZero(adapter->Wow.WakePacket, sizeof(adapter->Wow.WakePacket));
    adapter->Wow.WakePacketLength = 0;
    DBG_FUNC_EXIT(0);
}

// ---- Wi-Fi Direct send completion --------------------------------------------------------------
// The 32 bytes of a P2P public action frame up to its dialog token.
static const ULONG kP2pFrameHeader = 32;

void WdiEventIndicationP2PSendFrameComplete(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame,
                                            ULONG length, NTSTATUS status) {
    if (adapter == NULL || port == NULL || frame == NULL || length < kP2pFrameHeader) return;
    // 24 bytes of MAC header, then category, action, a three-byte OUI and the OUI type fill
    // offsets 0 to 29. The subtype is therefore at 30 and the dialog token at 31.
    const UCHAR subtype = frame[30];
    // {peer device address (address 1), dialog token}
    UCHAR result[7];
    MemoryCopy(result, frame + 4, 6);
    result[6] = frame[31];
    const UCHAR* ies = frame + kP2pFrameHeader;
    const ULONG ieLength = length - kP2pFrameHeader;
    // Subtypes 0, 3, 5 and 7 are the requests of the P2P exchanges. Subtype 2, the negotiation
    // confirm, is no response but is completed as one in the branch below.
    if (subtype == 0 || subtype == 3 || subtype == 5 || subtype == 7) {
        WdiGeneratorP2PSendRequestActionComplete(adapter, port, result, ies, ieLength, (NDIS_STATUS)status);
    } else if (subtype <= 8) {
        WdiGeneratorP2PSendResponseActionComplete(adapter, port, result, ies, ieLength, (NDIS_STATUS)status);
    }
}
