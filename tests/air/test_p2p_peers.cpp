// Wi-Fi Direct peers on the simulated air: the listen state's answers, the
// search state's probe requests and what it records, the group owner's
// beacon and probe response, the crowd, the world file, and tshark's reading
// of every frame they send.  The frames a test sends and the bytes it expects
// are written out from the Wi-Fi P2P and WPS layouts, not made by the air's
// builders.
#include "kq_build_paths.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "air_fixture.h"
#include "sim/air/P2pDevice.h"
#include "sim/world/SimWorld.h"
#include "tshark.h"

namespace airtest {
namespace {

// The 0x02 in the first octet marks a locally administered unicast address. The devices in this
// test differ only in the later octets, which is why many checks look at the last byte alone.
const MacAddress kPhone{{0x02, 0x4b, 0x50, 0x00, 0x00, 0x01}};
const MacAddress kTablet{{0x02, 0x4b, 0x50, 0x00, 0x00, 0x03}};

// Joins the pieces in the order given, so that a frame can be written as a list of named parts and
// a test case can swap or leave out a single one.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes Str(const char* s) { return ToBytes(s); }

// ---- literal frame pieces ----

// Probe request header: frame control 0x0040, duration 0, DA, SA (the
// test's station 02:00:00:00:00:99), BSSID, sequence 1.
Bytes ProbeHeader(const Bytes& da = Bytes(6, 0xff), const Bytes& bssid = Bytes(6, 0xff)) {
    // The pieces add up to the 24 bytes of a management header: 4, three addresses of 6, and 2.
    // The last two bytes are 0x0010 in little-endian order, with the fragment number 0 in the low
    // four bits and the sequence number 1 above them.
    return Cat({{0x40, 0x00, 0x00, 0x00}, da, {0x02, 0x00, 0x00, 0x00, 0x00, 0x99}, bssid, {0x10, 0x00}});
}
// Element 0 with seven bytes of text: the SSID that Wi-Fi Direct devices search with, unlike the
// empty one below, which asks for any network.
const Bytes kSsidP2pWildcard = {0x00, 0x07, 'D', 'I', 'R', 'E', 'C', 'T', '-'};
const Bytes kSsidWildcard = {0x00, 0x00};
// Rates count in units of 500 kbit/s: 0x0c is 12, so 6 Mbit/s, and 0x6c is 108, so 54 Mbit/s.
const Bytes kRatesOfdm = {0x01, 0x08, 0x0c, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6c};
// The top bit marks a basic rate: 0x82 is 2 units with that bit, so 1 Mbit/s, and 0x96 is 22
// units, so 11 Mbit/s.
const Bytes kRates11b = {0x01, 0x04, 0x82, 0x84, 0x8b, 0x96};
// P2P element: P2P Capability (device 0x25, group 0), Listen Channel XX\x04 class 81 channel 6.
const Bytes kP2pListen6 = {0xdd, 0x11, 0x50, 0x6f, 0x9a, 0x09, 0x02, 0x02, 0x00, 0x25, 0x00,
                           0x06, 0x05, 0x00, 0x58, 0x58, 0x04, 0x51, 0x06};
// The same with a Device ID attribute naming `last` in 02:4b:50:00:00:last.
Bytes P2pWithDeviceId(uint8_t last) {
    // The element length 0x1a is 26: 4 bytes of OUI and type, 5 of Capability, 8 of Listen Channel
    // and 9 of Device ID. The parameter replaces one address byte, so the lengths hold for any
    // value.
    return {0xdd, 0x1a, 0x50, 0x6f, 0x9a, 0x09, 0x02, 0x02, 0x00, 0x25, 0x00, 0x06, 0x05, 0x00,
            0x58, 0x58, 0x04, 0x51, 0x06, 0x03, 0x06, 0x00, 0x02, 0x4b, 0x50, 0x00, 0x00, last};
}
// A WPS element with one Requested Device Type.
Bytes WpsRequestedType(const Bytes& type) {
    // The lengths are fixed: 0x10 is 4 bytes of OUI and type, 4 of attribute header and 8 of
    // device type. The type passed in must therefore be exactly 8 bytes long.
    return Cat({{0xdd, 0x10, 0x00, 0x50, 0xf2, 0x04, 0x10, 0x6a, 0x00, 0x08}, type});
}

// The device under test in most of the listen tests; others copy it and change the find mode. Its
// UUID, name and channel appear byte for byte in the expected frames, so a change here has to be
// made there as well.
P2pDeviceConfig PhoneConfig() {
    P2pDeviceConfig c;
    c.name = "phone";
    c.deviceAddress = kPhone;
    c.deviceName = "Kq Phone";
    c.listenChannel = Channel::Ghz24(6);
    c.find = P2pFindMode::Listen;
    c.position = {2, 0, 0};
    c.uuid = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    return c;
}

// The group owner has two addresses: the device address ending in 00:04, which names the device in
// P2P attributes, and the interface address ending in 01:04, which is the BSSID of the group. The
// camera, a client of the group, is there to fill the Group Info attribute.
P2pDeviceConfig PrinterGoConfig() {
    P2pDeviceConfig c;
    c.name = "printer";
    c.deviceAddress = MacAddress{{0x02, 0x4b, 0x50, 0x00, 0x00, 0x04}};
    c.deviceName = "Kq Printer";
    c.configMethods = 0x0080;
    c.primaryType = {0x00, 0x03, 0x00, 0x50, 0xf2, 0x04, 0x00, 0x01};
    c.groupCapability = 0x0a;   // persistent group, intra-BSS distribution
    c.position = {3, 0, 0};
    P2pGroupConfig g;
    g.ssid = ToBytes("DIRECT-kq-Printer");
    g.interfaceAddress = MacAddress{{0x02, 0x4b, 0x50, 0x00, 0x01, 0x04}};
    g.channel = Channel::Ghz24(6);
    g.passphrase = "kq-p2p-printer";
    P2pClientInfo camera;
    camera.deviceAddress = MacAddress{{0x02, 0x4b, 0x50, 0x00, 0x00, 0x05}};
    camera.interfaceAddress = MacAddress{{0x02, 0x4b, 0x50, 0x00, 0x01, 0x05}};
    camera.deviceName = "Kq Camera";
    camera.configMethods = 0x0188;
    camera.primaryType = {0x00, 0x04, 0x00, 0x50, 0xf2, 0x04, 0x00, 0x01};
    camera.deviceCapability = 0x04;
    g.clients.push_back(camera);
    c.group = g;
    return c;
}

// The data of every vendor element of `frame` with the given OUI and type.
std::vector<Bytes> VendorElements(const Bytes& frame, std::initializer_list<uint8_t> ouiType) {
    // The copies keep the OUI and type at the front, so a caller that wants the attributes must
    // skip four bytes first. A frame that cannot be parsed gives an empty list.
    std::vector<Bytes> out;
    auto p = ParseMgmt(frame);
    if (!p) return out;
    for (const auto& e : p->walk.elements) {
        // The length is checked first because the comparison reads as many bytes as the OUI and
        // type have, which is four in every call here.
        if (e.id == 221 && e.data.size() >= 4 && std::equal(ouiType.begin(), ouiType.end(), e.data.begin())) {
            out.emplace_back(e.data.begin(), e.data.end());
        }
    }
    return out;
}

std::string Hex(const Bytes& b) { return ToHex(b); }

class P2pPeerTest : public AirTest {
protected:
    // Frames `radio` heard from `from`, of `kind`.
    static std::vector<Bytes> From(std::vector<RxFrame> frames, const MacAddress& from, FrameKind kind) {
        std::vector<Bytes> out;
        for (const auto& f : OfKind(frames, kind)) {
            // The second address is the sender's. A frame whose addresses cannot be read is left
            // out.
            auto a = FrameAddresses(f.frame);
            if (a && a->second == from) out.push_back(f.frame);
        }
        return out;
    }
};

// ---- the listen state ----

TEST_F(P2pPeerTest, ListenStateAnswersOnlyP2pProbeRequestsOnItsListenChannel) {
    P2pDevice phone(medium, PhoneConfig());
    phone.Start();
    EXPECT_EQ(phone.State(), P2pState::Listen);
    EXPECT_EQ(phone.CurrentChannel(), Channel::Ghz24(6));
    const Bytes phoneAddr(kPhone.b.begin(), kPhone.b.end());
    // The refused cases each break one condition of the plain request in the first row. Where a
    // type is asked for, category 10 with subcategory 0 matches the phone although its own
    // subcategory is 5, while category 1 does not. The malformed case claims 0x20 bytes for its
    // last element and supplies one.
    struct Case {
        const char* what;
        uint8_t channel;
        Bytes frame;
        bool answered;
    } cases[] = {
        {"a P2P probe request", 6, Cat({ProbeHeader(), kSsidP2pWildcard, kRatesOfdm, kP2pListen6}), true},
        {"to its device address", 6, Cat({ProbeHeader(phoneAddr), kSsidP2pWildcard, kRatesOfdm, kP2pListen6}), true},
        {"naming it in a Device ID", 6, Cat({ProbeHeader(), kSsidP2pWildcard, kRatesOfdm, P2pWithDeviceId(0x01)}), true},
        {"asking for its category", 6,
         Cat({ProbeHeader(), kSsidP2pWildcard, kRatesOfdm, kP2pListen6,
              WpsRequestedType({0x00, 0x0a, 0x00, 0x50, 0xf2, 0x04, 0x00, 0x00})}),
         true},
        {"on another channel", 1, Cat({ProbeHeader(), kSsidP2pWildcard, kRatesOfdm, kP2pListen6}), false},
        {"without the P2P element", 6, Cat({ProbeHeader(), kSsidP2pWildcard, kRatesOfdm}), false},
        {"with 802.11b rates only", 6, Cat({ProbeHeader(), kSsidP2pWildcard, kRates11b, kP2pListen6}), false},
        {"with the wildcard SSID", 6, Cat({ProbeHeader(), kSsidWildcard, kRatesOfdm, kP2pListen6}), false},
        {"naming another device", 6, Cat({ProbeHeader(), kSsidP2pWildcard, kRatesOfdm, P2pWithDeviceId(0x02)}), false},
        {"to another address", 6,
         Cat({ProbeHeader({0x02, 0x4b, 0x50, 0x00, 0x00, 0x09}), kSsidP2pWildcard, kRatesOfdm, kP2pListen6}), false},
        {"to a BSSID", 6,
         Cat({ProbeHeader(Bytes(6, 0xff), phoneAddr), kSsidP2pWildcard, kRatesOfdm, kP2pListen6}), false},
        {"asking for a computer", 6,
         Cat({ProbeHeader(), kSsidP2pWildcard, kRatesOfdm, kP2pListen6,
              WpsRequestedType({0x00, 0x01, 0x00, 0x50, 0xf2, 0x04, 0x00, 0x01})}),
         false},
        {"with an element past its end", 6, Cat({ProbeHeader(), kSsidP2pWildcard, kRatesOfdm, {0xdd, 0x20, 0x50}}),
         false},
    };
    for (const Case& c : cases) {
        // A new radio for each case starts with an empty queue, so an answer to an earlier request
        // cannot be counted for this one.
        auto sta = Station(Channel::Ghz24(c.channel));
        ASSERT_TRUE(sta->Transmit(c.frame)) << c.what;
        // Gives the phone simulated time to answer before the queue is read; without it a late
        // answer would look like a refusal.
        ossim::SleepFor100ns(5 * kMs);
        auto answers = From(sta->Drain(), kPhone, FrameKind::ProbeResponse);
        EXPECT_EQ(answers.size(), c.answered ? 1u : 0u) << c.what;
        for (const Bytes& a : answers) {
            auto p = ParseMgmt(a);
            ASSERT_TRUE(p) << c.what;
            EXPECT_EQ(p->da, StationMac()) << c.what;
        }
    }
    // Every one the device heard is noted with its verdict; the one on
    // channel 1 never reached it.
    auto heard = phone.HeardRequests();
    // Of the 13 cases, the 12 on channel 6 reach the phone, and refused requests are recorded just
    // like answered ones.
    EXPECT_EQ(heard.size(), std::size(cases) - 1);
    size_t answered = 0;
    // Adds up booleans, so the sum is the number of requests that were answered.
    for (const auto& h : heard) answered += h.answered;
    EXPECT_EQ(answered, 4u);
    ASSERT_FALSE(heard.empty());
    // Requests are kept in order of arrival, so the first is the plain one, whose Listen Channel
    // attribute names channel 6.
    ASSERT_TRUE(heard[0].listenChannel.has_value());
    EXPECT_EQ(*heard[0].listenChannel, 6);
    EXPECT_EQ(phone.Counters().probeResponsesSent, 4u);
}

TEST_F(P2pPeerTest, ListenStateProbeResponseCarriesItsP2pAndWpsElements) {
    P2pDevice phone(medium, PhoneConfig());
    phone.Start();
    auto sta = Station(Channel::Ghz24(6));
    ASSERT_TRUE(sta->Transmit(Cat({ProbeHeader(), kSsidP2pWildcard, kRatesOfdm, kP2pListen6})));
    ossim::SleepFor100ns(5 * kMs);
    auto answers = From(sta->Drain(), kPhone, FrameKind::ProbeResponse);
    ASSERT_EQ(answers.size(), 1u);
    const Bytes& f = answers[0];
    // Header: to the station, from and BSSID the device address.
    EXPECT_EQ(Hex(Bytes(f.begin(), f.begin() + 22)), "50000000" "020000000099" "024b50000001" "024b50000001");
    auto p = ParseMgmt(f);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->walk.end, WalkEnd::Clean);
    EXPECT_EQ(p->beaconInterval, 100);
    EXPECT_EQ(Hex(Bytes(p->walk.Find(eid::kSsid)->data.begin(), p->walk.Find(eid::kSsid)->data.end())),
              Hex(Str("DIRECT-")));
    // The same eight rates as in the request, but 6, 12 and 24 Mbit/s are marked as basic: 0x8c is
    // 0x0c with the top bit set, 0x98 is 0x18 and 0xb0 is 0x30.
    EXPECT_EQ(Hex(Bytes(p->walk.Find(eid::kSupportedRates)->data.begin(), p->walk.Find(eid::kSupportedRates)->data.end())),
              "8c129824b048606c");
    // One Supported Rates element holds up to eight rates, and there are exactly eight, so no
    // second element is needed.
    EXPECT_EQ(p->walk.Find(eid::kExtendedRates), nullptr);
    ASSERT_NE(p->walk.Find(eid::kDsParameterSet), nullptr);
    EXPECT_EQ(p->walk.Find(eid::kDsParameterSet)->data[0], 6);

    // P2P: Capability (0x25, 0), Device Info: address, config methods
    // 0x0188, primary type 10-0050F204-5, no secondary type, name TLV.
    auto p2p = VendorElements(f, {0x50, 0x6f, 0x9a, 0x09});
    ASSERT_EQ(p2p.size(), 1u);
    // Two byte orders meet in this element. The P2P attribute lengths are little-endian, so 1d 00
    // is 29: 6 of address, 2 of methods, 8 of type, 1 for the count of secondary types and 12 for
    // the name attribute. The methods and the name attribute inside follow WPS and are big-endian.
    EXPECT_EQ(Hex(p2p[0]), Hex(Cat({{0x50, 0x6f, 0x9a, 0x09, 0x02, 0x02, 0x00, 0x25, 0x00, 0x0d, 0x1d, 0x00, 0x02,
                                     0x4b, 0x50, 0x00, 0x00, 0x01, 0x01, 0x88, 0x00, 0x0a, 0x00, 0x50, 0xf2, 0x04,
                                     0x00, 0x05, 0x00, 0x10, 0x11, 0x00, 0x08},
                                    Str("Kq Phone")})));
    auto wps = VendorElements(f, {0x00, 0x50, 0xf2, 0x04});
    ASSERT_EQ(wps.size(), 1u);
    // Each WPS attribute is a two-byte type, a two-byte length and the value, all big-endian. The
    // element is compared as a whole, so an attribute that is added, lost or moved fails the test,
    // not only one with a wrong value.
    EXPECT_EQ(Hex(wps[0]),
              Hex(Cat({{0x00, 0x50, 0xf2, 0x04},
                       {0x10, 0x4a, 0x00, 0x01, 0x10},   // Version 1.0
                       {0x10, 0x44, 0x00, 0x01, 0x01},   // not configured
                       {0x10, 0x3b, 0x00, 0x01, 0x00},   // response type: enrollee, info only
                       {0x10, 0x47, 0x00, 0x10, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb,
                        0xcc, 0xdd, 0xee, 0xff},
                       {0x10, 0x21, 0x00, 0x07}, Str("KQ Labs"),
                       {0x10, 0x23, 0x00, 0x07}, Str("KQ Peer"),
                       {0x10, 0x24, 0x00, 0x01}, Str("1"),
                       {0x10, 0x42, 0x00, 0x04}, Str("0001"),
                       {0x10, 0x54, 0x00, 0x08, 0x00, 0x0a, 0x00, 0x50, 0xf2, 0x04, 0x00, 0x05},
                       {0x10, 0x11, 0x00, 0x08}, Str("Kq Phone"),
                       {0x10, 0x08, 0x00, 0x02, 0x01, 0x88},
                       {0x10, 0x49, 0x00, 0x06, 0x00, 0x37, 0x2a, 0x00, 0x01, 0x20}})));   // Version2 2.0
}

// ---- the search state ----

TEST_F(P2pPeerTest, SearchStateProbesTheSocialChannelsAndRecordsWhoAnswers) {
    P2pDeviceConfig c;
    c.name = "tablet";
    c.deviceAddress = kTablet;
    c.deviceName = "Kq Tablet";
    c.listenChannel = Channel::Ghz24(11);
    c.find = P2pFindMode::Search;
    // At 100 ms per channel a pass lasts 300 ms: channel 1 until 100 ms, 6 until 200 and 11 until
    // 300. The sleeps below are chosen to fit these times.
    c.searchDwellMs = 100;
    c.position = {2, 0, 0};
    P2pDevice tablet(medium, c);
    // The stations are tuned before the search starts so that they hear its first probe. The ones
    // on channels 36 and 3 are there to show that nothing is sent outside the three social
    // channels.
    auto on1 = Station(Channel::Ghz24(1)), on6 = Station(Channel::Ghz24(6)), on11 = Station(Channel::Ghz24(11));
    auto on36 = Station(Channel::Ghz5(36)), on3 = Station(Channel::Ghz24(3));
    tablet.Start();
    ossim::SleepFor100ns(150 * kMs);   // in the middle of its visit to channel 6
    EXPECT_EQ(tablet.State(), P2pState::Search);
    EXPECT_EQ(tablet.CurrentChannel(), Channel::Ghz24(6));

    // Answers: a Wi-Fi Direct device's probe response to the tablet; one to
    // somebody else; an access point's answer without a P2P element.
    const Bytes respHeader = {0x50, 0x00, 0x00, 0x00, 0x02, 0x4b, 0x50, 0x00, 0x00, 0x03, 0x02, 0x4b, 0x50, 0x00,
                              0x00, 0x0a, 0x02, 0x4b, 0x50, 0x00, 0x00, 0x0a, 0x00, 0x00};
    // The fixed part of a probe response: 8 bytes of timestamp, the beacon interval 0x0064, which
    // is 100, and the capability field.
    const Bytes fixed = {0, 0, 0, 0, 0, 0, 0, 0, 0x64, 0x00, 0x30, 0x04};
    // The length 0x2a is 42: 4 bytes of OUI and type, 5 of Capability and 33 of Device Info, whose
    // name has nine letters. The group capability is 0, which is why the recorded responder is not
    // a group owner.
    const Bytes remoteP2p = Cat({{0xdd, 0x2a, 0x50, 0x6f, 0x9a, 0x09, 0x02, 0x02, 0x00, 0x25, 0x00, 0x0d, 0x1e, 0x00,
                                  0x02, 0x4b, 0x50, 0x00, 0x00, 0x0a, 0x00, 0x88, 0x00, 0x01, 0x00, 0x50, 0xf2, 0x04,
                                  0x00, 0x01, 0x00, 0x10, 0x11, 0x00, 0x09},
                                 Str("Kq Remote")});
    const Bytes rest = Cat({fixed, kSsidP2pWildcard, {0x01, 0x08, 0x8c, 0x12, 0x98, 0x24, 0xb0, 0x48, 0x60, 0x6c},
                            {0x03, 0x01, 0x06}});
    ASSERT_TRUE(on6->Transmit(Cat({respHeader, rest, remoteP2p})));
    Bytes toOther = Cat({respHeader, rest, remoteP2p});
    // Offset 9 is the last byte of the destination address, so this copy is meant for the device
    // ending in 07 and not for the tablet.
    toOther[9] = 0x07;
    ASSERT_TRUE(on6->Transmit(toOther));
    Bytes legacy = Cat({respHeader, fixed, {0x00, 0x04, 'K', 'q', 'A', 'P'}, kRatesOfdm});
    // Offsets 15 and 21 are the last bytes of the source address and the BSSID. The access point
    // gets an address of its own, so recording it by mistake would show up as a second responder.
    legacy[15] = legacy[21] = 0x0b;
    ASSERT_TRUE(on6->Transmit(legacy));
    ossim::SleepFor100ns(200 * kMs);   // the pass is over

    // The same checks run on all three channels; what differs from one to the next is the DS
    // Parameter Set, which is compared with the channel of the radio that heard the probe.
    for (auto* r : {on1.get(), on6.get(), on11.get()}) {
        auto probes = From(r->Drain(), kTablet, FrameKind::ProbeRequest);
        ASSERT_GE(probes.size(), 1u) << r->Tuned().ToString();
        auto p = ParseMgmt(probes[0]);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->walk.end, WalkEnd::Clean);
        EXPECT_TRUE(p->da.IsBroadcast());
        EXPECT_TRUE(p->bssid.IsBroadcast());
        EXPECT_EQ(ToText(p->walk.Find(eid::kSsid)->data), "DIRECT-");
        // OFDM rates only, no extended rates.
        const ElementView* rates = p->walk.Find(eid::kSupportedRates);
        ASSERT_NE(rates, nullptr);
        EXPECT_EQ(Hex(Bytes(rates->data.begin(), rates->data.end())), "0c1218243048606c");
        EXPECT_EQ(p->walk.Find(eid::kExtendedRates), nullptr);
        ASSERT_NE(p->walk.Find(eid::kDsParameterSet), nullptr);
        EXPECT_EQ(p->walk.Find(eid::kDsParameterSet)->data[0], r->Tuned().number);
        // P2P: Capability, then Listen Channel XX\x04 class 81 channel 11.
        auto p2p = VendorElements(probes[0], {0x50, 0x6f, 0x9a, 0x09});
        ASSERT_EQ(p2p.size(), 1u);
        // The last byte, 0b, is channel 11, the tablet's own listen channel. It stays the same on
        // every channel searched, since it tells others where the tablet can be found later.
        EXPECT_EQ(Hex(p2p[0]), "506f9a09" "0202002500" "06050058580451" "0b");
        auto wps = VendorElements(probes[0], {0x00, 0x50, 0xf2, 0x04});
        ASSERT_EQ(wps.size(), 1u);
        // Version 1.0 and request type "enrollee, info only" first.
        EXPECT_EQ(Hex(Bytes(wps[0].begin(), wps[0].begin() + 14)), "0050f204" "104a000110" "103a000100");
    }
    // Nowhere else.
    EXPECT_TRUE(From(on36->Drain(), kTablet, FrameKind::ProbeRequest).empty());
    EXPECT_TRUE(From(on3->Drain(), kTablet, FrameKind::ProbeRequest).empty());

    auto responders = tablet.Responders();
    // Three frames arrived on channel 6, but only one was both addressed to the tablet and carried
    // a P2P element.
    ASSERT_EQ(responders.size(), 1u);
    EXPECT_EQ(responders[0].deviceAddress.ToString(), "02:4b:50:00:00:0a");
    EXPECT_EQ(responders[0].deviceName, "Kq Remote");
    EXPECT_FALSE(responders[0].groupOwner);
    EXPECT_EQ(responders[0].channel, Channel::Ghz24(6));
    EXPECT_GE(tablet.Counters().searchPasses, 1u);
}

TEST_F(P2pPeerTest, FindAlternatesSearchPassesAndListenPeriods) {
    P2pDeviceConfig c = PhoneConfig();
    c.find = P2pFindMode::Find;
    // Three visits of 20 ms make a pass of 60 ms, and with 200 ms of listening a round takes 260
    // ms. So 30 ms falls in the visit to channel 6, 100 ms in the first listen period, and 350 ms
    // after the second pass, which ends at 320 ms.
    c.searchDwellMs = 20;
    c.listenMs = 200;
    P2pDevice phone(medium, c);
    auto on6 = Station(Channel::Ghz24(6));
    phone.Start();
    ossim::SleepFor100ns(30 * kMs);
    EXPECT_EQ(phone.State(), P2pState::Search);
    // A request in the search state on channel 6 is not answered.
    ASSERT_TRUE(on6->Transmit(Cat({ProbeHeader(), kSsidP2pWildcard, kRatesOfdm, kP2pListen6})));
    ossim::SleepFor100ns(70 * kMs);   // 100 ms: listening on 6 since 60 ms
    EXPECT_EQ(phone.State(), P2pState::Listen);
    ASSERT_TRUE(on6->Transmit(Cat({ProbeHeader(), kSsidP2pWildcard, kRatesOfdm, kP2pListen6})));
    ossim::SleepFor100ns(250 * kMs);  // 350 ms: the second pass is over
    EXPECT_EQ(phone.Counters().searchPasses, 2u);
    // Both requests were sent while the phone was tuned to channel 6, so the single answer shows
    // that the state decides and not the channel alone.
    EXPECT_EQ(From(on6->Drain(), kPhone, FrameKind::ProbeResponse).size(), 1u);
    phone.Stop();
    EXPECT_EQ(phone.State(), P2pState::Off);
    // Stopping also untunes the radio, so a stopped device can neither hear nor send.
    EXPECT_FALSE(phone.GetRadio()->Tuned().IsValid());
}

// Without a fixed listen period, each listen of find lasts 1 to 3 times
// 100 TU (102.4 ms), drawn anew each time: the lengths vary, stay within
// the interval, and the same seed gives the same lengths again.
TEST_F(P2pPeerTest, FindListensForARandomNumberOfHundredTuThatTheSeedRepeats) {
    // Runs a fresh phone for 4 seconds and returns the lengths of its listen periods in order.
    // Each call makes its own device, so nothing but the seed can make two results differ.
    auto listenPeriods = [&](uint32_t seed) {
        P2pDeviceConfig c = PhoneConfig();
        c.find = P2pFindMode::Find;
        c.searchDwellMs = 10;
        c.findSeed = seed;
        P2pDevice phone(medium, c);
        phone.Start();
        std::vector<int> units;   // each whole listen period, in 100 TU
        int listening = -1;       // ms in the current listen period; -1: not listening
        // Samples the state once per millisecond. A period is stored only when the phone is seen
        // to leave it, so one that is still running at the end is not counted.
        for (int ms = 0; ms < 4000; ms++) {
            ossim::SleepFor100ns(kMs);
            const bool listen = phone.State() == P2pState::Listen;
            if (listen) {
                listening = listening < 0 ? 1 : listening + 1;
            } else if (listening >= 0) {
                // Adding 51, about half of 102.4, makes the cast round to the nearest whole
                // number: 205 ms gives 256 / 102.4 = 2.5, cut to 2.
                const int n = (int)((listening + 51) / 102.4);
                // The allowance of 3 ms is for sampling in whole milliseconds, since 102.4 ms
                // cannot be hit exactly.
                EXPECT_LE(std::abs(listening - n * 102.4), 3.0) << listening << " ms: not a whole number of 100 TU";
                units.push_back(n);
                listening = -1;
            }
        }
        phone.Stop();
        return units;
    };
    const std::vector<int> first = listenPeriods(7);
    // Even if every period had the longest length, 307.2 ms, with 30 ms of searching before it,
    // 4000 ms would hold 11 whole ones, so asking for 8 leaves room.
    ASSERT_GE(first.size(), 8u);
    for (int n : first) {
        EXPECT_GE(n, 1);
        EXPECT_LE(n, 3);
    }
    // A set keeps one copy of each length, so more than one entry means that the length did change
    // from period to period.
    EXPECT_GT(std::set<int>(first.begin(), first.end()).size(), 1u) << "every period the same length";
    EXPECT_EQ(listenPeriods(7), first) << "the same seed, other lengths";
    // Whole sequences are compared, so a single period of another length is enough to make them
    // differ. Both seeds are fixed, so the outcome is the same on every run.
    EXPECT_NE(listenPeriods(8), first) << "another seed, the same lengths";
}

// A listening device and a searching one find each other, and an 802.11b-only searcher is not answered.
TEST_F(P2pPeerTest, ASearchingPeerRecordsTheListenersThatAnswerIt) {
    P2pDevice phone(medium, PhoneConfig());
    P2pDeviceConfig t;
    t.name = "tablet";
    t.deviceAddress = kTablet;
    t.deviceName = "Kq Tablet";
    t.find = P2pFindMode::Search;
    t.position = {0, 2, 0};
    P2pDevice tablet(medium, t);
    // Copied from the tablet, with only the name, the address and the rates changed. That the
    // tablet gets answers and this one gets none is therefore due to the rates.
    P2pDeviceConfig old = t;
    old.name = "old";
    old.deviceAddress = MacAddress{{0x02, 0x4b, 0x50, 0x00, 0x00, 0x06}};
    old.cckOnly = true;
    P2pDevice oldPhone(medium, old);
    phone.Start();
    tablet.Start();
    oldPhone.Start();
    ossim::SleepFor100ns(300 * kMs);
    auto r = tablet.Responders();
    // Only the phone is recorded: the other searching device stands in the same place as the
    // tablet but does not answer probe requests.
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].deviceAddress, kPhone);
    EXPECT_EQ(r[0].deviceName, "Kq Phone");
    // Further answers from a known device raise the count in its one entry and do not add another.
    EXPECT_GE(r[0].answers, 2u);
    EXPECT_TRUE(oldPhone.Responders().empty());
    // No responders could also mean that the requests never arrived. The phone's own record rules
    // that out: it heard them and gave the rates as the reason. The flag makes sure that the loop
    // found at least one.
    bool sawOld = false;
    for (const auto& h : phone.HeardRequests()) {
        if (h.from == old.deviceAddress) {
            sawOld = true;
            EXPECT_FALSE(h.answered);
            EXPECT_EQ(h.verdict, "802.11b rates only");
        }
    }
    EXPECT_TRUE(sawOld);
}

// ---- the group owner ----

TEST_F(P2pPeerTest, GroupOwnerBeaconsWithGroupInfoAndAnswersTheP2pWildcard) {
    P2pDeviceConfig c = PrinterGoConfig();
    // The access point is never started. The test calls its frame builders and its judgement of
    // requests directly, so no time has to pass and no beacon has to be caught.
    AccessPoint go(medium, GroupOwnerApConfig(c));
    const Bytes beacon = go.BuildBeacon(0);
    auto p = ParseMgmt(beacon);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->walk.end, WalkEnd::Clean);
    EXPECT_EQ(ToText(p->walk.Find(eid::kSsid)->data), "DIRECT-kq-Printer");
    EXPECT_EQ(p->bssid.ToString(), "02:4b:50:00:01:04");
    EXPECT_NE(p->walk.Find(eid::kRsn), nullptr);
    // Only the two bits are tested, so other capability bits may be set as well.
    EXPECT_EQ(p->capability & 0x0011, 0x0011);   // ESS, privacy
    EXPECT_EQ(Hex(Bytes(p->walk.Find(eid::kSupportedRates)->data.begin(), p->walk.Find(eid::kSupportedRates)->data.end())),
              "8c129824b048606c");
    // P2P: Capability (0x25; group owner | persistent | intra-BSS = 0x0b),
    // Device ID, Group Info with the camera's descriptor (length 37).
    auto p2p = VendorElements(beacon, {0x50, 0x6f, 0x9a, 0x09});
    ASSERT_EQ(p2p.size(), 1u);
    // The capability 0x0b is the configured 0x0a plus the owner bit 0x01, which the configuration
    // does not contain. The Group Info length 0x26 is 38, the descriptor's 37 bytes and the length
    // byte in front of it, which does not count itself.
    EXPECT_EQ(Hex(p2p[0]), Hex(Cat({{0x50, 0x6f, 0x9a, 0x09},
                                    {0x02, 0x02, 0x00, 0x25, 0x0b},
                                    {0x03, 0x06, 0x00, 0x02, 0x4b, 0x50, 0x00, 0x00, 0x04},
                                    {0x0e, 0x26, 0x00, 0x25, 0x02, 0x4b, 0x50, 0x00, 0x00, 0x05, 0x02, 0x4b, 0x50, 0x00,
                                     0x01, 0x05, 0x04, 0x01, 0x88, 0x00, 0x04, 0x00, 0x50, 0xf2, 0x04, 0x00, 0x01, 0x00,
                                     0x10, 0x11, 0x00, 0x09},
                                    Str("Kq Camera")})));
    auto wps = VendorElements(beacon, {0x00, 0x50, 0xf2, 0x04});
    ASSERT_EQ(wps.size(), 1u);
    // The state attribute 1044 has the value 02, configured, where the listening phone reports 01.
    // A beacon carries just these three attributes, with no names or UUID.
    EXPECT_EQ(Hex(wps[0]), "0050f204" "104a000110" "1044000102" "1049000600372a000120");

    // It answers the P2P wildcard and its own SSID, with Device Info and Group Info.
    EXPECT_EQ(go.JudgeProbeRequest(Cat({ProbeHeader(), kSsidP2pWildcard, kRatesOfdm, kP2pListen6})),
              AccessPoint::ProbeVerdict::Answer);
    // The request that was accepted above, with nothing changed but the rates: an 802.11b-only
    // searcher gets no answer from a group owner either.
    EXPECT_EQ(go.JudgeProbeRequest(Cat({ProbeHeader(), kSsidP2pWildcard, kRates11b, kP2pListen6})),
              AccessPoint::ProbeVerdict::NotForUs);
    // 0x11 is 17, the length of the group's full SSID. A request for that name is answered even
    // without a P2P element, as an ordinary station would send it.
    EXPECT_EQ(go.JudgeProbeRequest(Cat({ProbeHeader(), {0x00, 0x11}, Str("DIRECT-kq-Printer"), kRatesOfdm})),
              AccessPoint::ProbeVerdict::Answer);
    EXPECT_EQ(go.JudgeProbeRequest(Cat({ProbeHeader(), {0x00, 0x06, 'K', 'q', 'H', 'o', 'm', 'e'}, kRatesOfdm})),
              AccessPoint::ProbeVerdict::NotForUs);
    const Bytes resp = go.BuildProbeResponse(StationMac(), 0);
    auto rp2p = VendorElements(resp, {0x50, 0x6f, 0x9a, 0x09});
    ASSERT_EQ(rp2p.size(), 1u);
    // The first four bytes are the OUI and type and must be dropped, since the lookup expects the
    // attribute list itself. Attribute 13 is Device Info.
    auto info = FindP2pAttribute(Bytes(rp2p[0].begin() + 4, rp2p[0].end()), 13);
    ASSERT_TRUE(info);
    EXPECT_EQ(Hex(Bytes(info->begin(), info->begin() + 6)), "024b50000004");
    EXPECT_EQ(DeviceInfoName(*info).value_or("?"), "Kq Printer");
    EXPECT_TRUE(FindP2pAttribute(Bytes(rp2p[0].begin() + 4, rp2p[0].end()), 14).has_value());
    // Attribute 3, Device ID, is in the beacon but not in the probe response, where Device Info
    // already gives the address.
    EXPECT_FALSE(FindP2pAttribute(Bytes(rp2p[0].begin() + 4, rp2p[0].end()), 3).has_value());
    auto rwps = VendorElements(resp, {0x00, 0x50, 0xf2, 0x04});
    ASSERT_EQ(rwps.size(), 1u);
    // The 19 bytes are the OUI and type and three attributes of 5. The last one, the response
    // type, is 03 for an access point, where the listening phone sends 00.
    EXPECT_EQ(Hex(Bytes(rwps[0].begin(), rwps[0].begin() + 19)), "0050f204" "104a000110" "1044000102" "103b000103");
}

// The group owner's beacon WPS element has the layout of a real WPS 2.0 access point's.
TEST_F(P2pPeerTest, GroupOwnerWpsElementMatchesARealWps2Beacon) {
    const std::string capture = std::string(KQ_WORLDS_DIR) + "/../../../../shared/captures/wps2.0.pcap";
    if (!std::filesystem::exists(capture)) GTEST_SKIP() << "no " << capture << " (../shared is missing)";
    std::ifstream in(capture, std::ios::binary);
    Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A pcap file starts with a 24-byte file header, and each packet has a 16-byte header of its
    // own. Anything shorter holds no packet to compare.
    ASSERT_GE(file.size(), 24u + 16u);
    ASSERT_EQ(file[20], 105);   // link type: bare 802.11
    // The captured length is the third field of the first packet header, at 24 + 8 = 32, read as
    // little-endian. The frame itself starts at 24 + 16 = 40.
    const size_t incl = (size_t)(file[32] | file[33] << 8 | file[34] << 16 | file[35] << 24);
    // Checked before the frame is cut out, because a length that reaches past the end would make
    // the iterators below invalid.
    ASSERT_LE(40 + incl, file.size());
    const Bytes frame(file.begin() + 40, file.begin() + 40 + (long)incl);
    auto real = VendorElements(frame, {0x00, 0x50, 0xf2, 0x04});
    ASSERT_EQ(real.size(), 1u);
    const Bytes ours = P2pWpsGroupBeacon(PrinterGoConfig());
    EXPECT_EQ(Hex(ours), Hex(real[0]));
}

// ---- long attribute sets ----

// Attributes beyond what one element holds (251 bytes after the OUI) go into
// several elements, whole where they fit; a reader joining the elements gets
// them back.
TEST_F(P2pPeerTest, LongAttributeSetsSpreadOverElementsAndJoinAgain) {
    // Builds an attribute of 3 + bodyLength bytes with a little-endian length. The body counts up
    // from the id, so bytes that get lost, repeated or mixed between two attributes show in the
    // comparison.
    auto attr = [](uint8_t id, size_t bodyLength) {
        Bytes a = {id, (uint8_t)bodyLength, (uint8_t)(bodyLength >> 8)};
        for (size_t i = 0; i < bodyLength; i++) a.push_back((uint8_t)(id + i));
        return a;
    };
    // With 251 bytes of room, a body of 248 and its 3-byte header fill one element exactly.
    // Attributes of 5 and 203 bytes share an element of 208, and the next, of 103, no longer fits
    // and starts another. One of 300 bytes fits nowhere whole and is split into 251 and 49.
    struct Case {
        const char* what;
        Bytes attributes;
        std::vector<size_t> elementSizes;   // each element's data, OUI and type included
    } cases[] = {
        {"one small attribute", attr(2, 2), {4 + 5}},
        {"exactly one element's worth", attr(13, 248), {255}},
        {"two that fit one each", Cat({attr(13, 197), attr(14, 197)}), {4 + 200, 4 + 200}},
        {"three, the first two together", Cat({attr(2, 2), attr(13, 200), attr(14, 100)}), {4 + 208, 4 + 103}},
        {"one longer than an element", attr(14, 297), {255, 4 + 49}},
    };
    for (const Case& c : cases) {
        auto elements = P2pElements(c.attributes);
        ASSERT_EQ(elements.size(), c.elementSizes.size()) << c.what;
        MgmtFrame f;
        f.subtype = subtype::kProbeResponse;
        // A probe response has 12 fixed bytes before its elements; they must be there for the
        // parser to find the first element in the right place.
        f.fixed.assign(12, 0);
        f.elements.push_back(Element{eid::kSsid, Str("DIRECT-")});
        for (size_t i = 0; i < elements.size(); i++) {
            EXPECT_EQ(elements[i].size(), c.elementSizes[i]) << c.what << " element " << i;
            // Every element repeats the OUI and type, the second part of a split attribute too, so
            // joining has to remove those four bytes each time.
            EXPECT_EQ(Hex(Bytes(elements[i].begin(), elements[i].begin() + 4)), "506f9a09") << c.what;
            f.elements.push_back(Element{eid::kVendor, elements[i]});
        }
        const Bytes frame = Serialize(f);
        auto p = ParseMgmt(frame);
        ASSERT_TRUE(p) << c.what;
        auto joined = JoinP2pAttributes(p->walk);
        ASSERT_TRUE(joined) << c.what;
        EXPECT_EQ(Hex(*joined), Hex(c.attributes)) << c.what;
    }
    // A frame without a P2P element has no attributes; an attribute cut
    // short is not found.
    const Bytes plainFrame = Cat({ProbeHeader(), kSsidP2pWildcard, kRatesOfdm});
    auto plain = ParseMgmt(plainFrame);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(JoinP2pAttributes(plain->walk).has_value());
    // The attribute claims 0x0020, or 32, bytes and only two follow.
    EXPECT_FALSE(FindP2pAttribute(Bytes{0x0d, 0x20, 0x00, 0x01, 0x02}, 13).has_value());
    // The name's attribute header starts after 6 + 2 + 8 + 1 = 17 bytes and takes four, so 20
    // bytes end one short of it.
    EXPECT_FALSE(DeviceInfoName(Bytes(20, 0)).has_value());
}

// ---- the crowd and the world file ----

TEST_F(P2pPeerTest, CrowdOptionMakesDistinctListeningDevices) {
    auto r = sim::ParseWorld(R"({ "accessPoints": [], "p2pCrowd": { "count": 40, "seed": 3 },
        "p2pDevices": [ { "name": "phone", "deviceAddress": "02:4b:50:00:00:01", "find": "idle" } ] })");
    ASSERT_TRUE(r.ok()) << r.error;
    auto all = sim::WorldP2pDevices(*r.world);
    // The 40 devices of the crowd and the one listed by name.
    ASSERT_EQ(all.size(), 41u);
    std::set<std::string> addresses, names;
    for (const auto& d : all) {
        addresses.insert(d.deviceAddress.ToString());
        names.insert(d.deviceName);
    }
    // A set drops duplicates, so 41 entries mean that no address repeats, not even between the
    // crowd and the listed phone. The names are checked the same way.
    EXPECT_EQ(addresses.size(), 41u);
    EXPECT_EQ(names.size(), 41u);
    sim::WorldAir air(*r.world);
    ASSERT_EQ(air.P2pDevices().size(), 41u);
    air.StartAll();
    // Everyone listening on channel 1 answers one P2P probe request there.
    auto sta = air.AddStationRadio();
    sta->Tune(Channel::Ghz24(1));
    ASSERT_TRUE(sta->Transmit(Cat({ProbeHeader(), kSsidP2pWildcard, kRatesOfdm, kP2pListen6})));
    ossim::SleepFor100ns(10 * kMs);
    std::set<std::string> answered;
    size_t onOne = 0;
    // The expected number is worked out from the configurations, and each true result adds one.
    // The idle phone does not count, since it is not in listen mode.
    for (const auto& d : all) onOne += d.find == P2pFindMode::Listen && d.listenChannel == Channel::Ghz24(1);
    // Collects sender addresses and not frames, so a device is counted once however many answers
    // it sends.
    for (const auto& f : OfKind(sta->Drain(), FrameKind::ProbeResponse)) answered.insert(ParseMgmt(f.frame)->sa.ToString());
    EXPECT_EQ(answered.size(), onOne);
    // Forty devices spread evenly over the three listen channels make 13 or 14 on each. The bound
    // also keeps the comparison above from passing with nobody listening.
    EXPECT_GE(onOne, 13u);
    air.StopAll();
}

TEST_F(P2pPeerTest, WorldFileP2pDevicesLoadAndRoundTrip) {
    auto r = sim::LoadWorld(std::string(KQ_WORLDS_DIR) + "/p2p.json");
    ASSERT_TRUE(r.ok()) << r.error;
    const sim::World& w = *r.world;
    // The checks below pick devices by position, so they depend on the order in the world file.
    ASSERT_EQ(w.p2pDevices.size(), 5u);
    ASSERT_EQ(w.accessPoints.size(), 2u);
    EXPECT_FALSE(w.accessPoints[1].rsn || w.accessPoints[1].rsnPassphrase || w.accessPoints[1].wpa) << "an open network";
    const auto& laptop = w.p2pDevices[1];
    EXPECT_EQ(laptop.deviceName, "Kq Laptop");
    // 264 is 0x0108, the display bit 0x0008 together with the keypad bit 0x0100.
    EXPECT_EQ(laptop.configMethods, 264);
    EXPECT_EQ(DeviceTypeToString(laptop.primaryType), "1-0050F204-1");
    ASSERT_EQ(laptop.secondaryTypes.size(), 1u);
    EXPECT_EQ(laptop.listenChannel, Channel::Ghz24(1));
    ASSERT_EQ(laptop.channelList.size(), 3u);
    EXPECT_EQ(laptop.channelList[2].operatingClass, 124);
    EXPECT_EQ(laptop.find, P2pFindMode::Find);
    EXPECT_EQ(laptop.listenMs, 0u) << "the laptop's listen periods are random";
    EXPECT_EQ(laptop.minDiscoverable, 1);
    EXPECT_EQ(laptop.maxDiscoverable, 3);
    ASSERT_TRUE(w.p2pDevices[3].group.has_value());
    EXPECT_EQ(ToText(w.p2pDevices[3].group->ssid), "DIRECT-kq-Printer");
    EXPECT_EQ(w.p2pDevices[3].group->clients.size(), 1u);
    EXPECT_TRUE(w.p2pDevices[4].cckOnly);
    // Written out and read back, the world is the same.
    const std::string json = sim::WorldToJson(w);
    // Reads back the text just written and writes it once more. Comparing the two texts finds any
    // value that changes between writing and reading.
    auto again = sim::ParseWorld(json);
    ASSERT_TRUE(again.ok()) << again.error;
    EXPECT_EQ(sim::WorldToJson(*again.world), json);
    // The group owner is an access point of the world's air, the others run find.
    sim::WorldAir air(w);
    // Of the five devices in the file, the printer has a group and becomes an access point. That
    // leaves four here, and the printer is found with Find and not with FindP2p.
    EXPECT_EQ(air.P2pDevices().size(), 4u);
    ASSERT_NE(air.Find("printer"), nullptr);
    EXPECT_EQ(ToText(air.Find("printer")->Config().ssid), "DIRECT-kq-Printer");
    ASSERT_NE(air.FindP2p("tablet"), nullptr);
    EXPECT_EQ(air.FindP2p("printer"), nullptr);
}

TEST_F(P2pPeerTest, WorldFileRefusesBadP2pDevices) {
    // Each row has one faulty device and a piece of the message it must cause. Some sit just past
    // a limit: the long name has 33 characters where 32 are allowed, and the address starting with
    // 03 has the group bit set.
    struct Case {
        const char* device;
        const char* error;
    } cases[] = {
        {R"({ "deviceAddress": "02:4b:50:00:00:01", "listenChannel": 3 })", "listen channel is 1, 6 or 11"},
        {R"({ "deviceAddress": "03:4b:50:00:00:01" })", "group address"},
        {R"({ "deviceAddress": "02:4b:50:00:00:01", "primaryType": "10-0050F2-5" })", "not a device type"},
        {R"({ "deviceAddress": "02:4b:50:00:00:01", "deviceName": "123456789012345678901234567890123" })",
         "longer than 32 bytes"},
        {R"({ "deviceAddress": "02:4b:50:00:00:01", "find": "sleep" })", "expected \"find\""},
        {R"({ "deviceAddress": "02:4b:50:00:00:01", "rates": "11g" })", "expected \"ofdm\" or \"11b\""},
        {R"({ "deviceAddress": "02:4b:50:00:00:01", "colour": 1 })", "unknown key \"colour\""},
        {R"({ "deviceAddress": "02:4b:50:00:00:01", "discoverableInterval": [3, 1] })", "maximum is below the minimum"},
        {R"({ "deviceAddress": "02:4b:50:00:00:01", "discoverableInterval": [0, 2] })", "discoverableInterval[0]"},
        {R"({ "deviceAddress": "02:4b:50:00:00:01", "discoverableInterval": [2] })", "expected [min, max]"},
        {R"({ "deviceAddress": "02:4b:50:00:00:01", "groupOwner": { "ssid": "KqGroup", "bssid": "02:4b:50:00:01:01",
              "channel": 6, "passphrase": "kq-p2p-group" } })", "a group's SSID"},
        {R"({ "deviceAddress": "02:4b:50:00:00:01", "groupOwner": { "ssid": "DIRECT-ab-G", "bssid": "02:4b:50:00:01:01",
              "channel": 6, "passphrase": "short" } })", "expected 8 to 63 characters"},
        {R"({ "deviceAddress": "02:4b:51:00:00:41" })", "used twice"},
        {R"({ "deviceAddress": "02:4b:50:00:00:01", "groupOwner": { "ssid": "DIRECT-ab-G", "bssid": "02:4b:51:00:00:41",
              "channel": 6, "passphrase": "kq-p2p-group" } })", "used twice"},
    };
    for (const Case& c : cases) {
        // The access point around each device uses the address ending in 51:00:00:41. The two
        // "used twice" rows repeat it, once as a device address and once as the BSSID of a group.
        std::string world = std::string(R"({ "accessPoints": [ { "ssid": "KqCafe", "bssid": "02:4b:51:00:00:41",
            "channel": 6 } ], "p2pDevices": [ )") + c.device + " ] }";
        auto r = sim::ParseWorld(world, "w.json");
        ASSERT_FALSE(r.ok()) << c.device;
        EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
        // The message must also say where the fault is, so that a reader of a long world file can
        // find the device.
        EXPECT_NE(r.error.find("world.p2pDevices[0]"), std::string::npos) << r.error;
    }
    // A crowd that is too large makes the whole file fail; it is not cut down to a smaller number.
    auto crowd = sim::ParseWorld(R"({ "accessPoints": [], "p2pCrowd": { "count": 1001 } })");
    EXPECT_FALSE(crowd.ok());
}

// ---- tshark ----

TEST_F(P2pPeerTest, TsharkReadsEveryPeerFrameClean) {
    if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed";
    auto r = sim::LoadWorld(std::string(KQ_WORLDS_DIR) + "/p2p.json");
    ASSERT_TRUE(r.ok()) << r.error;
    // The process id in the name keeps test processes that run at the same time from writing to
    // the same file.
    const std::string capture = testing::TempDir() + "kq_p2p_peers_" + std::to_string(getpid()) + ".pcap";
    sim::WorldAir air(*r.world);
    std::string error;
    // Capturing starts before the peers do, so that their first frames are in the file as well. It
    // ends only after they have stopped.
    ASSERT_TRUE(air.Medium().StartCapture(capture, &error)) << error;
    air.StartAll();
    // A P2P probe request on each social channel: the listeners answer,
    // the group owner too.
    auto sta = air.AddStationRadio();
    for (uint8_t ch : {1, 6, 11}) {
        sta->Tune(Channel::Ghz24(ch));
        ASSERT_TRUE(sta->Transmit(Cat({ProbeHeader(), kSsidP2pWildcard, kRatesOfdm, kP2pListen6})));
        ossim::SleepFor100ns(400 * kMs);
    }
    air.StopAll();
    ASSERT_TRUE(air.Medium().StopCapture(&error)) << error;

    // Compared with an empty list, rather than asked whether it is empty, so that a failure prints
    // the problems themselves.
    EXPECT_EQ(TsharkProblems(capture), std::vector<std::string>{});
    // Runs tshark over the capture with a display filter and returns one line per matching frame,
    // with tabs between the fields. Only the first value of a repeated field is printed; the query
    // for the rates adds its own occurrence option to get them all.
    auto fields = [&](const std::string& filter, const std::string& list) {
        return TsharkFields("-r '" + capture + "' -Y '" + filter + "' -T fields -E occurrence=f " + list);
    };
    // Peers send the same kind of frame many times, and one is enough to check. If there is no
    // line break, the whole text is returned.
    auto firstLine = [](const std::string& s) { return s.substr(0, s.find('\n')); };
    // The phone's probe response: its name twice, its type and methods.
    EXPECT_EQ(firstLine(fields("wlan.fc.type_subtype == 5 && wlan.ta == 02:4b:50:00:00:01",
                               "-e wifi_p2p.dev_info.dev_name -e wps.device_name -e wifi_p2p.dev_info.config_methods "
                               "-e wps.uuid_e -e wps.manufacturer -e wps.model_name")),
              "Kq Phone\tKq Phone\t0x0188\t5050505050504050805002" "4b50000001\tKQ Labs\tKQ Phone");
    // The laptop's secondary type.
    EXPECT_EQ(firstLine(fields("wlan.fc.type_subtype == 5 && wlan.ta == 02:4b:50:00:00:02",
                               "-e wifi_p2p.dev_info.num_sec -e wifi_p2p.dev_info.pri_dev_type.category")),
              "1\t1");
    // The tablet's searches: the listen channel and OFDM rates.
    EXPECT_EQ(firstLine(fields("wlan.fc.type_subtype == 4 && wlan.ta == 02:4b:50:00:00:03",
                               "-e wlan.ssid -e wifi_p2p.listen_channel.channel_number "
                               "-e wifi_p2p.listen_channel.operating_class -e wps.request_type")),
              "4449524543542d\t11\t81\t0x00");   // tshark writes the SSID in hex
    // The 802.11b-only device offers 1, 2, 5.5 and 11 Mbit/s.
    EXPECT_EQ(firstLine(fields("wlan.fc.type_subtype == 4 && wlan.ta == 02:4b:50:00:00:06",
                               "-E occurrence=a -e wlan.supported_rates")),
              "0x82,0x84,0x8b,0x96");
    // The group owner: Group Info in its beacons and probe responses.
    for (const char* kind : {"8", "5"}) {
        // Type 8 is a beacon and 5 a probe response. Both must show the same group, sent from the
        // interface address and with the camera as its client.
        EXPECT_EQ(firstLine(fields(std::string("wlan.fc.type_subtype == ") + kind + " && wlan.ta == 02:4b:50:00:01:04",
                                   "-e wlan.ssid -e wifi_p2p.p2p_capability.group_capability.group_owner "
                                   "-e wifi_p2p.group_info.dev_name -e wifi_p2p.group_info.p2p_interface_addr")),
                  Hex(Str("DIRECT-kq-Printer")) + "\t0x01\tKq Camera\t02:4b:50:00:01:05")
            << kind;
    }
    // Whoever answered the tablet is in its record.
    auto tablet = air.FindP2p("tablet")->Responders();
    // Only the phone is required: which other devices the tablet has met depends on when they
    // happened to be listening.
    std::set<std::string> names;
    for (const auto& t : tablet) names.insert(t.deviceName);
    EXPECT_TRUE(names.count("Kq Phone")) << names.size();
    ::unlink(capture.c_str());
}

}  // namespace
}  // namespace airtest
