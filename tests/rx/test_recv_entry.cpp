// The receive entry, the receive-error check and the management receive
// path on a hand-built adapter (no chip): buffers are laid out exactly as
// the chip model writes them and handed to the entry as the ring service
// does, each in an allocation of exactly its DMA length.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "Common/RecvCheck.h"
#include "Common/RecvDispatch.h"
#include "Common/RecvEntry.h"
#include "Common/RecvMgmt.h"
#include "mlme/mlme_fixture.h"
#include "rx/rx_helpers.h"
#include "support/standin_trace.h"

namespace kqtest {
namespace {

class RecvEntryTest : public MlmeFixture {
protected:
    void SetUp() override {
        MlmeFixture::SetUp();
        P(0)->Mlme.PhyMode = 9;
    }
    void TearDown() override {
        MlmeQueueReset(&A->Mlme.Queue);
        MlmeFixture::TearDown();
    }
    // Hands `buffer` to the receive entry at DISPATCH_LEVEL; `dmaLength` 0
    // means the buffer's size.
    void Deliver(const std::vector<uint8_t>& buffer, size_t dmaLength = 0) {
        if (dmaLength == 0) dmaLength = buffer.size();
        std::vector<uint8_t> exact(buffer.begin(), buffer.begin() + std::min(dmaLength, buffer.size()));
        exact.resize(dmaLength);
        exact.shrink_to_fit();
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        N6PciProcessRxPacket(A, exact.data(), (ULONG)exact.size());
        KeLowerIrql(old);
    }
    void DeliverFrame(const std::vector<uint8_t>& frame, sim::RxMeta m = sim::RxMeta()) {
        Deliver(sim::Kq5210::BuildRxFrame(frame, m));
    }
    LONG C(volatile LONG RECV_COUNTERS::*field) { return A->Recv.Counters.*field; }
    // Elements the MLME queue holds for port `n`.
    size_t QueuedFor(ULONG n) {
        size_t k = 0;
        for (auto* e : Queued()) k += e->PortNum == n ? 1 : 0;
        return k;
    }
    Mac Own(ULONG n) { return Mac(P(n)->OwnMacAddress, P(n)->OwnMacAddress + 6); }
    void SetBssid(ULONG n, const Mac& b) { memcpy(P(n)->CurrentBssid, b.data(), 6); }
    // The data paths are stand-ins that trace each frame they were handed
    // ("... frame on port N, ... PN 0x..."): the last one's port and number.
    struct Handed {
        ULONG port = ~0u;
        ULONG64 pn = ~0ull;
    };
    static Handed LastHanded() {
        auto lines = ossim::TraceLines();
        for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
            size_t at = it->find(" frame on port ");
            size_t pn = it->find("PN 0x");
            if (at == std::string::npos || pn == std::string::npos) continue;
            Handed h;
            h.port = (ULONG)std::stoul(it->substr(at + 15));
            h.pn = std::stoull(it->substr(pn + 5), nullptr, 16);
            return h;
        }
        return {};
    }
    static size_t DataFrames() { return TraceCount("data frame on port"); }
    static size_t ApFrames() { return TraceCount("access-point frame on port"); }
};

uint32_t Dw(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | ((uint32_t)b[at + 3] << 24);
}
void PutDw(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = (uint8_t)(v >> (8 * i));
}

TEST_F(RecvEntryTest, DescriptorGroupsAndPaddingPlaceTheHeader) {
    auto frame = Frame80211(0, 8, kBroadcast, MacOf(0xA0), MacOf(0xA0), std::vector<uint8_t>(40, 7));
    sim::RxMeta m;
    m.hasPn = true;
    m.pn = 0x0000AABBCCDDEEFFull;
    m.padding = true;
    m.rssi0 = -30;
    auto b = sim::Kq5210::BuildRxFrame(frame, m);
    RX_DESCRIPTOR d;
    PUCHAR g3 = nullptr, g1 = nullptr;
    USHORT payload = 0;
    PUCHAR h = RecvParseRxDescriptor(A, b.data(), (ULONG)b.size(), &payload, &d, &g3, &g1);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h - b.data(), 16 + 16 + 24 + 2);
    EXPECT_EQ(payload, (USHORT)(RXD_BYTE_COUNT(&d) - 58));
    EXPECT_EQ(g1 - b.data(), 16);
    EXPECT_EQ(g3 - b.data(), 32);
    EXPECT_EQ(g1[0], 0xFF);
    EXPECT_EQ(g1[5], 0xAA);
    // Group 4 alone occupies bytes 16-31; no other group pointer is written.
    sim::RxMeta m4;
    m4.rxVector = false;
    m4.group4 = true;
    auto b4 = sim::Kq5210::BuildRxFrame(frame, m4);
    PUCHAR sentinel = reinterpret_cast<PUCHAR>(0x1);
    g1 = g3 = sentinel;
    h = RecvParseRxDescriptor(A, b4.data(), (ULONG)b4.size(), &payload, &d, &g3, &g1);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h - b4.data(), 32);
    EXPECT_EQ(g1, sentinel);
    EXPECT_EQ(g3, sentinel);
}

TEST_F(RecvEntryTest, BadDescriptorsAreDroppedAndCounted) {
    auto beacon = Frame80211(0, 8, kBroadcast, MacOf(0xA0), MacOf(0xA0), std::vector<uint8_t>(12, 0));
    struct Row {
        const char* what;
        std::vector<uint8_t> buffer;
        size_t dmaLength;
        volatile LONG RECV_COUNTERS::*counter;
    };
    auto good = sim::Kq5210::BuildRxFrame(beacon, sim::RxMeta());
    auto zeroCount = good;
    PutDw(zeroCount, 0, Dw(good, 0) & ~0xFFFFu);
    auto groupsPastCount = good;   // every group announced, byte count covers only 40 bytes
    PutDw(groupsPastCount, 0, (Dw(good, 0) & ~0xFFFFu) | (0xFu << 25) | 40u);
    auto paddingPastCount = sim::Kq5210::BuildRxFrame({}, [] {
        sim::RxMeta m;
        m.rxVector = false;
        return m;
    }());
    PutDw(paddingPastCount, 4, 1u << 22);   // 16 bytes: no room for the padding
    auto unknownType = sim::Kq5210::BuildRxFrame(beacon, [] {
        sim::RxMeta m;
        m.type = 3;
        return m;
    }());
    auto shortFrame = sim::Kq5210::BuildRxFrame(std::vector<uint8_t>(10, 0), sim::RxMeta());
    const Row rows[] = {
        {"DMA length below the descriptor", good, 12, &RECV_COUNTERS::ShortBuffer},
        {"zero byte count", zeroCount, 0, &RECV_COUNTERS::BadByteCount},
        {"byte count past the DMA length", good, good.size() - 1, &RECV_COUNTERS::BadByteCount},
        {"groups past the byte count", groupsPastCount, 0, &RECV_COUNTERS::BadOffset},
        {"padding past the byte count", paddingPastCount, 0, &RECV_COUNTERS::BadOffset},
        {"unknown packet type", unknownType, 0, &RECV_COUNTERS::UnknownType},
        {"frame shorter than a header", shortFrame, 0, &RECV_COUNTERS::ShortFrame},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        LONG before = C(r.counter);
        Deliver(r.buffer, r.dmaLength);
        EXPECT_EQ(C(r.counter), before + 1);
    }
    EXPECT_EQ(C(&RECV_COUNTERS::Dispatched), 0);
    EXPECT_EQ(A->Mlme.Queue.Num, 0u);
    // The well-formed buffer is taken.
    Deliver(good);
    EXPECT_EQ(C(&RECV_COUNTERS::Dispatched), 1);
    EXPECT_EQ(A->Mlme.Queue.Num, 1u);
}

// The receive entry records each frame's vector while statistics queries
// read it from the host's thread: every word read is one some frame wrote,
// never a mix of two.
TEST_F(RecvEntryTest, LastRxVectorIsReadWholeWhileFramesArrive) {
    auto vectorOf = [](UCHAR n) {
        std::vector<UCHAR> v(RX_GROUP3_SIZE);
        for (ULONG i = 0; i < RX_GROUP3_SIZE; i++) v[i] = n;
        return v;
    };
    std::atomic<bool> stop{false};
    std::atomic<int> mixed{0}, reads{0};
    ossim::Thread reader("statistics", [&] {
        while (!stop.load()) {
            UCHAR last[RX_GROUP3_SIZE];
            RecvLoadLastRxVector(&P(0)->Recv, last);
            for (ULONG w = 0; w < RX_GROUP3_SIZE; w += 4) {
                if (last[w] != last[w + 1] || last[w] != last[w + 2] || last[w] != last[w + 3]) mixed++;
            }
            reads++;
        }
    });
    RX_SIGNAL_INFO s;
    for (int i = 0; i < 20000 || reads.load() < 100; i++) {
        auto v = vectorOf((UCHAR)(i & 1 ? 0xA5 : 0x5A));
        ParseRxVGroup(A, 2, &s, v.data());
    }
    stop = true;
    reader.Join();
    EXPECT_EQ(mixed.load(), 0);
}

TEST_F(RecvEntryTest, RcpiBecomesDbm) {
    const std::pair<UCHAR, CHAR> rows[] = {{0, -110}, {1, -110}, {2, -109}, {140, -40}, {220, 0}, {221, 0}, {255, 0}};
    for (auto [rcpi, dbm] : rows) EXPECT_EQ(RecvRcpiToRssi(rcpi), dbm) << (int)rcpi;
    // Chains 0 and 1 from receive-vector bytes 12 and 13; chain 2 unused.
    UCHAR g3[24] = {};
    g3[12] = 100;
    g3[13] = 230;
    g3[14] = 0x5A;
    RX_SIGNAL_INFO s;
    ParseRxVGroup(A, 2, &s, g3);
    EXPECT_EQ(s.Rssi[0], -60);
    EXPECT_EQ(s.Rssi[1], 0);
    EXPECT_EQ(s.Rssi[2], RX_RSSI_UNUSED_CHAIN);
    EXPECT_EQ(s.RxVector[2], 0x5A);
    UCHAR last[RX_GROUP3_SIZE];
    RecvLoadLastRxVector(&P(0)->Recv, last);
    EXPECT_EQ(memcmp(last, g3, RX_GROUP3_SIZE), 0);
}

TEST_F(RecvEntryTest, PortFromWlanIndexOrAddresses) {
    AddPort(1, PORT_TYPE_STATION, PORT_SUBTYPE_STATION);
    AddPort(2, PORT_TYPE_P2P_CLIENT, PORT_SUBTYPE_P2P_CLIENT);
    AddPort(3, PORT_TYPE_SOFT_AP, PORT_SUBTYPE_SOFT_AP);
    SetBssid(1, MacOf(0xB1, 0x06));
    auto data = [&](const Mac& a1, const Mac& a2, const Mac& a3, uint8_t wlan) {
        sim::RxMeta m;
        m.wlanIndex = wlan;
        DeliverFrame(Frame80211(2, 0, a1, a2, a3, std::vector<uint8_t>(8, 0)), m);
        return LastHanded().port;
    };
    P(2)->PortFlags = 0;
    // Data frames stop at the data-path stand-in, which names the port.
    SetBssid(2, MacOf(0xB2, 0x06));
    EXPECT_EQ(data(Own(2), MacOf(0x99, 0x06), MacOf(0xB2, 0x06), 0), 2u);     // unicast: own address
    EXPECT_EQ(data(Own(2), MacOf(0x99, 0x06), MacOf(0xB2, 0x06), 32), 2u);    // index outside 1-31
    EXPECT_EQ(data(kBroadcast, MacOf(0xB1, 0x06), MacOf(0x77), 0), 1u);     // group: address 2 is a BSSID
    EXPECT_EQ(data(kBroadcast, MacOf(0x66), MacOf(0xB2, 0x06), 0), 2u);     // else address 3
    EXPECT_EQ(data(kBroadcast, MacOf(0x66), MacOf(0x67), 0), 0u);           // unknown BSSID: port 0
    // A known peer's WLAN index names its port whatever the addresses say.
    PMAC_TABLE_ENTRY peer = MacTableInsertEntry(A, P(1), MacOf(0xC1, 0x06).data(), 1);
    ASSERT_NE(peer, nullptr);
    ASSERT_GE(peer->WlanIndex, 1);
    ASSERT_LE(peer->WlanIndex, 31);
    EXPECT_EQ(data(Own(0), MacOf(0xC1, 0x06), MacOf(0x67), peer->WlanIndex), 1u);
    // A soft-AP port's frames take the access-point path only.
    size_t dataBefore = DataFrames();
    EXPECT_EQ(data(Own(3), MacOf(0x99, 0x06), Own(3), 0), 3u);
    EXPECT_EQ(ApFrames(), 1u);
    EXPECT_EQ(DataFrames(), dataBefore);
    EXPECT_EQ(ReadUCharAcquire(&A->Recv.LastRxChannel), 0);
}

TEST_F(RecvEntryTest, PacketNumberAndTheGroupReplayFlag) {
    AddPort(1, PORT_TYPE_STATION, PORT_SUBTYPE_STATION);
    auto send = [&](ULONG port, uint8_t secMode, uint8_t amsdu) {
        sim::RxMeta m;
        m.hasPn = true;
        m.pn = 0x0000123456789ABCull;
        m.secMode = secMode;
        m.amsdu = amsdu;
        DeliverFrame(Frame80211(2, 0, Own(port), MacOf(0x99, 0x06), MacOf(0x98), std::vector<uint8_t>(8, 0)), m);
        Handed h = LastHanded();
        EXPECT_EQ(h.port, port);
        return h.pn;
    };
    P(0)->Recv.HostEncryption = 1;
    A->Registry.EnableKrack = 0;
    EXPECT_EQ(send(0, 0, 0), 0u);                       // host-encryption port, not decrypted
    EXPECT_EQ(send(1, 0, 3), 0u);                       // an A-MSDU subframe
    EXPECT_EQ(send(1, 0, 0), 0x0000123456789ABCull);    // the same frame, whole, on another port
    EXPECT_EQ(A->Recv.GroupReplayCheck, 0);             // "EnableKrack" 0: never checked
    A->Registry.EnableKrack = 1;
    EXPECT_EQ(send(0, 4, 0), 0x0000123456789ABCull);    // decrypted by the chip
    EXPECT_EQ(A->Recv.GroupReplayCheck, 1);
    EXPECT_EQ(send(0, 0, 0), 0u);
    EXPECT_EQ(A->Recv.GroupReplayCheck, 0);
    EXPECT_EQ(A->Recv.AmsduFlag, 0);
}

TEST_F(RecvEntryTest, SignalAveragesFollowTheJoinedNetwork) {
    Mac bssid = MacOf(0xB0, 0x06);
    SetBssid(0, bssid);
    PRECV_PORT_STATE r = &P(0)->Recv;
    // Seeded as the join does: sample = average = -50, sum = 8 x -50.
    for (int i = 0; i < 3; i++) {
        r->RssiAverage[i] = r->RssiSample[i] = -50;
        r->RssiSum[i] = -400;
    }
    auto hear = [&](const std::vector<uint8_t>& f, int8_t rssi) {
        sim::RxMeta m;
        m.rssi0 = rssi;
        m.rssi1 = rssi;
        m.rxv14 = 0x33;
        m.channel = 36;
        DeliverFrame(f, m);
    };
    hear(Frame80211(0, 8, kBroadcast, MacOf(0xEE, 0x06), MacOf(0xEE, 0x06), std::vector<uint8_t>(12, 0)), -20);
    EXPECT_EQ(r->RssiAverage[0], -50);                  // another network's beacon
    hear(Frame80211(0, 8, kBroadcast, bssid, bssid, std::vector<uint8_t>(12, 0)), -34);
    EXPECT_EQ(r->RssiSample[0], -34);
    EXPECT_EQ(r->RssiSum[0], -384);
    EXPECT_EQ(r->RssiAverage[0], -48);
    EXPECT_EQ(r->RxVectorRaw[2], 0x33);
    EXPECT_EQ(ReadUCharAcquire(&A->Recv.LastRxChannel), 36);
    AdapterFlagSet(A, ADAPTER_FLAG_SCANNING);
    hear(Frame80211(2, 0, Own(0), bssid, bssid, std::vector<uint8_t>(8, 0), 0x0200), -90);
    EXPECT_EQ(r->RssiAverage[0], -48);                  // not while scanning
    AdapterFlagClear(A, ADAPTER_FLAG_SCANNING);
    hear(Frame80211(2, 0, Own(0), bssid, bssid, std::vector<uint8_t>(8, 0), 0x0200), -90);
    EXPECT_EQ(r->RssiSum[0], -384 - 90 + 48);
    EXPECT_EQ(r->RssiAverage[0], (CHAR)((-384 - 90 + 48) >> 3));
    // An association response counts whoever sent it.
    hear(Frame80211(0, 1, Own(0), MacOf(0x12, 0x06), MacOf(0x12, 0x06), std::vector<uint8_t>(6, 0)), -60);
    EXPECT_EQ(r->RssiSample[0], -60);
}

// ---- the receive-error check -----------------------------------------------------------------------

TEST_F(RecvEntryTest, ReceiveErrorCheckTable) {
    Mac bssid = MacOf(0xB0, 0x06);
    SetBssid(0, bssid);
    PPORT_BLOCK p = P(0);
    constexpr ULONG kIcv = 1u << 20, kMic = 1u << 21, kFcs = 1u << 17, kUndecryptable = 1u << 25;
    struct Row {
        const char* what;
        ULONG dw2;
        ULONG cipher;
        bool ownBssid;
        bool prot;
        bool unicast;
        UCHAR keyIndex;
        NTSTATUS result;
        int micReports;
    };
    const Row rows[] = {
        {"clean frame", 0, BSS_CIPHER_CCMP, true, true, true, 0, STATUS_SUCCESS, 0},
        {"other BSS passes with ICV set", kIcv, BSS_CIPHER_TKIP, false, true, true, 0, STATUS_SUCCESS, 0},
        {"frame-error bit", kUndecryptable, BSS_CIPHER_NONE, true, false, true, 0, STATUS_UNSUCCESSFUL, 0},
        {"FCS error", kFcs, BSS_CIPHER_NONE, true, false, true, 0, STATUS_UNSUCCESSFUL, 0},
        {"TKIP MIC error on CCMP: no report", kMic, BSS_CIPHER_CCMP, true, true, true, 0, STATUS_UNSUCCESSFUL, 0},
        {"TKIP MIC error on TKIP: reported", kMic, BSS_CIPHER_TKIP, true, true, false, 2, STATUS_UNSUCCESSFUL, 1},
        {"ICV error without cipher", kIcv, BSS_CIPHER_NONE, true, true, true, 0, STATUS_UNSUCCESSFUL, 0},
        {"decrypt problem, unprotected", 1u << 18, BSS_CIPHER_CCMP, true, false, true, 0, STATUS_SUCCESS, 0},
        {"decrypt problem, protected", 1u << 19, BSS_CIPHER_CCMP, true, true, true, 0, STATUS_UNSUCCESSFUL, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        memset(&p->Recv.Unicast, 0, sizeof p->Recv.Unicast);
        memset(&p->Recv.Group, 0, sizeof p->Recv.Group);
        p->Mlme.PairwiseCipher = r.cipher;
        size_t mic = TraceCount("MIC failure on port");
        // FromDS: the BSSID is address 2, the source behind the access point address 3.
        auto f = Frame80211(2, 0, r.unicast ? Own(0) : kBroadcast, r.ownBssid ? bssid : MacOf(0x01), MacOf(0x5C),
                            std::vector<uint8_t>(8, 0), (uint16_t)(0x0200 | (r.prot ? 0x4000 : 0)));
        RX_DESCRIPTOR d{};
        d.Dw0 = 2u << 29 | 100;
        d.Dw1 = (r.unicast ? 2u : 8u) | ((ULONG)r.keyIndex << 6);
        d.Dw2 = r.dw2;
        EXPECT_EQ(RecvCheckRxError(A, p, f.data(), &d), r.result);
        EXPECT_EQ(TraceCount("MIC failure on port") - mic, (size_t)r.micReports);
    }
    EXPECT_TRUE(ossim::TraceContains("MIC failure on port 0, key 2, group"));
    EXPECT_EQ(p->Recv.MicFailures, 1u);
    // Counters of the rows that count.
    p->Mlme.PairwiseCipher = BSS_CIPHER_WEP40;
    auto f = Frame80211(2, 0, Own(0), bssid, bssid, std::vector<uint8_t>(8, 0), 0x4200);
    RX_DESCRIPTOR d{};
    d.Dw0 = 2u << 29 | 100;
    d.Dw1 = 2u | (1u << 6);
    d.Dw2 = kIcv;
    memset(&p->Recv.Unicast, 0, sizeof p->Recv.Unicast);
    EXPECT_EQ(RecvCheckRxError(A, p, f.data(), &d), STATUS_UNSUCCESSFUL);
    // No key slot holds a key while key management is not built: the ICV
    // error counts as a failed decryption under no cipher of a slot.
    EXPECT_EQ(p->Recv.Unicast.TkipIcvErrors + p->Recv.Unicast.WepIcvErrors + p->Recv.Unicast.CcmpDecryptErrors, 0u);
    EXPECT_EQ(p->Recv.Unicast.DecryptFailure, 1u);
    d.Dw2 = 0;
    d.Dw0 = 2u << 29 | 9000;   // above 8,192
    EXPECT_EQ(RecvCheckRxError(A, p, f.data(), &d), STATUS_UNSUCCESSFUL);
    d.Dw0 = 2u << 29 | 100;
    ULONG64 rx = p->Recv.Phy[0][RECV_PHY_RECEIVED];
    EXPECT_EQ(RecvCheckRxError(A, p, f.data(), &d), STATUS_SUCCESS);
    EXPECT_EQ(p->Recv.Phy[0][RECV_PHY_RECEIVED], rx + 1);
    EXPECT_EQ(p->Recv.Unicast.DecryptSuccess, 1u);
    // ToDS on a station port.
    auto toDs = Frame80211(2, 0, Own(0), bssid, bssid, std::vector<uint8_t>(8, 0), 0x0100);
    EXPECT_EQ(RecvCheckRxError(A, p, toDs.data(), &d), STATUS_UNSUCCESSFUL);
    // A sniffer passes everything.
    A->Recv.NetworkType = 3;
    d.Dw2 = kFcs;
    EXPECT_EQ(RecvCheckRxError(A, p, f.data(), &d), STATUS_SUCCESS);
    A->Recv.NetworkType = 0;
}

// ---- management and control frames --------------------------------------------------------------------

TEST_F(RecvEntryTest, ProtectedManagementFrameRules) {
    Mac ap = MacOf(0xB0, 0x06);
    SetBssid(0, ap);
    PPORT_BLOCK p = P(0);
    auto deauth = [&](USHORT reason, bool prot) {
        return Frame80211(0, 12, Own(0), ap, ap, {(uint8_t)reason, (uint8_t)(reason >> 8)},
                          prot ? 0x4000 : 0);
    };
    auto action = [&](uint8_t category, bool prot) {
        return Frame80211(0, 13, Own(0), ap, ap, {category, 0, 9}, prot ? 0x4000 : 0);
    };
    struct Row {
        const char* what;
        std::vector<uint8_t> frame;
        bool queued;
    };
    const Row rows[] = {
        {"unprotected deauthentication, reason 7", deauth(7, false), true},
        {"unprotected deauthentication, reason 6", deauth(6, false), true},
        {"unprotected deauthentication, reason 1", deauth(1, false), false},
        {"protected deauthentication, reason 1", deauth(1, true), true},
        {"unprotected disassociation, reason 3", Frame80211(0, 10, Own(0), ap, ap, {3, 0}), false},
        {"unprotected deauthentication without a reason", Frame80211(0, 12, Own(0), ap, ap, {7}), false},
        {"unprotected public action", action(4, false), true},
        {"unprotected other action", action(3, false), false},
        {"protected public action", action(4, true), false},
        {"protected other action", action(3, true), true},
    };
    auto runTable = [&](bool pmf) {
        for (const auto& r : rows) {
            SCOPED_TRACE(r.what);
            MlmeQueueReset(&A->Mlme.Queue);
            DeliverFrame(r.frame);
            EXPECT_EQ(A->Mlme.Queue.Num, (pmf && !r.queued) ? 0u : 1u);
        }
    };
    p->Mlme.OwnRsnCapability = 0x80;
    p->Mlme.PeerRsnCapability = 0x80;
    p->Mlme.PairwiseCipher = BSS_CIPHER_CCMP;
    A->Mlme.PortSecured = 1;
    runTable(true);
    // Without MFPC on the AP's side every one of them reaches the MLME.
    p->Mlme.PeerRsnCapability = 0;
    runTable(false);
    // A public action answering our own action frame also tells the action machine.
    p->Mlme.PeerRsnCapability = 0x80;
    p->Mlme.ActionDialogToken = 9;
    ActionStateMachineSetState(A, &p->Mlme.ActionMachine, ACTION_STATE_SENT);
    MlmeQueueReset(&A->Mlme.Queue);
    DeliverFrame(action(4, false));
    auto q = Queued();
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0]->Machine, ACTION_STATE_MACHINE_ID);
    EXPECT_EQ(q[0]->MsgType, 17u);
    EXPECT_EQ(q[0]->MsgLen, 0u);
}

TEST_F(RecvEntryTest, GroupFramesAreOfferedToThePortsThatUseThem) {
    AddPort(1, PORT_TYPE_STATION, PORT_SUBTYPE_STATION);          // plain station port: never
    AddPort(2, PORT_TYPE_P2P_CLIENT, PORT_SUBTYPE_P2P_CLIENT);    // no probe requests
    AddPort(3, PORT_TYPE_P2P_DEVICE, PORT_SUBTYPE_P2P_DEVICE);
    AddPort(4, PORT_TYPE_STATION, PORT_SUBTYPE_P2P_CLIENT);
    A->NumberOfPorts = 5;
    auto probe = Frame80211(0, 4, kBroadcast, MacOf(0x99, 0x06), kBroadcast, {0, 0});
    DeliverFrame(probe);
    EXPECT_EQ(QueuedFor(0), 0u);   // offered; the MLME queue takes no probe request for port 0
    EXPECT_EQ(QueuedFor(1), 0u);
    EXPECT_EQ(QueuedFor(2), 0u);
    EXPECT_EQ(QueuedFor(3), 1u);
    EXPECT_EQ(QueuedFor(4), 1u);
    // Beacons skip connected client ports unless they come from their own BSSID.
    MlmeQueueReset(&A->Mlme.Queue);
    P(2)->PortFlags |= PORT_FLAG_STA_CONNECTED;
    P(4)->PortFlags |= PORT_FLAG_STA_CONNECTED;
    SetBssid(4, MacOf(0xB4, 0x06));
    DeliverFrame(Frame80211(0, 8, kBroadcast, MacOf(0xB4, 0x06), MacOf(0xB4, 0x06), std::vector<uint8_t>(12, 0)));
    // The frame's own port is port 4 (its BSSID), offered again in the loop.
    EXPECT_EQ(QueuedFor(4), 2u);
    EXPECT_EQ(QueuedFor(2), 0u);
    // More ports counted than there are slots: dropped.
    MlmeQueueReset(&A->Mlme.Queue);
    A->NumberOfPorts = 6;
    DeliverFrame(probe);
    EXPECT_EQ(A->Mlme.Queue.Num, 0u);
}

TEST_F(RecvEntryTest, JoinedNetworksBeaconFlushesPendingData) {
    Mac bssid = MacOf(0xB0, 0x06);
    SetBssid(0, bssid);
    DeliverFrame(Frame80211(0, 8, kBroadcast, MacOf(0xEE, 0x06), MacOf(0xEE, 0x06), std::vector<uint8_t>(12, 0)));
    auto flushes = [] { return (int)TraceCount("pending indications flushed"); };
    EXPECT_EQ(flushes(), 0);
    DeliverFrame(Frame80211(0, 8, kBroadcast, bssid, bssid, std::vector<uint8_t>(12, 0)));
    EXPECT_EQ(flushes(), 1);
    EXPECT_EQ(A->Recv.JoinedBeaconCount, 1);
    EXPECT_EQ(A->Mlme.Queue.Num, 2u);
}

TEST_F(RecvEntryTest, UnicastManagementFramesMustNameThePort) {
    AddPort(1, PORT_TYPE_SOFT_AP, PORT_SUBTYPE_STATION);   // a type that takes no unicast frame
    A->NumberOfPorts = 2;
    Mac ap = MacOf(0xB0, 0x06);
    auto auth = [&](const Mac& a1) { return Frame80211(0, 11, a1, ap, ap, {0, 0, 2, 0, 0, 0}); };
    DeliverFrame(auth(Own(0)));
    EXPECT_EQ(QueuedFor(0), 1u);
    DeliverFrame(auth(MacOf(0x42)));   // another station's: port 0 by default, then refused
    EXPECT_EQ(A->Mlme.Queue.Num, 1u);
    DeliverFrame(auth(Own(1)));        // port 1 found, but its type ignores it
    EXPECT_EQ(A->Mlme.Queue.Num, 1u);
    EXPECT_EQ(C(&RECV_COUNTERS::MgmtQueued), 1);
}

TEST_F(RecvEntryTest, NetworkListOffloadMatchIsReportedNotQueued) {
    sim::RxMeta m;
    m.dw3 = 1u << 8;
    auto probeRsp = Frame80211(0, 5, Own(0), MacOf(0xB0, 0x06), MacOf(0xB0, 0x06), std::vector<uint8_t>(20, 0));
    A->Registry.HlkFeatureOptional = 0;
    DeliverFrame(probeRsp, m);
    EXPECT_EQ(A->Mlme.Queue.Num, 1u);             // the feature bit off: an ordinary frame
    EXPECT_EQ(TraceCount("offload discovery"), 0u);
    A->Registry.HlkFeatureOptional = HLK_FEATURE_NLO;
    DeliverFrame(probeRsp, m);
    EXPECT_EQ(A->Mlme.Queue.Num, 1u);
    EXPECT_EQ(TraceCount("offload discovery"), 1u);
    EXPECT_EQ(TraceCount("wake packet of"), 1u);
}

TEST_F(RecvEntryTest, FullMlmeQueueLosesTheFrameAndCountsIt) {
    auto beacon = Frame80211(0, 8, kBroadcast, MacOf(0xEE, 0x06), MacOf(0xEE, 0x06), std::vector<uint8_t>(12, 0));
    for (ULONG i = 0; i < MLME_QUEUE_RECV_LIMIT + 5; i++) DeliverFrame(beacon);
    EXPECT_LT(A->Mlme.Queue.Num, (ULONG)MLME_QUEUE_SIZE);
    EXPECT_EQ(C(&RECV_COUNTERS::MgmtQueued), (LONG)A->Mlme.Queue.Num);
    EXPECT_GE(C(&RECV_COUNTERS::MgmtDropped), 5);
}

TEST_F(RecvEntryTest, ControlFramesAndTheLastBeaconTime) {
    Mac ap = MacOf(0xB0, 0x06);
    SetBssid(0, ap);
    // A BlockAckReq of 24 bytes for the own address on an HT port.
    auto bar = Frame80211(1, 8, Own(0), ap, ap);
    sim::RxMeta m;
    m.bssidIndex = 0;
    DeliverFrame(bar, m);
    EXPECT_EQ(TraceCount("BlockAckReq of"), 1u);
    P(0)->Mlme.PhyMode = 4;   // not an HT mode
    DeliverFrame(bar, m);
    EXPECT_EQ(TraceCount("BlockAckReq of"), 1u);
    P(0)->Mlme.PhyMode = 9;
    DeliverFrame(Frame80211(1, 8, MacOf(0x42), ap, ap), m);   // another station's
    EXPECT_EQ(TraceCount("BlockAckReq of"), 1u);
    DeliverFrame(Frame80211(1, 11, Own(0), ap, ap), m);       // an RTS of 24 bytes is dropped
    EXPECT_EQ(TraceCount("BlockAckReq of"), 1u);
    // The joined network heard: FromDS on port 0 while connected.
    P(0)->PortFlags |= PORT_FLAG_STA_CONNECTED;
    P(0)->Recv.MissedBeacons = 7;
    auto fromAp = Frame80211(2, 0, Own(0), ap, ap, std::vector<uint8_t>(8, 0), 0x0200);
    sim::RxMeta none;
    DeliverFrame(fromAp, none);                                // BSSID index 15: not ours
    EXPECT_EQ(A->Recv.LastBeaconTime, 0u);
    EXPECT_EQ(P(0)->Recv.MissedBeacons, 7);
    DeliverFrame(fromAp, m);
    EXPECT_NE(A->Recv.LastBeaconTime, 0u);
    EXPECT_EQ(P(0)->Recv.MissedBeacons, 0);
    // Four-address data frames need more than six body bytes (address 3
    // not the BSSID, so that the station port's ToDS rule does not apply).
    size_t data = DataFrames();
    DeliverFrame(Frame80211(2, 0, Own(0), ap, MacOf(0x43), std::vector<uint8_t>(6, 0), 0x0300), m);
    EXPECT_EQ(DataFrames(), data);
    DeliverFrame(Frame80211(2, 0, Own(0), ap, MacOf(0x43), std::vector<uint8_t>(7, 0), 0x0300), m);
    EXPECT_EQ(DataFrames(), data + 1);
}

// A client's QoS data frame to a soft-AP port that ends before its QoS
// control field (24 bytes, or 30 with address 4) is dropped before anything
// reads the field; the buffer is exactly the frame, so a sanitizer build
// sees any read past it.
TEST_F(RecvEntryTest, ApQosDataWithoutItsControlFieldIsDroppedUnread) {
    AddPort(3, PORT_TYPE_SOFT_AP, PORT_SUBTYPE_SOFT_AP);
    PMAC_TABLE_ENTRY client = MacTableInsertEntry(A, P(3), MacOf(0xC7, 0x06).data(), 1);
    ASSERT_NE(client, nullptr);
    client->AssocState = 2;
    sim::RxMeta m;
    m.wlanIndex = client->WlanIndex;
    const struct {
        const char* what;
        uint16_t fc;          // beside QoS data
        size_t body;          // bytes behind the 24-byte header
        bool dropped;
    } cases[] = {
        {"three addresses, no QoS control", 0x0100, 0, true},
        {"four addresses, no QoS control", 0x0300, 6, true},
        {"three addresses with its QoS control", 0x0100, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const LONG before = C(&RECV_COUNTERS::ErrorDrops);
        DeliverFrame(Frame80211(2, 8, Own(3), MacOf(0xC7, 0x06), Own(3), std::vector<uint8_t>(c.body, 0), c.fc), m);
        EXPECT_EQ(C(&RECV_COUNTERS::ErrorDrops) - before, c.dropped ? 1 : 0);
    }
}

}  // namespace
}  // namespace kqtest
