// Micro-benchmarks of the platform services on the hot paths.
#include <benchmark/benchmark.h>

#include <atomic>

#include "os/kernel.h"
#include "os/ndis.h"
#include "os/trace.h"
#include "ossim/control.h"

static void BM_SpinLockAcquireRelease(benchmark::State& state) {
    NDIS_SPIN_LOCK lock;
    NdisAllocateSpinLock(&lock);
    for (auto _ : state) {
        NdisAcquireSpinLock(&lock);
        NdisReleaseSpinLock(&lock);
    }
}
BENCHMARK(BM_SpinLockAcquireRelease);

static void BM_PoolAllocFree(benchmark::State& state) {
    for (auto _ : state) {
        void* p = NdisAllocateMemoryWithTagPriority(nullptr, 256, KQ_POOL_TAG('B', 'e', 'n', 'c'), NormalPoolPriority);
        benchmark::DoNotOptimize(p);
        NdisFreeMemory(p, 256, 0);
    }
}
BENCHMARK(BM_PoolAllocFree);

// A verbose message at the shipping level: the check, never the format.
static void BM_TraceBelowLevel(benchmark::State& state) {
    ossim::SetTraceLevel(0xFFFFFFFFu, ossim::kDefaultTraceLevel);
    int n = 0;
    for (auto _ : state) {
        if (KqTraceEnabled(0x1, TRACE_LEVEL_VERBOSE)) KqTraceMessage(0x1, TRACE_LEVEL_VERBOSE, __func__, "pass %d", n);
        benchmark::DoNotOptimize(++n);
    }
}
BENCHMARK(BM_TraceBelowLevel);

// Setting an event nobody waits on: the signal looks at the event's own waiters only.
static void BM_SetEventWithoutWaiter(benchmark::State& state) {
    KEVENT e;
    KeInitializeEvent(&e, SynchronizationEvent, FALSE);
    for (auto _ : state) {
        KeSetEvent(&e, 0, FALSE);
        KeResetEvent(&e);
    }
}
BENCHMARK(BM_SetEventWithoutWaiter);

// Two machine threads passing a turn back and forth through two
// synchronisation events: the cost of one scheduler hand-off each way, per
// round trip in wall time, with the hand-offs counted.
static void BM_EventPingPong(benchmark::State& state) {
    KEVENT ping, pong;
    KeInitializeEvent(&ping, SynchronizationEvent, FALSE);
    KeInitializeEvent(&pong, SynchronizationEvent, FALSE);
    std::atomic<bool> stop{false};
    ossim::Thread peer("pong", [&] {
        for (;;) {
            KeWaitForSingleObject(&ping, Executive, KernelMode, FALSE, nullptr);
            if (stop) return;
            KeSetEvent(&pong, 0, FALSE);
        }
    });
    uint64_t start = ossim::GetSchedulerStats().handoffs;
    long n = 0;
    for (auto _ : state) {
        KeSetEvent(&ping, 0, FALSE);
        KeWaitForSingleObject(&pong, Executive, KernelMode, FALSE, nullptr);
        n++;
    }
    state.counters["handoffs"] = n > 0 ? (double)(ossim::GetSchedulerStats().handoffs - start) / (double)n : 0.0;
    state.SetItemsProcessed(n);
    stop = true;
    KeSetEvent(&ping, 0, FALSE);
    peer.Join();
}
BENCHMARK(BM_EventPingPong)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Re-arming a timer that is due later than the one the DPC thread sleeps
// towards: a table insert that wakes nobody ("handoffs" per set).
static void KQ_API BenchTimerRoutine(PVOID, PVOID, PVOID, PVOID) {}
static void BM_TimerRearmLater(benchmark::State& state) {
    NDIS_TIMER_CHARACTERISTICS c{};
    c.TimerFunction = BenchTimerRoutine;
    c.AllocationTag = KQ_POOL_TAG('B', 'e', 'n', 't');
    NDIS_HANDLE first = nullptr, timer = nullptr;
    if (NdisAllocateTimerObject(nullptr, &c, &first) != NDIS_STATUS_SUCCESS ||
        NdisAllocateTimerObject(nullptr, &c, &timer) != NDIS_STATUS_SUCCESS) {
        state.SkipWithError("no timer");
        return;
    }
    LARGE_INTEGER soon, later;
    soon.QuadPart = -3600LL * 10000000;    // an hour: the DPC thread's deadline
    later.QuadPart = -7200LL * 10000000;
    NdisSetTimerObject(first, soon, 0, nullptr);
    uint64_t start = ossim::GetSchedulerStats().handoffs;
    long n = 0;
    for (auto _ : state) {
        NdisSetTimerObject(timer, later, 0, nullptr);
        n++;
    }
    state.counters["handoffs"] = n > 0 ? (double)(ossim::GetSchedulerStats().handoffs - start) / (double)n : 0.0;
    NdisCancelTimerObject(timer);
    NdisCancelTimerObject(first);
    NdisFreeTimerObject(timer);
    NdisFreeTimerObject(first);
}
BENCHMARK(BM_TimerRearmLater);

// A stall of no time, as polling loops make it.
static void BM_StallNoTime(benchmark::State& state) {
    for (auto _ : state) KeStallExecutionProcessor(0);
}
BENCHMARK(BM_StallNoTime);
