// The firmware's watch over a connected BSS (see Kq5210Link.h).
#include "sim/chip/Kq5210Link.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <optional>

#include "os/trace.h"

namespace sim {
namespace {

// One TU is 1024 microseconds, so 10240 units of 100 ns; a beacon interval of 100 TU comes to
// 1024000, the value a BSS starts with.
constexpr int64_t k100nsPerTu = 10240;
constexpr ULONG kTraceFlag = 0x40000000u;   // the simulated chip's lines in the trace

void Trace(const char* format, ...) KQ_PRINTF_FMT(1, 2);
void Trace(const char* format, ...) {
    va_list args;
    va_start(args, format);
    KqTraceMessageV(kTraceFlag, TRACE_LEVEL_INFORMATION, "kq5210-link", format, args);
    va_end(args);
}

}  // namespace

Kq5210Link::Kq5210Link() = default;

// The gate is emptied first. Both hooks hold its lock for the whole call, so this waits for one
// that is running, and later calls find a null link and do nothing. Only then are the observer and
// the timed checks taken away.
Kq5210Link::~Kq5210Link() {
    {
        std::lock_guard<std::mutex> g(gate_->mu);
        gate_->link = nullptr;
    }
    Kq5210Scan* scan;
    {
        std::lock_guard<std::mutex> g(mu_);
        scan = scan_;
    }
    if (scan != nullptr) scan->SetHeardObserver(nullptr);
    events_.Cancel(this);
}

void Kq5210Link::Attach(Kq5210& chip, Kq5210Scan& scan) {
    {
        std::lock_guard<std::mutex> g(mu_);
        chip_ = &chip;
        scan_ = &scan;
    }
    {
        std::lock_guard<std::mutex> g(gate_->mu);
        gate_->link = this;
    }
    std::shared_ptr<Gate> gate = gate_;
    // The hook owns a share of the gate instead of a pointer to this object, because it stays in
    // the chip's list after the link is destroyed.
    chip.AddCommandHook([gate](Kq5210&, const Kq5210::TxRecord& rec) {
        std::lock_guard<std::mutex> g(gate->mu);
        if (gate->link != nullptr) gate->link->OnCommand(rec);
    });
    scan.SetHeardObserver([gate](const air::RxFrame& rx) {
        std::lock_guard<std::mutex> g(gate->mu);
        if (gate->link != nullptr) gate->link->OnHeard(rx);
    });
}

Kq5210Link::Counters Kq5210Link::GetCounters() {
    std::lock_guard<std::mutex> g(mu_);
    return counters_;
}

bool Kq5210Link::Watching(uint8_t bssIndex) {
    std::lock_guard<std::mutex> g(mu_);
    return bssIndex < kBssCount && bss_[bssIndex].connected;
}

void Kq5210Link::OnCommand(const Kq5210::TxRecord& rec) {
    RuntimeCommand cmd;
    if (!ParseRuntimeCommand(rec, &cmd)) return;
    const uint8_t id = cmd.id;
    const uint8_t seq = cmd.seq;
    const uint8_t* p = cmd.payload;
    const size_t n = cmd.size;
    std::vector<uint8_t> answer;
    std::optional<air::MacAddress> watched[kBssCount];
    Kq5210Scan* scan = nullptr;
    {
        std::lock_guard<std::mutex> g(mu_);
        switch (id) {
        case kCmdSetBssInfo:
            // 42 is the end of the BSSID, six bytes from offset 36; a shorter payload would be
            // read past its end.
            if (n < 42 || p[0] >= kBssCount) return;
            bss_[p[0]].known = true;
            std::copy(p + 36, p + 42, bss_[p[0]].bssid.b.begin());
            return;
        case kCmdBssConnected: {
            if (n < 1 || p[0] >= kBssCount) return;
            Bss& s = bss_[p[0]];
            if (!s.known) {
                Trace("BSS %u connected without its BSS information: not watched", (unsigned)p[0]);
                return;
            }
            const int64_t now = (int64_t)KeQueryInterruptTime();
            // Sent again on a BSS change: the watch goes on as it was.
            if (!s.connected) {
                s.connected = true;
                s.heard = false;
                s.lastBeacon100ns = now;
                Trace("watching BSS %u (%s)", (unsigned)p[0], s.bssid.ToString().c_str());
                // With the starting interval the first check falls 32 * 1024000 units after now,
                // about 3.28 seconds.
                ArmLocked(p[0], now + kLossBeacons * s.interval100ns);
            }
            return;
        }
        case kCmdBssAbort:
            if (n < 1 || p[0] >= kBssCount) return;
            if (bss_[p[0]].connected) Trace("BSS %u no longer watched", (unsigned)p[0]);
            bss_[p[0]].connected = false;
            // Generations are handed out from 1, so 0 matches no check; one still queued from
            // before the abort does nothing, even if the BSS is connected again meanwhile.
            bss_[p[0]].generation = 0;
            return;
        case kCmdGetLinkQuality:
            answer.assign(6 * kBssCount, 0);
            for (int i = 0; i < kBssCount; i++) {
                const Bss& s = bss_[i];
                // The record stays all zero, its valid byte included, until a beacon has supplied
                // a signal.
                if (!s.connected || !s.heard) continue;
                uint8_t* r = answer.data() + 6 * i;
                r[0] = (uint8_t)(int8_t)std::clamp(s.rssiDbm, -127, 0);
                r[5] = 1;
                watched[i] = s.bssid;
            }
            counters_.linkQualityAnswers++;
            scan = scan_;
            break;
        default:
            return;
        }
    }
    // The rate is the one data to the access point goes at now; the rate
    // choice has its own lock, so it is asked with this one released.
    for (int i = 0; i < kBssCount; i++) {
        if (!watched[i] || scan == nullptr) continue;
        const std::optional<air::AirRate> rate = scan->LinkRate(*watched[i]);
        // Units of 500 kbit/s: 6.5 Mbps becomes 13, stored low byte first.
        const uint16_t units = rate ? (uint16_t)std::lround(rate->Mbps() * 2.0) : 0;
        answer[6 * i + 2] = (uint8_t)units;
        answer[6 * i + 3] = (uint8_t)(units >> 8);
    }
    Emit(Kq5210::BuildEvent(kEventLinkQuality, seq, answer));
}

void Kq5210Link::OnHeard(const air::RxFrame& rx) {
    // A beacon: frame control 0x80, the BSSID at 16, the interval at 32.
    if (rx.frame.size() < 36 || rx.frame[0] != 0x80) return;
    air::MacAddress bssid;
    std::copy(rx.frame.begin() + 16, rx.frame.begin() + 22, bssid.b.begin());
    const int64_t interval = (int64_t)(rx.frame[32] | (rx.frame[33] << 8)) * k100nsPerTu;
    std::lock_guard<std::mutex> g(mu_);
    for (Bss& s : bss_) {
        if (!s.connected || !(s.bssid == bssid)) continue;
        s.lastBeacon100ns = (int64_t)KeQueryInterruptTime();
        s.heard = true;
        s.rssiDbm = rx.rssiDbm;
        // A beacon carrying interval 0 keeps the previous one; a zero interval would make the loss
        // limit zero and each check a timeout.
        if (interval > 0) s.interval100ns = interval;
    }
}

// Needs mu_ held. Storing a new generation retires whichever check was queued before, so one check
// per BSS is in force.
void Kq5210Link::ArmLocked(uint8_t bss, int64_t due100ns) {
    const uint64_t generation = nextGeneration_++;
    bss_[bss].generation = generation;
    events_.At(due100ns, this, [this, bss, generation] { Check(bss, generation); });
}

void Kq5210Link::Check(uint8_t bss, uint64_t generation) {
    std::vector<uint8_t> event;
    {
        std::lock_guard<std::mutex> g(mu_);
        Bss& s = bss_[bss];
        // Filters out checks that an abort or a later arming has replaced.
        if (!s.connected || s.generation != generation) return;
        const int64_t now = (int64_t)KeQueryInterruptTime();
        const int64_t limit = kLossBeacons * s.interval100ns;
        if (scan_ != nullptr && (scan_->Scanning() || scan_->OffChannel())) {
            // The radio is away: the count starts again once it is back.
            s.lastBeacon100ns = now;
            ArmLocked(bss, now + limit);
            return;
        }
        if (now - s.lastBeacon100ns < limit) {
            // Beacons only move the timestamp, not the timer, so the check catches up here. With a
            // 3.28 second limit and a beacon 1 second into the watch, the check at 3.28 finds 2.28
            // seconds of silence and moves to 4.28.
            ArmLocked(bss, s.lastBeacon100ns + limit);
            return;
        }
        Trace("BSS %u: no beacon of %s for %d intervals: beacon timeout", (unsigned)bss, s.bssid.ToString().c_str(),
              kLossBeacons);
        counters_.beaconTimeouts++;
        event = Kq5210::BuildEvent(kEventBeaconTimeout, 0, {bss, kReasonBeaconLoss, 0, 0});
        // The last beacon time is left alone, so continued silence raises the event again after
        // another full limit.
        ArmLocked(bss, now + limit);
    }
    Emit(std::move(event));
}

// Takes mu_ itself to read the chip pointer, so callers must have released it.
void Kq5210Link::Emit(std::vector<uint8_t> buffer) {
    Kq5210* chip;
    {
        std::lock_guard<std::mutex> g(mu_);
        chip = chip_;
    }
    if (chip != nullptr) chip->InjectRx(1, std::move(buffer));
}

}  // namespace sim
