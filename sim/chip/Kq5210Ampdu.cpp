// The firmware's transmit aggregation (see Kq5210Ampdu.h).
#include "sim/chip/Kq5210Ampdu.h"

#include <algorithm>

#include "os/kernel.h"

namespace sim {

namespace {

// Numbers the driver's unicast data frames and bundles those of an agreed TID into A-MPDUs. Take
// is the entry: it stamps the sequence number, then queues the frame or lets it go alone, asking
// the peer for an agreement where one is due. Heard turns the peer's answer into the session's
// state, after which Take schedules Flush, which sends from the queue and reschedules itself while
// frames remain. Forget ends a peer's sessions. These four share sessions_ under mu_, keyed by
// peer and TID.
constexpr uint8_t kCategoryBlockAck = 3;
constexpr uint8_t kAddbaRequest = 0;
constexpr uint8_t kAddbaResponse = 1;
constexpr uint8_t kNonQosTid = 16;

bool IsData(const air::Bytes& f) { return f.size() >= 24 && ((f[0] >> 2) & 3) == 2; }
bool IsQos(const air::Bytes& f) { return IsData(f) && (f[0] & 0x80) != 0; }
// To-DS and from-DS both set means a fourth address, which puts six more bytes before the QoS
// control field.
size_t HeaderLength(const air::Bytes& f) { return (f[1] & 3) == 3 ? 30 : 24; }

air::MacAddress At(const air::Bytes& f, size_t offset) {
    air::MacAddress m;
    std::copy(f.begin() + (ptrdiff_t)offset, f.begin() + (ptrdiff_t)offset + 6, m.b.begin());
    return m;
}

}  // namespace

uint64_t Kq5210Ampdu::PeerKey(const air::MacAddress& m) {
    uint64_t k = 0;
    for (uint8_t b : m.b) k = k << 8 | b;
    return k;
}

Kq5210Ampdu::Kq5210Ampdu(std::shared_ptr<air::Radio> radio)
    : radio_(std::move(radio)), events_(std::make_unique<ossim::TimedEvents>("kq5210-ampdu")) {}

Kq5210Ampdu::~Kq5210Ampdu() { events_.reset(); }

bool Kq5210Ampdu::Take(air::Bytes& frame, const air::AirRate& rate, const std::optional<LinkCaps>& caps,
                       const air::MacAddress& own, Done done) {
    // Frames that are not data, and group-addressed ones (low bit of the first address byte),
    // leave with their sequence field untouched.
    if (!IsData(frame) || (frame[4] & 1) != 0) return false;
    const bool qos = IsQos(frame) && frame.size() >= HeaderLength(frame) + 2;
    const uint8_t tid = qos ? (uint8_t)(frame[HeaderLength(frame)] & 0x0F) : kNonQosTid;
    const air::MacAddress peer = At(frame, 4);
    const bool aggregate = qos && tid < 8 && caps && caps->ht &&
                           (rate.phy == air::AirPhy::Ht || rate.phy == air::AirPhy::Vht);
    const int64_t now = (int64_t)KeQueryInterruptTime();
    const int64_t free = aggregate ? radio_->ChannelFreeAt100ns() : 0;
    std::optional<air::Bytes> request;
    {
        std::lock_guard<std::mutex> g(mu_);
        Session& s = sessions_[{PeerKey(peer), tid}];
        const uint16_t seq = s.nextSeq;
        s.nextSeq = (uint16_t)((s.nextSeq + 1) & 0x0FFF);
        // The 12-bit sequence number sits above the 4-bit fragment number, which is kept: 0x123
        // puts 0x3 in the high half of byte 22 and 0x12 in byte 23.
        frame[22] = (uint8_t)((seq << 4) | (frame[22] & 0x0F));
        frame[23] = (uint8_t)(seq >> 4);
        if (!aggregate) return false;
        if (s.state == 2) {
            if (s.queue.size() >= kQueueLimit) return false;
            s.queue.push_back(frame);
            s.dones.push_back(std::move(done));
            s.rate = rate;
            s.maxBytes = std::min(MaxAmpduBytes(*caps), rate.phy == air::AirPhy::Ht ? kMaxHtPsduBytes : UINT32_MAX);
            // One pending Flush per session is enough, as it picks up whatever has been queued by
            // then.
            if (!s.scheduled) {
                s.scheduled = true;
                const Key key{PeerKey(peer), tid};
                events_->At(std::max(now, free), this, [this, key] { Flush(key); });
            }
            return true;
        }
        // Data frames drive the retries, not a timer. After the last try the session stays in
        // state 1 and its frames go alone, though an answer to that last request still counts.
        // After a refusal (state 3) nothing asks again until Forget drops the session.
        const bool ask = s.state == 0 || (s.state == 1 && s.tries < kRequestTries && now - s.askedAt100ns >= kRequestRetry100ns);
        if (ask) {
            s.state = 1;
            s.tries++;
            s.askedAt100ns = now;
            s.token = nextToken_++;
            // Token 0 is skipped when the counter wraps after 255.
            if (nextToken_ == 0) nextToken_ = 1;
            counters_.requests++;
            // From the data frame's addresses: the BSSID is address 1 to an
            // access point (to-DS), else address 2.
            air::MgmtFrame m;
            m.subtype = air::subtype::kAction;
            m.da = peer;
            m.sa = own;
            m.bssid = (frame[1] & 3) == 1 ? peer : At(frame, 10);
            // Bit 1 is the immediate policy, the TID starts at bit 2 and the buffer at bit 6: TID
            // 5 gives 0x0002 + 0x0014 + 0x1000 = 0x1016, sent low byte first.
            const uint16_t params = (uint16_t)(0x0002 | (tid << 2) | (kMaxMpdus << 6));
            // nextSeq has already moved past the current frame, which goes alone, so the agreement
            // starts with the one after it.
            const uint16_t ssn = (uint16_t)(s.nextSeq << 4);
            m.fixed = {kCategoryBlockAck, kAddbaRequest, s.token,     (uint8_t)params, (uint8_t)(params >> 8),
                       0,                 0,             (uint8_t)ssn, (uint8_t)(ssn >> 8)};
            request = air::Serialize(m);
        }
    }
    // Sent after mu_ is released, as Heard takes the same lock for the reply. The request leaves
    // before the caller sends the data frame.
    if (request) (void)radio_->Transmit(*request);
    return false;
}

bool Kq5210Ampdu::Heard(const air::Bytes& f, std::optional<uint8_t>* agreedTid) {
    // An ADDBA response: action, category 3, action 1, token, status,
    // parameters, timeout.
    if (f.size() < 24 + 9 || f[0] != 0xD0 || f[24] != kCategoryBlockAck || f[25] != kAddbaResponse) return false;
    const uint8_t token = f[26];
    const uint16_t status = (uint16_t)(f[27] | f[28] << 8);
    const uint16_t params = (uint16_t)(f[29] | f[30] << 8);
    const uint8_t tid = (uint8_t)((params >> 2) & 0x0F);
    std::lock_guard<std::mutex> g(mu_);
    auto it = sessions_.find({PeerKey(At(f, 10)), tid});
    // Only the latest request's token matches, so a late answer to an earlier one is not taken.
    if (it == sessions_.end() || it->second.state != 1 || it->second.token != token) return false;
    Session& s = it->second;
    if (status != 0) {
        s.state = 3;
        counters_.refusals++;
        return true;
    }
    s.state = 2;
    const int buffer = params >> 6;
    // A peer that names no size (0) gets 64. Parameters of 0x0816 give 32, and larger values are
    // cut to 64.
    s.buffer = buffer == 0 ? kMaxMpdus : std::min(buffer, kMaxMpdus);
    counters_.agreements++;
    if (agreedTid != nullptr) *agreedTid = tid;
    return true;
}

void Kq5210Ampdu::Flush(Key key) {
    const int64_t free = radio_->ChannelFreeAt100ns();
    const int64_t now = (int64_t)KeQueryInterruptTime();
    std::vector<air::Bytes> mpdus;
    std::vector<Done> dones;
    air::AirRate rate;
    {
        std::lock_guard<std::mutex> g(mu_);
        auto it = sessions_.find(key);
        if (it == sessions_.end()) return;
        Session& s = it->second;
        s.scheduled = false;
        if (s.queue.empty()) return;
        if (free > now) {
            // The channel is still held: the queue waits (and grows) until it is free.
            s.scheduled = true;
            events_->At(free, this, [this, key] { Flush(key); });
            return;
        }
        rate = s.rate;
        const air::Band band = radio_->Tuned().band;
        std::vector<uint32_t> sizes;
        size_t n = 0;
        while (n < s.queue.size() && (int)n < s.buffer) {
            sizes.push_back((uint32_t)s.queue[n].size());
            // The first MPDU is taken whatever its size, or an oversized one would block the queue
            // for good. After a break sizes holds one entry too many, which is why it is built
            // afresh below from the MPDUs taken.
            if (n > 0 && (air::AmpduPsduBytes(sizes) > s.maxBytes || air::AmpduExchangeUs(rate, sizes, band) > kMaxPpduUs)) {
                break;
            }
            n++;
        }
        mpdus.assign(std::make_move_iterator(s.queue.begin()), std::make_move_iterator(s.queue.begin() + (ptrdiff_t)n));
        s.queue.erase(s.queue.begin(), s.queue.begin() + (ptrdiff_t)n);
        dones.assign(std::make_move_iterator(s.dones.begin()), std::make_move_iterator(s.dones.begin() + (ptrdiff_t)n));
        s.dones.erase(s.dones.begin(), s.dones.begin() + (ptrdiff_t)n);
        if (mpdus.size() > 1) {
            counters_.ampdus++;
            counters_.mpdus += mpdus.size();
        }
    }
    std::vector<uint32_t> sizes;
    for (const air::Bytes& m : mpdus) sizes.push_back((uint32_t)m.size());
    // Airtime comes in microseconds, the clock in 100 ns units: 2000 us adds 20000.
    const int64_t over = now + 10 * (int64_t)air::AmpduExchangeUs(rate, sizes, radio_->Tuned().band);
    (void)radio_->TransmitAmpdu(std::move(mpdus), rate);
    // The rest: once this one has left the channel.  Its MPDUs are done
    // when its exchange (the block ack too) is over: it starts now, the
    // channel being free.
    const int64_t next = std::max(now, radio_->ChannelFreeAt100ns());
    if (over > now) {
        events_->At(over, this, [dones = std::move(dones)] {
            for (const Done& d : dones) {
                if (d) d();
            }
        });
    } else {
        for (const Done& d : dones) {
            if (d) d();
        }
    }
    std::lock_guard<std::mutex> g(mu_);
    auto it = sessions_.find(key);
    // While the lock was released, Forget may have dropped the session or Take may have scheduled
    // a Flush already.
    if (it == sessions_.end() || it->second.scheduled || it->second.queue.empty()) return;
    it->second.scheduled = true;
    events_->At(next, this, [this, key] { Flush(key); });
}

// The sequence counters go with the sessions, so the next frame to this peer starts from 0 again.
// The callbacks are collected and run after unlocking, so that one may call back into this class.
void Kq5210Ampdu::Forget(const air::MacAddress& peer) {
    std::vector<Done> dropped;
    {
        std::lock_guard<std::mutex> g(mu_);
        const uint64_t k = PeerKey(peer);
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            if (it->first.first != k) {
                ++it;
                continue;
            }
            for (Done& d : it->second.dones) dropped.push_back(std::move(d));
            it = sessions_.erase(it);
        }
    }
    // The frames queued for the peer are dropped: done with.
    for (const Done& d : dropped) {
        if (d) d();
    }
}

size_t Kq5210Ampdu::Queued() const {
    std::lock_guard<std::mutex> g(mu_);
    size_t n = 0;
    for (const auto& [key, s] : sessions_) n += s.queue.size();
    return n;
}

bool Kq5210Ampdu::Agreed(const air::MacAddress& peer, uint8_t tid) const {
    std::lock_guard<std::mutex> g(mu_);
    auto it = sessions_.find({PeerKey(peer), tid});
    return it != sessions_.end() && it->second.state == 2;
}

Kq5210Ampdu::Counters Kq5210Ampdu::GetCounters() const {
    std::lock_guard<std::mutex> g(mu_);
    return counters_;
}

}  // namespace sim
