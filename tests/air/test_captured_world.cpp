// Access points given by real captured frames: worlds built at test time
// from the public captures beside the project (never copied into it), the
// host's scan task over the real driver, and the BSS list it receives checked
// against tshark's reading of the same frames, less what a station must
// refuse (an SSID over 32 bytes, more than 12 rates, a DS channel the scan
// does not visit).
#include "kq_build_paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Common/mlme/MlmeSyncBeacon.h"
#include "air/tshark.h"
#include "os/status.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "ossim/control.h"
#include "sim/air/ApConfig.h"
#include "sim/air/Pcap.h"
#include "sim/host/SimStation.h"
#include "sim/world/SimWorld.h"
#include "support/verifier.h"

namespace {

using sim::air::Bytes;

// ../shared/captures beside the project's root (KQ_CAPTURES_DIR overrides).
std::string CapturesDir() {
    if (const char* env = std::getenv("KQ_CAPTURES_DIR")) return env;
    return (std::filesystem::path(KQ_WORLDS_DIR) / ".." / ".." / ".." / ".." / "shared" / "captures")
        .lexically_normal()
        .string();
}

// What tshark reads in one frame: every field's show text (repeated fields
// in order) and the frame's bytes from its hex dump, with where the 802.11
// header and the tagged parameters start.
struct TsharkFrame {
    std::multimap<std::string, std::string> show;
    Bytes packet;
    size_t wlanPos = 0;
    size_t taggedPos = 0, taggedSize = 0;
    bool has(const std::string& f) const { return show.count(f) != 0; }
    std::string first(const std::string& f) const {
        auto it = show.find(f);
        return it == show.end() ? "" : it->second;
    }
    std::vector<std::string> all(const std::string& f) const {
        std::vector<std::string> out;
        for (auto [a, b] = show.equal_range(f); a != b; ++a) out.push_back(a->second);
        return out;
    }
    Bytes Tagged() const {
        size_t end = std::min(packet.size(), taggedPos + taggedSize);
        return taggedPos < end ? Bytes(packet.begin() + (ptrdiff_t)taggedPos, packet.begin() + (ptrdiff_t)end) : Bytes{};
    }
};

std::string Unescape(std::string s) {
    const std::pair<const char*, const char*> entities[] = {{"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&apos;", "'"},
                                                            {"&amp;", "&"}};
    for (auto [from, to] : entities) {
        for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += std::string(to).size()) {
            s.replace(at, std::string(from).size(), to);
        }
    }
    return s;
}

TsharkFrame ReadWithTshark(const std::string& file, int number) {
    TsharkFrame f;
    const std::string select = "-r '" + file + "' -Y 'frame.number==" + std::to_string(number) + "'";
    std::istringstream pdml(airtest::RunTshark(select + " -T pdml"));
    const std::regex field(R"re(<field name="([^"]+)")re");
    const std::regex showText(R"re( show="([^"]*)")re");
    const std::regex sizePos(R"re(size="(\d+)" pos="(\d+)")re");
    const std::regex proto(R"re(<proto name="wlan"[^>]*pos="(\d+)")re");
    std::string line;
    while (std::getline(pdml, line)) {
        std::smatch m;
        if (std::regex_search(line, m, proto)) f.wlanPos = std::stoul(m[1]);
        if (!std::regex_search(line, m, field)) continue;
        std::string name = m[1];
        std::smatch sh;
        f.show.emplace(name, std::regex_search(line, sh, showText) ? Unescape(sh[1]) : std::string());
        if (name == "wlan.tagged.all") {
            std::smatch sp;
            if (std::regex_search(line, sp, sizePos)) {
                f.taggedSize = std::stoul(sp[1]);
                f.taggedPos = std::stoul(sp[2]);
            }
        }
    }
    std::istringstream hex(airtest::RunTshark(select + " -x"));
    while (std::getline(hex, line)) {
        if (line.size() < 6 || !std::isxdigit((unsigned char)line[0]) || line[4] != ' ') continue;
        std::istringstream words(line.substr(6, 48));
        std::string w;
        while (words >> w) {
            if (w.size() == 2 && std::isxdigit((unsigned char)w[0]) && std::isxdigit((unsigned char)w[1])) {
                f.packet.push_back((uint8_t)std::stoul(w, nullptr, 16));
            }
        }
    }
    return f;
}

// "linksys" or "6c:69:6e:6b:73:79:73" (older tshark) as bytes.
Bytes SsidBytes(const std::string& show) {
    if (show.find(':') != std::string::npos || (show.size() % 2 == 0 && !show.empty() &&
                                                 show.find_first_not_of("0123456789abcdef") == std::string::npos)) {
        if (auto b = sim::air::FromHex(show)) return *b;
    }
    return Bytes(show.begin(), show.end());
}

// What the host's list must say of a network, from tshark's fields alone.
struct Expected {
    std::string bssid;
    Bytes ssid;
    unsigned channel = 0;
    std::string security, phy;
    Bytes elements;
    size_t ssidLength = 0, supportedRates = 0;
};

Expected ExpectFrom(const TsharkFrame& t) {
    Expected e;
    e.bssid = t.first("wlan.bssid");
    e.ssid = SsidBytes(t.first("wlan.ssid"));
    e.channel = (unsigned)std::atoi(t.first("wlan.ds.current_channel").c_str());
    e.elements = t.Tagged();
    // The element lengths as the frame states them.
    auto numbers = t.all("wlan.tag.number"), lengths = t.all("wlan.tag.length");
    for (size_t i = 0; i < numbers.size() && i < lengths.size(); i++) {
        if (numbers[i] == "0") e.ssidLength = (size_t)std::atoi(lengths[i].c_str());
        if (numbers[i] == "1") e.supportedRates = (size_t)std::atoi(lengths[i].c_str());
    }
    std::string rsn, wpa;
    if (t.has("wlan.rsn.version")) {
        bool psk = false, sae = false, eap = false;
        for (const auto& a : t.all("wlan.rsn.akms.type")) {
            int v = std::atoi(a.c_str());
            psk = psk || v == 2 || v == 4 || v == 6;
            sae = sae || v == 8 || v == 9;
            eap = eap || v == 1 || v == 3 || v == 5;
        }
        rsn = sae && psk ? "WPA2/WPA3" : sae ? "WPA3-SAE" : psk ? "WPA2-PSK" : eap ? "WPA2-802.1X" : "RSN";
    }
    for (const auto& type : t.all("wlan.wfa.ie.type")) {
        if (std::strtol(type.c_str(), nullptr, 0) == 1) wpa = "WPA-PSK";
    }
    const bool privacy = t.first("wlan.fixed.capabilities.privacy") == "1" ||
                         t.first("wlan.fixed.capabilities.privacy") == "True";
    e.security = !rsn.empty() && !wpa.empty() ? "WPA/" + rsn : !rsn.empty() ? rsn : !wpa.empty() ? wpa : privacy ? "WEP" : "Open";
    bool ofdm = false;
    for (const char* f : {"wlan.supported_rates", "wlan.extended_supported_rates"}) {
        for (const auto& r : t.all(f)) ofdm = ofdm || (std::strtol(r.c_str(), nullptr, 0) & 0x7f) > 22;
    }
    e.phy = t.has("wlan.vht.capabilities") ? "11ac" : t.has("wlan.ht.capabilities") ? "11n" : e.channel > 14 ? "11a"
            : ofdm                         ? "11g"
                                           : "11b";
    return e;
}

struct CapturedAp {
    const char* file;
    int beacon;          // Wireshark's frame number
    int probeResponse;   // 0: none
    const char* why;
};

// Real access points of every kind the captures hold: WPA2, WPA, WPA and
// RSN together, WEP with a GBK SSID, WPS and
// channel 13, and a beacon whose last element runs past the frame's end.
const CapturedAp kAps[] = {
    {"wpa2-psk-linksys.cap", 7, 30, "802.11b, RSN CCMP PSK, with its probe response"},
    {"wpa2.eapol.cap", 1, 0, "802.11g RSN"},
    {"test-pmkid.pcap", 1, 0, "WPA and RSN, radiotap"},
    {"wps2.0.pcap", 1, 0, "802.11n, WPS, channel 13"},
    {"Chinese-SSID-Name.pcap", 1, 0, "an SSID of GBK bytes, WEP, 40 MHz"},
    {"wpa.cap", 1, 0, "prism header, the last element past the frame end"},
};

class CapturedWorldTest : public kqtest::MachineTest {
protected:
    void SetUp() override {
        dir = CapturesDir();
        if (!std::filesystem::exists(dir + "/README.md")) {
            GTEST_SKIP() << "no captures at " << dir << " (the shared folder beside the project): nothing to compare";
        }
        if (!airtest::HaveTshark()) GTEST_SKIP() << "tshark is not installed";
        ossim::SetNdisVersion(0x0006001E);
        base = testing::TempDir() + "kq_captured_" + std::to_string(getpid()) + "_" +
               testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    void TearDown() override {
        if (station) {
            NDIS_STATUS closed = NDIS_STATUS_FAILURE;
            EXPECT_EQ(station->Close(&closed), 0) << "pool blocks left at unload";
            EXPECT_EQ(closed, NDIS_STATUS_SUCCESS);
            station.reset();
        }
        ::unlink((base + ".json").c_str());
        MachineTest::TearDown();
    }
    // Loads `json` as a world file and scans it; the list the host received.
    std::vector<sim::ScanResult> ScanWorld(const std::string& json) {
        {
            std::ofstream out(base + ".json");
            out << json;
        }
        sim::WorldResult w = sim::LoadWorld(base + ".json");
        EXPECT_TRUE(w.ok()) << w.error;
        if (!w.ok()) return {};
        world = *w.world;
        station = std::make_unique<sim::SimStation>(world);
        EXPECT_EQ(station->Open(), NDIS_STATUS_SUCCESS);
        auto outcome = station->Scan(sim::SimStation::WildcardScan());
        EXPECT_EQ(outcome.request.status, NDIS_STATUS_SUCCESS);
        std::vector<std::string> errors;
        auto list = station->QueryBssList(&errors);
        for (const auto& e : errors) ADD_FAILURE() << e;
        return list;
    }
    std::set<unsigned> VisitedChannels() {
        std::set<unsigned> out;
        auto scans = station->Firmware().Scans();
        if (!scans.empty()) {
            for (const auto& v : scans.back().visits) out.insert(v.channel.number);
        }
        return out;
    }

    std::string dir, base;
    sim::World world;
    std::unique_ptr<sim::SimStation> station;
};

TEST_F(CapturedWorldTest, TheHostListsWhatTsharkReadsInTheCapturedFrames) {
    std::string json = R"({"name": "captured", "accessPoints": [)";
    std::vector<Expected> expected;
    for (size_t i = 0; i < std::size(kAps); i++) {
        const CapturedAp& ap = kAps[i];
        const std::string file = dir + "/" + ap.file;
        json += std::string(i ? "," : "") + R"({"name": "ap)" + std::to_string(i) + R"(", "position": [)" +
                std::to_string(3 + (int)i) + R"(, 0, 0], "captured": {"beacon": {"pcap": ")" + file +
                R"(", "frame": )" + std::to_string(ap.beacon) + "}";
        if (ap.probeResponse) {
            json += R"(, "probeResponse": {"pcap": ")" + file + R"(", "frame": )" + std::to_string(ap.probeResponse) + "}";
        }
        json += "}}";
        // A network's list entry takes the probe response's body when there is one.
        Expected e = ExpectFrom(ReadWithTshark(file, ap.probeResponse ? ap.probeResponse : ap.beacon));
        ASSERT_FALSE(e.bssid.empty()) << ap.file << ": tshark read no BSSID";
        expected.push_back(e);
    }
    json += "]}";
    auto list = ScanWorld(json);
    const std::set<unsigned> channels = VisitedChannels();
    ASSERT_FALSE(channels.empty());

    size_t listed = 0;
    for (size_t i = 0; i < expected.size(); i++) {
        const Expected& e = expected[i];
        SCOPED_TRACE(std::string(kAps[i].file) + ": " + kAps[i].why);
        const bool refused = e.ssidLength > 32 || e.supportedRates > 12 || channels.count(e.channel) == 0;
        auto it = std::find_if(list.begin(), list.end(), [&](const sim::ScanResult& r) { return r.bssid.ToString() == e.bssid; });
        if (refused) {
            EXPECT_EQ(it, list.end()) << "a station must refuse this beacon";
            continue;
        }
        ASSERT_NE(it, list.end()) << e.bssid << " is not in the host's list";
        listed++;
        EXPECT_EQ(it->ssid, e.ssid);
        EXPECT_EQ(it->channel, e.channel);
        EXPECT_EQ(it->Security(), e.security);
        EXPECT_EQ(it->Phy(), e.phy);
        // The elements handed up are the frame's, byte for byte (a last
        // element that runs past the frame's end included: the host judges it).
        const Bytes& body = it->probeResponse.empty() ? it->beacon : it->probeResponse;
        ASSERT_GE(body.size(), sim::air::kBeaconFixedSize);
        EXPECT_EQ(sim::air::ToHex(Bytes(body.begin() + sim::air::kBeaconFixedSize, body.end())), sim::air::ToHex(e.elements));
    }
    EXPECT_EQ(list.size(), listed) << "the list holds a network no frame gave";
    EXPECT_GE(listed, 5u);
}

// Frames a station must refuse, as literal bodies beside a real one: the
// driver lists only the real one and the adapter closes clean.
TEST_F(CapturedWorldTest, BeaconsAStationMustRefuseStayOutOfTheList) {
    // fixed fields: timestamp 0, interval 100, capability ESS
    const std::string fixed = "0000000000000000" "6400" "0100";
    const std::string rates = "0108" "8284 8b96 0c12 1824";
    std::string ssid33 = "0021";
    for (int i = 0; i < 33; i++) ssid33 += "41";
    std::string rates13 = "010d";
    for (int i = 0; i < 13; i++) rates13 += "0c";
    const struct {
        const char* bssid;
        std::string body;
    } bad[] = {
        {"02:cc:00:00:00:01", fixed + ssid33 + rates + "030101"},
        {"02:cc:00:00:00:02", fixed + "0004" "4b713133" + rates13 + "030101"},
        {"02:cc:00:00:00:03", fixed + "0004" "4b713134" + rates + "03010e"},   // DS channel 14
        {"02:cc:00:00:00:04", fixed + "0004" "4b713135" + rates + "030100"},   // DS channel 0
        {"02:cc:00:00:00:05", fixed + "0004" "4b713136" + rates + "03020101"},   // a DS element of 2 bytes
    };
    std::string json = R"({"name": "refused", "accessPoints": [)";
    for (const auto& b : bad) {
        json += R"({"bssid": ")" + std::string(b.bssid) + R"(", "channel": 1, "position": [3, 0, 0], "captured": {"beacon": ")" +
                b.body + R"("}},)";
    }
    json += R"({"position": [4, 0, 0], "captured": {"beacon": {"pcap": ")" + dir + R"(/wpa2.eapol.cap", "frame": 1}}}]})";
    auto list = ScanWorld(json);
    if (testing::Test::HasFailure()) return;
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].SsidText(), "Harkonen");
    // Heard and refused by the driver's beacon parser, each for its reason
    // (the DS channel 14 beacon sits on channel 14, which the scan never visits).
    const ULONG* drops = ((PADAPTER_BLOCK)station->Host().AdapterContext())->Sync.BeaconDrops;
    EXPECT_GT(drops[BeaconDropSsidTooLong], 0u);
    EXPECT_GT(drops[BeaconDropRatesTooLong], 0u);
    EXPECT_GT(drops[BeaconDropChannelNotAllowed], 0u);
    EXPECT_GT(drops[BeaconDropBadDsParam], 0u);
}

}  // namespace

// The world reader's side of captured access points (no driver, no tshark).
namespace {

TEST(CapturedWorldFile, RefusesWhatTheFramesMustSayAndReadsBackWhatItWrote) {
    const std::string body = "0000000000000000" "6400" "1104" "0003" "4b7131" "0104" "82848b96" "030106";
    const struct {
        std::string entry;
        const char* error;   // empty: accepted
    } cases[] = {
        {R"("bssid": "02:00:00:00:00:01", "captured": {"beacon": ")" + body + R"("})", ""},
        {R"("bssid": "02:00:00:00:00:01", "ssid": "x", "captured": {"beacon": ")" + body + R"("})",
         "ssid: comes from the captured frames"},
        {R"("captured": {"beacon": ")" + body + R"("})", "missing \"bssid\""},
        {R"("bssid": "02:00:00:00:00:01", "captured": {"beacon": "00112233"})", "fewer than its 12 fixed ones"},
        {R"("bssid": "02:00:00:00:00:01", "captured": {"beacon": "zz"})", "not hex bytes"},
        {R"("bssid": "02:00:00:00:00:01", "captured": {"beacon": "0000000000000000640001000003414243"})",
         "the captured beacon names none the air has"},
        {R"("bssid": "02:00:00:00:00:01", "captured": {"beacon": "0000000000000000640001000003414243030100"})",
         "the captured beacon names none the air has"},
        {R"("bssid": "02:00:00:00:00:01", "captured": {"beacon": {"pcap": "/nonexistent.pcap", "frame": 1}})",
         "cannot open the capture"},
        {R"("bssid": "02:00:00:00:00:01", "captured": {"beacon": ")" + body + R"(", "extra": 1})", "unknown key \"extra\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        sim::WorldResult r = sim::ParseWorld(R"({"accessPoints": [{)" + c.entry + "}]}");
        if (*c.error == 0) {
            ASSERT_TRUE(r.ok()) << r.error;
            const sim::air::ApConfig& ap = r.world->accessPoints[0];
            EXPECT_EQ(sim::air::ToText(ap.ssid), "Kq1");
            EXPECT_EQ(ap.channel, sim::air::Channel::Ghz24(6)) << "the DS element's channel";
            EXPECT_EQ(ap.capability.value_or(0), 0x0411);
            // What the access point sends: the body as it was, the timestamp of now.
            Bytes beacon = sim::air::Serialize(sim::air::MakeBeaconFrame(ap, 0x0102030405060708ull));
            EXPECT_EQ(sim::air::ToHex(Bytes(beacon.begin() + 24 + 8, beacon.end())), body.substr(16));
            EXPECT_EQ(sim::air::ToHex(Bytes(beacon.begin() + 24, beacon.begin() + 32)), "0807060504030201");
            sim::air::MacAddress sta{{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}};
            Bytes probe = sim::air::Serialize(sim::air::MakeProbeResponseFrame(ap, sta, 0));
            EXPECT_EQ(probe[0], 0x50);
            EXPECT_EQ(sim::air::ToHex(Bytes(probe.begin() + 4, probe.begin() + 10)), "021122334455");
            // Written out and read back: the same frames.
            sim::WorldResult back = sim::ParseWorld(sim::WorldToJson(*r.world));
            ASSERT_TRUE(back.ok()) << back.error;
            ASSERT_TRUE(back.world->accessPoints[0].captured.has_value());
            EXPECT_EQ(back.world->accessPoints[0].captured->beacon, ap.captured->beacon);
            EXPECT_EQ(back.world->accessPoints[0].channel, ap.channel);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
        }
    }
}

}  // namespace
