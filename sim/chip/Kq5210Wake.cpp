// The firmware's wake-on-WLAN (see Kq5210Wake.h).
#include "sim/chip/Kq5210Wake.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "os/kernel.h"
#include "os/trace.h"
#include "sim/crypto/WpaKeys.h"
#include "sim/wpa/WpaHandshake.h"

namespace sim {
namespace {

constexpr ULONG kTraceFlag = 0x40000000u;
// Apply reads at fixed offsets without checking a length. Its furthest read is a bitmap pattern,
// which starts at byte 48 and runs to 128 bytes: 48 + 128 = 176.
constexpr size_t kRequestSize = 176;
constexpr size_t kCmdHeader = 64;
// The firmware's sync register and its value while the ROM waits for a download.
constexpr uint32_t kFwSyncAddress = 0x81021140;
constexpr uint32_t kFwSyncRomWaiting = 0x2;

void Trace(const char* format, ...) KQ_PRINTF_FMT(1, 2);
void Trace(const char* format, ...) {
    va_list args;
    va_start(args, format);
    KqTraceMessageV(kTraceFlag, TRACE_LEVEL_INFORMATION, "kq5210-wake", format, args);
    va_end(args);
}

// The top byte is widened before the shift, since as an int it could be shifted into the sign bit.
uint32_t Get32(const uint8_t* p) { return (uint32_t)p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24); }
uint16_t Be16(const uint8_t* p) { return (uint16_t)((p[0] << 8) | p[1]); }

// The LLC/SNAP header that precedes the EtherType in an 802.11 data frame. ViewOf strips it and
// ToDs puts it back.
const uint8_t kLlc[6] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};

// A data frame from the access point seen as the Ethernet frame the host
// would get: destination, source, EtherType, payload.
struct DataView {
    air::MacAddress da, sa, bssid;
    std::vector<uint8_t> ether;
};

// The receive descriptor's decryption errors (DW2: ICV, TKIP MIC, no key).
constexpr uint32_t kDw2DecryptErrors = (3u << 18) | (1u << 20) | (1u << 21);

// A protected frame counts only as the cipher engine opened it.
bool ViewOf(const air::Bytes& f, const RxMeta& meta, DataView* v) {
    // Type 2 is data, and the low bits of the second byte must read From DS without To DS. In that
    // form Address 1 is the destination, Address 2 the BSSID and Address 3 the source, as copied
    // below.
    if (f.size() < 24 || ((f[0] >> 2) & 3) != 2 || (f[1] & 3) != 2) return false;
    if ((f[1] & 0x40) != 0 && (meta.secMode == 0 || (meta.dw2 & kDw2DecryptErrors) != 0)) return false;
    // The QoS subtypes carry two more header bytes. The eight bytes asked for next are the LLC
    // header and the EtherType.
    size_t hdr = (f[0] & 0x80) ? 26 : 24;
    if (f.size() < hdr + 8 || std::memcmp(&f[hdr], kLlc, 6) != 0) return false;
    std::copy(f.begin() + 4, f.begin() + 10, v->da.b.begin());
    std::copy(f.begin() + 10, f.begin() + 16, v->bssid.b.begin());
    std::copy(f.begin() + 16, f.begin() + 22, v->sa.b.begin());
    v->ether.assign(v->da.b.begin(), v->da.b.end());
    v->ether.insert(v->ether.end(), v->sa.b.begin(), v->sa.b.end());
    // Skipping the six LLC bytes leaves the EtherType right after the two addresses, so the
    // offsets are those of Ethernet: type at 12, payload at 14.
    v->ether.insert(v->ether.end(), f.begin() + (long)hdr + 6, f.end());
    return true;
}

// A data frame to the access point from `own`, for `da`, carrying `type` and `payload`.
air::Bytes ToDs(const air::MacAddress& bssid, const air::MacAddress& own, const air::MacAddress& da, uint16_t type,
                const std::vector<uint8_t>& payload) {
    // A plain data frame with To DS set: Address 1 is the BSSID, Address 2 this station, Address 3
    // the final destination. SendToAp relies on the BSSID at offset 4 to find the key.
    air::Bytes f = {0x08, 0x01, 0, 0};
    f.insert(f.end(), bssid.b.begin(), bssid.b.end());
    f.insert(f.end(), own.b.begin(), own.b.end());
    f.insert(f.end(), da.b.begin(), da.b.end());
    f.push_back(0);
    f.push_back(0);
    f.insert(f.end(), kLlc, kLlc + 6);
    f.push_back((uint8_t)(type >> 8));
    f.push_back((uint8_t)type);
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// Sums the IPv6 pseudo-header (both addresses, length, next header 58) and the message, whose own
// checksum bytes must still be zero. An odd last byte counts as the high half of a word. Carries
// are folded until none is left, since one fold can make another: 0x2FFFE gives 0x10000, then 1,
// and the result is 0xFFFE.
uint16_t Icmpv6Checksum(const uint8_t* src, const uint8_t* dst, const std::vector<uint8_t>& icmp) {
    uint32_t sum = 0;
    auto add = [&](const uint8_t* p, size_t n) {
        for (size_t i = 0; i + 1 < n; i += 2) sum += (uint32_t)((p[i] << 8) | p[i + 1]);
        if (n & 1) sum += (uint32_t)(p[n - 1] << 8);
    };
    add(src, 16);
    add(dst, 16);
    sum += (uint32_t)icmp.size();
    sum += 58;
    add(icmp.data(), icmp.size());
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return (uint16_t)~sum;
}

bool IsMagic(const std::vector<uint8_t>& e, const air::MacAddress& own) {
    // Six bytes of 0xFF and sixteen copies of the address make 102 bytes, which may start anywhere
    // in the frame. A failed start moves on by one byte, so a run of more than six 0xFF is still
    // found at its last six.
    for (size_t i = 0; i + 102 <= e.size(); i++) {
        if (!std::all_of(e.begin() + (long)i, e.begin() + (long)i + 6, [](uint8_t b) { return b == 0xFF; })) continue;
        bool all = true;
        for (int k = 0; k < 16 && all; k++) all = std::equal(own.b.begin(), own.b.end(), e.begin() + (long)(i + 6 + 6 * k));
        if (all) return true;
    }
    return false;
}

bool Zero(const uint8_t* p, size_t n) { return std::all_of(p, p + n, [](uint8_t b) { return b == 0; }); }

// A TCP SYN (SYN without ACK) of the Ethernet frame `e` that the entry
// matches (an address or port of 0 matches any); `v6` the IPv6 entry.
bool SynMatches(const Kq5210Wake::State::Syn& syn, const std::vector<uint8_t>& e, bool v6) {
    const size_t n = v6 ? 16 : 4;
    const uint8_t *src, *dst, *tcp;
    if (!v6) {
        if (e.size() < 14 + 20 || Be16(&e[12]) != 0x0800 || (e[14] >> 4) != 4 || e[14 + 9] != 6) return false;
        // The header length is counted in 32-bit words: 0x45 gives 5 * 4 = 20, so TCP starts at
        // byte 34. With options it starts later, hence the second size check.
        size_t ihl = (size_t)(e[14] & 0xF) * 4;
        if (ihl < 20 || e.size() < 14 + ihl + 20) return false;
        src = &e[14 + 12];
        dst = &e[14 + 16];
        tcp = &e[14 + ihl];
    } else {
        // TCP has to be the next header itself; a packet with extension headers in between does
        // not match.
        if (e.size() < 14 + 40 + 20 || Be16(&e[12]) != 0x86DD || e[14 + 6] != 6) return false;
        src = &e[14 + 8];
        dst = &e[14 + 24];
        tcp = &e[14 + 40];
    }
    // The mask takes SYN (0x02) and ACK (0x10) together, so the 0x12 of a SYN-ACK is turned away.
    if ((tcp[13] & 0x12) != 0x02) return false;
    auto addr = [n](const std::array<uint8_t, 16>& want, const uint8_t* got) {
        return Zero(want.data(), n) || std::equal(want.begin(), want.begin() + (long)n, got);
    };
    auto port = [](uint16_t want, const uint8_t* got) { return want == 0 || want == Be16(got); };
    return addr(syn.source, src) && addr(syn.destination, dst) && port(syn.sourcePort, tcp) &&
           port(syn.destinationPort, tcp + 2);
}

// The SSID element of a beacon or probe response (nothing for other frames).
std::optional<std::vector<uint8_t>> BeaconSsid(const air::Bytes& f) {
    if (f.size() < 24 || ((f[0] >> 2) & 3) != 0) return std::nullopt;
    const uint8_t sub = f[0] >> 4;
    if (sub != air::subtype::kBeacon && sub != air::subtype::kProbeResponse) return std::nullopt;
    auto m = air::ParseMgmt(std::span<const uint8_t>(f.data(), f.size()));
    if (!m) return std::nullopt;
    // Element 0 is the SSID. An empty one comes back as an empty vector, not as nullopt, and is
    // then compared with the list like any other name.
    const air::ElementView* e = m->walk.Find(0);
    if (e == nullptr) return std::nullopt;
    return std::vector<uint8_t>(e->data.begin(), e->data.end());
}

// A key command (CMD_ID_ADD_REMOVE_KEY, runtime header) adding `key`.
std::vector<uint8_t> AddKeyCommand(const Kq5210Cipher::Key& key) {
    std::vector<uint8_t> b(64 + 64, 0);
    b[0] = (uint8_t)b.size();
    b[1] = (uint8_t)(b.size() >> 8);
    b[0x23] = 0x80;
    b[0x24] = Kq5210Cipher::kCmdAddRemoveKey;
    uint8_t* p = b.data() + 64;
    p[0] = 1;
    p[1] = p[2] = key.pairwise ? 1 : 0;
    std::copy(key.address.begin(), key.address.end(), p + 4);
    p[10] = key.bssIndex;
    p[11] = key.cipher;
    p[12] = key.keyIndex;
    p[13] = (uint8_t)key.key.size();
    p[14] = key.wlanIndex;
    // At most 32 key bytes are copied, which end at payload byte 48 of 64.
    std::copy(key.key.begin(), key.key.begin() + (long)std::min<size_t>(key.key.size(), 32), p + 16);
    return b;
}

bool Matches(const Kq5210Wake::Pattern& p, const std::vector<uint8_t>& e) {
    bool any = false;
    for (size_t i = 0; i < p.pattern.size(); i++) {
        // Bit i % 8 of mask byte i / 8 selects byte i, lowest bit first: byte 12 is bit 4 of mask
        // byte 1. Bytes not selected, or past the end of the mask, are not compared.
        if (i / 8 >= p.mask.size() || ((p.mask[i / 8] >> (i % 8)) & 1) == 0) continue;
        if (i >= e.size() || e[i] != p.pattern[i]) return false;
        any = true;
    }
    // A pattern whose mask selects nothing matches no frame; otherwise it would wake the host on
    // every one.
    return any;
}

}  // namespace

Kq5210Wake::Kq5210Wake() = default;

// The command hook holds the gate's lock while OnCommand runs, so taking it here waits for a
// command in progress, and later ones find no object. The timed events capture `this` and are
// cancelled after that.
Kq5210Wake::~Kq5210Wake() {
    {
        std::lock_guard<std::mutex> g(gate_->mu);
        gate_->wake = nullptr;
    }
    events_.Cancel(this);
}

void Kq5210Wake::Attach(Kq5210& chip, Kq5210Scan& scan, Kq5210Cipher* cipher) {
    {
        std::lock_guard<std::mutex> g(mu_);
        chip_ = &chip;
        scan_ = &scan;
        cipher_ = cipher;
    }
    {
        std::lock_guard<std::mutex> g(gate_->mu);
        gate_->wake = this;
    }
    // The hook keeps the gate alive, not this object, so the chip may call it after the object is
    // gone. The pointers above are set before the gate opens, because OnCommand uses them.
    std::shared_ptr<Gate> gate = gate_;
    chip.AddCommandHook([gate](Kq5210&, const Kq5210::TxRecord& rec) {
        std::lock_guard<std::mutex> g(gate->mu);
        if (gate->wake != nullptr) gate->wake->OnCommand(rec);
    });
}

Kq5210Scan::FrameWrapper Kq5210Wake::ReceiveWrapper(Kq5210Scan::FrameWrapper next) {
    std::shared_ptr<Gate> gate = gate_;
    return [gate, next](const air::RxFrame& rx, const RxMeta& meta) {
        Kq5210Wake* w;
        {
            std::lock_guard<std::mutex> g(gate->mu);
            w = gate->wake;
        }
        // Before Attach and after destruction the frame passes as if there were no wake logic: to
        // `next`, or to the plain builder when `next` is empty.
        if (w == nullptr) return next ? next(rx, meta) : Kq5210::BuildRxFrame(rx.frame, meta);
        return w->OnFrame(rx, meta, next);
    };
}

Kq5210Wake::State Kq5210Wake::GetState() {
    std::lock_guard<std::mutex> g(mu_);
    return state_;
}

std::vector<std::vector<uint8_t>> Kq5210Wake::Requests() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
}

// Clears the request history alone; the state the requests set up and the counters stay.
void Kq5210Wake::ForgetHistory() {
    std::lock_guard<std::mutex> g(mu_);
    requests_.clear();
}

Kq5210Wake::Counters Kq5210Wake::GetCounters() {
    std::lock_guard<std::mutex> g(mu_);
    return counters_;
}

void Kq5210Wake::SetWakeSignal(std::function<void()> signal) {
    std::lock_guard<std::mutex> g(mu_);
    signal_ = std::move(signal);
}

// Filters, keys, schedule and the sleep flag go back to their defaults, while counters, request
// history and the wake signal stay. OnFrame then drops each frame until a runtime command arrives.
void Kq5210Wake::FirmwareLost() {
    Kq5210* chip;
    {
        std::lock_guard<std::mutex> g(mu_);
        state_ = State{};
        nloGeneration_++;   // the pending scan visits end
        nloCycle_ = 0;
        firmwareLost_ = true;
        chip = chip_;
    }
    Trace("power lost: the firmware and its wake state are gone");
    if (chip != nullptr) chip->SetChipRegister(kFwSyncAddress, kFwSyncRomWaiting);
}

void Kq5210Wake::OnCommand(const Kq5210::TxRecord& rec) {
    RuntimeCommand cmd;
    if (!ParseRuntimeCommand(rec, &cmd)) return;
    {
        std::lock_guard<std::mutex> g(mu_);
        // A command that parses as a runtime command shows the firmware is running again, so
        // frames are handled once more.
        firmwareLost_ = false;
    }
    if (cmd.id == kCmdSchedReq) {
        OnSchedule(cmd.payload, cmd.size);
        return;
    }
    if (cmd.id == kCmdHifCtrl && cmd.size >= 3) {
        const bool suspend = cmd.payload[2] != 0;
        {
            std::lock_guard<std::mutex> g(mu_);
            // Set before the event goes out, so a frame that arrives after the host has seen the
            // answer already meets the new state.
            state_.hostAsleep = suspend;
        }
        // The firmware answers with the host-interface event: byte 3 set
        // once it has suspended the interface, clear once it has resumed it.
        std::vector<uint8_t> event(8, 0);
        event[3] = suspend ? 1 : 0;
        chip_->InjectRx(1, Kq5210::BuildEvent(kEventHifCtrl, 0, event));
        return;
    }
    if (cmd.id == kCmdSchedEnable) {
        if (cmd.size < 1) {
            Trace("scheduled scan enable without its byte ignored");
            return;
        }
        // The byte's sense is inverted: 0 starts the schedule, any other value stops it.
        OnScheduleEnable(cmd.payload[0] == 0);
        return;
    }
    // The extended id sits at byte 0x29 of the command header, outside cmd.payload, so it is read
    // from the raw record once that is known to hold 64 bytes.
    if (cmd.id != kExtCmd || rec.bytes.size() < kCmdHeader || rec.bytes[0x29] != kExtPacketFilter) return;
    if (cmd.size < kRequestSize) {
        Trace("packet filter of %zu bytes ignored", cmd.size);
        return;
    }
    std::lock_guard<std::mutex> g(mu_);
    // Kept before it is applied, so Requests() also shows kinds that Apply does not know. One lock
    // covers both steps, and history and state stay in line.
    requests_.emplace_back(cmd.payload, cmd.payload + kRequestSize);
    Apply(cmd.payload);
}

// The caller holds mu_ and guarantees kRequestSize bytes. Word 0 picks the kind and the rest is
// read by kind: the word at 8 is the add flag for kinds 1, 2 and 6, the mode for kind 5, and the
// start of the KCK for kind 3.
void Kq5210Wake::Apply(const uint8_t* r) {
    const uint32_t kind = Get32(r);
    const bool add = Get32(r + 8) != 0;
    switch (kind) {
    case 0:
        state_.magic = Get32(r + 4) != 0;
        Trace("magic packet %s", state_.magic ? "on" : "off");
        break;
    case 1: {
        uint32_t slot = Get32(r + 4);
        if (!add) {
            state_.patterns.erase(slot);
            break;
        }
        Pattern p;
        p.slot = slot;
        p.trigger = Get32(r + 16);
        // 128 is also what the mask can select: 16 bytes of 8 bits.
        uint32_t size = std::min<uint32_t>(Get32(r + 28), 128);
        p.mask.assign(r + 32, r + 48);
        p.pattern.assign(r + 48, r + 48 + size);
        state_.patterns[slot] = p;
        Trace("bitmap pattern in slot %u, %u bytes, trigger %u", slot, size, p.trigger);
        break;
    }
    case 2:
        // Word 4 chooses between the IPv4 address for ARP (0) and the IPv6 target for neighbour
        // solicitation. There is one of each, so a second add replaces the first.
        if (Get32(r + 4) == 0) {
            if (add) {
                std::array<uint8_t, 4> a{};
                std::memcpy(a.data(), r + 32, 4);
                state_.arpAddress = a;
            } else {
                state_.arpAddress.reset();
            }
        } else {
            if (add) {
                std::array<uint8_t, 16> a{};
                std::memcpy(a.data(), r + 32, 16);
                state_.nsTarget = a;
            } else {
                state_.nsTarget.reset();
            }
        }
        break;
    case 3:
        state_.rekey = true;
        std::memcpy(state_.kck.data(), r + 8, 16);
        std::memcpy(state_.kek.data(), r + 24, 16);
        state_.replayCounter = 0;
        // The counter comes most significant byte first, unlike the other numbers here: a tail of
        // 01 02 is 258. OnEapol accepts only a group message with a higher one.
        for (int i = 0; i < 8; i++) state_.replayCounter = (state_.replayCounter << 8) | r[72 + i];
        break;
    case 5:
        // The main switch for the filters: while it is off, OnFrame does not look at magic,
        // pattern, SYN or offload settings.
        state_.wakeMode = Get32(r + 8) != 0;
        state_.wakeModeBss = Get32(r + 8);
        Trace("wake mode %s", state_.wakeMode ? "on" : "off");
        break;
    case 6: {
        const bool v6 = Get32(r + 4) != 0;
        (v6 ? state_.synIpv6 : state_.synIpv4) = add;
        State::Syn& syn = v6 ? state_.syn6 : state_.syn4;
        // Cleared first, so no address or port of an earlier entry survives. An all-zero entry
        // matches any SYN, which is why OnFrame tests synIpv4 or synIpv6 before it compares.
        syn = State::Syn{};
        if (add) {
            std::memcpy(syn.source.data(), r + 32, v6 ? 16 : 4);
            std::memcpy(syn.destination.data(), r + 48, v6 ? 16 : 4);
            syn.sourcePort = (uint16_t)Get32(r + 24);
            syn.destinationPort = (uint16_t)Get32(r + 28);
        }
        Trace("IPv%d TCP SYN wake %s", v6 ? 6 : 4, add ? "on" : "off");
        break;
    }
    default:
        Trace("packet filter kind %u unknown", kind);
        break;
    }
}

// Call it without mu_ held. The signal is copied and called after the lock is released, so it may
// itself ask for GetState or GetCounters.
void Kq5210Wake::Wake() {
    std::function<void()> signal;
    {
        std::lock_guard<std::mutex> g(mu_);
        counters_.wakeSignals++;
        signal = signal_;
    }
    Trace("waking the host");
    if (signal) signal();
}

// ---- the scheduled network-list scan ----

void Kq5210Wake::OnSchedule(const uint8_t* p, size_t n) {
    if (n < kSchedReqSize) {
        Trace("scheduled scan request of %zu bytes ignored", n);
        return;
    }
    State::Nlo nlo;
    nlo.configured = true;
    nlo.token = p[1];
    const size_t count = std::min<size_t>(p[3], 15);
    for (size_t i = 0; i < count; i++) {
        // Records are 120 bytes from byte 372, the third at 612, each a 32-byte name field
        // followed by its length. With the cap of 15 they end at byte 2172, and a length above 32
        // is cut to the field.
        const uint8_t* rec = p + 372 + 120 * i;
        const size_t length = std::min<size_t>(rec[32], 32);
        nlo.ssids.emplace_back(rec, rec + length);
    }
    // The cap is the room between bytes 2292 and 2504: 212 bytes at two per channel make 106.
    const size_t channels = std::min<size_t>(p[2289], (2504 - 2292) / 2);
    for (size_t i = 0; i < channels; i++) {
        const uint8_t band = p[2292 + 2 * i], number = p[2293 + 2 * i];
        air::Channel c = band == 1 ? air::Channel::Ghz24(number) : air::Channel::Ghz5(number);
        // Numbers that give no valid channel are left out. If none remains, NloVisit takes the
        // domain's channels instead.
        if (c.IsValid()) nlo.channels.push_back(c);
    }
    nlo.fastIterations = p[2505];
    nlo.fastPeriodS = (uint16_t)(p[2508] | (p[2509] << 8));
    nlo.slowPeriodS = (uint16_t)(p[2510] | (p[2511] << 8));
    std::lock_guard<std::mutex> g(mu_);
    // A new request replaces the lists and periods but neither starts nor stops the schedule. A
    // scan under way takes up the new lists at its next visit, since each visit copies them
    // afresh.
    nlo.running = state_.nlo.running;
    nlo.scans = state_.nlo.scans;
    state_.nlo = nlo;
    Trace("scheduled scan: %zu networks, %zu channels, %u fast scans %u s apart, then every %u s", count,
          nlo.channels.size(), nlo.fastIterations, nlo.fastPeriodS, nlo.slowPeriodS);
}

void Kq5210Wake::OnScheduleEnable(bool start) {
    std::lock_guard<std::mutex> g(mu_);
    // Start and stop both take a new number. A visit in the middle of a scan compares its own with
    // this one and, when they differ, tunes back and ends.
    const uint64_t generation = ++nloGeneration_;
    nloCycle_ = 0;
    if (!start || !state_.nlo.configured || state_.nlo.ssids.empty()) {
        if (start) Trace("scheduled scan start without a network list ignored");
        state_.nlo.running = false;
        return;
    }
    state_.nlo.running = true;
    Trace("scheduled scan started");
    events_.At((int64_t)KeQueryInterruptTime(), this, [this, generation] {
        // The channel the radio is on as the scan begins is handed from visit to visit, so the
        // last one can restore it.
        air::Channel back = scan_->Radio()->Tuned();
        NloVisit(generation, 0, back);
    });
}

void Kq5210Wake::NloScheduleNextLocked(uint64_t generation) {
    // Scans at once, then fast periods for the fast iterations, then slow ones.
    const uint16_t period = nloCycle_ < std::max<size_t>(state_.nlo.fastIterations, 1)
                                ? state_.nlo.fastPeriodS
                                : state_.nlo.slowPeriodS;
    // The period runs from the start of the last scan, and 0 counts as 1 s. nloCycle_ already
    // includes that scan: with 2 fast iterations, 10 s fast and 300 s slow, scans start at 0, 10
    // and 310 s. The caller holds mu_, and `scans` must not be empty.
    const int64_t due = state_.nlo.scans.back() + (int64_t)std::max<uint16_t>(period, 1) * 10'000'000;
    events_.At(due, this, [this, generation] {
        air::Channel back = scan_->Radio()->Tuned();
        NloVisit(generation, 0, back);
    });
}

// One call covers one channel: it tunes, probes and schedules the call for the next index after
// the dwell. Index 0 records the scan's start, and the index past the last channel tunes back and
// plans the next scan.
void Kq5210Wake::NloVisit(uint64_t generation, size_t index, air::Channel back) {
    std::vector<std::vector<uint8_t>> ssids;
    std::vector<air::Channel> channels;
    bool scanBack = false;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (generation != nloGeneration_ || !state_.nlo.running) {
            if (index > 0) scanBack = true;
        } else if (index == 0) {
            state_.nlo.scans.push_back((int64_t)KeQueryInterruptTime());
            nloCycle_++;
        }
        if (!scanBack) {
            ssids = state_.nlo.ssids;
            channels = state_.nlo.channels;
        }
    }
    if (scanBack) {
        scan_->SetHomeChannel(back);   // stopped or matched in the middle of a scan
        return;
    }
    if (ssids.empty()) return;
    if (channels.empty()) channels = scan_->DomainChannels();
    if (index >= channels.size()) {
        scan_->SetHomeChannel(back);
        std::lock_guard<std::mutex> g(mu_);
        // The lock was released meanwhile, so the schedule may have been stopped or restarted;
        // only the current generation may plan another scan.
        if (generation == nloGeneration_ && state_.nlo.running) NloScheduleNextLocked(generation);
        return;
    }
    scan_->SetHomeChannel(channels[index]);
    const air::MacAddress own = scan_->OwnAddress();
    // Each network is asked for by name on each channel. Answers come in during the dwell and are
    // matched in OnFrame, not here.
    for (const auto& ssid : ssids) {
        air::ProbeRequestParams probe;
        probe.sa = own;
        probe.ssid = ssid;
        probe.dsChannel = channels[index].number;
        (void)scan_->Radio()->Transmit(air::BuildProbeRequest(probe));
    }
    events_.At((int64_t)KeQueryInterruptTime() + kNloDwell100ns, this,
               [this, generation, index, back] { NloVisit(generation, index + 1, back); });
}

// ---- frames while the host sleeps ----

bool Kq5210Wake::SendToAp(air::Bytes frame, bool protectedLink) {
    if (protectedLink) {
        if (cipher_ == nullptr) return false;
        std::optional<uint8_t> wlan;
        for (const auto& k : cipher_->Keys()) {
            // Bytes 4 to 9 are Address 1, the access point in a frame from ToDs, so this finds the
            // key shared with it.
            if (k.pairwise && std::equal(k.address.begin(), k.address.end(), frame.begin() + 4)) wlan = k.wlanIndex;
        }
        frame[1] |= 0x40;
        if (!wlan || !cipher_->EncryptDataFrame(frame, *wlan)) {
            Trace("no pairwise key for the answer: not sent");
            return false;
        }
    }
    return scan_->Radio()->Transmit(frame);
}

// True means that the frame was dealt with here, as a renewal or a refusal. False leaves it to
// OnFrame, which passes it up and wakes the host if wakeFlags is set and drops it if not.
bool Kq5210Wake::OnEapol(const std::vector<uint8_t>& eapol, const air::MacAddress& ap, const air::MacAddress& bssid,
                         uint32_t* wakeFlags) {
    *wakeFlags = 0;
    // An EAP request/identity (EAPOL type 0, EAP code 1, type 1).
    if (eapol.size() >= 9 && eapol[1] == 0 && eapol[4] == 1 && eapol[8] == 1) {
        *wakeFlags = kDw3EapolIdentity;
        return false;
    }
    if (eapol.size() < 4 || eapol[1] != 3) return false;
    // The header's length field covers what follows its four bytes. Anything after that is cut
    // off, because the MIC is computed over the EAPOL frame alone.
    const size_t length = 4 + (size_t)Be16(&eapol[2]);
    if (length > eapol.size()) return false;
    const wpa::Bytes frame(eapol.begin(), eapol.begin() + (long)length);
    std::optional<wpa::EapolKey> key = wpa::ParseEapolKey(frame);
    // The Ack bit marks a message that expects an answer, as those of the access point do.
    if (!key || (key->keyInfo & wpa::kKeyInfoAck) == 0) return false;
    if (key->keyInfo & wpa::kKeyInfoPairwise) {
        // Message 1 of a new 4-way handshake: the host's to answer.
        if ((key->keyInfo & wpa::kKeyInfoMic) == 0) *wakeFlags = kDw3FourWay;
        return false;
    }
    State s;
    {
        std::lock_guard<std::mutex> g(mu_);
        // A copy, so that the key work below runs without the lock.
        s = state_;
    }
    if (!s.rekey) return false;
    // Group-key message 1 under the offloaded keys.
    const char* why = nullptr;
    wpa::Bytes kck(s.kck.begin(), s.kck.end()), kek(s.kek.begin(), s.kek.end());
    std::vector<uint8_t> gtk;
    uint8_t index = 0;
    // `why` stays null as long as the message is acceptable. Each later step runs only then, so
    // the first reason found is the one reported.
    if ((key->keyInfo & wpa::kKeyInfoVersionMask) != 2 || (key->keyInfo & wpa::kKeyInfoMic) == 0 ||
        (key->keyInfo & wpa::kKeyInfoEncrypted) == 0) {
        why = "not a version-2 group message with MIC and encrypted key data";
    } else if (key->replayCounter <= s.replayCounter) {
        // An equal counter is refused as well: after 5, the next accepted is 6 or more.
        why = "replay counter not above the last";
    } else {
        wpa::Bytes zeroed = frame;
        // The MIC is computed with its own field zeroed. The field follows the 4-byte EAPOL header
        // and 77 bytes of the key descriptor, so it takes bytes 81 to 96.
        std::fill(zeroed.begin() + 81, zeroed.begin() + 97, 0);
        if (crypto::EapolMicSha1(kck, zeroed) != key->mic) why = "MIC does not verify under the KCK";
    }
    if (why == nullptr) {
        std::optional<wpa::Bytes> plain = crypto::AesKeyUnwrap(kek, key->keyData);
        if (!plain) why = "key data does not unwrap under the KEK";
        // The unwrapped data is a chain of elements: id, length, body. The group key is in the
        // 0xDD element with OUI 00-0F-AC and type 1, after a byte whose low two bits are the key
        // index and a reserved byte. A length of 22 thus holds a 16-byte key.
        for (size_t at = 0; plain && why == nullptr && at + 2 <= plain->size();) {
            const uint8_t id = (*plain)[at], len = (*plain)[at + 1];
            if (id == 0xDD && len >= 6 && at + 2 + len <= plain->size() && (*plain)[at + 2] == 0x00 &&
                (*plain)[at + 3] == 0x0F && (*plain)[at + 4] == 0xAC && (*plain)[at + 5] == 0x01) {
                index = (*plain)[at + 6] & 3;
                gtk.assign(plain->begin() + (long)at + 8, plain->begin() + (long)at + 2 + len);
                break;
            }
            if (id == 0xDD && len == 0) break;   // padding
            at += 2 + (size_t)len;
        }
        // Index 0 counts as no group key, the same as an empty one.
        if (why == nullptr && (gtk.empty() || index == 0)) why = "no group key in the key data";
    }
    // The chip's group key to replace: the one in force (its WLAN index, BSS, cipher).
    std::optional<Kq5210Cipher::Key> group;
    if (why == nullptr && cipher_ != nullptr) {
        for (const auto& k : cipher_->Keys())
            if (!k.pairwise) group = k;
    }
    if (why == nullptr && !group) why = "no group key installed to renew";
    // The renewed key keeps the cipher of the old one, so its length has to be the same.
    if (why == nullptr && group->key.size() != gtk.size()) why = "group key of another length";
    if (why != nullptr) {
        Trace("group-key message 1 refused: %s", why);
        {
            std::lock_guard<std::mutex> g(mu_);
            counters_.rekeysRefused++;
        }
        // The error event is queued before the wake signal, so it is there when the host comes up.
        // The key message itself is not passed on.
        chip_->InjectRx(1, Kq5210::BuildEvent(kEventGtkError, 0, std::vector<uint8_t>(8, 0)));
        Wake();
        return true;
    }
    // The copy keeps WLAN index, BSS and cipher; only the key index and the key bytes change.
    Kq5210Cipher::Key renewed = *group;
    renewed.keyIndex = index;
    renewed.key = gtk;
    (void)cipher_->OnCommand(*chip_, AddKeyCommand(renewed));
    wpa::EapolKey m2;
    m2.descriptor = key->descriptor;
    m2.keyInfo = 2 | wpa::kKeyInfoMic | wpa::kKeyInfoSecure;
    m2.replayCounter = key->replayCounter;
    // Built twice: the MIC is computed over the message with its MIC field not yet filled in, then
    // the message is built again with the result.
    wpa::Bytes answer = wpa::BuildEapolKey(m2);
    m2.mic = crypto::EapolMicSha1(kck, answer);
    answer = wpa::BuildEapolKey(m2);
    const bool sent = SendToAp(ToDs(bssid, scan_->OwnAddress(), ap, 0x888E, answer), true);
    {
        std::lock_guard<std::mutex> g(mu_);
        // Raised whether or not message 2 was sent, as the new key is installed by now. A repeat
        // of this message is then refused.
        state_.replayCounter = key->replayCounter;
        state_.gtk = gtk;
        state_.gtkIndex = index;
        counters_.rekeys++;
    }
    Trace("group key renewed while asleep: key index %u, replay counter %llu, message 2 %s", index,
          (unsigned long long)key->replayCounter, sent ? "sent" : "not sent");
    return true;
}

// Decides for each received frame whether it goes up to the host, is answered here or is dropped;
// the last two return an empty buffer. The order is lost firmware, network-list match, wake mode
// off, end of the link, ARP and neighbour offloads, then the wake filters.
std::vector<uint8_t> Kq5210Wake::OnFrame(const air::RxFrame& rx, const RxMeta& meta,
                                         const Kq5210Scan::FrameWrapper& next) {
    auto up = [&](const RxMeta& m) { return next ? next(rx, m) : Kq5210::BuildRxFrame(rx.frame, m); };
    State s;
    Kq5210* chip;
    Kq5210Scan* scan;
    bool nloMatch = false, asleep = false;
    const air::Bytes& f = rx.frame;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (firmwareLost_) {
            counters_.dropped++;
            return {};
        }
        if (state_.nlo.running) {
            // The scheduled scan owns the radio: a listed network is the
            // match, everything else stays here.
            std::optional<std::vector<uint8_t>> ssid = BeaconSsid(f);
            const bool listed = ssid && std::find(state_.nlo.ssids.begin(), state_.nlo.ssids.end(), *ssid) !=
                                            state_.nlo.ssids.end();
            // With the host awake, an unlisted frame goes on to the wake-mode test below instead
            // of being dropped.
            if (!listed && state_.hostAsleep) {
                counters_.dropped++;
                return {};
            }
            if (listed) {
                // Stopped under the same lock that found the match, so the next beacon of that
                // network is not marked again. The new generation makes a scan in progress tune
                // back.
                state_.nlo.running = false;
                nloGeneration_++;
                counters_.nloMatches++;
                asleep = state_.hostAsleep;
                nloMatch = true;
            } else if (!state_.wakeMode) {
                return up(meta);
            } else {
                s = state_;
            }
        } else if (!state_.wakeMode) {
            return up(meta);
        } else {
            s = state_;
        }
        chip = chip_;
        scan = scan_;
    }
    if (nloMatch) {
        // The schedule stopped above; the frame goes up marked.
        Trace("network-list match: %zu-byte frame%s", f.size(), asleep ? ", waking the host" : "");
        RxMeta m = meta;
        m.dw3 |= kDw3Nlo;
        std::vector<uint8_t> buffer = up(m);
        if (asleep) Wake();
        return buffer;
    }
    const air::MacAddress own = scan->OwnAddress();
    // The access point ends the link while the host sleeps: the firmware's wake event.
    if (f.size() >= 24 && ((f[0] >> 2) & 3) == 0 && ((f[0] >> 4) == 12 || (f[0] >> 4) == 10) &&
        std::equal(own.b.begin(), own.b.end(), f.begin() + 4)) {
        // Subtype 12 is deauthentication and 10 disassociation. Only one addressed to this station
        // counts; one sent to the broadcast address ends up dropped by ViewOf below, being no data
        // frame.
        Trace("deauthentication while asleep");
        chip->InjectRx(1, Kq5210::BuildEvent(kEventDeauth, 0, std::vector<uint8_t>(8, 0)));
        Wake();
        return {};
    }
    DataView v;
    if (!ViewOf(f, meta, &v)) {
        std::lock_guard<std::mutex> g(mu_);
        counters_.dropped++;
        return {};
    }
    const bool protectedLink = (f[1] & 0x40) != 0;
    const std::vector<uint8_t>& e = v.ether;
    const uint16_t type = e.size() >= 14 ? Be16(&e[12]) : 0;
    // ARP request for the offloaded address.
    if (type == 0x0806 && s.arpAddress && e.size() >= 14 + 28 && Be16(&e[20]) == 1 &&
        std::equal(s.arpAddress->begin(), s.arpAddress->end(), e.begin() + 38)) {
        // In the request the operation is at byte 20, the asker's MAC at 22, its IPv4 address at
        // 28 and the address asked for at 38. The reply (operation 2) names this station and the
        // offloaded address as sender and the asker as target.
        std::vector<uint8_t> arp = {0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x02};
        arp.insert(arp.end(), own.b.begin(), own.b.end());
        arp.insert(arp.end(), s.arpAddress->begin(), s.arpAddress->end());
        arp.insert(arp.end(), e.begin() + 22, e.begin() + 32);   // the asker's MAC and IPv4 address
        air::MacAddress asker;
        std::copy(e.begin() + 22, e.begin() + 28, asker.b.begin());
        (void)SendToAp(ToDs(v.bssid, own, asker, 0x0806, arp), protectedLink);
        std::lock_guard<std::mutex> g(mu_);
        counters_.arpAnswered++;
        return {};
    }
    // Neighbour solicitation for the offloaded target.
    if (type == 0x86DD && s.nsTarget && e.size() >= 14 + 40 + 24 && e[14 + 6] == 58 && e[54] == 135 &&
        std::equal(s.nsTarget->begin(), s.nsTarget->end(), e.begin() + 62)) {
        // A duplicate-address check (from ::) is answered to all nodes,
        // not solicited; any other asker gets a solicited unicast answer.
        const uint8_t* asker = &e[14 + 8];
        const bool dad = std::all_of(asker, asker + 16, [](uint8_t b) { return b == 0; });
        static const uint8_t kAllNodes[16] = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
        const uint8_t* to = dad ? kAllNodes : asker;
        air::MacAddress toMac = v.sa;
        // The multicast MAC for an IPv6 group is 33:33 and the group's last four bytes, here those
        // of ff02::1.
        if (dad) toMac = air::MacAddress{{0x33, 0x33, 0x00, 0x00, 0x00, 0x01}};
        // Type 136 is a neighbour advertisement. Flags 0x60 are solicited and override; the answer
        // to a duplicate-address check has override alone, 0x20.
        std::vector<uint8_t> icmp = {136, 0, 0, 0, (uint8_t)(dad ? 0x20 : 0x60), 0, 0, 0};
        icmp.insert(icmp.end(), s.nsTarget->begin(), s.nsTarget->end());
        // Option 2, the target's link-layer address, with a length of one unit of 8 bytes: these
        // two and the six of the MAC.
        icmp.push_back(2);
        icmp.push_back(1);
        icmp.insert(icmp.end(), own.b.begin(), own.b.end());
        // Computed while bytes 2 and 3 are still zero, then written into them.
        uint16_t sum = Icmpv6Checksum(s.nsTarget->data(), to, icmp);
        icmp[2] = (uint8_t)(sum >> 8);
        icmp[3] = (uint8_t)sum;
        // Next header 58 is ICMPv6. The hop limit has to be 255, since receivers discard neighbour
        // messages with any other value.
        std::vector<uint8_t> ip6 = {0x60, 0, 0, 0, 0, (uint8_t)icmp.size(), 58, 255};
        ip6.insert(ip6.end(), s.nsTarget->begin(), s.nsTarget->end());
        ip6.insert(ip6.end(), to, to + 16);
        ip6.insert(ip6.end(), icmp.begin(), icmp.end());
        (void)SendToAp(ToDs(v.bssid, own, toMac, 0x86DD, ip6), protectedLink);
        std::lock_guard<std::mutex> g(mu_);
        counters_.nsAnswered++;
        return {};
    }
    RxMeta m = meta;
    uint32_t flags = 0;
    if (type == 0x888E) {
        // EAPOL frames are settled here and do not reach the filters below. Of those the first
        // match wins, so a magic packet that also fits a pattern is reported as magic.
        if (OnEapol(std::vector<uint8_t>(e.begin() + 14, e.end()), v.sa, v.bssid, &flags)) return {};
    } else if (s.magic && IsMagic(e, own)) {
        flags = kDw3Magic;
    } else if (s.synIpv4 && SynMatches(s.syn4, e, false)) {
        flags = kDw3SynIpv4;
    } else if (s.synIpv6 && SynMatches(s.syn6, e, true)) {
        flags = kDw3SynIpv6;
    } else {
        for (const auto& [slot, p] : s.patterns) {
            if (Matches(p, e)) {
                // The low four bits of the slot go into DW3 bits 15 to 18, so the host can tell
                // which pattern matched: slot 3 adds 0x18000.
                flags = kDw3Bitmap | ((slot & 0xFu) << 15);
                break;
            }
        }
    }
    // No filter gave a reason to wake, so the host sleeps on and the frame is only counted.
    if (flags == 0) {
        std::lock_guard<std::mutex> g(mu_);
        counters_.dropped++;
        return {};
    }
    m.dw3 |= flags;
    Trace("wake packet of %zu bytes, DW3 0x%08x", f.size(), m.dw3);
    // The buffer is built with the wake reason in DW3 before the host is signalled.
    std::vector<uint8_t> buffer = up(m);
    Wake();
    return buffer;
}

}  // namespace sim
