// The download against the chip's own side of the protocol: what the chip
// stores is checked against the images, and its faults.
#include "fw/fw_fixture.h"
#include "sim/chip/Kq5210Download.h"

namespace kqtest {
namespace {

class FwChipDownloadTest : public FwTest {
protected:
    void SetUp() override {
        FwTest::SetUp();
        std::vector<uint8_t> rom = sim::fwimage::DefaultRomPatch(0);
        dl_ = std::make_unique<sim::Kq5210Download>([this](uint32_t a, uint32_t v) { SetReg(a, v); },
                                                    std::vector<uint8_t>(rom.begin() + 30, rom.end()),
                                                    sim::fwimage::DefaultRamRegions());
        play_->chipSide = [this](int ring, const std::vector<uint8_t>& buf) {
            for (auto& ev : dl_->OnCommand(ring, buf)) {
                {
                    std::lock_guard<std::mutex> g(play_->mu);
                    events_.push_back(ev);
                }
                // The event handlers of the command layer take every answer.
                DeliverEvent(ev);
            }
        };
    }
    void TearDown() override {
        for (auto& f : dl_->UnfiredFaults()) ADD_FAILURE() << "fault never fired: " << f;
        FwTest::TearDown();
    }
    std::unique_ptr<sim::Kq5210Download> dl_;
    std::vector<std::vector<uint8_t>> events_;
};

TEST_F(FwChipDownloadTest, TheChipHoldsBothImagesAndAnswersTheCapabilityQuery) {
    ASSERT_EQ(HalDownloadPatchFirmware(adapter_), STATUS_SUCCESS);
    EXPECT_TRUE(dl_->PatchApplied());
    EXPECT_TRUE(dl_->Started());
    EXPECT_TRUE(IsFirmwareRunning(adapter_));
    EXPECT_EQ(dl_->ChunksReceived(), ChunkSizes().size());
    auto regions = sim::fwimage::DefaultRamRegions();
    EXPECT_EQ(dl_->MemoryAt(regions[2].loadAddress, regions[2].data.size()), regions[2].data);
    EXPECT_EQ(dl_->MemoryAt(regions[1].loadAddress, 4), std::vector<uint8_t>(4, 0));   // skipped
    ASSERT_FALSE(events_.empty());
    const auto& cap = events_.back();
    EXPECT_EQ(cap[0x14], sim::Kq5210Download::kEventNicCapability);
    // The capability handler filled the adapter's record and address.
    EXPECT_EQ(adapter_->FwEvent.TagCap0Received, 1);
    EXPECT_EQ(adapter_->FwEvent.TagCap0[6], 3);
    EXPECT_EQ(std::vector<uint8_t>(adapter_->FwEvent.PermanentAddress, adapter_->FwEvent.PermanentAddress + 6),
              dl_->MacAddress());

    // A second download finds the patch in place (semaphore status 1).
    SetReg(KQ5210_REG_FW_SYNC, 0x2);
    size_t before = ChunkSizes().size();
    ASSERT_EQ(HalDownloadPatchFirmware(adapter_), STATUS_SUCCESS);
    auto regionChunks = 5u + 3u;   // 9,000 and 4,097 bytes
    EXPECT_EQ(ChunkSizes().size() - before, regionChunks);
}

TEST_F(FwChipDownloadTest, ACorruptedChunkMakesTheStartFail) {
    int f = dl_->FaultCorruptChunk(5);
    EXPECT_EQ(HalDownloadPatchFirmware(adapter_), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(dl_->PatchApplied());   // chunks 0-2 were the patch
    EXPECT_FALSE(dl_->Started());
    EXPECT_FALSE(IsFirmwareRunning(adapter_));
    EXPECT_EQ(dl_->FaultFired(f), 1);
}

// A damaged patch file passes the driver's size check and is downloaded
// whole; the chip finds it is not its patch and never reaches "running".
TEST_F(FwChipDownloadTest, ADamagedPatchFileIsDownloadedButNeverRuns) {
    const std::vector<uint8_t> good = sim::fwimage::DefaultRomPatch(0);
    auto flip = [&](size_t from, size_t count) {
        std::vector<uint8_t> b = good;
        for (size_t i = from; i < from + count; i++) b[i] ^= 0xFF;
        return b;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
    } cases[] = {
        {"header garbled into the body", flip(0, 64)},
        {"16 body bytes flipped", flip(3000, 16)},
        {"half its length", std::vector<uint8_t>(good.begin(), good.begin() + (long)good.size() / 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UseImage(sim::fwimage::kRomPatchE1, c.file);
        SetReg(KQ5210_REG_FW_SYNC, 0x2);
        EXPECT_EQ(HalDownloadPatchFirmware(adapter_), STATUS_UNSUCCESSFUL);
        EXPECT_FALSE(dl_->PatchApplied());
        EXPECT_FALSE(dl_->Started());
        EXPECT_FALSE(IsFirmwareRunning(adapter_));
        EXPECT_NE(GetReg(KQ5210_REG_FW_SYNC), 0x6u);
    }
    // The right file again: the same chip runs it.
    UseImage(sim::fwimage::kRomPatchE1, good);
    SetReg(KQ5210_REG_FW_SYNC, 0x2);
    EXPECT_EQ(HalDownloadPatchFirmware(adapter_), STATUS_SUCCESS);
    EXPECT_TRUE(dl_->PatchApplied());
    EXPECT_TRUE(IsFirmwareRunning(adapter_));
}

TEST_F(FwChipDownloadTest, SemaphoreStuckAndNeverRunning) {
    int stuck = dl_->FaultSemaphoreStuck();
    int never = dl_->FaultNeverRunning();
    EXPECT_EQ(HalDownloadPatchFirmware(adapter_), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(dl_->FaultFired(stuck), 50);   // fifty asks, then the download goes on
    EXPECT_TRUE(dl_->PatchApplied());
    EXPECT_EQ(dl_->FaultFired(never), 1);
    EXPECT_FALSE(IsFirmwareRunning(adapter_));
}

// The whole round trip: the command layer sends through the PCIe rings
// (download data on TX ring 2, commands on ring 3), the chip model answers on
// RX ring 1, the interrupt and receive path hand the events to the command
// layer's handlers.
class FwRingDownloadTest : public FwTest {
protected:
    FwRingDownloadTest() { realRings_ = true; }
    void SetUp() override {
        FwTest::SetUp();
        std::vector<uint8_t> rom = sim::fwimage::DefaultRomPatch(0);
        dl_ = std::make_unique<sim::Kq5210Download>([this](uint32_t a, uint32_t v) { SetReg(a, v); },
                                                    std::vector<uint8_t>(rom.begin() + 30, rom.end()),
                                                    sim::fwimage::DefaultRamRegions());
        dl_->Attach(*chip_);
    }
    void TearDown() override {
        chip_->SetCommandHook(nullptr);
        FwTest::TearDown();
    }
    std::unique_ptr<sim::Kq5210Download> dl_;
};

TEST_F(FwRingDownloadTest, DownloadRunsThroughTheRingsAndTheCapabilityFillsTheAdapter) {
    ASSERT_EQ(HalDownloadPatchFirmware(adapter_), STATUS_SUCCESS);
    EXPECT_TRUE(dl_->PatchApplied());
    EXPECT_TRUE(dl_->Started());
    EXPECT_TRUE(IsFirmwareRunning(adapter_));
    EXPECT_EQ(adapter_->FwCmd.FirmwareMode, FW_CMD_MODE_NORMAL);
    EXPECT_GT(dl_->ChunksReceived(), 0u);   // the chip takes download data on TX ring 2 only
    auto regions = sim::fwimage::DefaultRamRegions();
    EXPECT_EQ(dl_->MemoryAt(regions[2].loadAddress, regions[2].data.size()), regions[2].data);
    EXPECT_EQ(adapter_->FwEvent.TagCap0Received, 1);
    EXPECT_EQ(std::vector<uint8_t>(adapter_->FwEvent.PermanentAddress, adapter_->FwEvent.PermanentAddress + 6),
              dl_->MacAddress());
    EXPECT_EQ(adapter_->FwCmd.StaleResponses, 0u);
    for (ULONG i = 0; i < FW_CMD_SLOT_COUNT; i++) EXPECT_EQ(adapter_->FwCmd.Slots[i].InUse, 0) << i;
}

}  // namespace
}  // namespace kqtest
