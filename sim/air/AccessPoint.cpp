// The simulated access point's thread, frames and mutators.
#include "sim/air/AccessPoint.h"

#include "sim/crypto/WpaKeys.h"

#include <algorithm>
#include <cmath>

namespace sim::air {

namespace {

// Times here count in units of 100 ns, as KeQueryInterruptTime does, so 1024 us make 10240 of
// them.
constexpr int64_t k100nsPerTu = 10240;   // 1 TU = 1024 us
constexpr int64_t k100nsPerMs = 10000;
// Bounds the probe responses that are scheduled but not yet sent; HandleReceived counts them up
// and the scheduled call counts them down.
constexpr size_t kMaxPendingResponses = 64;
// Stations known at most (authenticated or associated): beyond it a new
// station's authentication is refused, so a flood of addresses cannot grow
// the table without bound.
constexpr size_t kMaxTableEntries = 4096;

bool Contains(const std::vector<uint16_t>& v, uint16_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

bool SameBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    // The size test comes first because the three-iterator std::equal trusts b to be at least as
    // long as a.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}


}  // namespace

// ---- mutators ---------------------------------------------------------------------------

namespace mutators {

BeaconMutator TruncatedElement(uint8_t id, size_t keep) {
    return {"truncated element " + std::to_string(id) + " to " + std::to_string(keep), [id, keep](MgmtFrame& f) {
                if (Element* e = f.Find(id)) {
                    // Only ever shortens: an element that already has `keep` bytes or fewer stays
                    // as it is, and so does a frame without the element.
                    if (e->data.size() > keep) e->data.resize(keep);
                }
            }};
}

BeaconMutator OversizeSsid(size_t length) {
    // An element states its length in one byte, so 255 is the longest SSID that can be put into
    // one.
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
                // The claimed length has to fit in one byte. With extra 10, an element of 250
                // bytes is cut to 245 and then claims 255.
                if (e.data.size() + extra > 255) e.data.resize(255 - extra);
                e.lengthOverride = (int)(e.data.size() + extra);
                // Put last, with the trailer removed, so that the claimed length reaches past the
                // end of the frame and not merely into the next element. Three bytes of data with
                // extra 5 claim 8.
                f.elements.push_back(e);
                f.trailer.clear();
            }};
}

BeaconMutator DuplicateElement(uint8_t id, std::optional<Bytes> data) {
    return {"duplicate element " + std::to_string(id), [id, data](MgmtFrame& f) {
                auto it = std::find_if(f.elements.begin(), f.elements.end(), [id](const Element& e) { return e.id == id; });
                if (it == f.elements.end()) return;
                // A copy and not a reference, because the insertion below may move the vector's
                // storage. The duplicate lands right behind the original, with other content if
                // data was given.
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
    // Applied in list order, so each mutator sees what the ones before it did.
    for (const auto& m : list) m.apply(f);
    return Serialize(f);
}

// ---- the access point -----------------------------------------------------------------------

AccessPoint::AccessPoint(Medium& medium, ApConfig config, ApThread thread)
    : medium_(medium), config_(std::move(config)) {
    if (thread == ApThread::Own) ownQueue_ = std::make_unique<ossim::TimedEvents>(
            "sim-ap " + config_.name, true, ossim::TimedEvents::Runner::Own);
    // From here on the code uses queue_ alone and need not know whether the thread is its own or
    // shared with the medium.
    queue_ = ownQueue_ ? ownQueue_.get() : &medium_.Events();
    // A configured interval of 0 is taken as 100 TU, or 1,024,000 units. A zero here would make
    // the catch-up loop in BeaconDue endless and the modulo in Start a division by zero.
    intervalTicks_ = (int64_t)(config_.beaconIntervalTu == 0 ? 100 : config_.beaconIntervalTu) * k100nsPerTu;
    RadioOptions o;
    o.name = "ap " + config_.name;
    o.position = config_.position;
    o.txPowerDbm = config_.txPowerDbm;
    o.queueLimit = 256;
    o.bssid = config_.bssid;
    {
        Bytes rates = EffectiveSupportedRates(config_), ext = EffectiveExtendedRates(config_);
        rates.insert(rates.end(), ext.begin(), ext.end());
        // The top rate may be listed in either of the two rate elements, so they are joined before
        // the search.
        o.dataRate = HighestRate(rates, config_.channel.band);
    }
    radio_ = medium_.AddRadio(o);
    // Frames arrive on the sender's thread: judged there, answered on the queue.
    radio_->SetReceiveCallback([this](const RxFrame& rx) { HandleReceived(rx); });
    radio_->Tune(config_.channel);
    // The timestamp counts from construction and not from Start, so it runs on across a stop and a
    // restart.
    tsfBase_ = (int64_t)KeQueryInterruptTime();
    // live_ is the configuration as it is on the air: a channel switch changes live_, while
    // config_ keeps what Start goes back to.
    live_ = config_;
    beaconBytes_.clear();
    channel_ = config_.channel;
    fadeFromDbm_ = radioPowerDbm_ = config_.txPowerDbm;
    random_ = 0x9e3779b97f4a7c15ull;
    // Seeded from the BSSID alone, so an access point with the same address draws the same
    // challenges and group keys in each run.
    for (uint8_t b : config_.bssid.b) random_ = (random_ ^ b) * 0x100000001b3ull;
    if (Secured()) {
        // Derived once, since it depends on nothing but the passphrase and the SSID; PmkFor gives
        // the same key to each station.
        pmk_ = crypto::PassphraseToPmk(*config_.rsnPassphrase, config_.ssid);
        // Keeps the RSN element and the WPA vendor element, header included,
        // as message 3 of the 4-way handshake repeats them.
        auto keepSecurityElement = [this](uint8_t id, std::span<const uint8_t> data) {
            Bytes* keep = nullptr;
            if (id == eid::kRsn) keep = &apRsnElement_;
            if (id == eid::kVendor && data.size() >= 4 && data[0] == 0x00 && data[1] == 0x50 && data[2] == 0xF2 &&
                data[3] == 1)
                keep = &apWpaElement_;
            if (keep == nullptr) return;
            *keep = {id, (uint8_t)data.size()};
            keep->insert(keep->end(), data.begin(), data.end());
        };
        for (const Element& e : BuildApElements(config_, ElementsFor::ProbeResponse)) keepSecurityElement(e.id, e.data);
        // A captured access point's message 3 carries its beacon's elements
        // byte for byte, as a supplicant compares them.
        if (config_.captured && config_.captured->beacon.size() >= kBeaconFixedSize) {
            ElementWalk walk =
                WalkElements(std::span<const uint8_t>(config_.captured->beacon).subspan(kBeaconFixedSize));
            // A later match replaces what was kept before, so the captured elements win over the
            // built ones. They have to be walked second for that.
            for (const ElementView& e : walk.elements) keepSecurityElement(e.id, e.data);
        }
        gtk_ = NextRandom(GtkBytes());
        // Bit 7 of the RSN capabilities says that management frame protection is supported;
        // without it igtk_ stays empty.
        if (config_.rsn && (config_.rsn->capabilities & 0x80) != 0) igtk_ = NextRandom(16);
    }
}

AccessPoint::~AccessPoint() {
    // Comes first because it clears started_: whatever the two callbacks still deliver while they
    // are being detached is then no longer scheduled by ScheduleAt.
    Stop();
    if (data_) data_->SetEapolSink(nullptr);   // waits for a sink call in progress
    radio_->SetReceiveCallback(nullptr);   // waits for a sender still in HandleReceived
    queue_->Cancel(this);                  // what that sender may have scheduled
}

void AccessPoint::Start() {
    int64_t first;
    if (config_.firstBeaconUs) {
        // Microseconds to units of 100 ns.
        first = (int64_t)*config_.firstBeaconUs * 10;
    } else {
        // Spread access points over the interval so a capture's order does
        // not hang on the order they were started in.
        uint32_t h = 0;
        for (uint8_t b : config_.bssid.b) h = h * 131 + b;
        // The hash is reduced to whole microseconds within one interval. At 100 TU, which is
        // 102400 us, a hash of 250000 leaves 45200 us, so the first beacon comes 45.2 ms after the
        // start.
        first = (int64_t)(h % (uint32_t)(intervalTicks_ / 10)) * 10;
    }
    std::lock_guard<std::mutex> g(mu_);
    // A second Start while running changes nothing; in particular it does not clear the stations
    // or replay the timeline.
    if (started_) return;
    started_ = true;
    pendingResponses_ = 0;
    // Nothing of this access point is on the queue (Stop emptied it), so
    // the beacon state is ours to set: a start is a fresh power-on.
    const int64_t now = (int64_t)KeQueryInterruptTime();
    offAir_ = false;
    fadeRate_ = 0;
    fadeFromDbm_ = radioPowerDbm_ = config_.txPowerDbm;
    radio_->SetTxPowerDbm(config_.txPowerDbm);
    // An earlier run may have ended on another channel after a switch, so the radio goes back to
    // the configured one.
    if (!(channel_ == config_.channel)) radio_->Tune(config_.channel);
    channel_ = config_.channel;
    live_ = config_;
    // The cached beacon may have been built from the live_ of the last run and must not outlive
    // it.
    beaconBytes_.clear();
    switchTo_.reset();
    {
        // mu_ is already held here, so the lock order is mu_ first, then tableMu_ or keyMu_. Code
        // that took mu_ while holding one of those could deadlock against this.
        std::lock_guard<std::mutex> t(tableMu_);
        table_.clear();
    }
    {
        std::lock_guard<std::mutex> k(keyMu_);
        sessions_.clear();
    }
    if (data_) data_->ClearKeys();
    nextBeaconDue_ = now + first;
    queue_->At(nextBeaconDue_, this, [this] { BeaconDue(); });
    for (const ApEvent& e : config_.timeline) {
        // Event times count from this start, so a restart plays the timeline again from its
        // beginning. `this` is the tag by which Stop cancels what is queued.
        queue_->At(now + (int64_t)e.atMs * k100nsPerMs, this, [this, e] { RunEvent(e); });
    }
}

void AccessPoint::Stop() {
    {
        std::lock_guard<std::mutex> g(mu_);
        // When not running this returns without touching the queue, which is why the destructor
        // cancels once more by itself.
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
    // The test and the scheduling share the lock that Stop takes, so nothing slips onto the queue
    // after started_ has fallen. The caller must not hold mu_; code that does hold it calls
    // queue_->At itself.
    if (started_) queue_->At(due100ns, this, std::move(fn));
}

void AccessPoint::BeaconDue() {
    // A beacon waits for the channel; one the channel cannot carry before
    // the next target time is dropped, as a real access point drops a
    // beacon that missed its target (a saturated channel thins its beacons
    // instead of queueing them without end).
    const int64_t now = (int64_t)KeQueryInterruptTime();
    if (OnAir()) {
        // A beacon due at T goes out if the channel becomes free before T plus one interval.
        // Otherwise it is counted as missed, and a pending channel switch does not count down for
        // it.
        if (radio_->ChannelFreeAt100ns() < nextBeaconDue_ + intervalTicks_) {
            SendBeacon();
        } else {
            std::lock_guard<std::mutex> g(mu_);
            counters_.beaconsMissed++;
        }
    }
    // A late queue (real-time clock) skips the beacons it missed.
    while (nextBeaconDue_ <= now) nextBeaconDue_ += intervalTicks_;
    std::lock_guard<std::mutex> g(mu_);
    if (started_) queue_->At(nextBeaconDue_, this, [this] { BeaconDue(); });
}

uint64_t AccessPoint::TsfMicros() const { return (uint64_t)(((int64_t)KeQueryInterruptTime() - tsfBase_) / 10); }

Bytes AccessPoint::BuildBeacon(uint64_t tsf, uint8_t dtimCount, uint16_t sequence) const {
    // Built from config_, so a channel switch made since the start does not show here, nor in
    // BuildProbeResponse; the frames that go on the air come from live_.
    return Serialize(MakeBeaconFrame(config_, tsf, dtimCount, sequence));
}

Bytes AccessPoint::BuildProbeResponse(const MacAddress& to, uint64_t tsf, uint16_t sequence) const {
    return Serialize(MakeProbeResponseFrame(config_, to, tsf, sequence));
}

AccessPoint::ProbeVerdict AccessPoint::JudgeProbeRequest(std::span<const uint8_t> frame) const {
    // Changes no state and just classifies the frame: form first, then addresses, channel and
    // SSID. It takes mu_ through CurrentChannel, so a caller must not hold that lock.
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
        // A channel element whose length is not 1 is ignored rather than treated as malformed. On
        // channel 6, a probe that names channel 1 is not for us.
        if (ds->data.size() == 1 && ds->data[0] != CurrentChannel().number) return ProbeVerdict::NotForUs;
    }
    if (ssid->data.empty()) {
        // An empty SSID asks for any network, and only a visible one replies to it; a hidden one
        // replies when its exact name is asked for, further down.
        return config_.hidden == HiddenMode::Visible ? ProbeVerdict::Answer : ProbeVerdict::HiddenWildcard;
    }
    static constexpr uint8_t kP2pWildcard[] = {'D', 'I', 'R', 'E', 'C', 'T', '-'};
    // The four-iterator form compares lengths too, so exactly these seven bytes match. A longer
    // name that starts with them goes on to the comparison with our own SSID.
    if (config_.answerP2pWildcard && std::equal(ssid->data.begin(), ssid->data.end(), kP2pWildcard,
                                                kP2pWildcard + sizeof kP2pWildcard)) {
        // A Wi-Fi Direct group owner leaves a device of 802.11b rates only unanswered.
        bool ofdm = false;
        for (const auto& e : p->walk.elements) {
            if (e.id != eid::kSupportedRates && e.id != eid::kExtendedRates) continue;
            for (uint8_t r : e.data) {
                // The top bit marks a basic rate and the rest counts steps of 500 kb/s, so 2, 4,
                // 11 and 22 are the 802.11b rates. 0x8c becomes 12, or 6 Mb/s, and counts as OFDM.
                const uint8_t rate = r & 0x7f;
                ofdm = ofdm || (rate != 2 && rate != 4 && rate != 11 && rate != 22);
            }
        }
        return ofdm ? ProbeVerdict::Answer : ProbeVerdict::NotForUs;
    }
    if (ssid->data.size() != config_.ssid.size() ||
        !std::equal(ssid->data.begin(), ssid->data.end(), config_.ssid.begin())) {
        return ProbeVerdict::NotForUs;
    }
    return ProbeVerdict::Answer;
}

void AccessPoint::MutateNextBeacon(BeaconMutator m) {
    std::lock_guard<std::mutex> g(mu_);
    // Used for one beacon and then gone. Several wait in line, and each beacon sent takes one.
    nextBeacon_.push_back(std::move(m));
}

void AccessPoint::SetBeaconMutator(std::optional<BeaconMutator> m) {
    std::lock_guard<std::mutex> g(mu_);
    // Stays in force for each beacon until it is replaced, or removed by passing nullopt.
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
    Bytes frame = Serialize(f);
    return SendSerialized(frame);
}

bool AccessPoint::SendSerialized(std::span<uint8_t> frame) {
    int power;
    {
        std::lock_guard<std::mutex> g(mu_);
        // False without sending while off the air; the sequence number is then not used up.
        if (offAir_) return false;
        power = PowerAtLocked((int64_t)KeQueryInterruptTime());
    }
    // radioPowerDbm_ is what the radio was last told, so a fade costs a call only when the rounded
    // power changes. It and sequence_ have no lock of their own, so this has to run on the event
    // queue.
    if (power != radioPowerDbm_) {
        radioPowerDbm_ = power;
        radio_->SetTxPowerDbm(power);
    }
    // The number takes the upper 12 bits and the fragment number, 0, the lower 4: sequence 0x123
    // becomes the bytes 30 12. It overwrites what the frame held, so the frame must have its
    // 24-byte header.
    const uint16_t control = (uint16_t)((sequence_ & 0x0fff) << 4);
    frame[22] = (uint8_t)control;
    frame[23] = (uint8_t)(control >> 8);
    sequence_ = (uint16_t)((sequence_ + 1) & 0x0fff);
    return radio_->Transmit(frame);
}

void AccessPoint::SendPlainBeacon() {
    const uint64_t tsf = TsfMicros();
    // The bytes are built once from live_ and then patched with timestamp, DTIM count and sequence
    // number. Whatever changes live_ has to clear beaconBytes_, or the old content stays on the
    // air.
    if (beaconBytes_.empty()) {
        beaconBytes_ = Serialize(MakeBeaconFrame(live_, 0, 0));
        beaconTimAt_ = 0;
        // The elements start after the header and the fixed fields, and each step skips id, length
        // and data. The bound guarantees that the first data byte can be read too.
        for (size_t at = kMgmtHeaderSize + kBeaconFixedSize; at + 2 < beaconBytes_.size();
             at += 2 + (size_t)beaconBytes_[at + 1]) {
            if (beaconBytes_[at] == eid::kTim && beaconBytes_[at + 1] >= 1) {
                // In the TIM element the DTIM count is the first data byte. An offset of 0 can
                // stand for no TIM, because position 0 belongs to the frame header.
                beaconTimAt_ = at + 2;
                break;
            }
        }
    }
    for (size_t i = 0; i < 8; i++) beaconBytes_[kMgmtHeaderSize + i] = (uint8_t)(tsf >> (8 * i));
    if (beaconTimAt_ != 0) beaconBytes_[beaconTimAt_] = dtimCount_;
    SendSerialized(beaconBytes_);
}

void AccessPoint::AdvanceDtimCount() {
    // Counts down and starts over at the period less one: a period of 3 gives 2, 1, 0, 2. With a
    // period of 0 or 1 it stays at 0.
    dtimCount_ = dtimCount_ == 0 ? (uint8_t)(config_.dtimPeriod == 0 ? 0 : config_.dtimPeriod - 1)
                                 : (uint8_t)(dtimCount_ - 1);
}

void AccessPoint::SendBeacon() {
    // The cached bytes will do only if the beacon has nothing special about it: no switch to
    // announce, no captured beacon and, as tested below, no mutator.
    if (!switchTo_ && !live_.captured) {
        bool plain;
        {
            std::lock_guard<std::mutex> g(mu_);
            // Decided and counted under one lock; a mutator added a moment later waits for the
            // next beacon.
            plain = nextBeacon_.empty() && !everyBeacon_;
            if (plain) counters_.beacons++;
        }
        if (plain) {
            // The beacon as the frame below would build it, but from the
            // bytes of the last one (a crowded world sends thousands a second).
            SendPlainBeacon();
            AdvanceDtimCount();
            return;
        }
    }
    // Uses the DTIM count before it is advanced, just as the short path above does.
    MgmtFrame f = MakeBeaconFrame(live_, TsfMicros(), dtimCount_);
    if (switchTo_) {
        // Channel switch announcement: mode 1 (no transmissions until the
        // switch) | new channel | beacons to go.  It follows the country
        // element (or the TIM) as 802.11 orders a beacon.
        auto at = std::find_if(f.elements.begin(), f.elements.end(), [](const Element& e) { return e.id == eid::kCountry; });
        if (at == f.elements.end()) {
            at = std::find_if(f.elements.begin(), f.elements.end(), [](const Element& e) { return e.id == eid::kTim; });
        }
        // With neither a country element nor a TIM, `at` is the end and the announcement goes
        // last.
        f.elements.insert(at == f.elements.end() ? at : at + 1,
                          Element{eid::kChannelSwitch, {1, switchTo_->number, switchCount_}});
    }
    AdvanceDtimCount();
    {
        std::lock_guard<std::mutex> g(mu_);
        if (!nextBeacon_.empty()) {
            // The one-time mutator runs first and the standing one sees its result. Both run with
            // mu_ held, so a mutator must not call back into methods of this class that lock it.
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
    // Called after the lock is released, because SendSerialized takes mu_ itself.
    SendManagement(std::move(f));
    if (switchTo_) {
        // A count of 3 announces 3, 2 and 1 in three beacons, and the radio moves right after the
        // one that said 1.
        if (switchCount_ > 1) {
            switchCount_--;
        } else {
            live_.channel = *switchTo_;
            if (live_.vht) live_.vht->centerSegment0 = 0;   // derived from the new primary
            // The cached beacon still names the old channel, so the next plain beacon has to be
            // built anew.
            beaconBytes_.clear();
            radio_->Tune(*switchTo_);
            std::lock_guard<std::mutex> g(mu_);
            // channel_ is the copy that other threads read under mu_; live_ is used on the queue
            // without a lock.
            channel_ = *switchTo_;
            switchTo_.reset();
        }
    }
}

void AccessPoint::SendProbeResponse(const MacAddress& to) {
    // Built when it is sent and not when the probe was heard, so the timestamp is current after
    // the configured delay. Standing beacon mutators do not apply here.
    MgmtFrame f = MakeProbeResponseFrame(live_, to, TsfMicros());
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

void AccessPoint::HandleReceived(const RxFrame& rx) {
    {
        std::lock_guard<std::mutex> g(mu_);
        // This runs on the sender's thread, so the state is looked at under the lock. Nothing is
        // received while off the air, which lets stations run into their inactivity timeout.
        if (!started_ || offAir_) return;
    }
    // Whatever a known station sends to the BSS shows it is still there.
    if (auto a = FrameAddresses(rx.frame); a && a->first == config_.bssid) {
        std::lock_guard<std::mutex> t(tableMu_);
        for (auto& e : table_) {
            // Just a time stamp: the timer is not moved for each frame, and CheckInactivity reads
            // this when it fires.
            if (e.station.address == a->second) e.station.lastHeard100ns = rx.time100ns;
        }
    }
    // An unprotected EAPOL frame from a station to us (ToDS): the authenticator's.
    const Bytes& d = rx.frame;
    // Bits 2 and 3 of the first byte give the frame type, and 2 is data. A data frame has at least
    // the 24-byte header.
    if (d.size() >= 24 && ((d[0] >> 2) & 3) == 2) {
        // Bit 0x80 marks a QoS data frame, whose header is 2 bytes longer, so the LLC/SNAP header
        // starts at 26 instead of 24.
        const size_t at = 24 + ((d[0] & 0x80) ? 2 : 0);
        static const uint8_t kSnapEapol[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8E};
        // Protected frames are left out because they cannot be read here; their EAPOL content
        // comes through the sink set in AttachData.
        if (Secured() && (d[1] & 0x03) == 0x01 && (d[1] & kFcProtected) == 0 && d.size() >= at + 8 &&
            std::equal(kSnapEapol, kSnapEapol + 8, d.begin() + (long)at) &&
            std::equal(config_.bssid.b.begin(), config_.bssid.b.end(), d.begin() + 4)) {
            MacAddress from;
            std::copy(d.begin() + 10, d.begin() + 16, from.b.begin());
            Bytes eapol(d.begin() + (long)at + 8, d.end());
            // The bytes are captured by value, since rx belongs to the sender's call and is gone
            // by the time the queue gets to this.
            ScheduleAt((int64_t)KeQueryInterruptTime(), [this, from, eapol] { HandleEapol(from, eapol); });
        }
        return;
    }
    auto p = ParseMgmt(rx.frame);
    if (!p) return;   // neither management nor data: nothing for this access point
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
    // Judged before mu_ is taken, because JudgeProbeRequest locks it to read the current channel.
    ProbeVerdict v = JudgeProbeRequest(rx.frame);
    std::lock_guard<std::mutex> g(mu_);
    // Asked again, since Stop may have run after the first test when the lock was free.
    if (!started_) return;
    counters_.probeRequests++;
    switch (v) {
    case ProbeVerdict::Answer:
        // A burst of probes beyond the bound is answered no more: a real
        // access point's queue is no deeper.
        if (pendingResponses_ < kMaxPendingResponses) {
            pendingResponses_++;
            MacAddress to = p->sa;
            // Goes to the queue directly because mu_ is held, where ScheduleAt would lock it a
            // second time. The delay is in microseconds, hence the factor of 10.
            queue_->At((int64_t)KeQueryInterruptTime() + (int64_t)config_.probeResponseDelayUs * 10, this,
                       [this, to] {
                           {
                               std::lock_guard<std::mutex> g(mu_);
                               // Gives the slot back when the answer leaves. Stop cancels answers
                               // still waiting, which then never get here, so Start sets the
                               // counter back to zero.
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

// ---- connection: authentication, association, the table -----------------------------------

std::vector<ApStation> AccessPoint::Stations() const {
    std::lock_guard<std::mutex> t(tableMu_);
    std::vector<ApStation> out;
    for (const auto& e : table_) out.push_back(e.station);
    return out;
}

std::optional<ApStation> AccessPoint::FindStation(const MacAddress& address) const {
    std::lock_guard<std::mutex> t(tableMu_);
    for (const auto& e : table_) {
        if (e.station.address == address) return e.station;
    }
    return std::nullopt;
}

size_t AccessPoint::AssociatedCount() const {
    std::lock_guard<std::mutex> t(tableMu_);
    size_t n = 0;
    // Adds a bool, so it counts the entries that are associated.
    for (const auto& e : table_) n += e.station.associated;
    return n;
}

AccessPoint::Entry* AccessPoint::NewEntryLocked(const MacAddress& address, uint16_t algorithm) {
    // tableMu_ must be held, and the pointer returned is good only until it is released or the
    // table changes. A known station keeps its entry, with its generation and association, and
    // just changes its algorithm.
    for (auto& e : table_) {
        if (e.station.address == address) {
            e.station.algorithm = algorithm;
            return &e;
        }
    }
    // The limit concerns new addresses only; stations already in the table can still authenticate
    // when it is full.
    if (table_.size() >= kMaxTableEntries) return nullptr;
    Entry e;
    e.station.address = address;
    e.station.algorithm = algorithm;
    e.station.lastHeard100ns = (int64_t)KeQueryInterruptTime();
    // Tells this entry from an earlier one of the same address, so an inactivity check scheduled
    // for the old one does not drop the new one.
    e.generation = nextGeneration_++;
    table_.push_back(std::move(e));
    return &table_.back();
}

Bytes AccessPoint::NextRandom(size_t n) {
    Bytes out;
    while (out.size() < n) {
        // An xorshift generator: repeatable, and not meant to be unpredictable. A state of zero
        // would stay zero for good. random_ has no lock, so callers belong on the queue or in the
        // constructor.
        random_ ^= random_ << 13;
        random_ ^= random_ >> 7;
        random_ ^= random_ << 17;
        out.push_back((uint8_t)(random_ >> 24));
    }
    return out;
}

void AccessPoint::SendAuth(const MacAddress& to, uint16_t algorithm, uint16_t transaction, uint16_t st,
                           std::vector<Element> elements) {
    AuthParams a;
    a.da = to;
    a.sa = a.bssid = config_.bssid;
    a.algorithm = algorithm;
    a.transaction = transaction;
    a.status = st;
    a.elements = std::move(elements);
    // Refusals are counted here, so callers that pass a failure status must not count them as
    // well.
    if (st != status::kSuccess) {
        std::lock_guard<std::mutex> g(mu_);
        counters_.authRefused++;
    }
    SendManagement(MakeAuthFrame(a));
}

void AccessPoint::SendDeauth(const MacAddress& to, uint16_t why, bool disassociation) {
    {
        std::lock_guard<std::mutex> g(mu_);
        counters_.deauthsSent++;
    }
    SendManagement(MakeDeauthFrame(to, config_.bssid, config_.bssid, why, disassociation));
}

void AccessPoint::OnManagementFrame(const ParsedMgmt& frame, const RxFrame&) {
    // A frame for another BSS through our address, or from a group address, is nobody's.
    if (!(frame.bssid == config_.bssid) || frame.sa.IsGroup()) return;
    switch (frame.subtype) {
    case subtype::kAuth:
        HandleAuth(frame);
        break;
    case subtype::kAssocRequest:
    case subtype::kReassocRequest:
        NoteAssocWps(frame);
        HandleAssoc(frame);
        break;
    case subtype::kDeauth:
    case subtype::kDisassoc:
        HandleLeave(frame);
        break;
    case subtype::kAction:
        HandleAction(frame);
        break;
    default:
        break;
    }
}

void AccessPoint::HandleAuth(const ParsedMgmt& f) {
    {
        std::lock_guard<std::mutex> g(mu_);
        counters_.authRequests++;
    }
    if (f.Protected()) {
        // Of the authentication frames only the third of a shared-key exchange comes encrypted, so
        // a protected one is handled as the answer to a challenge.
        HandleSharedKeyAnswer(f);
        return;
    }
    const uint16_t algorithm = f.Fixed16(0), transaction = f.Fixed16(2);
    // An algorithm needs more than to be listed: shared key also needs WEP keys and fast
    // transition a mobility domain. The refusal carries the next transaction number, as a regular
    // answer would.
    if (!Contains(config_.authAlgorithms, algorithm) ||
        (algorithm == auth::kSharedKey && !config_.wep) || (algorithm == auth::kFastTransition && !config_.mobilityDomain)) {
        SendAuth(f.sa, algorithm, (uint16_t)(transaction + 1), status::kUnsupportedAlgorithm);
        return;
    }
    if (transaction != 1) {
        // Frame 3 of a shared-key exchange must come encrypted; sent in the
        // clear it spends the challenge all the same.
        if (algorithm == auth::kSharedKey) {
            std::lock_guard<std::mutex> t(tableMu_);
            for (auto& e : table_) {
                if (e.station.address == f.sa) e.challenge.clear();
            }
        }
        SendAuth(f.sa, algorithm, (uint16_t)(transaction + 1),
                 algorithm == auth::kSharedKey && transaction == 3 ? status::kChallengeFailure : status::kSequenceError);
        return;
    }
    std::vector<Element> answer;
    std::optional<FtSession> ftSession;
    if (algorithm == auth::kSharedKey) {
        answer.push_back(Element{eid::kChallengeText, NextRandom(kChallengeLength)});
    } else if (algorithm == auth::kFastTransition) {
        const uint16_t st = FtAuthAnswer(f, &answer, &ftSession);
        if (st != status::kSuccess) {
            SendAuth(f.sa, algorithm, 2, st);
            return;
        }
    }
    uint64_t generation = 0;
    bool fresh = false;
    {
        std::lock_guard<std::mutex> t(tableMu_);
        bool known = false;
        // Looked up before NewEntryLocked, because afterwards the entry exists in either case and
        // a new station could not be told from a known one.
        for (const auto& e : table_) known = known || e.station.address == f.sa;
        Entry* e = NewEntryLocked(f.sa, algorithm);
        if (e != nullptr) {
            fresh = !known;
            generation = e->generation;
            // With a shared key the station counts as authenticated only after its encrypted
            // answer has been checked. Starting over takes the flag away from a station that
            // already had it.
            e->station.authenticated = algorithm != auth::kSharedKey;
            // Keeps the same bytes that go out in the answer, for HandleSharedKeyAnswer to
            // compare.
            e->challenge = algorithm == auth::kSharedKey ? answer[0].data : Bytes{};
            e->ft = std::move(ftSession);
        }
    }
    // Zero means that the table had no room, so generations have to start above zero.
    if (generation == 0) {
        SendAuth(f.sa, algorithm, 2, status::kUnspecified);
        return;
    }
    SendAuth(f.sa, algorithm, 2, status::kSuccess, std::move(answer));
    // Only a new entry starts a timer. A known one already has its own, which rearms itself, and a
    // second would run beside it. A timeout of 0 turns the check off.
    if (fresh && config_.inactivityTimeoutMs != 0) {
        ArmInactivity(f.sa, generation, (int64_t)KeQueryInterruptTime() + (int64_t)config_.inactivityTimeoutMs * k100nsPerMs);
    }
}

bool AccessPoint::AdmitAuthenticated(const MacAddress& station, uint16_t algorithm) {
    // Makes the same entry as HandleAuth but sends nothing, for an authentication that was settled
    // by other frames. False means that the table is full and the station was not admitted.
    uint64_t generation = 0;
    bool fresh = false;
    {
        std::lock_guard<std::mutex> t(tableMu_);
        bool known = false;
        for (const auto& e : table_) known = known || e.station.address == station;
        Entry* e = NewEntryLocked(station, algorithm);
        if (e == nullptr) return false;
        fresh = !known;
        generation = e->generation;
        e->station.authenticated = true;
        // A challenge left from an earlier shared-key attempt must not be answerable any more.
        e->challenge.clear();
    }
    if (fresh && config_.inactivityTimeoutMs != 0) {
        ArmInactivity(station, generation, (int64_t)KeQueryInterruptTime() + (int64_t)config_.inactivityTimeoutMs * k100nsPerMs);
    }
    return true;
}

Bytes AccessPoint::PmkFor(const MacAddress&) const { return pmk_; }

void AccessPoint::HandleSharedKeyAnswer(const ParsedMgmt& f) {
    // IV (3) | key id (1) | encrypted: algorithm, transaction, status, challenge element | ICV (4)
    std::optional<Bytes> plain;
    WepDecrypt decrypt;
    {
        std::lock_guard<std::mutex> g(mu_);
        // Copied so that the decryption below runs without the lock.
        decrypt = wepDecrypt_;
    }
    Bytes expected;
    {
        std::lock_guard<std::mutex> t(tableMu_);
        for (auto& e : table_) {
            if (e.station.address == f.sa) {
                expected = e.challenge;
                // Cleared before the answer is judged, so a wrong one uses the challenge up too,
                // and the station has to ask for a new one.
                e.challenge.clear();   // one answer per challenge
            }
        }
    }
    // The smallest body is 14 bytes: 4 of IV and key id, 6 of fixed fields and 4 of ICV.
    if (config_.wep && decrypt && f.body.size() >= 4 + 6 + 4) {
        // The key index is in the top two bits of the fourth byte, so 0x40 names key 1. An index
        // that has no key leaves `plain` empty and ends in a challenge failure.
        const size_t index = f.body[3] >> 6;
        if (index < config_.wep->keys.size() && !config_.wep->keys[index].empty()) {
            plain = decrypt(config_.wep->keys[index], f.body);
        }
    }
    uint16_t st = status::kChallengeFailure;
    if (plain && plain->size() >= 6 && !expected.empty()) {
        const uint16_t algorithm = (uint16_t)((*plain)[0] | ((*plain)[1] << 8));
        const uint16_t transaction = (uint16_t)((*plain)[2] | ((*plain)[3] << 8));
        ElementWalk w = WalkElements(std::span<const uint8_t>(*plain).subspan(6));
        const ElementView* text = w.Find(eid::kChallengeText);
        if (algorithm != auth::kSharedKey || transaction != 3) {
            st = status::kSequenceError;
        } else if (w.end == WalkEnd::Clean && text && SameBytes(text->data, expected)) {
            st = status::kSuccess;
        }
    } else if (expected.empty()) {
        st = status::kSequenceError;   // no challenge outstanding
    }
    if (st == status::kSuccess) {
        std::lock_guard<std::mutex> t(tableMu_);
        // The lock was free since the challenge was read, so the entry is looked up again; if it
        // has gone meanwhile, nothing is marked.
        for (auto& e : table_) {
            if (e.station.address == f.sa) e.station.authenticated = true;
        }
    }
    SendAuth(f.sa, auth::kSharedKey, 4, st);
}

void AccessPoint::HandleAssoc(const ParsedMgmt& f) {
    const bool reassociation = f.subtype == subtype::kReassocRequest;
    {
        std::lock_guard<std::mutex> g(mu_);
        counters_.assocRequests++;
    }
    // A copy taken under the table lock. The entry itself can change or go before the second look
    // further down, which therefore decides on the association.
    std::optional<ApStation> known = FindStation(f.sa);
    if (!known || !known->authenticated) {
        // A class 2 frame from a station that has not authenticated.
        {
            std::lock_guard<std::mutex> g(mu_);
            counters_.assocRefused++;
        }
        SendDeauth(f.sa, reason::kClass2FromNonAuth, false);
        return;
    }
    uint16_t st = status::kSuccess;
    const ElementView* ssid = f.walk.Find(eid::kSsid);
    if (f.walk.end != WalkEnd::Clean || ssid == nullptr || !SameBytes(ssid->data, config_.ssid)) {
        st = status::kUnspecified;
    } else if (config_.associationStatus != status::kSuccess) {
        // Lets a configuration force a refusal; it applies to requests that are otherwise well
        // formed and name our SSID.
        st = config_.associationStatus;
    } else {
        std::vector<uint8_t> theirs;
        for (uint8_t id : {eid::kSupportedRates, eid::kExtendedRates}) {
            for (const auto& e : f.walk.elements) {
                if (e.id == id) {
                    // The basic-rate flag is stripped so that the values can be compared with our
                    // own basic rates.
                    for (uint8_t r : e.data) theirs.push_back((uint8_t)(r & 0x7f));
                }
            }
        }
        for (uint8_t basic : BasicRates(config_)) {
            // The station has to support each of our basic rates: with 2, 4, 11 and 22 as basic,
            // one that lacks 22 is refused.
            if (std::find(theirs.begin(), theirs.end(), basic) == theirs.end()) st = status::kRatesNotSupported;
        }
    }
    // A fast transition: the first association to the mobility domain, or
    // the reassociation that ends an FT authentication.
    std::vector<Element> ftElements;
    FtFirst ftFirst;
    Bytes ftGtk, ftTk;
    uint8_t ftGtkIndex = 0;
    // It takes both a reassociation request and an authentication with the fast transition
    // algorithm; a plain reassociation goes the ordinary way, with a handshake.
    const bool ftReassociation = reassociation && known->algorithm == auth::kFastTransition;
    if (st == status::kSuccess && ftReassociation && Secured()) {
        std::optional<FtSession> session;
        {
            std::lock_guard<std::mutex> t(tableMu_);
            for (const auto& e : table_) {
                if (e.station.address == f.sa) session = e.ft;
            }
        }
        // The session was left by the FT authentication. Without one there are no keys to check
        // the request against, so it is refused.
        st = session ? FtReassociation(f, *session, &ftElements, &ftGtk, &ftGtkIndex) : status::kInvalidFtie;
        if (session) ftTk = session->ptk.tk;
    } else if (st == status::kSuccess && !ftReassociation) {
        // Runs for associations without fast transition as well. Whether it filled in
        // ftFirst.pmkR1 decides later which key the handshake starts from.
        st = FtFirstAssociation(f, &ftElements, &ftFirst);
    }
    uint16_t aid = 0;
    {
        std::lock_guard<std::mutex> t(tableMu_);
        size_t associated = 0;
        Entry* entry = nullptr;
        for (auto& e : table_) {
            // Counts the associated stations in the same pass that finds this one, so the limit is
            // tested against the table as it is now.
            associated += e.station.associated;
            if (e.station.address == f.sa) entry = &e;
        }
        if (entry == nullptr) {
            st = status::kUnspecified;   // dropped meanwhile
        } else if (st == status::kSuccess) {
            if (entry->station.associated) {
                aid = entry->station.aid;   // a reassociation keeps its AID
            } else if (associated >= config_.associationLimit) {
                st = status::kApFull;
            } else {
                // Takes the lowest free number: with 1, 2 and 4 in use the station gets 3.
                for (uint16_t candidate = 1; candidate <= kMaxAid && aid == 0; candidate++) {
                    bool used = false;
                    for (const auto& e : table_) used = used || (e.station.associated && e.station.aid == candidate);
                    if (!used) aid = candidate;
                }
                if (aid == 0) st = status::kApFull;
            }
            if (st == status::kSuccess) {
                entry->station.associated = true;
                entry->station.aid = aid;
                entry->station.reassociated = reassociation;
                entry->station.listenInterval = f.Fixed16(2);
            }
        }
    }
    if (st != status::kSuccess) {
        std::lock_guard<std::mutex> g(mu_);
        counters_.assocRefused++;
    }
    MgmtFrame r;
    r.subtype = reassociation ? subtype::kReassocResponse : subtype::kAssocResponse;
    r.da = f.sa;
    r.sa = r.bssid = config_.bssid;
    const uint16_t capability = EffectiveCapability(live_);
    // The two top bits of the AID field are set on the air, so AID 5 is sent as 0xC005. A refusal
    // carries 0.
    const uint16_t aidField = st == status::kSuccess ? (uint16_t)(aid | 0xc000) : 0;
    for (uint16_t v : {capability, st, aidField}) {
        r.fixed.push_back((uint8_t)v);
        r.fixed.push_back((uint8_t)(v >> 8));
    }
    // The rates always; on success what the BSS runs with: HT, VHT, WMM.
    for (const Element& e : BuildApElements(live_, ElementsFor::ProbeResponse)) {
        const bool rates = e.id == eid::kSupportedRates || e.id == eid::kExtendedRates;
        const bool phy = e.id == eid::kHtCapabilities || e.id == eid::kHtOperation || e.id == eid::kVhtCapabilities ||
                         e.id == eid::kVhtOperation;
        const bool wmm = e.id == eid::kVendor && e.data.size() >= 5 && e.data[0] == 0x00 && e.data[1] == 0x50 &&
                         e.data[2] == 0xf2 && e.data[3] == 2 && e.data[4] == 1;
        if (rates || (st == status::kSuccess && (phy || wmm))) r.elements.push_back(e);
    }
    if (st == status::kSuccess && ftReassociation && !Secured()) {
        // An FT network without keys here: the mobility domain alone.
        const Bytes mde = OwnMde();
        // OwnMde returns the element with its id and length, while Element holds the data alone,
        // so the first two bytes are dropped.
        if (mde.size() > 2) r.elements.push_back(Element{eid::kMobilityDomain, Bytes(mde.begin() + 2, mde.end())});
    }
    if (st == status::kSuccess) r.elements.insert(r.elements.end(), ftElements.begin(), ftElements.end());
    SendManagement(std::move(r));
    // Comes after the response has been sent, so that the station knows it is associated before
    // message 1 arrives. A station that authenticated by fast transition gets its keys without
    // this handshake.
    if (st == status::kSuccess && Secured() && known->algorithm != auth::kFastTransition) {
        // The station's RSN element, else its vendor WPA element.
        Bytes staRsn;
        if (const ElementView* e = f.walk.Find(eid::kRsn)) {
            // Kept with id and length, because StartHandshake tells RSN from WPA by the first byte
            // and counts its offsets from there.
            staRsn = {eid::kRsn, (uint8_t)e->data.size()};
            staRsn.insert(staRsn.end(), e->data.begin(), e->data.end());
        } else {
            for (const ElementView& v : f.walk.elements) {
                if (v.id == eid::kVendor && v.data.size() >= 4 && v.data[0] == 0x00 && v.data[1] == 0x50 &&
                    v.data[2] == 0xF2 && v.data[3] == 1) {
                    staRsn = {eid::kVendor, (uint8_t)v.data.size()};
                    staRsn.insert(staRsn.end(), v.data.begin(), v.data.end());
                    break;
                }
            }
        }
        StartHandshake(f.sa, staRsn, ftFirst.pmkR1.empty() ? nullptr : &ftFirst);
    }
    if (st == status::kSuccess && ftReassociation && Secured() && data_) {
        // The reassociation response carried the keys: the link is keyed.
        data_->ClearKeys();
        data_->InstallPairwise(ftTk);
        data_->InstallGroup(ftGtk, ftGtkIndex);
    }
}

void AccessPoint::HandleLeave(const ParsedMgmt& f) {
    // Called before tableMu_ is taken, since it locks keyMu_ and may call the data side.
    ForgetKeys(f.sa);
    std::lock_guard<std::mutex> t(tableMu_);
    for (size_t i = 0; i < table_.size(); i++) {
        if (!(table_[i].station.address == f.sa)) continue;
        if (f.subtype == subtype::kDeauth) {
            // A deauthentication removes the entry altogether, while a disassociation leaves the
            // station authenticated, so it can associate again without a new authentication.
            table_.erase(table_.begin() + (ptrdiff_t)i);
        } else {
            table_[i].station.associated = false;
            table_[i].station.aid = 0;
        }
        return;
    }
}

void AccessPoint::DropStations(std::optional<MacAddress> station, uint16_t why, bool disassociation) {
    // A reason of 0 asks for the usual one for the kind of frame.
    if (why == 0) why = disassociation ? reason::kDisassocLeaving : reason::kLeaving;
    ForgetKeys(station);
    // The table first: whoever hears the frame finds it already updated.
    std::vector<MacAddress> dropped;
    {
        std::lock_guard<std::mutex> t(tableMu_);
        // Runs backwards so that erasing an entry does not shift the ones still to be visited.
        for (size_t i = table_.size(); i-- > 0;) {
            if (station && !(table_[i].station.address == *station)) continue;
            if (!disassociation || table_[i].station.associated) dropped.push_back(table_[i].station.address);
            if (disassociation) {
                table_[i].station.associated = false;
                table_[i].station.aid = 0;
            } else {
                table_.erase(table_.begin() + (ptrdiff_t)i);
            }
        }
    }
    // A station the table does not know still gets the frame: a test may
    // want a deauthentication the station never earned.
    SendDeauth(station ? *station : MacAddress::Broadcast(), why, disassociation);
    // Every station: each also gets a frame of its own, as a station that
    // does not protect its management frames ignores a group-addressed one.
    if (!station) {
        // The list was gathered from the end of the table, so walking it in reverse sends the
        // frames in table order.
        for (auto it = dropped.rbegin(); it != dropped.rend(); ++it) SendDeauth(*it, why, disassociation);
    }
}

void AccessPoint::ArmInactivity(const MacAddress& address, uint64_t generation, int64_t due100ns) {
    ScheduleAt(due100ns, [this, address, generation] { CheckInactivity(address, generation); });
}

void AccessPoint::CheckInactivity(const MacAddress& address, uint64_t generation) {
    const int64_t timeout = (int64_t)config_.inactivityTimeoutMs * k100nsPerMs;
    const int64_t now = (int64_t)KeQueryInterruptTime();
    bool send = false;
    int64_t again = 0;
    {
        std::lock_guard<std::mutex> t(tableMu_);
        auto it = std::find_if(table_.begin(), table_.end(),
                               [&](const Entry& e) { return e.station.address == address && e.generation == generation; });
        // No such entry, or a newer one for the same address: the check ends here and does not
        // rearm, so an entry that was dropped leaves no timer running.
        if (it == table_.end()) return;
        if (now - it->station.lastHeard100ns < timeout) {
            // The station was heard after the timer was set, so the check moves to the end of the
            // new silence. With a timeout of 5 s, heard at 8 s and checked at 10 s, it looks again
            // at 13 s.
            again = it->station.lastHeard100ns + timeout;
        } else if (it->station.associated && config_.inactivityDisassociates) {
            send = true;
            it->station.associated = false;
            it->station.aid = 0;
            it->station.lastHeard100ns = now;   // authenticated only from here: dropped after another silence
            again = now + timeout;
        } else {
            // A station that was merely authenticated is dropped without a frame; only an
            // associated one is told.
            send = it->station.associated;
            table_.erase(it);
        }
    }
    if (send) {
        ForgetKeys(address);
        {
            std::lock_guard<std::mutex> g(mu_);
            counters_.inactivityDrops++;
        }
        SendDeauth(address, reason::kInactivity, config_.inactivityDisassociates);
    }
    // Nonzero only while the entry still exists, which keeps exactly one timer per entry going.
    if (again != 0) ArmInactivity(address, generation, again);
}

// ---- commands and the timeline ---------------------------------------------------------------

void AccessPoint::RunEvent(const ApEvent& e) {
    // Runs on the queue for timeline events and commands alike, so switchTo_, switchCount_ and
    // live_ need no lock here.
    switch (e.kind) {
    case ApEventKind::Deauthenticate:
        DropStations(e.station, e.reason, false);
        break;
    case ApEventKind::Disassociate:
        DropStations(e.station, e.reason, true);
        break;
    case ApEventKind::OffAir: {
        std::lock_guard<std::mutex> g(mu_);
        // Just a flag: the stations, their keys and the beacon timing are kept, and the access
        // point resumes where it was once it is cleared.
        offAir_ = true;
        break;
    }
    case ApEventKind::OnAir: {
        std::lock_guard<std::mutex> g(mu_);
        offAir_ = false;
        break;
    }
    case ApEventKind::Fade: {
        std::lock_guard<std::mutex> g(mu_);
        const int64_t now = (int64_t)KeQueryInterruptTime();
        // The present power has to be worked out with the old fade's values before they are
        // overwritten, so a new fade goes on from there without a jump.
        fadeFromDbm_ = PowerAtLocked(now);
        fadeStart100ns_ = now;
        fadeRate_ = e.dbPerSecond;
        // An end of 0 means that the fade goes on until the clamp in PowerAtLocked holds it.
        fadeEnd100ns_ = e.forMs == 0 ? 0 : now + (int64_t)e.forMs * k100nsPerMs;
        break;
    }
    case ApEventKind::SwitchChannel:
        if (e.channel.IsValid() && !(e.channel == live_.channel)) {
            // Only notes the switch; SendBeacon announces it and then moves. A second command
            // replaces one still pending, and a count of 0 becomes 1 so that it is announced at
            // least once.
            switchTo_ = e.channel;
            switchCount_ = e.count == 0 ? 1 : e.count;
        }
        break;
    case ApEventKind::RekeyGroup:
        DoRekeyGroup();
        break;
    case ApEventKind::RadioMeasurementRequest:
    case ApEventKind::BssTransitionRequest:
    case ApEventKind::OperatingModeNotification:
        RunActionEvent(e);
        break;
    }
}

int AccessPoint::PowerAtLocked(int64_t now) const {
    // mu_ must be held. A rate of 0 means a steady level, so a Fade command with rate 0 freezes
    // the power where it is.
    if (fadeRate_ == 0) return fadeFromDbm_;
    // Past its end the fade holds the level it had reached.
    if (fadeEnd100ns_ != 0 && now > fadeEnd100ns_) now = fadeEnd100ns_;
    // One second is 1e7 units: from 20 dBm at -2 dB per second, 3 seconds give 14 dBm.
    double dbm = fadeFromDbm_ + fadeRate_ * (double)(now - fadeStart100ns_) / 1e7;
    return (int)std::lround(std::clamp(dbm, -100.0, 60.0));
}

void AccessPoint::Deauthenticate(std::optional<MacAddress> station, uint16_t why) {
    // Like the other commands, this queues an event and returns before it has happened, and it
    // does nothing unless the access point is started. No station given means all of them.
    ApEvent e;
    e.kind = ApEventKind::Deauthenticate;
    e.station = station;
    e.reason = why;
    ScheduleAt((int64_t)KeQueryInterruptTime(), [this, e] { RunEvent(e); });
}

void AccessPoint::Disassociate(std::optional<MacAddress> station, uint16_t why) {
    ApEvent e;
    e.kind = ApEventKind::Disassociate;
    e.station = station;
    e.reason = why;
    ScheduleAt((int64_t)KeQueryInterruptTime(), [this, e] { RunEvent(e); });
}

void AccessPoint::GoOffAir() {
    ApEvent e;
    e.kind = ApEventKind::OffAir;
    ScheduleAt((int64_t)KeQueryInterruptTime(), [this, e] { RunEvent(e); });
}

void AccessPoint::ComeOnAir() {
    ApEvent e;
    e.kind = ApEventKind::OnAir;
    ScheduleAt((int64_t)KeQueryInterruptTime(), [this, e] { RunEvent(e); });
}

bool AccessPoint::OnAir() const {
    std::lock_guard<std::mutex> g(mu_);
    return started_ && !offAir_;
}

void AccessPoint::Fade(double dbPerSecond, uint64_t forMs) {
    ApEvent e;
    e.kind = ApEventKind::Fade;
    e.dbPerSecond = dbPerSecond;
    e.forMs = forMs;
    ScheduleAt((int64_t)KeQueryInterruptTime(), [this, e] { RunEvent(e); });
}

int AccessPoint::CurrentTxPowerDbm() const {
    std::lock_guard<std::mutex> g(mu_);
    return PowerAtLocked((int64_t)KeQueryInterruptTime());
}

void AccessPoint::SwitchChannel(Channel channel, uint8_t count) {
    ApEvent e;
    e.kind = ApEventKind::SwitchChannel;
    e.channel = channel;
    e.count = count;
    ScheduleAt((int64_t)KeQueryInterruptTime(), [this, e] { RunEvent(e); });
}

Channel AccessPoint::CurrentChannel() const {
    std::lock_guard<std::mutex> g(mu_);
    // Read from channel_ and not from live_, which belongs to the queue, so that any thread may
    // ask.
    return channel_;
}

void AccessPoint::SetWepDecrypt(WepDecrypt decrypt) {
    std::lock_guard<std::mutex> g(mu_);
    wepDecrypt_ = std::move(decrypt);
}

// ---- WPA2-PSK: the authenticator ------------------------------------------------------------

void AccessPoint::AttachData(ApData* data) {
    // The old data side must not go on delivering frames here once another takes its place.
    if (data_ && data_ != data) data_->SetEapolSink(nullptr);
    data_ = data;
    if (!data_) return;
    data_->RequireKeys(Secured() || config_.wep.has_value());
    // A WEP network's data goes under its static keys, the default key out.
    if (config_.wep) data_->InstallWep(config_.wep->keys, config_.wep->defaultKey);
    // Protected EAPOL frames (a group message 2) come decrypted from the data side.
    data_->SetEapolSink([this](const MacAddress& from, const Bytes& eapol) {
        // The sink may be called on another thread, so the frame joins the unprotected ones on the
        // queue, and HandleEapol runs in one place for both.
        ScheduleAt((int64_t)KeQueryInterruptTime(), [this, from, eapol] { HandleEapol(from, eapol); });
    });
}

void AccessPoint::RekeyGroup() {
    ApEvent e;
    e.kind = ApEventKind::RekeyGroup;
    ScheduleAt((int64_t)KeQueryInterruptTime(), [this, e] { RunEvent(e); });
}

std::optional<ApKeyStatus> AccessPoint::KeyStatus(const MacAddress& station) const {
    std::lock_guard<std::mutex> k(keyMu_);
    for (const auto& s : sessions_) {
        if (s.station == station) return s.status;
    }
    return std::nullopt;
}

Bytes AccessPoint::CurrentGtk() const {
    std::lock_guard<std::mutex> k(keyMu_);
    return gtk_;
}

uint8_t AccessPoint::CurrentGtkIndex() const {
    std::lock_guard<std::mutex> k(keyMu_);
    return gtkIndex_;
}

Bytes AccessPoint::CurrentIgtk() const {
    std::lock_guard<std::mutex> k(keyMu_);
    return igtk_;
}

uint64_t AccessPoint::NextIgtkIpn() {
    std::lock_guard<std::mutex> k(keyMu_);
    // Incremented before it is returned, so no number is given out twice; a handshake passes on
    // the current value without using one up.
    return ++igtkIpn_;
}

AccessPoint::KeySession* AccessPoint::FindSessionLocked(const MacAddress& station) {
    // keyMu_ must be held, and the pointer is good only until sessions_ changes, as the sessions
    // sit in a vector.
    for (auto& s : sessions_) {
        if (s.station == station) return &s;
    }
    return nullptr;
}

void AccessPoint::StartHandshake(const MacAddress& station, const Bytes& staRsnElement, const FtFirst* ft) {
    wpa::HandshakeConfig hc;
    hc.pmk = PmkFor(station);
    if (ft != nullptr) {
        // In a first association with fast transition the handshake starts from PMK-R1 instead of
        // the PMK.
        hc.pmk = ft->pmkR1;
        hc.ftPmkR1Name = ft->pmkR1Name;
        hc.ftMde = ft->mde;
        hc.ftFte = ft->fte;
    }
    hc.authenticator = config_.bssid.b;
    hc.supplicant = station.b;
    // A station that sent the vendor WPA element speaks WPA.
    const bool wpa = !staRsnElement.empty() && staRsnElement[0] == eid::kVendor;
    hc.descriptor = wpa ? wpa::Descriptor::Wpa : wpa::Descriptor::Rsn;
    hc.apRsnElement = wpa ? apWpaElement_ : apRsnElement_;
    hc.staRsnElement = staRsnElement;
    // The pairwise cipher the station chose (its element: [the OUI and
    // type,] version, group suite, count, then the first pairwise suite),
    // else ours.
    const auto& pairwise = (config_.rsn && !wpa) ? config_.rsn->pairwise : config_.wpa ? config_.wpa->pairwise
                                                                                       : config_.rsn->pairwise;
    // CCMP is preferred where we offer it. This is the fallback for a station whose element is too
    // short to name a suite.
    hc.cipher = std::find(pairwise.begin(), pairwise.end(), "CCMP") != pairwise.end() ? wpa::PairwiseCipher::Ccmp
                                                                                       : wpa::PairwiseCipher::Tkip;
    // In an RSN element the type follows id and length (2), version (2), group suite (4), count
    // (2) and OUI (3), so it is byte 13. The WPA element has 4 more bytes of OUI and type in
    // front, which makes 17.
    const size_t suiteType = wpa ? 17 : 13;
    if (staRsnElement.size() > suiteType) {
        // Suite type 2 is TKIP; whatever else the station named is taken as CCMP.
        hc.cipher = staRsnElement[suiteType] == 2 ? wpa::PairwiseCipher::Tkip : wpa::PairwiseCipher::Ccmp;
    }
    Bytes m1;
    uint64_t timer;
    {
        std::lock_guard<std::mutex> k(keyMu_);
        hc.gtk = gtk_;
        hc.gtkIndex = gtkIndex_;
        // The management group key exists for RSN only, so a WPA station is given none.
        if (!wpa) {
            hc.igtk = igtk_;
            hc.igtkIndex = kIgtkIndex;
            hc.igtkIpn = igtkIpn_;
        }
        KeySession* s = FindSessionLocked(station);
        if (!s) {
            sessions_.push_back(KeySession{});
            s = &sessions_.back();
            s->station = station;
        }
        // Replaces the handshake of an earlier association of this station, if there was one,
        // together with its status.
        s->handshake = std::make_unique<wpa::WpaHandshake>(wpa::Role::Authenticator, hc);
        s->group = false;
        s->status = ApKeyStatus{};
        s->status.awaiting = true;
        s->status.attempts = 1;
        // The new number disowns timeouts still queued for the earlier attempt: EapolTimeout
        // compares numbers and returns.
        s->timer = timer = nextTimer_++;
        m1 = s->handshake->Start();
    }
    if (data_) data_->ClearKeys();   // a new association starts unkeyed
    // The message was built under keyMu_ but is sent after its release, because SendEapol takes
    // mu_ and mu_ comes first in the lock order.
    SendEapol(station, m1);
    ArmEapolTimer(station, timer);
}

void AccessPoint::SendEapol(const MacAddress& to, const Bytes& eapol) {
    // FromDS data, non-QoS: station | BSSID | BSSID, then LLC/SNAP 0x888E.
    Bytes f = {0x08, 0x02, 0, 0};
    f.insert(f.end(), to.b.begin(), to.b.end());
    f.insert(f.end(), config_.bssid.b.begin(), config_.bssid.b.end());
    f.insert(f.end(), config_.bssid.b.begin(), config_.bssid.b.end());
    // The same layout as in SendSerialized, and the same counter: sequence 0x123 gives the bytes
    // 30 12.
    f.push_back((uint8_t)(sequence_ << 4));
    f.push_back((uint8_t)(sequence_ >> 4));
    sequence_ = (uint16_t)((sequence_ + 1) & 0xFFF);
    const uint8_t snap[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8E};
    f.insert(f.end(), snap, snap + 8);
    f.insert(f.end(), eapol.begin(), eapol.end());
    {
        std::lock_guard<std::mutex> g(mu_);
        counters_.eapolSent++;
    }
    // Through the data side when there is one: it protects the frame once
    // the station has its keys, and numbers it with its data frames.
    if (data_) {
        data_->Transmit(std::move(f));
    } else {
        radio_->Transmit(f);
    }
}

void AccessPoint::ArmEapolTimer(const MacAddress& station, uint64_t timer) {
    // Queued timeouts are not taken back when the answer comes. The timer number they carry shows
    // on firing whether they still matter.
    ScheduleAt((int64_t)KeQueryInterruptTime() + (int64_t)config_.eapolTimeoutMs * k100nsPerMs,
               [this, station, timer] { EapolTimeout(station, timer); });
}

void AccessPoint::EapolTimeout(const MacAddress& station, uint64_t timer) {
    std::optional<Bytes> again;
    bool fail = false, group = false;
    uint64_t next = 0;
    {
        std::lock_guard<std::mutex> k(keyMu_);
        KeySession* s = FindSessionLocked(station);
        // Three ways to be out of date: the station left, a later message set a new timer, or the
        // answer has arrived.
        if (!s || s->timer != timer || !s->handshake->AwaitingAnswer()) return;
        group = s->group;
        // The first sending counts as attempt 1, so a limit of 3 means one message, two retries
        // and a failure at the third timeout. A limit of 0 is treated as 1.
        if (s->status.attempts >= std::max<uint8_t>(config_.eapolAttempts, 1)) {
            fail = true;
        } else {
            again = s->handshake->Retransmit();
            s->status.attempts++;
            // A retry gets a number of its own, so each message on the air has one timeout that
            // counts.
            s->timer = next = nextTimer_++;
        }
    }
    if (fail) {
        {
            std::lock_guard<std::mutex> g(mu_);
            counters_.handshakeFailures++;
        }
        // 4-way handshake timeout (15), group key handshake timeout (16).
        DropStations(station, group ? 16 : 15, false);
        return;
    }
    if (!again) return;
    {
        std::lock_guard<std::mutex> g(mu_);
        counters_.eapolRetries++;
    }
    SendEapol(station, *again);
    ArmEapolTimer(station, next);
}

void AccessPoint::HandleEapol(const MacAddress& from, const Bytes& eapol) {
    {
        std::lock_guard<std::mutex> g(mu_);
        counters_.eapolReceived++;
    }
    std::optional<Bytes> reply, firstGroup;
    bool pairwiseDone = false, groupDone = false, refused = false, installGroup = false;
    Bytes tk, gtk;
    uint8_t gtkIndex = 0;
    uint64_t timer = 0;
    {
        std::lock_guard<std::mutex> k(keyMu_);
        KeySession* s = FindSessionLocked(from);
        // EAPOL from a station that has no handshake is counted as refused and gets no reply.
        if (!s || !s->handshake) {
            refused = true;
        } else {
            // Taken before Receive, because the step that matters below is the one from incomplete
            // to complete.
            const bool wasDone = s->handshake->PairwiseComplete();
            wpa::ReceiveResult r = s->handshake->Receive(eapol);
            if (!r.accepted) {
                refused = true;
                // The timer is left as it was, so after a bad message the last one is still
                // repeated or the handshake times out.
                s->status.lastRefusal = r.error;
            } else if (!wasDone && s->handshake->PairwiseComplete()) {
                pairwiseDone = true;
                // The timeout still queued no longer matches and does nothing, which requires
                // timer numbers to start above zero.
                s->timer = 0;
                s->status.pairwiseDone = true;
                s->status.awaiting = false;
                tk = s->handshake->Ptk().tk;
                gtk = gtk_;
                gtkIndex = gtkIndex_;
                if (r.reply) {
                    // WPA: group message 1 follows message 4.
                    firstGroup = r.reply;
                    // Held back and not sent at once. firstGroup marks that this exchange ends the
                    // association's key setup and is not a rekey to be counted.
                    s->group = s->firstGroup = true;
                    s->status.awaiting = true;
                    s->status.attempts = 1;
                    s->timer = timer = nextTimer_++;
                }
            } else if (r.reply) {
                reply = r.reply;   // message 3
                // Message 3 starts a fresh count of attempts; the retries of message 1 are not
                // held against it.
                s->status.attempts = 1;
                s->timer = timer = nextTimer_++;
                s->status.tk = s->handshake->Ptk().tk;
            } else if (s->group && !s->handshake->AwaitingAnswer()) {
                groupDone = !s->firstGroup;
                s->group = false;
                s->timer = 0;
                s->status.awaiting = false;
                if (!s->firstGroup) s->status.groupRekeys++;
                installGroup = !s->firstGroup;   // the first group key went in with the pairwise key
                s->firstGroup = false;
                // During a rekey the data side moves to the new group key only when no session
                // still owes an answer. This session's own flag was cleared above, so it does not
                // block itself.
                for (const auto& other : sessions_) installGroup = installGroup && !other.group;
                gtk = gtk_;
                gtkIndex = gtkIndex_;
            }
        }
    }
    {
        std::lock_guard<std::mutex> g(mu_);
        if (refused) counters_.eapolRefused++;
        if (pairwiseDone) counters_.handshakesDone++;
        if (groupDone) counters_.groupRekeys++;
    }
    if (reply) {
        SendEapol(from, *reply);
        ArmEapolTimer(from, timer);
    }
    // The keys go in after message 4 has been accepted, so the handshake's own frames up to then
    // left unprotected.
    if (pairwiseDone && data_) {
        data_->InstallPairwise(tk);
        data_->InstallGroup(gtk, gtkIndex);
    }
    if (installGroup && data_) data_->InstallGroup(gtk, gtkIndex);
    if (firstGroup) {
        // Protected with the new pairwise key, once the station has had the
        // time to install it after its message 4.
        const MacAddress station = from;
        const Bytes message = *firstGroup;
        // Wait of 10 ms. The retry timer is not running yet; SendFirstGroupMessage arms it when
        // the message really leaves.
        ScheduleAt((int64_t)KeQueryInterruptTime() + 10 * k100nsPerMs,
                   [this, station, message, timer] { SendFirstGroupMessage(station, message, timer); });
    }
}

void AccessPoint::SendFirstGroupMessage(const MacAddress& station, const Bytes& message, uint64_t timer) {
    {
        std::lock_guard<std::mutex> k(keyMu_);
        KeySession* s = FindSessionLocked(station);
        if (!s || s->timer != timer) return;   // the station left or started again meanwhile
    }
    SendEapol(station, message);
    ArmEapolTimer(station, timer);
}

void AccessPoint::DoRekeyGroup() {
    if (!Secured()) return;
    std::vector<std::pair<MacAddress, Bytes>> out;
    std::vector<uint64_t> timers;
    Bytes gtk;
    uint8_t index;
    {
        std::lock_guard<std::mutex> k(keyMu_);
        gtk_ = NextRandom(GtkBytes());
        // Alternates between 1 and 2, so the new key does not overwrite the old one while stations
        // are still being moved over.
        gtkIndex_ = gtkIndex_ == 1 ? 2 : 1;
        gtk = gtk_;
        index = gtkIndex_;
        for (auto& s : sessions_) {
            if (!s.status.pairwiseDone) continue;
            // A station whose pairwise handshake is unfinished was skipped above, as it has no
            // pairwise key to protect this message with.
            auto m = s.handshake->RekeyGroup(gtk_, gtkIndex_);
            if (!m) continue;
            s.group = true;
            s.status.awaiting = true;
            s.status.attempts = 1;
            s.timer = nextTimer_++;
            out.emplace_back(s.station, *m);
            // Kept in step with `out`, one number per message, so that both can be used after the
            // lock is released.
            timers.push_back(s.timer);
        }
    }
    // With no keyed station the new key is in force at once.
    if (out.empty() && data_) data_->InstallGroup(gtk, index);
    for (size_t i = 0; i < out.size(); i++) {
        // Sent after keyMu_ is released. The data side keeps the old group key until the last of
        // these stations has answered and HandleEapol installs the new one.
        SendEapol(out[i].first, out[i].second);
        ArmEapolTimer(out[i].first, timers[i]);
    }
}

void AccessPoint::ForgetKeys(std::optional<MacAddress> station) {
    bool any = false;
    {
        std::lock_guard<std::mutex> k(keyMu_);
        // Runs backwards because erasing shifts the entries behind. Timeouts still queued for a
        // removed session find none and return.
        for (size_t i = sessions_.size(); i-- > 0;) {
            if (station && !(sessions_[i].station == *station)) continue;
            sessions_.erase(sessions_.begin() + (ptrdiff_t)i);
            any = true;
        }
    }
    // Only when a session was really removed, so that a leave frame from a station without one
    // does not unkey a working link.
    if (any && data_) data_->ClearKeys();
}

}  // namespace sim::air
