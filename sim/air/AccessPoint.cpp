// The simulated access point's thread, frames and mutators.
#include "sim/air/AccessPoint.h"

#include <algorithm>

namespace sim::air {

namespace {

constexpr int64_t k100nsPerTu = 10240;   // 1 TU = 1024 us
constexpr size_t kMaxPendingResponses = 64;

}  // namespace

// ---- mutators ---------------------------------------------------------------------------

namespace mutators {

BeaconMutator TruncatedElement(uint8_t id, size_t keep) {
    return {"truncated element " + std::to_string(id) + " to " + std::to_string(keep), [id, keep](MgmtFrame& f) {
                if (Element* e = f.Find(id)) {
                    if (e->data.size() > keep) e->data.resize(keep);
                }
            }};
}

BeaconMutator OversizeSsid(size_t length) {
    if (length > 255) length = 255;
    return {"oversize SSID " + std::to_string(length), [length](MgmtFrame& f) {
                if (Element* e = f.Find(eid::kSsid)) {
                    Bytes s = e->data;
                    if (s.empty()) s = ToBytes("x");
                    Bytes out;
                    while (out.size() < length) out.push_back(s[out.size() % s.size()]);
                    e->data = out;
                }
            }};
}

BeaconMutator ElementPastFrame(uint8_t id, uint8_t extra) {
    return {"element " + std::to_string(id) + " past the frame by " + std::to_string(extra),
            [id, extra](MgmtFrame& f) {
                auto it = std::find_if(f.elements.begin(), f.elements.end(), [id](const Element& e) { return e.id == id; });
                if (it == f.elements.end()) return;
                Element e = *it;
                f.elements.erase(it);
                if (e.data.size() + extra > 255) e.data.resize(255 - extra);
                e.lengthOverride = (int)(e.data.size() + extra);
                f.elements.push_back(e);
                f.trailer.clear();
            }};
}

BeaconMutator DuplicateElement(uint8_t id, std::optional<Bytes> data) {
    return {"duplicate element " + std::to_string(id), [id, data](MgmtFrame& f) {
                auto it = std::find_if(f.elements.begin(), f.elements.end(), [id](const Element& e) { return e.id == id; });
                if (it == f.elements.end()) return;
                Element copy = *it;
                if (data) copy.data = *data;
                f.elements.insert(it + 1, copy);
            }};
}

BeaconMutator TrailingBytes(Bytes bytes) {
    return {"trailing bytes", [bytes](MgmtFrame& f) { f.trailer = bytes; }};
}

}  // namespace mutators

Bytes BuildBeacon(const ApConfig& config, uint64_t tsf, const std::vector<BeaconMutator>& list) {
    MgmtFrame f = MakeBeaconFrame(config, tsf);
    for (const auto& m : list) m.apply(f);
    return Serialize(f);
}

// ---- the access point -----------------------------------------------------------------------

AccessPoint::AccessPoint(Medium& medium, ApConfig config) : medium_(medium), config_(std::move(config)) {
    RadioOptions o;
    o.name = "ap " + config_.name;
    o.position = config_.position;
    o.txPowerDbm = config_.txPowerDbm;
    o.queueLimit = 256;
    radio_ = medium_.AddRadio(o);
    radio_->Tune(config_.channel);
    KeInitializeEvent(&stop_, NotificationEvent, FALSE);
    tsfBase_ = (int64_t)KeQueryInterruptTime();
}

AccessPoint::~AccessPoint() { Stop(); }

void AccessPoint::Start() {
    if (thread_.Joinable()) return;
    KeClearEvent(&stop_);
    radio_->Drain();
    thread_ = ossim::Thread("sim-ap " + config_.name, [this] { Run(); });
}

void AccessPoint::Stop() {
    if (!thread_.Joinable()) return;
    KeSetEvent(&stop_, IO_NO_INCREMENT, FALSE);
    thread_.Join();
}

uint64_t AccessPoint::TsfMicros() const { return (uint64_t)(((int64_t)KeQueryInterruptTime() - tsfBase_) / 10); }

Bytes AccessPoint::BuildBeacon(uint64_t tsf, uint8_t dtimCount, uint16_t sequence) const {
    return Serialize(MakeBeaconFrame(config_, tsf, dtimCount, sequence));
}

Bytes AccessPoint::BuildProbeResponse(const MacAddress& to, uint64_t tsf, uint16_t sequence) const {
    return Serialize(MakeProbeResponseFrame(config_, to, tsf, sequence));
}

AccessPoint::ProbeVerdict AccessPoint::JudgeProbeRequest(std::span<const uint8_t> frame) const {
    auto p = ParseMgmt(frame);
    if (!p || p->subtype != subtype::kProbeRequest) return ProbeVerdict::Malformed;
    if (p->walk.end != WalkEnd::Clean) return ProbeVerdict::Malformed;
    const ElementView* ssid = p->walk.Find(eid::kSsid);
    if (ssid == nullptr || ssid->data.size() > kMaxSsidLength) return ProbeVerdict::Malformed;
    if (!p->da.IsBroadcast() && !(p->da == config_.bssid)) return ProbeVerdict::NotForUs;
    if (!p->bssid.IsBroadcast() && !(p->bssid == config_.bssid)) return ProbeVerdict::NotForUs;
    // A probe naming another channel was heard off-channel: the station wants
    // the access points of that channel.
    if (const ElementView* ds = p->walk.Find(eid::kDsParameterSet)) {
        if (ds->data.size() == 1 && ds->data[0] != config_.channel.number) return ProbeVerdict::NotForUs;
    }
    if (ssid->data.empty()) {
        return config_.hidden == HiddenMode::Visible ? ProbeVerdict::Answer : ProbeVerdict::HiddenWildcard;
    }
    if (ssid->data.size() != config_.ssid.size() ||
        !std::equal(ssid->data.begin(), ssid->data.end(), config_.ssid.begin())) {
        return ProbeVerdict::NotForUs;
    }
    return ProbeVerdict::Answer;
}

void AccessPoint::MutateNextBeacon(BeaconMutator m) {
    std::lock_guard<std::mutex> g(mu_);
    nextBeacon_.push_back(std::move(m));
}

void AccessPoint::SetBeaconMutator(std::optional<BeaconMutator> m) {
    std::lock_guard<std::mutex> g(mu_);
    everyBeacon_ = std::move(m);
}

void AccessPoint::MutateNextProbeResponse(BeaconMutator m) {
    std::lock_guard<std::mutex> g(mu_);
    nextProbeResponse_.push_back(std::move(m));
}

std::vector<std::string> AccessPoint::FiredMutators() const {
    std::lock_guard<std::mutex> g(mu_);
    return fired_;
}

ApCounters AccessPoint::Counters() const {
    std::lock_guard<std::mutex> g(mu_);
    return counters_;
}

bool AccessPoint::SendManagement(MgmtFrame f) {
    f.sequence = sequence_;
    sequence_ = (uint16_t)((sequence_ + 1) & 0x0fff);
    return radio_->Transmit(Serialize(f));
}

void AccessPoint::SendBeacon() {
    MgmtFrame f = MakeBeaconFrame(config_, TsfMicros(), dtimCount_);
    dtimCount_ = dtimCount_ == 0 ? (uint8_t)(config_.dtimPeriod == 0 ? 0 : config_.dtimPeriod - 1)
                                 : (uint8_t)(dtimCount_ - 1);
    {
        std::lock_guard<std::mutex> g(mu_);
        if (!nextBeacon_.empty()) {
            nextBeacon_.front().apply(f);
            fired_.push_back(nextBeacon_.front().name);
            nextBeacon_.pop_front();
            counters_.mutatorsFired++;
        }
        if (everyBeacon_) {
            everyBeacon_->apply(f);
            fired_.push_back(everyBeacon_->name);
            counters_.mutatorsFired++;
        }
        counters_.beacons++;
    }
    SendManagement(std::move(f));
}

void AccessPoint::SendProbeResponse(const MacAddress& to) {
    MgmtFrame f = MakeProbeResponseFrame(config_, to, TsfMicros());
    {
        std::lock_guard<std::mutex> g(mu_);
        if (!nextProbeResponse_.empty()) {
            nextProbeResponse_.front().apply(f);
            fired_.push_back(nextProbeResponse_.front().name);
            nextProbeResponse_.pop_front();
            counters_.mutatorsFired++;
        }
        counters_.probeResponses++;
    }
    SendManagement(std::move(f));
}

void AccessPoint::OnManagementFrame(const ParsedMgmt&, const RxFrame&) {}

void AccessPoint::HandleReceived(const RxFrame& rx) {
    auto p = ParseMgmt(rx.frame);
    if (!p) return;   // not management: nothing for this access point yet
    if (p->subtype != subtype::kProbeRequest) {
        if (p->da == config_.bssid) {
            {
                std::lock_guard<std::mutex> g(mu_);
                counters_.otherManagement++;
            }
            OnManagementFrame(*p, rx);
        }
        return;
    }
    ProbeVerdict v = JudgeProbeRequest(rx.frame);
    std::lock_guard<std::mutex> g(mu_);
    counters_.probeRequests++;
    switch (v) {
    case ProbeVerdict::Answer:
        // A burst of probes beyond the bound is answered no more: a real
        // access point's queue is no deeper.
        if (pending_.size() < kMaxPendingResponses) {
            pending_.push_back({(int64_t)KeQueryInterruptTime() + (int64_t)config_.probeResponseDelayUs * 10, p->sa});
        }
        break;
    case ProbeVerdict::NotForUs:
    case ProbeVerdict::HiddenWildcard:
        counters_.probesIgnored++;
        break;
    case ProbeVerdict::Malformed:
        counters_.probesMalformed++;
        break;
    }
}

void AccessPoint::Run() {
    ossim::MarkCurrentThreadAsBackground();
    const int64_t intervalTicks = (int64_t)(config_.beaconIntervalTu == 0 ? 100 : config_.beaconIntervalTu) * k100nsPerTu;
    int64_t first;
    if (config_.firstBeaconUs) {
        first = (int64_t)*config_.firstBeaconUs * 10;
    } else {
        // Spread access points over the interval so a capture's order does
        // not hang on which thread the scheduler runs first.
        uint32_t h = 0;
        for (uint8_t b : config_.bssid.b) h = h * 131 + b;
        first = (int64_t)(h % (uint32_t)(intervalTicks / 10)) * 10;
    }
    int64_t nextBeacon = (int64_t)KeQueryInterruptTime() + first;
    PVOID objects[2] = {&stop_, radio_->ReceiveEvent()};
    for (;;) {
        int64_t now = (int64_t)KeQueryInterruptTime();
        if (nextBeacon <= now) {
            SendBeacon();
            // A late thread (real-time clock) skips the beacons it missed.
            while (nextBeacon <= now) nextBeacon += intervalTicks;
            continue;
        }
        if (!pending_.empty() && pending_.front().due <= now) {
            MacAddress to = pending_.front().to;
            {
                std::lock_guard<std::mutex> g(mu_);
                pending_.pop_front();
            }
            SendProbeResponse(to);
            continue;
        }
        int64_t due = nextBeacon;
        {
            std::lock_guard<std::mutex> g(mu_);
            if (!pending_.empty()) due = std::min(due, pending_.front().due);
        }
        LARGE_INTEGER timeout;
        timeout.QuadPart = -(due - now);
        NTSTATUS st = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &timeout, nullptr);
        if (st == STATUS_WAIT_0) return;
        if (KeReadStateEvent(&stop_) != 0) return;
        while (auto rx = radio_->Pop()) HandleReceived(*rx);
    }
}

}  // namespace sim::air
