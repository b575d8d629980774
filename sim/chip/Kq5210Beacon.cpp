// The firmware's beacon engine (see Kq5210Beacon.h).
#include "sim/chip/Kq5210Beacon.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "os/trace.h"

namespace sim {
namespace {

// Sends periodic beacons for each BSS as the driver's commands direct. OnCommand gathers
// activation, channel and template in whatever order they come, and UpdateScheduleLocked then
// starts or stops the BSS. Fire arms its successor, builds a frame from the stored template and
// sends it. The generation ties these together: zero means stopped, and a timed event whose
// generation no longer matches does nothing. Attach must come first, since it hooks the commands
// and supplies the scan engine whose radio is used.
constexpr int64_t k100nsPerTu = 10240;
constexpr size_t kKeptBeacons = 4096;
constexpr uint8_t kEidTim = 5;
constexpr ULONG kTraceFlag = 0x40000000u;   // the simulated chip's lines in the trace

void Trace(const char* format, ...) KQ_PRINTF_FMT(1, 2);
void Trace(const char* format, ...) {
    va_list args;
    va_start(args, format);
    KqTraceMessageV(kTraceFlag, TRACE_LEVEL_INFORMATION, "kq5210-beacon", format, args);
    va_end(args);
}

}  // namespace

Kq5210Beacon::Kq5210Beacon() = default;

Kq5210Beacon::~Kq5210Beacon() {
    {
        // Taking the gate's lock waits out a command in progress. With the pointer cleared no
        // later command can schedule a beacon, so the cancel below is final.
        std::lock_guard<std::mutex> g(gate_->mu);
        gate_->engine = nullptr;
    }
    events_.Cancel(this);
}

void Kq5210Beacon::Attach(Kq5210& chip, Kq5210Scan& scan) {
    {
        std::lock_guard<std::mutex> g(mu_);
        chip_ = &chip;
        scan_ = &scan;
    }
    {
        std::lock_guard<std::mutex> g(gate_->mu);
        gate_->engine = this;
    }
    // The hook holds the gate rather than this, so it may outlive the engine.
    std::shared_ptr<Gate> gate = gate_;
    chip.AddCommandHook([gate](Kq5210&, const Kq5210::TxRecord& rec) {
        std::lock_guard<std::mutex> g(gate->mu);
        if (gate->engine != nullptr) gate->engine->OnCommand(rec);
    });
}

std::vector<Kq5210Beacon::Sent> Kq5210Beacon::Beacons() {
    std::lock_guard<std::mutex> g(mu_);
    return sent_;
}

void Kq5210Beacon::ForgetHistory() {
    std::lock_guard<std::mutex> g(mu_);
    // The swap gives the storage back, which clear() would keep. The counters are not reset.
    std::vector<Sent>().swap(sent_);
    log_.clear();
}

Kq5210Beacon::Counters Kq5210Beacon::GetCounters() {
    std::lock_guard<std::mutex> g(mu_);
    return counters_;
}

bool Kq5210Beacon::Beaconing(uint8_t bssIndex) {
    std::lock_guard<std::mutex> g(mu_);
    return bssIndex < kBssCount && bss_[bssIndex].generation != 0;
}

std::vector<std::string> Kq5210Beacon::Log() {
    std::lock_guard<std::mutex> g(mu_);
    return log_;
}

void Kq5210Beacon::OnCommand(const Kq5210::TxRecord& rec) {
    RuntimeCommand cmd;
    if (!ParseRuntimeCommand(rec, &cmd)) return;
    const uint8_t* p = cmd.payload;
    const size_t n = cmd.size;
    std::lock_guard<std::mutex> g(mu_);
    switch (cmd.id) {
    case kCmdBssActivate:
        if (n < 10 || p[0] >= kBssCount) return;
        bss_[p[0]].active = p[1] != 0;
        if (p[1] != 0) std::copy(p + 4, p + 10, bss_[p[0]].address.b.begin());
        UpdateScheduleLocked(p[0]);
        return;
    case kCmdSetBssInfo:
        if (n < 71 || p[0] >= kBssCount) return;
        // A channel of 0 leaves the earlier one in place.
        if (p[70] != 0) bss_[p[0]].channel = p[70];
        UpdateScheduleLocked(p[0]);
        return;
    case kCmdBssAbort:
        if (n < 1 || p[0] >= kBssCount) return;
        // The template is kept, but only a further template command with its enable byte set
        // starts the beacon again.
        bss_[p[0]].enabled = false;
        UpdateScheduleLocked(p[0]);
        return;
    case kCmdUpdateBeacon:
        TakeTemplateLocked(p, n);
        return;
    default:
        return;
    }
}

// Byte 0 enables, 1 is the BSS index, 2-3 the interval, 4-5 the capability and 6-7 the template
// length, low byte first; the elements start at byte 8. The checks all come before the first write
// to the Bss, so a refused template leaves a running beacon as it was.
void Kq5210Beacon::TakeTemplateLocked(const uint8_t* p, size_t n) {
    auto refuse = [this](const char* why) {
        counters_.refused++;
        log_.push_back(std::string("beacon template refused: ") + why);
        Trace("beacon template refused: %s", why);
    };
    if (n < 8) return refuse("command too short");
    const uint8_t bssIndex = p[1];
    if (bssIndex >= kBssCount) return refuse("BSS index out of range");
    const size_t length = (size_t)(p[6] | (p[7] << 8));
    if (length > kTemplateMax || length > n - 8) return refuse("template length past the command");
    const uint8_t* t = p + 8;
    size_t timAt = SIZE_MAX;
    for (size_t at = 0; at < length;) {
        // The first test keeps the unsigned subtraction in the second from wrapping.
        if (length - at < 2 || length - at - 2 < t[at + 1]) return refuse("element runs past the template");
        if (t[at] == kEidTim && timAt == SIZE_MAX) {
            if (t[at + 1] < 4) return refuse("TIM element shorter than 4 bytes");
            timAt = at;
        }
        at += 2u + t[at + 1];
    }
    Bss& b = bss_[bssIndex];
    b.enabled = p[0] != 0;
    b.capability = (uint16_t)(p[4] | (p[5] << 8));
    const uint16_t interval = (uint16_t)(p[2] | (p[3] << 8));
    b.intervalTu = interval != 0 ? interval : kDefaultIntervalTu;
    b.elements.assign(t, t + length);
    b.timAt = timAt;
    if (timAt != SIZE_MAX) {
        // The period is raised to at least 1 because the next line divides by it. A count of 5
        // with a period of 3 becomes 2.
        b.dtimPeriod = std::max<uint8_t>(1, t[timAt + 3]);
        b.dtimCount = (uint8_t)(t[timAt + 2] % b.dtimPeriod);
    }
    counters_.templates++;
    UpdateScheduleLocked(bssIndex);
}

void Kq5210Beacon::UpdateScheduleLocked(uint8_t bss) {
    Bss& b = bss_[bss];
    // A template of length 0 passes the checks but stops the BSS here.
    const bool run = b.active && b.enabled && b.channel != 0 && !b.elements.empty();
    if (!run) {
        if (b.generation != 0) Trace("BSS %u stops beaconing", (unsigned)bss);
        b.generation = 0;
        return;
    }
    if (b.generation != 0) return;   // a running beacon takes the new template at its next interval
    const uint64_t generation = nextGeneration_++;
    b.generation = generation;
    const int64_t now = (int64_t)KeQueryInterruptTime();
    b.start100ns = now;
    Trace("BSS %u beacons on channel %u every %u TU (%s)", (unsigned)bss, (unsigned)b.channel,
          (unsigned)b.intervalTu, b.address.ToString().c_str());
    events_.At(now, this, [this, bss, generation, now] { Fire(bss, generation, now); });
}

void Kq5210Beacon::Fire(uint8_t bss, uint64_t generation, int64_t due100ns) {
    std::vector<uint8_t> frame;
    uint8_t channel = 0;
    Kq5210Scan* scan = nullptr;
    {
        std::lock_guard<std::mutex> g(mu_);
        Bss& b = bss_[bss];
        if (b.generation != generation) return;
        // Counted from the due time, not from now, so a late event does not shift the following
        // ones: 100 TU are 1,024,000 units (102.4 ms) after the last due time.
        const int64_t next = due100ns + (int64_t)b.intervalTu * k100nsPerTu;
        events_.At(next, this, [this, bss, generation, next] { Fire(bss, generation, next); });
        scan = scan_;
        // The successor is already armed, so a scan costs only this beacon. It uses up no sequence
        // number and leaves the DTIM count alone.
        if (scan == nullptr || scan->Scanning()) {
            counters_.skipped++;
            return;
        }
        const int64_t now = (int64_t)KeQueryInterruptTime();
        // Microseconds since this BSS last started, so a stop and restart begins again near 0.
        const uint64_t tsf = (uint64_t)(now - b.start100ns) / 10u;
        // The 24-byte management header, then 12 fixed bytes: timestamp 8, interval 2, capability
        // 2.
        frame.assign(36, 0);
        frame[0] = 0x80;
        std::fill(frame.begin() + 4, frame.begin() + 10, 0xFF);
        std::copy(b.address.b.begin(), b.address.b.end(), frame.begin() + 10);
        std::copy(b.address.b.begin(), b.address.b.end(), frame.begin() + 16);
        frame[22] = (uint8_t)(b.sequence << 4);
        frame[23] = (uint8_t)(b.sequence >> 4);
        b.sequence = (uint16_t)((b.sequence + 1) & 0xFFF);
        for (int i = 0; i < 8; i++) frame[24 + i] = (uint8_t)(tsf >> (8 * i));
        frame[32] = (uint8_t)b.intervalTu;
        frame[33] = (uint8_t)(b.intervalTu >> 8);
        frame[34] = (uint8_t)b.capability;
        frame[35] = (uint8_t)(b.capability >> 8);
        frame.insert(frame.end(), b.elements.begin(), b.elements.end());
        if (b.timAt != SIZE_MAX) {
            // The count follows the element's ID and length bytes. It runs down to 0 and wraps:
            // with a period of 3 the beacons carry 0, 2, 1, 0.
            frame[36 + b.timAt + 2] = b.dtimCount;
            b.dtimCount = b.dtimCount == 0 ? (uint8_t)(b.dtimPeriod - 1) : (uint8_t)(b.dtimCount - 1);
        }
        channel = b.channel;
        counters_.sent++;
        if (sent_.size() >= kKeptBeacons) sent_.erase(sent_.begin());
        sent_.push_back(Sent{now, bss, channel, frame});
    }
    // Each BSS has its own channel, so the home channel is set before every beacon. Both calls run
    // after mu_ is released.
    scan->SetHomeChannel(air::Channel::FromNumber(channel));
    scan->Radio()->Transmit(frame);
}

}  // namespace sim
