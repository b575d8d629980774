// The group owner the host drives, end to end: its beacons carry the P2P
// element with the group-owner bit, a Wi-Fi Direct client associates with
// its P2P element, is marked a Wi-Fi Direct client and is listed in the
// Group Info of the next probe response, runs the 4-way handshake and pings
// the host and back; when it leaves it leaves the Group Info and the peer
// records.  tshark reads the whole capture clean.  Then the group's ends
// (stop, dot11 reset, delete-port, close) with a client joined leave no
// timer, channel grant, MAC entry or pending task behind.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../air/tshark.h"
#include "Common/ap/MacTable.h"
#include "Common/p2p/P2pContext.h"
#include "Common/p2p/P2pGoState.h"
#include "Common/p2p/P2pTables.h"
#include "p2p/p2p_group_fixture.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "support/rest_state.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The P2P attributes of the newest beacon's P2P elements.
Bytes BeaconP2pAttributes(sim::SimStation& station) {
    auto beacons = station.Beacon().Beacons();
    if (beacons.empty()) return {};
    const Bytes& b = beacons.back().frame;
    return sim::air::JoinedP2pAttributes(Bytes(b.begin() + 36, b.end()));
}

class P2pGoGroupTest : public kqtest::P2pGroupTest {
protected:
    // The driver's record of the client: its MAC entry's Wi-Fi Direct data.
    struct Record {
        bool entry = false;
        P2P_CLIENT_INFO info{};
        bool clientFlag = false;
        bool peerRecord = false;
    };
    Record DriverRecord(const Peer& p) {
        Record r;
        PADAPTER_BLOCK a = A();
        kqtest::MachineGate gate(a);
        PPORT_BLOCK go = a->Ports[started.ap.port.portNumber];
        if (go == nullptr) return r;
        PMAC_TABLE_ENTRY e = MacTableLookup(a, go, p.p2p->Identity().interfaceAddress.b.data());
        if (e != nullptr) {
            r.entry = true;
            r.info = e->P2pClient;
        }
        r.clientFlag = a->P2p != nullptr && (a->P2p->Flags & P2P_GROUP_FLAG_CLIENT) != 0;
        r.peerRecord = P2pPeerTabSearch(a, p.p2p->Identity().deviceAddress.b.data()) < P2P_PEER_TABLE_SIZE;
        return r;
    }
};

TEST_F(P2pGoGroupTest, ClientJoinsIsListedPingsAndLeaves) {
    OpenAdapter(true);
    StartGroup();
    if (HasFatalFailure()) return;
    Run(300);
    // The beacon's P2P element: Capability with the group-owner bit, then
    // the Device ID (the device port's address).
    const Bytes attrs = BeaconP2pAttributes(*station);
    ASSERT_GE(attrs.size(), 5u + 9u);
    EXPECT_EQ(attrs[0], 2);                          // Capability
    EXPECT_EQ(attrs[4] & 0x01, 0x01) << "group capability " << (int)attrs[4];
    EXPECT_EQ(attrs[5], 3);                          // Device ID
    EXPECT_EQ(Bytes(attrs.begin() + 8, attrs.begin() + 14),
              Bytes(started.deviceAddress.begin(), started.deviceAddress.end()));

    Peer& peer = AddPeer(1);
    const sim::air::P2pClientIdentity& id = peer.p2p->Identity();
    // Before the join the Group Info lists nobody.
    const Bytes before = Probe(peer);
    ASSERT_FALSE(before.empty()) << "no probe response";
    auto none = GroupInfoOf(before);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());

    ASSERT_TRUE(Join(peer)) << why;
    Record r = DriverRecord(peer);
    ASSERT_TRUE(r.entry);
    EXPECT_EQ(r.info.IsP2pClient, 1);
    EXPECT_EQ(r.info.PeerState, (UCHAR)P2PSTATE_CLIENT_ASSOC);   // RSN element, WPS off
    EXPECT_EQ(memcmp(r.info.DeviceAddress, id.deviceAddress.b.data(), 6), 0);
    EXPECT_EQ(std::string((const char*)r.info.DeviceName, r.info.DeviceNameLength), id.name);
    EXPECT_TRUE(r.clientFlag);
    EXPECT_TRUE(r.peerRecord);

    // The next probe response lists it: device and interface address, name.
    auto listed = GroupInfoOf(Probe(peer));
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->at(0).deviceAddress, id.deviceAddress);
    EXPECT_EQ(listed->at(0).interfaceAddress, id.interfaceAddress);
    EXPECT_EQ(listed->at(0).name, id.name);
    EXPECT_EQ(listed->at(0).configMethods, id.configMethods);

    EXPECT_TRUE(PingHost(peer, 3));
    EXPECT_TRUE(PingClient(peer, 3));
    EXPECT_EQ(peer.p2p->EchoRequestsAnswered(), 3u);

    ASSERT_TRUE(Leave(peer));
    r = DriverRecord(peer);
    EXPECT_FALSE(r.entry);
    EXPECT_FALSE(r.peerRecord) << "the client's peer record stayed after it left";
    // A second device asks: nobody is listed any more.
    Peer& other = AddPeer(2);
    auto after = GroupInfoOf(Probe(other));
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(after->empty());

    StopGroup();
    std::string error;
    ASSERT_TRUE(station->StopCapture(&error)) << error;
    if (airtest::HaveTshark()) {
        auto problems = airtest::TsharkProblems(capturePath);
        EXPECT_TRUE(problems.empty()) << problems.size() << " problem(s), first: " << problems[0];
        // tshark's own reading: beacons with the group-owner bit, the
        // client's association request with its device name.
        auto first = [](const std::string& lines) { return lines.substr(0, lines.find('\n')); };
        const std::string go = airtest::TsharkFields(
            "-r '" + capturePath + "' -Y 'wlan.fc.type_subtype == 8 && "
            "wifi_p2p.p2p_capability.group_capability.group_owner == 1' -T fields -e wlan.sa");
        EXPECT_EQ(first(go), bssid.ToString()) << go;
        const std::string assoc = airtest::TsharkFields(
            "-r '" + capturePath + "' -Y 'wlan.fc.type_subtype == 0' -T fields -e wlan.sa "
            "-e wifi_p2p.dev_info.p2p_dev_addr");
        EXPECT_EQ(assoc, id.interfaceAddress.ToString() + "\t" + id.deviceAddress.ToString() + "\n") << assoc;
    }
}

// Each end of a running group with a client joined, then the next group:
// the driver is back at rest as after the first plain start and stop.
TEST_F(P2pGoGroupTest, EveryEndOfAGroupLeavesTheDriverAtRest) {
    OpenAdapter(false);
    Peer* peer = nullptr;
    auto cycle = [&](const char* end) {
        SCOPED_TRACE(end);
        StartGroup();
        if (HasFatalFailure()) return;
        if (peer == nullptr) peer = &AddPeer(1);
        ASSERT_TRUE(Join(*peer)) << why;
        ASSERT_TRUE(PingHost(*peer, 1));
        const std::string e = end;
        const USHORT goPort = started.ap.port.portNumber, devicePort = started.device.port.portNumber;
        if (e == "stop") {
            StopGroup();
        } else if (e == "dot11 reset") {
            auto reset = station->Dot11Reset();
            EXPECT_EQ(reset.headerStatus, NDIS_STATUS_SUCCESS);
            StopGroup();
        } else if (e == "delete-port") {
            peer->silent = true;
            session.reset();
            auto gone = station->DeletePort(goPort);
            EXPECT_EQ(gone.headerStatus, NDIS_STATUS_SUCCESS);
            auto device = station->DeletePort(devicePort);
            EXPECT_EQ(device.headerStatus, NDIS_STATUS_SUCCESS);
            (void)station->Host().Datapath().ForgetRecords();
            station->Host().ClearIndications();
        }
        EXPECT_EQ(A()->FwEvent.Grant.GrantFlag.Load(), 0) << "a channel grant is still held";
    };
    kqtest::RestState rest;
    // A dot11 reset leaves every port block in its reset milestone: the
    // rest is taken after one.
    cycle("dot11 reset");
    if (HasFatalFailure()) return;
    std::string why = kqtest::SettleToRest(A(), nullptr);
    ASSERT_TRUE(why.empty()) << why;
    rest = kqtest::TakeSettledRestState(A());
    for (const char* end : {"stop", "dot11 reset", "delete-port"}) {
        cycle(end);
        if (HasFatalFailure()) return;
        why = kqtest::SettleToRest(A(), &rest);
        EXPECT_TRUE(why.empty()) << "after the " << end << ":" << why;
    }
    // The close during group operation: nothing is left at unload.
    StartGroup();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Join(*peer));
    peer->silent = true;
    session.reset();
    station->Host().Datapath().ReturnHeldReceives();
    NDIS_STATUS closed = NDIS_STATUS_FAILURE;
    EXPECT_EQ(station->Close(&closed), 0) << "pool blocks left at unload";
    EXPECT_TRUE(ossim::ArmedTimers().empty()) << ossim::ArmedTimers().size() << " timer(s) still armed";
    station.reset();
}

}  // namespace
