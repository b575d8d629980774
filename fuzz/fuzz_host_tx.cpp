// Frames the host sends: any bytes, in one to three NET_BUFFERs, queued
// through the WDI data path of an adapter that is open and connected to
// the built-in world's open network, then handed to the driver's send
// handler; the driver takes them, sends or drops them, and gives each list
// back.  Byte 0: bits 0-1 buffers (1-3), bit 2 an 802.1X exemption, bits
// 3-5 the TID; byte 1: the peer (0: any); then a length byte per buffer but
// the last, and the bytes.
#include <cstdint>
#include <vector>

#include "ossim/control.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "sim/host/SimConnection.h"
#include "sim/host/SimStation.h"
#include "sim/world/SimWorld.h"

namespace {

sim::SimStation* Station() {
    static sim::SimStation* station = [] {
        ossim::SetTraceOutput(ossim::TraceOutput::None);
        static sim::World world = sim::DefaultWorld();
        auto* s = new sim::SimStation(world);
        if (s->Open() != NDIS_STATUS_SUCCESS) __builtin_trap();
        if (!s->Scan(sim::SimStation::WildcardScan()).completion.has_value()) __builtin_trap();
        const sim::air::ApConfig* ap = &world.accessPoints.front();
        for (const auto& a : world.accessPoints) {
            if (a.name == "guest-5g") ap = &a;
        }
        if (!s->Connect(sim::SingleBssRequest(ap->ssid, ap->bssid, ap->channel.number)).completion.has_value())
            __builtin_trap();
        // Counted only, so that a long run keeps no memory (libFuzzer's leak
        // check stays on while each input frees what it allocated).
        s->Host().Datapath().SetRecording(false);
        s->Chip().SetTxRecording(false);
        return s;
    }();
    return station;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 4096) return 0;
    sim::SimStation* station = Station();
    sim::HostDatapath& dp = station->Host().Datapath();
    const size_t count = (data[0] & 3) == 0 ? 1 : (data[0] & 3);
    size_t at = 2;
    std::vector<size_t> lengths;
    for (size_t i = 0; i + 1 < count && at < size; i++) lengths.push_back(data[at++]);
    std::vector<std::vector<uint8_t>> buffers;
    for (size_t n : lengths) {
        if (n > size - at) n = size - at;
        buffers.emplace_back(data + at, data + at + n);
        at += n;
    }
    buffers.emplace_back(data + at, data + size);
    // Lists queued so far and completions before the first: once every
    // list queued came back, this input's list is the host's to free.
    static size_t queued = 0;
    static const size_t base = dp.CompletedCount();
    const size_t before = dp.CompletedCount();
    PNET_BUFFER_LIST list = (data[0] & 4) ? dp.QueueExempt(buffers, 1) : dp.Queue(buffers);
    const WDI_PEER_ID peer = data[1] == 0 ? (WDI_PEER_ID)WDI_PEER_ANY : (WDI_PEER_ID)data[1];
    dp.Send(0, peer, (WDI_EXTENDED_TID)((data[0] >> 3) & 7));
    // Every list comes back: sent, or dropped with a status.
    for (int i = 0; i < 500 && dp.CompletedCount() == before; i++) ossim::SleepFor100ns(10'000);
    queued++;
    if (dp.CompletedCount() - base == queued) dp.Release(list);
    station->Host().ClearIndications();
    ossim::ClearReports();
    ossim::ClearTrace();
    return 0;
}
