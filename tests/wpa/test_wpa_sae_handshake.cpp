// The handshakes of an SAE link (AKM 8): key descriptor version 0, the MIC
// AES-128-CMAC, the PTK from the SHA-256 KDF, and with an IGTK configured
// the IGTK KDE in message 3 and every group message 1.  The AKM of the
// station's RSN element picks the variant; tshark, given only the PMK,
// derives the PTK on its own and opens message 3 to the keys we sent.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "air/tshark.h"
#include "sim/air/Pcap.h"
#include "sim/wpa/WpaHandshake.h"

namespace {

using sim::wpa::Bytes;
using sim::wpa::HandshakeConfig;
using sim::wpa::Role;
using sim::wpa::WpaHandshake;

// RSN element: group CCMP, pairwise CCMP, one AKM, capabilities MFPC | MFPR.
Bytes Rsn(uint8_t akm) {
    // The tests below patch this array by offset: byte 1 is the length (20, the bytes after it),
    // byte 14 the low byte of the AKM count, bytes 16 to 19 the AKM suite with its type last.
    // Moving a field here means moving those offsets too.
    return {0x30, 0x14, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F,
            0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F, 0xAC, akm,  0xC0, 0x00};
}

HandshakeConfig Config(uint8_t akm) {
    HandshakeConfig c;
    c.pmk = Bytes(32);
    for (size_t i = 0; i < c.pmk.size(); i++) c.pmk[i] = (uint8_t)(0x80 + i);
    c.authenticator = {0x02, 0x4B, 0x51, 0x00, 0x00, 0x31};
    c.supplicant = {0x02, 0x5A, 0x00, 0x00, 0x00, 0x02};
    c.apRsnElement = c.staRsnElement = Rsn(akm);
    // The fill bytes of the GTK (0x47) and the IGTK (0x49) differ, so a mix-up of the two keys
    // shows in the comparisons.
    c.gtk = Bytes(16, 0x47);
    c.gtkIndex = 1;
    c.igtk = Bytes(16, 0x49);
    c.igtkIndex = 4;
    c.igtkIpn = 0x0A;
    return c;
}

// The 4-byte EAPOL header and the descriptor type come first, so key information is the big-endian
// pair at bytes 5 and 6. Its low three bits are the descriptor version.
uint16_t KeyInfo(const Bytes& f) { return (uint16_t)(f[5] << 8 | f[6]); }

// Both ends of one link in memory: each reply is handed straight to the other side, and the
// messages are kept so that tests can inspect or replay them.
struct Exchange {
    WpaHandshake ap, sta;
    Bytes m1, m2, m3, m4;
    Exchange(HandshakeConfig a, HandshakeConfig s) : ap(Role::Authenticator, std::move(a)), sta(Role::Supplicant, std::move(s)) {}
    // The four messages; false (with a failure recorded) when one is refused.
    bool FourWay() {
        m1 = ap.Start();
        auto r2 = sta.Receive(m1);
        EXPECT_TRUE(r2.accepted) << r2.error;
        // The reply is tested before it is dereferenced. The checks above are EXPECT because a
        // gtest ASSERT returns void and cannot be used in a bool method.
        if (!r2.reply) return false;
        m2 = *r2.reply;
        auto r3 = ap.Receive(m2);
        EXPECT_TRUE(r3.accepted) << r3.error;
        if (!r3.reply) return false;
        m3 = *r3.reply;
        auto r4 = sta.Receive(m3);
        EXPECT_TRUE(r4.accepted) << r4.error;
        if (!r4.reply) return false;
        m4 = *r4.reply;
        // Message 4 ends the exchange, so acceptance alone decides here and no reply is looked
        // for.
        auto done = ap.Receive(m4);
        EXPECT_TRUE(done.accepted) << done.error;
        return done.accepted;
    }
};

TEST(WpaSaeHandshake, VersionZeroWithTheIgtkInMessageThreeAndEachGroupMessage) {
    Exchange r(Config(8), Config(8));
    ASSERT_TRUE(r.FourWay());
    // Key information: version 0 with the usual bits of each message.
    EXPECT_EQ(KeyInfo(r.m1), 0x0088);
    EXPECT_EQ(KeyInfo(r.m2), 0x0108);
    // 0x13C8 is encrypted key data 0x1000, secure 0x0200, MIC 0x0100, ack 0x0080, install 0x0040
    // and pairwise 0x0008, which leaves 0 in the version bits.
    EXPECT_EQ(KeyInfo(r.m3), 0x13C8);
    EXPECT_EQ(KeyInfo(r.m4), 0x0308);
    EXPECT_EQ(r.ap.Ptk().tk, r.sta.Ptk().tk);
    EXPECT_EQ(r.sta.Gtk(), Bytes(16, 0x47));
    EXPECT_EQ(r.sta.Igtk(), Bytes(16, 0x49));
    EXPECT_EQ(r.sta.IgtkIndex(), 4);
    EXPECT_EQ(r.sta.IgtkIpn(), 0x0Au);

    // The rekey names just a new GTK and its index; the IGTK is expected to come along from the
    // configuration.
    auto g1 = r.ap.RekeyGroup(Bytes(16, 0x48), 2);
    ASSERT_TRUE(g1.has_value());
    // The pairwise bit 0x0008 is clear in both group messages: 0x1380 is encrypted, secure, MIC
    // and ack, and the answer 0x0300 is secure and MIC.
    EXPECT_EQ(KeyInfo(*g1), 0x1380);
    auto g2 = r.sta.Receive(*g1);
    ASSERT_TRUE(g2.accepted) << g2.error;
    EXPECT_EQ(KeyInfo(*g2.reply), 0x0300);
    EXPECT_TRUE(r.ap.Receive(*g2.reply).accepted);
    EXPECT_EQ(r.sta.Gtk(), Bytes(16, 0x48));
    EXPECT_EQ(r.sta.Igtk(), Bytes(16, 0x49)) << "the group message carried the IGTK again";
    // One delivery came in message 3 and one in the group message.
    EXPECT_EQ(r.sta.GroupKeysReceived(), 2);
}

TEST(WpaSaeHandshake, ACmacMicThatDoesNotVerifyIsRefused) {
    Exchange r(Config(8), Config(8));
    Bytes m1 = r.ap.Start();
    auto r2 = r.sta.Receive(m1);
    ASSERT_TRUE(r2.reply.has_value());
    Bytes bad = *r2.reply;
    // 4 bytes of EAPOL header, then 77 bytes of descriptor before the MIC: type 1, key information
    // 2, key length 2, replay counter 8, nonce 32, IV 16, RSC 8 and reserved 8.
    bad[4 + 77] ^= 0x01;   // first MIC byte
    EXPECT_EQ(r.ap.Receive(bad).error, "MIC");
    // A supplicant that takes the link for PSK (version 2) refuses version 0.
    HandshakeConfig wpa2 = Config(8);
    // The element still says AKM 8; a nonzero akm in the configuration overrides it. A fresh
    // supplicant is needed, as r.sta has already taken m1.
    wpa2.akm = 2;
    WpaHandshake sta(Role::Supplicant, wpa2);
    EXPECT_EQ(sta.Receive(m1).error, "key descriptor version");
}

TEST(WpaSaeHandshake, TheAkmChoosesTheVersion) {
    struct Case {
        const char* what;
        uint8_t elementAkm;
        uint8_t configAkm;
        sim::wpa::PairwiseCipher cipher;
        uint16_t m1KeyInfo;
    };
    // A configAkm of 0 leaves the choice to the element. The base value 0x0088 is ack plus
    // pairwise, and the version is added to it: 2 for PSK with CCMP, 1 for TKIP, 0 for SAE.
    for (const Case& c : {Case{"PSK", 2, 0, sim::wpa::PairwiseCipher::Ccmp, 0x008A},
                          Case{"SAE", 8, 0, sim::wpa::PairwiseCipher::Ccmp, 0x0088},
                          Case{"SAE named by the config", 2, 8, sim::wpa::PairwiseCipher::Ccmp, 0x0088},
                          Case{"TKIP", 2, 0, sim::wpa::PairwiseCipher::Tkip, 0x0089}}) {
        HandshakeConfig a = Config(c.elementAkm);
        a.akm = c.configAkm;
        a.cipher = c.cipher;
        HandshakeConfig s = a;
        Exchange r(a, s);
        ASSERT_TRUE(r.FourWay()) << c.what;
        EXPECT_EQ(KeyInfo(r.m1), c.m1KeyInfo) << c.what;
    }
    struct Element {
        const char* what;
        Bytes e;
        uint8_t akm;
    };
    // The second pairwise suite moves the AKM type from byte 19 to byte 23, so a parser with fixed
    // offsets would fail here.
    const Bytes twoPairwise = {0x30, 0x18, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04, 0x02, 0x00, 0x00, 0x0F, 0xAC, 0x04,
                               0x00, 0x0F, 0xAC, 0x02, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x08, 0x00, 0x00};
    Bytes cut = Rsn(8);
    cut.resize(18);
    // 16 matches the 18 bytes left, so the length is consistent and the parser has to notice by
    // itself that the AKM suite is cut in half.
    cut[1] = 16;
    Bytes noAkm = Rsn(8);
    noAkm[14] = 0;
    Bytes overlong = Rsn(8);
    // Claims 48 bytes where 20 follow.
    overlong[1] = 0x30;
    Bytes vendorOui = Rsn(8);
    vendorOui[16] = 0x50;
    for (const Element& c : {Element{"PSK", Rsn(2), 2}, Element{"SAE", Rsn(8), 8},
                             Element{"behind two pairwise suites", twoPairwise, 8}, Element{"cut before the AKM", cut, 0},
                             Element{"no AKM", noAkm, 0}, Element{"length past the bytes", overlong, 0},
                             Element{"another OUI", vendorOui, 0}, Element{"not an RSN element", {0xDD, 0x02, 0, 0}, 0},
                             Element{"empty", {}, 0}}) {
        // 0 is the answer for every element from which no AKM can be read.
        EXPECT_EQ(sim::wpa::RsnFirstAkm(c.e), c.akm) << c.what;
    }
}

std::string Hex(const Bytes& b) {
    std::string s;
    char x[4];
    for (uint8_t v : b) {
        std::snprintf(x, sizeof x, "%02x", v);
        s += x;
    }
    return s;
}

TEST(WpaSaeHandshake, TsharkOpensMessageThreeWithThePmk) {
    if (!airtest::HaveTshark()) GTEST_SKIP() << "tshark is not installed";
    Exchange r(Config(8), Config(8));
    ASSERT_TRUE(r.FourWay());
    const HandshakeConfig c = Config(8);
    // The process id keeps test runs in parallel from writing the same file.
    std::string path = testing::TempDir() + "kq_sae_eapol_" + std::to_string(getpid()) + ".pcap";
    sim::air::PcapWriter pcap;
    std::string error;
    ASSERT_TRUE(pcap.Open(path, &error)) << error;
    int64_t t = 1700000000LL * 1000000;
    // All four messages go in, since tshark needs the nonces of both sides to derive the PTK.
    for (auto& [fromAp, eapol] : std::vector<std::pair<bool, Bytes>>{{true, r.m1}, {false, r.m2}, {true, r.m3}, {false, r.m4}}) {
        // A data frame: 0x02 is From DS, 0x01 is To DS, and the duration is 0x013A, 314
        // microseconds.
        Bytes f = {0x08, (uint8_t)(fromAp ? 0x02 : 0x01), 0x3A, 0x01};
        const auto& a1 = fromAp ? c.supplicant : c.authenticator;
        const auto& a2 = fromAp ? c.authenticator : c.supplicant;
        f.insert(f.end(), a1.begin(), a1.end());
        f.insert(f.end(), a2.begin(), a2.end());
        // Address 3 is the authenticator both ways: it is the source of a From DS frame and the
        // destination of a To DS frame.
        f.insert(f.end(), c.authenticator.begin(), c.authenticator.end());
        f.push_back(0x10);
        f.push_back(0x00);
        for (uint8_t b : {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8E}) f.push_back(b);
        f.insert(f.end(), eapol.begin(), eapol.end());
        pcap.Write(t, (uint64_t)t, sim::air::Channel::Ghz24(6), -40, f);
        t += 1000;
    }
    ASSERT_TRUE(pcap.Close(&error)) << error;
    const std::string pmk = Hex(c.pmk);
    // The key type wpa-psk takes the 64 hex digits as the PMK itself, so no passphrase or SAE
    // exchange is needed. The display filter keeps frames with a decrypted IGTK KDE.
    std::string out = airtest::RunTshark("-r '" + path + "' -o wlan.enable_decryption:TRUE -o 'uat:80211_keys:\"wpa-psk\",\"" +
                                         pmk + "\"' -Y wlan.rsn.ie.igtk.kde.igtk -T fields -e wlan.rsn.ie.gtk_kde.gtk -e "
                                         "wlan.rsn.ie.igtk.kde.keyid -e wlan.rsn.ie.igtk.kde.ipn -e wlan.rsn.ie.igtk.kde.igtk");
    // tshark separates the fields with tabs and prints the IPN in decimal, so 0x0A appears as 10.
    EXPECT_NE(out.find(Hex(c.gtk) + "\t4\t10\t" + Hex(c.igtk)), std::string::npos) << out;
    EXPECT_TRUE(airtest::TsharkProblems(path).empty());
    std::remove(path.c_str());
}

}  // namespace
