// The WPA2-PSK 4-way and group-key handshakes: the authenticator and the
// supplicant roles against each other, and the frames each refuses.
#include <gtest/gtest.h>

#include <string>

#include <unistd.h>

#include <cstdio>

#include "air/tshark.h"
#include "sim/air/Pcap.h"
#include "sim/crypto/WpaKeys.h"
#include "sim/wpa/WpaHandshake.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace {

using sim::wpa::Bytes;
using sim::wpa::HandshakeConfig;
using sim::wpa::Role;
using sim::wpa::WpaHandshake;

// RSN element: version 1, group CCMP, pairwise CCMP, AKM PSK, no capabilities.
const Bytes kRsn = {0x30, 0x14, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F,
                    0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x02, 0x00, 0x00};

// Both roles are built from the same settings apart from the passphrase, so a test that expects a
// refusal changes just the one value it is about. The PMK depends on the passphrase and the
// network name bytes together. The 16-byte group key suits CCMP; the TKIP tests that deliver one
// replace it with 32 bytes.
HandshakeConfig Config(const std::string& passphrase) {
    HandshakeConfig c;
    c.pmk = sim::crypto::PassphraseToPmk(passphrase, Bytes{'k', 'q', '-', 'n', 'e', 't'});
    c.authenticator = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01};
    c.supplicant = {0x02, 0x5A, 0x00, 0x00, 0x00, 0x02};
    c.apRsnElement = kRsn;
    c.staRsnElement = kRsn;
    c.gtk = Bytes(16, 0x47);
    c.gtkIndex = 1;
    c.gtkRsc = 0x0102;
    return c;
}

// The two ends are not connected. A test carries each reply to the other side's Receive itself,
// which lets it alter, repeat or hold back a frame.
struct Pair {
    WpaHandshake ap{Role::Authenticator, Config("correct horse")};
    WpaHandshake sta{Role::Supplicant, Config("correct horse")};
};

TEST(WpaHandshake, FourWayAndGroupHandshakesComplete) {
    Pair p;
    Bytes m1 = p.ap.Start();
    // Message 1 on the wire: 802.1X version 2, type Key, RSN descriptor,
    // key information 0x008A (version 2, pairwise, ack), replay counter 1.
    ASSERT_EQ(m1.size(), 99u);
    EXPECT_EQ(m1[0], 2);
    EXPECT_EQ(m1[1], 3);
    // The length field counts what follows the four-byte 802.1X header: 95 + 4 = 99. Message 1
    // therefore carries no key data.
    EXPECT_EQ((m1[2] << 8) | m1[3], 95);
    EXPECT_EQ(m1[4], 2);
    EXPECT_EQ((m1[5] << 8) | m1[6], 0x008A);
    EXPECT_EQ((m1[7] << 8) | m1[8], 16);
    // The replay counter takes bytes 9 to 16, high byte first, so its lowest byte is the last one.
    EXPECT_EQ(m1[16], 1);
    auto r2 = p.sta.Receive(m1);
    ASSERT_TRUE(r2.accepted) << r2.error;
    ASSERT_TRUE(r2.reply.has_value());
    // 0x010A is MIC 0x0100, pairwise 0x0008 and version 2. The ack bit is gone, since the
    // supplicant answers and asks for no reply.
    EXPECT_EQ(((*r2.reply)[5] << 8) | (*r2.reply)[6], 0x010A);
    auto r3 = p.ap.Receive(*r2.reply);
    ASSERT_TRUE(r3.accepted) << r3.error;
    ASSERT_TRUE(r3.reply.has_value());
    // 0x1000 encrypted + 0x0200 secure + 0x0100 MIC + 0x0080 ack + 0x0040 install + 0x0008
    // pairwise + version 2.
    EXPECT_EQ(((*r3.reply)[5] << 8) | (*r3.reply)[6], 0x13CA) << "install, ack, MIC, secure, encrypted";
    auto r4 = p.sta.Receive(*r3.reply);
    ASSERT_TRUE(r4.accepted) << r4.error;
    ASSERT_TRUE(r4.reply.has_value());
    auto done = p.ap.Receive(*r4.reply);
    ASSERT_TRUE(done.accepted) << done.error;
    // The group key already travelled in message 3, so nothing follows message 4.
    EXPECT_FALSE(done.reply.has_value());
    EXPECT_TRUE(p.ap.PairwiseComplete());
    EXPECT_TRUE(p.sta.PairwiseComplete());
    EXPECT_EQ(p.ap.Ptk().tk, p.sta.Ptk().tk);
    EXPECT_EQ(p.ap.Ptk().kck, p.sta.Ptk().kck);
    EXPECT_EQ(p.sta.Ptk().tk.size(), 16u);
    EXPECT_EQ(p.sta.Gtk(), Bytes(16, 0x47));
    EXPECT_EQ(p.sta.GtkIndex(), 1);
    EXPECT_EQ(p.sta.GtkRsc(), 0x0102u);

    // The new key uses index 2 while the old one had 1, so the check below can tell that the index
    // was replaced as well as the key.
    auto g1 = p.ap.RekeyGroup(Bytes(16, 0x99), 2);
    ASSERT_TRUE(g1.has_value());
    auto g2 = p.sta.Receive(*g1);
    ASSERT_TRUE(g2.accepted) << g2.error;
    ASSERT_TRUE(g2.reply.has_value());
    EXPECT_TRUE(p.ap.Receive(*g2.reply).accepted);
    EXPECT_EQ(p.sta.Gtk(), Bytes(16, 0x99));
    EXPECT_EQ(p.sta.GtkIndex(), 2);
    // One group key came with message 3 and one with the rekey.
    EXPECT_EQ(p.sta.GroupKeysReceived(), 2);
}

TEST(WpaHandshake, TkipDerivesA32ByteTemporalKey) {
    HandshakeConfig a = Config("correct horse"), s = Config("correct horse");
    a.cipher = s.cipher = sim::wpa::PairwiseCipher::Tkip;
    WpaHandshake ap(Role::Authenticator, a), sta(Role::Supplicant, s);
    auto r2 = sta.Receive(ap.Start());
    auto r3 = ap.Receive(*r2.reply);
    ASSERT_TRUE(r3.accepted) << r3.error;
    ASSERT_TRUE(sta.Receive(*r3.reply).accepted);
    // For TKIP the temporal key is a 16-byte encryption key followed by two 8-byte Michael keys.
    EXPECT_EQ(sta.Ptk().tk.size(), 32u);
    EXPECT_EQ(sta.Ptk().tk, ap.Ptk().tk);
}

// HMAC-MD5 of the frame with its MIC field zeroed, by OpenSSL directly.
bool Md5MicHolds(const Bytes& kck, Bytes frame) {
    // The MIC follows the 4-byte header and 77 bytes of key descriptor: type 1, information 2,
    // length 2, replay counter 8, nonce 32, IV 16, RSC 8 and reserved 8. It covers bytes 81 to 96.
    const size_t at = 4 + 77;
    Bytes mic(frame.begin() + at, frame.begin() + at + 16);
    // The MIC is computed over a frame whose MIC field is zero, so the received value is saved
    // first. The frame was passed by value, and the caller's copy stays intact for the next
    // Receive.
    std::fill(frame.begin() + at, frame.begin() + at + 16, 0);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_md5(), kck.data(), (int)kck.size(), frame.data(), frame.size(), out, &n);
    return n == 16 && std::equal(mic.begin(), mic.end(), out);
}

// TKIP pairwise: key descriptor version 1, HMAC-MD5 MICs, RC4 key data.
// WPA (descriptor 254): message 3 carries the WPA element in the clear and
// no GTK; the bare 32-byte GTK comes in the group message that follows
// message 4, its index in key information bits 4-5.
TEST(WpaHandshake, TkipRunsVersionOneForRsnAndWpa) {
    // WPA element: 00:50:F2 type 1, version 1, group TKIP, pairwise TKIP, AKM PSK.
    const Bytes wpaElement = {0xDD, 0x16, 0x00, 0x50, 0xF2, 0x01, 0x01, 0x00, 0x00, 0x50, 0xF2, 0x02,
                              0x01, 0x00, 0x00, 0x50, 0xF2, 0x02, 0x01, 0x00, 0x00, 0x50, 0xF2, 0x02};
    for (bool wpa : {false, true}) {
        SCOPED_TRACE(wpa ? "WPA" : "RSN");
        HandshakeConfig a = Config("correct horse"), s = Config("correct horse");
        a.cipher = s.cipher = sim::wpa::PairwiseCipher::Tkip;
        a.gtk = Bytes(32, 0x33);
        a.gtkIndex = 2;
        if (wpa) {
            a.descriptor = s.descriptor = sim::wpa::Descriptor::Wpa;
            // Both sides need the same elements, because the supplicant compares the one in
            // message 3 with the one it was given.
            a.apRsnElement = s.apRsnElement = a.staRsnElement = s.staRsnElement = wpaElement;
        }
        WpaHandshake ap(Role::Authenticator, a), sta(Role::Supplicant, s);
        Bytes m1 = ap.Start();
        EXPECT_EQ(m1[4], wpa ? 254 : 2);
        // The low three bits of the key information hold the version: 1 here, against 2 in the
        // CCMP handshake.
        EXPECT_EQ(m1[6] & 7, 1);   // key descriptor version
        auto r2 = sta.Receive(m1);
        ASSERT_TRUE(r2.accepted) << r2.error;
        auto r3 = ap.Receive(*r2.reply);
        ASSERT_TRUE(r3.accepted) << r3.error;
        // This comes after the authenticator has received message 2, since it needs the
        // supplicant's nonce from that frame to derive its key confirmation key.
        EXPECT_TRUE(Md5MicHolds(ap.Ptk().kck, *r2.reply));
        EXPECT_TRUE(Md5MicHolds(ap.Ptk().kck, *r3.reply));
        auto m3 = sim::wpa::ParseEapolKey(*r3.reply);
        ASSERT_TRUE(m3.has_value());
        // Only the RSN form sets the secure bit in message 3, where the group key travels too; in
        // the WPA form that key comes later.
        EXPECT_EQ((m3->keyInfo & sim::wpa::kKeyInfoSecure) != 0, !wpa);
        if (wpa) {
            EXPECT_EQ(m3->keyData, wpaElement);   // in the clear
        }
        auto r4 = sta.Receive(*r3.reply);
        ASSERT_TRUE(r4.accepted) << r4.error;
        EXPECT_TRUE(Md5MicHolds(ap.Ptk().kck, *r4.reply));
        auto after = ap.Receive(*r4.reply);
        ASSERT_TRUE(after.accepted) << after.error;
        EXPECT_TRUE(ap.PairwiseComplete());
        if (wpa) {
            // The pairwise handshake is finished here, but no group key has been delivered yet.
            EXPECT_EQ(sta.GroupKeysReceived(), 0);
            ASSERT_TRUE(after.reply.has_value()) << "the group message after message 4";
            auto g1 = sim::wpa::ParseEapolKey(*after.reply);
            ASSERT_TRUE(g1.has_value());
            EXPECT_EQ((g1->keyInfo >> 4) & 3, 2);
            EXPECT_EQ(g1->keyLength, 32);
            // RC4 keeps the length, so the 32-byte key stays 32 bytes; the inequality below shows
            // that it was encrypted.
            EXPECT_EQ(g1->keyData.size(), 32u);
            EXPECT_NE(g1->keyData, a.gtk);   // encrypted
            auto g2 = sta.Receive(*after.reply);
            ASSERT_TRUE(g2.accepted) << g2.error;
            ASSERT_TRUE(ap.Receive(*g2.reply).accepted);
        } else {
            EXPECT_FALSE(after.reply.has_value());
        }
        // Both paths end with exactly one group key, whether it came in message 3 or in a message
        // of its own.
        EXPECT_EQ(sta.GroupKeysReceived(), 1);
        EXPECT_EQ(sta.Gtk(), a.gtk);
        EXPECT_EQ(sta.GtkIndex(), 2);
        // A rekey under version 1 as well.
        auto g = ap.RekeyGroup(Bytes(32, 0x44), 1);
        ASSERT_TRUE(g.has_value());
        EXPECT_TRUE(Md5MicHolds(ap.Ptk().kck, *g));
        ASSERT_TRUE(sta.Receive(*g).accepted);
        EXPECT_EQ(sta.Gtk(), Bytes(32, 0x44));
        EXPECT_EQ(sta.GtkIndex(), 1);
        // A frame of the other descriptor type is refused.
        Bytes other = m1;
        other[4] = wpa ? 2 : 254;
        EXPECT_FALSE(sta.Receive(other).accepted);
    }
}

TEST(WpaHandshake, WrongPassphraseFailsTheMicOfMessage2) {
    WpaHandshake ap(Role::Authenticator, Config("correct horse"));
    WpaHandshake sta(Role::Supplicant, Config("battery staple"));
    auto r2 = sta.Receive(ap.Start());
    // Message 1 carries no MIC, so a supplicant with the wrong passphrase accepts it. The
    // different keys first show when the authenticator checks message 2.
    ASSERT_TRUE(r2.accepted);
    auto r3 = ap.Receive(*r2.reply);
    EXPECT_FALSE(r3.accepted);
    EXPECT_EQ(r3.error, "MIC");
    // Without a reply there is no message 3, so no group key leaves the access point.
    EXPECT_FALSE(r3.reply.has_value());
}

TEST(WpaHandshake, TamperedAndReplayedFramesAreRefused) {
    {
        Pair p;
        auto r2 = p.sta.Receive(p.ap.Start());
        Bytes m2 = *r2.reply;
        // The nonce starts at byte 17, after the header and 13 descriptor bytes, so byte 20 lies
        // inside it.
        m2[20] ^= 1;   // a nonce byte under the MIC
        EXPECT_EQ(p.ap.Receive(m2).error, "MIC");
        Bytes m2counter = *r2.reply;
        m2counter[16] = 9;
        // The change breaks the MIC too, but the error names the counter, so the counter is
        // compared first.
        EXPECT_EQ(p.ap.Receive(m2counter).error, "replay counter");
        // The two refused frames must not have changed the authenticator's state: the genuine
        // message 2 is still accepted.
        auto r3 = p.ap.Receive(*r2.reply);
        ASSERT_TRUE(r3.accepted);
        Bytes m3 = *r3.reply;
        m3.back() ^= 0x10;   // wrapped key data
        // The error is the MIC and not the key data, so the frame is authenticated before its
        // contents are unwrapped.
        EXPECT_EQ(p.sta.Receive(m3).error, "MIC");
        ASSERT_TRUE(p.sta.Receive(*r3.reply).accepted);
        // Accepting message 3 used up its counter, so the identical frame is refused although its
        // MIC is correct.
        EXPECT_EQ(p.sta.Receive(*r3.reply).error, "replay counter") << "message 3 again";
    }
    {
        // An access point whose message 3 names another RSN element (a downgrade).
        HandshakeConfig a = Config("correct horse");
        a.apRsnElement[7] = 0x02;   // group TKIP
        HandshakeConfig s = Config("correct horse");
        WpaHandshake ap(Role::Authenticator, a), sta(Role::Supplicant, s);
        auto r2 = sta.Receive(ap.Start());
        auto r3 = ap.Receive(*r2.reply);
        // The authenticator raises no objection, because the supplicant's element in message 2 is
        // the expected one; only the access point's own element differs.
        ASSERT_TRUE(r3.accepted);
        // The keys match and the MIC holds, so it is the comparison of the elements that stops the
        // handshake.
        EXPECT_EQ(sta.Receive(*r3.reply).error, "key data of message 3");
    }
    Pair p;
    // The header is consistent, announcing one body byte and carrying one, but that is far too
    // short for a key descriptor.
    EXPECT_EQ(p.sta.Receive(Bytes{2, 3, 0, 1, 2}).error, "malformed EAPOL-Key frame");
    // A fresh pair has no pairwise keys yet, and these are needed to protect the group message.
    EXPECT_FALSE(p.ap.RekeyGroup(Bytes(16, 1), 1).has_value()) << "no group key before the pairwise one";
}

// Wireshark reads the four messages as EAPOL-Key messages 1 to 4 of an RSN
// handshake, with nothing malformed.
TEST(WpaHandshake, TsharkDecodesTheFourMessages) {
    if (!airtest::HaveTshark()) GTEST_SKIP() << "tshark is not installed";
    Pair p;
    // Needed just for the two addresses in the 802.11 headers built below.
    HandshakeConfig c = Config("correct horse");
    std::vector<std::pair<bool, Bytes>> frames;   // (from the AP, EAPOL bytes)
    Bytes m1 = p.ap.Start();
    auto r2 = p.sta.Receive(m1);
    auto r3 = p.ap.Receive(*r2.reply);
    auto r4 = p.sta.Receive(*r3.reply);
    ASSERT_TRUE(p.ap.Receive(*r4.reply).accepted);
    frames = {{true, m1}, {false, *r2.reply}, {true, *r3.reply}, {false, *r4.reply}};
    // The process id keeps test processes that run at the same time from sharing a file.
    std::string path = testing::TempDir() + "kq_eapol_" + std::to_string(getpid()) + ".pcap";
    sim::air::PcapWriter pcap;
    std::string error;
    ASSERT_TRUE(pcap.Open(path, &error)) << error;
    int64_t t = 1700000000LL * 1000000;
    for (auto& [fromAp, eapol] : frames) {
        // An 802.11 data frame: 0x02 in the second byte means from the access point, 0x01 towards
        // it. The next two bytes are the duration.
        Bytes f = {0x08, (uint8_t)(fromAp ? 0x02 : 0x01), 0x3A, 0x01};
        const auto& a1 = fromAp ? c.supplicant : c.authenticator;
        const auto& a2 = fromAp ? c.authenticator : c.supplicant;
        f.insert(f.end(), a1.begin(), a1.end());
        f.insert(f.end(), a2.begin(), a2.end());
        // The third address is the access point's in both directions: it is the source of the
        // frames going down and the final destination of those going up.
        f.insert(f.end(), c.authenticator.begin(), c.authenticator.end());
        f.push_back(0x10);
        f.push_back(0x00);
        // LLC/SNAP header ending in EtherType 0x888E, which lets tshark recognise the payload as
        // 802.1X.
        for (uint8_t b : {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8E}) f.push_back(b);
        f.insert(f.end(), eapol.begin(), eapol.end());
        pcap.Write(t, (uint64_t)t, sim::air::Channel::Ghz24(6), -40, f);
        t += 1000;
    }
    // The capture has to be closed before tshark opens it, so that all frames are in the file.
    ASSERT_TRUE(pcap.Close(&error)) << error;
    std::string out = airtest::RunTshark("-r '" + path + "' -Y eapol -T fields -e wlan_rsna_eapol.keydes.msgnr");
    std::string numbers;   // the field lines (tshark may add a note of its own on stderr)
    for (size_t at = 0; at < out.size();) {
        size_t end = out.find('\n', at);
        // A last line without a newline ends at the end of the text; at then passes out.size() and
        // the loop stops.
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(at, end - at);
        // Keeps lines that are a single digit, so any other text in the output cannot get into the
        // result.
        if (line.size() == 1 && isdigit((unsigned char)line[0])) numbers += line;
        at = end + 1;
    }
    EXPECT_EQ(numbers, "1234") << out;
    EXPECT_TRUE(airtest::TsharkProblems(path).empty());
    // Removed last, because both tshark runs read the file.
    std::remove(path.c_str());
}

}  // namespace
