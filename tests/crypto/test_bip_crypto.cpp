// AES-128-CMAC against the RFC 4493 vectors, and BIP-CMAC-128 over a
// broadcast deauthentication: the AAD masks Retry, Power Management and
// More Data, the MIC element closes the body, and any changed bit of the
// covered bytes (or another key) fails the MIC.  The expected MIC was
// computed apart from this code (openssl's CMAC over the literal AAD and
// body below).
#include <gtest/gtest.h>

#include "support/hex_bytes.h"

#include <string>

#include "sim/crypto/Bip.h"

namespace {

using sim::crypto::Bytes;

Bytes Hex(const std::string& s) { return kqtest::HexBytes(s); }

TEST(BipCrypto, AesCmacRfc4493Vectors) {
    const Bytes key = Hex("2b7e1516 28aed2a6 abf71588 09cf4f3c");
    const std::string m =
        "6bc1bee2 2e409f96 e93d7e11 7393172a ae2d8a57 1e03ac9c 9eb76fac 45af8e51"
        "30c81c46 a35ce411 e5fbc119 1a0a52ef f69f2445 df4f9b17 ad2b417b e66c3710";
    struct Case {
        size_t bytes;
        const char* mac;
    };
    for (const Case& c : {Case{0, "bb1d6929 e9593728 7fa37d12 9b756746"}, Case{16, "070a16b4 6b4d4144 f79bdd9d d04a287c"},
                          Case{40, "dfa66747 de9ae630 30ca3261 1497c827"}, Case{64, "51f0bebf 7e3b9d92 fc497417 79363cfe"}}) {
        Bytes msg = Hex(m);
        msg.resize(c.bytes);
        auto mac = sim::crypto::AesCmac(key.data(), msg);
        EXPECT_EQ(Bytes(mac.begin(), mac.end()), Hex(c.mac)) << c.bytes << " bytes";
    }
}

// Deauthentication, Retry | Power Management | More Data set, to everyone
// from 02:4b:51:00:00:31, reason 2; IGTK 00..0f, key id 4, IPN 1.
const Bytes kHeader = Hex("c0 38 0000 ffffffffffff 024b51000031 024b51000031 1000");
const Bytes kIgtk = Hex("000102030405060708090a0b0c0d0e0f");

TEST(BipCrypto, ProtectsABroadcastDeauthentication) {
    EXPECT_EQ(sim::crypto::BipAad(kHeader), Hex("c000 ffffffffffff 024b51000031 024b51000031"));
    const Bytes body = sim::crypto::BipProtect(kIgtk.data(), 4, 1, kHeader, Hex("0200"));
    EXPECT_EQ(body, Hex("0200 4c10 0400 010000000000 e22b6f923adad391"));
    auto mmie = sim::crypto::FindMmie(body);
    ASSERT_TRUE(mmie.has_value());
    EXPECT_EQ(mmie->keyId, 4);
    EXPECT_EQ(mmie->ipn, 1u);
    EXPECT_TRUE(sim::crypto::BipVerify(kIgtk.data(), kHeader, body));
    Bytes seq = kHeader;
    seq[22] = 0x77;   // the sequence number is outside the AAD
    seq[2] = 0x3A;    // and so is the duration
    EXPECT_TRUE(sim::crypto::BipVerify(kIgtk.data(), seq, body));
}

TEST(BipCrypto, AnyCoveredChangeFailsTheMic) {
    const Bytes body = sim::crypto::BipProtect(kIgtk.data(), 4, 1, kHeader, Hex("0200"));
    struct Case {
        const char* what;
        bool header;      // flip in the header, else in the body
        size_t at;
    };
    for (const Case& c : {Case{"subtype", true, 0}, Case{"protected bit", true, 1}, Case{"address 1", true, 4},
                          Case{"address 2", true, 15}, Case{"address 3", true, 21}, Case{"reason", false, 0},
                          Case{"key id", false, 4}, Case{"IPN", false, 6}, Case{"MIC", false, 19}}) {
        Bytes h = kHeader, b = body;
        if (c.header) {
            h[c.at] ^= c.at == 1 ? 0x40 : 0x01;
        } else {
            b[c.at] ^= 0x01;
        }
        EXPECT_FALSE(sim::crypto::BipVerify(kIgtk.data(), h, b)) << c.what;
    }
    Bytes other = kIgtk;
    other[15] ^= 0x80;
    EXPECT_FALSE(sim::crypto::BipVerify(other.data(), kHeader, body)) << "another IGTK";
    EXPECT_FALSE(sim::crypto::FindMmie(Hex("0200")).has_value()) << "no element";
    EXPECT_FALSE(sim::crypto::BipVerify(kIgtk.data(), kHeader, Hex("0200"))) << "no element";
    Bytes wrongLength = body;
    wrongLength[3] = 15;
    EXPECT_FALSE(sim::crypto::FindMmie(wrongLength).has_value()) << "an element of another length";
}

}  // namespace
