// A scan end to end in a crowded world of 1,000 access points: the driver's
// BSS list (128 entries) ends up holding exactly the strongest networks
// heard, and the adapter closes clean.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include "os/status.h"
#include "ossim/control.h"
#include "ossim/wdi.h"
#include "sim/host/SimStation.h"
#include "sim/world/CrowdedWorld.h"
#include "support/verifier.h"

namespace {

using sim::air::MacAddress;

class ScanCrowded : public kqtest::MachineTest {};

TEST_F(ScanCrowded, TheBssListKeepsTheStrongestOfAThousand) {
    ossim::SetNdisVersion(0x0006001E);
    const sim::World world = sim::CrowdedWorld(1000);
    auto station = std::make_unique<sim::SimStation>(world);
    ASSERT_EQ(station->Open(), NDIS_STATUS_SUCCESS);
    auto outcome = station->Scan(sim::SimStation::WildcardScan());
    ASSERT_TRUE(outcome.completion);
    EXPECT_EQ(outcome.completion->header.Status, NDIS_STATUS_SUCCESS);
    std::vector<std::string> errors;
    std::vector<sim::ScanResult> results = station->QueryBssList(&errors);
    EXPECT_TRUE(errors.empty());
    ASSERT_EQ(results.size(), 128u);

    // What each access point's beacons arrive with at the station.
    std::vector<std::pair<int, MacAddress>> expected;
    for (const auto& c : world.accessPoints) {
        expected.emplace_back(
            sim::air::Medium::PathLossRssi(c.txPowerDbm, c.position, world.station.position, c.channel), c.bssid);
    }
    std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    const int border = expected[127].first;   // the 128th strongest
    std::set<std::array<uint8_t, 6>> listed;
    for (const auto& r : results) {
        listed.insert(r.bssid.b);
        EXPECT_GE(r.rssi, border) << r.bssid.ToString() << " is weaker than the 128th strongest";
    }
    EXPECT_EQ(listed.size(), 128u) << "a BSSID listed twice";
    for (const auto& [rssi, bssid] : expected) {
        if (rssi > border) {
            EXPECT_TRUE(listed.count(bssid.b)) << bssid.ToString() << " at " << rssi << " dBm left out";
        }
    }

    NDIS_STATUS closed = NDIS_STATUS_FAILURE;
    EXPECT_EQ(station->Close(&closed), 0) << "pool blocks left at unload";
    EXPECT_EQ(closed, NDIS_STATUS_SUCCESS);
}

}  // namespace
