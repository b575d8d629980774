// Malformed and refused authentication and association requests, each sent
// by a client station over the air: what the access point answers (or that
// it stays silent) and what is left of the client's entry.
#include <functional>

#include "ap/ap_peers_fixture.h"

namespace kqtest {
namespace {

using sim::air::ClientStation;

// Low byte first, as 802.11 sends its 16-bit fields: 0x0421 becomes 21 04.
Bytes Le(uint16_t v) { return {(uint8_t)v, (uint8_t)(v >> 8)}; }
// Taking Bytes parts lets a call mix helper results with brace literals such as {1, 0}, so a body
// reads in wire order.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) {
        for (uint8_t b : p) out.push_back(b);
    }
    return out;
}
// Element id 0, a length byte, then the text with no terminator. Nothing caps the length at 32,
// which lets the 33-byte case build its oversized SSID.
Bytes Ssid(const std::string& s) {
    Bytes e;
    e.push_back(0);
    e.push_back((uint8_t)s.size());
    for (char ch : s) e.push_back((uint8_t)ch);
    return e;
}
// Element id 1 with eight rates in units of 500 kb/s, the top bit marking a basic rate: 0x82 is 1
// Mb/s basic, 0x0C is 6 Mb/s. Cases that test something else include it, because a request with no
// rates element gets no answer.
const Bytes kRates = {1, 8, 0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24};
// Association request body: capability 0x0421, listen interval 10, elements.
Bytes AssocBody(const Bytes& elements) { return Cat({Le(0x0421), Le(10), elements}); }
// An RSN element: version 1, group, pairwise list, AKM list, capabilities 0.
Bytes Rsn(uint8_t group, std::vector<uint8_t> pairwise, std::vector<uint8_t> akm, int pairwiseCount = -1,
          int akmCount = -1) {
    Bytes b = {1, 0, 0x00, 0x0F, 0xAC, group};
    // A negative count writes the list's real size; any other value is written as it stands while
    // the suites stay the same. Rsn(4, {4}, {2}, 0xFFFF) announces 65535 pairwise suites and
    // carries one.
    b = Cat({b, Le((uint16_t)(pairwiseCount < 0 ? pairwise.size() : pairwiseCount))});
    for (uint8_t s : pairwise) b = Cat({b, {0x00, 0x0F, 0xAC, s}});
    b = Cat({b, Le((uint16_t)(akmCount < 0 ? akm.size() : akmCount))});
    for (uint8_t s : akm) b = Cat({b, {0x00, 0x0F, 0xAC, s}});
    b = Cat({b, {0, 0}});
    // The length is taken from the bytes really present, so a false suite count sits inside an
    // element that is itself well formed. One pairwise and one AKM suite give 6+2+4+2+4+2 = 20.
    Bytes e = {48, (uint8_t)b.size()};
    return Cat({e, b});
}

// What the client hears after its request: nothing, or one frame of a
// subtype with its status or reason code.
struct Expect {
    // With -1 the code is not looked at, but the entry still is.
    int subtype;      // -1: no answer at all
    uint16_t code;    // status (authentication, association) or reason (disassociation)
    bool entryAfter;  // the client still has an entry
};

struct Case {
    const char* name;
    bool authenticateFirst;
    // Built only once the case's station exists, since the frame carries that station's addresses.
    std::function<Bytes(const ClientStation&)> frame;
    Expect expect;
};

// Sends each case's frame from a station of its own and compares the answer and the remaining
// entry. A failed ASSERT returns from here and drops the remaining cases; a failed EXPECT lets
// them go on.
void RunCases(ApPeersTest* t, const std::vector<Case>& cases,
              std::function<ClientStation&(uint8_t)> client, std::function<void()> run,
              std::function<bool(const ClientStation&)> known) {
    uint8_t n = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new station number per case keeps an entry left by one case from affecting the next.
        ClientStation& s = client(n++);
        if (c.authenticateFirst) {
            s.Authenticate();
            run();
            // Reads the authentication answer before the request goes out; the check below allows
            // just one frame, the answer to the request itself.
            ASSERT_EQ(s.Received(MGMT_SUBTYPE_AUTH).size(), 1u);
        }
        s.Send(c.frame(s));
        run();
        auto got = s.Received();
        if (c.expect.subtype < 0) {
            EXPECT_TRUE(got.empty()) << "answered with subtype " << (got.empty() ? 0 : got[0][0] >> 4);
        } else {
            ASSERT_EQ(got.size(), 1u);
            // The subtype is the upper four bits of the first frame-control byte: 0xB0 gives 11,
            // authentication.
            EXPECT_EQ(got[0][0] >> 4, c.expect.subtype);
            // Offsets count the 24-byte header. A disassociation starts with its reason (24), an
            // association response has the capability before its status (26), and an
            // authentication has algorithm and sequence first (28).
            size_t at = c.expect.subtype == MGMT_SUBTYPE_AUTH ? 28 : c.expect.subtype == MGMT_SUBTYPE_DISASSOC ? 24 : 26;
            ASSERT_GE(got[0].size(), at + 2);
            EXPECT_EQ(got[0][at] | (got[0][at + 1] << 8), c.expect.code);
        }
        EXPECT_EQ(known(s), c.expect.entryAfter);
    }
    (void)t;
}

class ApRequestsTest : public ApPeersTest {
protected:
    void Cases(const std::vector<Case>& cases) {
        // The client lambda names its reference return type because a deduced one would be a copy,
        // which cannot bind to ClientStation&.
        RunCases(
            this, cases, [this](uint8_t n) -> ClientStation& { return Client(n); }, [this] { Run(); },
            [this](const ClientStation& s) { return Known(s); });
    }
};

// A well-formed challenge element: id 16, length 128, bytes 0 to 127. The case using it is
// therefore refused with status 1 because no challenge was issued, not for its shape.
const Bytes kChallenge = [] {
    Bytes c = {16, 128};
    for (int i = 0; i < 128; i++) c.push_back((uint8_t)i);
    return c;
}();

// Malformed requests are dropped in silence, while a refused authentication method is answered
// with a status. A dropped association request does not cost an authenticated client its entry; a
// station that never authenticated has none afterwards.
TEST_F(ApRequestsTest, MalformedOrRefusedRequestsOfAnOpenNetwork) {
    Open();
    const std::string ssid = kSsid;
    // The lambdas may hold ssid by reference because Cases runs them before this function returns.
    std::vector<Case> cases = {
        {"SAE authentication", false, [](auto& s) { return s.Mgmt(11, Cat({Le(3), Le(1), Le(0)})); }, {-1, 0, false}},
        {"authentication sequence 2", false, [](auto& s) { return s.Mgmt(11, Cat({Le(0), Le(2), Le(0)})); },
         {-1, 0, false}},
        {"authentication without its status", false, [](auto& s) { return s.Mgmt(11, Cat({Le(0), Le(1)})); },
         {-1, 0, false}},
        {"shared key on an open network", false, [](auto& s) { return s.Mgmt(11, Cat({Le(1), Le(1), Le(0)})); },
         {MGMT_SUBTYPE_AUTH, 13, false}},
        {"shared-key answer without its challenge", false,
         [](auto& s) { return s.Mgmt(11, Cat({Le(1), Le(3), Le(0)}), 0x4000); }, {-1, 0, false}},
        {"shared-key answer never challenged", false,
         [](auto& s) { return s.Mgmt(11, Cat({Le(1), Le(3), Le(0), kChallenge}), 0x4000); },
         {MGMT_SUBTYPE_AUTH, 1, false}},
        {"association without authentication", false,
         [&](auto& s) { return s.Mgmt(0, AssocBody(Cat({Ssid(ssid), kRates}))); }, {-1, 0, false}},
        {"element running past the frame", true,
         [&](auto& s) { return s.Mgmt(0, AssocBody(Cat({Ssid(ssid), kRates, {221, 40, 0x00, 0x50, 0xF2}}))); },
         {-1, 0, true}},
        {"SSID of 33 bytes", true, [&](auto& s) { return s.Mgmt(0, AssocBody(Cat({Ssid(std::string(33, 'x')), kRates}))); },
         {-1, 0, true}},
        {"another network's SSID", true, [&](auto& s) { return s.Mgmt(0, AssocBody(Cat({Ssid("other"), kRates}))); },
         {-1, 0, true}},
        {"no supported rates", true, [&](auto& s) { return s.Mgmt(0, AssocBody(Ssid(ssid))); }, {-1, 0, true}},
        {"reassociation with 13 rates", true,
         [&](auto& s) {
             Bytes rates = {1, 13};
             for (int i = 0; i < 13; i++) rates.push_back(0x0C);
             // A reassociation request carries the current access point's address between the
             // listen interval and the elements, so AssocBody cannot build it.
             Bytes body = Cat({Le(0x0421), Le(10), Bytes(s.Bssid().b.begin(), s.Bssid().b.end()), Ssid(ssid), rates});
             return s.Mgmt(2, body);
         },
         {-1, 0, true}},
        {"request shorter than its fixed fields", true, [](auto& s) { return s.Mgmt(0, Le(0x0421)); },
         {-1, 0, true}},
        // Settled cases that are admitted: rates of length 0 take the default set.
        {"empty rates element", true, [&](auto& s) { return s.Mgmt(0, AssocBody(Cat({Ssid(ssid), {1, 0}}))); },
         {MGMT_SUBTYPE_ASSOC_RSP, 0, true}},
    };
    Cases(cases);
}

// A suite the network does not accept is answered with a disassociation whose reason tells which
// one failed: 18 group, 19 pairwise, 13 AKM. The client's entry goes with it. The element cut off
// after its pairwise count is instead dropped in silence and the entry stays.
TEST_F(ApRequestsTest, SecurityElementsOfAWpa2Network) {
    Open(AP_AUTH_RSNA_PSK, AP_CIPHER_CCMP);
    const std::string ssid = kSsid;
    // Captures by value: rsn is a parameter that is gone by the time RunCases calls the returned
    // lambda.
    auto assoc = [ssid](Bytes rsn) {
        return [ssid, rsn](const ClientStation& s) { return s.Mgmt(0, AssocBody(Cat({Ssid(ssid), kRates, rsn}))); };
    };
    std::vector<Case> cases = {
        {"no pairwise suite", true, assoc(Rsn(4, {}, {2}, 0)), {MGMT_SUBTYPE_DISASSOC, 19, false}},
        {"pairwise count past the element", true, assoc(Rsn(4, {4}, {2}, 0xFFFF)),
         {MGMT_SUBTYPE_DISASSOC, 19, false}},
        {"no AKM suite", true, assoc(Rsn(4, {4}, {}, -1, 0)), {MGMT_SUBTYPE_DISASSOC, 13, false}},
        {"AKM count past the element", true, assoc(Rsn(4, {4}, {2}, -1, 9)), {MGMT_SUBTYPE_DISASSOC, 13, false}},
        {"TKIP pairwise", true, assoc(Rsn(4, {2}, {2})), {MGMT_SUBTYPE_DISASSOC, 19, false}},
        {"TKIP group", true, assoc(Rsn(2, {4}, {2})), {MGMT_SUBTYPE_DISASSOC, 18, false}},
        {"802.1X key management", true, assoc(Rsn(4, {4}, {1})), {MGMT_SUBTYPE_DISASSOC, 13, false}},
        {"RSN element of 8 bytes", true, assoc(Bytes{48, 8, 1, 0, 0x00, 0x0F, 0xAC, 4, 0, 0}), {-1, 0, true}},
        // A group the driver runs lets such a station in for WPS.
        {"no RSN element", true, assoc(Bytes{}), {MGMT_SUBTYPE_ASSOC_RSP, 0, true}},
        {"CCMP and PSK", true, assoc(Rsn(4, {4}, {2})), {MGMT_SUBTYPE_ASSOC_RSP, 0, true}},
    };
    Cases(cases);
}

}  // namespace
}  // namespace kqtest
