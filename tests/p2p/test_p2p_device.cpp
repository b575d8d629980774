// The Wi-Fi Direct device state of a port: the defaults of the device and
// client modes, the WPS config methods, the discovery mode and phase, the
// social channel list, the device tick and the state names.
#include <set>
#include <string>

#include "Common/p2p/P2pDevice.h"
#include "Common/p2p/P2pTables.h"
#include "p2p/p2p_ie_fixture.h"

namespace kqtest {
namespace {

constexpr ULONG kDefaultControl = 0x663B8B78u;   // "WifiDirectControl" default

class P2pDeviceTest : public P2pIeFixture {
protected:
    void Settings(PPORT_BLOCK p, ULONG control = kDefaultControl) {
        p->Cfg.WifiDirectControl = control;
        p->Cfg.WfdListenChannel = 6;
        p->Cfg.WfdGOOperatingChannel = 11;
    }
};

TEST_F(P2pDeviceTest, DefaultsOfTheDeviceMode) {
    Settings(Device);
    // Whatever an earlier device left in the tables goes.
    P2pPeerTabInit(A);
    const UCHAR peer[6] = {0x02, 0x50, 0, 0, 0, 1};
    ASSERT_LT(P2pPeerTabInsert(A, peer, P2PSTATE_DISCOVERY, nullptr, 0), 30);
    ASSERT_LT(P2pDiscoTabInsert(A, peer, peer, nullptr, 0), 30);
    Device->P2p.DeviceFilterPresent = 1;
    P2pInitPortDefaults(A, Device);
    const P2P_PORT_STATE& p = Device->P2p;
    EXPECT_EQ(std::string((const char*)p.DeviceName, p.DeviceNameLength), "Tervan-P2P");
    EXPECT_EQ(std::string((const char*)p.GroupSsid, p.GroupSsidLength), "DIRECT-");
    EXPECT_EQ(p.GoIntent, 7);
    EXPECT_EQ(p.ListenChannel, 6);
    EXPECT_EQ(p.GroupChannel, 11);
    EXPECT_EQ(p.OperatingChannel, 11);
    EXPECT_EQ(p.DiscoveryState, (ULONG)P2P_DISABLE);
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
    EXPECT_EQ(Bytes(p.GoDeviceAddress, p.GoDeviceAddress + 6), Bytes(P(0)->OwnMacAddress, P(0)->OwnMacAddress + 6));
    EXPECT_EQ(A->P2p->Tables.PeerCount, 0);
    EXPECT_EQ(A->P2p->Tables.DiscoCount, 0);
    EXPECT_EQ(P2pPeerTabSearch(A, peer), P2P_TABLE_NONE);
    ASSERT_EQ(p.ScanChannelCount, P2P_SOCIAL_CHANNEL_ENTRIES);
    const UCHAR social[3] = {1, 6, 11};
    for (ULONG i = 0; i < P2P_SOCIAL_CHANNEL_ENTRIES; i++) EXPECT_EQ(p.ScanChannels[i], social[i % 3]);
    EXPECT_EQ(p.ScanDwell, 25u);
}

TEST_F(P2pDeviceTest, TheClientModeKeepsTheTables) {
    PPORT_BLOCK client = AddPort(3, PORT_TYPE_P2P_CLIENT, PORT_SUBTYPE_P2P_CLIENT);
    Settings(client, 0x000000F0u);
    P2pPeerTabInit(A);
    const UCHAR peer[6] = {0x02, 0x50, 0, 0, 0, 1};
    ASSERT_LT(P2pPeerTabInsert(A, peer, P2PSTATE_DISCOVERY, nullptr, 0), 30);
    P2pInitPortDefaults(A, client);
    EXPECT_NE(P2pPeerTabSearch(A, peer), P2P_TABLE_NONE);
    EXPECT_EQ(client->P2p.ScanChannelCount, 0);
    EXPECT_EQ(client->P2p.GoIntent, 15);
    EXPECT_EQ(std::string((const char*)client->P2p.DeviceName, client->P2p.DeviceNameLength), "Tervan-P2P");
}

TEST_F(P2pDeviceTest, ConfigMethodsFromTheControlBits) {
    const std::pair<ULONG, USHORT> rows[] = {{0, 0x0188}, {1, 0x0004}, {2, 0x0008}, {3, 0x0100},
                                             {4, 0x0080}, {5, 0x0188}, {6, 0x0188}, {7, 0x0188}};
    for (auto [bits, methods] : rows) {
        Device->Cfg.WifiDirectControl = (kDefaultControl & ~0x7000u) | (bits << 12) | 0x8000u;
        P2pSetConfigMethods(A, Device);
        EXPECT_EQ(Device->P2p.ConfigMethods, methods) << "bits " << bits;
        P2pResetWpsState(A, Device);
        EXPECT_EQ(Device->P2p.WpsMethod, bits);
    }
}

TEST_F(P2pDeviceTest, DiscoveryModeListensOnlyWhileTheStationIsConnected) {
    P2pSetDiscoveryMode(A, Device, P2P_DISCOVERY_MODE_FULL);
    EXPECT_EQ(Device->P2p.DiscoveryMode, P2P_DISCOVERY_MODE_FULL);
    PortFlagsSet(P(0), PORT_FLAG_STA_CONNECTED);
    P2pSetDiscoveryMode(A, Device, P2P_DISCOVERY_MODE_FULL);
    EXPECT_EQ(Device->P2p.DiscoveryMode, P2P_DISCOVERY_MODE_LISTEN);
}

TEST_F(P2pDeviceTest, DiscoveryPhasesRunTenToThirtyFourTicks) {
    std::set<ULONG> lengths;
    for (int i = 0; i < 500; i++) {
        Device->P2p.DiscoveryTicks = 9;
        P2pDiscoveryInitState(A, Device);
        EXPECT_EQ(Device->P2p.DiscoveryState, (ULONG)P2P_IDLE);
        EXPECT_EQ(Device->P2p.DiscoveryTicks, 0u);
        lengths.insert(Device->P2p.PhaseLength);
    }
    EXPECT_GE(*lengths.begin(), 10u);
    EXPECT_LE(*lengths.rbegin(), 34u);
    EXPECT_GT(lengths.size(), 10u) << "the phase length is drawn";
}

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
    Device->P2p.DiscoveryState = P2P_IDLE;
    for (ULONG t = 0; t < P2P_PEER_LIFETIME - 1; t++) P2pDeviceTick(A, Device);
    EXPECT_EQ(Device->P2p.DiscoveryTicks, P2P_PEER_LIFETIME - 1);
    EXPECT_EQ(Device->P2p.DiscoveryCycles, P2P_PEER_LIFETIME - 1);
    EXPECT_EQ(Device->P2p.MsTicks, P2P_PEER_LIFETIME - 1);
    EXPECT_EQ(Device->P2p.PeerChangeTicks, P2P_PEER_LIFETIME - 1);
    EXPECT_NE(P2pPeerTabSearch(A, peer), P2P_TABLE_NONE);
    P2pDeviceTick(A, Device);
    EXPECT_EQ(P2pPeerTabSearch(A, peer), P2P_TABLE_NONE) << "a peer not heard for its lifetime goes";
    // A port that is not the device port has no tick.
    P2pDeviceTick(A, P(0));
    EXPECT_EQ(P(0)->P2p.DiscoveryTicks, 0u);
}

TEST_F(P2pDeviceTest, HostDrivenTimeoutsFromNdis630On) {
    NDIS6_LAYER_BLOCK layer = {};
    A->Ndis6Layer = &layer;
    Device->P2p.DiscoveryState = P2P_IDLE;
    // The tick counts first: 300 becomes 301, past the 30 s of the state.
    for (ULONG version : {0x60014u, 0x6001Eu}) {
        layer.NdisVersion = version;
        Device->Wdi.P2p.MsState = 43;
        Device->P2p.MsTicks = 300;
        P2pDeviceTick(A, Device);
        EXPECT_EQ(Device->Wdi.P2p.MsState, version >= 0x6001Eu ? 41u : 43u) << std::hex << version;
    }
    A->Ndis6Layer = nullptr;
}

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
    EXPECT_STREQ(P2pGetConfigMethodName(0x188), "***Multiple ConfigMethod***");
    EXPECT_STREQ(P2pGetDevicePasswordIdName(4), "DEV_PASS_ID_PBC");
    EXPECT_STREQ(P2pGetDevicePasswordIdName(2), "***UNKNOWN dpid***");
}

}  // namespace
}  // namespace kqtest
