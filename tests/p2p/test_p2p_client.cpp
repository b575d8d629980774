// The Wi-Fi Direct client road on a hand-built adapter: the group owner's
// MAC entry of a client port, the client-role slots, the join's channel
// plan, the P2P element of the association request, the frames held while
// the peer group owner is absent (held, capped, released at its return,
// dropped at tear-down) and the group owner's own software schedule.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Common/ap/MacTable.h"
#include "Common/mlme/MlmeBuffer.h"
#include "Common/p2p/P2pClient.h"
#include "Common/p2p/P2pDevice.h"
#include "Common/p2p/P2pNoa.h"
#include "p2p/p2p_ie_fixture.h"
#include "platform/ndiscommon/NdisCommonHifPciMlmeTx.h"

namespace kqtest {
namespace {

const UCHAR kGo[6] = {0x02, 0x60, 0x00, 0x00, 0x00, 0x01};

class P2pClientTest : public P2pIeFixture {
protected:
    PPORT_BLOCK Sta = nullptr;
    PPORT_BLOCK Client = nullptr;

    void SetUp() override {
        P2pIeFixture::SetUp();
        NdisAllocateSpinLock(&A->P2p->NoaHeldLock);
        Sta = P(0);
        P2pNoaInitPort(Sta);
        Client = AddPort(2, PORT_TYPE_P2P_CLIENT, PORT_SUBTYPE_P2P_CLIENT);
        Identity(Client, "kq-client", 0x0188, DeviceType(0x0A, 0x05));
        Client->P2p.DeviceCapability = 0x25;
    }
    void TearDown() override {
        P2pNoaDropHeldFrames(A);
        P2pIeFixture::TearDown();
    }

    // A management transmit request as the transmit path builds it.
    PMGMT_TX_REQUEST Request() {
        PUCHAR block = nullptr;
        PUCHAR frame = nullptr;
        EXPECT_EQ(MlmeAllocateMemoryEx(A, 0, &block), STATUS_SUCCESS);
        EXPECT_EQ(MlmeAllocateMemoryEx(A, 0, &frame), STATUS_SUCCESS);
        auto* r = reinterpret_cast<PMGMT_TX_REQUEST>(block);
        memset(r, 0, sizeof *r);
        r->Management = 1;
        r->Frame = frame;
        r->FrameLength = 24;
        return r;
    }
    // Holds the request or, as the transmit path would, frees it.
    bool Hold(PPORT_BLOCK from) {
        PMGMT_TX_REQUEST r = Request();
        if (P2pNoaHoldMgmtRequest(A, from, r)) return true;
        MlmeFreeMemory(A, r->Frame);
        MlmeFreeMemory(A, r);
        return false;
    }
    LONG MlmeBlocks() { return (LONG)A->Mlme.BufferPool.UsedBlocks; }
};

TEST_F(P2pClientTest, GroupOwnerEntryOfAClientPortOnly) {
    EXPECT_EQ(P2pGetClientWcid(A, Sta), P2P_CLIENT_WCID_NONE);
    EXPECT_EQ(P2pGetClientWcid(A, Device), P2P_CLIENT_WCID_NONE);
    const UCHAR first = P2pGetClientWcid(A, Client);
    ASSERT_NE(first, P2P_CLIENT_WCID_NONE);
    PMAC_TABLE_ENTRY go = MlmeSyncMacTabMatchedWlanIdx(Client, first);
    ASSERT_NE(go, nullptr);
    EXPECT_EQ(go->Role, MAC_ROLE_GO_CLIENT);
    EXPECT_EQ(go->ConnectionType, 0x42u);
    // The same entry the next time: no second one.
    const ULONG peers = Client->Mlme.Peers.Count;
    EXPECT_EQ(P2pGetClientWcid(A, Client), first);
    EXPECT_EQ(Client->Mlme.Peers.Count, peers);
}

TEST_F(P2pClientTest, ClientSlotsTakenReleasedAndAThirdClientStillAClient) {
    PPORT_BLOCK second = AddPort(3, PORT_TYPE_P2P_CLIENT, PORT_SUBTYPE_P2P_CLIENT);
    PPORT_BLOCK third = AddPort(4, PORT_TYPE_P2P_CLIENT, PORT_SUBTYPE_P2P_CLIENT);
    P2pClientSlotTake(A, Client);
    P2pClientSlotTake(A, Client);   // twice: one slot
    P2pClientSlotTake(A, second);
    P2pClientSlotTake(A, third);
    EXPECT_EQ(A->P2p->ClientPorts[0], Client);
    EXPECT_EQ(A->P2p->ClientPorts[1], second);
    EXPECT_TRUE(ossim::TraceContains("both Wi-Fi Direct client slots taken"));
    P2pClientSlotRelease(A, Client);
    EXPECT_EQ(A->P2p->ClientPorts[0], nullptr);
    P2pClientSlotTake(A, third);
    EXPECT_EQ(A->P2p->ClientPorts[0], third);
}

TEST_F(P2pClientTest, CentralChannelBesideAConnectedStation) {
    struct Case {
        const char* what;
        bool stationConnected;
        ULONG stationSubMode;
        UCHAR channel, central;
        bool fits;
    } cases[] = {
        {"no station link, 40 MHz", false, PORT_SUBTYPE_STATION, 36, 38, true},
        {"station link, 20 MHz", true, PORT_SUBTYPE_STATION, 36, 36, true},
        {"station link, 40 MHz", true, PORT_SUBTYPE_STATION, 36, 38, false},
        {"station port in another role", true, PORT_SUBTYPE_SOFT_AP, 36, 38, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.stationConnected) {
            PortFlagsSet(Sta, PORT_FLAG_STA_CONNECTED);
        } else {
            PortFlagsClear(Sta, PORT_FLAG_STA_CONNECTED);
        }
        Sta->SubMode = c.stationSubMode;
        Client->Channel = c.channel;
        Client->CentralChannel = c.central;
        EXPECT_EQ(P2pCheckCentralChannel(A, Client) != FALSE, c.fits);
        // A plain station port is never refused.
        EXPECT_TRUE(P2pCheckCentralChannel(A, Device));
    }
    PortFlagsClear(Sta, PORT_FLAG_STA_CONNECTED);
    Sta->SubMode = PORT_SUBTYPE_STATION;
}

TEST_F(P2pClientTest, AssociationRequestCarriesTheClientsP2pElement) {
    UCHAR frame[512] = {};
    // Without the Wi-Fi Direct block nothing is added.
    PP2P_CONTEXT saved = A->P2p;
    A->P2p = nullptr;
    EXPECT_EQ(P2pClientPutAssocRequestIe(A, Client, frame, 40, sizeof frame), 40u);
    A->P2p = saved;
    // A station joining a BSS without a P2P element adds nothing either.
    A->Connect.Join.P2pIeCount = 0;
    EXPECT_EQ(P2pClientPutAssocRequestIe(A, Sta, frame, 40, sizeof frame), 40u);
    const ULONG end = P2pClientPutAssocRequestIe(A, Client, frame, 40, sizeof frame);
    ASSERT_GT(end, 40u);
    // One P2P element: P2P Capability (group capability 0 in a request),
    // then Device Info with the client's device address and name.
    const UCHAR* e = frame + 40;
    ASSERT_EQ(e[0], 0xDD);
    ASSERT_EQ(2u + e[1], end - 40);
    EXPECT_EQ(Bytes(e + 2, e + 6), Bytes({0x50, 0x6F, 0x9A, 0x09}));
    EXPECT_EQ(Bytes(e + 6, e + 11), Bytes({0x02, 0x02, 0x00, 0x25, 0x00}));
    EXPECT_EQ(e[11], P2P_ATTR_DEVICE_INFO);
    const Bytes body(e + 6, e + 2 + e[1]);
    const Bytes name = Text("kq-client");
    EXPECT_NE(std::search(body.begin(), body.end(), name.begin(), name.end()), body.end());
    // Too little room: nothing, and nothing written past it.
    memset(frame, 0xEE, sizeof frame);
    EXPECT_EQ(P2pClientPutAssocRequestIe(A, Client, frame, 40, 50), 40u);
    EXPECT_EQ(frame[50], 0xEE);
}

TEST_F(P2pClientTest, FramesHeldWhileTheGroupOwnerIsAwayAndReleasedAtItsReturn) {
    const LONG idle = MlmeBlocks();
    // Present: nothing is held.
    EXPECT_FALSE(Hold(Client));
    Sta->P2pNoaClient.ScheduleAbsent = 1;
    Sta->P2pNoaClient.ClientAbsent = 1;
    // A station frame (sub-mode 0) and a frame on another channel go out.
    EXPECT_FALSE(Hold(Sta));
    Client->Channel = 11;
    A->Mlme.CurrentChannel = 6;
    EXPECT_FALSE(Hold(Client));
    Client->Channel = 6;
    for (ULONG i = 0; i < P2P_NOA_HELD_MAX; i++) ASSERT_TRUE(Hold(Client));
    EXPECT_EQ(P2pNoaHeldCount(A), P2P_NOA_HELD_MAX);
    // One more is dropped, not kept without bound.
    EXPECT_TRUE(Hold(Client));
    EXPECT_EQ(P2pNoaHeldCount(A), P2P_NOA_HELD_MAX);
    EXPECT_TRUE(ossim::TraceContains("frame dropped"));
    EXPECT_EQ(MlmeBlocks(), idle + 2 * (LONG)P2P_NOA_HELD_MAX);
    // Still away: a release sends nothing.
    Sta->P2p.P2pState = P2P_I_AM_CLIENT_OP;
    Sta->Channel = 6;
    EXPECT_EQ(KQDeQueueNoAMgmtPacket(A, Sta), 0u);
    // Back: one release sends a batch, the next the rest; each frame's
    // buffers go back to the pool.
    Sta->P2pNoaClient.ScheduleAbsent = 0;
    Sta->P2pNoaClient.ClientAbsent = 0;
    EXPECT_EQ(KQDeQueueNoAMgmtPacket(A, Sta), P2P_NOA_RELEASE_MAX);
    EXPECT_EQ(KQDeQueueNoAMgmtPacket(A, Sta), P2P_NOA_HELD_MAX - P2P_NOA_RELEASE_MAX);
    EXPECT_EQ(P2pNoaHeldCount(A), 0u);
    EXPECT_EQ(MlmeBlocks(), idle);
}

TEST_F(P2pClientTest, ReleaseWaitsForTheRadioAndTheChannel) {
    Sta->P2pNoaClient.ScheduleAbsent = 1;
    ASSERT_TRUE(Hold(Client));
    Sta->P2pNoaClient.ScheduleAbsent = 0;
    Sta->P2p.P2pState = P2P_I_AM_CLIENT_OP;
    struct Case {
        const char* what;
        ULONG flags;
        UCHAR channel;
    } blocked[] = {
        {"radio off", ADAPTER_FLAG_RADIO_OFF, 6},
        {"halting", ADAPTER_FLAG_HALTING, 6},
        {"off the group's channel", 0, 11},
    };
    A->Mlme.CurrentChannel = 6;
    Client->Channel = 6;
    for (const Case& c : blocked) {
        SCOPED_TRACE(c.what);
        AdapterFlagSet(A, c.flags);
        Sta->Channel = c.channel;
        Sta->CentralChannel = c.channel;
        EXPECT_EQ(KQDeQueueNoAMgmtPacket(A, Sta), 0u);
        AdapterFlagClear(A, c.flags);
    }
    Sta->Channel = 6;
    Sta->CentralChannel = 6;
    // With OppPS and a CTWindow of 25 TU at most two frames a release.
    Sta->P2pNoaClient.ScheduleAbsent = 1;
    ASSERT_TRUE(Hold(Client));
    ASSERT_TRUE(Hold(Client));
    Sta->P2pNoaClient.ScheduleAbsent = 0;
    Sta->P2pNoaClient.CtWindowOppPs = 0x80 | 25;
    Sta->P2pNoaClient.OwnSchedulePending = 1;
    EXPECT_EQ(KQDeQueueNoAMgmtPacket(A, Sta), 2u);
    EXPECT_EQ(P2pNoaHeldCount(A), 1u);
    // A cancel of the schedule lets the last one go.
    Sta->P2pNoaClient.CtWindowOppPs = 0;
    P2pCancelSwNoA(A, nullptr);
    EXPECT_EQ(P2pNoaHeldCount(A), 0u);
}

TEST_F(P2pClientTest, HeldFramesDroppedAtTearDown) {
    const LONG idle = MlmeBlocks();
    Sta->P2pNoaClient.ClientAbsent = 1;
    ASSERT_TRUE(Hold(Client));
    ASSERT_TRUE(Hold(Client));
    // Halting: no new frame is held.
    AdapterFlagSet(A, ADAPTER_FLAG_HALTING);
    EXPECT_FALSE(Hold(Client));
    P2pShutdownAllPorts(A);
    AdapterFlagClear(A, ADAPTER_FLAG_HALTING);
    EXPECT_EQ(P2pNoaHeldCount(A), 0u);
    EXPECT_EQ(MlmeBlocks(), idle);
}

TEST_F(P2pClientTest, GroupOwnersOwnScheduleAlternatesCountsDownAndEnds) {
    Sta->Cfg.WifiDirectControl |= P2P_CONTROL_SW_NOA;
    Sta->P2p.P2pState = P2P_I_AM_GO_OP;
    P2P_NOA_STATE& own = Sta->P2p.Noa;
    own.DescriptorCount = 1;
    own.CountType = 2;
    own.Duration = 20480;
    own.Interval = 102400;
    PPLATFORM_TIMER t = &Sta->Mlme.Timers.Timer[MLME_TIMER_P2P_NOA];
    P2pGPTimeOutHandle(A, Sta);   // absent for the duration
    EXPECT_EQ(Sta->P2pNoaClient.ScheduleAbsent, 1);
    EXPECT_EQ(own.CountType, 1);
    EXPECT_EQ(t->PeriodMs, (LONG)(20480 >> 10) + 1);
    P2pGPTimeOutHandle(A, Sta);   // present for the rest of the interval
    EXPECT_EQ(Sta->P2pNoaClient.ScheduleAbsent, 0);
    EXPECT_EQ(t->PeriodMs, (LONG)((102400 - 20480) >> 10) + 1);
    P2pGPTimeOutHandle(A, Sta);
    P2pGPTimeOutHandle(A, Sta);
    EXPECT_EQ(own.CountType, 0);
    P2pGPTimeOutHandle(A, Sta);   // the count ran out
    EXPECT_EQ(Sta->P2pNoaClient.ScheduleAbsent, 0);
    EXPECT_EQ(own.DescriptorCount, 0);
    EXPECT_FALSE(t->Armed);
}

TEST_F(P2pClientTest, OwnScheduleMovedOnlyWithEnoughOfThePresentPhaseLeft) {
    P2P_NOA_STATE& own = Sta->P2p.Noa;
    own.DescriptorCount = 1;
    own.CountType = 4;
    own.Index = 7;
    own.Duration = 20000;
    own.Interval = 100000;
    own.StartTime = 1000000;
    Sta->P2pNoaClient.NextAbsenceStart = 1000000;
    // Before the start, and late in a present phase (less than a quarter of
    // 80,000 left): not moved.
    EXPECT_FALSE(P2pAdjustSwNoATimer(A, Sta, 900000, 0));
    EXPECT_FALSE(P2pAdjustSwNoATimer(A, Sta, 1000000 + 90000, 0));
    EXPECT_EQ(own.StartTime, 1000000u);
    // Early in it: the start moves on by (count - 1) intervals, with a new index.
    EXPECT_TRUE(P2pAdjustSwNoATimer(A, Sta, 1000000 + 30000, 0));
    EXPECT_EQ(own.StartTime, 1000000u + 3 * 100000u);
    EXPECT_EQ(own.Index, 8);
    EXPECT_EQ(Sta->P2pNoaClient.NextAbsenceStart, own.StartTime);
}

// A beacon's header and fixed fields (36 bytes) followed by `elements`.
std::vector<UCHAR> Beacon(std::initializer_list<UCHAR> elements) {
    std::vector<UCHAR> b(36 + elements.size(), 0);
    b[0] = 0x80;
    size_t at = 36;
    for (UCHAR e : elements) b[at++] = e;
    return b;
}

TEST(P2pJoinBeaconIes, ManageabilityCapabilityAndTheAttributeCount) {
    struct Case {
        const char* name;
        std::vector<UCHAR> beacon;
        bool managed;
        UCHAR manageability;
        bool capability;
        UCHAR group;
        ULONG count;
    };
    const Case cases[] = {
        {"capability and manageability",
         Beacon({0x00, 0x03, 'a', 'b', 'c',
                 0xDD, 0x0D, 0x50, 0x6F, 0x9A, 0x09, 0x02, 0x02, 0x00, 0x25, 0x41, 0x0A, 0x01, 0x00, 0x03}),
         true, 0x03, true, 0x41, 2},
        {"no P2P element", Beacon({0x00, 0x01, 'x', 0xDD, 0x06, 0x00, 0x50, 0xF2, 0x04, 0x10, 0x4A}), false, 0xFF,
         false, 0, 0},
        {"two elements are counted together",
         Beacon({0xDD, 0x09, 0x50, 0x6F, 0x9A, 0x09, 0x02, 0x02, 0x00, 0x00, 0x01,
                 0xDD, 0x08, 0x50, 0x6F, 0x9A, 0x09, 0x0A, 0x01, 0x00, 0x01}),
         true, 0x01, true, 0x01, 2},
        {"an attribute past its element ends that element",
         Beacon({0xDD, 0x0D, 0x50, 0x6F, 0x9A, 0x09, 0x02, 0x02, 0x00, 0x00, 0x10, 0x0A, 0x05, 0x00, 0x01}), false, 0xFF, true,
         0x10, 1},
        {"an element past the frame is not read",
         Beacon({0xDD, 0x20, 0x50, 0x6F, 0x9A, 0x09, 0x0A, 0x01, 0x00, 0x07}), false, 0xFF, false, 0, 0},
        {"a P2P element of another OUI type",
         Beacon({0xDD, 0x08, 0x50, 0x6F, 0x9A, 0x0A, 0x0A, 0x01, 0x00, 0x07}), false, 0xFF, false, 0, 0},
    };
    for (const Case& c : cases) {
        P2P_JOIN_BEACON_IES ies;
        P2pParseJoinBeaconIes(c.beacon.data(), (ULONG)c.beacon.size(), &ies);
        EXPECT_EQ(ies.Managed != FALSE, c.managed) << c.name;
        EXPECT_EQ(ies.Manageability, c.manageability) << c.name;
        EXPECT_EQ(ies.CapabilitySeen != FALSE, c.capability) << c.name;
        EXPECT_EQ(ies.GroupCapability, c.group) << c.name;
        EXPECT_EQ(ies.AttributeCount, c.count) << c.name;
    }
}

TEST_F(P2pClientTest, OnlyTheJoinedBssSetsTheAttributeCount) {
    const std::vector<UCHAR> b =
        Beacon({0xDD, 0x0D, 0x50, 0x6F, 0x9A, 0x09, 0x02, 0x02, 0x00, 0x25, 0x41, 0x0A, 0x01, 0x00, 0x03});
    const UCHAR other[6] = {0x02, 0x60, 0x00, 0x00, 0x00, 0x02};
    memcpy(A->Connect.Join.Bssid, kGo, 6);
    A->Connect.Join.P2pIeCount = 0;
    EXPECT_TRUE(P2pMlmeSyncPeerBeaconAtJoinAction(A, Client, b.data(), (ULONG)b.size(), other, 0));
    EXPECT_EQ(Client->P2p.Manageability, 0x03);
    EXPECT_EQ(A->Connect.Join.P2pIeCount, 0);
    EXPECT_TRUE(P2pMlmeSyncPeerBeaconAtJoinAction(A, Client, b.data(), (ULONG)b.size(), kGo, 0));
    EXPECT_EQ(A->Connect.Join.P2pIeCount, 2);
}

}  // namespace
}  // namespace kqtest
