// Bus start, the chip address map and remap window, register access rules.
#include "pcie/pcie_fixture.h"

namespace kqtest {
namespace {

// Checks how chip addresses become offsets in the register window, and what register reads and
// writes do once the bus is up, the device is gone or the window is too small. The translation
// table is tested as a pure function; the other tests use the fixture, whose SetUp builds the
// simulated chip and adapter but does not start the bus. Tests that go through the driver's
// register calls therefore run StartBus first, then compare the driver's result with the model's
// own state through Peek, Poke and their chip-address variants. The start-failure tests reshape
// the slot before the chip is built and look only at the status of StartBus.
struct MapCase {
    ULONG chip;
    bool mapped;
    ULONG bar;
};

TEST(PcieAddressMap, TranslatesAtTheRowEdges) {
    // Rows are probed at their edges and just past them. 0x80000FFF is the last address of its row
    // and lands at 0x02FFF, while 0x80001000 has no translation. Two rows can share a target:
    // 0x50000000 plus an offset goes to 0x4000 plus that offset, yet 0x50005000 goes to 0x05000,
    // not 0x09000.
    const MapCase cases[] = {
        {0x00000000, true, 0x00000},  {0x0003FFFF, true, 0x3FFFF},  {0x00040000, false, 0},
        {0x000E0800, true, 0x07800},  {0x000E1000, true, 0xE1000},  {0x000EFFFF, true, 0xEFFFF},
        {0x80000000, true, 0x02000},  {0x80000FFF, true, 0x02FFF},  {0x80001000, false, 0},
        {0x50000200, true, 0x04200},  {0x50000208, true, 0x04208},  {0x50003FFF, true, 0x07FFF},
        {0x50005000, true, 0x05000},  {0x820680B4, true, 0x0C0B4},  {0x7C030198, true, 0xF0198},
        {0x81021140, true, 0xC1140},  {0x60000FFF, true, 0xAFFFF},  {0x60001000, false, 0},
        {0xFFFFFFFF, false, 0},
    };
    for (const auto& c : cases) {
        // The output is compared only for mapped addresses; what a failed translation leaves in it
        // is not part of the check.
        ULONG bar = 0xDEAD;
        EXPECT_EQ(NdisCommonHifPciTranslateAddress(c.chip, &bar) != 0, c.mapped) << std::hex << c.chip;
        if (c.mapped) {
            EXPECT_EQ(bar, c.bar) << std::hex << c.chip;
        }
    }
}

using PcieBusTest = PcieTest;

TEST_F(PcieBusTest, StartReadsIdentityAndMapsTheWindow) {
    ASSERT_EQ(StartBus(), STATUS_SUCCESS);
    EXPECT_EQ(bus_->VendorId, KQ_PCI_VENDOR_ID);
    EXPECT_EQ(bus_->DeviceId, KQ_PCI_DEVICE_ID_5210);
    EXPECT_EQ(bus_->RevisionId, 1);
    EXPECT_EQ(bus_->SubsystemId, 1);
    EXPECT_EQ(bus_->InterruptLevel, 17u);
    EXPECT_EQ(bus_->RegisterLength, 0x100000u);
    EXPECT_NE(bus_->RegisterMapping, nullptr);
    EXPECT_NE(bus_->DmaAdapter, nullptr);
    // Write and read back through both aliases of the DMA register block.
    ASSERT_EQ(NdisCommonHifWriteRegister(adapter_, 0x50000300, 0x1234), STATUS_SUCCESS);
    ULONG v = 0;
    // 0x4300 is below 0x40000 and so maps to itself, while 0x50000300 translates to 0x4000 +
    // 0x300, the same register.
    ASSERT_EQ(NdisCommonHifReadRegister(adapter_, 0x4300, &v), STATUS_SUCCESS);
    EXPECT_EQ(v, 0x1234u);
    // Configuration dword 0 holds the vendor id in its low 16 bits and the device id in its high
    // 16 bits.
    EXPECT_EQ(PciReadConfigDword(adapter_, 0), (ULONG)KQ_PCI_VENDOR_ID | (KQ_PCI_DEVICE_ID_5210 << 16));
}

// A window unmapped is gone for the thread that used it last too: the access
// is reported and reads all ones, and a window mapped again reaches the chip.
TEST_F(PcieBusTest, RegisterAccessAfterItsWindowIsUnmappedIsRefused) {
    PHYSICAL_ADDRESS pa;
    pa.QuadPart = (LONGLONG)res_.memory[0].start;
    PVOID va = nullptr;
    ASSERT_EQ(NdisMMapIoSpace(&va, chip_->Slot(), pa, 0x10000), NDIS_STATUS_SUCCESS);
    // Offset 0x4300 lies inside the 0x10000 bytes mapped here. The pointer is kept past the unmap
    // on purpose, to make the stale access below.
    auto* reg = (volatile ULONG*)((uint8_t*)va + 0x4300);
    WRITE_REGISTER_ULONG(reg, 0x1234);
    EXPECT_EQ(READ_REGISTER_ULONG(reg), 0x1234u);
    NdisMUnmapIoSpace(chip_->Slot(), va, 0x10000);
    EXPECT_EQ(READ_REGISTER_ULONG(reg), 0xFFFFFFFFu);
    auto reports = TakeReports("bus");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].text.find("outside every mapped window"), std::string::npos);
    PVOID again = nullptr;
    ASSERT_EQ(NdisMMapIoSpace(&again, chip_->Slot(), pa, 0x10000), NDIS_STATUS_SUCCESS);
    // Nothing is written through the second mapping, so reading 0x1234 shows that the value stayed
    // in the chip and that the new window reaches it.
    EXPECT_EQ(READ_REGISTER_ULONG((volatile ULONG*)((uint8_t*)again + 0x4300)), 0x1234u);
    NdisMUnmapIoSpace(chip_->Slot(), again, 0x10000);
}

TEST_F(PcieBusTest, RemapWindowReachesUnmappedChipAddresses) {
    ASSERT_EQ(StartBus(), STATUS_SUCCESS);
    // 0x80001000 is outside row 0: remap base 0x80000000, window offset 0x1000.
    ULONG v = 0;
    (void)NdisCommonHifReadRegister(adapter_, 0x80001000, &v);
    EXPECT_EQ(chip_->Peek(sim::kqreg::kRemap), 0x80000000u);
    // The model keeps window holes by chip address (BAR 0x91000 here).
    chip_->PokeChip(0x80011000, 0xCAFE);
    // The base stays 0x80000000 and the offset becomes 0x11000, which from a window start of BAR
    // 0x80000 gives the 0x91000 named above.
    ASSERT_EQ(NdisCommonHifReadRegister(adapter_, 0x80011000, &v), STATUS_SUCCESS);
    EXPECT_EQ(v, 0xCAFEu);
    EXPECT_EQ(chip_->LastWindowChipAddress(), 0x80011000u);
    // 0x50000 is above the direct range and matches no row: base 0.
    ASSERT_EQ(NdisCommonHifWriteRegister(adapter_, 0x50000, 7), STATUS_SUCCESS);
    EXPECT_EQ(chip_->Peek(sim::kqreg::kRemap), 0u);
    EXPECT_EQ(chip_->PeekChip(0x50000), 7u);
    // The remap register keeps the last base.
    ASSERT_EQ(NdisCommonHifWriteRegister(adapter_, 0x12315678, 9), STATUS_SUCCESS);
    EXPECT_EQ(chip_->Peek(sim::kqreg::kRemap), 0x12300000u);
    EXPECT_EQ(chip_->PeekChip(0x12315678), 9u);
}

TEST_F(PcieBusTest, AllOnesReadReportsRemovalAndHandsTheValueBack) {
    ASSERT_EQ(StartBus(), STATUS_SUCCESS);
    chip_->FaultAllOnes(true);
    ULONG v = 0;
    EXPECT_EQ(NdisCommonHifPciReadRegister(bus_, KQ_REG_INT_STATUS, &v), STATUS_DEVICE_REMOVED);
    EXPECT_EQ(v, 0xFFFFFFFFu);
    // With the fault cleared the chip answers normally again, so the refusals below come from the
    // adapter flag alone.
    chip_->FaultAllOnes(false);
    AdapterFlagSet(adapter_, ADAPTER_FLAG_REMOVED);
    // A nonzero start value proves that the refused read stores 0 rather than leaving the output
    // untouched. This differs from the all-ones case above, where the raw value is handed back.
    v = 5;
    EXPECT_EQ(NdisCommonHifReadRegister(adapter_, KQ_REG_INT_STATUS, &v), STATUS_DEVICE_REMOVED);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(NdisCommonHifWriteRegister(adapter_, KQ_REG_INT_ENABLE, 1), STATUS_DEVICE_REMOVED);
    EXPECT_EQ(chip_->Peek(sim::kqreg::kIntEnable), 0u);
}

TEST_F(PcieBusTest, RegisterAccessOffReadsZeroAndWritesNothing) {
    ASSERT_EQ(StartBus(), STATUS_SUCCESS);
    chip_->Poke(0x4110, 0x77);
    AdapterFlagSet(adapter_, ADAPTER_FLAG_REGISTERS_OFF);
    ULONG v = 1;
    // Unlike a removed device, switched-off registers report success; callers see only a zero, and
    // the 0x77 in the chip is neither returned nor overwritten.
    EXPECT_EQ(NdisCommonHifReadRegister(adapter_, 0x4110, &v), STATUS_SUCCESS);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(NdisCommonHifWriteRegister(adapter_, 0x4110, 0x55), STATUS_SUCCESS);
    EXPECT_EQ(chip_->Peek(0x4110), 0x77u);
}

TEST_F(PcieBusTest, NoDmaAdapterFailsStart) {
    // SetUp already built a chip with default resources, so it is replaced here, and the adapter
    // handle must be pointed at the new slot before the start.
    chip_.reset();
    ossim::SlotResources r;
    r.dmaAdapter = false;
    chip_ = std::make_unique<sim::Kq5210>(r);
    adapter_->MiniportAdapterHandle = chip_->Slot();
    EXPECT_EQ(StartBus(), STATUS_UNSUCCESSFUL);
}

// Slots whose resources or configuration space do not allow a start.
struct StartCase {
    const char* name;
    // Edits a default set of slot resources, so a case states only what differs from a slot that
    // starts.
    std::function<void(ossim::SlotResources&)> shape;
    NTSTATUS expected;
};

class PcieStartFailure : public PcieTest, public testing::WithParamInterface<StartCase> {
protected:
    PcieStartFailure() : PcieTest(Shaped()) {}
    // Runs while the base class is being constructed, because SetUp builds the chip from the
    // resources given to that constructor. It has to be static, as no derived object exists yet;
    // GetParam is static too and already valid then.
    static ossim::SlotResources Shaped() {
        ossim::SlotResources r;
        GetParam().shape(r);
        return r;
    }
};

// TearDown still runs its full stop sequence after the failed start, so its checks for outstanding
// DMA and leaked pool blocks cover these paths as well.
TEST_P(PcieStartFailure, Fails) { EXPECT_EQ(StartBus(), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Slots, PcieStartFailure,
    testing::Values(
        StartCase{"SmallWindow", [](ossim::SlotResources& r) { r.memory = {{0xF0000000ull, 0x2000}}; },
                  NDIS_STATUS_RESOURCE_CONFLICT},
        StartCase{"NoInterrupt", [](ossim::SlotResources& r) { r.interrupt = false; }, NDIS_STATUS_RESOURCE_CONFLICT},
        StartCase{"NoMemory", [](ossim::SlotResources& r) { r.memory.clear(); }, NDIS_STATUS_RESOURCE_CONFLICT},
        StartCase{"NoNextDevice", [](ossim::SlotResources& r) { r.nextDeviceObject = false; },
                  NDIS_STATUS_DEVICE_FAILED},
        StartCase{"ShortConfigHeader", [](ossim::SlotResources& r) { r.configBytes = 32; },
                  STATUS_DEVICE_NOT_CONNECTED}),
    [](const testing::TestParamInfo<StartCase>& i) { return std::string(i.param.name); });

// A window of 64 KB: offsets beyond it are refused, not passed to the bus.
class PcieShortWindow : public PcieTest {
protected:
    PcieShortWindow() : PcieTest(Shaped()) {}
    static ossim::SlotResources Shaped() {
        ossim::SlotResources r;
        r.memory = {{0xF0000000ull, 0x10000}};
        return r;
    }
};

TEST_F(PcieShortWindow, OffsetsOutsideTheMappedWindowAreRefused) {
    ASSERT_EQ(StartBus(), STATUS_SUCCESS);
    ULONG v = 0;
    EXPECT_EQ(NdisCommonHifReadRegister(adapter_, 0x4200, &v), STATUS_SUCCESS);
    // The row for this address gives BAR offset 0xF0150, far past the 0x10000 bytes mapped.
    EXPECT_EQ(NdisCommonHifReadRegister(adapter_, 0x7C030150, &v), STATUS_INVALID_PARAMETER);
    // No row matches, so this would go through the remap window at BAR 0x81000, also past the end.
    EXPECT_EQ(NdisCommonHifWriteRegister(adapter_, 0x80001000, 1), STATUS_INVALID_PARAMETER);
    LONG outOfWindow = ReadNoFence(&bus_->Counters.RegisterOutOfWindow);
    // One count for the refused read and one for the refused write; the read at 0x4200 fits and
    // adds none.
    EXPECT_EQ(outOfWindow, 2);
}

}  // namespace
}  // namespace kqtest
