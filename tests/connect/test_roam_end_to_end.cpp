// Roaming end to end: two access points of one network; the one the station
// is connected to fades until the link is poor, the driver tells the host
// that roaming is needed, and the host's roam task (after a scan, with the
// networks of the SSID strongest first) takes the station to the other one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/station_fixture.h"

namespace {

constexpr int64_t kSecond = 10'000'000;
constexpr uint32_t kRoamingReasonLinkQuality = 15;   // a poor link with little traffic
constexpr uint32_t kLeftForTheRoam = 2;              // the roam task's own disassociation value

class RoamTest : public kqtest::StationTest {
protected:
    void SetUp() override {
        sim::World w;
        w.name = "roaming";
        w.accessPoints.push_back(kqtest::OpenAp("near", "KqRoam", 0x30, 1, sim::air::Channel::Ghz5(36), 4));
        w.accessPoints.push_back(kqtest::OpenAp("across", "KqRoam", 0x30, 2, sim::air::Channel::Ghz5(149), 40));
        OpenStation(w);
        near = station->Air().Find("near");
        across = station->Air().Find("across");
        ASSERT_TRUE(near != nullptr && across != nullptr);
    }
    // The host's candidates for KqRoam from a fresh scan, strongest first.
    sim::ConnectRequest Candidates() {
        EXPECT_TRUE(station->Scan(sim::SimStation::WildcardScan()).completion.has_value());
        std::vector<sim::ScanResult> list = station->QueryBssList();
        std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.rssi > b.rssi; });
        sim::ConnectRequest r;
        r.ssid = sim::air::ToBytes("KqRoam");
        for (const auto& e : list) {
            if (e.ssid != r.ssid) continue;
            r.candidates.push_back(sim::CandidateOf(e));
        }
        return r;
    }
    int32_t Rssi(const sim::ConnectRequest& r, const sim::air::MacAddress& bssid) {
        for (const auto& c : r.candidates)
            if (c.bssid == bssid) return c.rssi;
        ADD_FAILURE() << bssid.ToString() << " not heard";
        return 0;
    }
    sim::air::AccessPoint* near = nullptr;
    sim::air::AccessPoint* across = nullptr;
};

TEST_F(RoamTest, AFadingAccessPointIsLeftForTheStrongerOne) {
    sim::ConnectRequest first = Candidates();
    ASSERT_EQ(first.candidates.size(), 2u);
    ASSERT_EQ(first.candidates[0].bssid, near->Config().bssid) << "the near access point is the stronger at first";
    auto c = station->Connect(first);
    ASSERT_EQ(c.headerStatus, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(station->ConnectedBssid(), near->Config().bssid);

    // A strong idle link asks for nothing: the roaming check reads the
    // quality the firmware reports.
    const size_t held = station->Host().IndicationCount();
    ossim::SleepFor100ns(12 * kSecond);
    EXPECT_TRUE(station->Events(held).roamingNeeded.empty());
    EXPECT_GT(station->Link().GetCounters().linkQualityAnswers, 0u);

    // The near one fades to a signal the station barely hears (-91 dBm: a
    // link quality of 12 %), and stays there.
    const size_t before = station->Host().IndicationCount();
    const int drop = Rssi(first, near->Config().bssid) + 91;
    ASSERT_GT(drop, 0);
    near->Fade(-10, (uint64_t)drop * 100);
    auto needed = station->Host().WaitFor(NDIS_STATUS_WDI_INDICATION_ROAMING_NEEDED, 30 * kSecond, before);
    ASSERT_TRUE(needed.has_value()) << "no roaming-needed indication";
    auto reason = sim::ParseRoamingNeeded(needed->tlvs);
    ASSERT_TRUE(reason.has_value());
    EXPECT_EQ(*reason, kRoamingReasonLinkQuality);
    EXPECT_TRUE(station->Events(before).disassociations.empty()) << "the link still stood";

    // A roam that offers only the current access point has nowhere to go:
    // it completes at once and the link stays.
    sim::ConnectRequest stay;
    stay.ssid = first.ssid;
    stay.candidates.push_back(first.candidates[0]);
    auto same = station->Roam(stay);
    ASSERT_TRUE(same.completion.has_value());
    EXPECT_EQ(same.headerStatus, NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(same.events.disassociations.empty());
    EXPECT_EQ(station->ConnectedBssid(), near->Config().bssid);
    // The link stays poor: the driver asks again.
    const size_t again = station->Host().IndicationCount();
    ASSERT_TRUE(station->Host().WaitFor(NDIS_STATUS_WDI_INDICATION_ROAMING_NEEDED, 30 * kSecond, again).has_value());

    // The host's roam, with what a new scan hears.
    sim::ConnectRequest second = Candidates();
    ASSERT_EQ(second.candidates.size(), 2u);
    ASSERT_EQ(second.candidates[0].bssid, across->Config().bssid) << "the other access point is the stronger now";
    const size_t roamed = station->Host().IndicationCount();
    auto r = station->Roam(second);
    ASSERT_TRUE(r.completion.has_value()) << "no roam completion";
    EXPECT_EQ((uint32_t)r.completion->statusCode, (uint32_t)NDIS_STATUS_WDI_INDICATION_ROAM_COMPLETE);
    EXPECT_EQ(r.headerStatus, NDIS_STATUS_SUCCESS);
    EXPECT_LT(r.elapsed100ns, sim::SimStation::kConnectTime100ns);
    EXPECT_TRUE(r.events.errors.empty());
    // The host hears the near one left, then the association with the other.
    ASSERT_FALSE(r.events.disassociations.empty());
    EXPECT_EQ(r.events.disassociations[0].peer, near->Config().bssid);
    EXPECT_EQ(r.events.disassociations[0].reason, kLeftForTheRoam);
    ASSERT_FALSE(r.events.associations.empty());
    EXPECT_EQ(r.events.associations.back().bssid, across->Config().bssid);
    EXPECT_EQ(r.events.associations.back().assocStatus, 0u);
    EXPECT_EQ(station->ConnectedBssid(), across->Config().bssid);
    auto ev = station->Events(roamed);
    ASSERT_FALSE(ev.linkStates.empty());
    EXPECT_EQ(ev.linkStates.back().peer, across->Config().bssid);
    // On the air: the other access point has the station, the near one not.
    sim::air::MacAddress own{};
    std::memcpy(own.b.data(), A()->Ports[0]->OwnMacAddress, 6);
    auto rec = across->FindStation(own);
    ASSERT_TRUE(rec.has_value());
    EXPECT_TRUE(rec->associated);
    EXPECT_EQ(near->AssociatedCount(), 0u);
}

}  // namespace
