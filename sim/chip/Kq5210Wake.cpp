// The firmware's wake-on-WLAN (see Kq5210Wake.h).
#include "sim/chip/Kq5210Wake.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "os/trace.h"

namespace sim {
namespace {

constexpr ULONG kTraceFlag = 0x40000000u;
constexpr size_t kRequestSize = 176;
constexpr size_t kCmdHeader = 64;

void Trace(const char* format, ...) KQ_PRINTF_FMT(1, 2);
void Trace(const char* format, ...) {
    va_list args;
    va_start(args, format);
    KqTraceMessageV(kTraceFlag, TRACE_LEVEL_INFORMATION, "kq5210-wake", format, args);
    va_end(args);
}

uint32_t Get32(const uint8_t* p) { return (uint32_t)p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24); }
uint16_t Be16(const uint8_t* p) { return (uint16_t)((p[0] << 8) | p[1]); }

const uint8_t kLlc[6] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};

// A data frame from the access point seen as the Ethernet frame the host
// would get: destination, source, EtherType, payload.
struct DataView {
    air::MacAddress da, sa, bssid;
    std::vector<uint8_t> ether;
};

bool ViewOf(const air::Bytes& f, DataView* v) {
    if (f.size() < 24 || ((f[0] >> 2) & 3) != 2 || (f[1] & 3) != 2 || (f[1] & 0x40) != 0) return false;
    size_t hdr = (f[0] & 0x80) ? 26 : 24;
    if (f.size() < hdr + 8 || std::memcmp(&f[hdr], kLlc, 6) != 0) return false;
    std::copy(f.begin() + 4, f.begin() + 10, v->da.b.begin());
    std::copy(f.begin() + 10, f.begin() + 16, v->bssid.b.begin());
    std::copy(f.begin() + 16, f.begin() + 22, v->sa.b.begin());
    v->ether.assign(v->da.b.begin(), v->da.b.end());
    v->ether.insert(v->ether.end(), v->sa.b.begin(), v->sa.b.end());
    v->ether.insert(v->ether.end(), f.begin() + (long)hdr + 6, f.end());
    return true;
}

// A data frame to the access point from `own`, for `da`, carrying `type` and `payload`.
air::Bytes ToDs(const air::MacAddress& bssid, const air::MacAddress& own, const air::MacAddress& da, uint16_t type,
                const std::vector<uint8_t>& payload) {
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
    for (size_t i = 0; i + 102 <= e.size(); i++) {
        if (!std::all_of(e.begin() + (long)i, e.begin() + (long)i + 6, [](uint8_t b) { return b == 0xFF; })) continue;
        bool all = true;
        for (int k = 0; k < 16 && all; k++) all = std::equal(own.b.begin(), own.b.end(), e.begin() + (long)(i + 6 + 6 * k));
        if (all) return true;
    }
    return false;
}

bool Matches(const Kq5210Wake::Pattern& p, const std::vector<uint8_t>& e) {
    bool any = false;
    for (size_t i = 0; i < p.pattern.size(); i++) {
        if (i / 8 >= p.mask.size() || ((p.mask[i / 8] >> (i % 8)) & 1) == 0) continue;
        if (i >= e.size() || e[i] != p.pattern[i]) return false;
        any = true;
    }
    return any;
}

}  // namespace

Kq5210Wake::Kq5210Wake() = default;

Kq5210Wake::~Kq5210Wake() {
    std::lock_guard<std::mutex> g(gate_->mu);
    gate_->wake = nullptr;
}

void Kq5210Wake::Attach(Kq5210& chip, Kq5210Scan& scan) {
    {
        std::lock_guard<std::mutex> g(mu_);
        chip_ = &chip;
        scan_ = &scan;
    }
    {
        std::lock_guard<std::mutex> g(gate_->mu);
        gate_->wake = this;
    }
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

Kq5210Wake::Counters Kq5210Wake::GetCounters() {
    std::lock_guard<std::mutex> g(mu_);
    return counters_;
}

void Kq5210Wake::SetWakeSignal(std::function<void()> signal) {
    std::lock_guard<std::mutex> g(mu_);
    signal_ = std::move(signal);
}

void Kq5210Wake::OnCommand(const Kq5210::TxRecord& rec) {
    RuntimeCommand cmd;
    if (!ParseRuntimeCommand(rec, &cmd)) return;
    if (cmd.id != kExtCmd || rec.bytes.size() < kCmdHeader || rec.bytes[0x29] != kExtPacketFilter) return;
    if (cmd.size < kRequestSize) {
        Trace("packet filter of %zu bytes ignored", cmd.size);
        return;
    }
    std::lock_guard<std::mutex> g(mu_);
    requests_.emplace_back(cmd.payload, cmd.payload + kRequestSize);
    Apply(cmd.payload);
}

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
        uint32_t size = std::min<uint32_t>(Get32(r + 28), 128);
        p.mask.assign(r + 32, r + 48);
        p.pattern.assign(r + 48, r + 48 + size);
        state_.patterns[slot] = p;
        Trace("bitmap pattern in slot %u, %u bytes, trigger %u", slot, size, p.trigger);
        break;
    }
    case 2:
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
        for (int i = 0; i < 8; i++) state_.replayCounter = (state_.replayCounter << 8) | r[72 + i];
        break;
    case 5:
        state_.wakeMode = Get32(r + 8) != 0;
        state_.wakeModeBss = Get32(r + 8);
        Trace("wake mode %s", state_.wakeMode ? "on" : "off");
        break;
    case 6:
        (Get32(r + 4) == 0 ? state_.synIpv4 : state_.synIpv6) = add;
        break;
    default:
        Trace("packet filter kind %u unknown", kind);
        break;
    }
}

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

std::vector<uint8_t> Kq5210Wake::OnFrame(const air::RxFrame& rx, const RxMeta& meta,
                                         const Kq5210Scan::FrameWrapper& next) {
    auto up = [&](const RxMeta& m) { return next ? next(rx, m) : Kq5210::BuildRxFrame(rx.frame, m); };
    State s;
    Kq5210* chip;
    Kq5210Scan* scan;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (!state_.wakeMode) return up(meta);
        s = state_;
        chip = chip_;
        scan = scan_;
    }
    const air::Bytes& f = rx.frame;
    const air::MacAddress own = scan->OwnAddress();
    // The access point ends the link while the host sleeps: the firmware's wake event.
    if (f.size() >= 24 && ((f[0] >> 2) & 3) == 0 && ((f[0] >> 4) == 12 || (f[0] >> 4) == 10) &&
        std::equal(own.b.begin(), own.b.end(), f.begin() + 4)) {
        Trace("deauthentication while asleep");
        chip->InjectRx(1, Kq5210::BuildEvent(kEventDeauth, 0, std::vector<uint8_t>(8, 0)));
        Wake();
        return {};
    }
    DataView v;
    if (!ViewOf(f, &v)) {
        std::lock_guard<std::mutex> g(mu_);
        counters_.dropped++;
        return {};
    }
    const std::vector<uint8_t>& e = v.ether;
    const uint16_t type = e.size() >= 14 ? Be16(&e[12]) : 0;
    // ARP request for the offloaded address.
    if (type == 0x0806 && s.arpAddress && e.size() >= 14 + 28 && Be16(&e[20]) == 1 &&
        std::equal(s.arpAddress->begin(), s.arpAddress->end(), e.begin() + 38)) {
        std::vector<uint8_t> arp = {0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x02};
        arp.insert(arp.end(), own.b.begin(), own.b.end());
        arp.insert(arp.end(), s.arpAddress->begin(), s.arpAddress->end());
        arp.insert(arp.end(), e.begin() + 22, e.begin() + 32);   // the asker's MAC and IPv4 address
        air::MacAddress asker;
        std::copy(e.begin() + 22, e.begin() + 28, asker.b.begin());
        (void)scan->Radio()->Transmit(ToDs(v.bssid, own, asker, 0x0806, arp));
        std::lock_guard<std::mutex> g(mu_);
        counters_.arpAnswered++;
        return {};
    }
    // Neighbour solicitation for the offloaded target.
    if (type == 0x86DD && s.nsTarget && e.size() >= 14 + 40 + 24 && e[14 + 6] == 58 && e[54] == 135 &&
        std::equal(s.nsTarget->begin(), s.nsTarget->end(), e.begin() + 62)) {
        std::vector<uint8_t> icmp = {136, 0, 0, 0, 0x60, 0, 0, 0};
        icmp.insert(icmp.end(), s.nsTarget->begin(), s.nsTarget->end());
        icmp.push_back(2);
        icmp.push_back(1);
        icmp.insert(icmp.end(), own.b.begin(), own.b.end());
        const uint8_t* asker = &e[14 + 8];
        uint16_t sum = Icmpv6Checksum(s.nsTarget->data(), asker, icmp);
        icmp[2] = (uint8_t)(sum >> 8);
        icmp[3] = (uint8_t)sum;
        std::vector<uint8_t> ip6 = {0x60, 0, 0, 0, 0, (uint8_t)icmp.size(), 58, 255};
        ip6.insert(ip6.end(), s.nsTarget->begin(), s.nsTarget->end());
        ip6.insert(ip6.end(), asker, asker + 16);
        ip6.insert(ip6.end(), icmp.begin(), icmp.end());
        (void)scan->Radio()->Transmit(ToDs(v.bssid, own, v.sa, 0x86DD, ip6));
        std::lock_guard<std::mutex> g(mu_);
        counters_.nsAnswered++;
        return {};
    }
    RxMeta m = meta;
    bool wake = false;
    if (s.magic && IsMagic(e, own)) {
        m.dw3 |= kDw3Magic;
        wake = true;
    } else {
        for (const auto& [slot, p] : s.patterns) {
            if (Matches(p, e)) {
                m.dw3 |= kDw3Bitmap | ((slot & 0xFu) << 15);
                wake = true;
                break;
            }
        }
    }
    if (!wake) {
        std::lock_guard<std::mutex> g(mu_);
        counters_.dropped++;
        return {};
    }
    Trace("wake packet of %zu bytes, DW3 0x%08x", f.size(), m.dw3);
    std::vector<uint8_t> buffer = up(m);
    Wake();
    return buffer;
}

}  // namespace sim
