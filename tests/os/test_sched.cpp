// The scheduler's wait lists and deadline heap, seen through the waits:
// which waiters a signal wakes and in what order, waits on several objects,
// waiters that leave by timeout, hand-off counting, and a deadlock made on
// purpose with its report.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "os/ndis.h"
#include "ossim/control.h"
#include "support/verifier.h"

namespace {

using kqtest::MachineTest;
using kqtest::TakeReports;

class SchedTest : public MachineTest {
protected:
    // Once this returns, every other thread of the machine is blocked (the
    // clock moves only then).
    static void LetOthersBlock() { ossim::SleepFor100ns(10000); }
    static LARGE_INTEGER Ms(int64_t ms) {
        LARGE_INTEGER t;
        t.QuadPart = -ms * 10000;
        return t;
    }
};

struct WakeLog {
    std::mutex mu;
    std::vector<int> order;
    void Add(int who) {
        std::lock_guard<std::mutex> g(mu);
        order.push_back(who);
    }
    std::vector<int> Get() {
        std::lock_guard<std::mutex> g(mu);
        return order;
    }
};

TEST_F(SchedTest, SynchronisationEventWakesOneWaiterPerSetInArrivalOrder) {
    KEVENT e;
    KeInitializeEvent(&e, SynchronizationEvent, FALSE);
    WakeLog log;
    std::vector<ossim::Thread> waiters;
    for (int i = 0; i < 3; i++) {
        waiters.emplace_back("waiter" + std::to_string(i), [&, i] {
            EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
            log.Add(i);
        });
        LetOthersBlock();   // waiter i is in the wait list before waiter i+1
    }
    for (int sets = 1; sets <= 3; sets++) {
        KeSetEvent(&e, 0, FALSE);
        LetOthersBlock();
        EXPECT_EQ(log.Get().size(), (size_t)sets);
        EXPECT_EQ(KeReadStateEvent(&e), 0);   // the woken waiter took the signal
    }
    EXPECT_EQ(log.Get(), (std::vector<int>{0, 1, 2}));
    for (auto& w : waiters) w.Join();
}

TEST_F(SchedTest, NotificationEventWakesEveryWaiterAndStaysSet) {
    NDIS_EVENT e;
    NdisInitializeEvent(&e);
    std::atomic<int> woken{0};
    std::vector<ossim::Thread> waiters;
    for (int i = 0; i < 4; i++) {
        waiters.emplace_back("waiter" + std::to_string(i), [&] {
            EXPECT_TRUE(NdisWaitEvent(&e, 0));
            woken++;
        });
    }
    LetOthersBlock();
    EXPECT_EQ(woken.load(), 0);
    NdisSetEvent(&e);
    for (auto& w : waiters) w.Join();
    EXPECT_EQ(woken.load(), 4);
    EXPECT_TRUE(NdisWaitEvent(&e, 1));
}

TEST_F(SchedTest, WaitsOnSeveralObjects) {
    KEVENT a, b;
    KeInitializeEvent(&a, SynchronizationEvent, FALSE);
    KeInitializeEvent(&b, SynchronizationEvent, FALSE);
    PVOID both[2] = {&a, &b};
    // WaitAll: one signalled object is not enough; both are consumed.
    std::atomic<NTSTATUS> all{STATUS_PENDING};
    ossim::Thread allWaiter("all", [&] {
        all = KeWaitForMultipleObjects(2, both, WaitAll, Executive, KernelMode, FALSE, nullptr, nullptr);
    });
    LetOthersBlock();
    KeSetEvent(&a, 0, FALSE);
    LetOthersBlock();
    EXPECT_EQ(all.load(), STATUS_PENDING);
    EXPECT_EQ(KeReadStateEvent(&a), 1);
    KeSetEvent(&b, 0, FALSE);
    allWaiter.Join();
    EXPECT_EQ(all.load(), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&a), 0);
    EXPECT_EQ(KeReadStateEvent(&b), 0);

    // WaitAny: the index of the object that satisfied it; the waiter leaves
    // the other object's list, so a later signal there stays for the next.
    std::atomic<NTSTATUS> any{STATUS_PENDING};
    ossim::Thread anyWaiter("any", [&] {
        any = KeWaitForMultipleObjects(2, both, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
    });
    LetOthersBlock();
    KeSetEvent(&b, 0, FALSE);
    anyWaiter.Join();
    EXPECT_EQ(any.load(), (NTSTATUS)1);
    KeSetEvent(&a, 0, FALSE);
    EXPECT_EQ(KeReadStateEvent(&a), 1);

    // The same object named twice: one wake, and the object's list is left
    // whole for the waiter after it.
    KeResetEvent(&a);
    PVOID twice[3] = {&a, &a, &b};
    std::atomic<NTSTATUS> dup{STATUS_PENDING}, after{STATUS_PENDING};
    ossim::Thread dupWaiter("dup", [&] {
        dup = KeWaitForMultipleObjects(3, twice, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
    });
    LetOthersBlock();
    ossim::Thread next("next", [&] { after = KeWaitForSingleObject(&a, Executive, KernelMode, FALSE, nullptr); });
    LetOthersBlock();
    KeSetEvent(&a, 0, FALSE);
    dupWaiter.Join();
    EXPECT_EQ(dup.load(), (NTSTATUS)0);
    LetOthersBlock();
    EXPECT_EQ(after.load(), STATUS_PENDING);
    KeSetEvent(&a, 0, FALSE);
    next.Join();
    EXPECT_EQ(after.load(), STATUS_SUCCESS);
}

TEST_F(SchedTest, TimedOutWaiterLeavesTheWaitListAndDeadlinesComeInOrder) {
    KEVENT e;
    KeInitializeEvent(&e, SynchronizationEvent, FALSE);
    WakeLog log;
    int64_t start = ossim::Now100ns();
    std::vector<int64_t> at(3);
    std::vector<ossim::Thread> sleepers;
    const int64_t ms[3] = {30, 10, 20};
    for (int i = 0; i < 3; i++) {
        sleepers.emplace_back("timed" + std::to_string(i), [&, i] {
            LARGE_INTEGER t = Ms(ms[i]);
            EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &t), STATUS_TIMEOUT);
            at[i] = ossim::Now100ns() - start;
            log.Add(i);
        });
    }
    for (auto& s : sleepers) s.Join();
    EXPECT_EQ(log.Get(), (std::vector<int>{1, 2, 0}));
    for (int i = 0; i < 3; i++) EXPECT_EQ(at[i], ms[i] * 10000) << i;
    // Nobody is left in the event's list to take a signal.
    KeSetEvent(&e, 0, FALSE);
    EXPECT_EQ(KeReadStateEvent(&e), 1);
}

TEST_F(SchedTest, HandOffsCountWakesOfBlockedThreadsOnly) {
    KEVENT ping, pong, idle;
    KeInitializeEvent(&ping, SynchronizationEvent, FALSE);
    KeInitializeEvent(&pong, SynchronizationEvent, FALSE);
    KeInitializeEvent(&idle, SynchronizationEvent, FALSE);
    uint64_t before = ossim::GetSchedulerStats().handoffs;
    for (int i = 0; i < 10; i++) {
        KeSetEvent(&idle, 0, FALSE);   // nobody waits: no hand-off
        KeResetEvent(&idle);
    }
    EXPECT_EQ(ossim::GetSchedulerStats().handoffs, before);
    ossim::Thread peer("pong", [&] {
        for (int i = 0; i < 10; i++) {
            KeWaitForSingleObject(&ping, Executive, KernelMode, FALSE, nullptr);
            KeSetEvent(&pong, 0, FALSE);
        }
    });
    LetOthersBlock();
    before = ossim::GetSchedulerStats().handoffs;
    for (int i = 0; i < 10; i++) {
        KeSetEvent(&ping, 0, FALSE);
        KeWaitForSingleObject(&pong, Executive, KernelMode, FALSE, nullptr);
    }
    uint64_t pingPong = ossim::GetSchedulerStats().handoffs - before;
    peer.Join();
    // Each round: the peer woken by ping; this thread woken by pong unless
    // the peer's set came before this thread's wait.
    EXPECT_GE(pingPong, 10u);
    EXPECT_LE(pingPong, 20u);
}

TEST_F(SchedTest, DeadlockOnPurposeIsReportedWithEveryWaitAndTheMachineRecovers) {
    // alpha waits for b before it sets a; beta waits for a before it sets b;
    // gamma waits for both; this thread waits for gamma.
    KEVENT a, b;
    KeInitializeEvent(&a, NotificationEvent, FALSE);
    KeInitializeEvent(&b, NotificationEvent, FALSE);
    ossim::Thread alpha("alpha", [&] {
        KeWaitForSingleObject(&b, Executive, KernelMode, FALSE, nullptr);
        KeSetEvent(&a, 0, FALSE);
    });
    ossim::Thread beta("beta", [&] {
        KeWaitForSingleObject(&a, Executive, KernelMode, FALSE, nullptr);
        KeSetEvent(&b, 0, FALSE);
    });
    KEVENT gammaDone;
    KeInitializeEvent(&gammaDone, NotificationEvent, FALSE);
    ossim::Thread gamma("gamma", [&] {
        PVOID both[2] = {&a, &b};
        KeWaitForMultipleObjects(2, both, WaitAll, Executive, KernelMode, FALSE, nullptr, nullptr);
        KeSetEvent(&gammaDone, 0, FALSE);
    });
    EXPECT_EQ(KeWaitForSingleObject(&gammaDone, Executive, KernelMode, FALSE, nullptr), STATUS_POSSIBLE_DEADLOCK);
    auto reports = TakeReports("deadlock");
    ASSERT_EQ(reports.size(), 1u);
    const std::string& text = reports[0].text;
    EXPECT_EQ(text.rfind("every thread is blocked and nothing is due:\n", 0), 0u) << text;
    for (const char* line : {"\"alpha\" (id ", "\"beta\" (id ", "\"gamma\" (id ", "\"test\" (id "}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
    auto lineOf = [&](const std::string& name) {
        size_t at = text.find("\"" + name + "\"");
        return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
    };
    EXPECT_NE(lineOf("alpha").find("blocked in KeWaitForSingleObject on 1 object(s)"), std::string::npos);
    EXPECT_NE(lineOf("gamma").find("blocked in KeWaitForMultipleObjects on 2 object(s)"), std::string::npos);
    EXPECT_EQ(lineOf("gamma").find("until"), std::string::npos);   // no deadline: nothing due
    EXPECT_EQ(ossim::LastDeadlockReport(), text);
    // The woken host breaks the cycle; every wait list is still whole.
    KeSetEvent(&b, 0, FALSE);
    EXPECT_EQ(KeWaitForSingleObject(&gammaDone, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    alpha.Join();
    beta.Join();
    gamma.Join();
    EXPECT_TRUE(TakeReports("deadlock").empty());
}

}  // namespace
