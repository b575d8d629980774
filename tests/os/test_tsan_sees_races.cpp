// ThreadSanitizer still sees a data race between two threads of the
// simulated machine: the scheduler's own locking (spins, futexes, hand-offs)
// must not order every thread's accesses behind each other and hide it.
// Only built into the TSan build; the race runs in a child process.
#include <gtest/gtest.h>

#include <cstdlib>

#include "os/kernel.h"
#include "ossim/control.h"

#if defined(__SANITIZE_THREAD__)

namespace {

int g_unguarded = 0;   // written by both threads with no lock: the race on purpose

void Racer() {
    for (int i = 0; i < 200; ++i) {
        g_unguarded = g_unguarded + 1;
        LARGE_INTEGER t;
        t.QuadPart = -10;   // 1 µs on the machine's clock: each thread blocks in the scheduler
        KeDelayExecutionThread(KernelMode, FALSE, &t);
    }
}

TEST(TsanSeesRaces, TwoMachineThreadsWritingOneWordWithoutALock) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ossim::Thread a("racer-a", Racer);
            ossim::Thread b("racer-b", Racer);
            a.Join();
            b.Join();
            std::exit(0);
        },
        testing::ExitedWithCode(66), "ThreadSanitizer: data race");
}

}  // namespace

#endif
