// A station connection end to end through the host: the host's connect task
// reaches the driver, which joins, authenticates and associates with the
// access point on the air; the host gets the connect completion, the
// association result and the link state.  Everything runs on the virtual
// clock within the task's own time.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cstring>
#include <string>
#include <vector>

#include "Common/mlme/MlmeConnect.h"
#include "Common/mlme/Mlme.h"
#include "os/wdi_scan.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "support/station_fixture.h"

namespace {

// WDI association status values (the WDI reference's enums table).
constexpr uint32_t kDisconnectedByHost = 3;   // the driver reports the host's own disconnect so
constexpr uint32_t kUnreachable = 2;
constexpr uint32_t kPeerDeauthenticated = 13;
constexpr uint32_t kPeerDisassociated = 14;

class ConnectEndToEndTest : public kqtest::StationTest {
protected:
    // The built-in world, the adapter open, a scan to fill the repository.
    void Open(sim::World w = sim::DefaultWorld()) {
        OpenStation(std::move(w));
        auto scan = station->Scan(sim::SimStation::WildcardScan());
        ASSERT_TRUE(scan.completion.has_value());
    }
    const sim::air::ApConfig& Ap(const std::string& name) { return WorldAp(name); }
    // The host's connect request for the open network of `name`.
    sim::ConnectRequest Open(const std::string& name, bool) {
        const auto& ap = Ap(name);
        return sim::SingleBssRequest(ap.ssid, ap.bssid, ap.channel.number);
    }
    template <typename F>
    static bool WaitFor(F done) {
        for (int i = 0; i < 500 && !done(); i++) ossim::SleepFor100ns(10'000);
        return done();
    }
    sim::air::MacAddress Own() {
        sim::air::MacAddress m{};
        std::memcpy(m.b.data(), A()->Ports[0]->OwnMacAddress, 6);
        return m;
    }
};

TEST_F(ConnectEndToEndTest, OpenNetworkConnectsThroughTheHostsTask) {
    Open();
    const auto& ap = Ap("guest-5g");
    auto c = station->Connect(Open("guest-5g", true));
    ASSERT_EQ(c.request.status, NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(c.completion.has_value()) << "no connect completion";
    EXPECT_EQ(c.headerStatus, NDIS_STATUS_SUCCESS);
    EXPECT_LT(c.elapsed100ns, sim::SimStation::kConnectTime100ns);
    EXPECT_TRUE(c.events.errors.empty());
    ASSERT_EQ(c.events.associations.size(), 1u);
    EXPECT_EQ(c.events.associations[0].bssid, ap.bssid);
    EXPECT_EQ(c.events.associations[0].assocStatus, 0u);
    EXPECT_EQ(c.events.associations[0].authAlgorithm, sim::kAuthOpen);
    // The frames: the request body (capability, listen interval, then the
    // SSID element naming the network), the response body (capability,
    // status 0, AID) and the access point's beacon or probe response whole.
    const auto& req = c.events.associations[0].assocRequest;
    ASSERT_GE(req.size(), 6u + ap.ssid.size());
    EXPECT_EQ(req[4], 0);
    EXPECT_EQ(req[5], ap.ssid.size());
    EXPECT_EQ(std::vector<uint8_t>(req.begin() + 6, req.begin() + 6 + (long)ap.ssid.size()), ap.ssid);
    const auto& rsp = c.events.associations[0].assocResponse;
    ASSERT_GE(rsp.size(), 6u);
    EXPECT_EQ(rsp[2] | (rsp[3] << 8), 0);
    EXPECT_NE((rsp[4] | (rsp[5] << 8)) & 0x3FFF, 0);
    const auto& bp = c.events.associations[0].beaconProbe;
    ASSERT_GE(bp.size(), 24u);
    EXPECT_TRUE(bp[0] == 0x80 || bp[0] == 0x50) << (int)bp[0];
    EXPECT_TRUE(std::equal(ap.bssid.b.begin(), ap.bssid.b.end(), bp.begin() + 16));
    ASSERT_TRUE(station->ConnectedBssid().has_value());
    EXPECT_EQ(*station->ConnectedBssid(), ap.bssid);
    // The link state: the access point's peer with a rate and a signal.
    auto ev = station->Events();
    ASSERT_FALSE(ev.linkStates.empty());
    const auto& link = ev.linkStates.back();
    EXPECT_EQ(link.peer, ap.bssid);
    EXPECT_GT(link.txKbps, 0u);
    EXPECT_GT(link.rxKbps, 0u);
    EXPECT_GT(link.linkQuality, 0u);
    EXPECT_LE(link.linkQuality, 100u);
    auto* air = station->Air().Find("guest-5g");
    ASSERT_NE(air, nullptr);
    auto rec = air->FindStation(Own());
    ASSERT_TRUE(rec.has_value());
    EXPECT_TRUE(rec->associated);
}

// The host's own disconnect: the task completes, the access point is told
// and forgets the station, and the host hears the disassociation.
TEST_F(ConnectEndToEndTest, HostDisconnectLeavesTheAccessPoint) {
    Open();
    const auto& ap = Ap("guest-5g");
    ASSERT_EQ(station->Connect(Open("guest-5g", true)).headerStatus, NDIS_STATUS_SUCCESS);
    auto* air = station->Air().Find("guest-5g");
    ASSERT_EQ(air->AssociatedCount(), 1u);
    auto d = station->Disconnect(ap.bssid, 3);
    ASSERT_TRUE(d.completion.has_value());
    EXPECT_EQ(d.headerStatus, NDIS_STATUS_SUCCESS);
    EXPECT_LT(d.elapsed100ns, sim::SimStation::kDisconnectTime100ns);
    ASSERT_EQ(d.events.disassociations.size(), 1u);
    EXPECT_EQ(d.events.disassociations[0].peer, ap.bssid);
    EXPECT_EQ(d.events.disassociations[0].reason, kDisconnectedByHost);
    EXPECT_FALSE(station->ConnectedBssid().has_value());
    EXPECT_TRUE(WaitFor([&] { return air->AssociatedCount() == 0; }));
    EXPECT_EQ(PortFlagsWhole(A()->Ports[0]) & PORT_FLAG_STA_CONNECTED, 0u);
    // The disassociation is unsolicited (transaction 0) and comes before the completion.
    bool disassociated = false;
    for (const auto& r : station->Host().Indications()) {
        if (r.statusCode == NDIS_STATUS_WDI_INDICATION_DISASSOCIATION) {
            disassociated = true;
            EXPECT_EQ(r.header.TransactionId, 0u);
        }
        if (r.statusCode == NDIS_STATUS_WDI_INDICATION_DISCONNECT_COMPLETE) {
            EXPECT_TRUE(disassociated);
        }
    }
    {
        kqtest::MachineGate g(A());
        EXPECT_EQ(A()->Wdi.TaskCb.DisconnectWaiting[0], 0);
    }
    // The next connect (after a scan) is completed by its own link up.
    ASSERT_TRUE(station->Scan(sim::SimStation::WildcardScan()).completion.has_value());
    auto again = station->Connect(Open("guest-5g", true));
    ASSERT_TRUE(again.completion.has_value());
    EXPECT_EQ(again.headerStatus, NDIS_STATUS_SUCCESS);
    EXPECT_LT(again.elapsed100ns, 5 * 10000000LL) << "completed by the link up, not the connection time-out";
    EXPECT_EQ(station->ConnectedBssid(), ap.bssid);
}

// The access point ends the association, by deauthentication or by
// disassociation: the host hears the peer's disassociation.
TEST_F(ConnectEndToEndTest, TheAccessPointEndsTheAssociation) {
    struct Case {
        const char* what;
        bool deauth;
        uint16_t reason;
        uint32_t hostStatus;
    };
    for (const Case& c : {Case{"deauthentication", true, 7, kPeerDeauthenticated},
                          Case{"disassociation", false, 8, kPeerDisassociated}}) {
        SCOPED_TRACE(c.what);
        Open();
        const auto& ap = Ap("guest-5g");
        ASSERT_EQ(station->Connect(Open("guest-5g", true)).headerStatus, NDIS_STATUS_SUCCESS);
        size_t before = station->Host().IndicationCount();
        auto* air = station->Air().Find("guest-5g");
        if (c.deauth) air->Deauthenticate(Own(), c.reason);
        else air->Disassociate(Own(), c.reason);
        auto dis = station->Host().WaitFor(NDIS_STATUS_WDI_INDICATION_DISASSOCIATION, 2 * 10000000LL, before);
        ASSERT_TRUE(dis.has_value());
        auto ev = station->Events(before);
        ASSERT_EQ(ev.disassociations.size(), 1u);
        EXPECT_EQ(ev.disassociations[0].peer, ap.bssid);
        EXPECT_EQ(ev.disassociations[0].reason, c.hostStatus);
        EXPECT_FALSE(station->ConnectedBssid().has_value());
        NDIS_STATUS closed = NDIS_STATUS_FAILURE;
        EXPECT_EQ(station->Close(&closed), 0);
        station.reset();
    }
}

// An access point that refuses the association: the connect fails with the
// association status the host expects, within the task's time (a full
// access point ends the attempt silently, so the connection time-out
// answers the host).
TEST_F(ConnectEndToEndTest, RefusedAssociationFailsTheConnect) {
    struct Case {
        const char* what;
        uint16_t status;
    };
    for (const Case& c : {Case{"refused", sim::air::status::kRefused}, Case{"full", sim::air::status::kApFull}}) {
        SCOPED_TRACE(c.what);
        sim::World w = sim::DefaultWorld();
        for (auto& ap : w.accessPoints)
            if (ap.name == "guest-5g") ap.associationStatus = c.status;
        Open(w);
        auto r = station->Connect(Open("guest-5g", true));
        ASSERT_TRUE(r.completion.has_value());
        EXPECT_NE(r.headerStatus, NDIS_STATUS_SUCCESS);
        EXPECT_LT(r.elapsed100ns, sim::SimStation::kConnectTime100ns);
        ASSERT_GE(r.events.associations.size(), 1u);
        EXPECT_EQ(r.events.associations.back().assocStatus, kUnreachable);
        EXPECT_FALSE(station->ConnectedBssid().has_value());
        EXPECT_EQ(station->Air().Find("guest-5g")->AssociatedCount(), 0u);
        NDIS_STATUS closed = NDIS_STATUS_FAILURE;
        EXPECT_EQ(station->Close(&closed), 0);
        station.reset();
    }
}

// A connect while the host's scan runs is refused at once and leaves no
// trace: once the scan is done the same connect goes through.
TEST_F(ConnectEndToEndTest, ConnectDuringAScanIsRefusedThenSucceedsAfterIt) {
    Open();
    std::vector<uint8_t> scan(4096);
    WDI_TASK_SCAN_PARAMETERS sp = sim::SimStation::WildcardScan();
    scan.resize(WdiTlvGenerateTaskScan(&sp, scan.data(), (ULONG)scan.size()));
    ASSERT_EQ(station->Host().SendRaw(OID_WDI_TASK_SCAN, scan).status, NDIS_STATUS_SUCCESS);
    sim::RequestOptions second;
    second.allowSecondTask = true;
    auto refused = station->Host().SendRaw(OID_WDI_TASK_CONNECT, sim::ConnectTlvs(Open("guest-5g", true)), second);
    EXPECT_NE(refused.status, NDIS_STATUS_SUCCESS);
    auto done = station->Host().WaitTaskComplete(sim::SimStation::kScanTime100ns);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->statusCode, NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE);
    EXPECT_EQ(station->Air().Find("guest-5g")->AssociatedCount(), 0u);
    auto c = station->Connect(Open("guest-5g", true));
    ASSERT_TRUE(c.completion.has_value());
    EXPECT_EQ(c.headerStatus, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(c.events.associations.size(), 1u);
    EXPECT_EQ(c.events.associations[0].bssid, Ap("guest-5g").bssid);
}

}  // namespace
namespace {

// The link down forgets the access point it left, so a connect sent right
// after the host's disconnect, with no scan between, finds it through its own
// connect scan: the scan looks for the host's SSID.
TEST_F(ConnectEndToEndTest, AConnectRightAfterADisconnectScansForTheNetworkAgain) {
    Open();
    const auto& ap = Ap("guest-5g");
    ASSERT_EQ(station->Connect(Open("guest-5g", true)).headerStatus, NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(station->Disconnect(ap.bssid, 3).completion.has_value());
    const size_t scans = station->Firmware().Scans().size();
    auto again = station->Connect(Open("guest-5g", true));
    ASSERT_TRUE(again.completion.has_value());
    EXPECT_EQ(again.headerStatus, NDIS_STATUS_SUCCESS);
    EXPECT_LT(again.elapsed100ns, 5 * 10000000LL) << "connected by its scan, not failed by the connection time-out";
    EXPECT_EQ(station->ConnectedBssid(), ap.bssid);
    EXPECT_GT(station->Firmware().Scans().size(), scans) << "the connect scanned";
}

// A station that never scanned connects through its own connect scan.
TEST_F(ConnectEndToEndTest, AStationThatNeverScannedConnectsThroughItsConnectScan) {
    OpenStation(sim::DefaultWorld());
    const auto& ap = Ap("guest-5g");
    auto c = station->Connect(Open("guest-5g", true));
    ASSERT_TRUE(c.completion.has_value());
    EXPECT_EQ(c.headerStatus, NDIS_STATUS_SUCCESS);
    EXPECT_LT(c.elapsed100ns, 5 * 10000000LL);
    EXPECT_EQ(station->ConnectedBssid(), ap.bssid);
    EXPECT_FALSE(station->Firmware().Scans().empty()) << "the connect scanned";
}

// A hidden network the host names after a scan that heard it without its
// name: no candidate carries the name, so the connect runs its own scan for
// it, learns the name from the access point's probe response and joins.
TEST_F(ConnectEndToEndTest, AHiddenNetworkIsFoundByTheConnectScanAndJoined) {
    sim::World w;
    w.name = "hidden";
    auto secret = kqtest::OpenAp("secret", "KqSecret", 0x00, 0x51, sim::air::Channel::Ghz24(11), 5);
    secret.hidden = sim::air::HiddenMode::EmptySsid;
    secret.ht = sim::air::HtConfig{};
    secret.rsn = sim::air::SecurityConfig{};
    secret.rsnPassphrase = "kq-secret-wpa2";
    w.accessPoints = {secret};
    Open(w);
    const auto& ap = Ap("secret");
    // The scan listed it, without its name.
    auto listed = station->QueryBssList();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed[0].ssid.empty() || listed[0].hidden);
    auto req = sim::SingleBssRequest(ap.ssid, ap.bssid, ap.channel.number);
    req.auth = sim::kAuthRsnaPsk;
    req.unicast = req.multicast = sim::kCipherCcmp;
    req.passphrase = *secret.rsnPassphrase;
    auto c = station->Connect(req);
    ASSERT_TRUE(c.completion.has_value());
    EXPECT_EQ(c.headerStatus, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(c.events.associations.size(), 1u);
    EXPECT_EQ(c.events.associations[0].assocStatus, 0u);
    ASSERT_TRUE(c.keys.has_value());
    EXPECT_EQ(c.keys->state, sim::SupplicantState::Done) << c.keys->error;
    // The request named the network.
    const auto& sent = c.events.associations[0].assocRequest;
    ASSERT_GE(sent.size(), 6u + ap.ssid.size());
    EXPECT_EQ(std::vector<uint8_t>(sent.begin() + 6, sent.begin() + 6 + (long)ap.ssid.size()), ap.ssid);
    auto rec = station->Air().Find("secret")->FindStation(Own());
    ASSERT_TRUE(rec.has_value());
    EXPECT_TRUE(rec->associated);
}

}  // namespace

namespace {

// The host connects again and again to a network that is not on the air:
// each connect runs its own connect scan, and the third that finds nothing
// fails the host's connect at the scan's end instead of at the connection
// time-out.
TEST_F(ConnectEndToEndTest, TheThirdEmptyConnectScanFailsTheConnectAtOnce) {
    OpenStation(sim::DefaultWorld());
    const sim::air::MacAddress absent{{0x02, 0x4b, 0x51, 0x00, 0x7e, 0x01}};
    const auto req = sim::SingleBssRequest(sim::air::ToBytes("KqNowhere"), absent, 6);
    for (int attempt = 1; attempt <= 3; attempt++) {
        SCOPED_TRACE(attempt);
        const size_t scans = station->Firmware().Scans().size();
        auto c = station->Connect(req);
        ASSERT_TRUE(c.completion.has_value());
        EXPECT_NE(c.headerStatus, NDIS_STATUS_SUCCESS);
        EXPECT_GT(station->Firmware().Scans().size(), scans) << "the connect scanned";
        if (attempt < 3) {
            EXPECT_GE(c.elapsed100ns, 9 * 10000000LL) << "failed before the connection time-out";
        } else {
            EXPECT_LT(c.elapsed100ns, 5 * 10000000LL) << "the third empty connect scan did not fail the connect";
        }
    }
    EXPECT_EQ(A()->Connect.ConnectAttemptCounter, 0u);
    EXPECT_EQ(A()->Connect.ConnectPending, 0u);
}

// The control machine's reconnect to the last SSID, and what keeps it
// from reconnecting.
TEST_F(ConnectEndToEndTest, TheReconnectToTheLastSsidAndItsGuards) {
    struct Case {
        const char* name;
        std::function<void(PADAPTER_BLOCK, PPORT_BLOCK)> arrange;
        bool reconnects;
    };
    const Case cases[] = {
        {"usable connect SSID", nullptr, true},
        {"empty connect SSID", [](PADAPTER_BLOCK a, PPORT_BLOCK) { a->Wdi.Conn.ConnectionSsid[0] = 0; }, true},
        {"radio off", [](PADAPTER_BLOCK a, PPORT_BLOCK) { AdapterFlagSet(a, ADAPTER_FLAG_RADIO_OFF); }, false},
        // A WPS run that chose its access point reconnects by that BSSID.
        {"WPS run with its access point",
         [](PADAPTER_BLOCK, PPORT_BLOCK p) {
             p->Mlme.WpsState = 7;
             std::memcpy(p->Mlme.WpsApBssid, "\x02\x4b\x51\x00\x00\x04", 6);
         },
         false},
        {"WPS run before it chose an access point", [](PADAPTER_BLOCK, PPORT_BLOCK p) { p->Mlme.WpsState = 7; }, true},
        {"control machine busy", [](PADAPTER_BLOCK, PPORT_BLOCK p) { p->Mlme.CntlMachine.CurrState = 2; }, false},
        {"connected", [](PADAPTER_BLOCK, PPORT_BLOCK p) { PortFlagsSet(p, PORT_FLAG_STA_CONNECTED); }, false},
        {"a control byte in the SSID",
         [](PADAPTER_BLOCK a, PPORT_BLOCK) {
             UCHAR* s = a->Wdi.Conn.ConnectionSsid;
             s[0] = 3;
             s[1] = 'K';
             s[2] = 0x07;
             s[3] = 'q';
         },
         false},
        {"the invalidated connect SSID (32 zero bytes)",
         [](PADAPTER_BLOCK a, PPORT_BLOCK) {
             std::memset(a->Wdi.Conn.ConnectionSsid, 0, sizeof a->Wdi.Conn.ConnectionSsid);
             a->Wdi.Conn.ConnectionSsid[0] = 32;
         },
         false},
    };
    OpenStation(sim::DefaultWorld());
    PADAPTER_BLOCK a = A();
    PPORT_BLOCK port = a->Ports[0];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kqtest::MachineGate g(a);
        const ULONG savedState = port->Mlme.CntlMachine.CurrState;
        const ULONG savedFlags = PortFlagsWhole(port);
        std::memcpy(a->Wdi.Conn.ConnectionSsid, "\x07KqGuest", 8);
        a->Connect.Join.ReconnectLastSsid = 0;
        port->Wdi.Conn.ConnectProgress = 0;
        a->Mlme.Reposit.RepositRefresh = 0;
        if (c.arrange) c.arrange(a, port);
        const UCHAR wps = port->Mlme.WpsState;
        MlmeAutoReconnectLastSSID(a, port);
        if (wps == 7 && port->Mlme.WpsApBssid[0] != 0) {
            EXPECT_EQ(port->Mlme.WpsState, 2u) << "not reconnected by BSSID";
        }
        EXPECT_EQ(a->Connect.Join.ReconnectLastSsid, c.reconnects ? 1u : 0u);
        EXPECT_EQ(port->Wdi.Conn.ConnectProgress, c.reconnects ? 2u : 0u);
        EXPECT_EQ(a->Mlme.Reposit.RepositRefresh, c.reconnects ? 1u : 0u);
        // The queued connect is not wanted here.
        MlmeQueueReset(&a->Mlme.Queue);
        AdapterFlagClear(a, ADAPTER_FLAG_RADIO_OFF);
        port->Mlme.CntlMachine.CurrState = savedState;
        if ((savedFlags & PORT_FLAG_STA_CONNECTED) == 0) PortFlagsClear(port, PORT_FLAG_STA_CONNECTED);
        a->Connect.Join.ReconnectLastSsid = 0;
        port->Mlme.WpsState = 0;
        std::memset(port->Mlme.WpsApBssid, 0, 6);
    }
}

}  // namespace
