// A simulated access point: beacons at its interval on the machine's clock
// and answers probe requests.  It runs as timed events on the medium's queue
// ("sim-air", on os/'s event thread), with no thread of its own; one built
// with ApThread::Own gets a queue and thread of its own ("sim-ap <name>"),
// for a subclass whose handlers block.  Its radio is an access point's radio: it hears broadcast
// probe requests and frames addressed to its BSSID only (see Medium.h).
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
#include "ossim/timed.h"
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

enum class ApThread {
    Shared,   // the medium's timed events: handlers must not block
    Own,      // a queue and thread of its own
};

class AccessPoint {
public:
    AccessPoint(Medium& medium, ApConfig config, ApThread thread = ApThread::Shared);
    AccessPoint(const AccessPoint&) = delete;
    AccessPoint& operator=(const AccessPoint&) = delete;
    virtual ~AccessPoint();

    // Starts beaconing; the first beacon goes out firstBeaconUs (or a spread
    // by BSSID) after now.  Stop is idempotent: pending beacons and answers
    // are dropped, and a handler running on the queue has returned.  A
    // stopped access point ignores what it hears.
    void Start();
    void Stop();
    bool Running() const;

    const ApConfig& Config() const { return config_; }
    std::shared_ptr<Radio> GetRadio() const { return radio_; }

    // Frames as the access point would send them now (no mutators).
    Bytes BuildBeacon(uint64_t tsfMicros, uint8_t dtimCount = 0, uint16_t sequence = 0) const;
    Bytes BuildProbeResponse(const MacAddress& to, uint64_t tsfMicros, uint16_t sequence = 0) const;
    // Whether a received probe request gets an answer (the rules applied on receipt).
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
    // BSSID arrives here, on the access point's queue (never on the
    // sender's thread).  The default drops it.  A subclass calls Stop in its
    // destructor, so that no handler runs on a half-destroyed object.
    virtual void OnManagementFrame(const ParsedMgmt& frame, const RxFrame& rx);
    // Sends from the access point's queue with the next sequence number.
    bool SendManagement(MgmtFrame frame);
    uint64_t TsfMicros() const;
    // Runs `fn` on the access point's queue at interrupt time `due100ns`
    // (dropped by Stop).
    void ScheduleAt(int64_t due100ns, std::function<void()> fn);

private:
    void BeaconDue();
    void SendBeacon();
    void SendProbeResponse(const MacAddress& to);
    void HandleReceived(const RxFrame& rx);

    Medium& medium_;
    const ApConfig config_;
    std::unique_ptr<ossim::TimedEvents> ownQueue_;   // ApThread::Own only
    ossim::TimedEvents* queue_;
    std::shared_ptr<Radio> radio_;
    int64_t tsfBase_ = 0;     // interrupt time at TSF 0
    int64_t intervalTicks_;   // beacon interval in 100-ns units

    mutable std::mutex mu_;   // all below but the queue-owned fields
    bool started_ = false;
    std::deque<BeaconMutator> nextBeacon_;
    std::optional<BeaconMutator> everyBeacon_;
    std::deque<BeaconMutator> nextProbeResponse_;
    std::vector<std::string> fired_;
    ApCounters counters_;
    size_t pendingResponses_ = 0;

    // Owned by the access point's queue.
    uint16_t sequence_ = 0;
    uint8_t dtimCount_ = 0;
    int64_t nextBeaconDue_ = 0;
};

}  // namespace sim::air
