// What the close leaves of the chip: no DMA engine running over the freed
// rings, no scheduled scan in the firmware, and the low-power sleepy state
// cleared when the firmware is erased.  Through the simulated host, with the
// chip model watching every common buffer the driver frees.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "hal/chip/Kq5210Chip.h"
#include "os/wdi.h"
#include "ossim/config.h"
#include "ossim/control.h"
#include "ossim/device.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonHifPci.h"
#include "sim/chip/Kq5210Model.h"
#include "sim/host/SimHost.h"
#include "support/verifier.h"

namespace {

// Register offsets and command bytes as the chip sees them.
constexpr uint32_t kGloCfg = 0x4208;
constexpr uint32_t kTxEnable = 0x1, kRxEnable = 0x4;
constexpr uint32_t kRxRing0Base = 0x4400, kRxRing0Count = 0x4404;
constexpr uint32_t kTxRing3Base = 0x4330, kTxRing3Count = 0x4334;
constexpr uint8_t kCmdScanSchedEnable = 0x61;
constexpr uint8_t kCmdResetPdma = 0x90;

class TeardownTest : public kqtest::MachineTest {
protected:
    // Opens with the given registry values on the slot.
    void Open(const std::vector<std::pair<std::string, std::string>>& registry = {}) {
        ossim::SetNdisVersion(0x0006001E);
        chip = std::make_unique<sim::Kq5210>();
        for (auto& [k, v] : registry) ossim::ConfigSetString(chip->Slot(), k, v);
        chip->AddCommandHook([this](sim::Kq5210&, const sim::Kq5210::TxRecord& rec) {
            if (rec.ring != 3 || rec.bytes.size() < 64) return;
            std::lock_guard<std::mutex> g(mu);
            commands.push_back({rec.bytes[0x24], rec.bytes.size() > 64 ? rec.bytes[64] : (uint8_t)0});
        });
        host = std::make_unique<sim::SimHost>();
        host->AttachDevice(chip->Slot());
        ASSERT_EQ(host->Load(), STATUS_SUCCESS);
        ASSERT_EQ(host->Allocate(), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(host->Open(), NDIS_STATUS_SUCCESS);
    }
    void TearDown() override {
        host.reset();
        chip.reset();
        MachineTest::TearDown();
    }
    PADAPTER_BLOCK Adapter() { return (PADAPTER_BLOCK)host->AdapterContext(); }
    void SetFwSync(uint32_t value) {
        ULONG off = 0;
        if (NdisCommonHifPciTranslateAddress(KQ5210_REG_FW_SYNC, &off)) chip->Poke(off, value << 1);
        else chip->PokeChip(KQ5210_REG_FW_SYNC, value << 1);
    }
    // {command id, first payload byte} of the commands sent since `from`.
    std::vector<std::pair<uint8_t, uint8_t>> CommandsFrom(size_t from) {
        std::lock_guard<std::mutex> g(mu);
        return std::vector<std::pair<uint8_t, uint8_t>>(commands.begin() + (long)std::min(from, commands.size()),
                                                        commands.end());
    }
    size_t CommandCount() {
        std::lock_guard<std::mutex> g(mu);
        return commands.size();
    }
    void FreeAndUnload() {
        host->Free();
        EXPECT_EQ(host->Unload(), 0);
        EXPECT_EQ(ossim::DmaOutstanding(chip->Slot()), 0u);
    }

    std::unique_ptr<sim::Kq5210> chip;
    std::unique_ptr<sim::SimHost> host;
    std::mutex mu;
    std::vector<std::pair<uint8_t, uint8_t>> commands;
};

// The chip model files a "dma" report for any buffer freed while an enabled
// engine still points at it; the close must leave it nothing to report, and
// a frame the air delivers after the close reaches no memory.
TEST_F(TeardownTest, CloseStopsTheDmaEngineBeforeTheRingsAreFreed) {
    Open();
    ASSERT_NE(chip->Peek(kGloCfg) & (kTxEnable | kRxEnable), 0u) << "the open starts the engine";
    ASSERT_NE(chip->Peek(kRxRing0Base), 0u);
    EXPECT_EQ(host->Close(), NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(kqtest::TakeReports("dma").empty());
    EXPECT_EQ(chip->Peek(kGloCfg) & (kTxEnable | kRxEnable), 0u);
    EXPECT_EQ(chip->Peek(kRxRing0Count), 0u);
    EXPECT_EQ(chip->Peek(kTxRing3Base), 0u);
    EXPECT_EQ(chip->Peek(kTxRing3Count), 0u);
    FreeAndUnload();
}

// A frame arriving after the close stays in the chip: the engine is off.
TEST_F(TeardownTest, FrameAfterTheCloseIsNotWritten) {
    Open();
    EXPECT_EQ(host->Close(), NDIS_STATUS_SUCCESS);
    chip->InjectRx(0, sim::Kq5210::BuildRxFrame(std::vector<uint8_t>(60, 0x11)));
    ASSERT_TRUE(chip->WaitIdle());
    EXPECT_EQ(chip->PendingRx(0), 1u);
    EXPECT_TRUE(kqtest::TakeReports("dma").empty());
    FreeAndUnload();
}

// A scheduled scan the firmware runs is stopped at the close, before the
// DMA reset; none is sent when none runs or the feature is off.
TEST_F(TeardownTest, CloseStopsTheFirmwaresScheduledScan) {
    struct Row {
        const char* name;
        const char* hlk;       // "Hlk_feature_optional"
        bool start;            // the schedule was started
        bool stopSent;
    };
    const Row rows[] = {
        {"running", "319", true, true},        // 0x13F: offload supported
        {"not running", "319", false, false},
        {"offload not supported", "63", true, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        commands.clear();
        Open({{"Hlk_feature_optional", r.hlk}});
        PADAPTER_BLOCK a = Adapter();
        if (r.start) {
            // What the network-list-offload property does once it is built:
            // start the firmware's schedule (refused without the feature).
            NTSTATUS s = KqCmdEnableNLO(a, a->Ports[0], &a->Wdi.Nlo, 0);
            ASSERT_EQ(NT_SUCCESS(s), r.stopSent);
        }
        ASSERT_TRUE(chip->WaitIdle());
        size_t before = CommandCount();
        EXPECT_EQ(host->Close(), NDIS_STATUS_SUCCESS);
        auto sent = CommandsFrom(before);
        size_t stop = sent.size(), reset = sent.size();
        for (size_t i = 0; i < sent.size(); i++) {
            if (sent[i].first == kCmdScanSchedEnable && stop == sent.size()) stop = i;
            if (sent[i].first == kCmdResetPdma && reset == sent.size()) reset = i;
        }
        ASSERT_LT(reset, sent.size()) << "the close resets the DMA";
        if (r.stopSent) {
            ASSERT_LT(stop, sent.size()) << "no scheduled-scan stop reached the chip";
            EXPECT_EQ(sent[stop].second, 1) << "payload byte 0: 1 stop";
            EXPECT_LT(stop, reset);
        } else {
            EXPECT_EQ(stop, sent.size());
        }
        EXPECT_EQ(a->Wdi.Nlo.Running, 0);
        FreeAndUnload();
        host.reset();
        chip.reset();
    }
}

// The erase branch of the firmware stop leaves the low-power sleepy state;
// the DMA-reset branch does not touch it.
TEST_F(TeardownTest, EraseClearsTheSleepyStateUnderLowPower) {
    struct Row {
        const char* name;
        UCHAR eraseMode;
        ULONG lowPower;
        UCHAR after;
    };
    const Row rows[] = {
        {"erase with low power", 1, 1, 0},
        {"erase without low power", 1, 0, 1},
        {"DMA reset", 0, 1, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The settings come from the registry at open: the interrupt path
        // reads them while the adapter runs.
        Open({{"N9FWEraseMode", std::to_string(r.eraseMode)}, {"LowPowerEnable", std::to_string(r.lowPower)}});
        PADAPTER_BLOCK a = Adapter();
        ASSERT_EQ(a->Registry.N9FWEraseMode, r.eraseMode);
        ASSERT_EQ(a->Registry.LowPowerEnable, r.lowPower);
        SetFwSync(3);
        a->FwEvent.SleepyTimerExpired = 1;
        EXPECT_EQ(host->Close(), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(a->FwEvent.SleepyTimerExpired, r.after);
        EXPECT_EQ(a->BringUp.DownloadMode, r.eraseMode);
        FreeAndUnload();
        host.reset();
        chip.reset();
    }
}

// Under "LowPowerEnable" the download arms the sleepy-info timer for
// "SleepyInfoAvoidTime" seconds: until then the device is not handed to the
// firmware; without the keyword nothing is armed.
TEST_F(TeardownTest, LowPowerArmsTheSleepyTimerAtTheDownload) {
    struct Row {
        const char* name;
        const char* lowPower;
        UCHAR expiredAfter;
    };
    const Row rows[] = {{"low power", "1", 1}, {"no low power", "0", 0}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Open({{"LowPowerEnable", r.lowPower}, {"SleepyInfoAvoidTime", "2"}});
        PADAPTER_BLOCK a = Adapter();
        ossim::SleepFor100ns(15'000'000);   // 1.5 s
        EXPECT_EQ(ReadUCharAcquire(&a->FwEvent.SleepyTimerExpired), 0);
        ossim::SleepFor100ns(10'000'000);   // 2.5 s
        EXPECT_EQ(ReadUCharAcquire(&a->FwEvent.SleepyTimerExpired), r.expiredAfter);
        EXPECT_EQ(host->Close(), NDIS_STATUS_SUCCESS);
        FreeAndUnload();
        host.reset();
        chip.reset();
    }
}

}  // namespace
