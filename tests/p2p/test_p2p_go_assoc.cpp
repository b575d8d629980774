// The Wi-Fi Direct books of a client associating with the group owner the
// host drives: the client's P2P element makes it a Wi-Fi Direct client with
// its device data (what the Group Info lists), the peer state follows its
// RSN element, the host's WPS-enabled setting and its peer record, and every
// client sets the group's client-associated flag; the group owner's reset
// and tear-down.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Common/ap/MacTable.h"
#include "Common/p2p/P2pDevice.h"
#include "Common/p2p/P2pGo.h"
#include "Common/p2p/P2pGoState.h"
#include "Common/p2p/P2pMs.h"
#include "Common/p2p/P2pTables.h"
#include "p2p/p2p_ie_fixture.h"
#include "platform/ndis6/Ndis6Adapter.h"

namespace {

using kqtest::Bytes;

const UCHAR kIface[6] = {0x02, 0xC2, 0x00, 0x00, 0x00, 0x01};
const UCHAR kDevice[6] = {0x02, 0xD2, 0x00, 0x00, 0x00, 0x01};

// Capability {0x27, 0}, Device Info {device address, config methods 0x0188,
// type 10-0050F204-5, no secondary types, name "KqPhone"}.
Bytes ClientP2pElement() {
    Bytes info(kDevice, kDevice + 6);
    info.insert(info.end(), {0x01, 0x88, 0x00, 0x0A, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x05, 0x00, 0x10, 0x11, 0x00, 0x07});
    info.insert(info.end(), {'K', 'q', 'P', 'h', 'o', 'n', 'e'});
    Bytes attrs = {0x02, 0x02, 0x00, 0x27, 0x00, 0x0D, (uint8_t)info.size(), 0x00};
    attrs.insert(attrs.end(), info.begin(), info.end());
    Bytes e = {0xDD, (uint8_t)(4 + attrs.size()), 0x50, 0x6F, 0x9A, 0x09};
    e.insert(e.end(), attrs.begin(), attrs.end());
    return e;
}

class P2pGoAssocTest : public kqtest::P2pIeFixture {
protected:
    PPORT_BLOCK Go = nullptr;
    void SetUp() override {
        P2pIeFixture::SetUp();
        P2pPeerTabInit(A);
        Go = GroupOwner(2);
    }
    PMAC_TABLE_ENTRY Client() {
        PMAC_TABLE_ENTRY e = MacTableLookup(A, Go, kIface);
        if (e == nullptr) e = MacTableInsertEntry(A, Go, kIface, 1);
        EXPECT_NE(e, nullptr);
        return e;
    }
    ULONG PeerRecordState() {
        const UCHAR i = P2pPeerTabSearch(A, kDevice);
        return i < P2P_PEER_TABLE_SIZE ? A->P2p->Tables.Peer[i].State : 0;
    }
};

TEST_F(P2pGoAssocTest, PeerStateByElementsRsnAndWps) {
    const Bytes p2p = ClientP2pElement();
    struct Case {
        const char* what;
        bool p2p, rsn, wps, recorded;   // recorded: the client's peer record exists, state 29
        UCHAR state;
        bool wpsAfter;
    };
    const Case cases[] = {
        {"P2P, RSN, WPS off", true, true, false, false, P2PSTATE_CLIENT_ASSOC, false},
        {"P2P, no RSN", true, false, false, false, P2PSTATE_CLIENT_WPS, false},
        {"P2P, RSN, WPS on", true, true, true, false, P2PSTATE_CLIENT_WPS, true},
        {"known, no RSN", true, false, false, true, P2PSTATE_CLIENT_WPS, false},
        {"known, RSN, WPS off", true, true, false, true, P2PSTATE_CLIENT_ASSOC, false},
        // Back with its keys after its WPS run: WPS goes off.
        {"known from WPS, RSN, WPS on", true, true, true, true, P2PSTATE_CLIENT_ASSOC, false},
        {"legacy, RSN", false, true, false, false, P2PSTATE_NONP2P_PSK, false},
        {"legacy, no RSN", false, false, false, false, P2PSTATE_NONP2P_WPS, false},
        {"legacy, RSN, WPS on", false, true, true, false, P2PSTATE_NONP2P_WPS, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        P2pPeerTabInit(A);
        A->P2p->Flags = 0;
        if (c.recorded) {
            ASSERT_LT(P2pPeerTabInsert(A, kDevice, P2PSTATE_CLIENT_WPS, nullptr, 0), P2P_PEER_TABLE_SIZE);
        }
        Go->Wdi.P2p.WpsEnabled = c.wps ? 1 : 0;
        PMAC_TABLE_ENTRY e = Client();
        memset(&e->P2pClient, 0, sizeof e->P2pClient);
        const Bytes elements = c.p2p ? p2p : Bytes{0x00, 0x03, 'a', 'b', 'c'};
        P2pMsApAssocGoBuildAssociation(A, Go, e, c.rsn ? TRUE : FALSE, elements.data(), (ULONG)elements.size());
        EXPECT_EQ(e->P2pClient.PeerState, c.state);
        EXPECT_EQ(e->P2pClient.IsP2pClient, c.p2p ? 1 : 0);
        EXPECT_EQ(Go->Wdi.P2p.WpsEnabled, c.wpsAfter ? 1 : 0);
        EXPECT_NE(A->P2p->Flags & P2P_GROUP_FLAG_CLIENT, 0u);
        if (c.p2p) {
            EXPECT_NE(PeerRecordState(), 0u);
        }
    }
}

// What the Group Info lists comes from the element: device address, name,
// config methods, type; the peer record takes the interface addresses.
TEST_F(P2pGoAssocTest, ClientDataFromTheElement) {
    const Bytes p2p = ClientP2pElement();
    // Other elements around it, and a truncated one at the end.
    Bytes elements = {0x00, 0x03, 'a', 'b', 'c', 0x01, 0x01, 0x8C};
    elements.insert(elements.end(), p2p.begin(), p2p.end());
    elements.insert(elements.end(), {0xDD, 0x40, 0x50});
    PMAC_TABLE_ENTRY e = Client();
    P2pMsApAssocGoBuildAssociation(A, Go, e, TRUE, elements.data(), (ULONG)elements.size());
    const P2P_CLIENT_INFO& c = e->P2pClient;
    EXPECT_EQ(memcmp(c.DeviceAddress, kDevice, 6), 0);
    EXPECT_EQ(std::string((const char*)c.DeviceName, c.DeviceNameLength), "KqPhone");
    EXPECT_EQ(c.ConfigMethods, 0x0188);
    EXPECT_EQ(c.DeviceCapability, 0x27);
    EXPECT_EQ(c.Flags & P2P_CLIENT_FLAG_DISCOVERABLE, P2P_CLIENT_FLAG_DISCOVERABLE);   // capability bit 1
    EXPECT_EQ(Bytes(c.PrimaryDeviceType, c.PrimaryDeviceType + 8), kqtest::DeviceType(0x0A, 0x05));
    const UCHAR i = P2pPeerTabSearch(A, kDevice);
    ASSERT_LT(i, P2P_PEER_TABLE_SIZE);
    EXPECT_EQ(memcmp(A->P2p->Tables.Peer[i].InterfaceAddress, kIface, 6), 0);
    EXPECT_EQ(memcmp(A->P2p->Tables.Peer[i].GroupInterfaceAddress, Go->OwnMacAddress, 6), 0);
    // Nothing to read: no P2P client, and no crash on an empty area.
    P2pMsApAssocGoBuildAssociation(A, Go, e, TRUE, nullptr, 0);
    EXPECT_EQ(e->P2pClient.IsP2pClient, 0);
    EXPECT_EQ(e->P2pClient.PeerState, (UCHAR)P2PSTATE_NONP2P_PSK);
}

TEST_F(P2pGoAssocTest, ResetGoStateKeepsAnAutonomousGroup) {
    for (UCHAR intent : {UCHAR(7), UCHAR(16)}) {
        SCOPED_TRACE(intent);
        P2pPeerTabInit(A);
        ASSERT_LT(P2pPeerTabInsert(A, kDevice, P2PSTATE_CLIENT_ASSOC, nullptr, 0), P2P_PEER_TABLE_SIZE);
        const UCHAR low[6] = {0x02, 0xD2, 0, 0, 0, 9};
        ASSERT_LT(P2pPeerTabInsert(A, low, 3, nullptr, 0), P2P_PEER_TABLE_SIZE);
        Go->P2p.GoIntent = intent;
        Go->P2p.GroupCapability = 0x45;
        Go->Channel = 6;
        Go->P2p.RequestedPasswordId = 4;
        P2pResetGoState(A, Go);
        EXPECT_EQ(Go->P2p.GroupCapability, intent == 16 ? 0x01 : 0x00);
        EXPECT_EQ(Go->P2p.RequestedPasswordId, 0xFFFF);
        EXPECT_EQ(Go->P2p.ListenChannel, 6);
        EXPECT_EQ(P2pPeerTabSearch(A, kDevice), P2P_TABLE_NONE);   // state 32: gone
        EXPECT_LT(P2pPeerTabSearch(A, low), P2P_PEER_TABLE_SIZE);   // state 3: kept
    }
    // Not a running group owner: nothing changes.
    Device->P2p.GroupCapability = 0x45;
    P2pResetGoState(A, Device);
    EXPECT_EQ(Device->P2p.GroupCapability, 0x45);
}

// The tear-down leaves a station port alone, and a device port's enable
// keeps the flags of a group that runs on another port.
TEST_F(P2pGoAssocTest, DownAndEnable) {
    A->P2p->Flags = P2P_GROUP_FLAG_CLIENT | P2P_GROUP_FLAG_GO_RUNS;
    A->Go.GoPort = Go;
    const ULONG before = A->Ports[0]->Channel;
    // Inside the machine gate, as the driver's callers run it.
    const BOOLEAN gated = MlmeActionEnter(A);
    P2pMsDown(A, A->Ports[0]);
    EXPECT_EQ(A->Ports[0]->Channel, before);
    P2pMsDown(A, Device);
    if (gated) MlmeActionLeave(A);
    EXPECT_EQ(A->P2p->Flags, P2P_GROUP_FLAG_CLIENT | P2P_GROUP_FLAG_GO_RUNS);
    EXPECT_EQ(Device->Wdi.P2p.MsState, (ULONG)P2pMs_STATE_IDLE);
    A->Go.GoPort = nullptr;
    P2pMsEnable(A, Device);
    EXPECT_EQ(A->P2p->Flags, 0u);
}

}  // namespace

namespace {

// The device's listen channel: configured, 8 when not, the test set-up's
// pair with bit 31 of "Win8WfdWfaControl", the station's channel as the
// operating channel while it is connected.
TEST_F(P2pGoAssocTest, ListenChannelOfTheDevice) {
    struct Case {
        ULONG configured, wfa;
        bool stationConnected;
        UCHAR listen, operating;
    };
    const Case cases[] = {
        {6, 0, false, 6, 0},
        {0, 0, false, 8, 0},
        {6, 0x80000000u | (11u << 4) | 1u, false, 1, 11},
        {6, 0, true, 0, 36},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wfa);
        A->Registry.WfdListenChannel = c.configured;
        A->Registry.Working.Win8WfdWfaControl = c.wfa;
        A->Ports[0]->Channel = 36;
        if (c.stationConnected) {
            PortFlagsSet(A->Ports[0], PORT_FLAG_STA_CONNECTED);
        } else {
            PortFlagsClear(A->Ports[0], PORT_FLAG_STA_CONNECTED);
        }
        Device->P2p.ListenChannel = 0;
        Device->P2p.OperatingChannel = 0;
        Device->Go.GroupOperatingChannel = 0;
        P2PMSSyncListenChannelToPortChannel(A, Device);
        EXPECT_EQ(Device->P2p.ListenChannel, c.listen);
        EXPECT_EQ(Device->P2p.OperatingChannel, c.operating);
        if (!c.stationConnected && c.wfa == 0) {
            EXPECT_EQ(Device->Channel, c.listen);
        }
    }
    PortFlagsClear(A->Ports[0], PORT_FLAG_STA_CONNECTED);
    // Another port is not the device: nothing changes.
    Go->P2p.ListenChannel = 3;
    P2PMSSyncListenChannelToPortChannel(A, Go);
    EXPECT_EQ(Go->P2p.ListenChannel, 3);
}

}  // namespace
