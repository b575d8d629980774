// The P2P element writers: every attribute the driver writes, the channel
// list entries, Group Info, the notice-of-absence element and the element
// of each frame kind, against literal bytes of the published layouts; and
// the cut of a long attribute set into several elements.
#include "p2p/p2p_ie_fixture.h"

namespace kqtest {
namespace {

const Bytes kDevAddr = {0x02, 0x11, 0x22, 0x33, 0x44, 0x51};   // the device port's
const Bytes kPeer = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
// The four bytes after an element's 0xDD and length. The length byte counts them, which is why
// expected lengths below start at 4, while the two header bytes stay uncounted.
const Bytes kOui = {0x50, 0x6F, 0x9A, 0x09};

class P2pAttributeTest : public P2pIeFixture {
protected:
    // Runs the attribute writer on a buffer eight bytes longer than the room it is told of, and
    // returns just the bytes it reports as written. An empty source goes in as a null pointer, and
    // a writer that returns 0 gives an empty result.
    Bytes Attr(PPORT_BLOCK p, UCHAR id, const Bytes& source, ULONG room = 255) {
        std::vector<UCHAR> out(room + 8, 0xEE);
        ULONG n = P2pBuildAttribute(A, p, id, source.empty() ? nullptr : source.data(), out.data(), room);
        // The tail was filled with 0xEE, so a changed byte here shows a write beyond the room,
        // even when the returned length looks right.
        for (size_t i = room; i < out.size(); i++) EXPECT_EQ(out[i], 0xEE) << "attribute " << (int)id << " past room";
        return Bytes(out.begin(), out.begin() + n);
    }
};

// Each row compares the whole attribute: id, two length bytes with the low one first, then the
// body. A row with an empty expectation means the writer must return 0 for that id.
TEST_F(P2pAttributeTest, EveryAttributeWrittenAsItsLayout) {
    PPORT_BLOCK sta = P(0);
    // One secondary type makes the device port's Device Info body 6 + 2 + 8 + 1 + 8 + 4 + 6 = 35
    // bytes; the station has none, so its body is 27.
    AddSecondary(Device, DeviceType(0x01, 0x01));
    Device->P2p.GroupSsidLength = 9;
    memcpy(Device->P2p.GroupSsid, "DIRECT-xy", 9);
    // Differs on purpose from the type given to Identity below, so the station's row shows which
    // of the two fields the writer reads.
    memcpy(sta->P2p.WpsPrimaryDeviceType, DeviceType(0x07, 0x01).data(), 8);
    Identity(sta, "kq-sta", 0x0008, DeviceType(0x0A, 0x05));
    const Bytes gl = {'G', 'L', 0x04};
    struct Row {
        const char* name;
        PPORT_BLOCK port;
        UCHAR id;
        Bytes source;
        Bytes expected;
    };
    // The channel list source is a zero byte, a count and the channels: {0, 3, 1, 6, 11} becomes
    // three country bytes, class 81, count 3 and three channels, 8 bytes in all. Group ID is the
    // address and the nine SSID bytes, 15.
    const Row rows[] = {
        {"status", Device, 0, {0x05}, {0x00, 0x01, 0x00, 0x05}},
        {"capability", Device, 2, {0x25, 0x0A}, {0x02, 0x02, 0x00, 0x25, 0x0A}},
        {"device id", Device, 3, kPeer, Concat({{0x03, 0x06, 0x00}, kPeer})},
        {"group owner intent", Device, 4, {0x0F}, {0x04, 0x01, 0x00, 0x0F}},
        {"configuration timeout", Device, 5, {0x0A, 0x14}, {0x05, 0x02, 0x00, 0x0A, 0x14}},
        {"listen channel", Device, 6, {6}, Concat({{0x06, 0x05, 0x00}, gl, {81, 6}})},
        {"group bssid", Device, 7, kPeer, Concat({{0x07, 0x06, 0x00}, kPeer})},
        {"extended listen timing", Device, 8, {}, {0x08, 0x04, 0x00, 0xE8, 0x03, 0xA0, 0x0F}},
        {"intended interface address", Device, 9, kPeer, Concat({{0x09, 0x06, 0x00}, kPeer})},
        {"channel list", Device, 11, {0, 3, 1, 6, 11}, Concat({{0x0B, 0x08, 0x00}, gl, {81, 3, 1, 6, 11}})},
        {"device info of the device port", Device, 13, kDevAddr,
         Concat({{0x0D, 35, 0x00}, kDevAddr, {0x01, 0x88}, DeviceType(0x0A, 0x05), {1}, DeviceType(0x01, 0x01),
                 {0x10, 0x11, 0x00, 0x06}, Text("kq-dev")})},
        {"device info of a station port: WPS type, no secondary types", sta, 13, kDevAddr,
         Concat({{0x0D, 27, 0x00}, kDevAddr, {0x00, 0x08}, DeviceType(0x07, 0x01), {0}, {0x10, 0x11, 0x00, 0x06},
                 Text("kq-sta")})},
        {"group id", Device, 15, kPeer, Concat({{0x0F, 15, 0x00}, kPeer, Text("DIRECT-xy")})},
        {"p2p interface", Device, 16, kPeer, Concat({{0x10, 13, 0x00}, kPeer, {1}, kPeer})},
        {"operating channel of a Wi-Fi Direct port: the five bytes", Device, 17, {'X', 'X', 0x04, 115, 36},
         {0x11, 0x05, 0x00, 'X', 'X', 0x04, 115, 36}},
        {"operating channel of a station port: from the channel", sta, 17, {36},
         Concat({{0x11, 0x05, 0x00}, gl, {115, 36}})},
        {"invitation flags", Device, 18, {0x01}, {0x12, 0x01, 0x00, 0x01}},
        {"minor reason: not written", Device, 1, {0x01}, {}},
        {"manageability: not written", Device, 10, {0x01}, {}},
        {"notice of absence: not written here", Device, 12, {0x01}, {}},
        {"group info: its own writer", Device, 14, {0x01}, {}},
        {"id 19 and up: not written", Device, 19, {0x01}, {}},
    };
    for (const Row& r : rows) EXPECT_EQ(Attr(r.port, r.id, r.source), r.expected) << r.name;
}

TEST_F(P2pAttributeTest, StationDeviceInfoTakesTheGroupOwnersTypeWhileItsDevicePortRunsAGroup) {
    PPORT_BLOCK sta = P(0);
    // Links the station to the device port, whose SubMode then decides which of the station's two
    // types is written.
    sta->P2p.DevicePortNumber = 1;
    memcpy(sta->P2p.WpsPrimaryDeviceType, DeviceType(0x07, 0x01).data(), 8);
    memcpy(sta->P2p.GoWpsPrimaryDeviceType, DeviceType(0x06, 0x02).data(), 8);
    Bytes normal = Attr(sta, 13, kDevAddr);
    // The slice below needs 19 bytes, so a shorter result must end the test here.
    ASSERT_GE(normal.size(), 19u);
    // The primary type starts at 11: 3 header bytes, 6 of address and 2 of config methods.
    EXPECT_EQ(Bytes(normal.begin() + 11, normal.begin() + 19), DeviceType(0x07, 0x01));
    // Nothing else changes between the two builds, so the different type can come only from the
    // device port's mode.
    Device->SubMode = PORT_SUBTYPE_P2P_GO;
    Bytes go = Attr(sta, 13, kDevAddr);
    ASSERT_GE(go.size(), 19u);
    EXPECT_EQ(Bytes(go.begin() + 11, go.begin() + 19), DeviceType(0x06, 0x02));
}

TEST_F(P2pAttributeTest, AnAttributeThatDoesNotFitIsNotWritten) {
    // Device Info is 3 + 21 + 6 = 30 bytes here.
    EXPECT_EQ(Attr(Device, 13, kDevAddr, 29), Bytes{});
    // Exactly enough room must succeed; together with the 29-byte case this catches a limit that
    // is off by one in either direction.
    EXPECT_EQ(Attr(Device, 13, kDevAddr, 30).size(), 30u);
    // Device ID takes 3 + 6 = 9 bytes, one more than the room.
    EXPECT_EQ(Attr(Device, 3, kPeer, 8), Bytes{});
    EXPECT_EQ(Attr(Device, 11, {0, 3, 1, 6, 11}, 10), Bytes{});
    // Three header bytes and a body of 8: the list fits in 11 bytes, and in 10 nothing is written,
    // not even a shortened list.
    EXPECT_EQ(Attr(Device, 11, {0, 3, 1, 6, 11}, 11).size(), 11u);
    // A name set longer than the field is cut at 32 bytes, a secondary
    // count past the list at its 16 types.
    Device->P2p.DeviceNameLength = 40;
    // The 24 bytes are the header and the fixed part of Device Info: 3 + 6 + 2 + 8 + 1 + 4.
    EXPECT_EQ(Attr(Device, 13, kDevAddr).size(), 24u + 32u);
    Device->P2p.SecondaryTypeCount = 40;
    Bytes info = Attr(Device, 13, kDevAddr);
    // 16 types of 8 bytes are 128, so the body is 181 bytes and still fits one length byte.
    ASSERT_EQ(info.size(), 24u + 128u + 32u);
    // The count byte follows address, config methods and primary type (6 + 2 + 8 = 16). It must be
    // the reduced count, or a reader would take name bytes for device types.
    EXPECT_EQ(info[3 + 16], 16);
}

TEST_F(P2pAttributeTest, ListenChannelOperatingClasses) {
    // Pairs of channel and expected operating class, picked around the places where the class
    // changes, such as 13 to 14 and 48 to 52.
    const std::pair<UCHAR, UCHAR> rows[] = {{1, 81},   {12, 81},  {13, 81},  {14, 82},  {36, 115},
                                            {48, 115}, {52, 118}, {64, 118}, {100, 121}, {140, 121},
                                            {144, 124}, {149, 124}, {161, 124}, {165, 125}, {169, 125}, {173, 124}};
    for (auto [channel, cls] : rows) {
        Bytes a = Attr(Device, 6, {channel});
        ASSERT_EQ(a.size(), 8u);
        // After 3 header bytes and 3 country bytes, the class is at 6 and the channel at 7.
        EXPECT_EQ(a[6], cls) << "channel " << (int)channel;
        EXPECT_EQ(a[7], channel);
    }
}

TEST_F(P2pAttributeTest, ChannelListEntriesByClass) {
    const Bytes gl = {'G', 'L', 0x04};
    // A device port lists its own channels.
    EXPECT_EQ(Attr(Device, 11, {0, 6, 1, 6, 11, 36, 40, 149}),
              Concat({{0x0B, 15, 0x00}, gl, {81, 3, 1, 6, 11}, {115, 2, 36, 40}, {124, 1, 149}}));
    // A count of zero still gives an attribute, with one entry of class 0 and no channels, so the
    // body is 3 + 2 = 5.
    EXPECT_EQ(Attr(Device, 11, {0, 0}), Concat({{0x0B, 5, 0x00}, gl, {0, 0}}));
    // Other ports list the adapter's channels; a class met again opens a new entry.
    for (UCHAR ch : {1, 12, 13, 14, 36, 6}) {
        // The order matters: channel 6 comes last, after 36, so it cannot join the first class 81
        // entry.
        A->RegDomain.ChannelList.Entries[A->RegDomain.ChannelList.Count++].Channel = ch;
    }
    // The null source shows that the channels come from the adapter. The body is 3 + 5 + 3 + 3 + 3
    // = 17.
    EXPECT_EQ(Attr(P(0), 11, {}),
              Concat({{0x0B, 17, 0x00}, gl, {81, 3, 1, 12, 13}, {82, 1, 14}, {115, 1, 36}, {81, 1, 6}}));
}

class P2pGroupInfoTest : public P2pIeFixture {};

TEST_F(P2pGroupInfoTest, TwoClientDescriptors) {
    PPORT_BLOCK go = GroupOwner(2);
    // The discoverable flag adds 0x02 to the device capability, so 0x25 is expected as 0x27 in the
    // descriptor.
    AddClient(go, 1, "client-one", 3, 0x25, P2P_CLIENT_FLAG_DISCOVERABLE);
    PMAC_TABLE_ENTRY legacy = AddClient(go, 2, "legacy", 0);
    // Clients 2 and 3 are each left out for a different reason: one is valid but not a P2P client,
    // the other's table entry is no longer valid.
    legacy->P2pClient.IsP2pClient = 0;
    PMAC_TABLE_ENTRY gone = AddClient(go, 3, "gone", 0);
    gone->Valid = 0;
    AddClient(go, 4, "phone-b", 0);
    UCHAR out[512] = {};
    ULONG n = P2pBuildGroupInfoAttribute(A, go, out, sizeof out);
    // The leading length does not count itself: 6 + 6 + 1 + 2 + 8 + 1 + 24 + 4 + 10 = 62.
    Bytes one = Concat({{62, 0x02, 0xD1, 0, 0, 0, 1, 0x02, 0xC1, 0, 0, 0, 1, 0x27, 0x00, 0x80},
                        DeviceType(0x0A, 0x05),
                        {3},
                        DeviceType(0x01, 1),
                        DeviceType(0x01, 2),
                        DeviceType(0x01, 3),
                        {0x10, 0x11, 0x00, 10},
                        Text("client-one")});
    Bytes two = Concat({{35, 0x02, 0xD1, 0, 0, 0, 4, 0x02, 0xC1, 0, 0, 0, 4, 0x20, 0x00, 0x80},
                        DeviceType(0x0A, 0x05),
                        {0},
                        {0x10, 0x11, 0x00, 7},
                        Text("phone-b")});
    // The two descriptors take 63 and 36 bytes with their length bytes, 99 together, and keep the
    // order of the table.
    EXPECT_EQ(Bytes(out, out + n), Concat({{0x0E, 99, 0x00}, one, two}));
}

TEST_F(P2pGroupInfoTest, ClientsThatDoNotFitAreLeftOut) {
    PPORT_BLOCK go = GroupOwner(2);
    UCHAR out[1024] = {};
    // Two bytes cannot hold the three-byte header, so nothing is written; with room but no
    // clients, the header alone goes out with length 0.
    EXPECT_EQ(P2pBuildGroupInfoAttribute(A, go, out, 2), 0u);
    EXPECT_EQ(P2pBuildGroupInfoAttribute(A, go, out, sizeof out), 3u);
    EXPECT_EQ(Bytes(out, out + 3), (Bytes{0x0E, 0x00, 0x00}));
    // A 36-byte client after two of 93 (the most a descriptor takes: four
    // secondary types, a 32-byte name): one element holds 248 descriptor
    // bytes, so the third full one is left out and the small one still fits.
    for (uint8_t i = 1; i <= 3; i++) AddClient(go, i, "client-name-of-thirty-two-bytes!", 6);
    AddClient(go, 4, "phone-b", 0);
    ULONG n = P2pBuildGroupInfoAttribute(A, go, out, sizeof out);
    // A third full client would bring the descriptors to 279 bytes, past 248. The writer skips it
    // and goes on, which lets the fourth in: 93 + 93 + 36 = 222.
    ASSERT_EQ(n, 3u + 93u + 93u + 36u);
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{0x0E, 222, 0x00, 92}));
    EXPECT_EQ(out[3 + 93], 92);
    // Offset 6 in a descriptor is the last byte of the device address, which holds the client's
    // number and so tells who was written.
    EXPECT_EQ(out[3 + 93 + 6], 2) << "the second client";
    EXPECT_EQ(out[3 + 186], 35);
    EXPECT_EQ(out[3 + 186 + 6], 4) << "the small fourth client";
    // With less room only the small one goes in.
    EXPECT_EQ(P2pBuildGroupInfoAttribute(A, go, out, 3 + 92), 3u + 36u);
}

TEST_F(P2pIeFixture, NoticeOfAbsenceElement) {
    P2P_NOA_STATE& noa = Device->P2p.Noa;
    UCHAR out[32] = {};
    // With neither an index nor a window set, there is nothing to announce.
    EXPECT_EQ(P2pBuildNoAIE(A, Device, out, sizeof out), 0u);
    noa.Index = 3;
    noa.CtWindowOppPs = 0x8A;
    // 2 header bytes, 4 of kOui, 3 of attribute header, then index and window byte: 11, of which
    // the length counts 9.
    EXPECT_EQ(P2pBuildNoAIE(A, Device, out, sizeof out), 11u);
    EXPECT_EQ(Bytes(out, out + 11), (Bytes{0xDD, 9, 0x50, 0x6F, 0x9A, 0x09, 0x0C, 0x02, 0x00, 3, 0x8A}));
    // A schedule and opportunistic power save: the long form, CTWindow byte 0.
    noa.DescriptorCount = 1;
    noa.CountType = 255;
    noa.Duration = 0x1000;
    noa.Interval = 0x19000;
    noa.StartTime = 0x12345678;
    EXPECT_EQ(P2pBuildNoAIE(A, Device, out, sizeof out), 24u);
    // The descriptor adds 13 bytes: the count, then duration, interval and start time with the low
    // byte first, so 0x19000 is written 00 90 01 00. The stored window 0x8A is not sent.
    EXPECT_EQ(Bytes(out, out + 24), (Bytes{0xDD, 22, 0x50, 0x6F, 0x9A, 0x09, 0x0C, 15, 0x00, 3, 0x00, 255, 0x00,
                                           0x10, 0x00, 0x00, 0x00, 0x90, 0x01, 0x00, 0x78, 0x56, 0x34, 0x12}));
    // One byte short of 24 gives nothing, not the short form.
    EXPECT_EQ(P2pBuildNoAIE(A, Device, out, 23), 0u);
}

class P2pMakeIeTest : public P2pIeFixture {};

TEST_F(P2pMakeIeTest, ProbeRequestOfTheDevicePort) {
    const Bytes cap = {0x02, 0x02, 0x00, 0x25, 0x00};   // group capability 0 in a probe request
    const Bytes listen = {0x06, 0x05, 0x00, 'G', 'L', 0x04, 81, 6};
    EXPECT_EQ(Element(Device, 1, P2P_IE_KIND_PROBE_REQUEST), Concat({{0xDD, 17}, kOui, cap, listen}));
    // A discover request that names a device: its address as Device ID.
    Device->P2p.DeviceFilterPresent = 1;
    // The address goes between capability and listen channel and adds 3 + 6 = 9 bytes, taking the
    // length from 17 to 26.
    Device->P2p.DeviceFilterCount = 1;
    memcpy(Device->P2p.DeviceFilter[0], kPeer.data(), 6);
    EXPECT_EQ(Element(Device, 1, P2P_IE_KIND_PROBE_REQUEST),
              Concat({{0xDD, 26}, kOui, cap, {0x03, 0x06, 0x00}, kPeer, listen}));
    // An empty filter names nobody.
    Device->P2p.DeviceFilterCount = 0;
    // DeviceFilterPresent is still set here, so the count alone must be enough to leave Device ID
    // out.
    EXPECT_EQ(Element(Device, 1, P2P_IE_KIND_PROBE_REQUEST), Concat({{0xDD, 17}, kOui, cap, listen}));
}

TEST_F(P2pMakeIeTest, ProbeResponseOfTheDevicePortAndOfAGroupOwner) {
    const Bytes info = Concat({{0x0D, 27, 0x00}, kDevAddr, {0x01, 0x88}, DeviceType(0x0A, 0x05), {0},
                               {0x10, 0x11, 0x00, 0x06}, Text("kq-dev")});
    EXPECT_EQ(Element(Device, 1, P2P_IE_KIND_PROBE_RESPONSE),
              Concat({{0xDD, 4 + 5 + 30}, kOui, {0x02, 0x02, 0x00, 0x25, 0x0A}, info}));

    // A group owner answers with its own device id and its clients, then the
    // absence element when it announces one.
    PPORT_BLOCK go = GroupOwner(2);
    AddClient(go, 4, "phone-b", 0);
    const Bytes groupInfo = Concat({{0x0E, 36, 0x00, 35, 0x02, 0xD1, 0, 0, 0, 4, 0x02, 0xC1, 0, 0, 0, 4, 0x20, 0x00,
                                     0x80},
                                    DeviceType(0x0A, 0x05),
                                    {0, 0x10, 0x11, 0x00, 7},
                                    Text("phone-b")});
    // The Device ID holds the device port's address, not one of the group's own, and the group
    // capability is 0x0B where the device port sent 0x0A.
    const Bytes body = Concat({{0x02, 0x02, 0x00, 0x25, 0x0B}, {0x03, 0x06, 0x00}, kDevAddr, info, groupInfo});
    EXPECT_EQ(Element(go, 3, P2P_IE_KIND_PROBE_RESPONSE), Concat({{0xDD, (uint8_t)(4 + body.size())}, kOui, body}));
    // This absence state is not enough by itself: the next check expects the same bytes as before.
    go->P2p.Noa.CtWindowOppPs = 0x80;
    go->P2p.Noa.Index = 7;
    EXPECT_EQ(Element(go, 3, P2P_IE_KIND_PROBE_RESPONSE),
              Concat({{0xDD, (uint8_t)(4 + body.size())}, kOui, body}))
        << "absence only with the context's flag 0x08 or a running P2P group state";
    // The flag sits in the adapter's P2P context, not in the port.
    A->P2p->Flags |= P2P_GROUP_FLAG_BIT3;
    // Absence comes as a second element with its own header, so the first one's length byte stays
    // the same.
    EXPECT_EQ(Element(go, 3, P2P_IE_KIND_PROBE_RESPONSE),
              Concat({{0xDD, (uint8_t)(4 + body.size())}, kOui, body,
                      {0xDD, 9, 0x50, 0x6F, 0x9A, 0x09, 0x0C, 0x02, 0x00, 7, 0x80}}));
}

TEST_F(P2pMakeIeTest, AssociationElements) {
    PPORT_BLOCK sta = P(0);
    sta->P2p.OwnDeviceCapability = 0x01;
    sta->P2p.OwnGroupCapability = 0x08;
    sta->P2p.DevicePortNumber = 1;
    // A station joining a managed network: capability as stored, interface
    // address of its linked device port.
    EXPECT_EQ(Element(sta, 0, P2P_IE_KIND_ASSOC_REQUEST),
              Concat({{0xDD, 4 + 5 + 16}, kOui, {0x02, 0x02, 0x00, 0x01, 0x08}, {0x10, 13, 0x00}, kDevAddr, {1},
                      kDevAddr}));
    // A client: group capability 0, its device info.
    PPORT_BLOCK client = AddPort(3, PORT_TYPE_P2P_CLIENT, PORT_SUBTYPE_P2P_CLIENT);
    Identity(client, "kq-dev", 0x0188, DeviceType(0x0A, 0x05));
    client->P2p.DeviceCapability = 0x25;
    // Set to a nonzero value so that the 0 expected in the association request proves the stored
    // capability is not copied for a client.
    client->P2p.GroupCapability = 0x0A;
    Bytes e = Element(client, 1, P2P_IE_KIND_ASSOC_REQUEST);
    ASSERT_EQ(e.size(), 6u + 5u + 30u);
    // Skips the six bytes of element header and kOui to reach the capability and the Device Info
    // header.
    EXPECT_EQ(Bytes(e.begin() + 6, e.begin() + 14), (Bytes{0x02, 0x02, 0x00, 0x25, 0x00, 0x0D, 27, 0x00}));
    // An association response carries Extended Listen Timing only from a
    // station or soft-AP port with the timing set and the control bit.
    PPORT_BLOCK ap = AddPort(2, PORT_TYPE_SOFT_AP, PORT_SUBTYPE_SOFT_AP);
    // With no attribute to carry, the element is still written, with kOui alone and length 4.
    EXPECT_EQ(Element(ap, 3, P2P_IE_KIND_ASSOC_RESPONSE), Concat({{0xDD, 4}, kOui}));
    ap->P2p.ExtListenPeriod = 1000;
    ap->P2p.ExtListenInterval = 4000;
    ap->Cfg.WifiDirectControl = P2P_CONTROL_EXT_LISTEN_TIMING;
    // 1000 is 0x03E8 and 4000 is 0x0FA0, each sent low byte first; the attribute's 7 bytes bring
    // the length to 11.
    EXPECT_EQ(Element(ap, 3, P2P_IE_KIND_ASSOC_RESPONSE),
              Concat({{0xDD, 11}, kOui, {0x08, 0x04, 0x00, 0xE8, 0x03, 0xA0, 0x0F}}));
}

TEST_F(P2pMakeIeTest, ClientDiscoverabilityAndTimingOfAStationProbe) {
    PPORT_BLOCK sta = P(0);
    sta->P2p.OwnDeviceCapability = 0x01;
    sta->P2p.ListenChannel = 11;
    // The discoverability bit turns the stored device capability 0x01 into 0x03, and the timing
    // bit adds the last attribute.
    sta->Cfg.WifiDirectControl = P2P_CONTROL_CLIENT_DISCOVERABILITY | P2P_CONTROL_EXT_LISTEN_TIMING;
    EXPECT_EQ(Element(sta, 1, P2P_IE_KIND_PROBE_REQUEST),
              Concat({{0xDD, 4 + 5 + 8 + 7}, kOui, {0x02, 0x02, 0x00, 0x03, 0x00},
                      {0x06, 0x05, 0x00, 'G', 'L', 0x04, 81, 11}, {0x08, 0x04, 0x00, 0xE8, 0x03, 0xA0, 0x0F}}));
}

TEST_F(P2pMakeIeTest, NoPortOrNoRoomGivesNothing) {
    UCHAR out[64];
    // A nonzero start value shows that the call itself sets the length to 0 when there is no port.
    ULONG n = 99;
    P2pMakeP2pIE(A, nullptr, 1, P2P_IE_KIND_PROBE_REQUEST, out, &n, sizeof out);
    EXPECT_EQ(n, 0u);
    // The whole element is 2 + 4 + 5 + 30 = 41 bytes; with 38 the result is empty, not an element
    // without its Device Info.
    EXPECT_EQ(Element(Device, 1, P2P_IE_KIND_PROBE_RESPONSE, 38), Bytes{});
    EXPECT_EQ(Element(Device, 1, P2P_IE_KIND_PROBE_RESPONSE, 41).size(), 41u);
}

// Collects the P2P elements of a run and checks each one's header.
std::vector<Bytes> SplitElements(const Bytes& run) {
    std::vector<Bytes> bodies;
    size_t at = 0;
    while (at + 2 <= run.size()) {
        size_t len = run[at + 1];
        EXPECT_LE(at + 2 + len, run.size());
        EXPECT_EQ(run[at], 0xDD);
        EXPECT_EQ(Bytes(run.begin() + (long)at + 2, run.begin() + (long)at + 6), kOui);
        // Keeps only the attributes, so sizes checked by callers leave out the six bytes of header
        // and kOui.
        bodies.emplace_back(run.begin() + (long)at + 6, run.begin() + (long)(at + 2 + len));
        at += 2 + len;
    }
    // Fails when a stray byte is left after the last whole element.
    EXPECT_EQ(at, run.size());
    return bodies;
}

TEST_F(P2pMakeIeTest, ALongAttributeSetSpreadsOverSeveralElements) {
    // Device Info with 16 secondary types and a 32-byte name (184 bytes) and
    // the Group Info of two full clients (189 bytes) and a small one.
    PPORT_BLOCK go = GroupOwner(2);
    Identity(go, "kq-device-with-a-name-of-32-byte", 0x0188, DeviceType(0x0A, 0x05));
    for (uint8_t i = 0; i < 16; i++) AddSecondary(go, DeviceType(0x01, i));
    // Each of these takes 93 bytes, so only two of the eight fit one Group Info, and client 9
    // still finds room after them.
    for (uint8_t i = 1; i <= 8; i++) AddClient(go, i, "client-name-of-thirty-two-bytes!", 4);
    AddClient(go, 9, "phone-b", 0);
    Bytes run = Element(go, 3, P2P_IE_KIND_PROBE_RESPONSE);
    std::vector<Bytes> bodies = SplitElements(run);
    // The first three attributes take 198 bytes; the 225 of Group Info would exceed what one
    // length byte can count, so it moves whole to a second element.
    ASSERT_EQ(bodies.size(), 2u);
    // The first holds capability, device id and device info whole; Group
    // Info the second.
    ASSERT_EQ(bodies[0].size(), 5u + 9u + 184u);
    EXPECT_EQ(Bytes(bodies[0].begin(), bodies[0].begin() + 5), (Bytes{0x02, 0x02, 0x00, 0x25, 0x0B}));
    EXPECT_EQ(Bytes(bodies[0].begin() + 14, bodies[0].begin() + 17), (Bytes{0x0D, 181, 0x00}));
    ASSERT_EQ(bodies[1].size(), 3u + 93u + 93u + 36u);
    UCHAR info[1024];
    ULONG infoLength = P2pBuildGroupInfoAttribute(A, go, info, sizeof info);
    // The split must not alter the attribute: the body equals what the Group Info writer gives by
    // itself.
    EXPECT_EQ(bodies[1], Bytes(info, info + infoLength));
    // Every element reads on its own: the device info of the first.
    UCHAR name[32] = {}, nameLength = 0, count = 0;
    P2P_IE_PARSE_OUTPUTS o = {};
    o.DeviceName = name;
    o.DeviceNameLength = &nameLength;
    o.SecondaryTypeCount = &count;
    P2pParseIeAttributes(run.data(), (ULONG)run.size(), 0, &o);
    EXPECT_EQ(nameLength, 32);
    // The parser reports 4 types although 16 were sent, yet it must step over all 16 to find the
    // name behind them.
    EXPECT_EQ(count, 4);
    EXPECT_EQ(Bytes(name, name + 32), Text("kq-device-with-a-name-of-32-byte"));
    // Too little room for the second element's header: nothing.
    EXPECT_EQ(Element(go, 3, P2P_IE_KIND_PROBE_RESPONSE, (ULONG)run.size() - 1), Bytes{});
    // The same call with exactly the needed room returns the full run, so the refusal above comes
    // from the one missing byte.
    EXPECT_EQ(Element(go, 3, P2P_IE_KIND_PROBE_RESPONSE, (ULONG)run.size()), run);
}

}  // namespace
}  // namespace kqtest
