// The firmware's rate choice: the station record and the radio-resource
// block as the driver's commands lay them out (literal bytes), against the
// 802.11 rate tables' figures for the rate picked at each signal.
#include <gtest/gtest.h>

#include <vector>

#include "sim/chip/Kq5210RateControl.h"

namespace {

using sim::air::AirPhy;
using sim::air::AirRate;
using sim::air::Band;
using sim::LinkCaps;

// A station record: the peer 02:4b:51:00:10:01, its PHY classes, HT MCS set,
// HT capability information, A-MPDU parameters, VHT capability
// information and receive MCS map at their offsets.
std::vector<uint8_t> StaRecord(uint8_t phy, std::vector<uint8_t> mcs, uint16_t htCap, uint8_t ampdu, uint32_t vhtCap,
                               uint16_t vhtMap) {
    std::vector<uint8_t> p(136, 0);
    const uint8_t peer[6] = {0x02, 0x4b, 0x51, 0x00, 0x10, 0x01};
    std::copy(peer, peer + 6, p.begin() + 2);
    p[13] = phy;
    std::copy(mcs.begin(), mcs.end(), p.begin() + 24);
    p[40] = (uint8_t)htCap;
    p[41] = (uint8_t)(htCap >> 8);
    p[48] = ampdu;
    for (int i = 0; i < 4; i++) p[56 + i] = (uint8_t)(vhtCap >> (8 * i));
    p[60] = (uint8_t)vhtMap;
    p[61] = (uint8_t)(vhtMap >> 8);
    return p;
}

TEST(Kq5210RateControl, TheStationRecordAndTheBssWidthGiveTheFastestRateTheSignalCarries) {
    // HT: 0x6e = 40 MHz, SM power save off, short GI at 20 and 40 MHz.
    // VHT: 0x0f8259b2 (max A-MPDU exponent 7, short GI at 80 MHz), map
    // 0xfffa (MCS 0-9 on two streams).
    const auto vht = sim::ReadStaRecord(StaRecord(0x38, {}, 0x6e, 0x17, 0x0f8259b2, 0xfffa));
    const auto vhtOneStream = sim::ReadStaRecord(StaRecord(0x38, {}, 0x6e, 0x17, 0x0f8259b2, 0xfffe));
    const auto ht = sim::ReadStaRecord(StaRecord(0x18, {0xff, 0xff}, 0x6e, 0x17, 0, 0));
    const auto ht3 = sim::ReadStaRecord(StaRecord(0x18, {0xff, 0xff, 0xff}, 0x0c, 0x03, 0, 0));
    const auto legacy = sim::ReadStaRecord(StaRecord(0x02, {}, 0, 0, 0, 0));
    ASSERT_TRUE(vht && ht && ht3 && legacy && vhtOneStream);
    EXPECT_TRUE(vht->second.vht && vht->second.ht);
    EXPECT_EQ(vht->first.ToString(), "02:4b:51:00:10:01");
    EXPECT_FALSE(ht->second.vht);
    EXPECT_FALSE(legacy->second.ht);
    const AirRate ofdm54 = AirRate::Legacy(54);
    const struct {
        std::optional<LinkCaps> caps;
        uint16_t width;
        int rssi;
        Band band;
        double mbps;
        const char* what;
    } rows[] = {
        {vht->second, 80, -37, Band::Ghz5, 866.7, "VHT 80 2x2 at short range: MCS 9, 2 streams, short GI"},
        {vht->second, 80, -63, Band::Ghz5, 650.0, "at -63 dBm MCS 7 (MCS 8 needs -60)"},
        {vht->second, 80, -75, Band::Ghz5, 260.0, "at -75 dBm MCS 3 (MCS 4 needs -71 on two streams, -74 on one)"},
        {vht->second, 40, -37, Band::Ghz5, 400.0, "a 40 MHz BSS: VHT MCS 9, 2 streams, 40 MHz, short GI"},
        {vht->second, 20, -37, Band::Ghz5, 173.3, "a 20 MHz BSS: MCS 8 (MCS 9 has no 20 MHz rate)"},
        {vhtOneStream->second, 80, -37, Band::Ghz5, 433.3, "a one-stream VHT peer"},
        {ht->second, 40, -37, Band::Ghz5, 300.0, "HT 40 2x2: MCS 15, short GI"},
        {ht->second, 20, -37, Band::Ghz24, 144.4, "HT 20 2x2: MCS 15, short GI"},
        {ht3->second, 40, -37, Band::Ghz5, 130.0, "3 streams offered, 40 MHz and short GI not: MCS 15 at 20 MHz"},
        {legacy->second, 20, -37, Band::Ghz24, 54.0, "11g: the fastest rate the BSS offers"},
        {legacy->second, 20, -74, Band::Ghz24, 54.0, "11g at -74 dBm: 54 still clears"},
        {legacy->second, 20, -85, Band::Ghz24, 18.0, "11g at -85 dBm: 18 Mbit/s"},
        {vht->second, 80, -93, Band::Ghz5, 6.0, "below every MCS: the legacy rates"},
        {std::nullopt, 20, -37, Band::Ghz5, 54.0, "no station record: the legacy rates"},
    };
    for (const auto& r : rows) {
        const AirRate got = sim::PickRate(r.caps, r.width, r.rssi, r.band, ofdm54);
        EXPECT_NEAR(got.Mbps(), r.mbps, 0.05) << r.what << ": " << got.ToString();
    }
    EXPECT_EQ(sim::PickRate(vht->second, 80, -37, Band::Ghz5, ofdm54),
              AirRate::VhtMcs(9, 2, 80, true));
    EXPECT_EQ(sim::PickRate(ht->second, 40, -37, Band::Ghz5, ofdm54).phy, AirPhy::Ht);
    // The longest A-MPDU: 2^20 - 1 with the VHT exponent 7, 2^16 - 1 with the HT exponent 3.
    EXPECT_EQ(sim::MaxAmpduBytes(vht->second), 1048575u);
    EXPECT_EQ(sim::MaxAmpduBytes(ht->second), 65535u);
    // A record too short, or for a group address, names no peer.
    EXPECT_FALSE(sim::ReadStaRecord(std::vector<uint8_t>(135, 0)));
    std::vector<uint8_t> group = StaRecord(0x38, {}, 0, 0, 0, 0);
    group[2] = 0x01;
    EXPECT_FALSE(sim::ReadStaRecord(group));
}

TEST(Kq5210RateControl, TheRadioResourceBlockNamesTheBssWidth) {
    std::vector<uint8_t> b(22, 0);
    EXPECT_EQ(sim::ReadRlmWidthMhz(b), 20);
    b[12] = 0x05;   // secondary above, any width
    EXPECT_EQ(sim::ReadRlmWidthMhz(b), 40);
    b[15] = 1;      // VHT operation: 80 MHz
    EXPECT_EQ(sim::ReadRlmWidthMhz(b), 80);
    EXPECT_EQ(sim::ReadRlmWidthMhz(std::vector<uint8_t>(21, 0xff)), 20);
}

}  // namespace
