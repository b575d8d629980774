// The simulated machine's scheduler, clock, threads, events and waits.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "acpi_wmi_internal.h"
#include "sched.h"
#include "config_internal.h"

namespace osimpl {
namespace {

struct Machine {
    std::mutex lock;
    std::vector<ThreadRec*> threads;    // participating, not yet exited
    int runnable = 0;
    int64_t now = 0;                    // virtual interrupt time
    ossim::ClockMode mode = ossim::ClockMode::Virtual;
    std::chrono::steady_clock::time_point realStart = std::chrono::steady_clock::now();
    uint64_t nextId = 1;
    std::string lastDeadlock;
};

// Never destroyed: detached threads may still be blocked at process exit.
Machine& M() {
    static Machine* m = new Machine();
    return *m;
}

thread_local ThreadRec* tCurrent = nullptr;

// Unregisters a lazily registered thread when it ends.
struct LazyRegistration {
    ThreadRec* rec = nullptr;
    ~LazyRegistration() {
        if (rec == nullptr) return;
        std::unique_lock<std::mutex> lk(M().lock);
        auto& v = M().threads;
        v.erase(std::remove(v.begin(), v.end(), rec), v.end());
        if (!rec->blocked) M().runnable--;
        rec->exited = true;
        // Lazily registered records are never referenced by handle: leak-free
        // only when nobody waits on them, which nobody can.
        delete rec;
    }
};
thread_local LazyRegistration tLazy;

bool Satisfied(ThreadRec* t, NTSTATUS* result) {
    auto& objs = t->waitObjects;
    if (t->waitType == WaitAny) {
        for (size_t i = 0; i < objs.size(); i++) {
            if (objs[i]->SignalState > 0) {
                if (objs[i]->Type == KQ_OBJECT_SYNCHRONIZATION_EVENT) objs[i]->SignalState = 0;
                *result = (NTSTATUS)i;
                return true;
            }
        }
        return false;
    }
    for (auto* o : objs) {
        if (o->SignalState <= 0) return false;
    }
    for (auto* o : objs) {
        if (o->Type == KQ_OBJECT_SYNCHRONIZATION_EVENT) o->SignalState = 0;
    }
    *result = STATUS_SUCCESS;
    return true;
}

void WakeLocked(ThreadRec* t, NTSTATUS status) {
    t->blocked = false;
    t->woken = true;
    t->wakeStatus = status;
    t->waitObjects.clear();
    M().runnable++;
    t->cv.notify_one();
}

std::string DescribeThreadsLocked() {
    std::ostringstream os;
    for (ThreadRec* t : M().threads) {
        os << "  thread \"" << t->name << "\" (id " << t->id << "): ";
        if (!t->blocked) {
            os << "running\n";
            continue;
        }
        os << "blocked in " << t->waitWhat << " on " << t->waitObjects.size() << " object(s)";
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
        int64_t earliest = kNoDeadline;
        bool foregroundDue = false;    // a driver, host or chip thread has a due time
        bool foregroundExists = false;
        for (ThreadRec* t : m.threads) {
            if (t->blocked && t->deadline < earliest) earliest = t->deadline;
            if (t->internal || t->background) continue;
            foregroundExists = true;
            if (t->deadline != kNoDeadline) foregroundDue = true;
        }
        // Beacons and other periodic simulation work always have a next due
        // time; when they are all that is left, nothing will ever wake the
        // rest of the machine, so that is a deadlock too.
        if (earliest != kNoDeadline && foregroundExists && !foregroundDue) {
            bool onlyBackgroundDue = true;
            for (ThreadRec* t : m.threads) {
                if (t->blocked && t->deadline != kNoDeadline && !t->background) onlyBackgroundDue = false;
            }
            if (onlyBackgroundDue) earliest = kNoDeadline;
        }
        if (earliest != kNoDeadline) {
            if (earliest > m.now) m.now = earliest;
            for (ThreadRec* t : m.threads) {
                if (t->blocked && t->deadline <= m.now) WakeLocked(t, STATUS_TIMEOUT);
            }
            continue;
        }
        // Only os/'s own DPC and worker threads left (the host thread has
        // ended, e.g. at process exit): the machine is idle, not deadlocked.
        if (std::none_of(m.threads.begin(), m.threads.end(), [](ThreadRec* t) { return !t->internal; })) return;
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
    M().runnable++;
    return t;
}

void ReleaseRefLocked(ThreadRec* t) {
    if (--t->refs == 0) delete t;
}

struct StartPack {
    ThreadRec* rec;
    void (*body)(void*);
    void* arg;
};

void ThreadMain(StartPack pack) {
    ThreadRec* t = pack.rec;
    tCurrent = t;
    pack.body(pack.arg);
    std::unique_lock<std::mutex> lk(M().lock);
    auto& v = M().threads;
    v.erase(std::remove(v.begin(), v.end(), t), v.end());
    M().runnable--;
    t->exited = true;
    t->Header.SignalState = 1;
    SignalLocked(&t->Header);
    if (M().mode == ossim::ClockMode::Virtual && M().runnable == 0 && !v.empty()) AdvanceLocked();
    tCurrent = nullptr;
    ReleaseRefLocked(t);   // the running reference
}

void StartThreadLocked(ThreadRec* t, void (*body)(void*), void* arg) {
    t->refs++;   // the running reference
    std::thread(ThreadMain, StartPack{t, body, arg}).detach();
}

}  // namespace

std::mutex& Lock() { return M().lock; }

ThreadRec* Current() {
    if (tCurrent != nullptr) return tCurrent;
    std::lock_guard<std::mutex> g(M().lock);
    ThreadRec* t = NewRecLocked("host");
    t->refs = 1;
    tCurrent = t;
    tLazy.rec = t;
    return t;
}

const char* CurrentThreadName() { return Current()->name.c_str(); }

int64_t NowLocked() {
    Machine& m = M();
    if (m.mode == ossim::ClockMode::Virtual) return m.now;
    auto d = std::chrono::steady_clock::now() - m.realStart;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() / 100;
}

NTSTATUS BlockLocked(std::unique_lock<std::mutex>& lk, ThreadRec* self,
                     std::vector<DISPATCHER_HEADER*> objects, WAIT_TYPE type,
                     int64_t deadline, const char* what) {
    Machine& m = M();
    self->waitObjects = std::move(objects);
    self->waitType = type;
    NTSTATUS result;
    if (!self->waitObjects.empty() && Satisfied(self, &result)) {
        self->waitObjects.clear();
        return result;
    }
    if (deadline <= NowLocked()) {
        self->waitObjects.clear();
        return STATUS_TIMEOUT;
    }
    self->blocked = true;
    self->woken = false;
    self->deadline = deadline;
    self->waitWhat = what;
    m.runnable--;
    if (m.mode == ossim::ClockMode::Virtual) {
        if (m.runnable == 0) AdvanceLocked();
        self->cv.wait(lk, [self] { return self->woken; });
    } else {
        while (!self->woken) {
            if (deadline == kNoDeadline) {
                self->cv.wait(lk);
            } else {
                auto when = m.realStart + std::chrono::nanoseconds(deadline * 100);
                if (self->cv.wait_until(lk, when) == std::cv_status::timeout && !self->woken) {
                    WakeLocked(self, STATUS_TIMEOUT);
                }
            }
        }
    }
    self->deadline = kNoDeadline;
    return self->wakeStatus;
}

void SignalLocked(DISPATCHER_HEADER* object) {
    for (ThreadRec* t : M().threads) {
        if (!t->blocked || object->SignalState <= 0) continue;
        bool waits = std::find(t->waitObjects.begin(), t->waitObjects.end(), object) != t->waitObjects.end();
        if (!waits) continue;
        NTSTATUS result;
        if (Satisfied(t, &result)) WakeLocked(t, result);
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
    m.now += duration;
    for (ThreadRec* t : m.threads) {
        if (t->blocked && t->deadline <= m.now) WakeLocked(t, STATUS_TIMEOUT);
    }
}

void StartInternalThread(const char* name, void (*body)(void*), void* arg) {
    std::lock_guard<std::mutex> g(M().lock);
    ThreadRec* t = NewRecLocked(name);
    t->internal = true;
    t->refs = 0;
    StartThreadLocked(t, body, arg);
}

}  // namespace osimpl

using namespace osimpl;

// ---- IRQL ---------------------------------------------------------------------

extern "C" KIRQL KQ_API KeGetCurrentIrql(void) { return Current()->irql; }

extern "C" void KQ_API KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql) {
    ThreadRec* t = Current();
    if (newIrql < t->irql) {
        VerifierReport("irql", "KeRaiseIrql to a lower level in thread " + t->name);
    }
    *oldIrql = t->irql;
    t->irql = newIrql;
}

extern "C" void KQ_API KeLowerIrql(KIRQL newIrql) {
    ThreadRec* t = Current();
    if (newIrql > t->irql) {
        VerifierReport("irql", "KeLowerIrql to a higher level in thread " + t->name);
    }
    t->irql = newIrql;
}

extern "C" KIRQL KQ_API KeRaiseIrqlToDpcLevel(void) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

// ---- spin locks --------------------------------------------------------------

extern "C" void KQ_API KeInitializeSpinLock(PKSPIN_LOCK lock) { __atomic_store_n(lock, 0, __ATOMIC_RELEASE); }

extern "C" void KQ_API KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) {
    ThreadRec* t = Current();
    if (t->irql < DISPATCH_LEVEL) {
        VerifierReport("irql", "KeAcquireSpinLockAtDpcLevel below DISPATCH_LEVEL in thread " + t->name);
    }
    ULONG_PTR self = (ULONG_PTR)t;
    if (__atomic_load_n(lock, __ATOMIC_RELAXED) == self) {
        VerifierReport("lock", "spin lock acquired twice by thread " + t->name);
        std::fprintf(stderr, "os: recursive spin lock acquisition in thread %s\n", t->name.c_str());
        std::abort();
    }
    for (;;) {
        ULONG_PTR expected = 0;
        if (__atomic_compare_exchange_n(lock, &expected, self, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return;
        std::this_thread::yield();
    }
}

extern "C" void KQ_API KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock) {
    ThreadRec* t = Current();
    if (__atomic_load_n(lock, __ATOMIC_RELAXED) != (ULONG_PTR)t) {
        VerifierReport("lock", "spin lock released by thread " + t->name + ", which does not hold it");
    }
    __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
}

extern "C" void KQ_API KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeAcquireSpinLockAtDpcLevel(lock);
    *oldIrql = old;
}

extern "C" void KQ_API KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql) {
    KeReleaseSpinLockFromDpcLevel(lock);
    KeLowerIrql(newIrql);
}

// ---- events and waits ----------------------------------------------------------

extern "C" void KQ_API KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state) {
    event->Header.Type = type == SynchronizationEvent ? KQ_OBJECT_SYNCHRONIZATION_EVENT : KQ_OBJECT_NOTIFICATION_EVENT;
    __atomic_store_n(&event->Header.SignalState, state ? 1 : 0, __ATOMIC_RELEASE);
}

extern "C" LONG KQ_API KeSetEvent(PRKEVENT event, LONG, BOOLEAN) {
    std::lock_guard<std::mutex> g(Lock());
    LONG previous = event->Header.SignalState;
    __atomic_store_n(&event->Header.SignalState, 1, __ATOMIC_RELEASE);
    SignalLocked(&event->Header);
    return previous;
}

extern "C" LONG KQ_API KeResetEvent(PRKEVENT event) {
    std::lock_guard<std::mutex> g(Lock());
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
    std::vector<DISPATCHER_HEADER*> objs;
    for (ULONG i = 0; i < count; i++) objs.push_back((DISPATCHER_HEADER*)objects[i]);
    std::unique_lock<std::mutex> lk(Lock());
    return BlockLocked(lk, self, std::move(objs), waitType, DeadlineFromTimeout(timeout), "KeWaitForMultipleObjects");
}

extern "C" NTSTATUS KQ_API KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN,
                                                 PLARGE_INTEGER timeout) {
    CheckWaitLevel(timeout, "KeWaitForSingleObject");
    ThreadRec* self = Current();
    std::unique_lock<std::mutex> lk(Lock());
    return BlockLocked(lk, self, {(DISPATCHER_HEADER*)object}, WaitAny, DeadlineFromTimeout(timeout),
                       "KeWaitForSingleObject");
}

// ---- time ---------------------------------------------------------------------------

extern "C" ULONGLONG KQ_API KeQueryInterruptTime(void) {
    std::lock_guard<std::mutex> g(Lock());
    return (ULONGLONG)NowLocked();
}

extern "C" void KQ_API KeQuerySystemTime(PLARGE_INTEGER time) {
    time->QuadPart = (LONGLONG)KeQueryInterruptTime() + kSystemTimeBase;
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

extern "C" void KQ_API KeStallExecutionProcessor(ULONG microseconds) {
    std::unique_lock<std::mutex> lk(Lock());
    if (M().mode == ossim::ClockMode::Virtual) {
        StallLocked((int64_t)microseconds * 10);
        return;
    }
    lk.unlock();
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
    while (std::chrono::steady_clock::now() < until) {
    }
}

extern "C" NTSTATUS KQ_API KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER interval) {
    ThreadRec* self = Current();
    if (self->irql >= DISPATCH_LEVEL) {
        VerifierReport("irql", "sleep at DISPATCH_LEVEL or above in thread " + self->name);
    }
    std::unique_lock<std::mutex> lk(Lock());
    NTSTATUS s = BlockLocked(lk, self, {}, WaitAny, DeadlineFromTimeout(interval), "sleep");
    return s == STATUS_TIMEOUT ? STATUS_SUCCESS : s;
}

// ---- threads ----------------------------------------------------------------------------

static void SystemThreadBody(void* arg) {
    ThreadRec* t = (ThreadRec*)arg;
    t->start(t->context);
}

extern "C" NTSTATUS KQ_API PsCreateSystemThread(PHANDLE threadHandle, ULONG, POBJECT_ATTRIBUTES attributes,
                                                HANDLE, PCLIENT_ID, PKSTART_ROUTINE start, PVOID context) {
    if (threadHandle == nullptr || start == nullptr) return STATUS_INVALID_PARAMETER;
    const char* name = nullptr;
    std::string nameStorage;
    if (attributes != nullptr && attributes->ObjectName != nullptr && attributes->ObjectName->Buffer != nullptr) {
        for (USHORT i = 0; i < attributes->ObjectName->Length / 2; i++) {
            nameStorage.push_back((char)attributes->ObjectName->Buffer[i]);
        }
        name = nameStorage.c_str();
    }
    std::lock_guard<std::mutex> g(Lock());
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
    std::lock_guard<std::mutex> g(Lock());
    KPRIORITY old = thread->priority;
    thread->priority = priority;
    return old;
}

extern "C" NTSTATUS KQ_API ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK, PVOID, KPROCESSOR_MODE,
                                                     PVOID* object, PVOID) {
    if (handle == nullptr || object == nullptr) return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> g(Lock());
    ThreadRec* t = (ThreadRec*)handle;
    t->refs++;
    *object = t;
    return STATUS_SUCCESS;
}

extern "C" void KQ_API ObDereferenceObject(PVOID object) {
    if (oswmi::ReleaseBlock(object)) return;   // a WMI data block
    std::lock_guard<std::mutex> g(Lock());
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
    std::lock_guard<std::mutex> g(Lock());
    t->name = name;
}

// ---- control ---------------------------------------------------------------------------------

namespace ossim {

void SetClockMode(ClockMode mode) {
    std::lock_guard<std::mutex> g(Lock());
    M().mode = mode;
    M().realStart = std::chrono::steady_clock::now();
}

ClockMode GetClockMode() {
    std::lock_guard<std::mutex> g(Lock());
    return M().mode;
}

int64_t Now100ns() { return (int64_t)KeQueryInterruptTime(); }

void SleepFor100ns(int64_t duration) {
    LARGE_INTEGER t;
    t.QuadPart = -duration;
    ThreadRec* self = Current();
    std::unique_lock<std::mutex> lk(Lock());
    BlockLocked(lk, self, {}, WaitAny, DeadlineFromTimeout(&t), "sleep");
}

void NameCurrentThread(const std::string& name) { KqSetCurrentThreadName(name.c_str()); }

void MarkCurrentThreadAsBackground(bool background) {
    ThreadRec* t = Current();
    std::lock_guard<std::mutex> g(Lock());
    t->background = background;
}

void MarkCurrentThreadAsHost(bool host) {
    ThreadRec* t = Current();
    std::lock_guard<std::mutex> g(Lock());
    t->host = host;
}

std::string LastDeadlockReport() {
    std::lock_guard<std::mutex> g(Lock());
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
    std::lock_guard<std::mutex> g(Lock());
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
