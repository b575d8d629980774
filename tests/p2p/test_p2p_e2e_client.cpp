// The Wi-Fi Direct client end to end: the host makes a client port and
// joins the peer group owner of p2p-go.json through the connect task; the
// association request carries the client's P2P element, the 4-way handshake
// with the group owner installs the keys, the group owner's absence
// schedule is recorded from its beacons, and a dot11 reset, a delete-port
// and the close leave no timer behind.
#include "kq_build_paths.h"

#include <gtest/gtest.h>

#include "Common/ap/MacTable.h"
#include "Common/mlme/MlmeBuffer.h"
#include "Common/p2p/MultiChannel.h"
#include "platform/ndiscommon/NdisCommonHif.h"
#include "Common/p2p/P2pClient.h"
#include "Common/p2p/P2pContext.h"
#include "Common/p2p/P2pNoa.h"
#include "sim/air/P2pGoPeer.h"
#include "sim/host/HostP2pClient.h"
#include "support/rest_state.h"
#include "support/station_fixture.h"
#include "air/tshark.h"

#include <unistd.h>

namespace kqtest {
namespace {

class P2pClientEndToEndTest : public StationTest {
protected:
    void SetUp() override {
        auto r = sim::LoadWorld(KQ_WORLDS_DIR "/p2p-go.json");
        ASSERT_TRUE(r.ok()) << r.error;
        OpenStation(*r.world);
    }
    // Waits on the virtual clock (up to `ms`) for `done`, checked under the
    // machine gate.
    template <typename F>
    bool WaitGated(F done, int ms = 2000) {
        return kqtest::WaitGated(A(), done, ms);
    }
    sim::ClientPortOutcome Join() {
        EXPECT_TRUE(station->Scan(sim::SimStation::WildcardScan()).completion.has_value());
        sim::ClientPortOutcome port = sim::CreateClientPort(*station);
        EXPECT_TRUE(port.ok);
        sim::SimStation::TaskOutcome out = sim::JoinGroup(*station, port, Tv());
        EXPECT_EQ(out.headerStatus, NDIS_STATUS_SUCCESS);
        EXPECT_TRUE(out.keys && out.keys->state == sim::SupplicantState::Done);
        return port;
    }
    PMAC_TABLE_ENTRY GroupOwner(USHORT port) {
        return MlmeSyncMacTabMatchedRoleType(A()->Ports[port], MAC_ROLE_GO_CLIENT);
    }
    // An action frame (category 127, vendor) from the client port to the group owner.
    NTSTATUS SendFromClient(USHORT port) {
        PUCHAR frame = nullptr;
        if (!NT_SUCCESS(MlmeAllocateMemoryEx(A(), 0, &frame))) return STATUS_INSUFFICIENT_RESOURCES;
        const auto& bssid = world.p2pDevices[0].group->interfaceAddress.b;
        memset(frame, 0, 32);
        frame[0] = 0xD0;
        memcpy(frame + 4, bssid.data(), 6);
        memcpy(frame + 10, A()->Ports[port]->OwnMacAddress, 6);
        memcpy(frame + 16, bssid.data(), 6);
        const UCHAR body[] = {0x7F, 0x00, 0x13, 0x74, 0x01};
        memcpy(frame + 24, body, sizeof body);
        return NdisCommonHifMiniportMMRequest(A(), frame, 24 + sizeof body, 0);
    }
    sim::P2pGroupTarget Tv() { return sim::GroupTargetOf(*world.p2pDevices[0].group); }
};

TEST_F(P2pClientEndToEndTest, JoinCarriesTheP2pElementKeysTheGroupAndRecordsTheAbsence) {
    ASSERT_TRUE(station->Scan(sim::SimStation::WildcardScan()).completion.has_value());
    sim::ClientPortOutcome port = sim::CreateClientPort(*station);
    ASSERT_TRUE(port.ok);
    {
        MachineGate g(A());
        PPORT_BLOCK p = A()->Ports[port.port.portNumber];
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->PortType, PORT_TYPE_P2P_CLIENT);
        EXPECT_EQ(A()->P2p->ClientPorts[0], p);
    }
    sim::SimStation::TaskOutcome out = sim::JoinGroup(*station, port, Tv());

    ASSERT_EQ(out.headerStatus, NDIS_STATUS_SUCCESS);
    ASSERT_FALSE(out.events.associations.empty());
    const auto& assoc = out.events.associations.front();
    EXPECT_EQ(assoc.assocStatus, 0u);
    // The association request the driver sent: one P2P element with P2P
    // Capability and Device Info.
    const auto walk = sim::air::WalkElements(std::span<const uint8_t>(assoc.assocRequest).subspan(4));
    size_t p2p = 0;
    for (const auto& e : walk.elements) {
        if (e.id == 221 && e.data.size() >= 4 && e.data[0] == 0x50 && e.data[1] == 0x6F && e.data[2] == 0x9A &&
            e.data[3] == 0x09) {
            p2p++;
            ASSERT_GE(e.data.size(), 4u + 5u + 3u);
            EXPECT_EQ(e.data[4], 2);    // P2P Capability first
            EXPECT_EQ(e.data[9], 13);   // then Device Info
        }
    }
    EXPECT_EQ(p2p, 1u);
    ASSERT_TRUE(out.keys.has_value());
    EXPECT_EQ(out.keys->state, sim::SupplicantState::Done) << out.keys->error;
    // The group owner's schedule as its beacons announce it, in its entry:
    // CTWindow 10 with OppPS, 255 x 30 ms every 102.4 ms from 51.2 ms.
    const USHORT n = port.port.portNumber;
    ASSERT_TRUE(WaitGated([&] {
        PMAC_TABLE_ENTRY go = GroupOwner(n);
        return go != nullptr && go->P2pNoa.Duration != 0;
    }));
    MachineGate g(A());
    const P2P_NOA_PEER_STATE& noa = GroupOwner(n)->P2pNoa;
    EXPECT_EQ(noa.CtWindowOppPs, 0x8A);
    EXPECT_EQ(noa.Count, 255);
    EXPECT_EQ(noa.Duration, 30000u);
    EXPECT_EQ(noa.Interval, 102400u);
    EXPECT_EQ(noa.StartTime, 51200u);
    EXPECT_EQ(noa.LastIndex, 1);
    // Without "WifiDirectControl" bit 31 no schedule runs: nothing is held.
    EXPECT_EQ(noa.AbsenceActive, 0);
    EXPECT_EQ(A()->Ports[0]->P2pNoaClient.ScheduleAbsent, 0);
}

TEST_F(P2pClientEndToEndTest, TsharkReadsTheJoinsP2pElementAndTheGroupsHandshake) {
    if (!airtest::HaveTshark()) GTEST_SKIP() << "tshark is not installed";
    const std::string pcap = testing::TempDir() + "kq_p2p_join_" + std::to_string(getpid()) + ".pcap";
    std::string error;
    ASSERT_TRUE(station->StartCapture(pcap, &error)) << error;
    sim::ClientPortOutcome port = Join();
    ASSERT_TRUE(port.ok);
    ossim::SleepFor100ns(2000000);
    ASSERT_TRUE(station->StopCapture(&error)) << error;
    const auto problems = airtest::TsharkProblems(pcap);
    EXPECT_TRUE(problems.empty()) << problems[0];
    const std::string self = sim::air::MacAddress{port.port.mac}.ToString();
    const std::string go = world.p2pDevices[0].group->interfaceAddress.ToString();
    // The association request: P2P Capability (the host set no device
    // capability on the client port) and Device Info with the client
    // port's address as its device address.
    std::string assoc = airtest::TsharkFields("-r " + pcap + " -Y 'wlan.fc.type_subtype==0 && wlan.sa==" + self +
                                              "' -T fields -E separator=';' -e wlan.da "
                                              "-e wifi_p2p.p2p_capability.device_capability "
                                              "-e wifi_p2p.dev_info.p2p_dev_addr");
    EXPECT_EQ(assoc, go + ";0x00;" + self + "\n") << assoc;
    // The 4-way handshake between the client port and the group owner, and
    // the group owner's beacons with their notice of absence.
    std::string eapol = airtest::TsharkFields("-r " + pcap + " -Y 'eapol && (wlan.sa==" + self + " || wlan.da==" + self +
                                              ")' -T fields -e wlan_rsna_eapol.keydes.msgnr");
    EXPECT_EQ(eapol, "1\n2\n3\n4\n") << eapol;
    std::string noa = airtest::TsharkFields("-r " + pcap + " -Y 'wlan.fc.type_subtype==8 && wlan.sa==" + go +
                                            "' -T fields -e wifi_p2p.noa.duration -e wifi_p2p.noa.interval");
    EXPECT_EQ(noa.substr(0, noa.find('\n') + 1), "30000\t102400\n") << noa;
    if (!HasFailure()) unlink(pcap.c_str());
}

TEST_F(P2pClientEndToEndTest, WithTheSoftwareScheduleFramesWaitWhileTheGroupOwnerIsAway) {
    {
        MachineGate g(A());
        A()->Ports[0]->Cfg.WifiDirectControl |= P2P_CONTROL_SW_NOA;
    }
    sim::ClientPortOutcome port = Join();
    ASSERT_TRUE(port.ok);
    PPORT_BLOCK sta = A()->Ports[0];
    // The schedule runs: wait for an absence, send, and the frame waits.
    ASSERT_TRUE(WaitGated([&] { return sta->P2pNoaClient.ScheduleAbsent == 1; }));
    LONG sentBefore = 0;
    {
        MachineGate g(A());
        sentBefore = A()->MgmtTx.FramesSent;
        EXPECT_EQ(SendFromClient(port.port.portNumber), STATUS_UNSUCCESSFUL)   // held, not lost
            << "port channel " << (int)A()->Ports[port.port.portNumber]->Channel << ", current "
            << (int)A()->Mlme.CurrentChannel << ", absent " << (int)sta->P2pNoaClient.ScheduleAbsent;
        EXPECT_EQ(P2pNoaHeldCount(A()), 1u);
        EXPECT_EQ(A()->MgmtTx.FramesSent, sentBefore);
    }
    // Back: it goes out.
    ASSERT_TRUE(WaitGated([&] { return sta->P2pNoaClient.ScheduleAbsent == 0; }));
    ASSERT_TRUE(WaitGated([&] { return P2pNoaHeldCount(A()) == 0; }));
    {
        MachineGate g(A());
        EXPECT_GT(A()->MgmtTx.FramesSent, sentBefore);
    }
    // Leaving the group (the port deleted while connected) ends the
    // schedule: no absence timer stays armed and nothing stays held.
    ASSERT_TRUE(station->DeletePort(port.port.portNumber).completion.has_value());
    MachineGate g(A());
    EXPECT_FALSE(sta->Mlme.Timers.Timer[MLME_TIMER_P2P_NOA].Armed);
    EXPECT_FALSE(sta->Mlme.Timers.Timer[MLME_TIMER_P2P_NOA_SECOND].Armed);
    EXPECT_EQ(sta->P2pNoaClient.ScheduleAbsent, 0);
    EXPECT_EQ(P2pNoaHeldCount(A()), 0u);
    EXPECT_EQ(A()->P2p->ClientPorts[0], nullptr);
}

TEST_F(P2pClientEndToEndTest, ADot11ResetWhileConnectedEndsTheGroupAndItsSchedule) {
    {
        MachineGate g(A());
        A()->Ports[0]->Cfg.WifiDirectControl |= P2P_CONTROL_SW_NOA;
    }
    sim::ClientPortOutcome port = Join();
    ASSERT_TRUE(port.ok);
    PPORT_BLOCK sta = A()->Ports[0];
    ASSERT_TRUE(WaitGated([&] { return sta->Mlme.Timers.Timer[MLME_TIMER_P2P_NOA].Armed != 0; }));
    // (A reset of the station port leaves the client's group alone; the
    // host resets the client port.)
    EXPECT_TRUE(station->Dot11Reset(true, port.port.portNumber).completion.has_value());
    ASSERT_TRUE(WaitGated([&] {
        return !sta->Mlme.Timers.Timer[MLME_TIMER_P2P_NOA].Armed && P2pNoaHeldCount(A()) == 0;
    })) << "connected " << (PortFlagsWhole(A()->Ports[port.port.portNumber]) & PORT_FLAG_STA_CONNECTED)
        << ", type " << A()->Ports[port.port.portNumber]->PortType << ", active "
        << (int)GroupOwner(port.port.portNumber)->P2pNoa.AbsenceActive;
    MachineGate g(A());
    PPORT_BLOCK p = A()->Ports[port.port.portNumber];
    EXPECT_EQ(PortFlagsWhole(p) & PORT_FLAG_STA_CONNECTED, 0u);
    EXPECT_EQ(A()->P2p->Flags & P2P_GROUP_FLAG_CLIENT_LINK, 0u);
}

}  // namespace
}  // namespace kqtest
