// The software TKIP Michael MIC against the IEEE 802.11 test vectors, and
// over a record's fragment table however the MSDU is split.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Common/XmitMichael.h"
#include "platform/ndis6/Ndis6Packet.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Hex(const char* s) {
    // Reads two digits per byte; a single digit left at the end is dropped, and an empty string
    // gives no bytes.
    Bytes b;
    for (size_t i = 0; s[i] && s[i + 1]; i += 2) b.push_back((uint8_t)std::stoi(std::string(s + i, 2), nullptr, 16));
    return b;
}

Bytes Mic(const Bytes& key, const Bytes& message) {
    MICHAEL_STATE s;
    // Filling the state with junk first shows that the result depends on key and message alone.
    // MichaelSetKey has to set every field the later calls use.
    memset(&s, 0xA5, sizeof s);
    MichaelSetKey(&s, key.data());
    // The whole message goes in with one call, which makes this the reference for the fragmented
    // runs below.
    MichaelAppend(&s, message.data(), (ULONG)message.size());
    MichaelFinish(&s);
    return Bytes(s.Mic, s.Mic + 8);
}

TEST(Michael, Ieee80211TestVectors) {
    struct Vector {
        const char* key;
        const char* message;
        const char* mic;
    } vectors[] = {
        {"0000000000000000", "", "82925c1ca1d130b8"},
        {"82925c1ca1d130b8", "M", "434721ca40639b3f"},
        {"434721ca40639b3f", "Mi", "e8f9becae97e5d29"},
        {"e8f9becae97e5d29", "Mic", "90038fc6cf13c1db"},
        {"90038fc6cf13c1db", "Mich", "d55e100510128986"},
        {"d55e100510128986", "Michael", "0a942b124ecaa546"},
    };
    for (auto& v : vectors) {
        // Takes the characters without the terminating zero, which would change the MIC.
        Bytes m(v.message, v.message + strlen(v.message));
        EXPECT_EQ(Mic(Hex(v.key), m), Hex(v.mic)) << v.message;
    }
}

// A record whose body (behind the 24-byte header copy) is cut at `cuts`.
struct Record {
    TX_BUFFER t;
    // The record's own copy of the bytes. The fragment addresses point into it and into
    // t.Header80211, so a Record must not be copied or moved once built.
    Bytes body;
    Record(const Bytes& b, std::vector<size_t> cuts, UCHAR kind = TX_BUFFER_KIND_HOST) : body(b) {
        memset(&t, 0, sizeof t);
        t.Kind = kind;
        t.Fragment[0].Address = (ULONGLONG)(uintptr_t)t.Header80211;
        t.Fragment[0].Length = 24;
        // The end of the body acts as the last cut, so the rest gets its fragment and an empty
        // list yields a single one.
        cuts.push_back(body.size());
        size_t at = 0;
        ULONG n = 1;
        // Cuts must ascend and stay within the body, or the length c - at would wrap. For 12
        // bytes, {3, 4} gives fragments 1 to 3 with lengths 3, 1 and 8, and a FragmentCount of 4
        // with the header.
        for (size_t c : cuts) {
            t.Fragment[n].Address = (ULONGLONG)(uintptr_t)(body.data() + at);
            t.Fragment[n].Length = (ULONG)(c - at);
            n++;
            at = c;
        }
        t.FragmentCount = (USHORT)n;
    }
};

TEST(Michael, RecordMicIsTheMicOfHeaderFieldsAndBodyWhateverTheSplit) {
    const Bytes key = Hex("d55e100510128986");
    const Bytes da = {0x02, 1, 2, 3, 4, 5}, sa = {0x02, 6, 7, 8, 9, 10};
    // 12 and 100 are whole 32-bit words, 13 leaves one byte for the final padding.
    for (size_t length : {12u, 13u, 100u}) {
        Bytes body(length);
        for (size_t i = 0; i < length; i++) body[i] = (uint8_t)(i * 7 + 1);
        // What goes into Michael: DA, SA, priority 5, three zero bytes, the body.
        Bytes whole = da;
        whole.insert(whole.end(), sa.begin(), sa.end());
        whole.insert(whole.end(), {5, 0, 0, 0});
        whole.insert(whole.end(), body.begin(), body.end());
        Bytes expected = Mic(key, whole);
        // These cuts fall inside 32-bit words, so a partial word has to carry over from one
        // fragment to the next. {3, 4} even has a fragment that just completes a word.
        for (std::vector<size_t> cuts : {std::vector<size_t>{}, {1}, {3, 4}, {5, 9, 11}}) {
            Record r(body, cuts);
            MICHAEL_STATE s;
            memset(&s, 0, sizeof s);
            ASSERT_TRUE(MichaelMicComputeState(&s, da.data(), sa.data(), &r.t, key.data(), 5, nullptr));
            EXPECT_EQ(Bytes(s.Mic, s.Mic + 8), expected) << length << " bytes, " << cuts.size() << " cuts";
        }
    }
    // A record without a body leaves the state alone.
    TX_BUFFER bare;
    memset(&bare, 0, sizeof bare);
    // One fragment means the header alone, with nothing to protect.
    bare.FragmentCount = 1;
    MICHAEL_STATE s;
    // A recognisable fill, so that a write to the MIC would be seen.
    memset(&s, 0x33, sizeof s);
    EXPECT_FALSE(MichaelMicComputeState(&s, da.data(), sa.data(), &bare, key.data(), 0, nullptr));
    EXPECT_EQ(s.Mic[0], 0x33);
}

TEST(Michael, PaddingIsFiveAToTheNextWordPlusFourZeroBytes) {
    // Appending 0x5A and four to seven zeros by hand gives the same result.
    const Bytes key = Hex("434721ca40639b3f");
    // These four lengths cover the remainders 0 to 3. Length 8 gets 0x5A and seven zeros to reach
    // 16, length 11 gets 0x5A and four.
    for (size_t length : {8u, 9u, 10u, 11u}) {
        Bytes m(length, 0x42);
        MICHAEL_STATE a, b;
        MichaelSetKey(&a, key.data());
        MichaelAppend(&a, m.data(), (ULONG)m.size());
        MichaelFinish(&a);
        MichaelSetKey(&b, key.data());
        Bytes padded = m;
        padded.push_back(0x5A);
        while (padded.size() % 4 != 0) padded.push_back(0);
        padded.insert(padded.end(), {0, 0, 0, 0});
        MichaelAppend(&b, padded.data(), (ULONG)padded.size());
        // The hand-padded input is whole words, so no bytes are pending and L and R already hold
        // the result without MichaelFinish.
        EXPECT_EQ(b.Count, 0u);
        for (int i = 0; i < 4; i++) {
            // The MIC is L followed by R, each low byte first.
            EXPECT_EQ(a.Mic[i], (uint8_t)(b.L >> (8 * i))) << length;
            EXPECT_EQ(a.Mic[4 + i], (uint8_t)(b.R >> (8 * i))) << length;
        }
    }
}

TEST(Michael, ForwardedCopyIsProtectedWithoutItsEthernetHeader) {
    const Bytes key = Hex("0000000000000000");
    const Bytes da = {0x02, 1, 1, 1, 1, 1}, sa = {0x02, 2, 2, 2, 2, 2};
    const Bytes llc = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};
    // The addresses here differ from da and sa, so a MIC that took them from the frame would not
    // match.
    Bytes ethernet = {1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 0x08, 0x00};
    Bytes payload = {0x45, 0, 0, 20, 9, 8, 7, 6};
    Bytes frag2 = ethernet;
    frag2.insert(frag2.end(), payload.begin(), payload.end());
    // Fragment 1 (the copy's own header part) is not protected.
    Bytes fragments = Bytes(10, 0xEE);
    fragments.insert(fragments.end(), frag2.begin(), frag2.end());
    Record r(fragments, {10}, TX_BUFFER_KIND_ETHERNET);
    Bytes whole = da;
    whole.insert(whole.end(), sa.begin(), sa.end());
    whole.insert(whole.end(), {0, 0, 0, 0});
    whole.insert(whole.end(), llc.begin(), llc.end());
    // Of the 14 Ethernet header bytes only the two type bytes are protected, placed behind the six
    // LLC bytes.
    whole.insert(whole.end(), {0x08, 0x00});
    whole.insert(whole.end(), payload.begin(), payload.end());
    MICHAEL_STATE s;
    // The kind set in the record selects this treatment, and the LLC bytes come from the caller
    // because the fragments don't contain them.
    ASSERT_TRUE(MichaelMicComputeState(&s, da.data(), sa.data(), &r.t, key.data(), 0, llc.data()));
    EXPECT_EQ(Bytes(s.Mic, s.Mic + 8), Mic(key, whole));
}

}  // namespace
