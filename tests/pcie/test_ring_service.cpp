// Commands over TX ring 3, receive-ring service, transmit completion and the
// interrupt dispatch, all through descriptors in shared memory with the chip
// model on the other side.
#include <atomic>

#include "pcie/pcie_fixture.h"
#include "support/standin_trace.h"

namespace kqtest {
namespace {

class PcieServiceTest : public PcieTest {
protected:
    void SetUp() override {
        PcieTest::SetUp();
        BringUp();
    }
    // The firmware answers each command that expects an event with that
    // event, carrying the command's sequence number, on RX ring 1; the chip
    // reports its firmware running (sync value 3), as the command layer
    // checks; the command thread runs.
    void StartAnsweringFirmware() {
        PADAPTER_BLOCK adapter = adapter_;
        chip_->SetCommandHook([adapter](sim::Kq5210& chip, const sim::Kq5210::TxRecord& rec) {
            if (rec.ring != 3 || rec.bytes.size() < 64) return;
            USHORT ev = KqCmdGetRspEventId(adapter, rec.bytes[0x24]);
            if (ev != FW_EVENT_ID_END)
                chip.InjectRx(1, sim::Kq5210::BuildEvent((uint8_t)ev, rec.bytes[0x27], std::vector<uint8_t>(236, 0)));
        });
        ULONG syncOff = 0;
        if (NdisCommonHifPciTranslateAddress(KQ5210_REG_FW_SYNC, &syncOff)) chip_->Poke(syncOff, 3u << 1);
        else chip_->PokeChip(KQ5210_REG_FW_SYNC, 3u << 1);
        StartCmdThread();
    }
    // A data frame buffer from pool `ring`: zero TXD with the queue index
    // in DW0 bits 26-30, then the payload descriptor area, then the frame.
    PDMA_BUFFER_ELEMENT DataFrame(ULONG ring, ULONG frameBytes, UCHAR queue, PVOID record = nullptr) {
        PDMA_BUFFER_ELEMENT e = nullptr;
        ULONG id = 0;
        EXPECT_EQ(N6PciAllocateToken(adapter_, ring, &e, &id), STATUS_SUCCESS);
        if (e == nullptr) return nullptr;
        memset(e->BufferVa, 0, 64);
        ULONG dw0 = (ULONG)queue << 26;
        memcpy(e->BufferVa, &dw0, 4);
        for (ULONG i = 0; i < frameBytes; i++) e->BufferVa[64 + i] = (UCHAR)(i ^ 0x5A);
        e->FrameLength = 64 + frameBytes;
        e->TxRecord = record;
        return e;
    }
};

TEST_F(PcieServiceTest, FirmwareCommandRoundTripThroughTheRings) {
    StartAnsweringFirmware();
    std::vector<uint8_t> payload(236, 0);
    for (size_t i = 0; i < payload.size(); i++) payload[i] = (uint8_t)(i * 3);
    ULONGLONG t0 = KeQueryInterruptTime();
    ASSERT_EQ(KqCmdSendSetQueryRequest(port_.get(), CMD_ID_MIB_INFO, EXT_CID, 0, FW_CMD_SET, INIT_CMD_SET_AND_WAIT_RSP,
                                       payload.data(), (USHORT)payload.size(), nullptr, 0, 0),
              STATUS_SUCCESS);
    EXPECT_LT(KeQueryInterruptTime() - t0, 10000000ull);   // well inside the command layer's waits
    auto tx = chip_->TakeTx();
    ASSERT_EQ(tx.size(), 1u);
    EXPECT_EQ(tx[0].ring, 3);
    ASSERT_EQ(tx[0].bytes.size(), 64u + payload.size());   // exactly the header and the payload
    EXPECT_EQ(tx[0].bytes[0] | (tx[0].bytes[1] << 8), 64 + 236);
    EXPECT_EQ(tx[0].bytes[0x24], CMD_ID_MIB_INFO);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), tx[0].bytes.begin() + 64));
    EXPECT_EQ(Reclaim(3), 1u);    // the DMA-done completion released the slot
    EXPECT_EQ(InUse(3), 0u);
    EXPECT_GE(ossim::InterruptCount(chip_->Slot(), true), 1u);
    for (ULONG i = 0; i < FW_CMD_SLOT_COUNT; i++) EXPECT_EQ(adapter_->FwCmd.Slots[i].InUse, 0) << i;
    // A second command reuses the ring.
    ASSERT_EQ(KqCmdSendSetQueryRequest(port_.get(), CMD_ID_MIB_INFO, EXT_CID, 0, FW_CMD_SET, INIT_CMD_SET_AND_WAIT_RSP,
                                       payload.data(), (USHORT)payload.size(), nullptr, 0, 0),
              STATUS_SUCCESS);
    EXPECT_EQ(Reclaim(3), 2u);
}

// The hand-offs between the machine's threads on the two hot paths: a
// command goes caller -> command thread -> chip -> DPC -> caller (the
// interrupt's DPC runs beside the chip, transmit-done and answer in one
// service pass); a frame goes injector -> chip -> DPC -> injector, the last
// woken by the clock once all is idle.
TEST_F(PcieServiceTest, CommandRoundTripAndLoneFrameTakeAtMostFourHandOffs) {
    StartAnsweringFirmware();
    std::vector<uint8_t> payload(236, 0);
    auto command = [&] {
        return KqCmdSendSetQueryRequest(port_.get(), CMD_ID_MIB_INFO, EXT_CID, 0, FW_CMD_SET, INIT_CMD_SET_AND_WAIT_RSP,
                                        payload.data(), (USHORT)payload.size(), nullptr, 0, 0);
    };
    const auto buffer = sim::Kq5210::BuildRxFrame(std::vector<uint8_t>(300, 0x42));
    auto frame = [&] {
        size_t before = Frames();
        chip_->InjectRx(0, buffer);
        while (Frames() == before) ossim::SleepFor100ns(100);
    };
    ASSERT_EQ(command(), STATUS_SUCCESS);   // every thread has started and waited once
    frame();
    constexpr int kRounds = 20;
    uint64_t start = ossim::GetSchedulerStats().handoffs;
    for (int i = 0; i < kRounds; i++) ASSERT_EQ(command(), STATUS_SUCCESS);
    uint64_t commands = ossim::GetSchedulerStats().handoffs - start;
    start = ossim::GetSchedulerStats().handoffs;
    for (int i = 0; i < kRounds; i++) frame();
    uint64_t frames = ossim::GetSchedulerStats().handoffs - start;
    EXPECT_LE(commands, 4u * kRounds);
    EXPECT_LE(frames, 4u * kRounds);
    // Counted at all.  A thread that finds its work done before it waits is
    // not woken, so under load a round can take a single hand-off.
    EXPECT_GE(commands, (uint64_t)kRounds);
}

TEST_F(PcieServiceTest, RefusedCommandFailsItsWaiterAtOnce) {
    StartCmdThread();
    AdapterFlagSet(adapter_, ADAPTER_FLAG_RADIO_OFF);
    ULONGLONG t0 = KeQueryInterruptTime();
    std::vector<uint8_t> payload(16, 1);
    EXPECT_FALSE(NT_SUCCESS(KqCmdSendSetQueryRequest(port_.get(), CMD_ID_MIB_INFO, EXT_CID, 0, FW_CMD_SET,
                                                     INIT_CMD_SET_AND_WAIT_RSP, payload.data(),
                                                     (USHORT)payload.size(), nullptr, 0, 0)));
    EXPECT_LT(KeQueryInterruptTime() - t0, 5000000ull);   // not the 2 s transmit wait
    AdapterFlagClear(adapter_, ADAPTER_FLAG_RADIO_OFF);
    EXPECT_EQ(chip_->TxCount(), 0u);
    EXPECT_EQ(InUse(3), 0u);
}

TEST_F(PcieServiceTest, CommandRingWrapsAndEveryTokenComesBack) {
    for (int i = 0; i < 300; i++) {
        auto cmd = MakeCmd(0x81, (uint8_t)i, (size_t)(i % 50), (ULONG)(i % 10));
        ASSERT_EQ(NdisCommonHifCmdSendMsg(adapter_, &cmd->msg, FW_CMD_RING_COMMAND), STATUS_SUCCESS) << i;
        ASSERT_TRUE(WaitUntil([&] { return Reclaim(3) == (ULONG)(i + 1) % 128; })) << i;
    }
    EXPECT_EQ(chip_->TxCount(), 300u);
    EXPECT_EQ(bus_->TxRing[3].CpuIndex, 300u % 128);
    EXPECT_EQ(bus_->TxRing[3].ReclaimIndex, 300u % 128);
    EXPECT_EQ(InUse(3), 0u);
}

// Another thread wakes the chip's engine (rewriting WPDMA_GLO_CFG as it
// stands) in bursts around each doorbell, so that the doorbells often find a
// pass owed already and leave the wake to it; after the burst nothing else
// wakes the engine: the pass must still fetch what the doorbell rang for.
TEST_F(PcieServiceTest, DoorbellsRacingOtherWakesOfTheEngineAreAllServed) {
    const uint32_t glo = chip_->Peek(sim::kqreg::kWpdmaGloCfg);
    std::atomic<bool> stop{false};
    std::atomic<int> burst{0};
    KEVENT go;
    KeInitializeEvent(&go, SynchronizationEvent, FALSE);
    ossim::Thread kicker("kicker", [&] {
        for (;;) {
            KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, nullptr);
            if (stop.load()) return;
            for (int i = 0; i < 64; i++) chip_->MmioWrite32(sim::kqreg::kWpdmaGloCfg, glo);
            burst.store(0);
        }
    });
    int served = 0;
    for (int i = 0; i < 300; i++) {
        auto cmd = MakeCmd(0x81, (uint8_t)i, (size_t)(i % 50), (ULONG)(i % 10));
        burst.store(1);
        KeSetEvent(&go, 0, FALSE);
        NTSTATUS s = NdisCommonHifCmdSendMsg(adapter_, &cmd->msg, FW_CMD_RING_COMMAND);
        bool quiet = WaitUntil([&] { return burst.load() == 0; });
        if (s != STATUS_SUCCESS || !quiet || !WaitUntil([&] { return Reclaim(3) == (ULONG)(i + 1) % 128; })) break;
        served++;
    }
    EXPECT_EQ(served, 300);
    stop = true;
    KeSetEvent(&go, 0, FALSE);
    kicker.Join();
    EXPECT_EQ(chip_->TxCount(), 300u);
    EXPECT_EQ(InUse(3), 0u);
}

// A stopped DMA engine fetches nothing however often the doorbell rings; the
// write that starts it fetches what waits, with no doorbell after it.
TEST_F(PcieServiceTest, DoorbellsOfAStoppedEngineWaitForTheWriteThatStartsIt) {
    const uint32_t glo = chip_->Peek(sim::kqreg::kWpdmaGloCfg);
    chip_->Poke(sim::kqreg::kWpdmaGloCfg, glo & ~1u);
    std::vector<std::unique_ptr<Cmd>> cmds;
    for (int i = 0; i < 5; i++) {
        cmds.push_back(MakeCmd(0x81, (uint8_t)i, 8, FW_CMD_NO_SLOT));
        ASSERT_EQ(N6PciTxSendCmd(bus_, &cmds.back()->msg, 3), STATUS_SUCCESS) << i;
    }
    ASSERT_TRUE(chip_->WaitIdle());
    EXPECT_EQ(chip_->TxCount(), 0u);
    EXPECT_EQ(InUse(3), 5u);
    chip_->MmioWrite32(sim::kqreg::kWpdmaGloCfg, glo);
    ASSERT_TRUE(WaitUntil([&] { return InUse(3) == 0; }));
    EXPECT_EQ(chip_->TxCount(), 5u);
    EXPECT_EQ(Reclaim(3), 5u);
}

TEST_F(PcieServiceTest, RefusedCommandsReleaseTheirWaiterAtOnce) {
    auto big = MakeCmd(0x81, 1, 4353 - 64, 4);
    EXPECT_EQ(NdisCommonHifCmdSendMsg(adapter_, &big->msg, FW_CMD_RING_COMMAND), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(InUse(3), 0u);
    // All 32 buffers of pool 3 busy.
    std::vector<PDMA_BUFFER_ELEMENT> held;
    for (int i = 0; i < 32; i++) {
        PDMA_BUFFER_ELEMENT e = nullptr;
        ULONG id = 0;
        ASSERT_EQ(N6PciAllocateToken(adapter_, 3, &e, &id), STATUS_SUCCESS);
        held.push_back(e);
    }
    auto cmd = MakeCmd(0x81, 2, 10, 5);
    EXPECT_EQ(NdisCommonHifCmdSendMsg(adapter_, &cmd->msg, FW_CMD_RING_COMMAND), STATUS_INSUFFICIENT_RESOURCES);
    for (auto* e : held) N6PciFreeToken(adapter_, 3, e, DMA_TOKEN_COUNT);
    // A bad selector in download mode.
    adapter_->FwCmd.FirmwareMode = FW_CMD_MODE_DOWNLOAD;
    EXPECT_EQ(NdisCommonHifCmdSendMsg(adapter_, &cmd->msg, 7), STATUS_UNSUCCESSFUL);
    adapter_->FwCmd.FirmwareMode = FW_CMD_MODE_NORMAL;
    EXPECT_EQ(InUse(3), 0u);
    EXPECT_EQ(chip_->TxCount(), 0u);
}

TEST_F(PcieServiceTest, DownloadDataGoesOnRing2AndPowerCommandsPassLowPower) {
    adapter_->FwCmd.FirmwareMode = FW_CMD_MODE_DOWNLOAD;
    auto data = MakeCmd(0x00, 0, 1000, 1);
    ASSERT_EQ(NdisCommonHifCmdSendMsg(adapter_, &data->msg, FW_CMD_RING_DOWNLOAD_DATA), STATUS_SUCCESS);
    auto cmd = MakeCmd(0x05, 0, 8, 2);
    ASSERT_EQ(NdisCommonHifCmdSendMsg(adapter_, &cmd->msg, FW_CMD_RING_COMMAND), STATUS_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return Reclaim(2) == 1 && Reclaim(3) == 1; }));
    adapter_->FwCmd.FirmwareMode = FW_CMD_MODE_NORMAL;
    auto tx = chip_->TakeTx();
    ASSERT_EQ(tx.size(), 2u);
    EXPECT_EQ(tx[0].ring + tx[1].ring, 5);   // rings 2 and 3
    EXPECT_EQ(InUse(2) + InUse(3), 0u);

    AdapterFlagSet(adapter_, ADAPTER_FLAG_LOW_POWER);
    auto power = MakeCmd(0x04, 3, 8, 6);
    EXPECT_EQ(NdisCommonHifCmdSendMsg(adapter_, &power->msg, FW_CMD_RING_COMMAND), STATUS_SUCCESS);
    auto other = MakeCmd(0x05, 4, 8, 7);
    EXPECT_EQ(NdisCommonHifCmdSendMsg(adapter_, &other->msg, FW_CMD_RING_COMMAND), STATUS_UNSUCCESSFUL);
    PDMA_BUFFER_ELEMENT e = DataFrame(0, 100, 1);
    EXPECT_EQ(N6PciTxSendPkt(bus_, e, 0, TRUE), STATUS_UNSUCCESSFUL);
    N6PciFreeToken(adapter_, 0, e, DMA_TOKEN_COUNT);
    AdapterFlagClear(adapter_, ADAPTER_FLAG_LOW_POWER);
    ASSERT_TRUE(WaitUntil([&] { return Reclaim(3) == 2 && InUse(3) == 0; }));
}

TEST_F(PcieServiceTest, ReceivedBuffersAreClassifiedByPacketType) {
    std::vector<uint8_t> frame(300);
    for (size_t i = 0; i < frame.size(); i++) frame[i] = (uint8_t)i;
    chip_->InjectRx(0, sim::Kq5210::BuildRxFrame(frame));            // type 2
    chip_->InjectRx(1, sim::Kq5210::BuildRxFrame(frame, 7, 1));      // type 7 flag 1: a frame
    chip_->InjectRx(1, sim::Kq5210::BuildRxFrame(frame, 7, 2));      // dropped
    chip_->InjectRx(1, sim::Kq5210::BuildRxFrame(frame, 5, 0));      // dropped
    chip_->InjectRx(1, sim::Kq5210::BuildEvent(0x27, 0, {'h', 'i'}));   // an event: to the dispatcher, not a frame
    ASSERT_TRUE(WaitUntil([&] { return Frames() == 2 && ReadNoFence(&bus_->Counters.RxDropped) == 2; }));
    ASSERT_TRUE(chip_->WaitIdle());
    KeFlushQueuedDpcs();
    EXPECT_EQ(Frames(), 2u);
    // Both reached the receive entry whole: each was parsed and dispatched.
    EXPECT_EQ(ReadNoFence(&adapter_->Recv.Counters.Dispatched), 2);
    // RX ring 0 delivered frames: the receive path is asked to flush.
    EXPECT_GE(TraceCount("pending indications flushed"), 1u);
}

TEST_F(PcieServiceTest, FullReceiveRingDrainsInOrderAcrossTheWrap) {
    NdisCommonHifDisableInterrupt(adapter_);
    for (int i = 0; i < 700; i++) {
        sim::RxMeta m;
        m.channel = (uint8_t)(1 + i % 200);   // the last one serviced sets the channel
        chip_->InjectRx(0, sim::Kq5210::BuildRxFrame(std::vector<uint8_t>(24), m));
    }
    ASSERT_TRUE(chip_->WaitIdle());
    EXPECT_EQ(chip_->PendingRx(0), 700u - 511u);   // one buffer always stays the driver's
    EXPECT_EQ(N6PciGetRxPendingCount(bus_, 0), 511u);
    NdisCommonHifEnableInterrupt(adapter_);
    ASSERT_TRUE(WaitUntil([&] { return Frames() == 700; }));
    KeFlushQueuedDpcs();
    EXPECT_EQ(ReadNoFence(&adapter_->Recv.Counters.Dispatched), 700);
    EXPECT_EQ(ReadUCharAcquire(&adapter_->Recv.LastRxChannel), 1 + 699 % 200);
    EXPECT_EQ(RxNext(0), 700u % 512);
}

TEST_F(PcieServiceTest, BadReceiveLengthIsDroppedAndTheSlotReused) {
    int f = chip_->FaultRxLength(0, 5000);
    chip_->InjectRx(0, sim::Kq5210::BuildRxFrame(std::vector<uint8_t>(64)));
    chip_->InjectRx(0, sim::Kq5210::BuildRxFrame(std::vector<uint8_t>(64)));
    ASSERT_TRUE(WaitUntil([&] { return Frames() == 1; }));
    EXPECT_EQ(chip_->FaultFired(f), 1);
    EXPECT_EQ(ReadNoFence(&bus_->Counters.RxBadLength), 1u);
}

TEST_F(PcieServiceTest, MissingDmaDoneStopsThePass) {
    int f = chip_->FaultWithholdDmaDone(4 + 1, 1);
    chip_->InjectRx(1, sim::Kq5210::BuildEvent(0x0D, 1, {}));
    chip_->InjectRx(1, sim::Kq5210::BuildEvent(0x0D, 2, {}));
    ASSERT_TRUE(WaitUntil([&] { return ReadNoFence(&bus_->Counters.RxDmaDoneTimeout) >= 1; }));
    EXPECT_EQ(chip_->FaultFired(f), 1);
    ASSERT_TRUE(chip_->WaitIdle());
    EXPECT_EQ(chip_->PendingRx(1), 0u);   // the chip delivered both
    EXPECT_EQ(RxNext(1), 0u);             // the driver is still waiting on the first
}

TEST_F(PcieServiceTest, ChipIndexesThatDoNotFitTheRingAreRefused) {
    NdisCommonHifDisableInterrupt(adapter_);
    for (ULONG bad : {0u, 513u, 256u, 0xFFFFFFFFu}) {
        chip_->Poke(0x4404, bad);
        EXPECT_EQ(N6PciGetRxPendingCount(bus_, 0), 0u) << bad;
    }
    chip_->Poke(0x4404, 512);
    chip_->Poke(0x440C, 600);   // a DMA index beyond the ring
    N6PciRxDoneInterrupt(bus_, 0);
    EXPECT_EQ(Frames(), 0u);
    EXPECT_GE(ReadNoFence(&bus_->Counters.RxBadIndex), 2u);
    chip_->Poke(0x440C, 0);
    chip_->Poke(0x433C, 200);   // TX ring 3 has 128 slots
    N6PciTxRingCmdDmaDoneInterrupt(bus_, 3);
    N6PciTxRingDataDmaDoneInterrupt(bus_, 3);
    EXPECT_EQ(ReadNoFence(&bus_->Counters.TxBadIndex), 2u);
    EXPECT_EQ(bus_->TxRing[3].ReclaimIndex, 0u);
    chip_->Poke(0x433C, 0);
}

TEST_F(PcieServiceTest, DataDoorbellBatchesTwentyFramesAndTheTwentyFirstRings) {
    // The firmware keeps its transmit-free reports back until the test plays them.
    chip_->FaultHoldTxFree(true);
    // Each frame's record says that more frames follow.
    std::vector<TX_BUFFER> more(21);
    for (auto& r : more) {
        memset(&r, 0, sizeof r);
        r.MoreFollows = 1;
    }
    // A ring with room is filled without reading the chip's DMA index (a
    // non-posted bus read) per frame.
    std::atomic<int> dmaIndexReads{0};
    chip_->FaultReadOverride([&](uint32_t offset, uint32_t*) {
        if (offset == sim::kqreg::kTxRingBase + 12) dmaIndexReads++;
        return false;
    });
    std::vector<PDMA_BUFFER_ELEMENT> sent;
    for (int i = 0; i < 20; i++) {
        PDMA_BUFFER_ELEMENT e = DataFrame(0, 200, 1, &more[i]);
        ASSERT_EQ(N6PciTxSendPkt(bus_, e, 0, FALSE), STATUS_SUCCESS);
        sent.push_back(e);
    }
    EXPECT_EQ(chip_->Peek(0x4308), 0u);
    // (Before the doorbell: the chip's transmit-done interrupt reads it.)
    chip_->FaultReadOverride(nullptr);
    EXPECT_EQ(dmaIndexReads.load(), 0);
    PDMA_BUFFER_ELEMENT e = DataFrame(0, 200, 1, &more[20]);
    ASSERT_EQ(N6PciTxSendPkt(bus_, e, 0, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(chip_->Peek(0x4308), 21u);
    ASSERT_TRUE(WaitUntil([&] { return chip_->TxCount() == 21; }));
    auto tx = chip_->TakeTx();
    EXPECT_EQ(tx[0].bytes.size(), 64u);
    EXPECT_EQ(tx[0].frame.size(), 200u);
    EXPECT_EQ(tx[0].frame[3], (uint8_t)(3 ^ 0x5A));
    EXPECT_EQ(tx[5].token, 5u);
    // The chip's transmit-free report brings the tokens back to pool 0
    // (queue index 1 is carried by TX ring 0).
    EXPECT_EQ(InUse(0), 21u);
    chip_->ReportFreedTokens();
    // The tokens come back first; the dequeue kick follows in the same DPC.
    ASSERT_TRUE(WaitUntil([&] { return InUse(0) == 0 && ossim::TraceContains("TxNBLDequeTimerFire: kick"); }));
    // The same report again names tokens no longer outstanding: refused.
    std::vector<std::pair<uint16_t, uint8_t>> dup;
    for (auto& t : tx) dup.push_back({t.token, t.queueIndex});
    chip_->InjectRx(1, sim::Kq5210::BuildTxFreeReport(dup));
    ASSERT_TRUE(WaitUntil([&] { return ReadNoFence(&bus_->Pools[0].StaleReturns) == 21; }));
    EXPECT_EQ(bus_->Pools[0].FreeCount, 8192u);
}

TEST_F(PcieServiceTest, Ring2ManagementFrameIsReclaimedByBit19) {
    PDMA_BUFFER_ELEMENT e = nullptr;
    ULONG id = 0;
    ASSERT_EQ(N6PciAllocateToken(adapter_, 2, &e, &id), STATUS_SUCCESS);
    memset(e->BufferVa, 0xAB, 56);
    e->FrameLength = 56;
    ASSERT_EQ(N6PciTxSendPkt(bus_, e, 2, FALSE), STATUS_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return InUse(2) == 0; }));
    auto tx = chip_->TakeTx();
    ASSERT_EQ(tx.size(), 1u);
    EXPECT_EQ(tx[0].ring, 2);
    EXPECT_EQ(tx[0].bytes.size(), 56u);
    EXPECT_EQ((ULONG)ReadNoFence(&bus_->LastInterruptStatus) & KQ_INT_TX_HW15, KQ_INT_TX_HW15);
}

TEST_F(PcieServiceTest, QuietStatusLeavesTheInterruptUnclaimed) {
    ULONG before = chip_->Peek(sim::kqreg::kIntEnable);
    EXPECT_FALSE(ossim::RaiseInterrupt(chip_->Slot()));
    EXPECT_EQ(chip_->Peek(sim::kqreg::kIntEnable), before);
    WriteUCharRelease(&bus_->InterruptGate, 1);
    chip_->Poke(sim::kqreg::kIntStatus, KQ_INT_TX3);
    EXPECT_FALSE(ossim::RaiseInterrupt(chip_->Slot()));
    WriteUCharRelease(&bus_->InterruptGate, 0);
    chip_->Poke(sim::kqreg::kIntStatus, 0);
}

TEST_F(PcieServiceTest, AllOnesStatusMarksTheAdapterRemovedAndStaysMasked) {
    chip_->FaultAllOnes(true);
    EXPECT_TRUE(ossim::RaiseInterrupt(chip_->Slot()));
    ASSERT_TRUE(WaitUntil([&] { return AdapterFlagTest(adapter_, ADAPTER_FLAG_REMOVED) != 0; }));
    KeFlushQueuedDpcs();
    chip_->FaultAllOnes(false);
    // Every access now fails fast; nothing unmasks the interrupt again.
    ULONG v = 0;
    EXPECT_EQ(NdisCommonHifReadRegister(adapter_, 0x4200, &v), STATUS_DEVICE_REMOVED);
    EXPECT_EQ(NdisCommonHifWriteRegister(adapter_, KQ_REG_INT_ENABLE, KQ_INT_ENABLE_VALUE), STATUS_DEVICE_REMOVED);
    EXPECT_EQ(NdisCommonHifStartTxRx(bus_), STATUS_UNSUCCESSFUL);
    // A removed device is not touched again, so one that is still there would
    // keep its engine running over the rings the teardown frees: gone it is.
    chip_->FaultAllOnes(true);
    (void)chip_->MmioRead32(0x4200);   // what the bus reads of it now (the fault fires)
}

TEST_F(PcieServiceTest, RepollLoopReadsTheStatusEachPassUntilItAnswers) {
    KeFlushQueuedDpcs();
    const auto reads = [&] { return chip_->IntStatusReads().reads; };
    // Nothing pending: the dispatch's own read, then one a pass for all 254.
    uint64_t before = reads();
    N6PciHandleInterruptInternal(adapter_);
    EXPECT_EQ(reads() - before, 1u + 254u);
    // A cause, or the all-ones of a device gone, ends the loop at that pass.
    for (uint32_t answer : {(uint32_t)KQ_INT_TX3, 0xFFFFFFFFu}) {
        SCOPED_TRACE(answer);
        int statusReads = 0;
        chip_->FaultReadOverride([&](uint32_t off, uint32_t* value) {
            if (off != sim::kqreg::kIntStatus) return false;
            *value = ++statusReads == 1 + 10 ? answer : 0;
            return true;
        });
        N6PciHandleInterruptInternal(adapter_);
        chip_->FaultReadOverride({});
        EXPECT_EQ(statusReads, 1 + 10);
        EXPECT_EQ(AdapterFlagTest(adapter_, ADAPTER_FLAG_REMOVED), 0);   // only the dispatch's read says removed
    }
    // With register access off no pass reads the chip.
    AdapterFlagSet(adapter_, ADAPTER_FLAG_REGISTERS_OFF);
    before = reads();
    N6PciHandleInterruptInternal(adapter_);
    EXPECT_EQ(reads() - before, 0u);
    AdapterFlagClear(adapter_, ADAPTER_FLAG_REGISTERS_OFF);
}

TEST_F(PcieServiceTest, FirmwareOwnedChipIsDispatchedFromTheControlThread) {
    // A dispatch left over from the bring-up would take the new status itself.
    KeFlushQueuedDpcs();
    bus_->FwOwn = 1;
    chip_->SetFirmwareOwn(true);
    chip_->SetIntStatus(KQ_INT_TX3);
    // At least one hand-over: an interrupt the chip raised for the bring-up
    // may arrive now too and be handed over the same way.
    ASSERT_TRUE(WaitUntil([&] {
        NdisAcquireSpinLock(&adapter_->InternalCmd.ControlQueue.Lock);
        ULONG n = adapter_->InternalCmd.ControlQueue.Count;
        NdisReleaseSpinLock(&adapter_->InternalCmd.ControlQueue.Lock);
        return n >= 1;
    }));
    KeFlushQueuedDpcs();
    EXPECT_EQ(chip_->DriverOwnRequests(), 0u);   // the DPC did not touch the chip
    PINTERNAL_CMD cmd = KqDequeueInternalCmd(&adapter_->InternalCmd.ControlQueue);
    ASSERT_NE(cmd, nullptr);
    EXPECT_EQ(cmd->Id, N6PCI_INTERNAL_CMD_HANDLE_INTERRUPT);
    KqReturnInternalCmdBuffer(adapter_, cmd);
    // What the control thread runs for it: claim, then dispatch and unmask.
    N6PciHandleInterruptInternal(adapter_);
    EXPECT_EQ(ReadUCharAcquire(&bus_->FwOwn), 0);
    EXPECT_GE(chip_->DriverOwnRequests(), 1u);
    EXPECT_EQ(chip_->Peek(sim::kqreg::kIntEnable), KQ_INT_ENABLE_VALUE);
}

TEST_F(PcieServiceTest, HeldReceivePathKeepsItsEventsPendingWithoutAStorm) {
    AdapterFlagSet(adapter_, ADAPTER_FLAG_WAKE_RESUME);
    chip_->InjectRx(0, sim::Kq5210::BuildRxFrame(std::vector<uint8_t>(20)));
    ASSERT_TRUE(WaitUntil([&] { return ossim::InterruptCount(chip_->Slot(), true) >= 1; }));
    KeFlushQueuedDpcs();
    ASSERT_TRUE(chip_->WaitIdle());
    KeFlushQueuedDpcs();
    EXPECT_EQ(Frames(), 0u);
    EXPECT_NE(chip_->Peek(sim::kqreg::kIntStatus) & KQ_INT_RX0, 0u);   // not acknowledged
    EXPECT_EQ(chip_->Peek(sim::kqreg::kIntEnable), KQ_INT_ENABLE_VALUE & ~3u);
    EXPECT_LE(ossim::InterruptCount(chip_->Slot(), true), 2u);
    // Released: the resume path unmasks fully and the frame is serviced.
    AdapterFlagClear(adapter_, ADAPTER_FLAG_WAKE_RESUME);
    NdisCommonHifEnableInterrupt(adapter_);
    ASSERT_TRUE(WaitUntil([&] { return Frames() == 1; }));
}

TEST_F(PcieServiceTest, FirmwareSignalRunsTheRecoveryHandshake) {
    chip_->SignalFirmware(0x3C);
    // Chip support is not initialised here, so the handshake leaves the latch.
    ASSERT_TRUE(WaitUntil([&] { return ((ULONG)ReadNoFence((volatile LONG*)&bus_->McuSignal) & 0x3Cu) == 0x3Cu; }));
    EXPECT_EQ(chip_->Peek(sim::kqreg::kMcuSignal), 0u);   // acknowledged
}

TEST_F(PcieServiceTest, DescriptorPointingOutsideSharedMemoryIsADmaFault) {
    PDMA_RING ring = &bus_->TxRing[3];
    PDMA_DESCRIPTOR d = ring->Slots[ring->CpuIndex].DescVa;
    d->Dw0 = 0xDEAD0000u;
    d->Dw1 = ((64u & DMA_DW1_LENGTH_MASK) | 0x4000u) << DMA_DW1_LENGTH_SHIFT;
    ring->CpuIndex = 1;
    ring->Pending = 1;
    (void)NdisCommonHifWriteRegister(adapter_, ring->RegCpu, 1);
    ASSERT_TRUE(WaitUntil([&] {
        NdisAcquireSpinLock(&bus_->TxRing[3].Lock);
        ULONG reclaimed = bus_->TxRing[3].ReclaimIndex;
        NdisReleaseSpinLock(&bus_->TxRing[3].Lock);
        return reclaimed == 1;
    }));
    auto reports = TakeReports("dma");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].text.find("0xdead0000"), std::string::npos);
}

TEST_F(PcieServiceTest, FullCommandRingRefusesUnderTheFillLock) {
    NdisCommonHifDisableInterrupt(adapter_);
    // DMA stopped, so the chip takes nothing: 32 commands hold every buffer of pool 3.
    chip_->Poke(sim::kqreg::kWpdmaGloCfg, 0);
    for (int i = 0; i < 32; i++) {
        auto cmd = MakeCmd(0x81, (uint8_t)i, 0, FW_CMD_NO_SLOT);
        ASSERT_EQ(N6PciTxSendCmd(bus_, &cmd->msg, 3), STATUS_SUCCESS) << i;
    }
    EXPECT_EQ(InUse(3), 32u);
    // Ring room is checked with the fill: move the reclaim index so the ring is full.
    NdisAcquireSpinLock(&bus_->TxRing[3].Lock);
    ULONG cpu = bus_->TxRing[3].CpuIndex;
    bus_->TxRing[3].ReclaimIndex = (cpu + 1) % 128;
    NdisReleaseSpinLock(&bus_->TxRing[3].Lock);
    auto more = MakeCmd(0x81, 0, 0, FW_CMD_NO_SLOT);
    EXPECT_EQ(NdisCommonHifPciGetFreeDescriptorCount(bus_, 3), 0u);
    EXPECT_EQ(N6PciTxSendCmd(bus_, &more->msg, 3), STATUS_INSUFFICIENT_RESOURCES);   // no buffer either
    // With a buffer free but no descriptor: refused, the buffer goes back.
    N6PciFreeToken(adapter_, 3, bus_->TxRing[3].Slots[0].Element, DMA_TOKEN_COUNT);
    bus_->TxRing[3].Slots[0].Element = nullptr;
    EXPECT_EQ(N6PciTxSendCmd(bus_, &more->msg, 3), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(InUse(3), 31u);
    // Put the ring back as the chip left it, so teardown finds it consistent.
    NdisAcquireSpinLock(&bus_->TxRing[3].Lock);
    bus_->TxRing[3].ReclaimIndex = 0;
    NdisReleaseSpinLock(&bus_->TxRing[3].Lock);
}

}  // namespace
}  // namespace kqtest
