// A station of the simulated world with its adapter open through the host:
// the fixture the scan and power tests start from.  The adapter is closed
// and unloaded at the end, and nothing may be left in any pool.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "platform/ndis6/Ndis6Adapter.h"
#include "sim/host/SimStation.h"
#include "sim/world/SimWorld.h"
#include "support/verifier.h"

namespace kqtest {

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
            NDIS_STATUS closed = NDIS_STATUS_FAILURE;
            EXPECT_EQ(station->Close(&closed), 0) << "pool blocks left at unload";
            station.reset();
        }
        MachineTest::TearDown();
    }
    PADAPTER_BLOCK A() { return (PADAPTER_BLOCK)station->Host().AdapterContext(); }

    sim::World world;
    std::unique_ptr<sim::SimStation> station;
};

}  // namespace kqtest
