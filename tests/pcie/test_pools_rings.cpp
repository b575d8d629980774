// DMA buffer pools and tokens; ring arithmetic, creation and programming.
#include "pcie/pcie_fixture.h"

namespace kqtest {
namespace {

using PciePoolTest = PcieTest;

TEST_F(PciePoolTest, TokensComeOutInOrderAndCycleAfterExhaustion) {
    ASSERT_EQ(StartBus(), STATUS_SUCCESS);
    ASSERT_EQ(N6PciInitMemoryHandler(adapter_, 8192, 4096, 0), STATUS_SUCCESS);
    EXPECT_EQ(bus_->Pools[0].Total, 8192u);
    EXPECT_EQ(ossim::DmaOutstanding(chip_->Slot()), 1u);   // one common buffer
    std::vector<PDMA_BUFFER_ELEMENT> taken;
    for (ULONG i = 0; i < 8192; i++) {
        PDMA_BUFFER_ELEMENT e = nullptr;
        ULONG id = 99999;
        ASSERT_EQ(N6PciAllocateToken(adapter_, 0, &e, &id), STATUS_SUCCESS);
        ASSERT_EQ(id, i);
        ASSERT_EQ(e->TokenId, i);
        taken.push_back(e);
    }
    PDMA_BUFFER_ELEMENT e = nullptr;
    ULONG id = 0;
    EXPECT_EQ(N6PciAllocateToken(adapter_, 0, &e, &id), STATUS_INSUFFICIENT_RESOURCES);
    N6PciFreeToken(adapter_, 0, nullptr, 17);
    ASSERT_EQ(N6PciAllocateToken(adapter_, 0, &e, &id), STATUS_SUCCESS);
    EXPECT_EQ(id, 8192u);   // the cursor moved on: 17 is not reused at once
    EXPECT_EQ(InUse(0), 8192u);
    N6PciReleaseAllDataTokens(adapter_);
    EXPECT_EQ(InUse(0), 0u);
    EXPECT_EQ(bus_->Pools[0].FreeCount, 8192u);
}

TEST_F(PciePoolTest, DuplicateStaleAndForeignReturnsAreRefused) {
    ASSERT_EQ(StartBus(), STATUS_SUCCESS);
    ASSERT_EQ(N6PciInitMemoryHandler(adapter_, 32, 4096, 2), STATUS_SUCCESS);
    ASSERT_EQ(N6PciInitMemoryHandler(adapter_, 32, 4352, 3), STATUS_SUCCESS);
    PDMA_BUFFER_ELEMENT a = nullptr, b = nullptr;
    ULONG ida = 0, idb = 0;
    ASSERT_EQ(N6PciAllocateToken(adapter_, 2, &a, &ida), STATUS_SUCCESS);
    ASSERT_EQ(N6PciAllocateToken(adapter_, 3, &b, &idb), STATUS_SUCCESS);
    ASSERT_EQ(ida, idb);   // both pools start at id 0

    // Token 8,194 without an element: nothing.  With one: its own token.
    N6PciFreeToken(adapter_, 2, nullptr, DMA_TOKEN_COUNT);
    EXPECT_EQ(InUse(2), 1u);
    // The element of pool 3 named against pool 2: refused.
    N6PciFreeToken(adapter_, 2, b, DMA_TOKEN_COUNT);
    EXPECT_EQ(InUse(2), 1u);
    EXPECT_EQ(InUse(3), 1u);
    N6PciFreeToken(adapter_, 2, a, DMA_TOKEN_COUNT);
    EXPECT_EQ(InUse(2), 0u);
    // The same token again (a duplicate report): refused, counters unchanged.
    N6PciFreeToken(adapter_, 2, nullptr, ida);
    EXPECT_EQ(bus_->Pools[2].FreeCount, 32u);
    EXPECT_EQ(ReadNoFence(&bus_->Pools[2].StaleReturns), 2u);
    // The buffer goes out again under the next id; its old id is stale.
    PDMA_BUFFER_ELEMENT c = nullptr;
    ULONG idc = 0;
    ASSERT_EQ(N6PciAllocateToken(adapter_, 2, &c, &idc), STATUS_SUCCESS);
    EXPECT_EQ(c, a);
    EXPECT_NE(idc, ida);
    N6PciFreeToken(adapter_, 2, nullptr, ida);
    EXPECT_EQ(InUse(2), 1u);
    EXPECT_EQ(ReadNoFence(&bus_->Pools[2].StaleReturns), 3u);
    N6PciFreeToken(adapter_, 2, nullptr, idc);
    N6PciFreeToken(adapter_, 3, b, DMA_TOKEN_COUNT);
    EXPECT_EQ(InUse(2) + InUse(3), 0u);
}

TEST_F(PciePoolTest, RefusedLargeBufferFallsBackToChunksOfEight) {
    ASSERT_EQ(StartBus(), STATUS_SUCCESS);
    int f = ossim::FailCommonBuffer(chip_->Slot(), 1, 128 * 1024);
    ASSERT_EQ(N6PciInitMemoryHandler(adapter_, 32, 4096, 2), STATUS_SUCCESS);
    EXPECT_EQ(ossim::DmaFaultFired(chip_->Slot(), f), 1);
    EXPECT_EQ(bus_->Pools[2].Total, 32u);
    EXPECT_EQ(ossim::DmaOutstanding(chip_->Slot()), 4u);
    // 12 elements without the big buffer: one chunk of 8, then 4 single buffers.
    int g = ossim::FailCommonBuffer(chip_->Slot(), 1, 12 * 4352);
    ASSERT_EQ(N6PciInitMemoryHandler(adapter_, 12, 4352, 3), STATUS_SUCCESS);
    EXPECT_EQ(ossim::DmaFaultFired(chip_->Slot(), g), 1);
    EXPECT_EQ(bus_->Pools[3].Total, 12u);
    EXPECT_EQ(ossim::DmaOutstanding(chip_->Slot()), 4u + 1u + 4u);
}

TEST_F(PciePoolTest, FailedElementRecordStopsCreationAndLeaksNothing) {
    ASSERT_EQ(StartBus(), STATUS_SUCCESS);
    int f = ossim::FailAllocation(1, KQ_TAG_DMA_ELEMENT, true);
    EXPECT_EQ(N6PciInitMemoryHandler(adapter_, 32, 4096, 2), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_GE(ossim::FiredCount(f), 1);
    EXPECT_EQ(ossim::DmaOutstanding(chip_->Slot()), 0u);   // the big buffer went back
    ossim::ClearFaults();
}

TEST(PcieRingMath, FreeDescriptorsKeepOneSlotEmpty) {
    struct {
        ULONG reclaim, cpu, count, free;
    } cases[] = {
        {0, 0, 4096, 4095}, {10, 9, 4096, 0}, {9, 10, 4096, 4094}, {0, 127, 128, 0},
        {127, 0, 128, 126}, {64, 64, 128, 127}, {5, 4, 128, 0},  {0, 0, 0, 0},
    };
    for (auto& c : cases) {
        EXPECT_EQ(N6PciRingFree(c.reclaim, c.cpu, c.count), c.free) << c.reclaim << "/" << c.cpu << "/" << c.count;
    }
}

using PcieRingTest = PcieTest;

TEST_F(PcieRingTest, ProgrammingHandsTheRingsToTheChip) {
    BringUp(false);
    for (ULONG r = 0; r < 4; r++) {
        ULONG h = N6PciTxHwRing(bus_, r);
        EXPECT_EQ(chip_->Peek(0x4300 + 16 * h), (ULONG)bus_->TxRing[r].DescBlockBus) << r;
        EXPECT_EQ(chip_->Peek(0x4304 + 16 * h), bus_->TxRing[r].Count) << r;
        EXPECT_EQ(chip_->Peek(0x4308 + 16 * h), 0u) << r;
    }
    EXPECT_EQ(N6PciTxHwRing(bus_, 2), 15u);
    EXPECT_EQ(chip_->Peek(0x4408), 511u);
    EXPECT_EQ(chip_->Peek(0x4418), 127u);
    EXPECT_EQ(chip_->Peek(0x4404), 512u);
    EXPECT_EQ(chip_->Peek(sim::kqreg::kWpdmaGloCfg) & 0x5u, 0x5u);
    // The DMA enable unmasks bits 0, 1, 4 + each hardware TX ring and 29.
    EXPECT_EQ(chip_->Peek(sim::kqreg::kIntEnable), 0x200800B3u);
    // Every transmit descriptor starts idle.
    EXPECT_NE(bus_->TxRing[3].Slots[127].DescVa->Dw1 & DMA_DW1_DMA_DONE, 0u);
    EXPECT_EQ(bus_->RxRing[0].Slots[0].DescVa->Dw1, 4096u << 16);

    EXPECT_EQ(NdisCommonHifPciGetFreeDescriptorCount(bus_, 0), 4095u);
    EXPECT_EQ(NdisCommonHifPciFreeDescriptorRequest(bus_, 0, 4095), STATUS_SUCCESS);
    EXPECT_EQ(NdisCommonHifPciFreeDescriptorRequest(bus_, 0, 4096), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(NdisCommonHifPciFreeDescriptorRequest(bus_, 4, 1), STATUS_INSUFFICIENT_RESOURCES);
    bus_->TxRing[1].ReclaimIndex = 10;
    bus_->TxRing[1].CpuIndex = 9;
    EXPECT_EQ(NdisCommonHifPciFreeDescriptorRequest(bus_, 1, 0), STATUS_INSUFFICIENT_RESOURCES);
    bus_->TxRing[1].ReclaimIndex = bus_->TxRing[1].CpuIndex = 0;

    AdapterFlagSet(adapter_, ADAPTER_FLAG_SURPRISE_REMOVED);
    EXPECT_EQ(NdisCommonHifStartTxRx(bus_), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(NdisCommonHifStopTxRx(bus_), STATUS_UNSUCCESSFUL);
    AdapterFlagClear(adapter_, ADAPTER_FLAG_SURPRISE_REMOVED);
}

// The chip model catches memory freed under a running engine (what the
// teardown tests rely on), and the stop gives it nothing to catch.
TEST_F(PcieRingTest, StopTakesTheEngineOffTheRingsBeforeTheyAreFreed) {
    BringUp(false);
    N6PciFreeRecv(bus_);   // the receive rings, with the engine still on
    auto reports = TakeReports("dma");
    ASSERT_FALSE(reports.empty());
    EXPECT_NE(reports[0].text.find("RX ring 0"), std::string::npos) << reports[0].text;
    EXPECT_EQ(NdisCommonHifStopTxRx(bus_), STATUS_SUCCESS);
    EXPECT_EQ(chip_->Peek(sim::kqreg::kWpdmaGloCfg) & 0x5u, 0u);
    // The ring registers still name the transmit rings; the uninitialise forgets them.
    EXPECT_EQ(chip_->Peek(0x4330), (ULONG)bus_->TxRing[3].DescBlockBus);
    EXPECT_EQ(NdisCommonHifUnInitialize(adapter_), STATUS_SUCCESS);
    EXPECT_EQ(chip_->Peek(0x4330), 0u);
    EXPECT_EQ(chip_->Peek(0x4334), 0u);
    N6PciFreeTransmit(bus_);
    EXPECT_TRUE(TakeReports("dma").empty());
}

TEST_F(PcieRingTest, RefusedReceiveBufferLeavesWhatWasBuiltForTeardown) {
    ASSERT_EQ(StartBus(), STATUS_SUCCESS);
    int f = ossim::FailCommonBuffer(chip_->Slot(), 11, 4096);   // descriptor block + 9 buffers, then refused
    EXPECT_EQ(NdisCommonHifInitRecv(bus_, TRUE), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(ossim::DmaFaultFired(chip_->Slot(), f), 1);
    EXPECT_EQ(bus_->RxRing[1].DescBlockVa, nullptr);   // ring 1 skipped
    // The fixture's teardown frees the partial ring; DmaOutstanding is checked there.
}

}  // namespace
}  // namespace kqtest
