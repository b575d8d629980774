// The bring-up fixture: the simulated host with the chip model in its slot,
// loaded and with an adapter allocated, and the checks of what an open, a
// failed open and a close leave behind.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hal/chip/Kq5210Chip.h"
#include "ossim/config.h"
#include "ossim/control.h"
#include "ossim/device.h"
#include "ossim/firmware.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonHifPci.h"
#include "platform/wdi/Wdi.h"
#include "platform/wdi/WdiBringUp.h"
#include "platform/wdi/WdiCapabilities.h"
#include "sim/chip/Kq5210Model.h"
#include "sim/host/SimHost.h"
#include "support/verifier.h"

namespace kqtest {

class BringUpFixture : public MachineTest {
public:
    void Start(const ossim::SlotResources& res = ossim::SlotResources()) {
        ossim::SetNdisVersion(0x0006001E);
        chip = std::make_unique<sim::Kq5210>(res);
        host = std::make_unique<sim::SimHost>();
        host->AttachDevice(chip->Slot());
        ASSERT_EQ(host->Load(), STATUS_SUCCESS);
        ASSERT_EQ(host->Allocate(), NDIS_STATUS_SUCCESS);
    }
    // The chip's firmware sync value (3 running), read by IsFirmwareRunning.
    void SetFwSync(uint32_t value) {
        ULONG off = 0;
        if (NdisCommonHifPciTranslateAddress(KQ5210_REG_FW_SYNC, &off)) chip->Poke(off, value << 1);
        else chip->PokeChip(KQ5210_REG_FW_SYNC, value << 1);
    }
    void TearDown() override {
        host.reset();
        chip.reset();
        MachineTest::TearDown();
    }
    PADAPTER_BLOCK Adapter() { return (PADAPTER_BLOCK)host->AdapterContext(); }
    std::vector<int> Log() {
        PBRINGUP_CONTEXT c = &Adapter()->BringUp;
        return std::vector<int>(c->StepLog, c->StepLog + std::min<ULONG>(c->StepCount, BRINGUP_STEP_LOG_SIZE));
    }
    static bool ProgressClear(const BRINGUP_PROGRESS& p) {
        BRINGUP_PROGRESS zero{};
        return std::memcmp(&p, &zero, sizeof(p)) == 0;
    }
    void SetChipReg(uint32_t chipAddress, uint32_t value) {
        ULONG off = 0;
        if (NdisCommonHifPciTranslateAddress(chipAddress, &off)) chip->Poke(off, value);
        else chip->PokeChip(chipAddress, value);
    }
    // Tags holding more blocks than in `base` (the capability lists aside),
    // as "TAG:n ..."; empty when none.
    static std::string HeldBeyond(const std::vector<ossim::TagUsage>& base) {
        std::string held;
        for (const ossim::TagUsage& u : ossim::PoolOutstanding()) {
            if (u.tag == KQ_TAG_CAPABILITY_LIST || u.tag == KQ_TAG_WDI_PARAM) continue;
            int64_t before = 0;
            for (const ossim::TagUsage& b : base) {
                if (b.tag == u.tag) before = b.blocks;
            }
            if (u.blocks != before) held += ossim::TagName(u.tag) + ":" + std::to_string(u.blocks - before) + " ";
        }
        return held;
    }
    // What a failed open must leave: the teardown has run (nothing held, no
    // interrupt, no ports, no threads) and only the adapter block's own
    // memory (and the capability lists, which free-adapter owns) is still
    // allocated beyond `base`, taken after the allocate.
    void ExpectNothingHeld(const std::vector<ossim::TagUsage>& base) {
        PADAPTER_BLOCK a = Adapter();
        EXPECT_EQ(host->OpenCompleteCalls(), 0);
        EXPECT_TRUE(ProgressClear(a->BringUp.Progress));
        EXPECT_FALSE(ossim::InterruptRegistered(chip->Slot()));
        EXPECT_EQ(a->Ports[0], nullptr);
        EXPECT_EQ(a->NumberOfPorts, 0u);
        EXPECT_EQ(a->FwCmdThread.ThreadObject, nullptr);
        EXPECT_EQ(a->MlmeThread.ThreadObject, nullptr);
        EXPECT_EQ(ossim::DmaOutstanding(chip->Slot()), 0u);
        EXPECT_EQ(ossim::ConfigOpenHandles(), 0);
        EXPECT_EQ(ossim::FilesOpen(), 0);
        EXPECT_EQ(HeldBeyond(base), "");
    }
    // Close, free and unload; nothing may be left in any pool tag.
    void CloseFreeUnload() {
        EXPECT_EQ(host->Close(), NDIS_STATUS_SUCCESS);
        EXPECT_TRUE(ProgressClear(Adapter()->BringUp.Progress));
        host->Free();
        EXPECT_EQ(ossim::PoolOutstandingBlocks(), 0) << "blocks left after free-adapter";
        EXPECT_EQ(host->Unload(), 0);
        EXPECT_EQ(ossim::DmaOutstanding(chip->Slot()), 0u);
    }

    std::unique_ptr<sim::Kq5210> chip;
    std::unique_ptr<sim::SimHost> host;
};

}  // namespace kqtest
