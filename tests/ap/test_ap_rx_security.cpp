// The receive security rules on the host's WPA2 access point, each in a
// case where it alone decides, the frames sent over the air by a client
// keyed through the real 4-way handshake (CCMP by the chip): fragments
// whose packet numbers do not follow one another are not joined (the same
// fragments numbered in turn are), a plaintext frame on the protected link
// is dropped, and a unicast frame sent again with its packet number is
// dropped by the chip's decryption (the driver keeps no unicast packet
// number of its own).
#include "ap/ap_stations_fixture.h"

namespace kqtest {
namespace {

class ApRxSecurityTest : public ApStationsTest {
protected:
    // The client's frame to the access point cut in two fragments of
    // sequence `seq` (the LLC/SNAP header and payload split in the middle).
    std::vector<Bytes> Fragments(Client& c, uint16_t seq, uint8_t tag) {
        Bytes whole = c.station->Data(bssid, kEtherType, Bytes(60, tag), false, seq);
        const size_t half = 24 + (whole.size() - 24) / 2;
        Bytes f0, f1;
        for (size_t i = 0; i < whole.size(); i++) {
            if (i < half) f0.push_back(whole[i]);
            if (i < 24 || i >= half) f1.push_back(whole[i]);
        }
        f0[1] |= 0x04;   // More Fragments
        f0[22] = (uint8_t)(seq << 4);
        f0[23] = (uint8_t)(seq >> 4);
        f1[22] = (uint8_t)((seq << 4) | 1);
        f1[23] = (uint8_t)(seq >> 4);
        return {f0, f1};
    }
    size_t ToHost(const Client& c) { return session->Stations().at(c.Address()).toHost; }
};

TEST_F(ApRxSecurityTest, EachRuleAloneDecidesOverAWpa2Link) {
    StartNetwork("KqSoftAp", "kq-soft-ap-wpa2");
    if (HasFatalFailure()) return;
    Client& c = AddClient(1);
    ASSERT_TRUE(Join(c)) << why;
    struct Case {
        const char* what;
        std::function<void()> send;
        size_t delivered;
    };
    uint16_t seq = 100;
    const Case cases[] = {
        {"fragments with consecutive packet numbers",
         [&] {
             for (const Bytes& f : Fragments(c, seq++, 0x41)) ASSERT_TRUE(c.station->Send(*c.wpa->Protect(f)));
         },
         1},
        {"fragments whose packet numbers skip one",
         [&] {
             auto fr = Fragments(c, seq++, 0x42);
             ASSERT_TRUE(c.station->Send(*c.wpa->Protect(fr[0])));
             (void)c.wpa->Protect(fr[0]);   // a packet number spent elsewhere
             ASSERT_TRUE(c.station->Send(*c.wpa->Protect(fr[1])));
         },
         0},
        {"a protected frame",
         [&] { ASSERT_TRUE(c.station->Send(*c.wpa->Protect(c.station->Data(bssid, kEtherType, Bytes(40, 0x43), false, seq++)))); },
         1},
        {"a plaintext frame on the protected link",
         [&] { ASSERT_TRUE(c.station->Send(c.station->Data(bssid, kEtherType, Bytes(40, 0x44), false, seq++))); },
         0},
        {"a protected frame sent twice with one packet number",
         [&] {
             const Bytes f = *c.wpa->Protect(c.station->Data(bssid, kEtherType, Bytes(40, 0x45), false, seq++));
             ASSERT_TRUE(c.station->Send(f));
             Run(20);
             // The same frame again, as a fresh transmission (the retry bit
             // clear and a new sequence number do not hide it).
             Bytes again = f;
             again[22] = (uint8_t)(seq << 4);
             again[23] = (uint8_t)(seq++ >> 4);
             ASSERT_TRUE(c.station->Send(again));
         },
         1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const size_t before = ToHost(c);
        k.send();
        Run(100);
        EXPECT_EQ(ToHost(c) - before, k.delivered);
    }
    // The link still carries data.
    Send(c, bssid, 0x46);
    Run(100);
    EXPECT_GE(ToHost(c), 3u);
}

}  // namespace
}  // namespace kqtest
