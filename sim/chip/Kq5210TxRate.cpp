// The transmit descriptor's rate fields (see Kq5210TxRate.h).
#include "sim/chip/Kq5210TxRate.h"

namespace sim {

namespace {

// Little-endian. The caller guarantees at + 3 is inside `d`; the 32-byte check in ReadTxRate
// covers offsets 8 and 24.
uint32_t Dword(std::span<const uint8_t> d, size_t at) {
    return (uint32_t)d[at] | (uint32_t)d[at + 1] << 8 | (uint32_t)d[at + 2] << 16 | (uint32_t)d[at + 3] << 24;
}

// The SIGNAL field's RATE code of each OFDM rate (500 kbit/s units).
struct OfdmCode {
    uint8_t code;
    uint8_t rate500k;
};
constexpr OfdmCode kOfdmCodes[] = {{0x0B, 12}, {0x0F, 18}, {0x0A, 24}, {0x0E, 36},
                                   {0x09, 48}, {0x0D, 72}, {0x08, 96}, {0x0C, 108}};
constexpr uint8_t kCck500k[4] = {2, 4, 11, 22};
constexpr uint16_t kWidthMhz[4] = {20, 40, 80, 160};

}  // namespace

TxRate ReadTxRate(std::span<const uint8_t> d) {
    TxRate r;
    if (d.size() < 32) return r;
    const uint32_t dw2 = Dword(d, 8), dw6 = Dword(d, 24);
    // For example DW6 0x43090002 gives mode 4, rate 9, bandwidth 2, streams 1 and short GI: VHT
    // MCS 9 on two streams at 80 MHz.
    r.fixed = (dw2 >> 31) != 0;
    r.mode = (uint8_t)((dw6 >> 22) & 7);
    r.rate = (uint8_t)((dw6 >> 16) & 0x3F);
    r.bandwidth = (uint8_t)(dw6 & 7);
    r.streams = (uint8_t)((dw6 >> 25) & 3);
    r.shortGi = ((dw6 >> 30) & 1) != 0;
    return r;
}

std::optional<air::AirRate> TxRateToAir(const TxRate& t, air::Band band) {
    if (!t.fixed) return std::nullopt;
    air::AirRate r;
    switch (t.mode) {
    case 0:
        // The rate field is six bits wide but the CCK table has four entries, so this check also
        // guards the index below.
        if (t.rate >= 4 || band == air::Band::Ghz5) return std::nullopt;
        // Dividing by 2.0 keeps the half: 11 becomes 5.5 Mbit/s.
        r = air::AirRate::Legacy(kCck500k[t.rate] / 2.0);
        break;
    case 1: {
        bool found = false;
        for (const OfdmCode& c : kOfdmCodes) {
            if (c.code == t.rate) {
                r = air::AirRate::Legacy(c.rate500k / 2.0);
                found = true;
            }
        }
        if (!found) return std::nullopt;
        break;
    }
    case 2:
    case 3:
        // HT knows 20 and 40 MHz only, so bandwidth codes 2 and 3 name no HT rate.
        if (t.bandwidth > 1) return std::nullopt;
        r = air::AirRate::HtMcs(t.rate, t.bandwidth == 1, t.shortGi);
        break;
    case 4:
        if (t.bandwidth > 3) return std::nullopt;
        r = air::AirRate::VhtMcs(t.rate, (uint8_t)(t.streams + 1), kWidthMhz[t.bandwidth], t.shortGi);
        break;
    default:
        return std::nullopt;
    }
    // The MCS was passed on unchecked and can be as high as 63; the air rate's own check turns
    // away one outside its table.
    if (!r.IsValid()) return std::nullopt;
    return r;
}

}  // namespace sim
