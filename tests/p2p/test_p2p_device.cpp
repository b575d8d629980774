// The Wi-Fi Direct device state of a port: the defaults of the device and
// client modes, the WPS config methods, the discovery mode and phase, the
// social channel list, the device tick, the state names and the trace points.
#include <functional>
#include <set>
#include <string>

#include "Common/p2p/P2pDevice.h"
#include "Common/p2p/P2pTables.h"
#include "platform/wdi/WdiAdapterServices.h"
#include "p2p/p2p_ie_fixture.h"
#include "support/verifier.h"

namespace kqtest {
namespace {

// Bits 4 to 7 of this value hold 7, the group-owner intent the defaults test expects; the client
// test passes 0xF0 instead and expects 15. Bits 12 to 14 are zero, and they are the ones that pick
// the WPS config methods.
constexpr ULONG kDefaultControl = 0x663B8B78u;   // "WifiDirectControl" default

class P2pDeviceTest : public P2pIeFixture {
protected:
    // The listen channel and the group channel differ on purpose, so a default copied from the
    // wrong setting shows up in the checks.
    void Settings(PPORT_BLOCK p, ULONG control = kDefaultControl) {
        p->Cfg.WifiDirectControl = control;
        p->Cfg.WfdListenChannel = 6;
        p->Cfg.WfdGOOperatingChannel = 11;
    }
};

TEST_F(P2pDeviceTest, DefaultsOfTheDeviceMode) {
    Settings(Device);
    // A port's first change to the device mode: the host's operation mode
    // is the device's, the sub-mode still the station's.
    Device->Wdi.OperationMode = KQ_OPMODE_P2P_DEVICE;
    Device->SubMode = PORT_SUBTYPE_STATION;
    // Whatever an earlier device left in the tables goes.
    P2pPeerTabInit(A);
    const UCHAR peer[6] = {0x02, 0x50, 0, 0, 0, 1};
    // An insert returns the slot of the record, and the tables end at slot 30, so a result below
    // 30 means the record went in. Without these asserts the later check for empty tables could
    // pass because nothing was ever stored.
    ASSERT_LT(P2pPeerTabInsert(A, peer, P2PSTATE_DISCOVERY, nullptr, 0), 30);
    ASSERT_LT(P2pDiscoTabInsert(A, peer, peer, nullptr, 0), 30);
    // Set to 1 beforehand so that the 0 expected below has to come from the initialisation.
    Device->P2p.DeviceFilterPresent = 1;
    P2pInitPortDefaults(A, Device);
    const P2P_PORT_STATE& p = Device->P2p;
    EXPECT_EQ(std::string((const char*)p.DeviceName, p.DeviceNameLength), "Tervan-P2P");
    EXPECT_EQ(std::string((const char*)p.GroupSsid, p.GroupSsidLength), "DIRECT-");
    EXPECT_EQ(p.GoIntent, 7);
    EXPECT_EQ(p.ListenChannel, 6);
    // Both the group channel and the operating channel start from the group-owner setting of 11,
    // while the listen channel keeps its own 6.
    EXPECT_EQ(p.GroupChannel, 11);
    EXPECT_EQ(p.OperatingChannel, 11);
    EXPECT_EQ(p.DiscoveryState.Load(), (ULONG)P2P_DISABLE);
    EXPECT_EQ(p.P2pState, 0u);
    EXPECT_EQ(p.GroupPeerState, 31u);
    EXPECT_EQ(p.RequestedPasswordId, 0xFFFF);
    EXPECT_EQ(p.Manageability, 0xFF);
    EXPECT_EQ(p.DiscoveryMode, P2P_DISCOVERY_MODE_SCAN);
    EXPECT_EQ(p.ScanType, 3u);
    EXPECT_EQ(p.MsTicks, 300u);
    EXPECT_EQ(p.SplitScanBudget, 150);
    EXPECT_EQ(p.GoHtFlag, 1);
    EXPECT_EQ(p.WpsMessageIndex, 0xFFFF);
    EXPECT_EQ(p.DeviceFilterPresent, 0);
    // The group owner's device address starts as port 0's own MAC address, not as zeros.
    EXPECT_EQ(Bytes(p.GoDeviceAddress, p.GoDeviceAddress + 6), Bytes(P(0)->OwnMacAddress, P(0)->OwnMacAddress + 6));
    EXPECT_EQ(A->P2p->Tables.PeerCount, 0);
    EXPECT_EQ(A->P2p->Tables.DiscoCount, 0);
    // The count alone would not show a record still reachable by its address, so the search has to
    // miss as well.
    EXPECT_EQ(P2pPeerTabSearch(A, peer), P2P_TABLE_NONE);
    ASSERT_EQ(p.ScanChannelCount, P2P_SOCIAL_CHANNEL_ENTRIES);
    const UCHAR social[3] = {1, 6, 11};
    // The three social channels repeat through the whole list: entry 3 is channel 1 again, entry 4
    // is 6 and entry 5 is 11.
    for (ULONG i = 0; i < P2P_SOCIAL_CHANNEL_ENTRIES; i++) EXPECT_EQ(p.ScanChannels[i], social[i % 3]);
    EXPECT_EQ(p.ScanDwell, 25u);
    // The body worked with the station's sub-mode; the port is handed back with the device's.
    Device->SubMode = PORT_SUBTYPE_P2P_DEVICE;
}

TEST_F(P2pDeviceTest, TheClientModeKeepsTheTables) {
    // The port has the client type but the device sub-mode, the counterpart of the device test,
    // where the sub-mode was still the station's. Here the defaults must not empty the tables,
    // which the device and client ports share through the adapter.
    PPORT_BLOCK client = AddPort(3, PORT_TYPE_P2P_CLIENT, PORT_SUBTYPE_P2P_DEVICE);
    client->Wdi.OperationMode = KQ_OPMODE_P2P_CLIENT;   // the device's sub-mode left from before
    Settings(client, 0x000000F0u);
    P2pPeerTabInit(A);
    const UCHAR peer[6] = {0x02, 0x50, 0, 0, 0, 1};
    ASSERT_LT(P2pPeerTabInsert(A, peer, P2PSTATE_DISCOVERY, nullptr, 0), 30);
    P2pInitPortDefaults(A, client);
    EXPECT_NE(P2pPeerTabSearch(A, peer), P2P_TABLE_NONE);
    // No social channel list is built for the client mode; the device mode fills it at once.
    EXPECT_EQ(client->P2p.ScanChannelCount, 0);
    EXPECT_EQ(client->P2p.GoIntent, 15);
    EXPECT_EQ(std::string((const char*)client->P2p.DeviceName, client->P2p.DeviceNameLength), "Tervan-P2P");
}

TEST_F(P2pDeviceTest, ConfigMethodsFromTheControlBits) {
    // Rows 2, 3 and 4 each select one method, and 0x0188 is those three together (0x0100, 0x0080
    // and 0x0008). The values 0, 5, 6 and 7 fall back to that combination. The 0x0004 of row 1 is
    // not part of it.
    const std::pair<ULONG, USHORT> rows[] = {{0, 0x0188}, {1, 0x0004}, {2, 0x0008}, {3, 0x0100},
                                             {4, 0x0080}, {5, 0x0188}, {6, 0x0188}, {7, 0x0188}};
    for (auto [bits, methods] : rows) {
        // The three selector bits are cleared before the row is put in, so no row inherits bits
        // from the default. Row 1 gives 0x663B9B78, row 7 gives 0x663BFB78; bit 15 is set in every
        // row.
        Device->Cfg.WifiDirectControl = (kDefaultControl & ~0x7000u) | (bits << 12) | 0x8000u;
        P2pSetConfigMethods(A, Device);
        EXPECT_EQ(Device->P2p.ConfigMethods, methods) << "bits " << bits;
        P2pResetWpsState(A, Device);
        // The WPS reset keeps the raw selector, even for 5 to 7, where the config methods above
        // fall back to the combination.
        EXPECT_EQ(Device->P2p.WpsMethod, bits);
    }
}

TEST_F(P2pDeviceTest, DiscoveryModeListensOnlyWhileTheStationIsConnected) {
    P2pSetDiscoveryMode(A, Device, P2P_DISCOVERY_MODE_FULL);
    EXPECT_EQ(Device->P2p.DiscoveryMode, P2P_DISCOVERY_MODE_FULL);
    // The flag is set on port 0, not on the device port: the station's connection limits what the
    // device may do. The same request for the full mode then ends as listen only.
    PortFlagsSet(P(0), PORT_FLAG_STA_CONNECTED);
    P2pSetDiscoveryMode(A, Device, P2P_DISCOVERY_MODE_FULL);
    EXPECT_EQ(Device->P2p.DiscoveryMode, P2P_DISCOVERY_MODE_LISTEN);
}

TEST_F(P2pDeviceTest, DiscoveryPhasesRunTenToThirtyFourTicks) {
    std::set<ULONG> lengths;
    // The length is random, so one call proves little. Ten to thirty-four gives 25 possible
    // values, and 500 draws make it practically certain that more than ten of them turn up.
    for (int i = 0; i < 500; i++) {
        // A count other than zero, so that the reset to 0 is visible in each round.
        Device->P2p.DiscoveryTicks = 9;
        P2pDiscoveryInitState(A, Device);
        EXPECT_EQ(Device->P2p.DiscoveryState.Load(), (ULONG)P2P_IDLE);
        EXPECT_EQ(Device->P2p.DiscoveryTicks, 0u);
        lengths.insert(Device->P2p.PhaseLength);
    }
    // The set is ordered, so its first element is the shortest phase drawn and its last the
    // longest.
    EXPECT_GE(*lengths.begin(), 10u);
    EXPECT_LE(*lengths.rbegin(), 34u);
    EXPECT_GT(lengths.size(), 10u) << "the phase length is drawn";
}

// With listen channel 6 the defaults test expects 1, 6, 11 repeated. With 11 every entry becomes
// 11, and the length of the list stays the same.
TEST_F(P2pDeviceTest, SocialChannelsFollowAForcedListenChannel) {
    Device->Cfg.WfdListenChannel = 11;
    Device->P2p.ScanListReady = 1;
    P2pSetSocialChannels(A, Device);
    ASSERT_EQ(Device->P2p.ScanChannelCount, P2P_SOCIAL_CHANNEL_ENTRIES);
    for (ULONG i = 0; i < P2P_SOCIAL_CHANNEL_ENTRIES; i++) EXPECT_EQ(Device->P2p.ScanChannels[i], 11);
}

TEST_F(P2pDeviceTest, TheTickCountsAndAgesThePeers) {
    P2pPeerTabInit(A);
    const UCHAR peer[6] = {0x02, 0x50, 0, 0, 0, 1};
    ASSERT_LT(P2pPeerTabInsert(A, peer, P2PSTATE_DISCOVERY, nullptr, 0), 30);
    // Off (discovery state 0): nothing moves.
    P2pDeviceTick(A, Device);
    EXPECT_EQ(Device->P2p.DiscoveryTicks, 0u);
    Device->P2p.DiscoveryState.Store(P2P_IDLE);
    // Stops one tick short of the lifetime, so the checks below see the peer at the last moment it
    // may still be in the table. The tick made while the discovery was off must not have aged it.
    for (ULONG t = 0; t < P2P_PEER_LIFETIME - 1; t++) P2pDeviceTick(A, Device);
    EXPECT_EQ(Device->P2p.DiscoveryTicks, P2P_PEER_LIFETIME - 1);
    EXPECT_EQ(Device->P2p.DiscoveryCycles, P2P_PEER_LIFETIME - 1);
    // This counter starts from 0 here because the port defaults, which would set it to 300, are
    // not applied in this test.
    EXPECT_EQ(Device->P2p.MsTicks, P2P_PEER_LIFETIME - 1);
    EXPECT_EQ(Device->P2p.PeerChangeTicks, P2P_PEER_LIFETIME - 1);
    EXPECT_NE(P2pPeerTabSearch(A, peer), P2P_TABLE_NONE);
    // This one tick completes the lifetime and must remove the record.
    P2pDeviceTick(A, Device);
    EXPECT_EQ(P2pPeerTabSearch(A, peer), P2P_TABLE_NONE) << "a peer not heard for its lifetime goes";
    // A port that is not the device port has no tick.
    P2pDeviceTick(A, P(0));
    EXPECT_EQ(P(0)->P2p.DiscoveryTicks, 0u);
}

TEST_F(P2pDeviceTest, HostDrivenTimeoutsFromNdis630On) {
    NDIS6_LAYER_BLOCK layer = {};
    // The layer block lives on this test's stack, so the pointer has to be taken back before the
    // function ends, or the adapter would keep a dangling one.
    A->Ndis6Layer = &layer;
    Device->P2p.DiscoveryState.Store(P2P_IDLE);
    // The tick counts first: 300 becomes 301, past the 30 s of the state.
    for (ULONG version : {0x60014u, 0x6001Eu}) {
        layer.NdisVersion = version;
        Device->Wdi.P2p.MsState = 43;
        Device->P2p.MsTicks = 300;
        P2pDeviceTick(A, Device);
        // From 6.30 on the timed-out state 43 falls back to 41; on 6.20 it stays. The scan
        // permission test refuses the station's scan in 43 and allows it in 41, so the fallback
        // also lets scans resume.
        EXPECT_EQ(Device->Wdi.P2p.MsState, version >= 0x6001Eu ? 41u : 43u) << std::hex << version;
    }
    A->Ndis6Layer = nullptr;
}

// The names are plain lookups and need no adapter, hence no fixture. One function serves the
// discovery, group and host-driven states, which use separate number ranges; 9, 14 and 46 are
// numbers without a name and must give the unknown text.
TEST(P2pStateNames, TablesAndTheirEdges) {
    EXPECT_STREQ(P2pGetStateName(0), "P2P_DISABLE");
    EXPECT_STREQ(P2pGetStateName(8), "P2P_LISTEN_COMPLETE");
    EXPECT_STREQ(P2pGetStateName(9), "***UNKNOWN state***");
    EXPECT_STREQ(P2pGetStateName(14), "***UNKNOWN state***");
    EXPECT_STREQ(P2pGetStateName(17), "GroupForming as Client");
    EXPECT_STREQ(P2pGetStateName(30), "P2P_I_AM_GO_OP");
    EXPECT_STREQ(P2pGetStateName(45), "P2pMs_STATE_PROVISIONING");
    EXPECT_STREQ(P2pGetStateName(46), "***UNKNOWN state***");
    EXPECT_STREQ(P2pGetConfigMethodName(0x80), "PBC   PBC");
    // 0x188 has three method bits set. A value with several bits gets one common text, not a list
    // of names.
    EXPECT_STREQ(P2pGetConfigMethodName(0x188), "***Multiple ConfigMethod***");
    EXPECT_STREQ(P2pGetDevicePasswordIdName(4), "DEV_PASS_ID_PBC");
    EXPECT_STREQ(P2pGetDevicePasswordIdName(2), "***UNKNOWN dpid***");
}

}  // namespace
}  // namespace kqtest

namespace kqtest {
namespace {

// A device port's tear-down of the group it ran itself: as group owner its
// WPS run stops, the station port forgets the formed group, the group-owner
// bytes are left, its clients' entries go and its absence schedule ends;
// as a client the link goes down.  Both end idle with the "DIRECT-" SSID.
TEST_F(P2pDeviceTest, TheTearDownOfTheGroupTheDeviceRan) {
    // The state and sub-mode are the input of a case; goRunning and wasOwner are the bytes
    // expected after the tear-down.
    struct Case {
        const char* what;
        ULONG subMode;
        ULONG state;
        UCHAR goRunning, wasOwner;
    } cases[] = {
        {"group owner", PORT_SUBTYPE_P2P_GO, P2P_I_AM_GO_OP, 1, 1},
        {"client", PORT_SUBTYPE_P2P_CLIENT, P2P_I_AM_CLIENT_OP, 0, 0},
    };
    const UCHAR group[6] = {0x02, 0x33, 0x00, 0x00, 0x00, 0x01};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Settings(Device);
        // The port names itself as its device port, which makes this the group the device ran on
        // its own port.
        Device->P2p.DevicePortNumber = (UCHAR)Device->PortNumber;
        PortSetSubMode(Device, c.subMode);
        PortSetBssid(Device, group);
        Device->P2p.P2pState = c.state;
        // Cleared after the sub-mode change, so the 1 expected for the group owner is written
        // after this point and is not left over from the set-up or from the case before.
        Device->P2p.GoRunning = Device->P2p.WasGroupOwner = 0;
        A->P2p->WasGroupOwner = 0;
        Device->P2p.GoIntent = 7;
        // 2 is the value a started WPS exchange has after P2pSetWps. The status is set to 0 so
        // that the 1 checked below proves the stop.
        Device->P2p.Wps.Running = 2;
        Device->Mlme.Wsc.Status = 0;
        // In the Wi-Fi Direct encoding the top bit switches the opportunistic power save on and
        // the other bits give the window, so 0x8A is on with a window of 10. The whole byte must
        // be 0 afterwards.
        Device->P2pNoaClient.CtWindowOppPs = 0x8A;
        A->P2p->GroupFormed = 1;
        // The station port carries the group's address as well, so the test can see it replaced by
        // all 0xFF.
        PortSetBssid(P(0), group);
        // Only a group owner has clients. For the client case the peer count is 0 from the start,
        // and the check on it says nothing there.
        if (c.subMode == PORT_SUBTYPE_P2P_GO) AddClient(Device, 1, "kq-client", 0);
        P2pDown(A, Device);
        EXPECT_EQ(Device->Mlme.Wsc.Status, 1) << "the WPS run did not stop";
        EXPECT_EQ(Device->P2p.Wps.Role, 0);
        for (int i = 0; i < 6; i++) EXPECT_EQ(P(0)->CurrentBssid[i], 0xFF) << "the station port still names the group";
        EXPECT_EQ(A->P2p->GroupFormed, 0);
        EXPECT_EQ(Device->P2p.GoRunning, c.goRunning);
        EXPECT_EQ(Device->P2p.WasGroupOwner, c.wasOwner);
        EXPECT_EQ(A->P2p->WasGroupOwner, c.wasOwner);
        EXPECT_EQ(Device->Mlme.Peers.Count, 0u) << "the group's entries stay";
        EXPECT_EQ(Device->P2pNoaClient.CtWindowOppPs, 0) << "the opportunistic power save stays";
        EXPECT_EQ(Device->P2p.P2pState, (ULONG)P2P_CONNECT_IDLE);
        EXPECT_EQ(std::string((const char*)Device->P2p.GroupSsid, Device->P2p.GroupSsidLength), "DIRECT-");
    }
}

class P2pDeviceStateTest : public P2pIeFixture {
protected:
    // Replaces the channels of the adapter's region list. Only the channel number of an entry is
    // written; its other fields keep what they had.
    void Channels(std::initializer_list<UCHAR> list) {
        CHANNEL_LIST* l = &A->RegDomain.ChannelList;
        l->Count = 0;
        for (UCHAR ch : list) l->Entries[l->Count++].Channel = ch;
    }
    Bytes List(PPORT_BLOCK p) { return Bytes(p->P2p.ScanChannels, p->P2p.ScanChannels + p->P2p.ScanChannelCount); }
    // Reads back the channels in the firmware scan request. The request keeps its content between
    // updates, so a test that expects nothing to be handed over must set the total count to 0
    // first.
    Bytes Handed() {
        Bytes out;
        const FW_SCAN_REQUEST& b = A->Sync.ScanReq;
        for (ULONG i = 0; i < b.TotalCount; i++) out.push_back(b.Channels[i].Channel);
        return out;
    }
};

TEST_F(P2pDeviceStateTest, ScanChannelListByScanType) {
    Channels({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 36, 40, 44, 48, 149});
    P2P_PORT_STATE& p = Device->P2p;
    // The whole list, with the firmware not building its own.
    A->Registry.FwBuildScnChList = 0;
    p.ScanType = 3;
    P2pScanChannelUpdate(A, Device);
    EXPECT_EQ(List(Device), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 36, 40, 44, 48, 149}));
    EXPECT_EQ(Handed(), List(Device));
    // Entry 13 is channel 36, the first one above the thirteen 2.4 GHz channels, so the band
    // changes exactly there.
    EXPECT_EQ(A->Sync.ScanReq.Channels[13].Band, 2);
    EXPECT_EQ(A->Sync.ScanReq.Channels[0].Band, 1);
    EXPECT_EQ(p.ScanDwell, 20u);
    EXPECT_EQ(p.ScanPassCount, 1);
    // With it building the list, nothing is handed over.
    A->Registry.FwBuildScnChList = 1;
    // The first update left 18 entries in the request; without this reset the check would see
    // those.
    A->Sync.ScanReq.TotalCount = 0;
    p.ScanListReady = 0;
    P2pScanChannelUpdate(A, Device);
    EXPECT_EQ(A->Sync.ScanReq.TotalCount, 0);
    EXPECT_EQ(p.ScanListReady, 0);
    // Social channels.
    p.ScanType = 2;
    // The firmware still builds its own list here, yet the 24 social entries are handed over. The
    // setting held back the whole list of scan type 3, not this one.
    P2pScanChannelUpdate(A, Device);
    EXPECT_EQ(p.ScanChannelCount, 24);
    EXPECT_EQ(Handed().size(), 24u);
    // Automatic, after 40 cycles, for a running group owner: a list of
    // three grows to the first eleven channels.
    p.ScanType = 0;
    // 41 is the first count past the limit of 40 cycles.
    p.DiscoveryCycles = 41;
    p.P2pState = P2P_I_AM_GO_OP;
    p.ScanChannelCount = 3;
    P2pScanChannelUpdate(A, Device);
    // The region list goes on with 12, 13 and the 5 GHz channels, but the grown list ends at
    // channel 11.
    EXPECT_EQ(List(Device), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(p.ScanDwell, 25u);
}

TEST_F(P2pDeviceStateTest, ATargetedDeviceIsSearchedOnItsOwnChannel) {
    const UCHAR dev[6] = {0x02, 0x77, 0, 0, 0, 5};
    P2pDiscoTabInit(A);
    UCHAR i = P2pDiscoTabInsert(A, dev, dev, nullptr, 0);
    // Status 1 marks the record as in use; the insert alone does not do that, as the trace test
    // shows.
    A->P2p->Tables.Disco[i].Status = 1;
    A->P2p->Tables.Disco[i].DeviceChannel = 11;
    P2P_PORT_STATE& p = Device->P2p;
    p.ScanType = 1;
    p.DiscoveryFilter = 0x01;
    p.DeviceFilterCount = 1;
    memset(p.DeviceFilter[0], 0, P2P_DEVICE_FILTER_ENTRY_SIZE);
    memcpy(p.DeviceFilter[0], dev, 6);
    // A filter entry starts with the six address bytes. Byte 6 is the match type and byte 8 the
    // length of the SSID.
    p.DeviceFilter[0][6] = 1;
    A->Sync.ScanReq.TotalCount = 0;
    P2pScanChannelUpdate(A, Device);
    // The list consists of 32 entries, all with the channel found in the device's discovery
    // record, so the whole scan stays where that device is.
    EXPECT_EQ(List(Device), Bytes(32, 11));
    // Match type 2 wants the group's SSID as well: a huge SSID length in the
    // request matches nothing (and reads nothing past the entry).
    p.DeviceFilter[0][6] = 2;
    p.DeviceFilter[0][8] = 0xFF;
    A->Sync.ScanReq.TotalCount = 0;
    // With the firmware building its own list, a whole-list scan would hand over nothing either. A
    // total above 0 could then only come from a match that should not happen.
    A->Registry.FwBuildScnChList = 1;
    p.ScanChannelCount = 0;
    P2pScanChannelUpdate(A, Device);
    EXPECT_EQ(A->Sync.ScanReq.TotalCount, 0);
}

TEST_F(P2pDeviceStateTest, WpsPinAndPushButton) {
    struct Case {
        const char* name;
        ULONG method;
        UCHAR kind;
        // Must hold eight bytes, because the test copies eight regardless of the PIN kind; the
        // 4-digit row is padded with zeros for that.
        Bytes pin;
        Bytes copy;        // what the exchange uses, empty: nothing copied
        UCHAR code;
    } cases[] = {
        {"8-digit PIN of zeros", P2P_WPS_METHOD_PIN, 4, Bytes(8, 0), {}, 0},
        {"8-digit PIN", P2P_WPS_METHOD_KEYPAD, 4, Text("12345670"), Text("12345670"), 4},
        {"4-digit PIN", P2P_WPS_METHOD_DISPLAY, 2, Concat({Text("1234"), Bytes(4, 0)}), Text("1234"), 2},
        {"push button", P2P_WPS_METHOD_PBC, 0, Bytes(8, 0), Text("00000000"), 4},
    };
    for (const Case& c : cases) {
        P2P_WPS_STATE& w = Device->P2p.Wps;
        // A full reset for each case, so a PIN copied by the previous one cannot pass for a
        // result, and zeros in the copy really mean that nothing was copied.
        memset(&w, 0, sizeof w);
        w.RequestWord = c.method;
        w.PinKind = c.kind;
        memcpy(w.Pin, c.pin.data(), 8);
        // Forming as a client is what leads to the role 1 checked below.
        Device->P2p.P2pState = P2P_ANY_IN_FORMATION_AS_CLIENT;
        Device->P2p.OperatingChannel = 11;
        P2pSetWps(A, Device);
        EXPECT_EQ(w.Running, 2) << c.name;
        EXPECT_EQ(w.Step, 4) << c.name;
        EXPECT_EQ(w.Role, 1) << c.name;
        EXPECT_EQ(w.Channel, 11) << c.name;
        EXPECT_EQ(w.PinLengthCode, c.code) << c.name;
        // Compares only as many bytes as the row lists; for the 4-digit PIN the second half of the
        // copy is not looked at.
        if (!c.copy.empty()) EXPECT_EQ(Bytes(w.PinCopy, w.PinCopy + c.copy.size()), c.copy) << c.name;
        else EXPECT_EQ(Bytes(w.PinCopy, w.PinCopy + 8), Bytes(8, 0)) << c.name;
    }
    // The last case was the push button. Its row gave zero bytes, and the exchange has replaced
    // them with eight '0' characters in the PIN itself, not just in the copy.
    EXPECT_EQ(Bytes(Device->P2p.Wps.Pin, Device->P2p.Wps.Pin + 8), Text("00000000"));
    EXPECT_EQ(Device->P2p.AuthMode, 7);
    EXPECT_EQ(Device->P2p.Cipher, 4);
}

TEST_F(P2pDeviceStateTest, TheListenChannelWaitsForAFormingOrRunningGroup) {
    Device->P2p.DiscoveryState.Store(P2P_IDLE);
    Device->P2p.DevicePortNumber = 1;
    Device->P2p.ListenChannel = 6;
    // State 29, the operating client, lets the channel move; state 30, the operating group owner,
    // holds it.
    const std::pair<ULONG, bool> rows[] = {{13, true}, {17, true}, {29, true}, {16, false},
                                           {23, false}, {27, false}, {30, false}};
    for (auto [state, moves] : rows) {
        // Put back for each row, since a row that moves leaves the port on channel 6.
        Device->Channel = 44;
        Device->P2p.P2pState = state;
        Device->P2p.GoIntent = 7;
        P2pDefaultListenChannel(A, Device);
        EXPECT_EQ(Device->Channel, moves ? 6 : 44) << state;
    }
    // An autonomous group owner stays too.
    Device->Channel = 44;
    Device->P2p.P2pState = 13;
    // State 13 with intent 7 moved in the first row, so it is the intent of 16 alone that keeps
    // the channel here.
    Device->P2p.GoIntent = 16;
    P2pDefaultListenChannel(A, Device);
    EXPECT_EQ(Device->Channel, 44);
}

// The question is asked for port 0, while the states that decide it are set on the device port.
TEST_F(P2pDeviceStateTest, ScanPermission) {
    EXPECT_TRUE(P2PIsScanAllowed(A, P(0))) << "a device not discovering";
    Device->P2p.DiscoveryState.Store(P2P_IDLE);
    Device->Wdi.P2p.MsState = 41;
    EXPECT_TRUE(P2PIsScanAllowed(A, P(0)));
    Device->Wdi.P2p.MsState = 43;
    EXPECT_FALSE(P2PIsScanAllowed(A, P(0))) << "a host-driven exchange under way";
}

TEST_F(P2pDeviceStateTest, ResumeAfterAScanEndsTheGroupFormationsScanStep) {
    Device->P2p.DiscoveryState.Store(P2P_SEARCH);
    // States 18 and 21 both end in 22, and 19 goes on to 20. State 13 is not a scan step and has
    // to stay as it is.
    const std::pair<ULONG, ULONG> rows[] = {{18, 22}, {21, 22}, {19, 20}, {13, 13}};
    for (auto [from, to] : rows) {
        Device->P2p.P2pState = from;
        // Called with the station port, yet it is the device port's state that moves on. Only the
        // first row starts from the search state; the later ones begin idle and must remain so.
        P2pResumeAfterScan(A, P(0));
        EXPECT_EQ(Device->P2p.P2pState, to) << from;
        EXPECT_EQ(Device->P2p.DiscoveryState.Load(), (ULONG)P2P_IDLE);
    }
}

TEST_F(P2pDeviceTest, TracePointsNameTheRecordsAndPortsTheyShow) {
    const UCHAR peer[6] = {0x02, 0x50, 0, 0, 0, 7};
    const UCHAR dev[6] = {0x02, 0x51, 0, 0, 0, 8};
    P2pPeerTabInit(A);
    P2pDiscoTabClear(A);
    // This peer is past discovery and the next one is not. That difference is what the summary
    // case relies on.
    const UCHAR p = P2pPeerTabInsert(A, peer, P2PSTATE_CONNECT_COMMAND, nullptr, 0);
    const UCHAR q = P2pPeerTabInsert(A, dev, P2PSTATE_DISCOVERY, nullptr, 0);
    const UCHAR d = P2pDiscoTabInsert(A, dev, dev, nullptr, 0);
    ASSERT_LT(p, 30);
    ASSERT_LT(q, 30);
    ASSERT_LT(d, 30);
    Device->P2p.P2pState = P2P_ANY_IN_FORMATION_AS_GO;

    struct Case {
        const char* what;
        std::function<void()> run;
        const char* needle;
        // The number of trace lines that must contain the needle; 0 means the call prints no such
        // line.
        size_t lines;
    };
    // The order of the rows matters. The second marks the discovery record as in use, so the
    // unused case has to run before it, and the discovery state set by one row stays for those
    // after it.
    const Case cases[] = {
        {"a discovery record not yet in use", [&] { P2PPrintDiscoEntry(A, d); }, "disco ", 0},
        {"a discovery record in use",
         [&] {
             A->P2p->Tables.Disco[d].Status = 1;
             P2PPrintDiscoEntry(A, d);
         },
         "device 02:51:00:00:00:08", 1},
        {"past the discovery table", [&] { P2PPrintDiscoEntry(A, 30); }, "disco ", 0},
        {"a peer record", [&] { P2PPrintPeerEntry(A, p); }, "device 02:50:00:00:00:07", 1},
        {"past the peer table", [&] { P2PPrintPeerEntry(A, 255); }, "peer 255", 0},
        {"a port while the device does not discover",
         [&] {
             Device->P2p.DiscoveryState.Store(0);
             P2PPrintPortStates(A, Device);
         },
         "P2P port ", 0},
        {"a port while the device discovers",
         [&] {
             Device->P2p.DiscoveryState.Store(P2P_LISTEN);
             P2PPrintPortStates(A, Device);
         },
         "P2P port 1: P2P state", 1},
        {"the summary lists the peers past discovery only", [&] { P2PPrintState(A); }, "device 02:5", 1},
        {"the summary names the group", [&] { P2PPrintState(A); }, "P2P group: flags", 1},
    };
    for (const Case& c : cases) {
        // Drops the lines of the set-up and of earlier cases, so the count belongs to this call
        // alone.
        ossim::ClearTrace();
        c.run();
        EXPECT_EQ(TraceCount(c.needle), c.lines) << c.what;
    }
}

}  // namespace
}  // namespace kqtest
