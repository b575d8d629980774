// The peer group owner with a notice of absence: its beacons as tshark
// reads them (the group-owner and group-formation bits, the Notice of
// Absence attribute with its schedule and OppPS), the schedule it keeps on
// the air (no beacon heard while it is away), and the world file's group
// owner that is one.
#include "kq_build_paths.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "air_fixture.h"
#include "sim/air/P2pGoPeer.h"
#include "sim/air/Pcap.h"
#include "sim/world/SimWorld.h"
#include "tshark.h"

namespace airtest {
namespace {

using namespace sim::air;

constexpr int64_t kUs = 10;

P2pDeviceConfig TvConfig(uint8_t count = 255) {
    P2pDeviceConfig c;
    c.name = "tv";
    c.deviceAddress = MacAddress{{0x02, 0x4b, 0x50, 0x00, 0x00, 0x21}};
    c.deviceName = "Kq TV";
    c.groupCapability = 0x08;
    P2pGroupConfig g;
    g.ssid = ToBytes("DIRECT-kq-TV");
    g.interfaceAddress = MacAddress{{0x02, 0x4b, 0x50, 0x00, 0x01, 0x21}};
    g.channel = Channel::Ghz24(6);
    g.passphrase = "kq-p2p-tv-group";
    g.groupFormation = true;
    P2pNoaSchedule n;
    n.index = 3;
    n.ctWindow = 10;
    n.oppPs = true;
    n.count = count;
    n.durationUs = 30000;
    n.intervalUs = 102400;
    n.startUs = 51200;
    g.noa = n;
    c.group = g;
    return c;
}

class P2pGoPeerTest : public AirTest {};

TEST_F(P2pGoPeerTest, BeaconsCarryTheScheduleAsTsharkReadsIt) {
    if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed";
    P2pGoPeer go(medium, TvConfig());
    const std::string path = testing::TempDir() + "kq_p2p_go_peer_" + std::to_string(getpid()) + ".pcap";
    PcapWriter w;
    std::string error;
    ASSERT_TRUE(w.Open(path, &error)) << error;
    w.Write(1000000, 0, Channel::Ghz24(6), -40, go.BuildBeacon(0));
    w.Write(2000000, 0, Channel::Ghz24(6), -40, go.BuildProbeResponse(StationMac(), 0));
    ASSERT_TRUE(w.Close(&error)) << error;
    auto problems = TsharkProblems(path);
    EXPECT_TRUE(problems.empty()) << problems[0];
    std::string f = TsharkFields("-r '" + path +
                                 "' -T fields -E 'separator=;' -e wlan.ssid "
                                 "-e wifi_p2p.p2p_capability.group_capability.group_owner "
                                 "-e wifi_p2p.p2p_capability.group_capability.group_formation "
                                 "-e wifi_p2p.noa.index -e wifi_p2p.noa.params.opp_ps -e wifi_p2p.noa.params.ctwindow "
                                 "-e wifi_p2p.noa.count_type -e wifi_p2p.noa.duration -e wifi_p2p.noa.interval "
                                 "-e wifi_p2p.noa.start_time -e wlan.rsn.akms.type");
    // (tshark prints the SSID in hex and the two bits as 0x01.)
    const std::string row = "4449524543542d6b712d5456;0x01;0x01;3;1;10;255;30000;102400;51200;2\n";
    EXPECT_EQ(f, row + row) << f;
    if (!HasFailure()) std::remove(path.c_str());
}

TEST_F(P2pGoPeerTest, AwayForEachAbsenceAndSilentMeanwhile) {
    auto sta = Station(Channel::Ghz24(6));
    P2pGoPeer go(medium, TvConfig(4));
    go.Start();
    const int64_t start = ossim::Now100ns();
    // Four absences, then the schedule is over: the group owner stays.
    ossim::SleepFor100ns(1000000 * kUs);
    EXPECT_EQ(go.Absences(), 4u);
    EXPECT_FALSE(go.Absent());
    EXPECT_TRUE(go.OnAir());
    // No beacon fell inside an absence window of the group owner's clock:
    // [51.2 ms + k x 102.4 ms, + 30 ms) from its start, k < 4.
    size_t beacons = 0;
    for (const RxFrame& rx : sta->Drain()) {
        auto p = ParseMgmt(rx.frame);
        if (!p || p->subtype != 8) continue;
        beacons++;
        const int64_t us = (rx.time100ns - start) / kUs;
        for (int k = 0; k < 4; k++) {
            const int64_t from = 51200 + k * 102400;
            EXPECT_FALSE(us > from + 1000 && us < from + 30000 - 1000) << "beacon at " << us << " us";
        }
    }
    EXPECT_GE(beacons, 8u);
    go.Stop();
}

TEST_F(P2pGoPeerTest, WorldFileGroupOwnerWithAbsencesLoadsAndRoundTrips) {
    auto r = sim::LoadWorld(std::string(KQ_WORLDS_DIR) + "/p2p-go.json");
    ASSERT_TRUE(r.ok()) << r.error;
    const sim::World& w = *r.world;
    ASSERT_EQ(w.p2pDevices.size(), 1u);
    const auto& g = w.p2pDevices[0].group;
    ASSERT_TRUE(g && g->noa);
    EXPECT_TRUE(g->groupFormation);
    EXPECT_EQ(g->noa->durationUs, 30000u);
    EXPECT_TRUE(g->noa->oppPs);
    const std::string json = sim::WorldToJson(w);
    auto again = sim::ParseWorld(json);
    ASSERT_TRUE(again.ok()) << again.error;
    EXPECT_EQ(sim::WorldToJson(*again.world), json);
    sim::WorldAir air(w);
    auto* tv = dynamic_cast<P2pGoPeer*>(air.Find("tv"));
    ASSERT_NE(tv, nullptr);
    // An absence as long as its interval is refused.
    auto bad = sim::ParseWorld(
        R"({"name":"x","accessPoints":[],"p2pDevices":[{"name":"g","deviceAddress":"02:4b:50:00:00:31","groupOwner":)"
        R"({"ssid":"DIRECT-kq-G","bssid":"02:4b:50:00:01:31","channel":6,"passphrase":"kq-p2p-g-group",)"
        R"("noa":{"durationUs":102400,"intervalUs":102400}}}]})");
    EXPECT_FALSE(bad.ok());
    EXPECT_NE(bad.error.find("shorter than its interval"), std::string::npos) << bad.error;
}

}  // namespace
}  // namespace airtest
