// The firmware command transport: header images, the message pool/heap
// boundary, the ring of ten slots, the waits on the virtual clock, raised-IRQL
// completion, response pairing and flush.
#include "fwcmd/fw_fixture.h"

namespace {

using fwtest::FwCmdTest;
using fwtest::MakeEvent;
using fwtest::SentCmd;

// These tags select what HeapBlocks counts and which allocation FailAllocation makes fail. QKT0 is
// the tag of the message buffer itself, so a count of zero under it means no sent or abandoned
// message was left on the heap.
#define KQ_TAG_QKT0 KQ_POOL_TAG('Q', 'K', 'T', '0')
#define KQ_TAG_QK00 KQ_POOL_TAG('Q', 'K', '0', '0')

// Reads a little-endian 16-bit field, low byte first: bytes 0x00, 0xF8 give 0xF800. There is no
// bounds check, so the vector must hold at least o + 2 bytes.
uint16_t U16(const std::vector<uint8_t>& v, size_t o) { return (uint16_t)(v[o] | (v[o + 1] << 8)); }

TEST_F(FwCmdTest, NormalModeHeaderCarriesEveryMark) {
    StartThread();
    ASSERT_EQ(Send(CMD_ID_NIC_POWER_CTRL, {7, 0, 0, 0}, INIT_CMD_SET, EXT_CID, 0x11), STATUS_SUCCESS);
    SentCmd c = Last();
    // The total length counts the 64 header bytes plus the payload: 64 + 4 = 68. The second
    // length, at 0x20, counts from that offset onwards: the remaining 32 header bytes plus 4 give
    // 36.
    EXPECT_EQ(U16(c.header, 0x00), 68);
    EXPECT_EQ(U16(c.header, 0x02), 0x8000);
    EXPECT_EQ(c.header[0x05], 0xA0);
    EXPECT_EQ(c.header[0x07], 0x02);
    EXPECT_EQ(U16(c.header, 0x20), 36);
    EXPECT_EQ(U16(c.header, 0x22), 0x8000);
    EXPECT_EQ(c.header[0x24], CMD_ID_NIC_POWER_CTRL);
    EXPECT_EQ(c.header[0x25], 0xA0);
    EXPECT_EQ(c.header[0x26], 1);
    EXPECT_EQ(c.header[0x27], 1);          // first sequence number
    EXPECT_EQ(c.header[0x29], 0x11);
    EXPECT_EQ(c.header[0x2A], 3);
    EXPECT_EQ(c.payload, (std::vector<uint8_t>{7, 0, 0, 0}));
    EXPECT_EQ(c.ring, FW_CMD_RING_COMMAND);
    // Every byte not named is zero.
    for (size_t o : {0x04, 0x06, 0x08, 0x1F, 0x28, 0x2B, 0x3F}) EXPECT_EQ(c.header[o], 0) << o;
}

TEST_F(FwCmdTest, DownloadModeHeaders) {
    // The mode is switched before the thread starts, so every command in this test is built and
    // sent under download rules.
    adapter->FwCmd.FirmwareMode = FW_CMD_MODE_DOWNLOAD;
    respond = false;
    StartThread();
    ASSERT_EQ(Send(0x02, {1, 2}, INIT_CMD_SET, KQ_FW_START_REQ), STATUS_SUCCESS);
    SentCmd start = Last();
    EXPECT_EQ(U16(start.header, 0x02), 0x8000);
    EXPECT_EQ(start.header[0x07], 0x02);
    EXPECT_EQ(U16(start.header, 0x20), 0);   // no command-part length,
    EXPECT_EQ(start.header[0x26], 0);        // no set/query byte,
    EXPECT_EQ(start.header[0x2A], 0);        // no 0x2A byte in download mode
    EXPECT_EQ(start.ring, FW_CMD_RING_COMMAND);

    // Scatter data is the one type here that leaves the command ring. Its marks differ too: 0xF800
    // instead of 0x8000 at 0x02, and 0x03 instead of 0x02 at 0x07. The command id 0x33 passed in
    // must not show up in the header.
    ASSERT_EQ(Send(0x33, std::vector<uint8_t>(8, 0xAB), INIT_CMD_SET, KQ_FW_SCATTER), STATUS_SUCCESS);
    SentCmd data = Last();
    EXPECT_EQ(U16(data.header, 0x02), 0xF800);
    EXPECT_EQ(data.header[0x05], 0xA0);
    EXPECT_EQ(data.header[0x07], 0x03);
    EXPECT_EQ(data.header[0x25], 0xA0);
    EXPECT_EQ(data.header[0x24], 0);         // no command id
    EXPECT_EQ(data.header[0x27], 0);         // no sequence number
    EXPECT_EQ(data.ring, FW_CMD_RING_DOWNLOAD_DATA);

    ASSERT_EQ(Send(0x40, {}, INIT_CMD_SET, KQ_HIF_LOOPBACK), STATUS_SUCCESS);
    EXPECT_EQ(U16(Last().header, 0x02), 0);  // no marks for other types in download mode
}

TEST_F(FwCmdTest, PoolBelow256BytesHeapFromThere) {
    StartThread();
    // The limit applies to header plus payload. 64 + 191 = 255 still fits a pool message, while 64
    // + 192 = 256 is the first size that goes to the heap.
    ASSERT_EQ(Send(0x04, std::vector<uint8_t>(191, 1)), STATUS_SUCCESS);
    EXPECT_TRUE(Last().pooled);
    EXPECT_EQ(PoolFree(16), 16u);
    ASSERT_EQ(Send(0x04, std::vector<uint8_t>(192, 2)), STATUS_SUCCESS);
    EXPECT_FALSE(Last().pooled);
    EXPECT_EQ(Last().payload.size(), 192u);
    // The pool is still full after the larger command, so the heap path did not take a pool
    // message as well. The two heap counts below then show that its buffer was released after the
    // send.
    EXPECT_EQ(PoolFree(16), 16u);
    EXPECT_EQ(HeapBlocks(KQ_TAG_QKT0), 0);
    EXPECT_EQ(HeapBlocks(KQ_TAG_QK00), 0);
}

TEST_F(FwCmdTest, MessageAllocationFailureIsReported) {
    StartThread();
    // The allocator retries; every attempt for the buffer fails.
    int fault = ossim::FailAllocation(1, KQ_TAG_QKT0, true);
    // A payload of 300 bytes is past the pool limit, which forces the heap path and so reaches the
    // failing allocation. With a small payload the fault would never fire, which is why FiredCount
    // is checked too.
    EXPECT_EQ(Send(0x04, std::vector<uint8_t>(300, 0)), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_GE(ossim::FiredCount(fault), 1);
    ossim::ClearFaults();
    EXPECT_EQ(HeapBlocks(KQ_TAG_QK00), 0);
}

// One row of the time-out table. markSent and txDone are copied into the fixture to choose how far
// the command gets, and expect100ns is the shortest wait allowed, in units of 100 ns, so
// 20'000'000 is 2 s. The name becomes part of the test name and must therefore be unique and made
// of letters and digits.
struct TimeoutCase {
    const char* name;
    bool markSent;
    bool txDone;
    uint8_t rspType;
    int64_t expect100ns;
};

class FwCmdTimeoutTest : public FwCmdTest, public testing::WithParamInterface<TimeoutCase> {};

TEST_P(FwCmdTimeoutTest, FailsAfterItsTimeoutsOnTheVirtualClock) {
    const TimeoutCase& tc = GetParam();
    markSent = tc.markSent;
    txDone = tc.txDone;
    respond = false;
    StartThread();
    // Time is taken from the virtual clock, so waits of several seconds can be checked closely.
    // The window is half a second wide: for OnRingNoTxDone the call must take at least 2 s and
    // less than 2.5 s.
    int64_t start = ossim::Now100ns();
    NTSTATUS s = Send(0xCE, std::vector<uint8_t>(4, 0), tc.rspType);
    int64_t took = ossim::Now100ns() - start;
    EXPECT_FALSE(NT_SUCCESS(s)) << "a timed-out command must read as a failure";
    EXPECT_EQ(s, STATUS_IO_TIMEOUT);
    EXPECT_GE(took, tc.expect100ns);
    EXPECT_LT(took, tc.expect100ns + 5'000'000);
    EXPECT_EQ(adapter->FwCmd.TimedOut, 1u);
    // The slot is free again: the next command goes through.
    markSent = txDone = true;
    // Both flags must be true again before this send, or it would run into a time-out of its own.
    // The pending check afterwards succeeds only if neither command is left in the ring.
    EXPECT_EQ(Send(0x04, {1, 0, 0, 0}), STATUS_SUCCESS);
    EXPECT_EQ(KqCmdChkPendingFWCmds(adapter.get()), STATUS_SUCCESS);
}

// The stage a command reaches decides its wait: 2 s when it is on the ring without a transmit
// completion, 4 s when it was never placed, and 10 s when it was transmitted but its answer is
// missing.
INSTANTIATE_TEST_SUITE_P(
    Waits, FwCmdTimeoutTest,
    testing::Values(TimeoutCase{"OnRingNoTxDone", true, false, INIT_CMD_SET, 20'000'000},
                    TimeoutCase{"NeverPlaced", false, false, INIT_CMD_SET, 40'000'000},
                    TimeoutCase{"NoResponse", true, true, INIT_CMD_SET_AND_WAIT_RSP, 100'000'000}),
    [](const testing::TestParamInfo<TimeoutCase>& i) { return std::string(i.param.name); });

TEST_F(FwCmdTest, ResponseHandlerRunsBeforeTheWaiterWakes) {
    responder = [](const SentCmd& c) {
        std::vector<uint8_t> p(240, 0);
        p[0] = 0x5A;
        p[235] = 0xA5;
        return MakeEvent(0xCE, p, c.seq);
    };
    StartThread();
    // Send blocks until the answer has completed the command, and MibInfo is read straight
    // afterwards with no further wait. If the waiter were woken before the event handler copied
    // the payload, these reads could see old data. Bytes 0 and 235 mark both ends of the 236 bytes
    // checked.
    ASSERT_EQ(Send(CMD_ID_MIB_INFO, std::vector<uint8_t>(236, 0), INIT_CMD_SET_AND_WAIT_RSP), STATUS_SUCCESS);
    EXPECT_EQ(adapter->FwEvent.MibInfo[0], 0x5A);
    EXPECT_EQ(adapter->FwEvent.MibInfo[235], 0xA5);
}

TEST_F(FwCmdTest, RaisedIrqlReturnsAtOnceAndTheSlotCompletesLater) {
    // Without an automatic transmit completion the slot stays occupied, so the test can look at it
    // before ending it by hand with TxDoneFor.
    txDone = false;
    StartThread();
    int64_t start = ossim::Now100ns();
    EXPECT_EQ(SendRaised(0x04, {1, 2, 3, 4}), STATUS_SUCCESS);
    // The virtual clock must not have moved at all, which shows that the raised-IRQL path returns
    // without waiting.
    EXPECT_EQ(ossim::Now100ns(), start);
    ASSERT_TRUE(WaitSends(1));
    EXPECT_EQ(PoolFree(15), 15u);            // the slot still holds the message
    TxDoneFor(Last().slot);
    EXPECT_EQ(PoolFree(16), 16u);            // freed with the slot
    EXPECT_FALSE(adapter->FwCmd.Slots[Last().slot].InUse);
}

TEST_F(FwCmdTest, RaisedIrqlCommandSkippedForDriverOwnReleasesItsSlot) {
    // The first check (at build time) passes, the thread's check fails (a
    // sleep transition began in between).
    EXPECT_EQ(SendRaised(0x04, {1, 0, 0, 0}), STATUS_SUCCESS);
    // The order matters: the command is queued while the flag is clear, and the thread starts only
    // after the flag is set. A thread started earlier could send the command before the ownership
    // check had a reason to fail.
    AdapterFlagSet(adapter.get(), ADAPTER_FLAG_FW_OWN_PENDING);
    StartThread();
    NdisSetEvent(&adapter->FwCmdThread.WakeEvent);
    // Polls in steps of 1 ms, at most 100 times, until no command is pending. The loop does not
    // fail by itself when it runs out; the slot and pool checks below do that.
    for (int i = 0; i < 100 && KqCmdChkPendingFWCmds(adapter.get()) != STATUS_SUCCESS; i++)
        ossim::SleepFor100ns(10'000);
    ossim::SleepFor100ns(10'000);
    EXPECT_EQ(sends.load(), 0);
    for (auto& s : adapter->FwCmd.Slots) EXPECT_FALSE(s.InUse) << "slot kept after a skipped send";
    EXPECT_EQ(PoolFree(16), 16u);
    AdapterFlagClear(adapter.get(), ADAPTER_FLAG_FW_OWN_PENDING);
}

TEST_F(FwCmdTest, TenSlotsThenTheRingRefusesUntilTheWriteSlotFrees) {
    txDone = false;
    StartThread();
    // The first payload byte numbers the commands, so the last check can tell which one was really
    // sent.
    for (int i = 0; i < 10; i++) EXPECT_EQ(SendRaised(0x04, {(uint8_t)i, 0, 0, 0}), STATUS_SUCCESS) << i;
    EXPECT_EQ(SendRaised(0x04, {10, 0, 0, 0}), STATUS_UNSUCCESSFUL);
    ASSERT_TRUE(WaitSends(10));
    // Slot 3 free but the write index is at 0: still refused.
    TxDoneFor(3);
    EXPECT_EQ(SendRaised(0x04, {11, 0, 0, 0}), STATUS_UNSUCCESSFUL);
    TxDoneFor(0);
    EXPECT_EQ(SendRaised(0x04, {12, 0, 0, 0}), STATUS_SUCCESS);
    // The count is cumulative: ten commands from the loop plus number 12. The two refused
    // commands, 10 and 11, never reach the send, so a count of eleven leaves no room for them.
    ASSERT_TRUE(WaitSends(11));
    EXPECT_EQ(Last().payload[0], 12);
    EXPECT_EQ(Last().slot, 0u);
    // Completes whatever is still in the ring. Slot 3 was already freed above, and completing it
    // again must not disturb the pool count.
    for (uint32_t s = 0; s < 10; s++) TxDoneFor(s);
    EXPECT_EQ(PoolFree(16), 16u);
}

TEST_F(FwCmdTest, RaisedIrqlCommandNeverAnsweredGivesItsSlotBackLater) {
    respond = false;
    StartThread();
    ASSERT_EQ(SendRaised(CMD_ID_MIB_INFO, std::vector<uint8_t>(236, 0), INIT_CMD_SET_AND_WAIT_RSP), STATUS_SUCCESS);
    // These nine plain set commands expect no answer and end with their transmit completion. Only
    // slot 0 stays occupied, yet the write index has come round to it, so one silent command
    // blocks an otherwise empty ring.
    for (int i = 1; i < 10; i++) ASSERT_EQ(SendRaised(0x04, {(uint8_t)i, 0, 0, 0}), STATUS_SUCCESS);
    ASSERT_TRUE(WaitSends(10));
    // Slot 0 still waits for its answer: the ring is stopped there.
    EXPECT_EQ(SendRaised(0x04, {10, 0, 0, 0}), STATUS_UNSUCCESSFUL);
    // One tick past the lifetime is enough for slot 0 to be given up, and the next command lands
    // there.
    ossim::SleepFor100ns(FW_CMD_RAISED_SLOT_LIFETIME + 1);
    EXPECT_EQ(SendRaised(0x04, {11, 0, 0, 0}), STATUS_SUCCESS);
    ASSERT_TRUE(WaitSends(11));
    EXPECT_EQ(Last().slot, 0u);
    EXPECT_EQ(PoolFree(16), 16u);
}

TEST_F(FwCmdTest, OnlyResetPdmaWhileDeinitialising) {
    StartThread();
    AdapterFlagSet(adapter.get(), ADAPTER_FLAG_FW_CMD_BLOCKED);
    EXPECT_EQ(Send(0x04, {1, 0, 0, 0}), STATUS_UNSUCCESSFUL);
    // The blocking flag is still set here, so this success comes from the command id and not from
    // a changed state.
    EXPECT_EQ(Send(CMD_ID_RESET_PDMA, {}, INIT_CMD_NA), STATUS_SUCCESS);
    EXPECT_EQ(Last().cmdId, CMD_ID_RESET_PDMA);
}

TEST_F(FwCmdTest, RefusedWithoutDriverOwnOrRunningFirmware) {
    StartThread();
    AdapterFlagSet(adapter.get(), ADAPTER_FLAG_FW_OWN_PENDING);   // the ownership check answers FALSE
    EXPECT_EQ(Send(0x04, {1, 0, 0, 0}), STATUS_UNSUCCESSFUL);
    // Clearing the flag leaves the stopped firmware as the only reason for the second refusal.
    // Otherwise the ownership check would hide whether the firmware state is tested at all.
    AdapterFlagClear(adapter.get(), ADAPTER_FLAG_FW_OWN_PENDING);
    SetFwSync(0);   // the firmware is not running
    EXPECT_EQ(Send(0x04, {1, 0, 0, 0}), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(sends.load(), 0);
}

// Raised-IRQL queries expecting the same event, answered later by hand.
class FwCmdPairingTest : public FwCmdTest {
protected:
    // Automatic answers are switched off before the thread starts, so no early command can be
    // answered behind the test's back. Tests on this fixture must not start the thread themselves.
    void SetUp() override {
        FwCmdTest::SetUp();
        respond = false;
        StartThread();
    }
};

TEST_F(FwCmdPairingTest, EventWithoutSequenceCompletesTheLowerSlotFirst) {
    ASSERT_EQ(SendRaised(CMD_ID_WLAN_INFO, {}, INIT_CMD_QUERY_AND_WAIT_RSP), STATUS_SUCCESS);
    ASSERT_EQ(SendRaised(CMD_ID_WLAN_INFO, {}, INIT_CMD_QUERY_AND_WAIT_RSP), STATUS_SUCCESS);
    ASSERT_TRUE(WaitSends(2));
    // The third argument is the sequence number, and 0 stands for none; numbering starts at 1, as
    // the header test shows. With nothing to match on, the two identical queries are completed in
    // slot order, one for each event.
    Deliver(MakeEvent(0xCD, std::vector<uint8_t>(156, 0), 0, 0, 0xE000, 168));
    EXPECT_FALSE(adapter->FwCmd.Slots[0].InUse);
    EXPECT_TRUE(adapter->FwCmd.Slots[1].InUse);
    Deliver(MakeEvent(0xCD, std::vector<uint8_t>(156, 0), 0, 0, 0xE000, 168));
    EXPECT_FALSE(adapter->FwCmd.Slots[1].InUse);
}

TEST_F(FwCmdPairingTest, SequenceNumberPairsTheAnswerWithItsCommand) {
    ASSERT_EQ(SendRaised(CMD_ID_WLAN_INFO, {}, INIT_CMD_QUERY_AND_WAIT_RSP), STATUS_SUCCESS);
    ASSERT_EQ(SendRaised(CMD_ID_WLAN_INFO, {}, INIT_CMD_QUERY_AND_WAIT_RSP), STATUS_SUCCESS);
    ASSERT_TRUE(WaitSends(2));
    // The second command is answered first, on purpose. Matching by event id alone would complete
    // slot 0 here.
    uint8_t seq1 = adapter->FwCmd.Slots[1].SeqNum;
    Deliver(MakeEvent(0xCD, std::vector<uint8_t>(156, 0), seq1, 0, 0xE000, 168));
    EXPECT_TRUE(adapter->FwCmd.Slots[0].InUse);
    EXPECT_FALSE(adapter->FwCmd.Slots[1].InUse);
    // A duplicate of that answer changes nothing.
    Deliver(MakeEvent(0xCD, std::vector<uint8_t>(156, 0), seq1, 0, 0xE000, 168));
    EXPECT_TRUE(adapter->FwCmd.Slots[0].InUse);
    EXPECT_EQ(adapter->FwCmd.StaleResponses, 1u);
}

TEST_F(FwCmdTest, LateAnswerToATimedOutCommandDoesNotCompleteTheNextOne) {
    respond = false;
    StartThread();
    EXPECT_EQ(Send(CMD_ID_MIB_INFO, std::vector<uint8_t>(236, 0), INIT_CMD_SET_AND_WAIT_RSP), STATUS_IO_TIMEOUT);
    // The number must be saved now, because Last() describes the newer command once the next one
    // is sent.
    uint8_t lateSeq = Last().seq;
    ASSERT_EQ(SendRaised(CMD_ID_MIB_INFO, std::vector<uint8_t>(236, 0), INIT_CMD_SET_AND_WAIT_RSP), STATUS_SUCCESS);
    ASSERT_TRUE(WaitSends(2));
    uint32_t slot = Last().slot;
    // Both commands expect event 0xCE, so the sequence number is all that separates the late
    // answer from the right one. The second delivery, with the current number, proves that the
    // slot could be completed all along.
    Deliver(MakeEvent(0xCE, std::vector<uint8_t>(240, 0), lateSeq));
    EXPECT_TRUE(adapter->FwCmd.Slots[slot].InUse) << "late answer completed the wrong command";
    Deliver(MakeEvent(0xCE, std::vector<uint8_t>(240, 0), Last().seq));
    EXPECT_FALSE(adapter->FwCmd.Slots[slot].InUse);
}

TEST_F(FwCmdPairingTest, DebugEventAndSlotlessTxDoneAreIgnored) {
    txDone = false;
    ASSERT_EQ(SendRaised(0x04, {1, 0, 0, 0}), STATUS_SUCCESS);
    ASSERT_TRUE(WaitSends(1));
    // The value 10 is one past the last slot index (0 to 9) and stands for no slot. Getting it
    // back means nothing was completed, and slot 0 must remain in use until its own transmit
    // completion.
    EXPECT_EQ(KqCmdEventCompleteWaitingFwCmd(adapter.get(), 254, 10, STATUS_SUCCESS), 10u);
    EXPECT_EQ(KqCmdEventCompleteWaitingFwCmd(adapter.get(), 0x27, 10, STATUS_SUCCESS), 10u);
    EXPECT_TRUE(adapter->FwCmd.Slots[0].InUse);
    TxDoneFor(0);
    EXPECT_FALSE(adapter->FwCmd.Slots[0].InUse);
}

std::atomic<int> g_routineRuns{0};
// Adds context and argument only on success, so one sum checks the values, the status and the
// number of runs. With context 3 and argument 7 a single run leaves 10, and a second run would
// make it 20.
NTSTATUS CountingRoutine(ULONG64 context, ULONG argument, NTSTATUS status) {
    if (status == STATUS_SUCCESS) g_routineRuns += (int)(context + argument);
    return STATUS_SUCCESS;
}

struct RoutineCall {
    ULONG64 context;
    ULONG argument;
    NTSTATUS status;
};
// Guards g_calls, which the routine and the test may touch from different threads. The list is
// global and outlives a test, so each user clears it before sending.
std::mutex g_callsMu;
std::vector<RoutineCall> g_calls;
NTSTATUS RecordingRoutine(ULONG64 context, ULONG argument, NTSTATUS status) {
    std::lock_guard<std::mutex> g(g_callsMu);
    g_calls.push_back({context, argument, status});
    return STATUS_SUCCESS;
}

// A command sent at raised IRQL that the firmware never answers: once it is
// older than a passive caller would wait, the command thread gives it up and
// its completion runs once, on the control thread, with the time-out.
TEST_F(FwCmdTest, RaisedIrqlCommandThatTimesOutRunsItsCompletionOnceWithTheTimeout) {
    g_calls.clear();
    respond = false;   // placed and transmitted, never answered
    StartThread();
    ASSERT_EQ(SendRaised(CMD_ID_CH_PRIVILEGE, std::vector<uint8_t>(24, 0), INIT_CMD_SET_AND_WAIT_RSP, RecordingRoutine,
                         5),
              STATUS_SUCCESS);
    ASSERT_TRUE(WaitSends(1));
    const uint32_t slot = Last().slot;
    ossim::SleepFor100ns(FW_CMD_RAISED_SLOT_LIFETIME - 10'000'000);   // a second short of its lifetime
    EXPECT_TRUE(adapter->FwCmd.Slots[slot].InUse);
    EXPECT_EQ(InternalCount(), 0u);
    // Two more seconds carry the clock from one second before the end of the lifetime to one
    // second after it. No command is sent in between, so the thread has to notice the expiry by
    // itself.
    ossim::SleepFor100ns(20'000'000);
    EXPECT_FALSE(adapter->FwCmd.Slots[slot].InUse) << "the slot is given back without any new command";
    EXPECT_EQ(adapter->FwCmd.TimedOut, 1u);
    // The control thread's share: run what the command layer queued.
    ASSERT_EQ(InternalCount(), 1u);
    EXPECT_EQ(internal[0].Id, 0x10000039u);
    // The test plays the control thread: the completion routine runs only when the queued message
    // is handed over here, which keeps the number of runs under the test's control.
    KqCmdCompleteAsync(adapter.get(), internal[0].Data);
    {
        std::lock_guard<std::mutex> g(g_callsMu);
        ASSERT_EQ(g_calls.size(), 1u);
        EXPECT_EQ(g_calls[0].context, 5u);
        EXPECT_EQ(g_calls[0].argument, 7u);
        EXPECT_EQ(g_calls[0].status, STATUS_IO_TIMEOUT);
    }
    // A late answer and a later pass change nothing.
    Deliver(MakeEvent(0x10, std::vector<uint8_t>(24, 0), Last().seq));
    // Another full lifetime gives the thread time for further passes. Neither they nor the late
    // answer may queue a second completion, since that would run the routine twice for one
    // command.
    ossim::SleepFor100ns(FW_CMD_RAISED_SLOT_LIFETIME);
    EXPECT_EQ(InternalCount(), 1u);
    std::lock_guard<std::mutex> g(g_callsMu);
    EXPECT_EQ(g_calls.size(), 1u);
}

// A raised-IRQL command whose placement fails is ended at once, and its
// completion learns the placement's failure.
TEST_F(FwCmdTest, RaisedIrqlCommandWhoseSendFailsRunsItsCompletionWithTheFailure) {
    g_calls.clear();
    // With no placement reported automatically, the command waits in its slot until the test
    // reports the failure itself.
    markSent = false;
    StartThread();
    TxDoneFor(0, STATUS_UNSUCCESSFUL);   // nothing in the slot yet: ignored
    ASSERT_EQ(SendRaised(CMD_ID_CH_PRIVILEGE, std::vector<uint8_t>(24, 0), INIT_CMD_SET_AND_WAIT_RSP, RecordingRoutine,
                         6),
              STATUS_SUCCESS);
    ASSERT_TRUE(WaitSends(1));
    TxDoneFor(Last().slot, STATUS_UNSUCCESSFUL);   // the ring reports the failed placement
    EXPECT_FALSE(adapter->FwCmd.Slots[Last().slot].InUse);
    ASSERT_EQ(InternalCount(), 1u);
    KqCmdCompleteAsync(adapter.get(), internal[0].Data);
    std::lock_guard<std::mutex> g(g_callsMu);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].status, STATUS_UNSUCCESSFUL);
}

TEST_F(FwCmdPairingTest, CompletionRoutineRunsOnTheControlThread) {
    g_routineRuns = 0;
    ASSERT_EQ(SendRaised(CMD_ID_CH_PRIVILEGE, std::vector<uint8_t>(24, 0), INIT_CMD_SET_AND_WAIT_RSP,
                         CountingRoutine, 3),
              STATUS_SUCCESS);
    ASSERT_TRUE(WaitSends(1));
    Deliver(MakeEvent(0x10, std::vector<uint8_t>(24, 0), Last().seq));
    ASSERT_EQ(InternalCount(), 1u);
    EXPECT_EQ(internal[0].Id, 0x10000039u);
    uint32_t slot;
    // The queued message carries the slot index in its first four bytes. It is copied out because
    // Data is raw bytes, and the slot is then completed directly by its index.
    std::memcpy(&slot, internal[0].Data, 4);
    EXPECT_EQ(slot, Last().slot);
    EXPECT_TRUE(adapter->FwCmd.Slots[slot].InUse);   // reserved until the routine ran
    KqCmdCompleteAsyncSlot(adapter.get(), slot);
    EXPECT_EQ(g_routineRuns.load(), 10);
    EXPECT_FALSE(adapter->FwCmd.Slots[slot].InUse);
}

TEST_F(FwCmdTest, CallerThatTimesOutNeverFreesAMessageTheThreadStillSends) {
    markSent = false;                   // never placed, so the caller waits 2 + 2 s
    // The send takes 6 s while the caller gives up after 4 s, so for about 2 s the thread works on
    // a message whose caller has gone. The payload of 300 bytes puts that message on the heap,
    // where an early release would show as damaged contents.
    sendDelay100ns = 60'000'000;        // while the thread is still inside the send
    StartThread();
    EXPECT_EQ(Send(0x04, std::vector<uint8_t>(300, 0x77)), STATUS_IO_TIMEOUT);
    ASSERT_TRUE(WaitSends(1, 100'000'000));
    EXPECT_EQ(Last().payload, std::vector<uint8_t>(300, 0x77));   // read after the caller gave up
    // Once the send is over the buffer must be gone as well: giving up may delay the release but
    // must not lose the block.
    EXPECT_EQ(HeapBlocks(KQ_TAG_QKT0), 0);
}

TEST_F(FwCmdTest, FlushGivesUpAfterHalfASecondWithSuccess) {
    // No command thread: the command stays unsent.
    EXPECT_EQ(SendRaised(0x04, {1, 0, 0, 0}), STATUS_SUCCESS);
    int64_t start = ossim::Now100ns();
    EXPECT_EQ(KqCmdFlushFWCmds(adapter.get(), &port0), STATUS_SUCCESS);
    // The wait is exactly 0.5 s of virtual time. Success from the flush therefore does not mean
    // the ring is empty; the pending check that follows still finds the command.
    EXPECT_EQ(ossim::Now100ns() - start, 5'000'000);
    EXPECT_EQ(KqCmdChkPendingFWCmds(adapter.get()), STATUS_UNSUCCESSFUL);
}

TEST_F(FwCmdTest, FailingPendingCommandsReleasesEveryWaiter) {
    respond = false;
    StartThread();
    std::atomic<NTSTATUS> result{0};
    // Send blocks until the command ends, so it needs a thread of its own while the test cancels
    // from outside. The lambda refers to locals of this test, and the result is read only after
    // the join.
    ossim::Thread waiter("waiter", [&] { result = Send(CMD_ID_MIB_INFO, std::vector<uint8_t>(236, 0), 13); });
    // Waits until the command has reached the send, so that there is a pending command to fail.
    ASSERT_TRUE(WaitSends(1));
    int64_t start = ossim::Now100ns();
    KqCmdFailPendingFWCmds(adapter.get(), STATUS_CANCELLED);
    waiter.Join();
    EXPECT_EQ(result.load(), STATUS_CANCELLED);
    // Less than one second shows that the waiter was woken by the cancellation and did not sit out
    // a response time-out.
    EXPECT_LT(ossim::Now100ns() - start, 10'000'000);
}

}  // namespace
