// The simulated machine: virtual clock, waits, timers, DPCs, work items,
// threads, deadlock reports and the IRQL verifier.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "os/ndis.h"
#include "ossim/control.h"
#include "support/verifier.h"

namespace {

using kqtest::MachineTest;
using kqtest::TakeReports;

LARGE_INTEGER RelativeMs(int64_t ms) {
    LARGE_INTEGER t;
    t.QuadPart = -ms * 10000;
    return t;
}

class ClockTest : public MachineTest {};

TEST_F(ClockTest, TenSecondWaitTimesOutWithoutWallTime) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    auto wallStart = std::chrono::steady_clock::now();
    int64_t start = ossim::Now100ns();
    LARGE_INTEGER timeout = RelativeMs(10000);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
    EXPECT_FALSE(NT_SUCCESS(STATUS_TIMEOUT) == false);   // STATUS_TIMEOUT passes NT_SUCCESS: callers beware
    EXPECT_EQ(ossim::Now100ns() - start, 10000 * 10000LL);
    EXPECT_LT(std::chrono::steady_clock::now() - wallStart, std::chrono::milliseconds(500));
}

TEST_F(ClockTest, SignalledEventSatisfiesWaitAndSynchronisationEventResets) {
    KEVENT sync;
    KeInitializeEvent(&sync, SynchronizationEvent, TRUE);
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    EXPECT_EQ(KeWaitForSingleObject(&sync, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&sync, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);

    NDIS_EVENT notify;
    NdisInitializeEvent(&notify);
    ossim::Thread setter("setter", [&] {
        ossim::SleepFor100ns(5 * 10000);
        NdisSetEvent(&notify);
    });
    EXPECT_TRUE(NdisWaitEvent(&notify, 1000));
    EXPECT_TRUE(NdisWaitEvent(&notify, 1000));   // notification events stay set
    setter.Join();
}

TEST_F(ClockTest, StallAdvancesTheClockByItsLength) {
    int64_t start = ossim::Now100ns();
    KeStallExecutionProcessor(120);
    EXPECT_EQ(ossim::Now100ns() - start, 1200);
}

// A stall is the staller's time passing while the rest of the machine goes
// on: a thread woken just before the stalls sees the clock where it was
// woken for as long as it runs, however slowly it runs, and the stalls still
// add up to their length.
TEST_F(ClockTest, StallsLetTheThreadsTheyWokeRunBeforeTheClockMoves) {
    KEVENT go;
    KeInitializeEvent(&go, SynchronizationEvent, FALSE);
    std::atomic<int64_t> seenAtStart{-1}, seenAtEnd{-1};
    ossim::Thread worker("worker", [&] {
        KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, nullptr);
        seenAtStart = ossim::Now100ns();
        // Slow work on the machine's time: a few milliseconds of wall time.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3);
        while (std::chrono::steady_clock::now() < until) {
        }
        seenAtEnd = ossim::Now100ns();
    });
    ossim::SleepFor100ns(10000);   // the worker waits for its event
    const int64_t start = ossim::Now100ns();
    KeSetEvent(&go, 0, FALSE);
    for (int i = 0; i < 100; i++) KeStallExecutionProcessor(50);
    EXPECT_EQ(ossim::Now100ns() - start, 100 * 500);
    worker.Join();
    EXPECT_EQ(seenAtStart.load(), start);
    EXPECT_EQ(seenAtEnd.load(), start);
}

// A DPC that wakes a thread and then stalls: the woken thread runs beside
// the stall, at the instant it was woken, not once the DPC has returned.
TEST_F(ClockTest, ThreadsADpcWokeRunBesideItsStall) {
    struct Ctx {
        KEVENT go;
        int64_t setAt = -1;
    } ctx;
    KeInitializeEvent(&ctx.go, SynchronizationEvent, FALSE);
    std::atomic<int64_t> ranAt{-1};
    ossim::Thread worker("worker", [&] {
        KeWaitForSingleObject(&ctx.go, Executive, KernelMode, FALSE, nullptr);
        ranAt = ossim::Now100ns();
    });
    ossim::SleepFor100ns(10000);   // the worker waits for its event
    KDPC dpc;
    KeInitializeDpc(&dpc, [](PKDPC, PVOID c, PVOID, PVOID) {
        auto* x = (Ctx*)c;
        x->setAt = ossim::Now100ns();
        KeSetEvent(&x->go, 0, FALSE);
        for (int i = 0; i < 20; i++) KeStallExecutionProcessor(50);
    }, &ctx);
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    KeFlushQueuedDpcs();
    worker.Join();
    ASSERT_GE(ctx.setAt, 0);
    EXPECT_EQ(ranAt.load(), ctx.setAt);
}

// A thread spinning on a spin lock the staller holds cannot go on until the
// stall is over: the stall does not wait for it, and it takes the lock at
// the instant the stall ends.
TEST_F(ClockTest, StallHoldingASpinLockDoesNotWaitForItsWaiter) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KEVENT go;
    KeInitializeEvent(&go, SynchronizationEvent, FALSE);
    std::atomic<int64_t> tookAt{-1};
    ossim::Thread worker("worker", [&] {
        KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, nullptr);
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        tookAt = ossim::Now100ns();
        KeReleaseSpinLock(&lock, old);
    });
    ossim::SleepFor100ns(10000);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    const int64_t start = ossim::Now100ns();
    KeSetEvent(&go, 0, FALSE);
    const auto wallStart = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; i++) KeStallExecutionProcessor(50);
    const auto wall = std::chrono::steady_clock::now() - wallStart;
    const int64_t end = ossim::Now100ns();
    KeReleaseSpinLock(&lock, old);
    worker.Join();
    EXPECT_EQ(end - start, 200 * 500);
    EXPECT_EQ(tookAt.load(), end);
    // Each stall is decided on the waiter's state, not on a wait for it.
    EXPECT_LT(wall, std::chrono::seconds(5));
}

// The host's settle waits for a thread that is slow to get to its wait,
// however long that takes in wall time.
TEST_F(ClockTest, SettleWaitsForASlowThreadToBlock) {
    KEVENT go;
    KeInitializeEvent(&go, SynchronizationEvent, FALSE);
    std::atomic<bool> done{false};
    ossim::Thread worker("worker", [&] {
        KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, nullptr);
        // Longer than any bound a settle might put on the wait.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(60);
        while (std::chrono::steady_clock::now() < until) {
        }
        done = true;
        KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, nullptr);
    });
    ossim::SleepFor100ns(10000);
    const int64_t start = ossim::Now100ns();
    KeSetEvent(&go, 0, FALSE);
    ossim::Settle();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(ossim::Now100ns(), start);
    KeSetEvent(&go, 0, FALSE);
    worker.Join();
}

struct TimerLog {
    std::vector<std::pair<int, int64_t>> fired;   // (id, time)
    int id;
};

void KQ_API RecordFire(PVOID, PVOID context, PVOID, PVOID) {
    auto* entry = (std::pair<TimerLog*, int>*)context;
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    entry->first->fired.emplace_back(entry->second, ossim::Now100ns());
}

NDIS_HANDLE MakeTimer(void* context) {
    NDIS_TIMER_CHARACTERISTICS c{};
    c.Header.Type = NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS;
    c.AllocationTag = KQ_POOL_TAG('T', 'e', 's', 't');
    c.TimerFunction = RecordFire;
    c.FunctionContext = context;
    NDIS_HANDLE h = nullptr;
    EXPECT_EQ(NdisAllocateTimerObject(nullptr, &c, &h), NDIS_STATUS_SUCCESS);
    return h;
}

TEST_F(ClockTest, TimersFireInDueOrder) {
    TimerLog log;
    std::pair<TimerLog*, int> a{&log, 1}, b{&log, 2}, c{&log, 3};
    NDIS_HANDLE ta = MakeTimer(&a), tb = MakeTimer(&b), tc = MakeTimer(&c);
    int64_t start = ossim::Now100ns();
    NdisSetTimerObject(ta, RelativeMs(30), 0, nullptr);
    NdisSetTimerObject(tb, RelativeMs(10), 0, nullptr);
    NdisSetTimerObject(tc, RelativeMs(20), 0, nullptr);
    ossim::SleepFor100ns(100 * 10000);
    KeFlushQueuedDpcs();
    ASSERT_EQ(log.fired.size(), 3u);
    EXPECT_EQ(log.fired[0].first, 2);
    EXPECT_EQ(log.fired[1].first, 3);
    EXPECT_EQ(log.fired[2].first, 1);
    EXPECT_EQ(log.fired[0].second - start, 10 * 10000);
    NdisFreeTimerObject(ta);
    NdisFreeTimerObject(tb);
    NdisFreeTimerObject(tc);
    EXPECT_EQ(ossim::PoolUsage(KQ_POOL_TAG('T', 'e', 's', 't')).blocks, 0);
}

// Timers set while the DPC thread sleeps towards another timer's due time:
// one due earlier must wake it, one due later and one moved later must not
// make anything fire early or late.
TEST_F(ClockTest, TimersSetWhileTheDpcThreadSleepsFireAtTheirOwnTimes) {
    TimerLog log;
    std::pair<TimerLog*, int> a{&log, 1}, b{&log, 2}, c{&log, 3};
    NDIS_HANDLE ta = MakeTimer(&a), tb = MakeTimer(&b), tc = MakeTimer(&c);
    int64_t start = ossim::Now100ns();
    NdisSetTimerObject(ta, RelativeMs(30), 0, nullptr);
    ossim::SleepFor100ns(1 * 10000);   // the clock moved: every thread, the DPC thread too, is blocked
    NdisSetTimerObject(tb, RelativeMs(5), 0, nullptr);    // earlier than 30 ms: 6 ms
    NdisSetTimerObject(tc, RelativeMs(39), 0, nullptr);   // later: 40 ms
    ossim::SleepFor100ns(9 * 10000);
    EXPECT_TRUE(NdisSetTimerObject(ta, RelativeMs(40), 0, nullptr));   // from 30 to 50 ms
    ossim::SleepFor100ns(60 * 10000);
    KeFlushQueuedDpcs();
    std::vector<std::pair<int, int64_t>> fired;
    for (auto& [id, at] : log.fired) fired.emplace_back(id, (at - start) / 10000);
    EXPECT_EQ(fired, (std::vector<std::pair<int, int64_t>>{{2, 6}, {3, 40}, {1, 50}}));
    NdisFreeTimerObject(ta);
    NdisFreeTimerObject(tb);
    NdisFreeTimerObject(tc);
}

// The same on the real clock (in a process of its own: the mode is chosen
// before any thread of the machine runs): a timer due in 10 ms set while the
// DPC thread sleeps towards one due in an hour fires in about 10 ms.
void KQ_API CountFire(PVOID, PVOID context, PVOID, PVOID) { ((std::atomic<int>*)context)->fetch_add(1); }

int TimerDueBeforeTheDeadlineOnTheRealClock() {
    ossim::SetClockMode(ossim::ClockMode::RealTime);
    std::atomic<int> lateFired{0}, soonFired{0};
    NDIS_TIMER_CHARACTERISTICS ch{};
    ch.AllocationTag = KQ_POOL_TAG('T', 'e', 's', 't');
    ch.TimerFunction = CountFire;
    NDIS_HANDLE late = nullptr, soon = nullptr;
    ch.FunctionContext = &lateFired;
    if (NdisAllocateTimerObject(nullptr, &ch, &late) != NDIS_STATUS_SUCCESS) return 2;
    ch.FunctionContext = &soonFired;
    if (NdisAllocateTimerObject(nullptr, &ch, &soon) != NDIS_STATUS_SUCCESS) return 2;
    NdisSetTimerObject(late, RelativeMs(3600 * 1000), 0, nullptr);
    ossim::SleepFor100ns(50 * 10000);   // the DPC thread is asleep towards the hour by now
    auto wallStart = std::chrono::steady_clock::now();
    NdisSetTimerObject(soon, RelativeMs(10), 0, nullptr);
    while (soonFired.load() == 0 && std::chrono::steady_clock::now() - wallStart < std::chrono::seconds(5)) {
        ossim::SleepFor100ns(10000);
    }
    auto took = std::chrono::steady_clock::now() - wallStart;
    int result = 0;
    if (soonFired.load() != 1) result = 3;                     // not within 5 s
    if (took < std::chrono::milliseconds(10)) result = 4;     // early
    if (lateFired.load() != 0 || !NdisCancelTimerObject(late)) result = 5;
    NdisFreeTimerObject(late);
    NdisFreeTimerObject(soon);
    return result;
}

TEST_F(ClockTest, TimerDueBeforeTheDpcThreadsDeadlineWakesItOnTheRealClock) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(TimerDueBeforeTheDeadlineOnTheRealClock()), testing::ExitedWithCode(0), "");
}

TEST_F(ClockTest, PeriodicTimerRefiresUntilCancelled) {
    TimerLog log;
    std::pair<TimerLog*, int> a{&log, 1};
    NDIS_HANDLE t = MakeTimer(&a);
    NdisSetTimerObject(t, RelativeMs(100), 100, nullptr);
    ossim::SleepFor100ns(350 * 10000);
    EXPECT_EQ(log.fired.size(), 3u);
    EXPECT_TRUE(NdisCancelTimerObject(t));
    ossim::SleepFor100ns(500 * 10000);
    EXPECT_EQ(log.fired.size(), 3u);
    EXPECT_FALSE(NdisCancelTimerObject(t));
    NdisFreeTimerObject(t);
}

TEST_F(ClockTest, DeadlockIsReportedNotHung) {
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr), STATUS_POSSIBLE_DEADLOCK);
    auto reports = TakeReports("deadlock");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].text.find("test"), std::string::npos) << reports[0].text;
    EXPECT_NE(reports[0].text.find("KeWaitForSingleObject"), std::string::npos);
}

TEST_F(ClockTest, SystemThreadRunsAndCanBeWaitedOn) {
    static std::atomic<int> ran{0};
    ran = 0;
    UNICODE_STRING name{};
    std::u16string n = u"Worker";
    name.Buffer = (PWSTR)n.data();
    name.Length = name.MaximumLength = (USHORT)(n.size() * 2);
    OBJECT_ATTRIBUTES attrs;
    InitializeObjectAttributes(&attrs, &name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE h;
    ASSERT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, &attrs, nullptr, nullptr,
                                   [](PVOID ctx) {
                                       KeSetPriorityThread(KeGetCurrentThread(), 16);
                                       NdisMSleep(1000);
                                       ++*(std::atomic<int>*)ctx;
                                       PsTerminateSystemThread(STATUS_SUCCESS);
                                   },
                                   &ran),
              STATUS_SUCCESS);
    PVOID object;
    ASSERT_EQ(ObReferenceObjectByHandle(h, THREAD_ALL_ACCESS, nullptr, KernelMode, &object, nullptr), STATUS_SUCCESS);
    ZwClose(h);
    EXPECT_EQ(KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    ObDereferenceObject(object);
    EXPECT_EQ(ran.load(), 1);
}

TEST_F(ClockTest, WorkItemRunsAtPassiveLevel) {
    NDIS_HANDLE item = NdisAllocateIoWorkItem(nullptr);
    ASSERT_NE(item, nullptr);
    struct Ctx {
        NDIS_EVENT done;
        KIRQL level = 0xFF;
    } ctx;
    NdisInitializeEvent(&ctx.done);
    NdisQueueIoWorkItem(
        item,
        [](PVOID c, NDIS_HANDLE) {
            auto* x = (Ctx*)c;
            x->level = KeGetCurrentIrql();
            NdisSetEvent(&x->done);
        },
        &ctx);
    EXPECT_TRUE(NdisWaitEvent(&ctx.done, 1000));
    EXPECT_EQ(ctx.level, PASSIVE_LEVEL);
    NdisFreeIoWorkItem(item);
}

TEST_F(ClockTest, DpcRunsAtDispatchAndFlushWaitsForIt) {
    struct Ctx {
        int runs = 0;
        KIRQL level = 0;
    } ctx;
    KDPC dpc;
    KeInitializeDpc(&dpc, [](PKDPC, PVOID c, PVOID, PVOID) {
        auto* x = (Ctx*)c;
        x->runs++;
        x->level = KeGetCurrentIrql();
    }, &ctx);
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    KeFlushQueuedDpcs();
    EXPECT_EQ(ctx.runs, 1);
    EXPECT_EQ(ctx.level, DISPATCH_LEVEL);
}

TEST_F(ClockTest, VerifierCatchesWaitAtDispatch) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    LARGE_INTEGER timeout = RelativeMs(1);
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
    NdisMSleep(10);
    KeLowerIrql(old);
    auto reports = TakeReports("irql");
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_NE(reports[0].text.find("KeWaitForSingleObject"), std::string::npos);
    EXPECT_NE(reports[1].text.find("sleep"), std::string::npos);
}

TEST_F(ClockTest, VerifierCatchesSpinLockReleasedByOtherThread) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    ossim::Thread other("other", [&] {
        KIRQL o;
        KeAcquireSpinLock(&lock, &o);
        KeLowerIrql(o);   // returns still holding the lock
    });
    other.Join();
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeReleaseSpinLockFromDpcLevel(&lock);
    KeLowerIrql(old);
    EXPECT_EQ(TakeReports("lock").size(), 1u);
}

// The assert-held check passes for the holder only: before the acquire,
// after the release and while another thread holds the lock it reports.
TEST_F(ClockTest, VerifierAssertHeldPassesOnlyForTheHolder) {
    NDIS_SPIN_LOCK lock;
    NdisAllocateSpinLock(&lock);
    NdisAssertSpinLockHeld(&lock);
    EXPECT_EQ(TakeReports("lock").size(), 1u);
    NdisAcquireSpinLock(&lock);
    NdisAssertSpinLockHeld(&lock);
    NdisReleaseSpinLock(&lock);
    EXPECT_EQ(TakeReports("lock").size(), 0u);
    NdisAssertSpinLockHeld(&lock);
    EXPECT_EQ(TakeReports("lock").size(), 1u);

    ossim::Thread other("other", [&] {
        KIRQL o;
        KeAcquireSpinLock(&lock.SpinLock, &o);
        NdisAssertSpinLockHeld(&lock);
        KeLowerIrql(o);   // returns still holding the lock
    });
    other.Join();
    EXPECT_EQ(TakeReports("lock").size(), 0u);
    NdisAssertSpinLockHeld(&lock);
    EXPECT_EQ(TakeReports("lock").size(), 1u);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeReleaseSpinLockFromDpcLevel(&lock.SpinLock);   // the holder is gone
    KeLowerIrql(old);
    EXPECT_EQ(TakeReports("lock").size(), 1u);
    NdisFreeSpinLock(&lock);
}

TEST_F(ClockTest, PoolCountsTagsAndInjectsFaults) {
    const ULONG tag = KQ_POOL_TAG('Q', 'K', 'T', 'T');
    int fault = ossim::FailAllocation(2, tag);
    PVOID a = NdisAllocateMemoryWithTagPriority(nullptr, 10, tag, NormalPoolPriority);
    PVOID b = NdisAllocateMemoryWithTagPriority(nullptr, 10, tag, NormalPoolPriority);
    PVOID c = NdisAllocateMemoryWithTagPriority(nullptr, 10, tag, NormalPoolPriority);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(ossim::FiredCount(fault), 1);
    EXPECT_EQ(ossim::PoolUsage(tag).blocks, 2);
    NdisFreeMemory(a, 10, 0);
    NdisFreeMemory(c, 0, 0);
    EXPECT_EQ(ossim::PoolUsage(tag).blocks, 0);
    NdisFreeMemory(a, 10, 0);   // double free
    EXPECT_EQ(TakeReports("pool").size(), 1u);
}

}  // namespace

namespace {

TEST_F(ClockTest, DeadlockIsReportedWhileOnlyBackgroundWorkIsDue) {
    KEVENT stop;
    KeInitializeEvent(&stop, NotificationEvent, FALSE);
    std::atomic<int> ticks{0};
    ossim::Thread beacon("beacon", [&] {
        ossim::MarkCurrentThreadAsBackground();
        LARGE_INTEGER period = RelativeMs(100);
        while (KeWaitForSingleObject(&stop, Executive, KernelMode, FALSE, &period) == STATUS_TIMEOUT) ticks++;
    });
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr), STATUS_POSSIBLE_DEADLOCK);
    EXPECT_EQ(TakeReports("deadlock").size(), 1u);
    // A bounded wait still lets the background work run on the clock.
    LARGE_INTEGER second = RelativeMs(1000);
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &second), STATUS_TIMEOUT);
    EXPECT_GE(ticks, 9);
    KeSetEvent(&stop, 0, FALSE);
    beacon.Join();
}

}  // namespace

namespace {

TEST_F(ClockTest, TimedEventsRunAtTheirDueTimesInOrder) {
    std::mutex mu;
    std::vector<std::pair<int, int64_t>> runs;   // (event, time)
    auto record = [&](int which) {
        std::lock_guard<std::mutex> g(mu);
        runs.emplace_back(which, ossim::Now100ns());
    };
    int64_t start = ossim::Now100ns();
    uint64_t every = ossim::ScheduleAt(start + 100000, 100000, [&] { record(1); });   // every 10 ms from 10 ms
    ossim::ScheduleAt(start + 250000, 0, [&] { record(2); });
    ossim::ScheduleAt(start + 250000, 0, [&] { record(3); });   // the same time: after event 2
    uint64_t late = ossim::ScheduleAt(start + 900000, 0, [&] { record(4); });
    uint64_t self = 0;
    int selfRuns = 0;
    self = ossim::ScheduleAt(start + 50000, 50000, [&] {
        if (++selfRuns == 2) ossim::CancelScheduled(self);   // a callback cancels its own later runs
    });
    EXPECT_NE(every, late);
    ossim::SleepFor100ns(350000);
    EXPECT_TRUE(ossim::CancelScheduled(every));
    EXPECT_FALSE(ossim::CancelScheduled(every));
    EXPECT_TRUE(ossim::CancelScheduled(late));
    ossim::SleepFor100ns(1000000);
    std::vector<std::pair<int, int64_t>> want = {{1, 100000}, {1, 200000}, {2, 250000}, {3, 250000}, {1, 300000}};
    std::lock_guard<std::mutex> g(mu);
    ASSERT_EQ(runs.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(runs[i].first, want[i].first) << i;
        EXPECT_EQ(runs[i].second - start, want[i].second) << i;
    }
    EXPECT_EQ(selfRuns, 2);
    EXPECT_FALSE(ossim::CancelScheduled(self));
}

TEST_F(ClockTest, CancelWaitsForTheRunningCallback) {
    // The callback runs on the event thread while this thread cancels it:
    // once the cancel returns, the callback has finished and runs no more.
    std::atomic<int> entered{0}, finished{0};
    uint64_t id = ossim::ScheduleAt(ossim::Now100ns() + 10000, 10000, [&] {
        entered++;
        ossim::SleepFor100ns(50000);   // holds the event thread on the clock
        finished++;
    });
    while (entered == 0) ossim::SleepFor100ns(1000);
    EXPECT_TRUE(ossim::CancelScheduled(id));
    EXPECT_EQ(finished.load(), entered.load());
    int after = entered;
    ossim::SleepFor100ns(500000);
    EXPECT_EQ(entered.load(), after);
}

TEST_F(ClockTest, BackgroundTimedEventsAloneAreADeadlock) {
    std::atomic<int> beacons{0};
    uint64_t beacon = ossim::ScheduleAt(ossim::Now100ns() + 1000000, 1000000, [&] { beacons++; }, true);
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr), STATUS_POSSIBLE_DEADLOCK);
    auto reports = TakeReports("deadlock");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].text.find("\"SimEvents\""), std::string::npos) << reports[0].text;
    // A foreground event keeps the machine going past the background ones.
    std::atomic<bool> fired{false};
    int64_t at = ossim::Now100ns() + 5500000;
    ossim::ScheduleAt(at, 0, [&] {
        fired = true;
        KeSetEvent(&never, 0, FALSE);
    });
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_TRUE(fired);
    EXPECT_EQ(ossim::Now100ns(), at);
    EXPECT_GE(beacons, 5);
    EXPECT_TRUE(ossim::CancelScheduled(beacon));
}

}  // namespace
