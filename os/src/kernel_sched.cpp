// The simulated machine's scheduler, clock, threads, events and waits.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <thread>

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "acpi_wmi_internal.h"
#include "sched.h"
#include "config_internal.h"

namespace osimpl {
namespace {

struct Machine {
    SchedMutex lock;
    std::vector<ThreadRec*> threads;    // participating, not yet exited
    int runnable = 0;
    int foregroundThreads = 0;          // neither internal nor background
    int nonInternalThreads = 0;
    // Blocked threads with a deadline, earliest first; those of them that
    // are not background work.
    std::vector<ThreadRec*> heap;
    int dueForeground = 0;
    std::atomic<int64_t> now{0};        // virtual interrupt time
    std::atomic<ossim::ClockMode> mode{ossim::ClockMode::Virtual};
    std::atomic<int64_t> realStartNs{0};   // steady clock at the real-time start
    uint64_t nextId = 1;
    std::string lastDeadlock;
    // Counters (ossim::GetSchedulerStats).
    std::atomic<uint64_t> blocks{0}, handoffs{0}, clockSteps{0};
};

// Never destroyed: detached threads may still be blocked at process exit.
// Inline: every clock read and wait asks for it.
[[gnu::always_inline]] inline Machine& M() {
    static Machine* m = new Machine();
    return *m;
}

int64_t SteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}


// ---- thread classes --------------------------------------------------------------

void CountLocked(ThreadRec* t, int delta) {
    if (!t->internal) M().nonInternalThreads += delta;
    if (!t->internal && !t->background) M().foregroundThreads += delta;
}

void RemoveThreadLocked(ThreadRec* t) {
    auto& v = M().threads;
    v.erase(std::remove(v.begin(), v.end(), t), v.end());
    CountLocked(t, -1);
}

void SettleWakesLocked(ThreadRec* t);

// Unregisters a lazily registered thread when it ends.
struct LazyRegistration {
    ThreadRec* rec = nullptr;
    ~LazyRegistration() {
        if (rec == nullptr) return;
        std::unique_lock<SchedMutex> lk(M().lock);
        RemoveThreadLocked(rec);
        if (!rec->blocked) M().runnable--;
        rec->exited = true;
        // Lazily registered records are never referenced by handle: leak-free
        // only when nobody waits on them, which nobody can.
        SettleWakesLocked(rec);
        delete rec;
    }
};
thread_local LazyRegistration tLazy;

// ---- the deadline heap -----------------------------------------------------------------

bool Earlier(const ThreadRec* a, const ThreadRec* b) { return a->deadline < b->deadline; }

void HeapSet(size_t i, ThreadRec* t) {
    M().heap[i] = t;
    t->heapIndex = i;
}

void HeapUp(size_t i) {
    auto& h = M().heap;
    ThreadRec* t = h[i];
    while (i > 0) {
        size_t parent = (i - 1) / 2;
        if (!Earlier(t, h[parent])) break;
        HeapSet(i, h[parent]);
        i = parent;
    }
    HeapSet(i, t);
}

void HeapDown(size_t i) {
    auto& h = M().heap;
    ThreadRec* t = h[i];
    for (;;) {
        size_t child = 2 * i + 1;
        if (child >= h.size()) break;
        if (child + 1 < h.size() && Earlier(h[child + 1], h[child])) child++;
        if (!Earlier(h[child], t)) break;
        HeapSet(i, h[child]);
        i = child;
    }
    HeapSet(i, t);
}

void HeapInsertLocked(ThreadRec* t) {
    Machine& m = M();
    t->heapForeground = !t->background;
    if (t->heapForeground) m.dueForeground++;
    m.heap.push_back(t);
    HeapUp(m.heap.size() - 1);
}

void HeapRemoveLocked(ThreadRec* t) {
    Machine& m = M();
    size_t i = t->heapIndex;
    if (i == kNotInHeap) return;
    if (t->heapForeground) m.dueForeground--;
    t->heapIndex = kNotInHeap;
    ThreadRec* last = m.heap.back();
    m.heap.pop_back();
    if (last == t) return;
    HeapSet(i, last);
    if (i > 0 && Earlier(last, m.heap[(i - 1) / 2])) {
        HeapUp(i);
    } else {
        HeapDown(i);
    }
}

// ---- wait lists ------------------------------------------------------------------------

WaitBlock*& Head(DISPATCHER_HEADER* o) { return *reinterpret_cast<WaitBlock**>(&o->WaitListHead); }
WaitBlock*& Tail(DISPATCHER_HEADER* o) { return *reinterpret_cast<WaitBlock**>(&o->WaitListTail); }

void LinkLocked(WaitBlock* b) {
    DISPATCHER_HEADER* o = b->object;
    b->next = nullptr;
    b->prev = Tail(o);
    if (b->prev != nullptr) {
        b->prev->next = b;
    } else {
        Head(o) = b;
    }
    Tail(o) = b;
}

// Leaves b->next as it was: a signal walking the list steps over it.
void UnlinkLocked(WaitBlock* b) {
    DISPATCHER_HEADER* o = b->object;
    if (b->prev != nullptr) {
        b->prev->next = b->next;
    } else {
        Head(o) = b->next;
    }
    if (b->next != nullptr) {
        b->next->prev = b->prev;
    } else {
        Tail(o) = b->prev;
    }
}

// ---- blocking and waking -------------------------------------------------------------

// How long a thread with quick waits looks for its wake before it sleeps
// (none on one processor): long enough for a command's answer or the next
// frame from a thread running beside it, short against the cost of the
// sleep and wake it saves, so that a wait that is not quick burns little.
constexpr int64_t kSpinNs = 20000;

long Futex(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* timeout) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, timeout, nullptr, 0);
}

bool Satisfied(ThreadRec* t, NTSTATUS* result) {
    WaitBlock* blocks = t->waitBlocks;
    ULONG n = t->waitCount;
    if (t->waitType == WaitAny) {
        for (ULONG i = 0; i < n; i++) {
            DISPATCHER_HEADER* o = blocks[i].object;
            if (o->SignalState > 0) {
                if (o->Type == KQ_OBJECT_SYNCHRONIZATION_EVENT) __atomic_store_n(&o->SignalState, 0, __ATOMIC_RELAXED);
                *result = (NTSTATUS)i;
                return true;
            }
        }
        return false;
    }
    for (ULONG i = 0; i < n; i++) {
        if (blocks[i].object->SignalState <= 0) return false;
    }
    for (ULONG i = 0; i < n; i++) {
        DISPATCHER_HEADER* o = blocks[i].object;
        if (o->Type == KQ_OBJECT_SYNCHRONIZATION_EVENT) __atomic_store_n(&o->SignalState, 0, __ATOMIC_RELAXED);
    }
    *result = STATUS_SUCCESS;
    return true;
}

// Kernel wakes owed by this thread, made when it releases the lock.
constexpr int kMaxDeferredWakes = 32;
thread_local ThreadRec* tDeferred[kMaxDeferredWakes];
thread_local int tDeferredCount = 0;

// Before a record is freed: no wake of it may still be on its way.
void SettleWakesLocked(ThreadRec* t) {
    for (int i = 0; i < tDeferredCount; i++) {
        if (tDeferred[i] != t) continue;
        Futex(&t->wakeWord, FUTEX_WAKE_PRIVATE, 1, nullptr);
        t->wakesInFlight.fetch_sub(1, std::memory_order_release);
        tDeferred[i] = tDeferred[--tDeferredCount];
        i--;
    }
    while (t->wakesInFlight.load(std::memory_order_acquire) != 0) CpuRelax();
}

// Wakes made while this thread runs a DPC or timer callback: the woken
// threads are runnable at once, but they resume only when the routine has
// returned, so that a thread woken for the first of two things a DPC does
// does not run, find the second not done yet and block again.
constexpr int kMaxHeldWakes = 32;
thread_local ThreadRec* tHeld[kMaxHeldWakes];
thread_local int tHeldCount = 0;
thread_local int tHoldDepth = 0;

// Lets the thread resume (it may be looking for its wake, or asleep in the
// kernel: then it is woken once the lock is released, the record kept alive
// until then).
void ResumeLocked(ThreadRec* t) {
    t->resumedAtNs = SteadyNs();
    if (t->wakeWord.exchange(1, std::memory_order_release) != 2) return;   // still looking for its wake
    if (tDeferredCount == kMaxDeferredWakes) {
        Futex(&t->wakeWord, FUTEX_WAKE_PRIVATE, 1, nullptr);
        return;
    }
    t->wakesInFlight.fetch_add(1, std::memory_order_relaxed);
    tDeferred[tDeferredCount++] = t;
}

// Makes a blocked thread runnable.
void WakeLocked(ThreadRec* t, NTSTATUS status) {
    Machine& m = M();
    t->blocked = false;
    t->wakeStatus = status;
    for (ULONG i = 0; i < t->waitCount; i++) UnlinkLocked(&t->waitBlocks[i]);
    t->waitCount = 0;
    HeapRemoveLocked(t);
    m.runnable++;
    if (t != tCurrent) m.handoffs.fetch_add(1, std::memory_order_relaxed);
    if (tHoldDepth > 0 && t != tCurrent && tHeldCount < kMaxHeldWakes) {
        tHeld[tHeldCount++] = t;
        return;
    }
    ResumeLocked(t);
}

// Wakes every blocked thread whose deadline has come.
void WakeDueLocked() {
    Machine& m = M();
    int64_t now = m.now.load(std::memory_order_relaxed);
    while (!m.heap.empty() && m.heap[0]->deadline <= now) WakeLocked(m.heap[0], STATUS_TIMEOUT);
}

std::string DescribeThreadsLocked() {
    std::ostringstream os;
    for (ThreadRec* t : M().threads) {
        os << "  thread \"" << t->name << "\" (id " << t->id << "): ";
        if (!t->blocked) {
            os << "running\n";
            continue;
        }
        os << "blocked in " << t->waitWhat << " on " << t->waitCount << " object(s)";
        if (t->deadline != kNoDeadline) os << " until " << t->deadline;
        os << "\n";
    }
    return os.str();
}

// Every participating thread is blocked: jump to the earliest deadline, or
// report a deadlock.
void AdvanceLocked() {
    Machine& m = M();
    while (m.runnable == 0) {
        // Beacons and other periodic simulation work always have a next due
        // time; when they are all that is due while driver, host or chip
        // threads wait, nothing will ever wake the rest of the machine, so
        // that is a deadlock too.
        if (!m.heap.empty() && !(m.foregroundThreads > 0 && m.dueForeground == 0)) {
            int64_t earliest = m.heap[0]->deadline;
            if (earliest > m.now.load(std::memory_order_relaxed)) m.now.store(earliest, std::memory_order_release);
            m.clockSteps.fetch_add(1, std::memory_order_relaxed);
            WakeDueLocked();
            continue;
        }
        // Only os/'s own DPC and worker threads left (the host thread has
        // ended, e.g. at process exit): the machine is idle, not deadlocked.
        if (m.nonInternalThreads == 0) return;
        std::string report = "every thread is blocked and nothing is due:\n" + DescribeThreadsLocked();
        m.lastDeadlock = report;
        bool hostWoken = false;
        for (ThreadRec* t : m.threads) {
            if (t->blocked && t->host) {
                WakeLocked(t, STATUS_POSSIBLE_DEADLOCK);
                hostWoken = true;
            }
        }
        VerifierReport("deadlock", report);
        if (!hostWoken) {
            std::fprintf(stderr, "os: deadlock\n%s", report.c_str());
            std::fflush(stderr);
            std::abort();
        }
    }
}

ThreadRec* NewRecLocked(const char* name) {
    auto* t = new ThreadRec();
    t->Header.Type = KQ_OBJECT_THREAD;
    t->Header.SignalState = 0;
    t->id = M().nextId++;
    t->name = name ? name : "system";
    M().threads.push_back(t);
    CountLocked(t, +1);
    M().runnable++;
    return t;
}

void ReleaseRefLocked(ThreadRec* t) {
    if (--t->refs != 0) return;
    SettleWakesLocked(t);
    delete t;
}

struct StartPack {
    ThreadRec* rec;
    void (*body)(void*);
    void* arg;
};

void ThreadMain(StartPack pack) {
    ThreadRec* t = pack.rec;
    tCurrent = t;
    {
        char shortName[16];   // the kernel keeps 15 characters
        std::snprintf(shortName, sizeof shortName, "%s", t->name.c_str());
        pthread_setname_np(pthread_self(), shortName);
    }
    pack.body(pack.arg);
    std::unique_lock<SchedMutex> lk(M().lock);
    RemoveThreadLocked(t);
    M().runnable--;
    t->exited = true;
    t->Header.SignalState = 1;
    SignalLocked(&t->Header);
    if (M().mode == ossim::ClockMode::Virtual && M().runnable == 0 && !M().threads.empty()) AdvanceLocked();
    tCurrent = nullptr;
    ReleaseRefLocked(t);   // the running reference
}

void StartThreadLocked(ThreadRec* t, void (*body)(void*), void* arg) {
    t->refs++;   // the running reference
    std::thread(ThreadMain, StartPack{t, body, arg}).detach();
}

}  // namespace

SchedMutex& Lock() { return M().lock; }

namespace {
// Whether this process may run on more than one CPU: -1 not asked yet
// (RunOnOneCpu sets it when it pins the process).
std::atomic<int> gSeveralCpus{-1};
}  // namespace

bool SeveralCpus() {
    int several = gSeveralCpus.load(std::memory_order_relaxed);
    if (several < 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        several = (sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) > 1) ? 1 : 0;
        gSeveralCpus.store(several, std::memory_order_relaxed);
    }
    return several != 0;
}

void SchedMutex::unlock() {
    int n = tDeferredCount;
    ThreadRec* wakes[kMaxDeferredWakes];
    for (int i = 0; i < n; i++) wakes[i] = tDeferred[i];
    tDeferredCount = 0;
    m_.unlock();
    for (int i = 0; i < n; i++) {
        Futex(&wakes[i]->wakeWord, FUTEX_WAKE_PRIVATE, 1, nullptr);
        wakes[i]->wakesInFlight.fetch_sub(1, std::memory_order_release);
    }
}

constinit thread_local ThreadRec* tCurrent = nullptr;

// A thread the machine did not start is registered on its first call.
__attribute__((noinline)) ThreadRec* RegisterHostThread() {
    std::lock_guard<SchedMutex> g(M().lock);
    ThreadRec* t = NewRecLocked("host");
    t->refs = 1;
    tCurrent = t;
    tLazy.rec = t;
    return t;
}

const char* CurrentThreadName() { return Current()->name.c_str(); }

int64_t NowLocked() {
    Machine& m = M();
    if (m.mode.load(std::memory_order_relaxed) == ossim::ClockMode::Virtual) {
        return m.now.load(std::memory_order_acquire);
    }
    return (SteadyNs() - m.realStartNs.load(std::memory_order_relaxed)) / 100;
}

NTSTATUS BlockLocked(std::unique_lock<SchedMutex>& lk, ThreadRec* self, DISPATCHER_HEADER* const* objects,
                     ULONG count, WAIT_TYPE type, int64_t deadline, const char* what) {
    Machine& m = M();
    if (count > MAXIMUM_WAIT_OBJECTS) count = MAXIMUM_WAIT_OBJECTS;
    for (ULONG i = 0; i < count; i++) {
        self->waitBlocks[i].thread = self;
        self->waitBlocks[i].object = objects[i];
    }
    self->waitCount = count;
    self->waitType = type;
    NTSTATUS result;
    if (count != 0 && Satisfied(self, &result)) {
        self->waitCount = 0;
        return result;
    }
    if (deadline <= NowLocked()) {
        self->waitCount = 0;
        return STATUS_TIMEOUT;
    }
    for (ULONG i = 0; i < count; i++) LinkLocked(&self->waitBlocks[i]);
    self->blocked = true;
    self->deadline = deadline;
    self->waitWhat = what;
    self->wakeWord.store(0, std::memory_order_relaxed);
    if (deadline != kNoDeadline) HeapInsertLocked(self);
    m.runnable--;
    m.blocks.fetch_add(1, std::memory_order_relaxed);
    bool virtualClock = m.mode.load(std::memory_order_relaxed) == ossim::ClockMode::Virtual;
    if (virtualClock && m.runnable == 0) AdvanceLocked();
    if (self->wakeWord.load(std::memory_order_acquire) != 1) {
        lk.unlock();
        // A thread whose waits end quickly (a command's answer, the next
        // frame) looks for its wake a little while before it sleeps in the
        // kernel: the waker then needs no system call and the wakee no
        // reschedule.  Threads that wait long (idle workers) go to sleep at once.
        int64_t spinStart = SteadyNs();
        if (self->quickWaits > 0 && SeveralCpus()) {
            do {
                for (int i = 0; i < 64 && self->wakeWord.load(std::memory_order_acquire) != 1; i++) CpuRelax();
            } while (self->wakeWord.load(std::memory_order_acquire) != 1 && SteadyNs() - spinStart < kSpinNs);
        }
        for (;;) {
            uint32_t expected = 0;
            if (!self->wakeWord.compare_exchange_strong(expected, 2, std::memory_order_acquire) && expected == 1) break;
            timespec rel{}, *timeout = nullptr;
            if (!virtualClock && deadline != kNoDeadline) {
                int64_t left = (deadline - NowLocked()) * 100;
                if (left <= 0) {
                    lk.lock();
                    if (self->wakeWord.load(std::memory_order_acquire) != 1) WakeLocked(self, STATUS_TIMEOUT);
                    lk.unlock();
                    continue;
                }
                rel.tv_sec = left / 1000000000;
                rel.tv_nsec = left % 1000000000;
                timeout = &rel;
            }
            Futex(&self->wakeWord, FUTEX_WAIT_PRIVATE, 2, timeout);
        }
        // Would looking for the wake have caught it?  (Timed by when the wake
        // was given, not by when this thread got to run again.)
        bool quick = self->resumedAtNs - spinStart < kSpinNs;
        if (quick && self->quickWaits < 4) self->quickWaits++;
        if (!quick && self->quickWaits > 0) self->quickWaits--;
        // The waker may still be in its locked section: try for the lock a
        // little before sleeping on it.
        for (int i = 0; SeveralCpus() && i < 256 && !lk.try_lock(); i++) CpuRelax();
        if (!lk.owns_lock()) lk.lock();
    }
    self->deadline = kNoDeadline;
    return self->wakeStatus;
}

void SignalLocked(DISPATCHER_HEADER* object) {
    WaitBlock* b = Head(object);
    while (b != nullptr && object->SignalState > 0) {
        WaitBlock* next = b->next;
        ThreadRec* t = b->thread;
        NTSTATUS result;
        if (Satisfied(t, &result)) {
            WakeLocked(t, result);
            // The thread's other blocks on this object (it may name an object
            // twice) sit right behind this one and left the list with it.
            while (next != nullptr && next->thread == t) next = next->next;
        }
        b = next;
    }
}

int64_t DeadlineFromTimeout(const LARGE_INTEGER* timeout) {
    if (timeout == nullptr) return kNoDeadline;
    int64_t now = NowLocked();
    if (timeout->QuadPart <= 0) {
        int64_t rel = -timeout->QuadPart;
        return rel > kNoDeadline - now ? kNoDeadline - 1 : now + rel;
    }
    return timeout->QuadPart - kSystemTimeBase;
}

void StallLocked(int64_t duration) {
    Machine& m = M();
    if (m.mode != ossim::ClockMode::Virtual) return;
    m.now.store(m.now.load(std::memory_order_relaxed) + duration, std::memory_order_release);
    WakeDueLocked();
}

void AcquireLockWord(ULONG_PTR* word, ThreadRec* self) {
    auto take = [word, self] {
        ULONG_PTR expected = 0;
        return __atomic_compare_exchange_n(word, &expected, (ULONG_PTR)self, false, __ATOMIC_ACQUIRE,
                                           __ATOMIC_RELAXED);
    };
    for (int i = 0; i < 64; i++) {
        if (take()) return;
        CpuRelax();
    }
    WaitForLock(self, LockWaitKind::Word, word, take);
}

void HoldWakes() { tHoldDepth++; }

void ReleaseWakesLocked() {
    if (--tHoldDepth > 0) return;
    for (int i = 0; i < tHeldCount; i++) ResumeLocked(tHeld[i]);
    tHeldCount = 0;
}

void SetBackgroundLocked(ThreadRec* t, bool background) {
    CountLocked(t, -1);
    t->background = background;
    CountLocked(t, +1);
}

void StartInternalThread(const char* name, void (*body)(void*), void* arg) {
    std::lock_guard<SchedMutex> g(M().lock);
    ThreadRec* t = NewRecLocked(name);
    CountLocked(t, -1);
    t->internal = true;
    CountLocked(t, +1);
    t->refs = 0;
    StartThreadLocked(t, body, arg);
}

}  // namespace osimpl

using namespace osimpl;

// ---- IRQL ---------------------------------------------------------------------

extern "C" KIRQL KQ_API KeGetCurrentIrql(void) { return Current()->irql; }

void osimpl::ReportRaiseToLower(ThreadRec* t) { VerifierReport("irql", "KeRaiseIrql to a lower level in thread " + t->name); }

void osimpl::ReportLowerToHigher(ThreadRec* t) { VerifierReport("irql", "KeLowerIrql to a higher level in thread " + t->name); }

void osimpl::ReportLowIrqlAcquire(ThreadRec* t) {
    VerifierReport("irql", "KeAcquireSpinLockAtDpcLevel below DISPATCH_LEVEL in thread " + t->name);
}

void osimpl::ReportRecursiveAcquire(ThreadRec* t) {
    VerifierReport("lock", "spin lock acquired twice by thread " + t->name);
    std::fprintf(stderr, "os: recursive spin lock acquisition in thread %s\n", t->name.c_str());
    std::abort();
}

void osimpl::ReportForeignRelease(ThreadRec* t) {
    VerifierReport("lock", "spin lock released by thread " + t->name + ", which does not hold it");
}

extern "C" void KQ_API KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql) { *oldIrql = RaiseIrqlOf(Current(), newIrql); }

extern "C" void KQ_API KeLowerIrql(KIRQL newIrql) { LowerIrqlOf(Current(), newIrql); }

extern "C" KIRQL KQ_API KeRaiseIrqlToDpcLevel(void) { return RaiseIrqlOf(Current(), DISPATCH_LEVEL); }

// ---- spin locks --------------------------------------------------------------

extern "C" void KQ_API KeInitializeSpinLock(PKSPIN_LOCK lock) { __atomic_store_n(lock, 0, __ATOMIC_RELEASE); }

extern "C" void KQ_API KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) { TakeSpinLockOf(Current(), lock); }

extern "C" void KQ_API KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock) { DropSpinLockOf(Current(), lock); }

extern "C" void KQ_API KqAssertSpinLockHeld(PKSPIN_LOCK lock) {
    ThreadRec* t = Current();
    if (__atomic_load_n(lock, __ATOMIC_RELAXED) != (ULONG_PTR)t) {
        VerifierReport("lock", "a routine that needs a spin lock held ran without it in thread " + t->name);
    }
}

extern "C" void KQ_API KqAssertHeldByCurrentThread(PVOID holderThread, const char* what) {
    ThreadRec* t = Current();
    if (holderThread != (PVOID)t) {
        VerifierReport("lock", std::string("a routine that needs ") + (what != nullptr ? what : "a role") +
                                   " held ran without it in thread " + t->name);
    }
}

extern "C" void KQ_API KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql) {
    ThreadRec* t = Current();
    KIRQL old = RaiseIrqlOf(t, DISPATCH_LEVEL);
    TakeSpinLockOf(t, lock);
    *oldIrql = old;
}

extern "C" void KQ_API KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql) {
    ThreadRec* t = Current();
    DropSpinLockOf(t, lock);
    LowerIrqlOf(t, newIrql);
}

// ---- events and waits ----------------------------------------------------------

extern "C" void KQ_API KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state) {
    event->Header.Type = type == SynchronizationEvent ? KQ_OBJECT_SYNCHRONIZATION_EVENT : KQ_OBJECT_NOTIFICATION_EVENT;
    event->Header.WaitListHead = nullptr;
    event->Header.WaitListTail = nullptr;
    __atomic_store_n(&event->Header.SignalState, state ? 1 : 0, __ATOMIC_RELEASE);
}

extern "C" LONG KQ_API KeSetEvent(PRKEVENT event, LONG, BOOLEAN) {
    std::lock_guard<SchedMutex> g(Lock());
    LONG previous = event->Header.SignalState;
    __atomic_store_n(&event->Header.SignalState, 1, __ATOMIC_RELEASE);
    SignalLocked(&event->Header);
    return previous;
}

extern "C" LONG KQ_API KeResetEvent(PRKEVENT event) {
    std::lock_guard<SchedMutex> g(Lock());
    LONG previous = event->Header.SignalState;
    __atomic_store_n(&event->Header.SignalState, 0, __ATOMIC_RELEASE);
    return previous;
}

extern "C" void KQ_API KeClearEvent(PRKEVENT event) { KeResetEvent(event); }

extern "C" LONG KQ_API KeReadStateEvent(PRKEVENT event) {
    return __atomic_load_n(&event->Header.SignalState, __ATOMIC_ACQUIRE);
}

static void CheckWaitLevel(const LARGE_INTEGER* timeout, const char* what) {
    ThreadRec* t = Current();
    bool blocking = timeout == nullptr || timeout->QuadPart != 0;
    if (t->irql >= DISPATCH_LEVEL && blocking) {
        VerifierReport("irql", std::string(what) + " with a timeout at DISPATCH_LEVEL or above in thread " + t->name);
    }
}

extern "C" NTSTATUS KQ_API KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE waitType,
                                                    KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN,
                                                    PLARGE_INTEGER timeout, PVOID) {
    CheckWaitLevel(timeout, "KeWaitForMultipleObjects");
    ThreadRec* self = Current();
    if (count > MAXIMUM_WAIT_OBJECTS) {
        VerifierReport("wait", "KeWaitForMultipleObjects on more than MAXIMUM_WAIT_OBJECTS objects in thread " + self->name);
        return STATUS_INVALID_PARAMETER;
    }
    std::unique_lock<SchedMutex> lk(Lock());
    return BlockLocked(lk, self, (DISPATCHER_HEADER* const*)objects, count, waitType, DeadlineFromTimeout(timeout),
                       "KeWaitForMultipleObjects");
}

extern "C" NTSTATUS KQ_API KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN,
                                                 PLARGE_INTEGER timeout) {
    CheckWaitLevel(timeout, "KeWaitForSingleObject");
    ThreadRec* self = Current();
    std::unique_lock<SchedMutex> lk(Lock());
    return BlockOnLocked(lk, self, (DISPATCHER_HEADER*)object, DeadlineFromTimeout(timeout), "KeWaitForSingleObject");
}

// ---- time ---------------------------------------------------------------------------

// The clock is read without the lock: the virtual time only moves under it.
extern "C" ULONGLONG KQ_API KeQueryInterruptTime(void) { return (ULONGLONG)NowLocked(); }

extern "C" void KQ_API KeQuerySystemTime(PLARGE_INTEGER time) {
    time->QuadPart = (LONGLONG)NowLocked() + kSystemTimeBase;
}

extern "C" LARGE_INTEGER KQ_API KeQueryPerformanceCounter(PLARGE_INTEGER frequency) {
    if (frequency != nullptr) frequency->QuadPart = 10000000;   // 100-ns ticks
    LARGE_INTEGER v;
    v.QuadPart = (LONGLONG)KeQueryInterruptTime();
    return v;
}

extern "C" ULONG KQ_API KeQueryTimeIncrement(void) { return 156250; }   // 15.625 ms

extern "C" void KQ_API KeQueryTickCount(PLARGE_INTEGER ticks) {
    ticks->QuadPart = (LONGLONG)(KeQueryInterruptTime() / KeQueryTimeIncrement());
}

// A stall on the virtual clock is the stalling thread's time passing while
// the machine's other threads go on: the clock moves only once they have
// done what they can at the present time, so that where their work lands in
// time does not follow how fast they ran (the chip thread answering a
// doorbell while a driver thread stalls at raised IRQL).  The threads a
// stalling DPC has woken run beside it (a stall is time on one processor,
// the others run), so the wakes it holds are let go first.
//
// Whether the others are done is read from the machine's state, never from
// a wall-time bound: a thread still has work at this instant unless it is
// blocked, settling itself, or waiting for a lock whose holder is (a thread
// spinning on a lock the staller holds).  Threads stalling at the same time
// wait for the rest, not for each other, nor for a host that settles; a host
// that settles waits for the stalls too, so that it acts once the machine has
// come to rest.
namespace {

enum : uint8_t { kNotSettling = 0, kSettlingStall = 1, kSettlingHost = 2 };

// A safety net only: a thread that runs on without ever blocking in the
// machine (looping on something outside it) would otherwise hold the
// settle for good.  Reaching it is reported; it is not how a settle ends.
constexpr int64_t kSettleGiveUpNs = 30LL * 1000 * 1000 * 1000;

// True when the lock `t` waits for is held by another thread.
bool WaitsForHeldLockLocked(const ThreadRec* t) {
    switch (t->lockWaitKind) {
    case LockWaitKind::Word: {
        ULONG_PTR holder = __atomic_load_n((const ULONG_PTR*)t->lockWait, __ATOMIC_ACQUIRE);
        return holder != 0 && holder != (ULONG_PTR)t;
    }
    case LockWaitKind::Read: {
        const auto* h = (const RwHolders*)t->lockWait;
        ThreadRec* w = h->writer.load(std::memory_order_acquire);
        return w != nullptr && w != t;
    }
    case LockWaitKind::Write: {
        const auto* h = (const RwHolders*)t->lockWait;
        ThreadRec* w = h->writer.load(std::memory_order_acquire);
        return (w != nullptr && w != t) || h->readers.load(std::memory_order_acquire) > 0;
    }
    case LockWaitKind::None:
        break;
    }
    return false;
}

// A thread other than `self` that still has work at this instant.
ThreadRec* StillRunningLocked(const ThreadRec* self) {
    for (ThreadRec* t : M().threads) {
        if (t == self || t->blocked || t->settling == kSettlingHost) continue;
        if (self->settling == kSettlingStall && t->settling == kSettlingStall) continue;
        if (WaitsForHeldLockLocked(t)) continue;
        return t;
    }
    return nullptr;
}

// Lets the threads woken under a running DPC go on now.  Lock held.
void ResumeHeldWakesLocked() {
    for (int i = 0; i < tHeldCount; i++) ResumeLocked(tHeld[i]);
    tHeldCount = 0;
}

}  // namespace

// Waits (lock held, released meanwhile) until every other thread has done
// what it can at this instant.
static void SettleLocked(std::unique_lock<SchedMutex>& lk, uint8_t role) {
    ThreadRec* self = Current();
    self->settling = role;
    if (StillRunningLocked(self) != nullptr) {
        const int64_t start = SteadyNs();
        bool reported = false;
        int spins = 0;
        for (;;) {
            lk.unlock();
            // Another thread's work at this instant is usually done within
            // microseconds: look again at once a few times, then let it have
            // the processor.
            if (++spins < 16 && SeveralCpus()) {
                for (int i = 0; i < 64; i++) CpuRelax();
            } else {
                std::this_thread::yield();
            }
            lk.lock();
            ThreadRec* running = StillRunningLocked(self);
            if (running == nullptr) break;
            if (!reported && SteadyNs() - start > kSettleGiveUpNs) {
                std::fprintf(stderr, "os: settle: thread \"%s\" has not blocked after %lld s; going on\n",
                             running->name.c_str(), (long long)(kSettleGiveUpNs / 1000000000));
                std::fflush(stderr);
                reported = true;
                break;
            }
        }
    }
    self->settling = kNotSettling;
}

static __attribute__((noinline)) void Stall(ULONG microseconds) {
    std::unique_lock<SchedMutex> lk(Lock());
    if (M().mode == ossim::ClockMode::Virtual) {
        ResumeHeldWakesLocked();
        SettleLocked(lk, kSettlingStall);
        StallLocked((int64_t)microseconds * 10);
        // The threads due by the stall's end run beside the rest of it too.
        ResumeHeldWakesLocked();
        return;
    }
    lk.unlock();
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
    while (std::chrono::steady_clock::now() < until) {
    }
}

// Drivers call it in polling loops with no time at all: that case saves no
// registers and takes no lock.
extern "C" void KQ_API KeStallExecutionProcessor(ULONG microseconds) {
    // A stall of no time moves no clock and has nothing to wake: every
    // deadline up to now was woken when the clock got there.
    if (microseconds != 0) Stall(microseconds);
}

extern "C" NTSTATUS KQ_API KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER interval) {
    ThreadRec* self = Current();
    if (self->irql >= DISPATCH_LEVEL) {
        VerifierReport("irql", "sleep at DISPATCH_LEVEL or above in thread " + self->name);
    }
    std::unique_lock<SchedMutex> lk(Lock());
    NTSTATUS s = BlockOnLocked(lk, self, nullptr, DeadlineFromTimeout(interval), "sleep");
    return s == STATUS_TIMEOUT ? STATUS_SUCCESS : s;
}

// ---- threads ----------------------------------------------------------------------------

static void SystemThreadBody(void* arg) {
    ThreadRec* t = (ThreadRec*)arg;
    t->start(t->context);
}

// Armed thread-creation faults (under their own lock: creation takes the
// scheduler lock afterwards).
namespace {
struct ThreadFault {
    int id;
    int nth;
    bool every;
    NTSTATUS status;
    int seen = 0;
    int fired = 0;
};
struct ThreadFaults {
    std::mutex lock;
    std::vector<ThreadFault> faults;
    int nextId = 1;
};
ThreadFaults& TF() {
    static ThreadFaults* f = new ThreadFaults();
    return *f;
}
// The status of the first armed fault that fails this creation, or success.
NTSTATUS ThreadCreationFault() {
    std::lock_guard<std::mutex> g(TF().lock);
    NTSTATUS result = STATUS_SUCCESS;
    for (ThreadFault& f : TF().faults) {
        f.seen++;
        if (f.seen == f.nth || (f.every && f.seen > f.nth)) {
            f.fired++;
            if (NT_SUCCESS(result)) result = f.status;
        }
    }
    return result;
}
}  // namespace

void osimpl::ClearThreadFaults() {
    std::lock_guard<std::mutex> g(TF().lock);
    TF().faults.clear();
}

namespace ossim {
int FailThreadCreation(int nth, NTSTATUS status, bool every) {
    std::lock_guard<std::mutex> g(TF().lock);
    ThreadFault f{TF().nextId++, nth < 1 ? 1 : nth, every, NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status};
    TF().faults.push_back(f);
    return f.id;
}
int ThreadFaultFired(int id) {
    std::lock_guard<std::mutex> g(TF().lock);
    for (auto& f : TF().faults) {
        if (f.id == id) return f.fired;
    }
    return 0;
}
int ThreadFaultSeen(int id) {
    std::lock_guard<std::mutex> g(TF().lock);
    for (auto& f : TF().faults) {
        if (f.id == id) return f.seen;
    }
    return 0;
}
}  // namespace ossim

extern "C" NTSTATUS KQ_API PsCreateSystemThread(PHANDLE threadHandle, ULONG, POBJECT_ATTRIBUTES attributes,
                                                HANDLE, PCLIENT_ID, PKSTART_ROUTINE start, PVOID context) {
    if (threadHandle == nullptr || start == nullptr) return STATUS_INVALID_PARAMETER;
    NTSTATUS fault = ThreadCreationFault();
    if (!NT_SUCCESS(fault)) return fault;
    const char* name = nullptr;
    std::string nameStorage;
    if (attributes != nullptr && attributes->ObjectName != nullptr && attributes->ObjectName->Buffer != nullptr) {
        for (USHORT i = 0; i < attributes->ObjectName->Length / 2; i++) {
            nameStorage.push_back((char)attributes->ObjectName->Buffer[i]);
        }
        name = nameStorage.c_str();
    }
    std::lock_guard<SchedMutex> g(Lock());
    ThreadRec* t = NewRecLocked(name);
    t->start = start;
    t->context = context;
    t->refs = 1;   // the handle
    StartThreadLocked(t, SystemThreadBody, t);
    *threadHandle = (HANDLE)t;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS KQ_API PsTerminateSystemThread(NTSTATUS exitStatus) {
    Current()->exitStatus = exitStatus;
    return STATUS_SUCCESS;
}

extern "C" HANDLE KQ_API PsGetCurrentThreadId(void) { return (HANDLE)(ULONG_PTR)Current()->id; }

extern "C" PKTHREAD KQ_API KeGetCurrentThread(void) { return Current(); }

extern "C" KPRIORITY KQ_API KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority) {
    std::lock_guard<SchedMutex> g(Lock());
    KPRIORITY old = thread->priority;
    thread->priority = priority;
    return old;
}

extern "C" NTSTATUS KQ_API ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK, PVOID, KPROCESSOR_MODE,
                                                     PVOID* object, PVOID) {
    if (handle == nullptr || object == nullptr) return STATUS_INVALID_PARAMETER;
    std::lock_guard<SchedMutex> g(Lock());
    ThreadRec* t = (ThreadRec*)handle;
    t->refs++;
    *object = t;
    return STATUS_SUCCESS;
}

extern "C" void KQ_API ObDereferenceObject(PVOID object) {
    if (oswmi::ReleaseBlock(object)) return;   // a WMI data block
    std::lock_guard<SchedMutex> g(Lock());
    ReleaseRefLocked((ThreadRec*)object);
}

extern "C" NTSTATUS KQ_API ZwClose(HANDLE handle) {
    if (handle == nullptr) return STATUS_INVALID_PARAMETER;
    if (oscfg::CloseKeyHandle(handle)) return STATUS_SUCCESS;   // a registry key handle
    ObDereferenceObject(handle);
    return STATUS_SUCCESS;
}

extern "C" void KQ_API KqSetCurrentThreadName(const char* name) {
    ThreadRec* t = Current();
    std::lock_guard<SchedMutex> g(Lock());
    t->name = name;
}

// ---- control ---------------------------------------------------------------------------------

namespace ossim {

void SetClockMode(ClockMode mode) {
    std::lock_guard<SchedMutex> g(Lock());
    M().mode = mode;
    M().realStartNs = SteadyNs();
}

ClockMode GetClockMode() {
    std::lock_guard<SchedMutex> g(Lock());
    return M().mode;
}

bool RunOnOneCpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return false;
    int first = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE && first < 0; cpu++) {
        if (CPU_ISSET(cpu, &set)) first = cpu;
    }
    if (first < 0) return false;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) return false;
    gSeveralCpus.store(0, std::memory_order_relaxed);
    return true;
}

int64_t Now100ns() { return (int64_t)KeQueryInterruptTime(); }

void SleepFor100ns(int64_t duration) {
    LARGE_INTEGER t;
    t.QuadPart = -duration;
    ThreadRec* self = Current();
    std::unique_lock<SchedMutex> lk(Lock());
    BlockOnLocked(lk, self, nullptr, DeadlineFromTimeout(&t), "sleep");
}

void NameCurrentThread(const std::string& name) { KqSetCurrentThreadName(name.c_str()); }

std::string CurrentThreadName() { return Current()->name; }

void Settle() {
    (void)Current();
    std::unique_lock<SchedMutex> lk(Lock());
    if (M().mode == ClockMode::Virtual) SettleLocked(lk, kSettlingHost);
}

void MarkCurrentThreadAsBackground(bool background) {
    ThreadRec* t = Current();
    std::lock_guard<SchedMutex> g(Lock());
    SetBackgroundLocked(t, background);
}

void MarkCurrentThreadAsHost(bool host) {
    ThreadRec* t = Current();
    std::lock_guard<SchedMutex> g(Lock());
    t->host = host;
}

SchedulerStats GetSchedulerStats() {
    Machine& m = M();
    SchedulerStats s;
    s.blocks = m.blocks.load(std::memory_order_relaxed);
    s.handoffs = m.handoffs.load(std::memory_order_relaxed);
    s.clockSteps = m.clockSteps.load(std::memory_order_relaxed);
    return s;
}

std::string LastDeadlockReport() {
    std::lock_guard<SchedMutex> g(Lock());
    return M().lastDeadlock;
}

struct ThreadImpl {
    ThreadRec* rec;
    std::function<void()> body;
};

static void SimThreadBody(void* arg) {
    auto* impl = (ThreadImpl*)arg;
    impl->body();
}

Thread::Thread(std::string name, std::function<void()> body) {
    // The creator takes part from now on: were it still unknown, a new
    // thread that blocks at once would find no runnable thread and be taken
    // for a deadlock.
    (void)Current();
    auto* impl = new ThreadImpl{nullptr, std::move(body)};
    std::lock_guard<SchedMutex> g(Lock());
    ThreadRec* t = NewRecLocked(name.c_str());
    t->refs = 1;   // this handle
    impl->rec = t;
    StartThreadLocked(t, SimThreadBody, impl);
    impl_ = impl;
}

Thread::Thread(Thread&& o) noexcept : impl_(o.impl_) { o.impl_ = nullptr; }

Thread& Thread::operator=(Thread&& o) noexcept {
    if (this != &o) {
        Join();
        impl_ = o.impl_;
        o.impl_ = nullptr;
    }
    return *this;
}

Thread::~Thread() { Join(); }

void Thread::Join() {
    if (impl_ == nullptr) return;
    auto* impl = (ThreadImpl*)impl_;
    impl_ = nullptr;
    KeWaitForSingleObject(impl->rec, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(impl->rec);
    delete impl;
}

}  // namespace ossim
