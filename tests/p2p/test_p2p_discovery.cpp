// Discovery from beacons and probe responses: the collection of a frame's
// WPS and P2P elements, and what a frame records in the discovery and peer
// tables (a device, a group owner, a plain network, a crowd past the
// table's limit, no buffer).
#include "Common/p2p/P2pDiscovery.h"
#include "Common/p2p/P2pDevice.h"
#include "p2p/p2p_ie_fixture.h"

namespace kqtest {
namespace {

const Bytes kOui = {0x50, 0x6F, 0x9A, 0x09};

Bytes Attr(uint8_t id, const Bytes& body) {
    return Concat({{id, (uint8_t)body.size(), (uint8_t)(body.size() >> 8)}, body});
}
Bytes P2pIe(const Bytes& attrs) { return Concat({{0xDD, (uint8_t)(4 + attrs.size())}, kOui, attrs}); }
Bytes WpsIe(const Bytes& attrs) {
    return Concat({{0xDD, (uint8_t)(4 + attrs.size()), 0x00, 0x50, 0xF2, 0x04}, attrs});
}
Bytes Addr(uint8_t kind, uint8_t n) { return {kind, 0x77, 0x00, 0x00, 0x00, n}; }
Bytes DeviceInfo(const Bytes& device, const char* name) {
    return Attr(13, Concat({device, {0x01, 0x88}, DeviceType(0x0A, 5), {0}, {0x10, 0x11, 0x00, (uint8_t)strlen(name)},
                            Text(name)}));
}
// Beacon (subtype 8) or probe response (5) from `source`: header, fixed
// fields (capability `cap`), SSID, rates, then `elements`.
Bytes Frame(uint8_t subtype, const Bytes& source, const char* ssid, USHORT cap, const Bytes& elements) {
    return Concat({{(uint8_t)(subtype << 4), 0x00, 0x00, 0x00}, Bytes(6, 0xFF), source, source, {0x10, 0x00},
                   Bytes(8, 0), {0x64, 0x00, (uint8_t)cap, (uint8_t)(cap >> 8)},
                   {0x00, (uint8_t)strlen(ssid)}, Text(ssid), {0x01, 0x02, 0x8C, 0x98}, elements});
}

class P2pDiscoveryTest : public P2pIeFixture {
protected:
    void SetUp() override {
        P2pIeFixture::SetUp();
        A->NumberOfPorts = 2;
        Device->P2p.DiscoveryState.Store(P2P_IDLE);
        P2pPeerTabInit(A);
        P2pDiscoTabInit(A);
    }
    P2P_TABLES& T() { return A->P2p->Tables; }
    UCHAR Heard(const Bytes& frame, USHORT cap, UCHAR channel, BOOLEAN* p2p = nullptr) {
        UCHAR index = 0;
        PP2P_DISCO_ENTRY record = nullptr;
        BOOLEAN r = PeerP2pBeaconProbeRspAtScan(A, Device, frame.data(), (ULONG)frame.size(), cap, channel, &index,
                                                &record);
        if (p2p != nullptr) *p2p = r;
        EXPECT_EQ(record, index < 30 ? &T().Disco[index] : nullptr);
        return index;
    }
};

TEST_F(P2pDiscoveryTest, CollectionJoinsTheP2pElementsBehindTheWpsOnes) {
    const Bytes dev = Addr(0x02, 1);
    const Bytes info = DeviceInfo(dev, "peer-one");
    // Device Info cut over two elements, a WPS element between them.
    const Bytes wps = WpsIe({0x10, 0x4A, 0x00, 0x01, 0x10});
    const Bytes cap = Attr(2, {0x25, 0x00});
    Bytes first(info.begin(), info.begin() + 10), second(info.begin() + 10, info.end());
    Bytes frame = Frame(5, Addr(0x02, 9), "DIRECT-", 0, Concat({P2pIe(Concat({cap, first})), wps, P2pIe(second)}));
    UCHAR source[6], ssid[32], ssidLength = 0;
    UCHAR out[256];
    ULONG n = 0;
    ASSERT_TRUE(P2pCollectScanIes(frame.data(), (ULONG)frame.size(), source, ssid, &ssidLength, out, &n, sizeof out));
    const ULONG body = 4 + (ULONG)cap.size() + (ULONG)info.size();
    EXPECT_EQ(Bytes(out, out + n), Concat({wps, {0xDD, (uint8_t)body, (uint8_t)(body >> 8)}, kOui, cap, info}));
    EXPECT_EQ(Bytes(source, source + 6), Addr(0x02, 9));
    EXPECT_EQ(Bytes(ssid, ssid + ssidLength), Text("DIRECT-"));
    // The joined attribute reads back whole.
    UCHAR name[32] = {}, nameLength = 0;
    P2P_IE_PARSE_OUTPUTS o = {};
    o.DeviceName = name;
    o.DeviceNameLength = &nameLength;
    P2pParseIeAttributes(out, n, 0, &o);
    EXPECT_EQ(Bytes(name, name + nameLength), Text("peer-one"));
    // Too little room: what fits of it, nothing past it.
    EXPECT_FALSE(P2pCollectScanIes(frame.data(), (ULONG)frame.size(), source, ssid, &ssidLength, out, &n, 12));
    EXPECT_EQ(n, (ULONG)wps.size());
    // No P2P element; an element running past the frame ends the walk.
    Bytes plain = Frame(8, Addr(0x02, 9), "KqHome", 1, Concat({wps, {0xDD, 40, 0x50}}));
    EXPECT_FALSE(P2pCollectScanIes(plain.data(), (ULONG)plain.size(), source, ssid, &ssidLength, out, &n, sizeof out));
    EXPECT_EQ(Bytes(out, out + n), wps);
    EXPECT_FALSE(P2pCollectScanIes(plain.data(), 35, source, ssid, &ssidLength, out, &n, sizeof out));
    EXPECT_EQ(n, 0u);
}

TEST_F(P2pDiscoveryTest, AProbeResponseRecordsTheDevice) {
    const Bytes dev = Addr(0x02, 1);
    Bytes frame = Frame(5, dev, "DIRECT-", 0, P2pIe(Concat({Attr(2, {0x25, 0x00}), DeviceInfo(dev, "peer-one")})));
    BOOLEAN p2p = FALSE;
    UCHAR d = Heard(frame, 0, 6, &p2p);
    EXPECT_TRUE(p2p);
    ASSERT_LT(d, 30);
    const P2P_DISCO_ENTRY& e = T().Disco[d];
    EXPECT_EQ(e.Status, 1);
    EXPECT_EQ(Bytes(e.TransmitterAddress, e.TransmitterAddress + 6), dev);
    EXPECT_EQ(Bytes(e.DeviceAddress, e.DeviceAddress + 6), dev);
    EXPECT_EQ(Bytes(e.SourceAddress, e.SourceAddress + 6), dev);
    EXPECT_EQ(Bytes(e.PrimaryDeviceType, e.PrimaryDeviceType + 8), DeviceType(0x0A, 5));
    EXPECT_EQ(e.DeviceCapability, 0x25);
    EXPECT_EQ(e.ReceiveChannel, 6);
    EXPECT_EQ(e.DeviceChannel, 0) << "a device's social channel is not its own";
    EXPECT_EQ(e.Lifetime, P2P_DISCO_LIFETIME);
    UCHAR p = P2pPeerTabSearch(A, dev.data());
    ASSERT_LT(p, 30);
    const P2P_PEER_ENTRY& peer = T().Peer[p];
    EXPECT_EQ(peer.State, (ULONG)P2PSTATE_DISCOVERY);
    EXPECT_EQ(peer.Role, P2P_PEER_ROLE_CLIENT);
    EXPECT_EQ(peer.ConfigMethods, 0x0188);
    EXPECT_EQ(std::string((const char*)peer.DeviceName, peer.DeviceNameLength), "peer-one");
    // Heard again: the same records.
    EXPECT_EQ(Heard(frame, 0, 6), d);
    EXPECT_EQ(T().DiscoCount, 1);
    EXPECT_EQ(T().PeerCount, 1);
}

TEST_F(P2pDiscoveryTest, AGroupOwnersProbeResponseAndBeacon) {
    const Bytes dev = Addr(0x02, 2), bssid = Addr(0x06, 2);
    const Bytes elements = P2pIe(Concat({Attr(2, {0x25, 0x01}), Attr(3, dev), DeviceInfo(dev, "peer-go")}));
    // Its beacon alone gives a discovery record, not a peer.
    UCHAR d = Heard(Frame(8, bssid, "DIRECT-xy", 0x0011, elements), 0x0011, 36);
    ASSERT_LT(d, 30);
    EXPECT_EQ(std::string((const char*)T().Disco[d].Ssid, T().Disco[d].SsidLength), "DIRECT-xy");
    EXPECT_EQ(T().Disco[d].DeviceChannel, 36);
    EXPECT_EQ(P2pPeerTabSearch(A, dev.data()), P2P_TABLE_NONE);
    // Its probe response: a group owner peer on its group's channel.
    EXPECT_EQ(Heard(Frame(5, bssid, "DIRECT-xy", 0x0011, elements), 0x0011, 36), d);
    UCHAR p = P2pPeerTabSearch(A, dev.data());
    ASSERT_LT(p, 30);
    const P2P_PEER_ENTRY& peer = T().Peer[p];
    EXPECT_EQ(peer.State, (ULONG)P2PSTATE_DISCOVERY_GO);
    EXPECT_EQ(peer.Role, P2P_PEER_ROLE_GO);
    EXPECT_EQ(peer.Channel, 36);
    EXPECT_EQ(Bytes(peer.GroupInterfaceAddress, peer.GroupInterfaceAddress + 6), bssid);
    EXPECT_EQ(std::string((const char*)peer.Ssid, peer.SsidLength), "DIRECT-xy");
    EXPECT_EQ(P2pPeerTabSearch(A, bssid.data()), p) << "found by its group's address too";
}

TEST_F(P2pDiscoveryTest, PlainNetworksOnlyWhenTheHostAsks) {
    NDIS6_LAYER_BLOCK layer = {};
    layer.NdisVersion = 0x6001E;
    A->Ndis6Layer = &layer;
    const Bytes ap = Addr(0x06, 3);
    BOOLEAN p2p = TRUE;
    EXPECT_EQ(Heard(Frame(8, ap, "KqHome", 1, {}), 1, 1, &p2p), P2P_TABLE_NONE);
    EXPECT_FALSE(p2p);
    Device->P2p.DiscoveryFilter = P2P_DISCOVERY_FILTER_LEGACY_GROUPS;
    EXPECT_EQ(Heard(Frame(8, Addr(0x06, 4), "DIRECT-ab", 1, {}), 1, 1), P2P_TABLE_NONE) << "a group without P2P";
    UCHAR d = Heard(Frame(8, ap, "KqHome", 1, {}), 1, 1);
    ASSERT_LT(d, 30);
    EXPECT_EQ(T().Disco[d].FoundWithoutP2p, 1);
    EXPECT_EQ(T().Disco[d].DeviceChannel, 1);
    EXPECT_EQ(P2pPeerTabSearch(A, ap.data()), P2P_TABLE_NONE);
    layer.NdisVersion = 0x60014;
    EXPECT_EQ(Heard(Frame(8, Addr(0x06, 5), "KqOther", 1, {}), 1, 1), P2P_TABLE_NONE);
    A->Ndis6Layer = nullptr;
}

TEST_F(P2pDiscoveryTest, ACrowdPastTheTablesLimit) {
    for (UCHAR i = 0; i < 31; i++) {
        const Bytes dev = Addr(0x02, (uint8_t)(0x40 + i));
        UCHAR d = Heard(Frame(5, dev, "DIRECT-", 0, P2pIe(Concat({Attr(2, {0x25, 0x00}), DeviceInfo(dev, "crowd")}))),
                        0, 1);
        if (i < 30) {
            EXPECT_EQ(d, i);
        } else {
            EXPECT_EQ(d, P2P_TABLE_NONE) << "the 31st device is not recorded";
        }
    }
    EXPECT_EQ(T().DiscoCount, 30);
    EXPECT_EQ(T().PeerCount, 30);
    EXPECT_LT(P2pPeerTabSearch(A, Addr(0x02, 0x40 + 30).data()), 30) << "it is a peer, in the oldest record";
}

TEST_F(P2pDiscoveryTest, NoBufferRecordsNothing) {
    const Bytes dev = Addr(0x02, 1);
    Bytes frame = Frame(5, dev, "DIRECT-", 0, P2pIe(Concat({Attr(2, {0x25, 0x00}), DeviceInfo(dev, "peer-one")})));
    int id = ossim::FailAllocations(1, 8, KQ_TAG_P2P_SCAN_IES);
    BOOLEAN p2p = TRUE;
    EXPECT_EQ(Heard(frame, 0, 6, &p2p), P2P_TABLE_NONE);
    EXPECT_FALSE(p2p);
    EXPECT_GT(ossim::FiredCount(id), 0);
    EXPECT_EQ(T().DiscoCount, 0);
    EXPECT_EQ(P2pPeerTabSearch(A, dev.data()), P2P_TABLE_NONE);
    ossim::ClearFaults();
}

}  // namespace
}  // namespace kqtest

namespace kqtest {
namespace {

// A client descriptor of a Group Info attribute: length, device and
// interface address, capability, config methods (big-endian), primary
// type, `count` secondary types as the count byte says, the WPS name.
Bytes ClientDescriptor(const Bytes& dev, uint8_t count, size_t typesWritten, const char* name) {
    Bytes d = Concat({dev, Addr(0x06, dev[5]), {0x25}, {0x01, 0x88}, DeviceType(0x0A, 5), {count}});
    for (size_t i = 0; i < typesWritten; i++) d = Concat({d, DeviceType(0x01, (uint8_t)(i + 1))});
    d = Concat({d, {0x10, 0x11, 0x00, (uint8_t)strlen(name)}, Text(name)});
    return Concat({{(uint8_t)d.size()}, d});
}

TEST_F(P2pDiscoveryTest, AGroupOwnersClientsJoinThePeerTable) {
    const Bytes go = Addr(0x02, 2), bssid = Addr(0x06, 2);
    const Bytes six = Addr(0x02, 0x31), bad = Addr(0x02, 0x32), after = Addr(0x02, 0x33);
    // Six secondary types named and written: the record keeps four.  A
    // descriptor whose count runs past its length ends the walk.
    const Bytes info = Concat({ClientDescriptor(six, 6, 6, "six-types"), ClientDescriptor(bad, 200, 1, "liar"),
                               ClientDescriptor(after, 0, 0, "after")});
    const Bytes elements =
        P2pIe(Concat({Attr(2, {0x25, 0x0B}), DeviceInfo(go, "peer-go"), Attr(14, info)}));
    Heard(Frame(5, bssid, "DIRECT-xy", 0x0011, elements), 0x0011, 36);
    UCHAR owner = P2pPeerTabSearch(A, go.data());
    ASSERT_LT(owner, 30);
    UCHAR c = P2pPeerTabSearch(A, six.data());
    ASSERT_LT(c, 30);
    const P2P_PEER_ENTRY& e = T().Peer[c];
    EXPECT_EQ(e.State, (ULONG)P2PSTATE_DISCOVERY_CLIENT);
    EXPECT_EQ(e.GroupOwnerIndex, owner);
    EXPECT_EQ(e.Channel, 36);
    EXPECT_EQ(e.ConfigMethods, 0x0188);
    EXPECT_EQ(e.SecondaryTypeCount, 4);
    EXPECT_EQ(Bytes(e.SecondaryTypes + 24, e.SecondaryTypes + 32), DeviceType(0x01, 4));
    EXPECT_EQ(std::string((const char*)e.DeviceName, e.DeviceNameLength), "six-types");
    EXPECT_EQ(P2pPeerTabSearch(A, bad.data()), P2P_TABLE_NONE);
    EXPECT_EQ(P2pPeerTabSearch(A, after.data()), P2P_TABLE_NONE) << "the walk ended at the bad descriptor";
}

}  // namespace
}  // namespace kqtest

#include "Common/mlme/MlmeSyncScan.h"

namespace kqtest {
namespace {

// A probe response heard by the sync machine while the device discovers:
// its body (everything after the 24-byte header) goes into the device's
// record; a device naming only the wildcard SSID stays out of the scan
// table, a group owner with its own group SSID goes in.
// A peer heard again while commanded: a service discovery command queues its
// GAS request and the peer is a discovered device again; a device that is
// no target of the host's is left alone.
TEST_F(P2pDiscoveryTest, ACommandedPeerHeardAgain) {
    const Bytes dev = Addr(0x02, 3);
    Bytes frame = Frame(5, dev, "DIRECT-", 0, P2pIe(Concat({Attr(2, {0x25, 0x00}), DeviceInfo(dev, "peer-three")})));
    UCHAR p = P2pPeerTabInsert(A, dev.data(), P2PSTATE_SERVICE_DISCO_COMMAND, nullptr, 0);
    ASSERT_LT(p, 30);
    (void)Heard(frame, 0, 6);
    EXPECT_EQ(T().Peer[p].State, (ULONG)P2PSTATE_DISCOVERY);
    Device->P2p.P2pState = P2P_CONNECT_IDLE;
    (void)Heard(frame, 0, 6);
    EXPECT_EQ(T().Peer[p].State, (ULONG)P2PSTATE_DISCOVERY) << "not a target: no command";
}

TEST_F(P2pDiscoveryTest, TheScanKeepsTheFrameInTheDevicesRecord) {
    const Bytes dev = Addr(0x02, 7), go = Addr(0x02, 8), bssid = Addr(0x06, 8);
    struct Heard {
        Bytes frame;
        const Bytes* device;
        bool inScanTable;
    };
    const Bytes deviceIe = P2pIe(Concat({Attr(2, {0x25, 0x00}), DeviceInfo(dev, "peer-dev")}));
    const Bytes goIe = P2pIe(Concat({Attr(2, {0x25, 0x01}), DeviceInfo(go, "peer-go")}));
    const Heard frames[] = {{Frame(5, dev, "DIRECT-", 0x0000, deviceIe), &dev, false},
                            {Frame(5, bssid, "DIRECT-xy", 0x0011, goIe), &go, true}};
    CHANNEL_LIST* l = &A->RegDomain.ChannelList;
    l->Count = 0;
    for (UCHAR ch = 1; ch <= 11; ch++) l->Entries[l->Count++].Channel = ch;
    for (const Heard& h : frames) {
        MLME_QUEUE_ELEMENT e;
        memset(&e, 0, sizeof e);
        e.Machine = SYNC_STATE_MACHINE;
        e.PortNum = Device->PortNumber;
        e.Channel = 6;
        e.Rssi0 = e.Rssi1 = e.Rssi2 = -45;
        memcpy(e.Msg, h.frame.data(), h.frame.size());
        e.MsgLen = (ULONG)h.frame.size();
        ULONG before = A->Mlme.ScanTab.BssNr;
        MlmeSyncPeerBeaconAtScanAction(A, &e);
        UCHAR hits[7];
        memset(hits, 255, sizeof hits);
        UCHAR d = P2pDiscoTabSearch(A, nullptr, h.device->data(), hits);
        ASSERT_LT(d, 30);
        P2P_DISCO_BSS_VIEW v;
        ASSERT_TRUE(P2pDiscoTabGetBssView(&T().Disco[d], &v));
        EXPECT_EQ(Bytes(v.ProbeResponseBody, v.ProbeResponseBody + v.ProbeResponseLength),
                  Bytes(h.frame.begin() + 24, h.frame.end()));
        EXPECT_NE(v.ProbeResponseTime, 0u);
        EXPECT_EQ(v.BeaconBody, nullptr);
        EXPECT_EQ(A->Mlme.ScanTab.BssNr, before + (h.inScanTable ? 1u : 0u));
    }
}

}  // namespace
}  // namespace kqtest
