// The host runs the access point's clients end to end: it starts a group-
// owner access point, answers each client's association-request indication
// with the send-association-response task (the client's response on the
// air carries the status and AID the answer implies; the task's completion
// carries the response and the beacon, read with the WDI reference tables),
// refuses one, answers for peers it must not, and disconnects clients (the
// client hears its deauthentication, the host the disassociation, the
// entry is gone).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <memory>
#include <mutex>
#include <vector>

#include "../air/tshark.h"
#include "Common/ap/MacTable.h"
#include "Common/mlme/BaTable.h"
#include "Common/mlme/Keys.h"
#include "Common/mlme/PhyMode.h"
#include "Common/mlme/Vht.h"
#include "ossim/control.h"
#include "sim/air/ClientStation.h"
#include "support/station_fixture.h"
#include "support/wdi_reference.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sim::air::ClientStation;
constexpr int64_t kMs = 10000;
const char* const kSsid = "KqSoftAp";

uint16_t Le16(const Bytes& f, size_t at) { return (uint16_t)(f[at] | (f[at + 1] << 8)); }

class ApHostAnswersTest : public kqtest::StationTest {
protected:
    void SetUp() override {
        OpenStation(sim::DefaultWorld());
        capture = testing::TempDir() + "kq_ap_answers_" + std::to_string(getpid()) + "_" +
                  testing::UnitTest::GetInstance()->current_test_info()->name() + ".pcap";
        std::string error;
        ASSERT_TRUE(station->StartCapture(capture, &error)) << error;
        sim::ApRequest r;
        r.ssid.assign(kSsid, kSsid + std::strlen(kSsid));
        r.channel = apChannel;
        auto started = station->StartAp(r);
        ASSERT_TRUE(started.started);
        std::memcpy(bssid.b.data(), started.port.mac.data(), 6);
        portNumber = started.port.portNumber;
    }
    void TearDown() override {
        clients.clear();
        radios.clear();
        if (station && station->ApPort()) {
            auto stopped = station->StopAp();
            EXPECT_EQ(stopped.stop.headerStatus, NDIS_STATUS_SUCCESS);
        }
        StationTest::TearDown();
        if (!capture.empty()) ::unlink(capture.c_str());
    }
    ClientStation& Client(uint8_t n) {
        auto radio = station->Air().AddStationRadio("client" + std::to_string(n));
        EXPECT_TRUE(radio->Tune(sim::air::Channel::FromNumber(apChannel)));
        radios.push_back(radio);
        sim::air::MacAddress own{{0x02, 0xC1, 0x00, 0x00, 0x00, n}};
        clients.push_back(std::make_unique<ClientStation>(radio, own, bssid));
        return *clients.back();
    }
    void Run(int64_t ms = 20) { ossim::SleepFor100ns(ms * kMs); }
    // Authenticates and sends the association request (with `elements`, by
    // default the plain ones); the host then answers.
    void Request(ClientStation& c, const Bytes& elements = ClientStation::AssocElements(kSsid)) {
        c.Authenticate();
        Run();
        ASSERT_EQ(c.Received(MGMT_SUBTYPE_AUTH).size(), 1u);
        c.Associate(elements);
        Run();
    }
    // Request, then the host accepts the one request it was handed.
    void Join(ClientStation& c, const Bytes& elements) {
        ASSERT_NO_FATAL_FAILURE(Request(c, elements));
        ASSERT_EQ(station->ServeAp(100 * kMs).size(), 1u);
        Run();
    }
    PPORT_BLOCK Port() { return A()->Ports[portNumber]; }
    // The client's WLAN index while it has an entry (read under the gate).
    bool Entry(const ClientStation& c, UCHAR* wlan = nullptr, UCHAR* assocState = nullptr) {
        kqtest::MachineGate g(A());
        PMAC_TABLE_ENTRY e = MacTableLookup(A(), Port(), c.Address().b.data());
        if (e != nullptr && wlan != nullptr) *wlan = e->WlanIndex;
        if (e != nullptr && assocState != nullptr) *assocState = e->AssocState;
        return e != nullptr;
    }
    // The last firmware station record (command 0x13, 136 bytes) sent for
    // each of our clients, by the client's last address byte.
    struct StationRecords {
        std::mutex mu;
        std::map<uint8_t, Bytes> last;
    };
    std::shared_ptr<StationRecords> StationRecordsByClient() {
        auto seen = std::make_shared<StationRecords>();
        station->Chip().AddCommandHook([seen](sim::Kq5210&, const sim::Kq5210::TxRecord& rec) {
            sim::RuntimeCommand c;
            if (!sim::ParseRuntimeCommand(rec, &c) || c.id != 0x13 || c.size < 136) return;
            if (c.payload[2] != 0x02 || c.payload[3] != 0xC1) return;
            std::lock_guard<std::mutex> g(seen->mu);
            seen->last[c.payload[7]] = Bytes(c.payload, c.payload + 136);
        });
        return seen;
    }
    size_t Count(NDIS_STATUS code, size_t after = 0) {
        size_t n = 0;
        auto all = station->Host().Indications();
        for (size_t i = after; i < all.size(); i++) n += all[i].statusCode == code ? 1 : 0;
        return n;
    }

    uint8_t apChannel = 6;   // the access point's channel (set before SetUp)
    sim::air::MacAddress bssid;
    USHORT portNumber = 0;
    std::string capture;
    std::vector<std::shared_ptr<sim::air::Radio>> radios;
    std::vector<std::unique_ptr<ClientStation>> clients;
};

TEST_F(ApHostAnswersTest, AcceptedAndRefusedAnswersReachTheAirAndTheHost) {
    // The host's answer brings an element of its own for the response.
    const Bytes vendor = {0xDD, 0x04, 0x00, 0x11, 0x22, 0x01};
    station->SetApAnswer([&vendor](const sim::ApAssociationRequest&) {
        sim::ApAnswer a;
        a.elements = vendor;
        return a;
    });
    ClientStation& c = Client(1);
    ASSERT_NO_FATAL_FAILURE(Request(c));
    // The request waits for the host: nothing on the air yet.
    EXPECT_TRUE(c.Received(MGMT_SUBTYPE_ASSOC_RSP).empty());
    auto served = station->ServeAp(100 * kMs);
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(Bytes(served[0].request.peer.begin(), served[0].request.peer.end()),
              Bytes(c.Address().b.begin(), c.Address().b.end()));
    const auto& task = served[0].task;
    ASSERT_TRUE(task.completion.has_value());
    EXPECT_EQ((uint32_t)task.completion->statusCode,
              wdiref::Value("NDIS_STATUS_WDI_INDICATION_SEND_AP_ASSOCIATION_RESPONSE_COMPLETE"));
    EXPECT_EQ(task.headerStatus, NDIS_STATUS_SUCCESS);
    Run();

    // On the air: association response, status 0, the AID the WLAN index with bits 14-15 set.
    auto rsp = c.Received(MGMT_SUBTYPE_ASSOC_RSP);
    ASSERT_EQ(rsp.size(), 1u);
    const Bytes& r = rsp[0];
    ASSERT_GE(r.size(), 30u);
    EXPECT_EQ(Bytes(r.begin(), r.begin() + 2), (Bytes{0x10, 0x00}));
    EXPECT_EQ(Bytes(r.begin() + 4, r.begin() + 10), Bytes(c.Address().b.begin(), c.Address().b.end()));
    EXPECT_EQ(Bytes(r.begin() + 16, r.begin() + 22), Bytes(bssid.b.begin(), bssid.b.end()));
    UCHAR wlan = 0, state = 0;
    ASSERT_TRUE(Entry(c, &wlan, &state));
    EXPECT_EQ(state, 2);
    EXPECT_NE(wlan, 0);
    EXPECT_EQ(Le16(r, 26), 0);
    EXPECT_EQ(Le16(r, 28), (uint16_t)(0xC000 | wlan));
    // The host's element, then the driver's own capability element (vendor, 7 bytes) last.
    ASSERT_GE(r.size(), 30u + vendor.size() + 9u);
    EXPECT_EQ(Bytes(r.end() - 9 - (long)vendor.size(), r.end() - 9), vendor);
    EXPECT_EQ(r[r.size() - 9], 0xDD);
    EXPECT_EQ(r[r.size() - 8], 7);

    // The completion, decoded with the reference tables alone.
    std::vector<std::string> errors;
    auto nodes = wdiref::Decode(
        task.completion->tlvs, wdiref::MessageTlvs("NDIS_STATUS_WDI_INDICATION_SEND_AP_ASSOCIATION_RESPONSE_COMPLETE"),
        &errors);
    EXPECT_EQ(errors, std::vector<std::string>{});
    const wdiref::Node* params = wdiref::Find(nodes, "WDI_TLV_ASSOCIATION_RESPONSE_RESULT_PARAMETERS");
    ASSERT_NE(params, nullptr);
    EXPECT_EQ(params->Bytes("PeerMacAddress"), Bytes(c.Address().b.begin(), c.Address().b.end()));
    EXPECT_EQ(params->U("IsReassociationRequest"), 0u);
    EXPECT_EQ(params->U("IsReassociationResponse"), 0u);
    EXPECT_EQ(params->U("AuthAlgorithm"), 1u);   // open system
    EXPECT_EQ(params->U("UnicastCipherAlgorithm"), 0u);
    EXPECT_EQ(params->U("MulticastCipherAlgorithm"), 0u);
    // The response frame: the body the client received.
    const wdiref::Node* frame = wdiref::Find(nodes, "WDI_TLV_ASSOCIATION_RESPONSE_FRAME");
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->value, Bytes(r.begin() + 24, r.end()));
    // The beacon's body: timestamp, interval 100 TU, capability ESS, then the SSID.
    const wdiref::Node* beacon = wdiref::Find(nodes, "WDI_TLV_BEACON_IES");
    ASSERT_NE(beacon, nullptr);
    ASSERT_GE(beacon->value.size(), 22u);
    EXPECT_EQ(Bytes(beacon->value.begin() + 8, beacon->value.begin() + 22),
              (Bytes{0x64, 0x00, 0x01, 0x00, 0x00, 0x08, 'K', 'q', 'S', 'o', 'f', 't', 'A', 'p'}));
    const wdiref::Node* phy = wdiref::Find(nodes, "WDI_TLV_PHY_TYPE_LIST");
    ASSERT_NE(phy, nullptr);
    EXPECT_EQ(phy->value.size(), 4u);

    // A refusal with a status: that status on the air, no AID, no entry left.
    station->SetApAnswer([](const sim::ApAssociationRequest&) {
        sim::ApAnswer a;
        a.accept = false;
        a.status = 37;   // request declined
        return a;
    });
    ClientStation& d = Client(2);
    ASSERT_NO_FATAL_FAILURE(Request(d));
    served = station->ServeAp(100 * kMs);
    ASSERT_EQ(served.size(), 1u);
    ASSERT_TRUE(served[0].task.completion.has_value());
    EXPECT_EQ(served[0].task.headerStatus, NDIS_STATUS_SUCCESS);
    Run();
    rsp = d.Received(MGMT_SUBTYPE_ASSOC_RSP);
    ASSERT_EQ(rsp.size(), 1u);
    EXPECT_EQ(Le16(rsp[0], 26), 37);
    EXPECT_EQ(Le16(rsp[0], 28), 0xC000);
    EXPECT_FALSE(Entry(d));
    EXPECT_TRUE(Entry(c)) << "the refusal leaves the other client alone";
    // A refusal without a status gives 17 (too many clients).
    station->SetApAnswer([](const sim::ApAssociationRequest&) {
        sim::ApAnswer a;
        a.accept = false;
        return a;
    });
    ClientStation& e = Client(3);
    ASSERT_NO_FATAL_FAILURE(Request(e));
    ASSERT_EQ(station->ServeAp(100 * kMs).size(), 1u);
    Run();
    rsp = e.Received(MGMT_SUBTYPE_ASSOC_RSP);
    ASSERT_EQ(rsp.size(), 1u);
    EXPECT_EQ(Le16(rsp[0], 26), 17);
    EXPECT_FALSE(Entry(e));

    ASSERT_TRUE(station->StopCapture());
    if (airtest::HaveTshark()) {
        EXPECT_EQ(airtest::TsharkProblems(capture), std::vector<std::string>{});
        // tshark reads each response's receiver, status and AID (without its two top bits).
        const std::string out = kqtest::RunCommand("tshark -r '" + capture +
                                                   "' -Y 'wlan.fc.type_subtype == 0x0001' -T fields -e wlan.da "
                                                   "-e wlan.fixed.status_code -e wlan.fixed.aid")
                                    .output;
        char aid[8];
        std::snprintf(aid, sizeof aid, "0x%04x", (unsigned)wlan);
        EXPECT_NE(out.find(c.Address().ToString() + "\t0x0000\t" + aid), std::string::npos) << out;
        EXPECT_NE(out.find(d.Address().ToString() + "\t0x0025\t0x0000"), std::string::npos) << out;
        EXPECT_NE(out.find(e.Address().ToString() + "\t0x0011\t0x0000"), std::string::npos) << out;
    }
}

// Answers the driver must turn down, each completed at once with its status
// and nothing sent: a peer without an entry, one whose request is not
// waiting for the host (answered already, or associated), a port that runs
// no access point.
TEST_F(ApHostAnswersTest, AnswersForPeersNotWaitingFail) {
    ClientStation& c = Client(1);
    ASSERT_NO_FATAL_FAILURE(Request(c));
    auto served = station->ServeAp(100 * kMs);
    ASSERT_EQ(served.size(), 1u);
    Run();
    ASSERT_EQ(c.Received(MGMT_SUBTYPE_ASSOC_RSP).size(), 1u);
    const sim::ApAssociationRequest answered = served[0].request;

    ClientStation& authOnly = Client(2);
    authOnly.Authenticate();
    Run();
    ASSERT_EQ(authOnly.Received(MGMT_SUBTYPE_AUTH).size(), 1u);
    sim::ApAssociationRequest notAsked = answered;
    std::copy(authOnly.Address().b.begin(), authOnly.Address().b.end(), notAsked.peer.begin());
    sim::ApAssociationRequest stranger = answered;
    stranger.peer = {0x02, 0xEE, 0, 0, 0, 9};

    ClientStation& waiting = Client(3);
    ASSERT_NO_FATAL_FAILURE(Request(waiting));
    auto pending = station->Host().WaitFor(NDIS_STATUS_WDI_INDICATION_AP_ASSOCIATION_REQUEST_RECEIVED, 0,
                                           station->Host().IndicationCount() - 1);
    ASSERT_TRUE(pending.has_value());
    auto waitingReq = sim::DecodeApAssociationRequest(pending->tlvs);
    ASSERT_TRUE(waitingReq.has_value());

    struct Case {
        const char* what;
        const sim::ApAssociationRequest* req;
        USHORT port;
        NDIS_STATUS status;
        size_t elements = 0;   // bytes of elements in the answer
    };
    const USHORT ap = sim::SimStation::kApPortDefault;
    const Case cases[] = {
        {"a peer without an entry", &stranger, ap, STATUS_UNSUCCESSFUL},
        {"an associated peer answered before", &answered, ap, STATUS_INVALID_DEVICE_STATE},
        {"an authenticated peer that asked nothing", &notAsked, ap, STATUS_INVALID_DEVICE_STATE},
        {"a waiting peer, on the station port", &*waitingReq, station->StationPort()->portNumber, STATUS_NOT_SUPPORTED},
        {"a waiting peer, with 513 bytes of elements", &*waitingReq, ap, NDIS_STATUS_INVALID_LENGTH, 513},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        sim::ApAnswer answer;
        answer.elements.assign(k.elements, 0x00);
        auto out = station->AnswerAssociation(*k.req, answer, k.port);
        ASSERT_TRUE(out.completion.has_value());
        EXPECT_EQ((uint32_t)out.completion->statusCode,
                  wdiref::Value("NDIS_STATUS_WDI_INDICATION_SEND_AP_ASSOCIATION_RESPONSE_COMPLETE"));
        EXPECT_EQ(out.headerStatus, k.status);
        EXPECT_TRUE(out.completion->tlvs.empty());
        Run();
        for (ClientStation* x : {&c, &authOnly, &waiting}) EXPECT_TRUE(x->Received(MGMT_SUBTYPE_ASSOC_RSP).empty());
    }
    UCHAR state = 0;
    ASSERT_TRUE(Entry(c, nullptr, &state));
    EXPECT_EQ(state, 2) << "a refused answer leaves the associated client as it was";
    ASSERT_TRUE(Entry(authOnly, nullptr, &state));
    EXPECT_NE(state, 2);
    // The waiting peer still takes its answer on the access point's port.
    EXPECT_EQ(station->ServeAp(50 * kMs).size(), 1u);
    Run();
    EXPECT_EQ(waiting.Received(MGMT_SUBTYPE_ASSOC_RSP).size(), 1u);
    EXPECT_TRUE(Entry(waiting, nullptr, &state));
    EXPECT_EQ(state, 2);
}

TEST_F(ApHostAnswersTest, HostDisconnectsClients) {
    ClientStation& c = Client(1);
    ClientStation& d = Client(2);
    ClientStation& e = Client(3);
    for (ClientStation* x : {&c, &d, &e}) ASSERT_NO_FATAL_FAILURE(Request(*x));
    ASSERT_EQ(station->ServeAp(100 * kMs).size(), 3u);
    Run();
    for (ClientStation* x : {&c, &d, &e}) {
        ASSERT_EQ(x->Received(MGMT_SUBTYPE_ASSOC_RSP).size(), 1u);
        ASSERT_TRUE(Entry(*x));
    }

    // One client: its deauthentication on the air, the disassociation to
    // the host (on the disconnect task's header, before its completion),
    // the entry freed, the others kept.
    const size_t before = station->Host().IndicationCount();
    auto out = station->DisconnectApPeer(c.Address(), 3);
    ASSERT_TRUE(out.completion.has_value());
    EXPECT_EQ((uint32_t)out.completion->statusCode, wdiref::Value("NDIS_STATUS_WDI_INDICATION_DISCONNECT_COMPLETE"));
    EXPECT_EQ(out.headerStatus, NDIS_STATUS_SUCCESS);
    Run();
    auto deauth = c.Received(MGMT_SUBTYPE_DEAUTH);
    ASSERT_EQ(deauth.size(), 1u);
    ASSERT_EQ(deauth[0].size(), 26u);
    EXPECT_EQ(deauth[0][0], 0xC0);
    EXPECT_EQ(Bytes(deauth[0].begin() + 4, deauth[0].begin() + 10), Bytes(c.Address().b.begin(), c.Address().b.end()));
    EXPECT_EQ(Bytes(deauth[0].begin() + 10, deauth[0].begin() + 16), Bytes(bssid.b.begin(), bssid.b.end()));
    auto dis = station->Host().WaitFor(NDIS_STATUS_WDI_INDICATION_DISASSOCIATION, 0, before);
    ASSERT_TRUE(dis.has_value());
    EXPECT_LT(dis->sequence, out.completion->sequence);
    EXPECT_EQ(dis->header.PortId, portNumber);
    std::vector<std::string> errors;
    auto nodes = wdiref::Decode(dis->tlvs, wdiref::MessageTlvs("NDIS_STATUS_WDI_INDICATION_DISASSOCIATION"), &errors);
    EXPECT_EQ(errors, std::vector<std::string>{});
    const wdiref::Node* p = wdiref::Find(nodes, "WDI_TLV_DISASSOCIATION_INDICATION_PARAMETERS");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Bytes("PeerMacAddress"), Bytes(c.Address().b.begin(), c.Address().b.end()));
    EXPECT_EQ(Count(NDIS_STATUS_WDI_INDICATION_DISASSOCIATION, before), 1u);
    EXPECT_FALSE(Entry(c));
    EXPECT_TRUE(Entry(d));
    EXPECT_TRUE(Entry(e));
    EXPECT_TRUE(d.Received(MGMT_SUBTYPE_DEAUTH).empty());

    // A peer the access point does not know: completed at once, nothing sent.
    const size_t mid = station->Host().IndicationCount();
    out = station->DisconnectApPeer(sim::air::MacAddress{{0x02, 0xEE, 0, 0, 0, 9}});
    ASSERT_TRUE(out.completion.has_value());
    EXPECT_EQ(Count(NDIS_STATUS_WDI_INDICATION_DISASSOCIATION, mid), 0u);

    // The broadcast address: every client goes.
    out = station->DisconnectApPeer(sim::air::MacAddress{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}});
    ASSERT_TRUE(out.completion.has_value());
    EXPECT_EQ(out.headerStatus, NDIS_STATUS_SUCCESS);
    Run();
    EXPECT_FALSE(Entry(d));
    EXPECT_FALSE(Entry(e));
    // A disconnected client that comes back is asked about again.
    ASSERT_NO_FATAL_FAILURE(Request(c));
    EXPECT_EQ(station->ServeAp(100 * kMs).size(), 1u);
    Run();
    EXPECT_EQ(c.Received(MGMT_SUBTYPE_ASSOC_RSP).size(), 1u);
    EXPECT_TRUE(Entry(c));
}

constexpr uint8_t kSetBssInfo = 0x12;   // the firmware's BSS-information command

// The group's first accepted client sends the BSS information to the
// firmware again, once; a second client does not.
TEST_F(ApHostAnswersTest, TheFirstClientBringsTheBssInformationOnce) {
    // The chip keeps the hook after the test body (the stop runs in TearDown).
    struct Seen {
        std::mutex mu;
        size_t bssInfo = 0;
    };
    auto seen = std::make_shared<Seen>();
    station->Chip().AddCommandHook([seen](sim::Kq5210&, const sim::Kq5210::TxRecord& rec) {
        if (rec.ring != 3 || rec.bytes.size() < 64 || rec.bytes[0x24] != kSetBssInfo) return;
        std::lock_guard<std::mutex> g(seen->mu);
        seen->bssInfo++;
    });
    auto count = [seen] {
        std::lock_guard<std::mutex> g(seen->mu);
        return seen->bssInfo;
    };
    ClientStation& first = Client(1);
    ASSERT_NO_FATAL_FAILURE(Request(first));
    const size_t before = count();
    ASSERT_EQ(station->ServeAp(100 * kMs).size(), 1u);
    Run();
    EXPECT_EQ(count(), before + 1) << "the first client brings the BSS information";
    {
        kqtest::MachineGate g(A());
        EXPECT_NE(PortFlagsWhole(A()->Ports[portNumber]) & 0x80u, 0u);
    }
    ClientStation& second = Client(2);
    ASSERT_NO_FATAL_FAILURE(Request(second));
    ASSERT_EQ(station->ServeAp(100 * kMs).size(), 1u);
    Run();
    EXPECT_EQ(count(), before + 1) << "only the first";
}

}  // namespace

// The task completes on the response's transmit-done: a response the client
// never acknowledged completes it with a failure, an acknowledged one with
// success.
TEST_F(ApHostAnswersTest, TheTaskCompletesWithTheResponsesTransmitStatus) {
    struct Case {
        const char* what;
        bool acknowledged;
        NDIS_STATUS status;
    };
    const Case cases[] = {{"acknowledged", true, NDIS_STATUS_SUCCESS}, {"not acknowledged", false, NDIS_STATUS_FAILURE}};
    uint8_t n = 1;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ClientStation& c = Client(n++);
        ASSERT_NO_FATAL_FAILURE(Request(c));
        const int fault = k.acknowledged ? 0 : station->Chip().FaultUnacknowledged(1);
        auto served = station->ServeAp(100 * kMs);
        ASSERT_EQ(served.size(), 1u);
        ASSERT_TRUE(served[0].task.completion.has_value());
        EXPECT_EQ(served[0].task.headerStatus, k.status);
        EXPECT_FALSE(served[0].task.completion->tlvs.empty()) << "the completion still carries the response";
        if (fault != 0) {
            EXPECT_EQ(station->Chip().FaultFired(fault), 1);
        }
        Run();
        EXPECT_EQ(c.Received(MGMT_SUBTYPE_ASSOC_RSP).size(), 1u);
    }
}

// The client's firmware station record carries its rates as it offered
// them: the legacy rate bitmap (bit 0-3 1, 2, 5.5, 11 Mb/s; bits 6-13 6 to
// 54 Mb/s), the PHY classes (1 CCK, 2 OFDM at 2.4 GHz, 0x10 HT) and the
// rate class (0 with CCK, 75 OFDM only), and with HT its MCS set.
TEST_F(ApHostAnswersTest, TheStationRecordCarriesTheClientsRates) {
    auto seen = StationRecordsByClient();
    const Bytes htCap = {45,   26,   0x2C, 0x00, 0x03, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                         0x00, 0x00, 0,    0,    0,    0,    0,    0, 0, 0, 0, 0};
    auto elements = [](const Bytes& rates, const Bytes& ext, const Bytes& more) {
        Bytes e;
        auto element = [&e](uint8_t id, const Bytes& body) {
            e.push_back(id);
            e.push_back((uint8_t)body.size());
            for (uint8_t x : body) e.push_back(x);
        };
        const std::string ssid = kSsid;
        element(0, Bytes(ssid.begin(), ssid.end()));
        element(1, rates);
        if (!ext.empty()) element(50, ext);
        for (uint8_t x : more) e.push_back(x);
        return e;
    };
    const Bytes b = {0x82, 0x84, 0x8B, 0x96}, g = {0x0C, 0x12, 0x18, 0x24}, g2 = {0x30, 0x48, 0x60, 0x6C};
    Bytes bg = b;
    bg.insert(bg.end(), g.begin(), g.end());
    Bytes gOnly = g;
    gOnly.insert(gOnly.end(), g2.begin(), g2.end());
    struct Case {
        const char* what;
        Bytes elements;
        uint16_t bitmap;
        uint8_t classes;
        uint16_t rateClass;
        bool ht;
    };
    const Case cases[] = {
        {"11b", elements(b, {}, {}), 0x000F, 0x01, 0, false},
        {"11b/g", elements(bg, g2, {}), 0x3FCF, 0x03, 0, false},
        {"11g only", elements(gOnly, {}, {}), 0x3FC0, 0x02, 75, false},
        {"11g with HT", elements(gOnly, {}, htCap), 0x3FC0, 0x12, 75, true},
    };
    uint8_t n = 0x10;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ClientStation& c = Client(++n);
        ASSERT_NO_FATAL_FAILURE(Join(c, k.elements));
        bool htPort;
        {
            kqtest::MachineGate gate(A());
            htPort = (UCHAR)(Port()->WirelessMode - 5) <= 7;
        }
        Bytes r;
        {
            std::lock_guard<std::mutex> lock(seen->mu);
            ASSERT_EQ(seen->last.count(n), 1u) << "no station record";
            r = seen->last[n];
        }
        EXPECT_EQ(Bytes(r.begin() + 2, r.begin() + 8), Bytes(c.Address().b.begin(), c.Address().b.end()));
        EXPECT_EQ(Le16(r, 14), k.bitmap);
        ASSERT_TRUE(htPort) << "the access point runs an HT mode";
        EXPECT_EQ(r[13], k.classes);
        EXPECT_EQ(Le16(r, 74), k.rateClass);
        if (k.ht) {
            EXPECT_EQ(r[24], 0xFF);
            EXPECT_EQ(r[25], 0xFF);
        }
    }
}

// The association response to an HT client carries the pre-standard HT
// elements (vendor 00-90-4C, types 0x33 and 0x34) only when the client's
// vendor capability flags are 0.
TEST_F(ApHostAnswersTest, PreStandardHtElementsOnlyForAClientWithoutVendorFlags) {
    const Bytes htCap = {45,   26,   0x2C, 0x00, 0x03, 0xFF, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                         0x00, 0x00, 0,    0,    0,    0,    0,    0, 0, 0, 0, 0};
    const Bytes vendorFlags = {221, 7, 0x00, 0x0C, 0xE7, 0x04, 0, 0, 0};
    struct Case {
        const char* what;
        bool flags;
        size_t preStandard;
    };
    const Case cases[] = {{"no vendor flags", false, 2}, {"vendor flags 4", true, 0}};
    uint8_t n = 0x30;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ClientStation& c = Client(++n);
        Bytes e = ClientStation::AssocElements(kSsid);
        e.insert(e.end(), htCap.begin(), htCap.end());
        if (k.flags) e.insert(e.end(), vendorFlags.begin(), vendorFlags.end());
        ASSERT_NO_FATAL_FAILURE(Join(c, e));
        auto rsp = c.Received(MGMT_SUBTYPE_ASSOC_RSP);
        ASSERT_EQ(rsp.size(), 1u);
        const Bytes& r = rsp[0];
        size_t preStandard = 0, ht = 0;
        for (size_t at = 30; at + 2 <= r.size() && at + 2 + r[at + 1] <= r.size(); at += 2u + r[at + 1]) {
            ht += r[at] == 45;
            preStandard += r[at] == 221 && r[at + 1] >= 4 && r[at + 2] == 0x00 && r[at + 3] == 0x90 && r[at + 4] == 0x4C;
        }
        EXPECT_EQ(ht, 1u);
        EXPECT_EQ(preStandard, k.preStandard);
    }
}

// An HT client gets the port's block-ack window (64 from the default
// "BACapability") and, while the port's block-ack policy bit is set, a
// session for each of TIDs 0-7 waiting for its setup, marked in its TID
// bitmap; a legacy client, or the policy bit cleared, opens none.
TEST_F(ApHostAnswersTest, AnHtClientGetsTheBlockAckWindowAndItsSessions) {
    const Bytes htCap = {45,   26,   0x2C, 0x00, 0x03, 0xFF, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                         0x00, 0x00, 0,    0,    0,    0,    0,    0, 0, 0, 0, 0};
    struct Case {
        const char* what;
        bool ht;
        bool policy;
        UCHAR window;
        USHORT bitmap;
    };
    const Case cases[] = {
        {"HT client", true, true, 64, 0x00FF},
        {"legacy client", false, true, 0, 0},
        {"HT client, policy bit cleared", true, false, 64, 0},
    };
    uint8_t n = 0x40;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        {
            kqtest::MachineGate gate(A());
            if (k.policy) {
                Port()->Cfg.BaCapability |= 0x10000u;
            } else {
                Port()->Cfg.BaCapability &= ~0x10000u;
            }
        }
        ClientStation& c = Client(++n);
        Bytes e = ClientStation::AssocElements(kSsid);
        if (k.ht) e.insert(e.end(), htCap.begin(), htCap.end());
        ASSERT_NO_FATAL_FAILURE(Join(c, e));
        ASSERT_EQ(c.Received(MGMT_SUBTYPE_ASSOC_RSP).size(), 1u);
        kqtest::MachineGate gate(A());
        PMAC_TABLE_ENTRY entry = MacTableLookup(A(), Port(), c.Address().b.data());
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->BaBufferSize, k.window);
        EXPECT_EQ(entry->BaRecTidBitmap, k.bitmap);
        for (UCHAR tid = 0; tid < 8; tid++) {
            SCOPED_TRACE(tid);
            const UCHAR slot = entry->BaOriIndex[tid];
            ASSERT_EQ(slot != 0, k.bitmap != 0);
            if (slot == 0) continue;
            const BA_ORIGINATOR_ENTRY& o = Port()->Mlme.Ba.Ori[slot];
            EXPECT_EQ(o.WlanIndex, entry->WlanIndex);
            EXPECT_EQ(o.Tid, tid);
            EXPECT_EQ(o.State, 3u);
            EXPECT_EQ(o.BufferSize, 64);
        }
    }
}

// The host-driven group owner keeps its own keys: a client of its WEP
// network takes no default key into its entry.
TEST_F(ApHostAnswersTest, TheHostsGroupOwnerGivesAWepClientNoDefaultKey) {
    {
        kqtest::MachineGate gate(A());
        ASSERT_EQ(Port()->PortType, (ULONG)PORT_TYPE_P2P_GO);
        Port()->Ap.Cipher = 5;
        NdisAcquireSpinLock(&Port()->Keys.SlotLock);
        Port()->Keys.DefaultKeyIndex.Store(2);
        PORT_KEY_ENTRY& s = Port()->Keys.Slot[2];
        s.CipherCode = 2;
        s.KeyLength = 13;
        std::memset(s.Key, 0x5A, 13);
        NdisReleaseSpinLock(&Port()->Keys.SlotLock);
    }
    ClientStation& c = Client(0x51);
    Request(c);
    ASSERT_EQ(station->ServeAp(100 * kMs).size(), 1u);
    Run();
    ASSERT_EQ(c.Received(MGMT_SUBTYPE_ASSOC_RSP).size(), 1u);
    kqtest::MachineGate gate(A());
    PMAC_TABLE_ENTRY entry = MacTableLookup(A(), Port(), c.Address().b.data());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->PairwiseCipherCode, 0);
    EXPECT_EQ(entry->PairwiseKeyLength, 0);
    EXPECT_EQ(Bytes(entry->PairwiseKey, entry->PairwiseKey + 16), Bytes(16, 0));
}

// The station record of a client carries the port's HT protection byte at
// 50 as the client's association left it: bit 2 once a non-greenfield HT
// client joined, clear while only legacy clients came.
TEST_F(ApHostAnswersTest, TheStationRecordCarriesThePortsHtProtection) {
    auto seen = StationRecordsByClient();
    // HT capabilities 0x002C: no greenfield (bit 4).
    const Bytes htCap = {45,   26,   0x2C, 0x00, 0x03, 0xFF, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                         0x00, 0x00, 0,    0,    0,    0,    0,    0, 0, 0, 0, 0};
    struct Case {
        const char* what;
        bool ht;
        uint8_t nonGf;   // bit 2 of byte 50
    };
    const Case cases[] = {{"legacy client first", false, 0}, {"non-greenfield HT client", true, 4}};
    uint8_t n = 0x60;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ClientStation& c = Client(++n);
        Bytes e = ClientStation::AssocElements(kSsid);
        if (k.ht) e.insert(e.end(), htCap.begin(), htCap.end());
        ASSERT_NO_FATAL_FAILURE(Join(c, e));
        std::lock_guard<std::mutex> lock(seen->mu);
        ASSERT_EQ(seen->last.count(n), 1u) << "no station record";
        EXPECT_EQ(seen->last[n][50] & 0x4, k.nonGf);
    }
}

// The same access point on channel 36.
class ApHostAnswers5GhzTest : public ApHostAnswersTest {
protected:
    ApHostAnswers5GhzTest() { apChannel = 36; }
};

// Above channel 14 the association response of an access point in a VHT mode
// carries VHT capabilities (element 191, 12 bytes) and VHT operation (192, 5
// bytes) beside its HT elements, for a client that offered VHT; a client
// that offered only HT gets no VHT elements.  (The soft AP starts in mode 5,
// 11a/b/g/n, from the port's defaults: the port is put in the VHT mode here,
// as a VHT start would leave it.)
TEST_F(ApHostAnswers5GhzTest, AVhtClientGetsTheVhtElementsInTheResponse) {
    {
        kqtest::MachineGate g(A());
        Port()->WirelessMode = PHY_11VHT;
        VhtInitCtrl(A(), Port());
    }
    const Bytes htCap = {45,   26,   0x2C, 0x00, 0x03, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                         0x00, 0x00, 0,    0,    0,    0,    0,    0, 0, 0, 0, 0};
    // VHT capabilities: 3895-byte MPDUs, short GI at 80 MHz; MCS 0-9 on one
    // and two streams (0xFFFA) for receive and transmit.
    const Bytes vhtCap = {191, 12, 0x20, 0x00, 0x00, 0x00, 0xFA, 0xFF, 0x00, 0x00, 0xFA, 0xFF, 0x00, 0x00};
    struct Case {
        const char* what;
        bool vht;
        size_t vhtCapabilities, vhtOperation;
    };
    const Case cases[] = {{"VHT client", true, 1, 1}, {"HT-only client", false, 0, 0}};
    uint8_t n = 0x70;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ClientStation& c = Client(++n);
        Bytes e = ClientStation::AssocElements(kSsid);
        e.insert(e.end(), htCap.begin(), htCap.end());
        if (k.vht) e.insert(e.end(), vhtCap.begin(), vhtCap.end());
        ASSERT_NO_FATAL_FAILURE(Join(c, e));
        auto rsp = c.Received(MGMT_SUBTYPE_ASSOC_RSP);
        ASSERT_EQ(rsp.size(), 1u);
        const Bytes& r = rsp[0];
        EXPECT_EQ(Le16(r, 26), 0u) << "association status";
        size_t caps = 0, op = 0, ht = 0;
        for (size_t at = 30; at + 2 <= r.size() && at + 2 + r[at + 1] <= r.size(); at += 2u + r[at + 1]) {
            ht += r[at] == 45 && r[at + 1] == 26;
            caps += r[at] == 191 && r[at + 1] == 12;
            op += r[at] == 192 && r[at + 1] == 5;
        }
        EXPECT_EQ(ht, 1u);
        EXPECT_EQ(caps, k.vhtCapabilities);
        EXPECT_EQ(op, k.vhtOperation);
    }
}
