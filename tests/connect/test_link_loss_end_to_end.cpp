// Losing the access point end to end: the connected access point goes off
// the air and the chip's firmware, which no longer hears its beacons, raises
// the beacon-timeout event; the driver takes the link down and the host hears
// the disassociation, on the virtual clock.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/station_fixture.h"

namespace {

constexpr uint32_t kUnreachable = 2;             // WDI association status of a lost access point
constexpr int64_t kSecond = 10'000'000;
constexpr int64_t kLinkLossGrace = 3 * kSecond;  // the driver keeps a link heard within 3 s

class LinkLossTest : public kqtest::StationTest {
protected:
    void SetUp() override {
        OpenStation(sim::DefaultWorld());
        auto done = ScanAndConnect("guest-5g");
        ASSERT_EQ(done.headerStatus, NDIS_STATUS_SUCCESS);
        ap = WorldAp("guest-5g");
        air = station->Air().Find("guest-5g");
        ASSERT_NE(air, nullptr);
    }
    sim::air::ApConfig ap;
    sim::air::AccessPoint* air = nullptr;
};

// Off the air for good: the link ends a little over 3 s after the last
// beacon, and the host is told the access point is unreachable.
TEST_F(LinkLossTest, AnAccessPointGoneOffTheAirEndsTheLink) {
    ASSERT_TRUE(station->Link().Watching(0));
    const size_t before = station->Host().IndicationCount();
    air->GoOffAir();
    const int64_t off = ossim::Now100ns();
    auto dis = station->Host().WaitFor(NDIS_STATUS_WDI_INDICATION_DISASSOCIATION, 10 * kSecond, before);
    ASSERT_TRUE(dis.has_value()) << "the link outlived the access point";
    const int64_t after = ossim::Now100ns() - off;
    EXPECT_GE(after, kLinkLossGrace);
    EXPECT_LT(after, 4 * kSecond) << "the first beacon timeout ends the link";
    auto ev = station->Events(before);
    ASSERT_EQ(ev.disassociations.size(), 1u);
    EXPECT_EQ(ev.disassociations[0].peer, ap.bssid);
    EXPECT_EQ(ev.disassociations[0].reason, kUnreachable);
    EXPECT_FALSE(station->ConnectedBssid().has_value());
    EXPECT_EQ(station->Link().GetCounters().beaconTimeouts, 1u);
    {
        kqtest::MachineGate g(A());
        EXPECT_EQ(PortFlagsWhole(A()->Ports[0]) & PORT_FLAG_STA_CONNECTED, 0u);
    }
    // The link down told the firmware: it watches nothing now and raises nothing more.
    ossim::SleepFor100ns(5 * kSecond);
    EXPECT_FALSE(station->Link().Watching(0));
    EXPECT_EQ(station->Link().GetCounters().beaconTimeouts, 1u);
    EXPECT_EQ(station->Events(before).disassociations.size(), 1u);
}

// A shorter silence keeps the link: the firmware never gives the access
// point up, and the host hears nothing.
TEST_F(LinkLossTest, ABriefSilenceKeepsTheLink) {
    const size_t before = station->Host().IndicationCount();
    air->GoOffAir();
    ossim::SleepFor100ns(2 * kSecond);
    air->ComeOnAir();
    ossim::SleepFor100ns(8 * kSecond);
    EXPECT_EQ(station->Link().GetCounters().beaconTimeouts, 0u);
    EXPECT_TRUE(station->Events(before).disassociations.empty());
    ASSERT_TRUE(station->ConnectedBssid().has_value());
    EXPECT_TRUE(station->Link().Watching(0));
}

}  // namespace
