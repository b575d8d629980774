// The link speed the host hears as the signal changes, end to end: once the
// firmware's link-quality reports come, a link whose quality is at or below
// "SignalStrengthThreshold" (80 %) is told the rate the firmware sends data
// at, which falls with the distance; a strong one stays at the mode's peak.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "support/station_fixture.h"

namespace {

using sim::air::Channel;

constexpr int64_t kSecond = 10000000;

// 802.11ac: the data rate of MCS 0-9 with one stream, 80 MHz and the short
// guard interval (Mbit/s); two streams have twice it.
constexpr double kVht80SgiMbps[10] = {32.5, 65, 97.5, 130, 195, 260, 292.5, 325, 390, 433.3};
// 802.11ac's minimum sensitivity of MCS 0-9 at 20 MHz (dBm); 3 dB more for
// each doubling of the width and for a second stream.
constexpr int kMinSensitivity20[10] = {-82, -79, -77, -74, -70, -66, -65, -64, -59, -57};
// What the chip model's radio beats those minimums by (its documented margin).
constexpr int kMarginDb = 10;

// The fastest VHT 80 MHz rate, of one or two streams, whose sensitivity the
// signal clears.
double ExpectedMbps(int rssi) {
    double best = 0;
    for (int nss = 1; nss <= 2; nss++) {
        for (int mcs = 0; mcs < 10; mcs++) {
            const int needs = kMinSensitivity20[mcs] + 6 + 3 * (nss - 1) - kMarginDb;
            if (rssi >= needs) best = std::max(best, kVht80SgiMbps[mcs] * nss);
        }
    }
    return best;
}

sim::World VhtWorld(double x) {
    sim::World w;
    w.name = "link-speed";
    auto ac = kqtest::OpenAp("ac-80", "KqAc80", 0x61, 1, Channel::Ghz5(149), x);
    ac.ht = sim::air::HtConfig{};
    ac.ht->secondary = sim::air::SecondaryChannel::Above;
    ac.ht->width40 = true;
    ac.vht = sim::air::VhtConfig{};
    ac.wmm = sim::air::WmmConfig{};
    w.accessPoints = {ac};
    return w;
}

class LinkSpeedTest : public kqtest::StationTest {};

TEST_F(LinkSpeedTest, AWeakLinkIsToldTheFirmwaresRateWhichFallsWithDistance) {
    struct Row {
        double x;   // metres to the access point
    };
    const Row rows[] = {{3}, {15}, {25}, {40}, {60}};
    double last = 1e9;
    for (const Row& r : rows) {
        SCOPED_TRACE("access point at " + std::to_string((int)r.x) + " m");
        OpenStation(VhtWorld(r.x));
        ASSERT_TRUE(station->Scan(sim::SimStation::WildcardScan()).completion.has_value());
        int rssi = 0;
        for (const auto& e : station->QueryBssList())
            if (e.bssid == WorldAp("ac-80").bssid) rssi = e.rssi;
        ASSERT_LT(rssi, 0);
        const auto& ap = WorldAp("ac-80");
        auto c = station->Connect(sim::SingleBssRequest(ap.ssid, ap.bssid, ap.channel.number));
        ASSERT_EQ(c.headerStatus, NDIS_STATUS_SUCCESS);
        ASSERT_FALSE(c.events.linkStates.empty());
        // The link up, before any report of the firmware, is told the peak:
        // two streams, MCS 9 (the driver's table holds 866.5).
        EXPECT_NEAR(c.events.linkStates.back().txKbps / 1000.0, 866.7, 0.5);

        // The firmware's reports come once a second or so; the speed the host
        // holds after a few of them.
        const size_t after = station->Host().IndicationCount();
        ossim::SleepFor100ns(5 * kSecond);
        const auto states = station->Events(after).linkStates;
        // Quality by the driver's curve: 100 - 25 m / 70 for m = -RSSI up to 70.
        const int m = -rssi;
        const int quality = m <= 70 ? 100 - 25 * m / 70 : 75 - 3 * (m - 70);
        const double expected = quality > 80 ? 866.7 : ExpectedMbps(rssi);
        const double told = states.empty() ? c.events.linkStates.back().txKbps / 1000.0 : states.back().txKbps / 1000.0;
        EXPECT_NEAR(told, expected, 0.5) << "RSSI " << rssi << " dBm, quality " << quality;
        if (!states.empty()) {
            EXPECT_EQ(states.back().rxKbps, states.back().txKbps);
        }
        EXPECT_LE(told, last + 0.5) << "the rate rose with the distance";
        last = told;
        if (quality <= 80) {
            EXPECT_FALSE(states.empty()) << "a weak link was never told its rate";
        }
        (void)station->Disconnect(ap.bssid);
        station->Host().Datapath().ReturnHeldReceives();
        NDIS_STATUS closed = NDIS_STATUS_FAILURE;
        EXPECT_EQ(station->Close(&closed), 0);
        station.reset();
    }
}

}  // namespace
