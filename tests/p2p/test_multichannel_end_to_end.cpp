// A station link and a group on two channels at once, end to end: the
// station connects to an access point on the DFS channel 52, the host then
// starts a group owner on channel 6 (a group does not follow a station on a
// DFS channel), the driver turns multichannel on with the group owner as
// the connection started second, and the chip serves 52 and 6 in turn with
// absence and presence events.  A client joins the group and passes data
// both ways, the group owner's frames on the fifth transmit queue, while
// the station's link answers pings; when the group stops one channel is
// left, and the chip's absence bits are clear.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Common/InternalCmd.h"
#include "Common/mlme/MlmeServices.h"
#include "Common/p2p/MultiChannel.h"
#include "platform/ndiscommon/NdisCommonControl.h"
#include "ossim/control.h"
#include "sim/air/ClientStation.h"
#include "sim/host/HostApSession.h"
#include "support/station_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sim::air::Channel;
constexpr int64_t kMs = 10000;
constexpr uint8_t kStationChannel = 52;
constexpr uint8_t kGroupChannel = 6;
constexpr uint16_t kEtherType = 0x88B5;
const sim::air::MacAddress kClient{{0x02, 0xC1, 0x00, 0x00, 0x00, 0x01}};

class MultiChannelEndToEndTest : public kqtest::StationTest {
protected:
    void SetUp() override {
        sim::World w;
        w.name = "station beside a group";
        w.accessPoints.push_back(kqtest::OpenAp("KqDfs", "KqDfs", 0x72, 1, Channel::Ghz5(kStationChannel), 4));
        OpenStation(w);
    }
    void ConnectStation() {
        auto connected = ScanAndConnect("KqDfs");
        ASSERT_EQ(connected.headerStatus, NDIS_STATUS_SUCCESS);
        ASSERT_TRUE(station->Ping(1).answered) << "the station link works";
    }
    bool StationConnected() {
        kqtest::MachineGate g(A());
        return (PortFlagsWhole(A()->Ports[0]) & PORT_FLAG_STA_CONNECTED) != 0;
    }
    LONG PendingSwitch() { return ReadNoFence(&A()->MultiChannel.PendingSwitch); }
    void TearDown() override {
        session.reset();
        client.reset();
        clientRadio.reset();
        StationTest::TearDown();
    }
    void StartGroup() {
        request.ssid = sim::air::ToBytes("DIRECT-kq-mc");
        request.channel = kGroupChannel;
        request.dtimPeriod = 1;
        auto started = station->StartAp(request, 2);
        ASSERT_TRUE(started.started);
        bssid = sim::air::MacAddress{started.port.mac};
        session = std::make_unique<sim::HostApSession>(*station, request, sim::HostApSession::DriverResponder(*station));
        std::string error;
        ASSERT_TRUE(session->Begin(&error)) << error;
        clientRadio = station->Air().AddStationRadio("group client");
        ASSERT_TRUE(clientRadio->Tune(Channel::Ghz24(kGroupChannel)));
        client = std::make_unique<sim::air::ClientStation>(clientRadio, kClient, bssid);
    }
    // Waits (virtual clock) for the start of the next turn of `channel`:
    // the group's, so that a client's frame finds the driver's radio there.
    bool AwaitGroupTurn(uint8_t channel = kGroupChannel) {
        uint64_t seen = station->Firmware().Share().switches;
        for (int i = 0; i < 8; i++) {
            if (!station->Firmware().WaitShareSwitches(seen + 1, 500 * kMs)) return false;
            seen = station->Firmware().Share().switches;
            auto log = station->Firmware().ShareSwitches();
            if (!log.empty() && log.back().channel.number == channel && log.back().sharing) return true;
        }
        return false;
    }
    void Run(int64_t ms) {
        session->Run(ms * kMs, [this] {
            for (auto& f : client->Received(-2)) clientData.push_back(std::move(f));
        });
    }
    // Data records the chip took from the data rings since the last call, by transmit queue index.
    std::vector<uint8_t> DataQueues() {
        std::vector<uint8_t> q;
        for (const auto& r : station->Chip().TakeTx()) {
            if (r.ring < 2 && !r.frame.empty()) q.push_back(r.queueIndex);
        }
        return q;
    }

    sim::ApRequest request;
    sim::air::MacAddress bssid;
    std::unique_ptr<sim::HostApSession> session;
    std::shared_ptr<sim::air::Radio> clientRadio;
    std::unique_ptr<sim::air::ClientStation> client;
    std::vector<Bytes> clientData;
};

TEST_F(MultiChannelEndToEndTest, StationAndGroupShareTwoChannelsAndOneIsLeftWhenTheGroupStops) {
    ConnectStation();
    if (HasFatalFailure()) return;
    ASSERT_EQ(MultiChannelGetActiveByte(A()), 0);
    StartGroup();
    if (HasFatalFailure()) return;
    // The group stays on its own channel: multichannel with the group owner second.
    EXPECT_EQ(MultiChannelGetActiveByte(A()), 1);
    EXPECT_EQ(MultiChannelGetKind(A()), (ULONG)MULTI_CHANNEL_KIND_GO);
    // The chip granted the group owner its channel: the group is served first.
    auto first = station->Firmware().ShareSwitches();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.front().channel.number, kGroupChannel);
    ASSERT_TRUE(AwaitGroupTurn()) << "the chip does not serve the group's channel";
    auto share = station->Firmware().Share();
    EXPECT_TRUE(share.sharing);
    ASSERT_EQ(share.upBss.size(), 2u);
    // Both BSSes are reported absent and present in turn.
    ASSERT_TRUE(station->Firmware().WaitShareSwitches(share.switches + 4, 2000 * kMs));
    auto log = station->Firmware().ShareSwitches();
    ASSERT_GE(log.size(), 4u);
    for (size_t i = log.size() - 3; i < log.size(); i++) {
        EXPECT_NE(log[i].channel.number, log[i - 1].channel.number) << "switch " << i;
        EXPECT_EQ(log[i].at100ns - log[i - 1].at100ns, (int64_t)sim::Kq5210Scan::kShareSlotMs * kMs);
    }

    // The driver hears each report: in the station's turn the group owner's
    // BSS is absent and the chip's absence bit of the group (17) is set, in
    // the group's turn the station's (16).
    struct Turn {
        uint8_t channel;
        UCHAR goAbsent, staAbsent;
        ULONG bits;
    };
    for (const Turn& t : {Turn{kStationChannel, 1, 0, 0x20000u}, Turn{kGroupChannel, 0, 1, 0x10000u}}) {
        SCOPED_TRACE(t.channel);
        ASSERT_TRUE(AwaitGroupTurn(t.channel));
        auto reported = [&] {
            kqtest::MachineGate g(A());
            PPORT_BLOCK go = A()->Go.GoPort;
            // The event handler writes the register after the absent bytes.
            // The event handler writes the absent byte under the grant lock.
            auto absent = [](PPORT_BLOCK p) {
                NdisAcquireSpinLock(&p->MultiChannel.GrantLock);
                const UCHAR b = p->MultiChannel.BssAbsent;
                NdisReleaseSpinLock(&p->MultiChannel.GrantLock);
                return b;
            };
            return go != nullptr && absent(go) == t.goAbsent && absent(A()->Ports[0]) == t.staAbsent &&
                   (station->Chip().ChipRegister(0x4224) & 0x30000u) == t.bits;
        };
        for (int i = 0; i < 20 && !reported(); i++) ossim::SleepFor100ns(kMs);
        EXPECT_TRUE(reported()) << "register 0x4224 " << std::hex << station->Chip().ChipRegister(0x4224);
    }

    // A client joins the group in its turn.
    ASSERT_TRUE(AwaitGroupTurn());
    client->Authenticate();
    Run(20);
    ASSERT_EQ(client->Received(MGMT_SUBTYPE_AUTH).size(), 1u);
    ASSERT_TRUE(AwaitGroupTurn());
    client->Associate(sim::air::ClientStation::AssocElements("DIRECT-kq-mc"));
    sim::HostApSession::Mac m;
    std::copy(kClient.b.begin(), kClient.b.end(), m.begin());
    for (int i = 0; i < 100 && !session->Ready(m); i++) Run(10);
    ASSERT_TRUE(session->Ready(m)) << "the client did not join";
    ASSERT_EQ(client->Received(MGMT_SUBTYPE_ASSOC_RSP).size(), 1u);

    // The group passes data both ways; the driver's frames for the client
    // go on the fifth queue, held by the chip until the group's turn.
    (void)DataQueues();
    ASSERT_TRUE(AwaitGroupTurn());
    ASSERT_TRUE(client->Send(client->Data(bssid, kEtherType, Bytes(40, 0x10), false, 1)));
    Run(20);
    EXPECT_EQ(session->Stations().at(m).toHost, 1u);
    // Sent in the station's turn: the chip holds it for the group's.
    ASSERT_TRUE(AwaitGroupTurn(kStationChannel));
    const uint64_t heldBefore = station->Firmware().Share().heldSent;
    ASSERT_TRUE(session->SendTo(m, kEtherType, Bytes(30, 0x20)));
    for (int i = 0; i < 40 && clientData.empty(); i++) Run(10);
    ASSERT_EQ(clientData.size(), 1u) << "the host's frame did not reach the client";
    EXPECT_EQ(clientData[0].back(), 0x20);
    const auto groupQueues = DataQueues();
    ASSERT_FALSE(groupQueues.empty());
    for (uint8_t q : groupQueues) EXPECT_EQ(q, 4) << "the group's frames go on the multichannel queue";
    EXPECT_GT(station->Firmware().Share().heldSent, heldBefore) << "the frame did not wait for its channel";

    // The station's link passes data meanwhile, on its own queue.
    EXPECT_TRUE(station->Ping(2).answered);
    EXPECT_TRUE(station->Ping(3).answered);
    for (uint8_t q : DataQueues()) EXPECT_NE(q, 4) << "a station frame on the multichannel queue";

    // The group stops: multichannel ends and the radio stays on the station's channel.
    auto stopped = station->StopAp();
    EXPECT_EQ(stopped.stop.headerStatus, NDIS_STATUS_SUCCESS);
    session.reset();
    EXPECT_EQ(MultiChannelGetActiveByte(A()), 0);
    share = station->Firmware().Share();
    EXPECT_FALSE(share.sharing);
    ASSERT_EQ(share.upBss.size(), 1u);
    EXPECT_EQ(share.upBss[0].second.number, kStationChannel);
    log = station->Firmware().ShareSwitches();
    ASSERT_FALSE(log.empty());
    EXPECT_FALSE(log.back().sharing);
    EXPECT_EQ(log.back().channel.number, kStationChannel);
    EXPECT_EQ(station->Firmware().Radio()->Tuned().number, kStationChannel);
    EXPECT_EQ(station->Chip().ChipRegister(0x4224) & 0x30000u, 0u);
    const uint64_t switches = share.switches;
    ossim::SleepFor100ns(500 * kMs);
    EXPECT_EQ(station->Firmware().Share().switches, switches) << "the chip still switches";
    EXPECT_TRUE(station->Ping(4).answered);
}

// The group runs first; a station link that comes up beside it on another
// channel waits for the switch timer (800 ms) and then starts multichannel
// with the station second.  Its link down ends it, the group keeping the
// radio.  A switch already queued when the link goes down (behind the link
// down on the control thread) runs after it and changes nothing.
TEST_F(MultiChannelEndToEndTest, AStationStartedSecondWaitsForTheSwitchAndAQueuedSwitchCannotRunAfterLinkDown) {
    StartGroup();
    if (HasFatalFailure()) return;
    EXPECT_EQ(MultiChannelGetActiveByte(A()), 0) << "a group alone is on one channel";
    ConnectStation();
    if (HasFatalFailure()) return;
    EXPECT_NE(PendingSwitch() & MULTI_CHANNEL_PENDING_STATION, 0) << "the station waits for its start";
    EXPECT_EQ(MultiChannelGetActiveByte(A()), 0);
    for (int i = 0; i < 100 && MultiChannelGetActiveByte(A()) == 0; i++) ossim::SleepFor100ns(20 * kMs);
    ASSERT_EQ(MultiChannelGetActiveByte(A()), 1) << "the switch never started the station";
    EXPECT_EQ(MultiChannelGetKind(A()), (ULONG)MULTI_CHANNEL_KIND_STATION);
    EXPECT_EQ(PendingSwitch(), 0);
    // The start gives the join's privilege back (the command follows the byte).
    for (int i = 0; i < 50 && station->Firmware().GrantedChannel() != 0; i++) ossim::SleepFor100ns(2 * kMs);
    EXPECT_EQ(station->Firmware().GrantedChannel(), 0);
    ASSERT_TRUE(station->Firmware().Share().sharing);
    EXPECT_TRUE(station->Ping(2).answered);

    // The station leaves: one channel, the group's.
    auto left = station->Disconnect(WorldAp("KqDfs").bssid);
    EXPECT_EQ(left.headerStatus, NDIS_STATUS_SUCCESS);
    for (int i = 0; i < 100 && station->Firmware().Share().sharing; i++) ossim::SleepFor100ns(10 * kMs);
    EXPECT_EQ(MultiChannelGetActiveByte(A()), 0);
    EXPECT_FALSE(station->Firmware().Share().sharing);
    EXPECT_EQ(station->Firmware().Radio()->Tuned().number, kGroupChannel);

    // Again, and the link goes down with the switch queued behind it.
    ConnectStation();
    if (HasFatalFailure()) return;
    ASSERT_NE(PendingSwitch() & MULTI_CHANNEL_PENDING_STATION, 0);
    {
        kqtest::MachineGate g(A());   // the control thread waits for the gate with both commands queued
        ULONG port0 = 0;
        ASSERT_TRUE(NT_SUCCESS(KQEnqueueInternalCmd(A(), A()->Ports[0], INTERNAL_CMD_LINK_DOWN, (PUCHAR)&port0,
                                                    sizeof port0)));
        MultiChannelSwitchTimerCallback(nullptr, A()->Ports[0], nullptr, nullptr);
    }
    for (int i = 0; i < 100 && StationConnected(); i++) ossim::SleepFor100ns(10 * kMs);
    ASSERT_FALSE(StationConnected());
    ossim::SleepFor100ns(1500 * kMs);   // past the switch timer, had the link down left it
    EXPECT_EQ(MultiChannelGetActiveByte(A()), 0) << "the queued switch ran after the link down";
    EXPECT_EQ(PendingSwitch(), 0);
    EXPECT_FALSE(station->Firmware().Share().sharing);
    EXPECT_EQ(station->Firmware().Radio()->Tuned().number, kGroupChannel);
    auto stopped = station->StopAp();
    EXPECT_EQ(stopped.stop.headerStatus, NDIS_STATUS_SUCCESS);
    session.reset();
}

}  // namespace
