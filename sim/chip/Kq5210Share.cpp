// The firmware's time share of two channels (see Kq5210Scan.h): a station
// link beside a Wi-Fi Direct group on another channel.
#include <algorithm>

#include "sim/chip/Kq5210Scan.h"

namespace sim {
namespace {

// KeQueryInterruptTime counts in units of 100 ns, so a slot in milliseconds is scaled by this
// before it is added to that clock.
constexpr int64_t k100nsPerMs = 10000;
// ShareServe drops the oldest entry at this size, so ShareSwitches() shows the last 256 at most,
// while shareCounters_.switches goes on counting.
constexpr size_t kMaxSwitches = 256;
constexpr size_t kBssInfoChannel = 70;   // the radio-resource block (68) + 2: its primary channel

}  // namespace

// The caller holds mu_. An index not seen before gets an entry that is down. The pointer leads
// into shareBss_, which a later call may enlarge, so use it under the same lock and do not keep
// it.
Kq5210Scan::ShareBss* Kq5210Scan::ShareBssLocked(uint8_t index) {
    for (auto& b : shareBss_) {
        if (b.index == index) return &b;
    }
    shareBss_.push_back(ShareBss{index, air::Channel{}, false});
    return &shareBss_.back();
}

void Kq5210Scan::ShareOnCommand(uint8_t id, const uint8_t* p, size_t n) {
    if (n < 1) return;
    const uint8_t bss = p[0];
    {
        std::lock_guard<std::mutex> g(mu_);
        ShareBss* b = ShareBssLocked(bss);
        switch (id) {
        case kCmdSetBssInfo:
            // Byte 70 needs a command of at least 71 bytes. A shorter one, a channel of 0 or a
            // number that gives no valid channel leaves the channel known before in place.
            if (n > kBssInfoChannel && p[kBssInfoChannel] != 0) {
                air::Channel c = air::Channel::FromNumber(p[kBssInfoChannel]);
                if (c.IsValid()) b->channel = c;
            }
            break;
        case kCmdBssConnected:
        case kCmdBssCreated:
            b->up = true;
            break;
        case kCmdBssAbort:
            b->up = false;
            break;
        case kCmdBssActivate:
            // A value other than 1 takes the BSS down. The value 1 does not bring it up: that is
            // left to the connected and created commands.
            if (n >= 2 && p[1] != 1) b->up = false;
            break;
        default:
            return;
        }
    }
    // ShareReview locks mu_ itself, and a std::mutex must not be locked twice by one thread, so
    // the scope above has to end first.
    ShareReview();
}

// Sharing needs two BSSs that are up on different channels: one on 36 and one on 6 share, two on
// 36 do not. The decision is taken under mu_ and only noted in the locals; the reports and
// ShareServe, which locks mu_ again, follow once it is released.
void Kq5210Scan::ShareReview() {
    std::optional<uint8_t> serve;
    std::vector<uint8_t> absent;
    bool sharing = false;
    std::vector<HeldFrame> dropped;
    Kq5210* chip = nullptr;
    {
        std::lock_guard<std::mutex> g(mu_);
        chip = chip_;
        const ShareBss* first = nullptr;
        const ShareBss* second = nullptr;
        for (const auto& b : shareBss_) {
            if (!b.up || !b.channel.IsValid()) continue;
            if (first == nullptr) {
                first = &b;
            } else if (second == nullptr && !(b.channel == first->channel)) {
                second = &b;
            }
        }
        if (second != nullptr) {
            // A share goes on undisturbed while the BSS now served is one of the two. Otherwise a
            // new one starts, with a fresh slot and serial.
            const bool stillServed = sharing_ && (sharePresent_ == first->index || sharePresent_ == second->index);
            if (!stillServed) {
                // The BSS whose channel the radio rests on keeps its turn first.
                const ShareBss* now = (home_ == second->channel) ? second : first;
                const ShareBss* other = (now == first) ? second : first;
                sharing_ = true;
                sharePresent_ = now->index;
                // The turn scheduled below carries this number. A turn still queued from an
                // earlier share carries a lower one and returns at the check in ShareTurn.
                const uint64_t serial = ++shareSerial_;
                shareEvents_->At((int64_t)KeQueryInterruptTime() + kShareSlotMs * k100nsPerMs, this,
                                 [this, serial] { ShareTurn(serial); });
                serve = now->index;
                absent.push_back(other->index);
                sharing = true;
            }
        } else if (sharing_) {
            sharing_ = false;
            ++shareSerial_;   // the turn scheduled finds itself stale
            sharePresent_ = 0xFF;
            // The BSS left over is served with no absent peer, which moves the radio to its
            // channel and sends the frames held for it.
            if (first != nullptr) serve = first->index;
        }
        // Frames held for a BSS that went down have nowhere to go.
        for (size_t i = 0; i < held_.size();) {
            // Erasing moves the next frame into place i, so i advances only when the frame stays.
            const ShareBss* b = nullptr;
            for (const auto& x : shareBss_) {
                if (x.index == held_[i].bss) b = &x;
            }
            if (b == nullptr || !b->up) {
                dropped.push_back(std::move(held_[i]));
                held_.erase(held_.begin() + (ptrdiff_t)i);
                shareCounters_.heldDropped++;
            } else {
                i++;
            }
        }
    }
    for (const auto& h : dropped) {
        // A status id of 0 means that no report is due for the frame.
        if (h.statusId != 0 && chip != nullptr) chip->ReportTxDone(h.statusId, 1);
    }
    if (serve) ShareServe(*serve, absent, sharing);
}

// Runs at the end of a slot and swaps the served BSS for the first one up on another channel. It
// schedules its successor under the same serial, so the chain runs until a review changes the
// serial or ends the share.
void Kq5210Scan::ShareTurn(uint64_t serial) {
    uint8_t next = 0, previous = 0;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (serial != shareSerial_ || !sharing_) return;
        const ShareBss* present = nullptr;
        for (const auto& b : shareBss_) {
            if (b.index == sharePresent_) present = &b;
        }
        const ShareBss* other = nullptr;
        for (const auto& b : shareBss_) {
            if (present != nullptr && b.up && b.channel.IsValid() && !(b.channel == present->channel)) {
                other = &b;
                break;
            }
        }
        if (present == nullptr || other == nullptr) return;   // the review that follows a change decides
        previous = present->index;
        next = other->index;
        // Set before the radio moves: from here ShareHold keeps frames for the BSS being left and
        // lets those for the next one pass.
        sharePresent_ = next;
        shareEvents_->At((int64_t)KeQueryInterruptTime() + kShareSlotMs * k100nsPerMs, this,
                         [this, serial] { ShareTurn(serial); });
    }
    ShareServe(next, {previous}, true);
}

// The order matters: the absent BSSs are announced before the radio leaves their channel, the
// served one after it has tuned, and the held frames go out last, on the channel they belong to.
// The call that ends a share counts as a switch too.
void Kq5210Scan::ShareServe(uint8_t bss, const std::vector<uint8_t>& absentBss, bool sharing) {
    air::Channel channel;
    std::vector<HeldFrame> release;
    {
        std::lock_guard<std::mutex> g(mu_);
        for (const auto& b : shareBss_) {
            if (b.index == bss) channel = b.channel;
        }
        for (size_t i = 0; i < held_.size();) {
            if (held_[i].bss == bss) {
                release.push_back(std::move(held_[i]));
                held_.erase(held_.begin() + (ptrdiff_t)i);
            } else {
                i++;
            }
        }
        shareCounters_.switches++;
        shareCounters_.heldSent += release.size();
        if (shareSwitches_.size() >= kMaxSwitches) shareSwitches_.erase(shareSwitches_.begin());
        shareSwitches_.push_back(ShareSwitch{(int64_t)KeQueryInterruptTime(), bss, channel, sharing});
        if (away_) returnTo_ = channel;   // an off-channel stay comes back to the BSS served
    }
    for (uint8_t a : absentBss) Emit(1, Kq5210::BuildEvent(kEventAbsencePresence, 0, {a, 1, 0}));
    bool away;
    {
        std::lock_guard<std::mutex> g(mu_);
        away = away_;
    }
    // During an off-channel stay the radio is left alone; returnTo_, set above, names the channel
    // it comes back to.
    if (!away && channel.IsValid()) SetHomeChannel(channel);
    Emit(1, Kq5210::BuildEvent(kEventAbsencePresence, 0, {bss, 0, 0}));
    KeSetEvent(&shareSwitched_, IO_NO_INCREMENT, FALSE);
    for (const auto& h : release) {
        if (h.statusId != 0) {
            SendWithStatusNow(h.frame, channel.number, h.statusId);
        } else {
            (void)SendNow(h.frame, channel.number);
        }
    }
}

// True means that the frame was taken and its sending and report are now handled here; false tells
// the caller to send it now. 24 bytes is the 802.11 header with its three addresses.
bool Kq5210Scan::ShareHold(const air::Bytes& frame, uint8_t statusId) {
    if (frame.size() < 24) return false;
    HeldFrame dropped;
    Kq5210* chip = nullptr;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (!sharing_) return false;
        std::optional<uint8_t> bss;
        for (const auto& [index, bssid] : bssids_) {
            const ShareBss* b = nullptr;
            for (const auto& x : shareBss_) {
                if (x.index == index) b = &x;
            }
            if (b == nullptr || !b->up) continue;
            // These are the offsets of Address 1, 2 and 3. Which of them holds the BSSID depends
            // on the frame's type and direction, so each is compared.
            for (size_t at : {4u, 10u, 16u}) {
                if (std::equal(bssid.b.begin(), bssid.b.end(), frame.begin() + (ptrdiff_t)at)) bss = index;
            }
            if (bss) break;
        }
        if (!bss || *bss == sharePresent_) return false;
        // A full queue gives up its oldest frame for the new one. Its report waits until mu_ is
        // released.
        if (held_.size() >= kShareHeldMax) {
            dropped = std::move(held_.front());
            held_.erase(held_.begin());
            shareCounters_.heldDropped++;
            chip = chip_;
        }
        held_.push_back(HeldFrame{frame, statusId, *bss});
        shareCounters_.held++;
    }
    if (dropped.statusId != 0 && chip != nullptr) chip->ReportTxDone(dropped.statusId, 1);
    return true;
}

Kq5210Scan::ShareState Kq5210Scan::Share() {
    std::lock_guard<std::mutex> g(mu_);
    ShareState s = shareCounters_;
    s.sharing = sharing_;
    for (const auto& b : shareBss_) {
        if (b.up) s.upBss.emplace_back(b.index, b.channel);
    }
    return s;
}

std::vector<Kq5210Scan::ShareSwitch> Kq5210Scan::ShareSwitches() {
    std::lock_guard<std::mutex> g(mu_);
    return shareSwitches_;
}

// `count` is compared with the total of switches so far, not with those from now on, so a total
// already reached returns at once.
bool Kq5210Scan::WaitShareSwitches(uint64_t count, int64_t timeout100ns) {
    const int64_t deadline = (int64_t)KeQueryInterruptTime() + timeout100ns;
    for (;;) {
        {
            std::lock_guard<std::mutex> g(mu_);
            if (shareCounters_.switches >= count) return true;
        }
        const int64_t left = deadline - (int64_t)KeQueryInterruptTime();
        if (left <= 0) return false;
        LARGE_INTEGER t;
        // A negative value is a relative time to KeWaitForSingleObject. What is left is worked out
        // anew on each pass, so a switch that does not reach the count does not lengthen the
        // timeout.
        t.QuadPart = -left;
        KeWaitForSingleObject(&shareSwitched_, Executive, KernelMode, FALSE, &t);
    }
}

}  // namespace sim
