// The peer commands on a hand-built adapter, for the branches the air
// cannot reach: joining a peer's group in test-bed mode, the client
// discovery's refusals, a discovered device while a group runs, and what
// counts as the target.
#include "Common/p2p/P2pContext.h"
#include "Common/p2p/P2pGroupFormation.h"
#include "p2p/p2p_frame_fixture.h"
#include "platform/ndiscommon/NdisCommonPort.h"

namespace kqtest {
namespace {

const Bytes kGroupInterface = {0x02, 0xAA, 0x00, 0x00, 0x01, 0x01};

class P2pPeerCommandTest : public P2pFrameFixture {
protected:
    void SetUp() override {
        P2pFrameFixture::SetUp();
        Device->P2p.DevicePortNumber = 1;
        P2pFormationInit(Device);
    }
    // A group owner peer of "DIRECT-aa" on channel 11.
    UCHAR AddGroupOwner(UCHAR flags, USHORT methods) {
        UCHAR i = AddPeer(kPeer, P2PSTATE_DISCOVERY_GO);
        P2P_PEER_ENTRY& e = Peer(i);
        e.Role = P2P_PEER_ROLE_GO;
        e.Flags = flags;
        e.ConfigMethods = methods;
        memcpy(e.Ssid, "DIRECT-aa", 9);
        e.SsidLength = 9;
        memcpy(e.InterfaceAddress, kGroupInterface.data(), 6);
        e.Channel = 11;
        return i;
    }
};

TEST_F(P2pPeerCommandTest, JoiningAPeersGroup) {
    struct Row {
        const char* name;
        bool testbed;
        UCHAR flags;
        USHORT methods;
        bool formed;   // the formation ends as the peer's client
    };
    const Row rows[] = {
        {"normal mode: only the SSID", false, 0x10, 0x0080, false},
        {"test bed, not invited to the group", true, 0x00, 0x0080, false},
        {"test bed, invited, keypad", true, 0x10, 0x0100, false},
        {"test bed, invited, push button", true, 0x10, 0x0080, true},
        {"test bed, invited, display", true, 0x10, 0x0008, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        P2pPeerTabInit(A);
        Device->P2p.P2pState = P2P_CONNECT_IDLE;
        Device->P2p.GroupSsidLength = 0;
        PortSetBssid(Device, kDevice.data());
        A->Registry.CertReg = r.testbed ? 1u : 0u;
        UCHAR i = AddGroupOwner(r.flags, r.methods);
        EXPECT_TRUE(P2pJoinGroupOfPeer(A, Device, i));
        EXPECT_EQ(Bytes(Device->P2p.GroupSsid, Device->P2p.GroupSsid + Device->P2p.GroupSsidLength),
                  Bytes({'D', 'I', 'R', 'E', 'C', 'T', '-', 'a', 'a'}));
        if (r.formed) {
            EXPECT_EQ(Device->P2p.P2pState, (ULONG)P2P_DO_GO_NEG_DONE_CLIENT);
            EXPECT_EQ(Peer(i).State, (ULONG)P2PSTATE_GO_WPS);
            EXPECT_EQ(Bytes(Device->CurrentBssid, Device->CurrentBssid + 6), kGroupInterface);
            EXPECT_EQ(Bytes(Device->P2p.GoDeviceAddress, Device->P2p.GoDeviceAddress + 6), kGroupInterface);
            EXPECT_EQ(Device->P2p.OperatingChannel, 11);
            EXPECT_NE(Peer(i).Flags & P2P_PEER_FLAG_METHOD_CHOSEN, 0);
        } else {
            EXPECT_EQ(Device->P2p.P2pState, (ULONG)P2P_CONNECT_IDLE);
            EXPECT_EQ(Peer(i).State, (ULONG)P2PSTATE_DISCOVERY_GO);
            EXPECT_EQ(Bytes(Device->CurrentBssid, Device->CurrentBssid + 6), kDevice);
        }
    }
    A->Registry.CertReg = 0;
    // Only an idle device joins.
    P2pPeerTabInit(A);
    UCHAR i = AddGroupOwner(0, 0x0080);
    for (ULONG state : {(ULONG)P2P_I_AM_CLIENT_OP, (ULONG)P2P_ANY_IN_FORMATION_AS_GO}) {
        Device->P2p.P2pState = state;
        Device->P2p.GroupSsidLength = 0;
        EXPECT_FALSE(P2pJoinGroupOfPeer(A, Device, i));
        EXPECT_EQ(Device->P2p.GroupSsidLength, 0);
    }
}

// The client is looked for through its group owner only while the device is
// idle and its group owner's record is a discovered group owner.
TEST_F(P2pPeerCommandTest, ClientDiscoveryWantsAnIdleDeviceAndADiscoveredGroupOwner) {
    A->P2p->DevicePort = Device;
    const Bytes client = {0x02, 0xAA, 0x00, 0x00, 0x00, 0x05};
    struct Row {
        const char* name;
        ULONG p2pState;
        ULONG ownerState;
        bool linked;
        bool commanded;
    };
    const Row rows[] = {
        {"idle, a discovered group owner", P2P_CONNECT_IDLE, P2PSTATE_DISCOVERY_GO, true, true},
        {"forming a group", P2P_ANY_IN_FORMATION_AS_CLIENT, P2PSTATE_DISCOVERY_GO, true, false},
        {"the owner in another exchange", P2P_CONNECT_IDLE, P2PSTATE_SENT_GO_NEG_REQ, true, false},
        {"no owner record", P2P_CONNECT_IDLE, P2PSTATE_DISCOVERY_GO, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        P2pPeerTabInit(A);
        Device->P2p.P2pState = r.p2pState;
        UCHAR g = AddGroupOwner(0, 0x0080);
        Peer(g).State = r.ownerState;
        UCHAR c = AddPeer(client, P2PSTATE_DISCOVERY_CLIENT);
        Peer(c).GroupOwnerIndex = r.linked ? g : P2P_TABLE_NONE;
        EXPECT_TRUE(P2pPeerCommandDispatch(A, Device, 0, c));
        EXPECT_EQ(Peer(c).State, r.commanded ? (ULONG)P2PSTATE_CLIENT_DISCO_COMMAND : (ULONG)P2PSTATE_DISCOVERY_CLIENT);
        EXPECT_EQ(Peer(g).State, r.commanded ? (ULONG)P2PSTATE_GO_DISCO_COMMAND : r.ownerState);
    }
    // Nobody waits for its group owner: no request.
    P2pPeerTabInit(A);
    UCHAR g = AddGroupOwner(0, 0x0080);
    EXPECT_FALSE(P2pStartDeviceDiscoverability(A, Device, kPeer.data(), g));
}

// A discovered device: while a group runs here it is to be invited; an idle
// device negotiates with a device but not with a group owner.
TEST_F(P2pPeerCommandTest, ADiscoveredDeviceByWhatTheDeviceDoes) {
    struct Row {
        const char* name;
        ULONG p2pState;
        UCHAR subMode;
        UCHAR role;
        UCHAR flags;
        ULONG expected;
    };
    const Row rows[] = {
        {"an operating client", P2P_I_AM_CLIENT_OP, PORT_SUBTYPE_P2P_DEVICE, P2P_PEER_ROLE_CLIENT, 0,
         P2PSTATE_INVITE_COMMAND},
        {"a group owner runs", P2P_I_AM_GO_OP, PORT_SUBTYPE_P2P_GO, P2P_PEER_ROLE_CLIENT, 0, P2PSTATE_INVITE_COMMAND},
        {"a group owner runs, the peer negotiating", P2P_I_AM_GO_OP, PORT_SUBTYPE_P2P_GO, P2P_PEER_ROLE_CLIENT,
         P2P_PEER_FLAG_IN_NEGOTIATION, P2PSTATE_DISCOVERY},
        {"idle, a group owner peer", P2P_CONNECT_IDLE, PORT_SUBTYPE_P2P_DEVICE, P2P_PEER_ROLE_GO, 0,
         P2PSTATE_DISCOVERY},
        {"forming", P2P_ANY_IN_FORMATION_AS_GO, PORT_SUBTYPE_P2P_DEVICE, P2P_PEER_ROLE_CLIENT, 0, P2PSTATE_DISCOVERY},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        P2pPeerTabInit(A);
        Device->P2p.P2pState = r.p2pState;
        PortSetSubMode(Device, r.subMode);
        UCHAR i = AddPeer(kPeer, P2PSTATE_DISCOVERY);
        Peer(i).Role = r.role;
        Peer(i).Flags = r.flags;
        EXPECT_TRUE(P2pPeerCommandDispatch(A, Device, 0, i));
        EXPECT_EQ(Peer(i).State, r.expected);
    }
    PortSetSubMode(Device, PORT_SUBTYPE_P2P_DEVICE);
}

// The target: by interface address for a group owner, by device address
// otherwise; a reset (or a port block never set) has none.
TEST_F(P2pPeerCommandTest, TheTargetOfTheList) {
    P2pPeerTabInit(A);
    UCHAR i = AddGroupOwner(0, 0x0080);
    EXPECT_FALSE(P2pPeerIsTarget(A, Device, i)) << "an empty list";
    Bytes list = Concat({kPeer, kGroupInterface});
    P2pPeerTargetSet(Device, list.data(), 2);
    EXPECT_FALSE(P2pPeerIsTarget(A, Device, i)) << "a group owner is its interface";
    P2pPeerTargetSet(Device, kGroupInterface.data(), 1);
    EXPECT_TRUE(P2pPeerIsTarget(A, Device, i));
    Peer(i).Role = P2P_PEER_ROLE_CLIENT;
    EXPECT_FALSE(P2pPeerIsTarget(A, Device, i));
    P2pPeerTargetSet(Device, kPeer.data(), 1);
    EXPECT_TRUE(P2pPeerIsTarget(A, Device, i));
    P2pPeerTargetReset(Device);
    EXPECT_EQ(Device->P2pForm.PeerTargetIndex, P2P_TABLE_NONE);
    EXPECT_FALSE(P2pPeerIsTarget(A, Device, i));
    EXPECT_FALSE(P2pPeerIsTarget(A, Device, 30));
}

}  // namespace
}  // namespace kqtest
