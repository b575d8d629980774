// The P2P public action frames byte for byte against their layouts, the
// reader of received frames against cut and overlong frames, and the
// answers the driver-run Wi-Fi Direct gives to received requests.
#include "Common/p2p/P2pAnswerStatus.h"
#include "Common/p2p/P2pPublicAction.h"
#include "air/tshark.h"
#include "p2p/p2p_frame_fixture.h"

namespace kqtest {
namespace {

// Attributes as the layouts give them, for the device port of the fixture.
const Bytes kConfigTimeout = {0x05, 0x02, 0x00, 0x0A, 0x14};
// Attribute lengths are little-endian and count only the bytes after the three-byte head. Here
// 0x05 covers the three country bytes, one operating class and one channel.
const Bytes kListen6 = {0x06, 0x05, 0x00, 'G', 'L', 0x04, 0x51, 0x06};
const Bytes kOperating11 = {0x11, 0x05, 0x00, 'G', 'L', 0x04, 0x51, 0x0B};
const Bytes kOperating6 = {0x11, 0x05, 0x00, 'G', 'L', 0x04, 0x51, 0x06};
// Length 8 is three country bytes, the class 0x51, a count of 3 and the channels 1, 6 and 11. A
// change to the fixture's channels moves the count, this length and the length byte of each
// element that carries the list.
const Bytes kChannels = {0x0B, 0x08, 0x00, 'G', 'L', 0x04, 0x51, 0x03, 0x01, 0x06, 0x0B};
const Bytes kIntended = Concat({{0x09, 0x06, 0x00}, kDevice});
// Length 0x1B is 27: a six-byte address, the 15 bytes below and six bytes of name. The name has a
// WPS head of its own (0x1011, length 0x0006) whose fields are big-endian, unlike the attribute's
// own length.
const Bytes kDeviceInfo = Concat({{0x0D, 0x1B, 0x00},
                                  kDevice,
                                  {0x01, 0x88, 0x00, 0x0A, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x05, 0x00, 0x10, 0x11, 0x00,
                                   0x06},
                                  Text("kq-dev")});
// Length 15 is the device address plus the nine SSID bytes that SetUp puts into the port.
const Bytes kGroupId = Concat({{0x0F, 0x0F, 0x00}, kDevice, Text("DIRECT-kq")});

// These eight bytes follow the 24-byte management header, so subtype and token sit at offsets 30
// and 31 and the elements start at 32.
Bytes PublicAction(uint8_t subtype, uint8_t token) { return {0x04, 0x09, 0x50, 0x6F, 0x9A, 0x09, subtype, token}; }
// The length byte counts the four OUI and type bytes as well as the attributes. The negotiation
// request has 80 bytes of attributes, so its element says 0x54, which is 84. Tests pass the length
// by hand, so a wrong length written by a builder cannot cancel out.
Bytes P2pElement(uint8_t length) { return {0xDD, length, 0x50, 0x6F, 0x9A, 0x09}; }
// A 17-byte element: its length 0x0F covers the four OUI bytes, the five-byte version attribute
// and one six-byte attribute whose id is hi and lo. Id and value are big-endian, so Wps(0x10,
// 0x12, 4) ends in 00 04.
Bytes Wps(uint8_t hi, uint8_t lo, uint16_t value) {
    return {0xDD, 0x0F, 0x00, 0x50, 0xF2, 0x04, 0x10, 0x4A, 0x00, 0x01, 0x10,
            hi,   lo,   0x00, 0x02, (uint8_t)(value >> 8), (uint8_t)value};
}

// The intent byte of a frame's Group Owner Intent attribute.
int IntentOf(const Bytes& f) {
    // The walk starts at 38, behind 24 header bytes, eight action bytes and the six-byte element
    // head, so it suits only frames whose P2P element comes first. It steps by the low length byte
    // alone, which is enough while each attribute stays below 256 bytes.
    for (size_t p = 38; p + 3 < f.size();) {
        if (f[p] == 0x04 && f[p + 1] == 1) return f[p + 3];
        p += 3 + f[p + 1];
    }
    // No valid intent byte can be -1, so a missing attribute fails the comparison in the caller.
    return -1;
}

// Adds a group SSID to the frame fixture. The tests hand a builder to Make and compare the bytes
// it returns; an empty result means that the builder wrote no frame.
class P2pPublicActionTest : public P2pFrameFixture {
protected:
    void SetUp() override {
        // The base set-up has to run first, because the lines after it write into the Device that
        // the fixture provides.
        P2pFrameFixture::SetUp();
        memcpy(Device->P2p.GroupSsid, "DIRECT-kq", 9);
        Device->P2p.GroupSsidLength = 9;
    }
};

// Compares the whole frame, so the order of the attributes is fixed along with their values.
// Intent byte 0x1E is intent 15 shifted left by one with tie-breaker 0, and the WPS element
// follows the P2P element.
TEST_F(P2pPublicActionTest, GoNegotiationRequestByteForByte) {
    UCHAR peer = AddPeer(kPeer);
    Bytes f = Make([&](PUCHAR o, ULONG r) { return P2PMakeGONegoReq(A, Device, peer, kPeer.data(), o, r); });
    Bytes expected = Concat({ActionHeader(kPeer, kDevice, kPeer), PublicAction(0, 1), P2pElement(0x54),
                             {0x02, 0x02, 0x00, 0x25, 0x4A}, {0x04, 0x01, 0x00, 0x1E}, kConfigTimeout, kListen6,
                             kIntended, kChannels, kDeviceInfo, kOperating11, Wps(0x10, 0x12, 4)});
    EXPECT_EQ(f, expected);
    // A config method chosen with the peer names the password id: push button 4.
    Peer(peer).Flags |= 1;
    Peer(peer).ConfigMethods = 0x0080;
    // Only the last two bytes matter here, the value of the password id attribute that closes the
    // frame. The rest was compared above.
    f = Make([&](PUCHAR o, ULONG r) { return P2PMakeGONegoReq(A, Device, peer, kPeer.data(), o, r); });
    EXPECT_EQ(Bytes(f.end() - 2, f.end()), (Bytes{0x00, 0x04}));
    // Not for a peer index past the table, nor into a short buffer.
    EXPECT_EQ(Make([&](PUCHAR o, ULONG r) { return P2PMakeGONegoReq(A, Device, 30, kPeer.data(), o, r); }).size(), 0u);
    // The frame is 135 bytes long and gets room for 134. The builder must refuse the whole frame
    // instead of cutting it, so the result is empty.
    EXPECT_EQ(Make([&](PUCHAR o, ULONG r) { return P2PMakeGONegoReq(A, Device, peer, kPeer.data(), o, r); },
                   (ULONG)expected.size() - 1)
                  .size(),
              0u);
}

// The intent byte is the intent times two plus the tie-breaker bit. Intent 15 must give 0x1E in
// every round, while intent 7 must give 14 or 15 and show both within the 32 rounds. A fair random
// bit would miss one of them about once in two billion runs.
TEST_F(P2pPublicActionTest, GoNegotiationRequestTieBreaker) {
    UCHAR peer = AddPeer(kPeer);
    bool seen[2] = {false, false};
    for (int i = 0; i < 32; i++) {
        Device->P2p.GoIntent = 15;
        EXPECT_EQ(IntentOf(Make([&](PUCHAR o, ULONG r) { return P2PMakeGONegoReq(A, Device, peer, kPeer.data(), o, r); })),
                  0x1E);
        Device->P2p.GoIntent = 7;
        int b = IntentOf(Make([&](PUCHAR o, ULONG r) { return P2PMakeGONegoReq(A, Device, peer, kPeer.data(), o, r); }));
        ASSERT_TRUE(b == 14 || b == 15) << b;
        // The low bit is the tie-breaker, so 14 marks seen[0] and 15 marks seen[1]. The ASSERT
        // above keeps other bytes from being counted.
        seen[b & 1] = true;
    }
    EXPECT_TRUE(seen[0] && seen[1]);
}

// The element is 22 bytes longer than the request's, 0x6A against 0x54: four for the status and 18
// for the Group ID. The token 0x33 is the caller's, echoed from the request. The last header
// address is this device's own here, where the request names the peer.
TEST_F(P2pPublicActionTest, GoNegotiationResponseByteForByte) {
    Device->P2p.P2pState = P2P_ANY_IN_FORMATION_AS_GO;
    Bytes f = Make([&](PUCHAR o, ULONG r) { return P2PMakeGONegoRsp(A, Device, kPeer.data(), 1, 0x33, 0x0E, 0, o, r); });
    EXPECT_EQ(f, Concat({ActionHeader(kPeer, kDevice, kDevice), PublicAction(1, 0x33), P2pElement(0x6A),
                         {0x00, 0x01, 0x00, 0x00}, {0x02, 0x02, 0x00, 0x25, 0x4B}, {0x04, 0x01, 0x00, 0x1E},
                         kConfigTimeout, kOperating11, kListen6, kIntended, kChannels, kDeviceInfo, kGroupId,
                         Wps(0x10, 0x12, 1)}));
    // The frame says 0x4B but the port keeps 0x4A: bit 0 is set for the frame only and must not
    // stay in the port's state.
    EXPECT_EQ(Device->P2p.GroupCapability, 0x4A);
    // A refusal announces no group capability and takes the formation bit off.
    f = Make([&](PUCHAR o, ULONG r) { return P2PMakeGONegoRsp(A, Device, kPeer.data(), 0, 0x34, 0x0E, 1, o, r); });
    // Offset 42 is the start of the attributes, 38, plus the four-byte status, so these five bytes
    // are the Capability attribute. The port goes from 0x4A to 0x0A, losing 0x40.
    EXPECT_EQ(Bytes(f.begin() + 42, f.begin() + 47), (Bytes{0x02, 0x02, 0x00, 0x25, 0x00}));
    EXPECT_EQ(Device->P2p.GroupCapability, 0x0A);
}

// The request column is the raw byte, intent and tie-breaker together. 0x0F is intent 7 with bit
// 1, so an own intent of 7 answers 7 * 2 + 0 = 14. In the last row both sides have 15 and the
// builder still writes 31; refusing that pair is the work of P2pGoNegReqAnswer.
TEST_F(P2pPublicActionTest, GoNegotiationResponseIntent) {
    struct Case {
        UCHAR own, request;
        int answered;
    } cases[] = {
        {7, 0x0F, 14},   // equal intents: the request's tie-breaker inverted
        {7, 0x0E, 15},
        {5, 0x0F, 10},   // different intents: own intent, tie-breaker 0
        {15, 0x1E, 31},
    };
    for (const Case& c : cases) {
        Device->P2p.GoIntent = c.own;
        Bytes f = Make(
            [&](PUCHAR o, ULONG r) { return P2PMakeGONegoRsp(A, Device, kPeer.data(), 1, 1, c.request, 0, o, r); });
        EXPECT_EQ(IntentOf(f), c.answered) << "own " << (int)c.own << " request " << (int)c.request;
    }
}

// The peer's Role decides the contents. As group owner this device names its own channel 11 and
// adds the Group ID, 50 bytes in the element. As client it names the peer's channel 6 and leaves
// the Group ID out, 32 bytes.
TEST_F(P2pPublicActionTest, GoNegotiationConfirmationByRole) {
    UCHAR peer = AddPeer(kPeer, P2PSTATE_WAIT_GO_COMFIRM);
    Device->P2p.P2pState = P2P_ANY_IN_FORMATION_AS_GO;
    Peer(peer).Role = P2P_PEER_ROLE_CLIENT;   // this device becomes group owner
    Bytes f = Make([&](PUCHAR o, ULONG r) { return P2pBuildGONegoConfirm(A, Device, 0x21, peer, kPeer.data(), 0, o, r); });
    EXPECT_EQ(f, Concat({ActionHeader(kPeer, kDevice, kPeer), PublicAction(2, 0x21), P2pElement(0x32),
                         {0x00, 0x01, 0x00, 0x00}, {0x02, 0x02, 0x00, 0x25, 0x4B}, kOperating11, kChannels,
                         kGroupId}));
    // Building the frame also moves the peer on to waiting for the acknowledgement, so the builder
    // is not free of side effects and should not be called merely to look at a frame.
    EXPECT_EQ(Peer(peer).State, (ULONG)P2PSTATE_WAIT_GO_COMFIRM_ACK);
    // The peer becomes group owner: its channel, no Group ID.
    Device->P2p.P2pState = P2P_ANY_IN_FORMATION_AS_CLIENT;
    Peer(peer).Role = P2P_PEER_ROLE_GO;
    Peer(peer).Channel = 6;
    f = Make([&](PUCHAR o, ULONG r) { return P2pBuildGONegoConfirm(A, Device, 0x22, peer, kPeer.data(), 0, o, r); });
    EXPECT_EQ(f, Concat({ActionHeader(kPeer, kDevice, kPeer), PublicAction(2, 0x22), P2pElement(0x20),
                         {0x00, 0x01, 0x00, 0x00}, {0x02, 0x02, 0x00, 0x25, 0x00}, kOperating6, kChannels}));
    // The 38-byte start alone.
    f = Make([&](PUCHAR o, ULONG r) { return P2PMakeGONegoConfirmHeader(A, Device, kPeer.data(), 0x23, o, r); });
    ASSERT_EQ(f.size(), 38u);
    // Offset 33 holds 0xEE, where the complete confirmations above carry their element lengths
    // 0x32 and 0x20. A caller that takes the header alone has no usable element length yet.
    EXPECT_EQ(Bytes(f.begin() + 24, f.end()),
              (Bytes{0x04, 0x09, 0x50, 0x6F, 0x9A, 0x09, 0x02, 0x23, 0xDD, 0xEE, 0x50, 0x6F, 0x9A, 0x09}));
}

// The third argument is the token and the fourth the invitation flags. Flags 1 drop the operating
// channel (eight bytes) and the BSSID (nine), which takes the element from 0x59 to 0x48. The
// builder also stores the flags in the port.
TEST_F(P2pPublicActionTest, InvitationRequestAndResponse) {
    Device->P2pFrames.GroupOperatingChannel = 6;
    memcpy(Device->P2p.GoDeviceAddress, kDevice.data(), 6);
    Bytes f = Make([&](PUCHAR o, ULONG r) { return P2pBuildInviteReq(A, Device, 1, 0, kPeer.data(), o, r); });
    EXPECT_EQ(f, Concat({ActionHeader(kPeer, kDevice, kPeer), PublicAction(3, 1), P2pElement(0x59), kConfigTimeout,
                         {0x12, 0x01, 0x00, 0x00}, kOperating6, Concat({{0x07, 0x06, 0x00}, kDevice}), kChannels,
                         kGroupId, kDeviceInfo}));
    // Re-invoking a persistent group as client: no channel, no BSSID; the
    // next token, the flags kept.
    f = Make([&](PUCHAR o, ULONG r) { return P2pBuildInviteReq(A, Device, 2, 1, kPeer.data(), o, r); });
    EXPECT_EQ(f, Concat({ActionHeader(kPeer, kDevice, kPeer), PublicAction(3, 2), P2pElement(0x48), kConfigTimeout,
                         {0x12, 0x01, 0x00, 0x01}, kChannels, kGroupId, kDeviceInfo}));
    EXPECT_EQ(Device->P2pFrames.InvitationFlags, 1);
    // An autonomous group owner announces no group-owner timeout.
    Device->P2p.GoIntent = P2P_AUTONOMOUS_GO_INTENT;
    f = Make([&](PUCHAR o, ULONG r) { return P2pBuildInviteReq(A, Device, 2, 1, kPeer.data(), o, r); });
    // Offset 38 is the first attribute, the configuration timeout. Only its first value changes,
    // from 0x0A to 0; the client value 0x14 stays.
    EXPECT_EQ(Bytes(f.begin() + 38, f.begin() + 43), (Bytes{0x05, 0x02, 0x00, 0x00, 0x14}));

    // The port still has the autonomous intent set above, yet the response is expected with the
    // ordinary timeouts 0x0A and 0x14. The zeroed value belongs to the request.
    f = Make([&](PUCHAR o, ULONG r) {
        return P2pBuildInviteRsp(A, Device, 1, 7, kPeer.data(), kDevice.data(), 6, 0, o, r);
    });
    EXPECT_EQ(f, Concat({ActionHeader(kPeer, kDevice, kDevice), PublicAction(4, 7), P2pElement(0x29),
                         {0x00, 0x01, 0x00, 0x00}, kConfigTimeout, kOperating6, Concat({{0x07, 0x06, 0x00}, kDevice}),
                         kChannels}));
    f = Make([&](PUCHAR o, ULONG r) {
        return P2pBuildInviteRsp(A, Device, 1, 8, kPeer.data(), kDevice.data(), 6, 7, o, r);
    });
    // A status other than 0 leaves out the channel and the BSSID although the caller passes both,
    // so the element shrinks by 17 bytes from 0x29 to 0x18.
    EXPECT_EQ(f, Concat({ActionHeader(kPeer, kDevice, kDevice), PublicAction(4, 8), P2pElement(0x18),
                         {0x00, 0x01, 0x00, 0x07}, kConfigTimeout, kChannels}));
}

TEST_F(P2pPublicActionTest, DeviceDiscoverabilityFrames) {
    const Bytes go = {0x02, 0x60, 0, 0, 0, 1};
    const Bytes client = {0x02, 0x61, 0, 0, 0, 2};
    // This request takes no token argument. The builder raises the port's counter first and sends
    // the new value, so 0xFF goes out as 0.
    Device->P2pFrames.DialogToken = 0xFF;   // wraps to 0
    Bytes f = Make([&](PUCHAR o, ULONG r) {
        return P2pBuildDeviceDiscoverabilityReq(A, Device, go.data(), go.data(), client.data(), o, r);
    });
    EXPECT_EQ(f, Concat({ActionHeader(go, kDevice, go), PublicAction(5, 0), P2pElement(0x0D), {0x03, 0x06, 0x00},
                         client}));
    // Status 2 comes before token 9 in the arguments. Unlike the other responses compared here,
    // this one has the peer's address as the last header address.
    f = Make([&](PUCHAR o, ULONG r) { return P2pBuildDeviceDiscoverabilityRsp(A, Device, 2, 9, kPeer.data(), o, r); });
    EXPECT_EQ(f, Concat({ActionHeader(kPeer, kDevice, kPeer), PublicAction(6, 9), P2pElement(0x08),
                         {0x00, 0x01, 0x00, 0x02}}));
}

// The WPS element comes before the P2P element in these frames, so the attributes start 17 bytes
// later than in the negotiation frames and IntentOf would not fit them.
TEST_F(P2pPublicActionTest, ProvisionDiscoveryFrames) {
    Bytes f = Make([&](PUCHAR o, ULONG r) { return P2pBuildProvisionReq(A, Device, 0x0080, 5, kPeer.data(), o, r); });
    EXPECT_EQ(f, Concat({ActionHeader(kPeer, kDevice, kPeer), PublicAction(7, 5), Wps(0x10, 0x08, 0x0080),
                         P2pElement(0x27), {0x02, 0x02, 0x00, 0x25, 0x0A}, kDeviceInfo}));
    // To a group owner: its Group ID; the port's own group SSID stays.
    UCHAR peer = AddPeer(kPeer, P2PSTATE_DISCOVERY_GO);
    // The Group ID is taken from the peer's table entry, both address and SSID, and adds 18 bytes:
    // 0x27 becomes 0x39. The SSID differs from the port's own so that a mix-up of the two would
    // show.
    Peer(peer).Role = P2P_PEER_ROLE_GO;
    memcpy(Peer(peer).DeviceAddress, kPeer.data(), 6);
    memcpy(Peer(peer).Ssid, "DIRECT-ab", 9);
    Peer(peer).SsidLength = 9;
    f = Make([&](PUCHAR o, ULONG r) { return P2pBuildProvisionReq(A, Device, 0x0080, 6, kPeer.data(), o, r); });
    EXPECT_EQ(f, Concat({ActionHeader(kPeer, kDevice, kPeer), PublicAction(7, 6), Wps(0x10, 0x08, 0x0080),
                         P2pElement(0x39), {0x02, 0x02, 0x00, 0x25, 0x0A}, kDeviceInfo,
                         Concat({{0x0F, 0x0F, 0x00}, kPeer, Text("DIRECT-ab")})}));
    EXPECT_EQ(Bytes(Device->P2p.GroupSsid, Device->P2p.GroupSsid + 9), Text("DIRECT-kq"));

    // A refusal: an empty WPS element, 38 bytes in all.
    f = Make([&](PUCHAR o, ULONG r) { return P2pBuildProvisionRsp(A, Device, 0, 5, kPeer.data(), o, r); });
    EXPECT_EQ(f, Concat({ActionHeader(kPeer, kDevice, kDevice), PublicAction(8, 5),
                         {0xDD, 0x04, 0x00, 0x50, 0xF2, 0x04}}));
    EXPECT_EQ(f.size(), 38u);
    f = Make([&](PUCHAR o, ULONG r) { return P2pBuildProvisionRsp(A, Device, 0x0100, 5, kPeer.data(), o, r); });
    EXPECT_EQ(f, Concat({ActionHeader(kPeer, kDevice, kDevice), PublicAction(8, 5), Wps(0x10, 0x08, 0x0100)}));
}

// The element grows with the registry: 15 bytes counted for the base, ten more for the Version2
// extension, twelve more for the test attribute. Length 37 is 15 + 10 + 12. The test-bed setting
// has no effect at version 0x10, as the second row shows.
TEST_F(P2pPublicActionTest, ShortWpsElementByVersion) {
    const Bytes base = {0xDD, 0x00, 0x00, 0x50, 0xF2, 0x04, 0x10, 0x4A, 0x00, 0x01,
                        0x10, 0x10, 0x12, 0x00, 0x02, 0x00, 0x04};
    const Bytes v2 = {0x10, 0x49, 0x00, 0x06, 0x00, 0x37, 0x2A, 0x00, 0x01, 0x20};
    const Bytes test = Concat({{0x10, 0xFE, 0x00, 0x08}, Text("V5.7TEST")});
    struct Case {
        UCHAR version;
        ULONG testbed;
        Bytes tail;
        int length;   // the element's length byte
    } cases[] = {
        {0x10, 0, {}, 15}, {0x10, 1, {}, 15}, {0x20, 0, v2, 25}, {0x20, 1, Concat({v2, test}), 37},
    };
    for (const Case& c : cases) {
        A->Registry.WscVersion2 = c.version;
        A->Registry.Wsc20Testbed = c.testbed;
        Bytes e = Make([&](PUCHAR o, ULONG r) { return P2pBuildShortWpsElement(A, 0x1012, 4, o, r); });
        Bytes expected = Concat({base, c.tail});
        expected[1] = (uint8_t)c.length;
        // Checks the table against itself: the length byte leaves out the id and length bytes, so
        // the whole element is two longer. A wrong row stops here before the builder is blamed.
        ASSERT_EQ(expected.size(), (size_t)c.length + 2);
        EXPECT_EQ(e, expected) << "version " << (int)c.version << " testbed " << c.testbed;
        // With one byte too few the builder must give nothing, even where the base element alone
        // would have fitted.
        EXPECT_EQ(Make([&](PUCHAR o, ULONG r) { return P2pBuildShortWpsElement(A, 0x1012, 4, o, r); },
                       (ULONG)expected.size() - 1)
                      .size(),
                  0u);
    }
}

// Gives one frame of each subtype, plus a refused provision discovery, to an independent decoder.
// The byte comparisons above prove agreement with this file's tables; this one shows that another
// reader of the format takes the same meaning from the bytes.
TEST_F(P2pPublicActionTest, TsharkReadsEveryFrame) {
    if (!airtest::HaveTshark()) GTEST_SKIP() << "tshark is not installed";
    A->Registry.WscVersion2 = 0x20;   // with the Version2 extension
    UCHAR peer = AddPeer(kPeer, P2PSTATE_WAIT_GO_COMFIRM);
    Peer(peer).Role = P2P_PEER_ROLE_CLIENT;
    Device->P2pFrames.GroupOperatingChannel = 6;
    memcpy(Device->P2p.GoDeviceAddress, kDevice.data(), 6);
    // A braced list is evaluated in order, and the builders share the port and the peer, so a
    // reordered entry can change a later frame. The discoverability request, for one, takes its
    // token from the port's counter and is expected to read 2.
    std::vector<Bytes> frames = {
        Make([&](PUCHAR o, ULONG r) { return P2PMakeGONegoReq(A, Device, peer, kPeer.data(), o, r); }),
        Make([&](PUCHAR o, ULONG r) { return P2PMakeGONegoRsp(A, Device, kPeer.data(), 1, 0x33, 0x0E, 1, o, r); }),
        Make([&](PUCHAR o, ULONG r) { return P2pBuildGONegoConfirm(A, Device, 0x33, peer, kPeer.data(), 0, o, r); }),
        Make([&](PUCHAR o, ULONG r) { return P2pBuildInviteReq(A, Device, 1, 0, kPeer.data(), o, r); }),
        Make([&](PUCHAR o, ULONG r) {
            return P2pBuildInviteRsp(A, Device, 1, 1, kPeer.data(), kDevice.data(), 6, 0, o, r);
        }),
        Make([&](PUCHAR o, ULONG r) {
            return P2pBuildDeviceDiscoverabilityReq(A, Device, kPeer.data(), kPeer.data(), kDevice.data(), o, r);
        }),
        Make([&](PUCHAR o, ULONG r) { return P2pBuildDeviceDiscoverabilityRsp(A, Device, 2, 2, kPeer.data(), o, r); }),
        Make([&](PUCHAR o, ULONG r) { return P2pBuildProvisionReq(A, Device, 0x0080, 3, kPeer.data(), o, r); }),
        Make([&](PUCHAR o, ULONG r) { return P2pBuildProvisionRsp(A, Device, 0x0080, 3, kPeer.data(), o, r); }),
        Make([&](PUCHAR o, ULONG r) { return P2pBuildProvisionRsp(A, Device, 0, 4, kPeer.data(), o, r); }),
    };
    std::string path = Path("public_action.pcap");
    Write(path, frames);
    auto problems = airtest::TsharkProblems(path);
    // The message is evaluated only when the check fails, so problems[0] is not touched while the
    // list is empty.
    EXPECT_TRUE(problems.empty()) << problems.size() << " problem(s), first: " << problems[0];
    std::string f = airtest::TsharkFields(
        "-r '" + path +
        "' -T fields -E 'separator=;' -e wifi_p2p.public_action.subtype -e wifi_p2p.public_action.dialog_token "
        "-e wifi_p2p.status -e wifi_p2p.go_intent -e wifi_p2p.go_intent_tie_breaker "
        "-e wifi_p2p.operating_channel.channel_number -e wifi_p2p.invitation_flags.type -e wifi_p2p.device_id "
        "-e wps.device_password_id -e wps.config_methods -e wifi_p2p.dev_info.dev_name");
    // One row per frame in the order of the list, with an empty column where the frame lacks the
    // attribute. Tokens print in decimal, so 0x33 reads as 51, and the intent byte 0x1E is split
    // into 15 and 0.
    EXPECT_EQ(f,
              "0;1;;15;0;11;;;0x0004;;kq-dev\n"
              "1;51;1;15;0;11;;;0x0001;;kq-dev\n"
              "2;51;0;;;11;;;;;\n"
              "3;1;;;;6;0x00;;;;kq-dev\n"
              "4;1;0;;;6;;;;;\n"
              "5;2;;;;;;02:11:22:33:44:51;;;\n"
              "6;2;2;;;;;;;;\n"
              "7;3;;;;;;;;0x0080;kq-dev\n"
              "8;3;;;;;;;;0x0080;\n"
              "8;4;;;;;;;;;\n")
        << f;
    // A failed run leaves the capture in place so that it can be opened by hand.
    if (!HasFailure()) std::remove(path.c_str());
}

// ---- the reader ---------------------------------------------------------------------

TEST_F(P2pPublicActionTest, ReaderRefusesCutAndOverlongFrames) {
    // A provision discovery request serves because it has two elements, which gives the reader a
    // boundary inside the frame as well as at its end.
    const Bytes frame = Make([&](PUCHAR o, ULONG r) { return P2pBuildProvisionReq(A, Device, 0x0080, 5, kPeer.data(), o, r); });
    ASSERT_EQ(frame.size(), 90u);   // 32 + WPS 17 + P2P 41
    P2P_PA_FRAME f;
    for (ULONG cut = 0; cut <= frame.size(); cut++) {
        // At 32 the frame has no elements and is still accepted. At 49 it ends after the WPS
        // element and at 90 after the P2P element. Every other length is either short of the fixed
        // part or cuts an element.
        bool whole = cut == 32 || cut == 49 || cut == 90;   // ends on an element boundary
        EXPECT_EQ(NT_SUCCESS(P2pPublicActionParse(frame.data(), cut, &f)), whole) << "cut at " << cut;
    }
    ASSERT_EQ(P2pPublicActionParse(frame.data(), (ULONG)frame.size(), &f), STATUS_SUCCESS);
    EXPECT_EQ(f.Subtype, 7);
    EXPECT_EQ(f.DialogToken, 5);
    // The elements are what follows the 32 fixed bytes: 90 - 32 = 58.
    EXPECT_EQ(f.ElementsLength, 58u);
    EXPECT_EQ(Bytes(f.Sender, f.Sender + 6), kDevice);

    // Each row changes one byte of a good frame. The P2P element starts at 49, so 49 + 7 is the
    // low length byte of its first attribute. With 3 there, the next attribute would be read one
    // byte late, as id 0x1B with length bytes 0x00 0x02, which is 512 and far past the element's
    // end.
    struct Bad {
        const char* what;
        size_t at;
        int delta;
    } bad[] = {
        {"attribute one byte past its element", 49 + 7, +1},   // Capability length 2 -> 3
        {"element one byte past the frame", 49 + 1, +1},
        {"category", 24, +1},
        {"action", 25, +1},
        {"OUI type", 29, +1},
        {"subtype 9", 30, +2},
        {"a data frame", 0, +0x08},
    };
    for (const Bad& b : bad) {
        // A fresh copy for each row keeps the changes from adding up, so a refusal can only come
        // from the byte named.
        Bytes g = frame;
        g[b.at] = (uint8_t)(g[b.at] + b.delta);
        EXPECT_EQ(P2pPublicActionParse(g.data(), (ULONG)g.size(), &f), STATUS_INVALID_PARAMETER) << b.what;
    }
    // Overlong: a frame of 2,048 bytes of whole elements is read, one more byte not.
    Bytes big = Bytes(frame.begin(), frame.begin() + 32);
    while (big.size() + 257 <= 2048) big.insert(big.end(), {0xDD, 0xFF}), big.resize(big.size() + 255, 0);
    // Here 217 bytes remain, so the last element gets length 215 and ends exactly at 2048.
    size_t rest = 2048 - big.size();
    big.insert(big.end(), {0xDD, (uint8_t)(rest - 2)});
    big.resize(2048, 0);
    EXPECT_EQ(P2pPublicActionParse(big.data(), 2048, &f), STATUS_SUCCESS);
    big.back() = 0;
    // The last element's length byte goes from 215 to 216 and one byte is appended, so the
    // elements are still whole at 2049. That leaves the size limit as the only reason to refuse.
    big[big.size() - rest + 1]++;
    big.push_back(0);
    EXPECT_EQ(P2pPublicActionParse(big.data(), 2049, &f), STATUS_INVALID_PARAMETER);
}

// The entry of received frames drops what the reader refuses.
TEST_F(P2pPublicActionTest, EntryDropsWhatTheReaderRefuses) {
    const Bytes frame = Make([&](PUCHAR o, ULONG r) { return P2pBuildProvisionReq(A, Device, 0x0080, 5, kPeer.data(), o, r); });
    auto* e = static_cast<MLME_QUEUE_ELEMENT*>(calloc(1, sizeof(MLME_QUEUE_ELEMENT)));
    e->PortNum = 1;
    memcpy(e->Msg, frame.data(), frame.size());
    // 31 is one short of the fixed part, 60 cuts the P2P element that runs from 49 to 90, and the
    // last value is one above the longest message. The bytes stay the same; only the claimed
    // length changes.
    for (ULONG length : {31u, 60u, (ULONG)MAX_MLME_MSG_LEN + 1}) {
        // The trace is cleared each time so that a line from an earlier round cannot satisfy the
        // check.
        ossim::ClearTrace();
        e->MsgLen = length;
        P2PPublicAction(A, e);
        EXPECT_TRUE(ossim::TraceContains("P2P public action frame of " + std::to_string(length) + " bytes dropped"))
            << length;
    }
    ossim::ClearTrace();
    e->MsgLen = (ULONG)frame.size();
    // The same element with its true length goes through, which shows that the drops above came
    // from the length alone.
    P2PPublicAction(A, e);
    EXPECT_TRUE(ossim::TraceContains("provision discovery request (token 5)"));
    free(e);
}

// ---- the answers --------------------------------------------------------------------

TEST(P2pAnswerStatusTest, GoNegotiationRequestTable) {
    const UCHAR own[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x09};
    const UCHAR below[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x05};
    const UCHAR above[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0A};
    // Higher than own in the third byte but lower in the last, 0x01 against 0x09. It catches a
    // comparison that looks at the last byte alone or runs from the wrong end.
    const UCHAR mixed[6] = {0x02, 0x00, 0x01, 0x00, 0x00, 0x01};
    // The rows also fix which reason wins when several apply: 9 goes before 7 and 11, and both of
    // those go before 1 for a missing password. The request intent is the raw byte, so 0x1E and
    // 0x1F both mean intent 15.
    struct Case {
        const char* what;
        ULONG state;
        USHORT password;
        BOOLEAN deferred;
        UCHAR ownIntent, requestIntent;
        BOOLEAN common, devicePort, known;
        ULONG peerState;
        const UCHAR* peer;
        int status;   // -1: dropped
    } cases[] = {
        {"ready", 13, 4, 0, 7, 0x0A, 1, 1, 1, 1, above, 0},
        {"no password chosen", 13, 0xFFFF, 0, 7, 0x0A, 1, 1, 1, 1, above, 1},
        {"decision outstanding", 13, 4, 1, 7, 0x0A, 1, 1, 1, 1, above, 1},
        {"group owner running", 30, 4, 0, 7, 0x0A, 1, 1, 1, 1, above, 4},
        {"both intents 15", 13, 4, 0, 15, 0x1F, 1, 1, 1, 1, above, 9},
        {"both 15 before no common channel", 13, 4, 0, 15, 0x1E, 0, 0, 1, 1, above, 9},
        {"no common channel", 13, 4, 0, 7, 0x0A, 0, 1, 1, 1, above, 7},
        {"no device port", 13, 4, 0, 7, 0x0A, 1, 0, 1, 1, above, 11},
        {"peer table full: answered", 13, 4, 0, 7, 0x0A, 1, 1, 0, 0, above, 0},
        // A host-driven group-owner port keeps P2P state 0 and chooses no password.
        {"host-driven group owner", 0, 0xFFFF, 0, 0, 0x0E, 1, 1, 1, 1, above, 1},
        {"host-driven group owner, no device port", 0, 0xFFFF, 0, 0, 0x0E, 1, 0, 1, 1, above, 11},
        {"host-driven group owner, no common channel", 0, 0xFFFF, 0, 0, 0x0E, 0, 1, 1, 1, above, 7},
        {"registrar", 23, 4, 0, 7, 0x0A, 1, 1, 1, 1, above, -1},
        {"group owner association", 27, 4, 0, 7, 0x0A, 1, 1, 1, 1, above, -1},
        {"peer in WPS", 13, 4, 0, 7, 0x0A, 1, 1, 1, P2PSTATE_GO_WPS, above, -1},
        // Both sides sent a request: the lower address gives way.
        {"simultaneous, peer below", 13, 4, 0, 7, 0x0A, 1, 1, 1, P2PSTATE_SENT_GO_NEG_REQ, below, -1},
        {"simultaneous, peer above", 13, 4, 0, 7, 0x0A, 1, 1, 1, P2PSTATE_SENT_GO_NEG_REQ, above, 0},
        {"simultaneous, one byte above", 13, 4, 0, 7, 0x0A, 1, 1, 1, P2PSTATE_SENT_GO_NEG_REQ, mixed, 0},
    };
    for (const Case& c : cases) {
        P2P_GO_NEG_REQ_FACTS f = {c.state, c.password, c.deferred, c.ownIntent, c.requestIntent, c.common,
                                  c.devicePort, c.known, c.peerState, c.peer, own};
        // The filler 0xEE is not a status in the table, so an answer given without a status being
        // written shows up as 238.
        UCHAR status = 0xEE;
        BOOLEAN answer = P2pGoNegReqAnswer(&f, &status);
        EXPECT_EQ(answer ? (int)status : -1, c.status) << c.what;
    }
}

// Without a choice of its own the device mirrors the request: 1 and 5 change places, because one
// side shows the PIN and the other types it, while 4 stays 4. In those calls the config methods
// are ignored: 0x0080 would give 4, but request id 1 gives 5.
TEST(P2pAnswerStatusTest, PasswordIdsAndFailureCodes) {
    // The answer's password id: chosen config methods, else the request's.
    EXPECT_EQ(P2pGoNegAnswerPasswordId(1, 0x0008, 4), 5);
    EXPECT_EQ(P2pGoNegAnswerPasswordId(1, 0x0080, 1), 4);
    EXPECT_EQ(P2pGoNegAnswerPasswordId(1, 0x0100, 4), 1);
    EXPECT_EQ(P2pGoNegAnswerPasswordId(1, 0x0004, 4), 0);
    EXPECT_EQ(P2pGoNegAnswerPasswordId(0, 0x0080, 1), 5);
    EXPECT_EQ(P2pGoNegAnswerPasswordId(0, 0x0080, 4), 4);
    EXPECT_EQ(P2pGoNegAnswerPasswordId(0, 0x0080, 5), 1);
    EXPECT_EQ(P2pGoNegAnswerPasswordId(0, 0x0080, 7), 0);
    // Pairs of a received status and the failure code reported for it. Statuses without a code of
    // their own, such as 1 and 8, give 0.
    const std::pair<UCHAR, ULONG> codes[] = {{9, 1}, {7, 2}, {3, 6}, {11, 7}, {1, 0}, {8, 0}};
    for (auto [status, code] : codes) EXPECT_EQ(P2pNegotiationFailureCode(status), code) << (int)status;
    // The id must be the one that follows from the chosen method, by the same pairs as above:
    // 0x0008 with 5, 0x0004 with 0, 0x0100 with 1 and 0x0080 with 4.
    EXPECT_TRUE(P2pResponsePasswordIdMatches(0x0008, 5));
    EXPECT_TRUE(P2pResponsePasswordIdMatches(0x0004, 0));
    EXPECT_FALSE(P2pResponsePasswordIdMatches(0x0008, 1));
    EXPECT_TRUE(P2pResponsePasswordIdMatches(0x0100, 1));
    EXPECT_FALSE(P2pResponsePasswordIdMatches(0x0100, 5));
    EXPECT_TRUE(P2pResponsePasswordIdMatches(0x0080, 4));
}

// Sender and negotiating are peer table indexes, with 255 for none. The unknown sender row has 255
// on both sides and is still refused, so equality alone is not enough. As group owner the peer
// must also be waiting for the confirmation; as client its state does not matter.
TEST(P2pAnswerStatusTest, ConfirmationOnlyFromTheNegotiationPeer) {
    struct Case {
        const char* what;
        ULONG state;
        UCHAR status, sender, negotiating;
        ULONG peerState;
        bool taken;
        ULONG code;
    } cases[] = {
        {"the peer, as group owner", 16, 0, 3, 3, P2PSTATE_WAIT_GO_COMFIRM, true, 0},
        {"the peer, as client", 17, 0, 3, 3, P2PSTATE_DISCOVERY, true, 0},
        {"another peer of the table", 16, 0, 4, 3, P2PSTATE_WAIT_GO_COMFIRM, false, 0},
        {"another peer, no negotiation", 17, 0, 4, 255, P2PSTATE_DISCOVERY, false, 0},
        {"unknown sender", 16, 0, 255, 255, 0, false, 0},
        {"group owner side, peer not waiting", 16, 0, 3, 3, P2PSTATE_DISCOVERY, false, 0},
        {"no status attribute", 16, P2P_STATUS_NONE, 3, 3, P2PSTATE_WAIT_GO_COMFIRM, false, 0},
        {"rejected", 16, 11, 3, 3, P2PSTATE_WAIT_GO_COMFIRM, false, 7},
        {"no common channel", 16, 7, 3, 3, P2PSTATE_WAIT_GO_COMFIRM, false, 2},
        {"limit", 16, 3, 3, 3, P2PSTATE_WAIT_GO_COMFIRM, false, 6},
        {"both 15", 16, 9, 3, 3, P2PSTATE_WAIT_GO_COMFIRM, false, 0},
    };
    for (const Case& c : cases) {
        P2P_GO_NEG_CONFIRM_FACTS f = {c.state, c.status, c.sender, c.negotiating, c.peerState};
        // The filler 99 shows that the code is written on every path, as 0 where there is no
        // failure to report.
        ULONG code = 99;
        EXPECT_EQ(P2pGoNegConfirmTaken(&f, &code) != 0, c.taken) << c.what;
        EXPECT_EQ(code, c.code) << c.what;
    }
}

// The adapter's own channels are those of the channel attribute, 1, 6 and 11, so list6 overlaps
// and list36 does not. An empty list counts as no restriction and is accepted.
TEST_F(P2pPublicActionTest, InvitationStatuses) {
    const UCHAR list6[] = {6};
    const UCHAR list36[] = {36, 40};
    const UCHAR ssid[] = {'D', 'I', 'R', 'E', 'C', 'T', '-', 'k', 'q'};
    const UCHAR other[] = {'D', 'I', 'R', 'E', 'C', 'T', '-', 'z', 'z'};
    const UCHAR stranger[6] = {0x02, 0xBB, 0, 0, 0, 9};
    struct Reinvoke {
        const char* what;
        BOOLEAN valid;
        const UCHAR* channels;
        ULONG count;
        const UCHAR* inviter;
        const UCHAR* requestSsid;
        UCHAR status;
    } reinvoke[] = {
        {"the recorded device", 1, list6, 1, kPeer.data(), ssid, 0},
        {"the recorded device, no SSID named", 1, list6, 1, kPeer.data(), nullptr, 0},
        {"no record filled", 0, list6, 1, kPeer.data(), ssid, 8},
        {"another device", 1, list6, 1, stranger, ssid, 4},
        {"another SSID", 1, list6, 1, kPeer.data(), other, 4},
        {"no common channel", 1, list36, 2, kPeer.data(), ssid, 7},
        {"an empty channel list", 1, nullptr, 0, kPeer.data(), ssid, 0},
    };
    for (const Reinvoke& c : reinvoke) {
        // The record is always the peer's address with the nine-byte SSID. A null SSID goes with
        // length 0 and skips the SSID comparison, though the inviter's address is still checked.
        EXPECT_EQ(P2PStatusForReinvoke(A, c.valid, kPeer.data(), ssid, 9, c.channels, c.count, c.inviter,
                                       c.requestSsid, c.requestSsid != nullptr ? 9 : 0),
                  c.status)
            << c.what;
    }
    struct Join {
        const char* what;
        const UCHAR* channels;
        ULONG count;
        UCHAR operating, ssidLength;
        BOOLEAN solicited;
        UCHAR status;
    } join[] = {
        {"asked for", list6, 1, 6, 9, 1, 0},
        {"unsolicited", list6, 1, 6, 9, 0, 11},
        {"no SSID", list6, 1, 6, 0, 1, 4},
        {"operating channel not ours", list6, 1, 36, 9, 1, 7},
        {"no common channel", list36, 2, 0, 9, 1, 7},
    };
    // An operating channel of 0 names none, so the last row is refused for its channel list alone,
    // while the row with 36 is refused although its list overlaps.
    for (const Join& c : join) {
        EXPECT_EQ(P2PStatusForJoin(A, c.channels, c.count, c.operating, c.ssidLength, c.solicited), c.status)
            << c.what;
    }
}

// The peer column is the method the other side has to use: display pairs with keypad, push button
// with itself, and label with keypad. A group owner accepts only the method that fits its password
// id, 0x0080 for 4 for example. When several methods are offered, as in 0x018C, display decides
// and the peer gets 0x0100.
TEST(P2pAnswerStatusTest, ProvisionDiscoveryRequestTable) {
    struct Case {
        const char* what;
        BOOLEAN go;
        USHORT password, requested;
        bool accepted;
        USHORT answer, peer;
    } cases[] = {
        {"push button to a group owner with password 4", 1, 4, 0x0080, true, 0x0080, 0x0080},
        {"keypad to the same group owner", 1, 4, 0x0100, false, 0x0100, 0},
        {"display to the same group owner", 1, 4, 0x0008, false, 0x0008, 0},
        {"label to the same group owner", 1, 4, 0x0004, false, 0, 0},
        {"label to a group owner with password 0", 1, 0, 0x0004, true, 0x0004, 0x0100},
        {"display to a group owner with password 5", 1, 5, 0x0008, true, 0x0008, 0x0100},
        {"keypad to a group owner with password 1", 1, 1, 0x0100, true, 0x0100, 0x0008},
        {"keypad to a device", 0, 0xFFFF, 0x0100, true, 0x0100, 0x0008},
        {"push button to a device", 0, 0xFFFF, 0x0080, true, 0x0080, 0x0080},
        {"display and keypad together", 0, 0xFFFF, 0x018C, true, 0x018C, 0x0100},
        {"NFC", 0, 0xFFFF, 0x0040, false, 0, 0},
        {"nothing", 0, 0xFFFF, 0, false, 0, 0},
    };
    for (const Case& c : cases) {
        // Both outputs start with a filler, so the checks also show that they are written when the
        // request is refused; the peer's method is then 0.
        USHORT answer = 0xEEEE, peer = 0xEEEE;
        EXPECT_EQ(P2pProvisionReqAnswer(c.go, c.password, c.requested, &answer, &peer) != 0, c.accepted) << c.what;
        EXPECT_EQ(answer, c.answer) << c.what;
        EXPECT_EQ(peer, c.peer) << c.what;
    }
}

}  // namespace
}  // namespace kqtest
