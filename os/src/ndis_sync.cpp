// NDIS events, spin locks, read-write locks and delays over the kernel layer.
#include <shared_mutex>
#include <string>

#include "os/ndis.h"
#include "pool.h"
#include "sched.h"

// Maps NDIS events, locks and delays onto the kernel calls and the simulated scheduler. Spin locks
// raise the IRQL, take the lock word and keep the old level in the lock itself. Read-write locks
// pair a shared mutex with a record of holders that the scheduler can look at, and keep the old
// level in the caller's state, since several readers may hold the lock at once. The state filled
// by an acquire must be given to the matching release.
extern "C" void KQ_API NdisInitializeEvent(PNDIS_EVENT event) { KeInitializeEvent(&event->Event, NotificationEvent, FALSE); }
extern "C" void KQ_API NdisSetEvent(PNDIS_EVENT event) { KeSetEvent(&event->Event, 0, FALSE); }
extern "C" void KQ_API NdisResetEvent(PNDIS_EVENT event) { KeResetEvent(&event->Event); }

extern "C" BOOLEAN KQ_API NdisWaitEvent(PNDIS_EVENT event, UINT milliseconds) {
    LARGE_INTEGER timeout;
    // Negative means relative, in 100 ns units: 5 ms becomes -50000. Zero milliseconds passes no
    // timeout and so waits without limit.
    timeout.QuadPart = -(LONGLONG)milliseconds * 10000;
    NTSTATUS s = KeWaitForSingleObject(&event->Event, Executive, KernelMode, FALSE,
                                       milliseconds == 0 ? nullptr : &timeout);
    return s == STATUS_SUCCESS ? TRUE : FALSE;
}

extern "C" void KQ_API NdisAllocateSpinLock(PNDIS_SPIN_LOCK lock) {
    KeInitializeSpinLock(&lock->SpinLock);
    lock->OldIrql = PASSIVE_LEVEL;
}
extern "C" void KQ_API NdisFreeSpinLock(PNDIS_SPIN_LOCK) {}
// The kernel's spin-lock bodies inline: an NDIS lock call is one call.
extern "C" void KQ_API NdisAcquireSpinLock(PNDIS_SPIN_LOCK lock) {
    ThreadRec* t = osimpl::Current();
    KIRQL old = osimpl::RaiseIrqlOf(t, DISPATCH_LEVEL);
    osimpl::TakeSpinLockOf(t, &lock->SpinLock);
    // Stored only once the lock is held, since a waiter writing earlier would overwrite the level
    // the holder must return to.
    lock->OldIrql = old;
}
extern "C" void KQ_API NdisReleaseSpinLock(PNDIS_SPIN_LOCK lock) {
    ThreadRec* t = osimpl::Current();
    // Read before the drop, because the next owner may store its own level there at once.
    KIRQL old = lock->OldIrql;
    osimpl::DropSpinLockOf(t, &lock->SpinLock);
    osimpl::LowerIrqlOf(t, old);
}
extern "C" void KQ_API NdisAssertSpinLockHeld(PNDIS_SPIN_LOCK lock) { KqAssertSpinLockHeld(&lock->SpinLock); }
// For callers already at DISPATCH_LEVEL: the IRQL and OldIrql stay untouched, and a lower level is
// reported.
extern "C" void KQ_API NdisDprAcquireSpinLock(PNDIS_SPIN_LOCK lock) {
    osimpl::TakeSpinLockOf(osimpl::Current(), &lock->SpinLock);
}
extern "C" void KQ_API NdisDprReleaseSpinLock(PNDIS_SPIN_LOCK lock) {
    osimpl::DropSpinLockOf(osimpl::Current(), &lock->SpinLock);
}

struct _NDIS_RW_LOCK_EX {
    std::shared_mutex mutex;
    osimpl::RwHolders holders;   // who holds it, for the machine's settle
};

static constexpr ULONG kRwLockTag = KQ_POOL_TAG('N', 'D', 'r', 'w');

extern "C" PNDIS_RW_LOCK_EX KQ_API NdisAllocateRWLock(NDIS_HANDLE) {
    auto* lock = new _NDIS_RW_LOCK_EX();
    if (!ospool::Track(lock, sizeof *lock, kRwLockTag, "NdisAllocateRWLock")) {
        delete lock;
        return nullptr;
    }
    return lock;
}

extern "C" void KQ_API NdisFreeRWLock(PNDIS_RW_LOCK_EX lock) {
    // The record goes before the memory, so a new block at the same address cannot lose its record
    // to this call.
    ospool::Untrack(lock, kRwLockTag);
    delete lock;
}

// Readers and writers both run at DISPATCH_LEVEL while they hold the lock.
extern "C" void KQ_API NdisAcquireRWLockRead(PNDIS_RW_LOCK_EX lock, PLOCK_STATE_EX state, UCHAR) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    auto take = [lock] {
        if (!lock->mutex.try_lock_shared()) return false;
        lock->holders.readers.fetch_add(1, std::memory_order_acq_rel);
        return true;
    };
    // Tried once without the scheduler lock; after a failure WaitForLock repeats the same attempt
    // under that lock, yielding between tries.
    if (!take()) osimpl::WaitForLock(osimpl::Current(), osimpl::LockWaitKind::Read, &lock->holders, take);
    state->OldIrql = old;
    state->LockState = 1;
}

extern "C" void KQ_API NdisAcquireRWLockWrite(PNDIS_RW_LOCK_EX lock, PLOCK_STATE_EX state, UCHAR) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    ThreadRec* self = osimpl::Current();
    auto take = [lock, self] {
        if (!lock->mutex.try_lock()) return false;
        lock->holders.writer.store(self, std::memory_order_release);
        return true;
    };
    if (!take()) osimpl::WaitForLock(self, osimpl::LockWaitKind::Write, &lock->holders, take);
    state->OldIrql = old;
    state->LockState = 2;
}

extern "C" void KQ_API NdisReleaseRWLock(PNDIS_RW_LOCK_EX lock, PLOCK_STATE_EX state) {
    if (state->LockState == 1) {
        lock->holders.readers.fetch_sub(1, std::memory_order_acq_rel);
        lock->mutex.unlock_shared();
    } else if (state->LockState == 2) {
        // Cleared while the mutex is still held; done later, it could wipe out the next writer's
        // entry.
        lock->holders.writer.store(nullptr, std::memory_order_release);
        lock->mutex.unlock();
    } else {
        osimpl::VerifierReport("lock", "NdisReleaseRWLock with a lock state that holds nothing");
        return;
    }
    // A second release with the same state is then reported instead of unlocking again.
    state->LockState = 0;
    KeLowerIrql(state->OldIrql);
}

extern "C" void KQ_API NdisMSleep(ULONG microseconds) {
    LARGE_INTEGER interval;
    // Relative time in 100 ns units: 50 microseconds becomes -500.
    interval.QuadPart = -(LONGLONG)microseconds * 10;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

extern "C" void KQ_API NdisStallExecution(ULONG microseconds) { KeStallExecutionProcessor(microseconds); }
