// GAS service discovery: the four frames byte for byte and as tshark reads
// them, the checks of received frames against cut, overlong and foreign
// frames, and the handlers that queue the answers.
#include "Common/p2p/P2pAction.h"
#include "Common/p2p/P2pGas.h"
#include "air/tshark.h"
#include "p2p/p2p_frame_fixture.h"

namespace kqtest {
namespace {

using airtest::HaveTshark;
using airtest::TsharkFields;
using airtest::TsharkProblems;

// From the GAS and P2P ANQP layouts: advertisement protocol ANQP, the
// vendor-specific ANQP element with the Wi-Fi Direct OUI, update indicator 1,
// service protocol type 0 (all).
Bytes InitialRequest(const Bytes& from, uint8_t token, uint8_t id) {
    // The header takes 24 bytes, so the body starts at 24 and the frame is 47 long. Each length
    // counts what follows it: 0x0E is the 14 bytes from 33 on, 0x0A the 10 from 37 on, and 0x02
    // the protocol type and the id. Adding a byte means raising all three, and moves the offsets
    // other tests use.
    return Concat({ActionHeader(kPeer, from, kPeer),
                   {0x04, 0x0A, token, 0x6C, 0x02, 0x00, 0x00, 0x0E, 0x00, 0xDD, 0xDD, 0x0A, 0x00, 0x50, 0x6F, 0x9A,
                    0x09, 0x01, 0x00, 0x02, 0x00, 0x00, id}});
}
// The part both responses share, cut off just before the transaction id. Its lengths (15, 11 and
// 3) already count the two bytes each test appends, the id and the status, so kAnswer is not a
// whole element by itself.
const Bytes kAnswer = {0x6C, 0x02, 0x00, 0x00, 0x0F, 0x00, 0xDD, 0xDD, 0x0B, 0x00, 0x50,
                       0x6F, 0x9A, 0x09, 0x01, 0x00, 0x03, 0x00, 0x00};

class P2pGasTest : public P2pFrameFixture {};

TEST_F(P2pGasTest, FramesByteForByte) {
    EXPECT_EQ(Make([&](PUCHAR o, ULONG r) { return P2pGasBuildInitialReq(A, Device, kPeer.data(), 5, 7, o, r); }),
              InitialRequest(kDevice, 5, 7));
    EXPECT_EQ(Make([&](PUCHAR o, ULONG r) { return P2pGasBuildInitialRsp(A, Device, kPeer.data(), 5, 7, o, r); }),
              Concat({ActionHeader(kPeer, kDevice, kPeer), {0x04, 0x0B, 0x05, 0x00, 0x00, 0x00, 0x00}, kAnswer,
                      {0x07, 0x00}}));
    EXPECT_EQ(Make([&](PUCHAR o, ULONG r) { return P2pGasBuildComebackReq(A, Device, kPeer.data(), 5, o, r); }),
              Concat({ActionHeader(kPeer, kDevice, kPeer), {0x04, 0x0C, 0x05}}));
    // One byte longer than the initial response: the fragment id at 29 sits between the status
    // code and the comeback delay, which moves the advertisement protocol element from 31 to 32.
    EXPECT_EQ(Make([&](PUCHAR o, ULONG r) { return P2pGasBuildComebackRsp(A, Device, kPeer.data(), 5, 7, o, r); }),
              Concat({ActionHeader(kPeer, kDevice, kPeer), {0x04, 0x0D, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00}, kAnswer,
                      {0x07, 0x00}}));
    // One byte short of room: nothing.
    const std::pair<ULONG, std::function<ULONG(PUCHAR, ULONG)>> sizes[] = {
        {47, [&](PUCHAR o, ULONG r) { return P2pGasBuildInitialReq(A, Device, kPeer.data(), 5, 7, o, r); }},
        {52, [&](PUCHAR o, ULONG r) { return P2pGasBuildInitialRsp(A, Device, kPeer.data(), 5, 7, o, r); }},
        {27, [&](PUCHAR o, ULONG r) { return P2pGasBuildComebackReq(A, Device, kPeer.data(), 5, o, r); }},
        {53, [&](PUCHAR o, ULONG r) { return P2pGasBuildComebackRsp(A, Device, kPeer.data(), 5, 7, o, r); }},
    };
    // Each size is the 24-byte header plus the body, for example 24 + 7 + 19 + 2 = 52 for the
    // initial response. Exactly that much room must be enough, and a builder with less must return
    // no partial frame.
    for (const auto& [size, maker] : sizes) {
        EXPECT_EQ(Make(maker, size).size(), size);
        EXPECT_EQ(Make(maker, size - 1).size(), 0u) << size;
    }
}

TEST_F(P2pGasTest, TsharkReadsTheFramesAndTheAnqpFields) {
    if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed";
    // The initial pair uses token 5 and the comeback pair token 6, so a token taken from the wrong
    // exchange shows in the rows below.
    std::vector<Bytes> frames = {
        Make([&](PUCHAR o, ULONG r) { return P2pGasBuildInitialReq(A, Device, kPeer.data(), 5, 7, o, r); }),
        Make([&](PUCHAR o, ULONG r) { return P2pGasBuildInitialRsp(A, Device, kPeer.data(), 5, 7, o, r); }),
        Make([&](PUCHAR o, ULONG r) { return P2pGasBuildComebackReq(A, Device, kPeer.data(), 6, o, r); }),
        Make([&](PUCHAR o, ULONG r) { return P2pGasBuildComebackRsp(A, Device, kPeer.data(), 6, 7, o, r); })};
    std::string path = Path("gas.pcap");
    Write(path, frames);
    auto problems = TsharkProblems(path);
    // The streamed text is evaluated only when the expectation fails, so problems[0] is never read
    // from an empty list.
    EXPECT_TRUE(problems.empty()) << problems.size() << " problem(s), first: " << problems[0];
    std::string f = TsharkFields("-r '" + path +
                                 "' -T fields -E 'separator=;' -e wlan.fixed.publicact -e wlan.fixed.dialog_token "
                                 "-e wlan.fixed.status_code -e wlan.fixed.gas_comeback_delay -e wlan.fixed.anqp.info_id "
                                 "-e wifi_p2p.anqp.service_protocol_type -e wifi_p2p.anqp.service_transaction_id "
                                 "-e wifi_p2p.anqp.status_code");
    // 56797 is 0xDDDD, the vendor-specific info id. The comeback request ends after its token,
    // hence six empty columns; the initial request has no status or delay, hence the gaps in its
    // row.
    EXPECT_EQ(f,
              "0x0a;0x05;;;56797;0;7;\n"
              "0x0b;0x05;0x0000;0;56797;0;7;0\n"
              "0x0c;0x06;;;;;;\n"
              "0x0d;0x06;0x0000;0;56797;0;7;0\n")
        << f;
    // After a failure the capture stays on disk and can be opened by hand.
    if (!HasFailure()) std::remove(path.c_str());
}

// The layouts without the service status byte and the comeback response of
// the bare header are what a peer cannot read: tshark says so.
TEST_F(P2pGasTest, TsharkFlagsTheAnswersWithoutStatusAndFields) {
    if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed";
    // The three lengths are one less than in kAnswer (14, 10 and 2) and agree with the bytes
    // present, so the absent status byte is the only difference from a good answer.
    Bytes noStatus = Concat({ActionHeader(kPeer, kDevice, kPeer), {0x04, 0x0B, 0x05, 0x00, 0x00, 0x00, 0x00},
                             {0x6C, 0x02, 0x00, 0x00, 0x0E, 0x00, 0xDD, 0xDD, 0x0A, 0x00, 0x50, 0x6F, 0x9A, 0x09, 0x01,
                              0x00, 0x02, 0x00, 0x00, 0x07}});
    Bytes bareComeback = Concat({ActionHeader(kPeer, kDevice, kPeer), {0x04, 0x0D, 0x05}});
    for (const Bytes& frame : {noStatus, bareComeback}) {
        std::string path = Path("gas_bad.pcap");
        Write(path, {frame});
        EXPECT_FALSE(TsharkProblems(path).empty()) << frame.size() << " bytes";
        std::remove(path.c_str());
    }
}

TEST_F(P2pGasTest, InitialRequestCheck) {
    const Bytes good = InitialRequest(kPeer, 5, 7);
    UCHAR id = 0;
    EXPECT_TRUE(GasInitialReqCheck(good.data(), (ULONG)good.size(), &id));
    EXPECT_EQ(id, 7);
    // Every length from 0 to 46 is tried. Even 46 must fail, as the byte it drops is the
    // transaction id that the check hands back.
    for (ULONG cut = 0; cut < good.size(); cut++) {
        EXPECT_FALSE(GasInitialReqCheck(good.data(), cut, &id)) << "cut at " << cut;
    }
    // Each row spoils one byte of the good frame. With 0x0F at 31 the query would end at 33 + 15 =
    // 48, past the 47 bytes; with 0x0B at 35 the element would end at 37 + 11 = 48, past the
    // query. A service TLV of one byte cannot hold both protocol type and id.
    struct Bad {
        const char* what;
        size_t at;
        uint8_t value;
    } bad[] = {
        {"not public", 24, 0x7F},
        {"not an initial request", 25, 0x0B},
        {"no advertisement protocol element", 27, 0x6D},
        {"query past the frame", 31, 0x0F},
        {"ANQP element past the query", 35, 0x0B},
        {"not vendor specific", 33, 0x01},
        {"another OUI", 40, 0x0A},
        {"service TLV of one byte", 43, 0x01},
    };
    for (const Bad& b : bad) {
        Bytes g = good;
        g[b.at] = b.value;
        EXPECT_FALSE(GasInitialReqCheck(g.data(), (ULONG)g.size(), &id)) << b.what;
    }
    // The padding lies behind the declared query, so bytes after it are tolerated; only the total
    // length decides here, and GAS_FRAME_MAX itself is still accepted.
    Bytes overlong = good;
    overlong.resize(GAS_FRAME_MAX + 1, 0);
    EXPECT_TRUE(GasInitialReqCheck(overlong.data(), GAS_FRAME_MAX, &id));
    EXPECT_FALSE(GasInitialReqCheck(overlong.data(), GAS_FRAME_MAX + 1, &id));
}

TEST_F(P2pGasTest, InitialResponseCheckAndComeback) {
    UCHAR peer = AddPeer(kPeer);
    Bytes rsp = Make([&](PUCHAR o, ULONG r) { return P2pGasBuildInitialRsp(A, Device, kPeer.data(), 5, 7, o, r); });
    // A whole answer is taken; its elements start at 31.
    EXPECT_TRUE(GasInitialRspCheck(A, Device, rsp.data(), (ULONG)rsp.size(), peer));
    // At 44 bytes only 7 of the 15 declared response bytes are left after offset 37.
    EXPECT_FALSE(GasInitialRspCheck(A, Device, rsp.data(), 44, peer));
    Bytes failed = rsp;
    failed[27] = 0x01;
    EXPECT_FALSE(GasInitialRspCheck(A, Device, failed.data(), (ULONG)failed.size(), peer));
    // The expected counts are the delay divided by 100 and rounded down, but at least 1: 250 gives
    // 2, and 50 gives 1 rather than 0.
    struct Case {
        USHORT delay;
        UCHAR count;
    } cases[] = {{250, 2}, {50, 1}, {100, 1}, {1000, 10}};
    for (const Case& c : cases) {
        Bytes deferred = rsp;
        // The delay is little-endian: 1000 is 0x03E8, so 0xE8 goes to 29 and 0x03 to 30. The
        // status stays 0, so the delay alone makes the check return false.
        deferred[29] = (uint8_t)c.delay;
        deferred[30] = (uint8_t)(c.delay >> 8);
        deferred[26] = 0x44;
        // Put back on every pass, or the state left by the previous case would satisfy the
        // expectation below.
        Peer(peer).State = P2PSTATE_DISCOVERY;
        EXPECT_FALSE(GasInitialRspCheck(A, Device, deferred.data(), (ULONG)deferred.size(), peer));
        EXPECT_EQ(Peer(peer).State, (ULONG)P2PSTATE_SERVICE_COMEBACK_COMMAND) << c.delay;
        EXPECT_EQ(Device->P2pFrames.ComebackCount, c.count) << c.delay;
        EXPECT_EQ(Device->P2pFrames.ComebackPeerIndex, peer);
        EXPECT_EQ(Peer(peer).DialogToken, 0x44);
    }
}

TEST_F(P2pGasTest, ComebackChecks) {
    UCHAR peer = AddPeer(kPeer);
    Bytes req = Make([&](PUCHAR o, ULONG r) { return P2pGasBuildComebackReq(A, Device, kPeer.data(), 5, o, r); });
    EXPECT_TRUE(GasComebackReqCheck(req.data(), (ULONG)req.size()));
    EXPECT_FALSE(GasComebackReqCheck(req.data(), 26));
    Bytes rsp = Make([&](PUCHAR o, ULONG r) { return P2pGasBuildComebackRsp(A, Device, kPeer.data(), 5, 7, o, r); });
    // Our own whole answer carries no more fragments; a fragment with more to
    // come puts the peer into the comeback state.
    EXPECT_FALSE(GasComebackRspCheck(A, rsp.data(), (ULONG)rsp.size(), peer));
    // The top bit of the fragment id says more fragments follow. It stays set for the cuts below:
    // without it they would be refused for having no more fragments, and the length checks would
    // go untested.
    rsp[29] = 0x80;
    EXPECT_TRUE(GasComebackRspCheck(A, rsp.data(), (ULONG)rsp.size(), peer));
    EXPECT_EQ(Peer(peer).State, (ULONG)P2PSTATE_SERVICE_COMEBACK_COMMAND);
    // 27 ends before the status code, 37 inside the response length at 36 and 37, 40 inside the
    // response, and 52 is one byte short.
    for (ULONG cut : {0u, 27u, 37u, 40u, 52u}) {
        EXPECT_FALSE(GasComebackRspCheck(A, rsp.data(), cut, peer)) << "cut at " << cut;
    }
    Bytes longAnswer = rsp;
    longAnswer[36] = 0x40;   // response length past the frame
    EXPECT_FALSE(GasComebackRspCheck(A, longAnswer.data(), (ULONG)longAnswer.size(), peer));
}

// A request is answered through the action machine with its own dialog
// token and transaction id, and its sender is not put in the peer table.
TEST_F(P2pGasTest, RequestsQueueAnswersWithTheirTokens) {
    // The handlers leave the element to the caller, which frees it. The copy into Msg is not
    // bounded here, so a frame must fit that buffer.
    auto Element = [&](const Bytes& frame) {
        auto* e = static_cast<MLME_QUEUE_ELEMENT*>(calloc(1, sizeof(MLME_QUEUE_ELEMENT)));
        e->PortNum = 1;
        e->MsgLen = (ULONG)frame.size();
        memcpy(e->Msg, frame.data(), frame.size());
        return e;
    };
    const Bytes stranger = {0x02, 0xBB, 0, 0, 0, 9};
    MLME_QUEUE_ELEMENT* req = Element(InitialRequest(stranger, 0x5A, 0x21));
    PeerGasInitialReqAction(A, req);
    // A comeback request carries no transaction id. Its answer takes the 0x21 stored by the
    // initial request, so that one has to be handled first.
    MLME_QUEUE_ELEMENT* comeback = Element(Concat({ActionHeader(kDevice, stranger, kDevice), {0x04, 0x0C, 0x5B}}));
    PeerGasComebackReqAction(A, comeback);
    // Cut ones are not answered.
    req->MsgLen = 46;
    PeerGasInitialReqAction(A, req);
    comeback->MsgLen = 26;
    PeerGasComebackReqAction(A, comeback);
    free(req);
    free(comeback);

    auto queued = Queued();
    // Two entries for four calls show that the cut requests queued nothing; the assertion also
    // guards the indexing below.
    ASSERT_EQ(queued.size(), 2u);
    const std::pair<ULONG, UCHAR> expected[] = {{P2P_ACTION_MSG_SEND_GAS_INITIAL_RSP, 0x5A},
                                                {P2P_ACTION_MSG_SEND_GAS_COMEBACK_RSP, 0x5B}};
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(queued[i]->Machine, (ULONG)P2P_ACTION_STATE_MACHINE);
        EXPECT_EQ(queued[i]->MsgType, expected[i].first);
        P2P_GAS_MSG m;
        ASSERT_EQ(queued[i]->MsgLen, sizeof m);
        memcpy(&m, queued[i]->Msg, sizeof m);
        // With no table entry for the sender, the message has to carry its address itself.
        EXPECT_EQ(m.PeerIndex, P2P_TABLE_NONE);
        EXPECT_EQ(Bytes(m.Address, m.Address + 6), stranger);
        EXPECT_EQ(m.DialogToken, expected[i].second);
        EXPECT_EQ(m.TransactionId, 0x21);
    }
    EXPECT_EQ(P2pPeerTabSearch(A, stranger.data()), P2P_TABLE_NONE);
    EXPECT_EQ(Device->P2pFrames.StoredTransactionId, 0x21);
}

}  // namespace
}  // namespace kqtest
