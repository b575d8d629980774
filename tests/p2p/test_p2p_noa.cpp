// Notice of absence: the group owner's attribute and element as written from
// a port's schedule (byte-exact and as Wireshark reads them), and the client
// side: a peer group owner's beacons recorded into its entry and the station
// port (index dedupe, the > 64 rules, the start-time advance, short lengths
// refused, OppPS), the clearing when the attribute goes, and the software
// schedule that "WifiDirectControl" bit 31 runs.
#include "Common/p2p/P2pNoa.h"

#include <unistd.h>

#include <cstdio>

#include "Common/InternalCmd.h"
#include "air/tshark.h"
#include "p2p/p2p_ie_fixture.h"
#include "sim/air/Pcap.h"

namespace kqtest {
namespace {

const Bytes kOui = {0x50, 0x6F, 0x9A, 0x09};
const Bytes kGo = {0x02, 0x60, 0x00, 0x00, 0x00, 0x01};

Bytes Le32(ULONG v) { return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)}; }
Bytes NoaAttr(uint8_t index, uint8_t ctw, uint8_t count, ULONG duration, ULONG interval, ULONG start) {
    return Concat({{12, 15, 0, index, ctw, count}, Le32(duration), Le32(interval), Le32(start)});
}
Bytes P2pIe(const Bytes& attrs) { return Concat({{0xDD, (uint8_t)(4 + attrs.size())}, kOui, attrs}); }
// A beacon (subtype 8) or probe response (5) of the group owner.
Bytes GoFrame(uint8_t subtype, const Bytes& elements) {
    return Concat({{(uint8_t)(subtype << 4), 0x00, 0x00, 0x00}, Bytes(6, 0xFF), kGo, kGo, {0x10, 0x00}, Bytes(8, 0),
                   {0x64, 0x00, 0x01, 0x00}, {0x00, 0x09}, Text("DIRECT-xy"), {0x01, 0x02, 0x8C, 0x98}, elements});
}

class P2pNoaTest : public P2pIeFixture {
protected:
    PMAC_TABLE_ENTRY Owner = nullptr;
    PPORT_BLOCK Sta = nullptr;

    void SetUp() override {
        P2pIeFixture::SetUp();
        Sta = P(0);
        Owner = MacTableInsertEntry(A, Sta, kGo.data(), 1);
        ASSERT_NE(Owner, nullptr);
        Owner->Valid = 1;
        Owner->StaRecIndex = 1;
        Owner->P2pPeer = 1;
        Owner->P2pNoa.LastIndex = 0xFF;
        Sta->P2pNoaClient.GoWlanIndex = P2P_NOA_NO_GO_WLAN_INDEX;
    }
    void SoftwareSchedule(bool on) {
        Sta->Cfg.WifiDirectControl = on ? (Sta->Cfg.WifiDirectControl | P2P_CONTROL_SW_NOA)
                                        : (Sta->Cfg.WifiDirectControl & ~P2P_CONTROL_SW_NOA);
    }
    BOOLEAN Apply(const Bytes& attr) { return P2pApplyNoAAttribute(A, Sta, Owner, attr.data(), (ULONG)attr.size()); }
    PPLATFORM_TIMER Timer(ULONG id) { return &Sta->Mlme.Timers.Timer[id]; }
    void Beacon(const Bytes& frame) {
        auto* e = static_cast<MLME_QUEUE_ELEMENT*>(calloc(1, sizeof(MLME_QUEUE_ELEMENT)));
        e->Wcid = Owner->WlanIndex;
        e->MsgLen = (ULONG)frame.size();
        memcpy(e->Msg, frame.data(), frame.size());
        PeerP2pBeacon(A, Sta, 0, e);
        free(e);
    }
    size_t NotifyCommands() {
        size_t n = 0;
        for (PINTERNAL_CMD c = A->P2p->CmdQueue.Head; c != nullptr; c = c->Next) n += c->Id == P2P_CMD_NOA_NOTIFY;
        return n;
    }
};

TEST_F(P2pNoaTest, AttributeAndElementFromThePortSchedule) {
    P2P_NOA_STATE& noa = Device->P2p.Noa;
    noa.DescriptorCount = 1;
    noa.Index = 3;
    noa.CountType = 255;
    noa.Duration = 5000;
    noa.Interval = 102400;
    noa.StartTime = 0x12345678;
    UCHAR out[P2P_NOA_ATTRIBUTE_SIZE + 2];
    memset(out, 0xEE, sizeof(out));
    P2pBuildNoAAttributeFromPort(A, Device, 0x12345678, out);
    const Bytes attr = {0x0C, 0x0F, 0x00, 0x03, 0x00, 0xFF, 0x88, 0x13, 0x00, 0x00,
                        0x00, 0x90, 0x01, 0x00, 0x78, 0x56, 0x34, 0x12};
    EXPECT_EQ(Bytes(out, out + P2P_NOA_ATTRIBUTE_SIZE), attr);
    EXPECT_EQ(out[P2P_NOA_ATTRIBUTE_SIZE], 0xEE);
    // The separate element carries the same attribute.
    UCHAR ie[32];
    ASSERT_EQ(P2pBuildNoAIE(A, Device, ie, sizeof(ie)), 24u);
    EXPECT_EQ(Bytes(ie, ie + 24), Concat({{0xDD, 0x16}, kOui, attr}));
}

TEST_F(P2pNoaTest, WiresharkReadsTheScheduleWritten) {
    if (!airtest::HaveTshark()) GTEST_SKIP() << "tshark is not installed";
    P2P_NOA_STATE& noa = Device->P2p.Noa;
    noa.DescriptorCount = 1;
    noa.Index = 7;
    noa.CountType = 4;
    noa.Duration = 30000;
    noa.Interval = 102400;
    noa.StartTime = 0x00A1B2C3;
    UCHAR ie[32];
    ASSERT_EQ(P2pBuildNoAIE(A, Device, ie, sizeof(ie)), 24u);
    UCHAR attr[P2P_NOA_ATTRIBUTE_SIZE];
    P2pBuildNoAAttributeFromPort(A, Device, 0x00A1B2C3, attr);
    const std::string path = testing::TempDir() + "kq_p2p_noa_" + std::to_string(getpid()) + ".pcap";
    sim::air::PcapWriter w;
    std::string error;
    ASSERT_TRUE(w.Open(path, &error)) << error;
    w.Write(1000000, 0, sim::air::Channel::Ghz24(6), -40, GoFrame(8, Bytes(ie, ie + 24)));
    w.Write(2000000, 0, sim::air::Channel::Ghz24(6), -40, GoFrame(8, P2pIe(Bytes(attr, attr + sizeof(attr)))));
    ASSERT_TRUE(w.Close(&error)) << error;
    auto problems = airtest::TsharkProblems(path);
    EXPECT_TRUE(problems.empty()) << problems[0];
    std::string f = airtest::TsharkFields("-r '" + path +
                                          "' -T fields -E 'separator=;' -e wifi_p2p.noa.index "
                                          "-e wifi_p2p.noa.params.ctwindow -e wifi_p2p.noa.count_type "
                                          "-e wifi_p2p.noa.duration -e wifi_p2p.noa.interval -e wifi_p2p.noa.start_time");
    EXPECT_EQ(f, "7;0;4;30000;102400;10597059\n7;0;4;30000;102400;10597059\n") << f;
    if (!HasFailure()) std::remove(path.c_str());
}

TEST_F(P2pNoaTest, ScheduleRecordedAndItsRules) {
    SoftwareSchedule(true);
    // A start time: the timer at start >> 10 ms (+1).
    EXPECT_TRUE(Apply(NoaAttr(1, 0x05, 3, 10000, 102400, 2048000)));
    const P2P_NOA_PEER_STATE& n = Owner->P2pNoa;
    EXPECT_EQ(n.Count, 3);
    EXPECT_EQ(n.Duration, 10000u);
    EXPECT_EQ(n.Interval, 102400u);
    EXPECT_EQ(n.NextEventTime, 2048000u + 10000u);
    EXPECT_EQ(n.AbsenceActive, 1);
    EXPECT_EQ(n.InAbsence, 1);
    EXPECT_EQ(Sta->P2pNoaClient.CtWindowOppPs, 0x05);
    EXPECT_EQ(Sta->P2pNoaClient.LastEventTime, 2048000u);
    EXPECT_TRUE(Timer(MLME_TIMER_P2P_NOA)->Armed);
    EXPECT_EQ(Timer(MLME_TIMER_P2P_NOA)->PeriodMs, 2001);
    EXPECT_EQ(Timer(MLME_TIMER_P2P_NOA_SECOND)->PeriodMs, 1991);
    EXPECT_EQ(Sta->P2pNoaClient.TimerArmCount, 1u);
    // The same index again is applied once.
    EXPECT_FALSE(Apply(NoaAttr(1, 0x05, 3, 10000, 102400, 2048000)));
    EXPECT_EQ(Sta->P2pNoaClient.TimerArmCount, 1u);

    struct Refused {
        const char* what;
        Bytes attr;
    };
    const Refused refused[] = {
        {"duration at 64", NoaAttr(2, 0, 3, 64, 102400, 0)},
        {"interval at 64", NoaAttr(3, 0, 1, 100, 64, 0)},
        {"duration not below interval with a count", NoaAttr(4, 0, 3, 60000, 50000, 0)},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.what);
        P2pCancelSwNoA(A, Owner);
        EXPECT_FALSE(Apply(r.attr));
        EXPECT_EQ(Owner->P2pNoa.AbsenceActive, 0);
        EXPECT_FALSE(Timer(MLME_TIMER_P2P_NOA)->Armed);
    }
    // One absence as long as the interval is allowed.
    EXPECT_TRUE(Apply(NoaAttr(5, 0, 1, 60000, 50000, 0)));
}

TEST_F(P2pNoaTest, StartTimeZeroAdvancesByTheInterval) {
    // With the software schedule off: refused at once, nothing armed.
    SoftwareSchedule(false);
    EXPECT_FALSE(Apply(NoaAttr(1, 0, 255, 5000, 100000, 0)));
    EXPECT_EQ(Owner->P2pNoa.AbsenceActive, 0);
    EXPECT_EQ(Sta->P2pNoaClient.TimerArmCount, 0u);
    EXPECT_FALSE(Timer(MLME_TIMER_P2P_NOA)->Armed);
    // On: the first interval step of a millisecond or more.
    SoftwareSchedule(true);
    EXPECT_TRUE(Apply(NoaAttr(2, 0, 255, 100, 300, 0)));
    // 300, 600, 900 are under 1,024 us; 1,200 arms 1 + 1 ms.
    EXPECT_EQ(Timer(MLME_TIMER_P2P_NOA)->PeriodMs, 2);
    EXPECT_EQ(Owner->P2pNoa.NextEventTime, 1200u + 300u - 100u);
    EXPECT_EQ(Sta->P2pNoaClient.NextEventTime, 1400u);
}

TEST_F(P2pNoaTest, ShortAndOverlongLengthsAreRefused) {
    SoftwareSchedule(true);
    Owner->P2pNoa.Count = 9;
    for (uint8_t len = 3; len < 15; len++) {
        SCOPED_TRACE(len);
        Bytes attr = NoaAttr(1, 0x05, 3, 10000, 102400, 2048000);
        attr[1] = len;
        attr.resize(3 + len);
        EXPECT_FALSE(Apply(attr));
        EXPECT_EQ(Owner->P2pNoa.Count, 9);
        EXPECT_EQ(Sta->P2pNoaClient.CtWindowOppPs, 0);
    }
    // A length past the bytes given, and a wrong id.
    Bytes attr = NoaAttr(1, 0x05, 3, 10000, 102400, 2048000);
    EXPECT_FALSE(P2pApplyNoAAttribute(A, Sta, Owner, attr.data(), 17));
    attr[0] = 11;
    EXPECT_FALSE(Apply(attr));
    EXPECT_EQ(Owner->P2pNoa.Count, 9);
}

TEST_F(P2pNoaTest, BeaconsRecordAndClearTheGroupOwnersAbsence) {
    SoftwareSchedule(true);
    Beacon(GoFrame(8, P2pIe(Concat({{0x02, 0x02, 0x00, 0x25, 0x0B}, NoaAttr(1, 0, 255, 10000, 102400, 0)}))));
    EXPECT_EQ(Owner->P2pNoa.AbsenceActive, 1);
    EXPECT_EQ(Sta->P2pNoaClient.GoWlanIndex, Owner->WlanIndex);
    EXPECT_EQ(Sta->P2pNoaClient.AbsenceNotify, 1);
    EXPECT_EQ(NotifyCommands(), 1u);
    // Length 2 with 0x8A: CTWindow 10 with OppPS, and the running schedule cancelled.
    Beacon(GoFrame(8, P2pIe({12, 2, 0, 1, 0x8A})));
    EXPECT_EQ(Owner->P2pNoa.CtWindowOppPs, 0x8A);
    EXPECT_EQ(Sta->P2pNoaClient.CtWindowOppPs, 0x8A);
    EXPECT_EQ(Owner->P2pNoa.AbsenceActive, 0);
    EXPECT_EQ(Sta->P2pNoaClient.GoWlanIndex, P2P_NOA_NO_GO_WLAN_INDEX);
    EXPECT_EQ(Sta->P2pNoaClient.OppPsNotify, 1);
    EXPECT_EQ(Timer(MLME_TIMER_P2P_CTWINDOW)->PeriodMs, 10);
    EXPECT_FALSE(Timer(MLME_TIMER_P2P_NOA)->Armed);
    // A probe response from the group owner is ignored.
    Beacon(GoFrame(5, P2pIe({0x02, 0x02, 0x00, 0x25, 0x0B})));
    EXPECT_EQ(Sta->P2pNoaClient.CtWindowOppPs, 0x8A);
    // A beacon without the attribute clears OppPS and the absence.
    Sta->P2pNoaClient.ClientAbsent = 1;
    Beacon(GoFrame(8, P2pIe({0x02, 0x02, 0x00, 0x25, 0x0B})));
    EXPECT_EQ(Sta->P2pNoaClient.CtWindowOppPs, 0);
    EXPECT_EQ(Sta->P2pNoaClient.OppPsWasOn, 1);
    EXPECT_EQ(Sta->P2pNoaClient.OppPsNotify, 0);
    EXPECT_EQ(Sta->P2pNoaClient.ClientAbsent, 0);
    EXPECT_EQ(Sta->P2pNoaClient.ScheduleAbsent, 0);
    // An attribute that runs past its element is not used.
    Beacon(GoFrame(8, P2pIe(Bytes{12, 15, 0, 2, 0x00, 0xFF, 0x10, 0x27})));
    EXPECT_EQ(Owner->P2pNoa.AbsenceActive, 0);
}

TEST_F(P2pNoaTest, BeaconFromAnotherEntryIsNotTheGroupOwners) {
    Owner->StaRecIndex = 4;
    Beacon(GoFrame(8, P2pIe({12, 2, 0, 1, 0x8A})));
    EXPECT_EQ(Sta->P2pNoaClient.CtWindowOppPs, 0);
    Owner->StaRecIndex = 1;
    Owner->P2pPeer = 0;
    Beacon(GoFrame(8, P2pIe({12, 2, 0, 1, 0x8A})));
    EXPECT_EQ(Sta->P2pNoaClient.CtWindowOppPs, 0);
}

TEST_F(P2pNoaTest, SoftwareScheduleAlternatesAndEnds) {
    SoftwareSchedule(true);
    Beacon(GoFrame(8, P2pIe(NoaAttr(1, 0, 2, 20000, 102400, 0))));
    ASSERT_EQ(Owner->P2pNoa.AbsenceActive, 1);
    // Absent for the duration (less the slack), present for the rest.
    P2pGPTimeOutHandle(A, Sta);
    EXPECT_EQ(Sta->P2pNoaClient.ClientAbsent, 1);
    EXPECT_EQ(Sta->P2pNoaClient.ScheduleAbsent, 1);
    EXPECT_EQ(Timer(MLME_TIMER_P2P_NOA)->PeriodMs, (LONG)((20000 - 512) >> 10) + 1);
    P2pGPTimeOutHandle(A, Sta);
    EXPECT_EQ(Sta->P2pNoaClient.ScheduleAbsent, 0);
    EXPECT_EQ(Timer(MLME_TIMER_P2P_NOA)->PeriodMs, (LONG)((102400 - 20000 + 512) >> 10) + 1);
    P2pGPTimeOutHandle(A, Sta);
    P2pGPTimeOutHandle(A, Sta);
    EXPECT_EQ(Owner->P2pNoa.Count, 0);
    // The count ran out: the next expiry ends the schedule.
    P2pGPTimeOutHandle(A, Sta);
    EXPECT_EQ(Owner->P2pNoa.AbsenceActive, 0);
    EXPECT_EQ(Sta->P2pNoaClient.ClientAbsent, 0);
    EXPECT_FALSE(Timer(MLME_TIMER_P2P_NOA)->Armed);
    // The cancel leaves the entry ready to take the same index again.
    EXPECT_TRUE(Apply(NoaAttr(1, 0, 2, 20000, 102400, 0)));
}

TEST_F(P2pNoaTest, LinkDownEndsTheFollowedSchedule) {
    SoftwareSchedule(true);
    Beacon(GoFrame(8, P2pIe(NoaAttr(1, 0, 255, 20000, 102400, 0))));
    P2pGPTimeOutHandle(A, Sta);
    ASSERT_EQ(Sta->P2pNoaClient.ClientAbsent, 1);
    ASSERT_TRUE(Timer(MLME_TIMER_P2P_NOA)->Armed);
    // Another port's link going down leaves it.
    PPORT_BLOCK other = AddPort(2, PORT_TYPE_P2P_CLIENT, PORT_SUBTYPE_P2P_CLIENT);
    P2pNoaLinkDown(A, other);
    EXPECT_EQ(Owner->P2pNoa.AbsenceActive, 1);
    P2pNoaLinkDown(A, Sta);
    EXPECT_EQ(Owner->P2pNoa.AbsenceActive, 0);
    EXPECT_EQ(Sta->P2pNoaClient.ClientAbsent, 0);
    EXPECT_EQ(Sta->P2pNoaClient.GoWlanIndex, P2P_NOA_NO_GO_WLAN_INDEX);
    EXPECT_FALSE(Timer(MLME_TIMER_P2P_NOA)->Armed);
    // A timer command already queued finds nothing to follow.
    P2pGPTimeOutHandle(A, Sta);
    EXPECT_EQ(Sta->P2pNoaClient.ClientAbsent, 0);
}

TEST_F(P2pNoaTest, CollectionCopiesWpsAndP2pElementsWhole) {
    const Bytes wps = {0xDD, 0x05, 0x00, 0x50, 0xF2, 0x04, 0x10};
    const Bytes p2p1 = P2pIe({0x02, 0x02, 0x00, 0x25, 0x0B});
    const Bytes shortP2p = {0xDD, 0x04, 0x50, 0x6F, 0x9A, 0x09};
    const Bytes p2p2 = P2pIe({12, 2, 0, 1, 0x8A});
    Bytes frame = GoFrame(8, Concat({wps, p2p1, shortP2p, p2p2}));
    UCHAR source[6], ssid[32], ssidLength = 0;
    UCHAR out[64];
    ULONG n = 0;
    EXPECT_TRUE(P2pCollectBeaconIes(A, Sta, frame.data(), (ULONG)frame.size(), source, ssid, &ssidLength, out, &n,
                                    sizeof(out)));
    EXPECT_EQ(Bytes(source, source + 6), kGo);
    EXPECT_EQ(std::string((const char*)ssid, ssidLength), "DIRECT-xy");
    EXPECT_EQ(Bytes(out, out + n), Concat({wps, p2p1, p2p2}));
    // Cut short inside the last element: what fits whole is kept.
    frame.resize(frame.size() - 1);
    EXPECT_TRUE(P2pCollectBeaconIes(A, Sta, frame.data(), (ULONG)frame.size(), source, nullptr, nullptr, out, &n,
                                    sizeof(out)));
    EXPECT_EQ(Bytes(out, out + n), Concat({wps, p2p1}));
    // Too little room for the P2P element: none reported.
    EXPECT_FALSE(P2pCollectBeaconIes(A, Sta, frame.data(), (ULONG)frame.size(), source, nullptr, nullptr, out, &n,
                                     (ULONG)wps.size() + 2));
    EXPECT_EQ(n, wps.size());
}

}  // namespace
}  // namespace kqtest
