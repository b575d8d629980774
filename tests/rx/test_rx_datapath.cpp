// The station receive data path through the real ring path: each case is a
// run of data frames the chip model writes into RX ring 0 (its receive
// descriptor, A-MSDUs split as the chip splits them) for a station port
// linked up to an access point; the host sees what the driver indicated.
// Every case says which MSDUs go up, in which order, how many frames were
// dropped, and leaves no receive node or indication behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "Common/BlockAckReorder.h"
#include "Common/RecvDatapath.h"
#include "Common/ap/MacTable.h"
#include "Common/mlme/BaTable.h"
#include "Common/mlme/Mlme.h"
#include "Common/mlme/MlmeServices.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndis6/Ndis6Packet.h"
#include "platform/ndiscommon/NdisCommonPort.h"
#include "rx/rx_helpers.h"
#include "sim/air/ApData.h"
#include "sim/air/Medium.h"
#include "sim/chip/Kq5210RxData.h"
#include "sim/crypto/WpaKeys.h"
#include "sim/host/HostSupplicant.h"
#include "sim/wpa/WpaHandshake.h"
#include "support/wait_until.h"
#include "support/wdi_reference.h"
#include "wdi/wdi_fixture.h"

namespace kqtest {
namespace {

const Mac kAp = MacOf(0xA0, 0x06);
const Mac kSrc = MacOf(0x5C, 0x06);   // the station behind the access point
const std::vector<uint8_t> kSnapIp = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};

// One MSDU body: SNAP for IPv4, then a tag byte and filler.
std::vector<uint8_t> Msdu(uint8_t tag, size_t filler = 20) {
    std::vector<uint8_t> b = kSnapIp;
    b.push_back(tag);
    b.insert(b.end(), filler, tag);
    return b;
}

struct F {
    uint16_t seq = 0;
    uint8_t frag = 0;
    bool more = false;
    bool qos = true;
    uint8_t tid = 0;
    bool amsdu = false;
    bool prot = false;
    bool group = false;
    std::vector<uint8_t> body;   // after the QoS control
    // Descriptor values the chip writes.
    uint8_t secMode = 0;
    uint64_t pn = 0;
    uint8_t keyIndex = 0;
    bool noReorder = false;
    int8_t amsduFormat = -1;     // -1: as the chip splits
};

// An A-MSDU body of subframes {DA, SA, MSDU}, each padded to 4 bytes but the last.
std::vector<uint8_t> Amsdu(const std::vector<std::pair<Mac, std::vector<uint8_t>>>& subs, const Mac& sa) {
    std::vector<uint8_t> b;
    for (size_t i = 0; i < subs.size(); i++) {
        b.insert(b.end(), subs[i].first.begin(), subs[i].first.end());
        b.insert(b.end(), sa.begin(), sa.end());
        b.push_back((uint8_t)(subs[i].second.size() >> 8));
        b.push_back((uint8_t)subs[i].second.size());
        b.insert(b.end(), subs[i].second.begin(), subs[i].second.end());
        if (i + 1 < subs.size()) {
            while (b.size() % 4) b.push_back(0);
        }
    }
    return b;
}

class RxDataTest : public WdiHostTest {
public:
    void SetUp() override {
        WdiHostTest::SetUp();
        A = Adapter();
        port = A->Ports[0];
        A->RunState = ADAPTER_RUN_STATE_RUNNING;
        port->SubMode = PORT_SUBTYPE_STATION;
        port->Mlme.PhyMode = 9;
        port->ConnectionFlags = PORT_CONN_INFRA | PORT_CONN_DATA_ENABLED;
        port->Defaults.AuthAlgorithm = 1;   // open
        memcpy(port->CurrentBssid, kAp.data(), 6);
        ap = MacTableInsertEntry(A, port, kAp.data(), 1);
        ASSERT_NE(ap, nullptr);
        ap->Role = MAC_ROLE_AP_OR_CLIENT;
        ap->AssocState = 2;
        own = Mac(port->OwnMacAddress, port->OwnMacAddress + 6);
        // The host's data path receives on port 0 (as once a peer is added).
        host.Datapath().RestartReceive(0);
        ossim::ClearTrace();
    }
    void TearDown() override {
        host.ReturnHeldReceives();
        EXPECT_EQ(A->RxPool->NodeFree.List.Count, RX_NODE_COUNT) << "receive nodes not all back";
        EXPECT_EQ(A->RxPool->PendingReceives, 0);
        WdiHostTest::TearDown();
    }
    using WdiHostTest::host;
    void Agreement(uint8_t tid, uint8_t window = 64) {
        BATableInsertEntry(A, port, ap->WlanIndex, 0, 0, tid, window, 0, 1);
        ASSERT_NE(ap->BaRecIndex[tid], 0);
    }
    std::vector<uint8_t> Build(const F& f) {
        uint16_t fcExtra = 0x0200;   // FromDS
        if (f.more) fcExtra |= 0x0400;
        if (f.prot) fcExtra |= 0x4000;
        std::vector<uint8_t> body;
        if (f.qos) {
            body.push_back((uint8_t)(f.tid | (f.amsdu ? 0x80 : 0)));
            body.push_back(0);
        }
        body.insert(body.end(), f.body.begin(), f.body.end());
        auto frame = Frame80211(2, f.qos ? 8 : 0, f.group ? kBroadcast : own, kAp, kSrc, body, fcExtra);
        uint16_t sc = (uint16_t)((f.seq << 4) | f.frag);
        frame[22] = (uint8_t)sc;
        frame[23] = (uint8_t)(sc >> 8);
        return frame;
    }
    void Inject(const F& f) {
        sim::RxMeta m;
        m.wlanIndex = ap->WlanIndex;
        m.bssidIndex = 0;
        m.unicastToMe = !f.group;
        m.secMode = f.secMode;
        m.keyIndex = f.keyIndex;
        m.hasPn = f.pn != 0;
        m.pn = f.pn;
        if (f.noReorder) m.dw2 |= 1u << 31;
        auto buffers = sim::BuildRxDataBuffers(Build(f), m);
        if (f.amsduFormat >= 0) {
            m.amsdu = (uint8_t)f.amsduFormat;
            buffers = {sim::Kq5210::BuildRxFrame(Build(f), m)};
        }
        for (auto& b : buffers) chip->InjectRx(0, b);
        Settle();
    }
    // A BlockAckReq for `tid` starting at `ssn` (20 bytes and the FCS).
    void Bar(uint8_t tid, uint16_t ssn) {
        auto f = Frame80211(1, 8, own, kAp, kAp);
        uint16_t control = (uint16_t)((tid << 12) | 0x0004);
        f[16] = (uint8_t)control;
        f[17] = (uint8_t)(control >> 8);
        f[18] = (uint8_t)(ssn << 4);
        f[19] = (uint8_t)(ssn >> 4);
        sim::RxMeta m;
        m.wlanIndex = ap->WlanIndex;
        m.bssidIndex = 0;
        m.unicastToMe = true;
        chip->InjectRx(0, sim::Kq5210::BuildRxFrame(f, m));
        Settle();
    }
    void Settle() {
        ASSERT_TRUE(chip->WaitIdle());
        KeFlushQueuedDpcs();
    }
    // The chip runs beside the driver's DPC, and a DPC held on a lock by
    // another thread can still be at work after a settle: settle again until
    // `done` holds (or a second of the machine's clock has gone).
    template <typename Done>
    void SettleUntil(Done done) {
        Settle();
        for (int i = 0; i < 1000 && !done(); i++) {
            ossim::SleepFor100ns(10000);
            Settle();
        }
    }
    // The tag byte of every MSDU the host was given, in order.
    std::vector<int> Tags() {
        std::vector<int> t;
        for (auto& r : host.Received()) t.push_back(r.bytes.size() > 32 ? r.bytes[32] : -1);
        return t;
    }
    LONG Dropped() { return ReadNoFence(&A->Recv.Counters.DataDropped); }

    PADAPTER_BLOCK A = nullptr;
    PPORT_BLOCK port = nullptr;
    PMAC_TABLE_ENTRY ap = nullptr;
    Mac own;
};

struct Case {
    const char* name;
    std::function<void(RxDataTest&)> setup;
    std::function<void(RxDataTest&)> run;
    std::vector<int> delivered;   // tags, in order
    LONG dropped;
};

F Plain(uint16_t seq, uint8_t tag) {
    F f;
    f.seq = seq;
    f.body = Msdu(tag);
    return f;
}

F Frag(uint16_t seq, uint8_t frag, bool more, std::vector<uint8_t> body, uint8_t sec = 0, uint64_t pn = 0,
       uint8_t key = 0) {
    F f;
    f.seq = seq;
    f.frag = frag;
    f.more = more;
    f.qos = false;
    f.body = std::move(body);
    f.secMode = sec;
    f.pn = pn;
    f.prot = sec != 0;
    f.keyIndex = key;
    return f;
}

// A fragmented MSDU: SNAP, the tag and filler, cut in `n` pieces.
std::vector<std::vector<uint8_t>> Pieces(uint8_t tag, size_t n, size_t filler = 60) {
    auto whole = Msdu(tag, filler);
    std::vector<std::vector<uint8_t>> out;
    size_t step = (whole.size() + n - 1) / n;
    for (size_t i = 0; i < whole.size(); i += step) {
        out.emplace_back(whole.begin() + (long)i, whole.begin() + (long)std::min(whole.size(), i + step));
    }
    return out;
}

F AmsduFrame(uint16_t seq, const std::vector<std::pair<Mac, std::vector<uint8_t>>>& subs) {
    F f;
    f.seq = seq;
    f.amsdu = true;
    f.body = Amsdu(subs, kSrc);
    return f;
}

std::vector<Case> Cases() {
    auto ba = [](RxDataTest& t) { t.Agreement(0); };
    auto none = [](RxDataTest&) {};
    const Mac snapDa = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};
    return {
        {"InOrderWithoutAgreement", none,
         [](RxDataTest& t) {
             for (uint16_t s = 1; s <= 3; s++) t.Inject(Plain(s, (uint8_t)s));
         },
         {1, 2, 3}, 0},
        {"InOrderUnderAgreement", ba,
         [](RxDataTest& t) {
             for (uint16_t s = 7; s <= 9; s++) t.Inject(Plain(s, (uint8_t)s));
         },
         {7, 8, 9}, 0},
        {"ReorderedFramesGoUpInSequence", ba,
         [](RxDataTest& t) {
             t.Inject(Plain(10, 10));
             t.Inject(Plain(12, 12));
             t.Inject(Plain(13, 13));
             t.Inject(Plain(11, 11));
         },
         {10, 11, 12, 13}, 0},
        {"SequenceNumbersWrapAt4096", ba,
         [](RxDataTest& t) {
             t.Inject(Plain(4094, 1));
             t.Inject(Plain(0, 3));
             t.Inject(Plain(4095, 2));
         },
         {1, 2, 3}, 0},
        {"DuplicateUnderAgreementIsDropped", ba,
         [](RxDataTest& t) {
             t.Inject(Plain(20, 20));
             t.Inject(Plain(21, 21));
             t.Inject(Plain(21, 21));
             t.Inject(Plain(20, 20));
         },
         {20, 21}, 2},
        // A repeat of a frame the window holds goes nowhere, with the
        // duplicate cache on or off (under an agreement the window alone
        // judges repeats).
        {"RepeatOfAHeldFrameIsDroppedUnderAgreement", ba,
         [](RxDataTest& t) {
             t.Inject(Plain(90, 90));
             t.Inject(Plain(92, 92));
             t.Inject(Plain(92, 92));
             t.Inject(Plain(91, 91));
         },
         {90, 91, 92}, 1},
        {"RepeatOfAHeldFrameIsDroppedWithDupCheckOn",
         [](RxDataTest& t) {
             t.port->Cfg.RxCheckDupFrame = 1;
             t.Agreement(0);
         },
         [](RxDataTest& t) {
             t.Inject(Plain(94, 94));
             t.Inject(Plain(96, 96));
             t.Inject(Plain(96, 96));
             t.Inject(Plain(95, 95));
             t.Inject(Plain(95, 95));
         },
         {94, 95, 96}, 2},
        {"DuplicateCacheWithDupCheckOn", [](RxDataTest& t) { t.port->Cfg.RxCheckDupFrame = 1; },
         [](RxDataTest& t) {
             t.Inject(Plain(30, 30));
             t.Inject(Plain(30, 30));
             t.Inject(Plain(31, 31));
         },
         {30, 31}, 0},
        {"MissingThenBarReleasesTheRest", ba,
         [](RxDataTest& t) {
             t.Inject(Plain(40, 40));
             t.Inject(Plain(42, 42));
             t.Inject(Plain(43, 43));
             t.Bar(0, 44);
             t.Inject(Plain(41, 41));   // behind the window now
             t.Inject(Plain(44, 44));
         },
         {40, 42, 43, 44}, 1},
        {"AgedOutOnTheReorderTimer", ba,
         [](RxDataTest& t) {
             t.Inject(Plain(50, 50));
             t.Inject(Plain(52, 52));
             t.Inject(Plain(53, 53));
             EXPECT_EQ(t.Tags(), std::vector<int>({50}));
             ossim::SleepFor100ns(30 * 10000);   // past "Ageout" (20 ms)
             t.Settle();
             t.Inject(Plain(54, 54));
         },
         {50, 52, 53, 54}, 0},
        {"FarAheadFlushesAndGoesUp", ba,
         [](RxDataTest& t) {
             t.Inject(Plain(60, 60));
             t.Inject(Plain(62, 62));
             t.Inject(Plain(60 + 80, 80));    // beyond the window of 64: flush, then up
             t.Inject(Plain(140 + 129, 99));  // more than 128 ahead: dropped
         },
         {60, 62, 80}, 1},
        {"AmsduSubframesGoUpInOrder", none,
         [](RxDataTest& t) {
             t.Inject(AmsduFrame(70, {{t.own, Msdu(71)}, {t.own, Msdu(72, 33)}, {t.own, Msdu(73)}}));
         },
         {71, 72, 73}, 0},
        {"AmsduHeldForReorderingGoesUpWhole", ba,
         [](RxDataTest& t) {
             t.Inject(Plain(80, 80));
             t.Inject(AmsduFrame(82, {{t.own, Msdu(82)}, {t.own, Msdu(83)}}));
             t.Inject(Plain(81, 81));
         },
         {80, 81, 82, 83}, 0},
        {"FragmentsInOrderAreReassembled", none,
         [](RxDataTest& t) {
             auto p = Pieces(90, 3);
             t.Inject(Frag(90, 0, true, p[0]));
             t.Inject(Frag(90, 1, true, p[1]));
             t.Inject(Frag(90, 2, false, p[2]));
             auto got = t.host.Received();
             ASSERT_EQ(got.size(), 1u);
             auto whole = Msdu(90, 60);
             EXPECT_EQ(got[0].bytes.size(), 24 + whole.size());
             EXPECT_TRUE(std::equal(whole.begin(), whole.end(), got[0].bytes.begin() + 24));
         },
         {90}, 0},
        {"FragmentsOutOfOrderAreDropped", none,
         [](RxDataTest& t) {
             auto p = Pieces(91, 3);
             t.Inject(Frag(91, 0, true, p[0]));
             t.Inject(Frag(91, 2, false, p[2]));
             t.Inject(Frag(91, 1, true, p[1]));
         },
         {}, 2},
        {"ProtectedFragmentsWithConsecutivePacketNumbers", none,
         [](RxDataTest& t) {
             auto p = Pieces(92, 2);
             t.Inject(Frag(92, 0, true, p[0], 4, 100));
             t.Inject(Frag(92, 1, false, p[1], 4, 101));
         },
         {92}, 0},
        {"ReplayedGroupPacketNumberIsDropped",
         [](RxDataTest& t) {
             t.A->Registry.EnableKrack = 1;
             t.ap->EncryptionState = 6;
         },
         [](RxDataTest& t) {
             for (auto [pn, tag] : std::vector<std::pair<uint64_t, uint8_t>>{{5, 1}, {5, 2}, {4, 3}, {6, 4}}) {
                 F f = Plain(100 + tag, tag);
                 f.group = true;
                 f.qos = false;
                 f.prot = true;
                 f.secMode = 4;
                 f.pn = pn;
                 t.Inject(f);
             }
         },
         {1, 4}, 2},
        // ---- the fragmentation and aggregation attacks, and lengths from the frame ----
        {"AmsduSubframeLengthPastTheFrame", none,
         [](RxDataTest& t) {
             F f = AmsduFrame(110, {{t.own, Msdu(110)}});
             f.body[13] = (uint8_t)(f.body[13] + 40);   // announces 40 bytes it does not carry
             t.Inject(f);
         },
         {}, 1},
        {"AmsduFirstSubframeLooksLikeSnap", none,
         [snapDa](RxDataTest& t) {
             // A plain frame whose A-MSDU bit was flipped: its SNAP header reads as a destination.
             t.Inject(AmsduFrame(111, {{snapDa, Msdu(111)}, {t.own, Msdu(112)}}));
         },
         {}, 2},
        {"AmsduFirstSubframeForAnotherStation", none,
         [](RxDataTest& t) {
             t.Inject(AmsduFrame(113, {{MacOf(0x77), Msdu(113)}, {t.own, Msdu(114)}, {t.own, Msdu(115)}}));
             t.Inject(AmsduFrame(116, {{t.own, Msdu(116)}}));   // a new A-MSDU is judged afresh
         },
         {116}, 3},
        {"AmsduBitOnAFrameTheChipDidNotSplit", none,
         [](RxDataTest& t) {
             F f = AmsduFrame(117, {{t.own, Msdu(117)}});
             f.amsduFormat = 0;
             t.Inject(f);
         },
         {}, 1},
        {"FragmentsUnderDifferentKeys", none,
         [](RxDataTest& t) {
             auto p = Pieces(120, 2);
             t.Inject(Frag(120, 0, true, p[0], 4, 200, 0));
             t.Inject(Frag(120, 1, false, p[1], 4, 201, 1));
         },
         {}, 1},
        {"FragmentsWithNonConsecutivePacketNumbers", none,
         [](RxDataTest& t) {
             auto p = Pieces(121, 2);
             t.Inject(Frag(121, 0, true, p[0], 4, 300));
             t.Inject(Frag(121, 1, false, p[1], 4, 305));
         },
         {}, 1},
        {"PlaintextFragmentJoinedToAnEncryptedOne", none,
         [](RxDataTest& t) {
             auto p = Pieces(122, 2);
             t.Inject(Frag(122, 0, true, p[0], 4, 400));
             t.Inject(Frag(122, 1, false, p[1], 0, 0));
         },
         {}, 1},
        {"EncryptedFragmentJoinedToAPlaintextOne", none,
         [](RxDataTest& t) {
             auto p = Pieces(123, 2);
             t.Inject(Frag(123, 0, true, p[0], 0, 0));
             t.Inject(Frag(123, 1, false, p[1], 4, 401));
         },
         {}, 1},
        {"ReassemblyPastTheLongestFrame", none,
         [](RxDataTest& t) {
             t.Inject(Frag(124, 0, true, std::vector<uint8_t>(1200, 1)));
             t.Inject(Frag(124, 1, false, std::vector<uint8_t>(1123, 2)));   // 24 + 2,323: one byte more than 2,346
             t.Inject(Frag(125, 0, true, std::vector<uint8_t>(1200, 1)));
             t.Inject(Frag(125, 1, false, std::vector<uint8_t>(1122, 2)));   // exactly 2,346
             ASSERT_EQ(t.host.Received().size(), 1u);
             EXPECT_EQ(t.host.Received()[0].bytes.size(), 2346u);
         },
         {1}, 1},
        {"UnicastFrameBetweenFragmentsClearsTheSlot", none,
         [](RxDataTest& t) {
             auto p = Pieces(126, 2);
             t.Inject(Frag(126, 0, true, p[0]));
             t.Inject(Plain(127, 127));
             t.Inject(Frag(126, 1, false, p[1]));
         },
         {127}, 1},
        {"EapolLengthPastTheFrame", none,
         [](RxDataTest& t) {
             F f = Plain(130, 0);
             f.body = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8E, 0x02, 0x03, 0x00, 0x5F};
             f.body.resize(f.body.size() + 20, 0);   // 95 announced, 20 carried
             t.Inject(f);
             f.seq = 131;
             f.body[11] = 20;
             t.Inject(f);                            // fits: up
         },
         {0x02}, 1},
        {"UnprotectedFrameOnASecuredPort",
         [](RxDataTest& t) {
             t.port->Defaults.AuthAlgorithm = 7;   // RSNA-PSK
             t.ap->KeyInstalled = 1;
         },
         [](RxDataTest& t) {
             t.Inject(Plain(140, 140));   // unprotected: dropped
             F e = Plain(141, 0);
             e.body = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8E, 0x02, 0x03, 0x00, 0x04, 1, 2, 3, 4};
             t.Inject(e);                 // EAPOL passes
         },
         {0x02}, 1},
    };
}

class RxDataCases : public RxDataTest, public ::testing::WithParamInterface<Case> {};

TEST_P(RxDataCases, DeliveredOrDropped) {
    const Case& c = GetParam();
    c.setup(*this);
    LONG before = Dropped();
    c.run(*this);
    EXPECT_EQ(Tags(), c.delivered);
    EXPECT_EQ(Dropped() - before, c.dropped);
    EXPECT_EQ(ReadNoFence(&A->Recv.Counters.DataDelivered), (LONG)c.delivered.size());
    if (HasFailure()) {
        for (auto& l : ossim::TraceLines()) {
            if (l.find("drop") != std::string::npos || l.find("A-MSDU") != std::string::npos) std::cout << l << "\n";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rx, RxDataCases, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// Key installation and station-record removal clear the defragmentation
// slots from their own threads while the receive DPC reassembles (and
// whole frames between the fragments note their slot's last fragment): a
// reassembly either completes whole or is dropped, never mixed, and
// nothing is left behind.
TEST_F(RxDataTest, SlotClearsRaceTheReassembly) {
    std::atomic<bool> stop{false};
    ossim::Thread clearer("key-install", [&] {
        while (!stop.load()) {
            ClearRxFrag(A, 1, 0);
            ossim::SleepFor100ns(500);
        }
    });
    const int kFrames = 40;
    for (int i = 0; i < kFrames; i++) {
        auto p = Pieces((uint8_t)i, 2);
        Inject(Frag((uint16_t)(200 + i), 0, true, p[0]));
        Inject(Frag((uint16_t)(200 + i), 1, false, p[1]));
        Inject(Plain((uint16_t)(300 + i), (uint8_t)(100 + i)));
    }
    stop = true;
    clearer.Join();
    SettleUntil([&] { return host.Received().size() + (size_t)Dropped() >= (size_t)(2 * kFrames); });
    auto got = host.Received();
    EXPECT_EQ(got.size() + (size_t)Dropped(), (size_t)(2 * kFrames));
    for (auto& r : got) {
        if (r.bytes.size() > 32 && r.bytes[32] >= 100) continue;   // a whole frame
        ASSERT_GT(r.bytes.size(), 32u);
        auto whole = Msdu(r.bytes[32], 60);
        EXPECT_EQ(r.bytes.size(), 24 + whole.size());
        EXPECT_TRUE(std::equal(whole.begin(), whole.end(), r.bytes.begin() + 24));
    }
}

// The reorder age-out flushes the window from the timer's thread while the
// receive DPC takes frames in order and out of order (a held frame released
// by the one that fills the gap): every MSDU goes up at most once and in
// sequence, and what did not go up was counted as dropped.
TEST_F(RxDataTest, AgeoutFlushesRaceTheReorderWindow) {
    Agreement(0);
    std::atomic<bool> stop{false};
    ossim::Thread ageout("reorder-ageout", [&] {
        while (!stop.load()) {
            RxReorderPacketAgeoutTimerCallback(nullptr, port, nullptr, nullptr);
            ossim::SleepFor100ns(200);
        }
    });
    const int kPairs = 60;
    LONG droppedBefore = Dropped();
    for (int i = 0; i < kPairs; i++) {
        uint16_t s = (uint16_t)(100 + 3 * i);
        Inject(Plain(s, (uint8_t)(3 * i)));                 // in order
        Inject(Plain((uint16_t)(s + 2), (uint8_t)(3 * i + 2)));   // held behind a gap
        Inject(Plain((uint16_t)(s + 1), (uint8_t)(3 * i + 1)));   // fills it
    }
    stop = true;
    ageout.Join();
    SettleUntil([&] { return Tags().size() + (size_t)(Dropped() - droppedBefore) >= (size_t)(3 * kPairs); });
    std::vector<int> tags = Tags();
    for (size_t i = 1; i < tags.size(); i++) ASSERT_LT(tags[i - 1], tags[i]) << "at " << i;
    EXPECT_EQ(tags.size() + (size_t)(Dropped() - droppedBefore), (size_t)(3 * kPairs));
    EXPECT_GE(tags.size(), (size_t)(2 * kPairs));   // a flush can only take a gap's filler late
}

// The resume's reorder reset races the age-out from their own threads
// while the receive DPC holds frames behind gaps: a frame goes up at most
// once, every frame either went up or was counted dropped
// (those a reset emptied out of the window included), and the agreement
// keeps taking frames.
TEST_F(RxDataTest, ResumeResetsRaceTheReorderWindow) {
    Agreement(0);
    std::atomic<bool> stop{false};
    ossim::Thread ageout("reorder-ageout", [&] {
        while (!stop.load()) {
            RxReorderPacketAgeoutTimerCallback(nullptr, port, nullptr, nullptr);
            ossim::SleepFor100ns(300);
        }
    });
    ossim::Thread resume("resume", [&] {
        while (!stop.load()) {
            RxReorderResetForResume(A, port);
            ossim::SleepFor100ns(700);
        }
    });
    const int kPairs = 60;
    LONG droppedBefore = Dropped();
    for (int i = 0; i < kPairs; i++) {
        uint16_t s = (uint16_t)(100 + 3 * i);
        Inject(Plain(s, (uint8_t)(3 * i)));
        Inject(Plain((uint16_t)(s + 2), (uint8_t)(3 * i + 2)));   // held behind a gap
        Inject(Plain((uint16_t)(s + 1), (uint8_t)(3 * i + 1)));
    }
    stop = true;
    ageout.Join();
    resume.Join();
    // The last frames' DPC may have waited on the block-ack lock the two
    // threads took: let it finish.
    SettleUntil([&] { return Tags().size() + (size_t)(Dropped() - droppedBefore) >= (size_t)(3 * kPairs); });
    // (A window started afresh takes whatever number comes next, so order
    // across a reset is not asked for.)
    std::vector<int> tags = Tags();
    std::vector<int> sorted = tags;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a frame went up twice";
    EXPECT_EQ(tags.size() + (size_t)(Dropped() - droppedBefore), (size_t)(3 * kPairs));
    EXPECT_EQ(port->Mlme.Ba.RecipientCount, 1u) << "the agreement stays";
}

// The access point's data side on the air, heard by the station's radio and
// written into RX ring 0 by the chip model: every case's MSDUs reach the
// host once and in order.
TEST_F(RxDataTest, AccessPointCasesFromTheAirGoUpInOrder) {
    Agreement(0);
    sim::air::Medium medium;
    sim::air::RadioOptions o;
    o.name = "station";
    auto radio = medium.AddRadio(o);
    radio->Tune(sim::air::Channel::Ghz24(6));
    sim::air::ApDataConfig c;
    std::copy(kAp.begin(), kAp.end(), c.bssid.b.begin());
    std::copy(own.begin(), own.end(), c.station.b.begin());
    c.channel = sim::air::Channel::Ghz24(6);
    sim::air::ApData apData(medium, c);
    using sim::air::ApData;
    apData.SendMsdu(ApData::TaggedMsdu(100));                          // seq 0
    apData.SendReorderCase(ApData::ReorderCase::OutOfOrder);           // 1..4: tags 0, 2, 1, 3
    apData.SendReorderCase(ApData::ReorderCase::Duplicate);            // 5..8: 0, 1, 1, 2, 3
    apData.SendReorderCase(ApData::ReorderCase::MissingThenBar);       // 9..12: 0, 2, 3, BAR 13
    apData.SendAmsdu({ApData::TaggedMsdu(101), ApData::TaggedMsdu(102, 41)});   // 13
    apData.SendFragmented(ApData::TaggedMsdu(103, 200), 3);
    auto heard = radio->Drain();
    ASSERT_EQ(heard.size(), 1u + 4 + 5 + 4 + 1 + 3);
    for (auto& rx : heard) {
        sim::RxMeta m;
        m.wlanIndex = ap->WlanIndex;
        m.bssidIndex = 0;
        m.unicastToMe = true;
        m.channel = 6;
        for (auto& b : sim::BuildRxDataBuffers(rx.frame, m)) chip->InjectRx(0, b);
    }
    // A pass can leave buffers for the next: settle until the host has all fifteen.
    SettleUntil([&] { return Tags().size() >= 15u; });
    EXPECT_EQ(Tags(), std::vector<int>({100, 0, 1, 2, 3, 0, 1, 2, 3, 0, 2, 3, 101, 102, 103}));
    EXPECT_EQ(Dropped(), 1);   // the duplicate
}

// Two MSDUs aggregated in one Order-bit frame from the access point on the
// air (two-MSDU aggregation in use on the link) reach the host as two
// frames, each under the frame's header, in order; an empty first MSDU
// leaves only the second.
TEST_F(RxDataTest, TwoMsduAggregateFromTheAirGoesUpAsTwoMsdus) {
    port->ConnectionFlags |= PORT_CONN_TWO_MSDU_AGG;
    sim::air::Medium medium;
    sim::air::RadioOptions o;
    o.name = "station";
    auto radio = medium.AddRadio(o);
    radio->Tune(sim::air::Channel::Ghz24(6));
    sim::air::ApDataConfig c;
    std::copy(kAp.begin(), kAp.end(), c.bssid.b.begin());
    std::copy(own.begin(), own.end(), c.station.b.begin());
    c.channel = sim::air::Channel::Ghz24(6);
    sim::air::ApData apData(medium, c);
    // SNAP for 0x88B5, a tag, then filler.
    const std::vector<uint8_t> first = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0xB5, 0x31, 0x11, 0x12, 0x13};
    const std::vector<uint8_t> second = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0xB5, 0x32,
                                         0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28};
    apData.SendTwoMsdu(first, second);
    apData.SendTwoMsdu({}, second);
    auto heard = radio->Drain();
    ASSERT_EQ(heard.size(), 2u);
    // What went on the air: the Order bit and the length field (first + 14).
    EXPECT_EQ(heard[0].frame[1] & 0x80, 0x80);
    EXPECT_EQ(heard[0].frame[24], 12 + 14);
    EXPECT_EQ(heard[0].frame[25], 0);
    // A length field that takes in the whole rest leaves no second MSDU:
    // the frame is dropped, not indicated in pieces.
    auto whole = heard[0];
    whole.frame[22] = 0x70;   // another sequence number
    whole.frame[24] = (uint8_t)(12 + 14 + 17);
    heard.push_back(whole);
    for (auto& rx : heard) {
        sim::RxMeta m;
        m.wlanIndex = ap->WlanIndex;
        m.bssidIndex = 0;
        m.unicastToMe = true;
        m.channel = 6;
        for (auto& b : sim::BuildRxDataBuffers(rx.frame, m)) chip->InjectRx(0, b);
    }
    Settle();
    auto got = host.Received();
    ASSERT_EQ(got.size(), 3u);
    const std::vector<std::vector<uint8_t>> msdus = {first, second, second};
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE(i);
        const auto& f = got[i].bytes;
        ASSERT_EQ(f.size(), 24 + msdus[i].size());
        EXPECT_TRUE(std::equal(own.begin(), own.end(), f.begin() + 4));
        EXPECT_TRUE(std::equal(kAp.begin(), kAp.end(), f.begin() + 10));
        EXPECT_TRUE(std::equal(msdus[i].begin(), msdus[i].end(), f.begin() + 24));
    }
    EXPECT_EQ(A->Recv.AggregatedFrames, 2u);
    EXPECT_EQ(Dropped(), 1);
}

// The access point's EAPOL-Key frames come up through the receive ring and
// the data upcalls as plaintext data; the host's supplicant takes them from
// what the host was given and its answers complete the 4-way handshake.
TEST_F(RxDataTest, EapolFramesReachTheHostsSupplicant) {
    const std::vector<uint8_t> rsn = {0x30, 0x14, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F,
                                      0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x02, 0x00, 0x00};
    const std::vector<uint8_t> ssid = {'k', 'q'};
    sim::wpa::HandshakeConfig c;
    c.pmk = sim::crypto::PassphraseToPmk("correct horse", ssid);
    std::copy(kAp.begin(), kAp.end(), c.authenticator.begin());
    std::copy(own.begin(), own.end(), c.supplicant.begin());
    c.apRsnElement = c.staRsnElement = rsn;
    c.gtk = std::vector<uint8_t>(16, 0x71);
    sim::wpa::WpaHandshake authenticator(sim::wpa::Role::Authenticator, c);

    sim::SupplicantConfig sc;
    sc.passphrase = "correct horse";
    sc.ssid = ssid;
    sc.ap = c.authenticator;
    sc.self = c.supplicant;
    sc.apRsnElement = sc.staRsnElement = rsn;
    std::vector<std::vector<uint8_t>> sent, keys;
    int done = 0;
    sim::HostSupplicant supplicant(
        sc, [&](const std::vector<uint8_t>& f) { sent.push_back(f); },
        [&](const std::vector<uint8_t>& tlvs) {
            keys.push_back(tlvs);
            return NDIS_STATUS_SUCCESS;
        },
        [&](bool ok, const std::string&) { done += ok; });

    auto up = [&](const std::vector<uint8_t>& eapol, uint16_t seq) {
        std::vector<uint8_t> body = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8E};
        body.insert(body.end(), eapol.begin(), eapol.end());
        auto frame = Frame80211(2, 0, own, kAp, kAp, body, 0x0200);
        frame[22] = (uint8_t)(seq << 4);
        frame[23] = (uint8_t)(seq >> 4);
        sim::RxMeta m;
        m.wlanIndex = ap->WlanIndex;
        m.bssidIndex = 0;
        m.unicastToMe = true;
        for (auto& b : sim::BuildRxDataBuffers(frame, m)) chip->InjectRx(0, b);
        Settle();
        return supplicant.Poll(host.Datapath());
    };
    auto answer = [&] {
        EXPECT_EQ(sent.size(), 1u);
        std::vector<uint8_t> f = sent.empty() ? std::vector<uint8_t>(32) : sent.back();
        sent.clear();
        return authenticator.Receive(std::vector<uint8_t>(f.begin() + 32, f.end()));
    };
    ASSERT_EQ(up(authenticator.Start(), 1), 1u);
    auto r3 = answer();
    ASSERT_TRUE(r3.accepted) << r3.error;
    ASSERT_EQ(up(*r3.reply, 2), 1u);
    ASSERT_TRUE(answer().accepted);
    EXPECT_TRUE(authenticator.PairwiseComplete());
    EXPECT_EQ(done, 1);
    EXPECT_EQ(keys.size(), 2u);   // the PTK's and the GTK's containers
    // An ordinary frame after them is no EAPOL: nothing taken.
    Inject(F{3, 0, false, false, 0, false, false, false, Msdu(9)});
    EXPECT_EQ(supplicant.Poll(host.Datapath()), 0u);
}

// During a WPS run the access point's EAP identity request can come before
// the association is indicated: while the association machine holds it
// (from its request on), the request waits for the link up, which takes it
// (and hands it to the MLME); with no hold it is dropped; outside a WPS run
// the same frame is ordinary EAPOL and goes to the host.
TEST_F(RxDataTest, WpsIdentityRequestWaitsForTheLinkWhileHeld) {
    // EAPOL version 1, packet type 0 (EAP), length 5; EAP request (1), id 7,
    // length 5, type 1 (identity).
    const std::vector<uint8_t> identity = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8E,
                                           0x01, 0x00, 0x00, 0x05, 0x01, 0x07, 0x00, 0x05, 0x01};
    F f;
    f.qos = false;
    f.body = identity;
    port->Mlme.WpsState = 2;

    RecvHoldIdentity(port, 1);
    f.seq = 1;
    Inject(f);
    EXPECT_TRUE(host.Received().empty()) << "the held request reached the host";
    ASSERT_NE(port->Recv.HeldIdentity, nullptr);
    EXPECT_EQ(port->Recv.HeldIdentityLength, 24u + identity.size());
    EXPECT_EQ(std::vector<uint8_t>(port->Recv.HeldIdentity + 24, port->Recv.HeldIdentity + 24 + identity.size()),
              identity);
    RecvReleaseHeldIdentity(A, port);
    EXPECT_EQ(port->Recv.HeldIdentity, nullptr);
    EXPECT_EQ(port->Recv.HoldIdentity, 0);

    // No hold: the request is dropped.
    const LONG before = Dropped();
    f.seq = 2;
    Inject(f);
    EXPECT_EQ(port->Recv.HeldIdentity, nullptr);
    EXPECT_EQ(Dropped(), before + 1);
    EXPECT_TRUE(host.Received().empty());

    // Outside a WPS run the hold does not apply.
    port->Mlme.WpsState = 0;
    RecvHoldIdentity(port, 1);
    f.seq = 3;
    Inject(f);
    EXPECT_EQ(host.Received().size(), 1u);
    EXPECT_EQ(port->Recv.HeldIdentity, nullptr);
    RecvHoldIdentity(port, 0);
}

// ---- privacy exemption list ------------------------------------------------------------------

// The host's exemption list, set through its property: entries {EtherType,
// action (1 always, 2 when a key is there), packet type (1 unicast, 2 group,
// 3 both)}; none clears it.
NDIS_STATUS SetExemptions(sim::SimHost& host, const std::vector<std::vector<uint8_t>>& entries) {
    std::vector<uint8_t> tlvs;
    for (auto& e : entries) {
        auto t = wdiref::TlvBytes("WDI_TLV_PRIVACY_EXEMPTION_ENTRY", e);
        tlvs.insert(tlvs.end(), t.begin(), t.end());
    }
    return host.SendRaw(wdiref::Value("OID_WDI_SET_PRIVACY_EXEMPTION_LIST"), tlvs).status;
}
std::vector<uint8_t> Exemption(uint16_t etherType, uint32_t action, uint32_t type) {
    return wdiref::Cat({{(uint8_t)(etherType >> 8), (uint8_t)etherType}, wdiref::U32(action), wdiref::U32(type)});
}

F Protected(uint16_t seq, uint8_t tag) {
    F f = Plain(seq, tag);
    f.prot = true;
    f.secMode = 4;   // CCMP, decrypted by the chip
    f.pn = 0x100u + seq;
    return f;
}

struct ExemptionCase {
    const char* name;
    bool exclude;                                    // the host's exclude-unencrypted setting
    std::vector<std::vector<uint8_t>> list;          // set before the frames
    bool clearAfter;                                 // an empty list set after it
    std::vector<int> delivered;                      // of an unprotected (1) and a protected (2) IPv4 frame
    LONG dropped;
};

class RxExemptionCases : public RxDataTest, public ::testing::WithParamInterface<ExemptionCase> {};

TEST_P(RxExemptionCases, DecideWhatGoesUp) {
    const ExemptionCase& c = GetParam();
    port->Recv.ExcludeUnencrypted = c.exclude ? 1 : 0;
    if (!c.list.empty()) {
        ASSERT_EQ(SetExemptions(host, c.list), NDIS_STATUS_SUCCESS);
    }
    if (c.clearAfter) {
        ASSERT_EQ(SetExemptions(host, {}), NDIS_STATUS_SUCCESS);
    }
    LONG before = Dropped();
    Inject(Plain(300, 1));
    Inject(Protected(301, 2));
    EXPECT_EQ(Tags(), c.delivered);
    EXPECT_EQ(Dropped() - before, c.dropped);
}

INSTANTIATE_TEST_SUITE_P(
    Rx, RxExemptionCases,
    ::testing::ValuesIn(std::vector<ExemptionCase>{
        {"NoListNoExclusion", false, {}, false, {1, 2}, 0},
        {"NoListExcludesUnprotected", true, {}, false, {2}, 1},
        {"AlwaysEntryLetsUnprotectedUpAndDropsProtected", true, {Exemption(0x0800, 1, 1)}, false, {1}, 1},
        {"AlwaysEntryForBothPacketTypes", true, {Exemption(0x0800, 1, 3)}, false, {1}, 1},
        {"EntryOfGroupFramesLeavesUnicastExcluded", true, {Exemption(0x0800, 1, 2)}, false, {2}, 1},
        {"EntryOfAnotherEtherTypeLeavesIpExcluded", true, {Exemption(0x88C7, 1, 3)}, false, {2}, 1},
        {"FirstMatchingEntryDecides", true, {Exemption(0x88C7, 2, 3), Exemption(0x0800, 1, 3), Exemption(0x0800, 2, 3)},
         false, {1}, 1},
        {"WhenKeyEntryFirstLetsBothUp", true, {Exemption(0x0800, 2, 3), Exemption(0x0800, 1, 3)}, false, {1, 2}, 0},
        {"EmptiedListExcludesAgain", true, {Exemption(0x0800, 1, 3)}, true, {2}, 1},
    }),
    [](const ::testing::TestParamInfo<ExemptionCase>& i) { return std::string(i.param.name); });

// The host sets and clears its exemption list from its own thread while the
// receive DPC checks frames against it: each unprotected frame is let up by
// the list or excluded without it, never lost otherwise, and the lists the
// host replaced are freed while no check can still read them.  The frames
// keep pace with the setter (three a list) whatever the machine's load.
TEST_F(RxDataTest, ExemptionListReplacedWhileFramesArrive) {
    port->Recv.ExcludeUnencrypted = 1;
    constexpr int kSets = 20, kFrames = 3 * kSets;
    std::atomic<int> sets{0};
    ossim::Thread setter("host-exemptions", [&] {
        for (int n = 0; n < kSets; n++) {
            EXPECT_EQ(SetExemptions(host, n % 2 == 0 ? std::vector<std::vector<uint8_t>>{Exemption(0x0800, 1, 3)}
                                                     : std::vector<std::vector<uint8_t>>{}),
                      NDIS_STATUS_SUCCESS);
            sets++;
            ossim::SleepFor100ns(300);
        }
    });
    LONG before = Dropped();
    for (int i = 0; i < kFrames; i++) {
        ASSERT_TRUE(WaitUntil([&] { return sets.load() >= i / 3; })) << "frame " << i;
        Inject(Plain((uint16_t)(400 + i), (uint8_t)i));
    }
    setter.Join();
    SettleUntil([&] { return Tags().size() + (size_t)(Dropped() - before) >= (size_t)kFrames; });
    std::vector<int> tags = Tags();
    for (size_t i = 1; i < tags.size(); i++) ASSERT_LT(tags[i - 1], tags[i]);
    EXPECT_EQ(tags.size() + (size_t)(Dropped() - before), (size_t)kFrames);
    EXPECT_EQ(sets.load(), kSets);
    EXPECT_EQ(SetExemptions(host, {}), NDIS_STATUS_SUCCESS);
}

}  // namespace
}  // namespace kqtest
