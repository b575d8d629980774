// PCIe link power (L1 substates, ASPM, LTR) and the host-interface facade's
// own logic.
#include "pcie/pcie_fixture.h"

namespace kqtest {
namespace {

// Brings the bus up before each test and clears the driver's global link-power flags. Those
// globals outlive the adapter, so a value left by one test would change the next.
class PcieLinkTest : public PcieTest {
protected:
    void SetUp() override {
        PcieTest::SetUp();
        // Left at 1, this would make PciSetL1ss skip the chip bit that the first-time test expects
        // to see written.
        g_N6PciL1ssChipProgrammed = 0;
        ASSERT_EQ(StartBus(), STATUS_SUCCESS);
        chip_->ConfigWrite32(KQ_CFG_LINK_CONTROL, 0x40);   // unrelated bits stay
    }
    void TearDown() override {
        g_N6PciL1ssChipProgrammed = 0;
        g_N6PciDeepSleep = 0;
        PcieTest::TearDown();
    }
};

// Bit 1 of PciLinkCtrl gates everything; bit 2 then adds 0xA and bit 3 adds 0x5. So 0x06 gives
// 0xA, while 0x0C, without bit 1, gives nothing.
TEST_F(PcieLinkTest, SubstatesFollowTheLinkSetting) {
    struct {
        ULONG ctrl;
        BOOLEAN enable;
        ULONG l1ss;
        ULONG link;
    } cases[] = {
        {0x3E, TRUE, 0xF, 0x42}, {0x3E, FALSE, 0x0, 0x40}, {0x02, TRUE, 0x0, 0x42},
        {0x06, TRUE, 0xA, 0x42}, {0x0A, TRUE, 0x5, 0x42}, {0x0C, TRUE, 0x0, 0x40},
    };
    for (auto& c : cases) {
        adapter_->Registry.PciLinkCtrl = c.ctrl;
        // The low four bits start opposite to the requested state, so the disable row must really
        // clear 0xF. The 0x30 must survive each call.
        chip_->ConfigWrite32(KQ_CFG_L1SS_CONTROL1, 0x30 | (c.enable ? 0 : 0xF));
        PciSetL1ss(adapter_, c.enable);
        EXPECT_EQ(chip_->PeekConfig(KQ_CFG_L1SS_CONTROL1), 0x30 | c.l1ss) << std::hex << c.ctrl;
        // Link control is not reseeded between rows, so a row expecting 0x40 after 0x42 proves
        // that bit 1 gets cleared.
        EXPECT_EQ(chip_->PeekConfig(KQ_CFG_LINK_CONTROL), c.link) << std::hex << c.ctrl;
    }
}

TEST_F(PcieLinkTest, ChipBitIsProgrammedOnlyTheFirstTime) {
    PciSetL1ss(adapter_, TRUE);
    EXPECT_EQ(chip_->Peek(0xF0198) & 0x100u, 0x100u);
    // Wiping the bit by hand makes a second write by the driver visible.
    chip_->Poke(0xF0198, 0);
    PciSetL1ss(adapter_, TRUE);
    EXPECT_EQ(chip_->Peek(0xF0198), 0u);
}

TEST_F(PcieLinkTest, CapabilityCheckFallsBackWithoutSubstatesOrIdle) {
    adapter_->LowPowerIdle = 0;
    AutoDetectL1ssCap(adapter_);
    EXPECT_EQ(bus_->L1ssCapable, 0);
    EXPECT_EQ(adapter_->Registry.PciLinkCtrl, 0x32u);
    // The fallback stored 0x32, which lacks substate bits 2 and 3, so the setting is restored
    // first. LowPowerIdle stays 0: the chip bit alone suffices.
    adapter_->Registry.PciLinkCtrl = 0x3E;
    chip_->Poke(0xF1118, 0x4);   // 0x7C031118 bit 2
    AutoDetectL1ssCap(adapter_);
    EXPECT_EQ(bus_->L1ssCapable, 1);
    EXPECT_EQ(adapter_->Registry.PciLinkCtrl, 0x3Eu);
}

TEST_F(PcieLinkTest, L0sAndLtrAndDeepSleep) {
    adapter_->Registry.PciLinkCtrl = 0x31;
    PciSetAspmL0sAndLtr(adapter_);
    EXPECT_EQ(chip_->PeekConfig(KQ_CFG_LINK_CONTROL) & 1u, 1u);
    EXPECT_EQ(chip_->PeekConfig(KQ_CFG_LTR_LATENCY), 0x10031003u);
    EXPECT_EQ(chip_->PeekConfig(KQ_CFG_DEVICE_CONTROL2) & 0x400u, 0x400u);
    EXPECT_EQ(g_N6PciDeepSleep, 1);
    // Drops bits 0, 4 and 5 together, so this call must take back both enables.
    adapter_->Registry.PciLinkCtrl = 0x02;
    PciSetAspmL0sAndLtr(adapter_);
    EXPECT_EQ(chip_->PeekConfig(KQ_CFG_LINK_CONTROL) & 1u, 0u);
    EXPECT_EQ(chip_->PeekConfig(KQ_CFG_DEVICE_CONTROL2) & 0x400u, 0u);
}

using PcieFacadeTest = PcieTest;

TEST_F(PcieFacadeTest, FreeDescriptorRequestPicksTheRingOfTheQueue) {
    BringUp(false);
    // Fill TX ring 0 so that only a request for ring 1 can succeed.
    bus_->TxRing[0].ReclaimIndex = 0;
    // One slot stays empty, so 0 - 4095 - 1 modulo 4096 leaves 0 free.
    bus_->TxRing[0].CpuIndex = 4095;
    struct {
        UCHAR multi;
        ULONG queue;
        bool ring1;
    } cases[] = {{1, 4, true}, {1, 0, false}, {1, 2, false}, {0, 0, true}, {0, 2, true},
                 {0, 1, false}, {0, 4, false}, {2, 0, false}};
    for (auto& c : cases) {
        EXPECT_EQ(NdisCommonHifTxRingOfQueue(c.multi, c.queue), c.ring1 ? 1u : 0u) << (int)c.multi << "/" << c.queue;
        // A fresh adapter has multichannel byte 0.
        if (c.multi != 0) continue;
        // With ring 0 full, success itself shows that ring 1 was asked.
        EXPECT_EQ(NdisCommonHifFreeDescriptorRequest(adapter_, 0, c.queue, 1) == STATUS_SUCCESS, c.ring1)
            << (int)c.multi << "/" << c.queue;
    }
    bus_->TxRing[0].CpuIndex = 0;
    EXPECT_FALSE(NdisCommonHifSendMlmeCmdPkt(adapter_));
}

TEST_F(PcieFacadeTest, EraseWaitsForTheSyncStateAndGivesUpAfterHalfASecond) {
    BringUp();
    StartCmdThread();   // the NIC power-control command goes out over the command ring
    chip_->Poke(0xC1140, 3 << 1);   // firmware running
    ULONGLONG t0 = KeQueryInterruptTime();
    EXPECT_EQ(NdisCommonHifEraseFirmware(adapter_), STATUS_UNSUCCESSFUL);
    // Interrupt time counts 100 ns units: 5,000,000 of them make 500 ms.
    double ms = (double)(KeQueryInterruptTime() - t0) / 10000.0;
    EXPECT_GE(ms, 499.0);
    EXPECT_LT(ms, 520.0);
    chip_->Poke(0xC1140, 1 << 1);
    EXPECT_EQ(NdisCommonHifEraseFirmware(adapter_), STATUS_SUCCESS);
    AdapterFlagSet(adapter_, ADAPTER_FLAG_SURPRISE_REMOVED);
    // State 3 made the erase above time out; on a removed adapter the disable call must succeed
    // regardless.
    chip_->Poke(0xC1140, 3 << 1);
    EXPECT_EQ(NdisCommonHifEraseFirmwareDisable(adapter_), STATUS_SUCCESS);
}

}  // namespace
}  // namespace kqtest
