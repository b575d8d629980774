// A station of the simulated world with its adapter open through the host:
// the fixture the scan and power tests start from.  The adapter is closed
// and unloaded at the end, and nothing may be left in any pool.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "Common/mlme/Mlme.h"
#include "ossim/control.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "sim/air/ApConfig.h"
#include "sim/host/SimStation.h"
#include "sim/world/SimWorld.h"
#include "support/idle_pools.h"
#include "support/verifier.h"

namespace kqtest {

// Held while a test reads or sets the machines' port state from its own
// thread: the driver's machine gate, so no machine action runs meanwhile.
class MachineGate {
public:
    explicit MachineGate(PADAPTER_BLOCK a) : a_(a), held_(MlmeActionEnter(a)) {}
    ~MachineGate() {
        if (held_) MlmeActionLeave(a_);
    }
    MachineGate(const MachineGate&) = delete;
    MachineGate& operator=(const MachineGate&) = delete;

private:
    PADAPTER_BLOCK a_;
    bool held_;
};

// Waits on the virtual clock (up to `ms` milliseconds) for `done`, checked
// under the machine gate of `a`.
template <typename F>
bool WaitGated(PADAPTER_BLOCK a, F done, int ms = 2000) {
    for (int i = 0; i < ms; i++) {
        {
            MachineGate g(a);
            if (done()) return true;
        }
        ossim::SleepFor100ns(10000);
    }
    return false;
}

// An open access point of `ssid` named `name`, BSSID 02:4b:51:00:`group`:`last`,
// on `channel`, `x` metres along the axis the station stands on.
inline sim::air::ApConfig OpenAp(const char* name, const char* ssid, uint8_t group, uint8_t last,
                                 sim::air::Channel channel, double x) {
    sim::air::ApConfig a;
    a.name = name;
    a.ssid = sim::air::ToBytes(ssid);
    a.bssid = sim::air::MacAddress{{0x02, 0x4b, 0x51, 0x00, group, last}};
    a.channel = channel;
    a.position = {x, 0, 0};
    return a;
}

class StationTest : public MachineTest {
protected:
    // Places a station in `w` and opens its adapter.
    void OpenStation(sim::World w) {
        world = std::move(w);
        station = std::make_unique<sim::SimStation>(world);
        ASSERT_EQ(station->Open(), NDIS_STATUS_SUCCESS);
    }
    void TearDown() override {
        if (station) {
            if (station->IsOpen()) {
                station->Host().Datapath().ReturnHeldReceives();
                // A removed chip never returns the DMA buffers of frames it
                // held at the removal: the close gives those back.
                ExpectDriverPoolsIdle(A(), 2000, !AdapterFlagTest(A(), ADAPTER_FLAG_SURPRISE_REMOVED));
            }
            NDIS_STATUS closed = NDIS_STATUS_FAILURE;
            EXPECT_EQ(station->Close(&closed), 0) << "pool blocks left at unload";
            station.reset();
        }
        MachineTest::TearDown();
    }
    PADAPTER_BLOCK A() { return (PADAPTER_BLOCK)station->Host().AdapterContext(); }
    // The world's access point `name` (a failure and the first one when absent).
    const sim::air::ApConfig& WorldAp(const std::string& name) {
        for (const auto& ap : world.accessPoints)
            if (ap.name == name) return ap;
        ADD_FAILURE() << "no access point " << name;
        return world.accessPoints.front();
    }
    // Scans, then connects to the open network of the world's access point
    // `name` as the host does.
    sim::SimStation::TaskOutcome ScanAndConnect(const std::string& name) {
        EXPECT_TRUE(station->Scan(sim::SimStation::WildcardScan()).completion.has_value());
        const auto& ap = WorldAp(name);
        return station->Connect(sim::SingleBssRequest(ap.ssid, ap.bssid, ap.channel.number));
    }

    sim::World world;
    std::unique_ptr<sim::SimStation> station;
};

}  // namespace kqtest
