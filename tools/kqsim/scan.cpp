// kqsim scan: open the adapter on the chip model in the world, run the host's
// scan task, query the BSS list and print the networks found, strongest
// first; then close, unload and report what leaked.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "Common/mlme/BssTable.h"
#include "kqsim.h"
#include "network.h"
#include "report.h"
#include "ossim/control.h"
#include "sim/host/SimStation.h"
#include "sim/world/SimWorld.h"

namespace kqsim {
namespace {

// While a scan runs, a line on a terminal's stderr shows how far it got
// (nothing when stderr is a file or a pipe: the output stays as it was).
class Progress {
public:
    // In the declaration order thread_ comes last, and it is started in the constructor's body, so
    // the mutex, the condition variable and stop_ exist before Run can touch them.
    explicit Progress(sim::SimStation& station) : station_(station) {
        // Without a terminal no thread starts, thread_ stays unjoinable, and Stop then returns at
        // once without writing the erase sequence.
        if (isatty(STDERR_FILENO)) thread_ = std::thread([this] { Run(); });
    }
    ~Progress() { Stop(); }
    // May be called more than once: RunScan calls it as soon as the scan returns and the
    // destructor calls it again. The join leaves thread_ unjoinable, so the second call does
    // nothing.
    void Stop() {
        if (!thread_.joinable()) return;
        {
            // The flag changes under the mutex so that the change cannot fall between Run's check
            // of stop_ and its going to sleep, which would lose the notification.
            std::lock_guard<std::mutex> g(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
        // Erases the progress line. This comes after the join, as a last line from Run would
        // otherwise land behind it.
        std::fprintf(stderr, "\r\033[K");
    }

private:
    // Holds the mutex except while waiting, so Stop has to wait for a line being written. wait_for
    // gives false at each 200 ms timeout, which prints a line, and true once stop_ is set, which
    // ends the loop. A scan shorter than 200 ms therefore shows nothing.
    void Run() {
        std::unique_lock<std::mutex> g(mu_);
        while (!cv_.wait_for(g, std::chrono::milliseconds(200), [this] { return stop_; })) {
            // The totals are counted afresh on each tick over the firmware's whole record of
            // scans, so nothing is carried from one tick to the next. The channel named is the
            // last visit of the latest scan that has one.
            size_t channels = 0, frames = 0;
            std::string on;
            for (const auto& s : station_.Firmware().Scans()) {
                channels += s.visits.size();
                for (const auto& v : s.visits) frames += (size_t)v.framesDelivered;
                if (!s.visits.empty()) on = s.visits.back().channel.ToString();
            }
            // The carriage return writes over the previous line, and the escape at the end clears
            // what is left of it when the new text is shorter.
            std::fprintf(stderr, "\rscanning: %zu channel(s) visited, %zu frame(s) received%s%s\033[K", channels,
                         frames, on.empty() ? "" : ", on ", on.c_str());
        }
    }

    sim::SimStation& station_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace

namespace {

// Distinct BSSIDs whose beacons or probe responses the firmware handed to
// the driver in any scan so far.
size_t BssidsHeard(sim::Kq5210Scan& firmware) {
    // One BSSID shows up once for each visit that heard it, so duplicates are expected here.
    std::vector<sim::air::MacAddress> heard;
    for (const auto& s : firmware.Scans()) {
        for (const auto& v : s.visits) heard.insert(heard.end(), v.bssids.begin(), v.bssids.end());
    }
    // std::unique drops only equal neighbours, so the sort has to come first: A, B, A becomes A,
    // A, B and counts as 2.
    std::sort(heard.begin(), heard.end(), [](const auto& a, const auto& b) { return a.b < b.b; });
    return (size_t)(std::unique(heard.begin(), heard.end()) - heard.begin());
}

}  // namespace

// Returns 2 when the world, the dump or the station is refused before the scan. From there on,
// failures are gathered in ok and the run still goes through CloseStation and FinishRun.
int RunScan(const Options& options) {
    const auto wallStart = std::chrono::steady_clock::now();
    sim::World world;
    if (!LoadWorld(options, &world)) return 2;
    std::printf("world \"%s\": %zu access points\n", world.name.c_str(), world.accessPoints.size());

    bool ok = true;
    sim::WdiDump dump;
    if (!OpenWdiDump(options, &dump)) return 2;
    {
        // The station lives in this inner block so that it is destroyed before FinishRun runs. The
        // dump is declared outside because the station is opened with a pointer to it and must not
        // outlive it.
        sim::SimStation station(world);
        const Opened opened = OpenStation(options, station, &dump);
        if (opened == Opened::Refused) return 2;
        // An adapter that was neither refused nor opened skips the scan, but is still closed
        // below.
        ok = opened == Opened::Open;
        if (ok) {
            Progress progress(station);
            auto outcome = station.Scan(sim::SimStation::WildcardScan());
            // Stopped by hand, since the object lives on to the end of this block and its thread
            // would write into the output that follows.
            progress.Stop();
            if (outcome.request.status != NDIS_STATUS_SUCCESS) {
                FailLine("scan: refused, 0x%08x\n", (unsigned)outcome.request.status);
                ok = false;
            } else if (!outcome.completion) {
                FailLine("scan: never completed\n");
                ok = false;
            } else {
                // Times are in units of 100 ns, 10,000 to the millisecond: 25,000,000 units give
                // 2500 ms.
                Doc()["scan"] = {{"status", HexStatus(outcome.completion->header.Status)},
                                 {"elapsed_ms", outcome.elapsed100ns / 10000},
                                 {"clock", ossim::GetClockMode() == ossim::ClockMode::RealTime ? "real" : "virtual"}};
                std::printf("scan: status 0x%08x after %lld ms of %s\n", (unsigned)outcome.completion->header.Status,
                            (long long)(outcome.elapsed100ns / 10000),
                            ossim::GetClockMode() == ossim::ClockMode::RealTime ? "real time" : "virtual time");
            }
            // Printed after a failed scan too, so that the channels it did visit can be seen.
            if (options.verbose) {
                for (const auto& s : station.Firmware().Scans()) {
                    std::printf("  firmware scan %u: %zu channels%s\n", (unsigned)s.token, s.visits.size(),
                                s.aborted ? " (aborted)" : "");
                    for (const auto& v : s.visits) {
                        std::printf("    %-14s %s %4lld ms, %d probes, %d frames\n", v.channel.ToString().c_str(),
                                    v.active ? "active " : "passive", (long long)((v.left100ns - v.tuned100ns) / 10000),
                                    v.probesSent, v.framesDelivered);
                    }
                }
            }
            std::vector<std::string> errors;
            // The list is read whatever became of the scan; an error here can turn ok to false but
            // never back to true.
            std::vector<sim::ScanResult> results = station.QueryBssList(&errors);
            for (const auto& e : errors) std::printf("BSS list: %s\n", e.c_str());
            ok = ok && errors.empty();
            // The network the station is connected to, when it is, leads the list.
            std::optional<sim::air::MacAddress> connected = station.ConnectedBssid();
            // The pointer refers to the value inside connected, which has to stay alive through
            // the call; null means that no network is put first.
            sim::SortForDisplay(results, connected ? &*connected : nullptr);
            std::printf("%zu networks\n%s", results.size(), FormatNetworks(results, station.Firmware()).c_str());
            if (options.verbose) {
                for (const auto& r : results) {
                    std::printf("  %s %s:\n", r.SsidText().c_str(), r.bssid.ToString().c_str());
                    for (const std::string& l : DecodedElements(r)) std::printf("    %s\n", l.c_str());
                }
            }
            nlohmann::ordered_json networks = nlohmann::ordered_json::array();
            for (const auto& r : results) {
                nlohmann::ordered_json n = NetworkJson(r, LastSeenMs(station.Firmware(), r.bssid));
                // -v: the decoded elements the text shows under the table.
                if (options.verbose) n["elements"] = DecodedElementsJson(r);
                networks.push_back(n);
            }
            Doc()["networks"] = networks;
            // The driver's BSS list keeps the strongest networks it heard.
            const size_t heard = BssidsHeard(station.Firmware());
            Doc()["heard"] = heard;
            // A full table alone does not prove that networks were left out, as exactly that many
            // may have been heard. Only a larger number of distinct BSSIDs does.
            if (results.size() >= MAX_LEN_OF_BSS_TABLE && heard > results.size()) {
                std::printf("BSS list full: showing the %u strongest of %zu heard\n", MAX_LEN_OF_BSS_TABLE, heard);
            }
            // The world's networks that are not in the list, and why.
            const std::vector<NotHeard> missing = WhyNotHeard(world, results, station.Firmware(), &station.Air().Medium());
            // Limits the text only; the document gets every entry. With 25 missing networks, 20
            // lines are printed, then "and 5 more".
            constexpr size_t kNotHeardShown = 20;
            nlohmann::ordered_json notHeard = nlohmann::ordered_json::array();
            for (size_t i = 0; i < missing.size(); i++) {
                const NotHeard& n = missing[i];
                if (i < kNotHeardShown) std::printf("not heard: %s\n", n.text.c_str());
                notHeard.push_back({{"ssid", std::string(n.ap->ssid.begin(), n.ap->ssid.end())},
                                    {"bssid", n.ap->bssid.ToString()},
                                    {"channel", n.ap->channel.number},
                                    {"cause", n.reason},
                                    {"signal_dbm", n.signalDbm}});
            }
            if (missing.size() > kNotHeardShown) {
                std::printf("not heard: ... and %zu more\n", missing.size() - kNotHeardShown);
            }
            Doc()["not_heard"] = notHeard;
        }
        // CloseStation stands on the left so that it runs even when ok is already false; the other
        // way round, && would skip it after a failure.
        ok = CloseStation(options, station) && ok;
    }
    return FinishRun(options, &dump, ok, wallStart);
}

}  // namespace kqsim
