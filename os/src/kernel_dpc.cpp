// DPCs, NDIS timer objects and NDIS I/O work items.  One DPC thread runs
// DPCs and timer callbacks at DISPATCH_LEVEL; a small pool of worker threads
// runs work items at PASSIVE_LEVEL.  One DPC or timer callback runs at a
// time, machine-wide.  An interrupt's DPC runs on the DPC thread too, never
// on the thread that raised the interrupt: the chip model that raised it
// goes on beside the DPC, as a chip does beside the processor, and may post
// new work while the DPC polls for it.
#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "os/ndis.h"
#include "ossim/control.h"
#include "pool.h"
#include "sched.h"

namespace {

using namespace osimpl;

struct TimerObject {
    PNDIS_TIMER_FUNCTION function;
    PVOID context;
    ULONG tag;
    bool queued = false;
    int64_t due = 0;
    LONG periodMs = 0;
    int running = 0;
    bool freePending = false;
};

struct WorkItem {
    NDIS_HANDLE owner;
    PNDIS_IO_WORKITEM_FUNCTION routine = nullptr;
    PVOID context = nullptr;
    bool queued = false;
    bool running = false;
    bool freePending = false;
};

struct DpcState {
    bool started = false;
    KEVENT wake;          // synchronisation: something queued
    KEVENT idle;          // notification: queue empty and nothing running
    LIST_ENTRY queue;
    bool running = false;
    ThreadRec* runner = nullptr;     // the thread running a DPC or timer callback
    ThreadRec* thread = nullptr;
    // The DPC thread is blocked on `wake` until `sleepsUntil` (kNoDeadline:
    // until woken).  Otherwise it looks at the timers before it next blocks.
    bool sleeping = false;
    int64_t sleepsUntil = kNoDeadline;
    std::vector<TimerObject*> timers;   // every allocated timer
};

struct WorkState {
    bool started = false;
    KEVENT wake;          // synchronisation
    std::deque<WorkItem*> queue;
};

constexpr int kWorkers = 4;
constexpr ULONG kWorkItemTag = KQ_POOL_TAG('N', 'D', 'w', 'i');

DpcState& D() {
    static DpcState* d = new DpcState();
    return *d;
}
WorkState& W() {
    static WorkState* w = new WorkState();
    return *w;
}

void SetLocked(KEVENT* e) {
    __atomic_store_n(&e->Header.SignalState, 1, __ATOMIC_RELAXED);
    SignalLocked(&e->Header);
}

// Runs the DPC at the head of the queue on the calling thread.  Lock held
// (released while the routine runs).
void RunHeadDpcLocked(std::unique_lock<SchedMutex>& lk, ThreadRec* self) {
    DpcState& d = D();
    PLIST_ENTRY e = RemoveHeadList(&d.queue);
    PKDPC dpc = CONTAINING_RECORD(e, KDPC, DpcListEntry);
    dpc->Inserted = 0;
    d.running = true;
    d.runner = self;
    PVOID a1 = dpc->SystemArgument1, a2 = dpc->SystemArgument2;
    HoldWakes();
    lk.unlock();
    KIRQL old = self->irql;
    self->irql = DISPATCH_LEVEL;
    dpc->DeferredRoutine(dpc, dpc->DeferredContext, a1, a2);
    self->irql = old;
    lk.lock();
    ReleaseWakesLocked();
    d.running = false;
    d.runner = nullptr;
}

// The DPC thread's wait for work, until `deadline` (the earliest timer).
void SleepLocked(std::unique_lock<SchedMutex>& lk, ThreadRec* self, int64_t deadline) {
    DpcState& d = D();
    d.sleeping = true;
    d.sleepsUntil = deadline;
    BlockOnLocked(lk, self, &d.wake.Header, deadline, "DPC queue");
    d.sleeping = false;
}

void DpcThreadBody(void*) {
    DpcState& d = D();
    ThreadRec* self = Current();
    std::unique_lock<SchedMutex> lk(Lock());
    d.thread = self;
    for (;;) {
        int64_t now = NowLocked();
        int64_t next = kNoDeadline;
        TimerObject* due = nullptr;
        for (TimerObject* t : d.timers) {
            if (!t->queued) continue;
            if (t->due <= now && (due == nullptr || t->due < due->due)) due = t;
            if (t->due < next) next = t->due;
        }
        if (due != nullptr) {
            if (due->periodMs > 0) {
                due->due += (int64_t)due->periodMs * 10000;
            } else {
                due->queued = false;
            }
            due->running++;
            // A timer callback is a DPC: KeFlushQueuedDpcs waits for it too.
            d.running = true;
            d.runner = self;
            HoldWakes();
            lk.unlock();
            self->irql = DISPATCH_LEVEL;
            due->function(nullptr, due->context, nullptr, nullptr);
            self->irql = PASSIVE_LEVEL;
            lk.lock();
            ReleaseWakesLocked();
            d.running = false;
            d.runner = nullptr;
            due->running--;
            if (due->freePending && due->running == 0) {
                d.timers.erase(std::remove(d.timers.begin(), d.timers.end(), due), d.timers.end());
                delete due;
            }
            continue;
        }
        if (!IsListEmpty(&d.queue)) {
            RunHeadDpcLocked(lk, self);
            continue;
        }
        SetLocked(&d.idle);
        SleepLocked(lk, self, next);
    }
}

void EnsureDpcThreadLocked() {
    DpcState& d = D();
    if (d.started) return;
    d.started = true;
    KeInitializeEvent(&d.wake, SynchronizationEvent, FALSE);
    KeInitializeEvent(&d.idle, NotificationEvent, TRUE);
    InitializeListHead(&d.queue);
}

void EnsureDpcThread() {
    bool start = false;
    {
        std::lock_guard<SchedMutex> g(Lock());
        start = !D().started;
        EnsureDpcThreadLocked();
    }
    if (start) StartInternalThread("DpcThread", DpcThreadBody, nullptr);
}

void WorkerBody(void*) {
    WorkState& w = W();
    ThreadRec* self = Current();
    std::unique_lock<SchedMutex> lk(Lock());
    for (;;) {
        if (w.queue.empty()) {
            BlockOnLocked(lk, self, &w.wake.Header, kNoDeadline, "work-item queue");
            continue;
        }
        WorkItem* item = w.queue.front();
        w.queue.pop_front();
        if (!w.queue.empty()) SetLocked(&w.wake);
        item->queued = false;
        item->running = true;
        PNDIS_IO_WORKITEM_FUNCTION routine = item->routine;
        PVOID context = item->context;
        lk.unlock();
        routine(context, item);
        lk.lock();
        item->running = false;
        if (item->freePending) delete item;
    }
}

void EnsureWorkers() {
    bool start = false;
    {
        std::lock_guard<SchedMutex> g(Lock());
        if (!W().started) {
            W().started = true;
            KeInitializeEvent(&W().wake, SynchronizationEvent, FALSE);
            start = true;
        }
    }
    if (start) {
        for (int i = 0; i < kWorkers; i++) {
            std::string name = "NdisWorker" + std::to_string(i);
            StartInternalThread(name.c_str(), WorkerBody, nullptr);
        }
    }
}

}  // namespace

// ---- DPCs ---------------------------------------------------------------------------

extern "C" void KQ_API KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context) {
    dpc->DeferredRoutine = routine;
    dpc->DeferredContext = context;
    dpc->SystemArgument1 = dpc->SystemArgument2 = nullptr;
    InitializeListHead(&dpc->DpcListEntry);
    dpc->Inserted = 0;
}

static BOOLEAN InsertDpcLocked(PRKDPC dpc, PVOID arg1, PVOID arg2) {
    if (dpc->Inserted) return FALSE;
    dpc->Inserted = 1;
    dpc->SystemArgument1 = arg1;
    dpc->SystemArgument2 = arg2;
    InsertTailList(&D().queue, &dpc->DpcListEntry);
    __atomic_store_n(&D().idle.Header.SignalState, 0, __ATOMIC_RELAXED);
    return TRUE;
}

extern "C" BOOLEAN KQ_API KeInsertQueueDpc(PRKDPC dpc, PVOID arg1, PVOID arg2) {
    EnsureDpcThread();
    std::lock_guard<SchedMutex> g(Lock());
    if (!InsertDpcLocked(dpc, arg1, arg2)) return FALSE;
    SetLocked(&D().wake);
    return TRUE;
}

namespace osimpl {

void QueueInterruptDpc(PRKDPC dpc) {
    EnsureDpcThread();
    std::lock_guard<SchedMutex> g(Lock());
    if (InsertDpcLocked(dpc, nullptr, nullptr)) SetLocked(&D().wake);
}

}  // namespace osimpl

extern "C" BOOLEAN KQ_API KeRemoveQueueDpc(PRKDPC dpc) {
    std::lock_guard<SchedMutex> g(Lock());
    if (!dpc->Inserted) return FALSE;
    RemoveEntryList(&dpc->DpcListEntry);
    dpc->Inserted = 0;
    return TRUE;
}

extern "C" void KQ_API KeFlushQueuedDpcs(void) {
    ThreadRec* self = Current();
    std::unique_lock<SchedMutex> lk(Lock());
    DpcState& d = D();
    if (!d.started || d.thread == self || d.runner == self) return;
    while (!IsListEmpty(&d.queue) || d.running) {
        __atomic_store_n(&d.idle.Header.SignalState, 0, __ATOMIC_RELAXED);
        BlockOnLocked(lk, self, &d.idle.Header, kNoDeadline, "KeFlushQueuedDpcs");
    }
}

// ---- NDIS timer objects --------------------------------------------------------------

extern "C" NDIS_STATUS KQ_API NdisAllocateTimerObject(NDIS_HANDLE, PNDIS_TIMER_CHARACTERISTICS c,
                                                      PNDIS_HANDLE timerObject) {
    if (c == nullptr || timerObject == nullptr || c->TimerFunction == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
    EnsureDpcThread();
    auto* t = new TimerObject{c->TimerFunction, c->FunctionContext, c->AllocationTag};
    if (!ospool::Track(t, sizeof(TimerObject), c->AllocationTag, "NdisAllocateTimerObject")) {
        delete t;
        return NDIS_STATUS_RESOURCES;
    }
    std::lock_guard<SchedMutex> g(Lock());
    D().timers.push_back(t);
    *timerObject = t;
    return NDIS_STATUS_SUCCESS;
}

extern "C" BOOLEAN KQ_API NdisSetTimerObject(NDIS_HANDLE timerObject, LARGE_INTEGER dueTime,
                                             LONG millisecondsPeriod, PVOID functionContext) {
    auto* t = (TimerObject*)timerObject;
    std::lock_guard<SchedMutex> g(Lock());
    BOOLEAN was = t->queued ? TRUE : FALSE;
    t->due = DeadlineFromTimeout(&dueTime);
    t->periodMs = millisecondsPeriod;
    if (functionContext != nullptr) t->context = functionContext;
    t->queued = true;
    // A timer table insert: the DPC thread is woken only when it sleeps
    // towards a later time than this timer's (awake, it finds the timer
    // before it blocks again; a later timer it finds when it wakes).
    DpcState& d = D();
    if (d.sleeping && t->due < d.sleepsUntil) SetLocked(&d.wake);
    return was;
}

extern "C" BOOLEAN KQ_API NdisCancelTimerObject(NDIS_HANDLE timerObject) {
    auto* t = (TimerObject*)timerObject;
    std::lock_guard<SchedMutex> g(Lock());
    BOOLEAN was = t->queued ? TRUE : FALSE;
    t->queued = false;
    return was;
}

namespace ossim {
std::vector<ArmedTimer> ArmedTimers() {
    std::vector<ArmedTimer> out;
    std::lock_guard<SchedMutex> g(Lock());
    for (const TimerObject* t : D().timers) {
        if (t->queued && !t->freePending) out.push_back({t->tag, (const void*)t->function, (int32_t)t->periodMs});
    }
    return out;
}
}  // namespace ossim

extern "C" void KQ_API NdisFreeTimerObject(NDIS_HANDLE timerObject) {
    auto* t = (TimerObject*)timerObject;
    ospool::Untrack(t, t->tag);
    std::lock_guard<SchedMutex> g(Lock());
    t->queued = false;
    // A callback still running finishes on the record; the DPC thread
    // deletes it afterwards.
    if (t->running > 0) {
        t->freePending = true;
        return;
    }
    auto& v = D().timers;
    v.erase(std::remove(v.begin(), v.end(), t), v.end());
    delete t;
}

// ---- NDIS I/O work items --------------------------------------------------------------------

extern "C" NDIS_HANDLE KQ_API NdisAllocateIoWorkItem(NDIS_HANDLE handle) {
    EnsureWorkers();
    auto* item = new WorkItem{handle};
    if (!ospool::Track(item, sizeof(WorkItem), kWorkItemTag, "NdisAllocateIoWorkItem")) {
        delete item;
        return nullptr;
    }
    return item;
}

extern "C" void KQ_API NdisQueueIoWorkItem(NDIS_HANDLE workItem, PNDIS_IO_WORKITEM_FUNCTION routine, PVOID context) {
    auto* item = (WorkItem*)workItem;
    std::lock_guard<SchedMutex> g(Lock());
    if (item->queued) {
        VerifierReport("workitem", "NdisQueueIoWorkItem on an item that is already queued");
        return;
    }
    item->routine = routine;
    item->context = context;
    item->queued = true;
    W().queue.push_back(item);
    SetLocked(&W().wake);
}

extern "C" void KQ_API NdisFreeIoWorkItem(NDIS_HANDLE workItem) {
    auto* item = (WorkItem*)workItem;
    {
        std::lock_guard<SchedMutex> g(Lock());
        if (item->queued) {
            VerifierReport("workitem", "NdisFreeIoWorkItem on a queued item");
            auto& q = W().queue;
            q.erase(std::remove(q.begin(), q.end(), item), q.end());
            item->queued = false;
        }
    }
    ospool::Untrack(item, kWorkItemTag);
    std::lock_guard<SchedMutex> g(Lock());
    if (item->running) {
        item->freePending = true;
        return;
    }
    delete item;
}
