// Internal to os/: the simulated machine's scheduler.  Every participating
// thread has a ThreadRec; the clock (virtual by default) advances only when
// every participating thread is blocked in an os wait.
//
// A blocked thread is linked into the wait list of each object it waits on
// (one wait block per object), and, when its wait has a deadline, into the
// machine's deadline heap: a signal looks only at the object's own waiters
// and a clock step only at the deadlines that are due.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os/kernel.h"
#include "ossim/control.h"

struct _KTHREAD;

namespace osimpl {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// Whether the process may run on more than one processor: on one, a thread
// that spins for what another thread must do only delays it.
bool SeveralCpus();

// The scheduler's lock.  It spins a little before it sleeps (held briefly,
// it is usually free within microseconds; on one processor it sleeps at
// once), and the kernel wakes of the threads woken under it are made after
// it is released, so that a woken thread never runs straight into the lock
// its waker still holds.
class SchedMutex {
public:
    void lock() {
        if (SeveralCpus()) {
            for (int i = 0; i < 128; i++) {
                if (m_.try_lock()) return;
                CpuRelax();
            }
        }
        m_.lock();
    }
    bool try_lock() { return m_.try_lock(); }
    void unlock();

private:
    std::mutex m_;
};

// One object of one thread's wait, linked into the object's wait list.
struct WaitBlock {
    struct _KTHREAD* thread = nullptr;
    DISPATCHER_HEADER* object = nullptr;
    WaitBlock* next = nullptr;
    WaitBlock* prev = nullptr;
};

constexpr size_t kNotInHeap = SIZE_MAX;

// What a thread that cannot take a lock waits for, so that a settle can
// tell a thread that still has work at this instant from one that waits
// for a lock's holder (who may be stalling or settling itself).
enum class LockWaitKind : uint8_t { None, Word, Read, Write };

// The holders of a reader-writer lock, kept beside the lock itself.
struct RwHolders {
    std::atomic<struct _KTHREAD*> writer{nullptr};
    std::atomic<int> readers{0};
};

}  // namespace osimpl

struct _KTHREAD {
    DISPATCHER_HEADER Header{};   // signalled when the thread has exited
    uint64_t id = 0;
    std::string name;
    KIRQL irql = PASSIVE_LEVEL;
    KPRIORITY priority = 8;
    bool host = false;
    bool background = false;   // periodic simulation work (beacons): its due times alone never keep the machine alive
    bool internal = false;      // DPC, worker or event thread of os/ itself
    // Wait state, under the scheduler lock.
    bool blocked = false;
    NTSTATUS wakeStatus = STATUS_SUCCESS;
    int64_t deadline = INT64_MAX;
    osimpl::WaitBlock waitBlocks[MAXIMUM_WAIT_OBJECTS];
    ULONG waitCount = 0;
    WAIT_TYPE waitType = WaitAny;
    const char* waitWhat = "";
    // Settle state, under the scheduler lock: 1 while the thread waits in a
    // stall's settle, 2 in the host's (ossim::Settle); and the lock it waits
    // for (a spin lock's word, a reader-writer lock's holders) when it has
    // failed to take one and waits for its holder.
    uint8_t settling = 0;
    osimpl::LockWaitKind lockWaitKind = osimpl::LockWaitKind::None;
    const void* lockWait = nullptr;
    size_t heapIndex = osimpl::kNotInHeap;   // in the deadline heap
    bool heapForeground = false;             // counted as non-background due work
    // 0 blocked, 1 woken, 2 asleep in the kernel waiting for the wake.
    std::atomic<uint32_t> wakeWord{1};
    std::atomic<int> wakesInFlight{0};       // kernel wakes of this thread made after the lock's release
    int quickWaits = 1;                      // recent waits that ended within the spin time (0..4)
    int64_t resumedAtNs = 0;                 // steady clock when the last wake was given (written before wakeWord)
    int refs = 0;
    bool exited = false;
    NTSTATUS exitStatus = STATUS_SUCCESS;
    PKSTART_ROUTINE start = nullptr;
    PVOID context = nullptr;
};
typedef struct _KTHREAD ThreadRec;

namespace osimpl {

constexpr int64_t kNoDeadline = INT64_MAX;
// System time at interrupt time 0: 2026-01-01 in 100-ns units since 1601.
constexpr int64_t kSystemTimeBase = 134116992000000000LL;

SchedMutex& Lock();
// The calling thread's record: written only by that thread (at its start, its
// exit and its lazy registration), so a plain thread-local read.
extern constinit thread_local ThreadRec* tCurrent;
ThreadRec* RegisterHostThread();
// Every spin lock and IRQL call asks for it: one thread-local read, inline;
// a thread the machine did not start is registered on its first call.
inline ThreadRec* Current() {
    ThreadRec* t = tCurrent;
    if (__builtin_expect(t != nullptr, 1)) return t;
    return RegisterHostThread();
}
int64_t NowLocked();
// Blocks the caller until the objects satisfy the wait or the deadline
// passes (no objects: a sleep).  Returns the satisfying index,
// STATUS_TIMEOUT or STATUS_POSSIBLE_DEADLOCK.  Called with the lock held.
NTSTATUS BlockLocked(std::unique_lock<SchedMutex>& lk, ThreadRec* self, DISPATCHER_HEADER* const* objects,
                     ULONG count, WAIT_TYPE type, int64_t deadline, const char* what);
// The same for one object (nullptr: a sleep).
inline NTSTATUS BlockOnLocked(std::unique_lock<SchedMutex>& lk, ThreadRec* self, DISPATCHER_HEADER* object,
                              int64_t deadline, const char* what) {
    return BlockLocked(lk, self, &object, object != nullptr ? 1 : 0, WaitAny, deadline, what);
}
// Wakes every waiter the object now satisfies.  Lock held.
void SignalLocked(DISPATCHER_HEADER* object);
// Deadline (interrupt time) of a Windows timeout value; kNoDeadline for NULL.
int64_t DeadlineFromTimeout(const LARGE_INTEGER* timeout);
// Advances the virtual clock by a stall of `duration`.  Lock held.
void StallLocked(int64_t duration);
// Takes a lock word (0 free, else its holder's record) for `self`: a CAS,
// and once that has failed a while, a wait the settle knows of.
void AcquireLockWord(ULONG_PTR* word, ThreadRec* self);
// The verifier's reports of the IRQL and spin-lock calls, out of line: the
// calls themselves stay a few inline instructions on the data path.
[[gnu::noinline, gnu::cold]] void ReportRaiseToLower(ThreadRec* t);
[[gnu::noinline, gnu::cold]] void ReportLowerToHigher(ThreadRec* t);
[[gnu::noinline, gnu::cold]] void ReportLowIrqlAcquire(ThreadRec* t);
[[gnu::noinline, gnu::cold, noreturn]] void ReportRecursiveAcquire(ThreadRec* t);
[[gnu::noinline, gnu::cold]] void ReportForeignRelease(ThreadRec* t);
// The IRQL and spin-lock calls' bodies for a thread already looked up, so a
// lock taken with a raise (KeAcquireSpinLock, NdisAcquireSpinLock) reads the
// thread once and makes no further call.
inline KIRQL RaiseIrqlOf(ThreadRec* t, KIRQL newIrql) {
    KIRQL old = t->irql;
    if (__builtin_expect(newIrql < old, 0)) ReportRaiseToLower(t);
    t->irql = newIrql;
    return old;
}
inline void LowerIrqlOf(ThreadRec* t, KIRQL newIrql) {
    if (__builtin_expect(newIrql > t->irql, 0)) ReportLowerToHigher(t);
    t->irql = newIrql;
}
inline void TakeSpinLockOf(ThreadRec* t, ULONG_PTR* lock) {
    if (__builtin_expect(t->irql < DISPATCH_LEVEL, 0)) ReportLowIrqlAcquire(t);
    ULONG_PTR self = (ULONG_PTR)t;
    if (__builtin_expect(__atomic_load_n(lock, __ATOMIC_RELAXED) == self, 0)) ReportRecursiveAcquire(t);
    // A free lock is taken at once; a held one spins, then waits.
    ULONG_PTR expected = 0;
    if (__builtin_expect(__atomic_compare_exchange_n(lock, &expected, self, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED),
                         1)) {
        return;
    }
    AcquireLockWord(lock, t);
}
inline void DropSpinLockOf(ThreadRec* t, ULONG_PTR* lock) {
    if (__builtin_expect(__atomic_load_n(lock, __ATOMIC_RELAXED) != (ULONG_PTR)t, 0)) ReportForeignRelease(t);
    __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
}
// Waits until `tryTake` (called under the scheduler lock) succeeds; while it
// fails the thread is known to wait for the holders of `lock`.
template <typename F>
void WaitForLock(ThreadRec* self, LockWaitKind kind, const void* lock, F tryTake);
// Around a DPC or timer callback: the threads it wakes resume once it has
// returned (HoldWakes before the routine, ReleaseWakesLocked after, lock held).
void HoldWakes();
void ReleaseWakesLocked();
// Marks the thread as background work (see ThreadRec::background).  Lock held.
void SetBackgroundLocked(ThreadRec* t, bool background);
// Queues an interrupt's DPC for the DPC thread (the raising thread goes on).
void QueueInterruptDpc(PRKDPC dpc);
// Starts one of os/'s own threads (DPC, workers): participating, internal.
void StartInternalThread(const char* name, void (*body)(void*), void* arg);
void VerifierReport(const char* kind, const std::string& text);
const char* CurrentThreadName();
// Drops the armed thread-creation faults (ossim::ClearFaults).
void ClearThreadFaults();

template <typename F>
void WaitForLock(ThreadRec* self, LockWaitKind kind, const void* lock, F tryTake) {
    for (;;) {
        {
            std::lock_guard<SchedMutex> g(Lock());
            if (tryTake()) {
                self->lockWaitKind = LockWaitKind::None;
                self->lockWait = nullptr;
                return;
            }
            self->lockWaitKind = kind;
            self->lockWait = lock;
        }
        std::this_thread::yield();
    }
}

}  // namespace osimpl
