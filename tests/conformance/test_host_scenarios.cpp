// The host's properties and tasks on a live link, end to end: the host sends
// each message as the WDI reference tables lay it out (TLVs built here by
// name), the reply's and the indications' TLVs are read with the tables'
// decoder, and what the message did is checked where it shows: on the air,
// in the frames that reach the host, in the host's next list.  These are the
// conformance table's scenarios for the messages no runner command carries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "connect/test_wpa2_fixture.h"
#include "ossim/control.h"
#include "support/wdi_reference.h"

namespace {

using Bytes = std::vector<uint8_t>;
using wdiref::Cat;
using wdiref::TlvBytes;
using wdiref::U32;

const wpatest::Case kHome{"CCMP", "home-2g", sim::kCipherCcmp, sim::kCipherCcmp};
constexpr uint32_t kPingCount = 4;

class HostScenarioTest : public wpatest::WpaEndToEndTest {
protected:
    void SetUp() override {
        wpatest::WpaEndToEndTest::SetUp();
        world = sim::DefaultWorld();
    }
    sim::RequestResult Send(const std::string& oid, const Bytes& tlvs) {
        return station->Host().SendRaw(wdiref::Value(oid), tlvs);
    }
    // A property the driver must take: success in the call and the header,
    // and a reply that decodes against the message's result TLVs.
    std::vector<wdiref::Node> Take(const std::string& oid, const Bytes& tlvs) {
        sim::RequestResult r = Send(oid, tlvs);
        EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS) << oid;
        EXPECT_EQ(r.header.Status, NDIS_STATUS_SUCCESS) << oid;
        std::vector<std::string> errors;
        auto nodes = wdiref::Decode(r.reply, wdiref::MessageTlvs(oid, true), &errors);
        EXPECT_TRUE(errors.empty()) << oid << ": " << (errors.empty() ? "" : errors[0]);
        return nodes;
    }
    // Every indication since `after` decodes against its row of the tables.
    void ExpectIndicationsDecode(size_t after) {
        for (const auto& rec : station->Host().Indications()) {
            if (rec.sequence < after) continue;
            const char* name = sim::StatusName((uint32_t)rec.statusCode);
            ASSERT_NE(name, nullptr) << std::hex << rec.statusCode;
            if (!wdiref::HasMessage(name)) continue;
            std::vector<std::string> errors;
            wdiref::Decode(rec.tlvs, wdiref::MessageTlvs(name), &errors);
            EXPECT_TRUE(errors.empty()) << name << ": " << (errors.empty() ? "" : errors[0]);
        }
    }
    void PingsAnswered(uint16_t first, uint32_t count = kPingCount) {
        for (uint16_t seq = first; seq < first + count; seq++) {
            auto r = station->Ping(seq, 64);
            EXPECT_TRUE(r.sent) << "ping " << seq;
            EXPECT_TRUE(r.answered) << "ping " << seq << " lost";
        }
    }
    // The statistics' MAC entries: the station's own, then the broadcast one.
    struct MacCounters {
        uint64_t sent = 0, received = 0, decrypted = 0, decryptFailures = 0;
    };
    MacCounters Statistics() {
        auto nodes = Take("OID_WDI_GET_STATISTICS", {});
        auto macs = wdiref::FindAll(nodes, "WDI_TLV_MAC_STATISTICS");
        EXPECT_EQ(macs.size(), 2u);
        EXPECT_FALSE(wdiref::FindAll(nodes, "WDI_TLV_PHY_STATISTICS").empty());
        if (macs.empty()) return {};
        const sim::air::MacAddress own = Own();
        EXPECT_EQ(macs[0]->Bytes("PeerMacAddress"), Bytes(own.b.begin(), own.b.end()));
        if (macs.size() > 1) {
            EXPECT_EQ(macs[1]->Bytes("PeerMacAddress"), Bytes(6, 0xFF));
        }
        return {macs[0]->U("TransmittedFrameCount"), macs[0]->U("ReceivedFrameCount"),
                macs[0]->U("DecryptSuccessCount"), macs[0]->U("DecryptFailureCount")};
    }
    sim::air::ApData* Data() { return station->Air().DataOf(kHome.ap); }
    // The frames that reached the host since `before` addressed to `group`
    // and tagged `tag` (ApData::TaggedMsdu).
    size_t GroupFramesReached(size_t before, const sim::air::MacAddress& group, uint8_t tag) {
        size_t n = 0;
        auto all = station->Host().Received();
        for (size_t i = before; i < all.size(); i++) {
            const auto& b = all[i].bytes;
            if (b.size() > 33 && Bytes(b.begin() + 4, b.begin() + 10) == Bytes(group.b.begin(), group.b.end()) &&
                b[32] == tag)
                n++;
        }
        return n;
    }
};

// The counters of the station's entry follow what the air carried: each
// echo request the access point heard is a frame sent, each protected reply
// it sent one received and decrypted.
TEST_F(HostScenarioTest, StatisticsCountWhatTheAirCarried) {
    ASSERT_NO_FATAL_FAILURE(Connect(kHome));
    const MacCounters before = Statistics();
    const sim::air::ApDataCounters airBefore = Data()->Counters();
    PingsAnswered(1);
    const MacCounters after = Statistics();
    const sim::air::ApDataCounters airAfter = Data()->Counters();
    EXPECT_EQ(airAfter.echoReplies - airBefore.echoReplies, kPingCount);
    EXPECT_EQ(after.sent - before.sent, airAfter.fromStation - airBefore.fromStation);
    EXPECT_EQ(after.received - before.received, airAfter.sent - airBefore.sent);
    EXPECT_EQ(after.decrypted - before.decrypted, airAfter.protectedSent - airBefore.protectedSent);
    EXPECT_EQ(after.decryptFailures, before.decryptFailures);
    EXPECT_GE(after.sent - before.sent, kPingCount);
}

// Deleting the keys is taken and changes nothing: the next frames still go
// and come under the keys the handshake installed.
TEST_F(HostScenarioTest, DeletedKeysLeaveTheLinksFramesAsTheyWere) {
    ASSERT_NO_FATAL_FAILURE(Connect(kHome));
    const sim::air::MacAddress bssid = WorldAp(kHome.ap).bssid;
    // {cipher CCMP 4, direction both 3, keep on roam 0, key type pairwise 0 / group 1}
    auto typeInfo = [](uint32_t keyType) { return Cat({U32(4), U32(3), Bytes{0}, U32(keyType)}); };
    Take("OID_WDI_SET_DELETE_CIPHER_KEYS",
         TlvBytes("WDI_TLV_DELETE_CIPHER_KEY_INFO",
                  Cat({TlvBytes("WDI_TLV_PEER_MAC_ADDRESS", Bytes(bssid.b.begin(), bssid.b.end())),
                       TlvBytes("WDI_TLV_CIPHER_KEY_TYPE_INFO", typeInfo(0))})));
    Take("OID_WDI_SET_DELETE_CIPHER_KEYS",
         TlvBytes("WDI_TLV_DELETE_CIPHER_KEY_INFO",
                  Cat({TlvBytes("WDI_TLV_CIPHER_KEY_ID", U32(1)), TlvBytes("WDI_TLV_CIPHER_KEY_TYPE_INFO", typeInfo(1))})));
    const sim::air::ApDataCounters airBefore = Data()->Counters();
    PingsAnswered(1);
    const sim::air::ApDataCounters airAfter = Data()->Counters();
    EXPECT_GE(airAfter.decrypted - airBefore.decrypted, kPingCount) << "the requests still came protected";
    EXPECT_EQ(airAfter.decryptFailures, airBefore.decryptFailures);
    EXPECT_EQ(airAfter.droppedUnkeyed, airBefore.droppedUnkeyed);
    EXPECT_TRUE(station->Events().disassociations.empty());
}

// The connection-quality hints on the link: low latency, then back to
// normal and to low power; each is taken and the link carries on.
TEST_F(HostScenarioTest, ConnectionQualityHintsKeepTheLink) {
    ASSERT_NO_FATAL_FAILURE(Connect(kHome));
    const size_t after = station->Host().IndicationCount();
    uint16_t seq = 1;
    for (uint32_t quality : {2u, 4u, 1u}) {
        Take("OID_WDI_SET_CONNECTION_QUALITY", TlvBytes("WDI_TLV_CONNECTION_QUALITY_PARAMETERS", U32(quality)));
        PingsAnswered(seq, 2);
        seq += 2;
    }
    {
        kqtest::MachineGate g(A());
        EXPECT_EQ(A()->Ports[0]->Wdi.Conn.ConnectionQuality, 1u) << "the low-latency hint stays with the port";
    }
    EXPECT_TRUE(station->Events(after).disassociations.empty());
    ExpectIndicationsDecode(after);
}

// The multicast list and the packet filter are kept; a group frame of the
// air to a listed group and a broadcast reach the host.
TEST_F(HostScenarioTest, GroupFramesOfTheListReachTheHost) {
    ASSERT_NO_FATAL_FAILURE(Connect(kHome));
    const sim::air::MacAddress listed{{0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb}};   // mDNS
    const sim::air::MacAddress other{{0x33, 0x33, 0x00, 0x00, 0x00, 0x01}};
    Take("OID_WDI_SET_MULTICAST_LIST", TlvBytes("WDI_TLV_MULTICAST_LIST", Bytes(listed.b.begin(), listed.b.end())));
    // Directed, multicast and broadcast.
    Take("OID_WDI_SET_RECEIVE_PACKET_FILTER", TlvBytes("WDI_TLV_PACKET_FILTER_PARAMETERS", U32(0x01 | 0x02 | 0x08)));
    {
        kqtest::MachineGate g(A());
        ASSERT_EQ(A()->Ports[0]->Multicast.Count, 1u);
        EXPECT_EQ(Bytes(A()->Ports[0]->Multicast.Address[0], A()->Ports[0]->Multicast.Address[0] + 6),
                  Bytes(listed.b.begin(), listed.b.end()));
        EXPECT_EQ(A()->Ports[0]->Wdi.ReceiveFilter, 0x0Bu);
    }
    const size_t before = station->Host().Received().size();
    Data()->SendGroupMsdu(sim::air::ApData::TaggedMsdu(0x61), listed);
    Data()->SendGroupMsdu(sim::air::ApData::TaggedMsdu(0x62), other);
    Data()->SendGroupMsdu(sim::air::ApData::TaggedMsdu(0x63));
    const sim::air::MacAddress broadcast{{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}};
    ASSERT_TRUE(ServeUntil([&] { return GroupFramesReached(before, broadcast, 0x63) == 1; }));
    EXPECT_EQ(GroupFramesReached(before, listed, 0x61), 1u);
    // The list is the host's to hold: the chip passes every group frame of
    // the link and the host's stack keeps the ones it asked for.
    EXPECT_EQ(GroupFramesReached(before, other, 0x62), 1u);
    // An empty list clears it.
    Take("OID_WDI_SET_MULTICAST_LIST", {});
    kqtest::MachineGate g(A());
    EXPECT_EQ(A()->Ports[0]->Multicast.Count, 0u);
}

// After the flush the host's next list is empty (connected: the connected
// network alone); the next scan fills it again.
TEST_F(HostScenarioTest, FlushLeavesTheHostsNextListEmpty) {
    OpenStation(sim::DefaultWorld());
    ASSERT_TRUE(station->Scan(sim::SimStation::WildcardScan()).completion.has_value());
    std::vector<std::string> errors;
    const size_t found = station->QueryBssList(&errors).size();
    EXPECT_GT(found, 1u);
    Take("OID_WDI_SET_FLUSH_BSS_ENTRY", {});
    EXPECT_TRUE(station->QueryBssList(&errors).empty());
    ASSERT_TRUE(station->Scan(sim::SimStation::WildcardScan()).completion.has_value());
    EXPECT_EQ(station->QueryBssList(&errors).size(), found) << "every network again";

    const sim::air::ApConfig& ap = WorldAp("guest-5g");
    auto connect = station->Connect(sim::SingleBssRequest(ap.ssid, ap.bssid, ap.channel.number));
    ASSERT_EQ(connect.headerStatus, NDIS_STATUS_SUCCESS);
    Take("OID_WDI_SET_FLUSH_BSS_ENTRY", {});
    auto kept = station->QueryBssList(&errors);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].bssid, ap.bssid);
    EXPECT_TRUE(errors.empty()) << (errors.empty() ? "" : errors[0]);
}

// The dot11 reset ends the link: a disassociation, the completion, and the
// next connect associates afresh.
TEST_F(HostScenarioTest, Dot11ResetEndsTheLinkAndTheNextConnectRuns) {
    ASSERT_NO_FATAL_FAILURE(Connect(kHome));
    const size_t after = station->Host().IndicationCount();
    auto reset = station->Dot11Reset(true);
    ASSERT_TRUE(reset.completion.has_value());
    EXPECT_EQ(reset.completion->statusCode, (NDIS_STATUS)wdiref::Value("NDIS_STATUS_WDI_INDICATION_DOT11_RESET_COMPLETE"));
    EXPECT_EQ(reset.headerStatus, NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(station->ConnectedBssid().has_value());
    ExpectIndicationsDecode(after);
    auto again = station->Connect(RequestFor(kHome, WorldAp(kHome.ap)));
    ASSERT_TRUE(again.completion.has_value());
    EXPECT_EQ(again.headerStatus, NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(again.keys.has_value());
    EXPECT_EQ(again.keys->state, sim::SupplicantState::Done) << again.keys->error;
    PingsAnswered(1, 2);
}

// Radio off: the completion and the radio status say so and the link goes;
// radio on: the status again, and a scan finds the world's networks.
TEST_F(HostScenarioTest, RadioOffEndsTheLinkAndRadioOnScansAgain) {
    ASSERT_NO_FATAL_FAILURE(Connect(kHome));
    const NDIS_STATUS kRadioStatus = (NDIS_STATUS)wdiref::Value("NDIS_STATUS_WDI_INDICATION_RADIO_STATUS");
    const NDIS_STATUS kComplete = (NDIS_STATUS)wdiref::Value("NDIS_STATUS_WDI_INDICATION_SET_RADIO_STATE_COMPLETE");
    auto setRadio = [&](uint8_t on) -> std::optional<uint64_t> {
        const size_t after = station->Host().IndicationCount();
        auto r = Send("OID_WDI_TASK_SET_RADIO_STATE", TlvBytes("WDI_TLV_RADIO_STATE_PARAMETERS", Bytes{on}));
        EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
        auto done = station->Host().WaitTaskComplete();
        EXPECT_TRUE(done.has_value());
        if (!done) return std::nullopt;
        EXPECT_EQ(done->statusCode, kComplete);
        EXPECT_EQ(done->header.Status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(done->header.TransactionId, r.transactionId);
        ExpectIndicationsDecode(after);
        auto status = station->Host().WaitFor(kRadioStatus, 10000000, after);
        EXPECT_TRUE(status.has_value()) << "the radio status after the change";
        if (!status) return std::nullopt;
        std::vector<std::string> errors;
        auto nodes = wdiref::Decode(status->tlvs, wdiref::MessageTlvs("NDIS_STATUS_WDI_INDICATION_RADIO_STATUS"), &errors);
        const wdiref::Node* state = wdiref::Find(nodes, "WDI_TLV_RADIO_STATE");
        if (state == nullptr) return std::nullopt;
        return state->U("SoftwareRadioState");
    };
    EXPECT_EQ(setRadio(0), std::optional<uint64_t>(0));
    EXPECT_FALSE(station->ConnectedBssid().has_value()) << "radio off ends the link";
    EXPECT_EQ(setRadio(1), std::optional<uint64_t>(1));
    ASSERT_TRUE(station->Scan(sim::SimStation::WildcardScan()).completion.has_value());
    std::vector<std::string> errors;
    EXPECT_FALSE(station->QueryBssList(&errors).empty());
}

// The neighbour report of the connected network's access points: taken on
// the link (every entry traced for the roaming decisions), the link carries on.
TEST_F(HostScenarioTest, NeighbourReportEntriesAreTakenOnTheLink) {
    ASSERT_NO_FATAL_FAILURE(Connect(kHome));
    Bytes entries;
    for (const char* name : {"home-2g", "home-5g"}) {
        const sim::air::ApConfig& ap = WorldAp(name);
        const uint8_t opClass = ap.channel.number <= 14 ? 81 : 115;
        // Reachable, secured, QoS; the PHY as the tables number it (HT 7, VHT 8).
        entries = Cat({entries,
                       TlvBytes("WDI_TLV_NEIGHBOR_REPORT_ENTRY",
                                Cat({TlvBytes("WDI_TLV_BSSID", Bytes(ap.bssid.b.begin(), ap.bssid.b.end())),
                                     TlvBytes("WDI_TLV_BSSID_INFO", Bytes{3, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0}),
                                     TlvBytes("WDI_TLV_OPERATING_CLASS", Bytes{opClass}),
                                     TlvBytes("WDI_TLV_CHANNEL_NUMBER", Bytes{(uint8_t)ap.channel.number}),
                                     TlvBytes("WDI_TLV_PHY_TYPE", U32(ap.channel.number <= 14 ? 7 : 8))}))});
    }
    const size_t after = station->Host().IndicationCount();
    Take("OID_WDI_SET_NEIGHBOR_REPORT_ENTRIES", entries);
    EXPECT_TRUE(ossim::TraceContains("neighbor 02:4b:51:00:00:01 class 81 channel 1 PHY 7"));
    EXPECT_TRUE(ossim::TraceContains("neighbor 02:4b:51:00:00:02 class 115 channel 36 PHY 8"));
    PingsAnswered(1, 2);
    EXPECT_TRUE(station->Events(after).disassociations.empty());
}

// The adapter configuration a host sends after the open: the configured
// address becomes the adapter's, and the adapter goes on scanning.
TEST_F(HostScenarioTest, AdapterConfigurationSetsTheConfiguredAddress) {
    OpenStation(sim::DefaultWorld());
    const Bytes configured{0x02, 0x4b, 0x51, 0xaa, 0xbb, 0xcc};
    // Three bars of the link quality: {lower, upper, bars}.
    const Bytes bars{0, 30, 1, 31, 70, 3, 71, 100, 5};
    Take("OID_WDI_SET_ADAPTER_CONFIGURATION", Cat({TlvBytes("WDI_TLV_CONFIGURED_MAC_ADDRESS", configured),
                                                   TlvBytes("WDI_TLV_UNREACHABLE_DETECTION_THRESHOLD", U32(2000)),
                                                   TlvBytes("WDI_TLV_LINK_QUALITY_BAR_MAP", bars)}));
    {
        kqtest::MachineGate g(A());
        EXPECT_EQ(Bytes(A()->Registry.Working.CurrentMacAddress, A()->Registry.Working.CurrentMacAddress + 6),
                  configured);
    }
    ASSERT_TRUE(station->Scan(sim::SimStation::WildcardScan()).completion.has_value());
    EXPECT_FALSE(station->QueryBssList().empty());
}

// The privacy exemption list on a protected link: the port keeps it as the
// receive check reads it (EtherType as the frame carries it, action, packet
// type), an empty list clears it, and the link carries on meanwhile.
TEST_F(HostScenarioTest, PrivacyExemptionListIsKeptOnTheLink) {
    ASSERT_NO_FATAL_FAILURE(Connect(kHome));
    // EAPOL (0x888E, big-endian as the frame has it), exempt always (1), unicast and multicast (3).
    Take("OID_WDI_SET_PRIVACY_EXEMPTION_LIST",
         TlvBytes("WDI_TLV_PRIVACY_EXEMPTION_ENTRY", Cat({Bytes{0x88, 0x8E}, U32(1), U32(3)})));
    {
        kqtest::MachineGate g(A());
        PPORT_BLOCK port = A()->Ports[0];
        ASSERT_NE(port->PrivacyExemptionList, nullptr);
        EXPECT_EQ(Bytes(port->PrivacyExemptionList, port->PrivacyExemptionList + port->PrivacyExemptionListLength),
                  (Bytes{1, 0, 0, 0, 0x88, 0x8E, 1, 0, 3, 0}));
    }
    PingsAnswered(1, 2);
    Take("OID_WDI_SET_PRIVACY_EXEMPTION_LIST", {});
    {
        kqtest::MachineGate g(A());
        EXPECT_EQ(A()->Ports[0]->PrivacyExemptionList, nullptr);
    }
    PingsAnswered(3, 2);
}

// The host aborts a scan while it runs: the scan completes within the
// abort's second, under the scan's own transaction, and the next scan
// runs as ever.
TEST_F(HostScenarioTest, AnAbortedScanCompletesWithinTheAbortsSecond) {
    OpenStation(world);
    WDI_TASK_SCAN_PARAMETERS params = sim::SimStation::WildcardScan();
    std::vector<uint8_t> tlvs(4096);
    tlvs.resize(WdiTlvGenerateTaskScan(&params, tlvs.data(), (ULONG)tlvs.size()));
    const size_t before = station->Host().IndicationCount();
    const ULONG scanOid = wdiref::Value("OID_WDI_TASK_SCAN");
    sim::RequestResult scan = station->Host().SendRaw(scanOid, tlvs);
    ASSERT_EQ(scan.status, NDIS_STATUS_SUCCESS);
    ossim::SleepFor100ns(50 * 10000LL);   // under way: a wildcard scan of every channel takes seconds
    EXPECT_FALSE(station->Host().WaitFor(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE, 0, before).has_value());
    const int64_t aborted = ossim::Now100ns();
    EXPECT_EQ(station->Host().Abort(scanOid, scan.transactionId, 0).status, NDIS_STATUS_SUCCESS);
    auto done = station->Host().WaitTaskComplete();
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ((uint32_t)done->statusCode, (uint32_t)NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE);
    EXPECT_EQ(done->header.TransactionId, scan.transactionId);
    EXPECT_LE(ossim::Now100ns() - aborted, 10000000LL) << "past the abort's second";
    ExpectIndicationsDecode(before);
    auto again = station->Scan(sim::SimStation::WildcardScan());
    ASSERT_TRUE(again.completion.has_value());
    EXPECT_EQ(again.completion->header.Status, NDIS_STATUS_SUCCESS);
}


// The first half of the fast-transition round trip: joining an access point
// of a mobility domain whose RSN element offers FT over 802.1X, the driver
// asks the host for the association parameters (the requested type and the
// BSS, as the tables lay them out); the host answers with the BSS's initial
// FT parameters, which the port keeps for the association requests.  The
// FT handshake itself needs keys the simulated access point has not.
// An access point of the 802.1X fast-transition network "KqFt" (mobility
// domain 0x1234, FT over the DS).
sim::air::ApConfig FtAp(const char* name, uint8_t last, uint32_t channel, double x) {
    sim::air::ApConfig ap = kqtest::OpenAp(name, "KqFt", 0x50, last, sim::air::Channel::Ghz5(channel), x);
    sim::air::SecurityConfig sec;
    sec.akms = {"FT-802.1X"};
    ap.rsn = sec;
    ap.mobilityDomain = sim::air::MobilityDomainConfig{0x1234, 0x01};
    ap.authAlgorithms = {sim::air::auth::kOpen, sim::air::auth::kFastTransition};
    return ap;
}
const Bytes kMde{0x36, 0x03, 0x34, 0x12, 0x01};   // mobility domain element: MDID 0x1234, FT over the DS

class FtScenarioTest : public HostScenarioTest {
protected:
    // Connects to `ap` of the FT network: the driver asks for the first
    // association's parameters and the host gives the mobility domain.
    void JoinMobilityDomain(const sim::air::ApConfig& ap) {
        ASSERT_TRUE(station->Scan(sim::SimStation::WildcardScan()).completion.has_value());
        sim::ConnectRequest req = sim::SingleBssRequest(ap.ssid, ap.bssid, ap.channel.number);
        req.auth = 6;        // RSNA (802.1X)
        req.unicast = 4;     // CCMP
        req.multicast = 4;
        const size_t after = station->Host().IndicationCount();
        auto connect = station->Connect(req, false);
        ASSERT_EQ(connect.request.status, NDIS_STATUS_SUCCESS);
        const NDIS_STATUS kRequest = (NDIS_STATUS)wdiref::Value("NDIS_STATUS_WDI_INDICATION_ASSOCIATION_PARAMETERS_REQUEST");
        auto asked = station->Host().WaitFor(kRequest, 10000000, after);
        ASSERT_TRUE(asked.has_value());
        std::vector<std::string> errors;
        auto nodes = wdiref::Decode(asked->tlvs,
                                    wdiref::MessageTlvs("NDIS_STATUS_WDI_INDICATION_ASSOCIATION_PARAMETERS_REQUEST"), &errors);
        ASSERT_TRUE(errors.empty()) << errors[0];
        const wdiref::Node* types = wdiref::Find(nodes, "WDI_TLV_ASSOCIATION_PARAMETERS_REQUESTED_TYPE");
        ASSERT_NE(types, nullptr);
        ASSERT_EQ(types->value.size(), 2u);
        const uint16_t type = (uint16_t)(types->value[0] | types->value[1] << 8);
        EXPECT_TRUE(type == 261 || type == 262) << "the initial association of a mobility domain: " << type;
        const Bytes bssid(ap.bssid.b.begin(), ap.bssid.b.end());
        Take("OID_WDI_SET_ASSOCIATION_PARAMETERS",
             TlvBytes("WDI_TLV_CONNECT_BSS_ENTRY",
                      Cat({TlvBytes("WDI_TLV_BSSID", bssid),
                           TlvBytes("WDI_TLV_BSS_ENTRY_SIGNAL_INFO", Cat({U32((uint32_t)-50), U32(100)})),
                           TlvBytes("WDI_TLV_BSS_ENTRY_CHANNEL_INFO", Cat({U32(ap.channel.number), U32(2)})),
                           TlvBytes("WDI_TLV_FT_INITIAL_ASSOC_PARAMETERS", TlvBytes("WDI_TLV_FT_MDE", kMde))})));
        {
            kqtest::MachineGate g(A());
            const auto& kept = A()->Ports[0]->Ie[WDI_PORT_IE_MDE];
            ASSERT_NE(kept.Buffer, nullptr);
            EXPECT_EQ(Bytes(kept.Buffer, kept.Buffer + kept.Length), kMde);
        }
        auto done = station->Host().WaitTaskComplete();
        ASSERT_TRUE(done.has_value());
        ExpectIndicationsDecode(after);
    }
};

TEST_F(FtScenarioTest, AnFtNetworkAsksTheHostForItsAssociationParameters) {
    sim::World w;
    w.name = "mobility domain";
    w.accessPoints.push_back(FtAp("ft", 1, 36, 3));
    OpenStation(w);
    JoinMobilityDomain(w.accessPoints[0]);
}

}  // namespace

namespace {

// Fast BSS transition end to end on an FT-PSK network "KqFtHome" (mobility
// domain 0x1234): the host's connect gives the first access point's
// mobility domain, the first association runs the 4-way handshake on the
// PMK-R1, the access point fades, the driver asks to roam, and the host's
// fast-transition roam takes the station to the other access point: FT
// authentication, the driver's FT_ASSOC_PARAMS_NEEDED, the host's
// SET_FAST_BSS_TRANSITION_PARAMETERS, a reassociation whose MIC the access
// point checks, and data over the new link under the keys its response
// carried.  tshark, from the passphrase alone, opens the data of both links.
constexpr const char* kFtPassphrase = "kq-ft-home-psk";
constexpr uint16_t kFtMdid = 0x1234;

sim::air::ApConfig FtPskAp(const char* name, uint8_t last, uint32_t channel, double x) {
    sim::air::ApConfig ap = kqtest::OpenAp(name, "KqFtHome", 0x51, last, sim::air::Channel::Ghz5(channel), x);
    sim::air::SecurityConfig sec;
    sec.akms = {"FT-PSK"};
    ap.rsn = sec;
    ap.rsnPassphrase = kFtPassphrase;
    ap.mobilityDomain = sim::air::MobilityDomainConfig{kFtMdid, 0x01};
    ap.authAlgorithms = {sim::air::auth::kOpen, sim::air::auth::kFastTransition};
    return ap;
}

class FtRoamScenarioTest : public HostScenarioTest {
protected:
    // The host's candidates for KqFtHome from a fresh scan, strongest first;
    // a candidate's mobility domain element from its beacon.
    sim::ConnectRequest Candidates() {
        EXPECT_TRUE(station->Scan(sim::SimStation::WildcardScan()).completion.has_value());
        std::vector<sim::ScanResult> list = station->QueryBssList();
        std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.rssi > b.rssi; });
        sim::ConnectRequest r;
        r.ssid = sim::air::ToBytes("KqFtHome");
        r.auth = sim::kAuthRsnaPsk;
        r.unicast = r.multicast = sim::kCipherCcmp;
        r.passphrase = kFtPassphrase;
        for (const auto& e : list) {
            if (e.ssid != r.ssid) continue;
            sim::ConnectRequest::Candidate c = sim::CandidateOf(e);
            const Bytes& body = e.beacon.empty() ? e.probeResponse : e.beacon;
            if (body.size() > 12) {
                auto walk = sim::air::WalkElements(std::span<const uint8_t>(body).subspan(12));
                if (const auto* md = walk.Find(54)) {
                    c.mde = {54, (uint8_t)md->data.size()};
                    c.mde.insert(c.mde.end(), md->data.begin(), md->data.end());
                }
            }
            r.candidates.push_back(c);
        }
        return r;
    }
    static std::string CapturePath() {
        return ::testing::TempDir() + "kq-ft-roam-" + std::to_string(::getpid()) + ".pcap";
    }
};

TEST_F(FtRoamScenarioTest, AFastTransitionRoamReassociatesUnderTheHostsFtKeys) {
    world.name = "fast transition";
    world.accessPoints = {FtPskAp("near", 1, 36, 4), FtPskAp("across", 2, 149, 40)};
    const std::string path = CapturePath();
    station = std::make_unique<sim::SimStation>(world);
    std::string error;
    ASSERT_TRUE(station->StartCapture(path, &error)) << error;
    ASSERT_EQ(station->Open(), NDIS_STATUS_SUCCESS);
    sim::air::AccessPoint* near = station->Air().Find("near");
    sim::air::AccessPoint* across = station->Air().Find("across");
    ASSERT_TRUE(near != nullptr && across != nullptr);

    // The first association: the host names the mobility domain, so the
    // driver need not ask, and offers FT-PSK (AKM 4) with it.
    sim::ConnectRequest first = Candidates();
    ASSERT_EQ(first.candidates.size(), 2u);
    ASSERT_EQ(first.candidates[0].bssid, near->Config().bssid);
    ASSERT_EQ(first.candidates[0].mde, (Bytes{0x36, 0x03, 0x34, 0x12, 0x01}));
    sim::ConnectRequest one = first;
    one.candidates.resize(1);
    const size_t start = station->Host().IndicationCount();
    auto c = station->Connect(one);
    ASSERT_EQ(c.headerStatus, NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(c.keys.has_value());
    ASSERT_EQ(c.keys->state, sim::SupplicantState::Done) << c.keys->error;
    ASSERT_TRUE(station->FtLink().has_value()) << "the first association ran no fast-transition handshake";
    EXPECT_FALSE(station->Host().WaitFor(
        (NDIS_STATUS)wdiref::Value("NDIS_STATUS_WDI_INDICATION_ASSOCIATION_PARAMETERS_REQUEST"), 0, start));
    ASSERT_FALSE(c.events.associations.empty());
    const Bytes& request = c.events.associations.back().assocRequest;
    const Bytes akmFtPsk = {0x00, 0x0F, 0xAC, 0x04};
    EXPECT_NE(std::search(request.begin(), request.end(), akmFtPsk.begin(), akmFtPsk.end()), request.end());
    PingsAnswered(1);

    // The near one fades: the driver asks to roam.
    const size_t fading = station->Host().IndicationCount();
    near->Fade(-10, (uint64_t)(first.candidates[0].rssi + 91) * 100);
    ASSERT_TRUE(station->Host()
                    .WaitFor(NDIS_STATUS_WDI_INDICATION_ROAMING_NEEDED, 30 * 10000000LL, fading)
                    .has_value());

    // The fast-transition roam to the other one.
    sim::ConnectRequest second = Candidates();
    ASSERT_FALSE(second.candidates.empty());
    ASSERT_EQ(second.candidates[0].bssid, across->Config().bssid);
    second.candidates.resize(1);
    const size_t roamed = station->Host().IndicationCount();
    auto r = station->FtRoam(second);
    ASSERT_TRUE(r.completion.has_value()) << "no roam completion";
    EXPECT_EQ((uint32_t)r.completion->statusCode, (uint32_t)NDIS_STATUS_WDI_INDICATION_ROAM_COMPLETE);
    EXPECT_EQ(r.headerStatus, NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(r.keys.has_value());
    ASSERT_EQ(r.keys->state, sim::SupplicantState::Done) << r.keys->error;
    EXPECT_EQ(r.keys->keysInstalled, 2u);
    EXPECT_LT(r.elapsed100ns, sim::SimStation::kConnectTime100ns);
    EXPECT_EQ(station->ConnectedBssid(), across->Config().bssid);
    // The driver asked with both FT authentication bodies.
    auto needed = station->Host().WaitFor(
        (NDIS_STATUS)wdiref::Value("NDIS_STATUS_WDI_INDICATION_FT_ASSOC_PARAMS_NEEDED"), 0, roamed);
    ASSERT_TRUE(needed.has_value());
    {
        std::vector<std::string> errors;
        auto nodes =
            wdiref::Decode(needed->tlvs, wdiref::MessageTlvs("NDIS_STATUS_WDI_INDICATION_FT_ASSOC_PARAMS_NEEDED"), &errors);
        ASSERT_TRUE(errors.empty()) << errors[0];
        ASSERT_NE(wdiref::Find(nodes, "WDI_TLV_BSSID"), nullptr);
        EXPECT_EQ(wdiref::Find(nodes, "WDI_TLV_BSSID")->value,
                  Bytes(across->Config().bssid.b.begin(), across->Config().bssid.b.end()));
        ASSERT_NE(wdiref::Find(nodes, "WDI_TLV_FT_AUTH_REQUEST"), nullptr);
        const Bytes& auth = wdiref::Find(nodes, "WDI_TLV_FT_AUTH_REQUEST")->value;
        ASSERT_GE(auth.size(), 6u);
        EXPECT_EQ(Bytes(auth.begin(), auth.begin() + 6), (Bytes{2, 0, 1, 0, 0, 0}));   // FT, sequence 1
    }
    ExpectIndicationsDecode(start);
    // On the air: the other access point took the reassociation's MIC and
    // holds the station; the near one does not.
    EXPECT_EQ(across->Counters().ftMicRefused, 0u);
    auto rec = across->FindStation(Own());
    ASSERT_TRUE(rec.has_value());
    EXPECT_TRUE(rec->associated);
    EXPECT_TRUE(rec->reassociated);
    EXPECT_EQ(rec->algorithm, sim::air::auth::kFastTransition);
    // Data over the new link, under the keys of the reassociation.
    PingsAnswered(100);
    ASSERT_TRUE(station->StopCapture(&error)) << error;
    if (airtest::HaveTshark()) {
        const int replies = Count(path, kFtPassphrase, "KqFtHome",
                                                            "icmp.type == 0 && wlan.ta == " + across->Config().bssid.ToString());
        EXPECT_GE(replies, (int)kPingCount) << "tshark opened no reply of the new link";
    }
    std::remove(path.c_str());
}

}  // namespace
