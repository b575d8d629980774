// The authentication machine end to end: open system and shared key
// sequences on the air (literal bytes; the WEP-encrypted third frame
// decrypted by tshark with the key), FT, refusals and timeouts.
#include "mlme/sta_conn_fixture.h"

#include "air/tshark.h"
#include "support/wdi_reference.h"
#include <functional>
#include <tuple>
#include "Common/mlme/MlmeCntl.h"
#include "platform/wdi/Wdi.h"
#include "platform/wdi/WdiStaTask.h"
#include "sim/air/ApConfig.h"
#include "platform/ndiscommon/NdisCommonInit.h"

namespace kqtest {
namespace {

Bytes AuthBody(uint16_t alg, uint16_t seq, uint16_t status, Bytes rest = {}) {
    return Cat({Le16(alg), Le16(seq), Le16(status), rest});
}
Bytes Challenge() {
    Bytes c = {16, 128};
    for (int i = 0; i < 128; i++) c.push_back((uint8_t)(0xA0 ^ i));
    return c;
}

class AuthTest : public StaConnTest {};

TEST_F(AuthTest, OpenSystemSequence) {
    Open(6);
    ossim::ClearTrace();
    AuthRequest(AUTH_ALG_OPEN);
    Run(10);
    auto frames = Sent(MGMT_SUBTYPE_AUTH);
    ASSERT_EQ(frames.size(), 1u);
    const Bytes& f = frames[0];
    ASSERT_EQ(f.size(), 30u);
    EXPECT_EQ(f[0], 0xB0);
    EXPECT_EQ(f[1], 0x00);
    EXPECT_EQ(std::memcmp(&f[4], kApBssid, 6), 0);
    EXPECT_EQ(std::memcmp(&f[16], kApBssid, 6), 0);
    EXPECT_EQ(Bytes(f.begin() + 24, f.end()), (Bytes{0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(P0()->Mlme.AuthMachine.CurrState, AUTH_WAIT_SEQ2);
    Receive(FromAp(MGMT_SUBTYPE_AUTH, AuthBody(0, 2, 0)));
    Run(10);
    EXPECT_TRUE(Confirmed(CNTL_MSG_AUTH_CONFIRM, 0));
    EXPECT_EQ(P0()->Mlme.AuthMachine.CurrState, AUTH_REQ_IDLE);
    // Nothing more happens after the timeout would have been due.
    ossim::ClearTrace();
    Run(1000);
    EXPECT_EQ(ConfirmCount(), 0);
    EXPECT_TRUE(Sent(MGMT_SUBTYPE_DEAUTH).empty());
}

TEST_F(AuthTest, ApStatusPassesThrough) {
    Open(6);
    AuthRequest(AUTH_ALG_SHARED);
    Run(10);
    ossim::ClearTrace();
    Receive(FromAp(MGMT_SUBTYPE_AUTH, AuthBody(1, 2, 13)));   // algorithm not supported
    Run(10);
    EXPECT_TRUE(Confirmed(CNTL_MSG_AUTH_CONFIRM, 13));
}

TEST_F(AuthTest, SharedKeyThirdFrameIsWepEncrypted) {
    Open(6);
    P0()->Keys.DefaultKeyIndex.Store(1);
    P0()->Keys.Slot[1].CipherCode = KEY_CIPHER_WEP40;   // as the add-key handler stores a 5-byte key
    P0()->Keys.Slot[1].KeyLength = 5;
    const UCHAR key[5] = {0x01, 0x02, 0x03, 0x04, 0x05};
    std::memcpy(P0()->Keys.Slot[1].Key, key, 5);
    AuthRequest(AUTH_ALG_SHARED, 1000);
    Run(10);
    auto first = Sent(MGMT_SUBTYPE_AUTH);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(Bytes(first[0].begin() + 24, first[0].end()), (Bytes{1, 0, 1, 0, 0, 0}));
    Receive(FromAp(MGMT_SUBTYPE_AUTH, AuthBody(1, 2, 0, Challenge())));
    Run(10);
    auto third = Sent(MGMT_SUBTYPE_AUTH);
    ASSERT_EQ(third.size(), 1u);
    const Bytes& f = third[0];
    ASSERT_EQ(f.size(), 24u + 144u);
    EXPECT_EQ(f[0], 0xB0);
    EXPECT_EQ(f[1], 0x40);                 // protected
    EXPECT_EQ(f[24 + 3], 1 << 6);          // key index 1 in bits 6-7
    // Nothing of the plaintext shows: the challenge is not in the clear.
    const Bytes challenge = Challenge();
    Bytes plainChallenge(challenge.begin() + 2, challenge.begin() + 18);
    EXPECT_LT(Find(f, plainChallenge), 0);
    EXPECT_EQ(P0()->Mlme.AuthMachine.CurrState, AUTH_WAIT_SEQ4);
    // The fourth frame ends the exchange with the access point's status.
    ossim::ClearTrace();
    Receive(FromAp(MGMT_SUBTYPE_AUTH, AuthBody(1, 4, 0)));
    Run(10);
    EXPECT_EQ(ConfirmCount(), 1);
    EXPECT_TRUE(Confirmed(CNTL_MSG_AUTH_CONFIRM, 0));
    EXPECT_EQ(P0()->Mlme.AuthMachine.CurrState, AUTH_REQ_IDLE);

    if (!airtest::HaveTshark()) GTEST_SKIP() << "tshark is not installed";
    std::string error;
    ASSERT_TRUE(station->StopCapture(&error)) << error;
    // tshark, holding the WEP key, decrypts algorithm 1, sequence 3, status 0
    // and the 128-byte challenge, and finds the ICV good.
    std::string out = airtest::RunTshark(
        "-r '" + capture +
        "' -o wlan.enable_decryption:TRUE -o 'uat:80211_keys:\"wep\",\"0102030405\"' "
        "-Y 'wlan.fc.type_subtype == 11 && wlan.fc.protected == 1' -T fields -e wlan.fixed.auth.alg "
        "-e wlan.fixed.auth_seq -e wlan.fixed.status_code -e wlan.tag.length -e wlan.wep.icv");
    EXPECT_NE(out.find("1\t0x0003\t0x0000\t128\t"), std::string::npos) << out;
    EXPECT_EQ(out.find("ICV is incorrect"), std::string::npos) << out;
    // Negative control: with a wrong key nothing of the body decodes.
    std::string wrong = airtest::RunTshark(
        "-r '" + capture +
        "' -o wlan.enable_decryption:TRUE -o 'uat:80211_keys:\"wep\",\"0102030406\"' "
        "-Y 'wlan.fc.type_subtype == 11 && wlan.fc.protected == 1' -T fields -e wlan.fixed.auth.alg "
        "-e wlan.fixed.auth_seq -e wlan.fixed.status_code -e wlan.tag.length -e wlan.wep.icv");
    EXPECT_EQ(wrong.find("1\t0x0003\t0x0000\t128\t"), std::string::npos) << wrong;
}

TEST_F(AuthTest, TimeoutSendsDeauthenticationThenConfirmsSixteen) {
    Open(6);
    ossim::ClearTrace();
    AuthRequest(AUTH_ALG_OPEN, 300);
    Run(10);
    (void)Sent();
    Run(295);
    auto deauth = Sent(MGMT_SUBTYPE_DEAUTH);
    ASSERT_EQ(deauth.size(), 1u);
    EXPECT_EQ(Bytes(deauth[0].begin() + 24, deauth[0].end()), (Bytes{6, 0}));
    EXPECT_EQ(ConfirmCount(), 0) << "the timeout follows 100 ms after the frame";
    Run(100);
    EXPECT_TRUE(Confirmed(CNTL_MSG_AUTH_CONFIRM, MLME_STATUS_TIMEOUT));
    EXPECT_EQ(P0()->Mlme.AuthMachine.CurrState, AUTH_REQ_IDLE);
}

// Fault mended: the authentication timer that fires after a port reset does nothing.
TEST_F(AuthTest, TimerAfterThePortResetDoesNothing) {
    Open(6);
    AuthRequest(AUTH_ALG_OPEN, 300);
    Run(10);
    (void)Sent();
    LONG stale = ReadNoFence(&P0()->Mlme.Sta.AuthAttempt);
    NdisCommonInfoResetHandler(P0());
    Enqueue(AUTH_STATE_MACHINE, MT2_AUTH_TIMEOUT, &stale, sizeof stale);
    ossim::ClearTrace();
    Run(1000);
    EXPECT_TRUE(Sent(MGMT_SUBTYPE_DEAUTH).empty());
    EXPECT_EQ(ConfirmCount(), 0);
    EXPECT_EQ(P0()->Mlme.AuthMachine.CurrState, AUTH_REQ_IDLE);
}

struct BadRequest {
    const char* name;
    uint16_t alg;
    bool group;
    uint16_t status;
};
class AuthRefused : public StaConnTest, public ::testing::WithParamInterface<BadRequest> {};

TEST_P(AuthRefused, WithItsStatusAndNoFrame) {
    const BadRequest& c = GetParam();
    Open(6);
    ossim::ClearTrace();
    UCHAR addr[6];
    std::memcpy(addr, kApBssid, 6);
    if (c.group) addr[0] |= 0x01;
    AuthRequest(c.alg, 300, addr);
    Run(10);
    EXPECT_TRUE(Confirmed(CNTL_MSG_AUTH_CONFIRM, c.status));
    EXPECT_TRUE(Sent(MGMT_SUBTYPE_AUTH).empty());
    EXPECT_EQ(P0()->Mlme.AuthMachine.CurrState, AUTH_REQ_IDLE);
}

INSTANTIATE_TEST_SUITE_P(Requests, AuthRefused,
                         ::testing::Values(BadRequest{"UnknownAlgorithm", 5, false, MLME_STATUS_INVALID_REQUEST},
                                           BadRequest{"GroupAddress", AUTH_ALG_OPEN, true, MLME_STATUS_INVALID_REQUEST},
                                           // FT enabled but no mobility domain element from the host.
                                           BadRequest{"FtWithoutElements", AUTH_ALG_FT, false,
                                                      MLME_STATUS_INVALID_REQUEST}),
                         [](const ::testing::TestParamInfo<BadRequest>& info) { return std::string(info.param.name); });

TEST_F(AuthTest, BusyMachineRefusesWithEightyThree) {
    Open(6);
    AuthRequest(AUTH_ALG_OPEN, 2000);
    Run(10);
    ossim::ClearTrace();
    AuthRequest(AUTH_ALG_OPEN, 2000);
    Run(10);
    EXPECT_TRUE(Confirmed(CNTL_MSG_AUTH_CONFIRM, MLME_STATUS_REFUSED));
}

TEST_F(AuthTest, InteroperabilityOuiSetsTheFlag) {
    Open(6);
    const UCHAR ap[6] = {0x00, 0x03, 0x7F, 0x11, 0x22, 0x33};
    AuthRequest(AUTH_ALG_OPEN, 2000, ap);
    Run(10);
    EXPECT_EQ(P0()->Mlme.Sta.InteropAp, 1);
    AuthRequest(AUTH_ALG_OPEN, 2000);   // refused while busy; the flag stays
    Run(10);
    EXPECT_EQ(P0()->Mlme.Sta.InteropAp, 1);
}

TEST_F(AuthTest, FastTransitionCarriesTheFtElements) {
    Open(6);
    PPORT_BLOCK p = P0();
    PMLME_STA_PORT sta = &p->Mlme.Sta;
    p->Mlme.FtEnabled = 1;
    // A fast transition under way (as the roam task leaves it).
    p->Conn.FtFlag = 1;
    p->Conn.FtProgress[0] = 1;
    // The first association's RSN element: PSK-FT (AKM 4), PMKID count 0.
    const Bytes rsn = {0x30, 0x14, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F,
                       0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04, 0x00, 0x00, 0x00, 0x00};
    std::memcpy(sta->SavedRsn, rsn.data(), rsn.size());
    sta->SavedRsnLen = (UCHAR)rsn.size();
    static UCHAR md[5] = {0x36, 0x03, 0x12, 0x34, 0x01};
    static UCHAR ft[4] = {0x37, 0x02, 0xAB, 0xCD};
    ASSERT_EQ(WdiReplacePortElements(A(), p, WDI_PORT_IE_MDE, md, sizeof md, 0x31334B51u), STATUS_SUCCESS);
    ASSERT_EQ(WdiReplacePortElements(A(), p, WDI_PORT_IE_FTE, ft, sizeof ft, 0x31334B51u), STATUS_SUCCESS);
    for (int i = 0; i < 16; i++) p->Wdi.Conn.PmkR0Name[i] = (UCHAR)(0x50 + i);
    ossim::ClearTrace();
    AuthRequest(AUTH_ALG_FT, 1000);
    Run(10);
    auto frames = Sent(MGMT_SUBTYPE_AUTH);
    ASSERT_EQ(frames.size(), 1u);
    const Bytes& f = frames[0];
    EXPECT_EQ(Bytes(f.begin() + 24, f.begin() + 30), (Bytes{2, 0, 1, 0, 0, 0}));
    // RSN with length 38 and PMKID count 1, then the PMKR0Name, MD and FT elements.
    Bytes expect = rsn;
    expect[1] = 38;
    expect[22] = 1;
    for (int i = 0; i < 16; i++) expect.push_back((uint8_t)(0x50 + i));
    expect.insert(expect.end(), md, md + 5);
    expect.insert(expect.end(), ft, ft + 4);
    EXPECT_EQ(Bytes(f.begin() + 30, f.end()), expect);
    EXPECT_EQ(sta->FtAuthReqLen, f.size() - 24);
    // The access point's answer: no confirm yet, the host is asked for the
    // reassociation parameters with both FT authentication bodies.
    size_t before = station->Host().IndicationCount();
    const Bytes rsp = AuthBody(2, 2, 0, {0x36, 0x03, 0x12, 0x34, 0x01});
    Receive(FromAp(MGMT_SUBTYPE_AUTH, rsp));
    Run(10);
    EXPECT_EQ(ConfirmCount(), 0);
    EXPECT_EQ(p->Conn.FtProgress[1], 1);
    EXPECT_EQ(p->Wdi.Conn.AuthResponseSeen, 1);
    EXPECT_EQ(sta->FtAuthRspLen, 11u);
    auto ind = station->Host().WaitFor(NDIS_STATUS_WDI_INDICATION_FT_ASSOC_PARAMS_NEEDED, 10 * kMs, before);
    ASSERT_TRUE(ind.has_value());
    std::vector<std::string> errors;
    auto nodes =
        wdiref::Decode(ind->tlvs, wdiref::MessageTlvs("NDIS_STATUS_WDI_INDICATION_FT_ASSOC_PARAMS_NEEDED"), &errors);
    EXPECT_TRUE(errors.empty()) << errors.front();
    ASSERT_NE(wdiref::Find(nodes, "WDI_TLV_BSSID"), nullptr);
    EXPECT_EQ(wdiref::Find(nodes, "WDI_TLV_BSSID")->value, Bytes(kApBssid, kApBssid + 6));
    ASSERT_NE(wdiref::Find(nodes, "WDI_TLV_FT_AUTH_REQUEST"), nullptr);
    EXPECT_EQ(wdiref::Find(nodes, "WDI_TLV_FT_AUTH_REQUEST")->value, Bytes(f.begin() + 24, f.end()));
    ASSERT_NE(wdiref::Find(nodes, "WDI_TLV_FT_AUTH_RESPONSE"), nullptr);
    EXPECT_EQ(wdiref::Find(nodes, "WDI_TLV_FT_AUTH_RESPONSE")->value, rsp);
}

// A join that hears a mobility domain asks the host for the parameters of
// a first association to it, or of a fast-transition reassociation; not
// when the host's connect settled them, the BSS has no mobility domain,
// the candidate offers no fast transition, or the host already gave this
// mobility domain.
TEST_F(AuthTest, FirstFastTransitionRequestTable) {
    Open(6);
    PPORT_BLOCK p = P0();
    const Bytes md = {0x36, 0x03, 0x12, 0x34, 0x01};   // MDID 0x3412
    const Bytes otherMd = {0x36, 0x03, 0x99, 0x34, 0x01};
    struct Case {
        const char* name;
        std::function<void(PADAPTER_BLOCK, PPORT_BLOCK)> set;
        uint16_t kind;   // 0: nothing asked
    };
    auto element = [](const Bytes& e) {
        return [e](PADAPTER_BLOCK a, PPORT_BLOCK port) {
            ASSERT_EQ(WdiReplacePortElements(a, port, WDI_PORT_IE_MDE, e.data(), (ULONG)e.size(), 0x31334B51u),
                      STATUS_SUCCESS);
        };
    };
    const std::vector<Case> cases = {
        {"FirstAssociation", [](PADAPTER_BLOCK, PPORT_BLOCK) {}, 261},
        {"HostConnectParameters", [](PADAPTER_BLOCK, PPORT_BLOCK port) { port->ConnectFlags[0] = 1; }, 0},
        {"NoMobilityDomain", [](PADAPTER_BLOCK a, PPORT_BLOCK) { a->Connect.Join.FtPresent = 0; }, 0},
        {"NoFastTransitionOffered", [](PADAPTER_BLOCK, PPORT_BLOCK port) { port->Conn.RsnByte2 = 0; }, 0},
        {"Reassociation",
         [](PADAPTER_BLOCK, PPORT_BLOCK port) {
             port->Conn.FtFlag = 1;
             port->Conn.FtProgress[0] = 1;
         },
         262},
        {"SameMobilityDomainHeld", element(md), 0},
        {"OtherMobilityDomainHeld", element(otherMd), 261},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = station->Host().IndicationCount();
        ASSERT_TRUE(MlmeActionEnter(A()));
        A()->Connect.Join.FtPresent = 1;
        A()->Connect.Join.Mdid = 0x3412;
        p->ConnectFlags[0] = 0;
        p->Conn.RsnByte2 = 1;
        p->Conn.FtFlag = 0;
        p->Conn.FtProgress[0] = 0;
        (void)WdiReplacePortElements(A(), p, WDI_PORT_IE_MDE, nullptr, 0, 0);
        std::memcpy(p->CurrentBssid, kApBssid, 6);
        c.set(A(), p);
        MlmeCntlFT1stAssocParamRequest(A(), p);
        MlmeActionLeave(A());
        auto ind = station->Host().WaitFor(NDIS_STATUS_WDI_INDICATION_ASSOCIATION_PARAMETERS_REQUEST,
                                           c.kind != 0 ? 10 * kMs : 1 * kMs, before);
        if (c.kind == 0) {
            EXPECT_FALSE(ind.has_value());
            continue;
        }
        ASSERT_TRUE(ind.has_value());
        std::vector<std::string> errors;
        auto nodes = wdiref::Decode(
            ind->tlvs, wdiref::MessageTlvs("NDIS_STATUS_WDI_INDICATION_ASSOCIATION_PARAMETERS_REQUEST"), &errors);
        EXPECT_TRUE(errors.empty()) << errors.front();
        const wdiref::Node* type = wdiref::Find(nodes, "WDI_TLV_ASSOCIATION_PARAMETERS_REQUESTED_TYPE");
        ASSERT_NE(type, nullptr);
        EXPECT_EQ(type->value, Le16(c.kind));
        const wdiref::Node* entry = wdiref::Find(nodes, "WDI_TLV_BSS_ENTRY");
        ASSERT_NE(entry, nullptr);
        ASSERT_NE(entry->Find("WDI_TLV_BSSID"), nullptr);
        EXPECT_EQ(entry->Find("WDI_TLV_BSSID")->value, Bytes(kApBssid, kApBssid + 6));
    }
    ASSERT_TRUE(MlmeActionEnter(A()));
    (void)WdiReplacePortElements(A(), p, WDI_PORT_IE_MDE, nullptr, 0, 0);
    MlmeActionLeave(A());
}

TEST_F(AuthTest, DeauthenticationRequestConfirmsThirtySix) {
    Open(6);
    ossim::ClearTrace();
    MLME_DISASSOC_REQUEST d{};
    std::memcpy(d.Addr, kApBssid, 6);
    d.Reason = 3;
    MlmeAuthDeauthReqAction(A(), 0, &d);
    Run(10);
    auto frames = Sent(MGMT_SUBTYPE_DEAUTH);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(Bytes(frames[0].begin() + 24, frames[0].end()), (Bytes{3, 0}));
    EXPECT_TRUE(Confirmed(CNTL_MSG_DEAUTH_CONFIRM, 0));
}

// Against the simulated access point of the air: its challenge comes back
// to it encrypted as sequence 3, and it answers with sequence 4.
TEST_F(AuthTest, SharedKeyExchangeWithTheSimulatedAccessPoint) {
    sim::World w;
    sim::air::ApConfig ap;
    ap.name = "shared";
    ap.ssid = {'k', 'q', '-', 't', 'e', 's', 't'};
    std::memcpy(ap.bssid.b.data(), kApBssid, 6);
    ap.channel = sim::air::Channel::Ghz24(6);
    ap.authAlgorithms = {sim::air::auth::kOpen, sim::air::auth::kSharedKey};
    ap.wep = sim::air::WepConfig{{{0x01, 0x02, 0x03, 0x04, 0x05}}, 0};
    w.accessPoints.push_back(ap);
    Open(6, w);
    P0()->Defaults.AuthAlgorithm = BSS_AUTH_SHARED;
    P0()->Keys.DefaultKeyIndex.Store(0);
    P0()->Keys.Slot[0].KeyLength = 5;
    const UCHAR key[5] = {0x01, 0x02, 0x03, 0x04, 0x05};
    std::memcpy(P0()->Keys.Slot[0].Key, key, 5);
    AuthRequest(AUTH_ALG_SHARED, 1000);
    Run(50);
    // Every authentication frame on the air, both directions, in order:
    // (sender is us, sequence, status).  The access point's frames reach the
    // machine through the classifier (the receive path admits them only
    // after a join, which is not built).
    std::vector<std::tuple<bool, int, int>> seen;
    auto collect = [&]() {
        for (auto& rx : sniffer->Drain()) {
            const Bytes& f = rx.frame;
            if (f.size() < 24 || (f[0] >> 4) != MGMT_SUBTYPE_AUTH || (f[0] & 0x0C) != 0) continue;
            bool ours = std::memcmp(&f[10], P0()->OwnMacAddress, 6) == 0;
            if ((f[1] & 0x40) != 0) {
                seen.emplace_back(ours, 3, -1);   // encrypted: sequence 3
            } else if (f.size() >= 30) {
                seen.emplace_back(ours, f[26] | (f[27] << 8), f[28] | (f[29] << 8));
                if (!ours) Receive(f);
            }
        }
    };
    collect();
    Run(50);
    collect();
    Run(50);
    collect();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], std::make_tuple(true, 1, 0));
    EXPECT_EQ(seen[1], std::make_tuple(false, 2, 0));
    EXPECT_EQ(seen[2], std::make_tuple(true, 3, -1));
    // The access point answers the encrypted sequence 3 with its sequence 4
    // (whether it accepts depends on the WEP decryption its owner gives it,
    // not in this tree yet; tshark checks our encryption above).
    EXPECT_FALSE(std::get<0>(seen[3]));
    EXPECT_EQ(std::get<1>(seen[3]), 4);
}

}  // namespace
}  // namespace kqtest
