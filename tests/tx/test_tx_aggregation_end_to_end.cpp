// The firmware's transmit aggregation as the driver sees it, end to end on
// an air that charges airtime: the block-ack agreement the access point
// makes with the firmware reaches the driver (the transmit-ADDBA event
// marks the TID of the access point's entry).
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "Common/ap/MacTable.h"
#include "Common/mlme/MlmeSyncScan.h"
#include "support/data_frames.h"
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

    sim::air::MacAddress bssid;
};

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
