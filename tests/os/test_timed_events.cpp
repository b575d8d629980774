// Timed events on the machine's clock: deadline order, callbacks that
// schedule more, Cancel racing a running callback, and what a background
// queue means to the deadlock check.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "os/kernel.h"
#include "ossim/control.h"
#include "ossim/timed.h"
#include "support/verifier.h"

namespace {

using kqtest::TakeReports;

constexpr int64_t kMs = 10000;

class TimedEventsTest : public kqtest::MachineTest {
protected:
    void SetUp() override { ossim::MarkCurrentThreadAsHost(); }

    struct Log {
        std::mutex mu;
        std::vector<std::pair<std::string, int64_t>> entries;   // what, interrupt time
        void Add(const std::string& what) {
            std::lock_guard<std::mutex> g(mu);
            entries.emplace_back(what, ossim::Now100ns());
        }
    };
};

TEST_F(TimedEventsTest, CallbacksRunInDeadlineOrderOnTheClock) {
    ossim::TimedEvents q("timed-test");
    Log log;
    int owner = 0;
    const int64_t t0 = ossim::Now100ns();
    q.At(t0 + 30 * kMs, &owner, [&] { log.Add("c30"); });
    q.At(t0 + 10 * kMs, &owner, [&] { log.Add("a10"); });
    q.At(t0 + 10 * kMs, &owner, [&] { log.Add("b10"); });   // same time: after a10
    q.At(t0 - 5 * kMs, &owner, [&] { log.Add("past"); });   // already due: at once
    // A callback that schedules the next: a period of 7 ms, three times.
    std::function<void(int)> tick = [&](int k) {
        log.Add("tick" + std::to_string(k));
        if (k < 2) q.At(ossim::Now100ns() + 7 * kMs, &owner, [&tick, k] { tick(k + 1); });
    };
    q.At(t0 + 1 * kMs, &owner, [&] { tick(0); });
    ossim::SleepFor100ns(50 * kMs);
    EXPECT_EQ(q.Pending(), 0u);

    std::vector<std::pair<std::string, int64_t>> want = {
        {"past", t0},          {"tick0", t0 + 1 * kMs},  {"tick1", t0 + 8 * kMs}, {"a10", t0 + 10 * kMs},
        {"b10", t0 + 10 * kMs}, {"tick2", t0 + 15 * kMs}, {"c30", t0 + 30 * kMs},
    };
    EXPECT_EQ(log.entries, want);
}

TEST_F(TimedEventsTest, CancelDropsTheOwnersEventsAndWaitsForOneRunning) {
    ossim::TimedEvents q("timed-test", false);   // the test waits for its work
    int a = 0, b = 0;
    KEVENT entered, release;
    KeInitializeEvent(&entered, NotificationEvent, FALSE);
    KeInitializeEvent(&release, NotificationEvent, FALSE);
    std::atomic<bool> finished{false};
    std::atomic<int> laterA{0}, ranB{0};
    const int64_t t0 = ossim::Now100ns();
    // A's running callback blocks until the test releases it.
    q.At(t0 + 1 * kMs, &a, [&] {
        KeSetEvent(&entered, 0, FALSE);
        KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, nullptr);
        finished = true;
    });
    q.At(t0 + 2 * kMs, &a, [&] { laterA++; });
    q.At(t0 + 3 * kMs, &b, [&] { ranB++; });
    ASSERT_EQ(KeWaitForSingleObject(&entered, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);

    std::atomic<bool> sawFinished{false};
    std::atomic<int64_t> cancelReturned{0};
    ossim::Thread canceller("canceller", [&] {
        q.Cancel(&a);
        sawFinished = finished.load();
        cancelReturned = ossim::Now100ns();
    });
    ossim::SleepFor100ns(20 * kMs);   // the canceller must still be waiting
    EXPECT_EQ(cancelReturned.load(), 0);
    const int64_t releasedAt = ossim::Now100ns();
    KeSetEvent(&release, 0, FALSE);
    canceller.Join();
    EXPECT_TRUE(sawFinished) << "Cancel returned while the callback still ran";
    EXPECT_GE(cancelReturned.load(), releasedAt);
    ossim::SleepFor100ns(10 * kMs);
    EXPECT_EQ(laterA, 0) << "a cancelled event ran";
    EXPECT_EQ(ranB, 1) << "another owner's event was dropped";

    // Cancel from the owner's own callback does not wait for itself.
    std::atomic<int> selfRuns{0};
    q.At(ossim::Now100ns() + 1 * kMs, &a, [&] {
        selfRuns++;
        q.At(ossim::Now100ns() + 1 * kMs, &a, [&] { selfRuns += 100; });
        q.Cancel(&a);
    });
    ossim::SleepFor100ns(10 * kMs);
    EXPECT_EQ(selfRuns, 1);
}

TEST_F(TimedEventsTest, BackgroundEventsAloneDoNotKeepTheMachineAlive) {
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    {
        ossim::TimedEvents beacons("timed-background");
        int owner = 0;
        std::atomic<int> ticks{0};
        std::function<void()> tick = [&] {
            ticks++;
            beacons.At(ossim::Now100ns() + 100 * kMs, &owner, tick);
        };
        beacons.At(ossim::Now100ns(), &owner, tick);
        EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr), STATUS_POSSIBLE_DEADLOCK);
        EXPECT_EQ(TakeReports("deadlock").size(), 1u);
        // A bounded wait lets them run on the clock.
        LARGE_INTEGER second;
        second.QuadPart = -1000 * kMs;
        EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &second), STATUS_TIMEOUT);
        EXPECT_GE(ticks, 10);
        beacons.Cancel(&owner);
    }
    // A foreground queue's due time is work the machine waits for.
    ossim::TimedEvents work("timed-foreground", false);
    int owner = 0;
    work.At(ossim::Now100ns() + 40 * kMs, &owner, [&] { KeSetEvent(&never, 0, FALSE); });
    const int64_t t0 = ossim::Now100ns();
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(ossim::Now100ns() - t0, 40 * kMs);
}

// A queue with a thread of its own: a callback that blocks there holds up
// neither the machine's event thread nor a shared queue, and Cancel still
// waits for it and drops what the event thread had already handed over.
TEST_F(TimedEventsTest, OwnThreadBlocksNoOtherQueueAndCancelWaitsForIt) {
    ossim::TimedEvents shared("timed-shared", false);
    ossim::TimedEvents own("timed-own", false, ossim::TimedEvents::Runner::Own);
    int a = 0, s = 0;
    KEVENT entered, release;
    KeInitializeEvent(&entered, NotificationEvent, FALSE);
    KeInitializeEvent(&release, NotificationEvent, FALSE);
    std::atomic<bool> finished{false};
    std::atomic<int> laterA{0};
    std::atomic<uint64_t> ownThread{0}, sharedThread{0};
    std::atomic<int64_t> sharedRanAt{0};
    const int64_t t0 = ossim::Now100ns();
    own.At(t0 + 1 * kMs, &a, [&] {
        ownThread = (uint64_t)(ULONG_PTR)PsGetCurrentThreadId();
        KeSetEvent(&entered, 0, FALSE);
        KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, nullptr);
        finished = true;
    });
    own.At(t0 + 2 * kMs, &a, [&] { laterA++; });   // handed over while the first blocks
    shared.At(t0 + 5 * kMs, &s, [&] {
        sharedThread = (uint64_t)(ULONG_PTR)PsGetCurrentThreadId();
        sharedRanAt = ossim::Now100ns();
    });
    ASSERT_EQ(KeWaitForSingleObject(&entered, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    ossim::SleepFor100ns(10 * kMs);
    EXPECT_EQ(sharedRanAt.load(), t0 + 5 * kMs) << "the blocked own thread held up the shared queue";
    EXPECT_NE(ownThread.load(), sharedThread.load());
    EXPECT_EQ(own.Pending(), 1u);

    std::atomic<bool> sawFinished{false};
    ossim::Thread canceller("canceller", [&] {
        own.Cancel(&a);
        sawFinished = finished.load();
    });
    ossim::SleepFor100ns(20 * kMs);
    EXPECT_EQ(own.Pending(), 0u);
    KeSetEvent(&release, 0, FALSE);
    canceller.Join();
    EXPECT_TRUE(sawFinished) << "Cancel returned while the callback still ran";
    ossim::SleepFor100ns(10 * kMs);
    EXPECT_EQ(laterA, 0) << "a cancelled event ran";
}

}  // namespace
