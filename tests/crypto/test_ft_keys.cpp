// The fast-transition key hierarchy and the FT element's MIC against
// vectors computed apart from this code: Python's hashlib/hmac for the
// KDF and SHA-256 names and the cryptography package's AES-CMAC, written
// from the 802.11r definitions (the XXKey is the PMK of "password"/"IEEE",
// a published PBKDF2 vector).  A changed byte of any covered input, or
// another sequence number, fails the MIC.
#include <gtest/gtest.h>

#include "support/hex_bytes.h"

#include <string>

#include "sim/crypto/FtKeys.h"

namespace {

using sim::crypto::Bytes;

Bytes Hex(const std::string& s) { return kqtest::HexBytes(s); }
Bytes Ascii(const char* s) { return Bytes(s, s + std::char_traits<char>::length(s)); }

const Bytes kXxKey = Hex("f42c6fc52df0ebef9ebb4b90b38a5f902e83fe1b135a70e23aed762e9710a12e");
const uint8_t kSta[6] = {0x02, 0, 0, 0, 0, 0x01};
const uint8_t kAp[6] = {0x02, 0, 0, 0, 0x01, 0x01};   // R1KH-ID and BSSID
const char* kR0kh = "kq-r0kh.example";

Bytes Range(uint8_t from, size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = (uint8_t)(from + i);
    return b;
}

TEST(FtKeys, HierarchyMatchesIndependentVectors) {
    auto r0 = sim::crypto::DeriveFtPmkR0(kXxKey, Ascii("IEEE"), 0x1234, Ascii(kR0kh), kSta);
    EXPECT_EQ(r0.pmkR0, Hex("07192121d6cac420f13021dddf8e4dc4ae80c039f0df8d75a39bf4aea0d28e6d"));
    EXPECT_EQ(r0.pmkR0Name, Hex("0f86eb216e44d59ae873794eaba67a5b"));
    auto r1 = sim::crypto::DeriveFtPmkR1(r0, kAp, kSta);
    EXPECT_EQ(r1.pmkR1, Hex("a4ac6ea4cee20a82aadaf535b29a12f35ebe67a0cd154af5e8479da904c46838"));
    EXPECT_EQ(r1.pmkR1Name, Hex("daa3fe46bb8f42736ef2d45a2e397d10"));
    const Bytes snonce = Range(0x10, 32), anonce = Range(0x30, 32);
    auto ptk = sim::crypto::DeriveFtPtk(r1.pmkR1, snonce, anonce, kAp, kSta);
    EXPECT_EQ(ptk.kck, Hex("2b3c87860e555d98c78e5f57fb4fd1f7"));
    EXPECT_EQ(ptk.kek, Hex("df944dc697447c3894170c64123e653e"));
    EXPECT_EQ(ptk.tk, Hex("13e95e85cea14be5c30ef43195bc6e0a"));
    EXPECT_EQ(sim::crypto::FtPtkName(r1.pmkR1Name, snonce, anonce, kAp, kSta), Hex("c74da56bd7e09aeb5f2dabdd867f77d2"));
    // Inputs out of their ranges give nothing.
    EXPECT_TRUE(sim::crypto::DeriveFtPmkR0(kXxKey, Bytes(33, 'a'), 1, Ascii(kR0kh), kSta).pmkR0.empty());
    EXPECT_TRUE(sim::crypto::DeriveFtPmkR0(kXxKey, Ascii("IEEE"), 1, Bytes(), kSta).pmkR0.empty());
    EXPECT_TRUE(sim::crypto::DeriveFtPtk(r1.pmkR1, Bytes(31, 0), anonce, kAp, kSta).tk.empty());
}

TEST(FtKeys, ReassociationMicCoversTheThreeElements) {
    const Bytes kck = Hex("2b3c87860e555d98c78e5f57fb4fd1f7");
    const Bytes rsne = Hex("30260100000fac040100000fac040100000fac0400000100daa3fe46bb8f42736ef2d45a2e397d10");
    const Bytes mde = Hex("3603341201");
    Bytes fte = Hex("376b0003");
    fte.resize(4 + 16 + 32, 0);                     // MIC and ANonce zero
    const Bytes sn = Range(0x10, 32);
    fte.insert(fte.end(), sn.begin(), sn.end());
    const Bytes subs = Hex("0106020000000101030f6b712d72306b682e6578616d706c65");
    fte.insert(fte.end(), subs.begin(), subs.end());
    ASSERT_EQ(fte.size(), 0x6bu + 2);
    auto signed5 = sim::crypto::FtWithMic(kck, kSta, kAp, 5, rsne, mde, fte);
    ASSERT_TRUE(signed5.has_value());
    EXPECT_EQ(Bytes(signed5->begin() + 4, signed5->begin() + 20), Hex("f5dda6f175e984823be62f901f53a26f"));
    EXPECT_TRUE(sim::crypto::FtMicValid(kck, kSta, kAp, 5, rsne, mde, *signed5));
    // The MIC field's own bytes are not covered: a recomputation gives the same.
    EXPECT_EQ(sim::crypto::FtWithMic(kck, kSta, kAp, 5, rsne, mde, *signed5), signed5);
    EXPECT_FALSE(sim::crypto::FtMicValid(kck, kSta, kAp, 6, rsne, mde, *signed5));
    EXPECT_FALSE(sim::crypto::FtMicValid(kck, kAp, kSta, 5, rsne, mde, *signed5));
    Bytes rsneChanged = rsne, mdeChanged = mde;
    rsneChanged.back() ^= 1;
    mdeChanged.back() ^= 1;
    EXPECT_FALSE(sim::crypto::FtMicValid(kck, kSta, kAp, 5, rsneChanged, mde, *signed5));
    EXPECT_FALSE(sim::crypto::FtMicValid(kck, kSta, kAp, 5, rsne, mdeChanged, *signed5));
    Bytes snonce = *signed5;
    snonce[2 + sim::crypto::kFtSnonceOffset] ^= 0x80;
    EXPECT_FALSE(sim::crypto::FtMicValid(kck, kSta, kAp, 5, rsne, mde, snonce));
    Bytes otherKey = kck;
    otherKey[0] ^= 1;
    EXPECT_FALSE(sim::crypto::FtMicValid(otherKey, kSta, kAp, 5, rsne, mde, *signed5));
    // No FT element, or one too short or with a wrong length: no MIC.
    EXPECT_FALSE(sim::crypto::FtMic(kck, kSta, kAp, 5, rsne, mde, mde).has_value());
    EXPECT_FALSE(sim::crypto::FtMic(kck, kSta, kAp, 5, rsne, mde, Bytes(fte.begin(), fte.begin() + 60)).has_value());
}

}  // namespace
