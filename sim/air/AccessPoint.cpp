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

AccessPoint::AccessPoint(Medium& medium, ApConfig config, ApThread thread)
    : medium_(medium), config_(std::move(config)) {
    if (thread == ApThread::Own) ownQueue_ = std::make_unique<ossim::TimedEvents>(
            "sim-ap " + config_.name, true, ossim::TimedEvents::Runner::Own);
    queue_ = ownQueue_ ? ownQueue_.get() : &medium_.Events();
    intervalTicks_ = (int64_t)(config_.beaconIntervalTu == 0 ? 100 : config_.beaconIntervalTu) * k100nsPerTu;
    RadioOptions o;
    o.name = "ap " + config_.name;
    o.position = config_.position;
    o.txPowerDbm = config_.txPowerDbm;
    o.queueLimit = 256;
    o.bssid = config_.bssid;
    radio_ = medium_.AddRadio(o);
    // Frames arrive on the sender's thread: judged there, answered on the queue.
    radio_->SetReceiveCallback([this](const RxFrame& rx) { HandleReceived(rx); });
    radio_->Tune(config_.channel);
    tsfBase_ = (int64_t)KeQueryInterruptTime();
}

AccessPoint::~AccessPoint() {
    Stop();
    radio_->SetReceiveCallback(nullptr);   // waits for a sender still in HandleReceived
    queue_->Cancel(this);                  // what that sender may have scheduled
}

void AccessPoint::Start() {
    int64_t first;
    if (config_.firstBeaconUs) {
        first = (int64_t)*config_.firstBeaconUs * 10;
    } else {
        // Spread access points over the interval so a capture's order does
        // not hang on the order they were started in.
        uint32_t h = 0;
        for (uint8_t b : config_.bssid.b) h = h * 131 + b;
        first = (int64_t)(h % (uint32_t)(intervalTicks_ / 10)) * 10;
    }
    std::lock_guard<std::mutex> g(mu_);
    if (started_) return;
    started_ = true;
    pendingResponses_ = 0;
    // Nothing of this access point is on the queue (Stop emptied it), so
    // the beacon state is ours to set.
    nextBeaconDue_ = (int64_t)KeQueryInterruptTime() + first;
    queue_->At(nextBeaconDue_, this, [this] { BeaconDue(); });
}

void AccessPoint::Stop() {
    {
        std::lock_guard<std::mutex> g(mu_);
        if (!started_) return;
        started_ = false;
    }
    // Anything scheduled under the lock before started_ fell is dropped here;
    // nothing is scheduled after.
    queue_->Cancel(this);
}

bool AccessPoint::Running() const {
    std::lock_guard<std::mutex> g(mu_);
    return started_;
}

void AccessPoint::ScheduleAt(int64_t due100ns, std::function<void()> fn) {
    std::lock_guard<std::mutex> g(mu_);
    if (started_) queue_->At(due100ns, this, std::move(fn));
}

void AccessPoint::BeaconDue() {
    SendBeacon();
    // A late queue (real-time clock) skips the beacons it missed.
    const int64_t now = (int64_t)KeQueryInterruptTime();
    while (nextBeaconDue_ <= now) nextBeaconDue_ += intervalTicks_;
    std::lock_guard<std::mutex> g(mu_);
    if (started_) queue_->At(nextBeaconDue_, this, [this] { BeaconDue(); });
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
    {
        std::lock_guard<std::mutex> g(mu_);
        if (!started_) return;
    }
    auto p = ParseMgmt(rx.frame);
    if (!p) return;   // not management: nothing for this access point yet
    if (p->subtype != subtype::kProbeRequest) {
        if (p->da == config_.bssid) {
            {
                std::lock_guard<std::mutex> g(mu_);
                counters_.otherManagement++;
            }
            // The handler runs on the queue, with the frame parsed anew
            // from its own copy.
            ScheduleAt((int64_t)KeQueryInterruptTime(), [this, copy = rx] {
                if (auto again = ParseMgmt(copy.frame)) OnManagementFrame(*again, copy);
            });
        }
        return;
    }
    ProbeVerdict v = JudgeProbeRequest(rx.frame);
    std::lock_guard<std::mutex> g(mu_);
    if (!started_) return;
    counters_.probeRequests++;
    switch (v) {
    case ProbeVerdict::Answer:
        // A burst of probes beyond the bound is answered no more: a real
        // access point's queue is no deeper.
        if (pendingResponses_ < kMaxPendingResponses) {
            pendingResponses_++;
            MacAddress to = p->sa;
            queue_->At((int64_t)KeQueryInterruptTime() + (int64_t)config_.probeResponseDelayUs * 10, this,
                       [this, to] {
                           {
                               std::lock_guard<std::mutex> g(mu_);
                               pendingResponses_--;
                           }
                           SendProbeResponse(to);
                       });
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

}  // namespace sim::air
