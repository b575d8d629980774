// Chip support: identification, the records, sync value, sleep protection,
// the SER handshake; hardware control's suspend and resume.
#include "fw/fw_fixture.h"
#include "support/standin_trace.h"

namespace kqtest {
namespace {

std::string Narrow(PCWSTR w) {
    std::string s;
    while (w != nullptr && *w) s.push_back((char)*w++);
    return s;
}

class FwChipTest : public FwTest {
protected:
    void Signal(uint32_t bits) {
        bus_->McuSignal = bits;
        KQ5210SerHandshake(adapter_);
    }
    // Lets the SER transmit-stop timer run.
    void RunTimers(int ms = 20) { ossim::SleepFor100ns(10000LL * ms); }
};

TEST_F(FwChipTest, RevisionSelectsTheRomPatchName) {
    EXPECT_EQ(Narrow(Kq5210RomPatchName(0)), "kq5210_patch_e1_hdr.bin");
    EXPECT_EQ(Narrow(Kq5210RomPatchName(1)), "kq5210_patch_e2_hdr.bin");
    EXPECT_EQ(Kq5210RomPatchName(2), nullptr);
    SetReg(KQ5210_REG_CHIP_REVISION, 0x1201);   // only the low byte counts
    ASSERT_EQ(HalInitHwCtrl(adapter_), STATUS_SUCCESS);
    EXPECT_EQ(adapter_->Chip.ChipRevision, 1u);
    EXPECT_EQ(Narrow(adapter_->Chip.FwInfo.RomPatchFileName), "kq5210_patch_e2_hdr.bin");
    EXPECT_EQ(Narrow(adapter_->Chip.FwInfo.RamCodeFileName), "WIFI_RAM_CODE_KQ5210.bin");
    // Copied out first: the record is byte-packed.
    UCHAR headRoom = adapter_->Chip.FwInfo.CmdHeadRoom;
    ULONG keyLayout = adapter_->Chip.FwInfo.KeyLayout, rateLayout = adapter_->Chip.FwInfo.RateWordLayout;
    EXPECT_EQ(headRoom, 0);
    EXPECT_EQ(keyLayout, 2u);
    EXPECT_EQ(rateLayout, 2u);
    EXPECT_EQ(adapter_->ChipOps.Reserved2, nullptr);
    EXPECT_EQ(adapter_->ChipOps.Unsupported(adapter_), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(adapter_->ChipOps.SendMlmeCmdPkt(adapter_, nullptr, 0), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(bus_->ChipBytes[0], 15);   // the management ring's hardware number
    EXPECT_EQ(adapter_->Chip.SerEnabled, 1);
}

TEST_F(FwChipTest, AllOnesChipIdIsADeviceThatIsGone) {
    adapter_->Chip.ChipId = 0x1234;
    chip_->FaultAllOnes(true);
    EXPECT_EQ(KQ5210QueryHwVersion(adapter_), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(adapter_->Chip.ChipId, 0x1234);   // nothing stored
    EXPECT_EQ(HalInitHwCtrl(adapter_), STATUS_DEVICE_NOT_CONNECTED);
    chip_->FaultAllOnes(false);
    SetReg(KQ5210_REG_HW_VERSION, 0x8A00);
    EXPECT_EQ(KQ5210QueryHwVersion(adapter_), STATUS_SUCCESS);
    EXPECT_EQ(adapter_->Chip.ChipId, 0x5210);
    EXPECT_EQ(adapter_->Chip.HwVersion, 0x8A00u);
}

TEST_F(FwChipTest, SyncValueBits) {
    for (auto [reg, sync] : std::vector<std::pair<uint32_t, uint32_t>>{{0x6, 3}, {0x2, 1}, {0x0, 0}, {0xFFF1, 0}}) {
        SetReg(KQ5210_REG_FW_SYNC, reg);
        EXPECT_EQ(KQ5210GetFwSyncValue(adapter_), sync) << std::hex << reg;
        EXPECT_EQ(IsFirmwareRunning(adapter_), sync == 3);
    }
}

TEST_F(FwChipTest, SleepProtectionAndItsMendedTimeout) {
    KQ5210EnableSleepProtect(adapter_, TRUE);
    EXPECT_TRUE(KQ5210SleepProtectOn());
    EXPECT_EQ(GetReg(KQ5210_REG_SLEEP_PROTECT) & 0xFu, 0x1u);   // bits 1-3 cleared again
    KQ5210EnableSleepProtect(adapter_, TRUE);                   // already on: nothing
    KQ5210EnableSleepProtect(adapter_, FALSE);
    EXPECT_FALSE(KQ5210SleepProtectOn());
    EXPECT_EQ(GetReg(KQ5210_REG_SLEEP_PROTECT) & 0xFu, 0x0u);

    // No acknowledgement: after the bounded wait the request is withdrawn,
    // so no bit stays set while the flag says protection is off.
    int fault = chip_->FaultSleepProtectNoAck(100000);
    int64_t t0 = ossim::Now100ns();
    KQ5210EnableSleepProtect(adapter_, TRUE);
    EXPECT_GE((ossim::Now100ns() - t0) / 10000, 5000);
    EXPECT_FALSE(KQ5210SleepProtectOn());
    EXPECT_EQ(GetReg(KQ5210_REG_SLEEP_PROTECT) & 0xFu, 0x0u);
    EXPECT_GT(chip_->FaultFired(fault), 0);
}

TEST_F(FwChipTest, SerHandshakeRunsTheWholeRecovery) {
    Signal(0x04);
    EXPECT_EQ(adapter_->Chip.SerInProgress, 1);
    EXPECT_EQ(adapter_->Chip.TxHold, KQ5210_TX_HOLD_SER);
    EXPECT_TRUE(KQ5210SleepProtectOn());
    Signal(0x04);                                   // already in progress: nothing

    // The transmit queues are empty (no transmit scheduler yet): the timer
    // acknowledges the stop at its first run.
    RunTimers();
    EXPECT_EQ(GetReg(KQ5210_REG_SER_ANSWER), 1u);
    EXPECT_EQ(adapter_->Chip.SerState, KQ5210_SER_TX_STOPPED_ACK);

    Signal(0x10);                                   // not what state 1 waits for
    EXPECT_EQ(adapter_->Chip.SerState, KQ5210_SER_TX_STOPPED_ACK);
    SetReg(KQ5210_REG_SER_CLEAR, 0x55);
    Signal(0x08);
    EXPECT_EQ(adapter_->Chip.SerState, KQ5210_SER_DMA_RESET);
    EXPECT_EQ(GetReg(KQ5210_REG_SER_ANSWER), 2u);
    EXPECT_EQ(GetReg(KQ5210_REG_SER_CLEAR), 0u);
    EXPECT_FALSE(KQ5210SleepProtectOn());
    Signal(0x10);
    EXPECT_EQ(adapter_->Chip.SerState, KQ5210_SER_WAIT_DONE);
    EXPECT_EQ(GetReg(KQ5210_REG_SER_ANSWER), 8u);
    ossim::ClearTrace();
    Signal(0x20);
    EXPECT_EQ(adapter_->Chip.SerState, KQ5210_SER_IDLE);
    EXPECT_EQ(adapter_->Chip.SerInProgress, 0);
    EXPECT_EQ(adapter_->Chip.TxHold, KQ5210_TX_HOLD_NONE);
    // The transmit dequeue is kicked once to restart the held queues.
    EXPECT_EQ(kqtest::TraceCount("TxNBLDequeTimerFire: kick"), 1u);
    EXPECT_EQ(bus_->McuSignal, 0u);                 // the latch was taken
}

TEST_F(FwChipTest, SerNewErrorBeforeTheEndRestartsTheRecovery) {
    Signal(0x04);
    RunTimers();
    Signal(0x08);
    Signal(0x10);
    ASSERT_EQ(adapter_->Chip.SerState, KQ5210_SER_WAIT_DONE);
    // A new stop request instead of "done": the recovery starts over and the
    // hold is lifted by the new recovery's end, not left set for good.
    Signal(0x04);
    EXPECT_EQ(adapter_->Chip.SerState, KQ5210_SER_RESTARTED);
    EXPECT_EQ(adapter_->Chip.SerInProgress, 1);
    EXPECT_EQ(adapter_->Chip.SerRestarts, 1u);
    RunTimers();
    EXPECT_EQ(adapter_->Chip.SerState, KQ5210_SER_TX_STOPPED_ACK);
    Signal(0x08);
    Signal(0x10);
    Signal(0x20);
    EXPECT_EQ(adapter_->Chip.SerState, KQ5210_SER_IDLE);
    EXPECT_EQ(adapter_->Chip.TxHold, KQ5210_TX_HOLD_NONE);
}

TEST_F(FwChipTest, SerDisabledOrUnknownStateTakesTheEventsOnly) {
    adapter_->Chip.SerEnabled = 0;
    Signal(0x04);
    EXPECT_EQ(adapter_->Chip.SerInProgress, 0);
    EXPECT_EQ(bus_->McuSignal, 0u);
    adapter_->Chip.SerEnabled = 1;
    adapter_->Chip.SerState = 9;
    Signal(0x3C);
    EXPECT_EQ(adapter_->Chip.SerState, 9);
}

TEST_F(FwChipTest, WaitRegBitClearIsBounded) {
    SetReg(KQ5210_REG_TEARDOWN_BUSY, 0x80000000u);
    int64_t t0 = ossim::Now100ns();
    KQ5210WaitRegBitClear(adapter_);
    int64_t us = (ossim::Now100ns() - t0) / 10;
    EXPECT_GE(us, 200 * 100);
    EXPECT_LT(us, 202 * 100 + 1000);
}

TEST_F(FwChipTest, HifStateAndSuspendResume) {
    HalSetHifState(adapter_, HAL_HIF_FW_SUSPENDED);
    EXPECT_EQ(HalGetHifState(adapter_), 1u);

    // LowPowerEnable non-zero: no host-interface command, state untouched.
    adapter_->Registry.LowPowerEnable = 1;
    HalSetHifState(adapter_, 7);
    HalSuspendPCI(adapter_);
    EXPECT_EQ(HalGetHifState(adapter_), 7u);
    EXPECT_TRUE(Cmds().empty());
    EXPECT_TRUE(AdapterFlagTest(adapter_, ADAPTER_FLAG_LOW_POWER));
    HalResumePCI(adapter_);
    EXPECT_TRUE(Cmds().empty());
    AdapterFlagClear(adapter_, ADAPTER_FLAG_LOW_POWER);

    // LowPowerEnable 0, connected with power save.
    adapter_->Registry.LowPowerEnable = 0;
    adapter_->Registry.PsEnable = 1;
    PPORT_BLOCK port0 = adapter_->Ports[0];
    port0->InUse = 1;
    port0->PortType = PORT_TYPE_STATION;
    port0->PortFlags |= PORT_FLAG_STA_CONNECTED;   // the infrastructure link is up
    HalSuspendPCI(adapter_);
    EXPECT_EQ(HalGetHifState(adapter_), HAL_HIF_SUSPENDED);
    ASSERT_FALSE(CmdsWithId(CMD_ID_POWER_SAVE_MODE).empty());
    EXPECT_EQ(CmdsWithId(CMD_ID_POWER_SAVE_MODE).back().payload[1], 2);
    auto hif = CmdsWithId(CMD_ID_HIF_CTRL);
    ASSERT_EQ(hif.size(), 1u);
    EXPECT_EQ(hif[0].id, CMD_ID_HIF_CTRL);
    ASSERT_EQ(hif[0].payload.size(), 36u);
    EXPECT_EQ(hif[0].payload[0], 2);
    EXPECT_EQ(hif[0].payload[2], 1);
    EXPECT_EQ(GetReg(KQ5210_REG_SLEEP_PROTECT) & 1u, 1u);
    HalResumePCI(adapter_);
    EXPECT_EQ(GetReg(KQ5210_REG_SLEEP_PROTECT) & 1u, 0u);
    EXPECT_EQ(GetReg(0x7C030188), 0xFu);
    EXPECT_EQ(CmdsWithId(CMD_ID_POWER_SAVE_MODE).back().payload[1], 0);
    ASSERT_EQ(CmdsWithId(CMD_ID_HIF_CTRL).size(), 2u);
    EXPECT_EQ(CmdsWithId(CMD_ID_HIF_CTRL)[1].payload[2], 0);
}

TEST_F(FwChipTest, SuspendWhoseSleepProtectionTimesOutStaysAwake) {
    AdapterFlagClear(adapter_, ADAPTER_FLAG_LOW_POWER);
    int fault = chip_->FaultSleepProtectNoAck(100000);
    HalSuspendPCI(adapter_);
    EXPECT_EQ(GetReg(KQ5210_REG_SLEEP_PROTECT) & 1u, 0u);
    auto cmds = Cmds();
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[1].payload[2], 0);   // the resume command
    EXPECT_NE(HalGetHifState(adapter_), HAL_HIF_SUSPENDED);
    EXPECT_GT(chip_->FaultFired(fault), 0);
}

}  // namespace
}  // namespace kqtest
