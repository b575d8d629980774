// OS service wrappers: named system threads and the adapter's four threads,
// timers, work items, event waits and delays.
#include "Common/KqBase.h"
#include "platform/ndiscommon/NdisCommonPlatform.h"

#include "Common/FwCmd.h"
#include "Common/InternalCmd.h"
#include "Common/mlme/Mlme.h"
#include "Common/p2p/P2pContext.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonControl.h"
#include "platform/ndiscommon/NdisCommonHif.h"
#include "platform/ndiscommon/NdisCommonMemory.h"

namespace {

// Callbacks and thread bodies do nothing into an adapter that is going away.
constexpr ULONG kAdapterGoingAway = ADAPTER_FLAG_HALTING | ADAPTER_FLAG_SURPRISE_REMOVED;
constexpr ULONG kStallStepUs = 50;

void CopyName(CHAR* to, ULONG capacity, const char* from) {
    ULONG i = 0;
    if (from != NULL) {
        for (; i + 1 < capacity && from[i] != '\0'; i++) to[i] = (CHAR)from[i];
    }
    for (; i < capacity; i++) to[i] = 0;
}

UCHAR ThreadState(const PLATFORM_THREAD* thread) { return ReadUCharAcquire(&thread->State); }
void SetThreadState(PPLATFORM_THREAD thread, UCHAR state) { WriteUCharRelease(&thread->State, state); }
// Moves the state from `from` to `to` only if no one changed it meanwhile
// (a stop may race with the thread's own start and end).
BOOLEAN SwapThreadState(PPLATFORM_THREAD thread, UCHAR from, UCHAR to) {
    return __atomic_compare_exchange_n(&thread->State, &from, to, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST) ? TRUE
                                                                                                             : FALSE;
}

BOOLEAN ThreadsHalted(const ADAPTER_BLOCK* adapter) { return ReadUCharAcquire(&adapter->HaltFlag) != 0; }

PADAPTER_BLOCK TimerAdapter(const PLATFORM_TIMER* timer) {
    return timer->Owner != NULL ? timer->Owner->Adapter : NULL;
}

// Kernel start routine of every platform thread; the context is the
// PLATFORM_THREAD record.
void KQ_API PlatformThreadEntry(PVOID context) {
    PPLATFORM_THREAD thread = (PPLATFORM_THREAD)context;
    PADAPTER_BLOCK adapter = thread != NULL ? (PADAPTER_BLOCK)thread->Context : NULL;
    if (thread == NULL || adapter == NULL || thread->Entry == NULL || AdapterFlagTest(adapter, kAdapterGoingAway)) {
        DBG_WARN(DBG_COMP_OS, "thread %s not run", thread != NULL ? (const char*)thread->Name : "?");
        if (thread != NULL) NdisSetEvent(&thread->ExitEvent);
        PsTerminateSystemThread(STATUS_SUCCESS);
        return;
    }
    KqSetCurrentThreadName((const char*)thread->Name);
    // A stop may come before the body starts: the state then stays as the
    // stop left it, and the body still runs once, sees the halt and only
    // gives back what its queue holds.
    BOOLEAN running = SwapThreadState(thread, PLATFORM_THREAD_IDLE, PLATFORM_THREAD_RUNNING);
    thread->Entry(thread->Context);
    if (running) SwapThreadState(thread, PLATFORM_THREAD_RUNNING, PLATFORM_THREAD_IDLE);
    NdisSetEvent(&thread->ExitEvent);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// NDIS timer function of every PLATFORM_TIMER; DISPATCH_LEVEL.
void KQ_API PlatformTimerCallback(PVOID systemSpecific1, PVOID context, PVOID systemSpecific2, PVOID systemSpecific3) {
    KQ_UNUSED(systemSpecific1);
    KQ_UNUSED(systemSpecific2);
    KQ_UNUSED(systemSpecific3);
    PPLATFORM_TIMER timer = (PPLATFORM_TIMER)context;
    if (timer == NULL) return;
    // A periodic timer stays armed between expiries: NDIS re-arms it, and
    // the armed byte is what lets PlatformCancelTimer stop it.
    if (!timer->Periodic) WriteUCharRelease(&timer->Armed, 0);
    PADAPTER_BLOCK adapter = TimerAdapter(timer);
    if (adapter == NULL || AdapterFlagTest(adapter, kAdapterGoingAway)) {
        DBG_WARN(DBG_COMP_OS, "timer %s dropped: adapter missing or going away", (const char*)timer->Name);
        return;
    }
    timer->Callback(NULL, timer->Owner, timer, NULL);
}

// NDIS I/O work-item function of every PLATFORM_WORK_ITEM; PASSIVE_LEVEL.
void KQ_API PlatformWorkItemCallback(PVOID context, NDIS_HANDLE workItem) {
    KQ_UNUSED(workItem);
    PPLATFORM_WORK_ITEM item = (PPLATFORM_WORK_ITEM)context;
    PADAPTER_BLOCK adapter = item->Owner != NULL ? *item->Owner : NULL;
    if (adapter != NULL && !AdapterFlagTest(adapter, kAdapterGoingAway)) {
        item->Routine(adapter);
        item->RunCount++;
    } else {
        DBG_WARN(DBG_COMP_OS, "work item dropped: adapter missing or going away");
    }
    NdisAcquireSpinLock(&item->Lock);
    if (item->State > 1) item->State--;
    NdisSetEvent(&item->DoneEvent);
    NdisReleaseSpinLock(&item->Lock);
}

}  // namespace

// ---- threads -------------------------------------------------------------------------

void PlatformInitThread(PADAPTER_BLOCK adapter, PVOID context, PPLATFORM_THREAD thread,
                        PPLATFORM_THREAD_ROUTINE entry, const char* name) {
    if (adapter == NULL || thread == NULL) {
        DBG_ERROR(DBG_COMP_OS, "no adapter or thread record for %s", name != NULL ? name : "?");
        return;
    }
    if (thread->InitCount != 0 && ThreadState(thread) != PLATFORM_THREAD_NOT_INITIALISED) {
        DBG_WARN(DBG_COMP_OS, "thread %s already initialised", (const char*)thread->Name);
        return;
    }
    thread->InitCount++;
    thread->Entry = entry;
    thread->Context = context;
    thread->ThreadHandle = NULL;
    thread->ThreadObject = NULL;
    NdisInitializeEvent(&thread->ExitEvent);
    NdisInitializeEvent(&thread->WakeEvent);
    CopyName(thread->Name, sizeof(thread->Name), name);
    SetThreadState(thread, PLATFORM_THREAD_IDLE);
}

NTSTATUS PlatformCreateThread(PADAPTER_BLOCK adapter, PPLATFORM_THREAD thread) {
    DBG_FUNC_ENTRY();
    // A record whose earlier thread is still referenced (not yet joined)
    // cannot take a second one.
    if (adapter == NULL || thread == NULL || ThreadState(thread) != PLATFORM_THREAD_IDLE ||
        thread->ThreadObject != NULL) {
        DBG_ERROR(DBG_COMP_OS, "thread %s cannot be created", thread != NULL ? (const char*)thread->Name : "?");
        DBG_FUNC_EXIT(STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE handle = NULL;
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, NULL, NULL, PlatformThreadEntry,
                                           thread);
    if (!NT_SUCCESS(status)) {
        DBG_ERROR(DBG_COMP_OS, "thread %s: creation failed 0x%08x", (const char*)thread->Name, (unsigned)status);
        DBG_FUNC_EXIT(status);
        return status;
    }
    thread->ThreadHandle = handle;
    PVOID object = NULL;
    status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, NULL, KernelMode, &object, NULL);
    if (NT_SUCCESS(status)) thread->ThreadObject = object;
    ZwClose(handle);
    thread->ThreadHandle = NULL;
    if (!NT_SUCCESS(status)) {
        DBG_ERROR(DBG_COMP_OS, "thread %s: no reference 0x%08x", (const char*)thread->Name, (unsigned)status);
    }
    DBG_FUNC_EXIT(STATUS_SUCCESS);
    return STATUS_SUCCESS;
}

void PlatformStopThread(PADAPTER_BLOCK adapter, PPLATFORM_THREAD thread) {
    KQ_UNUSED(adapter);
    if (thread == NULL || ThreadState(thread) == PLATFORM_THREAD_NOT_INITIALISED) {
        DBG_WARN(DBG_COMP_OS, "thread not initialised");
        return;
    }
    if (ThreadState(thread) == PLATFORM_THREAD_RUNNING) {
        NdisSetEvent(&thread->WakeEvent);
        NdisWaitEvent(&thread->ExitEvent, 0);
    }
    SetThreadState(thread, PLATFORM_THREAD_STOP_REQUESTED);
}

void PlatformWaitThreadTerminate(PADAPTER_BLOCK adapter, PPLATFORM_THREAD thread) {
    KQ_UNUSED(adapter);
    if (thread == NULL || ThreadState(thread) == PLATFORM_THREAD_NOT_INITIALISED) {
        DBG_WARN(DBG_COMP_OS, "thread not initialised");
        return;
    }
    SetThreadState(thread, PLATFORM_THREAD_NOT_INITIALISED);
    if (thread->ThreadObject != NULL) {
        KeWaitForSingleObject(thread->ThreadObject, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(thread->ThreadObject);
        thread->ThreadObject = NULL;
    }
}

NTSTATUS NdisCommonCreatePlatformThreads(PADAPTER_BLOCK adapter) {
    DBG_FUNC_ENTRY();
    if (adapter == NULL) {
        DBG_FUNC_EXIT(STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }
    struct ThreadRow {
        PPLATFORM_THREAD thread;
        PPLATFORM_THREAD_ROUTINE entry;
        const char* name;
    };
    const ThreadRow rows[] = {
        {&adapter->FwCmdThread, PlatformFWCmdThread, "PlatformFWCmdThread"},
        {&adapter->ControlCmdThread, PlatformControlCmdThread, "PlatformControlCmdThread"},
        {adapter->P2p != NULL ? &adapter->P2p->CmdThread : NULL, P2PCmdThread, "P2PCmdThread"},
        {&adapter->MlmeThread, MlmeThread, "MlmeThread"},
    };
    for (ULONG i = 0; i < KQ_ARRAY_SIZE(rows); i++) {
        PlatformInitThread(adapter, adapter, rows[i].thread, rows[i].entry, rows[i].name);
        if (!NT_SUCCESS(PlatformCreateThread(adapter, rows[i].thread))) {
            DBG_ERROR(DBG_COMP_OS, "%s not created; later threads skipped", rows[i].name);
            DBG_FUNC_EXIT(STATUS_UNSUCCESSFUL);
            return STATUS_UNSUCCESSFUL;
        }
    }
    NTSTATUS status = NdisCommonHifCreateThread(adapter->HifPci);
    if (!NT_SUCCESS(status)) DBG_WARN(DBG_COMP_OS, "bus thread hook 0x%08x", (unsigned)status);
    DBG_FUNC_EXIT(STATUS_SUCCESS);
    return STATUS_SUCCESS;
}

void NdisCommonTerminatePlatformThreads(PADAPTER_BLOCK adapter) {
    DBG_FUNC_ENTRY();
    if (adapter == NULL) return;
    // Written once, before any stop: every body reads it after each wake.
    WriteUCharRelease(&adapter->HaltFlag, 1);
    PPLATFORM_THREAD threads[] = {
        &adapter->FwCmdThread,
        &adapter->ControlCmdThread,
        &adapter->MlmeThread,
        adapter->P2p != NULL ? &adapter->P2p->CmdThread : NULL,
    };
    for (ULONG i = 0; i < KQ_ARRAY_SIZE(threads); i++) {
        if (threads[i] == NULL) continue;
        PlatformStopThread(adapter, threads[i]);
        PlatformWaitThreadTerminate(adapter, threads[i]);
    }
    NdisCommonHifExitThread(adapter->HifPci);
    DBG_FUNC_EXIT(STATUS_SUCCESS);
}

// Runs the internal control commands in queue order.  The queue is drained
// before each wait (so commands queued before the thread started are not
// stranded) and after each wake.  Once the threads are halted the remaining
// commands go back to the pool without running; a command that an enqueue
// racing with the halt appends afterwards is released with the pool.
void KQ_API PlatformControlCmdThread(PVOID context) {
    PADAPTER_BLOCK adapter = (PADAPTER_BLOCK)context;
    KeSetPriorityThread(KeGetCurrentThread(), PLATFORM_THREAD_PRIORITY);
    for (;;) {
        PINTERNAL_CMD cmd;
        while ((cmd = KqDequeueInternalCmd(&adapter->InternalCmd.ControlQueue)) != NULL) {
            if (!ThreadsHalted(adapter)) {
                PPORT_BLOCK port = cmd->PortNumber < KQ_MAX_PORTS ? adapter->Ports[cmd->PortNumber] : NULL;
                if (port != NULL) {
                    NdisCommonHifControlThreadHandler(port, cmd->Id, cmd->Data);
                } else {
                    DBG_WARN(DBG_COMP_CMD, "command 0x%08x dropped: no port %u", (unsigned)cmd->Id,
                             (unsigned)cmd->PortNumber);
                }
            } else {
                DBG_INFO(DBG_COMP_CMD, "command 0x%08x dropped: halting", (unsigned)cmd->Id);
            }
            KqReturnInternalCmdBuffer(adapter, cmd);
        }
        if (ThreadsHalted(adapter)) break;
        PlatformWaitEvent(&adapter->ControlCmdThread.WakeEvent, 0);
    }
}

void KQ_API PlatformFWCmdThread(PVOID context) {
    PADAPTER_BLOCK adapter = (PADAPTER_BLOCK)context;
    KeSetPriorityThread(KeGetCurrentThread(), PLATFORM_THREAD_PRIORITY);
    while (!ThreadsHalted(adapter)) {
        // A raised-IRQL command that is never answered ends on this wait's
        // time-out; with none waiting the thread sleeps until woken.
        ULONG timeoutMs = KqCmdExpireRaisedSlots(adapter);
        PlatformWaitEvent(&adapter->FwCmdThread.WakeEvent, timeoutMs);
        if (ThreadsHalted(adapter)) break;
        KqCmdDequeueFWCmd(adapter);
    }
}

// ---- timers --------------------------------------------------------------------------

NTSTATUS PlatformInitTimer(PPORT_BLOCK port, PPLATFORM_TIMER timer, PPLATFORM_TIMER_CALLBACK callback,
                           UCHAR periodic, const char* name) {
    if (port == NULL || port->Adapter == NULL || timer == NULL || callback == NULL) {
        DBG_ERROR(DBG_COMP_OS, "timer %s: missing port, adapter, record or callback", name != NULL ? name : "?");
        return STATUS_INVALID_PARAMETER;
    }
    if (timer->Allocated) {
        // Timers shared by all ports are created by the first port's call;
        // the later calls find them and keep them as they are.
        DBG_INFO(DBG_COMP_OS, "timer %s already allocated: kept", (const char*)timer->Name);
        return STATUS_SUCCESS;
    }
    timer->Periodic = periodic ? 1 : 0;
    WriteUCharRelease(&timer->Armed, 0);
    timer->Owner = port;
    timer->Callback = callback;
    timer->Freed = 0;
    CopyName(timer->Name, sizeof(timer->Name), name);

    NDIS_TIMER_CHARACTERISTICS chars;
    MemoryZero(&chars, sizeof(chars));
    chars.Header.Type = NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS;
    chars.Header.Revision = NDIS_TIMER_CHARACTERISTICS_REVISION_1;
    chars.Header.Size = sizeof(chars);
    chars.AllocationTag = KQ_TAG_TIMER;
    chars.TimerFunction = PlatformTimerCallback;
    chars.FunctionContext = timer;
    NDIS_STATUS status = NdisAllocateTimerObject(port->Adapter->MiniportAdapterHandle, &chars, &timer->TimerObject);
    if (status != NDIS_STATUS_SUCCESS) {
        DBG_ERROR(DBG_COMP_OS, "timer %s: allocation failed 0x%08x", (const char*)timer->Name, (unsigned)status);
        timer->TimerObject = NULL;
        timer->Allocated = 0;
        return status;
    }
    port->Adapter->TimerCount++;
    timer->Allocated = 1;
    return STATUS_SUCCESS;
}

void PlatformSetTimer(PPORT_BLOCK port, PPLATFORM_TIMER timer, ULONG milliseconds) {
    if (port == NULL || port->Adapter == NULL || timer == NULL) {
        DBG_ERROR(DBG_COMP_OS, "missing port, adapter or timer");
        return;
    }
    if (AdapterFlagTest(port->Adapter, kAdapterGoingAway)) return;
    if (timer->Freed || !timer->Allocated) {
        DBG_WARN(DBG_COMP_OS, "timer %s not allocated", (const char*)timer->Name);
        return;
    }
    (void)InterlockedExchange(&timer->PeriodMs, (LONG)milliseconds);
    WriteUCharRelease(&timer->Armed, 1);
    LARGE_INTEGER due;
    due.QuadPart = -(LONGLONG)milliseconds * 10000;
    NdisSetTimerObject(timer->TimerObject, due, timer->Periodic ? (LONG)milliseconds : 0, NULL);
}

// The NDIS timer is cancelled whenever it is allocated: the armed byte is a
// hint that may lag behind an expiry racing with a new arming, and asking
// NDIS to cancel a timer that is not queued is harmless.  `cancelled` is
// written when the timer was armed or really was queued.
void PlatformCancelTimer(PPLATFORM_TIMER timer, PBOOLEAN cancelled) {
    if (timer == NULL) {
        DBG_ERROR(DBG_COMP_OS, "no timer");
        return;
    }
    if (!timer->Allocated || timer->Freed) return;
    BOOLEAN wasArmed = ReadUCharAcquire(&timer->Armed);
    BOOLEAN wasQueued = NdisCancelTimerObject(timer->TimerObject);
    if (wasQueued) {
        WriteUCharRelease(&timer->Armed, 0);
    } else if (wasArmed) {
        DBG_VERBOSE(DBG_COMP_OS, "timer %s was not queued", (const char*)timer->Name);
    }
    if ((wasArmed || wasQueued) && cancelled != NULL) *cancelled = wasQueued;
}

// Passive level when a callback may still be running: the queued DPCs are
// flushed so that the record is not freed under a running callback (a
// periodic timer is still queued while its callback runs, so the flush does
// not depend on what the cancel found).
void PlatformFreeTimer(PPLATFORM_TIMER timer) {
    if (timer == NULL || timer->Freed) {
        DBG_WARN(DBG_COMP_OS, "no timer or already freed");
        return;
    }
    if (timer->TimerObject != NULL) {
        BOOLEAN wasQueued = NdisCancelTimerObject(timer->TimerObject);
        WriteUCharRelease(&timer->Armed, 0);
        if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
            KeFlushQueuedDpcs();
        } else if (!wasQueued) {
            DBG_WARN(DBG_COMP_OS, "timer %s freed at raised IRQL without a flush", (const char*)timer->Name);
        }
        NdisFreeTimerObject(timer->TimerObject);
        timer->TimerObject = NULL;
    }
    timer->Freed = 1;
    if (timer->Allocated) {
        timer->Allocated = 0;
        PADAPTER_BLOCK adapter = TimerAdapter(timer);
        if (adapter != NULL && adapter->TimerCount > 0) adapter->TimerCount--;
    }
}

// ---- work items ------------------------------------------------------------------------

BOOLEAN PlatformInitWorkItem(PADAPTER_BLOCK* owner, PPLATFORM_WORK_ITEM item, PPLATFORM_WORK_ROUTINE routine) {
    if (owner == NULL || *owner == NULL || item == NULL || routine == NULL) {
        DBG_ERROR(DBG_COMP_OS, "missing owner, item or routine");
        return FALSE;
    }
    MemoryZero(item, sizeof(*item));
    item->WorkItem = NdisAllocateIoWorkItem((*owner)->MiniportAdapterHandle);
    if (item->WorkItem == NULL) {
        DBG_ERROR(DBG_COMP_OS, "no NDIS I/O work item");
        return FALSE;
    }
    item->Routine = routine;
    item->Owner = owner;
    item->State = 1;
    NdisInitializeEvent(&item->DoneEvent);
    NdisSetEvent(&item->DoneEvent);
    NdisAllocateSpinLock(&item->Lock);
    return TRUE;
}

void PlatformFreeWorkItem(PPLATFORM_WORK_ITEM item) {
    if (item == NULL || item->WorkItem == NULL) return;
    NdisAcquireSpinLock(&item->Lock);
    item->Disabled = 1;
    NdisReleaseSpinLock(&item->Lock);
    NdisWaitEvent(&item->DoneEvent, 0);
    NdisFreeIoWorkItem(item->WorkItem);
    item->WorkItem = NULL;
    item->State = 0;
}

BOOLEAN PlatformQueueWorkItem(PPLATFORM_WORK_ITEM item) {
    if (item == NULL || item->Owner == NULL || *item->Owner == NULL) return FALSE;
    if (AdapterFlagTest(*item->Owner, kAdapterGoingAway)) return FALSE;
    BOOLEAN queued = FALSE;
    NdisAcquireSpinLock(&item->Lock);
    if (item->Disabled || item->State == 2) {
        queued = FALSE;
    } else if (item->State == 1) {
        item->State = 2;
        NdisResetEvent(&item->DoneEvent);
        NdisQueueIoWorkItem(item->WorkItem, PlatformWorkItemCallback, item);
        queued = TRUE;
    } else {
        DBG_WARN(DBG_COMP_OS, "work item in state %u", (unsigned)item->State);
    }
    NdisReleaseSpinLock(&item->Lock);
    return queued;
}

NTSTATUS NdisCommonQueuePortWorkItem(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PVOID request,
                                     PNDIS_IO_WORKITEM_FUNCTION routine) {
    KQ_UNUSED(adapter);
    if (port == NULL || port->IoWorkItem == NULL || routine == NULL) {
        DBG_ERROR(DBG_COMP_OS, "no port, work item or routine");
        return STATUS_UNSUCCESSFUL;
    }
    // Read by the WDI dispatcher of other requests without a lock.
    InterlockedExchangePointer(&port->PendingRequest, request);
    NdisQueueIoWorkItem(port->IoWorkItem, routine, port);
    return STATUS_SUCCESS;
}

// ---- events and delays ------------------------------------------------------------------

// At raised IRQL the wait cannot block: it busy-waits in steps, looking at
// the event between steps so that a set event is seen at once.
BOOLEAN PlatformWaitEvent(PNDIS_EVENT event, ULONG milliseconds) {
    if (event == NULL) return FALSE;
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        ULONGLONG remaining = (ULONGLONG)milliseconds * 1000;
        for (;;) {
            if (KeReadStateEvent(&event->Event) != 0) {
                NdisResetEvent(event);
                return TRUE;
            }
            if (remaining == 0) return FALSE;
            ULONG step = remaining < kStallStepUs ? (ULONG)remaining : kStallStepUs;
            KeStallExecutionProcessor(step);
            remaining -= step;
        }
    }
    BOOLEAN signalled = NdisWaitEvent(event, milliseconds);
    NdisResetEvent(event);
    return signalled;
}

void PlatformDelayMicroseconds(ULONG microseconds) {
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        for (ULONG i = 0; i < microseconds / kStallStepUs; i++) KeStallExecutionProcessor(kStallStepUs);
        if (microseconds % kStallStepUs != 0) KeStallExecutionProcessor(microseconds % kStallStepUs);
        return;
    }
    NdisMSleep(microseconds);
}
