// The access point's side of a connection, driven by frames a test station
// sends on the medium: authentication (open, shared key, fast BSS
// transition), association and reassociation with their status codes and
// AIDs, the association table, and a station leaving.
#include "conn_fixture.h"
#include "sim/crypto/FtKeys.h"
#include "sim/crypto/Wep.h"
#include "sim/world/SimWorld.h"

namespace airtest {
namespace {

// The two steps show in the station table one after the other: authentication creates the entry
// with `authenticated` set and `associated` clear, and association then sets the second flag on
// the same entry.
TEST_F(ConnTest, OpenAuthenticationAndAssociationGiveAnAid) {
    AccessPoint ap(medium, OpenAp());
    ap.Start();
    auto a = OpenAuth(ap, Sta(1));
    ASSERT_TRUE(a);
    // Algorithm 0, transaction 2, status 0.
    EXPECT_EQ(ToHex(Bytes(a->p.fixed.begin(), a->p.fixed.end())), "000002000000");
    EXPECT_EQ(a->p.da, Sta(1));
    EXPECT_EQ(a->p.bssid, ap.Config().bssid);
    // An ASSERT, because the next two lines dereference the result: without an entry the test must
    // stop here.
    ASSERT_TRUE(ap.FindStation(Sta(1)));
    EXPECT_TRUE(ap.FindStation(Sta(1))->authenticated);
    EXPECT_FALSE(ap.FindStation(Sta(1))->associated);

    auto r = Associate(ap, Sta(1));
    ASSERT_TRUE(r);
    // Capability 0x0421 (ESS, short preamble, short slot), status 0, AID 1 with bits 14-15 set.
    EXPECT_EQ(ToHex(Bytes(r->p.fixed.begin(), r->p.fixed.end())), "2104" "0000" "01c0");
    ASSERT_TRUE(r->p.walk.Find(eid::kSupportedRates));
    // Rates count in units of 500 kbit/s and the top bit marks a basic rate. 0x82, 0x84, 0x8b and
    // 0x96 are 1, 2, 5.5 and 11 Mbit/s, all basic; 0x0c, 0x12, 0x18 and 0x24 are 6, 9, 12 and 18,
    // offered but not required. The "no basic rate" row of AssociationStatusAnswers rests on this
    // split.
    EXPECT_EQ(ToHex(Bytes(r->p.walk.Find(eid::kSupportedRates)->data.begin(), r->p.walk.Find(eid::kSupportedRates)->data.end())),
              "82848b960c121824");
    EXPECT_EQ(r->p.walk.end, WalkEnd::Clean);
    auto s = ap.FindStation(Sta(1));
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->associated);
    EXPECT_EQ(s->aid, 1);
    EXPECT_EQ(s->listenInterval, 10);
    EXPECT_FALSE(s->reassociated);
    EXPECT_EQ(ap.Counters().authRequests, 1u);
    EXPECT_EQ(ap.Counters().assocRequests, 1u);
}

TEST_F(ConnTest, AssociationAnswerCarriesWhatTheBssRunsWith) {
    ApConfig c = OpenAp(2, Channel::Ghz5(36));
    c.ht = HtConfig{};
    c.vht = VhtConfig{};
    c.wmm = WmmConfig{};
    AccessPoint ap(medium, c);
    // The radio has to follow the access point to channel 36, since radios on different channels
    // do not hear each other.
    sta->Tune(c.channel);
    ap.Start();
    ASSERT_TRUE(OpenAuth(ap, Sta(1)));
    AssocRequestParams req = AssocFor(ap, Sta(1));
    // The OFDM rates 6 to 54 Mbit/s, because the fixture's 11b/g set holds DSSS rates that 5 GHz
    // does not have. All eight fit in the supported rates element, so the extended list is
    // emptied.
    req.supportedRates = {0x0c, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6c};
    req.extendedRates.clear();
    auto r = Send(ap, BuildAssocRequest(req), subtype::kAssocResponse, Sta(1));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->p.Fixed16(2), status::kSuccess);
    // The vendor element stands for WMM, which has no element ID of its own and travels in a
    // vendor-specific one.
    for (uint8_t id : {eid::kSupportedRates, eid::kHtCapabilities, eid::kHtOperation, eid::kVhtCapabilities,
                       eid::kVhtOperation, eid::kVendor}) {
        EXPECT_TRUE(r->p.walk.Find(id)) << "element " << (int)id;
    }
    // The SSID and the TIM belong to beacons; an association response must not carry them over.
    EXPECT_EQ(r->p.walk.Find(eid::kSsid), nullptr);
    EXPECT_EQ(r->p.walk.Find(eid::kTim), nullptr);
}

// Follows one table through joins, a reassociation, a deauthentication and a disassociation. The
// steps build on each other: which AID comes next depends on the stations still holding one.
TEST_F(ConnTest, TableGivesAidsInTurnAndReassociationKeepsOne) {
    AccessPoint ap(medium, OpenAp());
    ap.Start();
    EXPECT_EQ(Join(ap, Sta(1)), 1);
    EXPECT_EQ(Join(ap, Sta(2)), 2);
    EXPECT_EQ(Join(ap, Sta(3)), 3);
    EXPECT_EQ(ap.AssociatedCount(), 3u);

    // Reassociation of an associated station: the same AID, a reassociation response.
    AssocRequestParams req = AssocFor(ap, Sta(2));
    req.reassociation = true;
    // The station names this same access point as its current one, so this is a renewal in place
    // and not a move from a neighbour.
    req.currentAp = ap.Config().bssid;
    auto r = Send(ap, BuildAssocRequest(req), subtype::kReassocResponse, Sta(2));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->p.Fixed16(2), status::kSuccess);
    // AID 2 with bits 14 and 15 set: 0xc000 | 2.
    EXPECT_EQ(r->p.Fixed16(4), 0xc002);
    EXPECT_TRUE(ap.FindStation(Sta(2))->reassociated);

    // A station that leaves frees its AID for the next one.
    sta->Transmit(BuildDeauth(ap.Config().bssid, Sta(1), ap.Config().bssid, reason::kLeaving));
    // A deauthentication gets no answer that the test could wait for, so it gives the access point
    // 5 ms to take the frame in.
    ossim::SleepFor100ns(5 * kMs);
    EXPECT_FALSE(ap.FindStation(Sta(1)));
    // The lowest free AID is given, not the next unused one: stations 2 and 3 still hold 2 and 3,
    // so the newcomer gets 1 and not 4.
    EXPECT_EQ(Join(ap, Sta(4)), 1);
    // Disassociation keeps the station authenticated: it associates again without authenticating.
    sta->Transmit(BuildDeauth(ap.Config().bssid, Sta(3), ap.Config().bssid, reason::kDisassocLeaving, true));
    ossim::SleepFor100ns(5 * kMs);
    ASSERT_TRUE(ap.FindStation(Sta(3)));
    // Disassociation clears one flag and leaves the entry, where the deauthentication above
    // removed the entry itself.
    EXPECT_FALSE(ap.FindStation(Sta(3))->associated);
    auto again = Associate(ap, Sta(3));
    ASSERT_TRUE(again);
    // AID 3 again. Stations 4 and 2 hold 1 and 2, so 3 is also the lowest free one at this point.
    EXPECT_EQ(again->p.Fixed16(4), 0xc003);
    std::vector<ApStation> all = ap.Stations();
    ASSERT_EQ(all.size(), 3u);
    // Station 2 comes first although station 4 holds the lower AID, 1: the list is not in AID
    // order.
    EXPECT_EQ(all[0].address, Sta(2));
}

// Each row gives one reason to refuse an association and the status code that must come back. The
// first four are imposed by the configuration; in the last three the configured status is success,
// and the access point finds the reason itself in its table or in the request.
TEST_F(ConnTest, AssociationStatusAnswers) {
    struct Row {
        const char* what;
        uint16_t configured;   // the world's associationStatus
        // At kMaxAid the table has room for the row's one station, so the limit plays no part
        // there.
        uint16_t limit;
        Bytes stationRates;    // empty: the fixture's 11b/g rates
        bool wrongSsid;
        // Given as a number even where the configuration uses a constant, so a row such as
        // "refused" also checks that kRefused goes out as 12.
        uint16_t expected;
    };
    const std::vector<Row> rows = {
        {"refused", status::kRefused, kMaxAid, {}, false, 12},
        {"full by the world", status::kApFull, kMaxAid, {}, false, 17},
        {"rates by the world", status::kRatesNotSupported, kMaxAid, {}, false, 18},
        {"another code", 37, kMaxAid, {}, false, 37},
        {"table at its limit", status::kSuccess, 1, {}, false, 17},
        {"no basic rate", status::kSuccess, kMaxAid, {0x0c, 0x12, 0x18, 0x24}, false, 18},
        {"another SSID", status::kSuccess, kMaxAid, {}, true, 1},
    };
    // Becomes the last byte of the BSSID, so each row's access point has an address of its own,
    // starting at 0x0a.
    uint8_t last = 10;
    for (const auto& row : rows) {
        ApConfig c = OpenAp(last++);
        c.associationStatus = row.configured;
        c.associationLimit = row.limit;
        AccessPoint ap(medium, c);
        ap.Start();
        // The first station fills a table of one.
        if (row.limit == 1) {
            ASSERT_EQ(Join(ap, Sta(9)), 1) << row.what;
        }
        ASSERT_TRUE(OpenAuth(ap, Sta(1))) << row.what;
        AssocRequestParams req = AssocFor(ap, Sta(1));
        // 6, 9, 12 and 18 Mbit/s contain none of the access point's basic rates (1, 2, 5.5 and
        // 11), hence status 18. The extended rates are cleared too, so that the station offers
        // exactly the row's list.
        if (!row.stationRates.empty()) {
            req.supportedRates = row.stationRates;
            req.extendedRates.clear();
        }
        if (row.wrongSsid) req.ssid = ToBytes("SomeoneElse");
        auto r = Send(ap, BuildAssocRequest(req), subtype::kAssocResponse, Sta(1));
        ASSERT_TRUE(r) << row.what;
        EXPECT_EQ(r->p.Fixed16(2), row.expected) << row.what;
        EXPECT_EQ(r->p.Fixed16(4), 0) << row.what << ": no AID on failure";
        EXPECT_TRUE(r->p.walk.Find(eid::kSupportedRates)) << row.what;
        // The dereference relies on the entry made by OpenAuth: a refused association leaves the
        // station in the table, authenticated but not associated.
        EXPECT_FALSE(ap.FindStation(Sta(1))->associated) << row.what;
        // One in the row with the limit as well: station 9's association succeeded and does not
        // count as refused.
        EXPECT_EQ(ap.Counters().assocRefused, 1u) << row.what;
    }
}

// A station that skipped authentication gets a deauthentication frame instead of an association
// response with an error status, so Send is told to wait for that subtype. Association and
// reassociation requests are treated alike.
TEST_F(ConnTest, AssociationBeforeAuthenticationIsDeauthenticated) {
    AccessPoint ap(medium, OpenAp());
    ap.Start();
    for (bool reassociation : {false, true}) {
        AssocRequestParams req = AssocFor(ap, Sta(1));
        req.reassociation = reassociation;
        auto d = Send(ap, BuildAssocRequest(req), subtype::kDeauth, Sta(1));
        ASSERT_TRUE(d) << reassociation;
        EXPECT_EQ(d->p.Fixed16(0), reason::kClass2FromNonAuth);
    }
    // Neither request may leave an entry behind, or strangers could fill the table without
    // authenticating.
    EXPECT_TRUE(ap.Stations().empty());
}

TEST_F(ConnTest, AuthenticationRefusals) {
    AccessPoint ap(medium, OpenAp());
    ap.Start();
    struct Row {
        const char* what;
        uint16_t algorithm, transaction, expected;
    };
    // Status 13 says that the algorithm is not offered here, 14 that the transaction number is out
    // of sequence. The last row uses an algorithm the access point does accept, so the transaction
    // number alone is at fault.
    for (const Row& row : {Row{"shared key on an open AP", auth::kSharedKey, 1, 13},
                           Row{"FT without a mobility domain", auth::kFastTransition, 1, 13},
                           Row{"SAE", 3, 1, 13},
                           Row{"open, transaction 3", auth::kOpen, 3, 14}}) {
        AuthParams a;
        a.sa = Sta(1);
        a.da = a.bssid = ap.Config().bssid;
        a.algorithm = row.algorithm;
        a.transaction = row.transaction;
        auto r = Send(ap, BuildAuth(a), subtype::kAuth, Sta(1));
        ASSERT_TRUE(r) << row.what;
        // The fixed fields are algorithm at offset 0, transaction at 2 and status at 4. A refusal
        // repeats the algorithm asked for and counts the transaction up by one, so transaction 3
        // is answered with 4.
        EXPECT_EQ(r->p.Fixed16(0), row.algorithm) << row.what;
        EXPECT_EQ(r->p.Fixed16(2), row.transaction + 1) << row.what;
        EXPECT_EQ(r->p.Fixed16(4), row.expected) << row.what;
    }
    EXPECT_TRUE(ap.Stations().empty());
    // One for each row; the two unanswered frames below are sent after this check.
    EXPECT_EQ(ap.Counters().authRefused, 4u);
    // A frame for another BSSID in address 3, or from a group address, is not answered.
    AuthParams a;
    a.sa = Sta(1);
    a.da = ap.Config().bssid;
    a.bssid = MacAddress{{0x02, 0, 0, 0, 0x77, 0x77}};
    // The frame is addressed to this access point in address 1, but its BSSID field names another
    // network. Silence is the expected result, so Send has to come back empty.
    EXPECT_FALSE(Send(ap, BuildAuth(a), subtype::kAuth, Sta(1)));
    a.bssid = ap.Config().bssid;
    a.sa = MacAddress::Broadcast();
    EXPECT_FALSE(Send(ap, BuildAuth(a), subtype::kAuth, MacAddress::Broadcast()));
    EXPECT_TRUE(ap.Stations().empty());
}

// ---- shared key ----------------------------------------------------------------------------

// A stand-in cipher for the decrypt callback (the world wires the real WEP):
// the body after the 4-byte WEP header is the plaintext and a 4-byte sum,
// XORed with the key.  Only the access point's use of the callback is tested here.
Bytes ToyEncrypt(const Bytes& key, uint8_t keyIndex, const Bytes& plain) {
    // The WEP header: three IV bytes, which the toy cipher ignores, and the key index in the top
    // two bits of the fourth. Index 1 gives 0x40, index 2 gives 0x80.
    Bytes body = {0x11, 0x22, 0x33, (uint8_t)(keyIndex << 6)};
    uint32_t sum = 0;
    Bytes data = plain;
    for (uint8_t b : plain) sum += b;
    // The sum goes in with its low byte first, before the XOR, so it is encrypted along with the
    // text. For the plaintext 01 02 the appended bytes are 03 00 00 00.
    for (int i = 0; i < 4; i++) data.push_back((uint8_t)(sum >> (8 * i)));
    // The key repeats over the data and must not be empty, as its length is the divisor. An answer
    // with a 128-byte challenge has 136 bytes of plaintext, so the body is 4 + 136 + 4 = 144
    // bytes.
    for (size_t i = 0; i < data.size(); i++) body.push_back((uint8_t)(data[i] ^ key[i % key.size()]));
    return body;
}

// Undoes ToyEncrypt and checks the sum. It returns nothing if fewer than four bytes follow the
// header or if the sum does not match, which is how a wrong key shows itself to the access point.
std::optional<Bytes> ToyDecrypt(std::span<const uint8_t> key, std::span<const uint8_t> body) {
    Bytes data;
    // The key position counts from the end of the 4-byte header, to line up with ToyEncrypt. A
    // body of four bytes or fewer skips the loop and fails the size check below.
    for (size_t i = 4; i < body.size(); i++) data.push_back((uint8_t)(body[i] ^ key[(i - 4) % key.size()]));
    if (data.size() < 4) return std::nullopt;
    uint32_t sum = 0, icv = 0;
    for (size_t i = 0; i + 4 < data.size(); i++) sum += data[i];
    for (int i = 0; i < 4; i++) icv |= (uint32_t)data[data.size() - 4 + i] << (8 * i);
    if (sum != icv) return std::nullopt;
    // The sum is cut off, so the caller gets exactly the authentication body that was encrypted.
    data.resize(data.size() - 4);
    return data;
}

class SharedKeyTest : public ConnTest {
protected:
    static ApConfig WepAp() {
        ApConfig c = OpenAp(3);
        // Key 0 has 5 bytes and key 1 has 13. Indexes 2 and 3 are left without a key, which the
        // "key index without a key" row relies on.
        c.wep = WepConfig{{*FromHex("0102030405"), *FromHex("a1a2a3a4a5a6a7a8a9aaabacad")}, 0};
        c.authAlgorithms = {auth::kOpen, auth::kSharedKey};
        return c;
    }

    // Frame 3: algorithm 1, transaction 3, status 0 and the challenge, encrypted.
    static Bytes Answer(const AccessPoint& ap, const Bytes& challenge, uint8_t keyIndex, const Bytes& key,
                        uint16_t transaction = 3) {
        // Laid out by hand because the fields and the element are encrypted as one block. The
        // transaction and the challenge length are each written as one byte, so both must stay
        // below 256.
        Bytes plain = {0x01, 0x00, (uint8_t)transaction, 0x00, 0x00, 0x00, eid::kChallengeText, (uint8_t)challenge.size()};
        plain.insert(plain.end(), challenge.begin(), challenge.end());
        MgmtFrame f;
        f.subtype = subtype::kAuth;
        // The Protected bit marks the body as encrypted. WrongAnswersFail sends the same content
        // without it and is refused.
        f.flags = kFcProtected;
        f.da = f.bssid = ap.Config().bssid;
        f.sa = Sta(1);
        // The whole ciphertext goes into the fixed part, since an encrypted body has no readable
        // elements to list separately.
        f.fixed = ToyEncrypt(key, keyIndex, plain);
        return Serialize(f);
    }

    // Sends frame 1 and returns the challenge text from frame 2. A function that returns a value
    // cannot use ASSERT, so failures are recorded with EXPECT and an empty result is returned;
    // callers then check for 128 bytes before using it.
    Bytes Challenge(const AccessPoint& ap) {
        AuthParams a;
        a.sa = Sta(1);
        a.da = a.bssid = ap.Config().bssid;
        a.algorithm = auth::kSharedKey;
        auto r = Send(ap, BuildAuth(a), subtype::kAuth, Sta(1));
        EXPECT_TRUE(r);
        if (!r) return {};
        EXPECT_EQ(ToHex(Bytes(r->p.fixed.begin(), r->p.fixed.end())), "010002000000");
        const ElementView* text = r->p.walk.Find(eid::kChallengeText);
        EXPECT_TRUE(text);
        if (!text) return {};
        EXPECT_EQ(text->data.size(), 128u);
        // Copied out, because `text` points into `r`, which is gone when the function returns.
        return Bytes(text->data.begin(), text->data.end());
    }
};

TEST_F(SharedKeyTest, TheEncryptedChallengeAuthenticates) {
    ApConfig c = WepAp();
    AccessPoint ap(medium, c);
    ap.SetWepDecrypt(ToyDecrypt);
    ap.Start();
    Bytes challenge = Challenge(ap);
    ASSERT_EQ(challenge.size(), 128u);
    EXPECT_FALSE(ap.FindStation(Sta(1))->authenticated) << "half way";
    // With the second key, by its index.
    auto r = Send(ap, Answer(ap, challenge, 1, c.wep->keys[1]), subtype::kAuth, Sta(1));
    ASSERT_TRUE(r);
    EXPECT_EQ(ToHex(Bytes(r->p.fixed.begin(), r->p.fixed.end())), "010004000000");
    EXPECT_TRUE(ap.FindStation(Sta(1))->authenticated);
    // The table keeps the algorithm the station authenticated with, not the first one in the
    // access point's list, which is open.
    EXPECT_EQ(ap.FindStation(Sta(1))->algorithm, auth::kSharedKey);
    auto assoc = Associate(ap, Sta(1));
    ASSERT_TRUE(assoc);
    EXPECT_EQ(assoc->p.Fixed16(2), status::kSuccess);
    // The capability field comes first in the association response; bit 0x0010 tells the station
    // that the network encrypts.
    EXPECT_EQ(assoc->p.Fixed16(0) & 0x0010, 0x0010) << "privacy";
    // A second challenge differs from the first.
    EXPECT_NE(ToHex(Challenge(ap)), ToHex(challenge));
}

// The access points of a world check the answer with WEP itself: the
// challenge encrypted with the right key authenticates, with another key
// or a broken ICV it fails (status 15).
TEST_F(SharedKeyTest, WorldAccessPointsCheckTheAnswerWithWep) {
    sim::World w;
    w.accessPoints = {WepAp()};
    sim::WorldAir air(w);
    air.StartAll();
    AccessPoint& ap = *air.AccessPoints()[0];
    // The world has a medium of its own, so the fixture's radio would not be heard there.
    // Replacing `sta` makes Challenge and Send use a radio on the world's medium.
    sta = air.AddStationRadio("shared-key station");
    sta->Tune(Channel::Ghz24(1));
    struct Row {
        const char* what;
        uint8_t keyIndex;
        Bytes key;
        bool breakIcv;
        uint16_t expected;
    };
    const Bytes k1 = ap.Config().wep->keys[1];
    // The wrong key differs from key 1 in its last byte alone (ae for ad), and the broken ICV uses
    // the right key, so each failing row has a single cause.
    const Row rows[] = {
        {"right key", 1, k1, false, status::kSuccess},
        {"other key", 1, *FromHex("a1a2a3a4a5a6a7a8a9aaabacae"), false, status::kChallengeFailure},
        {"broken ICV", 1, k1, true, status::kChallengeFailure},
    };
    // All rows run against the same access point and station, and the successful one comes first.
    // The failing rows therefore also show that a new exchange does not leave the earlier
    // authentication standing.
    for (const Row& row : rows) {
        Bytes challenge = Challenge(ap);
        ASSERT_EQ(challenge.size(), 128u) << row.what;
        Bytes plain = {0x01, 0x00, 0x03, 0x00, 0x00, 0x00, eid::kChallengeText, (uint8_t)challenge.size()};
        plain.insert(plain.end(), challenge.begin(), challenge.end());
        const uint8_t iv[3] = {0x01, 0x02, 0x03};
        MgmtFrame f;
        f.subtype = subtype::kAuth;
        f.flags = kFcProtected;
        f.da = f.bssid = ap.Config().bssid;
        f.sa = Sta(1);
        f.fixed = sim::crypto::WepEncrypt(row.key, iv, row.keyIndex, plain);
        // WEP puts its 4-byte ICV at the end of the body, so flipping a bit of the last byte
        // damages the check value and leaves the challenge text intact.
        if (row.breakIcv) f.fixed.back() ^= 1;
        auto r = Send(ap, Serialize(f), subtype::kAuth, Sta(1));
        ASSERT_TRUE(r) << row.what;
        EXPECT_EQ(r->p.Fixed16(2), 4) << row.what;
        EXPECT_EQ(r->p.Fixed16(4), row.expected) << row.what;
        EXPECT_EQ(ap.FindStation(Sta(1))->authenticated, row.expected == status::kSuccess) << row.what;
    }
    air.StopAll();
}

// The wrong answers fall into two groups. Where a challenge is outstanding but the answer does not
// prove the key, the status is a challenge failure; where no answer is due, or the transaction
// number is wrong, it is a sequence error.
TEST_F(SharedKeyTest, WrongAnswersFail) {
    ApConfig c = WepAp();
    struct Row {
        const char* what;
        bool decrypter;
        bool sendChallenge;   // frame 1 first
        bool alterChallenge;
        uint8_t keyIndex;
        Bytes key;
        uint16_t transaction;
        uint16_t expected;
    };
    const Bytes k0 = c.wep->keys[0];
    const std::vector<Row> rows = {
        {"other challenge", true, true, true, 0, k0, 3, status::kChallengeFailure},
        {"wrong key", true, true, false, 0, *FromHex("0102030406"), 3, status::kChallengeFailure},
        {"key index without a key", true, true, false, 2, k0, 3, status::kChallengeFailure},
        {"no decrypter", false, true, false, 0, k0, 3, status::kChallengeFailure},
        {"no challenge sent", true, false, false, 0, k0, 3, status::kSequenceError},
        {"encrypted transaction 5", true, true, false, 0, k0, 5, status::kSequenceError},
    };
    for (const auto& row : rows) {
        // A new access point for each row, so that no challenge is left over from the row before;
        // "no challenge sent" depends on that.
        AccessPoint ap(medium, c);
        if (row.decrypter) ap.SetWepDecrypt(ToyDecrypt);
        ap.Start();
        // Without frame 1 there is no real challenge, so 128 bytes of filler give the answer its
        // usual length and form.
        Bytes challenge = row.sendChallenge ? Challenge(ap) : Bytes(128, 0x5a);
        // Changed before encryption, so the answer decrypts and its sum is right; only the
        // comparison with the challenge that was sent can refuse it.
        if (row.alterChallenge) challenge[77] ^= 1;
        auto r = Send(ap, Answer(ap, challenge, row.keyIndex, row.key, row.transaction), subtype::kAuth, Sta(1));
        ASSERT_TRUE(r) << row.what;
        // The reply carries transaction 4 even when the encrypted frame said 5, unlike the
        // refusals of plain frames in AuthenticationRefusals, which count up from the request.
        EXPECT_EQ(r->p.Fixed16(2), 4) << row.what;
        EXPECT_EQ(r->p.Fixed16(4), row.expected) << row.what;
        // Both outcomes are allowed: a refused station may be missing from the table or be listed
        // as not authenticated.
        auto s = ap.FindStation(Sta(1));
        EXPECT_TRUE(!s || !s->authenticated) << row.what;
        // Not authenticated: an association request is answered with a deauthentication.
        AssocRequestParams req = AssocFor(ap, Sta(1));
        EXPECT_TRUE(Send(ap, BuildAssocRequest(req), subtype::kDeauth, Sta(1))) << row.what;
    }
    // Frame 3 sent in the clear is no answer; one challenge takes one answer.
    AccessPoint ap(medium, c);
    ap.SetWepDecrypt(ToyDecrypt);
    ap.Start();
    Bytes challenge = Challenge(ap);
    AuthParams clear;
    clear.sa = Sta(1);
    clear.da = clear.bssid = ap.Config().bssid;
    clear.algorithm = auth::kSharedKey;
    clear.transaction = 3;
    clear.elements = {Element{eid::kChallengeText, challenge}};
    auto r = Send(ap, BuildAuth(clear), subtype::kAuth, Sta(1));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->p.Fixed16(4), status::kChallengeFailure);
    // This answer would have authenticated the station before the clear one was sent. The failed
    // attempt used up the challenge, so the status changes from a challenge failure to a sequence
    // error.
    r = Send(ap, Answer(ap, challenge, 0, k0), subtype::kAuth, Sta(1));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->p.Fixed16(4), status::kSequenceError) << "the challenge was spent: none outstanding";
}

// ---- fast BSS transition ----------------------------------------------------------------------

class FtTest : public ConnTest {
protected:
    // With `rsn` false this is an open network that still offers fast transition, so its FT frames
    // carry no keys or FT element. No passphrase is set in either case; a test that needs real
    // keys adds one.
    static ApConfig FtAp(bool rsn) {
        ApConfig c = OpenAp(4);
        c.mobilityDomain = MobilityDomainConfig{0x1234, 0x01};
        c.authAlgorithms = {auth::kOpen, auth::kFastTransition};
        if (rsn) c.rsn = SecurityConfig{"CCMP", {"CCMP"}, {"FT-PSK"}, 0};
        return c;
    }

    // RSN element with FT-PSK and one PMKID (the PMKR0Name).
    static Bytes Rsne() {
        // 38 bytes: 20 up to and including the capabilities, 2 for the PMKID count and 16 for the
        // PMKID. The name comes last, so the secured test can replace it by writing to the final
        // 16 bytes.
        return *FromHex("0100000fac040100000fac040100000fac040000" "0100" "00112233445566778899aabbccddeeff");
    }
    // FT element: MIC control, MIC, ANonce zero, SNonce, R0KH-ID subelement.
    static Bytes Ftie() {
        // 2 bytes of MIC control, 16 of MIC and 32 of ANonce make the 50 zero bytes. The SNonce a0
        // to bf fills 50 to 81, and the 11-byte R0KH-ID subelement follows. The element's own ID
        // and length are not included.
        Bytes f(50, 0);
        for (uint8_t i = 0; i < 32; i++) f.push_back((uint8_t)(0xa0 + i));
        Bytes r0 = {3, 9, 'k', 'q', '-', 'r', '0', 'k', 'h', '-', '1'};
        f.insert(f.end(), r0.begin(), r0.end());
        return f;
    }

    std::optional<Heard> FtAuth(const AccessPoint& ap, std::vector<Element> elements) {
        AuthParams a;
        a.sa = Sta(1);
        a.da = a.bssid = ap.Config().bssid;
        a.algorithm = auth::kFastTransition;
        a.elements = std::move(elements);
        return Send(ap, BuildAuth(a), subtype::kAuth, Sta(1));
    }
};

TEST_F(FtTest, FtAuthenticationAnswersWithTheMobilityDomainAndFtElement) {
    // Without a passphrase the access point has no PMK-R0 name to compare with, so the made-up
    // name in Rsne() is accepted.
    AccessPoint ap(medium, FtAp(true));
    Bytes mdie = {0x34, 0x12, 0x01};
    // The beacon advertises the mobility domain.
    Bytes beaconBytes = ap.BuildBeacon(0);
    auto beacon = ParseMgmt(beaconBytes);
    ASSERT_TRUE(beacon && beacon->walk.Find(eid::kMobilityDomain));
    EXPECT_EQ(ToHex(Bytes(beacon->walk.Find(eid::kMobilityDomain)->data.begin(), beacon->walk.Find(eid::kMobilityDomain)->data.end())),
              "341201");
    ap.Start();
    auto r = FtAuth(ap, {Element{eid::kRsn, Rsne()}, Element{eid::kMobilityDomain, mdie}, Element{eid::kFastTransition, Ftie()}});
    ASSERT_TRUE(r);
    EXPECT_EQ(ToHex(Bytes(r->p.fixed.begin(), r->p.fixed.end())), "020002000000");
    ASSERT_EQ(r->p.walk.end, WalkEnd::Clean);
    const ElementView* rsn = r->p.walk.Find(eid::kRsn);
    ASSERT_TRUE(rsn);
    EXPECT_EQ(ToHex(Bytes(rsn->data.begin(), rsn->data.end())), ToHex(Rsne())) << "the PMKR0Name comes back";
    const ElementView* md = r->p.walk.Find(eid::kMobilityDomain);
    ASSERT_TRUE(md);
    EXPECT_EQ(ToHex(Bytes(md->data.begin(), md->data.end())), "341201");
    const ElementView* ft = r->p.walk.Find(eid::kFastTransition);
    ASSERT_TRUE(ft);
    Bytes f(ft->data.begin(), ft->data.end());
    // 82 fixed bytes, then the R1KH-ID (2 + 6) and the R0KH-ID (2 + 9).
    ASSERT_EQ(f.size(), 82u + 8 + 11);
    // Both stay zero in this answer: the station needs the ANonce from this very frame before it
    // can derive the key for a MIC.
    EXPECT_EQ(ToHex(Bytes(f.begin(), f.begin() + 18)), std::string(36, '0')) << "MIC control and MIC";
    EXPECT_NE(ToHex(Bytes(f.begin() + 18, f.begin() + 50)), std::string(64, '0')) << "an ANonce";
    const Bytes sent = Ftie();
    EXPECT_EQ(ToHex(Bytes(f.begin() + 50, f.begin() + 82)), ToHex(Bytes(sent.begin() + 50, sent.begin() + 82))) << "SNonce";
    EXPECT_EQ(ToHex(Bytes(f.begin() + 82, f.begin() + 90)), "0106" "024b51001004") << "R1KH-ID: the BSSID";
    // Byte 90 is the R0KH-ID's subelement ID and 91 its length, so the name itself starts at 92.
    EXPECT_EQ(ToText(Bytes(f.begin() + 92, f.end())), "kq-r0kh-1");
    EXPECT_EQ(ap.FindStation(Sta(1))->algorithm, auth::kFastTransition);

    // The reassociation that follows, on a network whose keys this access
    // point does not hold (no passphrase): AID and mobility domain only.
    AssocRequestParams req = AssocFor(ap, Sta(1));
    req.reassociation = true;
    // Another access point's address, as for a station that is moving over from it.
    req.currentAp = MacAddress{{0x02, 0x4b, 0x51, 0x00, 0x10, 0x99}};
    req.extra = {Element{eid::kRsn, Rsne()}, Element{eid::kMobilityDomain, mdie}, Element{eid::kFastTransition, Ftie()}};
    auto re = Send(ap, BuildAssocRequest(req), subtype::kReassocResponse, Sta(1));
    ASSERT_TRUE(re);
    EXPECT_EQ(re->p.Fixed16(2), status::kSuccess);
    EXPECT_EQ(re->p.Fixed16(4), 0xc001);
    ASSERT_TRUE(re->p.walk.Find(eid::kMobilityDomain));
    EXPECT_FALSE(re->p.walk.Find(eid::kFastTransition));
    EXPECT_TRUE(ap.FindStation(Sta(1))->reassociated);
}

// With the network's passphrase the access point holds the station's keys:
// the FT authentication must name the PMK-R0 the passphrase and the
// station's R0KH-ID give, and the reassociation must carry the PMKR1Name,
// both nonces and an FT element whose MIC verifies under the KCK; the
// response's own MIC verifies and its GTK unwraps under the KEK.  The keys
// here come from the FT primitives, which are checked against independent
// vectors (tests/crypto/test_ft_keys.cpp).
TEST_F(FtTest, ASecuredReassociationNeedsTheNamesNoncesAndMic) {
    namespace c = sim::crypto;
    const Bytes mdie = {0x34, 0x12, 0x01};
    // Must be the same name that Ftie() sends: it enters the PMK-R0 derivation on both sides, and
    // a different one would give different keys.
    const Bytes r0kh = {'k', 'q', '-', 'r', '0', 'k', 'h', '-', '1'};
    struct Row {
        const char* what;
        // Runs after the MIC has been computed and gets both elements with their ID and length
        // bytes, which is why the offsets in the rows start with 2.
        std::function<void(Bytes& rsn, Bytes& fte)> spoil;   // of the reassociation's elements
        uint16_t expected;
    };
    // Byte 5 of the FT element lies inside the MIC, which follows the two bytes of MIC control.
    // The last row flips one bit at the end of the PMKR1Name.
    const std::vector<Row> rows = {
        {"as derived", [](Bytes&, Bytes&) {}, status::kSuccess},
        {"a wrong MIC", [](Bytes&, Bytes& f) { f[2 + 5] ^= 0x01; }, status::kInvalidFtie},
        {"another ANonce", [](Bytes&, Bytes& f) { f[2 + c::kFtAnonceOffset] ^= 0x01; }, status::kInvalidFtie},
        {"the PMKR0Name for the PMKR1Name", [](Bytes& r, Bytes&) { r[r.size() - 1] ^= 0x01; }, status::kInvalidPmkid},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ApConfig cfg = FtAp(true);
        cfg.rsnPassphrase = "kq-ft-air-psk";
        AccessPoint ap(medium, cfg);
        ap.Start();
        // This `sta` is the station's address and hides the fixture's radio of the same name for
        // the rest of the loop; Send still uses the radio.
        const MacAddress sta = Sta(1), bssid = cfg.bssid;
        const c::FtPmkR0 r0 = c::DeriveFtPmkR0(c::PassphraseToPmk(*cfg.rsnPassphrase, cfg.ssid), cfg.ssid, 0x1234, r0kh,
                                               sta.b.data());
        Bytes rsne = Rsne();
        // The first exchange names the PMK-R0. The request further down replaces the same 16 bytes
        // with the PMKR1Name.
        std::copy(r0.pmkR0Name.begin(), r0.pmkR0Name.end(), rsne.end() - 16);
        auto auth = FtAuth(ap, {Element{eid::kRsn, rsne}, Element{eid::kMobilityDomain, mdie},
                                Element{eid::kFastTransition, Ftie()}});
        ASSERT_TRUE(auth);
        ASSERT_EQ(auth->p.Fixed16(4), status::kSuccess);
        const ElementView* answer = auth->p.walk.Find(eid::kFastTransition);
        ASSERT_TRUE(answer && answer->data.size() >= c::kFtFixedBytes);
        // The ANonce is new in each exchange, so the keys can be derived only after this answer
        // has been read.
        const Bytes anonce(answer->data.begin() + c::kFtAnonceOffset, answer->data.begin() + c::kFtAnonceOffset + 32);
        const Bytes snonce(answer->data.begin() + c::kFtSnonceOffset, answer->data.begin() + c::kFtFixedBytes);
        // The access point's key holder ID is its BSSID, the value its answer gives as R1KH-ID.
        const c::FtPmkR1 r1 = c::DeriveFtPmkR1(r0, bssid.b.data(), sta.b.data());
        const c::Ptk ptk = c::DeriveFtPtk(r1.pmkR1, snonce, anonce, bssid.b.data(), sta.b.data());
        // RSN element with the PMKR1Name; FT element: 3 elements, both
        // nonces, R1KH-ID and R0KH-ID.
        Bytes rsn(2 + rsne.size());
        rsn[0] = 48;
        rsn[1] = (uint8_t)rsne.size();
        std::copy(rsne.begin(), rsne.end(), rsn.begin() + 2);
        std::copy(r1.pmkR1Name.begin(), r1.pmkR1Name.end(), rsn.end() - 16);
        // The header, the MIC control and the MIC start out as zeros; the MIC is computed with its
        // own field zero and filled in afterwards.
        Bytes fte(2 + c::kFtAnonceOffset, 0);
        fte[0] = 55;
        // The second MIC control byte is the number of elements the MIC covers: the RSN, mobility
        // domain and FT elements.
        fte[3] = 3;
        fte.insert(fte.end(), anonce.begin(), anonce.end());
        fte.insert(fte.end(), snonce.begin(), snonce.end());
        const Bytes subs = {1, 6, bssid.b[0], bssid.b[1], bssid.b[2], bssid.b[3], bssid.b[4], bssid.b[5]};
        fte.insert(fte.end(), subs.begin(), subs.end());
        fte.push_back(3);
        fte.push_back((uint8_t)r0kh.size());
        fte.insert(fte.end(), r0kh.begin(), r0kh.end());
        // Set once all subelements are in place: 82 + 8 + 11 = 101.
        fte[1] = (uint8_t)(fte.size() - 2);
        const Bytes mde = {54, 3, 0x34, 0x12, 0x01};
        // The 5 is the message's number in the exchange and goes into the MIC. The response is
        // checked with 6 below, so a request's MIC cannot pass for a response's.
        auto signedFte = c::FtWithMic(ptk.kck, sta.b.data(), bssid.b.data(), 5, rsn, mde, fte);
        ASSERT_TRUE(signedFte);
        fte = *signedFte;
        // The MIC is not computed again, so a changed name or nonce would break it as well. The
        // expected codes therefore also fix the order of the checks.
        row.spoil(rsn, fte);
        AssocRequestParams req = AssocFor(ap, sta);
        req.reassociation = true;
        req.currentAp = MacAddress{{0x02, 0x4b, 0x51, 0x00, 0x10, 0x99}};
        // The two header bytes are dropped because Element carries the ID separately and the
        // length follows from its data.
        req.extra = {Element{eid::kRsn, Bytes(rsn.begin() + 2, rsn.end())}, Element{eid::kMobilityDomain, mdie},
                     Element{eid::kFastTransition, Bytes(fte.begin() + 2, fte.end())}};
        auto re = Send(ap, BuildAssocRequest(req), subtype::kReassocResponse, sta);
        ASSERT_TRUE(re);
        EXPECT_EQ(re->p.Fixed16(2), row.expected);
        // Only the altered MIC is counted here: the wrong name and the wrong ANonce are refused
        // before the MIC is looked at.
        EXPECT_EQ(ap.Counters().ftMicRefused, std::string(row.what) == "a wrong MIC" ? 1u : 0u);
        if (row.expected != status::kSuccess) continue;
        // Puts the ID and length back in front of an element's data, because the MIC covers them
        // too. A missing element gives an empty result, which the check below catches.
        auto whole = [&](uint8_t id) {
            const ElementView* e = re->p.walk.Find(id);
            if (e == nullptr) return Bytes();
            Bytes b(2 + e->data.size());
            b[0] = id;
            b[1] = (uint8_t)e->data.size();
            std::copy(e->data.begin(), e->data.end(), b.begin() + 2);
            return b;
        };
        const Bytes rRsn = whole(eid::kRsn), rMde = whole(eid::kMobilityDomain), rFte = whole(eid::kFastTransition);
        ASSERT_FALSE(rRsn.empty() || rMde.empty() || rFte.empty());
        EXPECT_EQ(Bytes(rRsn.end() - 16, rRsn.end()), r1.pmkR1Name);
        EXPECT_TRUE(c::FtMicValid(ptk.kck, sta.b.data(), bssid.b.data(), 6, rRsn, rMde, rFte));
        // GTK subelement (id 2) after the R1KH-ID: key info, length 16, RSC, 24 wrapped bytes.
        ASSERT_GE(rFte.size(), 2 + c::kFtFixedBytes + 8 + 2 + 35u);
        // 2 + 82 + 8 = 92, just past the R1KH-ID. From there: ID, length, two bytes of key info,
        // the key length at +4, eight bytes of RSC from +5 and the wrapped key from +13 to +36, so
        // the subelement's length is 2 + 1 + 8 + 24 = 35.
        const size_t gtkAt = 2 + c::kFtFixedBytes + 8;
        ASSERT_EQ(rFte[gtkAt], 2);
        ASSERT_EQ(rFte[gtkAt + 1], 35);
        EXPECT_EQ(rFte[gtkAt + 4], 16);
        // AES key wrap adds 8 bytes, so 24 wrapped bytes hold a 16-byte key. Unwrapping checks
        // itself: with a wrong KEK there would be no value.
        auto gtk = c::AesKeyUnwrap(ptk.kek, Bytes(rFte.begin() + (long)gtkAt + 13, rFte.begin() + (long)gtkAt + 37));
        ASSERT_TRUE(gtk.has_value());
        EXPECT_EQ(gtk->size(), 16u);
    }
}

TEST_F(FtTest, FtAuthenticationRefusals) {
    Bytes mdie = {0x34, 0x12, 0x01};
    struct Row {
        const char* what;
        bool rsn;
        std::vector<Element> elements;
        uint16_t expected;
    };
    // The mobility domain is tried as missing, different (0x1235 for 0x1234) and one byte short.
    // The FT element is tried as missing and at 81 bytes, one less than its fixed part. The last
    // row shows that an open network needs no FT element at all.
    const std::vector<Row> rows = {
        {"no mobility domain", true, {Element{eid::kRsn, Rsne()}, Element{eid::kFastTransition, Ftie()}}, status::kInvalidMdie},
        {"another mobility domain", true,
         {Element{eid::kRsn, Rsne()}, Element{eid::kMobilityDomain, {0x35, 0x12, 0x01}}, Element{eid::kFastTransition, Ftie()}},
         status::kInvalidMdie},
        {"short mobility domain", false, {Element{eid::kMobilityDomain, {0x34, 0x12}}}, status::kInvalidMdie},
        {"no FT element with RSN", true, {Element{eid::kRsn, Rsne()}, Element{eid::kMobilityDomain, mdie}}, status::kInvalidFtie},
        {"short FT element", true,
         {Element{eid::kRsn, Rsne()}, Element{eid::kMobilityDomain, mdie}, Element{eid::kFastTransition, Bytes(81, 0)}},
         status::kInvalidFtie},
        {"open FT", false, {Element{eid::kMobilityDomain, mdie}}, status::kSuccess},
    };
    for (const auto& row : rows) {
        AccessPoint ap(medium, FtAp(row.rsn));
        ap.Start();
        auto r = FtAuth(ap, row.elements);
        ASSERT_TRUE(r) << row.what;
        EXPECT_EQ(r->p.Fixed16(4), row.expected) << row.what;
        if (row.expected == status::kSuccess) {
            // An open network's FT answer: the mobility domain only.
            EXPECT_TRUE(r->p.walk.Find(eid::kMobilityDomain)) << row.what;
            EXPECT_FALSE(r->p.walk.Find(eid::kFastTransition)) << row.what;
            EXPECT_FALSE(r->p.walk.Find(eid::kRsn)) << row.what;
        } else {
            // A refused FT authentication leaves no table entry, so a reassociation after it would
            // find the station unauthenticated.
            EXPECT_FALSE(ap.FindStation(Sta(1))) << row.what;
        }
    }
}

}  // namespace
}  // namespace airtest
