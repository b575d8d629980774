// kqsim ap SSID: open the adapter in the world, start an access point as
// the host does (a group-owner port, the operation-mode task, the start-AP
// task), show the beacons the chip sends on the air for a while of virtual
// time, then stop the access point, delete its port, close and unload.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "kqsim.h"
#include "ossim/control.h"
#include "sim/host/SimStation.h"
#include "sim/world/SimWorld.h"

namespace kqsim {
namespace {

// Beacons printed one a line; the rest only counted.
constexpr size_t kBeaconsShown = 3;

double Seconds(int64_t t100ns) { return (double)t100ns / 1e7; }

// The DTIM count and period of a beacon's TIM element (false: none).
bool Dtim(const std::vector<uint8_t>& f, unsigned* count, unsigned* period) {
    for (size_t at = 36; at + 2 <= f.size() && at + 2 + f[at + 1] <= f.size(); at += 2u + f[at + 1]) {
        if (f[at] == 5 && f[at + 1] >= 4) {
            *count = f[at + 2];
            *period = f[at + 3];
            return true;
        }
    }
    return false;
}

void PrintBeacons(const std::vector<sim::Kq5210Beacon::Sent>& beacons, size_t from, int64_t start100ns) {
    for (size_t i = from; i < beacons.size() && i < kBeaconsShown; i++) {
        const auto& b = beacons[i];
        unsigned count = 0, period = 0;
        std::printf("beacon: %zu at %.3f s, channel %u, %zu bytes", i + 1, Seconds(b.time100ns - start100ns),
                    (unsigned)b.channel, b.frame.size());
        if (Dtim(b.frame, &count, &period)) std::printf(", DTIM count %u of period %u", count, period);
        std::printf("\n");
    }
}

bool RunAp(const Options& options, sim::SimStation& station) {
    sim::ApRequest req;
    req.ssid.assign(options.ssid.begin(), options.ssid.end());
    if (!options.passphrase.empty()) {
        req.auth = sim::kAuthRsnaPsk;
        req.unicast = req.multicast = sim::kCipherCcmp;
        req.passphrase = options.passphrase;
    }
    if (options.channel != 0) req.channel = (uint32_t)options.channel;
    std::printf("ap: starting \"%s\"%s, %s, beacon every %u TU, DTIM period %u\n", options.ssid.c_str(),
                options.channel != 0 ? (" on channel " + std::to_string(options.channel)).c_str() : "",
                options.passphrase.empty() ? "open" : "WPA2-PSK (CCMP)", req.beaconPeriod, req.dtimPeriod);
    const int64_t start = ossim::Now100ns();
    auto started = station.StartAp(req);
    if (started.port.headerStatus != NDIS_STATUS_SUCCESS || !started.port.decoded) {
        std::printf("ap: group-owner port not created: status 0x%08x\n", (unsigned)started.port.headerStatus);
        return false;
    }
    const sim::air::MacAddress bssid{started.port.mac};
    std::printf("ap: port %u, BSSID %s\n", (unsigned)started.port.portNumber, bssid.ToString().c_str());
    if (started.opMode && started.opMode->headerStatus != NDIS_STATUS_SUCCESS) {
        std::printf("ap: operation mode refused: status 0x%08x\n", (unsigned)started.opMode->headerStatus);
        return false;
    }
    if (!started.start || !started.start->completion) {
        std::printf("ap: start-AP task not completed\n");
        return false;
    }
    std::printf("ap: start status 0x%08x after %.0f ms\n", (unsigned)started.start->headerStatus,
                Seconds(ossim::Now100ns() - start) * 1000);
    if (!started.started) {
        (void)station.StopAp();
        return false;
    }

    const size_t before = station.Beacon().Beacons().size();
    const int64_t holdStart = ossim::Now100ns();
    ossim::SleepFor100ns((int64_t)(options.hold * 1e7));
    std::vector<sim::Kq5210Beacon::Sent> beacons = station.Beacon().Beacons();
    beacons.erase(beacons.begin(), beacons.begin() + (long)std::min(before, beacons.size()));
    PrintBeacons(beacons, 0, holdStart);
    if (beacons.size() > kBeaconsShown) std::printf("beacon: ...\n");
    double every = beacons.size() > 1
                       ? Seconds(beacons.back().time100ns - beacons.front().time100ns) * 1000 / (beacons.size() - 1)
                       : 0;
    std::printf("ap: %zu beacons in %.1f s (every %.1f ms)\n", beacons.size(), Seconds(ossim::Now100ns() - holdStart),
                every);

    auto stopped = station.StopAp();
    std::printf("stop: status 0x%08x\n", (unsigned)stopped.stop.headerStatus);
    bool ok = stopped.stop.completion && stopped.stop.headerStatus == NDIS_STATUS_SUCCESS;
    if (stopped.deleted) {
        std::printf("ap: port %u deleted: status 0x%08x\n", (unsigned)started.port.portNumber,
                    (unsigned)stopped.deleted->headerStatus);
        ok = ok && stopped.deleted->headerStatus == NDIS_STATUS_SUCCESS;
    }
    const size_t atStop = station.Beacon().Beacons().size();
    ossim::SleepFor100ns(5000000);
    const size_t after = station.Beacon().Beacons().size() - atStop;
    std::printf("ap: %zu beacons in the 0.5 s after the stop\n", after);
    return ok && !beacons.empty() && after == 0;
}

}  // namespace

int RunAccessPoint(const Options& options) {
    const auto wallStart = std::chrono::steady_clock::now();
    if (options.ssid.empty() || options.ssid.size() > 32) {
        std::fprintf(stderr, "kqsim: SSID of %zu bytes: 1 to 32\n", options.ssid.size());
        return 2;
    }
    if (!(options.hold >= 0 && options.hold <= 86400)) {   // NaN too
        std::fprintf(stderr, "kqsim: --hold %g: from 0 to 86400 seconds\n", options.hold);
        return 2;
    }
    if (options.channel < 0 || options.channel > 196) {
        std::fprintf(stderr, "kqsim: --channel %d: from 1 to 196\n", options.channel);
        return 2;
    }
    if (!options.passphrase.empty() && (options.passphrase.size() < 8 || options.passphrase.size() > 63)) {
        std::fprintf(stderr, "kqsim: a WPA2 passphrase has 8 to 63 characters\n");
        return 2;
    }
    sim::World world;
    if (!LoadWorld(options, &world)) return 2;
    std::printf("world \"%s\": %zu access points\n", world.name.c_str(), world.accessPoints.size());

    bool ok = true;
    sim::WdiDump dump;
    if (!OpenWdiDump(options, &dump)) return 2;
    {
        sim::SimStation station(world);
        if (!PrepareStation(options, station, &dump)) return 2;
        BeginOpen();
        NDIS_STATUS status = station.Open();
        std::printf("open: 0x%08x\n", (unsigned)status);
        ok = status == NDIS_STATUS_SUCCESS;
        if (!ok) ExplainOpenFailure(options);
        if (ok) ok = RunAp(options, station);
        ok = CloseStation(options, station) && ok;
    }
    return FinishRun(options, &dump, ok, wallStart);
}

}  // namespace kqsim
