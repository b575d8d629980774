// Fixture of the firmware command tests: an adapter with port 0, the
// command thread, and a fake transport in the chip-operations slot that
// records every command and answers with events in the wire format.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Common/FwCmd.h"
#include "Common/FwEvent.h"
#include "Common/InternalCmd.h"
#include "Common/p2p/P2pContext.h"
#include "hal/common/HalHwCtrl.h"
#include "hal/chip/Kq5210Chip.h"
#include "ossim/control.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonHif.h"
#include "platform/ndiscommon/NdisCommonHifPci.h"
#include "ossim/device.h"
#include "sim/chip/Kq5210Model.h"
#include "support/verifier.h"

namespace fwtest {

// An internal command taken off a queue.
struct QueuedCmd {
    ULONG Id = 0;
    ULONG PortNumber = 0;
    ULONG Length = 0;
    UCHAR Data[64] = {};
};

struct SentCmd {
    std::vector<uint8_t> header;   // 64 bytes
    std::vector<uint8_t> payload;
    uint8_t cmdId = 0;
    uint8_t extId = 0;
    uint8_t seq = 0;
    uint32_t ring = 0;
    uint32_t slot = 0;
    bool pooled = false;
};

// Builds an event buffer: 16-byte descriptor, length, type id, id, seq, status/ext, payload.
inline std::vector<uint8_t> MakeEvent(uint8_t id, const std::vector<uint8_t>& payload, uint8_t seq = 0,
                                      uint8_t b18 = 0, uint16_t typeId = 0xE000, int eventLength = -1) {
    std::vector<uint8_t> e(0x1C + payload.size(), 0);
    e[2] = 0x00;
    e[3] = 0xE0;
    uint16_t len = (uint16_t)(eventLength >= 0 ? eventLength : (int)(payload.size() + 12));
    e[0x10] = (uint8_t)len;
    e[0x11] = (uint8_t)(len >> 8);
    e[0x12] = (uint8_t)typeId;
    e[0x13] = (uint8_t)(typeId >> 8);
    e[0x14] = id;
    e[0x15] = seq;
    e[0x18] = b18;
    if (!payload.empty()) std::memcpy(e.data() + 0x1C, payload.data(), payload.size());
    return e;
}

class FwCmdTest : public kqtest::MachineTest {
public:
    // What the fake firmware does with each command.
    bool markSent = true;          // the ring takes the command
    bool txDone = true;            // the ring reports transmit done
    bool respond = true;           // answer commands that expect an event
    bool echoSeq = true;           // answers carry the command's sequence number
    int64_t sendDelay100ns = 0;    // the send takes this long (virtual)
    std::function<std::vector<uint8_t>(const SentCmd&)> responder;   // custom answer

    std::mutex mu;
    std::vector<SentCmd> sent;
    std::atomic<int> sends{0};

    std::unique_ptr<ADAPTER_BLOCK> adapter;
    // The device layer under the command layer: a simulated chip in its slot
    // with the register window mapped (registers, ownership).
    std::unique_ptr<sim::Kq5210> chip;
    std::unique_ptr<HIF_PCI_CONTEXT> hif;
    std::unique_ptr<P2P_CONTEXT> p2p;
    PORT_BLOCK port0{};
    std::vector<QueuedCmd> internal;   // internal commands taken off the queues
    ossim::Thread cmdThread;

    static FwCmdTest* current;

    void SetUp() override {
        ossim::ResetForTest();
        // Tests read the stand-ins' and the verbose lines from the trace.
        ossim::SetTraceLevel(0xFFFFFFFFu, TRACE_LEVEL_VERBOSE);
        current = this;
        adapter.reset(new ADAPTER_BLOCK{});
        chip = std::make_unique<sim::Kq5210>();
        hif.reset(new HIF_PCI_CONTEXT{});
        adapter->HifPci = hif.get();
        adapter->MiniportAdapterHandle = chip->Slot();
        NdisCommonHifAllocateSpinLock(adapter.get());
        ASSERT_EQ(NdisCommonHifInterfaceStart(adapter.get(), ossim::SlotInitParameters(chip->Slot())), STATUS_SUCCESS);
        port0.Adapter = adapter.get();
        port0.PortNumber = 0;
        adapter->Ports[0] = &port0;
        NdisInitializeEvent(&adapter->FwCmdThread.WakeEvent);
        NdisInitializeEvent(&adapter->ControlCmdThread.WakeEvent);
        p2p.reset(new P2P_CONTEXT{});
        adapter->P2p = p2p.get();
        NdisInitializeEvent(&p2p->CmdThread.WakeEvent);
        KqInitInternalCmdQueue(&adapter->InternalCmd.ControlQueue);
        KqInitInternalCmdQueue(&p2p->CmdQueue);
        KqInitInternalCmdBufferPool(adapter.get());
        KqInitMsgCmdBufferPool(adapter.get());
        KqCmdInitFWCmdSlots(adapter.get());
        // Chip support fills the chip description (rate-word layout among
        // it); the fake transport takes the command-send slot.
        KQ5210InitChipOps(adapter.get());
        adapter->FwCmd.FirmwareMode = FW_CMD_MODE_NORMAL;
        adapter->ChipOps.CmdSendMsg = &FwCmdTest::FakeSend;
        SetFwSync(3);   // the chip reports its firmware running
    }

    // The chip's firmware sync value (3 running), read by IsFirmwareRunning.
    void SetFwSync(uint32_t value) {
        ULONG off = 0;
        if (NdisCommonHifPciTranslateAddress(KQ5210_REG_FW_SYNC, &off)) chip->Poke(off, value << 1);
        else chip->PokeChip(KQ5210_REG_FW_SYNC, value << 1);
    }

    // The driver's own command thread body; it ends when the adapter's
    // threads are halted.
    void StartThread() {
        cmdThread = ossim::Thread("PlatformFWCmdThread", [this] { PlatformFWCmdThread(adapter.get()); });
    }

    void TearDown() override {
        if (cmdThread.Joinable()) {
            WriteUCharRelease(&adapter->HaltFlag, 1);
            NdisSetEvent(&adapter->FwCmdThread.WakeEvent);
            cmdThread.Join();
        }
        KqCmdFailPendingFWCmds(adapter.get(), STATUS_CANCELLED);
        KQ5210FreeChipOps(adapter.get());
        KqFreeInternalCmdBufferPool(adapter.get());
        KqFreeMsgCmdBufferPool(adapter.get());
        (void)NdisCommonHifInterfaceStop(adapter.get());
        NdisCommonHifDeallocateSpinLock(adapter.get());
        chip.reset();
        g_N6PciDeepSleep = 0;
        current = nullptr;
        kqtest::MachineTest::TearDown();
        EXPECT_EQ(ossim::PoolOutstandingBlocks(), 0) << "firmware command memory leaked";
        ossim::PoolForgetAll();
    }

    // Delivers an event as the receive DPC does.
    BOOLEAN Deliver(const std::vector<uint8_t>& e) {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        BOOLEAN r = RecvFwEventPacket(adapter.get(), e.data(), (ULONG)e.size());
        KeLowerIrql(old);
        return r;
    }
    void TxDoneFor(uint32_t slot, NTSTATUS status = STATUS_SUCCESS) {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        (void)KqCmdEventCompleteWaitingFwCmd(adapter.get(), 254, slot, status);
        KeLowerIrql(old);
    }

    // Waits (virtual time) until `n` commands were sent.
    bool WaitSends(int n, int64_t limit100ns = 50'000'000) {
        int64_t start = ossim::Now100ns();
        while (sends.load() < n) {
            if (ossim::Now100ns() - start > limit100ns) return false;
            ossim::SleepFor100ns(10'000);
        }
        return true;
    }

    // The stand-in pool's free count once the command thread dropped its
    // references (it may still hold one briefly after a caller returns).
    ULONG PoolFree(ULONG expect) {
        ULONG n = 0;
        for (int i = 0; i < 1000; i++) {
            NdisAcquireSpinLock(&adapter->InternalCmd.MsgFreeList.Lock);
            n = adapter->InternalCmd.MsgFreeList.Count;
            NdisReleaseSpinLock(&adapter->InternalCmd.MsgFreeList.Lock);
            if (n == expect) break;
            ossim::SleepFor100ns(1'000);
        }
        return n;
    }

    // Blocks still allocated with `tag` once the command thread let go.
    int64_t HeapBlocks(uint32_t tag) {
        int64_t n = 0;
        for (int i = 0; i < 1000 && (n = ossim::PoolUsage(tag).blocks) != 0; i++) ossim::SleepFor100ns(1'000);
        return n;
    }

    // Takes the queued internal commands (control and P2P) into `internal`
    // and returns how many were taken in all.
    size_t InternalCount() {
        for (PINTERNAL_CMD_QUEUE q : {&adapter->InternalCmd.ControlQueue, &p2p->CmdQueue}) {
            while (PINTERNAL_CMD cmd = KqDequeueInternalCmd(q)) {
                QueuedCmd c{};
                c.Id = cmd->Id;
                c.PortNumber = cmd->PortNumber;
                c.Length = cmd->Length;
                std::memcpy(c.Data, cmd->Data, std::min<size_t>(cmd->Length, sizeof(c.Data)));
                internal.push_back(c);
                KqReturnInternalCmdBuffer(adapter.get(), cmd);
            }
        }
        return internal.size();
    }

    SentCmd Last() {
        std::lock_guard<std::mutex> g(mu);
        return sent.empty() ? SentCmd{} : sent.back();
    }

    NTSTATUS Send(uint8_t id, std::vector<uint8_t> payload, uint8_t rspType = INIT_CMD_SET,
                  uint8_t type = EXT_CID, uint8_t ext = 0) {
        return KqCmdSendSetQueryRequest(&port0, id, type, ext, FW_CMD_SET, rspType,
                                        payload.empty() ? nullptr : payload.data(), (USHORT)payload.size(), nullptr,
                                        0, 0);
    }
    NTSTATUS SendRaised(uint8_t id, std::vector<uint8_t> payload, uint8_t rspType = INIT_CMD_SET,
                        PFW_CMD_COMPLETION_ROUTINE routine = nullptr, ULONG64 ctx = 0) {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        NTSTATUS s = KqCmdSendSetQueryRequest(&port0, id, EXT_CID, 0, FW_CMD_SET, rspType,
                                              payload.empty() ? nullptr : payload.data(), (USHORT)payload.size(),
                                              routine, ctx, 7);
        KeLowerIrql(old);
        return s;
    }

    static NTSTATUS FakeSend(PADAPTER_BLOCK a, PFW_CMD_MSG msg, ULONG ring) {
        FwCmdTest* t = current;
        SentCmd c;
        const uint8_t* b = msg->Buffer;
        c.header.assign(b, b + 64);
        c.payload.assign(b + 64, b + msg->BufferSize);
        c.cmdId = b[0x24];
        c.extId = b[0x29];
        c.seq = b[0x27];
        c.ring = ring;
        c.slot = msg->SlotIndex;
        c.pooled = msg->Pooled != 0;
        if (t->sendDelay100ns) {
            ossim::SleepFor100ns(t->sendDelay100ns);
            // Still ours to read: the thread holds a reference.
            c.payload.assign(msg->Buffer + 64, msg->Buffer + msg->BufferSize);
        }
        {
            std::lock_guard<std::mutex> g(t->mu);
            t->sent.push_back(c);
        }
        // Counted before the completions below: a caller they wake may read
        // the count at once.
        t->sends++;
        if (t->markSent) KqCmdMarkSlotSent(a, c.slot);
        if (t->txDone && t->markSent) t->TxDoneFor(c.slot);
        if (t->respond && t->markSent) {
            std::vector<uint8_t> e;
            if (t->responder) {
                e = t->responder(c);
            } else {
                USHORT ev = KqCmdGetRspEventId(a, c.cmdId);
                if (ev != FW_EVENT_ID_END) e = MakeEvent((uint8_t)ev, std::vector<uint8_t>(240, 0), t->echoSeq ? c.seq : 0);
            }
            if (!e.empty()) t->Deliver(e);
        }
        return STATUS_SUCCESS;
    }
};

}  // namespace fwtest
