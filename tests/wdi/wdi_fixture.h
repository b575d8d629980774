// A host with a loaded driver and an open adapter.  Open currently runs the
// least of the bring-up (port 0 only); when the full bring-up lands this
// fixture stays as it is and opens through it.
#pragma once

#include <gtest/gtest.h>

#include "platform/ndis6/Ndis6Adapter.h"
#include "sim/host/SimHost.h"
#include "support/verifier.h"

namespace kqtest {

constexpr int64_t kSecond = 10000000;

class WdiHostTest : public MachineTest {
protected:
    void SetUp() override {
        ossim::SetNdisVersion(0x0006001E);
        ASSERT_EQ(host.Load(), STATUS_SUCCESS);
        ASSERT_EQ(host.Allocate(), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(host.Open(), NDIS_STATUS_SUCCESS);
        opened = true;
    }
    void TearDown() override {
        if (opened) {
            EXPECT_EQ(host.Close(), NDIS_STATUS_SUCCESS);
            host.Free();
            EXPECT_EQ(host.Unload(), 0) << "pool blocks left at unload";
        }
        MachineTest::TearDown();
    }
    PADAPTER_BLOCK Adapter() { return (PADAPTER_BLOCK)host.AdapterContext(); }

    sim::SimHost host;
    bool opened = false;
};

}  // namespace kqtest
