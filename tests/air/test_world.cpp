// The world file and the built-in world.
#include "kq_build_paths.h"
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>

#include "air_fixture.h"
#include "sim/world/SimWorld.h"

namespace airtest {
namespace {

using sim::ParseWorld;
using sim::World;

// Checks the built-in world twice: first its configuration, by counting the kinds of access point
// the scan tests rely on, then its simulated air, by listening on each access point's channel. The
// two halves must agree that exactly one access point is out of reach.
TEST_F(AirTest, DefaultWorldHasWhatTheScanNeeds) {
    World w = sim::DefaultWorld();
    EXPECT_STREQ(sim::DefaultWorldName(), "default");
    ASSERT_GE(w.accessPoints.size(), 6u);
    std::set<std::string> bssids;
    int on24 = 0, on5 = 0, hidden = 0, ch14 = 0, unreachable = 0;
    for (const auto& ap : w.accessPoints) {
        EXPECT_TRUE(ap.channel.IsValid()) << ap.name;
        // insert gives false in second when the address is already in the set, so this line is the
        // check for duplicate BSSIDs.
        EXPECT_TRUE(bssids.insert(ap.bssid.ToString()).second) << ap.name;
        on24 += ap.channel.band == Band::Ghz24;
        on5 += ap.channel.band == Band::Ghz5;
        hidden += ap.hidden != HiddenMode::Visible;
        ch14 += ap.channel == Channel::Ghz24(14);
        // Works out the signal at the station's position and compares it with the default radio's
        // sensitivity; an access point below it counts as unreachable. Moving the station or
        // changing a transmit power in the default world can change this count.
        int rssi = Medium::PathLossRssi(ap.txPowerDbm, w.station.position, ap.position, ap.channel);
        unreachable += rssi < RadioOptions{}.sensitivityDbm;
    }
    // The bands have a lower bound, so access points can be added to either. The hidden, channel
    // 14 and unreachable ones must stay at exactly one each.
    EXPECT_GE(on24, 2);
    EXPECT_GE(on5, 2);
    EXPECT_EQ(hidden, 1);
    EXPECT_EQ(ch14, 1);
    EXPECT_EQ(unreachable, 1);

    // Its air: every access point beacons and the station hears the reachable ones.
    sim::WorldAir air(w);
    auto sta = air.AddStationRadio();
    // Find looks an access point up by its name in the world and gives null for a name it does not
    // have.
    ASSERT_NE(air.Find("hidden"), nullptr);
    EXPECT_EQ(air.Find("nobody"), nullptr);
    air.StartAll();
    std::set<std::string> heard;
    for (const auto& ap : w.accessPoints) {
        // The radio hears the channel it is tuned to, so the access points are visited one after
        // another. 110 ms is a little more than a beacon interval of 100 TU (102.4 ms), enough for
        // at least one beacon at that interval wherever in the interval the listening starts.
        sta->Tune(ap.channel);
        ossim::SleepFor100ns(110 * kMs);
        // The set is keyed by BSSID, so repeated beacons count once and the hidden access point
        // counts although its SSID is not shown.
        for (const auto& f : OfKind(sta->Drain(), FrameKind::Beacon)) heard.insert(ParseMgmt(f.frame)->bssid.ToString());
    }
    air.StopAll();
    // The one missing must be the access point the path loss above ruled out; the next line names
    // it.
    EXPECT_EQ(heard.size(), w.accessPoints.size() - 1);
    EXPECT_EQ(heard.count(air.Find("far-away")->Config().bssid.ToString()), 0u);
}

// The first access point sets most fields to distinct values, so a field read into the wrong place
// shows up. The second uses the other spellings: a BSSID with dashes, the SSID as hex, a
// fractional rate, wmm as a plain true and the country as a string. The third has hidden as a
// boolean and its band given. Positions appear both as an object and as an array.
constexpr const char* kGoodWorld = R"({
  "name": "lab",
  "station": { "position": {"x": 1, "y": 2, "z": 0.5} },
  "platform": { "acpiVendor": "AMD", "lowPowerIdle": true, "smbiosProductName": "KQ Book 14",
                "registry": { "RadioOff": "0", "CountryRegionString": "JP", "ScanDwell": 40 } },
  "accessPoints": [
    { "name": "lab-5", "ssid": "KqLab", "bssid": "02:4B:51:AA:00:01", "channel": 44, "position": [10, 0],
      "txPowerDbm": 17, "beaconIntervalTu": 200, "dtimPeriod": 2, "capability": 17,
      "rates": [6, 9, 12, 18, 24, 36, 48, 54], "basicRates": [6, 12, 24], "dsParameterSet": false,
      "ht": { "capabilities": 366, "streams": 3, "secondaryChannel": "below", "width40": true },
      "vht": { "streams": 3, "channelWidth": 80, "centerSegment0": 42 },
      "rsn": { "group": "CCMP", "pairwise": ["CCMP", "GCMP-256"], "akm": ["SAE"], "capabilities": 192 },
      "wmm": { "uapsd": true },
      "country": { "code": "JP", "environment": "I", "triplets": [[36, 4, 20]] },
      "extraElements": [ { "id": 221, "hex": "00:10:18:02:00" } ],
      "probeResponseDelayUs": 1000, "firstBeaconUs": 7 },
    { "ssidHex": "00ff", "hidden": "zeros", "bssid": "02-4b-51-aa-00-02", "channel": 1,
      "rates": [1, 2, 5.5, 11, 6, 9, 12, 18, 24, 36, 48, 54], "basicRates": [1, 2],
      "wpa": { "group": "TKIP", "pairwise": ["TKIP"], "akm": ["PSK"] }, "wmm": true, "country": "US" },
    { "ssid": "KqEight", "hidden": true, "bssid": "02:4b:51:aa:00:03", "channel": 8, "band": "2.4" }
  ]
})";

TEST(AirWorld, GoodFileIsReadWhole) {
    auto r = ParseWorld(kGoodWorld);
    ASSERT_TRUE(r.ok()) << r.error;
    // Refers into r, so r has to stay alive and unchanged while w and the access points below are
    // used.
    const World& w = *r.world;
    EXPECT_EQ(w.name, "lab");
    EXPECT_DOUBLE_EQ(w.station.position.z, 0.5);
    EXPECT_EQ(w.platform.acpiVendor, "AMD");
    EXPECT_TRUE(w.platform.lowPowerIdle);
    EXPECT_EQ(w.platform.smbiosProductName, "KQ Book 14");
    EXPECT_EQ(w.platform.registry.at("CountryRegionString"), "JP");
    // Registry values are held as text: the number 40 in the file and the string "40" end up the
    // same.
    EXPECT_EQ(w.platform.registry.at("ScanDwell"), "40");
    ASSERT_EQ(w.accessPoints.size(), 3u);

    const ApConfig& a = w.accessPoints[0];
    EXPECT_EQ(a.name, "lab-5");
    EXPECT_EQ(ToText(a.ssid), "KqLab");
    // The file has AA in capitals; addresses print in lower case whatever the file used.
    EXPECT_EQ(a.bssid.ToString(), "02:4b:51:aa:00:01");
    // The file gives no band, so the number decides: 44 is taken as a 5 GHz channel.
    EXPECT_EQ(a.channel, Channel::Ghz5(44));
    EXPECT_DOUBLE_EQ(a.position.x, 10);
    EXPECT_EQ(a.txPowerDbm, 17);
    EXPECT_EQ(a.beaconIntervalTu, 200);
    EXPECT_EQ(a.dtimPeriod, 2);
    EXPECT_EQ(a.capability, 17);
    // A rate is stored in units of 500 kb/s with the top bit set if it is basic: 6 Mb/s is 12,
    // 0x0c, and as a basic rate 0x8c; 9 Mb/s is 18, 0x12, without the bit. Eight rates fit the
    // Supported Rates element, so the extended list stays empty.
    EXPECT_EQ(ToHex(a.supportedRates), "8c129824b048606c");
    EXPECT_TRUE(a.extendedRates.empty());
    EXPECT_FALSE(a.dsParameterSet);
    ASSERT_TRUE(a.ht);
    EXPECT_EQ(a.ht->capabilities, 366);
    EXPECT_EQ(a.ht->streams, 3);
    EXPECT_EQ(a.ht->secondary, SecondaryChannel::Below);
    ASSERT_TRUE(a.vht);
    // The file gives the width in MHz, the configuration holds the code of the VHT Operation
    // element: 80 becomes 1.
    EXPECT_EQ(a.vht->channelWidth, 1);
    EXPECT_EQ(a.vht->centerSegment0, 42);
    ASSERT_TRUE(a.rsn);
    EXPECT_EQ(a.rsn->pairwise, (std::vector<std::string>{"CCMP", "GCMP-256"}));
    EXPECT_EQ(a.rsn->akms, std::vector<std::string>{"SAE"});
    EXPECT_EQ(a.rsn->capabilities, 192);
    ASSERT_TRUE(a.wmm);
    EXPECT_TRUE(a.wmm->uapsd);
    ASSERT_TRUE(a.country);
    EXPECT_EQ(a.country->code, "JP");
    EXPECT_EQ(a.country->environment, 'I');
    ASSERT_EQ(a.country->triplets.size(), 1u);
    // Each triplet is first channel, count, maximum power in dBm, so index 2 is the 20.
    EXPECT_EQ(a.country->triplets[0][2], 20);
    ASSERT_EQ(a.extraElements.size(), 1u);
    EXPECT_EQ(ToHex(a.extraElements[0].data), "0010180200");
    EXPECT_EQ(a.probeResponseDelayUs, 1000u);
    EXPECT_EQ(a.firstBeaconUs, 7u);

    const ApConfig& b = w.accessPoints[1];
    // The file gives this access point no name; it gets "ap" and its index in the list, here 1.
    EXPECT_EQ(b.name, "ap1");
    EXPECT_EQ(ToHex(b.ssid), "00ff");
    EXPECT_EQ(b.hidden, HiddenMode::ZeroedSsid);
    // Twelve rates do not fit the eight places of Supported Rates. The first eight in the file's
    // order go there, 1 Mb/s as 0x82 and 5.5 Mb/s as 0x0b, and the last four, 24 to 54 Mb/s, go to
    // the extended list.
    EXPECT_EQ(ToHex(b.supportedRates), "82840b160c121824");
    EXPECT_EQ(ToHex(b.extendedRates), "3048606c");
    ASSERT_TRUE(b.wpa);
    EXPECT_EQ(b.wpa->group, "TKIP");
    EXPECT_FALSE(b.rsn);
    EXPECT_TRUE(b.wmm);
    EXPECT_EQ(b.country->code, "US");
    // A country given as a bare string carries no channel triplets.
    EXPECT_TRUE(b.country->triplets.empty());
    // A plain true means an empty SSID in the beacon, while "zeros" in the second access point
    // keeps the SSID's length and zeroes its bytes.
    EXPECT_EQ(w.accessPoints[2].hidden, HiddenMode::EmptySsid);
    EXPECT_EQ(w.accessPoints[2].channel, Channel::Ghz24(8));

    // An access point built from it advertises what the file says.
    Medium m;
    AccessPoint ap(m, a);
    Bytes beacon = ap.BuildBeacon(0);
    auto p = ParseMgmt(beacon);
    ASSERT_TRUE(p);
    // dsParameterSet is false in the file, so the element must be missing from the beacon itself,
    // not just from the configuration.
    EXPECT_EQ(p->walk.Find(eid::kDsParameterSet), nullptr);
    EXPECT_EQ(p->capability, 17);
    EXPECT_EQ(p->walk.end, WalkEnd::Clean);
}

// The list of access points is the one key a world must have, and it may be empty; without the
// key, parsing fails, as a row of the next test shows.
TEST(AirWorld, MinimalFileTakesDefaults) {
    auto r = ParseWorld(R"({"accessPoints": []})");
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.world->platform.acpiVendor, "INTEL");
    EXPECT_FALSE(r.world->platform.lowPowerIdle);
    EXPECT_TRUE(r.world->accessPoints.empty());
}

// Each bad file gives an error naming where and what; none throws or crashes.
TEST(AirWorld, BadFilesAreReportedClearly) {
    // The three fields an access point must have, without the braces, so a row can add to them or
    // repeat them.
    const std::string ap = R"("ssid": "x", "bssid": "02:00:00:00:00:01", "channel": 6)";
    // Puts extra after the required fields, so it has to start with a comma: one(", \"band\":
    // \"5\"") gives an access point on channel 6 with the band 5 GHz. The base is valid by itself,
    // which leaves the added part as the cause of the error.
    auto one = [&](const std::string& extra) { return R"({"accessPoints": [{)" + ap + extra + "}]}"; };
    // The error column is a part of the message, mostly the path of the field and the complaint. A
    // list element shows its index from 0, so the second access point is world.accessPoints[1].
    // Rewording a message in the parser means changing the rows here.
    struct Row {
        const char* what;
        std::string json;
        const char* error;
    } rows[] = {
        {"empty text", "", "bad JSON"},
        {"cut short", R"({"accessPoints": [)", "bad JSON"},
        {"trailing comma", R"({"accessPoints": [],})", "bad JSON"},
        {"not an object", "[]", "world: expected an object, got array"},
        {"no access points", "{}", "world: missing \"accessPoints\""},
        {"access points not an array", R"({"accessPoints": {}})", "world.accessPoints: expected an array, got object"},
        {"unknown top key", R"({"accessPoints": [], "acessPoints": []})", "unknown key \"acessPoints\""},
        {"missing ssid", R"({"accessPoints": [{"bssid": "02:00:00:00:00:01", "channel": 1}]})",
         "world.accessPoints[0]: missing \"ssid\""},
        {"missing bssid", R"({"accessPoints": [{"ssid": "x", "channel": 1}]})", "world.accessPoints[0]: missing \"bssid\""},
        {"missing channel", R"({"accessPoints": [{"ssid": "x", "bssid": "02:00:00:00:00:01"}]})", "missing \"channel\""},
        {"channel as text", R"({"accessPoints": [{"ssid": "x", "bssid": "02:00:00:00:00:01", "channel": "6"}]})",
         "world.accessPoints[0].channel: expected an integer, got string"},
        {"channel as float", R"({"accessPoints": [{"ssid": "x", "bssid": "02:00:00:00:00:01", "channel": 6.5}]})",
         "channel: expected an integer, got number"},
        {"no such channel", R"({"accessPoints": [{"ssid": "x", "bssid": "02:00:00:00:00:01", "channel": 15}]})",
         "5 GHz ch 15 does not exist"},
        {"channel 300", R"({"accessPoints": [{"ssid": "x", "bssid": "02:00:00:00:00:01", "channel": 300}]})",
         "300 is outside 1..255"},
        {"band mismatch", one(R"(, "band": "5")"), "5 GHz ch 6 does not exist"},
        {"ssid as number", R"({"accessPoints": [{"ssid": 5, "bssid": "02:00:00:00:00:01", "channel": 1}]})",
         "ssid: expected a string, got number"},
        {"ssid too long", R"({"accessPoints": [{"ssid": "123456789012345678901234567890123", "bssid": "02:00:00:00:00:01", "channel": 1}]})",
         "ssid: longer than 32 bytes"},
        {"both ssid forms", one(R"(, "ssidHex": "00")"), "not both"},
        {"bad bssid", R"({"accessPoints": [{"ssid": "x", "bssid": "02:00:00:00:01", "channel": 1}]})", "is not a MAC address"},
        {"group bssid", R"({"accessPoints": [{"ssid": "x", "bssid": "03:00:00:00:00:01", "channel": 1}]})", "group address"},
        {"bssid twice", R"({"accessPoints": [{)" + ap + "}, {" + ap + R"(}]})", "world.accessPoints[1].bssid: 02:00:00:00:00:01 used twice"},
        {"unknown ap key", one(R"(, "hiden": true)"), "world.accessPoints[0]: unknown key \"hiden\""},
        {"hidden as number", one(R"(, "hidden": 1)"), "hidden: expected a string, got number"},
        {"hidden word", one(R"(, "hidden": "yes")"), "expected true, false, \"empty\" or \"zeros\""},
        {"bad rate", one(R"(, "rates": [1, 3])"), "rates[1]: not a legacy rate"},
        {"basic without rates", one(R"(, "basicRates": [1])"), "needs \"rates\""},
        {"unknown cipher", one(R"(, "rsn": {"pairwise": ["AES"]})"), "rsn.pairwise[0]: unknown cipher \"AES\""},
        {"no akm", one(R"(, "rsn": {"akm": []})"), "rsn.akm: must name at least one"},
        {"wpa capabilities", one(R"(, "wpa": {"capabilities": 0})"), "wpa: unknown key \"capabilities\""},
        {"vht on 2.4 GHz", one(R"(, "vht": {})"), "VHT needs a 5 GHz channel"},
        {"ht streams", one(R"(, "ht": {"streams": 5})"), "ht.streams: 5 is outside 1..4"},
        {"secondary word", one(R"(, "ht": {"secondaryChannel": "up"})"), "ht.secondaryChannel"},
        {"country of three letters", one(R"(, "country": "USA")"), "country: expected two letters"},
        {"country triplet short", one(R"(, "country": {"code": "US", "triplets": [[1, 11]]})"),
         "country.triplets[0]: expected [first channel, count, max power dBm]"},
        {"extra element bad hex", one(R"(, "extraElements": [{"id": 221, "hex": "0g"}])"),
         "extraElements[0].hex: not hex bytes"},
        {"extra element id", one(R"(, "extraElements": [{"id": 256, "hex": ""}])"), "extraElements[0].id: 256 is outside 0..255"},
        {"position of one", one(R"(, "position": [1])"), "position: expected [x, y] or [x, y, z]"},
        {"position text", one(R"(, "position": ["1", 2])"), "position[0]: expected a number, got string"},
        {"position 1e308", one(R"(, "position": [1e308, 0])"), "accessPoints[0].position[0]: more than 1000000 m"},
        {"position -1e308", one(R"(, "position": {"x": 0, "y": -1e308})"), "position.y: more than 1000000 m"},
        {"station far away", R"({"accessPoints": [], "station": {"position": [0, 0, 2e6]}})",
         "world.station.position[2]: more than 1000000 m"},
        {"interval zero", one(R"(, "beaconIntervalTu": 0)"), "beaconIntervalTu: 0 is outside 1..65535"},
        {"wmm as text", one(R"(, "wmm": "on")"), "wmm: expected an object, got string"},
        {"acpi vendor", R"({"accessPoints": [], "platform": {"acpiVendor": "ARM"}})", "platform.acpiVendor: expected \"INTEL\" or \"AMD\""},
        {"low power idle as text", R"({"accessPoints": [], "platform": {"lowPowerIdle": "yes"}})",
         "platform.lowPowerIdle: expected true or false, got string"},
        {"registry value list", R"({"accessPoints": [], "platform": {"registry": {"A": [1]}}})",
         "platform.registry.\"A\": expected a string, got array"},
        {"registry not a map", R"({"accessPoints": [], "platform": {"registry": ["A"]}})", "platform.registry: expected an object"},
        {"sar unknown key", R"({"accessPoints": [], "platform": {"sar": {"kqxx": []}}})", "platform.sar: unknown key \"kqxx\""},
        {"kqds short", R"({"accessPoints": [], "platform": {"sar": {"kqds": [1, 2, 3]}}})",
         "platform.sar.kqds: expected 18 values, got 3"},
        {"kqgs of 25", R"({"accessPoints": [], "platform": {"sar": {"kqgs": [0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]}}})",
         "platform.sar.kqgs: expected 31 or 21 values, got 25"},
        {"kqcc value too big", R"({"accessPoints": [], "platform": {"sar": {"kqcc": [0, 0, 0, 0, 1, 74, 256]}}})",
         "platform.sar.kqcc[6]: 256 is outside 0..255"},
        {"kqds value text", R"({"accessPoints": [], "platform": {"sar": {"kqds": [0,0,0,0,"on",0,0,0,0,0,0,0,0,0,0,0,0,0]}}})",
         "platform.sar.kqds[4]: expected an integer, got string"},
        {"sensor readings empty", R"({"accessPoints": [], "platform": {"sar": {"sensor": {"readings": []}}}})",
         "platform.sar.sensor.readings: must give at least one reading"},
        {"sensor reading without time", R"({"accessPoints": [], "platform": {"sar": {"sensor": {"readings": [{"value": 1}]}}}})",
         "platform.sar.sensor.readings[0]: missing \"atMs\""},
        {"sensor readings out of order",
         R"({"accessPoints": [], "platform": {"sar": {"sensor": {"readings": [{"atMs": 5, "value": 1}, {"atMs": 5, "value": 0}]}}}})",
         "platform.sar.sensor.readings[1].atMs: not after the reading before"},
        {"sensor value negative", R"({"accessPoints": [], "platform": {"sar": {"sensor": {"readings": [{"atMs": 0, "value": -1}]}}}})",
         "platform.sar.sensor.readings[0].value: -1 is outside 0..4294967295"},
        {"sensor name long", R"({"accessPoints": [], "platform": {"sar": {"sensor": {"instanceName": "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"}}}})",
         "platform.sar.sensor.instanceName: expected 1 to 64 characters"},
        {"processor manufacturer number", R"({"accessPoints": [], "platform": {"smbiosProcessorManufacturer": 4}})",
         "platform.smbiosProcessorManufacturer: expected a string, got number"},
        {"station key", R"({"accessPoints": [], "station": {"pos": [0, 0]}})", "world.station: unknown key \"pos\""},
        {"huge integer", one(R"(, "txPowerDbm": 18446744073709551615)"), "txPowerDbm: out of range"},
    };
    // EXPECT, not ASSERT, so one row that goes wrong does not hide the rows after it; what tells
    // them apart in the output.
    for (const auto& r : rows) {
        auto res = ParseWorld(r.json, "test.json");
        EXPECT_FALSE(res.ok()) << r.what;
        EXPECT_NE(res.error.find(r.error), std::string::npos) << r.what << ": " << res.error;
        // rfind with position 0 matches at the very start or not at all, so this checks that the
        // message begins with the source name given to ParseWorld.
        EXPECT_EQ(res.error.rfind("test.json: ", 0), 0u) << r.what << ": " << res.error;
    }
}

// One path is rewritten for each case in turn: good, bad, missing, too large. The order matters,
// since the missing case relies on the remove just before it.
TEST(AirWorld, LoadWorldReadsAFileAndReportsAMissingOne) {
    std::string path = testing::TempDir() + "kq_world_" + std::to_string(getpid()) + ".json";
    {
        // The block closes the stream, and so flushes it, before LoadWorld opens the file.
        std::ofstream out(path);
        out << kGoodWorld;
    }
    auto r = sim::LoadWorld(path);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.world->accessPoints.size(), 3u);
    {
        // Well-formed JSON with a number where an access point belongs, so the error comes from
        // reading the world and not from the JSON syntax.
        std::ofstream out(path, std::ios::trunc);
        out << "{\"accessPoints\": [1]}";
    }
    r = sim::LoadWorld(path);
    EXPECT_FALSE(r.ok());
    // LoadWorld passes the path on as the source name. The whole message is compared here, so
    // nothing may be added around it.
    EXPECT_EQ(r.error, path + ": world.accessPoints[0]: expected an object, got number");
    std::remove(path.c_str());
    r = sim::LoadWorld(path);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.error.find("cannot open"), std::string::npos) << r.error;
    // Opening a directory for reading can succeed on Linux and fail later at the first read, so it
    // needs a message of its own.
    r = sim::LoadWorld(testing::TempDir());
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.error.find("is a directory"), std::string::npos) << r.error;
    // A device is refused before it is opened; a file beyond the limit is
    // read only up to it, then refused.
    r = sim::LoadWorld("/dev/zero");
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error, "/dev/zero: is a device, not a file");
    {
        std::ofstream big(path, std::ios::binary);
        // 4 << 20 is 4194304 bytes, and this is one byte more. Spaces are legal JSON padding, so
        // the message has to come from the size check and not from a complaint about odd
        // characters.
        big << std::string((4u << 20) + 1, ' ');
    }
    r = sim::LoadWorld(path);
    // Removed before the checks, so the large file does not stay behind if one of them fails.
    std::remove(path.c_str());
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error, path + ": larger than 4 MiB, the most a world file may hold");
}

}  // namespace
}  // namespace airtest

namespace airtest {
namespace {

// Written out and read back, every access point sends the same beacon.
TEST(AirWorld, WorldToJsonReadsBackTheSameWorld) {
    // Starts from the built-in world and changes fields that WorldToJson might drop or write
    // wrongly. The access points changed have indexes up to 4, which relies on the default world
    // having at least five; the test of the default world asks for six.
    World w = sim::DefaultWorld();
    w.platform.registry["RadioOff"] = "0";
    w.platform.lowPowerIdle = true;
    w.platform.smbiosProcessorManufacturer = "GenuineQuill";
    // The SAR settings are optional and have to exist before their lists can be filled; the same
    // goes for the sensor below.
    w.platform.sar = sim::SarSettings{};
    // The parser insists on 18 values for this list, so a shorter one would be written but refused
    // when read back.
    w.platform.sar->kqds.assign(18, 3);
    w.platform.sar->kqcc = {0, 0, 0, 0, 1, 'J', 'P'};
    w.platform.sar->sensor = sim::SarSensorSettings{};
    // Readings must be in rising time order or the parser refuses them. The second value, 0x30003,
    // does not fit in 16 bits, so a narrower type on either side would show.
    w.platform.sar->sensor->readings = {{0, 0}, {2500, 0x30003}};
    w.accessPoints[0].extraElements.push_back(Element{221, {0x00, 0x10, 0x18, 0x02}});
    w.accessPoints[1].capability = 0x0111;
    // A zero byte and 0xff do not survive as ordinary JSON text, so this SSID makes the writer
    // choose a form that keeps raw bytes.
    w.accessPoints[2].ssid = {0x00, 0xff, 'x'};
    w.accessPoints[3].firstBeaconUs = 1234;
    w.accessPoints[4].hidden = HiddenMode::ZeroedSsid;
    std::string text = sim::WorldToJson(w);
    // The text joins the failure message below, so a parse error can be compared with what was
    // written.
    auto r = ParseWorld(text, "round trip");
    ASSERT_TRUE(r.ok()) << r.error << "\n" << text;
    const World& back = *r.world;
    EXPECT_EQ(back.name, w.name);
    EXPECT_EQ(back.platform.registry, w.platform.registry);
    EXPECT_EQ(back.platform.lowPowerIdle, true);
    EXPECT_EQ(back.platform.smbiosProductName, w.platform.smbiosProductName);
    EXPECT_EQ(back.platform.smbiosProcessorManufacturer, "GenuineQuill");
    ASSERT_TRUE(back.platform.sar.has_value());
    EXPECT_EQ(back.platform.sar->kqds, w.platform.sar->kqds);
    // A list left empty must come back empty: the parser takes 31 or 21 values for it and refuses
    // other lengths such as 25.
    EXPECT_TRUE(back.platform.sar->kqgs.empty());
    EXPECT_EQ(back.platform.sar->kqcc, w.platform.sar->kqcc);
    ASSERT_TRUE(back.platform.sar->sensor.has_value());
    // Not set above, so this is the default name. It holds single backslashes, doubled here by C++
    // and in JSON by its own escaping.
    EXPECT_EQ(back.platform.sar->sensor->instanceName, "ACPI\\KQSAR\\0_0");
    ASSERT_EQ(back.platform.sar->sensor->readings.size(), 2u);
    EXPECT_EQ(back.platform.sar->sensor->readings[1].atMs, 2500u);
    EXPECT_EQ(back.platform.sar->sensor->readings[1].value, 0x30003u);
    ASSERT_EQ(back.accessPoints.size(), w.accessPoints.size());
    for (size_t i = 0; i < w.accessPoints.size(); i++) {
        const ApConfig &a = w.accessPoints[i], &b = back.accessPoints[i];
        EXPECT_EQ(b.name, a.name);
        // Comparing the beacons byte for byte, both built for time 0, covers the fields that end
        // up in a beacon in one go. Fields such as position and the probe response delay do not
        // show there and are compared one by one below.
        EXPECT_EQ(ToHex(BuildBeacon(b, 0)), ToHex(BuildBeacon(a, 0))) << a.name;
        EXPECT_EQ(b.channel, a.channel) << a.name;
        EXPECT_DOUBLE_EQ(b.position.x, a.position.x) << a.name;
        EXPECT_EQ(b.firstBeaconUs, a.firstBeaconUs) << a.name;
        EXPECT_EQ(b.probeResponseDelayUs, a.probeResponseDelayUs) << a.name;
        EXPECT_EQ(b.txPowerDbm, a.txPowerDbm) << a.name;
    }
}

// Ties the shipped example to fixed numbers and positions: four access points with the hidden one
// last, and 18 values in kqds. Adding to or reordering example.json means changing this test and
// the one on its connection fields.
TEST(AirWorld, ExampleWorldFileLoads) {
    auto r = sim::LoadWorld(KQ_WORLDS_DIR "/example.json");
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.world->accessPoints.size(), 4u);
    EXPECT_EQ(r.world->accessPoints[3].hidden, HiddenMode::EmptySsid);
    ASSERT_TRUE(r.world->platform.sar.has_value());
    EXPECT_EQ(r.world->platform.sar->kqds.size(), 18u);
    ASSERT_TRUE(r.world->platform.sar->sensor.has_value());
    EXPECT_EQ(r.world->platform.sar->sensor->readings.size(), 2u);
}

}  // namespace
}  // namespace airtest
