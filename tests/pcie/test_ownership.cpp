// Driver-own and firmware-own handshakes, the ownership check and the
// deep-sleep save and repair.
#include "pcie/pcie_fixture.h"

namespace kqtest {
namespace {

class PcieOwnTest : public PcieTest {
protected:
    void TearDown() override {
        g_N6PciDeepSleep = 0;
        g_N6PciL1ssChipProgrammed = 0;
        PcieTest::TearDown();
    }
    // Time of `body` on the machine's clock, in ms.
    double TimeMs(const std::function<void()>& body) {
        ULONGLONG t0 = KeQueryInterruptTime();
        body();
        return (double)(KeQueryInterruptTime() - t0) / 10000.0;
    }
    void FirmwareOwns() {
        bus_->FwOwn = 1;
        chip_->SetFirmwareOwn(true);
    }
};

TEST_F(PcieOwnTest, SoftwareOwnershipWithoutLowPower) {
    ASSERT_EQ(StartBus(), STATUS_SUCCESS);
    ULONG l1ssBefore = chip_->PeekConfig(0x118);
    NdisCommonHifPmSetFwOwn(adapter_);
    EXPECT_EQ(ReadUCharAcquire(&bus_->FwOwn), 1);
    EXPECT_FALSE(chip_->FirmwareOwn());          // no register was written
    EXPECT_EQ(chip_->DriverOwnRequests(), 0u);
    EXPECT_NE(chip_->PeekConfig(0x118), l1ssBefore);   // L1 substates on
    // The driver-own handshake still asks the chip and polls it.
    double ms = TimeMs([&] { EXPECT_EQ(NdisCommonHifPmSetDriverOwn(adapter_), STATUS_SUCCESS); });
    EXPECT_EQ(ReadUCharAcquire(&bus_->FwOwn), 0);
    EXPECT_EQ(chip_->DriverOwnRequests(), 1u);   // one request, a 2 ms wait, one read
    EXPECT_GE(ms, 2.0);
    EXPECT_LT(ms, 3.0);
    EXPECT_EQ(chip_->PeekConfig(0x118) & 0xFu, 0u);   // L1 substates off again
    AdapterFlagSet(adapter_, ADAPTER_FLAG_FW_OWN_PENDING);
    EXPECT_FALSE(NdisCommonCheckDriverOwn(adapter_));
    AdapterFlagClear(adapter_, ADAPTER_FLAG_FW_OWN_PENDING);
    EXPECT_TRUE(NdisCommonCheckDriverOwn(adapter_));
}

TEST_F(PcieOwnTest, SlowChipGetsRepeatedRequestsEveryTwoTenthsOfASecond) {
    ASSERT_EQ(StartBus(), STATUS_SUCCESS);
    FirmwareOwns();
    chip_->SetDriverOwnLatencyUs(500000);
    double ms = TimeMs([&] { EXPECT_EQ(NdisCommonHifPmSetDriverOwn(adapter_), STATUS_SUCCESS); });
    EXPECT_EQ(ReadUCharAcquire(&bus_->FwOwn), 0);
    EXPECT_GE(ms, 500.0);
    EXPECT_LT(ms, 510.0);
    // At the start, at the first poll, then at about 200 and 400 ms.
    EXPECT_EQ(chip_->DriverOwnRequests(), 4u);
}

TEST_F(PcieOwnTest, RefusedOwnershipGivesUpAfter512PollsWithoutHoldingALock) {
    ASSERT_EQ(StartBus(), STATUS_SUCCESS);
    FirmwareOwns();
    chip_->SetDriverOwnLatencyUs(-1);
    // A second caller meanwhile takes and releases the remap lock and a pool-
    // free path; with the handshake holding no lock it is never blocked.
    std::atomic<bool> done{false};
    std::atomic<int> otherRan{0};
    ossim::Thread other("other", [&] {
        while (!done) {
            ULONG v = 0;
            (void)NdisCommonHifReadRegister(adapter_, 0x80011000, &v);
            otherRan++;
            ossim::SleepFor100ns(100 * 10000);
        }
    });
    double ms = TimeMs([&] { EXPECT_EQ(NdisCommonHifPmSetDriverOwn(adapter_), STATUS_UNSUCCESSFUL); });
    done = true;
    other.Join();
    EXPECT_EQ(ReadUCharAcquire(&bus_->FwOwn), 1);
    // 512 polls 1 ms apart end it before the 2 s bound.
    EXPECT_GE(ms, 514.0);
    EXPECT_LT(ms, 530.0);
    EXPECT_GE(otherRan.load(), 4);
    EXPECT_EQ(chip_->DriverOwnRequests(), 4u);   // start, first poll, then every 0.2 s
    EXPECT_EQ(ReadUCharAcquire(&bus_->OwnBusy), 0);
    // Under "LowPowerEnable" the ownership check tries again and answers FALSE.
    adapter_->Registry.LowPowerEnable = 1;
    EXPECT_FALSE(NdisCommonCheckDriverOwn(adapter_));
    EXPECT_EQ(ReadUCharAcquire(&bus_->DriverOwnInProgress), 0);
}

TEST_F(PcieOwnTest, LowPowerWithoutDeepSleepKeepsTheChip) {
    ASSERT_EQ(StartBus(), STATUS_SUCCESS);
    adapter_->Registry.LowPowerEnable = 1;
    NdisCommonHifPmSetFwOwn(adapter_);
    EXPECT_EQ(ReadUCharAcquire(&bus_->FwOwn), 0);
    EXPECT_FALSE(chip_->FirmwareOwn());
}

TEST_F(PcieOwnTest, DriverOwnRunningMakesAConcurrentCallerReturnAtOnce) {
    ASSERT_EQ(StartBus(), STATUS_SUCCESS);
    adapter_->Registry.LowPowerEnable = 1;
    FirmwareOwns();
    chip_->SetDriverOwnLatencyUs(100000);
    std::atomic<int> second{0};
    ossim::Thread first("first", [&] { EXPECT_EQ(NdisCommonHifPmSetDriverOwn(adapter_), STATUS_SUCCESS); });
    ASSERT_TRUE(WaitUntil([&] { return ReadUCharAcquire(&bus_->DriverOwnInProgress) != 0; }));
    double ms = TimeMs([&] { EXPECT_EQ(NdisCommonHifPmSetDriverOwn(adapter_), STATUS_SUCCESS); });
    EXPECT_LT(ms, 1.0);
    EXPECT_EQ(ReadUCharAcquire(&bus_->FwOwn), 1);   // it did not claim
    // The ownership check waits for the running handshake instead.
    EXPECT_TRUE(NdisCommonCheckDriverOwn(adapter_));
    EXPECT_EQ(ReadUCharAcquire(&bus_->FwOwn), 0);
    first.Join();
    KQ_UNUSED(second);
}

TEST_F(PcieOwnTest, DeepSleepRoundTripKeepsRingsWhenTheChipKeepsThem) {
    BringUp(false);
    adapter_->Registry.LowPowerEnable = 1;
    g_N6PciDeepSleep = 1;
    NdisCommonHifPmSetFwOwn(adapter_);
    ASSERT_EQ(ReadUCharAcquire(&bus_->FwOwn), 1);
    EXPECT_TRUE(chip_->FirmwareOwn());
    EXPECT_EQ(chip_->Peek(0x40A8) & 0xE0u, 0xE0u);
    EXPECT_EQ(chip_->Peek(sim::kqreg::kWpdmaGloCfg) & 0x5u, 0x5u);   // in D0 DMA runs on
    ULONG base3 = chip_->Peek(0x4330);
    // A pending command token must survive a sleep in which nothing was lost.
    auto cmd = MakeCmd(0x81, 1, 4, 1);
    ASSERT_TRUE(NdisCommonCheckDriverOwn(adapter_));
    EXPECT_EQ(ReadUCharAcquire(&bus_->FwOwn), 0);
    EXPECT_EQ(chip_->Peek(0x4330), base3);
    EXPECT_EQ(chip_->Peek(sim::kqreg::kSleepReq) & 1u, 0u);
    ASSERT_EQ(NdisCommonHifCmdSendMsg(adapter_, &cmd->msg, FW_CMD_RING_COMMAND), STATUS_SUCCESS);
    ASSERT_TRUE(chip_->WaitIdle());
    EXPECT_EQ(chip_->TxCount(), 1u);
}

TEST_F(PcieOwnTest, LostRingStateIsRearmedWithTheBaseRegisters) {
    BringUp(false);
    adapter_->Registry.LowPowerEnable = 1;
    g_N6PciDeepSleep = 1;
    // One command moved the command ring's DMA index; three data frames
    // are still out: their tokens come back when the rings are lost.
    auto first = MakeCmd(0x81, 1, 4, 1);
    ASSERT_EQ(NdisCommonHifCmdSendMsg(adapter_, &first->msg, FW_CMD_RING_COMMAND), STATUS_SUCCESS);
    ASSERT_TRUE(chip_->WaitIdle());
    N6PciTxRingCmdDmaDoneInterrupt(bus_, 3);
    ASSERT_EQ(bus_->TxRing[3].DmaIndex, 1u);
    (void)NdisCommonHifWriteRegister(adapter_, KQ_REG_INT_STATUS, 0xFFFFFFFFu);   // no interrupt is registered
    PDMA_BUFFER_ELEMENT e = nullptr;
    ULONG id = 0;
    NdisCommonHifPmSetFwOwn(adapter_);
    ASSERT_EQ(ReadUCharAcquire(&bus_->FwOwn), 1);
    for (int i = 0; i < 3; i++) ASSERT_EQ(N6PciAllocateToken(adapter_, 1, &e, &id), STATUS_SUCCESS);
    int f = chip_->FaultLoseStateOnSleep();
    chip_->DeepSleepCycle();
    EXPECT_EQ(chip_->Peek(0x4330), 0u);
    ASSERT_EQ(NdisCommonHifPmSetDriverOwn(adapter_), STATUS_SUCCESS);
    EXPECT_EQ(chip_->FaultFired(f), 1);
    for (ULONG r = 0; r < 4; r++) {
        ULONG h = N6PciTxHwRing(bus_, r);
        EXPECT_EQ(chip_->Peek(0x4300 + 16 * h), (ULONG)bus_->TxRing[r].DescBlockBus) << r;
        EXPECT_EQ(chip_->Peek(0x4304 + 16 * h), bus_->TxRing[r].Count) << r;
    }
    EXPECT_EQ(InUse(1), 0u);
    EXPECT_EQ(chip_->Peek(0x40A8) & 0xE0u, 0xE0u);
    // The re-armed command ring works.
    auto cmd = MakeCmd(0x81, 1, 4, 1);
    ASSERT_EQ(NdisCommonHifCmdSendMsg(adapter_, &cmd->msg, FW_CMD_RING_COMMAND), STATUS_SUCCESS);
    ASSERT_TRUE(chip_->WaitIdle());
    EXPECT_EQ(chip_->TxCount(), 2u);
}

TEST_F(PcieOwnTest, FirmwareThatDoesNotTakeTheChipLeavesDmaRunning) {
    BringUp(false);
    adapter_->Registry.LowPowerEnable = 1;
    g_N6PciDeepSleep = 1;
    chip_->SetAcceptFirmwareOwn(false);
    NdisCommonHifPmSetFwOwn(adapter_);
    EXPECT_EQ(ReadUCharAcquire(&bus_->FwOwn), 0);
    EXPECT_EQ(chip_->Peek(sim::kqreg::kWpdmaGloCfg) & 0x5u, 0x5u);
    EXPECT_EQ(chip_->Peek(sim::kqreg::kSleepReq) & 1u, 0u);
    EXPECT_EQ(chip_->Peek(sim::kqreg::kSleepProtect) & 0xF0000u, 0u);
}

TEST_F(PcieOwnTest, DataTokenInUseRefusesDeepSleepAfterTenMs) {
    BringUp(false);
    adapter_->Registry.LowPowerEnable = 1;
    g_N6PciDeepSleep = 1;
    PDMA_BUFFER_ELEMENT e = nullptr;
    ULONG id = 0;
    ASSERT_EQ(N6PciAllocateToken(adapter_, 0, &e, &id), STATUS_SUCCESS);
    double ms = TimeMs([&] { NdisCommonHifPmSetFwOwn(adapter_); });
    EXPECT_EQ(ReadUCharAcquire(&bus_->FwOwn), 0);
    EXPECT_GE(ms, 9.0);
    EXPECT_LT(ms, 12.0);
    N6PciFreeToken(adapter_, 0, e, DMA_TOKEN_COUNT);
}

TEST_F(PcieOwnTest, ForcedClaimAtDownload) {
    ASSERT_EQ(StartBus(), STATUS_SUCCESS);
    FirmwareOwns();
    // Without "LowPowerEnable" the flag is left as it was.
    EXPECT_EQ(NdisCommonHifForceDriverOwn(adapter_), STATUS_SUCCESS);
    EXPECT_FALSE(chip_->FirmwareOwn());
    EXPECT_EQ(ReadUCharAcquire(&bus_->FwOwn), 1);
    EXPECT_EQ(NdisCommonHifForceDriverOwn(adapter_), STATUS_SUCCESS);   // bit 0 clear now
    EXPECT_EQ(ReadUCharAcquire(&bus_->FwOwn), 0);
}

}  // namespace
}  // namespace kqtest
