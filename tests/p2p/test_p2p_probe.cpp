// The Wi-Fi Direct device's answers on the air: which probe requests the
// parser takes, the WPS elements of the group owner's beacon and of probe
// responses (expected bytes typed from the WPS attribute table), the probe
// response the device port builds, the beacon's WPS and P2P elements and
// its TIM, the peer-state moves when an action frame goes out, and the
// group owner's books when a client leaves.
#include <cstring>

#include "Common/mlme/MlmeBuffer.h"
#include "Common/mlme/MlmeSyncIdle.h"
#include "Common/ap/ApMlme.h"
#include "Common/mlme/MlmeWps.h"
#include "Common/p2p/P2pBeacon.h"
#include "Common/p2p/P2pDevice.h"
#include "Common/p2p/P2pProbe.h"
#include "Common/p2p/P2pTables.h"
#include "p2p/p2p_ie_fixture.h"
#include "platform/wdi/Wdi.h"

namespace kqtest {
namespace {

// Sixteen bytes that are all different, so a copy that is shifted or cut short shows up in a
// comparison with the stored registrar record.
const Bytes kUuid = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
// Rates are in units of 500 kb/s with the top bit marking a basic rate: 0x8C is 12 units, or 6
// Mb/s, and 0x6C is 108 units, or 54 Mb/s.
const Bytes kOfdmRates = {0x01, 0x08, 0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};
// The four 802.11b rates, 1, 2, 5.5 and 11 Mb/s, each with the basic bit. A request that offers
// nothing else is refused by the parser.
const Bytes kCckRates = {0x01, 0x04, 0x82, 0x84, 0x8B, 0x96};
// A P2P element of a searching device: Capability and Listen Channel.
const Bytes kP2pElement = {0xDD, 0x11, 0x50, 0x6F, 0x9A, 0x09, 0x02, 0x02, 0x00, 0x25, 0x00,
                           0x06, 0x05, 0x00, 'X', 'X', 0x04, 0x51, 0x06};

// The length byte comes from strlen, so the text must not contain a zero byte and should stay
// within the 32 bytes an SSID may have.
Bytes SsidElement(const char* s) { return Concat({{0x00, (uint8_t)strlen(s)}, Text(s)}); }
Bytes Requester() { return {0x02, 0xAA, 0x00, 0x00, 0x00, 0x07}; }
// The header is 24 bytes: frame control 0x40 (management, subtype 4), duration, broadcast
// receiver, Requester() as transmitter, broadcast BSSID and the sequence field. A probe request
// has no fixed fields, so the elements start right at offset 24, and an empty list leaves the bare
// header.
Bytes ProbeRequest(std::initializer_list<Bytes> elements) {
    Bytes f = Concat({{0x40, 0x00, 0x00, 0x00}, Bytes(6, 0xFF), Requester(), Bytes(6, 0xFF), {0x10, 0x00}});
    for (const Bytes& e : elements) f.insert(f.end(), e.begin(), e.end());
    return f;
}
// A WPS element of `bodyLength` bytes after its OUI.
Bytes WpsElement(uint8_t bodyLength, uint8_t fill) {
    // The length byte counts the four OUI and type bytes as well, so bodyLength may be at most 251
    // before the cast wraps. A body of 200 gives a length byte of 204 and 206 bytes in total.
    Bytes e = {0xDD, (uint8_t)(bodyLength + 4), 0x00, 0x50, 0xF2, 0x04};
    e.insert(e.end(), bodyLength, fill);
    return e;
}

// Shared helpers for the probe and beacon tests. Each one runs a real builder into a scratch
// buffer and returns exactly the bytes the builder reported, so tests can compare whole elements.
// The queue elements handed to the code under test belong to the fixture.
class P2pProbeTest : public P2pIeFixture {
protected:
    void SetUp() override {
        P2pIeFixture::SetUp();
        // These registry values decide the tail of each expected WPS element: 0x20 is the value
        // written into the Version2 extension, and bit 0 of the test-bed word is clear in 8, which
        // keeps the extra test attribute out.
        A->Registry.Working.WscVersion = 0x20;
        A->Registry.Working.Wsc20Testbed = 8;
        A->Registry.WscVersion2 = 0x20;
        // 0xFFFF stands for no requested password id, so the selected-registrar attributes are
        // left out. Any other value counts as a request, including 0x0000. Only the device port is
        // set here; tests set their group owner port themselves.
        Device->P2p.RequestedPasswordId = 0xFFFF;
    }
    // The registrar record a WPS run would have stored.
    static void StoreRegistrarRecord(PPORT_BLOCK p) {
        // The texts are copied without a terminating zero. Their lengths of 13, 25, 6 and 8 bytes
        // reappear as typed attribute lengths (0x0D, 0x19, 0x06, 0x08) in the probe response test,
        // so a changed text needs its length changed there too.
        WSC_DEVICE_RECORD* r = &p->Mlme.Wsc.Records[WSC_RECORD_REGISTRAR];
        r->Version = 0x10;
        memcpy(r->Uuid, kUuid.data(), 16);
        r->RfBands = 1;
        memcpy(r->PrimaryDeviceType, DeviceType(0x0A, 0x05).data(), 8);
        memcpy(r->Manufacturer, "Manufacturer!", 13);
        memcpy(r->ModelName, "A model name of 25 bytes.", 25);
        memcpy(r->ModelNumber, "MN-001", 6);
        memcpy(r->SerialNumber, "SN-00042", 8);
    }
    Bytes BeaconWps(PPORT_BLOCK p) {
        // The 0xEE fill makes a byte that the builder counted but did not write show up in the
        // comparison, and the resize cuts the buffer to the reported length.
        Bytes out(P2P_WPS_IE_MAX + 8, 0xEE);
        ULONG n = 0;
        P2pBuildBeaconWpsIE(A, p, out.data(), &n);
        out.resize(n);
        return out;
    }
    Bytes ProbeWps(PPORT_BLOCK p) {
        Bytes out(P2P_WPS_IE_MAX + 8, 0xEE);
        ULONG n = 0;
        P2pBuildProbeRspWpsIE(A, p, P2P_IE_KIND_PROBE_RESPONSE, out.data(), &n);
        out.resize(n);
        return out;
    }
    // The frame is copied without a size check, so it must fit in Msg. calloc leaves the fields
    // not set here at zero. The caller must not free the result: elements_ keeps it until
    // TearDown. The default channel 6 is the one the frame counts as received on.
    MLME_QUEUE_ELEMENT* Element(PPORT_BLOCK p, const Bytes& frame, UCHAR channel = 6) {
        auto* e = static_cast<MLME_QUEUE_ELEMENT*>(calloc(1, sizeof(MLME_QUEUE_ELEMENT)));
        e->PortNum = p->PortNumber;
        e->MsgLen = (ULONG)frame.size();
        e->Channel = channel;
        memcpy(e->Msg, frame.data(), frame.size());
        elements_.push_back(e);
        return e;
    }
    // Returns the whole frame, header included. The tests pass role 1 for the device port and 3
    // for a running group owner. A channel of 0 leaves the choice to P2PMakeProbe, which
    // ChannelOfTheProbeResponse relies on.
    Bytes MakeProbe(PPORT_BLOCK p, const Bytes& request, ULONG role, UCHAR channel = 6) {
        Bytes out(MLME_BUFFER_SIZE, 0);
        ULONG n = 0;
        P2PMakeProbe(A, p, Element(p, request), role, channel, P2P_IE_KIND_PROBE_RESPONSE, out.data(), &n);
        out.resize(n);
        return out;
    }
    void TearDown() override {
        for (auto* e : elements_) free(e);
        P2pIeFixture::TearDown();
    }

private:
    // Owns each element made by Element(), so one test can make several, even inside a loop,
    // without tracking them.
    std::vector<MLME_QUEUE_ELEMENT*> elements_;
};

// WPS attribute pieces as the attribute table gives them (type, length
// high byte first).
const Bytes kVersion10 = {0x10, 0x4A, 0x00, 0x01, 0x10};
const Bytes kStateConfigured = {0x10, 0x44, 0x00, 0x01, 0x02};
// Selected Registrar = 1, Device Password ID = 0x0000 and Selected Registrar Config Methods =
// 0x0108, in the order the builders write them. They take 5 + 6 + 6 = 17 bytes, which is the
// difference between the element sizes with and without a requested password id.
const Bytes kSelectedRegistrarPin = {0x10, 0x41, 0x00, 0x01, 0x01, 0x10, 0x12, 0x00, 0x02, 0x00, 0x00,
                                     0x10, 0x53, 0x00, 0x02, 0x01, 0x08};
// The Wi-Fi Alliance vendor extension: vendor id 00 37 2A, then subelement 0 (Version2) with one
// byte, 0x20. It takes 10 bytes in all.
const Bytes kVendorExtension20 = {0x10, 0x49, 0x00, 0x06, 0x00, 0x37, 0x2A, 0x00, 0x01, 0x20};
// The same extension with the test-bed version value; only the last byte differs.
const Bytes kVendorExtension57 = {0x10, 0x49, 0x00, 0x06, 0x00, 0x37, 0x2A, 0x00, 0x01, 0x57};
// Four header bytes and eight of text, so this attribute adds 12 bytes to an element.
const Bytes kTestAttribute = {0x10, 0xFE, 0x00, 0x08, 'V', '5', '.', '7', 'T', 'E', 'S', 'T'};
// The length is fixed at 16, so the argument must be exactly 16 bytes long.
Bytes Uuid(const Bytes& u) { return Concat({{0x10, 0x47, 0x00, 0x10}, u}); }
const Bytes kRfBand24 = {0x10, 0x3C, 0x00, 0x01, 0x01};
Bytes Primary(const Bytes& t) { return Concat({{0x10, 0x54, 0x00, 0x08}, t}); }
// Ten bytes in all. Every expected element total in these tests includes them, so a different
// device name in the fixture changes the Header() values and the size checks.
const Bytes kNameKqDev = {0x10, 0x11, 0x00, 0x06, 'k', 'q', '-', 'd', 'e', 'v'};
// The argument is the element's length byte: the four OUI and type bytes plus the attributes. The
// whole element is two bytes longer.
Bytes Header(uint8_t length) { return {0xDD, length, 0x00, 0x50, 0xF2, 0x04}; }

// The first length adds up as 4 for the OUI and type, 5 version, 5 state, 20 UUID, 5 band, 12
// device type, 10 name and 10 extension, which makes 71. The second adds the 17-byte triple and
// the 12-byte test attribute, which makes 100.
TEST_F(P2pProbeTest, BeaconWpsElementByteForByte) {
    PPORT_BLOCK go = GroupOwner(2);
    StoreRegistrarRecord(go);
    // SetUp put the "none" marker on the device port only, so the group owner port needs its own.
    go->P2p.RequestedPasswordId = 0xFFFF;
    // 57 + name + 10 bytes.
    EXPECT_EQ(BeaconWps(go), Concat({Header(71), kVersion10, kStateConfigured, Uuid(kUuid), kRfBand24,
                                     Primary(DeviceType(0x0A, 0x05)), kNameKqDev, kVendorExtension20}));
    // A requested password id adds the selected-registrar triple (74 + name);
    // the test bed's bit 0 makes the version byte 0x57 and adds "V5.7TEST".
    go->P2p.RequestedPasswordId = 0x0000;
    A->Registry.Working.WscVersion = 0x57;
    // 9 is the 8 from SetUp with bit 0 added, the bit that brings in the test attribute.
    A->Registry.Working.Wsc20Testbed = 9;
    EXPECT_EQ(BeaconWps(go), Concat({Header(100), kVersion10, kStateConfigured, kSelectedRegistrarPin, Uuid(kUuid),
                                     kRfBand24, Primary(DeviceType(0x0A, 0x05)), kNameKqDev, kVendorExtension57,
                                     kTestAttribute}));
    // WPS 1.0: no Version2 extension, and no test attribute without it.
    A->Registry.Working.WscVersion = 0x10;
    // The test-bed word is still 9 here, so the version alone suppresses the test attribute. From
    // the 102 bytes of the element before, the extension's 10 and the attribute's 12 drop out,
    // which leaves 80.
    EXPECT_EQ(BeaconWps(go).size(), 74u + 6u);
}

TEST_F(P2pProbeTest, ProbeResponseWpsElementByteForByte) {
    // A device port without a WPS run: the device's defaults.
    const Bytes uuid = Concat({Text("TervanWPS-"), Bytes(Device->OwnMacAddress, Device->OwnMacAddress + 6)});
    // The default UUID is a ten-character prefix followed by the port's six address bytes, which
    // fills the 16 bytes and differs from port to port. With no registrar run, Response Type is 0
    // and Config Methods is 0x0188.
    EXPECT_EQ(ProbeWps(Device),
              Concat({Header(150), kVersion10, kStateConfigured, {0x10, 0x3B, 0x00, 0x01, 0x00}, Uuid(uuid), kRfBand24,
                      {0x10, 0x21, 0x00, 0x0D}, Text("Kestrova Inc."), {0x10, 0x23, 0x00, 0x19},
                      Text("Kestrova Wireless Adapter"), {0x10, 0x24, 0x00, 0x06}, Text("KQ5210"),
                      {0x10, 0x42, 0x00, 0x08}, Text("12345678"),
                      Primary({0x00, 0x01, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x01}), kNameKqDev,
                      {0x10, 0x08, 0x00, 0x02, 0x01, 0x88}, kVendorExtension20}));
    // A group owner in a WPS run as registrar, with a requested password id:
    // its stored record, Response Type 2, the selected-registrar triple and
    // Config Methods 0x0108 (153 + name + 10).
    PPORT_BLOCK go = GroupOwner(2);
    StoreRegistrarRecord(go);
    go->Mlme.WpsState = 5;
    go->Mlme.Wsc.Role = 2;
    go->P2p.GoIntent = P2P_AUTONOMOUS_GO_INTENT;
    go->P2p.RequestedPasswordId = 0x0000;
    // The stored texts have the same lengths as the device's defaults, so 167 is the 150 of the
    // default element plus the 17 bytes of the triple. Config Methods changes its value but not
    // its size.
    EXPECT_EQ(ProbeWps(go), Concat({Header(167), kVersion10, kStateConfigured, kSelectedRegistrarPin,
                                    {0x10, 0x3B, 0x00, 0x01, 0x02}, Uuid(kUuid), kRfBand24, {0x10, 0x21, 0x00, 0x0D},
                                    Text("Manufacturer!"), {0x10, 0x23, 0x00, 0x19},
                                    Text("A model name of 25 bytes."), {0x10, 0x24, 0x00, 0x06}, Text("MN-001"),
                                    {0x10, 0x42, 0x00, 0x08}, Text("SN-00042"), Primary(DeviceType(0x0A, 0x05)),
                                    kNameKqDev, {0x10, 0x08, 0x00, 0x02, 0x01, 0x08}, kVendorExtension20}));
    // An enrollee-side device with a password id gets neither the triple nor
    // Response Type 2.
    Device->P2p.RequestedPasswordId = 0x0004;
    // 152 is the first element's length of 150 plus its two leading bytes, so the password id
    // added nothing. With the triple the size would be 169.
    EXPECT_EQ(ProbeWps(Device).size(), 136u + 6u + 10u);
}

// A request is taken only when three things hold together: an SSID that starts with "DIRECT-", at
// least one OFDM rate in the supported or extended rates, and a whole P2P element with content
// after its OUI. The refused rows each spoil part of a good request, so a failing row points at
// the check concerned.
TEST_F(P2pProbeTest, WhichProbeRequestsAreWiFiDirectOnes) {
    struct Row {
        const char* what;
        Bytes frame;
        bool taken;
    };
    const Bytes direct = SsidElement("DIRECT-");
    const Row rows[] = {
        {"DIRECT- with OFDM rates and a P2P element", ProbeRequest({direct, kOfdmRates, kP2pElement}), true},
        {"OFDM only in the extended rates", ProbeRequest({direct, kCckRates, {0x32, 0x01, 0x6C}, kP2pElement}), true},
        {"a group's SSID", ProbeRequest({SsidElement("DIRECT-ab-group"), kOfdmRates, kP2pElement}), true},
        {"11b rates only", ProbeRequest({direct, kCckRates, kP2pElement}), false},
        {"no rates at all", ProbeRequest({direct, kP2pElement}), false},
        {"no P2P element", ProbeRequest({direct, kOfdmRates}), false},
        {"a P2P element of length 4", ProbeRequest({direct, kOfdmRates, {0xDD, 0x04, 0x50, 0x6F, 0x9A, 0x09}}), false},
        {"wildcard SSID", ProbeRequest({SsidElement(""), kOfdmRates, kP2pElement}), false},
        {"another SSID", ProbeRequest({SsidElement("KqHome"), kOfdmRates, kP2pElement}), false},
        {"SSID shorter than the prefix", ProbeRequest({SsidElement("DIRECT"), kOfdmRates, kP2pElement}), false},
        {"first element runs past the frame", ProbeRequest({{0x00, 0x20, 'D', 'I', 'R'}}), false},
        {"P2P element cut by the frame's end",
         ProbeRequest({direct, kOfdmRates, Bytes(kP2pElement.begin(), kP2pElement.end() - 1)}), false},
        {"a header alone", ProbeRequest({}), false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // An exact-size copy, so that a read past the frame shows under ASan.
        Bytes exact(r.frame);
        // The lengths start at 0xEE rather than zero, so a value the parser failed to set does not
        // pass for a real one.
        UCHAR ta[6], ssid[32] = {0}, ssidLength = 0xEE;
        ULONG p2pLength = 0xEE, wpsLength = 0xEE;
        Bytes p2p(P2P_PROBE_P2P_BUFFER_SIZE), wps(P2P_PROBE_WPS_BUFFER_SIZE);
        EXPECT_EQ(P2pParseProbeReq(A, Device, exact.data(), (ULONG)exact.size(), ta, ssid, &ssidLength, &p2pLength,
                                   p2p.data(), &wpsLength, wps.data()) != FALSE,
                  r.taken);
        // Checked for refused frames too: the parser has to report the transmitter address even
        // when the frame is a header alone.
        EXPECT_EQ(Bytes(ta, ta + 6), Requester());
        if (r.taken) {
            // The element's id and length bytes are not copied, so its 19 bytes become 17 and the
            // buffer begins with the OUI.
            EXPECT_EQ(p2pLength, kP2pElement.size() - 2);
            EXPECT_EQ(Bytes(p2p.begin(), p2p.begin() + 4), (Bytes{0x50, 0x6F, 0x9A, 0x09}));
        }
    }
}

// Two P2P elements are joined from the first's OUI on; WPS elements are
// joined behind the first whole one, and stop at the 1,024-byte buffer.
TEST_F(P2pProbeTest, ElementsAreJoinedAndWpsStopsAtItsBuffer) {
    // After its OUI this element carries just four bytes, and only those are appended to the 17
    // from the first element.
    const Bytes second = {0xDD, 0x08, 0x50, 0x6F, 0x9A, 0x09, 0x03, 0x01, 0x00, 0x77};
    Bytes request = ProbeRequest({SsidElement("DIRECT-"), kOfdmRates, kP2pElement, second});
    // Each of the seven elements has its own fill byte, 0xA0 to 0xA6, so the joined buffer shows
    // which ones were taken and where each begins.
    for (uint8_t i = 0; i < 7; i++) {
        Bytes w = WpsElement(200, (uint8_t)(0xA0 + i));
        request.insert(request.end(), w.begin(), w.end());
    }
    UCHAR ta[6], ssid[32] = {0}, ssidLength = 0;
    ULONG p2pLength = 0, wpsLength = 0;
    // The 64 bytes past the size the parser may use are a guard area, checked at the end of the
    // test.
    Bytes p2p(P2P_PROBE_P2P_BUFFER_SIZE), wps(P2P_PROBE_WPS_BUFFER_SIZE + 64, 0xEE);
    ASSERT_TRUE(P2pParseProbeReq(A, Device, request.data(), (ULONG)request.size(), ta, ssid, &ssidLength, &p2pLength,
                                 p2p.data(), &wpsLength, wps.data()));
    EXPECT_EQ(p2pLength, 17u + 4u);
    EXPECT_EQ(Bytes(p2p.begin() + 17, p2p.begin() + 21), (Bytes{0x03, 0x01, 0x00, 0x77}));
    // 206 for the first element whole, then 200 per later one: four more fit.
    EXPECT_EQ(wpsLength, 206u + 4u * 200u);
    EXPECT_EQ(wps[0], 0xDD);
    // Offset 206 is the first byte after the first element, and it is already the second one's
    // body: the id, length and OUI of later elements are dropped. The last byte, 0xA4, belongs to
    // the fifth element.
    EXPECT_EQ(wps[206], 0xA1);
    EXPECT_EQ(wps[wpsLength - 1], 0xA4);
    for (size_t i = P2P_PROBE_WPS_BUFFER_SIZE; i < wps.size(); i++) ASSERT_EQ(wps[i], 0xEE) << i;
}

TEST_F(P2pProbeTest, DeviceAndGroupOwnerProbeResponses) {
    const Bytes request = ProbeRequest({SsidElement("DIRECT-"), kOfdmRates, kP2pElement});
    const Bytes own(Device->OwnMacAddress, Device->OwnMacAddress + 6);
    // With no interval set on the port, the response has to fall back to 100 (0x64), which the
    // expected body below checks.
    Device->Go.BeaconInterval = 0;
    Bytes f = MakeProbe(Device, request, 1, 11);
    ASSERT_GT(f.size(), 24u + 12u);
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 2), (Bytes{0x50, 0x00}));
    EXPECT_EQ(Bytes(f.begin() + 4, f.begin() + 10), Requester());
    EXPECT_EQ(Bytes(f.begin() + 16, f.begin() + 22), own);
    // Timestamp 0, interval 100, capability Privacy only; "DIRECT-", the
    // OFDM rates, the channel asked for, then the WPS element and the P2P
    // element.
    const Bytes body = Concat({Bytes(8, 0), {0x64, 0x00, 0x10, 0x00}, SsidElement("DIRECT-"), kOfdmRates,
                               {0x03, 0x01, 11}, ProbeWps(Device)});
    // Makes sure that the P2P element's id, length and OUI are there before the lines below index
    // into them.
    ASSERT_GE(f.size(), 24 + body.size() + 6);
    EXPECT_EQ(Bytes(f.begin() + 24, f.begin() + 24 + (long)body.size()), body);
    const size_t p2pAt = 24 + body.size();
    EXPECT_EQ(Bytes(f.begin() + (long)p2pAt + 2, f.begin() + (long)p2pAt + 6), (Bytes{0x50, 0x6F, 0x9A, 0x09}));
    // The P2P element's own length has to end exactly at the frame's end, so nothing follows it.
    EXPECT_EQ(f.size(), p2pAt + 2 + f[p2pAt + 1]);

    // A running group owner: its group's SSID and ESS | Privacy.
    PPORT_BLOCK go = GroupOwner(2);
    memcpy(go->P2p.GroupSsid, "DIRECT-kq-grp", 13);
    go->P2p.GroupSsidLength = 13;
    go->Go.BeaconInterval = 200;
    Bytes g = MakeProbe(go, request, 3);
    ASSERT_GT(g.size(), 24u + 12u + 15u);
    // The fixed fields start after the 24-byte header, so the interval is at offset 32 (200 is C8
    // 00) and the capability at 34, where 0x0011 is ESS (0x0001) with Privacy (0x0010). The SSID
    // element follows at 36 and takes 2 + 13 bytes.
    EXPECT_EQ(Bytes(g.begin() + 24 + 8, g.begin() + 24 + 12), (Bytes{0xC8, 0x00, 0x11, 0x00}));
    EXPECT_EQ(Bytes(g.begin() + 36, g.begin() + 51), SsidElement("DIRECT-kq-grp"));
}

TEST_F(P2pProbeTest, ChannelOfTheProbeResponse) {
    struct Row {
        const char* what;
        ULONG discovery;
        UCHAR given;
        UCHAR expected;
    };
    // Each possible source gets a different channel, so the number in the response tells which one
    // was used. The port's own Channel, 6, is not expected in any row.
    A->Mlme.CurrentChannel = 36;
    A->Sync.JoinChannel = 11;
    Device->P2p.ListenChannel = 1;
    Device->Channel = 6;
    const Row rows[] = {
        {"the given channel", P2P_LISTEN, 44, 44},
        {"listening: the listen channel", P2P_LISTEN, 0, 1},
        {"idle: the listen channel", P2P_IDLE, 0, 1},
        {"searching: the join channel", P2P_SEARCH, 0, 11},
        {"otherwise the adapter's channel", P2P_DISABLE, 0, 36},
    };
    const Bytes request = ProbeRequest({SsidElement("DIRECT-"), kOfdmRates, kP2pElement});
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Device->P2p.DiscoveryState.Store(r.discovery);
        Bytes f = MakeProbe(Device, request, 1, r.given);
        ASSERT_GT(f.size(), 36u + 9u + 10u + 3u);
        // The channel element is at 24 header + 12 fixed + 9 SSID + 10 rate bytes = 55.
        EXPECT_EQ(Bytes(f.begin() + 55, f.begin() + 58), (Bytes{0x03, 0x01, r.expected}));
    }
}

TEST_F(P2pProbeTest, HostProbeResponseElementsStandForTheWpsElementWhenTheyFit) {
    // The test owns this block. It is freed and the pointer cleared at the end, so the fixture's
    // teardown does not meet a stale pointer.
    A->Ndis6Layer = static_cast<PNDIS6_LAYER_BLOCK>(calloc(1, sizeof(NDIS6_LAYER_BLOCK)));
    A->Ndis6Layer->NdisVersion = NDIS_VERSION_6_30;
    const Bytes request = ProbeRequest({SsidElement("DIRECT-"), kOfdmRates, kP2pElement});
    const Bytes head = Concat({Bytes(8, 0), {0x64, 0x00, 0x10, 0x00}, SsidElement("DIRECT-"), kOfdmRates, {0x03, 0x01, 6}});
    struct Row {
        size_t hostLength;
        bool taken;
    };
    for (const Row r : {Row{40, true}, Row{1900, false}}) {
        SCOPED_TRACE(r.hostLength);
        // The rows differ only in length: the block is cut or padded to hostLength and, when
        // taken, expected back byte for byte. 1,900 bytes do not fit beside the rest of the frame,
        // so the built element is used instead.
        Bytes host = WpsElement((uint8_t)36, 0x5A);
        host.resize(r.hostLength, 0x5A);
        // The port only borrows the vector's storage. The pointer is cleared right after the call,
        // before the vector goes out of scope at the end of the round.
        PORT_VAR_BUFFER* b = &Device->Ie[WDI_PORT_IE_PROBE_RESPONSE];
        b->Buffer = host.data();
        b->Length = (ULONG)host.size();
        Bytes f = MakeProbe(Device, request, 1);
        b->Buffer = nullptr;
        b->Length = 0;
        const Bytes expected = r.taken ? host : ProbeWps(Device);
        ASSERT_GE(f.size(), 24 + head.size() + expected.size());
        EXPECT_EQ(Bytes(f.begin() + 24 + (long)head.size(), f.begin() + 24 + (long)(head.size() + expected.size())),
                  expected);
        EXPECT_LE(f.size(), MLME_BUFFER_SIZE);
    }
    free(A->Ndis6Layer);
    A->Ndis6Layer = nullptr;
}

// The idle sync machine hands probe requests to the device port: answered
// while it listens (or is idle and no scan runs), only read while it
// searches, and not at all while a group owner runs on another port.  The
// fixture's adapter has no bus, so a frame handed to the send path stays in
// the MLME pool's used list, where the test reads it back.
TEST_F(P2pProbeTest, DevicePortAnswersWhileItListens) {
    struct Row {
        const char* what;
        ULONG discovery;
        bool scanning;
        bool groupRuns;
        bool ofdm;
        bool answered;
    };
    const Row rows[] = {
        {"listening", P2P_LISTEN, false, false, true, true},
        {"idle, no scan", P2P_IDLE, false, false, true, true},
        {"idle while scanning", P2P_IDLE, true, false, true, false},
        {"searching: read only", P2P_SEARCH, false, false, true, false},
        {"discovery off", P2P_DISABLE, false, false, true, false},
        {"an 11b-only requester", P2P_LISTEN, false, false, false, false},
        {"a group owner runs on port 2", P2P_LISTEN, false, true, true, false},
    };
    PPORT_BLOCK go = GroupOwner(2);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Device->P2p.DiscoveryState.Store(r.discovery);
        // The adapter is shared by all rows, so the flag is cleared as well as set; otherwise the
        // scanning row would affect those after it.
        if (r.scanning) AdapterFlagSet(A, ADAPTER_FLAG_SCANNING);
        else AdapterFlagClear(A, ADAPTER_FLAG_SCANNING);
        // A running group is set up in two places, the adapter's group owner port and that port's
        // started mark, and both are undone for the rows without one.
        A->Go.GoPort = r.groupRuns ? go : nullptr;
        go->Mlme.GoStarted = r.groupRuns ? 1 : 0;
        const Bytes request = ProbeRequest({SsidElement("DIRECT-"), r.ofdm ? kOfdmRates : kCckRates, kP2pElement});
        const ULONG before = A->Mlme.BufferPool.UsedBlocks;
        // The machine finds the port through the element's PortNum, and the element's channel, 6,
        // is the one the answer has to carry.
        MlmeSyncPeerProbeReqAction(A, Element(Device, request));
        std::vector<PMLME_BUFFER> sent;
        // The list links sit inside the buffers, so CONTAINING_RECORD steps back to the buffer
        // itself. The frames are collected first and freed later because freeing one takes it off
        // the list being walked.
        for (PLIST_ENTRY l = A->Mlme.BufferPool.UsedList.Flink; l != &A->Mlme.BufferPool.UsedList; l = l->Flink) {
            sent.push_back(CONTAINING_RECORD(l, MLME_BUFFER, Link));
        }
        // The walk covers the whole used list while the count is only the growth since the call,
        // so the two agree only if the list was empty before. The frees at the end of each round
        // keep it so.
        ASSERT_EQ(sent.size(), A->Mlme.BufferPool.UsedBlocks - before + 0u);
        EXPECT_EQ(sent.size(), r.answered ? 1u : 0u);
        if (sent.size() == 1) {
            // MakeProbe writes into its own buffer and not into the pool, so building the expected
            // frame does not disturb the list under test.
            const Bytes expected = MakeProbe(Device, request, 1, 6);
            EXPECT_EQ(Bytes(sent[0]->Frame, sent[0]->Frame + expected.size()), expected);
        }
        for (PMLME_BUFFER b : sent) MlmeFreeMemory(A, b->Frame);
    }
    AdapterFlagClear(A, ADAPTER_FLAG_SCANNING);
    A->Go.GoPort = nullptr;
}

// A probe response a running group owner hears goes to discovery; a soft
// access point drops it.
TEST_F(P2pProbeTest, GroupOwnerHearsDevicesInProbeResponses) {
    const Bytes source = {0x02, 0x77, 0x00, 0x00, 0x00, 0x01};
    const Bytes info = Concat({{0x0D, 0x1B, 0x00}, source, {0x01, 0x88}, DeviceType(0x0A, 5), {0x00},
                               {0x10, 0x11, 0x00, 0x04}, Text("peer")});
    const Bytes p2p = Concat({{0xDD, (uint8_t)(4 + 5 + info.size()), 0x50, 0x6F, 0x9A, 0x09, 0x02, 0x02, 0x00, 0x25,
                               0x00},
                              info});
    const Bytes frame = Concat({{0x50, 0x00, 0x00, 0x00}, Bytes(6, 0xFF), source, source, {0x10, 0x00}, Bytes(8, 0),
                                {0x64, 0x00, 0x00, 0x00}, SsidElement("DIRECT-"), kOfdmRates, p2p});
    struct Row {
        ULONG subMode;
        bool recorded;
    };
    A->NumberOfPorts = 3;
    for (const Row r : {Row{PORT_SUBTYPE_P2P_GO, true}, Row{PORT_SUBTYPE_SOFT_AP, false}}) {
        SCOPED_TRACE(r.subMode);
        // Both tables are emptied for each row; otherwise the record made by the group owner row
        // would still be found in the soft access point row.
        P2pDiscoTabInit(A);
        P2pPeerTabInit(A);
        // Port 2 is created in the first round and reused in the second, where only its SubMode
        // changes, so the different result comes from that alone.
        PPORT_BLOCK ap = A->Ports[2] != nullptr ? A->Ports[2] : GroupOwner(2);
        ap->SubMode = r.subMode;
        ap->Channel = 6;
        ApSyncMlmeSyncPeerProbeRspAction(A, Element(ap, frame));
        // The search uses the device address from the Device Info attribute, which in this frame
        // is also the transmitter address.
        EXPECT_EQ(P2pDiscoTabSearch(A, source.data(), nullptr, nullptr) != P2P_TABLE_NONE, r.recorded);
    }
}

// Only the record of the frame's receiver moves on; every state that waits
// for the hand-over has its successor, the others stay.
TEST_F(P2pProbeTest, HandOverMovesOnlyTheReceiversPeerRecord) {
    struct Row {
        ULONG before;
        ULONG after;
    };
    const Row rows[] = {{P2PSTATE_WAIT_GO_COMFIRM_ACK, P2PSTATE_GO_COMFIRM_ACK_SUCCESS},
                        {P2PSTATE_WAIT_REVOKEINVITE_RSP_ACK, P2PSTATE_REVOKEINVITE_RSP_ACK_SUCCESS},
                        {P2PSTATE_WAIT_GO_DISCO_ACK, P2PSTATE_WAIT_GO_DISCO_ACK_SUCCESS},
                        {P2PSTATE_SENT_INVITE_REQ, P2PSTATE_SENT_INVITE_REQ},
                        {P2PSTATE_CLIENT_ASSOC, P2PSTATE_CLIENT_ASSOC}};
    const UCHAR receiver[6] = {0x02, 0xD1, 0x00, 0x00, 0x00, 0x01};
    const UCHAR bystander[6] = {0x02, 0xD1, 0x00, 0x00, 0x00, 0x02};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.before);
        P2pPeerTabInit(A);
        // Both records start in the same state, so only the address can explain why one moves and
        // the other does not.
        UCHAR a = P2pPeerTabInsert(A, receiver, r.before, nullptr, 0);
        UCHAR b = P2pPeerTabInsert(A, bystander, r.before, nullptr, 0);
        // The returned index is used directly on the table below, so an insert that failed must
        // stop the test here.
        ASSERT_LT(a, P2P_PEER_TABLE_SIZE);
        ASSERT_LT(b, P2P_PEER_TABLE_SIZE);
        P2PTxDoneUpdatePeerState(A, P(0), receiver);
        EXPECT_EQ(A->P2p->Tables.Peer[a].State, r.after);
        EXPECT_EQ(A->P2p->Tables.Peer[b].State, r.before) << "another peer's record moved";
    }
    // A receiver without a record (a broadcast) moves nothing.
    P2pPeerTabInit(A);
    UCHAR a = P2pPeerTabInsert(A, receiver, P2PSTATE_WAIT_GO_COMFIRM_ACK, nullptr, 0);
    const UCHAR broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    P2PTxDoneUpdatePeerState(A, P(0), broadcast);
    EXPECT_EQ(A->P2p->Tables.Peer[a].State, (ULONG)P2PSTATE_WAIT_GO_COMFIRM_ACK);
}

// Leaving removes the peer record only for states in which the peer was a client of this group. A
// peer that runs its own group or is still negotiating keeps its record, because that record
// serves another exchange.
TEST_F(P2pProbeTest, ClientLeavingTheGroup) {
    PPORT_BLOCK go = GroupOwner(2);
    struct Row {
        const char* what;
        ULONG peerState;       // 0: no peer record
        bool withEntry;
        bool recordGone;
    };
    const Row rows[] = {
        {"a client in operation", P2PSTATE_CLIENT_OPERATING, true, true},
        {"an associated client", P2PSTATE_CLIENT_ASSOC, true, true},
        {"a plain WPS client", P2PSTATE_NONP2P_WPS, true, true},
        {"a peer that is a group owner itself", P2PSTATE_GO_OPERATING, true, false},
        {"a peer in formation", P2PSTATE_WAIT_GO_COMFIRM, true, false},
        {"no entry: by address", P2PSTATE_CLIENT_ASSOC, false, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        P2pPeerTabInit(A);
        PMAC_TABLE_ENTRY client = AddClient(go, 1, "phone", 0);
        ASSERT_NE(client, nullptr);
        UCHAR index = P2pPeerTabInsert(A, client->Address, r.peerState, nullptr, 0);
        ASSERT_LT(index, P2P_PEER_TABLE_SIZE);
        // Both values start non-zero so that clearing them is visible. They are reset only when
        // the client's MAC table entry is passed in.
        go->Wdi.Conn.ConnectionQuality = 1;
        A->Recv.GoAssociationWord = 1;
        // Without an entry the address is all there is to go on; it must still find the peer
        // record.
        GoClientLeave(A, go, r.withEntry ? client : nullptr, client->Address);
        EXPECT_EQ(P2pPeerTabSearch(A, client->Address) == P2P_TABLE_NONE, r.recordGone);
        if (r.withEntry) {
            EXPECT_EQ(go->Wdi.Conn.ConnectionQuality, 0);
            EXPECT_EQ(A->Recv.GoAssociationWord, 0u);
        } else {
            EXPECT_EQ(go->Wdi.Conn.ConnectionQuality, 1) << "nothing but the record without an entry";
            EXPECT_EQ(A->Recv.GoAssociationWord, 1u);
        }
        // The test removes the client's entry itself in each round, also when GoClientLeave was
        // not given it, so the next row can add the client again.
        MacTableDeleteAndResetEntry(A, go, client->WlanIndex, client->Address, 0);
    }
}

// The group owner's beacon: its template carries the WPS element and the
// 20-byte P2P element {Capability, Device ID of the device port}; the host's
// beacon elements replace the WPS element unless they would take the
// elements past what the firmware takes.
class P2pBeaconTest : public P2pProbeTest {
protected:
    PPORT_BLOCK Go = nullptr;
    void SetUp() override {
        P2pProbeTest::SetUp();
        Go = GroupOwner(2);
        StoreRegistrarRecord(Go);
        // Keeps the selected-registrar triple out, so the WPS element has the same size throughout
        // these tests.
        Go->P2p.RequestedPasswordId = 0xFFFF;
        // These two bytes reappear as the Capability attribute's value, 0x27 0x0B, in
        // P2pElement().
        Go->P2p.DeviceCapability = 0x27;
        Go->P2p.GroupCapability = 0x0B;
        Go->Mlme.GoStarted = 1;
        Go->Go.BeaconInterval = 100;
        Go->Go.DtimPeriod = 3;
        Go->Channel = 6;
        memcpy(Go->Sync.DesiredSsid, "DIRECT-kq", 9);
        Go->Sync.DesiredSsidLen = 9;
    }
    // The length 0x12 is 4 OUI and type bytes, 5 for Capability and 9 for Device ID. The address
    // is the device port's, not the group owner port's.
    Bytes P2pElement() {
        return Concat({{0xDD, 0x12, 0x50, 0x6F, 0x9A, 0x09, 0x02, 0x02, 0x00, 0x27, 0x0B, 0x03, 0x06, 0x00},
                       Bytes(Device->OwnMacAddress, Device->OwnMacAddress + 6)});
    }
    // Returns a copy, so a result stays valid after a later call rewrites the adapter's beacon
    // buffer.
    Bytes Template() { return Bytes(A->Go.BeaconBuffer, A->Go.BeaconBuffer + A->Go.BeaconLength); }
    Bytes Tail(size_t n) {
        Bytes t = Template();
        // A template shorter than n gives an empty result, so the comparison fails instead of
        // reading from before the buffer's start.
        return t.size() >= n ? Bytes(t.end() - (long)n, t.end()) : Bytes{};
    }
};

TEST_F(P2pBeaconTest, TemplateEndsWithWpsAndP2pElements) {
    ULONG length = 0;
    ASSERT_NE(P2pMakeBssBeacon(Go, 0, &length), 0u);
    const Bytes wps = BeaconWps(Go);
    EXPECT_EQ(Tail(wps.size() + 20), Concat({wps, P2pElement()}));
    // The template holds no TIM. The WPS element stands at TimPos until an update writes the TIM
    // there and puts the elements behind it.
    EXPECT_EQ(Go->Go.TimPos + wps.size() + 20, A->Go.BeaconLength) << "the elements follow the TIM position";

    Bytes host = {0xDD, 0x05, 0x00, 0x50, 0xF2, 0x04, 0x99};
    PORT_VAR_BUFFER* b = &Go->Ie[WDI_PORT_IE_BEACON];
    b->Buffer = host.data();
    b->Length = (ULONG)host.size();
    ASSERT_NE(P2pMakeBssBeacon(Go, 0, &length), 0u);
    EXPECT_EQ(Tail(host.size() + 20), Concat({host, P2pElement()}));
    // 560 host bytes would take the elements past 600: the built element.
    Bytes big(560, 0x11);
    big[0] = 0xDD;
    big[1] = 0xFF;
    b->Buffer = big.data();
    b->Length = (ULONG)big.size();
    ASSERT_NE(P2pMakeBssBeacon(Go, 0, &length), 0u);
    EXPECT_EQ(Tail(wps.size() + 20), Concat({wps, P2pElement()}));
    // The limit counts from the first element of the beacon, so the SSID, rates and others use
    // part of it. The host's 560 bytes and the 20-byte P2P element alone are only 580.
    EXPECT_LE(A->Go.BeaconLength - P2P_BEACON_ELEMENT_OFFSET, P2P_BEACON_FW_ELEMENTS_MAX);
    // The port still points at this function's local vectors, so the buffer is detached before
    // they are destroyed.
    b->Buffer = nullptr;
    b->Length = 0;
}

TEST_F(P2pBeaconTest, UpdateWritesTimThenWpsAndP2p) {
    // Association id n is bit n % 8 of byte n / 8. The TIM leaves out leading zero bytes in pairs
    // and keeps the number of pairs in bits 1 to 7 of the control byte. Id 17 is bit 1 of byte 2,
    // so one pair is skipped and the result is control 0x02, bitmap 0x02. Bit 0 of the bitmap
    // stands for group frames and moves to bit 0 of the control byte. At least one bitmap byte is
    // sent, even if it is zero.
    struct Row {
        const char* what;
        Bytes bitmap;
        Bytes tim;   // control, bitmap
    };
    const Row rows[] = {
        {"group frames only", {0x01, 0, 0, 0, 0, 0, 0, 0}, {0x01, 0x00}},
        {"association ids 1 and 60", {0x02, 0, 0, 0, 0, 0, 0, 0x10}, {0x00, 0x02, 0, 0, 0, 0, 0, 0, 0x10}},
        {"association id 17", {0, 0, 0x02, 0, 0, 0, 0, 0}, {0x02, 0x02}},
        {"association ids 32 and 41", {0, 0, 0, 0, 0x01, 0x02, 0, 0}, {0x04, 0x01, 0x02}},
        {"nothing buffered", {0, 0, 0, 0, 0, 0, 0, 0}, {0x00, 0x00}},
    };
    ULONG length = 0;
    ASSERT_NE(P2pMakeBssBeacon(Go, 0, &length), 0u);
    // Taken once from the template: each update must write its TIM at this same place, whatever
    // length the previous one had.
    const ULONG timPos = Go->Go.TimPos;
    Go->WirelessMode = PHY_11A;   // no ERP element
    Go->Go.DtimCount = 0;
    UCHAR expectCount = 2;        // period 3, count 0: 2, then 1, then 0, then 2 ...
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        memcpy(Go->Go.TimBitmap, r.bitmap.data(), 8);
        (void)GOUpdateBeaconFrame(A, Go);
        const Bytes t = Template();
        // The shortest TIM is six bytes: id, length, count, period, control and one bitmap byte.
        ASSERT_GT(t.size(), timPos + 5);
        // The length byte covers the count and period as well as the control and bitmap bytes, so
        // a TIM with a single bitmap byte has length 4.
        const Bytes tim = Concat({{0x05, (uint8_t)(2 + r.tim.size()), expectCount, 0x03}, r.tim});
        EXPECT_EQ(Bytes(t.begin() + timPos, t.begin() + timPos + (long)tim.size()), tim);
        EXPECT_EQ(Tail(BeaconWps(Go).size() + 20), Concat({BeaconWps(Go), P2pElement()}));
        // The TIM's length varies from row to row, so the elements after it have to move each
        // time. The exact total shows that no bytes of a longer earlier TIM remain.
        EXPECT_EQ(t.size(), timPos + tim.size() + BeaconWps(Go).size() + 20);
        // The count goes down by one with each update and starts again at period - 1, so the five
        // rows expect 2, 1, 0, 2, 1.
        expectCount = (UCHAR)(expectCount == 0 ? 2 : expectCount - 1);
    }
}

}  // namespace
}  // namespace kqtest
