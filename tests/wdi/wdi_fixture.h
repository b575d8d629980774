// A host with a loaded driver and an adapter opened on the simulated chip.
#pragma once

#include <gtest/gtest.h>

#include "platform/ndis6/Ndis6Adapter.h"
#include <memory>

#include "sim/chip/Kq5210Model.h"
#include "sim/host/SimHost.h"
#include "support/idle_pools.h"
#include "support/verifier.h"

namespace kqtest {

constexpr int64_t kSecond = 10000000;

class WdiHostTest : public MachineTest {
protected:
    void SetUp() override {
        ossim::SetNdisVersion(0x0006001E);
        host.AttachDevice(chip->Slot());
        ASSERT_EQ(host.Load(), STATUS_SUCCESS);
        ASSERT_EQ(host.Allocate(), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(host.Open(), NDIS_STATUS_SUCCESS);
        opened = true;
        // The open's own indication (the radio status) belongs to the open;
        // each test counts the indications its requests raise.
        host.ClearIndications();
    }
    void TearDown() override {
        if (opened) {
            if (host.Datapath().Ready()) host.Datapath().ReturnHeldReceives();
            ExpectDriverPoolsIdle(Adapter());
            EXPECT_EQ(host.Close(), NDIS_STATUS_SUCCESS);
            host.Free();
            EXPECT_EQ(host.Unload(), 0) << "pool blocks left at unload";
        }
        MachineTest::TearDown();
    }
    PADAPTER_BLOCK Adapter() { return (PADAPTER_BLOCK)host.AdapterContext(); }

    std::unique_ptr<sim::Kq5210> chip = std::make_unique<sim::Kq5210>();
    sim::SimHost host;
    bool opened = false;
};

}  // namespace kqtest
