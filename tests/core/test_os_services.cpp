// Timers, work items, event waits and delays on the virtual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "core_fixture.h"

namespace {

using kqtest::CoreAdapterTest;
using kqtest::TakeReports;
using kqtest::WaitUntil;

// Drives the platform's timers, work items, waits and delays against simulated time, so elapsed
// times can be compared exactly and not within a tolerance. Timer callbacks append the current
// time to one shared record, which the tests poll or count after letting time pass; work callbacks
// report through counters and events. State flags on the adapter are switched on and off to show
// when arming, firing or queueing is refused. Time is counted in 100-ns units, while the timer and
// wait calls take milliseconds and the delay call microseconds.
constexpr int64_t kMs = 10000;   // 100-ns units per millisecond

// Written by the timer callback and read by the test thread, hence the mutex. Only the list of
// times is cleared between tests; owner and timer keep their last values.
struct Fires {
    std::mutex lock;
    std::vector<int64_t> at;
    PVOID owner = nullptr;
    PVOID timer = nullptr;
    size_t Count() {
        std::lock_guard<std::mutex> g(lock);
        return at.size();
    }
};
Fires g_fires;

void KQ_API RecordFire(PVOID, PVOID owner, PVOID timer, PVOID) {
    std::lock_guard<std::mutex> g(g_fires.lock);
    g_fires.at.push_back(ossim::Now100ns());
    g_fires.owner = owner;
    g_fires.timer = timer;
}

class OsServicesTest : public CoreAdapterTest {
protected:
    void SetUp() override {
        // The base fixture goes first because the tests need its adapter and ports; the shared
        // record is then emptied so that fires from an earlier test are not counted.
        CoreAdapterTest::SetUp();
        std::lock_guard<std::mutex> g(g_fires.lock);
        g_fires.at.clear();
    }
};

TEST_F(OsServicesTest, PeriodicTimerRefiresUntilCancelled) {
    PLATFORM_TIMER t{};
    ASSERT_EQ(PlatformInitTimer(Port(0), &t, RecordFire, 1, "PeriodicTimer"), STATUS_SUCCESS);
    ASSERT_EQ(t.Allocated, 1);
    EXPECT_EQ(adapter_->TimerCount, 1);
    int64_t start = ossim::Now100ns();
    PlatformSetTimer(Port(0), &t, 100);
    ASSERT_TRUE(WaitUntil([] { return g_fires.Count() >= 3; }));
    {
        // The timer is still running and its callback may grow the vector, so the lock is held
        // while reading. The block ends before Count is called again, since that takes the same
        // non-recursive mutex.
        std::lock_guard<std::mutex> g(g_fires.lock);
        // The fires must fall exactly 1,000,000, 2,000,000 and 3,000,000 units after the start, so
        // the period does not drift.
        for (size_t i = 0; i < 3; i++) EXPECT_EQ(g_fires.at[i] - start, (int64_t)(i + 1) * 100 * kMs);
        EXPECT_EQ(g_fires.owner, Port(0));
        EXPECT_EQ(g_fires.timer, &t);
    }
    // After it has fired it can still be cancelled.
    EXPECT_EQ(ReadUCharAcquire(&t.Armed), 1);
    BOOLEAN cancelled = FALSE;
    PlatformCancelTimer(&t, &cancelled);
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(ReadUCharAcquire(&t.Armed), 0);
    // Counted after the cancel, so a fire that came just before it does no harm. The 500 ms that
    // follow would hold five more periods.
    size_t fired = g_fires.Count();
    ossim::SleepFor100ns(500 * kMs);
    EXPECT_EQ(g_fires.Count(), fired);
    PlatformFreeTimer(&t);
    EXPECT_EQ(t.Freed, 1);
    EXPECT_EQ(adapter_->TimerCount, 0);
    PlatformFreeTimer(&t);   // traced no-op
    EXPECT_EQ(adapter_->TimerCount, 0);
}

TEST_F(OsServicesTest, OneShotTimerDisarmsWhenItFires) {
    PLATFORM_TIMER t{};
    ASSERT_EQ(PlatformInitTimer(Port(1), &t, RecordFire, 0, "OneShotTimerWithAVeryLongNameThatIsCutShort"), STATUS_SUCCESS);
    // A long name is cut to leave room for the terminating zero.
    EXPECT_EQ(std::strlen((const char*)t.Name), sizeof(t.Name) - 1);
    // Already allocated: unchanged, and no warning (a timer shared by the
    // ports is met again by every port after the first).
    ossim::ClearTrace();
    ASSERT_EQ(PlatformInitTimer(Port(1), &t, RecordFire, 1, "Again"), STATUS_SUCCESS);
    EXPECT_FALSE(ossim::TraceContains(":3] PlatformInitTimer: timer"));
    // The second call asked for a periodic timer and still returned success, but the record keeps
    // the mode of the first call.
    EXPECT_EQ(t.Periodic, 0);
    EXPECT_EQ(adapter_->TimerCount, 1);
    PlatformSetTimer(Port(1), &t, 30);
    EXPECT_EQ(ReadUCharAcquire(&t.Armed), 1);
    EXPECT_EQ(ReadNoFence(&t.PeriodMs), 30);
    ASSERT_TRUE(WaitUntil([] { return g_fires.Count() == 1; }));
    // Polled, not read once, because nothing here orders the recording of the fire against the
    // clearing of the flag.
    EXPECT_TRUE(WaitUntil([&] { return ReadUCharAcquire(&t.Armed) == 0; }));
    ossim::SleepFor100ns(200 * kMs);
    EXPECT_EQ(g_fires.Count(), 1u);
    // Neither TRUE nor FALSE, so a write of either value would show.
    BOOLEAN cancelled = 0x55;
    PlatformCancelTimer(&t, &cancelled);   // nothing armed: left as the caller set it
    EXPECT_EQ(cancelled, 0x55);
    PlatformFreeTimer(&t);
}

TEST_F(OsServicesTest, NoTimerCallbackIntoAGoingAwayAdapter) {
    PLATFORM_TIMER t{};
    ASSERT_EQ(PlatformInitTimer(Port(0), &t, RecordFire, 1, "T"), STATUS_SUCCESS);
    PlatformSetTimer(Port(0), &t, 50);
    // Set after arming, so the timer does expire and it is the expiry that gets dropped. The 300
    // ms cover six periods of 50 ms, and the callback must run in none of them.
    AdapterFlagSet(adapter_, ADAPTER_FLAG_SURPRISE_REMOVED);
    ossim::SleepFor100ns(300 * kMs);
    EXPECT_EQ(g_fires.Count(), 0u);
    EXPECT_TRUE(ossim::TraceContains("timer T dropped"));
    PlatformFreeTimer(&t);

    // Arming while halting is skipped.
    AdapterFlagClear(adapter_, ADAPTER_FLAG_SURPRISE_REMOVED);
    AdapterFlagSet(adapter_, ADAPTER_FLAG_HALTING);
    PLATFORM_TIMER h{};
    ASSERT_EQ(PlatformInitTimer(Port(0), &h, RecordFire, 0, "H"), STATUS_SUCCESS);
    // Here the refusal comes earlier than above: the timer is never armed, so there is no expiry
    // to drop.
    PlatformSetTimer(Port(0), &h, 10);
    EXPECT_EQ(ReadUCharAcquire(&h.Armed), 0);
    ossim::SleepFor100ns(50 * kMs);
    EXPECT_EQ(g_fires.Count(), 0u);
    PlatformFreeTimer(&h);
}

TEST_F(OsServicesTest, TimerAllocationFailureLeavesAQuietRecord) {
    int fault = ossim::FailAllocation(1, kqtest::kTagTimer);
    PLATFORM_TIMER t{};
    EXPECT_NE(PlatformInitTimer(Port(0), &t, RecordFire, 0, "NoObject"), STATUS_SUCCESS) << "the failure is returned";
    EXPECT_EQ(ossim::FiredCount(fault), 1);
    EXPECT_EQ(t.Allocated, 0);
    EXPECT_EQ(adapter_->TimerCount, 0);
    // A record whose initialisation failed may still be passed to set and cancel; both leave it
    // unarmed and the caller's flag untouched.
    PlatformSetTimer(Port(0), &t, 10);
    EXPECT_EQ(ReadUCharAcquire(&t.Armed), 0);
    BOOLEAN cancelled = 0x55;
    PlatformCancelTimer(&t, &cancelled);
    EXPECT_EQ(cancelled, 0x55);
    ossim::SleepFor100ns(50 * kMs);
    EXPECT_EQ(g_fires.Count(), 0u);
}

std::atomic<int> g_inCallback{0};
std::atomic<int> g_freeStarted{0};
std::atomic<int> g_callbackDone{0};
// Holds the callback open until the test is about to free the timer, then stalls 500 us more. The
// done flag is set last, so a free that returned early would find it still 0.
void KQ_API SlowCallback(PVOID, PVOID, PVOID, PVOID) {
    g_inCallback = 1;
    while (g_freeStarted.load() == 0) {
    }
    KeStallExecutionProcessor(500);
    g_callbackDone = 1;
}

// Freeing a periodic timer whose callback is running waits for the callback:
// the record must not go away under it.
TEST_F(OsServicesTest, FreeWaitsForARunningCallback) {
    g_inCallback = g_freeStarted = g_callbackDone = 0;
    PLATFORM_TIMER t{};
    ASSERT_EQ(PlatformInitTimer(Port(0), &t, SlowCallback, 1, "Slow"), STATUS_SUCCESS);
    PlatformSetTimer(Port(0), &t, 10);
    // Real-time spin: the callback thread is running, so the virtual clock
    // stands still until it is done.
    ossim::SleepFor100ns(10 * kMs);
    while (g_inCallback.load() == 0) {
    }
    // Must be set before the free: the callback spins on it, and a free that waits for the
    // callback would otherwise never return.
    g_freeStarted = 1;
    PlatformFreeTimer(&t);
    EXPECT_EQ(g_callbackDone.load(), 1);
}

std::atomic<int> g_workRuns{0};
void KQ_API CountWork(PVOID) { g_workRuns++; }

TEST_F(OsServicesTest, WorkItemRunsOnceAndIsRefusedWhenDisabledOrHalting) {
    g_workRuns = 0;
    PLATFORM_WORK_ITEM item{};
    ASSERT_TRUE(PlatformInitWorkItem(&adapter_, &item, CountWork));
    EXPECT_TRUE(PlatformQueueWorkItem(&item));
    // The done event is waited for before the counters are read, since the work runs apart from
    // the test thread.
    EXPECT_TRUE(NdisWaitEvent(&item.DoneEvent, 1000));
    EXPECT_EQ(g_workRuns.load(), 1);
    EXPECT_EQ(item.RunCount, 1u);
    EXPECT_EQ(item.State, 1);

    AdapterFlagSet(adapter_, ADAPTER_FLAG_HALTING);
    EXPECT_FALSE(PlatformQueueWorkItem(&item));
    // Cleared before the item is disabled, so that the next refusal has only one possible cause.
    AdapterFlagClear(adapter_, ADAPTER_FLAG_HALTING);
    item.Disabled = 1;
    EXPECT_FALSE(PlatformQueueWorkItem(&item));
    EXPECT_FALSE(PlatformQueueWorkItem(nullptr));
    PlatformFreeWorkItem(&item);
    EXPECT_EQ(g_workRuns.load(), 1);
}

NDIS_EVENT g_portWorkDone;
PVOID g_portWorkContext = nullptr;
void KQ_API PortWork(PVOID context, NDIS_HANDLE) {
    g_portWorkContext = context;
    NdisSetEvent(&g_portWorkDone);
}

TEST_F(OsServicesTest, PortWorkItemRunsWithThePortAndItsRequest) {
    int request = 0;
    EXPECT_EQ(NdisCommonQueuePortWorkItem(adapter_, Port(1), &request, PortWork), STATUS_UNSUCCESSFUL);   // no work item
    // Initialised before anything can be queued, because the callback sets it.
    NdisInitializeEvent(&g_portWorkDone);
    Port(1)->IoWorkItem = NdisAllocateIoWorkItem(nullptr);
    ASSERT_NE(Port(1)->IoWorkItem, nullptr);
    EXPECT_EQ(NdisCommonQueuePortWorkItem(adapter_, Port(1), &request, PortWork), STATUS_SUCCESS);
    EXPECT_TRUE(NdisWaitEvent(&g_portWorkDone, 1000));
    EXPECT_EQ(g_portWorkContext, Port(1));
    // The callback receives the port as its context; the request reaches it through this field of
    // the port.
    EXPECT_EQ(Port(1)->PendingRequest, &request);
    NdisFreeIoWorkItem(Port(1)->IoWorkItem);
    // Keeps the port from holding a pointer to the freed work item.
    Port(1)->IoWorkItem = nullptr;
}

TEST_F(OsServicesTest, WaitAndDelayAtDispatchBusyWaitAndSeeTheEvent) {
    NDIS_EVENT event;
    NdisInitializeEvent(&event);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);

    int64_t start = ossim::Now100ns();
    EXPECT_FALSE(PlatformWaitEvent(&event, 2));
    // 2 ms is 20,000 units. Blocking is not allowed at DISPATCH_LEVEL, so the time has to pass by
    // stalling.
    EXPECT_EQ(ossim::Now100ns() - start, 2 * kMs);   // 2,000 us of stalling

    NdisSetEvent(&event);
    start = ossim::Now100ns();
    EXPECT_TRUE(PlatformWaitEvent(&event, 2));        // a set event is seen at once
    EXPECT_EQ(ossim::Now100ns() - start, 0);
    // The wait consumes the signal, so one set satisfies one wait and a caller need not reset the
    // event itself.
    EXPECT_EQ(KeReadStateEvent(&event.Event), 0);     // and reset

    start = ossim::Now100ns();
    PlatformDelayMicroseconds(120);                   // 50 + 50 + 20 us
    // 120 us at ten units per microsecond. The last step is cut to the 20 us left over; three full
    // steps of 50 would give 1,500.
    EXPECT_EQ(ossim::Now100ns() - start, 1200);
    KeLowerIrql(old);
    EXPECT_TRUE(TakeReports("irql").empty());         // no blocking wait or sleep at DISPATCH
}

TEST_F(OsServicesTest, WaitAndDelayAtPassiveBlock) {
    NDIS_EVENT event;
    NdisInitializeEvent(&event);
    int64_t start = ossim::Now100ns();
    EXPECT_FALSE(PlatformWaitEvent(&event, 10));
    EXPECT_EQ(ossim::Now100ns() - start, 10 * kMs);
    // Sets the event 3 ms into the wait below. The thread uses the local event by reference, so it
    // is joined before the test ends.
    ossim::Thread setter("setter", [&] {
        ossim::SleepFor100ns(3 * kMs);
        NdisSetEvent(&event);
    });
    // Zero means wait without limit here, not poll once: a poll would return FALSE before the
    // setter wakes.
    EXPECT_TRUE(PlatformWaitEvent(&event, 0));        // no time-out
    EXPECT_EQ(KeReadStateEvent(&event.Event), 0);
    setter.Join();
    start = ossim::Now100ns();
    PlatformDelayMicroseconds(1500);
    // 1,500 us is 15,000 units, and a blocking delay must be as exact as the stalling one.
    EXPECT_EQ(ossim::Now100ns() - start, 15000);
}

}  // namespace
