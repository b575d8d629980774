// The open through the simulated host downloads the firmware the build wrote
// into the chip model, and the chip's capability answer reaches the adapter;
// the chip's download faults fail the open at the firmware step with
// nothing left behind.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "Common/FwCmd.h"
#include "Common/FwEvent.h"
#include "hal/chip/Kq5210Chip.h"
#include "ossim/control.h"
#include "ossim/device.h"
#include "ossim/firmware.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonHifPci.h"
#include "platform/wdi/WdiBringUp.h"
#include "sim/chip/Kq5210Download.h"
#include "sim/chip/Kq5210Model.h"
#include "sim/fwimage/FwImage.h"
#include "sim/host/SimHost.h"
#include "support/verifier.h"

namespace {

class BringUpFirmwareTest : public kqtest::MachineTest {
protected:
    void SetUp() override {
        ossim::SetNdisVersion(0x0006001E);
        chip = std::make_unique<sim::Kq5210>();
        host = std::make_unique<sim::SimHost>();
        host->AttachDevice(chip->Slot());
        ASSERT_EQ(host->Load(), STATUS_SUCCESS);
        ASSERT_EQ(host->Allocate(), NDIS_STATUS_SUCCESS);
    }
    void TearDown() override {
        if (chip != nullptr && chip->HasFirmware()) {
            for (auto& f : chip->Firmware().UnfiredFaults()) ADD_FAILURE() << "fault never fired: " << f;
        }
        host.reset();
        chip.reset();
        MachineTest::TearDown();
    }
    PADAPTER_BLOCK Adapter() { return (PADAPTER_BLOCK)host->AdapterContext(); }
    void SetChipReg(uint32_t chipAddress, uint32_t value) {
        ULONG off = 0;
        if (NdisCommonHifPciTranslateAddress(chipAddress, &off)) chip->Poke(off, value);
        else chip->PokeChip(chipAddress, value);
    }
    void CloseFreeUnload() {
        host->Close();
        BRINGUP_PROGRESS zero{};
        EXPECT_EQ(std::memcmp(&Adapter()->BringUp.Progress, &zero, sizeof(zero)), 0);
        host->Free();
        EXPECT_EQ(host->Unload(), 0);
        EXPECT_EQ(ossim::FilesOpen(), 0);
        EXPECT_EQ(ossim::FilesMapped(), 0);
        EXPECT_EQ(ossim::DmaOutstanding(chip->Slot()), 0u);
    }
    std::unique_ptr<sim::Kq5210> chip;
    std::unique_ptr<sim::SimHost> host;
};

TEST_F(BringUpFirmwareTest, OpenDownloadsTheImagesAndTheCapabilityFillsTheAdapter) {
    EXPECT_EQ(ossim::FirmwareFolder(), sim::fwimage::BuildFirmwareFolder());
    ASSERT_EQ(host->Open(), NDIS_STATUS_SUCCESS);
    sim::Kq5210Download& fw = chip->Firmware();
    EXPECT_TRUE(fw.PatchApplied());
    EXPECT_TRUE(fw.Started());
    auto regions = sim::fwimage::DefaultRamRegions();
    for (const auto& r : regions) {
        if (r.features & sim::fwimage::kFeatureSkip) continue;
        EXPECT_EQ(fw.MemoryAt(r.loadAddress, r.data.size()), r.data) << std::hex << r.loadAddress;
    }
    PADAPTER_BLOCK a = Adapter();
    EXPECT_EQ(a->Chip.ChipId, 0x5210);
    EXPECT_TRUE(IsFirmwareRunning(a));
    EXPECT_EQ(a->FwCmd.FirmwareMode, FW_CMD_MODE_NORMAL);
    EXPECT_EQ(a->BringUp.Progress.FwDownloaded, 1);
    EXPECT_EQ(a->BringUp.FirmwareReady, 1u);
    // The capability record and the permanent address are the chip's answer.
    EXPECT_EQ(a->FwEvent.TagCap0Received, 1);
    EXPECT_EQ(a->FwEvent.TagCap0[0], 1);
    EXPECT_EQ(a->FwEvent.TagCap0[6], 3);
    EXPECT_EQ(std::vector<uint8_t>(a->FwEvent.PermanentAddress, a->FwEvent.PermanentAddress + 6), fw.MacAddress());
    size_t firstChunks = fw.ChunksReceived();
    EXPECT_EQ(a->Chip.LastDownloadChunks, firstChunks);

    // With the default erase mode the close only resets the DMA and the
    // firmware keeps running; the next open erases it first (the chip sees
    // the power-off), finds the patch still applied and sends only the RAM
    // code again.
    EXPECT_EQ(host->Close(), NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(fw.Started());
    host->Free();
    ASSERT_EQ(host->Allocate(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(host->Open(), NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(fw.Started());
    size_t secondChunks = fw.ChunksReceived() - firstChunks;
    EXPECT_GT(secondChunks, 0u);
    EXPECT_LT(secondChunks, firstChunks);
    CloseFreeUnload();
}

// The chip's download faults, armed through the host's chip before the open.
TEST_F(BringUpFirmwareTest, ChipDownloadFaults) {
    struct Row {
        const char* name;
        int (*arm)(sim::Kq5210Download&);
        bool opens;
    };
    const Row rows[] = {
        // Fifty asks go unanswered, then the download goes on and works.
        {"semaphore stuck", [](sim::Kq5210Download& d) { return d.FaultSemaphoreStuck(); }, true},
        {"never running", [](sim::Kq5210Download& d) { return d.FaultNeverRunning(); }, false},
        {"corrupted chunk", [](sim::Kq5210Download& d) { return d.FaultCorruptChunk(4); }, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        if (chip == nullptr) SetUp();
        int fault = r.arm(chip->Firmware());
        NDIS_STATUS status = host->Open();
        EXPECT_GE(chip->Firmware().FaultFired(fault), 1);
        PADAPTER_BLOCK a = Adapter();
        if (r.opens) {
            EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
            EXPECT_TRUE(chip->Firmware().Started());
        } else {
            EXPECT_NE(status, NDIS_STATUS_SUCCESS);
            EXPECT_EQ(a->BringUp.FailedStep, BRINGUP_STEP_FIRMWARE);
            EXPECT_EQ(host->OpenCompleteCalls(), 0);
            EXPECT_FALSE(chip->Firmware().Started());
        }
        CloseFreeUnload();
        host.reset();
        chip.reset();
    }
}

TEST_F(BringUpFirmwareTest, MissingRamCodeFailsTheOpenWithEveryFileClosed) {
    ossim::FailFileOpen(sim::fwimage::kRamCode, 1);
    EXPECT_NE(host->Open(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Adapter()->BringUp.FailedStep, BRINGUP_STEP_FIRMWARE);
    EXPECT_TRUE(chip->Firmware().PatchApplied());
    EXPECT_FALSE(chip->Firmware().Started());
    CloseFreeUnload();
}

TEST_F(BringUpFirmwareTest, AllOnesChipIdFailsHardwareControlAsNotConnected) {
    SetChipReg(KQ5210_REG_CHIP_ID, 0xFFFFFFFFu);
    EXPECT_EQ(host->Open(), (NDIS_STATUS)STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(Adapter()->BringUp.FailedStep, BRINGUP_STEP_HW_CTRL);
    EXPECT_EQ(chip->Firmware().ChunksReceived(), 0u);
    CloseFreeUnload();
}

}  // namespace
