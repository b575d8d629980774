// Soak: connect and disconnect cycles through the host, the open network and
// the WPA2 one in turn, on one open adapter.  After every cycle the driver's
// pools are at rest and every pool tag holds what it held after the first
// cycle; memory of the process and wall time per cycle stay flat.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "connect/test_wpa2_fixture.h"
#include "soak/soak.h"
#include "platform/wdi/Wdi.h"
#include "support/idle_pools.h"

namespace {

class SoakCyclesTest : public wpatest::WpaEndToEndTest {
protected:
    void SetUp() override { world = sim::DefaultWorld(); }
    static std::map<uint32_t, int64_t> Tags() {
        std::map<uint32_t, int64_t> m;
        for (const auto& t : ossim::PoolOutstanding()) m[t.tag] = t.blocks;
        return m;
    }
    static std::string Diff(const std::map<uint32_t, int64_t>& a, const std::map<uint32_t, int64_t>& b) {
        std::string out;
        std::map<uint32_t, bool> all;
        for (auto& [t, n] : a) all[t] = true;
        for (auto& [t, n] : b) all[t] = true;
        for (auto& [t, unused] : all) {
            const int64_t x = a.count(t) ? a.at(t) : 0, y = b.count(t) ? b.at(t) : 0;
            if (x != y) out += " " + ossim::TagName(t) + " " + std::to_string(x) + "->" + std::to_string(y);
        }
        return out;
    }
};

TEST_F(SoakCyclesTest, ConnectDisconnectCyclesOfOpenAndWpa2LeaveTheDriverAtRest) {
    const uint64_t cycles = soak::Scaled(1000);
    station = std::make_unique<sim::SimStation>(world);
    ASSERT_EQ(station->Open(), NDIS_STATUS_SUCCESS);
    station->Chip().SetTxRecording(false);
    const sim::air::ApConfig open = Ap("guest-5g"), wpa2 = Ap("home-2g");
    std::map<uint32_t, int64_t> rest;
    soak::Pace pace(cycles);
    uint64_t midKiB = 0;
    const double wallStart = soak::WallSeconds();
    for (uint64_t cycle = 1; cycle <= cycles; cycle++) {
        const bool secured = cycle % 2 == 0;
        const sim::air::ApConfig& ap = secured ? wpa2 : open;
        sim::ConnectRequest req = sim::SingleBssRequest(ap.ssid, ap.bssid, ap.channel.number);
        if (secured) {
            req.auth = sim::kAuthRsnaPsk;
            req.unicast = sim::kCipherCcmp;
            req.multicast = sim::kCipherCcmp;
            req.passphrase = *ap.rsnPassphrase;
        }
        // The host scans before it connects (the repository ages its entries out).
        ASSERT_TRUE(station->Scan(sim::SimStation::WildcardScan()).completion.has_value()) << "cycle " << cycle;
        auto c = station->Connect(req);
        ASSERT_TRUE(c.completion.has_value()) << "cycle " << cycle;
        ASSERT_EQ(c.headerStatus, NDIS_STATUS_SUCCESS) << "cycle " << cycle;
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
        std::vector<std::string> held = kqtest::HeldDriverPools(A());
        auto settled = [&] { return ossim::PoolUsage(KQ_TAG_WDI_TASK_COPY).blocks == 0; };
        std::string diff = cycle <= 2 ? "" : Diff(rest, Tags());
        for (int i = 0; i < 2000 && (!held.empty() || !diff.empty() || !settled()); i++) {
            ossim::SleepFor100ns(10000);
            held = kqtest::HeldDriverPools(A());
            diff = cycle <= 2 ? "" : Diff(rest, Tags());
        }
        EXPECT_TRUE(settled()) << "after cycle " << cycle << ", a task record is still held";
        for (const auto& h : held) ADD_FAILURE() << "after cycle " << cycle << ", " << h;
        if (!held.empty()) return;
        ASSERT_TRUE(diff.empty()) << "after cycle " << cycle << ", pool tags moved:" << diff;
        if (cycle <= 2) rest = Tags();   // after one cycle of each kind
        // The host's own history of the cycle goes: what stays is the driver's.
        ASSERT_TRUE(station->Host().Datapath().ForgetRecords()) << "cycle " << cycle << ": frames still out";
        station->Host().ClearIndications();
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
        EXPECT_LE(pace.LastTenth(), 1.5 * pace.FirstTenth() + 0.05) << "wall time per cycle grew";
        if (soak::ResidentMemoryTells()) {
            EXPECT_LE(endKiB, midKiB + 32 * 1024) << "memory grew";
        }
    }
}

}  // namespace
