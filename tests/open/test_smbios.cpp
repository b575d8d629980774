// SMBIOS system information: the walk over the platform's structures, what
// bad data leaves, and the laptop-model link setting end to end from a world
// file's platform through the simulated host.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hal/common/SmBios.h"
#include "ossim/platform.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonHifPci.h"
#include "registry/adapter_fixture.h"
#include "sim/host/SimStation.h"
#include "sim/world/SimPlatform.h"
#include "sim/world/SimWorld.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A structure: type, its formatted area (length from `area`, the header
// bytes 0-3 included), then its strings and the closing NUL.
Bytes Structure(uint8_t type, size_t length, const std::vector<std::pair<size_t, uint8_t>>& fields,
                const std::vector<std::string>& strings) {
    Bytes b(length, 0);
    b[0] = type;
    b[1] = (uint8_t)length;
    for (auto& [at, v] : fields) b[at] = v;
    for (auto& s : strings) {
        b.insert(b.end(), s.begin(), s.end());
        b.push_back(0);
    }
    if (strings.empty()) b.push_back(0);
    b.push_back(0);
    return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
const Bytes kEnd = {127, 4, 0, 0, 0, 0};

std::string Walk(const Bytes& table, bool processor, bool* found = nullptr) {
    UCHAR text[SMBIOS_TEXT_CHARS];
    std::memset(text, 0xCC, sizeof(text));
    BOOLEAN ok = processor ? SmBiosProcessorInfoType(table.data(), (ULONG)table.size(), text)
                           : SmBiosSysInfoType(table.data(), (ULONG)table.size(), text);
    if (found != nullptr) *found = ok != FALSE;
    EXPECT_EQ(text[SMBIOS_TEXT_CHARS - 1], 0) << "the text is always terminated";
    return std::string((const char*)text, strnlen((const char*)text, sizeof(text)));
}

TEST(SmBiosWalk, TextsOfTheSystemAndProcessorStructures) {
    const Bytes bios = Structure(0, 0x18, {{4, 1}}, {"Kestrel BIOS"});
    const Bytes system = Structure(1, 0x1B, {{4, 1}, {5, 2}}, {"Kestrel", "KQ Book 14"});
    const Bytes cpu = Structure(4, 0x30, {{4, 1}, {7, 2}}, {"CPU0", "GenuineQuill"});
    const std::string longest(63, 'p'), tooLong(64, 'p'), over127(128, 'p');
    struct Row {
        const char* name;
        Bytes table;
        bool processor;
        bool found;
        std::string text;
    };
    const Row rows[] = {
        {"product after another structure", Cat({bios, system, cpu, kEnd}), false, true, "KQ Book 14"},
        {"processor manufacturer", Cat({bios, system, cpu, kEnd}), true, true, "GenuineQuill"},
        {"no strings before the system structure", Cat({Structure(2, 8, {}, {}), system, kEnd}), false, true,
         "KQ Book 14"},
        {"63 characters fit", Cat({Structure(1, 0x1B, {{5, 1}}, {longest}), kEnd}), false, true, longest},
        {"64 characters do not", Cat({Structure(1, 0x1B, {{5, 1}}, {tooLong}), kEnd}), false, false, ""},
        {"a string over 127 characters", Cat({Structure(1, 0x1B, {{5, 2}}, {over127, "x"}), kEnd}), false, false,
         ""},
        {"string number 0: none", Cat({Structure(1, 0x1B, {{5, 0}}, {"a"}), kEnd}), false, false, ""},
        {"string number beyond the set", Cat({Structure(1, 0x1B, {{5, 3}}, {"a", "b"}), kEnd}), false, false, ""},
        {"string number 10: beyond the nine looked at",
         Cat({Structure(1, 0x1B, {{5, 10}}, {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}), kEnd}), false,
         false, ""},
        {"a short system structure is not it", Cat({Structure(1, 0x1A, {{5, 1}}, {"old"}), system, kEnd}), false,
         true, "KQ Book 14"},
        {"a short processor structure", Cat({Structure(4, 0x22, {{7, 1}}, {"x"}), kEnd}), true, false, ""},
        {"no system structure", Cat({bios, kEnd}), false, false, ""},
        {"nothing after the end structure", Cat({bios, kEnd, system}), false, false, ""},
        {"strings run off the table", Bytes(system.begin(), system.end() - 3), false, false, ""},
        {"length past the table", Bytes{1, 0x40, 0, 0, 0, 1, 0, 0}, false, false, ""},
        {"length below the header", Cat({Bytes{0, 2, 0, 0, 0, 0}, system}), false, false, ""},
        {"empty", Bytes{}, false, false, ""},
    };
    for (const Row& r : rows) {
        bool found = false;
        EXPECT_EQ(Walk(r.table, r.processor, &found), r.text) << r.name;
        EXPECT_EQ(found, r.found) << r.name;
    }
}

class SmBiosTest : public kqtest::AdapterTest {
protected:
    void SetUp() override {
        AdapterTest::SetUp();
        ossim::FirmwareTableResetAll();
    }
    void TearDown() override {
        EXPECT_EQ(ossim::PoolUsage(KQ_TAG_SMBIOS).blocks, 0) << "SMBIOS buffer leaked";
        ossim::FirmwareTableResetAll();
        AdapterTest::TearDown();
    }
    std::string Product() { return (const char*)adapter_->BringUp.SmbiosProduct; }
};

TEST_F(SmBiosTest, ReadsThePlatformsData) {
    sim::PlatformSettings platform;
    platform.smbiosProductName = "Nimbus X2";
    sim::ApplyPlatform(platform);
    EXPECT_EQ(SmBiosGetSysInfo(adapter_), STATUS_SUCCESS);
    EXPECT_EQ(Product(), "Nimbus X2");
    EXPECT_EQ(adapter_->BringUp.SmbiosProcessor[0], 0) << "the platform has no processor structure";
}

// Whatever goes wrong, both texts end empty (a previous open's are gone)
// and nothing is left allocated.
TEST_F(SmBiosTest, FailuresLeaveBothTextsEmpty) {
    struct Row {
        const char* name;
        enum { NoData, NoInit, NoMemory, HeaderOnly, SizeBeyondData } what;
        NTSTATUS status;
    };
    const Row rows[] = {
        {"no SMBIOS data", Row::NoData, STATUS_NOT_FOUND},
        {"no query support", Row::NoInit, STATUS_NOT_SUPPORTED},
        {"no memory", Row::NoMemory, STATUS_UNSUCCESSFUL},
        {"only the raw-data header", Row::HeaderOnly, STATUS_NOT_FOUND},
        // A header that claims more than there is: the walk stays inside
        // what was returned, which still holds the whole system structure.
        {"table size beyond the data", Row::SizeBeyondData, STATUS_SUCCESS},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::memcpy(adapter_->BringUp.SmbiosProduct, "stale", 6);
        std::memcpy(adapter_->BringUp.SmbiosProcessor, "stale", 6);
        ossim::FirmwareTableResetAll();
        sim::PlatformSettings platform;
        platform.smbiosProductName = "KQ Slate 12";
        Bytes raw = sim::BuildSmbios(platform);
        int fault = -1;
        switch (r.what) {
        case Row::NoData: break;
        case Row::NoInit:
            sim::ApplyPlatform(platform);
            ossim::FirmwareTableFailNextInit(STATUS_NOT_SUPPORTED);
            break;
        case Row::NoMemory:
            sim::ApplyPlatform(platform);
            fault = ossim::FailAllocation(1, KQ_TAG_SMBIOS, true);   // every retry
            break;
        case Row::HeaderOnly:
            ossim::FirmwareTableSet(FIRMWARE_TABLE_PROVIDER_RSMB, 0, Bytes(raw.begin(), raw.begin() + 8));
            break;
        case Row::SizeBeyondData:
            raw[4] = 0xFF;
            raw[5] = 0xFF;
            ossim::FirmwareTableSet(FIRMWARE_TABLE_PROVIDER_RSMB, 0, raw);
            break;
        }
        EXPECT_EQ(SmBiosGetSysInfo(adapter_), r.status);
        if (fault >= 0) {
            EXPECT_GE(ossim::FiredCount(fault), 1);
            ossim::ClearFaults();
        }
        EXPECT_EQ(Product(), r.status == STATUS_SUCCESS ? "KQ Slate 12" : "");
        EXPECT_EQ(adapter_->BringUp.SmbiosProcessor[0], 0);
    }
}

// End to end: the world file names the platform; the open through the host
// reads the product name from SMBIOS and a listed laptop runs its link with
// the conservative setting (no L1 substates) whatever the registry says.
TEST(SmBiosEndToEnd, ListedLaptopForcesTheLinkSetting) {
    struct Row {
        const char* product;
        bool forced;
    };
    const Row rows[] = {{"KQ Book 14 Pro", true}, {"Quill Air 13", true}, {"KQ Reference Laptop", false}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.product);
        const std::string json = std::string(R"({ "name": "laptop", "accessPoints": [], "platform": { "lowPowerIdle": true,
            "smbiosProductName": ")") + r.product + R"(",
            "registry": { "LowPowerEnable": "1", "PciLinkCtrl": "62" } } })";
        sim::WorldResult world = sim::ParseWorld(json, "laptop.json");
        ASSERT_TRUE(world.ok()) << world.error;
        {
            sim::SimStation station(*world.world);
            ASSERT_EQ(station.Open(), NDIS_STATUS_SUCCESS);
            PADAPTER_BLOCK a = (PADAPTER_BLOCK)station.Host().AdapterContext();
            EXPECT_STREQ((const char*)a->BringUp.SmbiosProduct, r.product);
            EXPECT_EQ(a->Registry.PciLinkCtrl, r.forced ? 0x12u : 0x3Eu);
            // 0x12 keeps ASPM L1 and drops every L1 substate; 0x3E enables all four.
            EXPECT_EQ(station.Chip().PeekConfig(KQ_CFG_L1SS_CONTROL1) & 0xFu, r.forced ? 0x0u : 0xFu);
            EXPECT_EQ(station.Chip().PeekConfig(KQ_CFG_LINK_CONTROL) & 0x2u, 0x2u);
            NDIS_STATUS closed = NDIS_STATUS_FAILURE;
            EXPECT_EQ(station.Close(&closed), 0);
            EXPECT_EQ(closed, NDIS_STATUS_SUCCESS);
        }
        for (auto& rep : ossim::Reports()) ADD_FAILURE() << "verifier [" << rep.kind << "] " << rep.text;
        ossim::ClearReports();
    }
}

}  // namespace
