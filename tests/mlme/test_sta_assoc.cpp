// The association machine end to end: the request on the air (literal
// bytes and tshark), the access point's status codes, retries and timeouts
// on the virtual clock, a reset in the middle of a wait, disassociation and
// deauthentication by the access point.
#include "mlme/sta_conn_fixture.h"

#include "air/tshark.h"
#include "Common/mlme/MlmeAuthRsp.h"
#include "platform/ndiscommon/NdisCommonInit.h"
#include "platform/wdi/Wdi.h"
#include "support/wdi_reference.h"

namespace kqtest {
namespace {

// The association response body: capability, status, AID, then elements.
Bytes AssocRsp(uint16_t status, Bytes elements = {0x01, 0x04, 0x82, 0x84, 0x8B, 0x96}) {
    return Cat({Le16(0x0411), Le16(status), Le16(0xC001), elements});
}

class AssocTest : public StaConnTest {};

TEST_F(AssocTest, RequestCarriesTheJoinElements) {
    Open(6);
    ossim::ClearTrace();
    AssocRequest();
    Run(20);
    auto frames = Sent(MGMT_SUBTYPE_ASSOC_REQ);
    ASSERT_EQ(frames.size(), 1u);
    const Bytes& f = frames[0];
    EXPECT_EQ(f[0], 0x00);
    EXPECT_EQ(std::memcmp(&f[4], kApBssid, 6), 0);
    EXPECT_EQ(std::memcmp(&f[16], kApBssid, 6), 0);
    EXPECT_EQ(Bytes(f.begin() + 24, f.begin() + 28), (Bytes{0x11, 0x04, 0x0A, 0x00}));   // capability, listen interval
    // SSID, supported rates, extended rates in that order right behind.
    EXPECT_EQ(Bytes(f.begin() + 28, f.begin() + 28 + 9), (Bytes{0x00, 0x07, 'k', 'q', '-', 't', 'e', 's', 't'}));
    EXPECT_EQ(Bytes(f.begin() + 37, f.begin() + 47), (Bytes{0x01, 0x08, 0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24}));
    EXPECT_EQ(Bytes(f.begin() + 47, f.begin() + 53), (Bytes{0x32, 0x04, 0x30, 0x48, 0x60, 0x6C}));
    // HT capabilities: the station's own (20/40, SM power save off, short GI
    // at 20 and 40 MHz, A-MPDU exponent 3, MCS 0-15), not the access point's
    // 0x116E with receive STBC, DSSS/CCK at 40 MHz and its A-MPDU byte 0x17.
    EXPECT_EQ(Find(f, {0x2D, 0x1A, 0x6E, 0x00, 0x03, 0xFF, 0xFF, 0x00}), 53);
    // Extended capabilities with BSS transition (bit 19).
    EXPECT_GE(Find(f, {0x7F, 0x08, 0x00, 0x00, 0x08, 0x00}), 0);
    // WMM information element, QoS info 0.
    EXPECT_GE(Find(f, {0xDD, 0x07, 0x00, 0x50, 0xF2, 0x02, 0x00, 0x01, 0x00}), 0);
    // RSN: CCMP group and pairwise, PSK, capabilities 0.
    EXPECT_GE(Find(f, {0x30, 0x14, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04, 0x01, 0x00,
                       0x00, 0x0F, 0xAC, 0x02, 0x00, 0x00}),
              0);
    // A station port always ends with RM enabled capabilities.
    ASSERT_GE(f.size(), 7u);
    EXPECT_EQ(Bytes(f.end() - 7, f.end()), (Bytes{0x46, 0x05, 0x42, 0x00, 0x00, 0x00, 0x00}));
    // The request is kept for the completion indication.
    PMLME_ASSOC_CONTEXT ac = &A()->Mlme.Assoc;
    EXPECT_EQ(A()->Wdi.Conn.AssocRequestLength, f.size());
    EXPECT_EQ(ac->AssocInfo.RequestIeOffset, 40u);
    EXPECT_EQ(ac->AssocInfo.RequestIeLength, 9u + 10u + 22u);   // SSID + rates + RSN
    EXPECT_EQ(P0()->Mlme.AssocMachine.CurrState, ASSOC_WAIT_RSP);

    if (!airtest::HaveTshark()) GTEST_SKIP() << "tshark is not installed";
    std::string error;
    ASSERT_TRUE(station->StopCapture(&error)) << error;
    auto problems = airtest::TsharkProblems(capture);
    EXPECT_TRUE(problems.empty()) << problems[0];
    std::string out = airtest::RunTshark("-r '" + capture +
                                         "' -Y 'wlan.fc.type_subtype == 0' -T fields -e wlan.ssid -e wlan.rsn.akms.type "
                                         "-e wlan.rsn.pcs.type -e wlan.ht.ampduparam.maxlength -e wlan.extcap.b19");
    // SSID (older tshark prints it in hex), AKM 2 (PSK), pairwise 4 (CCMP),
    // A-MPDU exponent 3, BSS transition.
    EXPECT_TRUE(out.find("kq-test\t2\t4\t0x03\t1") != std::string::npos ||
                out.find("6b712d74657374\t2\t4\t0x03\t1") != std::string::npos)
        << out;
}

TEST_F(AssocTest, VhtOnFiveGhzAndReassociation) {
    Open(36);
    PPORT_BLOCK p = P0();
    p->WirelessMode = 11;
    p->Mlme.VhtEnabled = 1;
    A()->Connect.Join.VhtFlag = 1;
    const UCHAR cur[6] = {0x02, 0x99, 0x88, 0x77, 0x66, 0x55};
    std::memcpy(p->CurrentBssid, cur, 6);
    p->Mlme.Sta.BssTransitionEnabled = 0;
    AssocRequest(MT2_MLME_REASSOC_REQ);
    Run(20);
    auto frames = Sent(MGMT_SUBTYPE_REASSOC_REQ);
    ASSERT_EQ(frames.size(), 1u);
    const Bytes& f = frames[0];
    EXPECT_EQ(f[0], 0x20);
    EXPECT_EQ(Bytes(f.begin() + 28, f.begin() + 34), Bytes(cur, cur + 6));   // current AP address
    EXPECT_GE(Find(f, {0xBF, 0x0C}), 0);                                     // VHT capabilities
    EXPECT_EQ(A()->Mlme.Assoc.VhtCapSent, 1);
    // Extended capabilities on 5 GHz with VHT: 20/40 coexistence bit cleared.
    long ext = Find(f, {0x7F, 0x08});
    ASSERT_GE(ext, 0);
    EXPECT_EQ(f[ext + 2] & 0x01, 0);
    EXPECT_EQ(p->Mlme.Sta.Reassoc, 1);
    // A reassociation is confirmed with 34.
    Receive(FromAp(MGMT_SUBTYPE_REASSOC_RSP, AssocRsp(0)));
    Run(10);
    EXPECT_TRUE(Confirmed(CNTL_MSG_ASSOC_CONFIRM, 0));
    if (!airtest::HaveTshark()) GTEST_SKIP() << "tshark is not installed";
    std::string error;
    ASSERT_TRUE(station->StopCapture(&error)) << error;
    EXPECT_TRUE(airtest::TsharkProblems(capture).empty());
    std::string out = airtest::RunTshark("-r '" + capture + "' -Y 'wlan.fc.type_subtype == 2' -T fields -e wlan.vht.capabilities");
    EXPECT_NE(out.find("0x"), std::string::npos) << out;
}

TEST_F(AssocTest, NoHtGroupOnChannel14WithTheRestriction) {
    Open(14);
    P0()->Cfg.Ch14BOnly = 1;
    AssocRequest();
    Run(20);
    auto frames = Sent(MGMT_SUBTYPE_ASSOC_REQ);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_LT(Find(frames[0], {0x2D, 0x1A}), 0);
    EXPECT_LT(Find(frames[0], {0xDD, 0x07, KQ_VENDOR_OUI0, KQ_VENDOR_OUI1, KQ_VENDOR_OUI2}), 0);
}

// The access point's status reaches the connection control unchanged.
struct StatusCase {
    const char* name;
    uint16_t status;
    Bytes extra;         // elements after the rates
    bool confirmed;      // false: the response re-arms the timer instead
};

class AssocStatus : public StaConnTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(AssocStatus, GivesTheConfirm) {
    const StatusCase& c = GetParam();
    Open(6);
    AssocRequest(MT2_MLME_ASSOC_REQ, 2000);
    Run(10);
    ossim::ClearTrace();
    Receive(FromAp(MGMT_SUBTYPE_ASSOC_RSP, AssocRsp(c.status, Cat({{0x01, 0x04, 0x82, 0x84, 0x8B, 0x96}, c.extra}))));
    Run(10);
    if (c.confirmed) {
        EXPECT_TRUE(Confirmed(CNTL_MSG_ASSOC_CONFIRM, c.status));
        EXPECT_EQ(P0()->Mlme.AssocMachine.CurrState, ASSOC_IDLE);
        EXPECT_EQ(A()->Wdi.Conn.AssocResponseLength, 24u + 6u + 6u + c.extra.size());
    } else {
        EXPECT_EQ(ConfirmCount(), 0);
        EXPECT_EQ(P0()->Mlme.AssocMachine.CurrState, ASSOC_WAIT_RSP);
        (void)Sent();
        Run(480);
        EXPECT_TRUE(Sent(MGMT_SUBTYPE_ASSOC_REQ).empty()) << "the 500 ms wait is not over";
        Run(40);
        EXPECT_EQ(Sent(MGMT_SUBTYPE_ASSOC_REQ).size(), 1u) << "the timer re-sent the request";
    }
    if (c.status == 0) {
        EXPECT_EQ(std::memcmp(P0()->Mlme.Sta.Bssid, kApBssid, 6), 0);
        EXPECT_EQ(A()->Mlme.Assoc.AssocPhase, 3u);
        EXPECT_EQ(A()->Connect.Join.Aid, 1u);
        EXPECT_NE(P0()->PortFlags & 0x80u, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Codes, AssocStatus,
    ::testing::Values(StatusCase{"Success", 0, {}, true}, StatusCase{"Refused", 1, {}, true},
                      StatusCase{"RefusedUnspecified", 12, {}, true}, StatusCase{"ApFull", 17, {}, true},
                      StatusCase{"RatesNotSupported", 18, {}, true},
                      // Rejected temporarily, come back in 500 ms (Timeout Interval type 3).
                      StatusCase{"TryAgainIn500ms", 30, {0x38, 0x05, 0x03, 0xF4, 0x01, 0x00, 0x00}, false},
                      StatusCase{"TryAgainWithoutInterval", 30, {}, true}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

TEST_F(AssocTest, HtWithoutWmmParametersGetsTheDefaultEdca) {
    Open(6);
    AssocRequest(MT2_MLME_ASSOC_REQ, 2000);
    Run(10);
    Bytes ht(28, 0);
    ht[0] = 45;
    ht[1] = 26;
    Receive(FromAp(MGMT_SUBTYPE_ASSOC_RSP, AssocRsp(0, Cat({{0x01, 0x04, 0x82, 0x84, 0x8B, 0x96}, ht}))));
    Run(10);
    const auto& e = A()->Connect.Join.Edca;
    EXPECT_EQ(e.Valid, 1);
    EXPECT_EQ(Bytes(e.Aifsn, e.Aifsn + 4), (Bytes{3, 7, 2, 2}));
    EXPECT_EQ(Bytes(e.CwMin, e.CwMin + 4), (Bytes{4, 4, 3, 2}));
    EXPECT_EQ(Bytes(e.CwMax, e.CwMax + 4), (Bytes{10, 10, 4, 3}));
    EXPECT_EQ(e.Txop[2], 94);
    EXPECT_EQ(A()->Wdi.Conn.CurrentPhyType, 7u);
}

TEST_F(AssocTest, ResponseFromAnotherAddressIsDropped) {
    Open(6);
    AssocRequest(MT2_MLME_ASSOC_REQ, 2000);
    Run(10);
    ossim::ClearTrace();
    const UCHAR other[6] = {0x02, 0x01, 0x02, 0x03, 0x04, 0x05};
    Receive(FromAp(MGMT_SUBTYPE_ASSOC_RSP, AssocRsp(0), other));
    Run(10);
    EXPECT_EQ(ConfirmCount(), 0);
    EXPECT_EQ(P0()->Mlme.AssocMachine.CurrState, ASSOC_WAIT_RSP);
}

// Three requests in all (the first and two re-sends 1 s apart), then 16.
TEST_F(AssocTest, ThirdTimeoutConfirmsSixteen) {
    Open(6);
    ossim::ClearTrace();
    AssocRequest(MT2_MLME_ASSOC_REQ, 300);
    Run(10);
    EXPECT_EQ(Sent(MGMT_SUBTYPE_ASSOC_REQ).size(), 1u);
    Run(300);
    EXPECT_EQ(Sent(MGMT_SUBTYPE_ASSOC_REQ).size(), 1u);
    EXPECT_EQ(A()->Mlme.Assoc.AssocPhase, 2u);
    Run(1000);
    EXPECT_EQ(Sent(MGMT_SUBTYPE_ASSOC_REQ).size(), 1u);
    EXPECT_EQ(ConfirmCount(), 0);
    Run(1000);
    EXPECT_TRUE(Sent(MGMT_SUBTYPE_ASSOC_REQ).empty());
    EXPECT_TRUE(Confirmed(CNTL_MSG_ASSOC_CONFIRM, MLME_STATUS_TIMEOUT));
    EXPECT_EQ(ConfirmCount(), 1);
    EXPECT_EQ(P0()->Mlme.AssocMachine.CurrState, ASSOC_IDLE);
}

// Fault mended: a timer or a retry that outlives a port reset does nothing.
TEST_F(AssocTest, TimerAfterThePortResetDoesNothing) {
    Open(6);
    AssocRequest(MT2_MLME_ASSOC_REQ, 300);
    Run(10);
    (void)Sent();
    // A stale timeout already queued before the reset.
    LONG stale = ReadNoFence(&P0()->Mlme.Sta.AssocAttempt);
    NdisCommonInfoResetHandler(P0());
    Enqueue(ASSOC_STATE_MACHINE, MT2_ASSOC_TIMEOUT, &stale, sizeof stale);
    ossim::ClearTrace();
    Run(2500);
    EXPECT_TRUE(Sent(MGMT_SUBTYPE_ASSOC_REQ).empty());
    EXPECT_EQ(ConfirmCount(), 0);
    EXPECT_EQ(P0()->Mlme.AssocMachine.CurrState, ASSOC_IDLE);
    EXPECT_EQ(A()->Mlme.Assoc.RetryCount, 0);
}

// A timeout queued for an attempt that a response already ended is dropped.
TEST_F(AssocTest, LateTimeoutAfterTheResponseChangesNothing) {
    Open(6);
    AssocRequest(MT2_MLME_ASSOC_REQ, 2000);
    Run(10);
    LONG attempt = ReadNoFence(&P0()->Mlme.Sta.AssocAttempt);
    Receive(FromAp(MGMT_SUBTYPE_ASSOC_RSP, AssocRsp(0)));
    Run(10);
    AssocRequest(MT2_MLME_ASSOC_REQ, 2000);   // a new attempt waits
    Run(10);
    ossim::ClearTrace();
    Enqueue(ASSOC_STATE_MACHINE, MT2_ASSOC_TIMEOUT, &attempt, sizeof attempt);
    Run(10);
    EXPECT_EQ(ConfirmCount(), 0);
    EXPECT_EQ(P0()->Mlme.AssocMachine.CurrState, ASSOC_WAIT_RSP);
}

TEST_F(AssocTest, BusyMachineRefusesWithEightyThree) {
    Open(6);
    AssocRequest(MT2_MLME_ASSOC_REQ, 2000);
    Run(10);
    ossim::ClearTrace();
    AssocRequest(MT2_MLME_REASSOC_REQ, 2000);
    Run(10);
    EXPECT_TRUE(Confirmed(CNTL_MSG_REASSOC_CONFIRM, MLME_STATUS_REFUSED));
    EXPECT_EQ(P0()->Mlme.AssocMachine.CurrState, ASSOC_IDLE);
}

TEST_F(AssocTest, PmfRequiredByTheApAgainstOwnMfpcIsRefused) {
    Open(6);
    P0()->Mlme.PeerRsnCapability = 0x40;   // MFPR without MFPC
    P0()->Mlme.OwnRsnCapability = 0x80;
    ossim::ClearTrace();
    AssocRequest();
    Run(20);
    EXPECT_TRUE(Confirmed(CNTL_MSG_DISASSOC_CONFIRM, MLME_STATUS_MFP_POLICY));
    auto deauth = Sent(MGMT_SUBTYPE_DEAUTH);
    ASSERT_EQ(deauth.size(), 1u);
    EXPECT_EQ(Bytes(deauth[0].begin() + 24, deauth[0].end()), (Bytes{31, 0}));
    EXPECT_TRUE(Sent(MGMT_SUBTYPE_ASSOC_REQ).empty());
}

TEST_F(AssocTest, DisassociationRequestSendsDeauthenticationAndConfirms) {
    Open(6);
    ossim::ClearTrace();
    MLME_DISASSOC_REQUEST d{};
    std::memcpy(d.Addr, kApBssid, 6);
    d.Reason = 3;
    Enqueue(ASSOC_STATE_MACHINE, MT2_MLME_DISASSOC_REQ, &d, sizeof d);
    Run(20);
    auto frames = Sent(MGMT_SUBTYPE_DEAUTH);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].size(), 26u);
    EXPECT_EQ(frames[0][0], 0xC0);
    EXPECT_EQ(Bytes(frames[0].begin() + 24, frames[0].end()), (Bytes{3, 0}));
    EXPECT_TRUE(Confirmed(CNTL_MSG_DISASSOC_CONFIRM, 0));
    EXPECT_EQ(P0()->Mlme.AssocMachine.CurrState, ASSOC_IDLE);
}

// ---- the access point leaves us -------------------------------------------------------------------------
class PeerLeaveTest : public StaConnTest {
protected:
    void Connect() {
        Open(6);
        P0()->PortFlags |= PORT_FLAG_STA_CONNECTED;
        std::memcpy(P0()->Mlme.Sta.Bssid, kApBssid, 6);
        A()->Mlme.Assoc.AssocPhase = 3;
        history_ = P0()->Wdi.Conn.HistoryIndex;
        station->Host().ClearIndications();
        ossim::ClearTrace();
    }
    std::vector<std::string> Calls() { return StandInNames(); }
    bool Called(const std::string& n) {
        auto c = Calls();
        return std::find(c.begin(), c.end(), n) != c.end();
    }
    // The host's disassociation indications since Connect: (peer, reason),
    // read with the reference tables.
    std::vector<std::pair<Bytes, uint64_t>> Disassociations() {
        const std::string kStatus = "NDIS_STATUS_WDI_INDICATION_DISASSOCIATION";
        std::vector<std::pair<Bytes, uint64_t>> out;
        for (const sim::IndicationRecord& r : station->Host().Indications()) {
            if ((uint32_t)r.statusCode != wdiref::Value(kStatus)) continue;
            std::vector<std::string> errors;
            auto tlvs = wdiref::Decode(r.tlvs, wdiref::MessageTlvs(kStatus), &errors);
            EXPECT_TRUE(errors.empty()) << (errors.empty() ? "" : errors[0]);
            const wdiref::Node* d = wdiref::Find(tlvs, "WDI_TLV_DISASSOCIATION_INDICATION_PARAMETERS");
            if (d != nullptr) out.push_back({d->Bytes("PeerMacAddress"), d->U("DisassociationReason")});
        }
        return out;
    }
    // The port's milestones since Connect.
    std::vector<WDI_INDICATION_HISTORY_ENTRY> History() {
        std::vector<WDI_INDICATION_HISTORY_ENTRY> out;
        const WDI_PORT_CONNECTION& c = P0()->Wdi.Conn;
        for (UCHAR i = history_; i != c.HistoryIndex; i = (UCHAR)((i + 1) % WDI_INDICATION_HISTORY)) {
            out.push_back(c.History[i]);
        }
        return out;
    }
    // The link went down with one disassociation from our access point:
    // `reason` for the host, `code` (the frame's reason) in the port's history.
    void ExpectOneDisassociation(uint64_t reason, ULONG code) {
        auto d = Disassociations();
        ASSERT_EQ(d.size(), 1u);
        EXPECT_EQ(d[0].first, Bytes(kApBssid, kApBssid + 6));
        EXPECT_EQ(d[0].second, reason);
        auto h = History();
        ASSERT_EQ(h.size(), 1u);
        EXPECT_EQ(h[0].IndicationState, WDI_MILESTONE_DISASSOCIATION);
        EXPECT_EQ(h[0].Code, code);
        EXPECT_EQ(h[0].Passed, 1);
    }
    UCHAR history_ = 0;
};

// WDI_ASSOC_STATUS values of the disassociation indication.
constexpr uint64_t kPeerDeauthenticated = 13, kPeerDisassociated = 14;

TEST_F(PeerLeaveTest, DeauthenticationFromOurApTakesTheLinkDown) {
    Connect();
    Receive(FromAp(MGMT_SUBTYPE_DEAUTH, Le16(7)));
    Run(10);
    EXPECT_EQ(P0()->PortFlags & PORT_FLAG_STA_CONNECTED, 0u);   // the link went down
    ExpectOneDisassociation(kPeerDeauthenticated, 7);
    EXPECT_EQ(A()->Mlme.Assoc.AssocPhase, 1u);
}

TEST_F(PeerLeaveTest, DisassociationFromOurApIndicatesTheOtherSource) {
    Connect();
    Receive(FromAp(MGMT_SUBTYPE_DISASSOC, Le16(8)));
    Run(10);
    EXPECT_EQ(P0()->PortFlags & PORT_FLAG_STA_CONNECTED, 0u);   // the link went down
    ExpectOneDisassociation(kPeerDisassociated, 8);
    EXPECT_EQ(A()->Mlme.Assoc.AssocParamsWanted, 1);
}

// Frames that must leave the link up, each with what still changes.
struct LeaveCase {
    const char* name;
    uint8_t subtype;
    Bytes body;
    bool otherSender;
    bool broadcast;
    bool phaseBecomesOne;
};

class PeerLeaveIgnored : public PeerLeaveTest, public ::testing::WithParamInterface<LeaveCase> {};

TEST_P(PeerLeaveIgnored, LeavesTheLinkUp) {
    const LeaveCase& c = GetParam();
    Connect();
    const UCHAR other[6] = {0x02, 0x66, 0x66, 0x66, 0x66, 0x66};
    Bytes f = FromAp(c.subtype, c.body, c.otherSender ? other : kApBssid);
    if (c.broadcast) std::memset(&f[4], 0xFF, 6);
    Receive(f);
    Run(10);
    EXPECT_NE(P0()->PortFlags & PORT_FLAG_STA_CONNECTED, 0u);   // the link stays up
    EXPECT_TRUE(Disassociations().empty());
    EXPECT_TRUE(History().empty()) << "no milestone on the port";
    EXPECT_EQ(A()->Mlme.Assoc.AssocPhase, c.phaseBecomesOne ? 1u : 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, PeerLeaveIgnored,
    ::testing::Values(LeaveCase{"DeauthFromAnotherSender", MGMT_SUBTYPE_DEAUTH, Le16(3), true, false, true},
                      LeaveCase{"Deauth25Bytes", MGMT_SUBTYPE_DEAUTH, {0x03}, false, false, false},
                      LeaveCase{"BroadcastDeauthWithoutPmf", MGMT_SUBTYPE_DEAUTH, Le16(3), false, true, false},
                      LeaveCase{"DisassocFromAnotherSender", MGMT_SUBTYPE_DISASSOC, Le16(3), true, false, false},
                      LeaveCase{"Disassoc25Bytes", MGMT_SUBTYPE_DISASSOC, {0x03}, false, false, false},
                      LeaveCase{"BroadcastDisassocWithoutPmf", MGMT_SUBTYPE_DISASSOC, Le16(3), false, true, false}),
    [](const ::testing::TestParamInfo<LeaveCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kqtest
