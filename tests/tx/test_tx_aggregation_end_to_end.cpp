// The firmware's transmit aggregation as the driver sees it, end to end on
// an air that charges airtime: the block-ack agreement the access point
// makes with the firmware reaches the driver (the transmit-ADDBA event
// marks the TID of the access point's entry), and the driver has a frame's
// buffer back only once the air is done with it: a frame alone after its
// exchange (the frame, SIFS and the acknowledgement), the MPDUs of an
// A-MPDU after the A-MPDU's exchange and its block ack.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "Common/ap/MacTable.h"
#include "Common/mlme/MlmeSyncScan.h"
#include "support/data_frames.h"
#include "support/idle_pools.h"
#include "support/station_fixture.h"

namespace {

class TxAggregationTest : public kqtest::StationTest {
protected:
    void SetUp() override {
        world = sim::DefaultWorld();
        station = std::make_unique<sim::SimStation>(world);
        station->Air().Medium().SetAirtime(true);
        ASSERT_EQ(station->Open(), NDIS_STATUS_SUCCESS);
        auto c = ScanAndConnect("guest-5g");
        ASSERT_EQ(c.headerStatus, NDIS_STATUS_SUCCESS);
        bssid = WorldAp("guest-5g").bssid;
    }
    // `n` frames of 1,000 bytes to the peer behind the access point, the
    // first payload byte of each its number; they go to the driver at once.
    void Queue(int n) {
        const sim::air::ApDataConfig peer;
        std::vector<std::vector<uint8_t>> frames;
        for (int i = 0; i < n; i++) {
            std::vector<uint8_t> f = kqtest::ToDsDataHeader(bssid, station->StationPort()->mac, peer.peer);
            const uint8_t llc[] = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5};
            f.insert(f.end(), llc, llc + sizeof llc);
            f.resize(f.size() + 1000, (uint8_t)i);
            frames.push_back(std::move(f));
        }
        sim::HostDatapath& dp = station->Host().Datapath();
        for (auto& f : frames) dp.Queue({f});
        dp.Send(0, WDI_PEER_ANY, 0);
    }
    // Waits on the machine's clock until the driver has given back `count` lists.
    bool WaitCompleted(size_t count) {
        sim::HostDatapath& dp = station->Host().Datapath();
        for (int i = 0; i < 5000 && dp.CompletedCount() < count; i++) ossim::SleepFor100ns(1000);
        return dp.CompletedCount() >= count;
    }
    // The access point's entry's per-TID transmit-aggregation bytes.
    std::vector<int> TxAggActive() {
        kqtest::MachineGate g(A());
        PMAC_TABLE_ENTRY e = MlmeSyncMacTabMatchedRoleType(A()->Ports[0], 1);
        if (e == nullptr) return {};
        return std::vector<int>(std::begin(e->TxAggActive), std::end(e->TxAggActive));
    }

    // The driver's DMA buffers in use (a data frame's until the chip's
    // transmit-free report gives its token back; none at rest).
    ULONG BuffersHeld() {
        ULONG n = 0;
        for (ULONG p = 0; p < N6PCI_POOLS; p++) {
            PDMA_BUFFER_POOL pool = &A()->HifPci->Pools[p];
            if (!pool->Initialised) continue;
            NdisAcquireSpinLock(&pool->Lock);
            n += pool->InUseCount;
            NdisReleaseSpinLock(&pool->Lock);
        }
        return n;
    }
    // Sends `n` frames and follows the air in 1 us steps: the last data
    // PPDU's charge (a VHT rate) and when the driver had every buffer back.
    struct Followed {
        sim::air::Medium::Charge charge;
        int64_t freed100ns = 0;
    };
    Followed SendAndFollow(int n) {
        Followed f;
        sim::air::Medium& m = station->Air().Medium();
        Queue(n);
        for (int i = 0; i < 200000; i++) {
            const auto c = m.LastCharge();
            if (c.rate.phy == sim::air::AirPhy::Vht) f.charge = c;
            if (f.charge.exchangeUs != 0 && BuffersHeld() == 0) {
                f.freed100ns = ossim::Now100ns();
                break;
            }
            ossim::SleepFor100ns(10);
        }
        return f;
    }

    sim::air::MacAddress bssid;
};

TEST_F(TxAggregationTest, TheDriverHasABufferBackOnceTheAirIsDoneWithItsFrame) {
    ASSERT_EQ(BuffersHeld(), 0u);
    // The first frame goes alone (the firmware asks for block ack with it).
    const Followed alone = SendAndFollow(1);
    ASSERT_NE(alone.freed100ns, 0) << "the buffer never came back";
    const int64_t aloneEnd = alone.charge.start100ns + 10 * (int64_t)alone.charge.exchangeUs;
    EXPECT_GE(alone.freed100ns, aloneEnd) << "freed before the acknowledgement";
    EXPECT_LE(alone.freed100ns, aloneEnd + 10000) << "held a millisecond past the exchange";
    for (int i = 0; i < 200 && station->Firmware().Aggregation().GetCounters().agreements == 0; i++) {
        ossim::SleepFor100ns(10000);
    }
    ASSERT_EQ(station->Firmware().Aggregation().GetCounters().agreements, 1u);

    // Under the agreement 20 frames go as one A-MPDU: none is back before
    // its block ack.
    const Followed ampdu = SendAndFollow(20);
    ASSERT_NE(ampdu.freed100ns, 0) << "the buffers never came back";
    EXPECT_EQ(station->Firmware().Aggregation().GetCounters().mpdus, 20u);
    EXPECT_GT(ampdu.charge.exchangeUs, alone.charge.exchangeUs) << "one PPDU of 20 MPDUs";
    const int64_t ampduEnd = ampdu.charge.start100ns + 10 * (int64_t)ampdu.charge.exchangeUs;
    EXPECT_GE(ampdu.freed100ns, ampduEnd) << "freed before the block ack";
    EXPECT_LE(ampdu.freed100ns, ampduEnd + 10000) << "held a millisecond past the exchange";
    ASSERT_TRUE(WaitCompleted(21));
}

TEST_F(TxAggregationTest, TheAgreementTheAccessPointMakesMarksItsTidInTheDriver) {
    EXPECT_EQ(TxAggActive(), std::vector<int>(16, 0)) << "no agreement before data";
    // The first QoS data frame of TID 0 makes the firmware ask; the access
    // point agrees.
    Queue(1);
    ASSERT_TRUE(WaitCompleted(1));
    for (int i = 0; i < 200 && station->Firmware().Aggregation().GetCounters().agreements == 0; i++) {
        ossim::SleepFor100ns(10000);
    }
    ASSERT_EQ(station->Firmware().Aggregation().GetCounters().agreements, 1u);
    ASSERT_TRUE(station->Chip().WaitIdle());
    std::vector<int> want(16, 0);
    want[0] = 1;
    EXPECT_EQ(TxAggActive(), want);
    EXPECT_EQ(station->Firmware().GetCounters().txAddbaEvents, 1u);
}

}  // namespace
