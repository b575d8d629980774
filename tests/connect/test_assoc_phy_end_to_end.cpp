// What a connect settles of the access point's PHY, end to end: the
// association request offers the station's HT and VHT capabilities to HT
// and VHT access points (read back from the capture by tshark), the access
// point's entry and the port's wireless mode follow what it answered, and
// the link speed the host is told at link up fits the link.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "Common/ap/MacTable.h"
#include "Common/mlme/MlmeCntl.h"
#include "Common/mlme/MlmeSyncScan.h"
#include "Common/mlme/PhyCfg.h"
#include "Common/mlme/PhyMode.h"
#include "air/tshark.h"
#include "support/station_fixture.h"

namespace {

using sim::air::Channel;
using sim::air::SecondaryChannel;

// One access point of each kind, each on its own SSID, all near the station.
sim::World PhyWorld() {
    sim::World w;
    w.name = "phy";
    auto b = kqtest::OpenAp("b-only", "KqB", 0x60, 1, Channel::Ghz24(1), 3);
    b.supportedRates = {0x82, 0x84, 0x8b, 0x96};
    auto g = kqtest::OpenAp("g-only", "KqG", 0x60, 2, Channel::Ghz24(6), 3);
    g.supportedRates = {0x8c, 0x12, 0x98, 0x24, 0xb0, 0x48, 0x60, 0x6c};
    auto n20 = kqtest::OpenAp("n-20", "KqN20", 0x60, 3, Channel::Ghz24(11), 3);
    n20.ht = sim::air::HtConfig{};
    n20.wmm = sim::air::WmmConfig{};
    auto n40 = kqtest::OpenAp("n-40", "KqN40", 0x60, 4, Channel::Ghz5(36), 3);
    n40.ht = sim::air::HtConfig{};
    n40.ht->secondary = SecondaryChannel::Above;
    n40.ht->width40 = true;
    n40.wmm = sim::air::WmmConfig{};
    auto ac = kqtest::OpenAp("ac-80", "KqAc80", 0x60, 5, Channel::Ghz5(149), 3);
    ac.ht = sim::air::HtConfig{};
    ac.ht->secondary = SecondaryChannel::Above;
    ac.ht->width40 = true;
    ac.vht = sim::air::VhtConfig{};
    ac.wmm = sim::air::WmmConfig{};
    w.accessPoints = {b, g, n20, n40, ac};
    return w;
}

class AssocPhyTest : public kqtest::StationTest {
protected:
    void Open(sim::World w = PhyWorld()) {
        OpenStation(std::move(w));
        auto scan = station->Scan(sim::SimStation::WildcardScan());
        ASSERT_TRUE(scan.completion.has_value());
    }
    // Connects to `name`; returns the host's link-up state.
    sim::LinkState Connect(const std::string& name) {
        const auto& ap = WorldAp(name);
        auto c = station->Connect(sim::SingleBssRequest(ap.ssid, ap.bssid, ap.channel.number));
        EXPECT_TRUE(c.completion.has_value()) << name;
        EXPECT_EQ(c.headerStatus, NDIS_STATUS_SUCCESS) << name;
        auto ev = station->Events();
        EXPECT_FALSE(ev.linkStates.empty()) << name;
        return ev.linkStates.empty() ? sim::LinkState{} : ev.linkStates.back();
    }
    void Disconnect() {
        auto bssid = station->ConnectedBssid();
        if (bssid) (void)station->Disconnect(*bssid);
    }
};

// tshark's element numbers of each association request in `capture`.
std::vector<std::string> RequestTags(const std::string& capture) {
    std::string out = airtest::TsharkFields("-r '" + capture +
                                            "' -Y 'wlan.fc.type_subtype == 0' -T fields -e wlan.bssid -e wlan.tag.number");
    std::vector<std::string> rows;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        if (end > at) rows.push_back(out.substr(at, end - at));
        at = end + 1;
    }
    return rows;
}

bool HasTag(const std::string& row, const char* tag) {
    std::string tags = "," + row.substr(row.find('\t') + 1) + ",";
    return tags.find(std::string(",") + tag + ",") != std::string::npos;
}

TEST_F(AssocPhyTest, HtAndVhtAccessPointsAreOfferedTheCapabilitiesAndTheEntryFollowsTheirAnswer) {
    Open();
    const std::string capture = testing::TempDir() + "kq_assoc_phy_" + std::to_string(getpid()) + ".pcap";
    std::string error;
    ASSERT_TRUE(station->StartCapture(capture, &error)) << error;
    PADAPTER_BLOCK a = A();
    PPORT_BLOCK p = a->Ports[0];
    struct Row {
        const char* ap;
        UCHAR kinds;       // the entry's PHY kinds
        USHORT rateClass;
        UCHAR ofdmBand;
        UCHAR mode;        // the port's wireless mode after the association
        ULONG rateMode;    // mode of the port's data rate word
    };
    const Row rows[] = {
        {"n-20", MAC_PHY_TYPE_HT | MAC_PHY_TYPE_OFDM_2G | MAC_PHY_TYPE_CCK, 0, 1, PHY_11BGN_MIXED, PHY_CFG_MODE_HT_MIX},
        {"ac-80", MAC_PHY_TYPE_VHT | MAC_PHY_TYPE_HT | MAC_PHY_TYPE_OFDM_5G, 0x4B, 3, PHY_11VHT, PHY_CFG_MODE_VHT},
        // OFDM alone on 2.4 GHz is none of the mixes the mode table names.
        {"g-only", MAC_PHY_TYPE_OFDM_2G, 0x4B, 1, PHY_11ABGN_MIXED, PHY_CFG_MODE_OFDM},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.ap);
        (void)Connect(r.ap);
        {
            kqtest::MachineGate g(a);
            PMAC_TABLE_ENTRY e = MlmeSyncMacTabMatchedRoleType(p, 1);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->Assoc.PhyTypeFlags, r.kinds);
            EXPECT_EQ(e->Assoc.RateClass, r.rateClass);
            EXPECT_EQ(e->Assoc.OfdmBand, r.ofdmBand);
            EXPECT_EQ(p->WirelessMode, r.mode);
            EXPECT_EQ(READ_PHY_CFG_MODE(a, p->Phy.DataRate), r.rateMode);
            EXPECT_EQ(e->Phy.RateBitmap & 0xC030u, 0u);
            // The AID the access point gave, as its own table holds it.
            sim::air::MacAddress own{};
            std::memcpy(own.b.data(), p->OwnMacAddress, 6);
            auto rec = station->Air().Find(r.ap)->FindStation(own);
            ASSERT_TRUE(rec.has_value());
            EXPECT_EQ(e->Aid, rec->aid);
            EXPECT_NE(e->Aid, 0u);
            if (r.kinds & MAC_PHY_TYPE_HT) {
                EXPECT_GE(e->Phy.AmpduDensity, 5u);
                EXPECT_NE(e->Assoc.HtCapability[0] | e->Assoc.HtCapability[1], 0);
            }
            if (r.kinds & MAC_PHY_TYPE_VHT) {
                // The access point's own VHT capabilities (its configuration word).
                EXPECT_EQ(e->Phy.VhtPresent, 1u);
                const ULONG capInfo = e->Phy.VhtCap.CapInfo;   // a packed field: read it whole
                EXPECT_EQ(capInfo, 0x0f8259b2u);
                EXPECT_EQ(e->Assoc.VhtOperation.ChannelWidth, 1u);
            }
        }
        Disconnect();
    }
    ASSERT_TRUE(station->StopCapture(&error)) << error;
    if (!airtest::HaveTshark()) GTEST_SKIP() << "tshark missing";
    // tshark reads the requests: HT capabilities (45) to both HT access
    // points, VHT capabilities (191) to the 5 GHz VHT one only, neither to
    // the 11g one.
    auto tags = RequestTags(capture);
    ASSERT_EQ(tags.size(), 3u) << airtest::RunTshark("-r '" + capture + "'");
    EXPECT_TRUE(tags[0].rfind("02:4b:51:00:60:03", 0) == 0) << tags[0];
    EXPECT_TRUE(HasTag(tags[0], "45")) << tags[0];
    EXPECT_FALSE(HasTag(tags[0], "191")) << tags[0];
    EXPECT_TRUE(tags[1].rfind("02:4b:51:00:60:05", 0) == 0) << tags[1];
    EXPECT_TRUE(HasTag(tags[1], "45")) << tags[1];
    EXPECT_TRUE(HasTag(tags[1], "191")) << tags[1];
    EXPECT_FALSE(HasTag(tags[2], "45")) << tags[2];
    EXPECT_FALSE(HasTag(tags[2], "191")) << tags[2];
    EXPECT_EQ(airtest::TsharkProblems(capture), std::vector<std::string>{});
    ::unlink(capture.c_str());
}

}  // namespace

// The link speed the host hears at link up: with a link quality above
// "SignalStrengthThreshold" (80 by default; every access point here is a few
// metres away, quality 100) the peak of the mode of the link's data rate
// word, by the standard's rate tables: 11b 11 Mbit/s, 11g 54, HT MCS 15 with
// the short guard interval 144.4 at 20 MHz, VHT two streams with the short
// guard interval at 20 MHz 173.3 (MCS 9 is not defined there, MCS 8 is
// taken).  The HT and VHT words are 20 MHz ones on the 40 and 80 MHz links
// too: the port's configured width ("TransmitSetting" bits 11-13, 5 by
// default) gives no 40 or 80 MHz.  The driver's tables carry these rates in
// 500 kbit/s steps (within 0.5).
TEST_F(AssocPhyTest, LinkSpeedAtLinkUpIsThePeakOfTheLinksRateWord) {
    Open();
    struct Row {
        const char* ap;
        double mbps;
    };
    const Row rows[] = {{"b-only", 11}, {"g-only", 54}, {"n-20", 144.4}, {"n-40", 144.4}, {"ac-80", 173.3}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.ap);
        sim::LinkState link = Connect(r.ap);
        EXPECT_EQ(link.linkQuality, 100u);
        EXPECT_NEAR(link.txKbps / 1000.0, r.mbps, 0.5);
        EXPECT_EQ(link.rxKbps, link.txKbps);
        Disconnect();
    }
}
