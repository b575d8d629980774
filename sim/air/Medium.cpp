// The simulated air's medium and radios.
#include "sim/air/Medium.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "sim/air/Pcap.h"

namespace sim::air {

// The radios of one channel.
struct ChannelRadios {
    std::vector<Radio*> stations;       // hear every frame
    std::vector<Radio*> accessPoints;   // hear broadcast probe requests
    std::unordered_map<uint64_t, std::vector<Radio*>> byBssid;   // hear frames to their BSSID
    size_t Count() const { return stations.size() + accessPoints.size(); }
};

struct MediumCore {
    std::mutex mu;
    std::unordered_map<uint16_t, ChannelRadios> channels;   // by ChannelKey
    // Radios by the individual addresses they answer for (BSSIDs included).
    std::unordered_map<uint64_t, std::vector<Radio*>> owners;
    size_t radios = 0;
    PcapWriter capture;
    Position capturePosition;
    double exponent = 3.0;
    uint64_t frames = 0;
    uint64_t deliveries = 0;
    std::mutex tapMu;
    Medium::Tap tap;
    // Airtime: the deliveries queue (the medium's, cleared before it goes)
    // and when each channel is free again.
    ossim::TimedEvents* frameEvents = nullptr;
    bool airtime = false;
    std::unordered_map<uint16_t, int64_t> busyUntil;   // by ChannelKey, interrupt time
    std::unordered_map<uint16_t, uint64_t> busyUs;
    Medium::Charge last;

    // The radios of `channel` that hear `frame` sent from `from` at
    // `txPowerDbm` by `sender` (see Medium.h), with the RSSI they hear it
    // at; with `tunedBy`, only those tuned there since then.  Medium lock held.
    std::vector<std::pair<std::shared_ptr<Radio>, int>> Hearers(const Radio* sender, Position from, int txPowerDbm,
                                                                Channel channel, std::span<const uint8_t> frame,
                                                                std::optional<int64_t> tunedBy);

    // Airtime: frames of instants not over yet, in the order they were sent,
    // and the latest instant whose ordering is scheduled.
    struct Pending {
        int64_t at = 0;   // interrupt time of the Transmit call
        std::string sender;
        uint64_t senderId = 0;
        std::string thread;   // a radio may send from several threads (the chip's beacons and its firmware)
        uint64_t seq = 0;
        RxFrame rx;   // rssi as heard at the capture position
        AirRate rate;
        uint32_t frameUs = 0;
        uint32_t exchangeUs = 0;
        // An A-MPDU: its MPDUs after the first (rx.frame); none for a single frame.
        std::vector<Bytes> more;
        const Radio* self = nullptr;   // the sender, compared only, never used
        Position from;
        int txPowerDbm = 0;
    };
    std::vector<Pending> pending;
    uint64_t nextSeq = 0;
    int64_t orderedUpTo = -1;
    uint64_t nextRadioId = 1;
    uint32_t nextAmpduReference = 1;

    struct Delivery {
        int64_t end100ns;
        std::function<void()> deliver;
    };
    // Puts the frames sent before `before` on the air in their fixed order:
    // each gets its start on its channel, the capture, the charge; returns
    // their deliveries, to be scheduled once the lock is released.  Lock held.
    std::vector<Delivery> OrderLocked(int64_t before, const std::shared_ptr<MediumCore>& me);
    // When the channel (ChannelKey) is free for a frame sent now: its busy
    // time, then the frames of the instants not ordered yet.  Lock held.
    int64_t FreeAtLocked(uint16_t key) const;
    // Orders what was sent before `before` and schedules its deliveries.
    static void Order(const std::shared_ptr<MediumCore>& me, int64_t before);
};

namespace {

// 100-ns units between 1601-01-01 and 1970-01-01.
constexpr int64_t kUnixEpochAsSystemTime = 116444736000000000LL;

uint16_t ChannelKey(Channel c) { return (uint16_t)(((unsigned)c.band << 8) | c.number); }

uint64_t MacKey(const uint8_t* p) {
    uint64_t k = 0;
    for (int i = 0; i < 6; i++) k = (k << 8) | p[i];
    return k;
}

uint64_t MacKey(const MacAddress& m) { return MacKey(m.b.data()); }

constexpr uint64_t kBroadcastKey = 0xffffffffffffULL;

void Erase(std::vector<Radio*>& v, Radio* r) {
    for (size_t i = 0; i < v.size(); i++) {
        if (v[i] == r) {
            v.erase(v.begin() + (ptrdiff_t)i);
            return;
        }
    }
}

double Distance(Position a, Position b) {
    double dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

}  // namespace

std::vector<std::pair<std::shared_ptr<Radio>, int>> MediumCore::Hearers(const Radio* sender, Position from,
                                                                        int txPowerDbm, Channel channel,
                                                                        std::span<const uint8_t> frame,
                                                                        std::optional<int64_t> tunedBy) {
    std::vector<std::pair<std::shared_ptr<Radio>, int>> out;
    auto hear = [&](Radio* r) {
        if (r == sender) return;
        if (tunedBy && r->tunedAt100ns_ > *tunedBy) return;   // tuned in after the frame began
        int rssi = Medium::PathLossRssi(txPowerDbm, from, r->options_.position, channel, exponent);
        if (rssi < r->options_.sensitivityDbm) return;
        // A radio whose last owner is letting go waits for the medium
        // lock in its destructor: it hears nothing more.
        std::shared_ptr<Radio> alive = r->weak_from_this().lock();
        if (alive) out.emplace_back(std::move(alive), rssi);
    };
    auto c = channels.find(ChannelKey(channel));
    if (c == channels.end()) return out;
    for (Radio* r : c->second.stations) hear(r);
    if (frame.size() >= 10) {
        const uint64_t to = MacKey(frame.data() + 4);
        if (to == kBroadcastKey) {
            // Frame control 0x40: version 0, management, probe request.
            if (frame[0] == 0x40) {
                for (Radio* r : c->second.accessPoints) hear(r);
            }
        } else if (auto b = c->second.byBssid.find(to); b != c->second.byBssid.end()) {
            for (Radio* r : b->second) hear(r);
        }
    }
    return out;
}

// ---- Radio ------------------------------------------------------------------------------

Radio::Radio(std::shared_ptr<MediumCore> core, RadioOptions options)
    : core_(std::move(core)), options_(std::move(options)) {
    KeInitializeEvent(&rxEvent_, SynchronizationEvent, FALSE);
}

Radio::~Radio() {
    std::lock_guard<std::mutex> g(core_->mu);
    Unindex();
    if (options_.bssid) UnindexAddressLocked(MacKey(*options_.bssid));
    for (const MacAddress& a : options_.addresses) UnindexAddressLocked(MacKey(a));
    core_->radios--;
}

void Radio::IndexAddressLocked(uint64_t key) { core_->owners[key].push_back(this); }

void Radio::UnindexAddressLocked(uint64_t key) {
    auto it = core_->owners.find(key);
    if (it == core_->owners.end()) return;
    Erase(it->second, this);
    if (it->second.empty()) core_->owners.erase(it);
}

void Radio::AnswerFor(const MacAddress& address) {
    std::lock_guard<std::mutex> g(core_->mu);
    for (const MacAddress& a : options_.addresses) {
        if (a == address) return;
    }
    options_.addresses.push_back(address);
    IndexAddressLocked(MacKey(address));
}

void Radio::StopAnsweringFor(const MacAddress& address) {
    std::lock_guard<std::mutex> g(core_->mu);
    for (size_t i = 0; i < options_.addresses.size(); i++) {
        if (options_.addresses[i] == address) {
            options_.addresses.erase(options_.addresses.begin() + (ptrdiff_t)i);
            UnindexAddressLocked(MacKey(address));
            return;
        }
    }
}

Reach Radio::ReachOf(std::span<const uint8_t> frame) const {
    if (frame.size() < 10 || (frame[4] & 1) != 0) return Reach::kNoRadio;
    std::lock_guard<std::mutex> g(core_->mu);
    if (!tuned_.IsValid()) return Reach::kNoRadio;
    auto it = core_->owners.find(MacKey(frame.data() + 4));
    if (it == core_->owners.end()) return Reach::kNoRadio;
    bool other = false;
    for (Radio* r : it->second) {
        if (r == this) continue;
        other = true;
        if (!(r->tuned_ == tuned_)) continue;
        int rssi = Medium::PathLossRssi(options_.txPowerDbm, options_.position, r->options_.position, tuned_,
                                        core_->exponent);
        if (rssi >= r->options_.sensitivityDbm) return Reach::kHeard;
    }
    return other ? Reach::kMissed : Reach::kNoRadio;
}

void Radio::Unindex() {
    if (!tuned_.IsValid()) return;
    auto it = core_->channels.find(ChannelKey(tuned_));
    if (it == core_->channels.end()) return;
    ChannelRadios& c = it->second;
    if (!options_.bssid) {
        Erase(c.stations, this);
    } else {
        Erase(c.accessPoints, this);
        auto b = c.byBssid.find(MacKey(*options_.bssid));
        if (b != c.byBssid.end()) {
            Erase(b->second, this);
            if (b->second.empty()) c.byBssid.erase(b);
        }
    }
    if (c.Count() == 0) core_->channels.erase(it);
}

bool Radio::Tune(Channel channel) {
    std::lock_guard<std::mutex> g(core_->mu);
    Unindex();
    tuned_ = channel.IsValid() ? channel : Channel{};
    tunedAt100ns_ = (int64_t)KeQueryInterruptTime();
    if (tuned_.IsValid()) {
        ChannelRadios& c = core_->channels[ChannelKey(tuned_)];
        if (!options_.bssid) {
            c.stations.push_back(this);
        } else {
            c.accessPoints.push_back(this);
            c.byBssid[MacKey(*options_.bssid)].push_back(this);
        }
    }
    return channel.IsValid();
}

Channel Radio::Tuned() const {
    std::lock_guard<std::mutex> g(core_->mu);
    return tuned_;
}

void Radio::SetPosition(Position p) {
    std::lock_guard<std::mutex> g(core_->mu);
    options_.position = p;
}

Position Radio::GetPosition() const {
    std::lock_guard<std::mutex> g(core_->mu);
    return options_.position;
}

void Radio::SetTxPowerDbm(int dbm) {
    std::lock_guard<std::mutex> g(core_->mu);
    options_.txPowerDbm = dbm;
}

int Radio::TxPowerDbm() const {
    std::lock_guard<std::mutex> g(core_->mu);
    return options_.txPowerDbm;
}

void Radio::SetDataRate(std::optional<AirRate> rate) {
    std::lock_guard<std::mutex> g(core_->mu);
    options_.dataRate = rate;
}

int64_t Radio::ChannelFreeAt100ns() const {
    std::lock_guard<std::mutex> g(core_->mu);
    if (!core_->airtime || !tuned_.IsValid()) return 0;
    return core_->FreeAtLocked(ChannelKey(tuned_));
}

std::optional<AirRate> Radio::DataRate() const {
    std::lock_guard<std::mutex> g(core_->mu);
    return options_.dataRate;
}

AirRate Radio::RateFor(std::span<const uint8_t> frame, std::optional<AirRate> fixed) const {
    if (fixed && fixed->IsValid()) return *fixed;
    const bool data = !frame.empty() && ((frame[0] >> 2) & 3) == 2;
    const bool individual = frame.size() >= 10 && (frame[4] & 1) == 0;
    if (data && individual && options_.dataRate && options_.dataRate->IsValid()) return *options_.dataRate;
    return BasicRate(tuned_.band);
}

bool Radio::Transmit(std::span<const uint8_t> frame, std::optional<AirRate> fixed) {
    RxFrame rx;
    std::vector<std::pair<std::shared_ptr<Radio>, int>> receivers;
    ossim::TimedEvents* later = nullptr;
    int64_t orderAt = -1;
    bool airtime = false;
    {
        std::lock_guard<std::mutex> g(core_->mu);
        if (!tuned_.IsValid()) return false;
        rx.frame.assign(frame.begin(), frame.end());
        rx.channel = tuned_;
        rx.time100ns = (int64_t)KeQueryInterruptTime();
        airtime = core_->airtime && core_->frameEvents != nullptr;
        // With airtime the hearers are chosen when the frame ends.
        if (!airtime) {
            receivers = core_->Hearers(this, options_.position, options_.txPowerDbm, tuned_, frame, std::nullopt);
        }
        core_->frames++;
        core_->deliveries += receivers.size();
        rx.rssiDbm = Medium::PathLossRssi(options_.txPowerDbm, options_.position, core_->capturePosition, tuned_,
                                          core_->exponent);
        if (airtime) {
            // Control frames (frame control type 1) other than the ones the
            // air makes itself are not acknowledged; nor is a group frame.
            const bool control = ((frame.empty() ? 0 : frame[0]) >> 2 & 3) == 1;
            const bool individual = frame.size() >= 10 && (frame[4] & 1) == 0;
            MediumCore::Pending p;
            p.at = rx.time100ns;
            p.sender = options_.name;
            p.senderId = id_;
            p.thread = ossim::CurrentThreadName();
            p.seq = core_->nextSeq++;
            p.rate = RateFor(frame, fixed);
            p.frameUs = FrameAirtimeUs(p.rate, (uint32_t)frame.size() + kFcsBytes, tuned_.band);
            p.exchangeUs = ExchangeAirtimeUs(p.rate, (uint32_t)frame.size(), individual && !control, tuned_.band);
            p.self = this;
            p.from = options_.position;
            p.txPowerDbm = options_.txPowerDbm;
            p.rx = std::move(rx);
            core_->pending.push_back(std::move(p));
            // The instant's frames contend once it is over.
            if (core_->orderedUpTo < core_->pending.back().at + 1) {
                orderAt = core_->pending.back().at + 1;
                core_->orderedUpTo = orderAt;
                later = core_->frameEvents;
            }
        } else if (core_->capture.IsOpen()) {
            LARGE_INTEGER sys;
            KeQuerySystemTime(&sys);
            core_->capture.Write((sys.QuadPart - kUnixEpochAsSystemTime) / 10, (uint64_t)(rx.time100ns / 10), tuned_,
                                 rx.rssiDbm, frame, std::nullopt);
        }
    }
    if (orderAt >= 0) {
        std::weak_ptr<MediumCore> weak = core_;
        later->At(orderAt, core_.get(), [weak, orderAt]() {
            if (std::shared_ptr<MediumCore> core = weak.lock()) MediumCore::Order(core, orderAt);
        });
    }
    if (airtime) return true;   // on the air once its instant is over
    for (auto& [r, rssi] : receivers) {
        RxFrame copy = rx;
        copy.rssiDbm = rssi;
        r->Deliver(std::move(copy));
    }
    std::lock_guard<std::mutex> g(core_->tapMu);
    if (core_->tap) core_->tap(options_.name, rx);
    return true;
}

bool Radio::TransmitAmpdu(std::vector<Bytes> mpdus, const AirRate& rate) {
    if (mpdus.empty()) return false;
    const bool aggregate = rate.IsValid() && (rate.phy == AirPhy::Ht || rate.phy == AirPhy::Vht);
    int64_t orderAt = -1;
    ossim::TimedEvents* later = nullptr;
    bool queued = false;
    {
        std::lock_guard<std::mutex> g(core_->mu);
        if (!tuned_.IsValid()) return false;
        if (aggregate && mpdus.size() > 1 && core_->airtime && core_->frameEvents != nullptr) {
            queued = true;
            MediumCore::Pending p;
            p.rx.channel = tuned_;
            p.rx.time100ns = (int64_t)KeQueryInterruptTime();
            p.rx.rssiDbm = Medium::PathLossRssi(options_.txPowerDbm, options_.position, core_->capturePosition, tuned_,
                                                core_->exponent);
            p.rx.frame = std::move(mpdus[0]);
            p.more.assign(std::make_move_iterator(mpdus.begin() + 1), std::make_move_iterator(mpdus.end()));
            std::vector<uint32_t> sizes = {(uint32_t)p.rx.frame.size()};
            for (const Bytes& m : p.more) sizes.push_back((uint32_t)m.size());
            p.at = p.rx.time100ns;
            p.sender = options_.name;
            p.senderId = id_;
            p.thread = ossim::CurrentThreadName();
            p.seq = core_->nextSeq++;
            p.rate = rate;
            p.exchangeUs = AmpduExchangeUs(rate, sizes, tuned_.band);
            p.frameUs = p.exchangeUs - SifsUs(tuned_.band) - FrameAirtimeUs(AckRate(rate), kBlockAckBytes, tuned_.band);
            p.self = this;
            p.from = options_.position;
            p.txPowerDbm = options_.txPowerDbm;
            core_->frames += 1 + p.more.size();
            core_->pending.push_back(std::move(p));
            if (core_->orderedUpTo < core_->pending.back().at + 1) {
                orderAt = core_->pending.back().at + 1;
                core_->orderedUpTo = orderAt;
                later = core_->frameEvents;
            }
        }
    }
    if (later != nullptr) {
        std::weak_ptr<MediumCore> weak = core_;
        later->At(orderAt, core_.get(), [weak, orderAt]() {
            if (std::shared_ptr<MediumCore> core = weak.lock()) MediumCore::Order(core, orderAt);
        });
    }
    if (queued) return true;   // on the air once its instant is over
    // One MPDU, a legacy rate, or no airtime: each frame on its own.
    bool sent = false;
    for (const Bytes& m : mpdus) sent = Transmit(m, rate) || sent;
    return sent;
}

std::vector<MediumCore::Delivery> MediumCore::OrderLocked(int64_t before, const std::shared_ptr<MediumCore>& me) {
    std::vector<Delivery> out;
    if (pending.empty()) return out;
    std::vector<Pending> now;
    std::vector<Pending> rest;
    for (Pending& p : pending) (p.at < before ? now : rest).push_back(std::move(p));
    pending = std::move(rest);
    std::sort(now.begin(), now.end(), [](const Pending& a, const Pending& b) {
        if (a.at != b.at) return a.at < b.at;
        if (a.sender != b.sender) return a.sender < b.sender;
        if (a.senderId != b.senderId) return a.senderId < b.senderId;
        if (a.thread != b.thread) return a.thread < b.thread;
        return a.seq < b.seq;
    });
    // What the capture's clock says at interrupt time 0.
    LARGE_INTEGER sys;
    KeQuerySystemTime(&sys);
    const int64_t sysOffset = sys.QuadPart - (int64_t)KeQueryInterruptTime();
    for (Pending& p : now) {
        const uint16_t key = ChannelKey(p.rx.channel);
        Medium::Charge c;
        c.rate = p.rate;
        c.frameUs = p.frameUs;
        c.exchangeUs = p.exchangeUs;
        int64_t& busy = busyUntil[key];
        c.start100ns = std::max(p.at, busy);
        busy = c.start100ns + 10 * (int64_t)c.exchangeUs;
        busyUs[key] += c.exchangeUs;
        last = c;
        p.rx.time100ns = c.start100ns;
        if (capture.IsOpen()) {
            const int64_t unixMicros = (c.start100ns + sysOffset - kUnixEpochAsSystemTime) / 10;
            if (p.more.empty()) {
                capture.Write(unixMicros, (uint64_t)(c.start100ns / 10), p.rx.channel, p.rx.rssiDbm, p.rx.frame, p.rate);
            } else {
                const uint32_t reference = nextAmpduReference++;
                for (size_t i = 0; i <= p.more.size(); i++) {
                    capture.Write(unixMicros, (uint64_t)(c.start100ns / 10), p.rx.channel, p.rx.rssiDbm,
                                  i == 0 ? p.rx.frame : p.more[i - 1], p.rate,
                                  AmpduStatus{reference, i == p.more.size()});
                }
            }
        }
        const int64_t end100ns = c.start100ns + 10 * (int64_t)c.frameUs;
        // Delivered at the frame's end to the radios on its channel that
        // were there from its start (a frame that waited for the channel
        // reaches a radio that tuned in while it waited).
        out.push_back({end100ns, [core = me, rx = std::move(p.rx), more = std::move(p.more),
                                  sender = std::move(p.sender), self = p.self, from = p.from,
                                  power = p.txPowerDbm]() {
                           // The MPDUs of an A-MPDU share their addresses: one set of hearers.
                           std::vector<std::pair<std::shared_ptr<Radio>, int>> to;
                           {
                               std::lock_guard<std::mutex> g(core->mu);
                               to = core->Hearers(self, from, power, rx.channel, rx.frame, rx.time100ns);
                               core->deliveries += to.size() * (1 + more.size());
                           }
                           for (size_t i = 0; i <= more.size(); i++) {
                               RxFrame one = rx;
                               if (i > 0) one.frame = more[i - 1];
                               for (const auto& [r, rssi] : to) {
                                   RxFrame copy = one;
                                   copy.rssiDbm = rssi;
                                   r->Deliver(std::move(copy));
                               }
                               std::lock_guard<std::mutex> g(core->tapMu);
                               if (core->tap) core->tap(sender, one);
                           }
                       }});
    }
    return out;
}

void MediumCore::Order(const std::shared_ptr<MediumCore>& me, int64_t before) {
    std::vector<Delivery> deliveries;
    ossim::TimedEvents* later = nullptr;
    {
        std::lock_guard<std::mutex> g(me->mu);
        deliveries = me->OrderLocked(before, me);
        later = me->frameEvents;
    }
    if (later == nullptr) return;
    for (Delivery& d : deliveries) later->At(d.end100ns, me.get(), std::move(d.deliver));
}

void Radio::Deliver(RxFrame frame) {
    {
        std::lock_guard<std::recursive_mutex> g(callbackMu_);
        if (callback_) {
            callback_(frame);
            return;
        }
    }
    {
        std::lock_guard<std::mutex> g(queueMu_);
        if (queue_.size() >= options_.queueLimit && !queue_.empty()) {
            queue_.pop_front();
            dropped_++;
        }
        queue_.push_back(std::move(frame));
    }
    KeSetEvent(&rxEvent_, IO_NO_INCREMENT, FALSE);
}

void Radio::SetReceiveCallback(ReceiveCallback callback) {
    std::lock_guard<std::recursive_mutex> g(callbackMu_);
    callback_ = std::move(callback);
}

std::optional<RxFrame> Radio::Pop() {
    std::lock_guard<std::mutex> g(queueMu_);
    if (queue_.empty()) return std::nullopt;
    RxFrame f = std::move(queue_.front());
    queue_.pop_front();
    return f;
}

std::vector<RxFrame> Radio::Drain() {
    std::lock_guard<std::mutex> g(queueMu_);
    std::vector<RxFrame> out(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    queue_.clear();
    return out;
}

size_t Radio::Pending() const {
    std::lock_guard<std::mutex> g(queueMu_);
    return queue_.size();
}

uint64_t Radio::Dropped() const {
    std::lock_guard<std::mutex> g(queueMu_);
    return dropped_;
}

bool Radio::WaitReceive(int64_t timeout100ns) {
    // The event may still be set for a frame already popped: wait again
    // until a frame is really queued or the whole timeout has passed.
    const int64_t deadline = (int64_t)KeQueryInterruptTime() + timeout100ns;
    while (Pending() == 0) {
        int64_t left = deadline - (int64_t)KeQueryInterruptTime();
        if (left <= 0) return false;
        LARGE_INTEGER t;
        t.QuadPart = -left;
        KeWaitForSingleObject(&rxEvent_, Executive, KernelMode, FALSE, &t);
    }
    return true;
}

// ---- Medium -----------------------------------------------------------------------------

Medium::Medium()
    : core_(std::make_shared<MediumCore>()),
      events_(std::make_unique<ossim::TimedEvents>("sim-air")),
      deliveries_(std::make_unique<ossim::TimedEvents>("sim-air-frames", false)) {
    core_->frameEvents = deliveries_.get();
}

Medium::~Medium() {
    {
        std::lock_guard<std::mutex> g(core_->mu);
        core_->frameEvents = nullptr;
    }
    deliveries_.reset();
    events_.reset();
    StopCapture();
}

void Medium::SetAirtime(bool on) {
    std::lock_guard<std::mutex> g(core_->mu);
    core_->airtime = on;
}

bool Medium::Airtime() const {
    std::lock_guard<std::mutex> g(core_->mu);
    return core_->airtime;
}

int64_t MediumCore::FreeAtLocked(uint16_t key) const {
    auto it = busyUntil.find(key);
    int64_t free = it == busyUntil.end() ? 0 : it->second;
    for (const Pending& p : pending) {   // in the order of their instants
        if (ChannelKey(p.rx.channel) == key) free = std::max(p.at, free) + 10 * (int64_t)p.exchangeUs;
    }
    return free;
}

int64_t Medium::FreeAt100ns(Channel channel) const {
    std::lock_guard<std::mutex> g(core_->mu);
    return core_->FreeAtLocked(ChannelKey(channel));
}

uint64_t Medium::BusyUs(Channel channel) const {
    std::lock_guard<std::mutex> g(core_->mu);
    const uint16_t key = ChannelKey(channel);
    auto it = core_->busyUs.find(key);
    uint64_t us = it == core_->busyUs.end() ? 0 : it->second;
    for (const MediumCore::Pending& p : core_->pending) {
        if (ChannelKey(p.rx.channel) == key) us += p.exchangeUs;
    }
    return us;
}

// The last frame's charge is known once it is on the air: what is pending
// goes on the air now (for a caller that sends alone at the instant).
Medium::Charge Medium::LastCharge() const {
    MediumCore::Order(core_, INT64_MAX);
    std::lock_guard<std::mutex> g(core_->mu);
    return core_->last;
}

std::shared_ptr<Radio> Medium::AddRadio(RadioOptions options) {
    std::shared_ptr<Radio> r(new Radio(core_, std::move(options)));
    std::lock_guard<std::mutex> g(core_->mu);
    core_->radios++;
    r->id_ = core_->nextRadioId++;
    if (r->options_.bssid) r->IndexAddressLocked(MacKey(*r->options_.bssid));
    for (const MacAddress& a : r->options_.addresses) r->IndexAddressLocked(MacKey(a));
    return r;
}

bool Medium::Listening(const MacAddress& address, Channel channel) const {
    std::lock_guard<std::mutex> g(core_->mu);
    auto it = core_->owners.find(MacKey(address));
    if (it == core_->owners.end()) return false;
    for (const Radio* r : it->second) {
        if (r->tuned_ == channel) return true;
    }
    return false;
}

uint64_t Medium::Deliveries() const {
    std::lock_guard<std::mutex> g(core_->mu);
    return core_->deliveries;
}

size_t Medium::RadioCount() const {
    std::lock_guard<std::mutex> g(core_->mu);
    return core_->radios;
}

size_t Medium::RadiosOn(Channel channel) const {
    std::lock_guard<std::mutex> g(core_->mu);
    auto it = core_->channels.find(ChannelKey(channel));
    return it == core_->channels.end() ? 0 : it->second.Count();
}

bool Medium::StartCapture(const std::string& path, std::string* error) {
    std::lock_guard<std::mutex> g(core_->mu);
    return core_->capture.Open(path, error);
}

bool Medium::StopCapture(std::string* error) {
    // What is still waiting for its instant to end goes on the air (and into
    // the capture) first.
    MediumCore::Order(core_, INT64_MAX);
    std::lock_guard<std::mutex> g(core_->mu);
    return core_->capture.Close(error);
}

void Medium::SetCapturePosition(Position p) {
    std::lock_guard<std::mutex> g(core_->mu);
    core_->capturePosition = p;
}

void Medium::SetTap(Tap tap) {
    std::lock_guard<std::mutex> g(core_->tapMu);
    core_->tap = std::move(tap);
}

void Medium::SetPathLossExponent(double exponent) {
    std::lock_guard<std::mutex> g(core_->mu);
    core_->exponent = exponent;
}

uint64_t Medium::FramesOnAir() const {
    std::lock_guard<std::mutex> g(core_->mu);
    return core_->frames;
}

int Medium::PathLossRssi(int txPowerDbm, Position a, Position b, Channel channel, double exponent) {
    double d = std::max(1.0, Distance(a, b));
    double mhz = channel.FrequencyMhz() != 0 ? channel.FrequencyMhz() : 2412.0;
    double lossAt1m = 20.0 * std::log10(mhz) - 27.55;
    double rssi = txPowerDbm - lossAt1m - 10.0 * exponent * std::log10(d);
    // Far beyond any receiver's sensitivity (an infinite distance included)
    // the signal stays at the floor instead of wrapping through the cast.
    if (!(rssi > kRssiFloorDbm)) return kRssiFloorDbm;
    return (int)std::lround(rssi);
}

}  // namespace sim::air
