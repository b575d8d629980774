// Baselines of the PCIe device layer with the chip model on the other side:
// one firmware command round trip (ring 3 out, transmit-done, the answer
// event back on RX ring 1) at passive level, and the receive-ring service per
// buffer.  Times are wall time per item (the work runs on the machine's
// threads, not the benchmark's); the machine's clock is virtual.  Counters
// per item: "handoffs" (blocked threads of the machine woken by another
// thread), "csw" (voluntary context switches of the process) and "cpu_us"
// (CPU time of every thread of the process, in microseconds).  The
// interrupt figures, per interrupt the chip model raised and the driver
// claimed: "irq" interrupts per item, "status_reads" reads of the interrupt
// status register (one in the service routine, one at the handler's start,
// then one a pass of the handler's "N6PCiMaxLoopCount" re-poll loop, which
// ends at the first pass that finds a cause pending, else after 254 passes),
// "status_pending" those of the reads that found a cause pending,
// "repoll_passes" the loop's passes (status_reads - 2) and "repoll_found"
// the share of interrupts whose loop found new work and ended early.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <atomic>
#include <memory>
#include <vector>

#include "Common/FwCmd.h"
#include "Common/FwCmdBuilder.h"
#include "Common/InternalCmd.h"
#include "ossim/control.h"
#include "ossim/device.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndis6/pci/N6PciNeighbours.h"
#include "platform/ndiscommon/NdisCommonHif.h"
#include "platform/ndiscommon/NdisCommonHifPci.h"
#include "sim/chip/Kq5210Model.h"

namespace {

struct ProcessUsage {
    long csw = 0;
    double cpuUs = 0;
    static ProcessUsage Now() {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        ProcessUsage p;
        p.csw = u.ru_nvcsw;
        p.cpuUs = (double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + (double)(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
        return p;
    }
};

// Scheduler hand-offs, context switches and CPU time over the timed loop, per item.
struct SwitchCount {
    ossim::SchedulerStats start = ossim::GetSchedulerStats();
    ProcessUsage startUsage = ProcessUsage::Now();
    sim::Kq5210* chip = nullptr;
    sim::Kq5210::StatusReads startReads{};
    uint64_t startIrqs = 0;
    SwitchCount() = default;
    explicit SwitchCount(sim::Kq5210* c)
        : chip(c), startReads(c->IntStatusReads()), startIrqs(ossim::InterruptCount(c->Slot(), true)) {}
    void Report(benchmark::State& state, long items) {
        if (items <= 0) return;
        double n = (double)items;
        if (chip != nullptr) {
            const sim::Kq5210::StatusReads r = chip->IntStatusReads();
            const double irqs = (double)(ossim::InterruptCount(chip->Slot(), true) - startIrqs);
            const double reads = (double)(r.reads - startReads.reads);
            const double pending = (double)(r.pending - startReads.pending);
            state.counters["irq"] = irqs / n;
            if (irqs > 0) {
                state.counters["status_reads"] = reads / irqs;
                state.counters["status_pending"] = pending / irqs;
                state.counters["repoll_passes"] = reads / irqs > 2 ? reads / irqs - 2 : 0;
                // The service routine and the handler's first read find the
                // interrupt's own cause: a pending read past those two is a
                // pass of the loop that found more.
                const double found = pending - 2 * irqs;
                state.counters["repoll_found"] = found > 0 ? found / irqs : 0;
            }
        }
        ProcessUsage end = ProcessUsage::Now();
        state.counters["handoffs"] = (double)(ossim::GetSchedulerStats().handoffs - start.handoffs) / n;
        state.counters["csw"] = (double)(end.csw - startUsage.csw) / n;
        state.counters["cpu_us"] = (end.cpuUs - startUsage.cpuUs) / n;
        state.SetItemsProcessed(items);
    }
};

struct Rig {
    std::unique_ptr<sim::Kq5210> chip;
    PADAPTER_BLOCK adapter = nullptr;
    PORT_BLOCK port{};

    Rig() {
        ossim::SetTraceOutput(ossim::TraceOutput::None);
        chip = std::make_unique<sim::Kq5210>();
        (void)Ndis6CommonAllocAdapterBlock(nullptr, &adapter);
        adapter->MiniportAdapterHandle = chip->Slot();
        // The registry defaults of the device layer's settings.
        adapter->Registry.PciLinkCtrl = 0x3E;
        adapter->Registry.PciLtrLatency = 0x10031003u;
        adapter->Registry.N6PciMaxLoopCount = 254;
        adapter->Registry.TxCnt = 100;
        port.Adapter = adapter;
        adapter->Ports[0] = &port;
        adapter->NumberOfPorts = 1;
        KqInitInternalCmdQueue(&adapter->InternalCmd.ControlQueue);
        KqInitInternalCmdBufferPool(adapter);
        NdisCommonHifAllocateSpinLock(adapter);
        KqInitMsgCmdBufferPool(adapter);
        KqCmdInitFWCmdSlots(adapter);
        adapter->FwCmd.FirmwareMode = FW_CMD_MODE_NORMAL;
        adapter->ChipOps.CmdSendMsg = NdisCommonHifCmdSendMsg;
        (void)NdisCommonHifInterfaceStart(adapter, ossim::SlotInitParameters(chip->Slot()));
        (void)NdisCommonHifInitTransmit(adapter->HifPci, TRUE);
        (void)NdisCommonHifInitRecv(adapter->HifPci, TRUE);
        (void)NdisCommonHifStartTxRx(adapter->HifPci);
        (void)NdisCommonHifRegisterInterrupt(adapter->HifPci);
        NdisCommonHifEnableInterrupt(adapter);
        // The chip reports its firmware running (sync value 3), as the command layer checks.
        ULONG syncOff = 0;
        if (NdisCommonHifPciTranslateAddress(KQ5210_REG_FW_SYNC, &syncOff)) {
            chip->Poke(syncOff, 3u << 1);
        } else {
            chip->PokeChip(KQ5210_REG_FW_SYNC, 3u << 1);
        }
        PADAPTER_BLOCK a = adapter;
        chip->SetCommandHook([a](sim::Kq5210& c, const sim::Kq5210::TxRecord& rec) {
            if (rec.ring != 3 || rec.bytes.size() < 64) return;
            USHORT ev = KqCmdGetRspEventId(a, rec.bytes[0x24]);
            if (ev != FW_EVENT_ID_END) c.InjectRx(1, sim::Kq5210::BuildEvent((uint8_t)ev, rec.bytes[0x27], std::vector<uint8_t>(236, 0)));
        });
        cmdThread = ossim::Thread("PlatformFWCmdThread", [this] {
            while (true) {
                NdisWaitEvent(&adapter->FwCmdThread.WakeEvent, 0);
                NdisResetEvent(&adapter->FwCmdThread.WakeEvent);
                if (stop) break;
                (void)KqCmdDequeueFWCmd(adapter);
            }
        });
    }
    ossim::Thread cmdThread;
    std::atomic<bool> stop{false};
    ~Rig() {
        stop = true;
        NdisSetEvent(&adapter->FwCmdThread.WakeEvent);
        cmdThread.Join();
        KqCmdFailPendingFWCmds(adapter, STATUS_CANCELLED);
        NdisCommonHifDisableInterrupt(adapter);
        NdisCommonHifDeregisterInterrupt(adapter->HifPci);
        (void)NdisCommonHifUnInitialize(adapter);
        NdisCommonHifFreeTransmit(adapter->HifPci);
        NdisCommonHifFreeRecv(adapter->HifPci);
        (void)NdisCommonHifInterfaceStop(adapter);
        NdisCommonHifDeallocateSpinLock(adapter);
        adapter->Ports[0] = nullptr;
        KqFreeInternalCmdBufferPool(adapter);
        KqFreeMsgCmdBufferPool(adapter);
        NdisCommonFreeAdapter(adapter);
        chip.reset();
    }
};

// Build, queue, command thread, ring 3, chip model, transmit-done and the
// answer event on RX ring 1, completion of the waiting caller.
void BM_FirmwareCommandRoundTrip(benchmark::State& state) {
    Rig rig;
    std::vector<uint8_t> payload(236, 0);
    long n = 0;
    SwitchCount count(rig.chip.get());
    for (auto _ : state) {
        NTSTATUS s = KqCmdSendSetQueryRequest(rig.adapter->Ports[0], CMD_ID_MIB_INFO, EXT_CID, 0, FW_CMD_SET,
                                              INIT_CMD_SET_AND_WAIT_RSP, payload.data(), (USHORT)payload.size(),
                                              nullptr, 0, 0);
        if (!NT_SUCCESS(s)) {
            state.SkipWithError("command failed");
            break;
        }
        n++;
    }
    count.Report(state, n);
}
BENCHMARK(BM_FirmwareCommandRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ReceiveRingServicePerBuffer(benchmark::State& state) {
    Rig rig;
    const long batch = state.range(0);
    std::vector<uint8_t> frame(1500, 0x42);
    auto buffer = sim::Kq5210::BuildRxFrame(frame);
    long total = 0;
    SwitchCount count(rig.chip.get());
    for (auto _ : state) {
        long before = ReadNoFence(&rig.adapter->Recv.Counters.Entered);
        for (long i = 0; i < batch; i++) rig.chip->InjectRx(0, buffer);
        while (ReadNoFence(&rig.adapter->Recv.Counters.Entered) < before + batch) ossim::SleepFor100ns(100);
        total += batch;
    }
    count.Report(state, total);
}
BENCHMARK(BM_ReceiveRingServicePerBuffer)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The transmit path's two register accesses per frame, on the chip model
// alone: the doorbell (TX ring 0's CPU index) and the read of the ring's DMA
// index.  Arg 0: the DMA engine stopped (it cannot fetch); 1: running (on a
// ring with no descriptor block it moves nothing, each pass is a wake).
// CPU time of the benchmark's thread; "handoffs": engine wakes per frame.
void BM_TxDoorbellAndDmaIndex(benchmark::State& state) {
    sim::Kq5210 chip;
    const uint32_t cpuReg = sim::kqreg::kTxRingBase + 0x8, dmaReg = sim::kqreg::kTxRingBase + 0xC;
    if (state.range(0) != 0) chip.MmioWrite32(sim::kqreg::kWpdmaGloCfg, 1);
    uint32_t index = 0, seen = 0;
    long n = 0;
    SwitchCount count;
    for (auto _ : state) {
        index = index % 255 + 1;
        chip.MmioWrite32(cpuReg, index);
        seen += chip.MmioRead32(dmaReg);
        n++;
    }
    benchmark::DoNotOptimize(seen);
    count.Report(state, n);
    chip.MmioWrite32(sim::kqreg::kWpdmaGloCfg, 0);
    (void)chip.WaitIdle();
}
BENCHMARK(BM_TxDoorbellAndDmaIndex)->Arg(0)->Arg(1);

}  // namespace
