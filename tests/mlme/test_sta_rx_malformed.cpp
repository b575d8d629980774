// Malformed association responses, authentication, deauthentication and
// disassociation frames: each is refused with a trace and a count, never
// read past its end (the frames sit in buffers of exactly their size, so
// ASan sees an over-read), and a usable frame of each kind is accepted.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Common/mlme/MlmeAssoc.h"
#include "Common/mlme/MlmeAuth.h"
#include "mlme/mlme_fixture.h"

namespace kqtest {
namespace {

using Bytes = std::vector<UCHAR>;

// Builds a 24-byte management header with the type bits zero and the subtype in the high nibble of
// byte 0, so subtype 12 gives 0xC0. The transmitter address at offset 10 becomes A0 to A5. The
// destination at offset 4 stays zero, hence not a group address, until a test overwrites it.
Bytes Header(UCHAR subtype) {
    Bytes f(24, 0);
    f[0] = (UCHAR)(subtype << 4);
    for (int i = 0; i < 6; i++) f[10 + i] = (UCHAR)(0xA0 + i);
    return f;
}
// Takes the head by value, so the caller's header is left alone and the extended copy is returned.
Bytes With(Bytes head, std::initializer_list<UCHAR> body) {
    head.insert(head.end(), body.begin(), body.end());
    return head;
}

// Chooses the sanity function for a case. Disassoc serves both subtype 12 (deauthentication) and
// subtype 10 (disassociation), which go through the same parser.
enum class Parser { AssocRsp, Auth, Disassoc };

// The expected result and the expected trace are independent: an accepted response can still carry
// a trace, as the cut HT element does. A null trace means the trace is not checked, not that it
// must be silent.
struct FrameCase {
    const char* name;
    Parser parser;
    Bytes frame;
    bool accepted;
    const char* trace;   // what the refusal says
};

// Runs one frame through its parser and compares the return value, that parser's own drop counter
// and the trace text.
class StaFrameSanity : public MlmeFixture, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(StaFrameSanity, RefusesWithATraceAndNeverReadsPastTheEnd) {
    const FrameCase& c = GetParam();
    // Exactly the frame's bytes on the heap.
    std::unique_ptr<UCHAR[]> buf(new UCHAR[c.frame.size() ? c.frame.size() : 1]);
    // An empty frame still gets a one-byte buffer, but the length passed on is 0. The copy is
    // skipped because data() of an empty vector may be null.
    if (!c.frame.empty()) std::memcpy(buf.get(), c.frame.data(), c.frame.size());
    PPORT_BLOCK port = P(0);
    port->WirelessMode = 9;
    PMLME_ASSOC_CONTEXT ac = &A->Mlme.Assoc;
    // Cleared just before the parse so that text traced during set-up cannot satisfy the check at
    // the end.
    ossim::ClearTrace();
    bool ok = false;
    ULONG drops = 0;
    switch (c.parser) {
    case Parser::AssocRsp: {
        ASSOC_RSP_FIELDS rsp;
        ok = PeerAssocRspSanity(A, port, buf.get(), (ULONG)c.frame.size(), &rsp);
        drops = ac->AssocRspDrops;
        break;
    }
    case Parser::Auth: {
        UCHAR addr2[6], challenge[AUTH_CHALLENGE_LEN];
        USHORT alg, seq, status;
        ok = PeerAuthSanity(A, buf.get(), (ULONG)c.frame.size(), addr2, &alg, &seq, &status, challenge);
        drops = ac->AuthDrops;
        break;
    }
    case Parser::Disassoc: {
        UCHAR addr2[6];
        USHORT reason;
        ok = PeerDisassocSanity(A, port, buf.get(), (ULONG)c.frame.size(), addr2, &reason);
        drops = ac->DisassocDrops;
        break;
    }
    }
    EXPECT_EQ(ok, c.accepted);
    // The count is compared as an absolute value, so the counters have to start at zero for each
    // case. An accepted frame must leave its counter at 0 even when one of its elements was
    // skipped with a trace.
    EXPECT_EQ(drops, c.accepted ? 0u : 1u);
    if (c.trace != nullptr) {
        EXPECT_TRUE(ossim::TraceContains(c.trace)) << c.trace;
    }
}

const Bytes kRates = {0x01, 0x04, 0x82, 0x84, 0x8B, 0x96};

// The arguments start at the fixed fields: capability, status and AID, two little-endian bytes
// each. Elements therefore begin at frame offset 30.
Bytes AssocRsp(std::initializer_list<UCHAR> fixedAndElements) { return With(Header(1), fixedAndElements); }

std::vector<FrameCase> Cases() {
    // Capability 0x0411, status 0, AID field 0xC001 (AID 1 with the two top bits set), then
    // element 1 with four rates. The cut and stray-byte cases extend this frame, so their tail is
    // the one difference from a usable response.
    Bytes goodRsp = AssocRsp({0x11, 0x04, 0x00, 0x00, 0x01, 0xC0, 0x01, 0x04, 0x82, 0x84, 0x8B, 0x96});
    Bytes htCut = goodRsp;
    htCut.insert(htCut.end(), {45, 26, 0x6E, 0x11});   // HT capabilities that runs past the end
    Bytes stray = goodRsp;
    stray.push_back(0xDD);                             // half an element header
    // All 13 rate bytes are present, so this refusal is about the number of rates and not about a
    // truncated element.
    Bytes rates13 = AssocRsp({0x11, 0x04, 0x00, 0x00, 0x01, 0xC0, 0x01, 13});
    rates13.insert(rates13.end(), 13, 0x82);
    // Algorithm 1, sequence 2, status 0, then element 16 claiming 128 bytes. Only the amount of
    // challenge text separates this frame from the good one below.
    Bytes sharedCut = With(Header(11), {0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 16, 128});
    sharedCut.insert(sharedCut.end(), 100, 0x55);      // challenge cut at 100 of 128 bytes
    Bytes sharedGood = With(Header(11), {0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 16, 128});
    sharedGood.insert(sharedGood.end(), 128, 0x55);
    // Setting byte 4 to 0xFF sets the group bit of the destination. The port has no PMF set up by
    // the test, which is what the expected refusal depends on.
    Bytes bcastDeauth = With(Header(12), {0x03, 0x00});
    bcastDeauth[4] = 0xFF;
    // A failure status relaxes what must follow: status 0x0011 passes without AID or rates, and a
    // shared key answer with status 0x000D passes without a challenge. With status 0 the same
    // omissions are refused.
    return {
        {"AssocRspEmpty", Parser::AssocRsp, {}, false, "too short"},
        {"AssocRspHeaderOnly", Parser::AssocRsp, Header(1), false, "too short"},
        {"AssocRspNoStatus", Parser::AssocRsp, AssocRsp({0x11, 0x04, 0x00}), false, "too short"},
        {"AssocRspNoAid", Parser::AssocRsp, AssocRsp({0x11, 0x04, 0x00, 0x00, 0x01}), false, "no AID"},
        {"AssocRspFailureStatusWithoutElements", Parser::AssocRsp, AssocRsp({0x11, 0x04, 0x11, 0x00}), true, nullptr},
        {"AssocRspNoRates", Parser::AssocRsp, AssocRsp({0x11, 0x04, 0x00, 0x00, 0x01, 0xC0}), false, "supported rates"},
        {"AssocRspRatesNotFirst", Parser::AssocRsp, AssocRsp({0x11, 0x04, 0x00, 0x00, 0x01, 0xC0, 50, 1, 0x30}), false,
         "supported rates"},
        {"AssocRspRatesCut", Parser::AssocRsp, AssocRsp({0x11, 0x04, 0x00, 0x00, 0x01, 0xC0, 0x01, 0x08, 0x82}), false,
         "supported rates"},
        {"AssocRspThirteenRates", Parser::AssocRsp, rates13, false, "supported rates"},
        // The walk stops at an element that does not fit, or a lone byte,
        // and keeps what it read: the response is used.
        {"AssocRspElementPastTheEnd", Parser::AssocRsp, htCut, true, "runs past the frame"},
        {"AssocRspStrayByte", Parser::AssocRsp, stray, true, "stray byte"},
        {"AssocRspGood", Parser::AssocRsp, goodRsp, true, nullptr},
        {"AuthEmpty", Parser::Auth, {}, false, "too short"},
        {"Auth29Bytes", Parser::Auth, With(Header(11), {0x00, 0x00, 0x02, 0x00, 0x00}), false, "too short"},
        {"AuthOpenSeq3", Parser::Auth, With(Header(11), {0x00, 0x00, 0x03, 0x00, 0x00, 0x00}), false, "refused"},
        {"AuthUnknownAlgorithm", Parser::Auth, With(Header(11), {0x07, 0x00, 0x02, 0x00, 0x00, 0x00}), false,
         "refused"},
        {"AuthSharedWithoutChallenge", Parser::Auth, With(Header(11), {0x01, 0x00, 0x02, 0x00, 0x00, 0x00}), false,
         "challenge missing"},
        {"AuthSharedChallengeCut", Parser::Auth, sharedCut, false, "challenge missing"},
        {"AuthSharedRefusedNoChallenge", Parser::Auth, With(Header(11), {0x01, 0x00, 0x02, 0x00, 0x0D, 0x00}), true,
         nullptr},
        {"AuthSharedGood", Parser::Auth, sharedGood, true, nullptr},
        {"AuthOpenGood", Parser::Auth, With(Header(11), {0x00, 0x00, 0x02, 0x00, 0x00, 0x00}), true, nullptr},
        {"DeauthHeaderOnly", Parser::Disassoc, Header(12), false, "too short"},
        {"Deauth25Bytes", Parser::Disassoc, With(Header(12), {0x03}), false, "too short"},
        {"DeauthBroadcastWithoutPmf", Parser::Disassoc, bcastDeauth, false, "without PMF"},
        {"DeauthGood", Parser::Disassoc, With(Header(12), {0x03, 0x00}), true, nullptr},
        {"DisassocGood", Parser::Disassoc, With(Header(10), {0x08, 0x00}), true, nullptr},
    };
}

// The case name becomes part of the test name, so names must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Frames, StaFrameSanity, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<FrameCase>& info) { return std::string(info.param.name); });

// Elements before one that runs past the frame are kept.
TEST_F(MlmeFixture, AssocResponseKeepsTheElementsBeforeAnOverrun) {
    PPORT_BLOCK port = P(0);
    port->WirelessMode = 9;
    Bytes f = With(Header(1), {0x11, 0x04, 0x00, 0x00, 0x05, 0xC0, 0x01, 0x04, 0x82, 0x84, 0x8B, 0x96});
    // Two header bytes and 26 body bytes, all filled with 0x22 before the header is written, so
    // HtCap[0] shows that copying starts after the header.
    Bytes ht(28, 0x22);
    ht[0] = 45;
    ht[1] = 26;
    f.insert(f.end(), ht.begin(), ht.end());
    f.insert(f.end(), {50, 4, 0x0C, 0x12, 0x18, 0x24});   // extended rates
    f.insert(f.end(), {61, 22, 0x01, 0x02});              // HT operation cut after 2 of 22 bytes
    ASSOC_RSP_FIELDS r;
    ASSERT_TRUE(PeerAssocRspSanity(A, port, f.data(), (ULONG)f.size(), &r));
    EXPECT_EQ(r.HtCapLen, 26u);
    EXPECT_EQ(r.HtCap[0], 0x22);
    EXPECT_EQ(r.ExtRateLen, 4u);
    // The test does not initialise r, so this zero has to come from the parser: the two HT
    // operation bytes that did arrive are not counted.
    EXPECT_EQ(r.HtOpLen, 0u);
    // The AID field is 0xC005; dropping its two top bits leaves 5.
    EXPECT_EQ(r.Aid, 5u);
}

// Under PMF a group-addressed deauthentication is taken.
TEST_F(MlmeFixture, BroadcastDeauthenticationIsTakenUnderPmf) {
    PPORT_BLOCK port = P(0);
    // Bit 7 of the RSN capabilities announces management frame protection. It is set for both
    // ends, with a CCMP pairwise cipher, before the group-addressed frame is parsed.
    port->Mlme.OwnRsnCapability = 0x80;
    port->Mlme.PeerRsnCapability = 0x80;
    port->Conn.PairwiseCipher = BSS_CIPHER_CCMP;
    Bytes f = With(Header(12), {0x03, 0x00});
    f[4] = 0xFF;
    UCHAR addr2[6];
    USHORT reason = 0;
    EXPECT_TRUE(PeerDisassocSanity(A, port, f.data(), (ULONG)f.size(), addr2, &reason));
    EXPECT_EQ(reason, 3u);
    // 0xA0 is the transmitter at offset 10; the destination would have given 0xFF.
    EXPECT_EQ(addr2[0], 0xA0);
}

// The parsed fields of a full response (WMM records by ACI, HT, VHT on 5 GHz).
TEST_F(MlmeFixture, AssocResponseFieldsAreTaken) {
    PPORT_BLOCK port = P(0);
    port->WirelessMode = 11;
    // Channel 36 puts the join on 5 GHz, and it must be set before the parse for the VHT elements
    // to be judged against it.
    A->Connect.Join.Channel = 36;
    Bytes f = With(Header(1), {0x11, 0x04, 0x00, 0x00, 0x05, 0xC0, 0x01, 0x04, 0x82, 0x84, 0x8B, 0x96});
    Bytes ht(28, 0x11);
    ht[0] = 45;
    ht[1] = 26;
    // After the 8 bytes of OUI, type, subtype, version, QoS info and reserved byte come four
    // 4-byte records. The first byte of each holds the ACI in bits 5-6 and the AIFSN in bits 0-3:
    // 0x27 is ACI 1 with AIFSN 7, 0x62 is ACI 3 with AIFSN 2.
    Bytes wmm = {221, 24, 0x00, 0x50, 0xF2, 0x02, 0x01, 0x01, 0x81, 0x00, 0x03, 0xA4, 0x00, 0x00,
                 0x27, 0xA4, 0x00, 0x00, 0x42, 0x43, 0x5E, 0x00, 0x62, 0x32, 0x2F, 0x00};
    // Two elements back to back: VHT capabilities (191, 12 bytes) and VHT operation (192, 5
    // bytes).
    Bytes vht = {191, 12, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 192, 5, 1, 42, 0, 0xFC, 0xFF};
    f.insert(f.end(), ht.begin(), ht.end());
    f.insert(f.end(), wmm.begin(), wmm.end());
    f.insert(f.end(), vht.begin(), vht.end());
    ASSOC_RSP_FIELDS r;
    ASSERT_TRUE(PeerAssocRspSanity(A, port, f.data(), (ULONG)f.size(), &r));
    EXPECT_EQ(r.Aid, 5u);
    EXPECT_EQ(r.HtCapLen, 26u);
    EXPECT_EQ(r.VhtValid, 1);
    EXPECT_EQ(r.Edca.Valid, 1);
    // Both values come from the QoS info byte 0x81: bit 7 is U-APSD, and the low four bits are the
    // parameter set count, 1.
    EXPECT_EQ(r.Edca.Copied[EDCA_COPIED_UAPSD], 1);
    EXPECT_EQ(r.Edca.Copied[EDCA_COPIED_SET_COUNT], 1);
    // ACI 0 best effort: AIFSN 3, CWmin 4, CWmax 10; ACI 3 voice: AIFSN 2, TXOP 47.
    EXPECT_EQ(r.Edca.Aifsn[0], 3);
    // The contention windows stay exponents: 0xA4 holds 4 in the low nibble and 10 in the high
    // one, standing for windows of 15 and 1023.
    EXPECT_EQ(r.Edca.CwMin[0], 4);
    EXPECT_EQ(r.Edca.CwMax[0], 10);
    EXPECT_EQ(r.Edca.Aifsn[3], 2);
    // The TXOP limit is little-endian, so 0x2F 0x00 reads as 47.
    EXPECT_EQ(r.Edca.Txop[3], 47);
    EXPECT_EQ(r.Edca.Aifsn[1], 7);   // ACI 1 background
}

}  // namespace
}  // namespace kqtest
