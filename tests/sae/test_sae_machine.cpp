// The SAE and SA query machines on the station: the host's commit and
// confirm through the SAE parameters property as frames on the air
// (literal bytes), the access point's answers handed back to the host
// (decoded with the reference tables), the anti-clogging token, the
// timeout, the SA query's timing, and a table of malformed SAE and SA query
// frames each refused.
#include "mlme/sta_conn_fixture.h"

#include "Common/mlme/MlmeCntl.h"
#include "Common/mlme/MlmeSae.h"
#include "Common/mlme/MlmeSaQuery.h"
#include "platform/wdi/Wdi.h"
#include "support/station_fixture.h"
#include "support/wdi_reference.h"
#include "sim/crypto/Ccmp.h"

namespace kqtest {
namespace {

using wdiref::Builder;

Bytes Le32(uint32_t v) { return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)}; }
// Filler in place of real scalars, elements and confirms: the station carries these fields between
// host and air, and the tests need only recognise them again.
Bytes Fill(size_t n, uint8_t v) { return Bytes(n, v); }
const Bytes kBssid(kApBssid, kApBssid + 6);

// One decoded indication. In these tests type 1 carries the peer's commit, 2 its confirm and 3
// reports the timeout; frame stays empty when the indication holds neither response.
struct HostSae {
    uint32_t type = 0;
    Bytes frame;   // the commit or confirm response TLV
};

// Plays both neighbours of the station. Commit and Confirm act as the host and go through Send;
// SaeAuth and its wrappers build the access point's frames. A test injects one side's message,
// lets time pass with Run, then checks the air, the host's indications and the machine state.
class SaeMachineTest : public StaConnTest {
protected:
    void SetUp() override {
        Open(6);
        // No scan or connect takes place: the BSSID and the SAE flag are written straight into the
        // port, so that an exchange can start at once.
        std::memcpy(P0()->CurrentBssid, kApBssid, 6);
        MachineGate g(A());
        P0()->Conn.SaeFlag = 1;
    }
    // Sends the SAE property with the BSSID and request type in front of the caller's TLVs. The
    // types used here are 0 for a commit, 1 for a confirm and 3 for the final status.
    NDIS_STATUS Send(uint32_t type, const Builder& extra) {
        Builder b;
        b.Tlv("WDI_TLV_BSSID", kBssid).Tlv("WDI_TLV_SAE_REQUEST_TYPE", Le32(type));
        b.bytes.insert(b.bytes.end(), extra.bytes.begin(), extra.bytes.end());
        NDIS_STATUS s = station->Host().SendRaw(OID_WDI_SET_SAE_AUTH_PARAMS, b.bytes).status;
        MachineGate g(A());
        // With no real connect behind the exchange, the connection control is placed by hand in
        // the state that waits for an authentication's outcome.
        P0()->Mlme.CntlMachine.CurrState = CNTL_WAIT_AUTH;
        return s;
    }
    NDIS_STATUS Commit(const Bytes& scalar, const Bytes& element, const Bytes& token = {}) {
        Builder c;
        c.Tlv("WDI_TLV_SAE_FINITE_CYCLIC_GROUP", {19, 0}).Tlv("WDI_TLV_SAE_SCALAR", scalar).Tlv("WDI_TLV_SAE_ELEMENT", element);
        // The token TLV is left out altogether when there is no token, as in a first commit.
        if (!token.empty()) c.Tlv("WDI_TLV_SAE_ANTI_CLOGGING_TOKEN", token);
        return Send(0, Builder().Container("WDI_TLV_SAE_COMMIT_REQUEST", c));
    }
    NDIS_STATUS Confirm(uint16_t counter, const Bytes& confirm) {
        return Send(1, Builder().Container("WDI_TLV_SAE_CONFIRM_REQUEST", Builder()
                                                                            .Tlv("WDI_TLV_SAE_SEND_CONFIRM", Le16(counter))
                                                                            .Tlv("WDI_TLV_SAE_CONFIRM", confirm)));
    }
    // The SAE indications the host received from record `after` on.
    std::vector<HostSae> Indicated(size_t after = 0) {
        // Callers note the indication count before they act and pass it as `after`, so that
        // indications from earlier steps are not counted again.
        std::vector<HostSae> out;
        auto records = station->Host().Indications();
        const char* name = "NDIS_STATUS_WDI_INDICATION_SAE_AUTH_PARAMS_NEEDED";
        for (size_t i = after; i < records.size(); i++) {
            if ((uint32_t)records[i].statusCode != wdiref::Value(name)) continue;
            std::vector<std::string> errors;
            auto nodes = wdiref::Decode(records[i].tlvs, wdiref::MessageTlvs(name), &errors);
            // The message is built only when the check fails, which is when the list has a first
            // entry to show.
            EXPECT_TRUE(errors.empty()) << errors.front();
            const wdiref::Node* t = wdiref::Find(nodes, "WDI_TLV_SAE_INDICATION_TYPE");
            const wdiref::Node* b = wdiref::Find(nodes, "WDI_TLV_BSSID");
            EXPECT_TRUE(b != nullptr && b->value == kBssid);
            HostSae h;
            // The values are small, so the low byte is enough; 0xFF marks a type that is missing
            // or not four bytes long and matches none the tests expect.
            h.type = t != nullptr && t->value.size() == 4 ? t->value[0] : 0xFF;
            for (const char* f : {"WDI_TLV_SAE_COMMIT_RESPONSE", "WDI_TLV_SAE_CONFIRM_RESPONSE"}) {
                if (const wdiref::Node* n = wdiref::Find(nodes, f)) h.frame = n->value;
            }
            out.push_back(h);
        }
        return out;
    }
    ULONG SaeState() {
        MachineGate g(A());
        return P0()->Mlme.SaeMachine.CurrState;
    }
    ULONG PmfState() {
        MachineGate g(A());
        return P0()->Mlme.PmfMachine.CurrState;
    }
    // An authentication body starts with algorithm 3 (SAE), sequence and status, two little-endian
    // bytes each; `rest` follows from body offset 6.
    Bytes SaeAuth(uint16_t seq, uint16_t status, const Bytes& rest) {
        return FromAp(MGMT_SUBTYPE_AUTH, Cat({Le16(3), Le16(seq), Le16(status), rest}));
    }
    // Group 19 takes a 32-byte scalar and a 64-byte element, so the body is 6 + 2 + 96 = 104
    // bytes. The filler is no real curve point; the station checks sizes and leaves the
    // mathematics to the host.
    Bytes PeerCommit() { return SaeAuth(1, 0, Cat({Le16(19), Fill(32, 0x51), Fill(64, 0x52)})); }
    Bytes PeerConfirm() { return SaeAuth(2, 0, Cat({Le16(1), Fill(32, 0xC5)})); }
};

// Walks one exchange through the machine's states: SAE_COMMITTED after the host's commit,
// SAE_CONFIRMED after the peer's commit, SAE_ACCEPTED after the host's confirm, and SAE_NOTHING
// once the host reports its status.
TEST_F(SaeMachineTest, CommitAndConfirmGoOutAsTheHostGaveThemAndTheAnswersGoBack) {
    const Bytes scalar = Fill(32, 0x5C), element = Fill(64, 0xE1);
    ASSERT_EQ(Commit(scalar, element), NDIS_STATUS_SUCCESS);
    Run(10);
    auto sent = Sent(MGMT_SUBTYPE_AUTH);
    ASSERT_EQ(sent.size(), 1u);
    // Management type 0 with subtype 11 in the upper four bits: 11 << 4 = 0xB0.
    EXPECT_EQ(sent[0][0], 0xB0);
    // Receiver address at byte 4 and BSSID at byte 16: both name the access point.
    EXPECT_EQ(std::memcmp(&sent[0][4], kApBssid, 6), 0);
    EXPECT_EQ(std::memcmp(&sent[0][16], kApBssid, 6), 0);
    // Algorithm 3, sequence 1, status 0 and group 19, followed by scalar and element with no
    // length fields between them.
    EXPECT_EQ(Bytes(sent[0].begin() + 24, sent[0].end()), Cat({{3, 0, 1, 0, 0, 0, 19, 0}, scalar, element}));
    EXPECT_EQ(SaeState(), SAE_COMMITTED);

    size_t before = station->Host().IndicationCount();
    Bytes peer = PeerCommit();
    Receive(peer);
    Run(10);
    auto got = Indicated(before);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, 1u);
    EXPECT_EQ(got[0].frame, Bytes(peer.begin() + 24, peer.end())) << "the whole body after the header";
    // The state name runs ahead of the exchange: SAE_CONFIRMED is reached on the peer's commit,
    // before either side has sent a confirm.
    EXPECT_EQ(SaeState(), SAE_CONFIRMED);

    ASSERT_EQ(Confirm(1, Fill(32, 0xCF)), NDIS_STATUS_SUCCESS);
    Run(10);
    sent = Sent(MGMT_SUBTYPE_AUTH);
    // The earlier call to Sent took the commit away, so the confirm is the one frame left.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Bytes(sent[0].begin() + 24, sent[0].end()), Cat({{3, 0, 2, 0, 0, 0, 1, 0}, Fill(32, 0xCF)}));
    EXPECT_EQ(SaeState(), SAE_ACCEPTED);

    before = station->Host().IndicationCount();
    Bytes confirm = PeerConfirm();
    Receive(confirm);
    Run(10);
    got = Indicated(before);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, 2u);
    EXPECT_EQ(got[0].frame, Bytes(confirm.begin() + 24, confirm.end()));
    {
        MachineGate g(A());
        EXPECT_EQ(P0()->Mlme.AuthMachine.CurrState, AUTH_WAIT_SEQ4) << "other authentications wait for the host";
    }
    // The host's success hands the outcome to the connection control; no
    // timeout follows.
    ossim::ClearTrace();
    ASSERT_EQ(Send(3, Builder().Tlv("WDI_TLV_SAE_STATUS", Le32(0))), NDIS_STATUS_SUCCESS);
    // Longer than the two-second timeout, so a timer left running would show up in the checks
    // below.
    Run(2500);
    EXPECT_EQ(SaeState(), SAE_NOTHING);
    EXPECT_FALSE(Confirmed(CNTL_MSG_AUTH_CONFIRM, MLME_STATUS_TIMEOUT));
    // The confirm's own indication is at `before`; starting one record later leaves room only for
    // something unexpected, such as a timeout.
    EXPECT_TRUE(Indicated(before + 1).empty());
}

TEST_F(SaeMachineTest, AntiCloggingTokenRequestLetsTheHostCommitAgainWithTheToken) {
    ASSERT_EQ(Commit(Fill(32, 1), Fill(64, 2)), NDIS_STATUS_SUCCESS);
    Run(10);
    (void)Sent();
    size_t before = station->Host().IndicationCount();
    // The access point's answer holds the group and the token but no scalar or element. It still
    // reaches the host as a commit response, type 1.
    Receive(SaeAuth(1, SAE_STATUS_ANTI_CLOGGING_TOKEN_REQUIRED, Cat({Le16(19), {0x70, 0x71, 0x72, 0x73}})));
    Run(10);
    auto got = Indicated(before);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, 1u);
    // Back at the start instead of waiting on: this is the state from which the host's second
    // commit is taken.
    EXPECT_EQ(SaeState(), SAE_NOTHING);
    ASSERT_EQ(Commit(Fill(32, 1), Fill(64, 2), {0x70, 0x71, 0x72, 0x73}), NDIS_STATUS_SUCCESS);
    Run(10);
    auto sent = Sent(MGMT_SUBTYPE_AUTH);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Bytes(sent[0].begin() + 24, sent[0].end()),
              Cat({{3, 0, 1, 0, 0, 0, 19, 0, 0x70, 0x71, 0x72, 0x73}, Fill(32, 1), Fill(64, 2)}))
        << "group, token, scalar, element";
    EXPECT_EQ(SaeState(), SAE_COMMITTED);
}

// The host's commit goes out at 0 ms and its confirm at 20 ms. The checks fall at 1930 ms, still
// waiting, and at 2130 ms, timed out, so a two-second timer started by either one ends between
// them.
TEST_F(SaeMachineTest, SilenceEndsTheExchangeAfterTwoSecondsAndAStrangersConfirmDoesNotStopTheTimer) {
    ASSERT_EQ(Commit(Fill(32, 1), Fill(64, 2)), NDIS_STATUS_SUCCESS);
    Run(10);
    Receive(PeerCommit());
    Run(10);
    ASSERT_EQ(Confirm(1, Fill(32, 3)), NDIS_STATUS_SUCCESS);
    Run(10);
    size_t before = station->Host().IndicationCount();
    ossim::ClearTrace();
    const UCHAR stranger[6] = {0x02, 0x99, 0x99, 0x99, 0x99, 0x99};
    // Laid out just like a valid confirm from the access point; the sender's address is what must
    // get it ignored.
    Receive(FromAp(MGMT_SUBTYPE_AUTH, Cat({Le16(3), Le16(2), Le16(0), Le16(1), Fill(32, 9)}), stranger));
    Run(1900);
    EXPECT_TRUE(Indicated(before).empty());
    EXPECT_EQ(SaeState(), SAE_ACCEPTED);
    Run(200);
    auto got = Indicated(before);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, 3u) << "the host hears of the timeout";
    EXPECT_TRUE(Confirmed(CNTL_MSG_AUTH_CONFIRM, MLME_STATUS_TIMEOUT));
    EXPECT_EQ(SaeState(), SAE_NOTHING);
}

// Each frame is refused before anything in it is read past its end or
// handed to the host; the machine stays where it was.
TEST_F(SaeMachineTest, MalformedSaeFramesAreRefused) {
    struct Row {
        const char* name;
        Bytes body;     // after the header
        bool commit;    // sent while waiting for the commit (else the confirm)
    } rows[] = {
        {"no status", Cat({Le16(3), Le16(1)}), true},
        {"commit without group", Cat({Le16(3), Le16(1), Le16(0)}), true},
        {"commit with one group byte", Cat({Le16(3), Le16(1), Le16(0), {19}}), true},
        {"commit of an unknown group", Cat({Le16(3), Le16(1), Le16(0), Le16(25), Fill(96, 1)}), true},
        {"commit with its element cut", Cat({Le16(3), Le16(1), Le16(0), Le16(19), Fill(32, 1), Fill(63, 2)}), true},
        {"commit with scalar only", Cat({Le16(3), Le16(1), Le16(0), Le16(19), Fill(32, 1)}), true},
        {"group 20 commit cut to group 19 sizes", Cat({Le16(3), Le16(1), Le16(0), Le16(20), Fill(96, 1)}), true},
        {"token request without token", Cat({Le16(3), Le16(1), Le16(76), Le16(19)}), true},
        {"commit of another algorithm", Cat({Le16(0), Le16(1), Le16(0), Le16(19), Fill(96, 1)}), true},
        {"sequence 3", Cat({Le16(3), Le16(3), Le16(0), Le16(19), Fill(96, 1)}), true},
        {"confirm without its counter", Cat({Le16(3), Le16(2), Le16(0)}), false},
        {"confirm cut by one byte", Cat({Le16(3), Le16(2), Le16(0), Le16(1), Fill(31, 7)}), false},
        {"sequence 4", Cat({Le16(3), Le16(4), Le16(0), Le16(1), Fill(32, 7)}), false},
    };
    // Rows share one station, so each sets the state it needs first and must leave that state, and
    // the host's indications, unchanged.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        {
            MachineGate g(A());
            P0()->Mlme.SaeMachine.CurrState = r.commit ? SAE_COMMITTED : SAE_ACCEPTED;
            // The group of the host's own commit. The group 20 row would need 48 + 96 = 144 bytes
            // after its group field but carries 96, which is right only for group 19.
            P0()->Mlme.Sta.SaeGroup = 19;
            // The join must name this access point and SAE, so that a row is refused for its body
            // and not for coming from a stranger.
            std::memcpy(A()->Connect.Join.Bssid, kApBssid, 6);
            A()->Connect.Join.AuthAlgorithm = AUTH_ALG_SAE;
        }
        // A bad frame may be refused by the SAE code or by the general authentication code, for
        // example when its algorithm is not 3, so the two counters are taken together.
        ULONG drops = A()->Mlme.Assoc.SaeDrops + A()->Mlme.Assoc.AuthDrops;
        size_t before = station->Host().IndicationCount();
        Receive(FromAp(MGMT_SUBTYPE_AUTH, r.body));
        Run(5);
        EXPECT_TRUE(Indicated(before).empty());
        EXPECT_EQ(SaeState(), r.commit ? SAE_COMMITTED : SAE_ACCEPTED);
        MachineGate g(A());
        EXPECT_GT(A()->Mlme.Assoc.SaeDrops + A()->Mlme.Assoc.AuthDrops, drops) << "counted as refused";
    }
    // A well-formed group 20 commit and a refusal of the group pass.
    for (const Bytes& ok : {SaeAuth(1, 0, Cat({Le16(20), Fill(48, 1), Fill(96, 2)})), SaeAuth(1, 77, Le16(19))}) {
        {
            MachineGate g(A());
            // Set again for each frame, because an accepted commit moves the machine on. The join
            // and the group are still those left by the table above.
            P0()->Mlme.SaeMachine.CurrState = SAE_COMMITTED;
        }
        size_t before = station->Host().IndicationCount();
        Receive(ok);
        Run(5);
        EXPECT_EQ(Indicated(before).size(), 1u);
    }
}

// ---- SA query ------------------------------------------------------------------------------------
class SaQueryTest : public SaeMachineTest {
protected:
    // Starts from the SAE fixture but clears its SAE flag and fakes a finished, secured CCMP
    // connection, the condition in which SA queries are run.
    void SetUp() override {
        SaeMachineTest::SetUp();
        MachineGate g(A());
        PPORT_BLOCK p = P0();
        p->Conn.SaeFlag = 0;
        // Bit 7 of the RSN capabilities announces management frame protection. Both sides must
        // have it for an unprotected deauthentication to be questioned instead of obeyed.
        p->Mlme.OwnRsnCapability = 0x80;
        p->Mlme.PeerRsnCapability = 0x80;
        p->Mlme.PairwiseCipher = BSS_CIPHER_CCMP;
        p->Conn.PairwiseCipher = BSS_CIPHER_CCMP;
        A()->Mlme.PortSecured = 1;
        p->PortFlags |= PORT_FLAG_STA_CONNECTED;
        // The chip protects the station's queries with the pairwise key of the access point.
        Bytes cmd(128, 0);
        // The key command is laid out by hand: its first byte repeats the 128-byte size, the
        // peer's address starts at 68, the cipher is at 75, the key length at 77 and the key
        // itself at 80.
        cmd[0] = 128;
        cmd[0x23] = 0x80;
        cmd[0x24] = sim::Kq5210Cipher::kCmdAddRemoveKey;
        cmd[64] = 1;
        cmd[65] = cmd[66] = 1;
        std::memcpy(&cmd[68], kApBssid, 6);
        cmd[75] = sim::Kq5210Cipher::kCipherCcmp;
        cmd[77] = 16;
        cmd[78] = 1;
        std::memcpy(&cmd[80], kTk, 16);
        // Goes directly to the simulated chip's cipher engine, not through the driver. Without
        // this key the station's queries could not be decrypted in SentQueries.
        ASSERT_TRUE(station->Cipher().OnCommand(station->Chip(), cmd));
    }
    // Shared by the key command in SetUp and the decryption in SentQueries; the two must use the
    // same bytes.
    static constexpr uint8_t kTk[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                        0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
    void TearDown() override {
        {
            MachineGate g(A());
            // The flag was set by hand with no association behind it, so it is taken back before
            // the base fixture closes the station.
            P0()->PortFlags &= ~PORT_FLAG_STA_CONNECTED;
        }
        SaeMachineTest::TearDown();
    }
    // Category 8 is SA Query; action 0 asks and 1 answers, followed by the transaction in
    // little-endian order. `prot` sets just the Protected bit, 0x40 in the second header byte; the
    // body stays plain.
    Bytes SaQuery(uint8_t action, uint16_t id, bool prot = true) {
        Bytes f = FromAp(MGMT_SUBTYPE_ACTION, Cat({{8, action}, Le16(id)}));
        if (prot) f[1] |= 0x40;
        return f;
    }
    struct Query {
        int64_t ms;
        uint8_t action;
        uint16_t id;
        bool prot;
    };
    // Collects the station's SA queries and answers, with times in milliseconds from `start100ns`.
    // Draining empties the sniffer, so a second call sees only what was sent since the first.
    std::vector<Query> SentQueries(int64_t start100ns) {
        std::vector<Query> out;
        for (auto& rx : sniffer->Drain()) {
            const Bytes& f = rx.frame;
            // The transmitter address at byte 10 keeps out the access point's own action frames,
            // which the tests inject.
            if (f.size() < 24 || (f[0] >> 4) != MGMT_SUBTYPE_ACTION || std::memcmp(&f[10], P0()->OwnMacAddress, 6) != 0) continue;
            // On the air under CCMP with the access point's key.
            auto plain = sim::crypto::CcmpDecrypt(kTk, Bytes(f.begin(), f.begin() + 24), Bytes(f.begin() + 24, f.end()));
            // The plain body must be exactly category, action and two transaction bytes. Anything
            // else fails the test, so a query sent in the clear cannot pass unnoticed.
            if (!plain || plain->plain.size() != 4 || plain->plain[0] != 8) {
                ADD_FAILURE() << "an action frame from the station that does not decrypt";
                continue;
            }
            const Bytes& b = plain->plain;
            out.push_back({(rx.time100ns - start100ns) / kMs, b[1], (uint16_t)(b[2] | (b[3] << 8)), (f[1] & 0x40) != 0});
        }
        return out;
    }
};

// Requests leave at 0, 201, 402, 603 and 804 ms. The next would fall at 1005 ms, past the
// one-second limit, so there are five and the station gives up.
TEST_F(SaQueryTest, UnansweredQueryRepeatsEvery201MsAndDisconnectsAfterOneSecond) {
    ossim::ClearTrace();
    (void)sniffer->Drain();
    int64_t start = (int64_t)KeQueryInterruptTime();
    // The frame lacks the Protected bit, so it starts a query instead of ending the connection.
    Receive(FromAp(MGMT_SUBTYPE_DEAUTH, Le16(7)));
    Run(1100);
    auto q = SentQueries(start);
    ASSERT_EQ(q.size(), 5u);
    uint16_t first = q[0].id;
    for (size_t i = 0; i < q.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(q[i].ms, (int64_t)(201 * i), 2);
        EXPECT_EQ(q[i].action, 0);
        // The cast lets the transaction wrap: after 0xFFFF comes 0.
        EXPECT_EQ(q[i].id, (uint16_t)(first + i)) << "each request a new transaction";
        EXPECT_TRUE(q[i].prot) << "sent for the chip to protect";
    }
    EXPECT_TRUE(ossim::TraceContains("SA query unanswered"));
    EXPECT_EQ(PmfState(), PMF_IDLE);
}

TEST_F(SaQueryTest, OnlyTheLastTransactionsResponseKeepsTheConnection) {
    (void)sniffer->Drain();
    int64_t start = (int64_t)KeQueryInterruptTime();
    Receive(FromAp(MGMT_SUBTYPE_DISASSOC, Le16(6)));
    // Long enough for the requests at 0 and 201 ms but not for the one at 402 ms, which leaves one
    // stale transaction and one current.
    Run(250);
    auto q = SentQueries(start);
    ASSERT_EQ(q.size(), 2u) << "an unprotected disassociation is queried too";
    Receive(SaQuery(1, q[0].id));   // stale
    Run(10);
    EXPECT_EQ(PmfState(), PMF_WAIT_SA_QUERY_RSP);
    ossim::ClearTrace();
    Receive(SaQuery(1, q[1].id));
    // Runs to about 1260 ms after the disassociation, beyond the point where an unanswered query
    // would have given up.
    Run(1000);
    EXPECT_EQ(PmfState(), PMF_IDLE);
    EXPECT_FALSE(ossim::TraceContains("SA query unanswered"));
    EXPECT_TRUE(SentQueries(start).empty()) << "no request after the answer";
    MachineGate g(A());
    EXPECT_NE(P0()->PortFlags & PORT_FLAG_STA_CONNECTED, 0u);
}

TEST_F(SaQueryTest, AccessPointsRequestIsAnsweredWithItsTransaction) {
    (void)sniffer->Drain();
    int64_t start = (int64_t)KeQueryInterruptTime();
    // The two bytes of 0xBEEF differ, so an answer with its transaction bytes swapped would be
    // noticed.
    Receive(SaQuery(0, 0xBEEF));
    Run(10);
    auto q = SentQueries(start);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].action, 1);
    EXPECT_EQ(q[0].id, 0xBEEF);
    EXPECT_TRUE(q[0].prot);
    // Not while waiting for an association response.
    {
        MachineGate g(A());
        // The same kind of request must go unanswered in this state; the machine is set back to
        // idle at the end because the state was forced.
        P0()->Mlme.AssocMachine.CurrState = ASSOC_WAIT_RSP;
    }
    Receive(SaQuery(0, 0x1234));
    Run(10);
    EXPECT_TRUE(SentQueries(start).empty());
    MachineGate g(A());
    P0()->Mlme.AssocMachine.CurrState = ASSOC_IDLE;
}

TEST_F(SaQueryTest, MalformedSaQueryFramesAreRefused) {
    struct Row {
        const char* name;
        Bytes body;
        bool waiting;   // while the station's own query runs (a response), else idle (a request)
    } rows[] = {
        {"request without transaction", {8, 0}, false},
        {"request with one transaction byte", {8, 0, 0x12}, false},
        {"response without transaction", {8, 1}, true},
        {"response with one transaction byte", {8, 1, 0x01}, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        {
            MachineGate g(A());
            // Responses matter only while a query is running, so those rows force the waiting
            // state. It must survive the frame: a cut response may not count as the answer.
            P0()->Mlme.PmfMachine.CurrState = r.waiting ? PMF_WAIT_SA_QUERY_RSP : PMF_IDLE;
        }
        ULONG drops = A()->Mlme.Assoc.SaQueryDrops;
        (void)sniffer->Drain();
        Bytes f = FromAp(MGMT_SUBTYPE_ACTION, r.body);
        // Marked protected, so that the missing transaction bytes are the reason for the refusal
        // and not a lack of protection.
        f[1] |= 0x40;
        Receive(f);
        Run(5);
        // The start time does not matter here, since only the absence of frames is checked.
        EXPECT_TRUE(SentQueries(0).empty());
        EXPECT_EQ(PmfState(), r.waiting ? PMF_WAIT_SA_QUERY_RSP : PMF_IDLE);
        MachineGate g(A());
        // Exactly one drop for each frame, a closer check than in the SAE table, where two
        // counters share the refusals.
        EXPECT_EQ(A()->Mlme.Assoc.SaQueryDrops, drops + 1);
    }
    MachineGate g(A());
    // The last row leaves the machine waiting for a response that will not come.
    P0()->Mlme.PmfMachine.CurrState = PMF_IDLE;
}

}  // namespace
}  // namespace kqtest
