// The chip reads the rate a transmit descriptor fixes (DW2 bit 31, DW6) and
// the air charges the frame at it: descriptor words as the driver's writer
// lays them out, against the rates they name.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "sim/chip/Kq5210TxRate.h"

namespace {

using sim::air::AirRate;
using sim::air::Band;

// Lays the two words into an otherwise zero 32-byte descriptor, DW2 at byte 8 and DW6 at byte 24,
// low byte first whatever the machine's own byte order.
std::vector<uint8_t> Descriptor(uint32_t dw2, uint32_t dw6) {
    std::vector<uint8_t> d(32, 0);
    for (int i = 0; i < 4; i++) {
        // The top byte lands last: 0x80000000 becomes 0x80 in byte 11.
        d[8 + i] = (uint8_t)(dw2 >> (8 * i));
        d[24 + i] = (uint8_t)(dw6 >> (8 * i));
    }
    return d;
}

TEST(Kq5210TxRate, TheDescriptorsFixedRateNamesTheAirRate) {
    // The first row leaves this bit clear with the DW6 that names 6 Mb/s further down, so only the
    // bit explains its empty result.
    constexpr uint32_t kFixed = 0x80000000u;
    const struct {
        // In the rows' DW6, bits 16-21 hold the rate code, 22-24 the mode, 25 up the streams
        // field, bit 30 the short GI and the lowest bits the bandwidth: 0x43090002 is code 9, mode
        // 4, streams field 1, short GI, bandwidth 2 (80 MHz).
        uint32_t dw2, dw6;
        Band band;
        // Empty both when no rate is fixed and when the fixed one is not valid.
        std::optional<AirRate> rate;
        const char* what;
    } rows[] = {
        {0, 0x004B0000, Band::Ghz5, std::nullopt, "no fixed-rate bit: the chip picks"},
        {kFixed, 0, Band::Ghz24, AirRate::Legacy(1), "CCK rate 0: a management frame on 2.4 GHz"},
        {kFixed, 0x00030000, Band::Ghz24, AirRate::Legacy(11), "CCK rate 3"},
        {kFixed, 0, Band::Ghz5, std::nullopt, "no CCK on 5 GHz"},
        {kFixed, 0x004B0000, Band::Ghz5, AirRate::Legacy(6), "OFDM code 0x0B"},
        {kFixed, 0x004C0000, Band::Ghz24, AirRate::Legacy(54), "OFDM code 0x0C"},
        {kFixed, 0x004F0000, Band::Ghz5, AirRate::Legacy(9), "OFDM code 0x0F"},
        {kFixed, 0x00470000, Band::Ghz5, std::nullopt, "0x07 is no OFDM code"},
        {kFixed, 0x40870000, Band::Ghz24, AirRate::HtMcs(7, false, true), "HT mixed MCS 7, short GI"},
        {kFixed, 0x008F0001, Band::Ghz5, AirRate::HtMcs(15, true), "HT MCS 15 at 40 MHz"},
        {kFixed, 0x00C00000, Band::Ghz5, AirRate::HtMcs(0), "greenfield MCS 0"},
        {kFixed, 0x00870002, Band::Ghz5, std::nullopt, "no HT at 80 MHz"},
        {kFixed, 0x00A00000, Band::Ghz5, std::nullopt, "HT MCS 32"},
        {kFixed, 0x43090002, Band::Ghz5, AirRate::VhtMcs(9, 2, 80, true), "VHT MCS 9, streams field 1, 80 MHz"},
        {kFixed, 0x01070003, Band::Ghz5, AirRate::VhtMcs(7, 1, 160), "VHT MCS 7 at 160 MHz"},
        {kFixed, 0x01090000, Band::Ghz5, std::nullopt, "VHT MCS 9, one stream, 20 MHz"},
        {kFixed, 0x010A0002, Band::Ghz5, std::nullopt, "VHT MCS 10"},
        {kFixed, 0x01470000, Band::Ghz5, std::nullopt, "mode 5"},
    };
    for (const auto& r : rows) {
        const std::vector<uint8_t> d = Descriptor(r.dw2, r.dw6);
        EXPECT_EQ(sim::TxRateToAir(sim::ReadTxRate(d), r.band), r.rate) << r.what;
    }
    // The 12-byte form has no DW6: no fixed rate.
    const std::vector<uint8_t> shortForm(12, 0xFF);
    // All ones sets DW2's bit 31 too, so the false has to come from the length.
    EXPECT_FALSE(sim::ReadTxRate(shortForm).fixed);
}

}  // namespace
