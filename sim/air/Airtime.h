// Airtime: how long a frame holds the channel at the rate it is sent with,
// from the PHY's preamble and symbol timing, and the exchange it starts
// (SIFS and the acknowledgement of a frame to one station).
//   DSSS/CCK (1, 2, 5.5, 11 Mbit/s): preamble and PLCP header 192 us (long) or
//     96 us (short), then 8 * bytes / rate, rounded up to a microsecond.
//   OFDM (6 ... 54 Mbit/s): 20 us preamble and SIGNAL, then 4 us symbols of
//     16 service + 8 * bytes + 6 tail bits; on 2.4 GHz 6 us signal extension.
//   HT mixed format (MCS 0-31, 20 or 40 MHz): 20 us legacy preamble, 8 us
//     HT-SIG, 4 us HT-STF, 4 us per HT-LTF, then 4 us (3.6 us with the short
//     guard interval) symbols.
//   VHT (MCS 0-9, 1-4 streams, 20/40/80/160 MHz): 20 us legacy preamble,
//     8 us VHT-SIG-A, 4 us VHT-STF, 4 us per VHT-LTF, 4 us VHT-SIG-B, then
//     the symbols as for HT; the frame goes as a single-MPDU A-MPDU (a
//     4-byte delimiter before it) with one BCC encoder per 600 Mbit/s.
// Bytes are the PSDU: the frame with its 4-byte frame check sequence.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "sim/air/Channel.h"

namespace sim::air {

enum class AirPhy : uint8_t { Dsss, Ofdm, Ht, Vht };

struct AirRate {
    AirPhy phy = AirPhy::Ofdm;
    // Dsss / Ofdm: the rate in 500 kbit/s units (2 = 1 Mbit/s, 108 = 54 Mbit/s).
    uint8_t rate500k = 12;
    bool shortPreamble = false;   // Dsss only (never at 1 Mbit/s)
    // Ht: MCS (0-31; streams = mcs / 8 + 1), width (20 or 40 MHz) and guard
    // interval.  Vht: MCS (0-9), streams (1-4), width (20, 40, 80, 160 MHz)
    // and guard interval; the combinations 802.11ac leaves out are invalid.
    uint8_t mcs = 0;
    uint8_t nss = 1;   // Vht only
    uint16_t widthMhz = 20;
    bool shortGi = false;

    static AirRate Legacy(double mbps);   // DSSS/CCK for 1, 2, 5.5, 11; OFDM otherwise
    static AirRate HtMcs(uint8_t mcs, bool width40 = false, bool shortGi = false);
    static AirRate VhtMcs(uint8_t mcs, uint8_t nss, uint16_t widthMhz = 20, bool shortGi = false);
    bool IsValid() const;
    double Mbps() const;
    // "54 Mbit/s OFDM", "HT MCS 7 20 MHz short GI (72.2 Mbit/s)",
    // "VHT MCS 9 2 streams 80 MHz short GI (866.7 Mbit/s)"
    std::string ToString() const;

    bool operator==(const AirRate&) const = default;
};

constexpr uint32_t kFcsBytes = 4;
constexpr uint32_t kAckBytes = 14;   // with its FCS

// Microseconds the PSDU of `bytes` (FCS included) takes on `band` at `rate`;
// 0 for an invalid rate.
uint32_t FrameAirtimeUs(const AirRate& rate, uint32_t psduBytes, Band band);
uint32_t SifsUs(Band band);   // 10 us on 2.4 GHz, 16 us on 5 GHz
// The rate an acknowledgement answers `rate` with: the highest mandatory
// rate of the same modulation not above it (1/2 Mbit/s DSSS, 6/12/24 OFDM).
AirRate AckRate(const AirRate& rate);
// The whole exchange a frame of `frameBytes` (without FCS) starts: the frame,
// and for a frame to one station SIFS and the acknowledgement.
uint32_t ExchangeAirtimeUs(const AirRate& rate, uint32_t frameBytes, bool acknowledged, Band band);
// An A-MPDU (HT or VHT rate) of MPDUs of `frameBytes` (each without FCS):
// each behind its 4-byte delimiter with its FCS, padded to 4 bytes but the
// last.  The PSDU's bytes, and the exchange it starts: the PPDU (one
// preamble), SIFS and the compressed block ack at the acknowledgement's
// rate; 0 for a legacy rate or no MPDU.
constexpr uint32_t kBlockAckBytes = 32;   // compressed BlockAck with its FCS
uint32_t AmpduPsduBytes(std::span<const uint32_t> frameBytes);
uint32_t AmpduExchangeUs(const AirRate& rate, std::span<const uint32_t> frameBytes, Band band);
// The lowest rate every station of the band can take: where management and
// group frames go (1 Mbit/s DSSS on 2.4 GHz, 6 Mbit/s OFDM on 5 GHz).
AirRate BasicRate(Band band);
// The fastest rate among supported-rates bytes (500 kbit/s units, bit 7
// basic): what a sender picks for a link to a peer offering them; the band's
// basic rate when none is a rate this air knows.
AirRate HighestRate(std::span<const uint8_t> rateBytes, Band band);

}  // namespace sim::air
