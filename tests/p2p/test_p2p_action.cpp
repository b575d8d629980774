// The Wi-Fi Direct action frames (category 127): the makers byte for byte
// and as tshark reads them, the reader against cut, overlong and foreign
// frames, and machine 17's notice-of-absence and presence handling.
#include "Common/ap/MacTable.h"
#include "Common/p2p/P2pAction.h"
#include "air/tshark.h"
#include "p2p/p2p_frame_fixture.h"

namespace kqtest {
namespace {

using airtest::HaveTshark;
using airtest::TsharkFields;
using airtest::TsharkProblems;

// The locally administered address stands for the group owner on both sides of these tests: SetUp
// enters it in the MAC table of client port 2, and NoticeOfAbsence uses it as sender and BSSID.
// The two must stay equal, or the client would no longer see its notices as coming from its group
// owner.
const Bytes kGo = {0x02, 0x60, 0x00, 0x00, 0x00, 0x01};

// Seven bytes that follow the 24-byte header: category at offset 24, OUI and type at 25 to 28,
// subtype at 29, dialog token at 30. An element therefore starts at offset 31, which the patched
// offsets further down rely on.
Bytes WfaAction(uint8_t subtype, uint8_t token) { return {0x7F, 0x50, 0x6F, 0x9A, 0x09, subtype, token}; }
// A notice of absence frame from the group owner: index 3, OppPS with
// CTWindow 10, one descriptor (count 255, 25,600 us every 102,400 us).
Bytes NoticeOfAbsence(uint8_t token, uint8_t ctWindow = 0x8A) {
    // Element length 0x16 is 22: 4 bytes of OUI and type, 3 of attribute header and 15 of
    // attribute body. The body is index, CTWindow byte, then a 13-byte descriptor of count,
    // duration, interval and start time, little-endian: 00 64 00 00 is 25,600.
    return Concat({ActionHeader(kDevice, kGo, kGo), WfaAction(0, token),
                   {0xDD, 0x16, 0x50, 0x6F, 0x9A, 0x09, 0x0C, 0x0F, 0x00, 0x03, ctWindow, 0xFF, 0x00, 0x64, 0x00,
                    0x00, 0x00, 0x90, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}});
}

// Adds an operating client on port 2, with its group owner in the MAC table, to the frame fixture.
// Tests either hand a frame straight to a handler through Run, or queue it and let MlmeHandler
// drive the machine.
class P2pActionTest : public P2pFrameFixture {
protected:
    PPORT_BLOCK Client = nullptr;
    PMAC_TABLE_ENTRY GoEntry = nullptr;

    void SetUp() override {
        P2pFrameFixture::SetUp();
        Client = AddPort(2, PORT_TYPE_P2P_CLIENT, PORT_SUBTYPE_P2P_CLIENT);
        Client->P2p.P2pState = P2P_I_AM_CLIENT_OP;
        GoEntry = MacTableInsertEntry(A, Client, kGo.data(), 1);
        // A fatal failure in SetUp keeps GoogleTest from running the test body, so the tests can
        // dereference GoEntry without checking it again.
        ASSERT_NE(GoEntry, nullptr);
        GoEntry->Valid = 1;
        GoEntry->Role = MAC_ROLE_GO_CLIENT;
    }

    // The element is zeroed and belongs to the caller, who must free it. The frame is copied
    // whole, so it has to fit in Msg.
    MLME_QUEUE_ELEMENT* Element(ULONG port, const Bytes& frame) {
        auto* e = static_cast<MLME_QUEUE_ELEMENT*>(calloc(1, sizeof(MLME_QUEUE_ELEMENT)));
        e->PortNum = port;
        e->MsgLen = (ULONG)frame.size();
        memcpy(e->Msg, frame.data(), frame.size());
        return e;
    }
    // Bypasses the queue and the state machine. The element is freed as soon as the handler
    // returns, so this suits only handlers that keep no pointer into it.
    void Run(void (*handler)(PADAPTER_BLOCK, PMLME_QUEUE_ELEMENT), ULONG port, const Bytes& frame) {
        MLME_QUEUE_ELEMENT* e = Element(port, frame);
        handler(A, e);
        free(e);
    }
    // Builds a frame from the device port to kPeer. An empty element is allowed and leaves just
    // the 31 bytes of header and action fields.
    Bytes Action(UCHAR subtype, UCHAR token, const Bytes& element) {
        return Make([&](PUCHAR o, ULONG r) {
            return P2pActionFrameBuild(A, Device, kPeer.data(), subtype, token, element.data(), (ULONG)element.size(),
                                       o, r);
        });
    }
    // The token goes in twice, as the frame's dialog token and as the index of the notice of
    // absence attribute; with token 7 both bytes read 7.
    Bytes PresenceRequest(UCHAR token) {
        Bytes e = Make([&](PUCHAR o, ULONG r) {
            return P2pBuildPresenceReqElement(token, P2P_PRESENCE_DURATION, P2P_PRESENCE_INTERVAL, o, r);
        });
        return Action(P2P_ACTION_PRESENCE_REQ, token, e);
    }
    Bytes PresenceResponse(BOOLEAN accepted, UCHAR token) {
        Bytes e = Make([&](PUCHAR o, ULONG r) { return P2pBuildPresenceRspElement(accepted, token, 0x8A, o, r); });
        return Action(P2P_ACTION_PRESENCE_RSP, token, e);
    }
};

TEST_F(P2pActionTest, FramesByteForByte) {
    EXPECT_EQ(PresenceRequest(7),
              Concat({ActionHeader(kPeer, kDevice, kPeer), WfaAction(1, 7),
                      {0xDD, 0x16, 0x50, 0x6F, 0x9A, 0x09, 0x0C, 0x0F, 0x00, 0x07, 0x00, 0x01, 0x00, 0xC8, 0x00, 0x00,
                       0x00, 0x90, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}}));
    // An accepted answer has status 0 and a notice of absence of only index and CTWindow, without
    // a descriptor: 4 + 4 + 5 gives length 0x0D. A refused one carries status 4 alone, so its
    // length is 4 + 4.
    EXPECT_EQ(PresenceResponse(1, 7),
              Concat({ActionHeader(kPeer, kDevice, kPeer), WfaAction(2, 7),
                      {0xDD, 0x0D, 0x50, 0x6F, 0x9A, 0x09, 0x00, 0x01, 0x00, 0x00, 0x0C, 0x02, 0x00, 0x07, 0x8A}}));
    EXPECT_EQ(PresenceResponse(0, 8), Concat({ActionHeader(kPeer, kDevice, kPeer), WfaAction(2, 8),
                                              {0xDD, 0x08, 0x50, 0x6F, 0x9A, 0x09, 0x00, 0x01, 0x00, 0x04}}));
    EXPECT_EQ(Action(P2P_ACTION_GO_DISC_REQ, 0, {}), Concat({ActionHeader(kPeer, kDevice, kPeer), WfaAction(3, 0)}));
    // Short rooms write nothing.
    EXPECT_EQ(Make([&](PUCHAR o, ULONG r) { return P2pBuildPresenceReqElement(1, 1, 1, o, r); }, 23).size(), 0u);
    // Each room is one byte less than needed: 23 of 24 for the request element, 14 of 15 for the
    // accepted answer, 30 of 31 for a frame without an element.
    EXPECT_EQ(Make([&](PUCHAR o, ULONG r) { return P2pBuildPresenceRspElement(1, 1, 0, o, r); }, 14).size(), 0u);
    EXPECT_EQ(Make([&](PUCHAR o, ULONG r) { return P2pActionFrameBuild(A, Device, kPeer.data(), 3, 0, nullptr, 0, o, r); },
                   30)
                  .size(),
              0u);
}

TEST_F(P2pActionTest, TsharkReadsTheFrames) {
    if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed";
    std::string path = Path("wfa.pcap");
    Write(path, {PresenceRequest(7), PresenceResponse(1, 7), PresenceResponse(0, 8),
                 Action(P2P_ACTION_GO_DISC_REQ, 0, {}), NoticeOfAbsence(5)});
    auto problems = TsharkProblems(path);
    // The streamed message is evaluated only when the expectation fails, so problems[0] is not
    // touched on an empty list.
    EXPECT_TRUE(problems.empty()) << problems.size() << " problem(s), first: " << problems[0];
    std::string f = TsharkFields("-r '" + path +
                                 "' -T fields -E 'separator=;' -e wifi_p2p.action.subtype -e wifi_p2p.action.dialog_token "
                                 "-e wifi_p2p.status -e wifi_p2p.noa.index -e wifi_p2p.noa.duration "
                                 "-e wifi_p2p.noa.interval");
    // One row per frame in the order written. A column is empty where the frame lacks the field:
    // the refused answer has no index, and neither answer has a duration or interval.
    EXPECT_EQ(f,
              "1;7;;7;51200;102400\n"
              "2;7;0;7;;\n"
              "2;8;4;;;\n"
              "3;0;;;;\n"
              "0;5;;3;25600;102400\n")
        << f;
    // After a failure the capture stays on disk.
    if (!HasFailure()) std::remove(path.c_str());
}

TEST_F(P2pActionTest, ReaderRefusesCutOverlongAndForeignFrames) {
    const Bytes noa = NoticeOfAbsence(5);
    ASSERT_EQ(noa.size(), 55u);
    P2P_ACTION_FRAME f;
    for (ULONG cut = 0; cut <= noa.size(); cut++) {
        // Just two lengths are whole: 31, where the frame ends before any element, and the full
        // 55. Each cut from 32 to 54 leaves a partial element.
        bool whole = cut == 31 || cut == 55;
        EXPECT_EQ(NT_SUCCESS(P2pActionFrameParse(noa.data(), cut, &f)), whole) << "cut at " << cut;
    }
    ASSERT_EQ(P2pActionFrameParse(noa.data(), (ULONG)noa.size(), &f), STATUS_SUCCESS);
    EXPECT_EQ(f.Subtype, 0);
    EXPECT_EQ(f.DialogToken, 5);
    ASSERT_NE(f.Noa, nullptr);
    // Noa points at the attribute body, past its 3-byte header, so the length is 2 + 13 and the
    // first byte is the index.
    EXPECT_EQ(f.NoaLength, 15u);
    EXPECT_EQ(f.Noa[0], 3);
    // Each row changes one byte of a good frame. Length 0x10 at offset 38 needs 3 + 16 bytes where
    // the element has 18 left; 0x17 at offset 32 would end the element at 56 in a 55-byte frame.
    struct Bad {
        const char* what;
        size_t at;
        uint8_t value;
    } bad[] = {
        {"public action", 24, 0x04},
        {"another OUI type", 28, 0x0A},
        {"subtype 4", 29, 0x04},
        {"attribute past its element", 38, 0x10},
        {"element past the frame", 32, 0x17},
    };
    for (const Bad& b : bad) {
        Bytes g = noa;
        g[b.at] = b.value;
        EXPECT_EQ(P2pActionFrameParse(g.data(), (ULONG)g.size(), &f), STATUS_INVALID_PARAMETER) << b.what;
    }
    // A notice of absence of 14 bytes (no whole descriptor) in an element of
    // its size.
    Bytes odd = noa;
    // Both lengths are lowered with the frame, 4 + 3 + 14 being 0x15, so the framing stays
    // consistent and only the body length, 2 + 12, is left to refuse.
    odd[38] = 0x0E;
    odd[32] = 0x15;
    odd.pop_back();
    EXPECT_EQ(P2pActionFrameParse(odd.data(), (ULONG)odd.size(), &f), STATUS_INVALID_PARAMETER);
    // A notice of absence with two descriptors reads; 2,049 bytes do not.
    Bytes two = noa;
    two[32] = 0x16 + 13;
    two[31 + 7] = 0x0F + 13;
    // The last 13 bytes of the notice are its descriptor. Copying them from noa, not from two,
    // keeps the source iterators valid while two grows.
    two.insert(two.end(), noa.end() - 13, noa.end());
    EXPECT_EQ(P2pActionFrameParse(two.data(), (ULONG)two.size(), &f), STATUS_SUCCESS);
    EXPECT_EQ(f.NoaLength, 28u);
    Bytes big = noa;
    while (big.size() + 257 <= P2P_ACTION_FRAME_MAX) big.insert(big.end(), {0xDD, 0xFF}), big.resize(big.size() + 255, 0);
    // Filler elements take 257 bytes each, and a last, shorter one brings the frame exactly to the
    // limit, its length byte being the remainder less its own 2-byte header.
    size_t rest = P2P_ACTION_FRAME_MAX - big.size();
    big.insert(big.end(), {0xDD, (uint8_t)(rest - 2)});
    big.resize(P2P_ACTION_FRAME_MAX, 0);
    EXPECT_EQ(P2pActionFrameParse(big.data(), (ULONG)big.size(), &f), STATUS_SUCCESS);
    // The last element's length grows along with the frame, so the extra byte is covered and only
    // the total size is wrong.
    big[big.size() - rest + 1]++;
    big.push_back(0);
    EXPECT_EQ(P2pActionFrameParse(big.data(), (ULONG)big.size(), &f), STATUS_INVALID_PARAMETER);
}

// Through the port's machine: a notice of absence is taken once per token,
// only on a client in operation and only from its group owner.
TEST_F(P2pActionTest, NoticeOfAbsenceTakenOncePerToken) {
    // Goes through the queue and the port's machine, unlike Run. A failed assertion here leaves
    // only the lambda, not the test.
    auto Noa = [&](ULONG port, const Bytes& frame) {
        ASSERT_TRUE(MlmeEnqueue(A, A->Ports[port], P2P_ACTION_STATE_MACHINE, P2P_ACTION_MSG_PEER_NOA,
                                (ULONG)frame.size(), frame.data()));
        MlmeHandler(A);
    };
    ossim::ClearTrace();
    Noa(2, NoticeOfAbsence(5));
    EXPECT_EQ(GoEntry->P2pNoa.LastNoaToken, 5);
    EXPECT_EQ(GoEntry->P2pNoa.CtWindowOppPs, 0x8A);
    EXPECT_EQ(Client->P2pFrames.NoaWlanIndex, GoEntry->WlanIndex);
    EXPECT_EQ(GoEntry->P2pNoa.CtWindowOppPs, 0x8A) << "the schedule reached the entry";
    // The same token again changes nothing; a new one is taken.
    Noa(2, NoticeOfAbsence(5, 0x05));
    EXPECT_EQ(GoEntry->P2pNoa.CtWindowOppPs, 0x8A);
    Noa(2, NoticeOfAbsence(6, 0x05));
    EXPECT_EQ(GoEntry->P2pNoa.CtWindowOppPs, 0x05);
    // A first notice with token 0 is taken too.
    GoEntry->P2pNoa.LastNoaTokenValid = 0;
    // The stored token equals the one about to arrive, so only the cleared valid flag tells a
    // first notice from a repeat.
    GoEntry->P2pNoa.LastNoaToken = 0;
    Noa(2, NoticeOfAbsence(0, 0x07));
    EXPECT_EQ(GoEntry->P2pNoa.CtWindowOppPs, 0x07);
    // Not on a client that is not operating, not from another sender, not cut.
    Client->P2p.P2pState = P2P_CONNECT_IDLE;
    Noa(2, NoticeOfAbsence(9, 0x01));
    Client->P2p.P2pState = P2P_I_AM_CLIENT_OP;
    Bytes stranger = NoticeOfAbsence(10, 0x01);
    // Offset 10 is the first byte of the sender address; the BSSID still names the group owner, so
    // the sender alone has to rule the frame out.
    stranger[10] = 0x7E;
    Noa(2, stranger);
    Bytes cut = NoticeOfAbsence(11, 0x01);
    // Fifty bytes end inside the descriptor's interval field.
    cut.resize(50);
    Noa(2, cut);
    EXPECT_EQ(GoEntry->P2pNoa.CtWindowOppPs, 0x07);
    // Refused notices must not record their tokens either, or a later valid notice with the same
    // token would pass for a repeat.
    EXPECT_EQ(GoEntry->P2pNoa.LastNoaToken, 0);
}

TEST_F(P2pActionTest, PresenceRequestAnsweredOnlyForAnEntry) {
    // From a sender without a MAC table entry: nothing queued.
    Bytes fromStranger = Concat({ActionHeader(kDevice, kPeer, kPeer), WfaAction(1, 9),
                                 {0xDD, 0x16, 0x50, 0x6F, 0x9A, 0x09, 0x0C, 0x0F, 0x00, 0x09, 0x00, 0x02, 0x00, 0x64,
                                  0x00, 0x00, 0x00, 0x90, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}});
    Run(P2pActionPeerPresReqAction, 2, fromStranger);
    EXPECT_TRUE(Queued().empty());
    // From the group owner: its request kept, the answer queued with its WLAN index.
    Bytes fromGo = fromStranger;
    // Only the sender address changes; the BSSID stays kPeer. The entry is thus found by sender,
    // and the answer is addressed to it.
    memcpy(fromGo.data() + 10, kGo.data(), 6);
    Run(P2pActionPeerPresReqAction, 2, fromGo);
    auto q = Queued();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0]->MsgType, (ULONG)P2P_ACTION_MSG_SEND_PRESENCE_RSP);
    ASSERT_EQ(q[0]->MsgLen, sizeof(P2P_ACTION_MSG));
    // The queued message starts with the WLAN index, followed by the six address bytes.
    EXPECT_EQ(q[0]->Msg[0], GoEntry->WlanIndex);
    EXPECT_EQ(Bytes(q[0]->Msg + 1, q[0]->Msg + 7), kGo);
    const P2P_ACTION_ENTRY_STATE& s = GoEntry->P2pAction;
    EXPECT_EQ(s.PresenceToken, 9);
    EXPECT_EQ(s.PresenceCountType, 2);
    EXPECT_EQ(s.PresenceDuration, 25600u);
    EXPECT_EQ(s.PresenceInterval, 102400u);
    // A cut request is not taken.
    fromGo[31 + 1] = 0x20;
    Run(P2pActionPeerPresReqAction, 2, fromGo);
    EXPECT_EQ(Queued().size(), 1u);
}

}  // namespace
}  // namespace kqtest
