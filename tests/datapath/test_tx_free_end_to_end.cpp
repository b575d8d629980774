// Data buffers come back from the chip: the host sends more frames on each
// data ring than the ring's buffer pool holds, through the driver's send
// handler over a real link, and every frame goes out because the chip's
// transmit-free reports hand the tokens back.  Whenever the air is quiet the
// pools are back at the counts the open left them with.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonHifPci.h"
#include "sim/air/ApData.h"
#include "support/data_frames.h"
#include "support/station_fixture.h"

namespace {

// Buffers of each data pool.
constexpr ULONG kDataPoolBuffers = 8192;

class TxFreeEndToEndTest : public kqtest::StationTest {
protected:
    // Free and in-use counts of one DMA pool, read under its lock.
    struct PoolCount {
        ULONG free = 0, inUse = 0;
    };
    PoolCount Pool(ULONG n) {
        PDMA_BUFFER_POOL p = &A()->HifPci->Pools[n];
        NdisAcquireSpinLock(&p->Lock);
        PoolCount c{p->FreeCount, p->InUseCount};
        NdisReleaseSpinLock(&p->Lock);
        return c;
    }
    // A ToDS UDP frame of `length` bytes to the echo peer behind the access point.
    std::vector<uint8_t> Frame(const sim::air::MacAddress& bssid, size_t length, uint32_t n) {
        const sim::air::ApDataConfig peer;
        std::vector<uint8_t> f = kqtest::ToDsDataHeader(bssid, station->StationPort()->mac, peer.peer);
        const uint8_t llc[] = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00};
        f.insert(f.end(), llc, llc + sizeof llc);
        f.resize(length, 0);
        std::memcpy(&f[32], &n, sizeof n);
        return f;
    }
    // Sends `count` frames with WMM value `wmm`, at most `window` outstanding
    // with the driver at a time; true when every one completed with success.
    // The host calls the send handler again when it has frames queued.
    bool SendMany(const sim::air::MacAddress& bssid, uint32_t count, unsigned wmm, size_t window = 256) {
        sim::HostDatapath& dp = station->Host().Datapath();
        const size_t base = dp.CompletedCount(), failedBefore = dp.FailedCount();
        uint32_t queued = 0;
        int idle = 0;
        while (dp.CompletedCount() - base < count) {
            const size_t done = dp.CompletedCount() - base;
            while (queued < count && queued - done < window) {
                PNET_BUFFER_LIST l = dp.Make({Frame(bssid, 64 + (queued * 97) % (1500 - 64), queued)});
                NDIS_NET_BUFFER_LIST_8021Q_INFO q;
                q.Value = nullptr;
                q.WLanTagHeader.WMMInfo = wmm & 0xF;
                NET_BUFFER_LIST_INFO(l, Ieee8021QNetBufferListInfo) = q.Value;
                dp.Requeue(l);
                queued++;
            }
            dp.Send(0, WDI_PEER_ANY, 0);
            for (int i = 0; i < 100 && dp.CompletedCount() - base == done; i++) ossim::SleepFor100ns(1000);
            idle = dp.CompletedCount() - base == done ? idle + 1 : 0;
            if (idle > 50) {
                ADD_FAILURE() << "stalled: " << queued << " queued, " << done << " completed, " << dp.Queued()
                              << " with the host";
                return false;
            }
        }
        return dp.CompletedCount() - base == count && dp.FailedCount() == failedBefore;
    }
    // Connects to the 5 GHz guest network with the host's receive record off
    // and the chip idle; `bssid` names the access point.
    void ConnectQuietly(sim::air::MacAddress* bssid) {
        OpenStation(sim::DefaultWorld());
        auto c = ScanAndConnect("guest-5g");
        ASSERT_EQ(c.headerStatus, NDIS_STATUS_SUCCESS);
        *bssid = WorldAp("guest-5g").bssid;
        station->Host().Datapath().SetRecording(false);
        ASSERT_TRUE(station->Chip().WaitIdle());
    }
};

// WMM 0 rides queue BE on TX ring 0 (pool 0), WMM 1 queue BK on ring 1 (pool 1).
TEST_F(TxFreeEndToEndTest, MoreThanAPoolOfFramesOnEachDataRingAllGoOutAndThePoolsRefill) {
    sim::air::MacAddress bssid;
    ConnectQuietly(&bssid);
    if (HasFatalFailure()) return;
    const PoolCount start0 = Pool(0), start1 = Pool(1);
    ASSERT_EQ(start0.free + start0.inUse, kDataPoolBuffers);
    ASSERT_EQ(start1.free + start1.inUse, kDataPoolBuffers);
    (void)station->Chip().TakeTx();
    struct {
        unsigned wmm;
        int ring;
    } rings[] = {{0, 0}, {1, 1}};
    for (const auto& r : rings) {
        const uint32_t count = kDataPoolBuffers + 300;
        ASSERT_TRUE(SendMany(bssid, count, r.wmm)) << "WMM " << r.wmm << ": not every frame was sent";
        ASSERT_TRUE(station->Chip().WaitIdle());
        size_t onRing = 0;
        for (const auto& t : station->Chip().TakeTx()) onRing += t.ring == r.ring;
        EXPECT_GE(onRing, count) << "WMM " << r.wmm << " did not ride TX ring " << r.ring;
        EXPECT_EQ(station->Chip().UnreportedTokens(), 0u);
        // The chip's last transmit-free reports may still be on their way
        // through the driver's DPC when the chip is idle: wait for them on
        // the machine's clock.
        for (int i = 0; i < 500 && (Pool(0).free != start0.free || Pool(1).free != start1.free); i++) {
            ossim::SleepFor100ns(10000);
        }
        const PoolCount now0 = Pool(0), now1 = Pool(1);
        EXPECT_EQ(now0.free, start0.free) << "after WMM " << r.wmm;
        EXPECT_EQ(now0.inUse, start0.inUse) << "after WMM " << r.wmm;
        EXPECT_EQ(now1.free, start1.free) << "after WMM " << r.wmm;
        EXPECT_EQ(now1.inUse, start1.inUse) << "after WMM " << r.wmm;
    }
    EXPECT_EQ(ReadNoFence(&A()->HifPci->Pools[0].StaleReturns), 0);
    EXPECT_EQ(ReadNoFence(&A()->HifPci->Pools[1].StaleReturns), 0);
}

// One transmit-free report of 32 and one of 127 entries (the count field's
// seven bits full): every token it names comes back to its pool.  The chip
// holds its reports while the frames go out, then plays all it kept in one.
TEST_F(TxFreeEndToEndTest, OneReportOfThirtyTwoOrOfAHundredTwentySevenEntriesFreesEveryToken) {
    sim::air::MacAddress bssid;
    ConnectQuietly(&bssid);
    if (HasFatalFailure()) return;
    const PoolCount start = Pool(0);
    for (uint32_t entries : {32u, 127u}) {
        station->Chip().FaultHoldTxFree(true);
        ASSERT_TRUE(SendMany(bssid, entries, 0)) << entries;
        ASSERT_TRUE(station->Chip().WaitIdle());
        ASSERT_EQ(station->Chip().UnreportedTokens(), entries);
        EXPECT_EQ(Pool(0).inUse, start.inUse + entries) << "tokens back before their report";
        station->Chip().ReportFreedTokens();   // one report: at most 127 entries each
        ASSERT_TRUE(station->Chip().WaitIdle());
        for (int i = 0; i < 500 && Pool(0).free != start.free; i++) ossim::SleepFor100ns(10000);
        EXPECT_EQ(Pool(0).free, start.free) << "a report of " << entries << " entries";
        EXPECT_EQ(Pool(0).inUse, start.inUse) << "a report of " << entries << " entries";
        station->Chip().FaultHoldTxFree(false);
    }
    EXPECT_EQ(ReadNoFence(&A()->HifPci->Pools[0].StaleReturns), 0);
}

}  // namespace
