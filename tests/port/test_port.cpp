// Port blocks: allocation, initialisation with defaults, registry copies,
// derived MAC addresses and release without leaks.
#include <gtest/gtest.h>

#include "Common/mlme/PhyCfg.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPort.h"
#include "registry/adapter_fixture.h"

namespace {

// Separate tags let the tests count, and in one case fail, the work item on its own, apart from
// the port blocks and buffers.
const ULONG kWorkItemTag = KQ_POOL_TAG('N', 'D', 'w', 'i');
const ULONG kRwLockTag = KQ_POOL_TAG('N', 'D', 'r', 'w');

// Fixture whose tests build ports on the adapter from AdapterTest. Each test releases its own
// ports, through the adapter for those in the Ports table and directly for those that never
// entered it.
class PortTest : public kqtest::AdapterTest {
protected:
    // Allocates a port, enters it in the table, initialises it, then applies the user defaults. A
    // failed status is only recorded by EXPECT, so the caller still gets the port; null comes back
    // just when no block was made. The number indexes Ports unchecked and must stay below
    // KQ_MAX_PORTS.
    PPORT_BLOCK NewPort(ULONG number, ULONG type) {
        PPORT_BLOCK port = nullptr;
        EXPECT_EQ(NdisCommonAllocatePort(adapter_, type, 0, &port), STATUS_SUCCESS);
        if (port == nullptr) return nullptr;
        port->PortNumber = number;
        // The release calls take only the adapter, so they reach the port through this entry.
        adapter_->Ports[number] = port;
        EXPECT_EQ(NdisCommonInitPort(port), STATUS_SUCCESS);
        NdisCommonInitPortUserCfg(port);
        port->InUse = 1;
        return port;
    }
    // Makes a buffer under the port-buffer tag so its release can be counted. The port field it is
    // stored in becomes its owner.
    PUCHAR Buffer(ULONG size) {
        PUCHAR b = nullptr;
        EXPECT_EQ(KQ_ALLOC(adapter_, &b, size, KQ_TAG_PORT_BUFFER), STATUS_SUCCESS);
        return b;
    }
};

TEST_F(PortTest, FivePortsAllocatedWithDefaultsAndFreedWithoutLeaks) {
    // Taken before the first port, so the last comparison covers every block the ports bring with
    // them.
    const int64_t before = ossim::PoolOutstandingBlocks();
    for (ULONG i = 0; i < KQ_MAX_PORTS; i++) {
        PPORT_BLOCK port = NewPort(i, i == 0 ? PORT_TYPE_STATION : PORT_TYPE_P2P_DEVICE);
        ASSERT_NE(port, nullptr);
        EXPECT_EQ(port->Adapter, adapter_);
        EXPECT_EQ(port->AdapterHandle, Handle());
        EXPECT_EQ(port->Channel, 11);
        EXPECT_EQ(port->CentralChannel, 11);
        EXPECT_EQ(port->WirelessMode, 3);
        EXPECT_EQ(port->Cfg.FragThresh, 2346);
        EXPECT_EQ(PortFlagsWhole(port), PORT_FLAG_DEFAULT);
        // The sum is 0x24040: 0x4040 in the low half plus bit 17.
        EXPECT_EQ(port->Cfg.BaCapability, 0x4040u | (1u << 17));
        EXPECT_EQ(READ_PHY_CFG_MCS(adapter_, port->TxRate), 15u);
        EXPECT_EQ(READ_PHY_CFG_BW(adapter_, port->TxRate), 0u);
        EXPECT_EQ(READ_PHY_CFG_SHORT_GI(adapter_, port->TxRate), 0u);
        EXPECT_EQ(READ_PHY_CFG_STBC(adapter_, port->TxRate), 0u);
        EXPECT_NE(port->IoWorkItem, nullptr);
        EXPECT_NE(port->RwLock, nullptr);
    }
    // The literal 5 matches the loop only while KQ_MAX_PORTS is 5; a change there has to be
    // carried over here.
    EXPECT_EQ(ossim::PoolUsage(KQ_TAG_PORT).blocks, 5);
    EXPECT_EQ(ossim::PoolUsage(kWorkItemTag).blocks, 5);
    EXPECT_EQ(adapter_->Registry.Working.NetworkType, 1);
    EXPECT_EQ(adapter_->Registry.Working.StaDefaultWord6, 6u);
    EXPECT_EQ(adapter_->Registry.Working.StaDefaultQword2, 2u);
    EXPECT_EQ(adapter_->Registry.Working.StaDefaultWord256, 256u);

    // Resources hang off the port blocks, so they go first, while Ports still leads to them.
    Ndis6CommonFreeAllPortResources(adapter_);
    N6FreePortMemory(adapter_);
    for (ULONG i = 0; i < KQ_MAX_PORTS; i++) EXPECT_EQ(adapter_->Ports[i], nullptr);
    EXPECT_EQ(ossim::PoolUsage(KQ_TAG_PORT).blocks, 0);
    EXPECT_EQ(ossim::PoolUsage(kWorkItemTag).blocks, 0);
    EXPECT_EQ(ossim::PoolUsage(kRwLockTag).blocks, 0);
    // The total also catches a leak under a tag not checked above.
    EXPECT_EQ(ossim::PoolOutstandingBlocks(), before);
}

// Starting from all ones shows both what is cleared and what is kept. The low 16 bits become
// 0x4040 and bits 18 to 21 go to zero, so 0xFFFFFFFF ends as 0xFFC34040.
TEST_F(PortTest, InitKeepsExistingBlockAckBitsOutsideItsFields) {
    PPORT_BLOCK port = nullptr;
    ASSERT_EQ(NdisCommonAllocatePort(adapter_, PORT_TYPE_STATION, 0, &port), STATUS_SUCCESS);
    port->Cfg.BaCapability = 0xFFFFFFFFu;
    // 0x11F becomes 0x12C: bits 0x01, 0x02 and 0x10 are cleared, 0x20 is added, and 0x100 lies
    // outside the defaults and survives.
    port->PortFlags = 0x1Fu | 0x100u;
    NdisCommonInitPortUserCfg(port);
    EXPECT_EQ(port->Cfg.BaCapability, (0xFFFF0000u & ~(0xFu << 18)) | 0x4040u);
    EXPECT_EQ(PortFlagsWhole(port), 0x08u | 0x04u | 0x20u | 0x100u);
    // This port never entered the Ports table, so it is freed directly.
    N6FreePortBlock(port);
}

struct OpModeCase {
    ULONG ndisVersion;
    ULONG expected;
};
class PortOpModes : public PortTest, public testing::WithParamInterface<OpModeCase> {};

TEST_P(PortOpModes, SupportedModesFollowTheNdisVersion) {
    // Has to precede NewPort, because the supported modes are already set when it returns.
    layer_->NdisVersion = GetParam().ndisVersion;
    PPORT_BLOCK port = NewPort(1, PORT_TYPE_P2P_DEVICE);
    EXPECT_EQ(port->SupportedOpModes, GetParam().expected);
    N6FreePortMemory(adapter_);
}

// The low version byte names the case: 0x14 gives Ndis20, 0x1E Ndis30 and 0x28 Ndis40. The masks
// are compared whole, so an extra mode bit fails as well.
INSTANTIATE_TEST_SUITE_P(
    Versions, PortOpModes,
    testing::Values(OpModeCase{0x00060014, 0x80000000u | 4u | 8u},                 // 6.20: monitor, station, AP
                    OpModeCase{0x0006001E, 64u | 32u | 16u | 0x80000000u | 4u | 8u},   // 6.30, older WDI values
                    OpModeCase{0x00060028, 16u | 32u | 8u | 1u}),                 // 6.40: no AP or monitor value
    [](const testing::TestParamInfo<OpModeCase>& i) { return "Ndis" + std::to_string(i.param.ndisVersion & 0xFF); });

TEST_F(PortTest, WorkItemFailureIsReportedAndThePortGivenUp) {
    const int64_t before = ossim::PoolOutstandingBlocks();
    PPORT_BLOCK port = nullptr;
    ASSERT_EQ(NdisCommonAllocatePort(adapter_, PORT_TYPE_STATION, 0, &port), STATUS_SUCCESS);
    // Armed by tag, so the fault is aimed at the work item; the fired count below confirms that it
    // caused the error.
    const int id = ossim::FailAllocation(1, kWorkItemTag);
    EXPECT_EQ(NdisCommonInitPort(port), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(ossim::FiredCount(id), 1);
    EXPECT_EQ(port->IoWorkItem, nullptr);
    // The creator gives the port up: what was made goes back.
    N6FreePortLocks(port);
    // The block goes last, since the locks are reached through it.
    N6FreePortBlock(port);
    EXPECT_EQ(ossim::PoolOutstandingBlocks(), before);
}

TEST_F(PortTest, BlockAllocationFailure) {
    // A non-null start value shows that the failing call itself clears the output pointer.
    PPORT_BLOCK port = (PPORT_BLOCK)1;
    const int id = ossim::FailAllocation(1, KQ_TAG_PORT, true);
    EXPECT_EQ(NdisCommonAllocatePort(adapter_, PORT_TYPE_STATION, 0, &port), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_GE(ossim::FiredCount(id), 1);
    EXPECT_EQ(port, nullptr);
    ossim::ClearFaults();
    // A null port counts as success, so this status does not tell a caller that a port existed.
    EXPECT_EQ(NdisCommonInitPort(nullptr), STATUS_SUCCESS);
}

TEST_F(PortTest, BuffersAreFreedByPresenceAndOnlyOnce) {
    PPORT_BLOCK port = NewPort(2, PORT_TYPE_SOFT_AP);
    port->InUse = 0;   // created but no longer in use: its buffers still go back
    port->Ie[PORT_IE_WITH_ADDRESS] = {Buffer(20), 20, 0};
    // A marker outside the buffer: releasing this element must also wipe the address kept beside
    // it.
    port->IeAddress[0] = 0xAA;
    port->Ie[PORT_IE_WITH_AREA] = {Buffer(30), 30, 0};
    port->IeArea[3] = 0xBB;
    port->Ie[9] = {Buffer(5), 5, 0};
    // The third value is the Allocated mark, which the release has to reset.
    port->Optional[1] = {Buffer(8), 8, 1};
    port->PrivacyExemptionList = Buffer(12);
    port->PrivacyExemptionListLength = 12;
    port->P2pSendBuffer = Buffer(64);
    port->P2pSendBufferLength = 64;
    // Three elements, one optional buffer, the exemption list and the send buffer make six.
    EXPECT_EQ(ossim::PoolUsage(KQ_TAG_PORT_BUFFER).blocks, 6);

    // Frees what the port holds but not the port block, which is why the fields can still be read
    // below.
    Ndis6CommonFreeAllPortResources(adapter_);
    EXPECT_EQ(ossim::PoolUsage(KQ_TAG_PORT_BUFFER).blocks, 0);
    EXPECT_EQ(port->Ie[0].Length, 0u);
    EXPECT_EQ(port->IeAddress[0], 0);
    EXPECT_EQ(port->IeArea[3], 0);
    EXPECT_EQ(port->Optional[1].Allocated, 0);
    EXPECT_EQ(port->PrivacyExemptionListLength, 0u);
    EXPECT_EQ(port->P2pSendBuffer, nullptr);

    // A second pass finds nothing to release.
    const LONG freed = g_MemoryCounters.BlocksFreed;
    Ndis6CommonFreeAllPortResources(adapter_);
    Ndis6CommonPortFreeVariableIE(nullptr);
    Ndis6CommonPortFreePrivacyExemptionList(nullptr);
    EXPECT_EQ(g_MemoryCounters.BlocksFreed, freed);
    N6FreePortMemory(adapter_);
    N6FreePortMemory(nullptr);
}

TEST_F(PortTest, Port0TakesTheRegistryCopies) {
    PPORT_BLOCK port = NewPort(0, PORT_TYPE_STATION);
    // Set after NewPort and different from its defaults (mode 3, channel 11), so a default left in
    // place fails the checks.
    adapter_->Registry.WirelessMode = 11;
    adapter_->Registry.Channel = 44;
    adapter_->Registry.RtsThresh = 500;
    adapter_->Registry.DynamicTxEnhanceSwitching = 1;
    adapter_->Registry.FixApBw20 = 7;
    adapter_->Registry.WifiDirectControl = 0x12345678;
    adapter_->Registry.AutoWfdGOOpChannel = 149;
    adapter_->Registry.ScanAgeOutTime = 77;
    adapter_->Registry.CountryCode[0] = 'D';
    adapter_->Registry.CountryCode[1] = 'E';
    NdisCommonInitUpdatePortDefaultSetting(port);
    // One registry value feeds all three mode fields.
    EXPECT_EQ(port->WirelessMode, 11);
    EXPECT_EQ(port->DesiredWirelessMode, 11);
    EXPECT_EQ(port->SavedWirelessMode, 11);
    EXPECT_EQ(port->Channel, 44);
    EXPECT_EQ(port->Cfg.RtsThresh, 500);
    EXPECT_EQ(port->Cfg.DynamicTxEnhanceSwitching, 1);
    EXPECT_EQ(port->Cfg.FixApBw20, 7);
    EXPECT_EQ(port->Cfg.WifiDirectControl, 0x12345678u);
    EXPECT_EQ(port->Cfg.AutoWfdGOOpChannel, 149u);
    EXPECT_EQ(port->Cfg.CountryCode[1], 'E');
    // This one is copied to the adapter's working values, not to the port.
    EXPECT_EQ(adapter_->Registry.Working.ScanAgeOutTime, 77u);
    N6FreePortMemory(adapter_);
}

struct MacCase {
    UCHAR index, kind;
    UCHAR expected[6];
};
class PortMac : public PortTest, public testing::WithParamInterface<MacCase> {};

TEST_P(PortMac, NewAddressMarksIndexInTheKindsByte) {
    // Bits 4 to 6 of each 0x8F are clear, leaving room for an index of 0 to 7 to show up.
    const UCHAR current[6] = {0x00, 0x8F, 0x8F, 0x8F, 0x8F, 0x8F};
    std::memcpy(adapter_->Registry.Working.CurrentMacAddress, current, 6);
    UCHAR out[6] = {};
    Ndis6CommonGetNewMacAddress(adapter_, GetParam().index, GetParam().kind, out);
    EXPECT_EQ(std::memcmp(out, GetParam().expected, 6), 0)
        << std::hex << (int)out[0] << ":" << (int)out[1] << ":" << (int)out[2] << ":" << (int)out[3] << ":"
        << (int)out[4] << ":" << (int)out[5];
}

// The index lands in bits 4 to 6 of the byte its kind selects, and 0x02 in the first byte marks a
// locally administered address. Index 2 of kind 1 turns the third byte from 0x8F into 0xAF; kind 4
// marks the last two bytes. Index 0 returns the current address unchanged, and so does 8, whose
// bit 0x80 is already set in 0x8F.
INSTANTIATE_TEST_SUITE_P(
    Kinds, PortMac,
    testing::Values(MacCase{0, 1, {0x00, 0x8F, 0x8F, 0x8F, 0x8F, 0x8F}},
                    MacCase{2, 1, {0x02, 0x8F, 0xAF, 0x8F, 0x8F, 0x8F}},
                    MacCase{1, 2, {0x02, 0x8F, 0x8F, 0x9F, 0x8F, 0x8F}},
                    MacCase{3, 3, {0x02, 0x8F, 0x8F, 0x8F, 0xBF, 0x8F}},
                    MacCase{4, 4, {0x02, 0x8F, 0x8F, 0x8F, 0xCF, 0xCF}},
                    MacCase{4, 9, {0x02, 0xCF, 0x8F, 0x8F, 0x8F, 0x8F}},
                    MacCase{6, 3, {0x02, 0x8F, 0x8F, 0x8F, 0xEF, 0x8F}},   // the last interface address
                    MacCase{7, 3, {0x02, 0x8F, 0x8F, 0x8F, 0xFF, 0x8F}},
                    MacCase{8, 1, {0x00, 0x8F, 0x8F, 0x8F, 0x8F, 0x8F}}),    // would alias index 0
    [](const testing::TestParamInfo<MacCase>& i) {
        // Test names must be unique within a suite, so no index and kind pair may appear twice.
        return "Index" + std::to_string(i.param.index) + "Kind" + std::to_string(i.param.kind);
    });

TEST_F(PortTest, ClearConnectFlags) {
    PPORT_BLOCK port = NewPort(0, PORT_TYPE_STATION);
    // Both entries start non-zero, so clearing only one of them fails.
    port->ConnectFlags[0] = 1;
    port->ConnectFlags[1] = 2;
    N6ClearPortConnectFlags(port);
    EXPECT_EQ(port->ConnectFlags[0], 0);
    EXPECT_EQ(port->ConnectFlags[1], 0);
    N6FreePortMemory(adapter_);
}

}  // namespace
