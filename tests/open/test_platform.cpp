// Platform capabilities from the ACPI tables, the MAC address, the multicast
// list and software initialisation.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Common/InternalCmd.h"
#include "Common/ap/MacTable.h"
#include "Common/mlme/MlmeFrame.h"
#include "Common/p2p/P2pContext.h"
#include "platform/ndiscommon/NdisCommonPlatform.h"
#include "ossim/platform.h"
#include "platform/ndiscommon/NdisCommonInit.h"
#include "registry/adapter_fixture.h"
#include "sim/world/SimPlatform.h"

namespace {

// Runs parts of adapter start-up against simulated firmware and memory pools, then checks the
// state left in the adapter and port blocks. Platform detection reads the ACPI tables a test has
// installed, so tables and faults must be in place before the call. The address and multicast
// tests add a port 0 to the same fixture, and so inherit its check for leaked table buffers. The
// software initialisation tests instead allocate a real adapter block and must release threads,
// pools and memory themselves.
constexpr uint32_t kFacp = FIRMWARE_TABLE_ID('F', 'A', 'C', 'P');
constexpr uint32_t kIvrs = FIRMWARE_TABLE_ID('I', 'V', 'R', 'S');

class PlatformTest : public kqtest::AdapterTest {
protected:
    // The tables are set through free functions and do not belong to the fixture, so they are
    // cleared at both ends to keep one test's tables out of the next.
    void SetUp() override {
        AdapterTest::SetUp();
        ossim::FirmwareTableResetAll();
    }
    void TearDown() override {
        // Covers every test built on this fixture, including those that make an allocation fail
        // halfway.
        EXPECT_EQ(ossim::PoolUsage(KQ_TAG_PLATFORM_TABLE).blocks, 0) << "table buffer leaked";
        ossim::FirmwareTableResetAll();
        AdapterTest::TearDown();
    }
    // The c_str() round trip cuts the text at the first zero byte, so a zero-padded name compares
    // equal to "INTEL", while the space-padded "AMD   " keeps its full six characters.
    std::string Vendor() { return std::string((const char*)adapter_->PlatformVendor, 6).c_str(); }
    std::string OemId() { return std::string((const char*)adapter_->AcpiOemId, 6); }
};

// One row of the table test: spec and options build the tables, edit then damages or replaces one
// of them, and the last three fields are the values expected after detection.
struct PlatformCase {
    const char* name;
    sim::PlatformSettings spec;
    sim::PlatformTableOptions options;
    // Changes made to the tables after the platform built them.
    enum class Edit { None, IvrsOemIntel, IvrsShort, FadtShort, NoInit } edit;
    UCHAR lowPowerIdle;
    const char* vendor;
    const char* oemId;   // FADT OEM id, 6 bytes
};

sim::PlatformSettings Spec(const char* vendor, bool lpi) {
    sim::PlatformSettings s;
    s.acpiVendor = vendor;
    s.lowPowerIdle = lpi;
    return s;
}
sim::PlatformTableOptions NoFadt() {
    sim::PlatformTableOptions o;
    o.hasFadt = false;
    return o;
}

class PlatformTable : public PlatformTest, public ::testing::WithParamInterface<PlatformCase> {};

TEST_P(PlatformTable, Detects) {
    const PlatformCase& c = GetParam();
    // Must come before the edits, which replace single tables in the set installed here.
    sim::ApplyPlatform(c.spec, c.options);
    using E = PlatformCase::Edit;
    if (c.edit == E::IvrsOemIntel) {
        auto t = sim::BuildIvrs(c.spec);
        // Offset 10 is the OEM id in the common ACPI header, after signature (4), length (4),
        // revision (1) and checksum (1).
        std::memcpy(t.data() + 10, "INTEL ", 6);
        ossim::FirmwareTableSet(FIRMWARE_TABLE_PROVIDER_ACPI, kIvrs, t);
    } else if (c.edit == E::IvrsShort) {
        // Just a signature and a length of 8, so the table ends before the OEM id at bytes 10 to
        // 15.
        ossim::FirmwareTableSet(FIRMWARE_TABLE_PROVIDER_ACPI, kIvrs, {'I', 'V', 'R', 'S', 8, 0, 0, 0});
    } else if (c.edit == E::FadtShort) {
        // A truncated FADT: its flags word would lie beyond what the
        // platform returned, so the flag must stay 0.
        auto t = sim::BuildFadt(c.spec);
        // The FADT flags start at offset 112, past the cut at 64, but the OEM id at offset 10
        // survives. The row therefore expects idle 0 together with a valid OEM id.
        t.resize(64);
        ossim::FirmwareTableSet(FIRMWARE_TABLE_PROVIDER_ACPI, kFacp, t);
    } else if (c.edit == E::NoInit) {
        ossim::FirmwareTableFailNextInit(STATUS_NOT_SUPPORTED);
    }
    // Seeds values that no row expects, so a match proves that detection wrote the field, even
    // where the result is only the default.
    std::memcpy(adapter_->PlatformVendor, "XXXXXX", 6);
    adapter_->LowPowerIdle = 7;
    AutoDetectPlatformCapabilities(adapter_);
    EXPECT_EQ(adapter_->LowPowerIdle, c.lowPowerIdle);
    EXPECT_EQ(Vendor(), c.vendor);
    // The explicit length of 6 keeps the zero bytes of the rows without a readable FADT; a plain C
    // string would end at the first one.
    EXPECT_EQ(OemId(), std::string(c.oemId, 6));
}

using E = PlatformCase::Edit;
// The vendor is "INTEL" unless a readable IVRS carries the AMD OEM id. The FADT alone does not
// decide it: three rows pair an AMD board id with vendor "INTEL" or "AMD   " depending on the
// IVRS.
INSTANTIATE_TEST_SUITE_P(
    Platforms, PlatformTable,
    ::testing::Values(
        PlatformCase{"IntelLowPowerIdle", Spec("INTEL", true), {}, E::None, 1, "INTEL", "INTEL "},
        PlatformCase{"IntelNoLowPowerIdle", Spec("INTEL", false), {}, E::None, 0, "INTEL", "INTEL "},
        PlatformCase{"IvrsWithAmd", Spec("AMD", true), {}, E::None, 1, "AMD   ", "AMDBRD"},
        PlatformCase{"IvrsWithOtherOem", Spec("AMD", false), {}, E::IvrsOemIntel, 0, "INTEL", "AMDBRD"},
        PlatformCase{"IvrsTooShortForOemId", Spec("AMD", false), {}, E::IvrsShort, 0, "INTEL", "AMDBRD"},
        PlatformCase{"NoFadt", Spec("INTEL", true), NoFadt(), E::None, 0, "INTEL", "\0\0\0\0\0\0"},
        PlatformCase{"FadtTruncated", Spec("INTEL", true), {}, E::FadtShort, 0, "INTEL", "INTEL "},
        PlatformCase{"NoQuerySupport", Spec("AMD", true), {}, E::NoInit, 0, "INTEL", "\0\0\0\0\0\0"}),
    [](const ::testing::TestParamInfo<PlatformCase>& info) { return std::string(info.param.name); });

TEST_F(PlatformTest, AllocationFailuresLeaveDefaultsAndLeakNothing) {
    sim::ApplyPlatform(Spec("AMD", true));
    // Fails from the first table buffer on, so not even the FADT can be read and the idle flag
    // stays at its default 0.
    int id = ossim::FailAllocation(1, KQ_TAG_PLATFORM_TABLE, true);
    AutoDetectPlatformCapabilities(adapter_);
    EXPECT_GE(ossim::FiredCount(id), 1);
    EXPECT_EQ(adapter_->LowPowerIdle, 0);
    ossim::ClearFaults();
    // The IVRS buffer fails: FADT values kept, vendor INTEL.
    id = ossim::FailAllocation(2, KQ_TAG_PLATFORM_TABLE, true);
    AutoDetectPlatformCapabilities(adapter_);
    EXPECT_GE(ossim::FiredCount(id), 1);
    EXPECT_EQ(adapter_->LowPowerIdle, 1);
    EXPECT_EQ(Vendor(), "INTEL");
    ossim::ClearFaults();
}

TEST_F(PlatformTest, WorldPlatformReachesTheDriver) {
    sim::World world = sim::DefaultWorld();
    world.platform.acpiVendor = "AMD";
    world.platform.lowPowerIdle = true;
    world.platform.smbiosProductName = "KQ Book 14";
    sim::ApplyPlatform(world.platform);
    AutoDetectPlatformCapabilities(adapter_);
    EXPECT_EQ(adapter_->LowPowerIdle, 1);
    EXPECT_EQ(Vendor(), "AMD   ");
    // The SMBIOS data carries the product name for the laptop-model checks.
    ASSERT_EQ(AuxKlibInitialize(), STATUS_SUCCESS);
    // The first call passes no buffer and only learns the size; the second fills a buffer of
    // exactly that size.
    ULONG size = 0;
    EXPECT_EQ(AuxKlibGetSystemFirmwareTable(FIRMWARE_TABLE_PROVIDER_RSMB, 0, nullptr, 0, &size), STATUS_BUFFER_TOO_SMALL);
    std::vector<uint8_t> raw(size);
    EXPECT_EQ(AuxKlibGetSystemFirmwareTable(FIRMWARE_TABLE_PROVIDER_RSMB, 0, raw.data(), size, &size), STATUS_SUCCESS);
    // The raw SMBIOS data has an 8-byte header, followed by the type-1 structure with 0x1B
    // formatted bytes. The check guards the indexing below.
    ASSERT_GT(raw.size(), 8u + 0x1Bu);
    EXPECT_EQ(raw[8], 1) << "type-1 system information first";
    // Byte 9 is the structure's own length, so the search starts at the strings behind its
    // formatted part.
    std::string strings(raw.begin() + 8 + raw[9], raw.end());
    EXPECT_NE(strings.find("KQ Book 14"), std::string::npos);
    EXPECT_EQ(AuxKlibGetSystemFirmwareTable(FIRMWARE_TABLE_PROVIDER_ACPI, kIvrs, raw.data(), 4, &size),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(AuxKlibGetSystemFirmwareTable(FIRMWARE_TABLE_PROVIDER_ACPI, FIRMWARE_TABLE_ID('X', 'X', 'X', 'X'),
                                            raw.data(), (ULONG)raw.size(), &size),
              STATUS_NOT_FOUND);
}

// ---- the MAC address -----------------------------------------------------------------

class MacAddressTest : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        port0_.Adapter = adapter_;
        adapter_->Ports[0] = &port0_;
    }
    // Copies the six bytes so that EXPECT_EQ compares contents and not pointers, and prints them
    // as numbers.
    std::vector<int> Bytes(const UCHAR* p) { return std::vector<int>(p, p + 6); }
    PORT_BLOCK port0_{};
};

TEST_F(MacAddressTest, PermanentBecomesCurrent) {
    const UCHAR perm[6] = {0x00, 0x0C, 0x43, 0x01, 0x02, 0x03};
    std::memcpy(adapter_->FwEvent.PermanentAddress, perm, 6);
    EXPECT_EQ(NdisCommonInitMacAddress(adapter_), STATUS_SUCCESS);
    EXPECT_EQ(Bytes(adapter_->Registry.Working.CurrentMacAddress), Bytes(perm));
    EXPECT_EQ(Bytes(port0_.OwnMacAddress), Bytes(perm));
}

TEST_F(MacAddressTest, ZeroPermanentGetsGeneratedAddress) {
    LfsrSetSeed(adapter_, 0x1234);
    std::vector<int> want = {KQ_GENERATED_OUI_0, KQ_GENERATED_OUI_1, KQ_GENERATED_OUI_2};
    {
        // The same seed gives the same three bytes.
        auto probe = std::make_unique<ADAPTER_BLOCK>();
        // The expected bytes are drawn from a separate block, because drawing them from adapter_
        // would advance the generator before the code under test uses it.
        LfsrSetSeed(probe.get(), 0x1234);
        for (int i = 0; i < 3; i++) want.push_back(RandomLfsrByte(probe.get()));
    }
    EXPECT_EQ(NdisCommonInitMacAddress(adapter_), STATUS_SUCCESS);
    EXPECT_EQ(Bytes(adapter_->FwEvent.PermanentAddress), want);
    EXPECT_EQ(Bytes(adapter_->Registry.Working.CurrentMacAddress), want);
    EXPECT_EQ(Bytes(port0_.OwnMacAddress), want);
    // Bit 0 clear means unicast and bit 1 set means locally administered, so the low two bits must
    // be 2.
    EXPECT_EQ(KQ_GENERATED_OUI_0 & 0x03, 0x02) << "locally administered unicast";
}

TEST_F(MacAddressTest, ConfiguredAddressStays) {
    const UCHAR perm[6] = {0x00, 0x0C, 0x43, 0x01, 0x02, 0x03};
    const UCHAR conf[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::memcpy(adapter_->FwEvent.PermanentAddress, perm, 6);
    std::memcpy(adapter_->Registry.Working.CurrentMacAddress, conf, 6);
    // This flag makes the configured address win. The permanent address is still kept as it was,
    // and the port takes the configured one.
    adapter_->Registry.Working.ConfiguredAddress = 1;
    EXPECT_EQ(NdisCommonInitMacAddress(adapter_), STATUS_SUCCESS);
    EXPECT_EQ(Bytes(adapter_->Registry.Working.CurrentMacAddress), Bytes(conf));
    EXPECT_EQ(Bytes(port0_.OwnMacAddress), Bytes(conf));
    EXPECT_EQ(Bytes(adapter_->FwEvent.PermanentAddress), Bytes(perm));
}

// ---- the multicast list ------------------------------------------------------------------

TEST_F(MacAddressTest, MulticastList) {
    std::vector<UCHAR> addrs(6 * 32);
    // Values 0 to 191 are all distinct in a byte, so entry n starts with 6*n and a misplaced entry
    // shows up: entry 30 starts at offset 180.
    for (size_t i = 0; i < addrs.size(); i++) addrs[i] = (UCHAR)i;
    ULONG len = 0, bytes = 0;
    port0_.PortType = PORT_TYPE_SOFT_AP;   // 2: not a port that keeps a list
    EXPECT_EQ(NdisCommonSetMulticastList(adapter_, &port0_, addrs.data(), 2, &len, &bytes), NDIS_STATUS_REQUEST_ABORTED);
    EXPECT_EQ(port0_.Multicast.Count, 0u);

    port0_.PortType = PORT_TYPE_STATION;
    // 31 entries is the largest count accepted: 31 * 6 = 186 bytes used, with 6 reported as the
    // address length. One more is refused as a whole, not cut to fit.
    EXPECT_EQ(NdisCommonSetMulticastList(adapter_, &port0_, addrs.data(), 31, &len, &bytes), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(len, 6u);
    EXPECT_EQ(bytes, 186u);
    EXPECT_EQ(port0_.Multicast.Count, 31u);
    EXPECT_EQ(std::memcmp(port0_.Multicast.Address[30], addrs.data() + 180, 6), 0);

    EXPECT_EQ(NdisCommonSetMulticastList(adapter_, &port0_, addrs.data(), 32, &len, &bytes), NDIS_STATUS_MULTICAST_FULL);
    EXPECT_EQ(port0_.Multicast.Count, 31u);   // unchanged

    EXPECT_EQ(NdisCommonSetMulticastList(adapter_, &port0_, addrs.data(), 1, &len, &bytes), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(port0_.Multicast.Count, 1u);
    // Slot 1 began with 6 after the 31-entry call, so a 0 here shows that the shorter list wiped
    // the old slots.
    EXPECT_EQ(port0_.Multicast.Address[1][0], 0) << "old entries cleared";

    // A null list is valid with a count of 0 and empties the port's list.
    EXPECT_EQ(NdisCommonSetMulticastList(adapter_, &port0_, nullptr, 0, &len, &bytes), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(port0_.Multicast.Count, 0u);
    EXPECT_EQ(bytes, 0u);
}

// ---- software initialisation ----------------------------------------------------------------

class SwInitTest : public kqtest::MachineTest {
protected:
    void SetUp() override {
        ASSERT_EQ(Ndis6CommonAllocAdapterBlock(nullptr, &adapter_), STATUS_SUCCESS);
        KqInitInternalCmdQueue(&adapter_->InternalCmd.ControlQueue);
        KqInitInternalCmdQueue(&adapter_->P2p->CmdQueue);
        KqInitInternalCmdBufferPool(adapter_);
        KqInitMsgCmdBufferPool(adapter_);
    }
    void TearDown() override {
        // Threads stop first, while the queues, pools and adapter they work with still exist. The
        // adapter block goes last because every earlier step takes it as an argument.
        if (threads_) NdisCommonTerminatePlatformThreads(adapter_);
        MlmeSyncFreeMacTabPool(adapter_);
        N6FreePortMemory(adapter_);
        KqFreeMsgCmdBufferPool(adapter_);
        KqFreeInternalCmdBufferPool(adapter_);
        NdisCommonFreeAdapter(adapter_);
        EXPECT_EQ(ossim::PoolUsage(KQ_TAG_ADAPTER).blocks, 0);
        EXPECT_EQ(ossim::PoolUsage(KQ_TAG_PORT).blocks, 0);
        MachineTest::TearDown();
    }
    PADAPTER_BLOCK adapter_ = nullptr;
    // Set only after initialisation succeeded, so that teardown does not stop threads that were
    // never started.
    bool threads_ = false;
};

TEST_F(SwInitTest, BuildsPortZeroDefaultsAndThreads) {
    ASSERT_EQ(NdisCommonInitializeSWCtrl(adapter_), STATUS_SUCCESS);
    threads_ = true;
    PPORT_BLOCK port = adapter_->Ports[0];
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->PortNumber, 0u);
    EXPECT_EQ(port->Adapter, adapter_);
    EXPECT_EQ(port->InUse, 1u);
    EXPECT_EQ(port->SubMode, 0u);
    EXPECT_EQ(port->PortType, PORT_TYPE_STATION);
    EXPECT_EQ(adapter_->NumberOfPorts, 1u);
    EXPECT_NE(adapter_->Mlme.MacTable.Lock, nullptr);
    EXPECT_EQ(adapter_->Defaults.ChannelMode, 1);   // UserCfgInit ran
    EXPECT_EQ(port->Defaults.ObssScan.TriggerScanInterval, 900);
    EXPECT_NE(adapter_->ControlCmdThread.ThreadObject, nullptr);
    EXPECT_NE(adapter_->MlmeThread.ThreadObject, nullptr);
}

TEST_F(SwInitTest, PortZeroRetriedTwiceThenFails) {
    // Keeps failing from the first port allocation on, so the count of at least 3 below means one
    // attempt and two retries.
    int id = ossim::FailAllocation(1, KQ_TAG_PORT, true);
    const int64_t start = ossim::Now100ns();
    EXPECT_FALSE(NT_SUCCESS(NdisCommonInitializeSWCtrl(adapter_)));
    EXPECT_GE(ossim::FiredCount(id), 3);
    // The clock counts in 100 ns units: 20,000,000 is 2 seconds, so at least 4 seconds must pass
    // on it.
    EXPECT_GE(ossim::Now100ns() - start, 2 * 20'000'000) << "two 2-second pauses between the attempts";
    // After the failure neither a port nor a MAC table lock may remain, since teardown still runs
    // its frees on this adapter.
    EXPECT_EQ(adapter_->Ports[0], nullptr);
    EXPECT_EQ(adapter_->Mlme.MacTable.Lock, nullptr);
    ossim::ClearFaults();
}

}  // namespace
