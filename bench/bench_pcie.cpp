// Baselines of the PCIe device layer with the chip model on the other side:
// one firmware command round trip (ring 3 out, transmit-done, the answer
// event back on RX ring 1) at passive level, and the receive-ring service per
// buffer.  Times are wall time per item; the machine's clock is virtual.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <vector>

#include "Common/InternalCmd.h"
#include "NeighbourStubs_pcie.h"
#include "ossim/control.h"
#include "ossim/device.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndis6/pci/N6PciNeighbours.h"
#include "platform/ndiscommon/NdisCommonHif.h"
#include "platform/ndiscommon/NdisCommonHifPci.h"
#include "sim/chip/Kq5210Model.h"

namespace {

std::atomic<long> g_events{0}, g_txDone{0}, g_frames{0};

struct Rig {
    std::unique_ptr<sim::Kq5210> chip;
    PADAPTER_BLOCK adapter = nullptr;
    PORT_BLOCK port{};

    Rig() {
        ossim::SetTraceOutput(ossim::TraceOutput::None);
        chip = std::make_unique<sim::Kq5210>();
        (void)Ndis6CommonAllocAdapterBlock(nullptr, &adapter);
        adapter->MiniportAdapterHandle = chip->Slot();
        port.Adapter = adapter;
        adapter->Ports[0] = &port;
        KqInitInternalCmdQueue(&adapter->InternalCmd.ControlQueue);
        KqInitInternalCmdBufferPool(adapter);
        NdisCommonHifAllocateSpinLock(adapter);
        g_PcieNeighbourHooks.CompleteWaitingFwCmd = [](PADAPTER_BLOCK, ULONG, ULONG slot, NTSTATUS) -> ULONG {
            g_txDone++;
            return slot;
        };
        g_PcieNeighbourHooks.RecvFwEvent = [](PADAPTER_BLOCK, PUCHAR, ULONG) -> BOOLEAN {
            g_events++;
            return TRUE;
        };
        g_PcieNeighbourHooks.ProcessRxPacket = [](PADAPTER_BLOCK, PUCHAR, ULONG) { g_frames++; };
        (void)NdisCommonHifInterfaceStart(adapter, ossim::SlotInitParameters(chip->Slot()));
        (void)NdisCommonHifInitTransmit(adapter->HifPci, TRUE);
        (void)NdisCommonHifInitRecv(adapter->HifPci, TRUE);
        (void)NdisCommonHifStartTxRx(adapter->HifPci);
        (void)NdisCommonHifRegisterInterrupt(adapter->HifPci);
        NdisCommonHifEnableInterrupt(adapter);
        chip->SetCommandHook([](sim::Kq5210& c, const sim::Kq5210::TxRecord& rec) {
            if (rec.ring == 3 && rec.bytes.size() >= 64) c.InjectRx(1, sim::Kq5210::BuildEvent(0x01, rec.bytes[39], {0}));
        });
    }
    ~Rig() {
        NdisCommonHifDisableInterrupt(adapter);
        NdisCommonHifDeregisterInterrupt(adapter->HifPci);
        NdisCommonHifFreeTransmit(adapter->HifPci);
        NdisCommonHifFreeRecv(adapter->HifPci);
        (void)NdisCommonHifInterfaceStop(adapter);
        NdisCommonHifDeallocateSpinLock(adapter);
        adapter->Ports[0] = nullptr;
        KqFreeInternalCmdBufferPool(adapter);
        NdisCommonFreeAdapter(adapter);
        chip.reset();
        g_PcieNeighbourHooks = PCIE_NEIGHBOUR_HOOKS{};
    }
};

void WaitFor(const std::atomic<long>& counter, long target) {
    while (counter.load() < target) ossim::SleepFor100ns(100);
}

void BM_FirmwareCommandRoundTrip(benchmark::State& state) {
    Rig rig;
    std::vector<uint8_t> cmd(64 + 64, 0);
    cmd[0] = (uint8_t)cmd.size();
    cmd[36] = 0x80;
    FW_CMD_MSG msg{};
    msg.Buffer = cmd.data();
    msg.BufferSize = (USHORT)cmd.size();
    msg.BufferCapacity = (ULONG)cmd.size();
    msg.SlotIndex = 0;
    long n = 0;
    for (auto _ : state) {
        cmd[39] = (uint8_t)n;
        long events = g_events.load(), done = g_txDone.load();
        if (!NT_SUCCESS(NdisCommonHifCmdSendMsg(rig.adapter, &msg, FW_CMD_RING_COMMAND))) {
            state.SkipWithError("send failed");
            break;
        }
        WaitFor(g_txDone, done + 1);
        WaitFor(g_events, events + 1);
        n++;
    }
    state.SetItemsProcessed(n);
}
BENCHMARK(BM_FirmwareCommandRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_ReceiveRingServicePerBuffer(benchmark::State& state) {
    Rig rig;
    const long batch = state.range(0);
    std::vector<uint8_t> frame(1500, 0x42);
    auto buffer = sim::Kq5210::BuildRxFrame(frame);
    long total = 0;
    for (auto _ : state) {
        long before = g_frames.load();
        for (long i = 0; i < batch; i++) rig.chip->InjectRx(0, buffer);
        WaitFor(g_frames, before + batch);
        total += batch;
    }
    state.SetItemsProcessed(total);
}
BENCHMARK(BM_ReceiveRingServicePerBuffer)->Arg(1)->Arg(64)->Unit(benchmark::kMicrosecond);

}  // namespace
