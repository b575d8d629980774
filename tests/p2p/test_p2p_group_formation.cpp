// Driver-managed group formation on a hand-built adapter: the group owner
// decision, the driver's own negotiation request refused for a peer in the
// wrong state, the rate flags of a group owner, the cancel command, the
// category-127 frames of a client port routed to the Wi-Fi Direct action
// machine, and the GO discoverability acknowledgement.
#include "Common/mlme/Mlme.h"
#include "Common/p2p/P2pAction.h"
#include "Common/p2p/P2pGoState.h"
#include "Common/p2p/P2pGroupFormation.h"
#include "Common/p2p/P2pPublicActionRx.h"
#include "p2p/p2p_frame_fixture.h"

namespace kqtest {
namespace {

class P2pGroupFormationTest : public P2pFrameFixture {
protected:
    void SetUp() override {
        P2pFrameFixture::SetUp();
        Device->P2p.DevicePortNumber = 1;
        P2pFormationInit(Device);
    }
};

TEST_F(P2pGroupFormationTest, TheHigherIntentOrTheTieBreakerMakesTheGroupOwner) {
    const Bytes iface = {0x02, 0xAA, 0x00, 0x00, 0x00, 0x02};
    struct Row {
        const char* name;
        UCHAR peerIntentByte;
        ULONG state;
        UCHAR role;
        bool bssidIsPeer;
    };
    const Row rows[] = {
        {"equal intents, tie-breaker set: the peer", (7 << 1) | 1, P2P_ANY_IN_FORMATION_AS_CLIENT, P2P_PEER_ROLE_GO, true},
        {"equal intents, tie-breaker clear: this device", 7 << 1, P2P_ANY_IN_FORMATION_AS_GO, P2P_PEER_ROLE_CLIENT, false},
        {"peer 15 against 7: the peer", 15 << 1, P2P_ANY_IN_FORMATION_AS_CLIENT, P2P_PEER_ROLE_GO, true},
        {"peer 3 against 7: this device", (3 << 1) | 1, P2P_ANY_IN_FORMATION_AS_GO, P2P_PEER_ROLE_CLIENT, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        P2pPeerTabInit(A);
        UCHAR i = AddPeer(kPeer);
        Device->P2p.GoIntent = 7;
        Device->P2p.P2pState = P2P_CONNECT_IDLE;
        P2pDecideGoRole(A, i, Device, kPeer.data(), r.peerIntentByte, 6, iface.data());
        EXPECT_EQ(Device->P2p.P2pState, r.state);
        EXPECT_EQ(Peer(i).Role, r.role);
        EXPECT_EQ(Bytes(Device->CurrentBssid, Device->CurrentBssid + 6), r.bssidIsPeer ? kPeer : kDevice);
        EXPECT_EQ(Bytes(Device->P2p.GoDeviceAddress, Device->P2p.GoDeviceAddress + 6), r.bssidIsPeer ? kPeer : kDevice);
    }
    // A peer index outside the table changes nothing.
    Device->P2p.P2pState = P2P_CONNECT_IDLE;
    P2pDecideGoRole(A, 30, Device, kPeer.data(), 15 << 1, 6, iface.data());
    EXPECT_EQ(Device->P2p.P2pState, (ULONG)P2P_CONNECT_IDLE);
}

TEST_F(P2pGroupFormationTest, OwnNegotiationRequestOnlyForADiscoveredOrCommandedPeer) {
    UCHAR i = AddPeer(kPeer, P2PSTATE_DISCOVERY_GO);
    EXPECT_FALSE(P2pSendGoNegotiationRequest(A, Device, kPeer.data(), i));
    EXPECT_EQ(Peer(i).State, (ULONG)P2PSTATE_DISCOVERY_GO);
    EXPECT_EQ(Device->P2p.P2pState, (ULONG)P2P_CONNECT_IDLE);
    EXPECT_FALSE(P2pSendGoNegotiationRequest(A, Device, kPeer.data(), 30));
}

TEST_F(P2pGroupFormationTest, RateFlagsWantTwoLegacyRates) {
    struct Row {
        Bytes rates;
        bool set;
    };
    const Row rows[] = {{{}, false}, {{0x02}, false}, {{0x82, 0x84}, true}, {{0x0C, 0x12, 0x18}, true}, {{0x03, 0x05}, false}};
    for (const Row& r : rows) {
        Device->Phy.SupRateLen = (UCHAR)r.rates.size();
        if (!r.rates.empty()) memcpy(Device->Phy.SupRate, r.rates.data(), r.rates.size());
        P2pUpdateRateFlags(A, Device);
        EXPECT_EQ((Device->ConnectionFlags & 0x40u) != 0, r.set) << r.rates.size();
        EXPECT_EQ(Device->P2pForm.RateSetValid, r.set ? 1 : 0);
    }
}

TEST_F(P2pGroupFormationTest, CancelDropsFormingPeersAndGoesIdle) {
    UCHAR forming = AddPeer(kPeer, P2PSTATE_SENT_GO_NEG_REQ);
    const Bytes other = {0x02, 0xAA, 0, 0, 0, 9};
    UCHAR seen = AddPeer(other, P2PSTATE_DISCOVERY);
    Peer(seen).Flags = P2P_PEER_FLAG_IN_NEGOTIATION | P2P_PEER_FLAG_INVITED_TO_GROUP | 0x01;
    Device->P2p.P2pState = P2P_ANY_IN_FORMATION_AS_CLIENT;
    Device->P2p.DiscoveryState.Store(P2P_IDLE);
    Device->P2p.RequestedPasswordId = 4;
    P2PCmdHandler(A, Device, 0x20000002u, nullptr, 0);
    EXPECT_EQ(Peer(forming).State, 0u);
    EXPECT_EQ(Peer(seen).State, (ULONG)P2PSTATE_DISCOVERY);
    EXPECT_EQ(Peer(seen).Flags, 0x01);
    EXPECT_EQ(Device->P2p.P2pState, (ULONG)P2P_CONNECT_IDLE);
    EXPECT_EQ(Device->P2p.RequestedPasswordId, 0xFFFFu);
}

TEST_F(P2pGroupFormationTest, ScanHoldCommandClearsTheCounter) {
    A->P2p->ScanHoldCount = 7;
    P2PCmdHandler(A, Device, 0x20000005u, nullptr, 0);
    EXPECT_EQ(A->P2p->ScanHoldCount, 0u);
}

// The station classifier hands a client port's Wi-Fi Direct action frames
// to machine 17 by subtype; other ports and other vendor frames keep the
// preset (0, 0), which is dropped.
TEST_F(P2pGroupFormationTest, ClientPortActionFramesReachTheActionMachine) {
    PPORT_BLOCK client = AddPort(2, PORT_TYPE_P2P_CLIENT, PORT_SUBTYPE_P2P_CLIENT);
    struct Row {
        const char* name;
        PPORT_BLOCK port;
        Bytes body;
        ULONG machine;
        ULONG msg;
    };
    const Row rows[] = {
        {"notice of absence on a client", client, {0x7F, 0x50, 0x6F, 0x9A, 0x09, 0x00, 0x01}, P2P_ACTION_STATE_MACHINE, 0},
        {"presence response on a client", client, {0x7F, 0x50, 0x6F, 0x9A, 0x09, 0x02, 0x01}, P2P_ACTION_STATE_MACHINE, 2},
        {"subtype 4", client, {0x7F, 0x50, 0x6F, 0x9A, 0x09, 0x04, 0x01}, 0, 0},
        {"another OUI", client, {0x7F, 0x00, 0x50, 0xF2, 0x09, 0x00, 0x01}, 0, 0},
        {"cut before the token", client, {0x7F, 0x50, 0x6F, 0x9A, 0x09, 0x00}, 0, 0},
        {"on the station port", P(0), {0x7F, 0x50, 0x6F, 0x9A, 0x09, 0x00, 0x01}, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<UCHAR> f = MgmtFrame(13, r.body);
        ULONG machine = 0, msg = 0;
        EXPECT_TRUE(StaClassifyRxMgmtFrame(A, r.port, f.data(), (ULONG)f.size(), &machine, &msg));
        EXPECT_EQ(machine, r.machine);
        EXPECT_EQ(msg, r.msg);
    }
}

// The acknowledgement of a GO discoverability request is taken only while
// one is outstanding and only for an acknowledged frame; the waiting peer
// moves at the next device discoverability pass.
TEST_F(P2pGroupFormationTest, GoDiscoverabilityAcknowledgement) {
    UCHAR i = AddPeer(kPeer, P2PSTATE_WAIT_GO_DISCO_ACK);
    EXPECT_FALSE(MlmeP2PTxDoneGoDiscoAck(A, Device, 0)) << "nothing outstanding";
    A->P2p->GoDiscoverabilityPending = 1;
    EXPECT_FALSE(MlmeP2PTxDoneGoDiscoAck(A, Device, 1)) << "not acknowledged";
    EXPECT_TRUE(MlmeP2PTxDoneGoDiscoAck(A, Device, 0));
    EXPECT_EQ(A->P2p->GoDiscoverabilityPending, 0);
    EXPECT_FALSE(MlmeP2PTxDoneGoDiscoAck(A, Device, 0)) << "one acknowledgement a request";
    EXPECT_EQ(Peer(i).State, (ULONG)P2PSTATE_WAIT_GO_DISCO_ACK) << "the transmit-done path leaves the table alone";
    P2pDeviceDiscoverabilityPass(A);
    EXPECT_EQ(Peer(i).State, (ULONG)P2PSTATE_WAIT_GO_DISCO_ACK_SUCCESS);
}

// The host-driven device discoverability acts only in the certification
// mode: there a request for a known client with a group owner running asks
// the client (machine 17, message 7); the response moves the peer that
// waited for it.  The 100 ms pass answers a client that acknowledged.
TEST_F(P2pGroupFormationTest, CertificationModeDeviceDiscoverability) {
    const Bytes client = {0x02, 0xC1, 0, 0, 0, 1};
    UCHAR target = AddPeer(client, P2PSTATE_CLIENT_OPERATING);
    Peer(target).InterfaceAddress[0] = 0x02;
    Bytes request = Concat({ActionHeader(kDevice, kPeer, kDevice), {0x04, 0x09, 0x50, 0x6F, 0x9A, 0x09, 5, 0x33},
                            {0xDD, 0x0D, 0x50, 0x6F, 0x9A, 0x09, 0x03, 0x06, 0x00}, client});
    const size_t queued = Queued().size();
    P2pMsIndicateDevDisReqAction(A, Device, request.data(), (ULONG)request.size());
    EXPECT_EQ(Queued().size(), queued) << "outside the certification mode nothing happens";
    EXPECT_FALSE(Device->P2pForm.KeptRequestValid);
    A->Registry.CertReg = 1;
    A->P2p->Flags |= P2P_GROUP_FLAG_GO_RUNS;
    P2pMsIndicateDevDisReqAction(A, Device, request.data(), (ULONG)request.size());
    auto q = Queued();
    ASSERT_EQ(q.size(), queued + 1);
    EXPECT_EQ(q.back()->Machine, (ULONG)P2P_ACTION_STATE_MACHINE);
    EXPECT_EQ(q.back()->MsgType, (ULONG)P2P_ACTION_MSG_SEND_GO_DISC_REQ);
    EXPECT_EQ(q.back()->Msg[0], target);
    EXPECT_EQ(A->P2p->GoDiscoverabilityPending, 1);
    EXPECT_TRUE(Device->P2pForm.KeptRequestValid);
    EXPECT_EQ(Device->P2pForm.KeptRequest[31], 0x33);
    // A cut request is not read.
    P2pMsIndicateDevDisReqAction(A, Device, request.data(), 31);
    EXPECT_EQ(Queued().size(), queued + 1);

    // The client acknowledged: the pass answers and the client operates again.
    Peer(target).State = P2PSTATE_WAIT_GO_DISCO_ACK_SUCCESS;
    P2pDeviceDiscoverabilityPass(A);
    EXPECT_EQ(Peer(target).State, (ULONG)P2PSTATE_CLIENT_OPERATING);
    // A client that never acknowledges is given up after 20 passes.
    Peer(target).State = P2PSTATE_WAIT_GO_DISCO_ACK;
    Peer(target).DiscoverabilityWait = 0;
    for (int i = 0; i < 20; i++) P2pDeviceDiscoverabilityPass(A);
    EXPECT_EQ(Peer(target).State, (ULONG)P2PSTATE_WAIT_GO_DISCO_ACK);
    P2pDeviceDiscoverabilityPass(A);
    EXPECT_EQ(Peer(target).State, (ULONG)P2PSTATE_CLIENT_OPERATING);

    // The response: a known sender in GO_DISCO_COMMAND goes back to
    // DISCOVERY_GO; the client that waited goes on with status 0.
    UCHAR go = AddPeer(kPeer, P2PSTATE_GO_DISCO_COMMAND);
    const Bytes waiting = {0x02, 0xAA, 0, 0, 0, 7};
    UCHAR w = AddPeer(waiting, P2PSTATE_CLIENT_DISCO_COMMAND);
    ASSERT_GT(w, go);
    Bytes response = Concat({ActionHeader(kDevice, kPeer, kDevice), {0x04, 0x09, 0x50, 0x6F, 0x9A, 0x09, 6, 0x33},
                             {0xDD, 0x08, 0x50, 0x6F, 0x9A, 0x09, 0x00, 0x01, 0x00, 0x01}});
    P2pMsIndicateDevDisRspAction(A, Device, response.data(), (ULONG)response.size());
    EXPECT_EQ(Peer(go).State, (ULONG)P2PSTATE_DISCOVERY_GO);
    EXPECT_EQ(Peer(w).State, (ULONG)P2PSTATE_DISCOVERY_CLIENT) << "status 1: the client is not reachable";
}

}  // namespace
}  // namespace kqtest
