// Driver entry, the adapter block with its sub-blocks, and ADAPTER_FLAGS.
#include <gtest/gtest.h>

#include <memory>

#include "core_fixture.h"
#include "ossim/control.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndis6/Ndis6Driver.h"
#include "platform/ndis6/Ndis6Packet.h"
#include "platform/ndiscommon/NdisCommonHifPci.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "support/verifier.h"

namespace {

using kqtest::kTagAdapter;
using kqtest::MachineTest;

// These tests allocate and free the adapter themselves, so the fixture is the bare machine and not
// CoreAdapterTest.
class AdapterBlockTest : public MachineTest {};

TEST_F(AdapterBlockTest, DriverEntryBringsUpTracingAndUnloadTakesItDown) {
    // Tracing is opened up before DriverEntry runs, because the test looks for the line it writes.
    kqtest::TraceEverything();
    int fakeDriverObject = 0;
    EXPECT_EQ(DriverEntry(&fakeDriverObject, nullptr), STATUS_SUCCESS);
    EXPECT_TRUE(WppIsProviderRegistered());
    EXPECT_TRUE(ossim::TraceContains("DriverEntry"));
    DriverUnload(&fakeDriverObject);
    EXPECT_FALSE(WppIsProviderRegistered());
}

TEST_F(AdapterBlockTest, AllocatesEverySubBlockAndFreesThemAll) {
    PADAPTER_BLOCK adapter = nullptr;
    ASSERT_EQ(Ndis6CommonAllocAdapterBlock(nullptr, &adapter), STATUS_SUCCESS);
    ASSERT_NE(adapter, nullptr);
    EXPECT_NE(adapter->P2p, nullptr);
    EXPECT_NE(adapter->RxPool, nullptr);
    EXPECT_NE(adapter->TxRx, nullptr);
    EXPECT_NE(adapter->HifPci, nullptr);
    ASSERT_NE(adapter->Ndis6Layer, nullptr);
    EXPECT_NE(adapter->Ndis6Layer->Buffer, nullptr);
    EXPECT_NE(adapter->SupportedPhyTypes, nullptr);
    EXPECT_EQ(adapter->SupportedPhyTypesSize, 28u);
    EXPECT_EQ(adapter->AdapterFlags, 0);
    // The eight blocks are the adapter itself, the four sub-blocks P2p, RxPool, TxRx and HifPci,
    // Ndis6Layer with its Buffer, and the PHY-type list.
    EXPECT_EQ(ossim::PoolUsage(kTagAdapter).blocks, 8);
    NdisCommonFreeAdapter(adapter);
    EXPECT_EQ(ossim::PoolUsage(kTagAdapter).blocks, 0);
}

// Allocation n (1 the adapter block, 2..8 the sub-blocks in order, the last
// the 28-byte PHY-type list) fails every try: nothing stays allocated.
class AdapterAllocFailure : public MachineTest, public testing::WithParamInterface<int> {};

TEST_P(AdapterAllocFailure, ReturnsInsufficientResourcesAndLeaksNothing) {
    int fault = ossim::FailAllocation(GetParam(), kTagAdapter, true);
    // Starts as a non-null value, so the null check below proves that the failing call cleared the
    // output.
    PADAPTER_BLOCK adapter = (PADAPTER_BLOCK)0x1;
    EXPECT_EQ(Ndis6CommonAllocAdapterBlock(nullptr, &adapter), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(adapter, nullptr);
    EXPECT_GT(ossim::FiredCount(fault), 0);
    EXPECT_EQ(ossim::PoolUsage(kTagAdapter).blocks, 0);
    // This counts every tag, so a block left under a tag other than the adapter's is caught too.
    EXPECT_EQ(ossim::PoolOutstandingBlocks(), 0);
}

// Range leaves out its end, so the parameters are 1 to 8, one for each block counted in
// AllocatesEverySubBlockAndFreesThemAll. Adding a sub-block changes both numbers.
INSTANTIATE_TEST_SUITE_P(EachAllocation, AdapterAllocFailure, testing::Range(1, 9));

TEST_F(AdapterBlockTest, FreeingAHalfBuiltAdapterReleasesWhatIsPresent) {
    PADAPTER_BLOCK adapter = nullptr;
    ASSERT_EQ(Ndis6CommonAllocAdapterBlock(nullptr, &adapter), STATUS_SUCCESS);
    // The bus code may have kept a buffer; two sub-blocks are already gone.
    const ULONG busTag = KQ_POOL_TAG('Q', 'K', 'b', 't');
    // The buffer has a tag of its own, so its release is checked apart from the adapter's blocks.
    ASSERT_EQ(KQ_ALLOC(adapter, &adapter->HifPci->Buffer, 300, busTag), STATUS_SUCCESS);
    adapter->HifPci->BufferLength = 300;
    FreeMemoryWithMetaData(adapter->TxRx, sizeof(TX_RX_PACKET_BLOCK));
    // The pointer is cleared after the free so that NdisCommonFreeAdapter finds nothing here to
    // free a second time.
    adapter->TxRx = nullptr;
    FreeMemoryWithMetaData(adapter->Ndis6Layer->Buffer, NDIS6_LAYER_BUFFER_SIZE);
    adapter->Ndis6Layer->Buffer = nullptr;
    Ndis6CommonDeallocAdapterBlock(nullptr);   // traced only
    NdisCommonFreeAdapter(adapter);
    EXPECT_EQ(ossim::PoolUsage(kTagAdapter).blocks, 0);
    EXPECT_EQ(ossim::PoolUsage(busTag).blocks, 0);
}

// Bits set and cleared by different threads at once are never lost.
TEST_F(AdapterBlockTest, FlagsChangedConcurrentlyKeepEveryBit) {
    auto block = std::make_unique<ADAPTER_BLOCK>();
    PADAPTER_BLOCK adapter = block.get();
    // Neither thread touches this bit, so it has to come through both loops unchanged.
    AdapterFlagSet(adapter, ADAPTER_FLAG_SURPRISE_REMOVED);
    // Both threads change different bits of the same word. Without an atomic update, one could
    // read the word, the other set its bit, and the first write the old word back, losing that
    // bit. Each run ends with a set, so a bit missing at the end is a lost update.
    auto toggle = [&](ULONG bit) {
        for (int i = 0; i < 20000; i++) {
            AdapterFlagSet(adapter, bit);
            AdapterFlagClear(adapter, bit);
        }
        AdapterFlagSet(adapter, bit);
    };
    ossim::Thread a("toggleA", [&] { toggle(ADAPTER_FLAG_SCANNING); });
    ossim::Thread b("toggleB", [&] { toggle(ADAPTER_FLAG_RADIO_OFF); });
    a.Join();
    b.Join();
    EXPECT_TRUE(AdapterFlagTest(adapter, ADAPTER_FLAG_SCANNING));
    EXPECT_TRUE(AdapterFlagTest(adapter, ADAPTER_FLAG_RADIO_OFF));
    EXPECT_TRUE(AdapterFlagTest(adapter, ADAPTER_FLAG_SURPRISE_REMOVED));
    // Nobody set this bit, so finding it would mean an update touched more than its own bit.
    EXPECT_FALSE(AdapterFlagTest(adapter, ADAPTER_FLAG_HALTING));
}

}  // namespace
