// A simulated access point: beacons at its interval on the machine's clock
// and answers probe requests, on its own thread ("sim-ap <name>").
//
// Scripted-peer hooks for driver tests: beacon mutators alter or corrupt the
// next beacon (or every beacon, or the next probe response), and record that
// they fired.  Association and authentication modes are not built yet: a
// subclass takes every other management frame addressed to the BSS through
// OnManagementFrame (see there).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "os/kernel.h"
#include "ossim/control.h"
#include "sim/air/ApConfig.h"
#include "sim/air/Medium.h"

namespace sim::air {

struct BeaconMutator {
    std::string name;
    std::function<void(MgmtFrame&)> apply;
};

namespace mutators {
// Element `id` cut to `keep` bytes, its length byte saying `keep`: a
// wrong-size element that still lies inside the frame.
BeaconMutator TruncatedElement(uint8_t id, size_t keep);
// The SSID element `length` (33..255) bytes long.
BeaconMutator OversizeSsid(size_t length = 33);
// Element `id` moved to the end of the frame with a length byte claiming
// `extra` more bytes than the frame holds.
BeaconMutator ElementPastFrame(uint8_t id, uint8_t extra = 16);
// A second element `id` right after the first; `data` replaces its contents
// when given (e.g. a DS parameter set naming another channel).
BeaconMutator DuplicateElement(uint8_t id, std::optional<Bytes> data = std::nullopt);
// Raw bytes after the last element.
BeaconMutator TrailingBytes(Bytes bytes);
}  // namespace mutators

// A beacon of `config` with the mutators applied in order, for tests that
// hand a frame straight to a parser.
Bytes BuildBeacon(const ApConfig& config, uint64_t tsfMicros, const std::vector<BeaconMutator>& mutators = {});

struct ApCounters {
    uint64_t beacons = 0;
    uint64_t probeRequests = 0;     // probe requests heard
    uint64_t probeResponses = 0;
    uint64_t probesIgnored = 0;     // well-formed but not for this BSS (or hidden and wildcard)
    uint64_t probesMalformed = 0;
    uint64_t otherManagement = 0;   // handed to OnManagementFrame
    uint64_t mutatorsFired = 0;
};

class AccessPoint {
public:
    AccessPoint(Medium& medium, ApConfig config);
    AccessPoint(const AccessPoint&) = delete;
    AccessPoint& operator=(const AccessPoint&) = delete;
    virtual ~AccessPoint();

    // Starts beaconing; the first beacon goes out firstBeaconUs (or a spread
    // by BSSID) after now.  Stop is idempotent and joins the thread.
    void Start();
    void Stop();
    bool Running() const { return thread_.Joinable(); }

    const ApConfig& Config() const { return config_; }
    std::shared_ptr<Radio> GetRadio() const { return radio_; }

    // Frames as the access point would send them now (no mutators).
    Bytes BuildBeacon(uint64_t tsfMicros, uint8_t dtimCount = 0, uint16_t sequence = 0) const;
    Bytes BuildProbeResponse(const MacAddress& to, uint64_t tsfMicros, uint16_t sequence = 0) const;
    // Whether a received probe request gets an answer (the rules of the thread).
    enum class ProbeVerdict { Answer, NotForUs, HiddenWildcard, Malformed };
    ProbeVerdict JudgeProbeRequest(std::span<const uint8_t> frame) const;

    void MutateNextBeacon(BeaconMutator m);   // queued: one beacon each, in order
    void SetBeaconMutator(std::optional<BeaconMutator> m);   // every beacon until cleared
    void MutateNextProbeResponse(BeaconMutator m);
    std::vector<std::string> FiredMutators() const;   // names, in the order they fired

    ApCounters Counters() const;

protected:
    // Extension point for the association/authentication modes: every
    // management frame other than a probe request whose address 1 is this
    // BSSID arrives here, on the access point's thread.  The default drops it.
    virtual void OnManagementFrame(const ParsedMgmt& frame, const RxFrame& rx);
    // Sends from the access point's thread with the next sequence number.
    bool SendManagement(MgmtFrame frame);
    uint64_t TsfMicros() const;

private:
    void Run();
    void SendBeacon();
    void SendProbeResponse(const MacAddress& to);
    void HandleReceived(const RxFrame& rx);

    Medium& medium_;
    const ApConfig config_;
    std::shared_ptr<Radio> radio_;
    KEVENT stop_;
    ossim::Thread thread_;
    int64_t tsfBase_ = 0;     // interrupt time at TSF 0

    mutable std::mutex mu_;   // mutators and counters
    std::deque<BeaconMutator> nextBeacon_;
    std::optional<BeaconMutator> everyBeacon_;
    std::deque<BeaconMutator> nextProbeResponse_;
    std::vector<std::string> fired_;
    ApCounters counters_;

    // Owned by the access point's thread.
    uint16_t sequence_ = 0;
    uint8_t dtimCount_ = 0;
    struct PendingResponse {
        int64_t due;
        MacAddress to;
    };
    std::deque<PendingResponse> pending_;
};

}  // namespace sim::air
