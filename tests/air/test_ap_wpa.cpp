// The access point as WPA2-PSK authenticator, driven by the sim/wpa
// supplicant on the medium (no driver): the 4-way handshake after the
// association, the data side keyed with CCMP both ways, a wrong passphrase
// ending in a deauthentication, lost messages sent again, and the group-key
// rekey on command and from the timeline.
#include "conn_fixture.h"

#include "sim/crypto/Ccmp.h"
#include "sim/crypto/WpaKeys.h"
#include "sim/air/ApData.h"
#include "sim/wpa/WpaHandshake.h"

namespace airtest {
namespace {

namespace wpa = sim::wpa;
namespace crypto = sim::crypto;

const uint8_t kSnapEapol[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8E};
const char* kPassphrase = "kq test passphrase";

// A data frame the station heard from the access point, decrypted when it came protected.
struct HeardData {
    bool wasProtected = false;
    uint8_t keyId = 0;
    Bytes header;
    Bytes body;       // plaintext after the header
    bool eapol = false;
    Bytes payload;    // after the LLC header
};

class WpaApTest : public ConnTest {
protected:
    void SetUp() override {
        ConnTest::SetUp();
        config = OpenAp();
        config.rsn = SecurityConfig{};
        config.rsnPassphrase = kPassphrase;
        config.eapolTimeoutMs = 40;
        config.eapolAttempts = 3;
        for (const Element& e : BuildApElements(config, ElementsFor::ProbeResponse)) {
            if (e.id == eid::kRsn) {
                rsnBody = e.data;
                rsnElement = {eid::kRsn, (uint8_t)e.data.size()};
                rsnElement.insert(rsnElement.end(), e.data.begin(), e.data.end());
            }
        }
    }

    void Build() {
        ApDataConfig d;
        d.bssid = config.bssid;
        d.channel = config.channel;
        d.station = Sta(1);
        data = std::make_unique<ApData>(medium, d);
        ap = std::make_unique<AccessPoint>(medium, config);
        ap->AttachData(data.get());
    }

    void TearDown() override {
        ap.reset();
        data.reset();
    }

    std::unique_ptr<wpa::WpaHandshake> Supplicant(const std::string& passphrase) {
        wpa::HandshakeConfig h;
        h.pmk = crypto::PassphraseToPmk(passphrase, config.ssid);
        h.authenticator = config.bssid.b;
        h.supplicant = Sta(1).b;
        h.apRsnElement = rsnElement;
        h.staRsnElement = rsnElement;
        return std::make_unique<wpa::WpaHandshake>(wpa::Role::Supplicant, h);
    }

    // Open authentication and an association request carrying our RSN element.
    bool JoinRsn() {
        auto a = OpenAuth(*ap, Sta(1));
        if (!a || a->p.Fixed16(4) != status::kSuccess) return false;
        AssocRequestParams r = AssocFor(*ap, Sta(1));
        r.extra.push_back(Element{eid::kRsn, rsnBody});
        auto answer = Send(*ap, BuildAssocRequest(r), subtype::kAssocResponse, Sta(1));
        return answer && answer->p.Fixed16(2) == status::kSuccess;
    }

    // The next data frame to the station (decrypted with tk/gtk when
    // protected), or the deauthentication reason when one comes first.
    std::optional<HeardData> NextData(int64_t timeout100ns, uint16_t* deauthReason = nullptr) {
        const int64_t deadline = ossim::Now100ns() + timeout100ns;
        for (;;) {
            while (auto f = sta->Pop()) {
                const Bytes& b = f->frame;
                if (auto p = ParseMgmt(b); p && p->subtype == subtype::kDeauth && deauthReason) {
                    *deauthReason = p->Fixed16(0);
                    return std::nullopt;
                }
                if (b.size() < 24 || ((b[0] >> 2) & 3) != 2) continue;
                if (!std::equal(config.bssid.b.begin(), config.bssid.b.end(), b.begin() + 10)) continue;
                HeardData h;
                const size_t at = 24 + ((b[0] & 0x80) ? 2 : 0);
                h.header.assign(b.begin(), b.begin() + (long)at);
                h.wasProtected = (b[1] & 0x40) != 0;
                if (h.wasProtected) {
                    h.keyId = b.size() > at + 3 ? (uint8_t)(b[at + 3] >> 6) : 0;
                    const Bytes& key = (b[4] & 1) ? gtk : tk;
                    if (key.size() != 16) continue;
                    auto r = crypto::CcmpDecrypt(key.data(), h.header, Bytes(b.begin() + (long)at, b.end()));
                    if (!r) {
                        undecryptable++;
                        continue;
                    }
                    h.body = r->plain;
                } else {
                    h.body.assign(b.begin() + (long)at, b.end());
                }
                h.eapol = h.body.size() >= 8 && std::equal(kSnapEapol, kSnapEapol + 8, h.body.begin());
                if (h.body.size() >= 8) h.payload.assign(h.body.begin() + 8, h.body.end());
                return h;
            }
            const int64_t left = deadline - ossim::Now100ns();
            if (left <= 0 || !sta->WaitReceive(left)) return std::nullopt;
        }
    }

    std::optional<HeardData> NextEapol(int64_t timeout100ns = 500 * kMs, uint16_t* deauthReason = nullptr) {
        for (;;) {
            auto h = NextData(timeout100ns, deauthReason);
            if (!h || h->eapol) return h;
        }
    }

    // A ToDS data frame from the station with `msdu` (LLC header first),
    // CCMP-protected with tk when `protect`.
    void SendFromStation(const Bytes& msdu, bool protect) {
        Bytes h(24, 0);
        h[0] = 0x08;
        h[1] = 0x01;
        const MacAddress self = Sta(1);
        std::copy(config.bssid.b.begin(), config.bssid.b.end(), h.begin() + 4);
        std::copy(self.b.begin(), self.b.end(), h.begin() + 10);
        std::copy(data->Config().peer.b.begin(), data->Config().peer.b.end(), h.begin() + 16);
        h[22] = (uint8_t)(staSeq << 4);
        h[23] = (uint8_t)(staSeq >> 4);
        staSeq++;
        Bytes f = h;
        if (protect) {
            f[1] |= 0x40;
            Bytes sealed = crypto::CcmpEncrypt(tk.data(), f, ++staPn, 0, msdu);
            f.insert(f.end(), sealed.begin(), sealed.end());
        } else {
            f.insert(f.end(), msdu.begin(), msdu.end());
        }
        lastSent = f;
        ASSERT_TRUE(sta->Transmit(f));
    }

    void SendEapol(const Bytes& eapol, bool protect = false) {
        Bytes m(kSnapEapol, kSnapEapol + 8);
        m.insert(m.end(), eapol.begin(), eapol.end());
        SendFromStation(m, protect);
    }

    // Runs the 4-way handshake to the end; the supplicant's keys become ours.
    void FourWay(wpa::WpaHandshake& s) {
        auto m1 = NextEapol();
        ASSERT_TRUE(m1);
        auto r1 = s.Receive(m1->payload);
        ASSERT_TRUE(r1.accepted) << r1.error;
        SendEapol(*r1.reply);
        auto m3 = NextEapol();
        ASSERT_TRUE(m3);
        auto r3 = s.Receive(m3->payload);
        ASSERT_TRUE(r3.accepted) << r3.error;
        SendEapol(*r3.reply);
        ASSERT_TRUE(WaitFor([&] { auto k = ap->KeyStatus(Sta(1)); return k && k->pairwiseDone; }));
        tk = s.Ptk().tk;
        gtk = s.Gtk();
    }

    template <class F> static bool WaitFor(F f, int64_t timeout100ns = 1000 * kMs) {
        const int64_t deadline = ossim::Now100ns() + timeout100ns;
        while (!f()) {
            if (ossim::Now100ns() > deadline) return false;
            ossim::SleepFor100ns(kMs / 5);
        }
        return true;
    }

    ApConfig config;
    Bytes rsnBody, rsnElement;
    std::unique_ptr<ApData> data;
    std::unique_ptr<AccessPoint> ap;
    Bytes tk, gtk;
    uint64_t staPn = 0;
    uint16_t staSeq = 0;
    int undecryptable = 0;
    Bytes lastSent;
};

Bytes Echo(uint16_t seq) { return ApData::EchoRequest({192, 168, 77, 2}, {192, 168, 77, 1}, 0x4b51, seq, ToBytes("ping")); }

TEST_F(WpaApTest, FourWayHandshakeKeysTheDataSideBothWays) {
    Build();
    ap->Start();
    auto supplicant = Supplicant(kPassphrase);
    ASSERT_TRUE(JoinRsn());

    // Message 1: plaintext, non-QoS FromDS data, LLC/SNAP 0x888E, key info
    // 0x008A (version 2, pairwise, ack), replay counter 1.
    auto m1 = NextEapol();
    ASSERT_TRUE(m1);
    EXPECT_FALSE(m1->wasProtected);
    EXPECT_EQ(ToHex(Bytes(m1->header.begin(), m1->header.begin() + 2)), "0802");
    ASSERT_GE(m1->payload.size(), 99u);
    EXPECT_EQ(ToHex(Bytes(m1->payload.begin(), m1->payload.begin() + 17)), "0203005f02008a00100000000000000001");
    // Until the keys are in place the station's other data is dropped.
    SendFromStation(Echo(1), false);
    ASSERT_TRUE(WaitFor([&] { return data->Counters().droppedUnkeyed == 1; }));
    EXPECT_EQ(data->Counters().echoRequests, 0u);

    auto r1 = supplicant->Receive(m1->payload);
    ASSERT_TRUE(r1.accepted) << r1.error;
    SendEapol(*r1.reply);
    auto m3 = NextEapol();
    ASSERT_TRUE(m3);
    EXPECT_FALSE(m3->wasProtected);
    auto r3 = supplicant->Receive(m3->payload);
    ASSERT_TRUE(r3.accepted) << r3.error;
    EXPECT_FALSE(data->PairwiseInstalled());   // not before message 4
    SendEapol(*r3.reply);
    ASSERT_TRUE(WaitFor([&] { auto k = ap->KeyStatus(Sta(1)); return k && k->pairwiseDone; }))
        << (ap->KeyStatus(Sta(1)) ? ap->KeyStatus(Sta(1))->lastRefusal : "no session") << " refused "
        << ap->Counters().eapolRefused << " received " << ap->Counters().eapolReceived << " sent " << ap->Counters().eapolSent;
    tk = supplicant->Ptk().tk;
    gtk = supplicant->Gtk();
    EXPECT_EQ(ap->KeyStatus(Sta(1))->tk, tk);
    EXPECT_TRUE(data->PairwiseInstalled());
    EXPECT_EQ(data->GroupKeyIndex(), 1);
    EXPECT_EQ(gtk, ap->CurrentGtk());
    EXPECT_EQ(ap->Counters().handshakesDone, 1u);
    EXPECT_EQ(ap->Counters().eapolRetries, 0u);

    // The station's protected echo request is answered with a protected reply.
    SendFromStation(Echo(2), true);
    auto reply = NextData(500 * kMs);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->wasProtected);
    EXPECT_EQ(reply->keyId, 0);
    ASSERT_GE(reply->body.size(), 8u + 28u);
    EXPECT_EQ(ToHex(Bytes(reply->body.begin(), reply->body.begin() + 8)), "aaaa030000000800");
    EXPECT_EQ(reply->body[8 + 20], 0);   // ICMP echo reply
    EXPECT_EQ(data->Counters().decrypted, 1u);
    EXPECT_EQ(data->Counters().echoReplies, 1u);

    // A replayed frame and an unprotected one are dropped once keyed.
    ASSERT_TRUE(sta->Transmit(lastSent));
    ASSERT_TRUE(WaitFor([&] { return data->Counters().decryptFailures == 1; }));
    SendFromStation(Echo(3), false);
    ASSERT_TRUE(WaitFor([&] { return data->Counters().droppedUnkeyed == 2; }));
    EXPECT_EQ(data->Counters().echoReplies, 1u);
    EXPECT_EQ(undecryptable, 0);
}

TEST_F(WpaApTest, WrongPassphraseEndsInDeauthenticationReason15) {
    Build();
    ap->Start();
    auto supplicant = Supplicant("not the passphrase");
    ASSERT_TRUE(JoinRsn());
    std::vector<uint64_t> replays;
    uint16_t reason = 0;
    for (;;) {
        auto m = NextEapol(1000 * kMs, &reason);
        if (!m) break;
        auto k = wpa::ParseEapolKey(m->payload);
        ASSERT_TRUE(k);
        replays.push_back(k->replayCounter);
        auto r = supplicant->Receive(m->payload);
        ASSERT_TRUE(r.accepted) << r.error;
        SendEapol(*r.reply);   // its MIC is under the wrong key
    }
    EXPECT_EQ(reason, 15);
    // Message 1 three times, each with the next replay counter.
    EXPECT_EQ(replays, (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_TRUE(WaitFor([&] { return ap->Counters().eapolRefused == 3; }));
    EXPECT_EQ(ap->Counters().handshakeFailures, 1u);
    EXPECT_EQ(ap->Counters().handshakesDone, 0u);
    EXPECT_FALSE(ap->FindStation(Sta(1)));
    EXPECT_FALSE(ap->KeyStatus(Sta(1)));
    EXPECT_FALSE(data->PairwiseInstalled());
}

TEST_F(WpaApTest, UnansweredMessagesAreSentAgain) {
    Build();
    ap->Start();
    auto supplicant = Supplicant(kPassphrase);
    ASSERT_TRUE(JoinRsn());
    // Message 1 lost once, message 3 lost once: each comes again with the next replay counter.
    auto first = NextEapol();
    ASSERT_TRUE(first);
    auto m1 = NextEapol();
    ASSERT_TRUE(m1);
    EXPECT_EQ(wpa::ParseEapolKey(m1->payload)->replayCounter, 2u);
    EXPECT_EQ(wpa::ParseEapolKey(m1->payload)->nonce, wpa::ParseEapolKey(first->payload)->nonce);
    auto r1 = supplicant->Receive(m1->payload);
    ASSERT_TRUE(r1.accepted) << r1.error;
    SendEapol(*r1.reply);
    auto lost = NextEapol();
    ASSERT_TRUE(lost);
    auto m3 = NextEapol();
    ASSERT_TRUE(m3);
    EXPECT_EQ(wpa::ParseEapolKey(m3->payload)->replayCounter, 4u);
    auto r3 = supplicant->Receive(m3->payload);
    ASSERT_TRUE(r3.accepted) << r3.error;
    SendEapol(*r3.reply);
    ASSERT_TRUE(WaitFor([&] { auto k = ap->KeyStatus(Sta(1)); return k && k->pairwiseDone; }));
    EXPECT_EQ(ap->Counters().eapolRetries, 2u);
    EXPECT_TRUE(data->PairwiseInstalled());
}

TEST_F(WpaApTest, GroupRekeyOnCommandAndFromTheTimeline) {
    ApEvent e;
    e.atMs = 600;
    e.kind = ApEventKind::RekeyGroup;
    config.timeline.push_back(e);
    Build();
    ap->Start();
    auto supplicant = Supplicant(kPassphrase);
    ASSERT_TRUE(JoinRsn());
    FourWay(*supplicant);
    EXPECT_EQ(ap->CurrentGtkIndex(), 1);

    // Command: group message 1 under the pairwise key; group message 2 goes back protected.
    ap->RekeyGroup();
    for (uint8_t expected : {2, 1}) {   // the command, then the timeline's event
        auto g1 = NextEapol(1500 * kMs);
        ASSERT_TRUE(g1);
        EXPECT_TRUE(g1->wasProtected);
        auto r = supplicant->Receive(g1->payload);
        ASSERT_TRUE(r.accepted) << r.error;
        EXPECT_EQ(supplicant->GtkIndex(), expected);
        SendEapol(*r.reply, true);
        ASSERT_TRUE(WaitFor([&] { return data->GroupKeyIndex() == expected; }));
        EXPECT_EQ(supplicant->Gtk(), ap->CurrentGtk());
        EXPECT_NE(supplicant->Gtk(), gtk);
        gtk = supplicant->Gtk();
        // A broadcast frame now goes out under the new group key and its index.
        data->SendGroupMsdu(ApData::TaggedMsdu(7));
        auto b = NextData(500 * kMs);
        ASSERT_TRUE(b);
        EXPECT_TRUE(b->wasProtected);
        EXPECT_EQ(b->keyId, expected);
        EXPECT_EQ(b->body, ApData::TaggedMsdu(7));
    }
    EXPECT_EQ(ap->KeyStatus(Sta(1))->groupRekeys, 2);
    EXPECT_EQ(ap->Counters().groupRekeys, 2u);
    EXPECT_EQ(supplicant->GroupKeysReceived(), 3);
    EXPECT_EQ(undecryptable, 0);
}

}  // namespace
}  // namespace airtest
