// Adapter bring-up and teardown through the simulated host with the chip
// model in the slot: the order of the steps, what a failed step leaves
// behind, what the teardown releases and the chip states it must survive.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "os/wdi.h"
#include "ossim/control.h"
#include "ossim/device.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "hal/chip/Kq5210Chip.h"
#include "platform/ndiscommon/NdisCommonHifPci.h"
#include "platform/wdi/WdiBringUp.h"
#include "platform/wdi/WdiDispatch.h"
#include "platform/wdi/WdiEvent.h"
#include "sim/chip/Kq5210Model.h"
#include "sim/host/SimHost.h"
#include "support/verifier.h"

namespace {

class BringUpTest : public kqtest::MachineTest {
protected:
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

// Each failing step in turn: its status comes back, the teardown has run
// (nothing held, no interrupt, no ports), and a later close and free
// release nothing twice and leak nothing.
TEST_F(BringUpTest, FaultTable) {
    struct Row {
        const char* name;
        ossim::SlotResources res;
        BRINGUP_STEP inject;
        uint32_t failTag;        // an allocation failure from the first of this tag
        BRINGUP_STEP failedAt;
        NTSTATUS status;
    };
    ossim::SlotResources noNext;
    noNext.nextDeviceObject = false;
    ossim::SlotResources noInterrupt;
    noInterrupt.interrupt = false;
    const Row rows[] = {
        {"bus start", noNext, BRINGUP_STEP_NONE, 0, BRINGUP_STEP_BUS_START, NDIS_STATUS_DEVICE_FAILED},
        {"port allocation", ossim::SlotResources(), BRINGUP_STEP_NONE, KQ_TAG_PORT, BRINGUP_STEP_SW_CTRL,
         STATUS_INSUFFICIENT_RESOURCES},
        {"no port 0", ossim::SlotResources(), BRINGUP_STEP_PORT0, 0, BRINGUP_STEP_PORT0, STATUS_UNSUCCESSFUL},
        // A slot without an interrupt resource fails the bus start itself,
        // after the window is mapped and the DMA adapter taken.
        {"bus start without interrupt", noInterrupt, BRINGUP_STEP_NONE, 0, BRINGUP_STEP_BUS_START,
         NDIS_STATUS_RESOURCE_CONFLICT},
        {"interrupt registration", ossim::SlotResources(), BRINGUP_STEP_INTERRUPT, 0, BRINGUP_STEP_INTERRUPT,
         NDIS_STATUS_RESOURCE_CONFLICT},
        {"firmware", ossim::SlotResources(), BRINGUP_STEP_FIRMWARE, 0, BRINGUP_STEP_FIRMWARE, NDIS_STATUS_FAILURE},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Start(r.res);
        PADAPTER_BLOCK a = Adapter();
        a->BringUp.InjectFault = r.inject;
        int fault = r.failTag != 0 ? ossim::FailAllocation(1, r.failTag, true) : -1;
        NDIS_STATUS status = host->Open();
        if (fault >= 0) {
            EXPECT_GE(ossim::FiredCount(fault), 1);
            ossim::ClearFaults();
        }
        if (r.inject != BRINGUP_STEP_NONE) {
            EXPECT_EQ(a->BringUp.InjectFired, 1u);
        }
        EXPECT_EQ(a->BringUp.FailedStep, r.failedAt);
        EXPECT_EQ(status, r.status);
        EXPECT_EQ(host->OpenCompleteCalls(), 0);
        EXPECT_EQ(Log().back(), r.failedAt) << "no step ran after the failing one";
        EXPECT_TRUE(ProgressClear(a->BringUp.Progress));
        EXPECT_FALSE(ossim::InterruptRegistered(chip->Slot()));
        EXPECT_EQ(a->Ports[0], nullptr);
        EXPECT_EQ(a->NumberOfPorts, 0u);
        EXPECT_EQ(a->FwCmdThread.ThreadObject, nullptr);
        CloseFreeUnload();
        host.reset();
        chip.reset();
    }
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
