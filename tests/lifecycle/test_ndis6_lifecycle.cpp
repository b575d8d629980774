// The NDIS-6 duties end to end through the host: pause and restart of the
// data path, the NDIS reset and surprise removal, on a station connected to
// an open network of the built-in world with pings crossing the link.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "os/wdi_scan.h"
#include "ossim/control.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndis6/Ndis6Packet.h"
#include "sim/air/ApData.h"
#include "sim/host/SimStation.h"
#include "sim/world/SimWorld.h"
#include "support/station_fixture.h"

namespace {

class LifecycleTest : public kqtest::StationTest {
protected:
    void SetUp() override {
        OpenStation(sim::DefaultWorld());
        if (HasFatalFailure()) return;
        auto connect = ScanAndConnect("guest-5g");
        ASSERT_TRUE(connect.completion.has_value());
        ASSERT_EQ(connect.headerStatus, NDIS_STATUS_SUCCESS);
    }
    // `count` pings from `first`; how many were answered.
    int Pings(uint16_t first, int count) {
        int answered = 0;
        for (uint16_t s = first; s < first + count; s++) answered += station->Ping(s, 64).answered ? 1 : 0;
        return answered;
    }
    LONG PendingReceives() { return ReadNoFence(&A()->RxPool->PendingReceives); }
};

TEST_F(LifecycleTest, APausedDataPathCarriesNothingAndARestartBringsItBack) {
    EXPECT_EQ(Pings(1, 3), 3);
    sim::SimHost& host = station->Host();
    EXPECT_EQ(host.Pause(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ReadNoFence((const volatile LONG*)&A()->RunState), 1);
    // Paused: the host's sends are refused and a reply would not be indicated.
    auto paused = station->Ping(10, 64, 2000000);
    EXPECT_FALSE(paused.answered);
    EXPECT_EQ(host.Restart(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ReadNoFence((const volatile LONG*)&A()->RunState), 2);
    EXPECT_EQ(Pings(20, 3), 3);
}

TEST_F(LifecycleTest, APauseWaitsForTheReceivesTheHostHolds) {
    sim::HostDatapath& dp = station->Host().Datapath();
    dp.HoldReceives(true);
    EXPECT_EQ(Pings(1, 3), 3);
    ASSERT_GT(PendingReceives(), 0);
    // The host gives its receives back 3 ms into the pause.
    const int64_t start = ossim::Now100ns();
    ossim::Thread returner("host returns", [&] {
        ossim::SleepFor100ns(30000);
        dp.ReturnHeldReceives();
    });
    EXPECT_EQ(station->Host().Pause(), NDIS_STATUS_SUCCESS);
    const int64_t took = ossim::Now100ns() - start;
    returner.Join();
    EXPECT_GE(took, 30000);
    EXPECT_LE(took, 50000);
    EXPECT_EQ(PendingReceives(), 0);
    dp.HoldReceives(false);
    EXPECT_EQ(station->Host().Restart(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Pings(10, 2), 2);
}

TEST_F(LifecycleTest, APauseGivesUpOnReceivesThatNeverComeBackAfter501Waits) {
    sim::HostDatapath& dp = station->Host().Datapath();
    dp.HoldReceives(true);
    EXPECT_EQ(Pings(1, 1), 1);
    const LONG held = PendingReceives();
    ASSERT_GT(held, 0);
    const int64_t start = ossim::Now100ns();
    EXPECT_EQ(station->Host().Pause(), NDIS_STATUS_SUCCESS);
    const int64_t took = ossim::Now100ns() - start;
    EXPECT_GE(took, 501 * 10000LL);
    EXPECT_LT(took, 510 * 10000LL);
    EXPECT_EQ(PendingReceives(), held) << "still the host's";
    dp.ReturnHeldReceives();
    dp.HoldReceives(false);
    EXPECT_EQ(PendingReceives(), 0);
    EXPECT_EQ(station->Host().Restart(), NDIS_STATUS_SUCCESS);
}

TEST_F(LifecycleTest, AResetKeepsTheLinkAndItsTraffic) {
    EXPECT_EQ(Pings(1, 2), 2);
    BOOLEAN addressingReset = FALSE;
    EXPECT_EQ(station->Host().Reset(&addressingReset), NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(addressingReset);
    EXPECT_EQ(Pings(10, 3), 3);
}

// The host keeps sending while it pauses, restarts and resets the adapter:
// every frame it hands over comes back exactly once, sent or refused.
TEST_F(LifecycleTest, PauseRestartAndResetWhileTheHostSendsCompleteEveryFrameOnce) {
    sim::SimHost& host = station->Host();
    sim::HostDatapath& dp = host.Datapath();
    const auto bssid = station->ConnectedBssid();
    ASSERT_TRUE(bssid.has_value());
    const sim::air::ApDataConfig peer;
    std::vector<uint8_t> head = {0x08, 0x01, 0, 0};   // ToDS data: BSSID | own | the echo peer
    head.insert(head.end(), bssid->b.begin(), bssid->b.end());
    head.insert(head.end(), A()->Ports[0]->OwnMacAddress, A()->Ports[0]->OwnMacAddress + 6);
    head.insert(head.end(), peer.peer.b.begin(), peer.peer.b.end());
    head.insert(head.end(), {0, 0, 0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5});
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::vector<PNET_BUFFER_LIST> lists;
    ossim::Thread sender("host sends", [&] {
        for (int i = 0; !stop.load(); i++) {
            std::vector<uint8_t> f = head;
            f.resize(head.size() + 60 + (size_t)(i % 1400), (uint8_t)i);
            PNET_BUFFER_LIST l = dp.Queue({f});
            {
                std::lock_guard<std::mutex> g(mu);
                lists.push_back(l);
            }
            dp.Send(0, WDI_PEER_ANY, 0);
            ossim::SleepFor100ns(2000);
        }
    });
    for (int round = 0; round < 5; round++) {
        ossim::SleepFor100ns(20000);
        EXPECT_EQ(host.Pause(), NDIS_STATUS_SUCCESS);
        ossim::SleepFor100ns(20000);
        EXPECT_EQ(host.Restart(), NDIS_STATUS_SUCCESS);
        ossim::SleepFor100ns(20000);
        BOOLEAN addressingReset = FALSE;
        EXPECT_EQ(host.Reset(&addressingReset), NDIS_STATUS_SUCCESS);
    }
    stop = true;
    sender.Join();
    dp.Send(0, WDI_PEER_ANY, 0);   // whatever the host still had queued
    auto allBack = [&] {
        for (PNET_BUFFER_LIST l : lists)
            if (dp.CompletionsOf(l) == 0) return false;
        return true;
    };
    for (int i = 0; i < 500 && !allBack(); i++) ossim::SleepFor100ns(10000);
    ASSERT_GT(lists.size(), 100u);
    size_t sent = 0;
    for (PNET_BUFFER_LIST l : lists) EXPECT_EQ(dp.CompletionsOf(l), 1u);
    for (const auto& c : dp.Completions()) sent += c.listStatus == NDIS_STATUS_SUCCESS ? 1 : 0;
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, dp.Completions().size()) << "some were refused while paused";
    EXPECT_EQ(Pings(100, 2), 2);
}

TEST_F(LifecycleTest, SurpriseRemovalWithTrafficAndAPendingTaskCompletesEverything) {
    EXPECT_EQ(Pings(1, 2), 2);
    sim::SimHost& host = station->Host();
    // A scan the host does not wait for, then the device goes.
    const WDI_TASK_SCAN_PARAMETERS params = sim::SimStation::WildcardScan();
    std::vector<uint8_t> tlvs(4096);
    tlvs.resize(WdiTlvGenerateTaskScan(&params, tlvs.data(), (ULONG)tlvs.size()));
    ASSERT_EQ(host.SendRaw(OID_WDI_TASK_SCAN, tlvs).status, NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(host.TaskOutstanding());
    station->Chip().FaultAllOnes(true);
    host.PnpEvent(NdisDevicePnPEventSurpriseRemoved);
    EXPECT_TRUE(AdapterFlagTest(A(), ADAPTER_FLAG_SURPRISE_REMOVED));
    EXPECT_TRUE(AdapterFlagTest(A(), ADAPTER_FLAG_REMOVED));
    auto done = host.WaitTaskComplete();
    ASSERT_TRUE(done.has_value()) << "the pending scan completed";
    EXPECT_EQ(done->statusCode, NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE);
    // A send after the removal completes at once; the close (the fixture's)
    // leaves nothing in any pool.
    auto late = station->Ping(10, 64, 1000000);
    EXPECT_FALSE(late.answered);
}

}  // namespace
