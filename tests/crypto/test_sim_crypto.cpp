// The simulation's ciphers and WPA2 key hierarchy against published vectors
// (IEEE 802.11 test vectors for TKIP mixing, Michael, CCMP, the PSK mapping
// and the PRF; RFC 2202 HMAC-SHA1; RFC 3394 key wrap; well-known RC4 pairs).
#include <gtest/gtest.h>

#include "support/hex_bytes.h"

#include <string>

#include "sim/crypto/Ccmp.h"
#include "sim/crypto/Tkip.h"
#include "sim/crypto/Wep.h"
#include "sim/crypto/WpaKeys.h"

namespace {

using sim::crypto::Bytes;

// The vectors below come in upper and lower case, with and without spaces between the bytes, so
// the parser behind this has to take all these forms.
Bytes Hex(const std::string& s) { return kqtest::HexBytes(s); }
// The bytes of the text with no terminating NUL: an extra zero byte would change the lengths, the
// MICs and the ciphertexts.
Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(SimCrypto, Rc4KnownPairs) {
    struct Case {
        const char* key;
        const char* plain;
        const char* cipher;
    };
    for (const Case& c : {Case{"Key", "Plaintext", "BBF316E8D940AF0AD3"}, Case{"Wiki", "pedia", "1021BF0420"},
                          Case{"Secret", "Attack at dawn", "459448701A190F4FA514250A38D4"}}) {
        Bytes data = Str(c.plain);
        // Apply works in place, and each case builds a new Rc4: the cipher's state moves on with
        // the bytes it produces, so a reused object would start in the middle of a keystream.
        sim::crypto::Rc4(Str(c.key)).Apply(data);
        EXPECT_EQ(data, Hex(c.cipher)) << c.key;
    }
}

TEST(SimCrypto, WepRoundTripAndIcv) {
    // The well-known check value of CRC-32, the checksum that WEP uses as its ICV; if this fails,
    // the ICV checks below fail with it.
    EXPECT_EQ(sim::crypto::Crc32((const uint8_t*)"123456789", 9), 0xCBF43926u);
    const Bytes key = Hex("0102030405");
    const uint8_t iv[3] = {0x11, 0x22, 0x33};
    Bytes body = sim::crypto::WepEncrypt(key, iv, 2, Str("hello, air"));
    // 4 bytes of IV and key ID, 10 of ciphertext and 4 of ICV: 18 in all.
    ASSERT_EQ(body.size(), 4u + 10u + 4u);
    // The key ID sits in the top two bits of the fourth byte: 2 << 6 = 0x80.
    EXPECT_EQ(body[3], 0x80);
    EXPECT_EQ(sim::crypto::BodyKeyId(body), 2);
    auto plain = sim::crypto::WepDecrypt(key, body);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(*plain, Str("hello, air"));
    // Byte 6 is the third of the ciphertext, after the 4-byte header. RC4 is an XOR, so the flip
    // changes just that bit of the plaintext, and the ICV still belongs to the old text.
    body[6] ^= 1;
    EXPECT_FALSE(sim::crypto::WepDecrypt(key, body).has_value()) << "a flipped bit fails the ICV";
    EXPECT_FALSE(sim::crypto::WepDecrypt(Hex("0102030406"), sim::crypto::WepEncrypt(key, iv, 0, Str("x"))));
}

TEST(SimCrypto, TkipKeyMixingVectors) {
    struct Case {
        const char* ta;
        const char* tk;
        uint32_t iv32;
        uint16_t iv16;
        uint16_t ttak[5];
        const char* rc4;
    };
    for (const Case& c : {
             // The two rows differ only in IV16. Phase 1 takes IV32 and not IV16, so both expect
             // the same five words; the RC4 key from phase 2 changes.
             Case{"10 22 33 44 55 66", "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F", 0, 0,
                  {0x3DD2, 0x016E, 0x76F4, 0x8697, 0xB2E8}, "00 20 00 33 EA 8D 2F 60 CA 6D 13 74 23 4A 66 0B"},
             Case{"10 22 33 44 55 66", "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F", 0, 1,
                  {0x3DD2, 0x016E, 0x76F4, 0x8697, 0xB2E8}, "00 20 01 90 FF DC 31 43 89 A9 D9 D0 74 FD 20 AA"},
         }) {
        Bytes ta = Hex(c.ta), tk = Hex(c.tk);
        auto ttak = sim::crypto::TkipPhase1(tk.data(), ta.data(), c.iv32);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(ttak[i], c.ttak[i]) << c.tk << " word " << i;
        // The first three bytes of the RC4 key carry IV16: high byte, high byte with 0x20 set and
        // 0x80 cleared, low byte. IV16 = 1 gives 00 20 01.
        auto rc4 = sim::crypto::TkipPhase2(ttak, tk.data(), c.iv16);
        EXPECT_EQ(Bytes(rc4.begin(), rc4.end()), Hex(c.rc4)) << c.tk;
    }
}

TEST(SimCrypto, MichaelVectors) {
    struct Case {
        const char* key;
        const char* message;
        const char* mic;
    };
    // A chain: each row's key is the MIC of the row before. The lengths 0, 1, 2, 3, 4 and 7 reach
    // every remainder of Michael's 4-byte words, and so each case of its padding.
    for (const Case& c : {Case{"0000000000000000", "", "82925c1ca1d130b8"}, Case{"82925c1ca1d130b8", "M", "434721ca40639b3f"},
                          Case{"434721ca40639b3f", "Mi", "e8f9becae97e5d29"}, Case{"e8f9becae97e5d29", "Mic", "90038fc6cf13c1db"},
                          Case{"90038fc6cf13c1db", "Mich", "d55e100510128986"},
                          Case{"d55e100510128986", "Michael", "0a942b124ecaa546"}}) {
        Bytes key = Hex(c.key), m = Str(c.message);
        auto mic = sim::crypto::Michael(key.data(), m.data(), m.size());
        EXPECT_EQ(Bytes(mic.begin(), mic.end()), Hex(c.mic)) << c.message;
    }
}

TEST(SimCrypto, TkipMpduRoundTripAndRefusals) {
    Bytes tk = Hex("00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"), mic = Hex("1122334455667788");
    const uint8_t ta[6] = {0x10, 0x22, 0x33, 0x44, 0x55, 0x66}, da[6] = {2, 0, 0, 0, 0, 1};
    sim::crypto::TkipFrameKeys keys{tk.data(), mic.data()};
    Bytes body = sim::crypto::TkipEncrypt(keys, ta, da, ta, 0, 0x0000123456789ABCull, 1, Str("payload"));
    // 1 << 6 = 0x40 for the key ID, plus the ExtIV bit 0x20.
    EXPECT_EQ(body[3], 0x60) << "key id 1 with ExtIV";
    auto r = sim::crypto::TkipDecrypt(keys, ta, da, ta, 0, body);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->icvOk);
    EXPECT_TRUE(r->micOk);
    // The 48-bit counter comes back whole from the frame's header, where it travels in two parts:
    // IV16 = 0x9ABC and IV32 = 0x12345678.
    EXPECT_EQ(r->tsc, 0x0000123456789ABCull);
    EXPECT_EQ(r->plain, Str("payload"));
    Bytes wrongMic = Hex("1122334455667789");
    // Only the Michael key differs. The temporal key is the right one, so the frame decrypts and
    // its ICV holds.
    auto bad = sim::crypto::TkipDecrypt({tk.data(), wrongMic.data()}, ta, da, ta, 0, body);
    ASSERT_TRUE(bad.has_value());
    EXPECT_TRUE(bad->icvOk);
    EXPECT_FALSE(bad->micOk) << "the ICV holds but Michael fails: a MIC failure";
    // Byte 10 is the third of the ciphertext, after the 8-byte header. TkipDecrypt still returns a
    // result here and reports the failure in icvOk, where WepDecrypt returns nothing.
    body[10] ^= 1;
    auto broken = sim::crypto::TkipDecrypt(keys, ta, da, ta, 0, body);
    ASSERT_TRUE(broken.has_value());
    EXPECT_FALSE(broken->icvOk);
}

TEST(SimCrypto, CcmpVector) {
    Bytes tk = Hex("c9 7c 1f 67 ce 37 11 85 51 4a 8a 19 f2 bd d5 2f");
    Bytes header = Hex("08 48 c3 2c 0f d2 e1 28 a5 7c 50 30 f1 84 44 08 ab ae a5 b8 fc ba 80 33");
    Bytes plain = Hex("f8 ba 1a 55 d0 2f 85 ae 96 7b b6 2f b6 cd a8 eb 7e 78 a0 50");
    // 8 bytes of header, 20 of ciphertext and 8 of MIC. The header splits the packet number
    // 0xB5039776E70C, low byte first: 0c e7, then a reserved byte and 0x20 (ExtIV, key ID 0), then
    // 76 97 03 b5.
    Bytes expected = Hex("0c e7 00 20 76 97 03 b5 f3 d0 a2 fe 9a 3d bf 23 42 a6 43 e4 32 46 e8 0c 3c 04 d0 19 78 45 ce 0b 16 f9 76 23");
    Bytes body = sim::crypto::CcmpEncrypt(tk.data(), header, 0xB5039776E70Cull, 0, plain);
    EXPECT_EQ(body, expected);
    auto r = sim::crypto::CcmpDecrypt(tk.data(), header, expected);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->plain, plain);
    EXPECT_EQ(r->pn, 0xB5039776E70Cull);
    Bytes tampered = expected;
    // Byte 12 is the fifth of the ciphertext; the MIC covers it through the plaintext, so the
    // whole frame is refused.
    tampered[12] ^= 0x01;
    EXPECT_FALSE(sim::crypto::CcmpDecrypt(tk.data(), header, tampered).has_value());
    Bytes otherHeader = header;
    otherHeader[4] ^= 1;   // A1 is in the AAD
    EXPECT_FALSE(sim::crypto::CcmpDecrypt(tk.data(), otherHeader, expected).has_value());
}

TEST(SimCrypto, PskMappingVectors) {
    EXPECT_EQ(sim::crypto::PassphraseToPmk("password", Str("IEEE")),
              Hex("f4283b8e6940bc1d97d04814799eeff98ed1b904ac01079fbff2591de6862e91"));
    EXPECT_EQ(sim::crypto::PassphraseToPmk("ThisIsAPassword", Str("ThisIsASSID")),
              Hex("0dc0d6eb90555ed6419756b9a15ec3e3209b63df707dd508d14581f8982721af"));
    // 64 hexadecimal digits are the PSK itself; 63 of them are a passphrase.
    const std::string psk = "F42C6FC52DF0EBEF9EBB4B90B38A5F902E83FE1B135A70E23AED762E9710A12E";
    EXPECT_EQ(sim::crypto::PassphraseToPmk(psk, Str("IEEE")), Hex("f4283b8e6940bc1d97d04814799eeff98ed1b904ac01079fbff2591de6862e91"));
    // An empty result would also differ from the PMK, so this check keeps the next one from
    // passing on a refused passphrase.
    EXPECT_NE(sim::crypto::PassphraseToPmk(psk.substr(0, 63), Str("IEEE")).size(), 0u);
    EXPECT_NE(sim::crypto::PassphraseToPmk(psk.substr(0, 63), Str("IEEE")),
              Hex("f4283b8e6940bc1d97d04814799eeff98ed1b904ac01079fbff2591de6862e91"));
}

TEST(SimCrypto, HmacAndPrfVectors) {
    Bytes key(20, 0x0b);
    EXPECT_EQ(sim::crypto::HmacSha1(key, Str("Hi There")), Hex("b617318655057264e28bc0b6fb378c8ef146be00"));
    auto mic = sim::crypto::EapolMicSha1(key, Str("Hi There"));
    // The EAPOL MIC is the first 16 of the 20 bytes of the HMAC above.
    EXPECT_EQ(Bytes(mic.begin(), mic.end()), Hex("b617318655057264e28bc0b6fb378c8e"));
    // The length is in bits: 512 gives 64 bytes, so four SHA-1 blocks (80 bytes) are produced and
    // the last is cut.
    EXPECT_EQ(sim::crypto::PrfSha1(key, "prefix", Str("Hi There"), 512),
              Hex("bcd4c650b30b9684951829e0d75f9d54b862175ed9f00606e17d8da35402ffee"
                  "75df78c3d31e0f889f012120c0862beb67753e7439ae242edb8373698356cf5a"));
}

TEST(SimCrypto, KeyWrapVectors) {
    Bytes kek = Hex("000102030405060708090A0B0C0D0E0F"), key = Hex("00112233445566778899AABBCCDDEEFF");
    Bytes wrapped = sim::crypto::AesKeyWrap(kek, key);
    // The wrap adds one 8-byte block for its integrity value: 16 bytes become 24.
    EXPECT_EQ(wrapped, Hex("1FA68B0A8112B447AEF34BD8FB5A7B829D3E862371D2CFE5"));
    auto back = sim::crypto::AesKeyUnwrap(kek, wrapped);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, key);
    wrapped[5] ^= 0x40;
    EXPECT_FALSE(sim::crypto::AesKeyUnwrap(kek, wrapped).has_value()) << "the integrity check refuses it";
    Bytes kek256 = Hex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
    // The length of the key-encryption key picks the cipher: 32 bytes mean AES-256, with the same
    // 24-byte result length.
    EXPECT_EQ(sim::crypto::AesKeyWrap(kek256, key), Hex("64F77825A889F0161DB921CD43696E241F2163556A0C78B2"));
}

}  // namespace
