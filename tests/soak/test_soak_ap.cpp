// Soak: the host's soft AP on one open adapter.  Access-point start and
// stop cycles with stations joining over WPA2 each time; and eight stations
// passing frames each way between them and the host for a long run, in
// order per station.  After every cycle (and every tenth of the traffic)
// the driver is at rest as it was after the first; memory and wall time
// per cycle stay flat.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "ap/ap_stations_fixture.h"
#include "soak/soak.h"
#include "support/rest_state.h"

namespace {

class SoakApTest : public kqtest::ApStationsTest {
protected:
    // Opens the adapter in an empty world (no capture: a long run).
    void OpenAdapter() {
        sim::World w;
        w.name = "soak-ap";
        world = w;
        station = std::make_unique<sim::SimStation>(world);
        ASSERT_EQ(station->Open(), NDIS_STATUS_SUCCESS);
        station->Chip().SetTxRecording(false);
    }
    // Starts the access point and the host's side of it; the clients of an
    // earlier cycle get new stations on their radios for the new BSSID.
    void StartAp(const std::string& ssid, const std::string& passphrase) {
        ssid_ = ssid;
        passphrase_ = passphrase;
        request = {};
        request.ssid.assign(ssid.begin(), ssid.end());
        request.channel = kChannel;
        request.auth = sim::kAuthRsnaPsk;
        request.unicast = request.multicast = sim::kCipherCcmp;
        request.passphrase = passphrase;
        auto started = station->StartAp(request, 2);
        ASSERT_TRUE(started.started);
        bssid = sim::air::MacAddress{started.port.mac};
        // A new session reads the host's indications from the first: the
        // last cycle's are let go.
        station->Host().ClearIndications();
        session = std::make_unique<sim::HostApSession>(*station, request, sim::HostApSession::DriverResponder(*station));
        std::string error;
        ASSERT_TRUE(session->Begin(&error)) << error;
        for (auto& c : clients) {
            const sim::air::MacAddress own = c->station->Address();
            c->wpa.reset();
            c->station = std::make_unique<sim::air::ClientStation>(c->radio, own, bssid);
            c->wpa = std::make_unique<sim::air::ClientStationWpa>(*c->station, ssid_, passphrase_,
                                                                  sim::air::ClientStationWpa::RsnElement());
            c->data.clear();
            c->aid = 0;
            c->silent = false;
            c->lastSent100ns = 0;
        }
    }
    void StopAp() {
        for (auto& c : clients) c->silent = true;
        auto stopped = station->StopAp();
        EXPECT_EQ(stopped.stop.headerStatus, NDIS_STATUS_SUCCESS);
        session.reset();
        (void)station->ForgetHistory();
    }
};

TEST_F(SoakApTest, StartStopCyclesWithStationsJoiningLeaveTheDriverAtRest) {
    const uint64_t cycles = soak::Scaled(100);
    OpenAdapter();
    if (HasFatalFailure()) return;
    kqtest::RestState rest;
    soak::Pace pace(cycles);
    uint64_t midKiB = 0;
    const double wallStart = soak::WallSeconds();
    for (uint64_t cycle = 1; cycle <= cycles; cycle++) {
        StartAp("KqSoak", "kq-soak-ap");
        if (HasFatalFailure()) return;
        if (clients.empty()) {
            AddClient(1);
            AddClient(2);
        }
        for (auto& c : clients) ASSERT_TRUE(Join(*c)) << "cycle " << cycle << ": " << why;
        // One frame each way per station, then the first leaves and the
        // second is still there when the access point stops.
        for (auto& c : clients) {
            Send(*c, bssid, (uint8_t)cycle);
            ASSERT_TRUE(session->SendTo(c->Address(), kEtherType, Bytes(40, (uint8_t)cycle)));
        }
        const sim::HostApSession::Mac first = clients[0]->Address(), second = clients[1]->Address();
        size_t down = 0;
        ASSERT_TRUE(RunUntil([&] {
            for (auto& c : clients) down += TakeTags(*c, bssid).size();
            return session->Stations().at(first).toHost == 1 && session->Stations().at(second).toHost == 1 &&
                   down == 2;
        })) << "cycle " << cycle << ": the frames did not pass (" << down << " of 2 reached the stations, the host took "
          << session->Stations().at(first).toHost << " and " << session->Stations().at(second).toHost << ")";
        clients[0]->station->Disassociate(8);
        ASSERT_TRUE(RunUntil([&] { return !session->Stations().at(first).associated; })) << "cycle " << cycle;
        StopAp();
        const std::string why = kqtest::SettleToRest(A(), cycle == 1 ? nullptr : &rest);
        ASSERT_TRUE(why.empty()) << "after cycle " << cycle << ":" << why;
        if (cycle == 1) rest = kqtest::TakeSettledRestState(A());
        pace.At(cycle);
        if (cycle == cycles / 10) midKiB = soak::ResidentKiB();
        if (cycle % (cycles / 10 == 0 ? 1 : cycles / 10) == 0) soak::Progress("access point cycles", cycle, cycles);
    }
    const double wall = soak::WallSeconds() - wallStart;
    const uint64_t endKiB = soak::ResidentKiB();
    std::printf("soak: %llu access point start/stop cycles in %.1f s wall (%.1f cycles/s), memory %llu KiB after a "
                "tenth, %llu KiB at the end, first tenth %.2f s, last tenth %.2f s\n",
                (unsigned long long)cycles, wall, (double)cycles / wall, (unsigned long long)midKiB,
                (unsigned long long)endKiB, pace.FirstTenth(), pace.LastTenth());
    if (cycles >= 10) {
        // A tenth is a fraction of a second (one cycle under the sanitizers):
        // the same slack as the other short cycles.
        EXPECT_TRUE(pace.Flat(0.25)) << "the cost per cycle grew: " << pace.Describe();
        std::printf("soak: %s\n", pace.DescribeHeap().c_str());
        EXPECT_TRUE(pace.HeapFlat()) << "the heap grew: " << pace.DescribeHeap();
    }
}

TEST_F(SoakApTest, EightStationsPassFramesEachWayWithTheHostInOrder) {
    constexpr int kStations = 8;
    const uint64_t each = soak::Scaled(100000);   // each way, all stations together
    OpenAdapter();
    if (HasFatalFailure()) return;
    StartAp("KqSoak", "kq-soak-ap");
    if (HasFatalFailure()) return;
    for (uint8_t n = 1; n <= kStations; n++) AddClient(n);
    for (auto& c : clients) ASSERT_TRUE(Join(*c)) << why;
    ASSERT_TRUE(session->ForgetFrames());
    const kqtest::RestState rest = kqtest::TakeSettledRestState(A());

    // Each frame's payload: its station's sequence number (4 bytes), filler
    // to a length of 64 to 1,400 bytes.
    auto payload = [](uint32_t seq, size_t length) {
        Bytes p(length, (uint8_t)seq);
        for (int i = 0; i < 4; i++) p[(size_t)i] = (uint8_t)(seq >> (8 * i));
        return p;
    };
    auto seqOf = [](const Bytes& b, size_t at) {
        uint32_t s = 0;
        for (int i = 0; i < 4; i++) s |= (uint32_t)b[at + (size_t)i] << (8 * i);
        return s;
    };
    std::array<uint32_t, kStations> upSent{}, downSent{}, upNext{}, downNext{};
    uint64_t up = 0, down = 0, upGot = 0, downGot = 0, outOfOrder = 0;
    constexpr uint64_t kRound = 64;   // frames each way a round
    const uint64_t rounds = (each + kRound - 1) / kRound;
    soak::Pace pace(rounds);
    uint64_t midKiB = 0;
    const double wallStart = soak::WallSeconds();
    // What arrived since the last look: the host's frames (LLC/SNAP then the
    // payload) and each station's.
    auto collect = [&] {
        // The payload behind the header (QoS: two bytes more) and LLC/SNAP;
        // 0 when the frame is not one of the run's.
        auto at = [](const Bytes& f) -> size_t {
            const size_t h = 24 + ((f[0] & 0x80) ? 2 : 0);
            if (f.size() < h + 8 + 4 || f[h + 6] != (kEtherType >> 8) || f[h + 7] != (kEtherType & 0xFF)) return 0;
            return h + 8;
        };
        for (const Bytes& f : session->HostFrames()) {
            if (f.size() < 26) continue;
            const int n = f[15] - 1;   // SA 02:C1:00:00:00:nn
            if (at(f) == 0 || n < 0 || n >= kStations) continue;
            if (seqOf(f, at(f)) != upNext[(size_t)n]) outOfOrder++;
            upNext[(size_t)n] = seqOf(f, at(f)) + 1;
            upGot++;
        }
        (void)session->ForgetFrames();
        for (size_t n = 0; n < clients.size(); n++) {
            for (const Bytes& f : clients[n]->data) {
                if (f.size() < 26 || at(f) == 0) continue;
                if (seqOf(f, at(f)) != downNext[n]) outOfOrder++;
                downNext[n] = seqOf(f, at(f)) + 1;
                downGot++;
            }
            clients[n]->data.clear();
        }
    };
    for (uint64_t round = 1; round <= rounds; round++) {
        for (uint64_t i = 0; i < kRound && up < each; i++, up++, down++) {
            const size_t n = (size_t)(up % kStations);
            const size_t length = 64 + (size_t)((up * 7919) % (1400 - 64 + 1));
            Client& c = *clients[n];
            ASSERT_TRUE(c.wpa->SendData(bssid, kEtherType, payload(upSent[n]++, length)));
            ASSERT_TRUE(session->SendTo(c.Address(), kEtherType, payload(downSent[n]++, length)));
        }
        for (int t = 0; t < 3000 && (upGot < up || downGot < down); t++) {
            Run(1);
            collect();
        }
        ASSERT_EQ(upGot, up) << "frames of the stations lost in round " << round;
        ASSERT_EQ(downGot, down) << "frames of the host lost in round " << round;
        pace.At(round);
        if (round == rounds / 10) midKiB = soak::ResidentKiB();
        if (round % (rounds / 10 == 0 ? 1 : rounds / 10) == 0) {
            const std::string why = kqtest::SettleToRest(A(), &rest);
            ASSERT_TRUE(why.empty()) << "after round " << round << ":" << why;
            soak::Progress("access point frames each way", up, each);
        }
    }
    const double wall = soak::WallSeconds() - wallStart;
    EXPECT_EQ(outOfOrder, 0u) << "frames lost, duplicated or reordered";
    for (int n = 0; n < kStations; n++) {
        EXPECT_EQ(upNext[(size_t)n], upSent[(size_t)n]) << "station " << n + 1;
        EXPECT_EQ(downNext[(size_t)n], downSent[(size_t)n]) << "station " << n + 1;
    }
    const std::string why = kqtest::SettleToRest(A(), &rest);
    EXPECT_TRUE(why.empty()) << "at the end:" << why;
    const uint64_t endKiB = soak::ResidentKiB();
    std::printf("soak: access point, %d stations, %llu frames each way in %.1f s wall (%.0f frames/s), memory %llu KiB "
                "after a tenth, %llu KiB at the end, first tenth %.2f s, last tenth %.2f s\n",
                kStations, (unsigned long long)each, wall, 2.0 * (double)each / wall, (unsigned long long)midKiB,
                (unsigned long long)endKiB, pace.FirstTenth(), pace.LastTenth());
    if (rounds >= 10) {
        EXPECT_TRUE(pace.Flat(0.05)) << "the cost per frame grew: " << pace.Describe();
        std::printf("soak: %s\n", pace.DescribeHeap().c_str());
        EXPECT_TRUE(pace.HeapFlat()) << "the heap grew: " << pace.DescribeHeap();
    }
    StopAp();
}

}  // namespace
