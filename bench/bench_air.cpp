// The simulated air at scale: a full scan (every channel of both bands, 30 ms
// active / 110 ms passive dwell, about 2.4 s of virtual time) over crowded
// worlds of 125 to 1,000 access points.  The air's cost must grow with the
// access points (each beacon reaches the radios that hear it), not with
// their square: the complexity fit should come out O(N), and a 1,000-AP
// scan well under a second of wall time.
//
// BM_AirScan is the firmware's scan engine alone on the air; BM_StationScan
// the whole station (driver, WDI host, chip model), as `kqsim scan` runs it.
// Counters: frames on the air and deliveries per scan, BSSIDs heard.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "ossim/control.h"
#include "sim/chip/Kq5210Scan.h"
#include "sim/host/SimStation.h"
#include "sim/world/CrowdedWorld.h"
#include "tests/chip/scan_command.h"

namespace {

size_t DistinctHeard(sim::Kq5210Scan& engine, size_t scan) {
    std::vector<sim::air::MacAddress> all;
    auto scans = engine.Scans();
    for (const auto& v : scans[scan].visits) all.insert(all.end(), v.bssids.begin(), v.bssids.end());
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.b < b.b; });
    return (size_t)(std::unique(all.begin(), all.end()) - all.begin());
}

void BM_AirScan(benchmark::State& state) {
    ossim::SetTraceOutput(ossim::TraceOutput::None);
    ossim::MarkCurrentThreadAsHost();
    const size_t n = (size_t)state.range(0);
    sim::World world = sim::CrowdedWorld(n);
    sim::WorldAir air(world);
    sim::Kq5210Scan::Options o;
    o.radio.position = world.station.position;
    sim::Kq5210Scan engine(air.Medium(), o);
    engine.SetSink([](int, std::vector<uint8_t>) {});
    air.StartAll();
    kqtest::ScanCommand cmd;
    cmd.listType = 0;   // the firmware's full list
    cmd.ssids = {""};
    size_t scans = 0, heard = 0;
    uint64_t frames0 = air.Medium().FramesOnAir(), deliveries0 = air.Medium().Deliveries();
    for (auto _ : state) {
        cmd.token = (uint8_t)(scans + 1);
        engine.OnCommand(3, cmd.Bytes());
        if (!engine.WaitScansEnded(++scans, 10LL * 10000000)) state.SkipWithError("the scan never ended");
        heard = DistinctHeard(engine, scans - 1);
    }
    air.StopAll();
    state.SetComplexityN((int64_t)n);
    state.counters["heard"] = (double)heard;
    state.counters["framesPerScan"] = (double)(air.Medium().FramesOnAir() - frames0) / (double)scans;
    state.counters["deliveriesPerScan"] = (double)(air.Medium().Deliveries() - deliveries0) / (double)scans;
}
BENCHMARK(BM_AirScan)->Arg(125)->Arg(250)->Arg(500)->Arg(1000)->Arg(4000)->Arg(10000)->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_StationScan(benchmark::State& state) {
    ossim::SetTraceOutput(ossim::TraceOutput::None);
    const size_t n = (size_t)state.range(0);
    sim::SimStation station(sim::CrowdedWorld(n));
    // As `kqsim scan` runs it: every frame takes its airtime, and a channel
    // this crowded is full.
    ossim::Settle();
    station.Air().Medium().SetAirtime(true);
    if (station.Open() != NDIS_STATUS_SUCCESS) {
        state.SkipWithError("the adapter did not open");
        return;
    }
    size_t listed = 0;
    for (auto _ : state) {
        auto outcome = station.Scan(sim::SimStation::WildcardScan());
        if (!outcome.completion) state.SkipWithError("the scan never completed");
        state.PauseTiming();
        listed = station.QueryBssList().size();
        state.ResumeTiming();
    }
    (void)station.Close();
    state.SetComplexityN((int64_t)n);
    state.counters["listed"] = (double)listed;
}
BENCHMARK(BM_StationScan)->Arg(125)->Arg(250)->Arg(500)->Arg(1000)->Arg(4000)->Arg(10000)->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
