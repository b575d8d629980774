// The country the access points announce, end to end: a world whose access
// points carry a country element, the adapter configured for the US with
// country roaming and the dynamic decision on; after a scan the adapter's
// country, its channel list and the domain the chip's firmware holds follow
// the vote.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "os/status.h"
#include "ossim/control.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "sim/air/ApConfig.h"
#include "sim/host/SimStation.h"
#include "support/station_fixture.h"

namespace {

using sim::air::Channel;

// The last octet keeps the access points of one world apart: it ends the name, the SSID and the
// BSSID and sets the second coordinate. Ap(2, ...) gives ap-2, KqCountry2, 02:4b:51:00:07:02 at
// {2, 2, 0}, so each call in a world needs its own value.
sim::air::ApConfig Ap(uint8_t last, Channel channel, const char* country) {
    sim::air::ApConfig ap;
    ap.name = "ap-" + std::to_string(last);
    ap.ssid = sim::air::ToBytes("KqCountry" + std::to_string(last));
    ap.bssid = sim::air::MacAddress{{0x02, 0x4b, 0x51, 0x00, 0x07, last}};
    ap.channel = channel;
    ap.position = {2, (double)last, 0};
    // With a null country the field stays unset, which makes an access point that announces
    // nothing.
    if (country != nullptr) {
        sim::air::CountryConfig c;
        c.code = country;
        ap.country = c;
    }
    return ap;
}

class ScanCountryTest : public kqtest::StationTest {
protected:
    // The registry values have to be in the world before OpenStation, which takes it by move. The
    // dynamic decision stays on in both cases, so roaming is the only switch a test varies.
    void Open(std::vector<sim::air::ApConfig> aps, bool roaming = true) {
        sim::World w;
        w.name = "country";
        w.accessPoints = std::move(aps);
        w.platform.registry["CountryRegionString"] = "US";
        w.platform.registry["CountryRoamingEn"] = roaming ? "1" : "0";
        w.platform.registry["DynamicCountryDecisionEn"] = "1";
        OpenStation(std::move(w));
    }
    PADAPTER_BLOCK Adapter() { return A(); }
    std::string Country() {
        const UCHAR* c = Adapter()->Registry.Working.CountryCode;
        // Built from exactly two characters, so no terminator is needed after the code.
        return std::string{(char)c[0], (char)c[1]};
    }
    // Compares the channel number alone and reads only the first Count entries of the list.
    bool DriverHas(int channel) {
        const CHANNEL_LIST& l = Adapter()->RegDomain.ChannelList;
        for (ULONG i = 0; i < l.Count; i++) {
            if (l.Entries[i].Channel == channel) return true;
        }
        return false;
    }
    bool FirmwareHas(int channel) {
        auto list = station->Firmware().DomainChannels();
        return std::any_of(list.begin(), list.end(), [&](const Channel& c) { return c.number == channel; });
    }
    // A failed ASSERT ends only this helper; the calling test goes on to its own checks.
    void ScanOnce() {
        auto r = station->Scan(sim::SimStation::WildcardScan());
        ASSERT_TRUE(r.completion.has_value());
        ASSERT_EQ(r.completion->header.Status, NDIS_STATUS_SUCCESS);
    }
};

TEST_F(ScanCountryTest, JapaneseAccessPointsMoveTheDomainToJapan) {
    // Two votes for JP against one for US: the majority has to displace the configured country.
    Open({Ap(1, Channel::Ghz24(1), "JP"), Ap(2, Channel::Ghz24(6), "JP"), Ap(3, Channel::Ghz5(36), "US")});
    ASSERT_EQ(Country(), "US");
    EXPECT_FALSE(FirmwareHas(14));
    // Taken after the station is open, so domain commands sent while opening do not count as the
    // scan's.
    const uint64_t domainsBefore = station->Firmware().GetCounters().domainCommands;
    ScanOnce();
    EXPECT_EQ(Country(), "JP");
    EXPECT_GT(station->Firmware().GetCounters().domainCommands, domainsBefore);
    // Group 3: channel 14 joins, 149-165 leave, in the driver and in the firmware.
    EXPECT_TRUE(DriverHas(14));
    EXPECT_FALSE(DriverHas(149));
    EXPECT_TRUE(FirmwareHas(14));
    EXPECT_FALSE(FirmwareHas(149));
}

TEST_F(ScanCountryTest, GermanMajorityWinsOverFrenchAndSilentAccessPoints) {
    // DE gets two votes, one from each band, FR one, and the fourth access point none.
    Open({Ap(1, Channel::Ghz24(1), "DE"), Ap(2, Channel::Ghz5(36), "DE"), Ap(3, Channel::Ghz24(11), "FR"),
          Ap(4, Channel::Ghz24(6), nullptr)});
    ScanOnce();
    EXPECT_EQ(Country(), "DE");
    EXPECT_FALSE(DriverHas(144));   // group 4 ends at 140
    EXPECT_FALSE(FirmwareHas(144));
    // A channel that must be present: an empty list would also pass the checks for 144.
    EXPECT_TRUE(FirmwareHas(13));
}

TEST_F(ScanCountryTest, WithoutCountryRoamingTheDomainStays) {
    // Both votes are for JP and none opposes them, so only the roaming switch can keep the US.
    Open({Ap(1, Channel::Ghz24(1), "JP"), Ap(2, Channel::Ghz24(6), "JP")}, false);
    const uint64_t domainsBefore = station->Firmware().GetCounters().domainCommands;
    ScanOnce();
    EXPECT_EQ(Country(), "US");
    // Equality also rules out a command that merely sends the US domain again.
    EXPECT_EQ(station->Firmware().GetCounters().domainCommands, domainsBefore);
    EXPECT_FALSE(FirmwareHas(14));
}

}  // namespace
