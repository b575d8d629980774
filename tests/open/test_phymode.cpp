// Phy-mode helpers: centre channels, MCS maps, link quality, primary
// position, 40 MHz pairs against the regulatory list, the rate filter.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Common/mlme/PhyMode.h"
#include "registry/adapter_fixture.h"

namespace {

// Calls the phy-mode helpers with literal inputs and compares what they return or write back. The
// fixture ties port 0 and the adapter to each other, and the helpers read their settings from
// these two blocks. Settings last until the end of a test, so the expectations after a change of
// country, wireless mode or channel depend on the lines before them.
class PhyModeTest : public kqtest::AdapterTest {
protected:
    void SetUp() override {
        AdapterTest::SetUp();
        port0_.Adapter = adapter_;
        adapter_->Ports[0] = &port0_;
        adapter_->Registry.AggressiveLinkQuality = 1;
    }
    // The two letters must be stored before the group is selected, because the selection gets
    // nothing but the adapter. The pair checks depend on this call.
    void Country(const char* c) {
        adapter_->Registry.Working.CountryCode[0] = (UCHAR)c[0];
        adapter_->Registry.Working.CountryCode[1] = (UCHAR)c[1];
        DomainSelectCountryGroup(adapter_);
    }
    // Starts from 0xEE so that an expected 0 proves the helper wrote 0 and did not just leave its
    // output alone.
    UCHAR Central(UCHAR primary, UCHAR bw) {
        UCHAR c = 0xEE;
        VhtGetCentralCh(adapter_, primary, bw, &c);
        return c;
    }
    PORT_BLOCK port0_{};
};

TEST_F(PhyModeTest, CentralChannels) {
    EXPECT_EQ(Central(149, PHY_BW_80), 155);
    EXPECT_EQ(Central(36, PHY_BW_80), 42);
    EXPECT_EQ(Central(144, PHY_BW_80), 138);
    EXPECT_EQ(Central(40, PHY_BW_40), 38);
    EXPECT_EQ(Central(177, PHY_BW_40), 175);
    EXPECT_EQ(Central(140, PHY_BW_40), 0);   // no 40 MHz partner
    EXPECT_EQ(Central(144, PHY_BW_20), 0);   // not a 20 MHz row
    EXPECT_EQ(Central(100, PHY_BW_20), 100);
    EXPECT_EQ(Central(6, PHY_BW_40), 0);     // 2.4 GHz
    EXPECT_EQ(Central(36, 3), 0);
}

TEST_F(PhyModeTest, McsMapIntersectionAndRateIndex) {
    USHORT out = 0;
    // Fields: stream 1 own 2 peer 1 -> 1; stream 2 own 2 peer 3 -> 3; rest 3.
    VhtGetMcsMapIntersection(&out, 0xFFFA, 0xFFFD);
    EXPECT_EQ(out, 0xFFFD);
    // Two bits per stream, lowest stream first: 0 and 0 against 2 and 2 give 0 and 0, and the
    // other six fields stay 3.
    VhtGetMcsMapIntersection(&out, 0xFFF0, 0xFFFA);
    EXPECT_EQ(out, 0xFFF0);
    // The arguments weigh 40, 10, 160 and 1: 2*40 + 1*10 + 1*160 + 9 = 259.
    EXPECT_EQ(GetVhtRateTableIdx(adapter_, 2, 1, 1, 9), 9u + 10 + 80 + 160);
    EXPECT_EQ(GetVhtRateTableIdx(adapter_, 0, 0, 0, 0), 0u);
    EXPECT_EQ(GetVhtRateTableIdx(adapter_, 3, 3, 1, 9), 319u);   // the last entry
    EXPECT_EQ(GetVhtRateTableIdx(adapter_, 3, 4, 1, 0), 0u);   // 320: out of the table
}

TEST_F(PhyModeTest, LinkQuality) {
    EXPECT_EQ(MlmeInfoGetLinkQuality(adapter_, -50), 83u);
    EXPECT_EQ(MlmeInfoGetLinkQuality(adapter_, -70), 75u);
    EXPECT_EQ(MlmeInfoGetLinkQuality(adapter_, -80), 45u);
    EXPECT_EQ(MlmeInfoGetLinkQuality(adapter_, -95), 5u);
    // With the aggressive setting weak signals stop at 5, while the plain scale below goes down to
    // 0.
    EXPECT_EQ(MlmeInfoGetLinkQuality(adapter_, -120), 5u);
    EXPECT_EQ(MlmeInfoGetLinkQuality(adapter_, 0), 100u);
    EXPECT_EQ(MlmeInfoGetLinkQuality(adapter_, 10), 100u);
    adapter_->Registry.AggressiveLinkQuality = 0;
    EXPECT_EQ(MlmeInfoGetLinkQuality(adapter_, -50), 62u);
    EXPECT_EQ(MlmeInfoGetLinkQuality(adapter_, -110), 0u);
    EXPECT_EQ(MlmeInfoGetLinkQuality(adapter_, -10), 100u);
    EXPECT_EQ(MlmeInfoGetLinkQualityLevel(0), 0u);
    EXPECT_EQ(MlmeInfoGetLinkQualityLevel(19), 1u);
    EXPECT_EQ(MlmeInfoGetLinkQualityLevel(100), 6u);
}

TEST_F(PhyModeTest, PrimaryLocation) {
    struct {
        UCHAR primary, bw, central, want;
    } cases[] = {{36, 2, 42, 0}, {40, 2, 42, 1}, {44, 2, 42, 2}, {48, 2, 42, 3},
                 {36, 1, 38, 1}, {40, 1, 38, 3}, {36, 1, 42, 0xEE}, {36, 0, 36, 0xEE}, {36, 3, 42, 0xEE}};
    for (auto& c : cases) {
        // 0xEE marks an untouched output. Width 2 counts 20 MHz steps from the lowest channel, so
        // 44 under centre 42 is 2; width 1 gives 1 below the centre and 3 above it. Rows that fit
        // neither write nothing.
        UCHAR loc = 0xEE;
        GetPrimaryChannelLocation(adapter_, c.primary, c.bw, c.central, &loc);
        EXPECT_EQ(loc, c.want) << int(c.primary) << "/" << int(c.bw) << "/" << int(c.central);
    }
}

TEST_F(PhyModeTest, Bw40PairAgainstTheChannelList) {
    Country("US");   // 1-13, 36-64, 100-144, 149-165
    // The partner mirrors the primary around the centre: 2*38 - 36 = 40. Both channels must be in
    // the country's list.
    EXPECT_TRUE(LXMPCheckBw40ChannelPair(adapter_, 38, 36));
    EXPECT_TRUE(LXMPCheckBw40ChannelPair(adapter_, 38, 40));
    EXPECT_TRUE(LXMPCheckBw40ChannelPair(adapter_, 3, 1));     // 1 + 5
    EXPECT_TRUE(LXMPCheckBw40ChannelPair(adapter_, 11, 13));   // 13 + 9
    EXPECT_FALSE(LXMPCheckBw40ChannelPair(adapter_, 167, 165));   // 169 is not listed
    EXPECT_FALSE(LXMPCheckBw40ChannelPair(adapter_, 36, 36));
    Country("JP");   // 100-140 only in the upper band
    EXPECT_FALSE(LXMPCheckBw40ChannelPair(adapter_, 142, 140));
    EXPECT_FALSE(LXMPCheckBw40ChannelPair(adapter_, 151, 149));
    Country("TO");   // 2.4 GHz only
    EXPECT_FALSE(LXMPCheckBw40ChannelPair(adapter_, 38, 36));
    EXPECT_FALSE(LXMPCheckBw40ChannelPair(adapter_, 2, 4));    // central < 3: no partner
}

TEST_F(PhyModeTest, RateFilter) {
    // Rates are in units of 500 kb/s with the top bit marking a basic rate: four CCK rates, eight
    // OFDM rates, then two values that are neither and must be dropped.
    std::vector<UCHAR> in = {0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x98, 0x24, 0x30, 0x48, 0x60, 0x6C, 0x90, 0x7F};
    auto run = [&]() {
        // The filter shortens the list in place, so each run needs a fresh copy.
        std::vector<UCHAR> r = in;
        UCHAR len = (UCHAR)r.size();
        LXMPFilterSupportedRates(adapter_, r.data(), &len);
        r.resize(len);
        return r;
    };
    port0_.WirelessMode = PHY_11BGN_MIXED;
    EXPECT_EQ(run(), (std::vector<UCHAR>(in.begin(), in.begin() + 12)));
    port0_.WirelessMode = PHY_11B;
    EXPECT_EQ(run(), (std::vector<UCHAR>{0x82, 0x84, 0x8B, 0x96}));
    port0_.WirelessMode = PHY_11BGN_MIXED;
    adapter_->Registry.NetworkType = 2;
    // The mode is mixed again, so the fall from 12 rates to 4 comes from the ad hoc settings on a
    // 2.4 GHz channel.
    adapter_->Registry.AdhocOfdm = 0;
    port0_.Channel = 6;
    EXPECT_EQ(run().size(), 4u);
    port0_.Channel = 36;   // ad hoc on 5 GHz keeps OFDM
    EXPECT_EQ(run().size(), 12u);
}

}  // namespace
