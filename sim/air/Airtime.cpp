// Frame durations on the air.
#include "sim/air/Airtime.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace sim::air {

namespace {

// Data bits per OFDM symbol of each legacy OFDM rate (500 kbit/s units).
int OfdmBitsPerSymbol(uint8_t rate500k) {
    switch (rate500k) {
    case 12: return 24;
    case 18: return 36;
    case 24: return 48;
    case 36: return 72;
    case 48: return 96;
    case 72: return 144;
    case 96: return 192;
    case 108: return 216;
    default: return 0;
    }
}

bool IsDsss(uint8_t rate500k) { return rate500k == 2 || rate500k == 4 || rate500k == 11 || rate500k == 22; }

// Data bits per symbol of one spatial stream, MCS 0-7, at 20 and 40 MHz.
constexpr int kHtBits20[8] = {26, 52, 78, 104, 156, 208, 234, 260};
constexpr int kHtBits40[8] = {54, 108, 162, 216, 324, 432, 486, 540};

int HtStreams(uint8_t mcs) { return mcs / 8 + 1; }

// VHT: data subcarriers by width, and coded bits per subcarrier times the
// coding rate of MCS 0-9 as a fraction.
int VhtSubcarriers(uint16_t widthMhz) {
    switch (widthMhz) {
    case 20: return 52;
    case 40: return 108;
    case 80: return 234;
    case 160: return 468;
    default: return 0;
    }
}
constexpr int kVhtBitsNum[10] = {1, 1, 3, 2, 3, 4, 9, 5, 6, 20};
constexpr int kVhtBitsDen[10] = {2, 1, 2, 1, 1, 1, 2, 1, 1, 3};

// Data bits per symbol of a VHT rate; 0 for a combination 802.11ac leaves
// out (a fraction of a bit per symbol, or 80 MHz MCS 6 and 160 MHz MCS 9
// with three streams).
int VhtBitsPerSymbol(uint8_t mcs, uint8_t nss, uint16_t widthMhz) {
    const int sd = VhtSubcarriers(widthMhz);
    if (mcs > 9 || nss < 1 || nss > 4 || sd == 0) return 0;
    if (nss == 3 && ((widthMhz == 80 && mcs == 6) || (widthMhz == 160 && mcs == 9))) return 0;
    const int coded = sd * nss * kVhtBitsNum[mcs];
    return coded % kVhtBitsDen[mcs] == 0 ? coded / kVhtBitsDen[mcs] : 0;
}

// HT-LTFs for the streams: 1, 2, 4, 4.
int HtLtfs(int streams) { return streams == 3 ? 4 : streams; }

uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// Data bits per symbol of a valid HT or VHT rate (all streams).
int BitsPerSymbol(const AirRate& r) {
    if (r.phy == AirPhy::Vht) return VhtBitsPerSymbol(r.mcs, r.nss, r.widthMhz);
    return (r.widthMhz == 40 ? kHtBits40 : kHtBits20)[r.mcs % 8] * HtStreams(r.mcs);
}

}  // namespace

AirRate AirRate::Legacy(double mbps) {
    AirRate r;
    r.rate500k = (uint8_t)std::lround(mbps * 2);
    r.phy = IsDsss(r.rate500k) ? AirPhy::Dsss : AirPhy::Ofdm;
    return r;
}

AirRate AirRate::HtMcs(uint8_t mcs, bool width40, bool shortGi) {
    AirRate r;
    r.phy = AirPhy::Ht;
    r.rate500k = 0;
    r.mcs = mcs;
    r.widthMhz = width40 ? 40 : 20;
    r.shortGi = shortGi;
    return r;
}

AirRate AirRate::VhtMcs(uint8_t mcs, uint8_t nss, uint16_t widthMhz, bool shortGi) {
    AirRate r;
    r.phy = AirPhy::Vht;
    r.rate500k = 0;
    r.mcs = mcs;
    r.nss = nss;
    r.widthMhz = widthMhz;
    r.shortGi = shortGi;
    return r;
}

bool AirRate::IsValid() const {
    switch (phy) {
    case AirPhy::Dsss: return IsDsss(rate500k);
    case AirPhy::Ofdm: return OfdmBitsPerSymbol(rate500k) != 0;
    case AirPhy::Ht: return mcs < 32 && (widthMhz == 20 || widthMhz == 40);
    case AirPhy::Vht: return VhtBitsPerSymbol(mcs, nss, widthMhz) != 0;
    }
    return false;
}

double AirRate::Mbps() const {
    if (!IsValid()) return 0;
    if (phy == AirPhy::Dsss || phy == AirPhy::Ofdm) return rate500k / 2.0;
    return BitsPerSymbol(*this) / (shortGi ? 3.6 : 4.0);
}

std::string AirRate::ToString() const {
    char b[96];
    if (!IsValid()) return "no rate";
    if (phy == AirPhy::Ht) {
        std::snprintf(b, sizeof(b), "HT MCS %u %u MHz%s (%.1f Mbit/s)", mcs, (unsigned)widthMhz,
                      shortGi ? " short GI" : "", Mbps());
    } else if (phy == AirPhy::Vht) {
        std::snprintf(b, sizeof(b), "VHT MCS %u %u stream%s %u MHz%s (%.1f Mbit/s)", mcs, nss, nss == 1 ? "" : "s",
                      (unsigned)widthMhz, shortGi ? " short GI" : "", Mbps());
    } else {
        std::snprintf(b, sizeof(b), "%g Mbit/s %s", Mbps(), phy == AirPhy::Dsss ? (rate500k <= 4 ? "DSSS" : "CCK") : "OFDM");
    }
    return b;
}

namespace {

// An HT or VHT PPDU of `psduBytes`; `delimited`: the bytes already hold the
// A-MPDU delimiters (else a VHT frame gets the one of a single MPDU).
uint32_t HtVhtAirtimeUs(const AirRate& rate, uint32_t psduBytes, Band band, bool delimited) {
    const bool vht = rate.phy == AirPhy::Vht;
    const int streams = vht ? rate.nss : HtStreams(rate.mcs);
    const uint64_t perSymbol = (uint64_t)BitsPerSymbol(rate);
    // VHT: the A-MPDU delimiter, and 6 tail bits per BCC encoder (one
    // per 600 Mbit/s at the long guard interval).
    const uint64_t bits = 8ull * psduBytes;
    const uint64_t psduBits = vht && !delimited ? bits + 32 : bits;
    const uint64_t encoders = vht ? CeilDiv(perSymbol, 4 * 600) : 1;
    const uint64_t symbols = CeilDiv(16 + psduBits + 6 * encoders, perSymbol);
    const uint32_t preamble = 20 + 8 + 4 + 4 * (uint32_t)HtLtfs(streams) + (vht ? 4u : 0u);
    // Short guard interval: 3.6 us symbols, the data field rounded up to
    // the 4 us symbol boundary.
    const uint32_t data = rate.shortGi ? 4u * (uint32_t)CeilDiv(symbols * 36, 40) : 4u * (uint32_t)symbols;
    return preamble + data + (band == Band::Ghz24 ? 6u : 0u);
}

}  // namespace

uint32_t FrameAirtimeUs(const AirRate& rate, uint32_t psduBytes, Band band) {
    if (!rate.IsValid()) return 0;
    const uint64_t bits = 8ull * psduBytes;
    switch (rate.phy) {
    case AirPhy::Dsss: {
        const bool shortPreamble = rate.shortPreamble && rate.rate500k != 2;
        // 8 * bytes / (rate500k / 2) us = 16 * bytes / rate500k
        return (shortPreamble ? 96u : 192u) + (uint32_t)CeilDiv(2 * bits, rate.rate500k);
    }
    case AirPhy::Ofdm: {
        const uint64_t symbols = CeilDiv(16 + bits + 6, (uint64_t)OfdmBitsPerSymbol(rate.rate500k));
        return 20u + 4u * (uint32_t)symbols + (band == Band::Ghz24 ? 6u : 0u);
    }
    case AirPhy::Ht:
    case AirPhy::Vht:
        return HtVhtAirtimeUs(rate, psduBytes, band, false);
    }
    return 0;
}

uint32_t AmpduPsduBytes(std::span<const uint32_t> frameBytes) {
    uint64_t total = 0;
    for (size_t i = 0; i < frameBytes.size(); i++) {
        const uint64_t subframe = 4 + frameBytes[i] + kFcsBytes;
        total += i + 1 < frameBytes.size() ? (subframe + 3) / 4 * 4 : subframe;
    }
    return (uint32_t)std::min<uint64_t>(total, UINT32_MAX);
}

uint32_t AmpduExchangeUs(const AirRate& rate, std::span<const uint32_t> frameBytes, Band band) {
    if (!rate.IsValid() || (rate.phy != AirPhy::Ht && rate.phy != AirPhy::Vht) || frameBytes.empty()) return 0;
    return HtVhtAirtimeUs(rate, AmpduPsduBytes(frameBytes), band, true) + SifsUs(band) +
           FrameAirtimeUs(AckRate(rate), kBlockAckBytes, band);
}

uint32_t SifsUs(Band band) { return band == Band::Ghz5 ? 16u : 10u; }

AirRate AckRate(const AirRate& rate) {
    if (rate.phy == AirPhy::Dsss) return AirRate::Legacy(rate.rate500k >= 4 ? 2 : 1);
    const double mbps = rate.Mbps();
    return AirRate::Legacy(mbps >= 24 ? 24 : mbps >= 12 ? 12 : 6);
}

uint32_t ExchangeAirtimeUs(const AirRate& rate, uint32_t frameBytes, bool acknowledged, Band band) {
    uint32_t us = FrameAirtimeUs(rate, frameBytes + kFcsBytes, band);
    if (us != 0 && acknowledged) us += SifsUs(band) + FrameAirtimeUs(AckRate(rate), kAckBytes, band);
    return us;
}

AirRate BasicRate(Band band) { return AirRate::Legacy(band == Band::Ghz5 ? 6 : 1); }

AirRate HighestRate(std::span<const uint8_t> rateBytes, Band band) {
    AirRate best = BasicRate(band);
    for (uint8_t b : rateBytes) {
        AirRate r = AirRate::Legacy((b & 0x7f) / 2.0);
        // No DSSS on 5 GHz.
        if (!r.IsValid() || (band == Band::Ghz5 && r.phy == AirPhy::Dsss)) continue;
        if (r.Mbps() > best.Mbps()) best = r;
    }
    return best;
}

}  // namespace sim::air
