// The rate a transmit descriptor fixes, as the chip reads it, and the air
// rate it stands for.
//   DW2 bit 31   fixed rate: the frame goes at DW6's rate, else at the
//                rate the chip picks for the link
//   DW6 22-24    mode: 0 CCK, 1 OFDM, 2 HT mixed, 3 HT greenfield, 4 VHT
//       16-21    OFDM: the RATE code of the SIGNAL field; CCK: 0-3 for 1, 2,
//                5.5, 11 Mbit/s; HT: the MCS (0-31); VHT: the MCS (0-9)
//       0-2      bandwidth: 0 20, 1 40, 2 80, 3 160 MHz
//       25-26    VHT: spatial streams - 1 (HT: the MCS says them)
//       30       short guard interval
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "sim/air/Airtime.h"

namespace sim {

struct TxRate {
    bool fixed = false;
    uint8_t mode = 0;
    uint8_t rate = 0;        // bits 16-21
    uint8_t bandwidth = 0;   // bits 0-2
    uint8_t streams = 0;     // bits 25-26
    bool shortGi = false;

    bool operator==(const TxRate&) const = default;
};

// Reads DW2 and DW6 of a long (32-byte) descriptor; a shorter one fixes no rate.
TxRate ReadTxRate(std::span<const uint8_t> descriptor);
// The air rate of a fixed rate on `band`; nullopt when the descriptor fixes
// none or names no rate the air knows (a mode above 4, an OFDM code or MCS
// out of its table, CCK on 5 GHz): the frame then goes at the chip's pick.
// Greenfield HT is charged as mixed format.
std::optional<air::AirRate> TxRateToAir(const TxRate& rate, air::Band band);

}  // namespace sim
