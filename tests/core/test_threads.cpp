// The adapter's four system threads and the thread records: start, work on
// wake, the halt protocol, and the record's lifecycle.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core_fixture.h"

namespace {

using kqtest::CoreAdapterTest;
using kqtest::TraceFrom;
using kqtest::WaitUntil;

class ThreadsTest : public CoreAdapterTest {};

TEST_F(ThreadsTest, FourThreadsStartRunWorkWhenWokenAndStopOnHalt) {
    kqtest::TraceEverything();
    StartThreads();
    PPLATFORM_THREAD threads[] = {&adapter_->FwCmdThread, &adapter_->ControlCmdThread, &adapter_->P2p->CmdThread,
                                  &adapter_->MlmeThread};
    for (auto* t : threads) {
        EXPECT_TRUE(WaitUntil([&] { return ReadUCharAcquire(&t->State) == PLATFORM_THREAD_RUNNING; })) << t->Name;
    }

    ASSERT_EQ(KQEnqueueInternalCmd(adapter_, Port(1), 0x10000077, nullptr, 0), STATUS_SUCCESS);
    ASSERT_EQ(KQEnqueueInternalCmd(adapter_, Port(0), 0x20000007, nullptr, 0), STATUS_SUCCESS);
    NdisSetEvent(&adapter_->FwCmdThread.WakeEvent);
    NdisSetEvent(&adapter_->MlmeThread.WakeEvent);
    EXPECT_TRUE(WaitUntil([] { return TraceFrom("PlatformControlCmdThread", "control command 0x10000077 on port 1"); }));
    EXPECT_TRUE(WaitUntil([] { return TraceFrom("P2PCmdThread", "P2P command 0x20000007 on port 0"); }));
    EXPECT_TRUE(WaitUntil([] { return TraceFrom("PlatformFWCmdThread", "KqCmdDequeueFWCmd"); }));
    EXPECT_TRUE(WaitUntil([] { return TraceFrom("MlmeThread", "MLME pass"); }));
    EXPECT_TRUE(WaitUntil([&] { return FreeCommands() == INTERNAL_CMD_POOL_SIZE; }));

    StopThreads();
    EXPECT_EQ(ReadUCharAcquire(&adapter_->HaltFlag), 1);
    for (auto* t : threads) {
        EXPECT_EQ(t->State, PLATFORM_THREAD_NOT_INITIALISED) << t->Name;
        EXPECT_EQ(t->ThreadObject, nullptr) << t->Name;
    }
    // Halted: nothing more is accepted.
    EXPECT_EQ(KQEnqueueInternalCmd(adapter_, Port(0), 0x10000077, nullptr, 0), STATUS_UNSUCCESSFUL);
}

TEST_F(ThreadsTest, CommandsLeftAtHaltGoBackWithoutRunning) {
    kqtest::TraceEverything();
    for (int i = 0; i < 3; i++) ASSERT_EQ(KQEnqueueInternalCmd(adapter_, Port(0), 0x10000050 + i, nullptr, 0), STATUS_SUCCESS);
    for (int i = 0; i < 2; i++) ASSERT_EQ(KQEnqueueInternalCmd(adapter_, Port(0), 0x20000050 + i, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(FreeCommands(), INTERNAL_CMD_POOL_SIZE - 5);
    // The halt lands before the threads ever look at their queues.
    WriteUCharRelease(&adapter_->HaltFlag, 1);
    StartThreads();
    StopThreads();
    EXPECT_EQ(FreeCommands(), INTERNAL_CMD_POOL_SIZE);
    EXPECT_FALSE(ossim::TraceContains("control command 0x1000005"));
    EXPECT_FALSE(ossim::TraceContains("P2P command 0x2000005"));
}

// Commands keep arriving while the threads are stopped: the stop finishes
// and every block is either back in the pool or still queued (released
// with the pool), none lost.
TEST_F(ThreadsTest, HaltWhileCommandsArrive) {
    StartThreads();
    std::atomic<int> accepted{0};
    ossim::Thread producer("producer", [&] {
        for (ULONG i = 0; ReadUCharAcquire(&adapter_->HaltFlag) == 0; i++) {
            INTERNAL_CMD_ID id = (i & 1) ? 0x10000400 : 0x20000400;
            if (KQEnqueueInternalCmd(adapter_, Port(i & 1), id, &i, sizeof(i)) == STATUS_SUCCESS) accepted++;
        }
    });
    // The producer never blocks, so the virtual clock stands still: spin.
    while (accepted.load() <= 50) std::this_thread::yield();
    StopThreads();
    producer.Join();
    ULONG queued = adapter_->InternalCmd.ControlQueue.Count + adapter_->P2p->CmdQueue.Count;
    EXPECT_EQ(FreeCommands() + queued, INTERNAL_CMD_POOL_SIZE);
}

TEST_F(ThreadsTest, CreationStopsAtTheFirstFailure) {
    // Without the Wi-Fi Direct block the P2P thread cannot be created: the
    // MLME thread after it is not started either.
    PP2P_CONTEXT p2p = adapter_->P2p;
    adapter_->P2p = nullptr;
    EXPECT_EQ(NdisCommonCreatePlatformThreads(adapter_), STATUS_UNSUCCESSFUL);
    EXPECT_NE(adapter_->FwCmdThread.ThreadObject, nullptr);
    EXPECT_NE(adapter_->ControlCmdThread.ThreadObject, nullptr);
    EXPECT_EQ(adapter_->MlmeThread.State, PLATFORM_THREAD_NOT_INITIALISED);
    NdisCommonTerminatePlatformThreads(adapter_);
    EXPECT_EQ(adapter_->FwCmdThread.State, PLATFORM_THREAD_NOT_INITIALISED);
    EXPECT_EQ(adapter_->ControlCmdThread.State, PLATFORM_THREAD_NOT_INITIALISED);
    adapter_->P2p = p2p;
}

std::atomic<int> g_bodyRuns{0};
void KQ_API CountingBody(PVOID) { g_bodyRuns++; }
void KQ_API OtherBody(PVOID) { g_bodyRuns += 100; }

TEST_F(ThreadsTest, ThreadRecordLifecycle) {
    g_bodyRuns = 0;
    PLATFORM_THREAD t{};
    PlatformStopThread(adapter_, &t);            // never initialised: traced only
    PlatformWaitThreadTerminate(adapter_, &t);
    EXPECT_EQ(PlatformCreateThread(adapter_, &t), STATUS_UNSUCCESSFUL);

    PlatformInitThread(adapter_, adapter_, &t, CountingBody, "First");
    PlatformInitThread(adapter_, adapter_, &t, OtherBody, "Second");   // the first stays
    EXPECT_STREQ((const char*)t.Name, "First");
    EXPECT_EQ(t.InitCount, 1);
    ASSERT_EQ(PlatformCreateThread(adapter_, &t), STATUS_SUCCESS);
    EXPECT_TRUE(WaitUntil([] { return g_bodyRuns.load() == 1; }));
    EXPECT_TRUE(NdisWaitEvent(&t.ExitEvent, 1000));
    // Idle again, but its thread object is still held: no second thread.
    EXPECT_EQ(PlatformCreateThread(adapter_, &t), STATUS_UNSUCCESSFUL);
    PlatformStopThread(adapter_, &t);
    EXPECT_EQ(t.State, PLATFORM_THREAD_STOP_REQUESTED);
    EXPECT_EQ(PlatformCreateThread(adapter_, &t), STATUS_UNSUCCESSFUL);
    PlatformWaitThreadTerminate(adapter_, &t);
    EXPECT_EQ(t.State, PLATFORM_THREAD_NOT_INITIALISED);

    // After surprise removal a new body does not run.
    AdapterFlagSet(adapter_, ADAPTER_FLAG_SURPRISE_REMOVED);
    PlatformInitThread(adapter_, adapter_, &t, OtherBody, "Late");
    ASSERT_EQ(PlatformCreateThread(adapter_, &t), STATUS_SUCCESS);
    PlatformWaitThreadTerminate(adapter_, &t);
    EXPECT_EQ(g_bodyRuns.load(), 1);
}

}  // namespace
