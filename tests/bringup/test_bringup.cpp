// Adapter bring-up and teardown through the simulated host with the chip
// model in the slot: the order of the steps, what a failed step leaves
// behind, what the teardown releases and the chip states it must survive.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "bringup/bringup_fixture.h"
#include "hal/chip/Kq5210Chip.h"
#include "os/wdi.h"
#include "ossim/config.h"
#include "ossim/control.h"
#include "ossim/device.h"
#include "ossim/firmware.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndis6/Ndis6Packet.h"
#include "platform/ndiscommon/NdisCommonHifPci.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/wdi/WdiBringUp.h"
#include "platform/wdi/WdiDispatch.h"
#include "platform/wdi/WdiEvent.h"
#include "platform/wdi/WdiMiniport.h"
#include "sim/chip/Kq5210Download.h"
#include "sim/chip/Kq5210Model.h"
#include "sim/fwimage/FwImage.h"
#include "sim/host/SimHost.h"

namespace {

class BringUpTest : public kqtest::BringUpFixture {};

TEST_F(BringUpTest, OpenRunsEveryStepInOrderAndCloseReleasesAll) {
    Start();
    ASSERT_EQ(host->Open(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(host->OpenCompleteCalls(), 1);
    std::vector<int> expected;
    for (int s = BRINGUP_STEP_ENTRY; s < BRINGUP_STEP_COUNT; s++) expected.push_back(s);
    EXPECT_EQ(Log(), expected);
    PADAPTER_BLOCK a = Adapter();
    const BRINGUP_PROGRESS& p = a->BringUp.Progress;
    EXPECT_TRUE(p.Entered && p.BusStarted && p.TxResources && p.RxResources && p.PacketPools && p.MlmeUp &&
                p.TxRunning && p.RxRunning && p.FwDownloaded && p.InterruptRegistered && p.SpinLocks);
    EXPECT_EQ(a->BringUp.FirmwareReady, 1u);
    EXPECT_EQ(a->BringUp.Initialised, 1);
    EXPECT_EQ(a->BringUp.Port0Configured, 1);
    ASSERT_NE(a->Ports[0], nullptr);
    EXPECT_EQ(a->Ports[0]->InUse, 1u);
    EXPECT_TRUE(ossim::InterruptRegistered(chip->Slot()));

    EXPECT_EQ(host->Close(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(host->CloseCompleteCalls(), 1);
    EXPECT_EQ(host->LastCloseCompleteStatus(), NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(ProgressClear(a->BringUp.Progress));
    EXPECT_FALSE(ossim::InterruptRegistered(chip->Slot()));
    EXPECT_EQ(a->Ports[0], nullptr);
    EXPECT_EQ(a->BringUp.FirmwareReady, 0u);
    host->Free();
    EXPECT_EQ(ossim::PoolOutstandingBlocks(), 0);
    EXPECT_EQ(host->Unload(), 0);
}

// Each failable step of the bring-up failed in turn through the platform's
// fault injection or the chip model: the step's status comes back, the
// teardown has run and left nothing, and the next open of the same adapter
// works and its close and free leak nothing.
TEST_F(BringUpTest, FaultTable) {
    using Fired = std::function<int()>;
    struct Row {
        const char* name;
        ossim::SlotResources res;
        std::function<Fired(BringUpTest&)> arm;
        BRINGUP_STEP failedAt;
        NTSTATUS status;
        bool reopens;   // the same adapter opens again afterwards
    };
    ossim::SlotResources noNext;
    noNext.nextDeviceObject = false;
    ossim::SlotResources noInterrupt;
    noInterrupt.interrupt = false;
    ossim::SlotResources noDma;
    noDma.dmaAdapter = false;
    auto none = [](BringUpTest&) -> Fired { return nullptr; };
    // Six in a row by default: the driver's allocator asks the pool six times.
    auto allocations = [](uint32_t tag, int nth, int count = 6) {
        return [tag, nth, count](BringUpTest&) -> Fired {
            int id = ossim::FailAllocations(nth, count, tag);
            return [id] { return ossim::FiredCount(id); };
        };
    };
    const Row rows[] = {
        // A slot that lacks a resource lacks it at the next open too.
        {"bus start: no next device object", noNext, none, BRINGUP_STEP_BUS_START, NDIS_STATUS_DEVICE_FAILED, false},
        // A slot without an interrupt resource fails the bus start itself,
        // after the window is mapped and the DMA adapter taken.
        {"bus start: no interrupt resource", noInterrupt, none, BRINGUP_STEP_BUS_START,
         NDIS_STATUS_RESOURCE_CONFLICT, false},
        {"bus start: no DMA adapter", noDma, none, BRINGUP_STEP_BUS_START, STATUS_UNSUCCESSFUL, false},
        {"software control: port allocation", ossim::SlotResources(), allocations(KQ_TAG_PORT, 1, INT_MAX),
         BRINGUP_STEP_SW_CTRL, STATUS_INSUFFICIENT_RESOURCES, true},
        {"software control: the first system thread", ossim::SlotResources(),
         [](BringUpTest&) -> Fired {
             int id = ossim::FailThreadCreation(1);
             return [id] { return ossim::ThreadFaultFired(id); };
         },
         BRINGUP_STEP_SW_CTRL, STATUS_UNSUCCESSFUL, true},
        {"software control: the last system thread", ossim::SlotResources(),
         [](BringUpTest&) -> Fired {
             int id = ossim::FailThreadCreation(4);
             return [id] { return ossim::ThreadFaultFired(id); };
         },
         BRINGUP_STEP_SW_CTRL, STATUS_UNSUCCESSFUL, true},
        {"hardware control: chip id all ones", ossim::SlotResources(),
         [](BringUpTest& t) -> Fired {
             t.SetChipReg(KQ5210_REG_CHIP_ID, 0xFFFFFFFFu);
             return nullptr;
         },
         BRINGUP_STEP_HW_CTRL, STATUS_DEVICE_NOT_CONNECTED, false},
        {"registry: configuration does not open", ossim::SlotResources(),
         [](BringUpTest& t) -> Fired {
             ossim::ConfigFailNextOpen(t.chip->Slot(), NDIS_STATUS_FAILURE);
             return [&t] { return ossim::ConfigOpenFaultsFired(t.chip->Slot()); };
         },
         BRINGUP_STEP_REGISTRY, NDIS_STATUS_FAILURE, true},
        {"datapath: the first DMA element record", ossim::SlotResources(), allocations(KQ_TAG_DMA_ELEMENT, 1),
         BRINGUP_STEP_DATAPATH, STATUS_INSUFFICIENT_RESOURCES, true},
        {"datapath: a DMA element record half-way", ossim::SlotResources(), allocations(KQ_TAG_DMA_ELEMENT, 9000),
         BRINGUP_STEP_DATAPATH, STATUS_INSUFFICIENT_RESOURCES, true},
        {"datapath: a receive buffer half-way", ossim::SlotResources(),
         [](BringUpTest& t) -> Fired {
             // Pools 0-3 and the six descriptor blocks come first.
             int id = ossim::FailCommonBuffer(t.chip->Slot(), 4 + 4 + 1 + 200);
             return [&t, id] { return ossim::DmaFaultFired(t.chip->Slot(), id); };
         },
         BRINGUP_STEP_DATAPATH, STATUS_INSUFFICIENT_RESOURCES, true},
        {"datapath: a frame record", ossim::SlotResources(), allocations(KQ_TAG_PACKET, 10),
         BRINGUP_STEP_DATAPATH, STATUS_INSUFFICIENT_RESOURCES, true},
        {"MLME: the first buffer-pool block", ossim::SlotResources(), allocations(KQ_TAG_MLME_BUFFER, 1),
         BRINGUP_STEP_MLME, STATUS_UNSUCCESSFUL, true},
        {"MLME: a buffer-pool block half-way", ossim::SlotResources(), allocations(KQ_TAG_MLME_BUFFER, 20),
         BRINGUP_STEP_MLME, STATUS_UNSUCCESSFUL, true},
        // The host's surprise removal arrives while the MLME is set up: the
        // rings are not started on a removed device.
        {"transmit and receive: surprise removal during the open", ossim::SlotResources(),
         [](BringUpTest& t) -> Fired {
             sim::SimHost* h = t.host.get();
             int id = ossim::OnAllocation(1, KQ_TAG_MLME_BUFFER,
                                          [h] { h->PnpEvent(NdisDevicePnPEventSurpriseRemoved); });
             return [id] { return ossim::FiredCount(id); };
         },
         BRINGUP_STEP_TX_RX, STATUS_UNSUCCESSFUL, false},
        {"interrupt registration", ossim::SlotResources(),
         [](BringUpTest& t) -> Fired {
             int id = ossim::FailInterruptRegistration(t.chip->Slot());
             return [&t, id] { return ossim::InterruptFaultFired(t.chip->Slot(), id); };
         },
         BRINGUP_STEP_INTERRUPT, NDIS_STATUS_RESOURCE_CONFLICT, true},
        {"firmware: RAM code missing", ossim::SlotResources(),
         [](BringUpTest&) -> Fired {
             ossim::FailFileOpen(sim::fwimage::kRamCode, 1);
             return nullptr;
         },
         BRINGUP_STEP_FIRMWARE, STATUS_UNSUCCESSFUL, true},
        {"firmware: never running", ossim::SlotResources(),
         [](BringUpTest& t) -> Fired {
             int id = t.chip->Firmware().FaultNeverRunning();
             return [&t, id] { return t.chip->Firmware().FaultFired(id); };
         },
         BRINGUP_STEP_FIRMWARE, STATUS_UNSUCCESSFUL, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Start(r.res);
        PADAPTER_BLOCK a = Adapter();
        std::vector<ossim::TagUsage> base = ossim::PoolOutstanding();
        Fired fired = r.arm(*this);
        NDIS_STATUS status = host->Open();
        if (fired) {
            EXPECT_GE(fired(), 1) << "the fault never fired";
        }
        ossim::ClearFaults();
        EXPECT_EQ(a->BringUp.FailedStep, r.failedAt);
        EXPECT_EQ(status, r.status);
        EXPECT_EQ(Log().back(), r.failedAt) << "no step ran after the failing one";
        ExpectNothingHeld(base);
        if (r.reopens) {
            // The same adapter again, without a free in between.
            chip->Firmware().ClearFaults();
            EXPECT_EQ(host->Open(), NDIS_STATUS_SUCCESS) << "the next open";
            EXPECT_EQ(host->OpenCompleteCalls(), 1);
        }
        CloseFreeUnload();
        host.reset();
        chip.reset();
    }
}

// The host may close an adapter and open it again without freeing it in
// between: the close leaves the adapter halting, and the next open must
// start its threads, timers and firmware commands afresh.
TEST_F(BringUpTest, ReopenAfterCloseWithoutFree) {
    Start();
    std::vector<ossim::TagUsage> base = ossim::PoolOutstanding();
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        ASSERT_EQ(host->Open(), NDIS_STATUS_SUCCESS);
        PADAPTER_BLOCK a = Adapter();
        EXPECT_EQ(host->OpenCompleteCalls(), round + 1);
        EXPECT_EQ(a->BringUp.FailedStep, BRINGUP_STEP_NONE);
        EXPECT_EQ(Log().back(), BRINGUP_STEP_WOWLAN);
        EXPECT_FALSE(AdapterFlagTest(a, ADAPTER_FLAG_HALTING));
        EXPECT_FALSE(AdapterFlagTest(a, ADAPTER_FLAG_FW_CMD_BLOCKED));
        EXPECT_EQ(a->HaltFlag, 0);
        // The firmware answered this open's commands: its thread runs.
        EXPECT_EQ(a->BringUp.FirmwareReady, 1u);
        EXPECT_TRUE(IsFirmwareRunning(a));
        EXPECT_TRUE(ossim::InterruptRegistered(chip->Slot()));
        EXPECT_EQ(host->Close(), NDIS_STATUS_SUCCESS);
        EXPECT_TRUE(ProgressClear(a->BringUp.Progress));
        EXPECT_EQ(ossim::DmaOutstanding(chip->Slot()), 0u);
        EXPECT_EQ(HeldBeyond(base), "") << "held between a close and the next open";
    }
    host->Free();
    EXPECT_EQ(ossim::PoolOutstandingBlocks(), 0);
    EXPECT_EQ(host->Unload(), 0);
}

// The free traces the memory counters: at warning when they differ (a
// leak shows in a shipped driver's trace), as information when they are
// even, the ordinary end of an adapter, which is no fault to report.
TEST_F(BringUpTest, TheFreeTracesTheMemoryCountersAtWarningOnlyWhenTheyDiffer) {
    ossim::SetTraceLevel(0xFFFFFFFFu, TRACE_LEVEL_INFORMATION);
    const std::regex counters(R"(\[[0-9a-f]+:([0-9])\] WdiFreeAdapter: memory blocks allocated (-?[0-9]+) freed (-?[0-9]+)$)");
    // The level of the last counters line and whether its counts were even.
    auto last = [&](bool* even) {
        int level = 0;
        for (const std::string& line : ossim::TraceLines()) {
            std::smatch m;
            if (!std::regex_search(line, m, counters)) continue;
            level = std::stoi(m[1]);
            *even = m[2] == m[3];
        }
        return level;
    };
    Start();
    ASSERT_EQ(host->Open(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(host->Close(), NDIS_STATUS_SUCCESS);
    host->Free();
    ASSERT_EQ(ossim::PoolOutstandingBlocks(), 0);
    bool even = false;
    const int level = last(&even);
    ASSERT_NE(level, 0) << "no counters line at the free";
    EXPECT_EQ(level, even ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_WARNING);

    // The counters are the driver's, not the adapter's: the host's free of
    // no adapter traces them alone.  Even, then one block short of even.
    const MEMORY_COUNTERS saved = {g_MemoryCounters.BlocksAllocated, g_MemoryCounters.BlocksFreed,
                                   g_MemoryCounters.SpinLocksInitialised, g_MemoryCounters.SpinLocksReleased};
    const struct {
        LONG allocated, freed;
        int level;
    } kCases[] = {{40, 40, TRACE_LEVEL_INFORMATION}, {41, 40, TRACE_LEVEL_WARNING}, {40, 41, TRACE_LEVEL_WARNING}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.allocated << " allocated, " << c.freed << " freed");
        g_MemoryCounters.BlocksAllocated = c.allocated;
        g_MemoryCounters.BlocksFreed = c.freed;
        WdiFreeAdapter(nullptr);
        EXPECT_EQ(last(&even), c.level);
        EXPECT_EQ(even, c.allocated == c.freed);
    }
    g_MemoryCounters.BlocksAllocated = saved.BlocksAllocated;
    g_MemoryCounters.BlocksFreed = saved.BlocksFreed;
    EXPECT_EQ(host->Unload(), 0);
}

// A task still pending at close is completed (aborted) before the close
// completes: the host's CLOSE expects every outstanding task answered.
TEST_F(BringUpTest, PendingTaskIsCompletedAtClose) {
    Start();
    ASSERT_EQ(host->Open(), NDIS_STATUS_SUCCESS);
    auto stuck = host->SendRaw(OID_WDI_TASK_CREATE_PORT, {});
    ASSERT_EQ(stuck.status, NDIS_STATUS_SUCCESS);
    WdiWaitQueuedTaskRuns(Adapter());
    ASSERT_TRUE(WdiIsTaskPending(Adapter()));
    size_t before = host->IndicationCount();
    EXPECT_EQ(host->Close(), NDIS_STATUS_SUCCESS);
    auto ind = host->Indications();
    ASSERT_GT(ind.size(), before);
    bool found = false;
    for (size_t i = before; i < ind.size(); i++) {
        if (ind[i].statusCode == NDIS_STATUS_WDI_INDICATION_CREATE_PORT_COMPLETE) {
            found = true;
            EXPECT_EQ(ind[i].header.TransactionId, stuck.transactionId);
            EXPECT_EQ(ind[i].header.Status, NDIS_STATUS_REQUEST_ABORTED);
        }
    }
    EXPECT_TRUE(found) << "the pending task was dropped without a completion";
    EXPECT_FALSE(WdiIsTaskPending(Adapter()));
    host->ForgetOutstandingTask();
    host->Free();
    EXPECT_EQ(host->Unload(), 0);
}

// The firmware-stop branch: erase when the firmware runs and erase mode is
// on; otherwise the DMA reset with commands blocked first.
TEST_F(BringUpTest, FirmwareStopBranches) {
    struct Row {
        const char* name;
        UCHAR eraseMode;
        bool running;
        bool dmaReset;
        NDIS_STATUS close;   // the DMA reset's status when it runs
    };
    // The DMA reset is a firmware command: with no firmware running it cannot
    // be sent, and the close says so.
    const Row rows[] = {
        {"erase", 1, true, false, NDIS_STATUS_SUCCESS},
        {"erase mode off", 0, true, true, NDIS_STATUS_SUCCESS},
        {"firmware not running", 1, false, true, STATUS_UNSUCCESSFUL},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Start();
        ASSERT_EQ(host->Open(), NDIS_STATUS_SUCCESS);
        PADAPTER_BLOCK a = Adapter();
        a->Registry.N9FWEraseMode = r.eraseMode;
        SetFwSync(r.running ? 3 : 0);
        EXPECT_EQ(host->Close(), r.close);
        EXPECT_EQ(AdapterFlagTest(a, ADAPTER_FLAG_FW_CMD_BLOCKED), r.dmaReset ? TRUE : FALSE);
        EXPECT_EQ(a->BringUp.DownloadMode, r.dmaReset ? 0 : 1);
        host->Free();
        EXPECT_EQ(host->Unload(), 0);
        host.reset();
        chip.reset();
    }
}

// A chip whose DMA-busy bit never clears does not hold the close: the poll
// is bounded and the teardown goes on.
TEST_F(BringUpTest, StuckDmaBusyBitDoesNotHoldTheClose) {
    Start();
    ASSERT_EQ(host->Open(), NDIS_STATUS_SUCCESS);
    chip->Poke(0x168u, 0x80000000u);
    int64_t t0 = ossim::Now100ns();
    EXPECT_EQ(host->Close(), NDIS_STATUS_SUCCESS);
    EXPECT_LT(ossim::Now100ns() - t0, 10LL * 10000000) << "close took over 10 s";
    EXPECT_TRUE(ossim::TraceContains("still set after"));
    EXPECT_TRUE(ProgressClear(Adapter()->BringUp.Progress));
    host->Free();
    EXPECT_EQ(host->Unload(), 0);
}

// After surprise removal the teardown skips its 50 ms pause (and has no
// firmware to stop).
TEST_F(BringUpTest, SurpriseRemovalSkipsThePause) {
    int64_t took[2] = {0, 0};
    for (int removed = 0; removed < 2; removed++) {
        Start();
        ASSERT_EQ(host->Open(), NDIS_STATUS_SUCCESS);
        if (removed) {
            chip->FaultAllOnes(true);   // the device is gone
            host->PnpEvent(NdisDevicePnPEventSurpriseRemoved);
        }
        int64_t t0 = ossim::Now100ns();
        EXPECT_EQ(host->Close(), NDIS_STATUS_SUCCESS);
        took[removed] = ossim::Now100ns() - t0;
        host->Free();
        EXPECT_EQ(host->Unload(), 0);
        host.reset();
        chip.reset();
    }
    EXPECT_GE(took[0] - took[1], 50LL * 10000) << took[0] << " vs " << took[1];
}

TEST(BringUpLaptopModels, PrefixOfAnEntryMatches) {
    struct Row {
        const char* product;
        bool match;
    };
    const Row rows[] = {
        {"KQ Book 14", true},        {"KQ Book 14 Pro (2026)", true}, {"Nimbus X2", true},
        {"KQ Book", false},          {"nimbus x2", false},            {"", false},
        {"Fennec 36", false},        {"Fennec 360 Flip", true},
    };
    for (const Row& r : rows) {
        UCHAR product[BRINGUP_MODEL_NAME_CHARS] = {};
        std::strncpy((char*)product, r.product, sizeof(product) - 1);
        EXPECT_EQ(BringUpIsLaptopModel(product) != FALSE, r.match) << r.product;
    }
}

}  // namespace
