// What a connect settles of the access point's PHY, end to end: the
// association request offers the station's HT and VHT capabilities to HT
// and VHT access points (read back from the capture by tshark), the access
// point's entry and the port's wireless mode follow what it answered, and
// the link speed the host is told at link up fits the link.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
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

// Access points that offer more than a 2x2 station has: three streams, LDPC,
// STBC both ways and beamforming, and one that offers none of the optional
// parts at 20 MHz.
sim::World RichWorld() {
    sim::World w;
    w.name = "rich";
    auto n3 = kqtest::OpenAp("n3-40", "KqN3", 0x61, 1, Channel::Ghz5(44), 3);
    n3.ht = sim::air::HtConfig{};
    n3.ht->capabilities = 0x01ef;   // LDPC, 20/40, SGI 20/40, Tx STBC, Rx STBC 1
    n3.ht->streams = 3;
    n3.ht->secondary = SecondaryChannel::Above;
    n3.ht->width40 = true;
    n3.wmm = sim::air::WmmConfig{};
    auto plain = kqtest::OpenAp("n-plain", "KqPlain", 0x61, 2, Channel::Ghz24(11), 3);
    plain.ht = sim::air::HtConfig{};
    plain.ht->capabilities = 0x000c;   // 20 MHz only, no short GI, no STBC
    plain.wmm = sim::air::WmmConfig{};
    auto ac3 = kqtest::OpenAp("ac3", "KqAc3", 0x61, 3, Channel::Ghz5(149), 3);
    ac3.ht = n3.ht;
    ac3.ht->secondary = SecondaryChannel::Above;
    ac3.vht = sim::air::VhtConfig{};
    ac3.vht->capabilities = 0x0f8259b2;   // Rx LDPC, Tx STBC, Rx STBC 1, SU beamformer and beamformee
    ac3.vht->streams = 3;
    ac3.wmm = sim::air::WmmConfig{};
    auto acPlain = kqtest::OpenAp("ac-plain", "KqAcPlain", 0x61, 4, Channel::Ghz5(36), 3);
    acPlain.ht = sim::air::HtConfig{};
    acPlain.ht->secondary = SecondaryChannel::Above;
    acPlain.ht->width40 = true;
    acPlain.vht = sim::air::VhtConfig{};
    acPlain.vht->capabilities = 0x0f800002;   // no LDPC, STBC or beamforming
    acPlain.wmm = sim::air::WmmConfig{};
    w.accessPoints = {n3, plain, ac3, acPlain};
    return w;
}

// One tshark row of `fields` for each frame of `filter` in `capture`.
std::vector<std::vector<std::string>> Rows(const std::string& capture, const std::string& filter,
                                           const std::vector<std::string>& fields) {
    std::string args = "-r '" + capture + "' -Y '" + filter + "' -T fields";
    for (const auto& f : fields) args += " -e " + f;
    std::string out = airtest::TsharkFields(args);
    std::vector<std::vector<std::string>> rows;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        std::vector<std::string> row;
        size_t f = at;
        while (true) {
            size_t tab = out.find('\t', f);
            if (tab == std::string::npos || tab > end) tab = end;
            std::string v = out.substr(f, tab - f);
            row.push_back(v.substr(0, v.find(',')));   // the first element of a repeated field
            if (tab == end) break;
            f = tab + 1;
        }
        if (end > at) rows.push_back(row);
        at = end + 1;
    }
    return rows;
}

long Num(const std::string& v) { return v.empty() ? -1 : std::strtol(v.c_str(), nullptr, 0); }

}  // namespace

// The association request claims the station's own HT and VHT capabilities:
// its two streams (no MCS 16-23, no third VHT stream) against a 3-stream
// access point, and each optional part (40 MHz, LDPC, STBC each way,
// beamformee) only where both the station (its probe request) and the access
// point (its beacon) have the part it pairs with.  tshark reads every frame.
TEST_F(AssocPhyTest, TheAssociationRequestClaimsOnlyTheStationsOwnCapabilities) {
    Open(RichWorld());
    const std::string capture = testing::TempDir() + "kq_assoc_own_" + std::to_string(getpid()) + ".pcap";
    std::string error;
    ASSERT_TRUE(station->StartCapture(capture, &error)) << error;
    const char* names[] = {"n3-40", "n-plain", "ac3", "ac-plain"};
    for (const char* n : names) {
        (void)Connect(n);
        Disconnect();
    }
    ASSERT_TRUE(station->StopCapture(&error)) << error;
    if (!airtest::HaveTshark()) GTEST_SKIP() << "tshark missing";
    const std::vector<std::string> ht = {"wlan.ht.capabilities.width",      "wlan.ht.capabilities.ldpccoding",
                                         "wlan.ht.capabilities.txstbc",     "wlan.ht.capabilities.rxstbc",
                                         "wlan.ht.mcsset.rxbitmask.8to15",  "wlan.ht.mcsset.rxbitmask.16to23"};
    const std::vector<std::string> vht = {"wlan.vht.capabilities.rxldpc", "wlan.vht.capabilities.txstbc",
                                          "wlan.vht.capabilities.rxstbc", "wlan.vht.capabilities.subeamformee",
                                          "wlan.vht.mcsset.rxmcsmap.ss3", "wlan.vht.capabilities.subeamformer"};
    auto fields = [&](std::vector<std::string> head) {
        head.insert(head.end(), ht.begin(), ht.end());
        head.insert(head.end(), vht.begin(), vht.end());
        return head;
    };
    auto probes = Rows(capture, "wlan.fc.type_subtype == 4 && wlan.ht.capabilities && wlan.vht.capabilities",
                       fields({"wlan.sa"}));
    ASSERT_FALSE(probes.empty()) << "no 5 GHz probe request";
    const auto& own = probes[0];   // the station's own bodies: [1..6] HT, [7..12] VHT
    EXPECT_EQ(Num(own[5]), 0xff) << "two receive streams";
    EXPECT_EQ(Num(own[6]), 0);
    auto requests = Rows(capture, "wlan.fc.type_subtype == 0", fields({"wlan.bssid"}));
    auto beacons = Rows(capture, "wlan.fc.type_subtype == 8", fields({"wlan.bssid"}));
    ASSERT_EQ(requests.size(), std::size(names)) << airtest::RunTshark("-r '" + capture + "'");
    for (const auto& req : requests) {
        SCOPED_TRACE(req[0]);
        auto b = std::find_if(beacons.begin(), beacons.end(), [&](const auto& r) { return r[0] == req[0]; });
        ASSERT_NE(b, beacons.end());
        const auto& ap = *b;
        // 40 MHz and LDPC need both sides; each STBC direction needs the other
        // direction at the access point.
        EXPECT_EQ(Num(req[1]), Num(own[1]) && Num(ap[1]) ? 1 : 0) << "40 MHz";
        EXPECT_EQ(Num(req[2]), Num(own[2]) && Num(ap[2]) ? 1 : 0) << "LDPC";
        EXPECT_EQ(Num(req[3]), Num(own[3]) && Num(ap[4]) ? 1 : 0) << "Tx STBC";
        EXPECT_EQ(Num(req[4]), Num(ap[3]) ? Num(own[4]) : 0) << "Rx STBC";
        EXPECT_EQ(Num(req[5]), 0xff);
        EXPECT_EQ(Num(req[6]), 0) << "MCS 16-23 claimed to a " << (Num(ap[6]) ? "3" : "2") << "-stream access point";
        if (req[7].empty()) {
            EXPECT_TRUE(ap[7].empty()) << "VHT capabilities left out to a VHT access point";
            continue;
        }
        EXPECT_EQ(Num(req[7]), Num(own[7]) && Num(ap[7]) ? 1 : 0) << "VHT Rx LDPC";
        EXPECT_EQ(Num(req[8]), Num(own[8]) && Num(ap[9]) ? 1 : 0) << "VHT Tx STBC";
        EXPECT_EQ(Num(req[9]), Num(ap[8]) ? Num(own[9]) : 0) << "VHT Rx STBC";
        EXPECT_EQ(Num(req[10]), Num(own[10]) && Num(ap[12]) ? 1 : 0) << "VHT beamformee";
        EXPECT_EQ(Num(req[11]), 3) << "a third VHT stream claimed";
    }
    EXPECT_EQ(airtest::TsharkProblems(capture), std::vector<std::string>{});
    ::unlink(capture.c_str());
}

// The link speed the host hears at link up: with a link quality above
// "SignalStrengthThreshold" (80 by default; every access point here is a few
// metres away, quality 100) the peak of the mode of the link's data rate
// word at the link's negotiated width, by the standard's rate tables: 11b
// 11 Mbit/s, 11g 54, HT MCS 15 with the short guard interval 144.4 at 20 MHz
// and 300 at 40 MHz, VHT two streams MCS 9 with the short guard interval at
// 80 MHz 866.7.  The driver's tables carry these rates in 500 kbit/s steps
// (within 0.5).
TEST_F(AssocPhyTest, LinkSpeedAtLinkUpIsThePeakOfTheLinksRateWord) {
    Open();
    struct Row {
        const char* ap;
        double mbps;
    };
    const Row rows[] = {{"b-only", 11}, {"g-only", 54}, {"n-20", 144.4}, {"n-40", 300}, {"ac-80", 866.7}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.ap);
        sim::LinkState link = Connect(r.ap);
        EXPECT_EQ(link.linkQuality, 100u);
        EXPECT_NEAR(link.txKbps / 1000.0, r.mbps, 0.5);
        EXPECT_EQ(link.rxKbps, link.txKbps);
        Disconnect();
    }
}

// The station's own elements are built for the band it joins on: the first
// link after the bring-up (whose port sat on 2.4 GHz) to an 80 MHz access
// point is told that width's peak, and so is the next one after a 2.4 GHz
// link in between.
TEST_F(AssocPhyTest, TheFirstEightyMegahertzLinkAfterTheTwoGigahertzBringUpHasItsPeak) {
    Open();
    struct Row {
        const char* ap;
        double mbps;
    };
    const Row rows[] = {{"ac-80", 866.7}, {"n-20", 144.4}, {"ac-80", 866.7}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.ap);
        sim::LinkState link = Connect(r.ap);
        EXPECT_NEAR(link.txKbps / 1000.0, r.mbps, 0.5);
        Disconnect();
    }
}
