// Soak: a station on WPA2 (CCMP) sends and receives frames of mixed sizes
// through the host's data path for a long run on the virtual clock, with
// the real driver, chip model and air.  Nothing is lost, duplicated or
// reordered within a TID; the driver's pools are at rest after the run;
// the process's memory and the cost of a frame stay flat.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "connect/test_wpa2_fixture.h"
#include "soak/soak.h"
#include "support/data_frames.h"
#include "support/idle_pools.h"

namespace {

constexpr uint16_t kSoakEtherType = 0x88B5;

class SoakStationTest : public wpatest::WpaEndToEndTest {
protected:
    void SetUp() override { world = sim::DefaultWorld(); }
    // The MSDU both ways: LLC/SNAP for the soak EtherType, the TID and a
    // 32-bit sequence number of that TID, filler to `length` bytes of MSDU.
    static std::vector<uint8_t> Msdu(uint8_t tid, uint32_t seq, size_t length) {
        std::vector<uint8_t> m = {0xAA, 0xAA, 0x03, 0, 0, 0, kSoakEtherType >> 8, kSoakEtherType & 0xFF, tid};
        for (int i = 0; i < 4; i++) m.push_back((uint8_t)(seq >> (8 * i)));
        m.resize(length, (uint8_t)seq);
        return m;
    }
    std::vector<uint8_t> Uplink(const sim::air::MacAddress& bssid, uint8_t tid, uint32_t seq, size_t length) {
        const sim::air::ApDataConfig peer;
        std::vector<uint8_t> f = kqtest::ToDsDataHeader(bssid, station->StationPort()->mac, peer.peer);
        const auto m = Msdu(tid, seq, length - 24);
        f.insert(f.end(), m.begin(), m.end());
        return f;
    }
    // What the host got, per TID: the next sequence number expected and the faults seen.
    struct Downlink {
        std::mutex mu;
        std::array<uint32_t, 8> next{};
        uint64_t received = 0, outOfOrder = 0;
    } down;
    void Observe(const std::vector<uint8_t>& b) {
        if (b.size() < 24 || ((b[0] >> 2) & 3) != 2) return;
        const size_t at = 24 + ((b[0] & 0x80) ? 2 : 0);
        if (b.size() < at + 13 || b[at + 6] != (kSoakEtherType >> 8) || b[at + 7] != (kSoakEtherType & 0xFF)) return;
        const uint8_t tid = b[at + 8] & 7;
        uint32_t seq = 0;
        for (int i = 0; i < 4; i++) seq |= (uint32_t)b[at + 9 + i] << (8 * i);
        std::lock_guard<std::mutex> g(down.mu);
        down.received++;
        if (seq != down.next[tid]) down.outOfOrder++;
        down.next[tid] = seq + 1;
    }
    uint64_t DownReceived() {
        std::lock_guard<std::mutex> g(down.mu);
        return down.received;
    }
};

TEST_F(SoakStationTest, Wpa2StationPassesAMillionFramesOfMixedSizesInOrder) {
    const uint64_t each = soak::Scaled(500000);   // each way
    Connect({"CCMP", "home-2g", sim::kCipherCcmp, sim::kCipherCcmp});
    if (HasFatalFailure()) return;
    const sim::air::MacAddress bssid = Ap("home-2g").bssid;
    sim::air::ApData* data = station->Air().DataOf("home-2g");
    ASSERT_NE(data, nullptr);
    sim::HostDatapath& dp = station->Host().Datapath();
    dp.SetRecording(false);
    station->Chip().SetTxRecording(false);
    dp.SetReceiveObserver([this](const std::vector<uint8_t>& b, WDI_EXTENDED_TID) { Observe(b); });
    const auto before = data->Counters();
    const size_t completedBefore = dp.CompletedCount(), failedBefore = dp.FailedCount();

    // Uplink TIDs by WMM value: 0 and 3 best effort (TX ring 0), 1 background
    // and 5 video (TX ring 1); downlink TIDs 0, 2, 5, 6.
    const unsigned upWmm[] = {0, 1, 3, 5};
    const uint8_t downTid[] = {0, 2, 5, 6};
    std::array<uint32_t, 8> upSeq{}, downSeq{};
    constexpr uint64_t kRound = 64;
    const uint64_t rounds = (each + kRound - 1) / kRound;
    soak::Pace pace(rounds);
    uint64_t up = 0, sentDown = 0, midKiB = 0;
    const double wallStart = soak::WallSeconds();
    for (uint64_t round = 1; round <= rounds; round++) {
        for (uint64_t i = 0; i < kRound && up < each; i++, up++) {
            const unsigned wmm = upWmm[up % 4];
            const size_t length = 64 + (size_t)((up * 7919) % (1500 - 64 + 1));
            dp.QueueTransient(Uplink(bssid, (uint8_t)wmm, upSeq[wmm]++, length), wmm);
        }
        dp.Send(0, WDI_PEER_ANY, 0);
        for (uint64_t i = 0; i < kRound && sentDown < each; i++, sentDown++) {
            const uint8_t tid = downTid[sentDown % 4];
            const size_t length = 64 - 26 + (size_t)((sentDown * 104729) % (1500 - 64 + 1));
            data->SendMsdu(Msdu(tid, downSeq[tid]++, length), tid);
        }
        int idle = 0;
        uint64_t last = 0;
        for (;;) {
            const uint64_t done = (dp.CompletedCount() - completedBefore) + DownReceived();
            if (dp.CompletedCount() - completedBefore == up && DownReceived() == sentDown) break;
            if (done == last && ++idle > 2000) break;
            if (done != last) idle = 0;
            last = done;
            if (dp.Queued() != 0) dp.Send(0, WDI_PEER_ANY, 0);
            ossim::SleepFor100ns(1000);
        }
        ASSERT_EQ(dp.CompletedCount() - completedBefore, up) << "uplink stalled in round " << round;
        ASSERT_EQ(DownReceived(), sentDown) << "downlink lost in round " << round;
        pace.At(round);
        if (round == rounds / 10) midKiB = soak::ResidentKiB();
        if (round % (rounds / 10 == 0 ? 1 : rounds / 10) == 0) soak::Progress("station frames each way", up, each);
    }
    const double wall = soak::WallSeconds() - wallStart;
    dp.SetReceiveObserver(nullptr);
    const auto after = data->Counters();
    EXPECT_EQ(dp.FailedCount(), failedBefore);
    EXPECT_EQ(dp.TransientOutstanding(), 0u);
    // The access point opened every uplink frame (a replayed or reordered
    // packet number fails there) and handed it to the peer.
    EXPECT_EQ(after.decrypted - before.decrypted, each);
    EXPECT_EQ(after.decryptFailures, before.decryptFailures);
    EXPECT_EQ(after.notForPeer - before.notForPeer, each);
    {
        std::lock_guard<std::mutex> g(down.mu);
        EXPECT_EQ(down.outOfOrder, 0u) << "downlink lost, duplicated or reordered within a TID";
        for (int tid = 0; tid < 8; tid++) EXPECT_EQ(down.next[tid], downSeq[tid]) << "TID " << tid;
    }
    kqtest::ExpectDriverPoolsIdle(A());
    const uint64_t endKiB = soak::ResidentKiB();
    std::printf("soak: station %llu frames each way in %.1f s wall (%.0f frames/s), memory %llu KiB after a tenth, "
                "%llu KiB at the end, first tenth %.2f s, last tenth %.2f s\n",
                (unsigned long long)each, wall, 2.0 * (double)each / wall, (unsigned long long)midKiB,
                (unsigned long long)endKiB, pace.FirstTenth(), pace.LastTenth());
    if (rounds >= 10) {
        EXPECT_TRUE(pace.Flat(0.05)) << "the cost per frame grew: " << pace.Describe();
        std::printf("soak: %s\n", pace.DescribeHeap().c_str());
        EXPECT_TRUE(pace.HeapFlat()) << "the heap grew: " << pace.DescribeHeap();
    }
}

}  // namespace
