// A fixture with a simulated KQ5210 in a PCI slot and an adapter block whose
// bus context is set up; BringUp() takes it through bus start, the pools
// and rings, the ring programming and the interrupt registration.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Common/FwCmd.h"
#include "Common/FwEvent.h"
#include "Common/InternalCmd.h"
#include "ossim/control.h"
#include "ossim/device.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndis6/pci/N6PciNeighbours.h"
#include "platform/ndiscommon/NdisCommonHif.h"
#include "platform/ndiscommon/NdisCommonHifPci.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "sim/chip/Kq5210Model.h"
#include "support/verifier.h"
#include "support/wait_until.h"

namespace kqtest {

class PcieTest : public MachineTest {
protected:
    explicit PcieTest(ossim::SlotResources res = ossim::SlotResources()) : res_(res) {}

    void SetUp() override {
        chip_ = std::make_unique<sim::Kq5210>(res_);
        ASSERT_EQ(Ndis6CommonAllocAdapterBlock(nullptr, &adapter_), STATUS_SUCCESS);
        adapter_->MiniportAdapterHandle = chip_->Slot();
        // The registry defaults of the device layer's settings.
        adapter_->Registry.PciLinkCtrl = 0x3E;
        adapter_->Registry.PciLtrLatency = 0x10031003u;
        adapter_->Registry.N6PciMaxLoopCount = 254;
        adapter_->Registry.TxCnt = 100;
        port_ = std::make_unique<PORT_BLOCK>();
        port_->Adapter = adapter_;
        adapter_->Ports[0] = port_.get();
        adapter_->NumberOfPorts = 1;
        KqInitInternalCmdQueue(&adapter_->InternalCmd.ControlQueue);
        KqInitInternalCmdBufferPool(adapter_);
        KqInitMsgCmdBufferPool(adapter_);
        KqCmdInitFWCmdSlots(adapter_);
        adapter_->FwCmd.FirmwareMode = FW_CMD_MODE_NORMAL;
        adapter_->ChipOps.CmdSendMsg = NdisCommonHifCmdSendMsg;
        NdisCommonHifAllocateSpinLock(adapter_);
        bus_ = adapter_->HifPci;
    }

    void TearDown() override {
        StopCmdThread();
        KqCmdFailPendingFWCmds(adapter_, STATUS_CANCELLED);
        if (interrupts_) {
            NdisCommonHifDisableInterrupt(adapter_);
            NdisCommonHifDeregisterInterrupt(bus_);
        }
        KeFlushQueuedDpcs();
        // As the adapter's teardown does: no engine left running over the rings.
        (void)NdisCommonHifUnInitialize(adapter_);
        NdisCommonHifFreeTransmit(bus_);
        NdisCommonHifFreeRecv(bus_);
        (void)NdisCommonHifInterfaceStop(adapter_);
        EXPECT_EQ(ossim::DmaOutstanding(chip_->Slot()), 0u);
        NdisCommonHifDeallocateSpinLock(adapter_);
        adapter_->Ports[0] = nullptr;
        KqFreeInternalCmdBufferPool(adapter_);
        KqFreeMsgCmdBufferPool(adapter_);
        NdisCommonFreeAdapter(adapter_);
        for (auto& f : chip_->UnfiredFaults()) ADD_FAILURE() << "fault never fired: " << f;
        chip_.reset();
        EXPECT_EQ(ossim::PoolUsage(KQ_TAG_DMA_ELEMENT).blocks, 0);
        MachineTest::TearDown();
    }

    NTSTATUS StartBus() { return NdisCommonHifInterfaceStart(adapter_, ossim::SlotInitParameters(chip_->Slot())); }

    // Bus start, pools and rings, ring programming and DMA start, interrupts.
    void BringUp(bool withInterrupts = true) {
        ASSERT_EQ(StartBus(), STATUS_SUCCESS);
        ASSERT_EQ(NdisCommonHifInitTransmit(bus_, TRUE), STATUS_SUCCESS);
        ASSERT_EQ(NdisCommonHifInitRecv(bus_, TRUE), STATUS_SUCCESS);
        ASSERT_EQ(NdisCommonHifStartTxRx(bus_), STATUS_SUCCESS);
        if (withInterrupts) {
            ASSERT_EQ(NdisCommonHifRegisterInterrupt(bus_), STATUS_SUCCESS);
            interrupts_ = true;
            NdisCommonHifEnableInterrupt(adapter_);
        }
    }

    // A command message: the 64-byte header (length, id at 36, sequence at
    // 39) and `payload` bytes of a counting pattern.
    struct Cmd {
        std::vector<uint8_t> bytes;
        FW_CMD_MSG msg{};
    };
    std::unique_ptr<Cmd> MakeCmd(uint8_t id, uint8_t seq, size_t payload, ULONG slot) {
        auto c = std::make_unique<Cmd>();
        c->bytes.assign(64 + payload, 0);
        c->bytes[0] = (uint8_t)(c->bytes.size());
        c->bytes[1] = (uint8_t)(c->bytes.size() >> 8);
        c->bytes[2] = 0x00;
        c->bytes[3] = 0x80;
        c->bytes[36] = id;
        c->bytes[39] = seq;
        for (size_t i = 0; i < payload; i++) c->bytes[64 + i] = (uint8_t)(i * 7 + 1);
        c->msg.Buffer = c->bytes.data();
        c->msg.BufferCapacity = (ULONG)c->bytes.size();
        c->msg.BufferSize = (USHORT)c->bytes.size();
        c->msg.SlotIndex = slot;
        return c;
    }

    // The firmware command thread, as the platform runs it.
    void StartCmdThread() {
        cmdThread_ = ossim::Thread("PlatformFWCmdThread", [this] {
            while (true) {
                NdisWaitEvent(&adapter_->FwCmdThread.WakeEvent, 0);
                NdisResetEvent(&adapter_->FwCmdThread.WakeEvent);
                if (stopCmd_) break;
                (void)KqCmdDequeueFWCmd(adapter_);
            }
        });
    }
    void StopCmdThread() {
        if (!cmdThread_.Joinable()) return;
        stopCmd_ = true;
        NdisSetEvent(&adapter_->FwCmdThread.WakeEvent);
        cmdThread_.Join();
    }
    // Next slot to read on RX ring `r`, once the running service pass ended.
    ULONG RxNext(ULONG r) {
        KeFlushQueuedDpcs();
        NdisAcquireSpinLock(&bus_->RxRing[r].Lock);
        ULONG n = bus_->RxRing[r].ReclaimIndex;
        NdisReleaseSpinLock(&bus_->RxRing[r].Lock);
        return n;
    }
    // Slots of TX ring `r` reclaimed so far (modulo the ring size).
    ULONG Reclaim(ULONG r) {
        NdisAcquireSpinLock(&bus_->TxRing[r].Lock);
        ULONG n = bus_->TxRing[r].ReclaimIndex;
        NdisReleaseSpinLock(&bus_->TxRing[r].Lock);
        return n;
    }
    // Buffers the ring service handed to the receive entry.
    size_t Frames() { return (size_t)ReadNoFence(&adapter_->Recv.Counters.Entered); }
    ULONG InUse(ULONG pool) {
        NdisAcquireSpinLock(&bus_->Pools[pool].Lock);
        ULONG n = bus_->Pools[pool].InUseCount;
        NdisReleaseSpinLock(&bus_->Pools[pool].Lock);
        return n;
    }

    ossim::SlotResources res_;
    std::unique_ptr<sim::Kq5210> chip_;
    std::unique_ptr<PORT_BLOCK> port_;
    PADAPTER_BLOCK adapter_ = nullptr;
    PHIF_PCI_CONTEXT bus_ = nullptr;
    bool interrupts_ = false;
    ossim::Thread cmdThread_;
    std::atomic<bool> stopCmd_{false};
};

}  // namespace kqtest
