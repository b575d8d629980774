// Soak: one link kept through many changes on one open adapter.  Roams of
// the host between two access points of one network, there and back; and
// sleep/wake cycles with wake-on-WLAN armed, each woken by a magic packet.
// After every cycle the link answers a ping and the driver is at rest as it
// was after the first cycles; memory and the cost of a cycle stay flat.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "sim/host/HostPower.h"
#include "soak/soak.h"
#include "support/rest_state.h"
#include "support/station_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The figures of one scenario at its end, and its flatness checks.
void Report(const char* what, uint64_t cycles, double wall, const soak::Pace& pace, uint64_t midKiB) {
    const uint64_t endKiB = soak::ResidentKiB();
    std::printf("soak: %llu %s in %.1f s wall (%.1f cycles/s), memory %llu KiB after a tenth, %llu KiB at the end, "
                "first tenth %.2f s, last tenth %.2f s\n",
                (unsigned long long)cycles, what, wall, (double)cycles / wall, (unsigned long long)midKiB,
                (unsigned long long)endKiB, pace.FirstTenth(), pace.LastTenth());
    if (cycles >= 10) {
        // A tenth of a run this short (a fraction of a second) is within
        // what a loaded machine adds now and then: a quarter second of slack.
        EXPECT_TRUE(pace.Flat(0.25)) << "the cost per cycle grew: " << pace.Describe();
        std::printf("soak: %s\n", pace.DescribeHeap().c_str());
        EXPECT_TRUE(pace.HeapFlat()) << "the heap grew: " << pace.DescribeHeap();
    }
}

class SoakLinkTest : public kqtest::StationTest {};

TEST_F(SoakLinkTest, RoamsBetweenTwoAccessPointsOfOneNetworkLeaveTheDriverAtRest) {
    // The driver's count of roaming requests starts again at each roam
    // task: the default "CountForIndRoam" of 20 bounds no run, however long.
    const uint64_t roams = soak::Scaled(200);
    sim::World w;
    w.name = "soak-roaming";
    w.accessPoints.push_back(kqtest::OpenAp("near", "KqRoam", 0x30, 1, sim::air::Channel::Ghz5(36), 4));
    w.accessPoints.push_back(kqtest::OpenAp("across", "KqRoam", 0x30, 2, sim::air::Channel::Ghz5(149), 10));
    OpenStation(w);
    if (HasFatalFailure()) return;
    station->Chip().SetTxRecording(false);
    const sim::air::ApConfig& near = WorldAp("near");
    const sim::air::ApConfig& across = WorldAp("across");
    auto c = ScanAndConnect("near");
    ASSERT_EQ(c.headerStatus, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(station->ConnectedBssid(), near.bssid);
    // How far each must fade to a signal the station barely hears (-91 dBm).
    std::map<std::string, int> drop;
    for (const auto& e : station->QueryBssList()) {
        for (const auto* ap : {&near, &across}) {
            if (e.bssid == ap->bssid) drop[ap->name] = e.rssi + 91;
        }
    }
    ASSERT_GT(drop["near"], 0);
    ASSERT_GT(drop["across"], 0);
    kqtest::RestState rest;
    soak::Pace pace(roams);
    uint64_t midKiB = 0;
    const double wallStart = soak::WallSeconds();
    for (uint64_t roam = 1; roam <= roams; roam++) {
        const sim::air::ApConfig& from = roam % 2 == 1 ? near : across;
        const sim::air::ApConfig& to = roam % 2 == 1 ? across : near;
        // The access point of the link fades until the driver asks for a
        // roam; the host roams to the other, and the faded one comes back.
        sim::air::AccessPoint* fading = station->Air().Find(from.name);
        ASSERT_NE(fading, nullptr);
        const size_t before = station->Host().IndicationCount();
        fading->Fade(-50, (uint64_t)drop[from.name] * 20);
        ASSERT_TRUE(station->Host().WaitFor(NDIS_STATUS_WDI_INDICATION_ROAMING_NEEDED, 60 * 10000000LL, before))
            << "roam " << roam << ": no roaming-needed indication";
        sim::ConnectRequest req = sim::SingleBssRequest(to.ssid, to.bssid, to.channel.number);
        auto r = station->Roam(req);
        ASSERT_TRUE(r.completion.has_value()) << "roam " << roam;
        ASSERT_EQ((uint32_t)r.completion->statusCode, (uint32_t)NDIS_STATUS_WDI_INDICATION_ROAM_COMPLETE) << roam;
        ASSERT_EQ(r.headerStatus, NDIS_STATUS_SUCCESS) << "roam " << roam;
        ASSERT_EQ(station->ConnectedBssid(), to.bssid) << "roam " << roam;
        fading->Fade(50, (uint64_t)drop[from.name] * 20);
        ASSERT_TRUE(station->Ping((uint16_t)roam, 64).answered) << "roam " << roam;
        // At rest as after the first roam to the same access point.
        const std::string why = kqtest::SettleToRest(A(), roam <= 2 ? nullptr : &rest);
        ASSERT_TRUE(why.empty()) << "after roam " << roam << ":" << why;
        if (roam == 2) rest = kqtest::TakeSettledRestState(A());
        ASSERT_TRUE(station->ForgetHistory()) << "roam " << roam << ": frames still out";
        pace.At(roam);
        if (roam == roams / 10) midKiB = soak::ResidentKiB();
        if (roam % (roams / 10 == 0 ? 1 : roams / 10) == 0) soak::Progress("roams", roam, roams);
    }
    Report("roams", roams, soak::WallSeconds() - wallStart, pace, midKiB);
}

TEST_F(SoakLinkTest, SleepWakeCyclesWithWakeOnWlanArmedLeaveTheDriverAtRest) {
    constexpr uint32_t kD0 = 1, kD3 = 4;
    constexpr NDIS_STATUS kWakeReasonIndication = (NDIS_STATUS)0x40050039;
    const uint64_t cycles = soak::Scaled(200);
    sim::World w = sim::DefaultWorld();
    w.platform.registry["Hlk_feature_optional"] = "1087";   // the receive path is released at once in D0
    OpenStation(w);
    if (HasFatalFailure()) return;
    station->Chip().SetTxRecording(false);
    auto c = ScanAndConnect("guest-5g");
    ASSERT_EQ(c.headerStatus, NDIS_STATUS_SUCCESS);
    sim::air::ApData* data = station->Air().DataOf("guest-5g");
    ASSERT_NE(data, nullptr);
    const sim::air::MacAddress own = station->Firmware().OwnAddress();
    // The magic packet (id 7) is the one wake pattern.
    WDI_SET_ADD_WOL_PATTERN_PARAMETERS p{};
    p.Present = WDI_WOL_PRESENT_MAGIC;
    p.MagicPacketId = 7;
    ASSERT_EQ(sim::AddWolPatterns(station->Host(), p).status, NDIS_STATUS_SUCCESS);
    Bytes magic = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x42};
    magic.insert(magic.end(), 6, 0xFF);
    for (int i = 0; i < 16; i++) magic.insert(magic.end(), own.b.begin(), own.b.end());

    kqtest::RestState rest;
    soak::Pace pace(cycles);
    uint64_t midKiB = 0;
    const double wallStart = soak::WallSeconds();
    for (uint64_t cycle = 1; cycle <= cycles; cycle++) {
        sim::WakeEvents ev;
        ev.patterns = 0x2;   // the magic packet
        ASSERT_EQ(sim::SetPowerState(station->Host(), kD3, ev).status, NDIS_STATUS_SUCCESS) << "cycle " << cycle;
        const size_t before = station->Host().IndicationCount();
        data->SendMsdu(magic);
        ASSERT_TRUE(sim::WaitWakeSignal(*station, cycle, 10'000'000)) << "cycle " << cycle << ": no wake";
        ASSERT_EQ(sim::SetPowerState(station->Host(), kD0).status, NDIS_STATUS_SUCCESS) << "cycle " << cycle;
        auto rec = station->Host().WaitFor(kWakeReasonIndication, 20'000'000, before);
        ASSERT_TRUE(rec.has_value()) << "cycle " << cycle << ": no wake reason";
        auto reason = sim::DecodeWakeReason(*rec);
        ASSERT_TRUE(reason.has_value()) << "cycle " << cycle;
        ASSERT_EQ(reason->reason, 1u) << "cycle " << cycle;
        ASSERT_EQ(reason->patternId.value_or(0), 7u) << "cycle " << cycle;
        ASSERT_TRUE(station->Ping((uint16_t)cycle, 64).answered)
            << "cycle " << cycle << ": the link is gone (connected " << station->ConnectedBssid().has_value()
            << ", disassociations " << station->Events(before).disassociations.size() << ")";
        const std::string why = kqtest::SettleToRest(A(), cycle == 1 ? nullptr : &rest);
        ASSERT_TRUE(why.empty()) << "after cycle " << cycle << ":" << why;
        if (cycle == 1) rest = kqtest::TakeSettledRestState(A());
        // (The host keeps the association of its link: its view of the link is made of it.)
        ASSERT_TRUE(station->ForgetHistory()) << "cycle " << cycle << ": frames still out";
        pace.At(cycle);
        if (cycle == cycles / 10) midKiB = soak::ResidentKiB();
        if (cycle % (cycles / 10 == 0 ? 1 : cycles / 10) == 0) soak::Progress("sleep/wake cycles", cycle, cycles);
    }
    Report("sleep/wake cycles", cycles, soak::WallSeconds() - wallStart, pace, midKiB);
}

TEST_F(SoakLinkTest, EchoesOfALongWpa2PingKeepTheHeapFlat) {
    // What a long ping keeps per echo: the host lets each echo's records go
    // once it is answered, as the runner's ping does.
    const uint64_t echoes = soak::Scaled(3000);
    OpenStation(sim::DefaultWorld());
    if (HasFatalFailure()) return;
    station->Chip().SetTxRecording(false);
    const sim::air::ApConfig& home = WorldAp("home-2g");
    ASSERT_TRUE(station->Scan(sim::SimStation::WildcardScan()).completion.has_value());
    sim::ConnectRequest req = sim::SingleBssRequest(home.ssid, home.bssid, home.channel.number);
    req.auth = sim::kAuthRsnaPsk;
    req.unicast = req.multicast = sim::kCipherCcmp;
    req.passphrase = *home.rsnPassphrase;
    auto c = station->Connect(req);
    ASSERT_EQ(c.headerStatus, NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(c.keys.has_value());
    ASSERT_EQ(c.keys->state, sim::SupplicantState::Done) << c.keys->error;
    soak::Pace pace(echoes);
    const double wallStart = soak::WallSeconds();
    for (uint64_t echo = 1; echo <= echoes; echo++) {
        auto r = station->Ping((uint16_t)echo, 56);
        ASSERT_TRUE(r.answered) << "echo " << echo;
        ASSERT_TRUE(station->ForgetHistory()) << "echo " << echo << ": frames still out";
        // The link stays the host's after its history went.
        ASSERT_EQ(station->ConnectedBssid(), home.bssid) << "echo " << echo;
        pace.At(echo);
        if (echo % (echoes / 10 == 0 ? 1 : echoes / 10) == 0) soak::Progress("echoes", echo, echoes);
    }
    Report("echoes", echoes, soak::WallSeconds() - wallStart, pace, 0);
}

}  // namespace
