// WEP networks end to end through the host: the host sets its static keys
// and the default key id through the key properties, then connects with
// open or shared-key authentication; the access point on the air checks the
// challenge the driver encrypted, the link comes up, and echo requests to
// the peer behind the access point go out and come back under WEP with
// nothing lost.  tshark, given the key, decodes every frame of the capture.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../air/tshark.h"
#include "sim/air/ApData.h"
#include "sim/crypto/Wep.h"
#include "support/station_fixture.h"
#include "support/wdi_reference.h"

namespace {

using Bytes = std::vector<uint8_t>;

// DOT11 numbers the host sends (the WDI reference's enums table).
constexpr uint32_t kAuthSharedKey = 2;
constexpr uint32_t kCipherWep40 = 1, kCipherWep104 = 5, kCipherWep = 0x101;
constexpr uint32_t kKeyTypeGroup = 2;     // a default (shared) key
constexpr uint32_t kDirectionBoth = 3;
constexpr uint16_t kChallengeFailure = 15;

const sim::air::MacAddress kBssid{{0x02, 0x4b, 0x51, 0x00, 0x00, 0x31}};
const std::array<uint8_t, 4> kOwnIp{{192, 168, 77, 20}};

using wdiref::Cat;
using wdiref::U32;
std::string Hex(const Bytes& b) {
    std::string s;
    char t[3];
    for (uint8_t v : b) {
        std::snprintf(t, sizeof t, "%02x", v);
        s += t;
    }
    return s;
}
// Four keys of one length, each different.
std::vector<Bytes> KeySet(size_t length) {
    std::vector<Bytes> keys(4, Bytes(length));
    for (size_t k = 0; k < 4; k++) {
        for (size_t i = 0; i < length; i++) keys[k][i] = (uint8_t)(0x10 * (k + 1) + i * 7 + length);
    }
    return keys;
}

struct WepCase {
    const char* name;
    size_t keyLength;     // 5 (WEP-40) or 13 (WEP-104)
    bool sharedKey;       // the access point takes shared key only; else open system only
    uint8_t keyIndex;     // the host's default key, and the access point's
    uint32_t keyCipher;   // as the host's add-key names the key (the connect names WEP)
};

const WepCase kCases[] = {
    {"wep40_shared_key0", 5, true, 0, kCipherWep40},
    {"wep104_shared_key2", 13, true, 2, kCipherWep},
    {"wep40_open_key1", 5, false, 1, kCipherWep},
    {"wep104_open_key3", 13, false, 3, kCipherWep104},
};

class WepEndToEndTest : public kqtest::StationTest, public ::testing::WithParamInterface<WepCase> {
protected:
    sim::World WepWorld(const WepCase& c) {
        sim::World w;
        w.name = "wep";
        sim::air::ApConfig ap;
        ap.name = "wep";
        ap.ssid = sim::air::ToBytes("KqWep");
        ap.bssid = kBssid;
        ap.channel = sim::air::Channel::Ghz24(6);
        ap.position = {4, 0, 0};
        ap.ht = sim::air::HtConfig{};
        ap.authAlgorithms = {c.sharedKey ? sim::air::auth::kSharedKey : sim::air::auth::kOpen};
        ap.wep = sim::air::WepConfig{KeySet(c.keyLength), c.keyIndex};
        w.accessPoints.push_back(ap);
        return w;
    }
    void SetUp() override {
        const WepCase& c = GetParam();
        OpenStation(WepWorld(c));
        std::memcpy(own.b.data(), A()->Ports[0]->OwnMacAddress, 6);
        // One file per test process: ctest runs the tests of this fixture side by side.
        capture = ::testing::TempDir() + "kq_wep_" + c.name + "_" + std::to_string(getpid()) + ".pcap";
        std::string error;
        ASSERT_TRUE(station->StartCapture(capture, &error)) << error;
        ASSERT_TRUE(station->Scan(sim::SimStation::WildcardScan()).completion.has_value());
        // The access point's data side and its echo peer (the world's, for
        // this station), under the network's keys.
        apData = station->Air().DataOf("wep");
        ASSERT_NE(apData, nullptr);
        sniffer = station->Air().AddStationRadio("sniffer");
        sniffer->Tune(sim::air::Channel::Ghz24(6));
    }
    void TearDown() override {
        if (station) {
            station->Air().Find("wep")->AttachData(nullptr);
            station->Host().ReturnHeldReceives();
        }
        sniffer.reset();
        apData = nullptr;
        StationTest::TearDown();
    }
    sim::air::AccessPoint* Ap() { return station->Air().Find("wep"); }

    // The host's add-key property for one default key, then (optionally)
    // its default key id.
    void SetKey(uint8_t index, const Bytes& key, uint32_t cipher) {
        Bytes info = wdiref::TlvBytes("WDI_TLV_SET_CIPHER_KEY_INFO",
                         Cat({wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_ID", U32(index)),
                              wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_TYPE_INFO",
                                  Cat({U32(cipher), U32(kDirectionBoth), Bytes{0}, U32(kKeyTypeGroup)})),
                              wdiref::TlvBytes("WDI_TLV_CIPHER_KEY_WEP_KEY", key)}));
        ASSERT_EQ(station->Host().SendRaw(wdiref::Value("OID_WDI_SET_ADD_CIPHER_KEYS"), info).status,
                  NDIS_STATUS_SUCCESS);
    }
    void SetDefaultKeyId(uint8_t index) {
        ASSERT_EQ(station->Host()
                      .SendRaw(wdiref::Value("OID_WDI_SET_DEFAULT_KEY_ID"),
                               wdiref::TlvBytes("WDI_TLV_DEFAULT_TX_KEY_ID_PARAMETERS", U32(index)))
                      .status,
                  NDIS_STATUS_SUCCESS);
    }
    sim::ConnectRequest Request(const WepCase& c) {
        sim::ConnectRequest r;
        r.ssid = sim::air::ToBytes("KqWep");
        sim::ConnectRequest::Candidate cand;
        cand.bssid = kBssid;
        cand.channel = 6;
        r.candidates.push_back(cand);
        r.auth = c.sharedKey ? kAuthSharedKey : sim::kAuthOpen;
        r.unicast = kCipherWep;
        r.multicast = kCipherWep;
        return r;
    }
    // Authentication frames heard on the air so far: (from us, sequence,
    // status; -1 for the encrypted third frame), and the third frames whole.
    std::vector<std::tuple<bool, int, int>> AuthFrames(std::vector<Bytes>* thirds = nullptr) {
        std::vector<std::tuple<bool, int, int>> seen;
        for (auto& rx : sniffer->Drain()) {
            const Bytes& f = rx.frame;
            if (f.size() < 30 || f[0] != 0xB0) continue;
            bool ours = std::equal(own.b.begin(), own.b.end(), f.begin() + 10);
            if ((f[1] & 0x40) != 0) {
                seen.emplace_back(ours, 3, -1);
                if (thirds) thirds->push_back(f);
            } else {
                seen.emplace_back(ours, f[26] | (f[27] << 8), f[28] | (f[29] << 8));
            }
        }
        return seen;
    }
    // An echo request of the host to the peer, as the host hands it to the
    // send handler (ToDS data frame).
    Bytes EchoFrame(uint16_t seq, size_t dataLength) {
        const auto& cfg = apData->Config();
        Bytes f = {0x08, 0x01, 0, 0};
        f.insert(f.end(), kBssid.b.begin(), kBssid.b.end());
        f.insert(f.end(), own.b.begin(), own.b.end());
        f.insert(f.end(), cfg.peer.b.begin(), cfg.peer.b.end());
        f.push_back(0);
        f.push_back(0);
        Bytes data(dataLength);
        for (size_t i = 0; i < dataLength; i++) data[i] = (uint8_t)(seq + i);
        Bytes e = sim::air::ApData::EchoRequest(kOwnIp, cfg.peerIp, 0x5745, seq, data);
        f.insert(f.end(), e.begin(), e.end());
        return f;
    }
    template <typename F>
    static bool WaitFor(F done, int steps = 1000) {
        for (int i = 0; i < steps && !done(); i++) ossim::SleepFor100ns(10'000);
        return done();
    }

    sim::air::MacAddress own{};
    std::string capture;
    sim::air::ApData* apData = nullptr;
    std::shared_ptr<sim::air::Radio> sniffer;
};

TEST_P(WepEndToEndTest, ConnectsAndPingsUnderTheKeyAndTheCaptureDecodes) {
    const WepCase& c = GetParam();
    const std::vector<Bytes> keys = KeySet(c.keyLength);
    // Every default key the network has, then the one to send with.
    for (uint8_t i = 0; i < 4; i++) SetKey(i, keys[i], c.keyCipher);
    SetDefaultKeyId(c.keyIndex);
    (void)AuthFrames();

    auto r = station->Connect(Request(c));
    ASSERT_TRUE(r.completion.has_value()) << "no connect completion";
    ASSERT_EQ(r.headerStatus, NDIS_STATUS_SUCCESS);
    EXPECT_LT(r.elapsed100ns, sim::SimStation::kConnectTime100ns);
    EXPECT_TRUE(r.events.errors.empty());
    ASSERT_EQ(r.events.associations.size(), 1u);
    EXPECT_EQ(r.events.associations[0].bssid, kBssid);
    EXPECT_EQ(r.events.associations[0].assocStatus, 0u);
    EXPECT_EQ(r.events.associations[0].authAlgorithm, c.sharedKey ? kAuthSharedKey : sim::kAuthOpen);
    ASSERT_FALSE(r.events.linkStates.empty());
    EXPECT_EQ(r.events.linkStates.back().peer, kBssid);
    ASSERT_TRUE(station->ConnectedBssid().has_value());
    EXPECT_EQ(*station->ConnectedBssid(), kBssid);
    auto rec = Ap()->FindStation(own);
    ASSERT_TRUE(rec.has_value());
    EXPECT_TRUE(rec->authenticated);
    EXPECT_TRUE(rec->associated);

    // The authentication on the air: open system in two frames; shared key
    // in four, the third encrypted under the host's default key (its key id
    // in bits 6-7 of the fourth IV byte) and opening to the challenge.
    std::vector<Bytes> thirds;
    auto auth = AuthFrames(&thirds);
    if (c.sharedKey) {
        ASSERT_EQ(auth.size(), 4u);
        EXPECT_EQ(auth[0], std::make_tuple(true, 1, 0));
        EXPECT_EQ(auth[1], std::make_tuple(false, 2, 0));
        EXPECT_EQ(auth[2], std::make_tuple(true, 3, -1));
        EXPECT_EQ(auth[3], std::make_tuple(false, 4, 0));
        ASSERT_EQ(thirds.size(), 1u);
        const Bytes body(thirds[0].begin() + 24, thirds[0].end());
        EXPECT_EQ(body.size(), 144u);
        EXPECT_EQ(sim::crypto::BodyKeyId(body), c.keyIndex);
        auto plain = sim::crypto::WepDecrypt(keys[c.keyIndex], body);
        ASSERT_TRUE(plain.has_value()) << "the ICV checks under the host's key";
        EXPECT_EQ(Bytes(plain->begin(), plain->begin() + 8), (Bytes{1, 0, 3, 0, 0, 0, 16, 128}));
    } else {
        ASSERT_EQ(auth.size(), 2u);
        EXPECT_EQ(auth[0], std::make_tuple(true, 1, 0));
        EXPECT_EQ(auth[1], std::make_tuple(false, 2, 0));
    }

    // Echo requests through the send handler; every reply comes back once.
    constexpr int kRequests = 24;
    auto& dp = station->Host().Datapath();
    size_t received = station->Host().Received().size();
    std::vector<PNET_BUFFER_LIST> lists;
    for (int i = 0; i < kRequests; i++) {
        lists.push_back(dp.Queue({EchoFrame((uint16_t)i, 16 + (size_t)i * 40)}));
        if (i % 6 == 5) dp.Send(0, WDI_PEER_ANY, 0);
    }
    dp.Send(0, WDI_PEER_ANY, 0);
    ASSERT_TRUE(WaitFor([&] { return station->Host().Received().size() >= received + kRequests; }))
        << "replies " << station->Host().Received().size() - received << ", requests heard "
        << apData->Counters().echoRequests << ", decrypt failures " << apData->Counters().decryptFailures;
    ASSERT_TRUE(WaitFor([&] {
        for (PNET_BUFFER_LIST l : lists) {
            if (dp.CompletionsOf(l) != 1) return false;
        }
        return true;
    }));
    for (auto& done : dp.Completions()) EXPECT_EQ(done.listStatus, NDIS_STATUS_SUCCESS);
    auto counters = apData->Counters();
    EXPECT_EQ(counters.echoRequests, (uint64_t)kRequests);
    EXPECT_EQ(counters.echoReplies, (uint64_t)kRequests);
    EXPECT_EQ(counters.decryptFailures + counters.droppedUnkeyed + counters.notForPeer, 0u);
    EXPECT_EQ(counters.protectedSent, counters.sent);
    auto frames = station->Host().Received();
    ASSERT_EQ(frames.size(), received + kRequests);
    for (int i = 0; i < kRequests; i++) {
        const Bytes& b = frames[received + (size_t)i].bytes;
        ASSERT_GE(b.size(), 24u + 8 + 28);
        EXPECT_EQ(b[24 + 8 + 20], 0) << "echo reply";
        EXPECT_EQ((b[24 + 8 + 26] << 8) | b[24 + 8 + 27], i);
        EXPECT_EQ(b.size(), 24u + 8 + 28 + 16 + (size_t)i * 40);
    }
    // Every data frame the station sent is protected under the default key.
    size_t stationData = 0;
    for (auto& rx : sniffer->Drain()) {
        const Bytes& f = rx.frame;
        if (f.size() < 28 || ((f[0] >> 2) & 3) != 2 || !std::equal(own.b.begin(), own.b.end(), f.begin() + 10)) {
            continue;
        }
        stationData++;
        EXPECT_NE(f[1] & 0x40, 0) << "protected";
        size_t h = 24 + ((f[0] & 0x80) ? 2 : 0);
        EXPECT_EQ(sim::crypto::BodyKeyId(Bytes(f.begin() + (long)h, f.end())), c.keyIndex);
    }
    EXPECT_GE(stationData, (size_t)kRequests);

    auto d = station->Disconnect(kBssid, 3);
    EXPECT_EQ(d.headerStatus, NDIS_STATUS_SUCCESS);
    std::string error;
    ASSERT_TRUE(station->StopCapture(&error)) << error;

    if (!airtest::HaveTshark()) GTEST_SKIP() << "tshark is not installed";
    // With the network's key tshark opens every protected frame: each data
    // frame decodes to its ICMP echo, the ICV good, and nothing is malformed.
    const std::string keyOption = "-o wlan.enable_decryption:TRUE -o 'uat:80211_keys:\"wep\",\"" +
                                  Hex(keys[c.keyIndex]) + "\"' ";
    std::string icmp = airtest::RunTshark("-r '" + capture + "' " + keyOption +
                                          "-Y 'wlan.fc.type == 2 && wlan.fc.protected == 1' -T fields -e icmp.type");
    size_t requests = 0, replies = 0, other = 0;
    size_t at = 0;
    while (at < icmp.size()) {
        size_t end = icmp.find('\n', at);
        if (end == std::string::npos) end = icmp.size();
        std::string line = icmp.substr(at, end - at);
        // (tshark's own notes, such as running as root, are not frames)
        if (line == "8") requests++;
        else if (line == "0") replies++;
        else if (!line.empty() && line.find(' ') == std::string::npos) other++;
        at = end + 1;
    }
    EXPECT_GE(requests, (size_t)kRequests) << icmp;
    EXPECT_EQ(replies, (size_t)kRequests) << icmp;
    EXPECT_EQ(other, 0u) << icmp;
    // Every data and authentication frame decodes cleanly.
    std::string all = airtest::RunTshark("-r '" + capture + "' " + keyOption +
                                         "-Y 'wlan.fc.type == 2 || wlan.fc.type_subtype == 0x0b' -V");
    EXPECT_NE(all.find("Internet Control Message Protocol"), std::string::npos);
    EXPECT_EQ(all.find("ICV is incorrect"), std::string::npos);
    EXPECT_EQ(all.find("Malformed"), std::string::npos);
    EXPECT_EQ(all.find("Expert Info (Error"), std::string::npos);
    if (!HasFailure()) std::remove(capture.c_str());
}

// A host key that is not the network's: the access point finds the
// challenge wrong and answers the fourth frame with status 15; the driver
// tries once more, then the connect fails, no link is indicated and the
// station stays unauthenticated at the access point.
class WepWrongKeyTest : public WepEndToEndTest {};

TEST_P(WepWrongKeyTest, AWrongKeyIsRefused) {
    const WepCase& c = GetParam();
    Bytes wrong = KeySet(c.keyLength)[c.keyIndex];
    wrong[0] ^= 0x01;
    SetKey(c.keyIndex, wrong, c.keyCipher);
    SetDefaultKeyId(c.keyIndex);
    (void)AuthFrames();
    auto r = station->Connect(Request(c));
    ASSERT_TRUE(r.completion.has_value());
    EXPECT_NE(r.headerStatus, NDIS_STATUS_SUCCESS);
    EXPECT_LT(r.elapsed100ns, sim::SimStation::kConnectTime100ns);
    // No association is reported as made (the driver indicates no result
    // for a refused authentication).
    for (const auto& a : r.events.associations) EXPECT_NE(a.assocStatus, 0u);
    EXPECT_TRUE(r.events.linkStates.empty());
    EXPECT_FALSE(station->ConnectedBssid().has_value());
    auto rec = Ap()->FindStation(own);
    EXPECT_TRUE(!rec.has_value() || !rec->authenticated);
    EXPECT_EQ(Ap()->AssociatedCount(), 0u);
    // Two shared-key attempts (the control machine tries a refused shared
    // key once more), each the whole exchange ending in status 15.
    const std::vector<std::tuple<bool, int, int>> attempt = {
        {true, 1, 0}, {false, 2, 0}, {true, 3, -1}, {false, 4, kChallengeFailure}};
    std::vector<std::tuple<bool, int, int>> both = attempt;
    both.insert(both.end(), attempt.begin(), attempt.end());
    EXPECT_EQ(AuthFrames(), both);
}

std::string CaseName(const ::testing::TestParamInfo<WepCase>& i) { return i.param.name; }

INSTANTIATE_TEST_SUITE_P(Cases, WepEndToEndTest, ::testing::ValuesIn(kCases), CaseName);
// Open system takes any key (a wrong one only fails the data): shared key only.
INSTANTIATE_TEST_SUITE_P(SharedKey, WepWrongKeyTest, ::testing::Values(kCases[0], kCases[1]), CaseName);

}  // namespace
