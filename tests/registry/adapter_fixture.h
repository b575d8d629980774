// A bare adapter block for the registry, port and TLV tests: zeroed, with an
// NDIS-6 layer block and a configuration store of its own.
#pragma once

#include <cstdlib>
#include <cstring>

#include "ossim/config.h"
#include "ossim/control.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "support/verifier.h"

namespace kqtest {

class AdapterTest : public MachineTest {
protected:
    void SetUp() override {
        ossim::ConfigResetAll();
        adapter_ = (PADAPTER_BLOCK)std::calloc(1, sizeof(ADAPTER_BLOCK));
        layer_ = (PNDIS6_LAYER_BLOCK)std::calloc(1, sizeof(NDIS6_LAYER_BLOCK));
        adapter_->Ndis6Layer = layer_;
        layer_->NdisVersion = NDIS_VERSION_6_30;
        // Any unique value serves as the miniport handle that keys the store.
        adapter_->MiniportAdapterHandle = (NDIS_HANDLE)(&handleTag_);
    }
    void TearDown() override {
        EXPECT_EQ(ossim::ConfigOpenHandles(), 0) << "configuration handle left open";
        EXPECT_EQ(ossim::RegistryOpenHandles(), 0) << "registry key handle left open";
        std::free(layer_);
        std::free(adapter_);
        ossim::ConfigResetAll();
        MachineTest::TearDown();
    }
    NDIS_HANDLE Handle() const { return adapter_->MiniportAdapterHandle; }

    PADAPTER_BLOCK adapter_ = nullptr;
    PNDIS6_LAYER_BLOCK layer_ = nullptr;
    int handleTag_ = 0;
};

}  // namespace kqtest
