// A notice of absence in a Wi-Fi Direct action frame (category 127) to the
// driver's client port, end to end: the host's client joins the group owner
// of p2p-go.json (its beacons here carry no absence schedule of their own),
// the group owner sends the action frame to the client's address, the Wi-Fi
// Direct action machine takes it and the schedule it carries lands in the
// group owner's entry.  The same frame from another sender is not taken.
#include <gtest/gtest.h>

#include "Common/ap/MacTable.h"
#include "Common/p2p/P2pContext.h"
#include "Common/p2p/P2pNoa.h"
#include "kq_build_paths.h"
#include "ossim/control.h"
#include "sim/air/P2pServePeer.h"
#include "sim/host/HostP2pClient.h"
#include "support/station_fixture.h"

namespace kqtest {
namespace {

using sim::air::MacAddress;
using sim::air::P2pServePeer;
using sim::air::P2pServePeerConfig;

class P2pClientNoaTest : public StationTest {
protected:
    void SetUp() override {
        auto r = sim::LoadWorld(KQ_WORLDS_DIR "/p2p-go.json");
        ASSERT_TRUE(r.ok()) << r.error;
        sim::World w = *r.world;
        ASSERT_FALSE(w.p2pDevices.empty());
        ASSERT_TRUE(w.p2pDevices[0].group.has_value());
        w.p2pDevices[0].group->noa.reset();   // only the action frame announces a schedule
        OpenStation(w);
        ASSERT_TRUE(station->Scan(sim::SimStation::WildcardScan()).completion.has_value());
        client = sim::CreateClientPort(*station);
        ASSERT_TRUE(client.ok);
        const auto& g = *world.p2pDevices[0].group;
        sim::SimStation::TaskOutcome out = sim::JoinGroup(*station, client, sim::GroupTargetOf(g));
        ASSERT_EQ(out.headerStatus, NDIS_STATUS_SUCCESS);
        groupOwner = g.interfaceAddress;
        channel = g.channel;
        std::copy(client.port.mac.begin(), client.port.mac.end(), own.b.begin());
    }
    void TearDown() override {
        peers.clear();
        StationTest::TearDown();
    }
    // A sender of Wi-Fi Direct action frames on the group's channel under `address`.
    P2pServePeer& Sender(const MacAddress& address) {
        P2pServePeerConfig c;
        c.address = address;
        c.channel = channel;
        c.position = {2, 1, 0};
        peers.push_back(std::make_unique<P2pServePeer>(station->Air().Medium(), c));
        return *peers.back();
    }
    PMAC_TABLE_ENTRY GroupOwnerEntry() {
        return MlmeSyncMacTabMatchedRoleType(A()->Ports[client.port.portNumber], MAC_ROLE_GO_CLIENT);
    }
    // Waits on the virtual clock (up to `ms`) for `done`, checked under the machine gate.
    template <typename F>
    bool WaitGated(F done, int ms = 2000) {
        return kqtest::WaitGated(A(), done, ms);
    }
    bool TokenTaken(UCHAR token) {
        PMAC_TABLE_ENTRY go = GroupOwnerEntry();
        return go != nullptr && go->P2pNoa.LastNoaTokenValid && go->P2pNoa.LastNoaToken == token;
    }

    sim::ClientPortOutcome client;
    MacAddress groupOwner;
    MacAddress own;
    sim::air::Channel channel = sim::air::Channel::Ghz24(6);
    std::vector<std::unique_ptr<P2pServePeer>> peers;
};

TEST_F(P2pClientNoaTest, TheGroupOwnersNoticeOfAbsenceReachesItsEntryAndAnotherSendersDoesNot) {
    {
        MachineGate g(A());
        ASSERT_NE(GroupOwnerEntry(), nullptr);
        EXPECT_EQ(GroupOwnerEntry()->P2pNoa.Duration, 0u) << "the beacons announce nothing";
    }
    P2pServePeer& go = Sender(groupOwner);
    // Index 7, CTWindow 0, 3 absences of 20 ms every 51.2 ms from 4,096 us.
    ASSERT_TRUE(go.Send(go.NoticeOfAbsence(own, 0x33, 7, 0, 3, 20000, 51200, 4096)));
    ASSERT_TRUE(WaitGated([&] { return TokenTaken(0x33); })) << "the action machine did not take it";
    {
        MachineGate g(A());
        const P2P_NOA_PEER_STATE& noa = GroupOwnerEntry()->P2pNoa;
        EXPECT_EQ(noa.LastIndex, 7);
        EXPECT_EQ(noa.Count, 3);
        EXPECT_EQ(noa.Duration, 20000u);
        EXPECT_EQ(noa.Interval, 51200u);
        EXPECT_EQ(noa.StartTime, 4096u);
    }
    // A stranger's frame with the token the group owner sends next: were it
    // taken, the group owner's own frame would then count as a repeat and
    // its index 8 would never land.
    P2pServePeer& stranger = Sender(MacAddress{{0x02, 0x66, 0x00, 0x00, 0x00, 0x09}});
    ASSERT_TRUE(stranger.Send(stranger.NoticeOfAbsence(own, 0x55, 9, 0, 5, 40000, 102400, 0)));
    ossim::SleepFor100ns(200000);
    ASSERT_TRUE(go.Send(go.NoticeOfAbsence(own, 0x55, 8, 0, 2, 10000, 51200, 8192)));
    ASSERT_TRUE(WaitGated([&] { return TokenTaken(0x55); }));
    MachineGate g(A());
    const P2P_NOA_PEER_STATE& noa = GroupOwnerEntry()->P2pNoa;
    EXPECT_EQ(noa.LastIndex, 8) << "the stranger's schedule was taken";
    EXPECT_EQ(noa.Duration, 10000u);
}

}  // namespace
}  // namespace kqtest
