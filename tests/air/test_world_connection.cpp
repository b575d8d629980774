// The world file's connection fields: read, refused with the field's path,
// written back, and a timeline that runs on the virtual clock; a capture of
// a whole connection that tshark decodes without an error.
#include "kq_build_paths.h"
#include <unistd.h>

#include <cstdio>

#include "conn_fixture.h"
#include "sim/world/SimWorld.h"
#include "tshark.h"

namespace airtest {
namespace {

using sim::ParseWorld;
using sim::World;

// The first access point carries the connection fields and a timeline in rising time order; the
// second gives its association status as a word and has a passphrase; the third gives the status
// as a bare code. Fields left out of one access point test the defaults. The timeline test further
// down runs this same world, so its times and the expectations there have to change together.
constexpr const char* kConnWorld = R"({
  "name": "roaming",
  "accessPoints": [
    { "name": "first", "ssid": "KqRoam", "bssid": "02:4b:51:00:20:01", "channel": 1, "position": [3, 0],
      "firstBeaconUs": 1000, "authAlgorithms": ["open", "sharedKey", "fastTransition"],
      "wep": { "keys": ["0102030405", "a1a2a3a4a5a6a7a8a9aaabacad"], "defaultKey": 1 },
      "mobilityDomain": { "mdid": 4660, "ftCapability": 1 },
      "associationLimit": 8, "inactivityTimeoutMs": 60000, "inactivityAction": "disassociate",
      "timeline": [ { "atMs": 300, "event": "deauthenticate", "station": "02:00:00:00:00:91", "reason": 2 },
                    { "atMs": 400, "event": "disassociate" },
                    { "atMs": 500, "event": "fade", "dbPerSecond": -6.5, "forMs": 1000 },
                    { "atMs": 600, "event": "switchChannel", "channel": 11, "count": 2 },
                    { "atMs": 1000, "event": "offAir" }, { "atMs": 1500, "event": "onAir" } ] },
    { "name": "second", "ssid": "KqRoam", "bssid": "02:4b:51:00:20:02", "channel": 6, "position": [9, 0],
      "associationStatus": "refused", "rsn": { "akm": ["PSK"], "passphrase": "kq roam passphrase" },
      "timeline": [ { "atMs": 700, "event": "rekeyGroup" } ] },
    { "name": "third", "ssid": "KqRoam", "bssid": "02:4b:51:00:20:03", "channel": 36, "associationStatus": 37 }
  ]
})";

TEST(AirWorldConnection, ConnectionFieldsAreReadAndWrittenBack) {
    auto r = ParseWorld(kConnWorld, "roam.json");
    ASSERT_TRUE(r.ok()) << r.error;
    const ApConfig& a = r.world->accessPoints[0];
    // The words become the algorithm numbers of the authentication frame: open 0, shared key 1,
    // fast transition 2.
    EXPECT_EQ(a.authAlgorithms, (std::vector<uint16_t>{0, 1, 2}));
    ASSERT_TRUE(a.wep);
    ASSERT_EQ(a.wep->keys.size(), 2u);
    // A key of 13 bytes, WEP-104, beside the 5-byte WEP-40 key before it; one access point may mix
    // the two lengths.
    EXPECT_EQ(ToHex(a.wep->keys[1]), "a1a2a3a4a5a6a7a8a9aaabacad");
    // An index into the keys counted from 0, so 1 is the second key.
    EXPECT_EQ(a.wep->defaultKey, 1);
    ASSERT_TRUE(a.mobilityDomain);
    // The file has it in decimal: 4660 is 0x1234.
    EXPECT_EQ(a.mobilityDomain->mdid, 0x1234);
    EXPECT_EQ(a.mobilityDomain->ftCapability, 1);
    // This access point names no status, and the default is 0, success.
    EXPECT_EQ(a.associationStatus, 0);
    EXPECT_EQ(a.associationLimit, 8);
    EXPECT_EQ(a.inactivityTimeoutMs, 60000u);
    // The action is a word in the file and a flag in the configuration: "disassociate" sets it.
    EXPECT_TRUE(a.inactivityDisassociates);
    ASSERT_EQ(a.timeline.size(), 6u);
    EXPECT_EQ(a.timeline[0].kind, ApEventKind::Deauthenticate);
    // Sta(1) is the address 02:00:00:00:00:91 that the file names; the timeline test joins with
    // the same helper, so the event hits its first station.
    EXPECT_EQ(a.timeline[0].station, Sta(1));
    EXPECT_EQ(a.timeline[0].reason, 2);
    // An event without a station has none here, which means every associated station; the timeline
    // test sees it go out as one broadcast frame.
    EXPECT_FALSE(a.timeline[1].station);
    EXPECT_DOUBLE_EQ(a.timeline[2].dbPerSecond, -6.5);
    EXPECT_EQ(a.timeline[2].forMs, 1000u);
    EXPECT_EQ(a.timeline[3].channel, Channel::Ghz24(11));
    EXPECT_EQ(a.timeline[3].count, 2);
    EXPECT_EQ(a.timeline[5].atMs, 1500u);
    EXPECT_EQ(r.world->accessPoints[1].associationStatus, status::kRefused);
    EXPECT_EQ(r.world->accessPoints[1].authAlgorithms, std::vector<uint16_t>{0}) << "open by default";
    // 37 is none of the words the file accepts for a status, so a plain code has to be passed
    // through as it is.
    EXPECT_EQ(r.world->accessPoints[2].associationStatus, 37);
    // The passphrase stands inside "rsn" in the file but is held beside the RSN settings in the
    // configuration.
    EXPECT_EQ(r.world->accessPoints[1].rsnPassphrase, std::optional<std::string>("kq roam passphrase"));
    ASSERT_EQ(r.world->accessPoints[1].timeline.size(), 1u);
    EXPECT_EQ(r.world->accessPoints[1].timeline[0].kind, ApEventKind::RekeyGroup);
    // Without a passphrase in the file the optional stays empty, which is different from an empty
    // string.
    EXPECT_FALSE(a.rsnPassphrase);
    // The privacy bit and the mobility domain in the beacon.
    Bytes beacon = BuildBeacon(a, 0);
    auto p = ParseMgmt(beacon);
    ASSERT_TRUE(p);
    // 0x0010 is the privacy bit. This access point has WEP keys and no RSN, so the keys alone must
    // set it.
    EXPECT_EQ(p->capability & 0x0010, 0x0010);
    EXPECT_TRUE(p->walk.Find(eid::kMobilityDomain));

    std::string text = sim::WorldToJson(*r.world);
    auto back = ParseWorld(text, "round trip");
    ASSERT_TRUE(back.ok()) << back.error << "\n" << text;
    for (size_t i = 0; i < 3; i++) {
        const ApConfig &x = r.world->accessPoints[i], &y = back.world->accessPoints[i];
        EXPECT_EQ(y.authAlgorithms, x.authAlgorithms) << i;
        // First whether both sides have keys or both have none, then the contents, and those only
        // where the original has them.
        EXPECT_EQ(y.wep.has_value(), x.wep.has_value()) << i;
        if (x.wep) {
            EXPECT_EQ(y.wep->keys, x.wep->keys);
            EXPECT_EQ(y.wep->defaultKey, x.wep->defaultKey);
        }
        EXPECT_EQ(y.mobilityDomain.has_value(), x.mobilityDomain.has_value()) << i;
        EXPECT_EQ(y.associationStatus, x.associationStatus) << i;
        EXPECT_EQ(y.associationLimit, x.associationLimit) << i;
        EXPECT_EQ(y.inactivityTimeoutMs, x.inactivityTimeoutMs) << i;
        EXPECT_EQ(y.inactivityDisassociates, x.inactivityDisassociates) << i;
        EXPECT_EQ(y.rsnPassphrase, x.rsnPassphrase) << i;
        ASSERT_EQ(y.timeline.size(), x.timeline.size()) << i;
        for (size_t k = 0; k < x.timeline.size(); k++) {
            // The events are compared field by field whatever their kind, so fields that a kind
            // does not use must come back with their defaults as well.
            const ApEvent &e = x.timeline[k], &f = y.timeline[k];
            EXPECT_EQ(f.atMs, e.atMs);
            EXPECT_EQ(f.kind, e.kind);
            EXPECT_EQ(f.station, e.station);
            EXPECT_EQ(f.reason, e.reason);
            EXPECT_DOUBLE_EQ(f.dbPerSecond, e.dbPerSecond);
            EXPECT_EQ(f.forMs, e.forMs);
            EXPECT_EQ(f.channel, e.channel);
            EXPECT_EQ(f.count, e.count);
        }
    }
    // "refused" and its number read back as the same value, so the loop above could not tell which
    // was written. This looks at the text itself.
    EXPECT_NE(text.find("\"associationStatus\": \"refused\""), std::string::npos) << "the word, not the code";
}

TEST(AirWorldConnection, ExampleWorldHasConnectionFields) {
    auto r = sim::LoadWorld(KQ_WORLDS_DIR "/example.json");
    ASSERT_TRUE(r.ok()) << r.error;
    const auto& aps = r.world->accessPoints;
    ASSERT_EQ(aps.size(), 4u);
    // The two home access points share a mobility domain: a station roams between them by FT.
    ASSERT_TRUE(aps[0].mobilityDomain && aps[1].mobilityDomain);
    // Fast transition works within one mobility domain, and the station also has to see the same
    // SSID, so both must match for the example to show a roam.
    EXPECT_EQ(aps[0].mobilityDomain->mdid, aps[1].mobilityDomain->mdid);
    EXPECT_EQ(aps[0].ssid, aps[1].ssid);
    EXPECT_EQ(aps[1].authAlgorithms, (std::vector<uint16_t>{auth::kOpen, auth::kFastTransition}));
    EXPECT_EQ(aps[2].associationLimit, 32);
    // ASSERT guards the call to back() on the next line, which needs a timeline that is not empty.
    ASSERT_EQ(aps[2].timeline.size(), 3u);
    EXPECT_EQ(aps[2].timeline.back().kind, ApEventKind::OffAir);
    // The WPA2 home network has one passphrase on both access points; the others none.
    ASSERT_TRUE(aps[0].rsnPassphrase);
    // The second is compared with the first, so both hold the same passphrase or the test fails; a
    // station could not move between them with one profile otherwise.
    EXPECT_EQ(aps[0].rsnPassphrase, aps[1].rsnPassphrase);
    EXPECT_FALSE(aps[2].rsnPassphrase);
    EXPECT_FALSE(aps[3].rsnPassphrase);
}

TEST(AirWorldConnection, BadConnectionFieldsNameTheirPath) {
    // Channel 1 matters to the rows about switchChannel: one switches to 1 and must be told the
    // access point is already there, another to 36, which lies outside its band.
    const std::string ap = R"("ssid": "x", "bssid": "02:00:00:00:00:01", "channel": 1)";
    // Works like the helper in the world tests: extra starts with a comma and is the one thing
    // wrong in an otherwise valid file.
    auto one = [&](const std::string& extra) { return R"({"accessPoints": [{)" + ap + extra + "}]}"; };
    struct Row {
        const char* what;
        std::string json;
        const char* error;
    };
    // Most rows give the full path, because a timeline error is hard to find without its index:
    // world.accessPoints[0].timeline[1] is the second event. Some limits depend on the file
    // itself: with a single WEP key, defaultKey may be 0..0, so 1 is refused.
    const std::vector<Row> rows = {
        {"unknown algorithm", one(R"(, "authAlgorithms": ["open", "sae"])"),
         "world.accessPoints[0].authAlgorithms[1]: expected \"open\", \"sharedKey\" or \"fastTransition\", got \"sae\""},
        {"no algorithm", one(R"(, "authAlgorithms": [])"), "world.accessPoints[0].authAlgorithms: must name at least one"},
        {"shared key without keys", one(R"(, "authAlgorithms": ["sharedKey"])"),
         "world.accessPoints[0].authAlgorithms[0]: \"sharedKey\" needs \"wep\""},
        {"FT without a domain", one(R"(, "authAlgorithms": ["open", "fastTransition"])"),
         "world.accessPoints[0].authAlgorithms[1]: \"fastTransition\" needs \"mobilityDomain\""},
        {"algorithm twice", one(R"(, "authAlgorithms": ["open", "open"])"), "authAlgorithms[1]: \"open\" named twice"},
        {"wep key length", one(R"(, "wep": {"keys": ["01020304"]})"),
         "world.accessPoints[0].wep.keys[0]: expected 5 or 13 bytes (WEP-40 or WEP-104)"},
        {"wep key hex", one(R"(, "wep": {"keys": ["zz02030405"]})"), "world.accessPoints[0].wep.keys[0]: not hex bytes"},
        {"wep five keys", one(R"(, "wep": {"keys": ["0102030405", "0102030405", "0102030405", "0102030405", "0102030405"]})"),
         "world.accessPoints[0].wep.keys: expected 1 to 4 keys"},
        {"wep default past the keys", one(R"(, "wep": {"keys": ["0102030405"], "defaultKey": 1})"),
         "world.accessPoints[0].wep.defaultKey: 1 is outside 0..0"},
        {"wep without keys", one(R"(, "wep": {})"), "world.accessPoints[0].wep: missing \"keys\""},
        {"mdid missing", one(R"(, "mobilityDomain": {"ftCapability": 1})"),
         "world.accessPoints[0].mobilityDomain: missing \"mdid\""},
        {"mdid too big", one(R"(, "mobilityDomain": {"mdid": 65536})"),
         "world.accessPoints[0].mobilityDomain.mdid: 65536 is outside 0..65535"},
        {"status word", one(R"(, "associationStatus": "busy")"),
         "world.accessPoints[0].associationStatus: expected \"success\", \"refused\", \"full\", \"ratesNotSupported\" or a status code, got \"busy\""},
        {"status type", one(R"(, "associationStatus": true)"),
         "world.accessPoints[0].associationStatus: expected a status word or code, got boolean"},
        {"limit zero", one(R"(, "associationLimit": 0)"), "world.accessPoints[0].associationLimit: 0 is outside 1..2007"},
        {"timeout text", one(R"(, "inactivityTimeoutMs": "1s")"),
         "world.accessPoints[0].inactivityTimeoutMs: expected an integer, got string"},
        {"inactivity action", one(R"(, "inactivityAction": "forget")"),
         "world.accessPoints[0].inactivityAction: expected \"deauthenticate\" or \"disassociate\""},
        {"timeline not a list", one(R"(, "timeline": {})"), "world.accessPoints[0].timeline: expected an array, got object"},
        {"event not an object", one(R"(, "timeline": [5])"), "world.accessPoints[0].timeline[0]: expected an object, got number"},
        {"event missing", one(R"(, "timeline": [{"atMs": 5}])"), "world.accessPoints[0].timeline[0]: missing \"event\""},
        {"event word", one(R"(, "timeline": [{"atMs": 5, "event": "explode"}])"),
         "world.accessPoints[0].timeline[0].event: expected \"deauthenticate\", \"disassociate\", \"offAir\", \"onAir\", \"fade\", \"switchChannel\", \"rekeyGroup\", \"radioMeasurementRequest\", "
         "\"bssTransitionRequest\" or \"operatingModeNotification\", got \"explode\""},
        {"passphrase short", one(R"(, "rsn": {"passphrase": "seven77"})"),
         "world.accessPoints[0].rsn.passphrase: expected 8 to 63 characters"},
        {"passphrase long", one(R"(, "rsn": {"passphrase": ")" + std::string(64, 'p') + R"("})"),
         "world.accessPoints[0].rsn.passphrase: expected 8 to 63 characters"},
        {"passphrase control character", one(R"(, "rsn": {"passphrase": "eight\tchars"})"),
         "world.accessPoints[0].rsn.passphrase: only printable ASCII characters"},
        {"passphrase type", one(R"(, "rsn": {"passphrase": 12345678})"),
         "world.accessPoints[0].rsn.passphrase: expected a string, got number"},
        {"passphrase without PSK or SAE", one(R"(, "rsn": {"akm": ["802.1X"], "passphrase": "eight chars"})"),
         "world.accessPoints[0].rsn.passphrase: needs the \"PSK\" or \"SAE\" AKM"},
        {"rekey with extra field", one(R"(, "timeline": [{"atMs": 5, "event": "rekeyGroup", "reason": 3}])"),
         "world.accessPoints[0].timeline[0]"},
        {"time missing", one(R"(, "timeline": [{"event": "offAir"}])"), "world.accessPoints[0].timeline[0]: missing \"atMs\""},
        {"time negative", one(R"(, "timeline": [{"atMs": -1, "event": "offAir"}])"),
         "world.accessPoints[0].timeline[0].atMs: -1 is outside"},
        {"out of order", one(R"(, "timeline": [{"atMs": 5, "event": "offAir"}, {"atMs": 4, "event": "onAir"}])"),
         "world.accessPoints[0].timeline[1].atMs: before the event before"},
        {"key of another event", one(R"(, "timeline": [{"atMs": 5, "event": "offAir", "reason": 3}])"),
         "world.accessPoints[0].timeline[0]: unknown key \"reason\""},
        {"station group", one(R"(, "timeline": [{"atMs": 5, "event": "deauthenticate", "station": "ff:ff:ff:ff:ff:ff"}])"),
         "world.accessPoints[0].timeline[0].station: a group address is no station"},
        {"station text", one(R"(, "timeline": [{"atMs": 5, "event": "disassociate", "station": "me"}])"),
         "world.accessPoints[0].timeline[0].station: \"me\" is not a MAC address"},
        {"reason zero", one(R"(, "timeline": [{"atMs": 5, "event": "deauthenticate", "reason": 0}])"),
         "world.accessPoints[0].timeline[0].reason: 0 is outside 1..65535"},
        {"fade without rate", one(R"(, "timeline": [{"atMs": 5, "event": "fade"}])"),
         "world.accessPoints[0].timeline[0]: missing \"dbPerSecond\""},
        {"fade rate text", one(R"(, "timeline": [{"atMs": 5, "event": "fade", "dbPerSecond": "fast"}])"),
         "world.accessPoints[0].timeline[0].dbPerSecond: expected a number, got string"},
        {"fade rate huge", one(R"(, "timeline": [{"atMs": 5, "event": "fade", "dbPerSecond": 5000}])"),
         "world.accessPoints[0].timeline[0].dbPerSecond: more than 1000 dB per second"},
        {"switch without channel", one(R"(, "timeline": [{"atMs": 5, "event": "switchChannel"}])"),
         "world.accessPoints[0].timeline[0]: missing \"channel\""},
        {"switch to another band", one(R"(, "timeline": [{"atMs": 5, "event": "switchChannel", "channel": 36}])"),
         "world.accessPoints[0].timeline[0].channel: 2.4 GHz ch 36 does not exist (a switch stays in its band)"},
        {"switch to where it is", one(R"(, "timeline": [{"atMs": 5, "event": "switchChannel", "channel": 1}])"),
         "world.accessPoints[0].timeline[0].channel: the channel the access point is on"},
        {"switch count zero", one(R"(, "timeline": [{"atMs": 5, "event": "switchChannel", "channel": 6, "count": 0}])"),
         "world.accessPoints[0].timeline[0].count: 0 is outside 1..255"},
    };
    for (const auto& r : rows) {
        auto res = ParseWorld(r.json, "test.json");
        // ASSERT ends the test at the first file that is wrongly accepted; a wrong message alone
        // lets the remaining rows run.
        ASSERT_FALSE(res.ok()) << r.what;
        EXPECT_NE(res.error.find(r.error), std::string::npos) << r.what << ": " << res.error;
        EXPECT_EQ(res.error.rfind("test.json: ", 0), 0u) << r.what << ": " << res.error;
    }
}

// Plays the timeline of the first access point and checks each event through two radios, one on
// the channel it starts on and one on the channel it moves to. The steps follow the clock, so a
// check put in between must not sleep past the next event.
TEST_F(ConnTest, WorldTimelineRunsOnTheVirtualClock) {
    auto r = ParseWorld(kConnWorld, "roam.json");
    ASSERT_TRUE(r.ok()) << r.error;
    sim::WorldAir air(*r.world);
    auto radio = air.AddStationRadio();
    radio->Tune(Channel::Ghz24(1));
    // Stays on channel 11 from the start, so it is already listening when the access point arrives
    // there.
    auto moved = air.AddStationRadio("listener on 11");
    moved->Tune(Channel::Ghz24(11));
    sim::air::AccessPoint* first = air.Find("first");
    ASSERT_TRUE(first);
    // A copy of the address, used to pick out this access point's frames; the second one sends the
    // same SSID.
    const MacAddress bssid = first->Config().bssid;
    // Read just before the start, since the event times in the file count from there. With the
    // clock virtual, the times below can be compared exactly.
    const int64_t start = ossim::Now100ns();
    air.StartAll();
    // Two stations join before the first event.
    auto join = [&](const MacAddress& who) {
        // Open authentication comes first, then association, and each answer is awaited before the
        // next request: the access point turns away an association from a station it has not
        // authenticated.
        AuthParams a;
        a.sa = who;
        a.da = a.bssid = bssid;
        radio->Transmit(BuildAuth(a));
        ASSERT_TRUE(Await(*radio, bssid, subtype::kAuth, who));
        AssocRequestParams q;
        q.sa = who;
        q.bssid = bssid;
        q.ssid = ToBytes("KqRoam");
        radio->Transmit(BuildAssocRequest(q));
        auto resp = Await(*radio, bssid, subtype::kAssocResponse, who);
        ASSERT_TRUE(resp);
        // The fixed fields of an association response are capability at 0, status at 2 and
        // association ID at 4.
        EXPECT_EQ(resp->p.Fixed16(2), status::kSuccess);
    };
    join(Sta(1));
    join(Sta(2));
    // Clears what the radio collected while the stations joined.
    radio->Drain();

    // 300 ms: station 1 deauthenticated with reason 2.
    auto d = Await(*radio, bssid, subtype::kDeauth, Sta(1), 400 * kMs);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->rx.time100ns - start, 300 * kMs);
    // A deauthentication frame starts with its reason code, hence offset 0; 2 is the reason given
    // in the file.
    EXPECT_EQ(d->p.Fixed16(0), 2);
    // Deauthentication drops the station's entry altogether, not just its association.
    EXPECT_FALSE(first->FindStation(Sta(1)));
    // 400 ms: every station disassociated by one broadcast frame.
    d = Await(*radio, bssid, subtype::kDisassoc, MacAddress::Broadcast(), 200 * kMs);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->rx.time100ns - start, 400 * kMs);
    EXPECT_TRUE(d->p.da.IsBroadcast());
    EXPECT_EQ(first->AssociatedCount(), 0u);
    // Sleeps until a moment counted from the start instead of for a length of time, so time spent
    // in earlier steps does not shift later ones. The moment has to lie ahead of the clock.
    auto until = [&](int64_t ms) { ossim::SleepFor100ns(start + ms * kMs - ossim::Now100ns()); };
    // 500 ms: the fade begins; 600 ms: the switch is announced in two
    // beacons, then the access point beacons on channel 11.
    until(990);
    std::vector<int> counts;
    for (const auto& f : OfKind(radio->Drain(), FrameKind::Beacon)) {
        auto p = ParseMgmt(f.frame);
        // Leaves out beacons of other access points and those sent before the switch was
        // announced.
        if (!(p->bssid == bssid) || !p->walk.Find(eid::kChannelSwitch)) continue;
        // The element holds mode, new channel and count, so index 2 is the number of beacons left
        // before the switch.
        counts.push_back(p->walk.Find(eid::kChannelSwitch)->data[2]);
        EXPECT_GT(f.time100ns - start, 600 * kMs);
    }
    // One beacon for each count, 2 and then 1, and no third one on the old channel.
    EXPECT_EQ(counts, (std::vector<int>{2, 1}));
    EXPECT_EQ(first->CurrentChannel(), Channel::Ghz24(11));
    EXPECT_FALSE(OfKind(moved->Drain(), FrameKind::Beacon).empty());
    // At 990 ms the fade has run 0.49 s, about 3 dB below the starting 20 dBm. The exact value is
    // checked once the fade is over.
    EXPECT_LT(first->CurrentTxPowerDbm(), 20);
    // 1 s to 1.5 s off the air; beacons again after.
    until(1010);
    // Throws away what was heard before the access point went silent at 1000 ms. The window from
    // 1010 to 1490 ms keeps 10 ms clear of both events, so a beacon right at an edge does not
    // count.
    moved->Drain();
    until(1490);
    EXPECT_TRUE(OfKind(moved->Drain(), FrameKind::Beacon).empty()) << "beacon loss";
    until(1900);
    auto after = OfKind(moved->Drain(), FrameKind::Beacon);
    ASSERT_FALSE(after.empty());
    // Nothing was drained between 1490 and 1900 ms, so a beacon sent too early would still be in
    // this list.
    for (const auto& f : after) EXPECT_GE(f.time100ns - start, 1500 * kMs);
    // The fade ran for 1 s at -6.5 dB/s.
    EXPECT_EQ(first->CurrentTxPowerDbm(), 14) << "20 - 6.5, rounded";
    air.StopAll();
}

// A whole connection in a capture: authentication of each kind, association
// answers (success and refusals), reassociation, deauthentication,
// disassociation and beacons announcing a channel switch.
TEST_F(ConnTest, TsharkDecodesEveryConnectionFrameCleanly) {
    // GTEST_SKIP leaves the test here, before the capture file is made.
    if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed";
    std::string path = testing::TempDir() + "kq_conn_" + std::to_string(getpid()) + ".pcap";
    std::string error;
    // The capture starts before the access point, so it holds the first beacon too.
    ASSERT_TRUE(medium.StartCapture(path, &error)) << error;
    ApConfig c = OpenAp(20);
    // HT, WMM, RSN, WEP and a mobility domain together are an unusual mix, chosen to put many
    // elements through tshark's decoder in one capture. The WEP key is also what shared key
    // authentication needs, and the mobility domain what fast transition needs.
    c.ht = HtConfig{};
    c.wmm = WmmConfig{};
    c.rsn = SecurityConfig{"CCMP", {"CCMP"}, {"PSK", "FT-PSK"}, 0};
    c.wep = WepConfig{{*FromHex("0102030405")}, 0};
    c.mobilityDomain = MobilityDomainConfig{0x1234, 0x01};
    c.authAlgorithms = {auth::kOpen, auth::kSharedKey, auth::kFastTransition};
    // One place in the table: station 1 takes it, so station 2 can authenticate but is refused
    // with "full" when it associates.
    c.associationLimit = 1;
    AccessPoint ap(medium, c);
    ap.Start();
    ASSERT_EQ(Join(ap, Sta(1)), 1);
    // The table is full for the second; the third has no basic rate.
    ASSERT_TRUE(OpenAuth(ap, Sta(2)));
    auto full = Associate(ap, Sta(2));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->p.Fixed16(2), status::kApFull);
    // Shared key: frame 2 with the challenge text.
    AuthParams sk;
    sk.sa = Sta(3);
    sk.da = sk.bssid = c.bssid;
    // The first shared key frame makes the access point answer with the challenge. The exchange is
    // left there, as the capture just needs frame 2.
    sk.algorithm = auth::kSharedKey;
    auto challenge = Send(ap, BuildAuth(sk), subtype::kAuth, Sta(3));
    ASSERT_TRUE(challenge);
    // FT: RSN, mobility domain and FT elements.
    Bytes rsne = *FromHex("0100000fac040100000fac040100000fac040000" "0100" "00112233445566778899aabbccddeeff");
    // Builds the Fast BSS Transition element: MIC control (2), MIC (16) and ANonce (32) make the
    // 50 zero bytes, then 32 bytes of SNonce follow, and last a subelement with ID 3 and length 4
    // holding the R0KH-ID "r0kh".
    Bytes ftie(50, 0);
    for (uint8_t i = 0; i < 32; i++) ftie.push_back(i);
    Bytes r0 = {3, 4, 'r', '0', 'k', 'h'};
    ftie.insert(ftie.end(), r0.begin(), r0.end());
    AuthParams ft;
    ft.sa = Sta(4);
    ft.da = ft.bssid = c.bssid;
    ft.algorithm = auth::kFastTransition;
    // The mobility domain ID goes low byte first, so 34 12 is 0x1234, and with the capability byte
    // 01 it matches the configuration above.
    ft.elements = {Element{eid::kRsn, rsne}, Element{eid::kMobilityDomain, {0x34, 0x12, 0x01}},
                   Element{eid::kFastTransition, ftie}};
    auto fta = Send(ap, BuildAuth(ft), subtype::kAuth, Sta(4));
    ASSERT_TRUE(fta);
    // An authentication frame starts with algorithm at 0, sequence at 2 and status at 4.
    EXPECT_EQ(fta->p.Fixed16(4), status::kSuccess);
    // Reassociation of station 1, refusals of unknown algorithms and sequences.
    ASSERT_TRUE(Associate(ap, Sta(1), true));
    AuthParams bad;
    bad.sa = Sta(5);
    bad.da = bad.bssid = c.bssid;
    // An exchange cannot begin with sequence number 3, and the access point must still answer it,
    // which puts a refusal into the capture.
    bad.transaction = 3;
    ASSERT_TRUE(Send(ap, BuildAuth(bad), subtype::kAuth, Sta(5)));
    // Station 6 never authenticated, so its association request is answered with a
    // deauthentication and not with an association response.
    ASSERT_TRUE(Send(ap, BuildAssocRequest(AssocFor(ap, Sta(6))), subtype::kDeauth, Sta(6)));
    ap.Disassociate(Sta(1));
    // Waits until the frame has gone out, so the broadcast deauthentication that follows does not
    // come before it.
    ASSERT_TRUE(Await(*sta, c.bssid, subtype::kDisassoc, Sta(1)));
    ap.Deauthenticate();
    ASSERT_TRUE(Await(*sta, c.bssid, subtype::kDeauth, MacAddress::Broadcast()));
    ap.SwitchChannel(Channel::Ghz24(6), 2);
    // Gives the beacons announcing the switch time to go out before the access point stops.
    ossim::SleepFor100ns(300 * kMs);
    ap.Stop();
    // The capture has to be closed before tshark opens the file, or its last frames might not have
    // been written yet.
    ASSERT_TRUE(medium.StopCapture(&error)) << error;

    std::vector<std::string> problems = TsharkProblems(path);
    // problems[0] is evaluated just when the check fails, and then the list has at least one
    // entry.
    EXPECT_TRUE(problems.empty()) << problems.size() << " problems, first: " << problems[0];
    // tshark read each kind the access point sent.
    std::string fields = RunTshark("-r '" + path + "' -Y 'wlan.sa == " + c.bssid.ToString() +
                                   "' -T fields -e wlan.fc.type_subtype -e wlan.fixed.status_code -e wlan.fixed.reason_code"
                                   " -e wlan.fixed.aid -e wlan.csa.channel_switch.count");
    // The types in order: authentication, association response, reassociation response,
    // deauthentication, disassociation.
    for (const char* kind : {"0x000b", "0x0001", "0x0003", "0x000c", "0x000a"}) {
        EXPECT_NE(fields.find(kind), std::string::npos) << kind << "\n" << fields;
    }
    // The tabs on both sides tie the match to a whole column, so 0x0011 inside a longer value or
    // in the first column does not count. 0x0011 is 17, the status for a full access point.
    EXPECT_NE(fields.find("\t0x0011\t"), std::string::npos) << "status 17 (full)\n" << fields;
    // Tag 16 is the challenge text, so the filter leaves the shared key frames, and the sequence
    // number must be 2.
    std::string challengeText = RunTshark("-r '" + path + "' -Y 'wlan.tag.number == 16' -T fields -e wlan.fixed.auth_seq");
    EXPECT_NE(challengeText.find("0x0002"), std::string::npos) << challengeText;
    std::string ftFields = RunTshark("-r '" + path + "' -Y 'wlan.sa == " + c.bssid.ToString() +
                                     " && wlan.fixed.auth.alg == 2' -T fields -e wlan.mobility_domain.mdid -e wlan.ft.subelem.r1kh_id");
    EXPECT_NE(ftFields.find("0x1234"), std::string::npos) << ftFields;
    // The access point gives its own BSSID as the R1KH-ID, so its six bytes in hex must appear in
    // the decoded fast transition answer.
    EXPECT_NE(ftFields.find(ToHex(c.bssid.b)), std::string::npos) << "R1KH-ID\n" << ftFields;
    std::remove(path.c_str());
}

}  // namespace
}  // namespace airtest
