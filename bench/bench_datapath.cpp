// The data path of an open adapter, per frame, for a station linked to its
// access point (no connection machines: the port, its access point's
// station record and, for receive, a block-ack agreement are set up as the
// data-path tests do).
//
//   Receive:  RX ring 0 filled with data frames behind the chip's receive
//             descriptor, then one ring-service pass on the benchmark's
//             thread: descriptor, checks, reordering, the receive
//             indication to the host, the host's pull and its return.
//   Transmit: frames queued by the host, then the host's send (the WDI send
//             handler fills the transmit queues) and one dequeue pass on the
//             benchmark's thread: hard transmit, transmit descriptor, TX
//             ring 0 and its doorbell.
//
// Only the driver's pass is timed (manual time: the CPU time of the
// benchmark's thread); filling the receive ring (the chip's DMA) and giving
// the transmit ring back (the chip's engine and its transmit-free reports)
// happen between timed passes.  Counters: "ns_per_frame", "memcpy_ns" (a
// copy of the frame's size, measured in the same run), "vs_memcpy" (their
// ratio), "wall_ns_per_frame" (the passes' wall time: the hand-offs to the
// machine's threads a doorbell or a timer wakes are in it), "blocks" (waits
// of the machine's threads that blocked during the passes, per frame) and,
// for transmit, "send_wall_ns" (the host's send into the queues); frames
// per second is items_per_second.
// The host counts frames only (HostDatapath::SetRecording(false)).  Each run
// ends with every receive node, transmit record and DMA buffer back and no
// pool block left at unload, or it reports an error.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Common/RecvEntry.h"
#include "Common/Xmit.h"
#include "Common/ap/MacTable.h"
#include "Common/mlme/BaTable.h"
#include "Common/mlme/Mlme.h"
#include "ossim/control.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndis6/Ndis6Packet.h"
#include "platform/ndis6/pci/N6PciNeighbours.h"
#include "platform/ndiscommon/NdisCommonHif.h"
#include "platform/ndiscommon/NdisCommonHifPci.h"
#include "Common/RecvDatapath.h"
#include "sim/chip/Kq5210Model.h"
#include "sim/chip/Kq5210RxData.h"
#include "sim/host/SimHost.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

const Bytes kAp = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01};
const Bytes kSrc = {0x02, 0x10, 0x20, 0x30, 0x40, 0x50};   // behind the access point
constexpr ULONG kDataQueue = 1;                              // best effort

// Nanoseconds of one memcpy of `size` bytes (warm caches, best of a few rounds).
double MemcpyNs(size_t size) {
    std::vector<uint8_t> src(size, 0x5A), dst(size, 0);
    constexpr int kCopies = 20000;
    double best = 1e30;
    for (int round = 0; round < 5; round++) {
        auto t0 = Clock::now();
        for (int i = 0; i < kCopies; i++) {
            benchmark::DoNotOptimize(src.data());
            std::memcpy(dst.data(), src.data(), size);
            benchmark::ClobberMemory();
        }
        double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kCopies;
        if (ns < best) best = ns;
    }
    return best;
}

double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

// The timed passes: the CPU time of the benchmark's thread in them (the
// driver's own work on one core; a shared machine's preemption is left
// out), their wall time, frames, and the waits of the machine's threads
// that blocked while they ran.
struct Timer {
    double seconds = 0;
    double wallSeconds = 0;
    long frames = 0;
    uint64_t blocks = 0;
    Clock::time_point t0;
    double cpu0 = 0;
    uint64_t blocks0 = 0;
    void Start() {
        blocks0 = ossim::GetSchedulerStats().blocks;
        t0 = Clock::now();
        cpu0 = ThreadCpuSeconds();
    }
    double Stop(long n) {
        double s = ThreadCpuSeconds() - cpu0;
        wallSeconds += std::chrono::duration<double>(Clock::now() - t0).count();
        blocks += ossim::GetSchedulerStats().blocks - blocks0;
        seconds += s;
        frames += n;
        return s;
    }
    void Report(benchmark::State& state, size_t frameSize) {
        if (frames <= 0) return;
        double perFrame = seconds * 1e9 / (double)frames;
        double copy = MemcpyNs(frameSize);
        state.counters["blocks"] = (double)blocks / (double)frames;
        state.counters["wall_ns_per_frame"] = wallSeconds * 1e9 / (double)frames;
        state.counters["ns_per_frame"] = perFrame;
        state.counters["memcpy_ns"] = copy;
        state.counters["vs_memcpy"] = copy > 0 ? perFrame / copy : 0;
        state.SetItemsProcessed(frames);
    }
};

// An open adapter on the simulated chip with port 0 linked to kAp.
struct Link {
    std::unique_ptr<sim::Kq5210> chip = std::make_unique<sim::Kq5210>();
    sim::SimHost host;
    PADAPTER_BLOCK A = nullptr;
    PPORT_BLOCK port = nullptr;
    PMAC_TABLE_ENTRY ap = nullptr;
    Bytes own;
    std::string error;

    Link() {
        ossim::SetTraceOutput(ossim::TraceOutput::None);
        ossim::SetNdisVersion(0x0006001E);
        host.AttachDevice(chip->Slot());
        if (host.Load() != STATUS_SUCCESS || host.Allocate() != NDIS_STATUS_SUCCESS ||
            host.Open() != NDIS_STATUS_SUCCESS) {
            error = "adapter did not open";
            return;
        }
        opened = true;
        A = (PADAPTER_BLOCK)host.AdapterContext();
        port = A->Ports[0];
        own.assign(port->OwnMacAddress, port->OwnMacAddress + 6);
        A->RunState = ADAPTER_RUN_STATE_RUNNING;
        A->Mlme.CurrentChannel = 36;
        port->SubMode = PORT_SUBTYPE_STATION;
        port->Mlme.PhyMode = 9;
        port->ConnectionFlags = PORT_CONN_INFRA | PORT_CONN_DATA_ENABLED;
        port->PortFlags |= PORT_FLAG_STA_CONNECTED | 0x80u;   // connected, link indicated
        port->Defaults.AuthAlgorithm = 1;                     // open
        memcpy(port->CurrentBssid, kAp.data(), 6);
        ap = MlmeSyncMacTabMatchedRoleType(port, MAC_ROLE_AP_OR_CLIENT);
        if (ap == nullptr) ap = MacTableInsertEntry(A, port, kAp.data(), 1);
        if (ap == nullptr) {
            error = "no station record for the access point";
            return;
        }
        memcpy(ap->Address, kAp.data(), 6);
        ap->Role = MAC_ROLE_AP_OR_CLIENT;
        ap->AssocState = 2;
        ap->Assoc.PhyTypeFlags |= MAC_PHY_TYPE_VHT;   // an 802.11ac link: the doorbell is batched
        host.Datapath().SetRecording(false);
        host.Datapath().RestartReceive(0);
    }

    // Closes and unloads; an error when something of the run was left.
    std::string Close() {
        if (!opened) return error;
        opened = false;
        std::string e;
        if (A->RxPool->NodeFree.List.Count != RX_NODE_COUNT) e = "receive nodes not all back";
        if (A->TxRx->TxBufferFree.List.Count != TX_BUFFER_COUNT) e = "transmit records not all back";
        if (A->HifPci->Pools[0].InUseCount != 0 || A->HifPci->Pools[1].InUseCount != 0) e = "DMA buffers not all back";
        host.Datapath().SetRecording(true);
        if (host.Close() != NDIS_STATUS_SUCCESS && e.empty()) e = "close failed";
        host.Free();
        if (host.Unload() != 0 && e.empty()) e = "pool blocks left at unload";
        ossim::ClearReports();
        return e;
    }
    ~Link() {
        if (opened) (void)Close();
    }
    bool opened = false;
};

// ---- receive -----------------------------------------------------------------------------------

// A QoS data frame of `size` bytes from the access point (FromDS): header,
// QoS control (TID 0), SNAP for IPv4, filler.
Bytes RxFrame(const Bytes& own, size_t size) {
    Bytes f(size, 0x42);
    f[0] = 0x88;   // QoS data
    f[1] = 0x02;   // FromDS
    f[2] = f[3] = 0;
    memcpy(&f[4], own.data(), 6);
    memcpy(&f[10], kAp.data(), 6);
    memcpy(&f[16], kSrc.data(), 6);
    f[22] = f[23] = 0;
    f[24] = 0;     // TID 0
    f[25] = 0;
    const uint8_t snap[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
    memcpy(&f[26], snap, 8);
    return f;
}

void RunReceive(benchmark::State& state, size_t frameSize) {
    Link link;
    if (!link.error.empty()) {
        state.SkipWithError(link.error.c_str());
        return;
    }
    PADAPTER_BLOCK A = link.A;
    BATableInsertEntry(A, link.port, link.ap->WlanIndex, 0, 0, 0, 64, 0, 1);
    sim::RxMeta meta;
    meta.wlanIndex = link.ap->WlanIndex;
    meta.bssidIndex = 0;
    meta.unicastToMe = true;
    meta.channel = 36;
    meta.phyMode = 4;
    Bytes frame = RxFrame(link.own, frameSize);
    std::vector<Bytes> built = sim::BuildRxDataBuffers(frame, meta);
    if (built.size() != 1) {
        state.SkipWithError("the frame did not make one receive buffer");
        return;
    }
    const Bytes buffer = built[0];
    const size_t headerAt = buffer.size() - frame.size();   // the 802.11 header behind the descriptor
    PHIF_PCI_CONTEXT bus = A->HifPci;
    PDMA_RING ring = &bus->RxRing[0];
    const uint32_t dmaReg = sim::kqreg::kRxRingBase + 0xC;
    const long kBatch = 128;
    uint16_t seq = 0;
    uint32_t dma = link.chip->Peek(dmaReg);
    LONG deliveredBefore = ReadNoFence(&A->Recv.Counters.DataDelivered);
    size_t hostBefore = link.host.Datapath().ReceivedCount();
    Timer timer;
    for (auto _ : state) {
        // The chip's part: buffers written, DMA done set, its index moved.
        for (long i = 0; i < kBatch; i++) {
            PDMA_RING_SLOT slot = &ring->Slots[(dma + (uint32_t)i) % ring->Count];
            memcpy(slot->BufferVa, buffer.data(), buffer.size());
            uint16_t sc = (uint16_t)(seq << 4);
            slot->BufferVa[headerAt + 22] = (uint8_t)sc;
            slot->BufferVa[headerAt + 23] = (uint8_t)(sc >> 8);
            seq = (uint16_t)((seq + 1) & 0xFFF);
            slot->DescVa->Dw1 = ((ULONG)(buffer.size() & 0x3FFF) << 16) | DMA_DW1_DMA_DONE;
        }
        dma = (dma + (uint32_t)kBatch) % ring->Count;
        link.chip->Poke(dmaReg, dma);
        // The driver's part: one ring-service pass at dispatch level.
        timer.Start();
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        N6PciRxDoneInterrupt(bus, 0);
        KeLowerIrql(old);
        state.SetIterationTime(timer.Stop(kBatch));
    }
    LONG delivered = ReadNoFence(&A->Recv.Counters.DataDelivered) - deliveredBefore;
    size_t pulled = link.host.Datapath().ReceivedCount() - hostBefore;
    if (delivered != timer.frames || (long)pulled != timer.frames) {
        std::string e = "frames lost: " + std::to_string(timer.frames) + " placed, " + std::to_string(delivered) +
                        " indicated, " + std::to_string(pulled) + " reached the host";
        state.SkipWithError(e.c_str());
        return;
    }
    timer.Report(state, frameSize);
    std::string e = link.Close();
    if (!e.empty()) state.SkipWithError(e.c_str());
}

void BM_ReceiveDataFrame64(benchmark::State& state) { RunReceive(state, 64); }
void BM_ReceiveDataFrame1500(benchmark::State& state) { RunReceive(state, 1500); }
BENCHMARK(BM_ReceiveDataFrame64)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReceiveDataFrame1500)->UseManualTime()->Unit(benchmark::kMicrosecond);

// ---- transmit ----------------------------------------------------------------------------------

// A data frame of `size` bytes to the access point (ToDS): header, SNAP for
// IPv4, an IPv4/UDP header and filler.
Bytes TxFrame(const Bytes& own, size_t size, uint16_t seq) {
    Bytes f(size, 0x37);
    f[0] = 0x08;
    f[1] = 0x01;
    f[2] = f[3] = 0;
    memcpy(&f[4], kAp.data(), 6);
    memcpy(&f[10], own.data(), 6);
    memcpy(&f[16], kSrc.data(), 6);
    f[22] = (uint8_t)(seq << 4);
    f[23] = (uint8_t)(seq >> 4);
    const uint8_t snap[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
    memcpy(&f[24], snap, 8);
    if (size >= 32 + 28) {
        f[32] = 0x45;
        f[32 + 9] = 17;
        f[52] = 0x13;   // UDP 5000 -> 5001
        f[53] = 0x88;
        f[54] = 0x13;
        f[55] = 0x89;
    }
    return f;
}

// Buffers of a pool in use and descriptors pending on TX ring 0, read under
// their locks (the transmit-free reports change them on the interrupt path).
ULONG InUse(PHIF_PCI_CONTEXT bus, ULONG pool) {
    NdisAcquireSpinLock(&bus->Pools[pool].Lock);
    ULONG n = bus->Pools[pool].InUseCount;
    NdisReleaseSpinLock(&bus->Pools[pool].Lock);
    return n;
}
ULONG Pending(PHIF_PCI_CONTEXT bus) {
    NdisAcquireSpinLock(&bus->TxRing[0].Lock);
    ULONG n = bus->TxRing[0].Pending;
    NdisReleaseSpinLock(&bus->TxRing[0].Lock);
    return n;
}

// Waits (wall time) until the chip has moved every descriptor of the data
// rings and its transmit-free reports have brought every DMA buffer back.
bool RingsDrained(Link& link) {
    PHIF_PCI_CONTEXT bus = link.A->HifPci;
    for (int i = 0; i < 20000; i++) {
        if (InUse(bus, 0) == 0 && InUse(bus, 1) == 0 && Pending(bus) == 0) return true;
        ossim::SleepFor100ns(1000);
    }
    return false;
}

// `drainAt`: descriptors pending on TX ring 0 at which the chip's engine is
// let run the ring empty.  Half the ring (2,048) leaves every pass with DMA
// buffers the driver last wrote thousands of frames ago (cold in its
// caches); one pass (128) is a chip that keeps up with the host, as a real
// one transmitting at line rate does: the buffers come back while warm.
void RunTransmit(benchmark::State& state, size_t frameSize, ULONG drainAt) {
    Link link;
    if (!link.error.empty()) {
        state.SkipWithError(link.error.c_str());
        return;
    }
    PADAPTER_BLOCK A = link.A;
    // The firmware aggregates TID 0 (an 802.11ac link with its block-ack
    // session): frames with more behind them batch the doorbell.
    link.ap->TxAggActive[0] = 1;
    // Passes are run here: the dequeue timer holds off.
    InterlockedExchange(&A->Chip.TxHold, 1);
    const long kBatch = 128;
    std::vector<PNET_BUFFER_LIST> lists;
    for (long i = 0; i < kBatch; i++) lists.push_back(link.host.Datapath().Make({TxFrame(link.own, frameSize, (uint16_t)i)}));
    const uint32_t glo = sim::kqreg::kWpdmaGloCfg;
    const uint32_t enabled = link.chip->Peek(glo);
    // The chip's transmit engine stops while the driver fills the ring.
    link.chip->Poke(glo, enabled & ~1u);
    auto Drain = [&] {
        link.chip->MmioWrite32(glo, enabled);
        bool drained = RingsDrained(link);
        link.chip->Poke(glo, enabled & ~1u);
        return drained;
    };
    LONG sentBefore = 0;
    size_t completedBefore = 0;
    Timer timer;
    double sendSeconds = 0;   // wall time of the host's send (into the queues)
    bool failed = false;
    // Once through every DMA buffer of the pool first: the first touch of a
    // buffer's pages is the process's, not the driver's.
    const LONG warmFrames = (LONG)A->HifPci->Pools[0].Total + 2 * kBatch;
    for (LONG n = 0; n < warmFrames && !failed; n += kBatch) {
        for (PNET_BUFFER_LIST l : lists) link.host.Datapath().Requeue(l);
        link.host.Datapath().Send(0, 0, 0);
        NdisCommonHifDeQueuePacket(A, link.port, kDataQueue);
        if (Pending(A->HifPci) >= 2048) failed = !Drain();
    }
    if (failed) state.SkipWithError("the TX ring was not given back");
    sentBefore = ReadNoFence(&A->Xmit.FramesSent);
    completedBefore = link.host.Datapath().CompletedCount();
    for (auto _ : state) {
        if (failed) break;
        for (PNET_BUFFER_LIST l : lists) link.host.Datapath().Requeue(l);
        timer.Start();
        link.host.Datapath().Send(0, 0, 0);
        auto sent = Clock::now();
        NdisCommonHifDeQueuePacket(A, link.port, kDataQueue);
        sendSeconds += std::chrono::duration<double>(sent - timer.t0).count();   // wall
        state.SetIterationTime(timer.Stop(kBatch));
        if (link.host.Datapath().Queued() != 0 || A->TxRx->TxQueue[kDataQueue].List.Count != 0) {
            failed = true;
            state.SkipWithError("frames left queued after one send and one dequeue pass");
            break;
        }
        if (Pending(A->HifPci) >= drainAt && !Drain()) {
            failed = true;
            state.SkipWithError("the TX ring was not given back");
            break;
        }
    }
    link.chip->MmioWrite32(glo, enabled);
    if (!RingsDrained(link) && !failed) {
        failed = true;
        state.SkipWithError("the TX ring was not given back");
    }
    InterlockedExchange(&A->Chip.TxHold, 0);
    if (failed) return;
    LONG sent = ReadNoFence(&A->Xmit.FramesSent) - sentBefore;
    size_t completed = link.host.Datapath().CompletedCount() - completedBefore;
    if (sent != timer.frames || (long)completed != timer.frames) {
        std::string e = "frames lost: " + std::to_string(timer.frames) + " sent by the host, " + std::to_string(sent) +
                        " on the ring, " + std::to_string(completed) + " completed";
        state.SkipWithError(e.c_str());
        return;
    }
    timer.Report(state, frameSize);
    if (timer.frames > 0) state.counters["send_wall_ns"] = sendSeconds * 1e9 / (double)timer.frames;
    std::string e = link.Close();
    if (!e.empty()) state.SkipWithError(e.c_str());
}

// Argument: the drain point (see RunTransmit).
void BM_TransmitDataFrame64(benchmark::State& state) { RunTransmit(state, 64, (ULONG)state.range(0)); }
void BM_TransmitDataFrame1500(benchmark::State& state) { RunTransmit(state, 1500, (ULONG)state.range(0)); }
BENCHMARK(BM_TransmitDataFrame64)->Arg(2048)->Arg(128)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TransmitDataFrame1500)->Arg(2048)->Arg(128)->UseManualTime()->Unit(benchmark::kMicrosecond);

// ---- long runs ---------------------------------------------------------------------------------

// The same passes over 10,000, 100,000 and 1,000,000 frames (whole passes of
// 128: the count rounded up): the per-frame cost must stay flat, a cost that
// grows with the frames already moved (a list walked, a counter scanned)
// shows as an ns_per_frame rising with the run.  Transmit lets the chip keep
// up (drained every pass).  The 1,280-frame runs are the short count of
// scripts/frame_cost.sh (instructions per frame from two counts).
[[maybe_unused]] const bool kLongRuns = [] {
    struct Kind {
        const char* name;
        void (*run)(benchmark::State&, size_t, ULONG);
        size_t size;
    };
    static const Kind kKinds[] = {
        {"BM_ReceiveDataFrame64Run", [](benchmark::State& s, size_t n, ULONG) { RunReceive(s, n); }, 64},
        {"BM_ReceiveDataFrame1500Run", [](benchmark::State& s, size_t n, ULONG) { RunReceive(s, n); }, 1500},
        {"BM_TransmitDataFrame64Run", RunTransmit, 64},
        {"BM_TransmitDataFrame1500Run", RunTransmit, 1500},
    };
    for (const Kind& k : kKinds) {
        for (long frames : {1280L, 10000L, 100000L, 1000000L}) {
            std::string name = std::string(k.name) + "/frames:" + std::to_string(frames);
            benchmark::RegisterBenchmark(name.c_str(), [&k](benchmark::State& s) { k.run(s, k.size, 128); })
                ->Iterations((frames + 127) / 128)
                ->UseManualTime()
                ->Unit(benchmark::kMicrosecond);
        }
    }
    return true;
}();

}  // namespace
