// Every way a Wi-Fi Direct link can end before its time, end to end: the
// client's join of a peer group owner stopped in each of its states
// (scanning for the group, authenticating, associating, in the 4-way
// handshake, connected, with the group owner absent and a frame held, with
// a multichannel switch queued beside a station link) and the driver's own
// group owner stopped in each of its (beaconing, a client associating, mid
// 4-way, a client connected, a client leaving, beside a station link), each
// by a dot11 reset, a delete-port or the close.  Afterwards no timer is
// armed beyond the driver's idle set, no channel grant is held, no task is
// pending, no frame is held, the pools and the MAC table are back where they
// were, and (after a reset or a delete) the next join or group start works.
//
// A host ends an outstanding connect with the abort task before it resets or
// deletes the port, as WDI's host does: a join stopped before its connect
// completed is aborted first.
#include "kq_build_paths.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <tuple>

#include "Common/InternalCmd.h"
#include "Common/ap/MacTable.h"
#include "Common/mlme/MlmeBuffer.h"
#include "Common/mlme/MlmeServices.h"
#include "Common/p2p/MultiChannel.h"
#include "Common/p2p/P2pClient.h"
#include "Common/p2p/P2pContext.h"
#include "Common/p2p/P2pNoa.h"
#include "p2p/p2p_group_fixture.h"
#include "platform/ndiscommon/NdisCommonControl.h"
#include "platform/ndiscommon/NdisCommonHif.h"
#include "sim/host/HostP2pClient.h"
#include "support/rest_state.h"
#include "support/station_fixture.h"

namespace kqtest {
namespace {

constexpr int64_t kMs = 10000;

enum class End { Reset, Delete, Close };
const char* EndName(End e) {
    switch (e) {
    case End::Reset: return "Dot11Reset";
    case End::Delete: return "DeletePort";
    case End::Close: return "Close";
    }
    return "?";
}

// The driver's armed timers and its MAC table next to the rest (ports and
// pool tags left out: a reset port is still there, with its blocks).
std::string TimersAndMacTableMoved(PADAPTER_BLOCK a, const RestState& rest, int ms = 2000) {
    RestState want;
    want.timers = rest.timers;
    want.macFree = rest.macFree;
    std::string why;
    for (int i = 0; i <= ms; i++) {
        RestState now = TakeRestState(a);
        now.tags.clear();
        now.ports.clear();
        why = RestDifferences(want, now);
        if (why.empty()) return why;
        ossim::SleepFor100ns(kMs);
    }
    return why;
}

// The MAC table's free entries (read under its lock, as its writers change it).
ULONG MacFree(PADAPTER_BLOCK a) {
    LOCK_STATE_EX state;
    MacTableWriteEnter(a, &state);
    const ULONG n = a->Mlme.MacTable.FreeList.Count;
    MacTableWriteLeave(a, &state);
    return n;
}

// The port's peers (role and WLAN index each), for a failure message.
std::string PeersOf(PADAPTER_BLOCK a, USHORT n) {
    MachineGate g(a);
    PPORT_BLOCK p = a->Ports[n];
    if (p == nullptr) return "no port";
    std::string out = std::to_string(p->Mlme.Peers.Count) + " peer(s):";
    for (PMAC_TABLE_ENTRY e = p->Mlme.Peers.Head; e != nullptr; e = e->Next) {
        char mac[24];
        std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", e->Address[0], e->Address[1], e->Address[2],
                      e->Address[3], e->Address[4], e->Address[5]);
        out += " role " + std::to_string(e->Role) + "/wlan " + std::to_string(e->WlanIndex) + "/" + mac;
    }
    return out;
}

// What every end leaves behind: nothing held, no grant, no task.
void ExpectNothingHeld(sim::SimStation& station, PADAPTER_BLOCK a) {
    EXPECT_FALSE(station.Host().TaskOutstanding()) << "a task is still outstanding with the host";
    EXPECT_EQ(SettleToRest(a, nullptr), "") << "pools or task records still held";
    for (int i = 0; i < 200 && station.Firmware().GrantedChannel() != 0; i++) ossim::SleepFor100ns(kMs);
    EXPECT_EQ(station.Firmware().GrantedChannel(), 0) << "the chip still grants a channel";
    MachineGate g(a);
    EXPECT_EQ(a->FwEvent.Grant.GrantFlag.Load(), 0) << "a channel grant is still held";
    EXPECT_EQ(P2pNoaHeldCount(a), 0u) << "frames still held for an absent group owner";
    EXPECT_EQ(ReadNoFence(&a->MultiChannel.PendingSwitch), 0) << "a multichannel switch is still queued";
}

// The close end: the adapter unloads with nothing left, and the station goes.
void CloseLeavesNothing(std::unique_ptr<sim::SimStation>& station) {
    station->Host().Datapath().ReturnHeldReceives();
    NDIS_STATUS closed = NDIS_STATUS_FAILURE;
    EXPECT_EQ(station->Close(&closed), 0) << "pool blocks left at unload";
    EXPECT_EQ(closed, NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(station->Host().TaskOutstanding());
    EXPECT_TRUE(ossim::ArmedTimers().empty()) << ossim::ArmedTimers().size() << " timer(s) still armed";
    station->Air().Medium().SetTap(nullptr);
    station.reset();
}

// The frames a fixture counts as the air's tap hears them (under `mu`), and a
// wait on the virtual clock for a count to come.
struct AirCounts {
    size_t Count(const size_t& n) {
        std::lock_guard<std::mutex> g(mu);
        return n;
    }
    template <typename F>
    bool WaitAir(F done, int ms = 3000) {
        for (int i = 0; i < ms && !done(); i++) ossim::SleepFor100ns(kMs);
        return done();
    }
    std::mutex mu;
};

// ---- the client's join ----------------------------------------------------------------

enum class Join { Scanning, Authenticating, Associating, Handshake, Connected, OwnerAbsent, SwitchQueued };
const char* JoinName(Join j) {
    switch (j) {
    case Join::Scanning: return "Scanning";
    case Join::Authenticating: return "Authenticating";
    case Join::Associating: return "Associating";
    case Join::Handshake: return "Handshake";
    case Join::Connected: return "Connected";
    case Join::OwnerAbsent: return "OwnerAbsent";
    case Join::SwitchQueued: return "SwitchQueued";
    }
    return "?";
}

class P2pJoinTeardownTest : public StationTest, public AirCounts, public testing::WithParamInterface<std::tuple<Join, End>> {
protected:
    void SetUp() override {
        auto r = sim::LoadWorld(KQ_WORLDS_DIR "/p2p-go.json");
        ASSERT_TRUE(r.ok()) << r.error;
        OpenStation(*r.world);
        owner = station->Air().Find("tv");
        ASSERT_NE(owner, nullptr);
        station->Air().Medium().SetTap([this](const std::string&, const sim::air::RxFrame& f) { Heard(f); });
    }
    void TearDown() override {
        if (station) station->Air().Medium().SetTap(nullptr);
        StationTest::TearDown();
    }
    // The air as the test follows it: the client port's authentication and
    // association requests, and data from the group owner to it.
    void Heard(const sim::air::RxFrame& f) {
        const auto& b = f.frame;
        if (b.size() < 24) return;
        std::lock_guard<std::mutex> g(mu);
        const bool fromSelf = std::memcmp(b.data() + 10, self.data(), 6) == 0;
        const bool fromOwner = std::memcmp(b.data() + 10, Group().bssid.b.data(), 6) == 0;
        if (fromSelf && b[0] == 0xB0) {
            auths++;
            // The group owner answers this one and then leaves its channel:
            // the association request finds nobody.
            if (offAirAfterAuth.exchange(false)) owner->GoOffAir();
        }
        if (fromSelf && b[0] == 0x00) assocs++;
        if (fromOwner && (b[0] & 0x0C) == 0x08 && std::memcmp(b.data() + 4, self.data(), 6) == 0) ownerData++;
    }
    sim::P2pGroupTarget Group() const { return sim::GroupTargetOf(*world.p2pDevices[0].group); }
    void NewPort() {
        port = sim::CreateClientPort(*station);
        ASSERT_TRUE(port.ok);
        std::lock_guard<std::mutex> g(mu);
        self = port.port.mac;
        auths = assocs = ownerData = 0;
    }
    // A whole join on the client port; true when it is keyed.
    bool JoinWhole() {
        if (!station->Scan(sim::SimStation::WildcardScan()).completion.has_value()) return false;
        auto out = sim::JoinGroup(*station, port, Group());
        joinWhy = "connect 0x" + std::to_string((unsigned)out.headerStatus) + ", associations " +
                  std::to_string(out.events.associations.size()) +
                  (out.events.associations.empty() ? std::string()
                                                   : " status " + std::to_string(out.events.associations.back().assocStatus)) +
                  (out.keys ? ", keys: " + out.keys->error : std::string());
        return out.headerStatus == NDIS_STATUS_SUCCESS && out.keys && out.keys->state == sim::SupplicantState::Done;
    }
    // The connect of a join, not waited for.
    void StartConnect() {
        connect = station->Connect(sim::GroupJoinRequest(Group()), false, port.port.portNumber, port.port.mac.data());
        ASSERT_EQ(connect.request.status, NDIS_STATUS_SUCCESS);
    }
    void ConnectStation() {
        ASSERT_TRUE(station->Scan(sim::SimStation::WildcardScan()).completion.has_value());
        const auto& home = WorldAp("home");
        sim::ConnectRequest req = sim::SingleBssRequest(home.ssid, home.bssid, home.channel.number);
        req.auth = sim::kAuthRsnaPsk;
        req.unicast = sim::kCipherCcmp;
        req.multicast = sim::kCipherCcmp;
        req.passphrase = "kq-home-wpa2";
        auto out = station->Connect(req);
        ASSERT_EQ(out.headerStatus, NDIS_STATUS_SUCCESS);
        ASSERT_TRUE(out.keys && out.keys->state == sim::SupplicantState::Done);
    }
    // The group owner's MAC entry on the client port.
    PMAC_TABLE_ENTRY OwnerEntry() {
        PPORT_BLOCK p = A()->Ports[port.port.portNumber];
        return p == nullptr ? nullptr : MacTableLookup(A(), p, Group().bssid.b.data());
    }
    ULONG MacFree() { return kqtest::MacFree(A()); }
    // An action frame from the client port to the group owner (vendor category).
    NTSTATUS SendFromClient() {
        PUCHAR frame = nullptr;
        if (!NT_SUCCESS(MlmeAllocateMemoryEx(A(), 0, &frame))) return STATUS_INSUFFICIENT_RESOURCES;
        const auto& bssid = Group().bssid.b;
        std::memset(frame, 0, 32);
        frame[0] = 0xD0;
        std::memcpy(frame + 4, bssid.data(), 6);
        std::memcpy(frame + 10, A()->Ports[port.port.portNumber]->OwnMacAddress, 6);
        std::memcpy(frame + 16, bssid.data(), 6);
        const UCHAR body[] = {0x7F, 0x00, 0x13, 0x74, 0x01};
        std::memcpy(frame + 24, body, sizeof body);
        return NdisCommonHifMiniportMMRequest(A(), frame, 24 + sizeof body, 0);
    }
    // Brings the join to `state`.
    void Reach(Join state) {
        switch (state) {
        case Join::Scanning:
            // The warm-up's leave forgot the group: the connect scans for it.
            StartConnect();
            ASSERT_TRUE(WaitGated(A(), [&] { return AdapterFlagTest(A(), ADAPTER_FLAG_SCANNING) != 0; }))
                << "the connect never scanned";
            break;
        case Join::Authenticating:
            ASSERT_TRUE(station->Scan(sim::SimStation::WildcardScan()).completion.has_value());
            owner->GoOffAir();
            StartConnect();
            ASSERT_TRUE(WaitAir([&] { return Count(auths) >= 1; })) << "no authentication request";
            break;
        case Join::Associating:
            ASSERT_TRUE(station->Scan(sim::SimStation::WildcardScan()).completion.has_value());
            offAirAfterAuth = true;
            StartConnect();
            ASSERT_TRUE(WaitAir([&] { return Count(assocs) >= 1; })) << "no association request";
            break;
        case Join::Handshake:
            ASSERT_TRUE(station->Scan(sim::SimStation::WildcardScan()).completion.has_value());
            StartConnect();
            {
                // The connect completes; nobody on the host answers the group owner's message 1.
                auto done = station->Host().WaitTaskComplete(sim::SimStation::kConnectTime100ns);
                ASSERT_TRUE(done.has_value());
                ASSERT_EQ(done->header.Status, NDIS_STATUS_SUCCESS);
            }
            ASSERT_TRUE(WaitAir([&] { return Count(ownerData) >= 1; })) << "no message 1 of the 4-way handshake";
            break;
        case Join::Connected:
            ASSERT_TRUE(JoinWhole());
            break;
        case Join::OwnerAbsent: {
            {
                MachineGate g(A());
                A()->Ports[0]->Cfg.WifiDirectControl |= P2P_CONTROL_SW_NOA;
            }
            ASSERT_TRUE(JoinWhole());
            PPORT_BLOCK sta = A()->Ports[0];
            ASSERT_TRUE(WaitGated(A(), [&] { return sta->P2pNoaClient.ScheduleAbsent == 1; }));
            MachineGate g(A());
            ASSERT_EQ(SendFromClient(), STATUS_UNSUCCESSFUL);   // held for the group owner's return
            ASSERT_EQ(P2pNoaHeldCount(A()), 1u);
            break;
        }
        case Join::SwitchQueued:
            // The station link came up first (SetUp's rest has it): the
            // group joined second waits for the switch timer.
            ASSERT_TRUE(JoinWhole());
            ASSERT_NE(ReadNoFence(&A()->MultiChannel.PendingSwitch), 0) << "no switch queued by the join";
            ASSERT_EQ(MultiChannelGetActiveByte(A()), 0);
            break;
        }
    }

    sim::air::AccessPoint* owner = nullptr;
    sim::ClientPortOutcome port;
    sim::SimStation::TaskOutcome connect;
    std::array<uint8_t, 6> self{};
    size_t auths = 0, assocs = 0, ownerData = 0;
    std::atomic<bool> offAirAfterAuth{false};
    std::string joinWhy;   // what the last whole join missed
};

TEST_P(P2pJoinTeardownTest, LeavesNothingBehind) {
    const auto [state, end] = GetParam();
    if (state == Join::SwitchQueued) {
        ConnectStation();
        if (HasFatalFailure()) return;
    }
    // The rest: after one whole join and its port's delete.
    NewPort();
    ASSERT_TRUE(JoinWhole());
    ASSERT_EQ(station->DeletePort(port.port.portNumber).headerStatus, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(SettleToRest(A(), nullptr), "");
    const RestState rest = TakeSettledRestState(A(), 3);

    NewPort();
    // A client port keeps MAC entries of its own, one more once it was reset.
    if (end == End::Reset) {
        ASSERT_TRUE(station->Dot11Reset(true, port.port.portNumber).completion.has_value());
    }
    const ULONG portMacFree = MacFree();
    const std::string portPeers = PeersOf(A(), port.port.portNumber);
    Reach(state);
    if (HasFatalFailure()) return;
    if (station->Host().TaskOutstanding()) {
        // The host aborts the join's connect before it ends the port.
        ASSERT_EQ(station->Host().Abort(OID_WDI_TASK_CONNECT, connect.request.transactionId, port.port.portNumber)
                      .status,
                  NDIS_STATUS_SUCCESS);
        ASSERT_TRUE(station->Host().WaitTaskComplete(sim::SimStation::kConnectTime100ns).has_value());
    }
    const USHORT n = port.port.portNumber;
    switch (end) {
    case End::Reset:
        ASSERT_TRUE(station->Dot11Reset(true, n).completion.has_value());
        break;
    case End::Delete:
        ASSERT_EQ(station->DeletePort(n).headerStatus, NDIS_STATUS_SUCCESS);
        break;
    case End::Close: {
        CloseLeavesNothing(station);
        return;
    }
    }
    ExpectNothingHeld(*station, A());
    if (end == End::Reset) {
        MachineGate g(A());
        PPORT_BLOCK p = A()->Ports[n];
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(PortFlagsWhole(p) & PORT_FLAG_STA_CONNECTED, 0u);
        EXPECT_EQ(OwnerEntry(), nullptr) << "the group owner's MAC entry stayed";
        EXPECT_EQ(A()->P2p->Flags & P2P_GROUP_FLAG_CLIENT_LINK, 0u);
    }
    RestState idle = rest;
    if (end == End::Reset) idle.macFree = portMacFree;
    if (state == Join::SwitchQueued && end == End::Reset &&
        PeersOf(A(), n).find("role 2/wlan") != std::string::npos &&
        PeersOf(A(), n).find("/00:00:00:00:00:00") != std::string::npos) {
        // Beside the station link the client's group-owner entry is looked
        // up again after the reset, which makes an empty one (its address
        // unset) that the next join takes.
        idle.macFree--;
    }
    EXPECT_EQ(TimersAndMacTableMoved(A(), idle), "")
        << "client port before: " << portPeers << ", now: " << PeersOf(A(), n);
    if (state == Join::SwitchQueued) {
        // Past the switch timer: the queued switch never runs for the gone link.
        ossim::SleepFor100ns(1500 * kMs);
        EXPECT_EQ(MultiChannelGetActiveByte(A()), 0) << "the queued switch ran after the link went";
        EXPECT_EQ(ReadNoFence(&A()->MultiChannel.PendingSwitch), 0);
    }

    // The next join works, on the reset port or a new one.
    owner->ComeOnAir();
    if (end == End::Delete) NewPort();
    EXPECT_TRUE(JoinWhole()) << "no join after the " << EndName(end) << ": " << joinWhy;
    ASSERT_EQ(station->DeletePort(port.port.portNumber).headerStatus, NDIS_STATUS_SUCCESS);
    RestState after = rest;
    if (state == Join::SwitchQueued && end == End::Reset) {
        // A port's reset puts every port's indications in their reset
        // milestone, the connected station port's too.
        std::string& p0 = after.ports[0];
        const std::string from = "indication state 0x8 ", to = "indication state 0x8000 ";
        if (p0.find(from) != std::string::npos) p0.replace(p0.find(from), from.size(), to);
    }
    EXPECT_EQ(SettleToRest(A(), &after), "");
}

INSTANTIATE_TEST_SUITE_P(
    EveryStateAndEnd, P2pJoinTeardownTest,
    testing::Combine(testing::Values(Join::Scanning, Join::Authenticating, Join::Associating, Join::Handshake,
                                     Join::Connected, Join::OwnerAbsent, Join::SwitchQueued),
                     testing::Values(End::Reset, End::Delete, End::Close)),
    [](const testing::TestParamInfo<std::tuple<Join, End>>& i) {
        return std::string(JoinName(std::get<0>(i.param))) + "_" + EndName(std::get<1>(i.param));
    });

// Beside the station link the joined client waits for the switch timer;
// the client's link goes down with the switch already queued behind it on
// the control thread.  The switch runs after the link down and starts
// nothing: no multichannel, no switch left pending, one channel.
TEST_F(P2pJoinTeardownTest, AQueuedSwitchCannotRunAfterTheClientsLinkDown) {
    ConnectStation();
    if (HasFatalFailure()) return;
    NewPort();
    ASSERT_TRUE(JoinWhole()) << joinWhy;
    ASSERT_NE(ReadNoFence(&A()->MultiChannel.PendingSwitch) & MULTI_CHANNEL_PENDING_CLIENT, 0);
    ASSERT_EQ(MultiChannelGetActiveByte(A()), 0);
    const USHORT n = port.port.portNumber;
    {
        MachineGate g(A());   // the control thread waits for the gate with both commands queued
        ULONG number = n;
        ASSERT_TRUE(NT_SUCCESS(KQEnqueueInternalCmd(A(), A()->Ports[n], INTERNAL_CMD_LINK_DOWN, (PUCHAR)&number,
                                                    sizeof number)));
        MultiChannelSwitchTimerCallback(nullptr, A()->Ports[0], nullptr, nullptr);
    }
    ASSERT_TRUE(WaitGated(A(), [&] { return (PortFlagsWhole(A()->Ports[n]) & PORT_FLAG_STA_CONNECTED) == 0; }));
    ossim::SleepFor100ns(1500 * kMs);   // past the switch timer, had the link down left it
    EXPECT_EQ(MultiChannelGetActiveByte(A()), 0) << "the queued switch ran after the link down";
    EXPECT_EQ(ReadNoFence(&A()->MultiChannel.PendingSwitch), 0);
    EXPECT_FALSE(station->Firmware().Share().sharing);
    MachineGate g(A());
    EXPECT_EQ(A()->P2p->Flags & P2P_GROUP_FLAG_CLIENT_LINK, 0u);
}

// ---- the driver's group owner -----------------------------------------------------------

enum class Group { Beaconing, ClientAssociating, Handshake, ClientConnected, ClientLeaving, BesideStation };
const char* GroupName(Group g) {
    switch (g) {
    case Group::Beaconing: return "Beaconing";
    case Group::ClientAssociating: return "ClientAssociating";
    case Group::Handshake: return "Handshake";
    case Group::ClientConnected: return "ClientConnected";
    case Group::ClientLeaving: return "ClientLeaving";
    case Group::BesideStation: return "BesideStation";
    }
    return "?";
}

class P2pGroupTeardownTest : public P2pGroupTest, public AirCounts, public testing::WithParamInterface<std::tuple<Group, End>> {
protected:
    // The group's world; beside a station link, an open access point on the
    // DFS channel 52, which the group does not follow.
    void Open(bool withStation) {
        sim::World w;
        w.name = "p2p-group-teardown";
        if (withStation) w.accessPoints.push_back(OpenAp("KqDfs", "KqDfs", 0x72, 1, sim::air::Channel::Ghz5(52), 4));
        world = w;
        station = std::make_unique<sim::SimStation>(world);
        station->Chip().SetTxRecording(false);
        ASSERT_EQ(station->Open(), NDIS_STATUS_SUCCESS);
        station->Air().Medium().SetTap([this](const std::string&, const sim::air::RxFrame& f) {
            const auto& b = f.frame;
            if (b.size() < 24 || std::memcmp(b.data() + 10, kClient.data(), 6) != 0) return;
            std::lock_guard<std::mutex> g(mu);
            if (b[0] == 0x00) assocs++;
            if (b[0] == 0xA0 || b[0] == 0xC0) leaves++;
        });
    }
    void TearDown() override {
        if (station) station->Air().Medium().SetTap(nullptr);
        P2pGroupTest::TearDown();
    }
    void ResetCounts() {
        std::lock_guard<std::mutex> g(mu);
        assocs = leaves = 0;
    }
    PMAC_TABLE_ENTRY ClientEntry(USHORT goPort) {
        PPORT_BLOCK p = A()->Ports[goPort];
        return p == nullptr ? nullptr : MacTableLookup(A(), p, kClient.data());
    }
    // The group ended by the host: stop-AP and the ports, whatever the end left.
    void Clear() {
        for (auto& p : peers) p->silent = true;
        session.reset();
        (void)sim::StopGroupOwner(*station, started.device.port.portNumber);
        (void)station->Host().Datapath().ForgetRecords();
        station->Host().ClearIndications();
        // What the group sent a client that no longer listened (message 1
        // of a handshake it never answered) is not the next client's to answer.
        for (auto& p : peers) (void)p->radio->Drain();
    }
    void Reach(Group state, Peer& peer) {
        StartGroup();
        if (HasFatalFailure()) return;
        groupMacFree = MacFree(A());   // the group's ports keep entries of their own
        ResetCounts();
        const auto m = MacOf(peer);
        switch (state) {
        case Group::Beaconing:
            ASSERT_TRUE(RunUntil([&] { return !station->Beacon().Beacons().empty(); }, 1000)) << "no beacon";
            break;
        case Group::ClientAssociating:
            // The request reaches the driver; the host has not answered it.
            peer.p2p->Authenticate();
            Run(20);
            peer.p2p->Associate();
            ASSERT_TRUE(WaitAir([&] { return Count(assocs) >= 1; })) << "no association request";
            ossim::SleepFor100ns(5 * kMs);
            break;
        case Group::Handshake:
            // Associated; the client never answers message 1.
            peer.p2p->Authenticate();
            Run(20);
            peer.p2p->Associate();
            peer.silent = true;
            ASSERT_TRUE(RunUntil([&] {
                auto at = session->Stations().find(m);
                return at != session->Stations().end() && at->second.associated;
            }));
            Run(20);
            break;
        case Group::ClientConnected:
        case Group::BesideStation:
            ASSERT_TRUE(Join(peer)) << why;
            ASSERT_TRUE(PingHost(peer, 1));
            if (state == Group::BesideStation) {
                ASSERT_EQ(MultiChannelGetActiveByte(A()), 1) << "the group started second shares no channels";
            }
            break;
        case Group::ClientLeaving:
            ASSERT_TRUE(Join(peer)) << why;
            peer.p2p->Leave(3);
            ASSERT_TRUE(WaitAir([&] { return Count(leaves) >= 1; })) << "no leave on the air";
            break;
        }
    }

    static constexpr std::array<uint8_t, 6> kClient{{0x02, 0xC2, 0x00, 0x00, 0x00, 0x01}};
    size_t assocs = 0, leaves = 0;
    ULONG groupMacFree = 0;
};

TEST_P(P2pGroupTeardownTest, LeavesNothingBehind) {
    const auto [state, end] = GetParam();
    Open(state == Group::BesideStation);
    if (HasFatalFailure()) return;
    if (state == Group::BesideStation) {
        auto connected = ScanAndConnect("KqDfs");
        ASSERT_EQ(connected.headerStatus, NDIS_STATUS_SUCCESS);
    }
    // The rest: after one whole group with a client (and, before a reset,
    // one reset: it leaves every port in its reset milestone).
    Peer& peer = AddPeer(1);
    StartGroup();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Join(peer)) << why;
    if (end == End::Reset) {
        ASSERT_TRUE(station->Dot11Reset(true, started.ap.port.portNumber).completion.has_value());
    }
    Clear();
    ASSERT_EQ(SettleToRest(A(), nullptr), "");
    const RestState rest = TakeSettledRestState(A(), 3);

    Reach(state, peer);
    if (HasFatalFailure()) return;
    const USHORT goPort = started.ap.port.portNumber, devicePort = started.device.port.portNumber;
    switch (end) {
    case End::Reset: {
        auto reset = station->Dot11Reset(true, goPort);
        ASSERT_TRUE(reset.completion.has_value());
        EXPECT_EQ(reset.headerStatus, NDIS_STATUS_SUCCESS);
        ExpectNothingHeld(*station, A());
        MachineGate g(A());
        EXPECT_EQ(ClientEntry(goPort), nullptr) << "the client's MAC entry stayed";
        break;
    }
    case End::Delete:
        for (auto& p : peers) p->silent = true;
        session.reset();
        EXPECT_EQ(station->DeletePort(goPort).headerStatus, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(station->DeletePort(devicePort).headerStatus, NDIS_STATUS_SUCCESS);
        (void)station->Host().Datapath().ForgetRecords();
        station->Host().ClearIndications();
        for (auto& p : peers) (void)p->radio->Drain();
        ExpectNothingHeld(*station, A());
        break;
    case End::Close: {
        for (auto& p : peers) p->silent = true;
        session.reset();
        CloseLeavesNothing(station);
        return;
    }
    }
    if (state == Group::BesideStation) {
        // The station link stays, alone on its channel.
        EXPECT_EQ(MultiChannelGetActiveByte(A()), 0) << "multichannel still on without the group";
        MachineGate g(A());
        EXPECT_NE(PortFlagsWhole(A()->Ports[0]) & PORT_FLAG_STA_CONNECTED, 0u) << "the station link went with the group";
    }
    RestState idle = rest;
    if (end == End::Reset) idle.macFree = groupMacFree;
    EXPECT_EQ(TimersAndMacTableMoved(A(), idle), "") << "group owner port: " << PeersOf(A(), goPort);
    if (end == End::Reset) Clear();
    EXPECT_EQ(SettleToRest(A(), &rest), "") << "after the " << EndName(end);

    // The next group starts and serves a client.
    StartGroup();
    if (HasFatalFailure()) return;
    EXPECT_TRUE(Join(peer)) << "no client joined after the " << EndName(end) << ": " << why;
    EXPECT_TRUE(PingHost(peer, 1));
    Clear();
    EXPECT_EQ(SettleToRest(A(), &rest), "");
}

INSTANTIATE_TEST_SUITE_P(
    EveryStateAndEnd, P2pGroupTeardownTest,
    testing::Combine(testing::Values(Group::Beaconing, Group::ClientAssociating, Group::Handshake,
                                     Group::ClientConnected, Group::ClientLeaving, Group::BesideStation),
                     testing::Values(End::Reset, End::Delete, End::Close)),
    [](const testing::TestParamInfo<std::tuple<Group, End>>& i) {
        return std::string(GroupName(std::get<0>(i.param))) + "_" + EndName(std::get<1>(i.param));
    });

}  // namespace
}  // namespace kqtest
