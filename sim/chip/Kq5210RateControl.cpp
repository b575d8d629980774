// The firmware's rate choice (see Kq5210RateControl.h).
#include "sim/chip/Kq5210RateControl.h"

#include <algorithm>

namespace sim {

namespace {

// Neither reader checks bounds, so a caller must know the span reaches past the last byte;
// ReadStaRecord tests the size before its first read.
uint16_t Le16(std::span<const uint8_t> p, size_t at) { return (uint16_t)(p[at] | p[at + 1] << 8); }
uint32_t Le32(std::span<const uint8_t> p, size_t at) { return (uint32_t)Le16(p, at) | (uint32_t)Le16(p, at + 2) << 16; }

// 802.11's minimum sensitivity of MCS 0-9 on 20 MHz (VHT; HT MCS 0-7 the same).
constexpr int kMcsSensitivity20[10] = {-82, -79, -77, -74, -70, -66, -65, -64, -59, -57};

int WidthSteps(uint16_t widthMhz) { return widthMhz >= 160 ? 3 : widthMhz >= 80 ? 2 : widthMhz >= 40 ? 1 : 0; }

// The highest VHT MCS a map allows for `nss` streams; -1 for none.
int VhtMaxMcs(uint16_t map, uint8_t nss) {
    // Each stream count owns two bits, the first stream in the lowest pair, so nss must be at
    // least 1. With map 0xFFFA, one or two streams read 2 and give MCS 9, while three read 3 and
    // give -1, which makes PickRate's loop run zero times.
    const int v = (map >> (2 * (nss - 1))) & 3;
    return v == 3 ? -1 : 7 + v;
}

// The chip's receiver, and the peer's it assumes, beats the minimum by this much.
constexpr int kReceiverMarginDb = 10;

bool Clears(const air::AirRate& r, int rssiDbm) {
    return r.IsValid() && rssiDbm >= MinSensitivityDbm(r) - kReceiverMarginDb;
}

// Only a strictly faster rate replaces the best, so on a tie the earlier candidate stays; in the
// VHT loop that is the one with fewer streams.
void KeepFaster(std::optional<air::AirRate>& best, const air::AirRate& r) {
    if (!best || r.Mbps() > best->Mbps()) best = r;
}

}  // namespace

std::optional<std::pair<air::MacAddress, LinkCaps>> ReadStaRecord(std::span<const uint8_t> p) {
    if (p.size() < kStaRecordSize) return std::nullopt;
    air::MacAddress peer;
    std::copy(p.begin() + 2, p.begin() + 8, peer.b.begin());
    // A group or all-zero address cannot name a single peer, so the record is refused whole.
    if (peer.IsGroup() || peer == air::MacAddress{}) return std::nullopt;
    LinkCaps c;
    std::copy(p.begin() + 24, p.begin() + 28, c.htMcs);
    c.htCapInfo = Le16(p, 40);
    c.ampduParams = p[48];
    c.vhtCapInfo = Le32(p, 56);
    c.vhtRxMcsMap = Le16(p, 60);
    c.ht = (p[13] & kPhyHt) != 0;
    // VHT counts only together with HT, which lets PickRate test ht alone before it looks at
    // either.
    c.vht = c.ht && (p[13] & kPhyVht) != 0;
    return std::make_pair(peer, c);
}

uint16_t ReadRlmWidthMhz(std::span<const uint8_t> b) {
    if (b.size() < kRlmBlockSize) return 20;
    // Byte 15 is tested first because it overrides the 40 MHz bit in byte 12.
    if (b[15] == 1) return 80;
    return (b[12] & 0x04) != 0 ? 40 : 20;
}

int MinSensitivityDbm(const air::AirRate& r) {
    switch (r.phy) {
    // Rates count in units of 500 kb/s, so 4 is 2 Mb/s: 1 and 2 Mb/s take -80, the faster two -76.
    case air::AirPhy::Dsss: return r.rate500k <= 4 ? -80 : -76;
    case air::AirPhy::Ofdm:
        switch (r.rate500k) {
        case 12: return -82;
        case 18: return -81;
        case 24: return -79;
        case 36: return -77;
        case 48: return -74;
        case 72: return -70;
        case 96: return -66;
        default: return -65;
        }
    case air::AirPhy::Ht:
    case air::AirPhy::Vht: {
        const int nss = r.phy == air::AirPhy::Vht ? r.nss : r.mcs / 8 + 1;
        const int mcs = r.phy == air::AirPhy::Vht ? r.mcs : r.mcs % 8;
        // Each doubling of width and each extra stream costs 3 dB. HT MCS 12 at 40 MHz is two
        // streams of MCS 4: -70 + 3 + 3 = -64 dBm. The min keeps the index inside the table.
        return kMcsSensitivity20[std::min(mcs, 9)] + 3 * WidthSteps(r.widthMhz) + 3 * (nss - 1);
    }
    }
    return 0;
}

air::AirRate PickRate(const std::optional<LinkCaps>& caps, uint16_t bssWidthMhz, int rssiDbm, air::Band band,
                      const air::AirRate& legacy) {
    std::optional<air::AirRate> best;
    if (caps && caps->ht) {
        const LinkCaps& c = *caps;
        uint16_t width = std::min(bssWidthMhz, kChipWidthMhz);
        // A VHT peer skips this test, so a clear HT 40 MHz bit does not narrow it.
        if (width >= 40 && (c.htCapInfo & 0x0002) == 0 && !c.vht) width = 20;
        if (width >= 80 && (!c.vht || band != air::Band::Ghz5)) width = 40;
        // A VHT peer on another band is rated by its HT MCS set below.
        if (c.vht && band == air::Band::Ghz5) {
            const bool sgi = width == 80 ? (c.vhtCapInfo & 0x20) != 0 : width == 40 ? (c.htCapInfo & 0x40) != 0
                                                                                  : (c.htCapInfo & 0x20) != 0;
            for (uint8_t nss = 1; nss <= kChipStreams; nss++) {
                for (int mcs = 0; mcs <= VhtMaxMcs(c.vhtRxMcsMap, nss); mcs++) {
                    const air::AirRate r = air::AirRate::VhtMcs((uint8_t)mcs, nss, width, sgi);
                    if (Clears(r, rssiDbm)) KeepFaster(best, r);
                }
            }
        } else {
            const bool width40 = width >= 40;
            const bool sgi = width40 ? (c.htCapInfo & 0x40) != 0 : (c.htCapInfo & 0x20) != 0;
            for (uint8_t mcs = 0; mcs < 8 * kChipStreams; mcs++) {
                if ((c.htMcs[mcs / 8] & (1u << (mcs % 8))) == 0) continue;
                const air::AirRate r = air::AirRate::HtMcs(mcs, width40, sgi);
                if (Clears(r, rssiDbm)) KeepFaster(best, r);
            }
        }
    }
    // Too weak for any MCS (or no HT): the legacy rates of the BSS up to the
    // fastest it offers, the lowest of the band at the end.
    if (!best) {
        static constexpr double kOfdm[] = {6, 9, 12, 18, 24, 36, 48, 54};
        static constexpr double kDsss[] = {1, 2, 5.5, 11};
        const bool ofdm = legacy.phy == air::AirPhy::Ofdm;
        for (double mbps : ofdm ? std::span<const double>(kOfdm) : std::span<const double>(kDsss)) {
            const air::AirRate r = air::AirRate::Legacy(mbps);
            // With an OFDM legacy rate of 24 at -86 dBm, 24 needs -84 and fails, 18 needs -87 and
            // wins.
            if (r.Mbps() <= legacy.Mbps() && Clears(r, rssiDbm)) KeepFaster(best, r);
        }
    }
    if (best) return *best;
    // Nothing cleared the signal test, yet the caller still gets a rate to send with.
    return legacy.phy == air::AirPhy::Ofdm ? air::AirRate::Legacy(6) : air::BasicRate(band);
}

uint32_t MaxAmpduBytes(const LinkCaps& c) {
    // VHT has a three-bit exponent, HT two, so the limit runs from 8191 bytes up to 1048575 for
    // VHT and 65535 for HT.
    const unsigned exponent = c.vht ? (c.vhtCapInfo >> 23) & 7 : c.ampduParams & 3;
    return (1u << (13 + exponent)) - 1;
}

}  // namespace sim
