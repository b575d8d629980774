// The driver's own Wi-Fi Direct answers end to end: a host older than NDIS
// 6.30 (the driver reads the version once, at its entry) leaves the device
// port to the driver, so a peer on the air talking to the device's address
// is answered by the driver-run handlers.  Each request gets the answer of
// the answer tables (status, config method, the GAS answer), read back from
// the air with tshark; a cut or malformed frame gets no answer and changes
// nothing; thirty made-up senders do not keep a real peer from an answer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>

#include "Common/p2p/P2pContext.h"
#include "Common/p2p/P2pDevice.h"
#include "Common/p2p/P2pGroupFormation.h"
#include "Common/p2p/P2pTables.h"
#include "air/tshark.h"
#include "os/wdi_ids.h"
#include "ossim/control.h"
#include "ossim/wdi.h"
#include "platform/ndiscommon/NdisCommonPort.h"
#include "Common/InternalCmd.h"
#include "sim/air/ClientStation.h"
#include "sim/air/P2pServePeer.h"
#include "sim/air/Pcap.h"
#include "sim/host/HostP2p.h"
#include "support/station_fixture.h"

namespace kqtest {
namespace {

using sim::air::Bytes;
using sim::air::MacAddress;
using sim::air::P2pServePeer;
using sim::air::P2pServePeerConfig;
namespace pa = sim::air::p2ppa;

constexpr uint32_t kNdis620 = 0x00060014;
constexpr int64_t kAnswerWait = 20000000;   // 2 s of virtual time
const MacAddress kPeerAddress{{0x02, 0x5e, 0x00, 0x00, 0x00, 0x01}};

bool IsActionFrom(const Bytes& f, const MacAddress& from, uint8_t subtype, bool isPublic = true) {
    auto v = sim::air::ReadP2pAction(f);
    return v && v->isPublic == isPublic && v->subtype == subtype && v->from == from;
}
bool IsGasFrom(const Bytes& f, const MacAddress& from, uint8_t action) {
    return f.size() >= 27 && f[0] == 0xD0 && f[24] == 0x04 && f[25] == action &&
           std::equal(from.b.begin(), from.b.end(), f.begin() + 10);
}

class P2pServeTest : public StationTest {
protected:
    void SetUp() override {
        ossim::SetNdisVersion(kNdis620);
        OpenStation(sim::DefaultWorld());
        sim::DevicePortOutcome d = sim::CreateDevicePort(*station);
        ASSERT_TRUE(d.ok);
        port = d.port.portNumber;
        sim::P2pAdvertisement adv;
        adv.deviceAddress = d.port.mac;
        adv.name = "KqServeHost";
        ASSERT_EQ(sim::SetAdvertisement(station->Host(), port, adv), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(sim::SetListenState(station->Host(), port, sim::kP2pListenHigh), NDIS_STATUS_SUCCESS);
        std::copy(A()->Ports[port]->OwnMacAddress, A()->Ports[port]->OwnMacAddress + 6, device.b.begin());
        ossim::SleepFor100ns(2000000);   // the device on its listen channel
    }
    void TearDown() override {
        peer.reset();
        StationTest::TearDown();
        ossim::SetNdisVersion(0x0006001E);
    }
    PPORT_BLOCK Device() { return A()->Ports[port]; }
    P2pServePeer& Peer(MacAddress address = kPeerAddress,
                       const std::function<void(P2pServePeerConfig&)>& tweak = nullptr) {
        P2pServePeerConfig c;
        c.address = address;
        c.position = {3, 0, 0};
        if (tweak) tweak(c);
        peer = std::make_unique<P2pServePeer>(station->Air().Medium(), c);
        return *peer;
    }
    std::string Path(const char* name) {
        return testing::TempDir() + "kq_p2p_serve_" + std::to_string(getpid()) + "_" + name;
    }
    // tshark's reading of `frames`: the fields asked for, one line a frame.
    std::string Fields(const std::vector<Bytes>& frames, const std::string& fields, const char* name) {
        std::string path = Path(name);
        airtest::WriteFramesPcap(path, frames);
        std::string out = airtest::TsharkFields("-r '" + path + "' -T fields -E separator=, " + fields);
        EXPECT_TRUE(airtest::TsharkProblems(path).empty()) << out;
        unlink(path.c_str());
        return out;
    }

    USHORT port = 0;
    MacAddress device;
    std::unique_ptr<P2pServePeer> peer;
};

TEST_F(P2pServeTest, AGoNegotiationRequestWithoutAChosenPasswordGetsStatusOne) {
    P2pServePeer& p = Peer();
    ASSERT_TRUE(p.Send(p.GoNegotiationRequest(device, 7, 7, true, 4)));
    auto answer = p.WaitFor([&](const Bytes& f) { return IsActionFrom(f, device, pa::kGoNegResponse); }, kAnswerWait);
    ASSERT_TRUE(answer.has_value()) << "no GO negotiation response";
    if (!airtest::HaveTshark()) GTEST_SKIP() << "tshark is not installed";
    EXPECT_EQ(Fields({answer->frame}, "-e wifi_p2p.public_action.subtype -e wifi_p2p.public_action.dialog_token -e wifi_p2p.status",
                     "gonreq.pcap"),
              "1,7,1\n");
}


// The GAS answer echoes the request's dialog token and transaction id, and
// tshark reads its ANQP fields clean (the service TLV with its status).
TEST_F(P2pServeTest, AGasInitialRequestIsAnsweredWithItsTokenAndTransaction) {
    P2pServePeer& p = Peer();
    ASSERT_TRUE(p.Send(p.GasInitialRequest(device, 0x5A, 0x21)));
    auto answer = p.WaitFor([&](const Bytes& f) { return IsGasFrom(f, device, 11); }, kAnswerWait);
    ASSERT_TRUE(answer.has_value()) << "no GAS initial response";
    if (!airtest::HaveTshark()) GTEST_SKIP() << "tshark is not installed";
    EXPECT_EQ(Fields({answer->frame},
                     "-e wlan.fixed.publicact -e wlan.fixed.dialog_token -e wlan.fixed.status_code -e "
                     "wlan.fixed.gas_comeback_delay -e wlan.adv_proto.id -e wifi_p2p.anqp.service_transaction_id -e "
                     "wifi_p2p.anqp.status_code",
                     "gas.pcap"),
              "0x0b,0x5a,0x0000,0,0,33,0\n");
}

// Records of the peer table in use.
size_t PeersInUse(PADAPTER_BLOCK a) {
    size_t n = 0;
    for (const auto& p : a->P2p->Tables.Peer) n += p.State != 0 ? 1 : 0;
    return n;
}

// One request, the answer the tables give: tshark's status, config methods
// (empty: the refusal's empty WPS element) and dialog token of it.
struct AnswerCase {
    const char* name;
    std::function<void(PPORT_BLOCK)> setup;   // the device's state, set under the machine gate
    std::function<Bytes(P2pServePeer&, const MacAddress&)> request;
    uint8_t answerSubtype;
    const char* fields;                       // tshark: -e wifi_p2p.status -e wps.config_methods
};

void Idle(PPORT_BLOCK d) {
    d->P2p.P2pState = P2P_CONNECT_IDLE;
    d->P2p.RequestedPasswordId = 0xFFFF;
}
void GroupOwnerWithPushButton(PPORT_BLOCK d) {
    d->P2p.P2pState = P2P_CONNECT_IDLE;
    d->P2p.RequestedPasswordId = 4;
    PortSetSubMode(d, PORT_SUBTYPE_P2P_GO);
}

TEST_F(P2pServeTest, EachRequestGetsTheAnswerOfTheTables) {
    if (!airtest::HaveTshark()) GTEST_SKIP() << "tshark is not installed";
    const MacAddress group{{0x02, 0x5e, 0x00, 0x00, 0x00, 0x99}};
    const Bytes ssid = {'D', 'I', 'R', 'E', 'C', 'T', '-', 'z', 'z'};
    const AnswerCase cases[] = {
        {"negotiation without a chosen password: information unavailable", Idle,
         [](P2pServePeer& p, const MacAddress& to) { return p.GoNegotiationRequest(to, 11, 7, true, 4); },
         pa::kGoNegResponse, "1,"},
        {"both intents 15", [](PPORT_BLOCK d) { Idle(d); d->P2p.RequestedPasswordId = 4; d->P2p.GoIntent = 15; },
         [](P2pServePeer& p, const MacAddress& to) { return p.GoNegotiationRequest(to, 12, 15, false, 4); },
         pa::kGoNegResponse, "9,"},
        {"a group owner running: invalid parameters",
         [](PPORT_BLOCK d) { Idle(d); d->P2p.RequestedPasswordId = 4; d->P2p.P2pState = P2P_I_AM_GO_OP; },
         [](P2pServePeer& p, const MacAddress& to) { return p.GoNegotiationRequest(to, 13, 7, true, 4); },
         pa::kGoNegResponse, "4,"},
        {"an invitation to join nobody asked for: rejected", Idle,
         [&](P2pServePeer& p, const MacAddress& to) { return p.InvitationToJoin(to, 14, group, ssid); },
         pa::kInvitationResponse, "11,"},
        {"an invitation to join from the peer a connection is pending with: accepted",
         [](PPORT_BLOCK d) {
             Idle(d);
             ASSERT_LT(P2pPeerTabInsert(d->Adapter, kPeerAddress.b.data(), P2PSTATE_CONNECT_COMMAND, nullptr, 0),
                       P2P_PEER_TABLE_SIZE);
         },
         [&](P2pServePeer& p, const MacAddress& to) { return p.InvitationToJoin(to, 21, group, ssid); },
         pa::kInvitationResponse, "0,"},
        {"a persistent group re-invoked: no record names the inviter, unknown group", Idle,
         [&](P2pServePeer& p, const MacAddress& to) {
             Bytes f = p.InvitationToJoin(to, 22, group, ssid);
             const Bytes flags = {18, 1, 0, 0};
             auto at = std::search(f.begin() + 32, f.end(), flags.begin(), flags.end());
             if (at != f.end()) at[3] = 1;   // re-invoke
             return f;
         },
         pa::kInvitationResponse, "8,"},
        {"provision discovery, push button: accepted", Idle,
         [](P2pServePeer& p, const MacAddress& to) { return p.ProvisionDiscoveryRequest(to, 15, 0x0080); },
         pa::kProvisionResponse, ",0x0080"},
        {"provision discovery, keypad: accepted", Idle,
         [](P2pServePeer& p, const MacAddress& to) { return p.ProvisionDiscoveryRequest(to, 16, 0x0100); },
         pa::kProvisionResponse, ",0x0100"},
        {"provision discovery, an unknown method: refused empty", Idle,
         [](P2pServePeer& p, const MacAddress& to) { return p.ProvisionDiscoveryRequest(to, 17, 0x0002); },
         pa::kProvisionResponse, ","},
        {"group owner with push button: push button accepted", GroupOwnerWithPushButton,
         [](P2pServePeer& p, const MacAddress& to) { return p.ProvisionDiscoveryRequest(to, 18, 0x0080); },
         pa::kProvisionResponse, ",0x0080"},
        {"group owner with push button: keypad refused with its method", GroupOwnerWithPushButton,
         [](P2pServePeer& p, const MacAddress& to) { return p.ProvisionDiscoveryRequest(to, 19, 0x0100); },
         pa::kProvisionResponse, ",0x0100"},
        {"device discoverability of an unknown client: status 2", GroupOwnerWithPushButton,
         [&](P2pServePeer& p, const MacAddress& to) {
             return p.DeviceDiscoverabilityRequest(to, 20, to, MacAddress{{0x02, 0x77, 0, 0, 0, 1}});
         },
         pa::kDeviceDiscResponse, "2,"},
    };
    P2pServePeer& p = Peer();
    std::vector<Bytes> answers;
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        {
            MachineGate gate(A());
            P2pPeerTabInit(A());
            PortSetSubMode(Device(), PORT_SUBTYPE_P2P_DEVICE);
            Device()->P2p.GoIntent = 7;
            c.setup(Device());
        }
        Bytes request = c.request(p, device);
        size_t before = p.Answers().size();
        ASSERT_TRUE(p.Send(request));
        auto answer = p.WaitFor(
            [&](const Bytes& f) {
                auto v = sim::air::ReadP2pAction(f);
                return v && v->isPublic && v->from == device && v->token == request[31];
            },
            kAnswerWait);
        ASSERT_TRUE(answer.has_value()) << "no answer";
        EXPECT_EQ(p.Answers().size(), before + 1) << "one answer";
        EXPECT_EQ(answer->frame[30], c.answerSubtype);
        EXPECT_EQ(Fields({answer->frame}, "-e wifi_p2p.status -e wps.config_methods", "case.pcap"),
                  std::string(c.fields) + "\n");
        answers.push_back(answer->frame);
    }
    // Every answer names the request's token and reads clean as a whole.
    std::string tokens = Fields(answers, "-e wifi_p2p.public_action.dialog_token", "all.pcap");
    EXPECT_EQ(tokens, "11\n12\n13\n14\n21\n22\n15\n16\n17\n18\n19\n20\n");
}

// A whole negotiation as the responder: the request is answered with status
// 0, the higher intent makes this device the group owner, a confirmation
// from another sender is not taken and the peer's confirmation starts the
// group owner on the device port.
TEST_F(P2pServeTest, ANegotiationEndsWithTheGroupOwnerStarted) {
    {
        MachineGate gate(A());
        Device()->P2p.RequestedPasswordId = 4;
        Device()->P2p.GoIntent = 9;
        Device()->P2p.P2pState = P2P_CONNECT_IDLE;
    }
    P2pServePeer& p = Peer();
    ASSERT_TRUE(p.Send(p.GoNegotiationRequest(device, 31, 3, true, 4)));
    auto rsp = p.WaitFor([&](const Bytes& f) { return IsActionFrom(f, device, pa::kGoNegResponse); }, kAnswerWait);
    ASSERT_TRUE(rsp.has_value());
    if (airtest::HaveTshark()) {
        EXPECT_EQ(Fields({rsp->frame}, "-e wifi_p2p.status -e wifi_p2p.go_intent -e wifi_p2p.public_action.dialog_token",
                         "rsp.pcap"),
                  "0,9,31\n");
    }
    {
        MachineGate gate(A());
        EXPECT_EQ(Device()->P2p.P2pState, (ULONG)P2P_ANY_IN_FORMATION_AS_GO);
        UCHAR i = P2pPeerTabSearch(A(), kPeerAddress.b.data());
        ASSERT_LT(i, P2P_PEER_TABLE_SIZE);
        EXPECT_EQ(A()->P2p->Tables.Peer[i].State, (ULONG)P2PSTATE_WAIT_GO_COMFIRM);
    }
    // A confirmation from another device changes nothing.
    P2pServePeerConfig other;
    other.address = MacAddress{{0x02, 0x5e, 0x00, 0x00, 0x00, 0x02}};
    P2pServePeer intruder(station->Air().Medium(), other);
    ASSERT_TRUE(intruder.Send(intruder.GoNegotiationConfirm(device, 31, 0)));
    ossim::SleepFor100ns(5000000);
    {
        MachineGate gate(A());
        EXPECT_EQ(PortSubModeWhole(Device()), (ULONG)PORT_SUBTYPE_P2P_DEVICE);
    }
    ASSERT_TRUE(p.Send(p.GoNegotiationConfirm(device, 31, 0)));
    for (int i = 0; i < 50; i++) {
        {
            MachineGate gate(A());
            if (PortSubModeWhole(Device()) == PORT_SUBTYPE_P2P_GO) break;
        }
        ossim::SleepFor100ns(1000000);
    }
    MachineGate gate(A());
    EXPECT_EQ(PortSubModeWhole(Device()), (ULONG)PORT_SUBTYPE_P2P_GO);
    EXPECT_EQ(Device()->P2p.Wps.Role, 2u) << "WPS registrar";
    EXPECT_TRUE(std::equal(device.b.begin(), device.b.end(), Device()->CurrentBssid));
}

// Both sides send a request: this device, whose own request is out (peer
// record in state 18), gives way only when every byte of the peer's address
// is at most its own.
TEST_F(P2pServeTest, SimultaneousNegotiationsAreSettledByTheAddresses) {
    MacAddress below = device, above = device, mixed = device;
    below.b[5] = (uint8_t)(device.b[5] - 1);
    above.b[5] = (uint8_t)(device.b[5] + 1);
    mixed.b[2] = (uint8_t)(device.b[2] + 1);
    mixed.b[5] = (uint8_t)(device.b[5] - 1);
    const std::pair<MacAddress, bool> rows[] = {{below, false}, {above, true}, {mixed, true}};
    uint8_t token = 40;
    for (const auto& [address, answered] : rows) {
        SCOPED_TRACE(address.ToString());
        {
            MachineGate gate(A());
            P2pPeerTabInit(A());
            Device()->P2p.RequestedPasswordId = 4;
            Device()->P2p.P2pState = P2P_ANY_IN_FORMATION_AS_CLIENT;
            Device()->P2p.GoIntent = 7;
            ASSERT_LT(P2pPeerTabInsert(A(), address.b.data(), P2PSTATE_SENT_GO_NEG_REQ, nullptr, 0),
                      P2P_PEER_TABLE_SIZE);
        }
        P2pServePeer& p = Peer(address);
        ASSERT_TRUE(p.Send(p.GoNegotiationRequest(device, ++token, 7, false, 4)));
        auto rsp = p.WaitFor([&](const Bytes& f) { return IsActionFrom(f, device, pa::kGoNegResponse); },
                             answered ? kAnswerWait : 5000000);
        EXPECT_EQ(rsp.has_value(), answered);
    }
}

// Cut and malformed frames get no answer and leave the peer table as it was.
TEST_F(P2pServeTest, ACutOrMalformedFrameGetsNoAnswerAndChangesNothing) {
    P2pServePeer& p = Peer();
    Bytes good = p.ProvisionDiscoveryRequest(device, 50, 0x0080);
    Bytes cut(good.begin(), good.begin() + 31);
    Bytes pastElement = good;
    pastElement[33] = (uint8_t)(pastElement[33] + 40);   // the P2P element's length runs past the frame
    Bytes pastAttribute = good;
    pastAttribute[39] = 0xF0;                            // an attribute runs past its element
    Bytes badSubtype = good;
    badSubtype[30] = 9;
    Bytes gasCut = p.GasInitialRequest(device, 51, 1);
    gasCut.resize(40);
    size_t before = 0;
    {
        MachineGate gate(A());
        before = PeersInUse(A());
    }
    for (const Bytes* f : {&cut, &pastElement, &pastAttribute, &badSubtype, &gasCut}) ASSERT_TRUE(p.Send(*f));
    ossim::SleepFor100ns(kAnswerWait);
    EXPECT_TRUE(p.Answers().empty()) << p.Answers().size() << " answer(s)";
    {
        MachineGate gate(A());
        EXPECT_EQ(PeersInUse(A()), before);
    }
    // The same request whole is answered (the check can pass).
    ASSERT_TRUE(p.Send(good));
    EXPECT_TRUE(p.WaitFor([&](const Bytes& f) { return IsActionFrom(f, device, pa::kProvisionResponse); }, kAnswerWait)
                    .has_value());
}

// Thirty senders of made-up addresses fill the peer table; the real peer
// that comes after them is still entered and answered.
TEST_F(P2pServeTest, ThirtySpoofedSendersDoNotKeepARealPeerOut) {
    P2pServePeer& p = Peer();
    for (uint8_t i = 0; i < 30; i++) {
        MacAddress spoofed{{0x02, 0x66, 0x00, 0x00, 0x01, i}};
        p.AlsoListenFor(spoofed);
        ASSERT_TRUE(p.Send(p.ProvisionDiscoveryRequest(device, (uint8_t)(100 + i), 0x0080, spoofed)));
    }
    ossim::SleepFor100ns(10000000);
    {
        MachineGate gate(A());
        EXPECT_EQ(PeersInUse(A()), 30u) << "the table is full";
    }
    P2pServePeerConfig real;
    real.address = MacAddress{{0x02, 0x5e, 0x00, 0x00, 0x00, 0x07}};
    P2pServePeer realPeer(station->Air().Medium(), real);
    ASSERT_TRUE(realPeer.Send(realPeer.ProvisionDiscoveryRequest(device, 77, 0x0080)));
    auto answer = realPeer.WaitFor(
        [&](const Bytes& f) { return IsActionFrom(f, device, pa::kProvisionResponse) && f[31] == 77; }, kAnswerWait);
    ASSERT_TRUE(answer.has_value()) << "the real peer was not answered";
    MachineGate gate(A());
    EXPECT_LT(P2pPeerTabSearch(A(), real.address.b.data()), P2P_PEER_TABLE_SIZE);
}

// A presence request from a device that is no client of the group owner
// gets no response.
TEST_F(P2pServeTest, APresenceRequestFromAStrangerGetsNoResponse) {
    {
        MachineGate gate(A());
        GroupOwnerWithPushButton(Device());
        WriteUCharRelease(&Device()->Mlme.GoStarted, 1);
    }
    P2pServePeer& p = Peer();
    ASSERT_TRUE(p.Send(p.PresenceRequest(device, 9)));
    ossim::SleepFor100ns(kAnswerWait);
    EXPECT_TRUE(p.Answers().empty());
}

// Command 0x20000001 with intent 16 (queued here: nothing in the driver
// produces it) makes the device port an autonomous group owner: a searching
// device's probe requests get probe responses with the group SSID and
// capability 0x0011 (ESS, privacy), and a client's association is taken
// into the peer table with WPS next (no RSN element in its request).
TEST_F(P2pServeTest, TheAutonomousGroupOwnerAnswersProbesAndTakesAClient) {
    const std::string ssid = "DIRECT-kq";
    std::vector<UCHAR> data = {16};
    data.insert(data.end(), ssid.begin(), ssid.end());
    std::string pcap = Path("autogo.pcap");
    std::string error;
    ASSERT_TRUE(station->Air().Medium().StartCapture(pcap, &error)) << error;
    ASSERT_EQ(KQEnqueueInternalCmd(A(), Device(), 0x20000001u, data.data(), (ULONG)data.size()), STATUS_SUCCESS);
    bool started = false;
    for (int i = 0; i < 50 && !started; i++) {
        ossim::SleepFor100ns(1000000);
        MachineGate gate(A());
        started = PortSubModeWhole(Device()) == PORT_SUBTYPE_P2P_GO;
    }
    ASSERT_TRUE(started) << "no group owner";
    {
        MachineGate gate(A());
        EXPECT_EQ(Device()->P2p.P2pState, (ULONG)P2P_ANY_IN_FORMATION_AS_GO);
        EXPECT_EQ(Device()->P2p.GoIntent, 16u);
        EXPECT_EQ(std::string(Device()->P2p.GroupSsid, Device()->P2p.GroupSsid + Device()->P2p.GroupSsidLength), ssid);
    }
    sim::air::P2pDeviceConfig searcher;
    searcher.name = "searcher";
    searcher.deviceAddress = MacAddress{{0x02, 0x5e, 0x00, 0x00, 0x00, 0x31}};
    searcher.deviceName = "KqSearcher";
    searcher.find = sim::air::P2pFindMode::Search;
    searcher.position = {2, 0, 0};
    sim::air::P2pDevice search(station->Air().Medium(), searcher);
    search.Start();
    bool answered = false;
    for (int i = 0; i < 40 && !answered; i++) {
        ossim::SleepFor100ns(1000000);
        for (const auto& r : search.Responders()) answered |= r.address == device && r.groupOwner;
    }
    search.Stop();
    EXPECT_TRUE(answered) << "no probe response as group owner";

    // A client joins: open authentication, then association with a P2P element.
    sim::air::RadioOptions ro;
    ro.name = "client";
    ro.position = {2, 0, 0};
    auto radio = station->Air().Medium().AddRadio(ro);
    radio->Tune(sim::air::Channel::Ghz24(6));
    const MacAddress clientAddress{{0x02, 0x5e, 0x00, 0x00, 0x00, 0x41}};
    sim::air::ClientStation client(radio, clientAddress, device);
    ASSERT_TRUE(client.Authenticate());
    ossim::SleepFor100ns(2000000);
    Bytes elements = sim::air::ClientStation::AssocElements(ssid);
    Bytes p2p = {221, 0, 0x50, 0x6F, 0x9A, 0x09};
    Bytes info = sim::air::P2pDeviceInfoBody(clientAddress, 0x0080, searcher.primaryType, {}, "KqClient");
    Bytes attr = sim::air::P2pAttribute(13, info);
    p2p.insert(p2p.end(), attr.begin(), attr.end());
    p2p[1] = (uint8_t)(p2p.size() - 2);
    elements.insert(elements.end(), p2p.begin(), p2p.end());
    ASSERT_TRUE(client.Associate(elements));
    bool associated = false;
    for (int i = 0; i < 30 && !associated; i++) {
        ossim::SleepFor100ns(1000000);
        for (const Bytes& f : client.Received(1)) associated |= f.size() >= 28 && f[26] == 0 && f[27] == 0;
    }
    EXPECT_TRUE(associated) << "no association response with status 0";
    ASSERT_TRUE(station->Air().Medium().StopCapture(&error)) << error;
    {
        MachineGate gate(A());
        UCHAR i = P2pPeerTabSearch(A(), clientAddress.b.data());
        ASSERT_LT(i, P2P_PEER_TABLE_SIZE);
        EXPECT_EQ(A()->P2p->Tables.Peer[i].State, (ULONG)P2PSTATE_CLIENT_WPS);
        EXPECT_EQ(std::string(A()->P2p->Tables.Peer[i].DeviceName,
                              A()->P2p->Tables.Peer[i].DeviceName + A()->P2p->Tables.Peer[i].DeviceNameLength),
                  "KqClient");
        EXPECT_EQ(Device()->P2p.P2pState, (ULONG)P2P_WPS_REGISTRA);
    }
    if (airtest::HaveTshark()) {
        std::string out = airtest::TsharkFields("-r '" + pcap + "' -Y 'wlan.fc.type_subtype==5 && wlan.ta==" +
                                                device.ToString() + " && wlan.ssid==\"" + ssid +
                                                "\"' -T fields -E separator=, -e wlan.fixed.capabilities "
                                                "-e wifi_p2p.p2p_capability.group_capability.group_owner");
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.substr(0, out.find('\n') + 1), "0x0011,0x01\n") << out;
    }
    if (getenv("KQ_KEEP_PCAP") == nullptr) unlink(pcap.c_str());

    // The client's presence request is answered: status 0 and a notice of
    // absence whose index is the request's token.
    P2pServePeer& asClient = Peer(clientAddress);
    ASSERT_TRUE(asClient.Send(asClient.PresenceRequest(device, 5)));
    auto rsp = asClient.WaitFor([&](const Bytes& f) { return IsActionFrom(f, device, 2, false); }, kAnswerWait);
    ASSERT_TRUE(rsp.has_value()) << "no presence response";
    if (airtest::HaveTshark()) {
        EXPECT_EQ(Fields({rsp->frame}, "-e wifi_p2p.action.subtype -e wifi_p2p.action.dialog_token -e wifi_p2p.status "
                                       "-e wifi_p2p.noa.index",
                         "presence.pcap"),
                  "2,5,0,5\n");
    }

    // A device looking for the (now operating) client through the group
    // owner: the client is asked to show itself (GO discoverability
    // request), and once it acknowledged, the requester gets status 0.
    {
        MachineGate gate(A());
        A()->P2p->Tables.Peer[P2pPeerTabSearch(A(), clientAddress.b.data())].State = P2PSTATE_CLIENT_OPERATING;
    }
    P2pServePeerConfig seekerConfig;
    seekerConfig.address = MacAddress{{0x02, 0x5e, 0x00, 0x00, 0x00, 0x51}};
    P2pServePeer seeker(station->Air().Medium(), seekerConfig);
    ASSERT_TRUE(seeker.Send(seeker.DeviceDiscoverabilityRequest(device, 61, device, clientAddress)));
    auto ask = asClient.WaitFor([&](const Bytes& f) { return IsActionFrom(f, device, 3, false); }, kAnswerWait);
    EXPECT_TRUE(ask.has_value()) << "no GO discoverability request to the client";
    auto found = seeker.WaitFor([&](const Bytes& f) { return IsActionFrom(f, device, pa::kDeviceDiscResponse); },
                                kAnswerWait);
    ASSERT_TRUE(found.has_value()) << "no device discoverability response";
    if (airtest::HaveTshark()) {
        EXPECT_EQ(Fields({found->frame}, "-e wifi_p2p.public_action.dialog_token -e wifi_p2p.status", "disc.pcap"),
                  "61,0\n");
    }
}

// The driver as the requester: its own GO negotiation request goes to the
// peer; a response from another device (even one that would end the
// formation) is not taken; the peer's response gets the confirmation with
// its token, and the peer's higher intent makes the device the client.
TEST_F(P2pServeTest, ItsOwnRequestIsConfirmedOnlyToThePeerItAsked) {
    P2pServePeer& p = Peer();
    {
        MachineGate gate(A());
        Device()->P2p.P2pState = P2P_CONNECT_IDLE;
        Device()->P2p.RequestedPasswordId = 4;
        Device()->P2p.GoIntent = 3;
        UCHAR i = P2pPeerTabInsert(A(), kPeerAddress.b.data(), P2PSTATE_CONNECT_COMMAND, nullptr, 0);
        ASSERT_LT(i, P2P_PEER_TABLE_SIZE);
        ASSERT_TRUE(P2pSendGoNegotiationRequest(A(), Device(), kPeerAddress.b.data(), i));
    }
    auto req = p.WaitFor([&](const Bytes& f) { return IsActionFrom(f, device, pa::kGoNegRequest); }, kAnswerWait);
    ASSERT_TRUE(req.has_value()) << "no GO negotiation request";
    P2pServePeerConfig other;
    other.address = MacAddress{{0x02, 0x5e, 0x00, 0x00, 0x00, 0x02}};
    P2pServePeer intruder(station->Air().Medium(), other);
    ASSERT_TRUE(intruder.Send(intruder.GoNegotiationResponse(device, req->frame[31], 9, 15, false)));
    ossim::SleepFor100ns(5000000);
    {
        MachineGate gate(A());
        EXPECT_EQ(Device()->P2p.P2pState, (ULONG)P2P_ANY_IN_FORMATION_AS_CLIENT) << "the intruder ended nothing";
    }
    EXPECT_TRUE(intruder.Answers().empty());
    ASSERT_TRUE(p.Send(p.GoNegotiationResponse(device, 0x44, 0, 12, false)));
    auto confirm = p.WaitFor([&](const Bytes& f) { return IsActionFrom(f, device, pa::kGoNegConfirm); }, kAnswerWait);
    ASSERT_TRUE(confirm.has_value()) << "no confirmation";
    if (airtest::HaveTshark()) {
        EXPECT_EQ(Fields({req->frame, confirm->frame},
                         "-e wifi_p2p.public_action.subtype -e wifi_p2p.go_intent -e wifi_p2p.status", "own.pcap"),
                  "0,3,\n2,,0\n");
        EXPECT_EQ(confirm->frame[31], 0x44) << "the response's token";
    }
    MachineGate gate(A());
    EXPECT_EQ(Device()->P2p.P2pState, (ULONG)P2P_ANY_IN_FORMATION_AS_CLIENT);
    UCHAR i = P2pPeerTabSearch(A(), kPeerAddress.b.data());
    ASSERT_LT(i, P2P_PEER_TABLE_SIZE);
    EXPECT_EQ(A()->P2p->Tables.Peer[i].Role, (UCHAR)P2P_PEER_ROLE_GO);
}

// On an NDIS 6.30 host the driver answers what reaches the group owner the
// host started (its P2P state stays 0, nothing of the driver-run formation
// runs on it): a GO negotiation request gets status 11 while there is no
// Wi-Fi Direct device port, status 1 (no password chosen) with one.
class P2pHostGoServeTest : public StationTest {
protected:
    void SetUp() override {
        ossim::SetNdisVersion(0x0006001E);
        OpenStation(sim::DefaultWorld());
        sim::ApRequest r;
        const char* ssid = "DIRECT-kq-host";
        r.ssid.assign(ssid, ssid + strlen(ssid));
        r.channel = 6;
        auto started = station->StartAp(r);
        ASSERT_TRUE(started.started);
        std::copy(started.port.mac.begin(), started.port.mac.end(), go.b.begin());
    }
    void TearDown() override {
        if (station && station->ApPort()) (void)station->StopAp();
        StationTest::TearDown();
    }
    MacAddress go;
};

TEST_F(P2pHostGoServeTest, AGoNegotiationRequestToTheHostsGroupOwner) {
    P2pServePeerConfig c;
    c.address = kPeerAddress;
    c.position = {3, 0, 0};
    P2pServePeer p(station->Air().Medium(), c);
    ASSERT_TRUE(p.Send(p.GoNegotiationRequest(go, 1, 7, true, 4)));
    auto first = p.WaitFor([&](const Bytes& f) { return IsActionFrom(f, go, pa::kGoNegResponse) && f[31] == 1; },
                           kAnswerWait);
    ASSERT_TRUE(first.has_value()) << "no answer from the group owner";
    sim::DevicePortOutcome d = sim::CreateDevicePort(*station, 2);
    ASSERT_TRUE(d.ok);
    ASSERT_EQ(sim::SetListenState(station->Host(), d.port.portNumber, sim::kP2pListenHigh), NDIS_STATUS_SUCCESS);
    ossim::SleepFor100ns(2000000);
    ASSERT_TRUE(p.Send(p.GoNegotiationRequest(go, 2, 7, true, 4)));
    auto second = p.WaitFor([&](const Bytes& f) { return IsActionFrom(f, go, pa::kGoNegResponse) && f[31] == 2; },
                            kAnswerWait);
    ASSERT_TRUE(second.has_value()) << "no second answer";
    if (!airtest::HaveTshark()) GTEST_SKIP() << "tshark is not installed";
    std::string path = testing::TempDir() + "kq_p2p_host_go_" + std::to_string(getpid()) + ".pcap";
    airtest::WriteFramesPcap(path, {first->frame, second->frame});
    EXPECT_EQ(airtest::TsharkFields("-r '" + path + "' -T fields -E separator=, -e wifi_p2p.public_action.dialog_token "
                                    "-e wifi_p2p.status"),
              "1,11\n2,1\n");
    EXPECT_TRUE(airtest::TsharkProblems(path).empty());
    unlink(path.c_str());
    MachineGate gate(A());
    for (USHORT n = 0; n < KQ_MAX_PORTS; n++) {
        PPORT_BLOCK port = A()->Ports[n];
        if (port != nullptr && port->PortType == PORT_TYPE_P2P_GO) {
            EXPECT_EQ(port->P2p.P2pState, 0u);
        }
    }
}

}  // namespace
}  // namespace kqtest
