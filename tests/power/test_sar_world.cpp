// SAR from a world file, end to end: the world's ACPI tables reach the
// adapter and cap the per-rate power-limit commands the chip model sees; the
// first scan opens the body sensor; a sensor reading that changes at a
// virtual time switches the table and the limits go again; a country the
// access points announce sends the limits again for it.  Expected values are
// worked out by hand from sim/pwrlimit/kqxwl0.txt and the tables below.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Common/PowerLimit.h"
#include "hal/common/Sar.h"
#include "ossim/acpi_wmi.h"
#include "ossim/config.h"
#include "ossim/control.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "sim/host/SimStation.h"
#include "sim/world/SimPlatform.h"
#include "support/verifier.h"

namespace {

// Table 1: 2.4 GHz 20 (+2, cap 40) = 22, 5 GHz 30 capped at 21.
// Table 2: 2.4 GHz 10 + 2 = 12, 5 GHz 16.  Group 2 (version 1: Europe, JP,
// KR): caps 18 and 15.  A 21-value KQGS.  Body near from 600 s on.
constexpr const char* kSarWorld = R"({
  "name": "sar",
  "platform": {
    "registry": { "CountryRegionString": "US", "CountryRoamingEn": 1, "DynamicCountryDecisionEn": 1 },
    "smbiosProcessorManufacturer": "GenuineQuill",
    "sar": {
      "kqds": [0, 0, 0, 0, 1, 0, 0, 20, 30, 0, 30, 30, 0, 10, 16, 0, 16, 16],
      "kqgs": [0, 0, 0, 0, 1, 0, 0, 40, 2, 21, 0, 0, 18, 0, 15, 0, 0, 0, 0, 0, 0],
      "sensor": { "method1": 7, "readings": [ { "atMs": 0, "value": 0 }, { "atMs": 600000, "value": 196611 } ] }
    }
  },
  "accessPoints": [ ACCESS_POINTS ]
})";

constexpr const char* kJapaneseAps =
    R"({ "ssid": "KqJp1", "bssid": "02:4b:51:00:09:01", "channel": 1, "position": [2, 0], "country": "JP" },
       { "ssid": "KqJp2", "bssid": "02:4b:51:00:09:02", "channel": 6, "position": [2, 1], "country": "JP" })";

std::string World(const std::string& aps, const std::string& readings = "") {
    std::string text = kSarWorld;
    text.replace(text.find("ACCESS_POINTS"), 13, aps);
    if (!readings.empty()) {
        size_t at = text.find("\"readings\"");
        size_t end = text.find(']', at);
        text.replace(at, end + 1 - at, "\"readings\": " + readings);
    }
    return text;
}

class SarWorldTest : public kqtest::MachineTest {
protected:
    void Open(const std::string& text) {
        auto r = sim::ParseWorld(text, "sar.json");
        ASSERT_TRUE(r.ok()) << r.error;
        world = *r.world;
        station = std::make_unique<sim::SimStation>(world);
        station->Chip().AddCommandHook([this](sim::Kq5210&, const sim::Kq5210::TxRecord& rec) {
            if (rec.ring != 3 || rec.bytes.size() < 64 || rec.bytes[0x24] != 0x5D) return;
            std::lock_guard<std::mutex> g(mu);
            commands.push_back(rec.bytes);
        });
        ASSERT_EQ(station->Open(), NDIS_STATUS_SUCCESS);
    }
    void TearDown() override {
        if (station) {
            NDIS_STATUS closed = NDIS_STATUS_FAILURE;
            EXPECT_EQ(station->Close(&closed), 0);
            EXPECT_EQ(closed, NDIS_STATUS_SUCCESS);
            station.reset();
        }
        EXPECT_EQ(ossim::WmiBlocksOpen(), 0);
        ossim::AcpiWmiReset();
        MachineTest::TearDown();
    }
    PADAPTER_BLOCK Adapter() { return (PADAPTER_BLOCK)station->Host().AdapterContext(); }
    std::vector<std::vector<uint8_t>> Take() {
        std::lock_guard<std::mutex> g(mu);
        auto r = commands;
        commands.clear();
        return r;
    }
    size_t Pending() {
        std::lock_guard<std::mutex> g(mu);
        return commands.size();
    }
    void ScanOnce() {
        auto r = station->Scan(sim::SimStation::WildcardScan());
        ASSERT_TRUE(r.completion.has_value());
        ASSERT_EQ(r.completion->header.Status, NDIS_STATUS_SUCCESS);
    }
    // The first record of a command: {channel, cck x4, ofdm x8} and the
    // command's country letters.
    static std::vector<uint8_t> FirstRecord(const std::vector<uint8_t>& c) {
        return {c.begin() + 64 + 44, c.begin() + 64 + 44 + 13};
    }
    static std::string CountryOf(const std::vector<uint8_t>& c) { return {(char)c[64 + 8], (char)c[64 + 9]}; }
    // ht20 MCS 0 of the first record (after cck 4 and ofdm 8).
    static uint8_t FirstHt20(const std::vector<uint8_t>& c) { return c[64 + 44 + 13]; }

    sim::World world;
    std::unique_ptr<sim::SimStation> station;
    std::mutex mu;
    std::vector<std::vector<uint8_t>> commands;
};

const std::vector<uint8_t> kCh1Table1 = {1, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22};
const std::vector<uint8_t> kCh1Table2 = {1, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12};

TEST_F(SarWorldTest, WorldTablesCapTheLimitsAndALaterReadingSwitchesToTable2) {
    const int64_t opened = ossim::Now100ns();
    Open(World(R"({ "ssid": "KqUs", "bssid": "02:4b:51:00:09:03", "channel": 36, "position": [2, 0], "country": "US" })"));
    auto cmds = Take();
    ASSERT_EQ(cmds.size(), 4u);
    EXPECT_EQ(FirstRecord(cmds[0]), kCh1Table1);
    EXPECT_EQ(FirstHt20(cmds[1]), 21);   // ch036 ht20 24, capped at 21
    EXPECT_EQ(Adapter()->Sar.Enabled, 1);
    EXPECT_EQ(Adapter()->Sar.KqgsCount, 21);
    EXPECT_EQ(Adapter()->PwrLimit.Source, PWRLIMIT_SOURCE_ENCRYPTED);
    // The world's processor record reached the SMBIOS reader.
    EXPECT_STREQ((const char*)Adapter()->BringUp.SmbiosProcessor, "GenuineQuill");

    // Not open before the first scan; the first scan opens it (body away:
    // nothing sent again), the second does not open it again.
    EXPECT_EQ(Adapter()->Sar.SensorOpen, 0);
    ScanOnce();
    EXPECT_EQ(Adapter()->Sar.SensorOpen, 1);
    EXPECT_EQ(Adapter()->Sar.OpenedByScan, 1);
    EXPECT_EQ(Adapter()->Sar.SensorMethod1, 7u);
    EXPECT_EQ(ossim::WmiBlocksOpen(), 2);
    ScanOnce();
    EXPECT_EQ(ossim::WmiBlocksOpen(), 2);
    EXPECT_TRUE(Take().empty());
    ASSERT_LT(ossim::Now100ns() - opened, 600000LL * 10000);

    // At 600 s the sensor reports the body near: table 2, the limits go again.
    ossim::SleepFor100ns(opened + 600000LL * 10000 - ossim::Now100ns());
    for (int i = 0; i < 200 && Pending() < 4; i++) ossim::SleepFor100ns(10 * 10000);
    cmds = Take();
    ASSERT_EQ(cmds.size(), 4u);
    EXPECT_EQ(FirstRecord(cmds[0]), kCh1Table2);
    EXPECT_EQ(FirstHt20(cmds[1]), 16);
    EXPECT_EQ(ReadNoFence(&Adapter()->Sar.Mode), 2);
    EXPECT_EQ(Adapter()->Sar.Notifications, 1);
}

TEST_F(SarWorldTest, SensorInTable2AtTheFirstScanSendsTheLimitsUnderIt) {
    Open(World(R"({ "ssid": "KqUs", "bssid": "02:4b:51:00:09:03", "channel": 36, "position": [2, 0] })",
               R"([ { "atMs": 0, "value": 1 } ])"));
    EXPECT_EQ(FirstRecord(Take().at(0)), kCh1Table1);   // the bring-up knows no sensor yet
    ScanOnce();
    auto cmds = Take();
    ASSERT_EQ(cmds.size(), 4u);
    EXPECT_EQ(FirstRecord(cmds[0]), kCh1Table2);
}

TEST_F(SarWorldTest, SensorRefusingMethod2IsReleasedAndTheScanGoesOn) {
    std::string text = World(R"({ "ssid": "KqUs", "bssid": "02:4b:51:00:09:03", "channel": 36, "position": [2, 0] })",
                             R"([ { "atMs": 0, "value": 1 } ])");
    const std::string method1 = "\"method1\": 7";
    text.replace(text.find(method1), method1.size(), method1 + ", \"method2\": 0");
    Open(text);
    (void)Take();
    ScanOnce();
    EXPECT_EQ(Adapter()->Sar.SensorOpen, 0);
    EXPECT_EQ(ossim::WmiBlocksOpen(), 0);
    EXPECT_EQ(ReadNoFence(&Adapter()->Sar.Mode), 1);
    EXPECT_TRUE(Take().empty());
    ScanOnce();   // the scan tried once; the next one does not try again
    EXPECT_EQ(Adapter()->Sar.OpenedByScan, 1);
}

TEST_F(SarWorldTest, CountryFromBeaconsSendsTheLimitsAgainForIt) {
    Open(World(kJapaneseAps));
    auto cmds = Take();
    ASSERT_EQ(cmds.size(), 4u);
    EXPECT_EQ(CountryOf(cmds[0]), "US");
    ScanOnce();
    const UCHAR* c = Adapter()->Registry.Working.CountryCode;
    ASSERT_EQ(std::string({(char)c[0], (char)c[1]}), "JP");
    cmds = Take();
    ASSERT_FALSE(cmds.empty());
    for (const auto& cmd : cmds) EXPECT_EQ(CountryOf(cmd), "JP");
    // Japan is SAR group 2 of a version-1 table: ch001 20 capped at 18.
    EXPECT_EQ(FirstRecord(cmds[0])[1], 18);
    EXPECT_EQ(Adapter()->Sar.CountryGroup, 2);
}

}  // namespace
