// Multichannel: the decision over the station, group owner and client
// channels and widths, the privilege decision at link up and its switch
// timer, the switch command (also after the link it waited for went down),
// and the two waits on the firmware's absence/presence reports on the
// virtual clock.
#include "Common/p2p/MultiChannel.h"

#include <string>

#include "Common/InternalCmd.h"
#include "ossim/control.h"
#include "p2p/p2p_ie_fixture.h"
#include "platform/ndiscommon/NdisCommonControl.h"

namespace kqtest {
namespace {

enum Source { kStation, kGroupOwner, kClient };

class MultiChannelTest : public P2pIeFixture {
protected:
    PPORT_BLOCK Sta = nullptr;
    PPORT_BLOCK Go = nullptr;
    PPORT_BLOCK Cli = nullptr;

    void SetUp() override {
        P2pIeFixture::SetUp();
        Sta = P(0);
        Go = GroupOwner(2);
        Cli = AddPort(3, PORT_TYPE_P2P_CLIENT, PORT_SUBTYPE_P2P_CLIENT);
        for (PPORT_BLOCK p : {Sta, Device, Go, Cli}) MultiChannelInitPort(p);
    }
    static void Tune(PPORT_BLOCK p, UCHAR ch, UCHAR central, UCHAR bw) {
        p->Channel = ch;
        p->CentralChannel = central;
        p->Phy.Bandwidth = bw;
    }
    void Run(Source s) {
        if (s == kStation) PortFlagsSet(Sta, PORT_FLAG_STA_CONNECTED);
        if (s == kGroupOwner) {
            A->Go.GoPort = Go;
            A->P2p->Flags |= P2P_GROUP_FLAG_GO_RUNS;
        }
        if (s == kClient) A->P2p->Flags |= P2P_GROUP_FLAG_CLIENT_LINK;
    }
    PPLATFORM_TIMER SwitchTimer() { return &Sta->Mlme.Timers.Timer[MLME_TIMER_MULTI_CHANNEL_SWITCH]; }
    bool Traced(const std::string& text) {
        for (const std::string& l : ossim::TraceLines())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    // Runs the control commands queued so far as the control thread does.
    void RunControl() {
        PINTERNAL_CMD c;
        while ((c = KqDequeueInternalCmd(&A->InternalCmd.ControlQueue)) != nullptr) {
            EXPECT_EQ(c->Id, INTERNAL_CMD_MULTI_CHANNEL_SWITCH);
            MultiChannelSwitchExec(A->Ports[c->PortNumber], c->Data);
            KqReturnInternalCmdBuffer(A, c);
        }
    }
};

TEST_F(MultiChannelTest, DecisionOverChannelsAndWidths) {
    struct Row {
        Source running;
        UCHAR ch, central, bw;
        ULONG reason;
    };
    // The port asking: channel 36 at 80 MHz, central 42.
    const Row rows[] = {
        {kStation, 36, 42, 2, 0},    {kStation, 40, 42, 2, 1},    {kStation, 36, 36, 0, 2},
        {kStation, 36, 42, 1, 3},    {kGroupOwner, 36, 42, 2, 0}, {kGroupOwner, 6, 6, 0, 4},
        {kGroupOwner, 36, 38, 2, 5}, {kGroupOwner, 36, 42, 0, 6}, {kClient, 36, 42, 2, 0},
        {kClient, 44, 42, 2, 7},     {kClient, 36, 46, 2, 8},     {kClient, 36, 42, 1, 9},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE("source " + std::to_string(r.running) + " reason " + std::to_string(r.reason));
        PortFlagsClear(Sta, PORT_FLAG_STA_CONNECTED);
        A->P2p->Flags = 0;
        A->Go.GoPort = nullptr;
        // The station asks against a client; the client against the others.
        PPORT_BLOCK asking = r.running == kClient ? Sta : Cli;
        PPORT_BLOCK other = r.running == kStation ? Sta : r.running == kGroupOwner ? Go : Cli;
        Tune(asking, 36, 42, 2);
        Tune(other, r.ch, r.central, r.bw);
        Run(r.running);
        ULONG reason = 99;
        EXPECT_EQ(MultiChannelDecision(asking, &reason), r.reason != 0 ? TRUE : FALSE);
        EXPECT_EQ(reason, r.reason);
    }
}

TEST_F(MultiChannelTest, ConnectedStationWithTheSameChannelDecidesAlone) {
    // Station equal, group owner elsewhere: the station's answer stands.
    Tune(Sta, 6, 6, 0);
    Tune(Cli, 6, 6, 0);
    Tune(Go, 149, 155, 2);
    Run(kStation);
    Run(kGroupOwner);
    ULONG reason = 99;
    EXPECT_FALSE(MultiChannelDecision(Cli, &reason));
    EXPECT_EQ(reason, 0u);
    // A flag without its port slot finds no other connection.
    PortFlagsClear(Sta, PORT_FLAG_STA_CONNECTED);
    A->Go.GoPort = nullptr;
    EXPECT_FALSE(MultiChannelDecision(Cli, &reason));
    EXPECT_EQ(reason, 0u);
}

TEST_F(MultiChannelTest, PrivilegeDecisionAtLinkUp) {
    // A held privilege with no Wi-Fi Direct connection is released.
    A->FwEvent.Grant.GrantFlag.Store(1);
    EXPECT_TRUE(MultiChannelPrivAbortDecision(A, Sta));
    EXPECT_FALSE(SwitchTimer()->Armed);
    // Same channel as the running group owner: released as well.
    Tune(Sta, 6, 6, 0);
    Tune(Go, 6, 6, 0);
    Run(kGroupOwner);
    EXPECT_TRUE(MultiChannelPrivAbortDecision(A, Sta));
    EXPECT_EQ(Sta->ConnectionFlags & PORT_CONN_MULTI_CHANNEL_WAIT, 0u);
    // Another channel: the station waits 800 ms for its start.
    Tune(Go, 11, 11, 0);
    EXPECT_FALSE(MultiChannelPrivAbortDecision(A, Sta));
    EXPECT_NE(Sta->ConnectionFlags & PORT_CONN_MULTI_CHANNEL_WAIT, 0u);
    EXPECT_NE(A->MultiChannel.PendingSwitch & MULTI_CHANNEL_PENDING_STATION, 0);
    EXPECT_TRUE(SwitchTimer()->Armed);
    EXPECT_EQ(SwitchTimer()->PeriodMs, 800);
    // A client link while the station is connected waits 2,000 ms.
    Run(kStation);
    A->FwEvent.Grant.GrantFlag.Store(0);
    EXPECT_FALSE(MultiChannelPrivAbortDecision(A, Cli));
    EXPECT_EQ(SwitchTimer()->PeriodMs, 2000);
}

TEST_F(MultiChannelTest, SwitchStartsTheSecondConnection) {
    // The station comes up second beside a group owner on another channel.
    Tune(Sta, 36, 42, 2);
    Tune(Go, 6, 6, 0);
    Run(kGroupOwner);
    Run(kStation);
    ASSERT_FALSE(MultiChannelPrivAbortDecision(A, Sta));
    MultiChannelSwitchTimerCallback(nullptr, Sta, nullptr, nullptr);
    ASSERT_EQ(ControlCommands().size(), 1u);
    RunControl();
    EXPECT_EQ(MultiChannelGetActiveByte(A), 1);
    EXPECT_EQ(MultiChannelGetKind(A), (ULONG)MULTI_CHANNEL_KIND_STATION);
    EXPECT_EQ(Sta->ConnectionFlags & PORT_CONN_MULTI_CHANNEL_WAIT, 0u);
    MultiChannelLinkDown(A, Sta);
    EXPECT_EQ(MultiChannelGetActiveByte(A), 0);
    EXPECT_EQ(MultiChannelGetKind(A), (ULONG)MULTI_CHANNEL_KIND_CLIENT);

    // A client comes up second beside the connected station.
    Tune(Cli, 11, 11, 0);
    PortFlagsSet(Cli, PORT_FLAG_STA_CONNECTED);
    A->P2p->Flags = 0;
    A->MultiChannel.PendingSwitch = MULTI_CHANNEL_PENDING_CLIENT;
    MultiChannelSwitchExec(Cli, nullptr);
    EXPECT_NE(A->P2p->Flags & P2P_GROUP_FLAG_CLIENT_LINK, 0u);
    EXPECT_EQ(MultiChannelGetActiveByte(A), 1);
    EXPECT_EQ(MultiChannelGetKind(A), (ULONG)MULTI_CHANNEL_KIND_CLIENT);
}

TEST_F(MultiChannelTest, SwitchWithoutAnyGroupChangesNothing) {
    Run(kStation);
    ASSERT_FALSE(MultiChannelPrivAbortDecision(A, Sta));
    EXPECT_EQ(SwitchTimer()->PeriodMs, 800);
    MultiChannelSwitchTimerCallback(nullptr, Sta, nullptr, nullptr);
    RunControl();
    EXPECT_EQ(MultiChannelGetActiveByte(A), 0);
    // Halting: the timer queues nothing.
    AdapterFlagSet(A, ADAPTER_FLAG_HALTING);
    MultiChannelSwitchTimerCallback(nullptr, Sta, nullptr, nullptr);
    AdapterFlagClear(A, ADAPTER_FLAG_HALTING);
    EXPECT_TRUE(ControlCommands().empty());
}

TEST_F(MultiChannelTest, SwitchQueuedBeforeTheLinkDownStaysOff) {
    Tune(Sta, 36, 42, 2);
    Tune(Go, 6, 6, 0);
    Run(kGroupOwner);
    Run(kStation);
    ASSERT_FALSE(MultiChannelPrivAbortDecision(A, Sta));
    MultiChannelSwitchTimerCallback(nullptr, Sta, nullptr, nullptr);
    ASSERT_EQ(ControlCommands().size(), 1u);
    // The station's link goes down before the control thread runs the command.
    PortFlagsClear(Sta, PORT_FLAG_STA_CONNECTED);
    MultiChannelLinkDown(A, Sta);
    RunControl();
    EXPECT_EQ(MultiChannelGetActiveByte(A), 0);
    // The same for a client whose link ended with its start pending.
    PortFlagsSet(Sta, PORT_FLAG_STA_CONNECTED);
    Tune(Cli, 11, 11, 0);
    A->MultiChannel.PendingSwitch = MULTI_CHANNEL_PENDING_CLIENT;
    MultiChannelSwitchExec(Cli, nullptr);
    EXPECT_EQ(MultiChannelGetActiveByte(A), 0);
    EXPECT_EQ(A->P2p->Flags & P2P_GROUP_FLAG_CLIENT_LINK, 0u);
}

TEST_F(MultiChannelTest, CentralChannelOnlyWithAWidthAndTheFlag) {
    Tune(Go, 36, 36, 0);
    MultiChannelSetCentralCh(A, Go, 42, 0, 1);
    EXPECT_EQ(Go->CentralChannel, 36);
    MultiChannelSetCentralCh(A, Go, 42, 2, 0);
    EXPECT_EQ(Go->CentralChannel, 36);
    MultiChannelSetCentralCh(A, Go, 42, 2, 1);
    EXPECT_EQ(Go->CentralChannel, 42);
}

TEST_F(MultiChannelTest, PresenceWaitOnTheVirtualClock) {
    // Present: no wait at all.
    int64_t t0 = ossim::Now100ns();
    MultiChannelWaitForChannelGrant(A, Go);
    EXPECT_EQ(ossim::Now100ns(), t0);
    // Absent, and the presence report comes 20 ms later.
    MultiChannelUpdateBssAbsence(A, Go, 1, 0);
    t0 = ossim::Now100ns();
    ossim::ScheduleAt(t0 + 200000, 0, [this] { MultiChannelUpdateBssAbsence(A, Go, 0, 0); });
    MultiChannelWaitForChannelGrant(A, Go);
    EXPECT_EQ(ossim::Now100ns() - t0, 200000);
    EXPECT_EQ(Go->MultiChannel.PresenceWaiting, 0);
    // Absent and no report: 500 ms, traced, and the caller goes on.
    MultiChannelUpdateBssAbsence(A, Go, 1, 0);
    ossim::ClearTrace();
    t0 = ossim::Now100ns();
    MultiChannelWaitForChannelGrant(A, Go);
    EXPECT_EQ(ossim::Now100ns() - t0, MULTI_CHANNEL_GRANT_WAIT_100NS);
    EXPECT_TRUE(Traced("sending anyway"));
    EXPECT_EQ(Go->MultiChannel.PresenceWaiting, 0);
}

TEST_F(MultiChannelTest, AbsenceWaitOnTheVirtualClock) {
    MultiChannelUpdateBssAbsence(A, Go, 1, 0);
    int64_t t0 = ossim::Now100ns();
    WaitForChannelGrant(A, Go);
    EXPECT_EQ(ossim::Now100ns(), t0);
    // Present: the absence report 10 ms later ends the wait, then 40 ms more.
    MultiChannelUpdateBssAbsence(A, Go, 0, 0);
    t0 = ossim::Now100ns();
    ossim::ScheduleAt(t0 + 100000, 0, [this] { MultiChannelUpdateBssAbsence(A, Go, 1, 0); });
    WaitForChannelGrant(A, Go);
    EXPECT_GE(ossim::Now100ns() - t0, 100000 + 400000);
    EXPECT_LT(ossim::Now100ns() - t0, MULTI_CHANNEL_GRANT_WAIT_100NS);
    // A presence report does not end an absence wait.
    MultiChannelUpdateBssAbsence(A, Go, 0, 0);
    t0 = ossim::Now100ns();
    ossim::ScheduleAt(t0 + 100000, 0, [this] { MultiChannelUpdateBssAbsence(A, Go, 0, 7); });
    WaitForChannelGrant(A, Go);
    EXPECT_EQ(ossim::Now100ns() - t0, MULTI_CHANNEL_GRANT_WAIT_100NS);
    EXPECT_EQ(Go->MultiChannel.EventByte2, 7);
}

}  // namespace
}  // namespace kqtest
