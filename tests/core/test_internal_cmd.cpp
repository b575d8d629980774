// Internal commands: routing by id bits, the 1,024-byte limit, pool
// exhaustion and recovery, the halting refusal, the firmware message pool
// and the sequence counters.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "core_fixture.h"

namespace {

using kqtest::CoreAdapterTest;
using kqtest::TraceFrom;
using kqtest::WaitUntil;

class InternalCmdTest : public CoreAdapterTest {};

// A row with a null thread expects a refusal, and its text is then not used.
struct RouteRow {
    INTERNAL_CMD_ID id;
    const char* thread;   // nullptr: refused
    const char* text;
};

TEST_F(InternalCmdTest, IdBitsRouteToTheirThread) {
    kqtest::TraceEverything();
    StartThreads();
    const RouteRow rows[] = {
        {0x10000031, "PlatformControlCmdThread", "control command 0x10000031"},
        {0x20000031, "P2PCmdThread", "P2P command 0x20000031"},
        {0x30000031, "PlatformControlCmdThread", "control command 0x30000031"},   // both bits: control
        {0x00000031, nullptr, nullptr},
        {0x40000031, nullptr, nullptr},
    };
    for (const auto& row : rows) {
        NTSTATUS status = KQEnqueueInternalCmd(adapter_, Port(0), row.id, "x", 1);
        if (row.thread == nullptr) {
            // No thread: refused and told, with the pool untouched.
            EXPECT_EQ(status, STATUS_UNSUCCESSFUL) << std::hex << row.id;
            EXPECT_EQ(FreeCommands(), INTERNAL_CMD_POOL_SIZE);
            continue;
        }
        EXPECT_EQ(status, STATUS_SUCCESS) << std::hex << row.id;
        // The enqueue only queues the command, so the trace line under the thread's name is the
        // proof of where it ran.
        EXPECT_TRUE(WaitUntil([&] { return TraceFrom(row.thread, row.text); })) << std::hex << row.id;
    }
    // A block goes back to the pool on the thread's own time, so the count is polled and not read
    // once.
    EXPECT_TRUE(WaitUntil([&] { return FreeCommands() == INTERNAL_CMD_POOL_SIZE; }));
}

// A timer callback (DISPATCH_LEVEL) hands its work to the control thread.
PADAPTER_BLOCK g_timerAdapter = nullptr;
// The owner argument is the port given to PlatformInitTimer. The adapter comes through the global,
// which therefore has to be set before the timer is armed. The data may live on this stack because
// the enqueue copies it.
void KQ_API EnqueueFromTimer(PVOID, PVOID owner, PVOID, PVOID) {
    ULONG data = 0x1234;
    if (KQEnqueueInternalCmd(g_timerAdapter, (PPORT_BLOCK)owner, 0x10000200, &data, sizeof(data)) != STATUS_SUCCESS) {
        ADD_FAILURE() << "enqueue at DISPATCH_LEVEL refused";
    }
}

TEST_F(InternalCmdTest, TimerCallbackQueuesToTheControlThread) {
    kqtest::TraceEverything();
    StartThreads();
    g_timerAdapter = adapter_;
    PLATFORM_TIMER t{};
    ASSERT_EQ(PlatformInitTimer(Port(1), &t, EnqueueFromTimer, 0, "EnqueueTimer"), STATUS_SUCCESS);
    PlatformSetTimer(Port(1), &t, 100);
    EXPECT_TRUE(WaitUntil([] { return TraceFrom("PlatformControlCmdThread", "control command 0x10000200 on port 1"); }));
    EXPECT_TRUE(WaitUntil([&] { return FreeCommands() == INTERNAL_CMD_POOL_SIZE; }));
    // The timer is a local, so it is freed before it goes out of scope and before TearDown counts
    // the blocks under the timer tag.
    PlatformFreeTimer(&t);
}

TEST_F(InternalCmdTest, DataUpTo1024BytesIsCopiedAndMoreIsRefused) {
    // One byte more than the limit, so the same buffer serves both the largest accepted length and
    // the first refused one.
    std::vector<UCHAR> data(1025);
    for (size_t i = 0; i < data.size(); i++) data[i] = (UCHAR)(i * 7);
    auto& q = adapter_->InternalCmd.ControlQueue;

    ASSERT_EQ(KQEnqueueInternalCmd(adapter_, Port(1), 0x10000002, data.data(), 1024), STATUS_SUCCESS);
    // No thread is running, so the queue can be read without its lock and the tail is the command
    // just queued.
    ASSERT_NE(q.Tail, nullptr);
    EXPECT_EQ(q.Tail->Length, 1024u);
    EXPECT_EQ(q.Tail->PortNumber, 1u);
    EXPECT_EQ(std::memcmp(q.Tail->Data, data.data(), 1024), 0);
    data[0] ^= 0xFF;   // the caller's buffer is free for reuse at once
    // The caller's first byte went from 0 to 0xFF while the queued one is still 0, so the command
    // holds a copy.
    EXPECT_NE(q.Tail->Data[0], data[0]);

    EXPECT_EQ(KQEnqueueInternalCmd(adapter_, Port(1), 0x10000002, data.data(), 1025), STATUS_UNSUCCESSFUL);
    // Only the first command's block is out: the refused request kept none.
    EXPECT_EQ(FreeCommands(), INTERNAL_CMD_POOL_SIZE - 1);
    // A null pointer with a nonzero length is refused as well.
    EXPECT_EQ(KQEnqueueInternalCmd(adapter_, Port(1), 0x10000002, nullptr, 8), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(FreeCommands(), INTERNAL_CMD_POOL_SIZE - 1);

    // Length 0: the data pointer is ignored.
    ASSERT_EQ(KQEnqueueInternalCmd(adapter_, Port(0), 0x10000003, (const void*)0x10, 0), STATUS_SUCCESS);
    EXPECT_EQ(q.Tail->Length, 0u);
    // The 1,024-byte command and the empty one are queued, and the refused requests left nothing
    // behind.
    EXPECT_EQ(q.Count, 2u);

    EXPECT_EQ(KQEnqueueInternalCmd(adapter_, nullptr, 0x10000003, nullptr, 0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(KQEnqueueInternalCmd(nullptr, Port(0), 0x10000003, nullptr, 0), STATUS_UNSUCCESSFUL);

    // A returned block comes back cleared.
    PINTERNAL_CMD cmd = KqDequeueInternalCmd(&q);
    ASSERT_NE(cmd, nullptr);
    // The block stays allocated in the pool and no other thread can take it, so it may still be
    // read after its return. It is the 1,024-byte command, the first one queued, whose Data[1] was
    // 7, so the zero below shows the clearing.
    KqReturnInternalCmdBuffer(adapter_, cmd);
    EXPECT_EQ(cmd->Id, 0u);
    EXPECT_EQ(cmd->Length, 0u);
    EXPECT_EQ(cmd->PortNumber, 0u);
    EXPECT_EQ(cmd->Data[1], 0);
}

TEST_F(InternalCmdTest, ExhaustedPoolRefusesAndRecoversOnceTheThreadRuns) {
    kqtest::TraceEverything();
    // The threads are not running yet: every command stays queued.
    for (ULONG i = 0; i < INTERNAL_CMD_POOL_SIZE; i++) {
        ASSERT_EQ(KQEnqueueInternalCmd(adapter_, Port(0), 0x10000100 + i, nullptr, 0), STATUS_SUCCESS) << i;
    }
    EXPECT_EQ(KQEnqueueInternalCmd(adapter_, Port(0), 0x10000200, nullptr, 0), STATUS_UNSUCCESSFUL);
    // Asking the pool directly shows that the refusal comes from the missing block and not from
    // the queue.
    EXPECT_EQ(KqGetInternalCmdBuffer(adapter_), nullptr);
    EXPECT_TRUE(ossim::TraceContains("pool empty"));

    StartThreads();
    EXPECT_TRUE(WaitUntil([&] { return FreeCommands() == INTERNAL_CMD_POOL_SIZE; }));
    // This is the last of the queued commands: with 32 blocks, i ends at 31 and 0x10000100 + 31 is
    // 0x1000011f.
    EXPECT_TRUE(TraceFrom("PlatformControlCmdThread", "control command 0x1000011f"));
    EXPECT_EQ(KQEnqueueInternalCmd(adapter_, Port(0), 0x10000200, nullptr, 0), STATUS_SUCCESS);
    EXPECT_TRUE(WaitUntil([] { return TraceFrom("PlatformControlCmdThread", "control command 0x10000200"); }));
}

TEST_F(InternalCmdTest, HaltingHandsOutNoBlock) {
    AdapterFlagSet(adapter_, ADAPTER_FLAG_HALTING);
    EXPECT_EQ(KqGetInternalCmdBuffer(adapter_), nullptr);
    EXPECT_EQ(KQEnqueueInternalCmd(adapter_, Port(0), 0x10000001, nullptr, 0), STATUS_UNSUCCESSFUL);
    // The pool is still full, so the flag alone caused both refusals.
    EXPECT_EQ(FreeCommands(), INTERNAL_CMD_POOL_SIZE);
}

TEST_F(InternalCmdTest, CommandsForAMissingPortGoBackWithoutRunning) {
    ASSERT_EQ(KQEnqueueInternalCmd(adapter_, Port(1), 0x10000009, nullptr, 0), STATUS_SUCCESS);
    ASSERT_EQ(KQEnqueueInternalCmd(adapter_, Port(1), 0x20000009, nullptr, 0), STATUS_SUCCESS);
    // A command carries the port's number, and the port is looked up when the command is taken
    // from the queue. The fixture still owns the port block, so only the adapter's entry
    // disappears.
    adapter_->Ports[1] = nullptr;   // the port went away before the threads ran
    StartThreads();
    EXPECT_TRUE(WaitUntil([&] { return FreeCommands() == INTERNAL_CMD_POOL_SIZE; }));
    EXPECT_TRUE(WaitUntil([] { return ossim::TraceContains("command 0x20000009 dropped: no port 1"); }));
    EXPECT_TRUE(ossim::TraceContains("command 0x10000009 dropped: no port 1"));
    // The line that a control command writes when it runs must be absent, which tells a dropped
    // command from one that ran.
    EXPECT_FALSE(ossim::TraceContains("control command 0x10000009"));
}

TEST_F(InternalCmdTest, PoolBuildStopsAtAFailedAllocationAndFreesCleanly) {
    // The pool built by SetUp has to go first, so that the rebuild below allocates every block
    // anew.
    KqFreeInternalCmdBufferPool(adapter_);
    // What remains under the tag is the message pool, with two allocations for each message.
    ASSERT_EQ(ossim::PoolUsage(kqtest::kTagCmd).blocks, 2 * KQ_MSG_CMD_POOL_SIZE);
    // The fourth block's data buffer fails every try: three blocks remain
    // and the fourth block itself is released.
    int fault = ossim::FailAllocation(8, kqtest::kTagCmd, true);
    // Each command block takes two allocations, itself and then its data buffer. Three blocks use
    // six, the seventh is the fourth block and the eighth is its buffer.
    KqInitInternalCmdBufferPool(adapter_);
    EXPECT_GT(ossim::FiredCount(fault), 0);
    ossim::ClearFaults();
    EXPECT_EQ(FreeCommands(), 3u);
    // The message pool's allocations and three whole command blocks of two each. A seventh extra
    // allocation would be the fourth block left behind.
    EXPECT_EQ(ossim::PoolUsage(kqtest::kTagCmd).blocks, 2 * KQ_MSG_CMD_POOL_SIZE + 6);
}

TEST_F(InternalCmdTest, MessagePoolOfSixteen) {
    std::vector<PFW_CMD_MSG> taken;
    for (ULONG i = 0; i < KQ_MSG_CMD_POOL_SIZE; i++) {
        PFW_CMD_MSG m = KqGetMsgCmdBuffer(adapter_);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->BufferCapacity, KQ_MSG_CMD_BUFFER_SIZE);
        taken.push_back(m);
    }
    EXPECT_EQ(KqGetMsgCmdBuffer(adapter_), nullptr);
    // Filled with a nonzero pattern so that the zero read after the return proves the clearing.
    std::memset(taken[3]->Buffer, 0xAB, KQ_MSG_CMD_BUFFER_SIZE);
    KqReturnMsgCmdBuffer(adapter_, taken[3]);
    EXPECT_EQ(taken[3]->Buffer[255], 0);
    // The list was empty before the return, so the same block must come back. It is then out
    // again, and the loop below returns each of the sixteen exactly once.
    EXPECT_EQ(KqGetMsgCmdBuffer(adapter_), taken[3]);
    for (auto* m : taken) KqReturnMsgCmdBuffer(adapter_, m);
    EXPECT_EQ(adapter_->InternalCmd.MsgFreeList.Count, KQ_MSG_CMD_POOL_SIZE);
}

TEST_F(InternalCmdTest, SequenceCountersWrapAtOneHundred) {
    EXPECT_EQ(KqGetCmdSeqNum(adapter_, KQ_SEQ_FW_CMD, 0), 1);   // counter 0 reads as 1
    // The last argument is added before the value is read, so the first step takes the counter
    // from 0 to 1 and the 99th to 99.
    for (int expect = 1; expect <= 99; expect++) {
        ASSERT_EQ(KqGetCmdSeqNum(adapter_, KQ_SEQ_FW_CMD, 1), expect);
    }
    // The hundredth step wraps the counter to 0, which reads as 1, and the next step makes it 1.
    // The number 1 is therefore handed out twice in a row at each wrap.
    EXPECT_EQ(KqGetCmdSeqNum(adapter_, KQ_SEQ_FW_CMD, 1), 1);   // the counter is 0
    EXPECT_EQ(KqGetCmdSeqNum(adapter_, KQ_SEQ_FW_CMD, 1), 1);   // the counter is 1
    EXPECT_EQ(KqGetCmdSeqNum(adapter_, KQ_SEQ_FW_CMD, 1), 2);
    EXPECT_EQ(KqGetCmdSeqNum(adapter_, KQ_SEQ_MGMT_FRAME, 1), 1);   // counters are separate
    EXPECT_EQ(KqGetCmdSeqNum(adapter_, 4, 1), 1);                    // no such counter
}

// Several threads queue commands to the control queue while a consumer
// standing in for the control thread drains it and gives the blocks back:
// the free list's lock and the queue's lock under contention.  Every command
// arrives once, with its data, in its sender's order; all 32 blocks return.
TEST_F(InternalCmdTest, SeveralSendersAndTheControlThreadShareQueueAndPool) {
    // The 1,200 commands pass through 32 blocks, so the senders keep running into an empty pool
    // and each block is reused many times.
    constexpr int kSenders = 4, kPerSender = 300;
    std::atomic<int> done{0};
    std::vector<std::vector<ULONG>> seen(kSenders);
    std::atomic<bool> torn{false};
    // This thread only borrows the control thread's name. StartThreads is not called here, so no
    // other thread takes commands from the queue while it runs.
    ossim::Thread consumer("PlatformControlCmdThread", [&] {
        while (true) {
            PINTERNAL_CMD cmd = KqDequeueInternalCmd(&adapter_->InternalCmd.ControlQueue);
            if (cmd == nullptr) {
                // An empty queue ends the loop only when all senders are done. A last command may
                // still arrive between the failed dequeue and this check, and the loop after the
                // joins picks it up.
                if (done.load() == kSenders) break;
                ossim::SleepFor100ns(500);
                continue;
            }
            // The low byte of the id is the sender's number, as the senders use 0x10000100 + s.
            ULONG sender = cmd->Id & 0xFFu, value = 0;
            std::memcpy(&value, cmd->Data, sizeof(value));
            // Byte 4 is a check byte over the value and the sender. For sender 2 and value 299
            // (0x12B) it is 0x2B ^ 2 = 0x29, so a block overwritten while queued is very likely to
            // show a mismatch.
            if (sender >= kSenders || cmd->Length != 8 || cmd->Data[4] != (UCHAR)(value ^ sender)) {
                torn = true;
            } else {
                // Only this thread writes to the lists until it is joined, so they need no lock.
                seen[sender].push_back(value);
            }
            KqReturnInternalCmdBuffer(adapter_, cmd);
        }
    });
    std::vector<ossim::Thread> senders;
    for (int s = 0; s < kSenders; s++) {
        // The sender's number is captured by value, because the loop variable moves on while the
        // thread runs.
        senders.emplace_back("sender" + std::to_string(s), [&, s] {
            UCHAR data[8] = {};
            for (ULONG i = 0; i < kPerSender; i++) {
                std::memcpy(data, &i, sizeof(i));
                data[4] = (UCHAR)(i ^ (ULONG)s);
                // A refused command is tried again with the same data, so a sender never skips a
                // value and its order holds.
                while (KQEnqueueInternalCmd(adapter_, Port(0), 0x10000100u + (ULONG)s, data, sizeof(data)) !=
                       STATUS_SUCCESS) {
                    ossim::SleepFor100ns(500);   // all 32 blocks are out
                }
            }
            // Counted after the sender's last successful enqueue, so a full count means that no
            // further command will come.
            done++;
        });
    }
    // The senders are joined while the consumer still drains, since without it they would wait for
    // free blocks forever.
    for (auto& t : senders) t.Join();
    consumer.Join();
    while (PINTERNAL_CMD cmd = KqDequeueInternalCmd(&adapter_->InternalCmd.ControlQueue)) {
        ULONG value = 0;
        std::memcpy(&value, cmd->Data, sizeof(value));
        seen[cmd->Id & 0xFFu].push_back(value);
        KqReturnInternalCmdBuffer(adapter_, cmd);
    }
    EXPECT_FALSE(torn.load()) << "a command's data was overwritten while queued";
    for (int s = 0; s < kSenders; s++) {
        // A wrong size ends the test here, so the loop below cannot index past the end of the
        // list.
        ASSERT_EQ(seen[s].size(), (size_t)kPerSender) << "sender " << s;
        for (ULONG i = 0; i < kPerSender; i++) ASSERT_EQ(seen[s][i], i) << "sender " << s << " out of order";
    }
    EXPECT_EQ(FreeCommands(), INTERNAL_CMD_POOL_SIZE);
    EXPECT_EQ(adapter_->InternalCmd.ControlQueue.Count, 0u);
}

}  // namespace
