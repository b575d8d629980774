// Power by port end to end: the control thread's power command (D3 and back
// without wake-on-WLAN) and the host's power property without wake events.
// Going down, the access point hears the station leave and the host's queued
// frames complete once; coming back, the firmware is downloaded again, the
// machines and the heartbeat run, and the network left at D3 is offered to
// the host's next BSS-list query once its beacon is heard.  A D2 request
// only records the state.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Common/InternalCmd.h"
#include "ossim/control.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonHifPci.h"
#include "sim/chip/Kq5210Download.h"
#include "sim/host/HostPower.h"
#include "sim/world/SimWorld.h"
#include "support/station_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kD0 = 1, kD2 = 3, kD3 = 4;
constexpr INTERNAL_CMD_ID kPowerCommand = 0x10000018u;

class PowerByPortTest : public kqtest::StationTest {
protected:
    // The access point beacons every 20 TU, so one is heard within the 50 ms
    // the resume waits for it.
    static sim::World PowerWorld() {
        sim::World w = sim::DefaultWorld();
        for (auto& ap : w.accessPoints)
            if (ap.name == "guest-5g") ap.beaconIntervalTu = 20;
        return w;
    }
    void Connect() {
        OpenStation(PowerWorld());
        auto out = ScanAndConnect("guest-5g");
        bssid = WorldAp("guest-5g").bssid;
        ASSERT_TRUE(out.completion.has_value());
        ASSERT_EQ(out.headerStatus, NDIS_STATUS_SUCCESS);
        ASSERT_EQ(Ap()->AssociatedCount(), 1u);
    }
    sim::air::AccessPoint* Ap() { return station->Air().Find("guest-5g"); }
    ULONG DeviceState() { return (ULONG)ReadNoFence((const volatile LONG*)&A()->HifPci->DevicePowerState); }
    // Queues the power command for the control thread and waits for its
    // trace line (the command has no other completion).
    void RunPowerCommand(uint32_t state) {
        ossim::SetTraceLevel(0xFFFFFFFFu, TRACE_LEVEL_INFORMATION);
        ossim::ClearTrace();
        ASSERT_EQ(KQEnqueueInternalCmd(A(), A()->Ports[0], kPowerCommand, &state, sizeof(state)), STATUS_SUCCESS);
        const std::string done = std::string(state == kD0 ? "D0" : "D3") + " through port 0";
        bool seen = false;
        for (int i = 0; i < 2000 && !(seen = ossim::TraceContains(done)); i++) ossim::SleepFor100ns(10'000);
        ASSERT_TRUE(seen) << done;
    }
    // Host frames to the echo peer, queued and sent.
    std::vector<PNET_BUFFER_LIST> QueueFrames(int n) {
        auto& dp = station->Host().Datapath();
        sim::air::MacAddress own = station->Firmware().OwnAddress();
        sim::air::ApDataConfig peer;
        std::vector<PNET_BUFFER_LIST> lists;
        for (uint16_t seq = 1; seq <= n; seq++) {
            Bytes f = {0x08, 0x01, 0, 0};
            f.insert(f.end(), bssid.b.begin(), bssid.b.end());
            f.insert(f.end(), own.b.begin(), own.b.end());
            f.insert(f.end(), peer.peer.b.begin(), peer.peer.b.end());
            f.insert(f.end(), {0, 0});
            Bytes echo = sim::air::ApData::EchoRequest({192, 168, 77, 20}, peer.peerIp, 0x4B51, seq, Bytes(200, 1));
            f.insert(f.end(), echo.begin(), echo.end());
            lists.push_back(dp.Queue({f}));
        }
        dp.Send(0, WDI_PEER_ANY, 0);
        return lists;
    }
    void ExpectEachCompletedOnce(const std::vector<PNET_BUFFER_LIST>& lists) {
        auto& dp = station->Host().Datapath();
        for (int i = 0; i < 200; i++) {
            if (std::all_of(lists.begin(), lists.end(), [&](PNET_BUFFER_LIST l) { return dp.CompletionsOf(l) != 0; }))
                break;
            ossim::SleepFor100ns(10'000);
        }
        ossim::SleepFor100ns(1'000'000);
        for (size_t i = 0; i < lists.size(); i++) EXPECT_EQ(dp.CompletionsOf(lists[i]), 1u) << "frame " << i;
    }
    // The BSS list the host's query gets.
    std::vector<sim::air::MacAddress> BssList() {
        std::vector<sim::air::MacAddress> out;
        for (const auto& r : station->QueryBssList()) out.push_back(r.bssid);
        return out;
    }

    sim::air::MacAddress bssid{};
};

TEST_F(PowerByPortTest, ThePowerCommandLeavesTheNetworkAndTheResumeOffersItAgain) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    auto lists = QueueFrames(16);
    size_t chunks = station->Chip().Firmware().ChunksReceived();
    ASSERT_NO_FATAL_FAILURE(RunPowerCommand(kD3));
    EXPECT_EQ(DeviceState(), kD3);
    EXPECT_TRUE(AdapterFlagTest(A(), ADAPTER_FLAG_LOW_POWER));
    // The access point heard the station leave; the host's frames all ended.
    for (int i = 0; i < 100 && Ap()->AssociatedCount() != 0; i++) ossim::SleepFor100ns(10'000);
    EXPECT_EQ(Ap()->AssociatedCount(), 0u);
    ExpectEachCompletedOnce(lists);
    {
        kqtest::MachineGate g(A());
        EXPECT_EQ(A()->Ports[0]->SavedNetwork.Saved, 1u);
        EXPECT_EQ(std::memcmp(A()->Ports[0]->SavedNetwork.Entry.Bssid, bssid.b.data(), 6), 0);
    }

    ASSERT_NO_FATAL_FAILURE(RunPowerCommand(kD0));
    EXPECT_EQ(DeviceState(), kD0);
    EXPECT_FALSE(AdapterFlagTest(A(), ADAPTER_FLAG_LOW_POWER));
    EXPECT_GT(station->Chip().Firmware().ChunksReceived(), chunks) << "the firmware was downloaded again";
    // Exactly the network left at D3 is offered.
    EXPECT_EQ(BssList(), (std::vector<sim::air::MacAddress>{bssid}));
    // The adapter works again: a scan finds the world's networks.
    auto scan = station->Scan(sim::SimStation::WildcardScan());
    ASSERT_TRUE(scan.completion.has_value());
    EXPECT_EQ(scan.completion->header.Status, NDIS_STATUS_SUCCESS);
    EXPECT_GT(BssList().size(), 1u);
}

TEST_F(PowerByPortTest, ANetworkNotHeardAgainIsNotOffered) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    ASSERT_NO_FATAL_FAILURE(RunPowerCommand(kD3));
    Ap()->GoOffAir();
    ASSERT_NO_FATAL_FAILURE(RunPowerCommand(kD0));
    EXPECT_TRUE(BssList().empty());
}

TEST_F(PowerByPortTest, AD2RequestOnlyRecordsTheState) {
    for (bool property : {false, true}) {
        SCOPED_TRACE(property ? "power property" : "power command");
        ASSERT_NO_FATAL_FAILURE(Connect());
        if (property) {
            ASSERT_EQ(sim::SetPowerState(station->Host(), kD2).status, NDIS_STATUS_SUCCESS);
        } else {
            uint32_t state = kD2;
            ASSERT_EQ(KQEnqueueInternalCmd(A(), A()->Ports[0], kPowerCommand, &state, sizeof(state)), STATUS_SUCCESS);
            for (int i = 0; i < 200 && DeviceState() != kD2; i++) ossim::SleepFor100ns(10'000);
        }
        EXPECT_EQ(DeviceState(), kD2);
        EXPECT_FALSE(AdapterFlagTest(A(), ADAPTER_FLAG_LOW_POWER | ADAPTER_FLAG_REGISTERS_OFF));
        EXPECT_EQ(Ap()->AssociatedCount(), 1u);
        EXPECT_TRUE(station->Ping(1, 64).answered);
        EXPECT_EQ(station->Close(), 0);
        station.reset();
    }
}

// Through the host's property without wake events: the station leaves its
// network and the firmware is suspended; back in D0 the adapter scans again.
// (The receive path stays held until the host's resume step, so no beacon
// can make the saved network seen during the resume itself.)  A radio that
// was off before the sleep is off after it.
TEST_F(PowerByPortTest, ThePropertyWithoutWakeEventsLeavesTheNetworkAndKeepsTheRadioOff) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    auto lists = QueueFrames(8);
    ASSERT_EQ(sim::SetPowerState(station->Host(), kD3).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Ap()->AssociatedCount(), 0u);
    ExpectEachCompletedOnce(lists);
    ASSERT_EQ(sim::SetPowerState(station->Host(), kD0).status, NDIS_STATUS_SUCCESS);
    auto scan = station->Scan(sim::SimStation::WildcardScan());
    ASSERT_TRUE(scan.completion.has_value());
    EXPECT_EQ(scan.completion->header.Status, NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(BssList().empty());

    AdapterFlagSet(A(), ADAPTER_FLAG_RADIO_OFF);
    ASSERT_EQ(sim::SetPowerState(station->Host(), kD3).status, NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(AdapterFlagTest(A(), ADAPTER_FLAG_RADIO_OFF));
    ASSERT_EQ(sim::SetPowerState(station->Host(), kD0).status, NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(AdapterFlagTest(A(), ADAPTER_FLAG_RADIO_OFF));
    AdapterFlagClear(A(), ADAPTER_FLAG_RADIO_OFF);
}

}  // namespace
