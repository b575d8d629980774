// kqsim soak: the long run a maintainer starts before a release.  On the
// built-in world, one open adapter goes through connect cycles (the open
// network, then the WPA2 one, in turn) until --minutes of wall time have
// passed or --cycles are done; each cycle scans, connects, passes a burst
// of frames each way over the link, pings and disconnects.  After every
// cycle the driver's pool tags must hold what they held after the first
// two.  Progress and the figures (frames and cycles per second of wall
// time, resident memory) are printed as it goes, and at the end.
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "kqsim.h"
#include "report.h"
#include "ossim/control.h"
#include "platform/wdi/Wdi.h"
#include "sim/air/ApData.h"
#include "sim/host/SimStation.h"
#include "sim/world/SimWorld.h"

namespace kqsim {
namespace {

constexpr uint16_t kSoakEtherType = 0x88B5;
constexpr int kBurst = 256;   // frames each way a cycle

double WallNow() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

uint64_t ResidentKiB() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    unsigned long size = 0, resident = 0;
    const int n = std::fscanf(f, "%lu %lu", &size, &resident);
    std::fclose(f);
    return n == 2 ? (uint64_t)resident * 4 : 0;
}

std::map<uint32_t, int64_t> Tags() {
    std::map<uint32_t, int64_t> m;
    for (const auto& t : ossim::PoolOutstanding()) m[t.tag] = t.blocks;
    return m;
}

std::string Moved(const std::map<uint32_t, int64_t>& a, const std::map<uint32_t, int64_t>& b) {
    std::string out;
    std::map<uint32_t, bool> all;
    for (auto& [t, n] : a) all[t] = true;
    for (auto& [t, n] : b) all[t] = true;
    for (auto& [t, unused] : all) {
        const int64_t x = a.count(t) ? a.at(t) : 0, y = b.count(t) ? b.at(t) : 0;
        if (x != y) out += " " + ossim::TagName(t) + " " + std::to_string(x) + "->" + std::to_string(y);
    }
    return out;
}

const sim::air::ApConfig* Find(const sim::World& w, const char* name) {
    for (const auto& ap : w.accessPoints)
        if (ap.name == name) return &ap;
    return nullptr;
}

class Soak {
public:
    Soak(sim::SimStation& station, const sim::World& world) : station_(station), world_(world) {}

    // One cycle; false with the reason printed.
    bool Cycle(uint64_t n) {
        const bool wpa2 = n % 2 == 0;
        const sim::air::ApConfig* ap = Find(world_, wpa2 ? "home-2g" : "guest-5g");
        if (ap == nullptr) return Fail(n, "the built-in world lacks its access point");
        sim::ConnectRequest req = sim::SingleBssRequest(ap->ssid, ap->bssid, ap->channel.number);
        if (wpa2) {
            req.auth = sim::kAuthRsnaPsk;
            req.unicast = req.multicast = sim::kCipherCcmp;
            req.passphrase = ap->rsnPassphrase.value_or("");
        }
        if (!station_.Scan(sim::SimStation::WildcardScan()).completion) return Fail(n, "the scan did not complete");
        auto c = station_.Connect(req);
        if (!c.completion || c.headerStatus != NDIS_STATUS_SUCCESS) return Fail(n, "the connect failed");
        if (wpa2 && (!c.keys || c.keys->state != sim::SupplicantState::Done)) return Fail(n, "the 4-way handshake failed");
        if (!Burst(n, *ap)) return false;
        if (!station_.Ping((uint16_t)n, 64).answered) return Fail(n, "the ping was not answered");
        auto d = station_.Disconnect(ap->bssid);
        if (!d.completion || d.headerStatus != NDIS_STATUS_SUCCESS) return Fail(n, "the disconnect failed");
        // At rest: the tags as after the first cycle of each kind.  Each look
        // is taken on a settled machine, so that it finds what this instant
        // holds, not what the threads beside the host have got to.
        ossim::Settle();
        std::string moved = n <= 2 ? "" : Moved(rest_, Tags());
        auto settled = [] { return ossim::PoolUsage(KQ_TAG_WDI_TASK_COPY).blocks == 0; };
        for (int i = 0; i < 2000 && (!moved.empty() || !settled()); i++) {
            ossim::SleepFor100ns(10000);
            ossim::Settle();
            moved = n <= 2 ? "" : Moved(rest_, Tags());
        }
        if (!moved.empty()) return Fail(n, "pool tags moved:" + moved);
        if (n == 2) rest_ = Tags();
        if (!station_.Host().Datapath().ForgetRecords()) return Fail(n, "frames still out after the disconnect");
        station_.Host().ClearIndications();
        // The chip model's record of each scan (every BSSID it heard) goes too.
        if (!station_.Firmware().ForgetHistory()) return Fail(n, "a scan still runs after the disconnect");
        return true;
    }
    uint64_t Frames() const { return frames_; }

private:
    bool Fail(uint64_t n, const std::string& why) {
        FailLine("soak: cycle %llu: %s\n", (unsigned long long)n, why.c_str());
        return false;
    }
    // kBurst frames each way of 64 to 1,500 bytes, counted at the other end.
    bool Burst(uint64_t n, const sim::air::ApConfig& ap) {
        sim::air::ApData* data = station_.Air().DataOf(ap.name);
        if (data == nullptr) return Fail(n, "no data peer behind the access point");
        sim::HostDatapath& dp = station_.Host().Datapath();
        std::atomic<uint64_t> down{0};
        dp.SetReceiveObserver([&down](const std::vector<uint8_t>& b, WDI_EXTENDED_TID) {
            const size_t at = 24 + ((b.size() > 0 && (b[0] & 0x80)) ? 2 : 0);
            if (b.size() >= at + 8 && b[at + 6] == (kSoakEtherType >> 8) && b[at + 7] == (kSoakEtherType & 0xFF)) down++;
        });
        const size_t completed = dp.CompletedCount();
        const sim::air::ApDataConfig peer;
        const auto& own = station_.StationPort()->mac;
        for (int i = 0; i < kBurst; i++) {
            const size_t length = 64 + (size_t)(((uint64_t)i * 7919 + n) % (1500 - 64 + 1));
            std::vector<uint8_t> msdu = {0xAA, 0xAA, 0x03, 0, 0, 0, kSoakEtherType >> 8, kSoakEtherType & 0xFF};
            msdu.resize(length - 24, (uint8_t)i);
            std::vector<uint8_t> f = {0x08, 0x01, 0, 0};
            f.insert(f.end(), ap.bssid.b.begin(), ap.bssid.b.end());
            f.insert(f.end(), own.begin(), own.end());
            f.insert(f.end(), peer.peer.b.begin(), peer.peer.b.end());
            f.push_back(0);
            f.push_back(0);
            f.insert(f.end(), msdu.begin(), msdu.end());
            dp.QueueTransient(std::move(f), 0);
            data->SendMsdu(msdu, 0);
        }
        dp.Send(0, WDI_PEER_ANY, 0);
        ossim::Settle();
        for (int t = 0; t < 20000 && (dp.CompletedCount() - completed < (size_t)kBurst || down < (uint64_t)kBurst); t++) {
            if (dp.Queued() != 0) dp.Send(0, WDI_PEER_ANY, 0);
            ossim::SleepFor100ns(1000);
            ossim::Settle();
        }
        dp.SetReceiveObserver(nullptr);
        const uint64_t up = dp.CompletedCount() - completed;
        frames_ += up + down;
        if (up != (uint64_t)kBurst || down != (uint64_t)kBurst) {
            return Fail(n, "frames lost: " + std::to_string(up) + " of " + std::to_string(kBurst) + " sent, " +
                               std::to_string(down.load()) + " of " + std::to_string(kBurst) + " received");
        }
        return true;
    }

    sim::SimStation& station_;
    const sim::World& world_;
    std::map<uint32_t, int64_t> rest_;
    uint64_t frames_ = 0;
};

}  // namespace

int RunSoak(const Options& options) {
    const auto wallStart = std::chrono::steady_clock::now();
    if (!(options.minutes > 0 && options.minutes <= 7 * 24 * 60)) {   // NaN too
        Complain("--minutes %g: more than 0, at most a week", options.minutes);
        return 2;
    }
    if (options.cycles < 0) {
        Complain("--cycles %lld: 0 (no limit) or more", (long long)options.cycles);
        return 2;
    }
    const sim::World world = sim::DefaultWorld();
    Doc()["world"] = {{"name", world.name}, {"file", nullptr}, {"access_points", world.accessPoints.size()}};
    bool ok = true;
    sim::WdiDump dump;
    if (!OpenWdiDump(options, &dump)) return 2;
    const uint64_t beforeKiB = ResidentKiB();
    uint64_t startKiB = 0;   // after the first cycle: the adapter's pools in use
    std::printf("soak: up to %g minute(s)%s, the open and the WPA2 network in turn, %d frames each way a cycle\n",
                options.minutes,
                options.cycles > 0 ? (", at most " + std::to_string(options.cycles) + " cycle(s)").c_str() : "",
                kBurst);
    uint64_t cycles = 0, endKiB = 0;
    double first = 0, last = 0, wall = 0;
    uint64_t frames = 0;
    int64_t virtual100ns = 0;   // the cycles' virtual time
    {
        sim::SimStation station(world);
        const Opened opened = OpenStation(options, station, &dump);
        if (opened == Opened::Refused) return 2;
        ok = opened == Opened::Open;
        if (ok) station.Chip().SetTxRecording(false);
        Soak soak(station, world);
        const int64_t virtualStart = ossim::Now100ns();
        const double start = WallNow(), deadline = start + options.minutes * 60;
        double lastPrint = start, tenthEnd = 0;
        std::vector<double> ends;   // wall time at the end of each cycle
        while (ok && (options.cycles == 0 || cycles < (uint64_t)options.cycles) && WallNow() < deadline) {
            ok = soak.Cycle(cycles + 1);
            if (!ok) break;
            cycles++;
            if (cycles == 1) startKiB = ResidentKiB();
            const double now = WallNow();
            ends.push_back(now);
            if (now - lastPrint >= 5 || (options.cycles > 0 && cycles == (uint64_t)options.cycles)) {
                lastPrint = now;
                std::printf("soak: wall: %llu cycle(s), %llu frames, %.0f frames/s, %.2f cycles/s, %llu KiB resident\n",
                            (unsigned long long)cycles, (unsigned long long)soak.Frames(),
                            (double)soak.Frames() / (now - start), (double)cycles / (now - start),
                            (unsigned long long)ResidentKiB());
                std::fflush(stdout);
            }
        }
        wall = WallNow() - start;
        frames = soak.Frames();
        endKiB = ResidentKiB();
        if (ends.size() >= 10) {
            const size_t tenth = ends.size() / 10;
            first = ends[tenth - 1] - start;
            tenthEnd = ends[ends.size() - 1 - tenth];
            last = ends.back() - tenthEnd;
        }
        virtual100ns = ossim::Now100ns() - virtualStart;
        ok = CloseStation(options, station) && ok;
    }
    // What the virtual clock decides (the same every run of the same cycle
    // count and seed), then the wall-time and memory figures on lines of
    // their own ("soak: wall:"), which differ from run to run.
    std::printf("soak: %llu cycle(s), %llu frames, %.3f s of virtual time\n", (unsigned long long)cycles,
                (unsigned long long)frames, (double)virtual100ns / 1e7);
    std::printf("soak: wall: %llu cycle(s) and %llu frames in %.1f s wall: %.0f frames/s, %.2f cycles/s; memory %llu KiB "
                "before the open, %llu KiB after the first cycle, %llu KiB at the end",
                (unsigned long long)cycles, (unsigned long long)frames, wall, wall > 0 ? (double)frames / wall : 0.0,
                wall > 0 ? (double)cycles / wall : 0.0, (unsigned long long)beforeKiB, (unsigned long long)startKiB,
                (unsigned long long)endKiB);
    if (cycles >= 10) std::printf("; first tenth of the cycles %.2f s, last tenth %.2f s", first, last);
    std::printf("\n");
    Doc()["soak"] = {{"cycles", cycles}, {"frames_on_air", frames}, {"virtual_s", (double)virtual100ns / 1e7}, {"wall_s", wall},
                     {"memory_before_open_kib", beforeKiB}, {"memory_start_kib", startKiB}, {"memory_end_kib", endKiB}};
    if (cycles >= 10 && last > 1.5 * first + 0.05) {
        FailLine("soak: wall: the last tenth of the cycles took more than 1.5 times the first\n");
        ok = false;
    }
    return FinishRun(options, &dump, ok, wallStart);
}

}  // namespace kqsim
