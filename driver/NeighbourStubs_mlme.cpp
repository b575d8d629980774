// NEIGHBOUR STUBS (MLME work) -- delete on merge.
// Minimal working bodies of services that other components are building,
// so that the MLME core links and its tests run.  Nothing here is the real
// behaviour of its owner.
#include "Common/KqBase.h"
#include "NeighbourStubs_mlme.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPlatform.h"
#include "platform/ndis6/Ndis6Adapter.h"

MLME_STUB_RECORD g_MlmeStubRecord;

// ---- memory (owner: platform/ndiscommon/NdisCommonMemory) ------------------------
NTSTATUS AllocationMemoryWithMetaData(PADAPTER_BLOCK, PVOID* pointer, ULONG size, ULONG tag, const char*, ULONG) {
    *pointer = NdisAllocateMemoryWithTagPriority(NULL, size, tag, NormalPoolPriority);
    if (*pointer == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    MemoryZero(*pointer, size);
    return STATUS_SUCCESS;
}
void FreeMemoryWithMetaData(PVOID pointer, ULONG size) {
    if (pointer != NULL) {
        NdisFreeMemory(pointer, size, 0);
    }
}
PVOID MemoryCopy(PVOID destination, const VOID* source, ULONG length) {
    if (destination == NULL || source == NULL) return destination;
    PUCHAR d = (PUCHAR)destination;
    const UCHAR* s = (const UCHAR*)source;
    if (d < s) {
        for (ULONG i = 0; i < length; i++) d[i] = s[i];
    } else {
        for (ULONG i = length; i > 0; i--) d[i - 1] = s[i - 1];
    }
    return destination;
}
void MemoryZero(PVOID buffer, ULONG length) { MemoryFill(buffer, length, 0); }
void MemoryFill(PVOID buffer, ULONG length, UCHAR value) {
    if (buffer == NULL) return;
    volatile PUCHAR b = (PUCHAR)buffer;
    for (ULONG i = 0; i < length; i++) b[i] = value;
}
ULONG MemoryEqual(const VOID* a, const VOID* b, ULONG length) { return MemoryCompare(a, b, length) == 0 ? 1 : 0; }
ULONG MemoryCompare(const VOID* a, const VOID* b, ULONG length) {
    if (a == NULL || b == NULL) return (a == b) ? 0 : 1;
    const UCHAR* x = (const UCHAR*)a;
    const UCHAR* y = (const UCHAR*)b;
    for (ULONG i = 0; i < length; i++) {
        if (x[i] != y[i]) return x[i] > y[i] ? 1 : 2;
    }
    return 0;
}
void ReadWriteLockAcquireRead(PNDIS_RW_LOCK_EX lock, PLOCK_STATE_EX state) { NdisAcquireRWLockRead(lock, state, 0); }
void ReadWriteLockAcquireWrite(PNDIS_RW_LOCK_EX lock, PLOCK_STATE_EX state) { NdisAcquireRWLockWrite(lock, state, 0); }
void ReadWriteLockRelease(PNDIS_RW_LOCK_EX lock, PLOCK_STATE_EX state) { NdisReleaseRWLock(lock, state); }
void SpinLockAllocate(PNDIS_SPIN_LOCK lock) { NdisAllocateSpinLock(lock); }
void SpinLockFree(void) {}

// ---- timers, events, delays (owner: platform/ndiscommon/NdisCommonPlatform) --------
void PlatformInitTimer(PPORT_BLOCK port, PPLATFORM_TIMER timer, PPLATFORM_TIMER_CALLBACK callback, UCHAR periodic,
                       const char* name) {
    if (timer->Allocated) return;
    NDIS_TIMER_CHARACTERISTICS c;
    MemoryZero(&c, sizeof c);
    c.Header.Type = NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS;
    c.Header.Revision = NDIS_TIMER_CHARACTERISTICS_REVISION_1;
    c.Header.Size = sizeof c;
    c.AllocationTag = KQ_TAG_TIMER;
    c.TimerFunction = (PNDIS_TIMER_FUNCTION)callback;
    c.FunctionContext = port;
    if (NdisAllocateTimerObject(NULL, &c, &timer->TimerObject) != NDIS_STATUS_SUCCESS) return;
    timer->Allocated = 1;
    timer->Freed = 0;
    timer->Callback = callback;
    timer->Owner = port;
    timer->Periodic = periodic;
    ULONG i = 0;
    for (; name != NULL && name[i] != 0 && i + 1 < sizeof timer->Name; i++) timer->Name[i] = (CHAR)name[i];
    timer->Name[i] = 0;
}
void PlatformSetTimer(PPORT_BLOCK, PPLATFORM_TIMER timer, ULONG milliseconds) {
    if (!timer->Allocated) return;
    LARGE_INTEGER due;
    due.QuadPart = -(LONGLONG)milliseconds * 10000;
    timer->PeriodMs = milliseconds;
    timer->Armed = 1;
    NdisSetTimerObject(timer->TimerObject, due, timer->Periodic ? (LONG)milliseconds : 0, timer->Owner);
}
void PlatformCancelTimer(PPLATFORM_TIMER timer, PBOOLEAN cancelled) {
    BOOLEAN c = FALSE;
    if (timer->Allocated) c = NdisCancelTimerObject(timer->TimerObject);
    timer->Armed = 0;
    if (cancelled != NULL) *cancelled = c;
}
void PlatformFreeTimer(PPLATFORM_TIMER timer) {
    if (!timer->Allocated) return;
    NdisCancelTimerObject(timer->TimerObject);
    NdisFreeTimerObject(timer->TimerObject);
    timer->TimerObject = NULL;
    timer->Allocated = 0;
    timer->Armed = 0;
    timer->Freed = 1;
}
BOOLEAN PlatformWaitEvent(PNDIS_EVENT event, ULONG milliseconds) {
    BOOLEAN r = NdisWaitEvent(event, milliseconds);
    NdisResetEvent(event);
    return r;
}
void PlatformDelayMicroseconds(ULONG microseconds) {
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
        KeStallExecutionProcessor(microseconds);
    } else {
        NdisMSleep(microseconds);
    }
}

// ---- commands, indications, data path -------------------------------------------------
NTSTATUS KQEnqueueInternalCmd(PADAPTER_BLOCK, PPORT_BLOCK, ULONG id, const VOID* data, ULONG length) {
    ULONG n = g_MlmeStubRecord.InternalCmdCount++;
    if (n < STUB_CMD_MAX) {
        g_MlmeStubRecord.InternalCmdId[n] = id;
        g_MlmeStubRecord.InternalCmdByte[n] = (data != NULL && length > 0) ? *(const UCHAR*)data : 0;
    }
    return STATUS_SUCCESS;
}
NTSTATUS KqCmdSetBssInfo(PADAPTER_BLOCK, PPORT_BLOCK) {
    g_MlmeStubRecord.SetBssInfoCount++;
    return STATUS_SUCCESS;
}
void AsicUpdateProtect(PADAPTER_BLOCK, PPORT_BLOCK, const UCHAR*, UCHAR) { g_MlmeStubRecord.ProtectCount++; }
static void StubRecordHandUp(PVOID frame, UCHAR priority) {
    ULONG n = g_MlmeStubRecord.HandUpCount++;
    if (n < STUB_HANDUP_MAX) {
        g_MlmeStubRecord.HandUpFrame[n] = frame;
        g_MlmeStubRecord.HandUpPriority[n] = priority;
    }
}
void NdisCommonReportEthFrameToLLC(PADAPTER_BLOCK, PPORT_BLOCK, PVOID frame, ULONG, UCHAR priority) {
    StubRecordHandUp(frame, priority);
}
void NdisCommonReportAMSDUEthFrameToLLC(PADAPTER_BLOCK, PPORT_BLOCK, PVOID frame, ULONG, UCHAR priority) {
    StubRecordHandUp(frame, priority);
}
void WdiInjectDatapathFrame(PADAPTER_BLOCK, PPORT_BLOCK, UCHAR) {}
void WdiDeleteDatapathPeer(PADAPTER_BLOCK, PPORT_BLOCK, UCHAR) { g_MlmeStubRecord.DatapathPeerDeleted++; }
void PlatformIndicateResetAllStatus(PADAPTER_BLOCK, PPORT_BLOCK) { g_MlmeStubRecord.ResetAllStatusCount++; }
NTSTATUS MiniportMMRequest(PADAPTER_BLOCK, PPORT_BLOCK, PUCHAR, ULONG) {
    g_MlmeStubRecord.MgmtFramesSent++;
    return STATUS_SUCCESS;
}
