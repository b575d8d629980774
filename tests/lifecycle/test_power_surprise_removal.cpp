// Surprise removal in the middle of a power transition, at points spread
// over every register access the transition makes: the chip reads all ones
// from that access on, the transition ends (with success or its failure),
// the host's removal event follows, and then every queued host frame has
// completed exactly once, a pending task has completed, and the close
// leaves nothing allocated.  Both the control thread's power command and
// the host's power property, D3 and back to D0, with and without
// wake-on-WLAN armed.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Common/InternalCmd.h"
#include "os/wdi_scan.h"
#include "ossim/control.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "sim/air/ApData.h"
#include "sim/chip/Kq5210Scan.h"
#include "sim/host/HostPower.h"
#include "support/station_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kD0 = 1, kD3 = 4;
constexpr INTERNAL_CMD_ID kPowerCommand = 0x10000018u;

enum class Path { Command, Property, PropertyArmed };

struct Transition {
    const char* what;
    Path path;
    uint32_t state;
};

class PowerRemovalTest : public kqtest::StationTest {
protected:
    void Connect() {
        OpenStation(sim::DefaultWorld());
        auto out = ScanAndConnect("guest-5g");
        bssid = WorldAp("guest-5g").bssid;
        ASSERT_TRUE(out.completion.has_value());
        ASSERT_EQ(out.headerStatus, NDIS_STATUS_SUCCESS);
    }
    // Runs one transition to its end (the command has no completion but its
    // trace line).
    void Run(Path path, uint32_t state) {
        if (path == Path::Command) {
            ossim::SetTraceLevel(0xFFFFFFFFu, TRACE_LEVEL_INFORMATION);
            ossim::ClearTrace();
            ASSERT_EQ(KQEnqueueInternalCmd(A(), A()->Ports[0], kPowerCommand, &state, sizeof(state)),
                      STATUS_SUCCESS);
            const std::string done = std::string(state == kD0 ? "D0" : "D3") + " through port 0";
            bool seen = false;
            for (int i = 0; i < 20000 && !seen; i++) {
                seen = ossim::TraceContains(done) || ossim::TraceContains("power by port failed");
                if (!seen) ossim::SleepFor100ns(10'000);
            }
            ASSERT_TRUE(seen) << "the power command never ended";
            return;
        }
        if (state == kD3 && path == Path::PropertyArmed) {
            sim::WakeEvents ev;
            ev.flags = 0x2;   // wake on a lost link: the chip stays alive
            (void)sim::SetPowerState(station->Host(), kD3, ev);
        } else {
            (void)sim::SetPowerState(station->Host(), state);
        }
    }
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
            Bytes echo = sim::air::ApData::EchoRequest({192, 168, 77, 20}, peer.peerIp, 0x4B51, seq, Bytes(300, 2));
            f.insert(f.end(), echo.begin(), echo.end());
            lists.push_back(dp.Queue({f}));
        }
        dp.Send(0, WDI_PEER_ANY, 0);
        return lists;
    }
    // One run: connected, the transition's prerequisite done, frames queued
    // and (for the command) a scan task outstanding; the removal armed after
    // `accesses` register accesses (none: -1, the clean run); the
    // accesses the transition made.
    uint64_t OneRun(const Transition& t, int64_t accesses) {
        Connect();
        if (HasFatalFailure()) return 0;
        if (t.state == kD0) {
            Run(t.path, kD3);
            if (HasFatalFailure()) return 0;
        }
        std::vector<PNET_BUFFER_LIST> lists;
        if (t.state == kD3) lists = QueueFrames(6);
        bool task = false;
        if (t.path == Path::Command && t.state == kD3) {
            const WDI_TASK_SCAN_PARAMETERS params = sim::SimStation::WildcardScan();
            Bytes tlvs(4096);
            tlvs.resize(WdiTlvGenerateTaskScan(&params, tlvs.data(), (ULONG)tlvs.size()));
            const uint64_t scans = station->Firmware().GetCounters().scanCommands;
            task = station->Host().SendRaw(OID_WDI_TASK_SCAN, tlvs).status == NDIS_STATUS_SUCCESS;
            // The transition starts once the scan runs in the firmware (the
            // scan request's own start reads the control machine's state
            // outside the machine gate).
            for (int i = 0; i < 200 && station->Firmware().GetCounters().scanCommands == scans; i++) {
                ossim::SleepFor100ns(10'000);
            }
        }
        const uint64_t before = station->Chip().MmioAccesses();
        if (accesses >= 0) station->Chip().FaultRemoveAfterAccesses((uint64_t)accesses);
        Run(t.path, t.state);
        if (HasFatalFailure()) return 0;
        const uint64_t made = station->Chip().MmioAccesses() - before;
        station->Chip().FaultAllOnes(true);
        station->Host().PnpEvent(NdisDevicePnPEventSurpriseRemoved);
        if (task) {
            EXPECT_TRUE(station->Host().WaitTaskComplete().has_value()) << "the pending scan completed";
        }
        auto& dp = station->Host().Datapath();
        for (int i = 0; i < 300; i++) {
            if (std::all_of(lists.begin(), lists.end(), [&](PNET_BUFFER_LIST l) { return dp.CompletionsOf(l) != 0; }))
                break;
            ossim::SleepFor100ns(10'000);
        }
        for (size_t i = 0; i < lists.size(); i++) EXPECT_EQ(dp.CompletionsOf(lists[i]), 1u) << "frame " << i;
        // Nothing left before the close takes back what is still held.
        dp.ReturnHeldReceives();
        kqtest::ExpectDriverPoolsIdle(A(), 2000, false);   // the removed chip keeps its DMA buffers
        EXPECT_EQ(station->Close(), 0) << "pool blocks left at unload";
        station.reset();
        return made;
    }

    sim::air::MacAddress bssid{};
};

TEST_F(PowerRemovalTest, RemovalAtPointsOfEveryTransitionLeavesNothingBehind) {
    const Transition transitions[] = {
        {"power command to D3", Path::Command, kD3},
        {"power command back to D0", Path::Command, kD0},
        {"power property to D3", Path::Property, kD3},
        {"power property back to D0", Path::Property, kD0},
        {"power property to D3 with wake armed", Path::PropertyArmed, kD3},
        {"power property back to D0 from a wake-armed sleep", Path::PropertyArmed, kD0},
    };
    for (const Transition& t : transitions) {
        SCOPED_TRACE(t.what);
        const uint64_t clean = OneRun(t, -1);
        if (HasFatalFailure()) return;
        ASSERT_GT(clean, 0u);
        // The first accesses one by one, then points spread to the end.
        std::vector<int64_t> points = {0, 1, 2, 3};
        for (int i = 1; i <= 8; i++) points.push_back((int64_t)(clean * (uint64_t)i / 9));
        points.push_back((int64_t)clean - 1);
        std::sort(points.begin(), points.end());
        points.erase(std::unique(points.begin(), points.end()), points.end());
        for (int64_t at : points) {
            SCOPED_TRACE("removed after access " + std::to_string(at) + " of " + std::to_string(clean));
            (void)OneRun(t, at);
            if (HasFatalFailure()) return;
        }
    }
}

// The bring-up's own steps with the device gone at points over its register
// accesses: the open succeeds or fails with a status, a removal event and a
// close follow an open that succeeded, and the unload leaves nothing.
TEST_F(PowerRemovalTest, RemovalAtPointsOfTheBringUpLeavesNothingBehind) {
    uint64_t clean = 0;
    {
        sim::SimStation s(sim::DefaultWorld());
        const uint64_t before = s.Chip().MmioAccesses();
        ASSERT_EQ(s.Open(), NDIS_STATUS_SUCCESS);
        clean = s.Chip().MmioAccesses() - before;
        EXPECT_EQ(s.Close(), 0);
    }
    ASSERT_GT(clean, 0u);
    std::vector<uint64_t> points = {0, 1, 2, 3};
    for (uint64_t i = 1; i <= 12; i++) points.push_back(clean * i / 13);
    points.push_back(clean - 1);
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    for (uint64_t at : points) {
        SCOPED_TRACE("removed after access " + std::to_string(at) + " of " + std::to_string(clean));
        sim::SimStation s(sim::DefaultWorld());
        s.Chip().FaultRemoveAfterAccesses(at);
        const NDIS_STATUS opened = s.Open();
        if (opened == NDIS_STATUS_SUCCESS) {
            s.Chip().FaultAllOnes(true);
            s.Host().PnpEvent(NdisDevicePnPEventSurpriseRemoved);
            s.Host().Datapath().ReturnHeldReceives();
            kqtest::ExpectDriverPoolsIdle((PADAPTER_BLOCK)s.Host().AdapterContext(), 2000, false);
        }
        EXPECT_EQ(s.Close(), 0) << "pool blocks left at unload (open 0x" << std::hex << opened << ")";
    }
}

}  // namespace
