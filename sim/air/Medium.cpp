// The simulated air's medium and radios.
#include "sim/air/Medium.h"

#include <algorithm>
#include <cmath>

#include "sim/air/Pcap.h"

namespace sim::air {

struct MediumCore {
    std::mutex mu;
    std::vector<std::weak_ptr<Radio>> radios;
    std::vector<Radio*> raw;   // parallel to radios: for removal by address
    PcapWriter capture;
    Position capturePosition;
    double exponent = 3.0;
    uint64_t frames = 0;
    std::mutex tapMu;
    Medium::Tap tap;
};

namespace {

// 100-ns units between 1601-01-01 and 1970-01-01.
constexpr int64_t kUnixEpochAsSystemTime = 116444736000000000LL;

double Distance(Position a, Position b) {
    double dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

}  // namespace

// ---- Radio ------------------------------------------------------------------------------

Radio::Radio(std::shared_ptr<MediumCore> core, RadioOptions options)
    : core_(std::move(core)), options_(std::move(options)) {
    KeInitializeEvent(&rxEvent_, SynchronizationEvent, FALSE);
}

Radio::~Radio() {
    std::lock_guard<std::mutex> g(core_->mu);
    for (size_t i = 0; i < core_->raw.size(); i++) {
        if (core_->raw[i] == this) {
            core_->raw.erase(core_->raw.begin() + (ptrdiff_t)i);
            core_->radios.erase(core_->radios.begin() + (ptrdiff_t)i);
            break;
        }
    }
}

bool Radio::Tune(Channel channel) {
    std::lock_guard<std::mutex> g(core_->mu);
    tuned_ = channel.IsValid() ? channel : Channel{};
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

bool Radio::Transmit(std::span<const uint8_t> frame) {
    RxFrame rx;
    std::vector<std::pair<std::shared_ptr<Radio>, int>> receivers;
    {
        std::lock_guard<std::mutex> g(core_->mu);
        if (!tuned_.IsValid()) return false;
        rx.frame.assign(frame.begin(), frame.end());
        rx.channel = tuned_;
        rx.time100ns = (int64_t)KeQueryInterruptTime();
        for (auto& w : core_->radios) {
            std::shared_ptr<Radio> r = w.lock();
            if (!r || r.get() == this || !(r->tuned_ == tuned_)) continue;
            int rssi = Medium::PathLossRssi(options_.txPowerDbm, options_.position, r->options_.position, tuned_,
                                            core_->exponent);
            if (rssi < r->options_.sensitivityDbm) continue;
            receivers.emplace_back(std::move(r), rssi);
        }
        core_->frames++;
        rx.rssiDbm = Medium::PathLossRssi(options_.txPowerDbm, options_.position, core_->capturePosition, tuned_,
                                          core_->exponent);
        if (core_->capture.IsOpen()) {
            LARGE_INTEGER sys;
            KeQuerySystemTime(&sys);
            core_->capture.Write((sys.QuadPart - kUnixEpochAsSystemTime) / 10, (uint64_t)(rx.time100ns / 10),
                                 tuned_, rx.rssiDbm, frame);
        }
    }
    for (auto& [r, rssi] : receivers) {
        RxFrame copy = rx;
        copy.rssiDbm = rssi;
        r->Deliver(std::move(copy));
    }
    std::lock_guard<std::mutex> g(core_->tapMu);
    if (core_->tap) core_->tap(options_.name, rx);
    return true;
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

Medium::Medium() : core_(std::make_shared<MediumCore>()) {}

Medium::~Medium() { StopCapture(); }

std::shared_ptr<Radio> Medium::AddRadio(RadioOptions options) {
    std::shared_ptr<Radio> r(new Radio(core_, std::move(options)));
    std::lock_guard<std::mutex> g(core_->mu);
    core_->radios.push_back(r);
    core_->raw.push_back(r.get());
    return r;
}

bool Medium::StartCapture(const std::string& path, std::string* error) {
    std::lock_guard<std::mutex> g(core_->mu);
    return core_->capture.Open(path, error);
}

bool Medium::StopCapture(std::string* error) {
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
