// The firmware's rate choice for data to one peer: what the link's
// negotiated capabilities and the signal allow.
//
// The driver tells the chip a peer's capabilities in the station record
// (CMD_ID_UPDATE_STA_RECORD, 136 bytes after the command header), read here:
//   2 the peer's address, 13 its PHY classes (0x10 HT, 0x20 VHT), 24 its HT supported MCS set (the receive bitmask,
//   one byte per stream), 40 u16 its HT capability information (bit 1
//   40 MHz, 5 short GI at 20 MHz, 6 at 40 MHz), 48 its A-MPDU parameters
//   (bits 0-1 the maximum length exponent), 56 u32 its VHT capability
//   information (bit 5 short GI at 80 MHz, bits 23-25 the maximum A-MPDU
//   length exponent), 60 u16 its VHT receive MCS map (two bits a stream:
//   0 MCS 0-7, 1 0-8, 2 0-9, 3 none).
// The BSS's operating width comes from the radio-resource block (22 bytes,
// at 68 of the BSS information command): 12 the HT operation's first
// information octet (bit 2: any width, 40 MHz), 15 the VHT operation's
// channel width (1: 80 MHz).
//
// The chip itself has two streams, 80 MHz and the short guard interval at
// every width.  It sends at the fastest rate both sides take whose
// sensitivity the peer's signal clears: the 802.11 minimum (the VHT table's
// -82 dBm at MCS 0 to -57 at MCS 9 on 20 MHz, 3 dB more for every doubling
// of the width and for the second stream) less the 10 dB a current radio
// beats it by; below MCS 0's, the fastest legacy rate the BSS offers whose
// sensitivity (the same way) it clears.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "sim/air/Airtime.h"
#include "sim/air/Frames.h"

namespace sim {

struct LinkCaps {
    bool ht = false;
    bool vht = false;
    uint8_t htMcs[4] = {};        // receive bitmask of MCS 0-31 (the driver may leave it empty)
    uint16_t htCapInfo = 0;
    uint8_t ampduParams = 0;
    uint32_t vhtCapInfo = 0;
    uint16_t vhtRxMcsMap = 0xFFFF;
};

constexpr uint8_t kCmdUpdateStaRecord = 0x13;
constexpr size_t kStaRecordSize = 136;
constexpr uint8_t kPhyHt = 0x10;
constexpr uint8_t kPhyVht = 0x20;
constexpr size_t kRlmBlockSize = 22;
constexpr size_t kBssInfoRlmAt = 68;
// The chip's own capabilities.
constexpr uint8_t kChipStreams = 2;
constexpr uint16_t kChipWidthMhz = 80;

// The peer and its capabilities of a station-record payload; nullopt for
// one too short or naming no individual address.
std::optional<std::pair<air::MacAddress, LinkCaps>> ReadStaRecord(std::span<const uint8_t> payload);
// The operating width (20, 40 or 80 MHz) a radio-resource block names.
uint16_t ReadRlmWidthMhz(std::span<const uint8_t> block);
// The 802.11 minimum sensitivity (dBm) of a rate: HT/VHT by MCS, width and
// streams; legacy OFDM and DSSS by rate.
int MinSensitivityDbm(const air::AirRate& rate);
// The rate data to the peer goes at (see the top of the file): `legacy` is
// the fastest legacy rate the BSS offers, `bssWidthMhz` its operating width.
air::AirRate PickRate(const std::optional<LinkCaps>& caps, uint16_t bssWidthMhz, int rssiDbm, air::Band band,
                      const air::AirRate& legacy);
// The longest A-MPDU (bytes) the peer takes: 2^(13 + exponent) - 1, the
// VHT exponent (0-7) when it has VHT, else the HT one (0-3).
uint32_t MaxAmpduBytes(const LinkCaps& caps);

}  // namespace sim
