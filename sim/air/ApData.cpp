// The data side of a simulated access point (see ApData.h).
#include "sim/air/ApData.h"

#include "sim/crypto/Ccmp.h"
#include "sim/crypto/Tkip.h"
#include "sim/crypto/Wep.h"

#include <algorithm>

namespace sim::air {

namespace {

// Bytes in an 802.11 data header with three addresses. A QoS header has two more, so a body starts
// at offset 24 or 26, which the code below works out each time as `at`.
constexpr size_t kHeader = 24;
const uint8_t kSnapIpv4[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
// The tagged MSDUs of the cases: the IEEE local experimental EtherType.
const uint8_t kSnapLocal[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0xB5};
const uint8_t kSnapEapol[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8E};

// One's complement sum of big-endian 16-bit words, as IPv4 and ICMP use it. Carries are folded
// back until the sum fits: 0xFFFF + 0x0002 = 0x10001 becomes 0x0002, and the result is 0xFFFD. The
// checksum field itself must still be zero when this runs.
uint16_t Checksum(const uint8_t* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += (uint32_t)((p[i] << 8) | p[i + 1]);
    // An odd last byte counts as the high half of a word padded with zero.
    if (n & 1) sum += (uint32_t)(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return (uint16_t)~sum;
}

void Put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = (uint8_t)(v >> 8);
    b[at + 1] = (uint8_t)v;
}

// IPv4 packet with ICMP: fills both checksums.
Bytes IcmpPacket(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst, uint8_t type, uint16_t id, uint16_t seq,
                 const Bytes& data) {
    Bytes ip(20 + 8 + data.size(), 0);
    ip[0] = 0x45;
    Put16(ip, 2, (uint16_t)ip.size());
    ip[8] = 64;
    ip[9] = 1;   // ICMP
    std::copy(src.begin(), src.end(), ip.begin() + 12);
    std::copy(dst.begin(), dst.end(), ip.begin() + 16);
    // Covers the 20 header bytes only, so length, protocol and addresses have to be in place by
    // now.
    Put16(ip, 10, Checksum(ip.data(), 20));
    ip[20] = type;
    Put16(ip, 24, id);
    Put16(ip, 26, seq);
    std::copy(data.begin(), data.end(), ip.begin() + 28);
    // Has to come last: it runs over the ICMP header and the data, with bytes 22 and 23 still zero
    // from the allocation.
    Put16(ip, 22, Checksum(ip.data() + 20, ip.size() - 20));
    return ip;
}

}  // namespace

ApData::ApData(Medium& medium, ApDataConfig config) : config_(std::move(config)) {
    RadioOptions o;
    o.name = "ap-data " + config_.bssid.ToString();
    o.position = config_.position;
    o.bssid = config_.bssid;
    o.dataRate = config_.dataRate;
    radio_ = medium.AddRadio(o);
    radio_->SetReceiveCallback([this](const RxFrame& rx) { HandleReceived(rx); });
    radio_->Tune(config_.channel);
}

// The callback captures this object, so it is taken off the radio before the members go away.
ApData::~ApData() { radio_->SetReceiveCallback(nullptr); }

ApDataCounters ApData::Counters() const {
    std::lock_guard<std::mutex> g(mu_);
    return counters_;
}

// Returns the current number of a counter and advances it modulo 4096, so 4095 is followed by 0.
// TIDs 0 to 15 have a counter each; 16 and above share the last one, which the non-QoS senders
// use. It takes mu_, so a caller must not hold that lock.
uint16_t ApData::NextSeq(uint8_t tid) {
    std::lock_guard<std::mutex> g(mu_);
    uint16_t& s = seq_[std::min<size_t>(tid, 16)];
    uint16_t v = s;
    s = (uint16_t)((s + 1) & 0xFFF);
    return v;
}

void ApData::SetProtection(ApDataProtection protection) {
    std::lock_guard<std::mutex> g(mu_);
    // Both directions are needed: with either function absent the protection is reset, and frames
    // go back to the installed keys.
    protection_ = (protection.open && protection.protect) ? std::move(protection) : ApDataProtection{};
}

// The common way out for the frames built here. It picks one treatment in this order: unchanged
// while plain_ is set, the protection function of SetProtection, then the installed WEP, CCMP or
// TKIP key; with no usable key a frame leaves in the clear. False means that the protection
// function returned nothing or that badMic was asked for without TKIP. A refusal by the radio
// still returns true, but is neither counted nor kept in lastSent_.
bool ApData::Send(const Bytes& plain, bool badMic) {
    Bytes frame = plain;
    bool tkip = false;
    bool protect = false;
    std::function<Bytes(const Bytes&)> protectWith;
    {
        std::lock_guard<std::mutex> g(mu_);
        // Copied so that the function runs without mu_ held and may itself call methods that lock
        // it.
        protectWith = protection_.protect;
    }
    bool asIs;
    {
        std::lock_guard<std::mutex> g(mu_);
        asIs = plain_;
    }
    if (asIs) {
        // Sent as it is.
    } else if (protectWith) {
        // Bits 2 and 3 of the first byte are the frame type, and 2 is data. A block ack request
        // (0x84, type 1) fails this test and goes out unprotected.
        const bool data = frame.size() >= kHeader && ((frame[0] >> 2) & 3) == 2;
        if (data) {
            frame = protectWith(plain);
            if (frame.empty()) return false;
            protect = true;
        }
    } else {
        // Held through the encryption, so that the key, its index and the packet number taken
        // belong together even if keys are installed meanwhile.
        std::lock_guard<std::mutex> g(mu_);
        const bool data = frame.size() >= kHeader && ((frame[0] >> 2) & 3) == 2;
        // The lowest bit of the first byte of address 1 marks a group address, which selects the
        // group key and its own packet counter.
        const bool group = data && (frame[4] & 1) != 0;
        const Bytes& key = group ? gtk_ : tk_;
        const bool keyed = key.size() == 16 || key.size() == 32;
        // WEP serves only when the key chosen for this frame is not a CCMP or TKIP key. InstallWep
        // has made sure that the transmit index names a non-empty key.
        if (data && !keyed && !wep_.empty()) {
            const size_t at = kHeader + ((frame[0] & 0x80) ? 2 : 0);
            frame[1] = (uint8_t)(frame[1] | kFcProtected);
            Bytes header(frame.begin(), frame.begin() + (long)at);
            Bytes body(frame.begin() + (long)at, frame.end());
            // The IV is 24 bits and is advanced before use, so the first frame after InstallWep
            // carries 1.
            wepIv_ = (wepIv_ + 1) & 0xFFFFFF;
            const uint8_t iv[3] = {(uint8_t)(wepIv_ >> 16), (uint8_t)(wepIv_ >> 8), (uint8_t)wepIv_};
            Bytes sealed = crypto::WepEncrypt(wep_[wepTxIndex_], iv, wepTxIndex_, body);
            frame = header;
            frame.insert(frame.end(), sealed.begin(), sealed.end());
            protect = true;
        } else if (data && key.size() == 16) {
            const size_t at = kHeader + ((frame[0] & 0x80) ? 2 : 0);
            // Set before the header is copied, because CCMP authenticates the frame control field
            // with this bit on.
            frame[1] = (uint8_t)(frame[1] | kFcProtected);
            Bytes header(frame.begin(), frame.begin() + (long)at);
            Bytes body(frame.begin() + (long)at, frame.end());
            // Advanced before use: the first frame under a new key has packet number 1, which a
            // receiver starting at 0 accepts as newer.
            uint64_t pn = group ? ++groupPn_ : ++txPn_;
            Bytes sealed = crypto::CcmpEncrypt(key.data(), header, pn, group ? gtkIndex_ : 0, body);
            frame = header;
            frame.insert(frame.end(), sealed.begin(), sealed.end());
            protect = true;
        } else if (data && key.size() == 32) {
            // FromDS: DA in address 1, SA in address 3, our BSSID sends.
            const bool qos = (frame[0] & 0x80) != 0;
            const size_t at = kHeader + (qos ? 2 : 0);
            const uint8_t priority = qos ? (uint8_t)(frame[24] & 0x0F) : 0;
            frame[1] = (uint8_t)(frame[1] | kFcProtected);
            Bytes header(frame.begin(), frame.begin() + (long)at);
            Bytes body(frame.begin() + (long)at, frame.end());
            uint64_t pn = group ? ++groupPn_ : ++txPn_;
            uint8_t micKey[8];
            // The 32-byte TKIP key holds the cipher key in bytes 0 to 15, the MIC key for frames
            // to the station in 16 to 23, and the one for frames from it in 24 to 31.
            // HandleReceived uses the last part.
            std::copy(key.begin() + 16, key.begin() + 24, micKey);
            // One flipped bit in a local copy spoils the MIC of this frame only; the cipher key
            // and the stored key stay as they are.
            if (badMic) micKey[0] ^= 0x01;
            Bytes sealed = crypto::TkipEncrypt({key.data(), micKey}, &header[10], &header[4], &header[16], priority, pn,
                                               group ? gtkIndex_ : 0, body);
            frame = header;
            frame.insert(frame.end(), sealed.begin(), sealed.end());
            protect = tkip = true;
        }
    }
    // A wrong MIC can only be made with TKIP, so in other cases nothing is sent. A CCMP packet
    // number or WEP IV taken above stays used.
    if (badMic && !tkip) return false;
    if (radio_->Transmit(frame)) {
        std::lock_guard<std::mutex> g(mu_);
        // Kept as transmitted, after encryption, so that a test can hand the very same bytes to
        // Replay.
        lastSent_ = frame;
        counters_.sent++;
        counters_.protectedSent += protect;
    }
    return true;
}

// Unicast goes out as QoS data with TID 0, group as non-QoS data to the broadcast address. The
// result is false when the key for that kind of frame is not a TKIP key.
bool ApData::SendMsduWithBadMic(const Bytes& msdu, bool group) {
    uint16_t seq = NextSeq(group ? 16 : 0);
    Bytes f = DataHeader(0, !group, seq, 0, false, config_.peer);
    if (group) std::fill(f.begin() + 4, f.begin() + 10, 0xFF);
    f.insert(f.end(), msdu.begin(), msdu.end());
    return Send(f, true);
}

// Sends a frame built by the caller, replacing its sequence control with the next number of the
// shared counter and fragment 0. A frame shorter than a header is dropped silently.
void ApData::Transmit(Bytes frame) {
    if (frame.size() < kHeader) return;
    uint16_t sc = (uint16_t)(NextSeq(16) << 4);
    frame[22] = (uint8_t)sc;
    frame[23] = (uint8_t)(sc >> 8);
    Send(frame);
}

uint16_t ApData::SendGroupMsdu(const Bytes& msdu) {
    uint16_t seq = NextSeq(16);
    Bytes f = DataHeader(0, false, seq, 0, false, config_.peer);
    // DataHeader puts the station in address 1; broadcast replaces it, and that makes Send choose
    // the group key.
    std::fill(f.begin() + 4, f.begin() + 10, 0xFF);
    f.insert(f.end(), msdu.begin(), msdu.end());
    Send(f);
    return seq;
}

void ApData::RequireKeys(bool require) {
    std::lock_guard<std::mutex> g(mu_);
    requireKeys_ = require;
}

// A key of any length but 16 (CCMP) or 32 (TKIP) is ignored and the previous one stays. An
// accepted key restarts the send and receive packet numbers, which count per key.
void ApData::InstallPairwise(const Bytes& tk) {
    std::lock_guard<std::mutex> g(mu_);
    if (tk.size() != 16 && tk.size() != 32) return;   // CCMP or TKIP
    tk_ = tk;
    txPn_ = rxPn_ = 0;
}

void ApData::InstallGroup(const Bytes& gtk, uint8_t index) {
    std::lock_guard<std::mutex> g(mu_);
    if (gtk.size() != 16 && gtk.size() != 32) return;
    gtk_ = gtk;
    gtkIndex_ = index;
    groupPn_ = 0;
}

// Replaces the whole WEP key set, or returns false and changes nothing. Slots may be empty except
// the transmit one: with slot 0 empty and 5 bytes in slot 1, txIndex 1 is accepted and 0 refused.
// An empty list removes WEP.
bool ApData::InstallWep(const std::vector<Bytes>& keys, uint8_t txIndex) {
    if (keys.size() > 4 || (!keys.empty() && (txIndex >= keys.size() || keys[txIndex].empty()))) return false;
    for (const Bytes& k : keys) {
        if (!k.empty() && k.size() != 5 && k.size() != 13) return false;
    }
    std::lock_guard<std::mutex> g(mu_);
    wep_ = keys;
    wepTxIndex_ = txIndex;
    wepIv_ = 0;
    return true;
}

// Forgets the pairwise and group keys with their counters. WEP keys and a protection set by
// SetProtection remain.
void ApData::ClearKeys() {
    std::lock_guard<std::mutex> g(mu_);
    tk_.clear();
    gtk_.clear();
    gtkIndex_ = 0;
    txPn_ = groupPn_ = rxPn_ = 0;
}

bool ApData::PairwiseInstalled() const {
    std::lock_guard<std::mutex> g(mu_);
    return !tk_.empty();
}

uint8_t ApData::GroupKeyIndex() const {
    std::lock_guard<std::mutex> g(mu_);
    return gtk_.empty() ? 0 : gtkIndex_;
}

void ApData::SetEapolSink(EapolSink sink) {
    // HandleReceived holds this lock while the sink runs, so when another thread replaces the
    // sink, the old one is no longer running once this returns. Being recursive, the lock lets the
    // sink call in here on its own thread.
    std::lock_guard<std::recursive_mutex> s(sinkMu_);
    sink_ = std::move(sink);
}

// Builds a FromDS header: the station in address 1, the BSSID in address 2, the source in address
// 3. Sequence control is the number shifted left by four plus a 4-bit fragment number, low byte
// first: seq 0x123 with frag 2 is 0x1232, stored as 32 12.
Bytes ApData::DataHeader(uint8_t tid, bool qos, uint16_t seq, uint8_t frag, bool more,
                         const MacAddress& source) const {
    Bytes h(kHeader + (qos ? 2 : 0), 0);
    uint16_t fc = (uint16_t)(0x0008 | (qos ? 0x0080 : 0) | 0x0200 | (more ? 0x0400 : 0));
    h[0] = (uint8_t)fc;
    h[1] = (uint8_t)(fc >> 8);
    std::copy(config_.station.b.begin(), config_.station.b.end(), h.begin() + 4);
    std::copy(config_.bssid.b.begin(), config_.bssid.b.end(), h.begin() + 10);
    std::copy(source.b.begin(), source.b.end(), h.begin() + 16);
    uint16_t sc = (uint16_t)((seq << 4) | (frag & 0xF));
    h[22] = (uint8_t)sc;
    h[23] = (uint8_t)(sc >> 8);
    if (qos) h[24] = (uint8_t)(tid & 0x0F);
    return h;
}

// The payload is the tag followed by `filler` copies of it, so a received MSDU shows which one it
// was: tag 5 with filler 3 gives 12 bytes, the last four being 5.
Bytes ApData::TaggedMsdu(uint8_t tag, size_t filler) {
    Bytes b(kSnapLocal, kSnapLocal + 8);
    b.push_back(tag);
    b.insert(b.end(), filler, tag);
    return b;
}

Bytes ApData::EchoRequest(std::array<uint8_t, 4> fromIp, std::array<uint8_t, 4> toIp, uint16_t id, uint16_t seq,
                          const Bytes& data) {
    Bytes b(kSnapIpv4, kSnapIpv4 + 8);
    Bytes ip = IcmpPacket(fromIp, toIp, 8, id, seq, data);
    b.insert(b.end(), ip.begin(), ip.end());
    return b;
}

uint16_t ApData::SendMsdu(const Bytes& msdu, uint8_t tid) {
    uint16_t seq = NextSeq(tid);
    Bytes f = DataHeader(tid, true, seq, 0, false, config_.peer);
    f.insert(f.end(), msdu.begin(), msdu.end());
    Send(f);
    return seq;
}

// Packs the MSDUs into one QoS frame under a single sequence number, each behind a 14-byte
// subheader of destination, source and big-endian length.
uint16_t ApData::SendAmsdu(const std::vector<Bytes>& msdus, uint8_t tid) {
    uint16_t seq = NextSeq(tid);
    Bytes f = DataHeader(tid, true, seq, 0, false, config_.peer);
    f[24] |= 0x80;   // A-MSDU present
    size_t start = f.size();
    for (size_t i = 0; i < msdus.size(); i++) {
        f.insert(f.end(), config_.station.b.begin(), config_.station.b.end());
        f.insert(f.end(), config_.peer.b.begin(), config_.peer.b.end());
        f.push_back((uint8_t)(msdus[i].size() >> 8));
        f.push_back((uint8_t)msdus[i].size());
        f.insert(f.end(), msdus[i].begin(), msdus[i].end());
        if (i + 1 < msdus.size()) {
            while ((f.size() - start) % 4) f.push_back(0);
        }
    }
    Send(f);
    return seq;
}

uint16_t ApData::SendTwoMsdu(const Bytes& first, const Bytes& second) {
    uint16_t seq = NextSeq(16);
    Bytes f = DataHeader(0, false, seq, 0, false, config_.peer);
    f[1] |= 0x80;   // Order
    // The distance from the end of this field to the second MSDU's data: the first MSDU plus the
    // 14 bytes of addresses and length between them. A first MSDU of 10 bytes gives 24. It is
    // stored low byte first, unlike the length further on.
    const size_t field = first.size() + 14;
    f.push_back((uint8_t)field);
    f.push_back((uint8_t)(field >> 8));
    f.insert(f.end(), first.begin(), first.end());
    f.insert(f.end(), config_.station.b.begin(), config_.station.b.end());
    f.insert(f.end(), config_.peer.b.begin(), config_.peer.b.end());
    f.push_back((uint8_t)(second.size() >> 8));
    f.push_back((uint8_t)second.size());
    f.insert(f.end(), second.begin(), second.end());
    Send(f);
    return seq;
}

// All pieces share one sequence number, count up in the fragment number, and carry More Fragments
// except the last. Each passes through Send separately and so gets its own packet number. An empty
// MSDU uses up a sequence number but sends nothing.
uint16_t ApData::SendFragmented(const Bytes& msdu, size_t pieces) {
    if (pieces == 0) pieces = 1;
    uint16_t seq = NextSeq(16);
    // Rounded up, so the last piece may be shorter and there may be fewer pieces than asked for:
    // 10 bytes in 3 go as 4, 4 and 2, while 4 bytes in 3 go as 2 and 2.
    size_t step = (msdu.size() + pieces - 1) / pieces;
    uint8_t frag = 0;
    for (size_t at = 0; at < msdu.size(); at += step, frag++) {
        size_t end = std::min(msdu.size(), at + step);
        Bytes f = DataHeader(0, false, seq, frag, end < msdu.size(), config_.peer);
        f.insert(f.end(), msdu.begin() + (long)at, msdu.begin() + (long)end);
        Send(f);
    }
    return seq;
}

uint16_t ApData::SendFragmentedSkippingPn(const Bytes& msdu, size_t pieces) {
    if (pieces == 0) pieces = 1;
    uint16_t seq = NextSeq(16);
    size_t step = (msdu.size() + pieces - 1) / pieces;
    uint8_t frag = 0;
    for (size_t at = 0; at < msdu.size(); at += step, frag++) {
        if (at != 0) {
            std::lock_guard<std::mutex> g(mu_);
            // Send advances the number again, so under a fresh pairwise key the pieces carry 1, 3,
            // 5 instead of 1, 2, 3. The lock is released before Send, which takes it itself.
            ++txPn_;
        }
        size_t end = std::min(msdu.size(), at + step);
        Bytes f = DataHeader(0, false, seq, frag, end < msdu.size(), config_.peer);
        f.insert(f.end(), msdu.begin() + (long)at, msdu.begin() + (long)end);
        Send(f);
    }
    return seq;
}

uint16_t ApData::SendPlainMsdu(const Bytes& msdu, uint8_t tid) {
    uint16_t seq = NextSeq(tid);
    Bytes f = DataHeader(tid, true, seq, 0, false, config_.peer);
    f.insert(f.end(), msdu.begin(), msdu.end());
    {
        // Send reads the flag under mu_, which is not recursive, so the flag is set and cleared in
        // separate short locks around the call.
        std::lock_guard<std::mutex> g(mu_);
        plain_ = true;
    }
    Send(f);
    std::lock_guard<std::mutex> g(mu_);
    plain_ = false;
    return seq;
}

Bytes ApData::LastSent() const {
    std::lock_guard<std::mutex> g(mu_);
    return lastSent_;
}

// Sends earlier bytes again with a fresh sequence number but the old body and packet number. A
// receiver then cannot discard the frame as a plain duplicate and has to rely on its packet number
// check. It goes straight to the radio, as Send would encrypt it again, and so leaves the counters
// and lastSent_ alone.
bool ApData::Replay(const Bytes& frame) {
    if (frame.size() < kHeader) return false;
    Bytes f = frame;
    const uint8_t tid = (f[0] & 0x80) ? (uint8_t)(f[24] & 0x0F) : 16;
    const uint16_t seq = NextSeq(tid);
    // The low four bits are the fragment number and are kept, since CCMP authenticates them; the
    // sequence number is not covered.
    f[22] = (uint8_t)((f[22] & 0x0F) | (seq << 4));
    f[23] = (uint8_t)(seq >> 4);
    return radio_->Transmit(f);
}

uint16_t ApData::SendReorderCase(ReorderCase c, uint8_t tid, size_t count) {
    if (count < 3) count = 3;
    std::vector<uint16_t> seqs;
    // All numbers are reserved in order first, so the sending order below can differ from the
    // numbering. MSDU i carries tag i and number seqs[i].
    for (size_t i = 0; i < count; i++) seqs.push_back(NextSeq(tid));
    auto frame = [&](size_t i) {
        Bytes f = DataHeader(tid, true, seqs[i], 0, false, config_.peer);
        Bytes m = TaggedMsdu((uint8_t)i);
        f.insert(f.end(), m.begin(), m.end());
        return f;
    };
    std::vector<size_t> order;
    switch (c) {
    case ReorderCase::OutOfOrder:
        order = {0, 2, 1};
        break;
    case ReorderCase::Duplicate:
        // The second copy has the same sequence number and content, but passes through Send again
        // and so gets a new packet number when keys are in use.
        order = {0, 1, 1, 2};
        break;
    case ReorderCase::MissingThenBar:
    case ReorderCase::Missing:
        order = {0, 2};
        break;
    }
    for (size_t i = 3; i < count; i++) order.push_back(i);
    for (size_t i : order) Send(frame(i));
    // Starts one past the last number, telling the receiver to stop waiting for the gap: with
    // numbers 10, 11 and 12, frames 10 and 12 are sent and the request names 13.
    if (c == ReorderCase::MissingThenBar) SendBar(tid, (uint16_t)((seqs.back() + 1) & 0xFFF));
    return seqs.front();
}

void ApData::SendBar(uint8_t tid, uint16_t ssn) {
    Bytes f(20, 0);
    f[0] = 0x84;   // control, BlockAckReq
    std::copy(config_.station.b.begin(), config_.station.b.end(), f.begin() + 4);
    std::copy(config_.bssid.b.begin(), config_.bssid.b.end(), f.begin() + 10);
    uint16_t control = (uint16_t)((tid << 12) | 0x0004);   // compressed bitmap
    f[16] = (uint8_t)control;
    f[17] = (uint8_t)(control >> 8);
    // The starting sequence number sits above four zero fragment bits: 13 becomes D0 00.
    f[18] = (uint8_t)(ssn << 4);
    f[19] = (uint8_t)(ssn >> 4);
    Send(f);
}

// Takes each frame the radio hears through a chain of checks: data from our station towards the
// access point, the protection function if set, decryption with the installed key, then EAPOL to
// the sink and the rest to HandleMsdu. mu_ is taken only in short stretches, because the
// protection function, the sink and the reply sent by HandleMsdu must run without it.
void ApData::HandleReceived(const RxFrame& rx) {
    if (rx.frame.size() < kHeader || ((rx.frame[0] >> 2) & 3) != 2) return;   // data frames only
    if ((rx.frame[1] & 0x03) != 0x01) return;                                  // ToDS only
    if (!std::equal(config_.station.b.begin(), config_.station.b.end(), rx.frame.begin() + 10)) return;
    // A protection the test set opens the frame before anything else.
    std::function<std::optional<Bytes>(const Bytes&)> open;
    {
        std::lock_guard<std::mutex> g(mu_);
        open = protection_.open;
    }
    std::optional<Bytes> opened;
    if (open) {
        const bool isProtected = (rx.frame[1] & kFcProtected) != 0;
        if (isProtected) opened = open(rx.frame);
        // With a protection function set, unprotected frames end here too, EAPOL included; the two
        // counters tell them from frames that would not open.
        if (!isProtected || !opened || opened->size() < kHeader) {
            std::lock_guard<std::mutex> g(mu_);
            if (isProtected) {
                counters_.undecryptable++;
            } else {
                counters_.unprotected++;
            }
            return;
        }
    }
    const Bytes& f = opened ? *opened : rx.frame;
    uint16_t fc = (uint16_t)(f[0] | (f[1] << 8));
    size_t at = kHeader + ((fc & 0x0080) ? 2 : 0);
    if (f.size() < at) return;
    Bytes clear;
    const bool wasProtected = (f[1] & kFcProtected) != 0;
    {
        std::lock_guard<std::mutex> g(mu_);
        counters_.fromStation++;
        if (wasProtected) {
            const Bytes header(f.begin(), f.begin() + (long)at);
            const Bytes body(f.begin() + (long)at, f.end());
            std::optional<Bytes> plain;
            if (tk_.size() == 16) {
                auto r = crypto::CcmpDecrypt(tk_.data(), header, body);
                // Strictly newer only: after 7, another 7 is refused and counted as a decrypt
                // failure, 8 is accepted. rxPn_ moves only after a successful decryption, so a
                // forged number cannot push it forward.
                if (r && r->pn > rxPn_) {
                    rxPn_ = r->pn;
                    plain = std::move(r->plain);
                }
            } else if (tk_.size() == 32) {
                // ToDS from the station: it sends (address 2) as SA, DA in address 3.
                const bool qos = (header[0] & 0x80) != 0;
                const uint8_t priority = qos ? (uint8_t)(header[24] & 0x0F) : 0;
                auto r = crypto::TkipDecrypt({tk_.data(), tk_.data() + 24}, &header[10], &header[16], &header[10],
                                             priority, body);
                // Counted only when the ICV is right, so a damaged frame or a wrong cipher key is
                // no MIC failure. The frame still counts under decryptFailures below.
                if (r && r->icvOk && !r->micOk) counters_.micFailures++;
                if (r && r->icvOk && r->micOk && r->tsc > rxPn_) {
                    rxPn_ = r->tsc;
                    plain = std::move(r->plain);
                }
            } else if (const uint8_t keyId = crypto::BodyKeyId(body); keyId < wep_.size() && !wep_[keyId].empty()) {
                plain = crypto::WepDecrypt(wep_[keyId], body);
            }
            if (!plain) {
                counters_.decryptFailures++;
                return;
            }
            counters_.decrypted++;
            clear = header;
            // The rebuilt frame looks as if it had never been protected, and with the same header
            // length `at` still points at its body.
            clear[1] = (uint8_t)(clear[1] & ~kFcProtected);
            clear.insert(clear.end(), plain->begin(), plain->end());
        }
    }
    const Bytes& frame = wasProtected ? clear : f;
    if (frame.size() >= at + 8 && std::equal(kSnapEapol, kSnapEapol + 8, frame.begin() + (long)at)) {
        if (!wasProtected) return;   // the access point hears it itself
        std::lock_guard<std::recursive_mutex> s(sinkMu_);
        if (sink_) {
            {
                // Released before the sink is called, so the sink can install keys, which takes
                // mu_.
                std::lock_guard<std::mutex> g(mu_);
                counters_.eapolToSink++;
            }
            MacAddress from;
            std::copy(frame.begin() + 10, frame.begin() + 16, from.b.begin());
            // The sink gets the EAPOL packet without the 8 LLC/SNAP bytes, along with the sender
            // from address 2.
            sink_(from, Bytes(frame.begin() + (long)at + 8, frame.end()));
        }
        return;
    }
    {
        std::lock_guard<std::mutex> g(mu_);
        // Before the keys nothing but EAPOL passes; after them nothing unprotected.
        if (requireKeys_ && ((tk_.empty() && wep_.empty()) || !wasProtected)) {
            counters_.droppedUnkeyed++;
            return;
        }
    }
    HandleMsdu(frame, at);
}

// Plays the peer behind the access point: answers ICMP echo requests to its address and IP, and
// only counts everything else. In a ToDS frame the destination is address 3, at offset 16.
void ApData::HandleMsdu(const Bytes& f, size_t at) {
    bool toPeer = std::equal(config_.peer.b.begin(), config_.peer.b.end(), f.begin() + 16);
    // LLC/SNAP IPv4, an IPv4 header of 20 bytes, ICMP echo request to the peer.
    bool echo = toPeer && f.size() >= at + 8 + 28 && std::equal(kSnapIpv4, kSnapIpv4 + 8, f.begin() + (long)at) &&
                f[at + 8] == 0x45 && f[at + 8 + 9] == 1 &&
                std::equal(config_.peerIp.begin(), config_.peerIp.end(), f.begin() + (long)(at + 8 + 16)) &&
                f[at + 8 + 20] == 8;
    if (!echo) {
        const bool reply = toPeer && f.size() >= at + 8 + 28 &&
                           std::equal(kSnapIpv4, kSnapIpv4 + 8, f.begin() + (long)at) && f[at + 8] == 0x45 &&
                           f[at + 8 + 9] == 1 &&
                           std::equal(config_.peerIp.begin(), config_.peerIp.end(), f.begin() + (long)(at + 8 + 16)) &&
                           f[at + 8 + 20] == 0;
        std::lock_guard<std::mutex> g(mu_);
        if (reply) {
            counters_.echoRepliesToPeer++;
            return;
        }
        counters_.notForPeer++;
        return;
    }
    const uint8_t* ip = f.data() + at + 8;
    // The smaller of the length the IP header claims and the bytes present, so trailing padding is
    // not echoed and a too large claim cannot read past the frame. Below 28 there is no full ICMP
    // header, and the request is dropped uncounted.
    size_t ipLength = std::min<size_t>((size_t)((ip[2] << 8) | ip[3]), f.size() - at - 8);
    if (ipLength < 28) return;
    std::array<uint8_t, 4> from{{ip[12], ip[13], ip[14], ip[15]}};
    uint16_t id = (uint16_t)((ip[24] << 8) | ip[25]);
    uint16_t seq = (uint16_t)((ip[26] << 8) | ip[27]);
    Bytes data(ip + 28, ip + ipLength);
    {
        std::lock_guard<std::mutex> g(mu_);
        counters_.echoRequests++;
    }
    Bytes reply(kSnapIpv4, kSnapIpv4 + 8);
    // The addresses swap roles while id, sequence and data return unchanged, which is how the
    // sender matches the reply.
    Bytes packet = IcmpPacket(config_.peerIp, from, 0, id, seq, data);
    reply.insert(reply.end(), packet.begin(), packet.end());
    SendMsdu(reply, 0);
    std::lock_guard<std::mutex> g(mu_);
    counters_.echoReplies++;
}

}  // namespace sim::air
