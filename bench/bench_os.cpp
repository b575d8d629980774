// Micro-benchmarks of the platform services on the hot paths.
#include <benchmark/benchmark.h>

#include "os/kernel.h"
#include "os/ndis.h"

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
