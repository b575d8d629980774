// Soak: connect and disconnect cycles through the host, the open network,
// the WPA2 one and the WPA3 (SAE) one in turn, on one open adapter.  After
// every cycle the driver is at rest (support/rest_state.h) as it was after
// the first cycle of each kind; memory of the process and the cost of a
// cycle (soak.h) stay flat.
#include "kq_build_paths.h"
#include <gtest/gtest.h>

#include <string>

#include "connect/test_wpa2_fixture.h"
#include "sim/world/SimWorld.h"
#include "soak/soak.h"
#include "support/rest_state.h"

namespace {

class SoakCyclesTest : public wpatest::WpaEndToEndTest {
protected:
    void SetUp() override {
        world = sim::DefaultWorld();
        // The WPA3-only network beside the built-in world's.
        auto r = sim::LoadWorld(KQ_WORLDS_DIR "/wpa3.json");
        ASSERT_TRUE(r.world.has_value()) << r.error;
        ASSERT_EQ(r.world->accessPoints.size(), 1u);
        world.accessPoints.push_back(r.world->accessPoints[0]);
    }
};

TEST_F(SoakCyclesTest, ConnectDisconnectCyclesOfOpenWpa2AndWpa3LeaveTheDriverAtRest) {
    const uint64_t cycles = soak::Scaled(1000);
    station = std::make_unique<sim::SimStation>(world);
    ASSERT_EQ(station->Open(), NDIS_STATUS_SUCCESS);
    station->Chip().SetTxRecording(false);
    const sim::air::ApConfig open = Ap("guest-5g"), wpa2 = Ap("home-2g"), wpa3 = Ap("wpa3-5g");
    kqtest::RestState rest;
    soak::Pace pace(cycles);
    uint64_t midKiB = 0;
    const double wallStart = soak::WallSeconds();
    for (uint64_t cycle = 1; cycle <= cycles; cycle++) {
        const int kind = (int)(cycle % 3);   // 1 open, 2 WPA2, 0 WPA3
        const bool secured = kind != 1;
        const sim::air::ApConfig& ap = kind == 1 ? open : kind == 2 ? wpa2 : wpa3;
        sim::ConnectRequest req = sim::SingleBssRequest(ap.ssid, ap.bssid, ap.channel.number);
        if (secured) {
            req.auth = kind == 2 ? sim::kAuthRsnaPsk : sim::kAuthSae;
            req.unicast = sim::kCipherCcmp;
            req.multicast = sim::kCipherCcmp;
            req.mfp = kind == 0;
            req.passphrase = *ap.rsnPassphrase;
        }
        // The host scans before it connects (the repository ages its entries out).
        ASSERT_TRUE(station->Scan(sim::SimStation::WildcardScan()).completion.has_value()) << "cycle " << cycle;
        auto c = station->Connect(req);
        ASSERT_TRUE(c.completion.has_value()) << "cycle " << cycle;
        ASSERT_EQ(c.headerStatus, NDIS_STATUS_SUCCESS) << "cycle " << cycle;
        if (kind == 0) {
            ASSERT_TRUE(c.sae.has_value()) << "cycle " << cycle;
            ASSERT_TRUE(c.sae->done) << "cycle " << cycle << ": " << c.sae->error;
        }
        if (secured) {
            ASSERT_TRUE(c.keys.has_value()) << "cycle " << cycle;
            ASSERT_EQ(c.keys->state, sim::SupplicantState::Done) << "cycle " << cycle << ": " << c.keys->error;
        }
        auto r = station->Ping((uint16_t)cycle, 64);
        ASSERT_TRUE(r.answered) << "cycle " << cycle;
        auto d = station->Disconnect(ap.bssid);
        ASSERT_TRUE(d.completion.has_value()) << "cycle " << cycle;
        ASSERT_EQ(d.headerStatus, NDIS_STATUS_SUCCESS) << "cycle " << cycle;
        // The last completion's record is let go just after it is indicated:
        // everything comes to rest within a little virtual time.
        const std::string why = kqtest::SettleToRest(A(), cycle <= 3 ? nullptr : &rest);
        ASSERT_TRUE(why.empty()) << "after cycle " << cycle << ":" << why;
        if (cycle == 3) rest = kqtest::TakeSettledRestState(A());   // after one cycle of each kind
        // The host's, the chip model's and the air's history of the cycle
        // goes (each scan's record holds every BSSID it heard): what stays
        // is the driver's.
        ASSERT_TRUE(station->ForgetHistory()) << "cycle " << cycle << ": frames still out";
        pace.At(cycle);
        if (cycle == cycles / 10) midKiB = soak::ResidentKiB();
        if (cycle % (cycles / 10 == 0 ? 1 : cycles / 10) == 0) soak::Progress("connect cycles", cycle, cycles);
    }
    const double wall = soak::WallSeconds() - wallStart;
    const uint64_t endKiB = soak::ResidentKiB();
    std::printf("soak: %llu connect cycles in %.1f s wall (%.1f cycles/s), memory %llu KiB after a tenth, %llu KiB at "
                "the end, first tenth %.2f s, last tenth %.2f s\n",
                (unsigned long long)cycles, wall, (double)cycles / wall, (unsigned long long)midKiB,
                (unsigned long long)endKiB, pace.FirstTenth(), pace.LastTenth());
    if (cycles >= 10) {
        EXPECT_TRUE(pace.Flat(0.05)) << "the cost per cycle grew: " << pace.Describe();
        std::printf("soak: %s\n", pace.DescribeHeap().c_str());
        EXPECT_TRUE(pace.HeapFlat()) << "the heap grew: " << pace.DescribeHeap();
    }
}

}  // namespace
