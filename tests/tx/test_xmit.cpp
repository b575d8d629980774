// The data transmit path of an open adapter on the simulated chip: host
// frames described by MDLs are filled into TX_BUFFERs, queued by access
// category (or held: EAPOL-Start, a sleeping station), drained by the
// dequeue pass, copied behind their transmit descriptor onto TX rings 0
// and 1 and put on the air by the chip; transmit-free reports bring the
// tokens back and restart the dequeue.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Common/Xmit.h"
#include "Common/XmitTxD.h"
#include "Common/ap/MacTable.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonHifPci.h"
#include "platform/ndiscommon/NdisCommonHifPciXmit.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonDatapath.h"
#include "platform/wdi/WdiDatapath.h"
#include "sim/chip/Kq5210Model.h"
#include "support/verifier.h"
#include "support/wait_until.h"
#include "wdi/wdi_fixture.h"

namespace kqtest {
namespace {

using Bytes = std::vector<uint8_t>;

// The lowest bit of the first byte separates single receivers from groups: 0x02 leaves it clear,
// 0xFF sets it. The tests that need a group destination depend on that bit.
const Bytes kBssid = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01};
const Bytes kDest = {0x02, 0x10, 0x20, 0x30, 0x40, 0x50};
const Bytes kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};


// A host frame: the bytes, split into MDLs at `cuts`, in one NET_BUFFER of one list.
struct HostFrame {
    // The frame's own copy of the data. Every MDL points into it, so the HostFrame must live until
    // the driver has finished with the frame.
    Bytes bytes;
    // Sized once in the constructor, before any address is taken. The Next links and the
    // NET_BUFFER point at these elements, so growing the vector later would leave them dangling.
    std::vector<MDL> mdls;
    NET_BUFFER nb{};
    NET_BUFFER_LIST nbl{};
    // Each cut is the offset at which an MDL ends, in ascending order, and the total length is
    // appended as the last one. For 100 bytes, {24, 60} gives MDLs of 24, 36 and 40 bytes, while
    // {24, 24} gives 24, 0 and 76, which is how a test makes an empty MDL. No cuts means one MDL
    // over the whole frame.
    HostFrame(const Bytes& b, std::vector<size_t> cuts) : bytes(b) {
        cuts.push_back(bytes.size());
        mdls.resize(cuts.size());
        size_t at = 0;
        for (size_t i = 0; i < cuts.size(); i++) {
            MDL& m = mdls[i];
            memset(&m, 0, sizeof m);
            m.MappedSystemVa = bytes.data() + at;
            m.StartVa = bytes.data() + at;
            m.ByteCount = (ULONG)(cuts[i] - at);
            m.Next = i + 1 < cuts.size() ? &mdls[i + 1] : nullptr;
            at = cuts[i];
        }
        nb.MdlChain = &mdls[0];
        nb.CurrentMdl = &mdls[0];
        nb.DataLength = (ULONG)bytes.size();
        nbl.FirstNetBuffer = &nb;
    }
    // Puts a user priority in the list's 802.1Q slot. Value is cleared first so that the other
    // bits of the union are zero, and the priority is cut to four bits, so 12 survives but 16
    // would become 0. A frame that never gets this call has no 802.1Q information at all, which is
    // a separate case from priority 0.
    void SetWmm(unsigned value) {
        NDIS_NET_BUFFER_LIST_8021Q_INFO q;
        q.Value = nullptr;
        q.WLanTagHeader.WMMInfo = value & 0xF;
        nbl.NetBufferListInfo[Ieee8021QNetBufferListInfo] = q.Value;
    }
};

// A data frame to the access point (ToDS): A1 BSSID, A2 own, A3 DA, LLC/SNAP,
// EtherType, then `payload`.  Sequence number `seq`.
Bytes DataFrame(const Bytes& own, const Bytes& da, uint16_t etherType, const Bytes& payload, uint16_t seq = 0,
                const Bytes& a1 = kBssid) {
    // Frame control 0x08 is type 2 (data) with subtype 0, and 0x01 is the ToDS flag. The Duration
    // stays zero here; the tests that look at it read what the driver wrote.
    Bytes f = {0x08, 0x01, 0, 0};
    f.insert(f.end(), a1.begin(), a1.end());
    f.insert(f.end(), own.begin(), own.end());
    f.insert(f.end(), da.begin(), da.end());
    // The sequence number takes the upper 12 bits of a little-endian field, above four fragment
    // bits that stay zero. 0x123 becomes the bytes 0x30, 0x12, which the tests read back as (low |
    // high << 8) >> 4.
    f.push_back((uint8_t)(seq << 4));
    f.push_back((uint8_t)(seq >> 4));
    Bytes llc = {0xAA, 0xAA, 0x03, 0, 0, 0, (uint8_t)(etherType >> 8), (uint8_t)etherType};
    f.insert(f.end(), llc.begin(), llc.end());
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// An IPv4/UDP payload from port `sport` to `dport` (bytes 53 and 55 of the frame).
Bytes Udp(uint16_t sport, uint16_t dport, size_t extra = 8) {
    // A 20-byte IPv4 header, an 8-byte UDP header and `extra` bytes of data. Lengths, addresses
    // and checksums stay zero, so this is enough for a classifier that looks at the protocol and
    // ports, but not for a real IP stack.
    Bytes p(20 + 8 + extra, 0);
    // Version 4 with a header of five 32-bit words, which puts the UDP ports at payload offset 20;
    // protocol 17 below is UDP.
    p[0] = 0x45;
    p[9] = 17;
    p[20] = (uint8_t)(sport >> 8);
    p[21] = (uint8_t)sport;
    p[22] = (uint8_t)(dport >> 8);
    p[23] = (uint8_t)dport;
    return p;
}

// An EAPOL header alone: version 1, the packet type and a body length of zero. The tests use type
// 1 (Start) and type 3 (Key).
Bytes Eapol(uint8_t packetType) { return {0x01, packetType, 0x00, 0x00}; }

// Reads a little-endian descriptor word at byte offset `at`, so word n is at 4 * n. The top byte
// is widened to unsigned before the shift because a value of 0x80 or more would otherwise reach
// the sign bit of an int.
uint32_t Dw(const Bytes& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | ((uint32_t)b[at + 3] << 24);
}

// Fixture that sets up a connected station by writing the adapter's state directly, without scan
// or association. A test builds a frame with Host, fills and submits a record with Send, runs
// dequeue passes itself while Hold is on, and compares what the chip transmitted through Air.
// Records, tokens and the pending total are read back to show that nothing was lost on the way.
class XmitTest : public WdiHostTest {
protected:
    void SetUp() override {
        WdiHostTest::SetUp();
        A = Adapter();
        P = A->Ports[0];
        own.assign(P->OwnMacAddress, P->OwnMacAddress + 6);
        // A station linked to its access point on channel 6.
        P->PortFlags |= PORT_FLAG_STA_CONNECTED | 0x80u;
        A->Mlme.CurrentChannel = 6;
        // An entry that the base fixture already made is reused, so that the port does not end up
        // with two entries for its access point.
        ap = MlmeSyncMacTabMatchedRoleType(P, MAC_ROLE_AP_OR_CLIENT);
        if (ap == nullptr) {
            ap = MacTableInsertEntry(A, P, kBssid.data(), 1);
            ASSERT_NE(ap, nullptr);
            ap->Role = MAC_ROLE_AP_OR_CLIENT;
        }
        // Written for a reused entry as well, so that the entry matches the address 1 that
        // DataFrame puts in its frames by default.
        memcpy(ap->Address, kBssid.data(), 6);
        ap->AssocState = 2;
        // The callback adds to `air` while the test's thread reads it, hence the mutex here and in
        // Air and AirCount.
        chip->SetAirTransmit([this](const Bytes& f, uint8_t) {
            std::lock_guard<std::mutex> g(mu);
            // Keeps only frames with a full 24-byte header and type 2 (data): both 0x08 and 0x88
            // give 2 after the shift and mask. Management and control frames would otherwise
            // disturb the exact counts the tests wait for.
            if (f.size() >= 24 && ((f[0] >> 2) & 3) == 2) air.push_back(f);
        });
        (void)chip->TakeTx();
    }
    // Undoes whatever a test left behind, even one that ended early on a failed assertion. The air
    // callback captures this object, so it is detached before the fixture's members go away.
    void TearDown() override {
        Hold(false);
        chip->SetAirTransmit(nullptr);
        chip->FaultHoldTxFree(false);
        WdiHostTest::TearDown();
    }
    // Holds the dequeue timer off (the error-recovery hold) so that queues
    // can be looked at; passes are then run by the test.
    void Hold(bool on) { InterlockedExchange(&A->Chip.TxHold, on ? 1 : 0); }
    // Takes a record off the free list, and from then on the caller must account for it: submit
    // it, or give it back with NdisCommonReturnTxPacket. The result can be null when the records
    // have run out, which the race test handles by trying again.
    PTX_BUFFER Take() {
        PTX_RX_PACKET_BLOCK tx = A->TxRx;
        NdisAcquireSpinLock(&tx->TxBufferFree.Lock);
        PTX_BUFFER t = (PTX_BUFFER)PacketListRemoveHead(&tx->TxBufferFree.List);
        NdisReleaseSpinLock(&tx->TxBufferFree.Lock);
        return t;
    }
    // Read under the lists' own locks: the dequeue timer changes them meanwhile.
    ULONG FreeRecords() {
        PTX_RX_PACKET_BLOCK tx = A->TxRx;
        NdisAcquireSpinLock(&tx->TxBufferFree.Lock);
        ULONG n = tx->TxBufferFree.List.Count;
        NdisReleaseSpinLock(&tx->TxBufferFree.Lock);
        return n;
    }
    ULONG QueueCount(ULONG q) {
        PTX_RX_PACKET_BLOCK tx = A->TxRx;
        NdisAcquireSpinLock(&tx->Queue[q].Lock[TX_QUEUE_LOCK]);
        ULONG n = tx->TxQueue[q].List.Count;
        NdisReleaseSpinLock(&tx->Queue[q].Lock[TX_QUEUE_LOCK]);
        return n;
    }
    // The frames are held by pointer, so a returned HostFrame keeps its address when the vector
    // grows, and they stay alive to the end of the test because queued records still refer to
    // their MDLs.
    HostFrame* Host(const Bytes& b, std::vector<size_t> cuts = {}) {
        frames.push_back(std::make_unique<HostFrame>(b, cuts));
        return frames.back().get();
    }
    // Fills a record from the host frame and hands it to the queues.
    PTX_BUFFER Send(HostFrame* h, NTSTATUS expect = STATUS_SUCCESS) {
        // Takes, fills, marks and submits one record. The returned pointer may be read only while
        // the record is known to sit on a queue, as under Hold; once a pass has sent the frame the
        // record can already be in use for another one.
        PTX_BUFFER t = Take();
        EXPECT_NE(t, nullptr);
        if (t == nullptr) return nullptr;
        EXPECT_EQ(N6XmitGetTxbufToXcu(A, 0, &h->nbl, &h->nb, t), STATUS_SUCCESS);
        t->Status = TX_BUFFER_HOST_FRAME;
        NTSTATUS s = XmitSendPacket(A, 0, t);
        EXPECT_EQ(s, expect);
        if (s != STATUS_SUCCESS) {
            // A refused record stays the sender's: it goes back to the free list.
            t->Status = 0;
            NdisAcquireSpinLock(&A->TxRx->TxBufferFree.Lock);
            PacketListAppend(&A->TxRx->TxBufferFree.List, (PPACKET_LINK)t);
            NdisReleaseSpinLock(&A->TxRx->TxBufferFree.Lock);
        }
        return t;
    }
    std::vector<Bytes> Air() {
        std::lock_guard<std::mutex> g(mu);
        return air;
    }
    size_t AirCount() {
        std::lock_guard<std::mutex> g(mu);
        return air.size();
    }
    // The transmit-free reports change the count on the interrupt path: read under the pool's lock.
    LONG InUse(ULONG pool) {
        // The pool index follows the transmit ring: pool 0 is what the data frames of ring 0 use.
        // Tests wait for a count of zero, since tokens come back some time after the frame was
        // seen on the air.
        PDMA_BUFFER_POOL p = &A->HifPci->Pools[pool];
        NdisAcquireSpinLock(&p->Lock);
        LONG n = (LONG)p->InUseCount;
        NdisReleaseSpinLock(&p->Lock);
        return n;
    }

    PADAPTER_BLOCK A = nullptr;
    PPORT_BLOCK P = nullptr;
    PMAC_TABLE_ENTRY ap = nullptr;
    Bytes own;
    std::mutex mu;
    std::vector<Bytes> air;
    std::vector<std::unique_ptr<HostFrame>> frames;
};

// ---- filling a record ---------------------------------------------------------------------

TEST_F(XmitTest, RecordFillChecksTheLengthAndTheMdlChain) {
    // The accepted lengths run from 25 to 2346 bytes: a bare 24-byte header is refused, and so is
    // 2347. The first MDL must hold the whole header, and no MDL may be empty.
    struct Case {
        size_t length;
        std::vector<size_t> cuts;
        NTSTATUS expect;
    } cases[] = {
        {24, {}, STATUS_UNSUCCESSFUL},     {25, {}, STATUS_SUCCESS},          {2346, {}, STATUS_SUCCESS},
        {2347, {}, STATUS_UNSUCCESSFUL},   {100, {23}, STATUS_UNSUCCESSFUL},  // first MDL under 24 bytes
        {100, {24, 24}, STATUS_UNSUCCESSFUL},                                 // an empty second MDL
        {100, {24, 60}, STATUS_SUCCESS},
    };
    for (auto& c : cases) {
        Bytes b(c.length, 0x11);
        b[0] = 0x08;
        b[1] = 0x01;
        HostFrame* h = Host(b, c.cuts);
        PTX_BUFFER t = Take();
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(N6XmitGetTxbufToXcu(A, 0, &h->nbl, &h->nb, t), c.expect) << c.length;
        if (c.expect == STATUS_SUCCESS) {
            EXPECT_EQ(t->DataLength, c.length);
            EXPECT_EQ(t->Kind, TX_BUFFER_KIND_HOST);
            EXPECT_EQ(memcmp(t->Header80211, b.data(), 24), 0);
            // The fragments together must cover the frame from its first byte, header included,
            // whatever the split into MDLs was.
            ULONG total = 0;
            for (ULONG i = 0; i < t->FragmentCount; i++) total += t->Fragment[i].Length;
            EXPECT_EQ(total, c.length);
        }
        // The record goes back after a refused fill too, since the refusal leaves it with the
        // caller. The count after the loop would otherwise be short by one for each refused case.
        NdisCommonReturnTxPacket(A, t, STATUS_SUCCESS);
    }
    EXPECT_EQ(FreeRecords(), TX_BUFFER_COUNT);
}

// A record filled again for a shorter frame of fewer MDLs keeps nothing of
// the frame before: its bytes read back as the new frame's, no further, and
// the new frame is what reaches the air.
TEST_F(XmitTest, RefilledRecordHoldsOnlyTheNewFrame) {
    Hold(true);
    // The pattern makes the longer frame's bytes differ by position, so that bytes left over from
    // it stand out against the mostly zero payload of the second frame.
    Bytes payload = Udp(1, 2, 200);
    for (size_t i = 0; i < payload.size(); i++) payload[i] = (uint8_t)(payload[i] ^ i);
    // 260 bytes in seven MDLs here, against 68 bytes in a single MDL below, so the second fill has
    // to shrink both the length and the fragment list.
    HostFrame* before = Host(DataFrame(own, kDest, 0x0800, payload, 1), {24, 40, 60, 80, 100, 120});
    HostFrame* after = Host(DataFrame(own, kDest, 0x0800, Udp(3, 4), 2));
    PTX_BUFFER t = Take();
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(N6XmitGetTxbufToXcu(A, 0, &before->nbl, &before->nb, t), STATUS_SUCCESS);
    ASSERT_EQ(t->FragmentCount, 7u);
    // The record is filled again without passing through the free list, so the fill itself has to
    // clear the old contents. Slot 2 is the first one past the new count and must read as zero,
    // because the first fill had used it.
    ASSERT_EQ(N6XmitGetTxbufToXcu(A, 0, &after->nbl, &after->nb, t), STATUS_SUCCESS);
    EXPECT_EQ(t->FragmentCount, 2u);
    EXPECT_EQ(t->Fragment[2].Address, 0u);
    EXPECT_EQ(t->Fragment[2].Length, 0u);
    for (ULONG i = 0; i < after->bytes.size(); i++) {
        UCHAR v = 0;
        ASSERT_TRUE(N6XmitGetByteFromMdl(A, t, i, &v)) << i;
        EXPECT_EQ(v, i < 24 ? t->Header80211[i] : after->bytes[i]) << i;
    }
    UCHAR v = 0;
    // Offset 68 is one past the last byte of the new frame but well inside the old one, so a
    // length kept from the first fill would make this read succeed.
    EXPECT_FALSE(N6XmitGetByteFromMdl(A, t, (ULONG)after->bytes.size(), &v));
    t->Status = TX_BUFFER_HOST_FRAME;
    ASSERT_EQ(XmitSendPacket(A, 0, t), STATUS_SUCCESS);
    NdisCommonHifDeQueuePacket(A, P, 1);
    ASSERT_TRUE(WaitUntil([&] { return AirCount() == 1; }));
    Bytes out = Air()[0];
    ASSERT_EQ(out.size(), after->bytes.size());
    // The first 24 bytes are left out because the driver completes the header itself, the Duration
    // for example. The sequence number is checked on its own below, and 2 identifies the second
    // frame.
    EXPECT_EQ(Bytes(out.begin() + 24, out.end()), Bytes(after->bytes.begin() + 24, after->bytes.end()));
    EXPECT_EQ((out[22] | (out[23] << 8)) >> 4, 2);
}

TEST_F(XmitTest, EapolIsFoundAcrossAHeaderSplitOverTwoMdls) {
    Bytes f = DataFrame(own, kDest, 0x888E, Eapol(1));
    // The EtherType is at bytes 30 and 31. A cut at 31 puts its two bytes in different MDLs, and
    // cuts at 30 and 32 give it an MDL of its own, with the packet type at byte 33 in the next
    // one.
    for (std::vector<size_t> cuts : {std::vector<size_t>{}, {24, 31}, {24, 30, 32}}) {
        HostFrame* h = Host(f, cuts);
        PTX_BUFFER t = Take();
        ASSERT_EQ(N6XmitGetTxbufToXcu(A, 0, &h->nbl, &h->nb, t), STATUS_SUCCESS);
        UCHAR type = 0;
        EXPECT_TRUE(N6XmitCheckEAPFrame(A, t, &type));
        EXPECT_EQ(type, 1);
        NdisCommonReturnTxPacket(A, t, STATUS_SUCCESS);
    }
    HostFrame* h = Host(DataFrame(own, kDest, 0x0800, Udp(1000, 2000)));
    PTX_BUFFER t = Take();
    ASSERT_EQ(N6XmitGetTxbufToXcu(A, 0, &h->nbl, &h->nb, t), STATUS_SUCCESS);
    UCHAR type = 0;
    EXPECT_FALSE(N6XmitCheckEAPFrame(A, t, &type));
    // The variable starts at 0, which is itself a valid EAPOL packet type, so the function has to
    // write the "none" value for other frames instead of leaving the output alone.
    EXPECT_EQ(type, XMIT_EAPOL_NONE);
    NdisCommonReturnTxPacket(A, t, STATUS_SUCCESS);
}

// ---- queue choice --------------------------------------------------------------------------

TEST_F(XmitTest, AccessCategoryChoosesTheQueue) {
    // With the timer held off each record stays on its queue, so its Queue and Tid can be read
    // after Send and the queue counts only grow.
    Hold(true);
    struct Case {
        int wmm;   // -1: no 802.1Q information
        bool acmVideo;
        // Priorities 1 and 2 go to queue 0, 0 and 3 to queue 1, 4 and 5 to queue 2, 6 and 7 to
        // queue 3, and the TID equals the priority. With admission control on video, priority 5
        // falls back to queue 1 and its TID becomes 0. A value of 12 also goes to queue 1 but
        // keeps its TID.
        UCHAR queue, tid;
    } cases[] = {{-1, false, 1, 0}, {0, false, 1, 0}, {1, false, 0, 1}, {2, false, 0, 2}, {3, false, 1, 3},
                 {4, false, 2, 4},  {5, false, 2, 5}, {6, false, 3, 6}, {7, false, 3, 7}, {5, true, 1, 0},
                 {12, false, 1, 12}};
    for (auto& c : cases) {
        P->Link.Edca.Valid = c.acmVideo ? 1 : 0;
        P->Link.Edca.Acm[2] = c.acmVideo ? 1 : 0;
        HostFrame* h = Host(DataFrame(own, kDest, 0x0800, Udp(1, 2)));
        if (c.wmm >= 0) h->SetWmm((unsigned)c.wmm);
        // Frames of earlier cases are still queued, so the check is on growth: the chosen queue
        // gains one frame and the other four gain none.
        ULONG before[5];
        for (ULONG q = 0; q < 5; q++) before[q] = QueueCount(q);
        PTX_BUFFER t = Send(h);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->Queue, c.queue) << c.wmm;
        EXPECT_EQ(t->Tid, c.tid) << c.wmm;
        for (ULONG q = 0; q < 5; q++) EXPECT_EQ(QueueCount(q), before[q] + (q == c.queue ? 1 : 0)) << c.wmm;
    }
    P->Link.Edca.Valid = 0;
    // One pending frame for each of the 11 cases; the passes over all five queues must bring the
    // total back to zero.
    EXPECT_EQ(ReadNoFence(&A->TxRx->TxPendingTotal), (LONG)(sizeof cases / sizeof cases[0]));
    for (ULONG q = 0; q < 5; q++) NdisCommonHifDeQueuePacket(A, P, q);
    EXPECT_EQ(ReadNoFence(&A->TxRx->TxPendingTotal), 0);
    ASSERT_TRUE(WaitUntil([&] { return AirCount() == sizeof cases / sizeof cases[0]; }));
}

// Each case queues frames, runs one pass and counts what is left. Without OppPs a pass takes at
// most 128, so 300 queued frames leave 172. With it the limit follows CtWindow: 25 allows two
// frames and 9 allows none. Setting bit 7 next to 25 changes nothing, so that bit is not part of
// the window.
TEST_F(XmitTest, DequeueQuotaBoundsOnePass) {
    Hold(true);
    struct Case {
        UCHAR oppPs, ctWindow;
        ULONG queued, sent;
    } cases[] = {{0, 0, 300, 128}, {1, 25, 10, 2}, {1, 9, 10, 0}, {1, 0x80 | 25, 10, 2}};
    for (auto& c : cases) {
        P->Xmit.OppPs = c.oppPs;
        P->Xmit.CtWindow = c.ctWindow;
        for (ULONG i = 0; i < c.queued; i++) Send(Host(DataFrame(own, kDest, 0x0800, Udp(1, 2), (uint16_t)i)));
        ASSERT_EQ(QueueCount(1), c.queued);
        NdisCommonHifDeQueuePacket(A, P, 1);
        EXPECT_EQ(QueueCount(1), c.queued - c.sent) << (int)c.ctWindow;
        // Drain the rest for the next case.
        P->Xmit.OppPs = 0;
        while (QueueCount(1) != 0) NdisCommonHifDeQueuePacket(A, P, 1);
    }
    EXPECT_EQ(ReadNoFence(&A->TxRx->TxPendingTotal), 0);
}

// Frames wait at the head of their queue while the ring's buffers are all
// in flight, and leave in order as each transmit-free report returns tokens.
TEST_F(XmitTest, FramesBackUpWhileBuffersAreOutAndDrainAsTransmitFreeReportsCome) {
    // The reports are held and the chip is idle before the free tokens are counted, so no token
    // can return between the count and the loop that takes them.
    chip->FaultHoldTxFree(true);
    ASSERT_TRUE(chip->WaitIdle());
    std::vector<PDMA_BUFFER_ELEMENT> held;
    ULONG freeTokens = A->HifPci->Pools[0].FreeCount;
    // Takes all but five tokens. The five is added on the left instead of subtracted on the right
    // because the count is unsigned and would wrap if fewer than five were free.
    for (ULONG i = 0; i + 5 < freeTokens; i++) {
        PDMA_BUFFER_ELEMENT e = nullptr;
        ULONG token = 0;
        ASSERT_EQ(N6PciAllocateToken(A, 0, &e, &token), STATUS_SUCCESS);
        held.push_back(e);
    }
    // The 20 frames are queued under the hold, so the first pass finds all of them and the number
    // that leaves depends on the tokens alone.
    Hold(true);
    for (uint16_t i = 0; i < 20; i++) Send(Host(DataFrame(own, kDest, 0x0800, Udp(1, 2), i)));
    Hold(false);
    TxNBLDequeTimerFire(A);
    // Five tokens let five frames out and 15 wait. Each report then returns five tokens for the
    // next five frames, so the rounds wait for 10, 15 and 20 frames on the air.
    ASSERT_TRUE(WaitUntil([&] { return AirCount() == 5; }));
    EXPECT_EQ(QueueCount(1), 15u);
    for (int round = 0; round < 3; round++) {
        chip->ReportFreedTokens();   // the report re-arms the dequeue timer
        ASSERT_TRUE(WaitUntil([&] { return AirCount() == 10u + 5u * round; })) << round;
    }
    chip->ReportFreedTokens();
    // The last report returns the tokens of the last five frames, so the only ones still in use
    // are those this test took itself.
    ASSERT_TRUE(WaitUntil([&] { return QueueCount(1) == 0 && InUse(0) == (LONG)held.size(); }));
    auto frames80211 = Air();
    ASSERT_EQ(frames80211.size(), 20u);
    for (uint16_t i = 0; i < 20; i++) EXPECT_EQ((frames80211[i][22] | (frames80211[i][23] << 8)) >> 4, i);
    for (auto* e : held) N6PciFreeToken(A, 0, e, DMA_TOKEN_COUNT);
    EXPECT_EQ(FreeRecords(), TX_BUFFER_COUNT);
}

// With the pool empty, a pass must leave both frames queued in their order. One returned buffer
// then lets exactly one frame out, the first, which shows that a failed attempt neither loses nor
// reorders anything.
TEST_F(XmitTest, HardTransmitWithoutBufferLeavesTheFrameAtTheHead) {
    Hold(true);
    std::vector<PDMA_BUFFER_ELEMENT> held;
    for (;;) {
        PDMA_BUFFER_ELEMENT e = nullptr;
        ULONG token = 0;
        if (N6PciAllocateToken(A, 0, &e, &token) != STATUS_SUCCESS) break;
        held.push_back(e);
    }
    PTX_BUFFER first = Send(Host(DataFrame(own, kDest, 0x0800, Udp(1, 2), 1)));
    Send(Host(DataFrame(own, kDest, 0x0800, Udp(1, 2), 2)));
    NdisCommonHifDeQueuePacket(A, P, 1);
    EXPECT_EQ(QueueCount(1), 2u);
    EXPECT_EQ((PTX_BUFFER)A->TxRx->TxQueue[1].List.Head, first);
    N6PciFreeToken(A, 0, held.back(), DMA_TOKEN_COUNT);
    // Removed from the list because it has just been freed; the loop below would otherwise free it
    // a second time.
    held.pop_back();
    NdisCommonHifDeQueuePacket(A, P, 1);
    EXPECT_EQ(QueueCount(1), 1u);
    ASSERT_TRUE(WaitUntil([&] { return AirCount() == 1; }));
    // The low byte is enough for sequence numbers under 16: number 1 is stored as 0x10.
    EXPECT_EQ(Air()[0][22] >> 4, 1);
    for (auto* e : held) N6PciFreeToken(A, 0, e, DMA_TOKEN_COUNT);
    NdisCommonHifDeQueuePacket(A, P, 1);
    ASSERT_TRUE(WaitUntil([&] { return AirCount() == 2; }));
}

// The ring fills inside a pass: the frame that finds no free descriptor
// stays at the head of its queue as it came (header untouched) and goes out
// in order once the chip has moved the ring.
TEST_F(XmitTest, FrameThatMeetsAFullRingStaysAtTheHeadAsItCame) {
    Hold(true);
    ASSERT_TRUE(chip->WaitIdle());
    const uint32_t glo = sim::kqreg::kWpdmaGloCfg;
    const uint32_t enabled = chip->Peek(glo);
    // With bit 0 of this register clear the chip takes nothing from the ring, so every frame sent
    // from here on uses up one descriptor and none comes back.
    chip->Poke(glo, enabled & ~1u);   // the chip's transmit engine stops
    const ULONG room = NdisCommonHifPciGetFreeDescriptorCount(A->HifPci, 0);
    ASSERT_GT(room, 20u);
    // The ring is first filled until nine descriptors are left, and then ten frames are queued for
    // one pass: nine fit, and the tenth meets the full ring.
    const ULONG last = 10;   // frames of the pass that meets the full ring, the last kept
    uint16_t seq = 0;
    auto queue = [&](ULONG count) {
        for (ULONG i = 0; i < count; i++) Send(Host(DataFrame(own, kDest, 0x0800, Udp(1, 2), seq++)));
    };
    for (ULONG left = room - (last - 1); left != 0;) {
        // At most 500 frames are queued before they are drained, which bounds the number of
        // records waiting at a time. The chunk is never larger than what is left, so the unsigned
        // counter ends exactly at zero.
        ULONG chunk = left < 500 ? left : 500;
        queue(chunk);
        left -= chunk;
        while (QueueCount(1) != 0) NdisCommonHifDeQueuePacket(A, P, 1);
    }
    ASSERT_EQ(NdisCommonHifPciGetFreeDescriptorCount(A->HifPci, 0), last - 1);
    queue(last);
    NdisCommonHifDeQueuePacket(A, P, 1);
    ASSERT_EQ(QueueCount(1), 1u);
    EXPECT_EQ(NdisCommonHifPciGetFreeDescriptorCount(A->HifPci, 0), 0u);
    NdisAcquireSpinLock(&A->TxRx->Queue[1].Lock[TX_QUEUE_LOCK]);
    PTX_BUFFER kept = (PTX_BUFFER)A->TxRx->TxQueue[1].List.Head;
    NdisReleaseSpinLock(&A->TxRx->Queue[1].Lock[TX_QUEUE_LOCK]);
    ASSERT_NE(kept, nullptr);
    // The last frame built is the one that was kept, so the record's header is compared with the
    // host's original bytes. A header already completed for sending would be processed a second
    // time by the next pass.
    const Bytes& came = frames.back()->bytes;
    EXPECT_EQ(Bytes(kept->Header80211, kept->Header80211 + 24), Bytes(came.begin(), came.begin() + 24));
    EXPECT_EQ(ReadNoFence(&A->TxRx->TxPendingTotal), 1);

    // Setting the register back to its earlier value starts the engine again, and the chip works
    // through the full ring.
    chip->MmioWrite32(glo, enabled);
    ASSERT_TRUE(WaitUntil([&] { return AirCount() == room; }, 20000));
    // The descriptors must be free again before the next pass, or the kept frame could meet a full
    // ring once more.
    ASSERT_TRUE(WaitUntil([&] { return NdisCommonHifPciGetFreeDescriptorCount(A->HifPci, 0) == room; }));
    NdisCommonHifDeQueuePacket(A, P, 1);
    ASSERT_TRUE(WaitUntil([&] { return AirCount() == room + 1; }));
    auto onAir = Air();
    // Sequence numbers have 12 bits, so frame 4096 carries 0 again; the mask makes the comparison
    // hold for a ring larger than that.
    for (ULONG i = 0; i <= room; i++) ASSERT_EQ((onAir[i][22] | (onAir[i][23] << 8)) >> 4, (int)(i & 0xFFF)) << i;
    EXPECT_EQ(QueueCount(1), 0u);
    EXPECT_EQ(ReadNoFence(&A->TxRx->TxPendingTotal), 0);
    EXPECT_EQ(FreeRecords(), TX_BUFFER_COUNT);
}

// The host aborts its transmit (a flush of the queues) while a dequeue pass
// holds frames it has taken off the queue: the frame going out at that
// moment still goes, the ones behind it complete with the flush's status
// instead of reaching the air after the abort, and nothing is left.
TEST_F(XmitTest, FlushDuringAPassCompletesTheFramesThePassStillHeld) {
    Hold(true);
    ASSERT_TRUE(chip->WaitIdle());
    const size_t onAirBefore = AirCount();
    constexpr int kFrames = 10, kFlushAt = 3;   // doorbells: a legacy link rings one per frame
    // The host frames are kept so that the completion status of each list can be read at the end.
    std::vector<HostFrame*> hosts;
    for (int i = 0; i < kFrames; i++) {
        hosts.push_back(Host(DataFrame(own, kDest, 0x0800, Udp(1, 2), (uint16_t)i)));
        Send(hosts.back());
    }
    ASSERT_EQ(QueueCount(1), (ULONG)kFrames);
    int doorbells = 0;
    // The flush is called from inside the third doorbell of ring 0, so it arrives while the pass
    // is still working through its ten frames: three are on the ring and seven are not. The ring
    // is tested first so that doorbells of other rings do not move the count.
    chip->SetDoorbellObserver([&](uint32_t ring, uint32_t) {
        if (ring == 0 && ++doorbells == kFlushAt) NdisCommonFlushTxQueues(A);
    });
    NdisCommonHifDeQueuePacket(A, P, 1);
    // The observer refers to local variables of this test, so it is removed before they are read
    // and before they go out of scope.
    chip->SetDoorbellObserver(nullptr);
    EXPECT_EQ(doorbells, kFlushAt) << "no frame went on the ring after the flush";
    ASSERT_TRUE(WaitUntil([&] { return AirCount() == onAirBefore + kFlushAt; }));
    // Waits 10 ms so that a frame sent after the flush would have time to show up; the count must
    // still be three.
    ossim::SleepFor100ns(100000);
    EXPECT_EQ(AirCount(), onAirBefore + kFlushAt);
    for (int i = 0; i < kFrames; i++) {
        // Frames 0 to 2 completed with success and frames 3 to 9 with the flush's status, so each
        // host list gets the outcome its frame really had.
        EXPECT_EQ((uint32_t)hosts[i]->nbl.Status, i < kFlushAt ? 0u : (uint32_t)STATUS_UNSUCCESSFUL) << i;
    }
    EXPECT_EQ(QueueCount(1), 0u);
    EXPECT_EQ(ReadNoFence(&A->TxRx->TxPendingTotal), 0);
    ASSERT_TRUE(WaitUntil([&] { return InUse(0) == 0; }));
    EXPECT_EQ(FreeRecords(), TX_BUFFER_COUNT);
}

// ---- holds ----------------------------------------------------------------------------------------

TEST_F(XmitTest, OneEapolStartIsHeldOnAWepPortUntilTheRelease) {
    // One EAPOL-Start can wait in a single slot outside the queues. Arming makes the slot ready,
    // the first Start fills it, and the release moves that frame to its queue and disarms the
    // slot, so that later Starts are queued like other frames.
    Hold(true);
    A->Registry.NetworkType = 1;
    P->Xmit.ExcludeUnencrypted = 1;
    P->Xmit.UnicastCipher = DOT11_CIPHER_ALGO_WEP40;
    UCHAR list[8] = {1, 0, 0, 0, 0x88, 0x8E, 1, 0};
    // The port now points at an array on this function's stack, so the pointer is cleared again
    // before the test ends.
    P->PrivacyExemptionList = list;
    P->PrivacyExemptionListLength = sizeof list;
    XmitArmEapolStartHold(A);
    PTX_BUFFER held = Send(Host(DataFrame(own, kDest, 0x888E, Eapol(1), 1)));
    EXPECT_EQ(QueueCount(1), 0u);
    EXPECT_EQ(A->TxRx->EapolHold.Record, held);
    Send(Host(DataFrame(own, kDest, 0x888E, Eapol(1), 2)));   // the slot is full
    Send(Host(DataFrame(own, kDest, 0x888E, Eapol(3), 3)));   // not a Start
    EXPECT_EQ(QueueCount(1), 2u);
    // The held frame joins behind the two already queued, and frame 4 comes after it. That is why
    // the order on the air is 2, 3, 1, 4 and not the order of the Send calls.
    XmitReleaseEapolStartHold(A);
    EXPECT_EQ(QueueCount(1), 3u);
    EXPECT_EQ(A->TxRx->EapolHold.Armed, 0);
    Send(Host(DataFrame(own, kDest, 0x888E, Eapol(1), 4)));   // disarmed: queued
    EXPECT_EQ(QueueCount(1), 4u);
    P->PrivacyExemptionList = nullptr;
    P->PrivacyExemptionListLength = 0;
    P->Xmit.UnicastCipher = 0;
    NdisCommonHifDeQueuePacket(A, P, 1);
    ASSERT_TRUE(WaitUntil([&] { return AirCount() == 4; }));
    std::vector<int> seqs;
    for (auto& f : Air()) seqs.push_back(f[22] >> 4);
    EXPECT_EQ(seqs, (std::vector<int>{2, 3, 1, 4}));
}

// The blocked Start is accepted with success, so the sender sees no error, yet it never reaches
// the air. The Key frame sent after it does, which shows that the setting is limited to Starts,
// and the full free list shows that the blocked frame's record came back.
TEST_F(XmitTest, BlockEapStartCompletesTheFrameWithoutSendingIt) {
    Hold(true);
    A->Registry.BlockEAPStart = 1;
    ossim::ClearTrace();
    PTX_BUFFER t = Send(Host(DataFrame(own, kDest, 0x888E, Eapol(1), 1)));
    ULONG index = t->Index;
    Send(Host(DataFrame(own, kDest, 0x888E, Eapol(3), 2)));
    NdisCommonHifDeQueuePacket(A, P, 1);
    A->Registry.BlockEAPStart = 0;
    ASSERT_TRUE(WaitUntil([&] { return AirCount() == 1; }));
    EXPECT_EQ(Air()[0][22] >> 4, 2);
    KQ_UNUSED(index);
    EXPECT_EQ(FreeRecords(), TX_BUFFER_COUNT);
}

// The same fixture with the port switched to a soft access point after the station setup. It adds
// an associated station at kDest and makes sure that there is an entry for group traffic, since
// the transmit path looks up the receiver of each frame.
class XmitApTest : public XmitTest {
protected:
    void SetUp() override {
        XmitTest::SetUp();
        P->SubMode = PORT_SUBTYPE_SOFT_AP;
        P->Xmit.ApStarted = 1;
        P->Defaults.AuthAlgorithm = DOT11_AUTH_ALGO_80211_OPEN;
        sta = MacTableInsertEntry(A, P, kDest.data(), 1);
        ASSERT_NE(sta, nullptr);
        sta->Role = MAC_ROLE_AP_OR_CLIENT;
        sta->AssocState = 2;
        sta->Valid = 1;
        // The group entry is stored under the port's own address, and only if the port does not
        // have one yet.
        if (MlmeSyncMacTabMatchedRoleType(P, MAC_ROLE_GROUP) == nullptr) {
            PMAC_TABLE_ENTRY g = MacTableInsertEntry(A, P, P->OwnMacAddress, 1);
            ASSERT_NE(g, nullptr);
            g->Role = MAC_ROLE_GROUP;
        }
    }
    void TearDown() override {
        // The station mode is restored first, so that the base teardown sees the kind of port it
        // set up.
        P->SubMode = PORT_SUBTYPE_STATION;
        XmitTest::TearDown();
    }
    // A frame from the host to the station (FromDS form the host gives: A1 = DA).
    Bytes ToStation(uint16_t seq, const Bytes& da = kDest) {
        // The destination is passed twice, as address 3 and as address 1, because here the frame
        // goes straight to the receiver and not through another access point.
        return DataFrame(own, da, 0x0800, Udp(1, 2), seq, da);
    }
    PMAC_TABLE_ENTRY sta = nullptr;
};

TEST_F(XmitApTest, FramesToASleepingStationAreParkedAndTheTimBitSetOnce) {
    Hold(true);
    sta->PsMode = 1;
    ossim::ClearTrace();
    Send(Host(ToStation(1)));
    Send(Host(ToStation(2)));
    EXPECT_EQ(sta->PsQueue.Count, 2u);
    EXPECT_EQ(QueueCount(1), 0u);
    UCHAR w = sta->WlanIndex;
    // The bitmap is made of 32-bit words: index 37, for example, is bit 5 of word 1.
    EXPECT_NE(P->Xmit.TimBitmap[w / 32] & (1u << (w % 32)), 0u);
    // Two frames were parked but only one update is queued, because the bit was already set when
    // the second arrived.
    EXPECT_EQ(TraceCount("TIM update queued"), 1u);
    // A group frame and a frame to an awake station are queued as usual.
    Send(Host(ToStation(3, kBroadcast)));
    EXPECT_EQ(QueueCount(1), 1u);
    Bytes other = {0x02, 0x99, 0x99, 0x99, 0x99, 0x99};
    Send(Host(ToStation(4, other)), STATUS_UNSUCCESSFUL);   // not associated: refused
    // Two parked frames and the queued group frame. Parked frames count as pending, while the
    // refused one does not.
    EXPECT_EQ(ReadNoFence(&A->TxRx->TxPendingTotal), 3);
    // Park hands the records back only through the flush of the soft AP.
    LOCK_STATE_EX state;
    // The list is detached under the lock that guards it, and the records are completed after the
    // release, when no other thread can reach them through the station.
    ReadWriteLockAcquireWrite(A->TxRx->TxRwLock, &state);
    PTX_BUFFER t = (PTX_BUFFER)sta->PsQueue.Head;
    sta->PsQueue.Head = sta->PsQueue.Tail = nullptr;
    sta->PsQueue.Count = 0;
    ReadWriteLockRelease(A->TxRx->TxRwLock, &state);
    while (t != nullptr) {
        // The link is read before the record is returned, because a returned record can be reused
        // at once. The pending total is lowered by hand since these frames bypass the dequeue pass
        // that would normally do it.
        PTX_BUFFER next = (PTX_BUFFER)t->Link.Next;
        InterlockedDecrement(&A->TxRx->TxPendingTotal);
        NdisCommonReturnTxPacket(A, t, STATUS_UNSUCCESSFUL);
        t = next;
    }
    NdisCommonHifDeQueuePacket(A, P, 1);
    ASSERT_TRUE(WaitUntil([&] { return AirCount() == 1; }));
}

TEST_F(XmitApTest, HostFrameIsTurnedAroundWithFromDsAndTheOwnAddress) {
    Hold(true);
    Bytes f = DataFrame(own, kDest, 0x0800, Udp(1, 2), 9, kDest);
    f[1] = 0x01;   // ToDS as the host hands it
    Send(Host(f));
    NdisCommonHifDeQueuePacket(A, P, 1);
    ASSERT_TRUE(WaitUntil([&] { return AirCount() == 1; }));
    Bytes out = Air()[0];
    // ToDS is bit 0 and FromDS bit 1, so 2 means that the driver replaced the host's flag and did
    // not just add its own. Address 3 then carries the source, here the port's own address.
    EXPECT_EQ(out[1] & 3, 2);   // FromDS only
    EXPECT_EQ(Bytes(out.begin() + 4, out.begin() + 10), kDest);
    EXPECT_EQ(Bytes(out.begin() + 16, out.begin() + 22), own);
    EXPECT_EQ((out[22] | (out[23] << 8)) >> 4, 9);   // a unicast frame keeps its sequence number
}

// ---- descriptor, classifier, air ---------------------------------------------------------------

TEST_F(XmitTest, DataDescriptorBytes) {
    // Calls the descriptor writer directly with one request and compares every byte. The cases
    // change one input at a time, so a difference points at the field that input controls.
    struct Case {
        const char* name;
        bool entry, agg, fixed;
        UCHAR channel;
        Bytes expected;
    } cases[] = {
        // 1,500-byte QoS data on queue 2, WLAN 5, TID 5, own-MAC 3, protected:
        // DW0 1532 | 2 << 26; DW1 5 | 13 << 8 | 2 << 13 | 1 << 15 | 5 << 21 | 3 << 26;
        // DW3 protected, retry 30; DW7 subtype 8, type 2.
        {"no entry", false, false, false, 6,
         {0xFC, 0x05, 0x00, 0x08, 0x05, 0xCD, 0xA0, 0x0C, 0, 0, 0, 0, 0x02, 0xF0, 0, 0,
          0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x28, 0x00}},
        // A receiver without transmit aggregation: DW5 bit 9.
        {"entry", true, false, false, 6,
         {0xFC, 0x05, 0x00, 0x08, 0x05, 0xCD, 0xA0, 0x0C, 0, 0, 0, 0, 0x02, 0xF0, 0, 0,
          0, 0, 0, 0, 0x00, 0x02, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x28, 0x00}},
        // With transmit aggregation for the TID: DW7 bits 24-31 = 0x40.
        {"aggregating", true, true, false, 6,
         {0xFC, 0x05, 0x00, 0x08, 0x05, 0xCD, 0xA0, 0x0C, 0, 0, 0, 0, 0x02, 0xF0, 0, 0,
          0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x28, 0x40}},
        // Fixed rate on channel 40: DW2 bit 31; DW6 mode 1, RATE 0x0B.
        {"fixed 5 GHz", false, false, true, 40,
         {0xFC, 0x05, 0x00, 0x08, 0x05, 0xCD, 0xA0, 0x0C, 0, 0, 0, 0x80, 0x02, 0xF0, 0, 0,
          0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x4B, 0x00, 0x00, 0x00, 0x28, 0x00}},
    };
    for (auto& c : cases) {
        PMAC_TABLE_ENTRY e = nullptr;
        if (c.entry) {
            e = MacTableInsertEntry(A, P, kDest.data(), 1);
            ASSERT_NE(e, nullptr);
            // The flag is set for TID 5 only, the TID of the request below, because aggregation is
            // tracked per TID.
            e->TxAggActive[5] = c.agg ? 1 : 0;
        }
        A->Mlme.CurrentChannel = c.channel;
        TXD_REQUEST q;
        memset(&q, 0, sizeof q);
        q.FrameLength = 1500;
        q.HeaderLength = 26;
        q.QueueIndex = 2;
        q.WlanIndex = e != nullptr ? e->WlanIndex : 5;
        q.Tid = 5;
        q.OwnMacIndex = 3;
        q.Cipher = 4;
        q.FrameType = 2;
        q.FrameSubtype = 8;
        q.FixedRate = c.fixed ? 1 : 0;
        // The filler is neither zero nor an expected value, so any byte the writer leaves
        // untouched shows up. All 64 bytes must be written, the second half with zeros.
        Bytes d(64, 0xEE);
        XmitWriteTxD(A, d.data(), &q);
        Bytes expected = c.expected;
        // The table picks the index of a new entry, so the byte that holds it is patched into the
        // expected bytes.
        if (e != nullptr) expected[4] = e->WlanIndex;
        EXPECT_EQ(Bytes(d.begin(), d.begin() + 32), expected) << c.name;
        EXPECT_EQ(Bytes(d.begin() + 32, d.end()), Bytes(32, 0)) << c.name;
        // The entry is removed so that the next case inserts a new one and does not inherit the
        // aggregation flag.
        if (e != nullptr) MacTableDeleteAndResetEntry(A, P, e->WlanIndex, e->Address, TRUE);
    }
}

// DHCP is recognised by ports 67 and 68 in either direction, and ARP only when its body is long
// enough: 28 bytes pass, 8 do not. An EAPOL-Start is not a special frame for this function, but it
// does raise EapolStartSeen.
TEST_F(XmitTest, ClassifierFindsDhcpAndArp) {
    struct Case {
        const char* name;
        uint16_t etherType;
        Bytes payload;
        bool qos;
        BOOLEAN special;
        UCHAR eapolStartSeen;
    } cases[] = {
        {"DHCP request", 0x0800, Udp(68, 67), false, TRUE, 0},
        {"DHCP reply", 0x0800, Udp(67, 68), false, TRUE, 0},
        {"DHCP in QoS data", 0x0800, Udp(68, 67), true, TRUE, 0},
        {"other UDP", 0x0800, Udp(5000, 53), false, FALSE, 0},
        {"ARP", 0x0806, Bytes(28, 0), false, TRUE, 0},
        {"short ARP", 0x0806, Bytes(8, 0), false, FALSE, 0},
        {"EAPOL-Start", 0x888E, Eapol(1), false, FALSE, 1},
        {"EAPOL-Key", 0x888E, Bytes{1, 3, 0, 95, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         false, FALSE, 0},
    };
    for (auto& c : cases) {
        Bytes f = DataFrame(own, kDest, c.etherType, c.payload);
        // The QoS form sets subtype bit 0x80 and inserts two control bytes after the 24-byte
        // header, so everything behind them moves by two: the destination port's low byte goes
        // from 55 to 57.
        if (c.qos) {
            f[0] = 0x88;
            f.insert(f.begin() + 24, {0x00, 0x00});
        }
        HostFrame* h = Host(f, {24});
        PTX_BUFFER t = Take();
        ASSERT_EQ(N6XmitGetTxbufToXcu(A, 0, &h->nbl, &h->nb, t), STATUS_SUCCESS);
        // Cleared for every case, since the EAPOL-Key case follows the Start and must find that it
        // did not raise the flag itself.
        A->Xmit.EapolStartSeen = 0;
        USHORT type = 0;
        EXPECT_EQ(N6XmitCheckSpecialFrame(A, t, &type), c.special) << c.name;
        // The EtherType is reported even when the result is FALSE, so a caller can use it for
        // frames that are not special.
        EXPECT_EQ(type, c.etherType) << c.name;
        EXPECT_EQ(A->Xmit.EapolStartSeen, c.eapolStartSeen) << c.name;
        NdisCommonReturnTxPacket(A, t, STATUS_SUCCESS);
    }
    A->Xmit.EapolStartSeen = 0;
}

// The host hands over a plain data frame, and on a WMM link the driver turns it into QoS data: it
// changes the subtype and inserts two control bytes with the TID. Priority 6 selects queue 3, so
// that is the queue the pass has to drain.
TEST_F(XmitTest, ChipPutsTheQosDataFrameOnTheAir) {
    Hold(true);
    P->PortFlags |= 0x100u;   // WMM link
    P->Xmit.WmmActive = 1;
    HostFrame* h = Host(DataFrame(own, kDest, 0x0800, Udp(1000, 2000, 100), 0x123), {24, 40});
    h->SetWmm(6);
    Send(h);
    NdisCommonHifDeQueuePacket(A, P, 3);
    ASSERT_TRUE(WaitUntil([&] { return AirCount() == 1; }));
    Bytes out = Air()[0];
    Bytes in = h->bytes;
    ASSERT_EQ(out.size(), in.size() + 2);
    EXPECT_EQ(out[0], 0x88);   // QoS data
    EXPECT_EQ(out[1], 0x01);   // ToDS
    // Duration: SIFS 16 + an acknowledgement at OFDM 6 Mb/s (4 * ceil(67 / 12) + 26 = 50).
    EXPECT_EQ(out[2] | (out[3] << 8), 66);
    EXPECT_EQ(Bytes(out.begin() + 4, out.begin() + 10), kBssid);
    EXPECT_EQ(Bytes(out.begin() + 10, out.begin() + 16), own);
    EXPECT_EQ(Bytes(out.begin() + 16, out.begin() + 22), kDest);
    EXPECT_EQ((out[22] | (out[23] << 8)) >> 4, 0x123);
    EXPECT_EQ(out[24], 6);   // QoS control: TID 6
    EXPECT_EQ(out[25], 0);
    // The body is unchanged but starts two bytes later, at 26 instead of 24.
    EXPECT_EQ(Bytes(out.begin() + 26, out.end()), Bytes(in.begin() + 24, in.end()));
    // The transmit-free report brought the token back.
    ASSERT_TRUE(WaitUntil([&] { return InUse(1) == 0 && InUse(0) == 0; }));
}

TEST_F(XmitTest, GroupFrameThroughTheAccessPointExpectsNoAckButKeepsTheDuration) {
    Hold(true);
    chip->FaultHoldTxFree(true);
    // Only address 3 is the broadcast address. Address 1 is still the access point, which
    // acknowledges the frame, so the Duration has to leave room for that.
    Send(Host(DataFrame(own, kBroadcast, 0x0800, Udp(68, 67), 7)));
    NdisCommonHifDeQueuePacket(A, P, 1);
    ASSERT_TRUE(WaitUntil([&] { return chip->TxCount() >= 1; }));
    sim::Kq5210::TxRecord rec;
    // The chip's log covers more than one ring, so the record of ring 0 is picked out of it.
    for (auto& r : chip->TakeTx()) {
        if (r.ring == 0) rec = r;
    }
    ASSERT_GE(rec.bytes.size(), 64u);
    // Data frames always ask the chip for an acknowledgement in DW3; the
    // driver's own decision shows in the frame's Duration.
    EXPECT_EQ(Dw(rec.bytes, 12) & 1u, 0u);
    EXPECT_NE(Dw(rec.bytes, 8) & (1u << 31), 0u);       // fixed rate: DHCP to a group address
    // 304 us is the long CCK preamble of 192 us plus 14 bytes at 1 Mb/s, 112 us; with the SIFS of
    // 16 us the field holds 320.
    EXPECT_EQ(rec.frame[2] | (rec.frame[3] << 8), 16 + 304);   // address 1 is the AP's: CCK 1 Mb/s ack
    chip->ReportFreedTokens();
    ASSERT_TRUE(WaitUntil([&] { return InUse(0) == 0; }));
}

// A cipher is set but no key was installed. The frame is accepted by Send and then dropped, and
// the drop counter, the free list and the token pool together show that it was completed once and
// kept nothing.
TEST_F(XmitTest, ProtectedUnicastWithoutAKeyIsDroppedAndCompletedOnce) {
    Hold(true);
    P->Xmit.UnicastCipher = DOT11_CIPHER_ALGO_CCMP;
    ossim::ClearTrace();
    PTX_BUFFER t = Send(Host(DataFrame(own, kDest, 0x0800, Udp(1, 2), 1)));
    ULONG index = t->Index;
    NdisCommonHifDeQueuePacket(A, P, 1);
    P->Xmit.UnicastCipher = 0;
    EXPECT_EQ(ReadNoFence(&A->Xmit.FramesDropped), 1);
    KQ_UNUSED(index);
    EXPECT_EQ(FreeRecords(), TX_BUFFER_COUNT);
    // No wait is needed here: the frame never reached the chip, so no transmit-free report is due.
    EXPECT_EQ(InUse(0), 0);
    EXPECT_EQ(AirCount(), 0u);
}

// ---- races -------------------------------------------------------------------------------------------

// Two senders fill one queue while the dequeue timer (re-armed by every
// ring completion and transmit-free report) and a third thread drain it: every frame reaches
// the air exactly once, every record and token comes back.
TEST_F(XmitTest, TwoSendersAndTheDequeueRaceOnOneQueue) {
    constexpr int kPerSender = 400;
    std::atomic<bool> stop{false};
    auto sender = [&](uint8_t id) {
        for (int i = 0; i < kPerSender; i++) {
            Bytes payload = Udp(1, 2);
            // The last three bytes identify a frame by sender and count. The count needs two
            // bytes, as 399 is 0x8F, 0x01, and the sequence number would not do because both
            // senders use the same ones.
            payload.push_back(id);
            payload.push_back((uint8_t)i);
            payload.push_back((uint8_t)(i >> 8));
            auto h = std::make_unique<HostFrame>(DataFrame(own, kDest, 0x0800, payload, (uint16_t)i), std::vector<size_t>{24});
            PTX_BUFFER t = nullptr;
            while ((t = Take()) == nullptr) ossim::SleepFor100ns(1000);
            ASSERT_EQ(N6XmitGetTxbufToXcu(A, 0, &h->nbl, &h->nb, t), STATUS_SUCCESS);
            {
                // The frame moves to the fixture before it is submitted, so that its MDLs outlive
                // this loop pass. Both senders add to the same vector, hence the lock.
                std::lock_guard<std::mutex> g(mu);
                frames.push_back(std::move(h));
            }
            ASSERT_EQ(XmitSendPacket(A, 0, t), STATUS_SUCCESS);
            if (i % 4 == 0) ossim::SleepFor100ns(100);
        }
    };
    ossim::Thread drain("drain", [&] {
        while (!stop) {
            DequeueDataAllQueues(A, P);
            ossim::SleepFor100ns(500);
        }
    });
    ossim::Thread s1("sender1", [&] { sender(1); });
    ossim::Thread s2("sender2", [&] { sender(2); });
    s1.Join();
    s2.Join();
    // The drain thread keeps running until all 800 frames are out or the time is up. It is stopped
    // and joined before the result is asserted, because a failed assertion returns at once and the
    // thread uses this function's variables.
    bool done = WaitUntil([&] { return AirCount() == 2 * kPerSender; }, 20000);
    stop = true;
    drain.Join();
    ASSERT_TRUE(done) << AirCount();
    std::map<std::pair<int, int>, int> seen;
    for (auto& f : Air()) {
        size_t n = f.size();
        // Counts how often each frame was seen: 800 different keys mean that none was lost, and a
        // value of 1 for each means that none was sent twice.
        seen[{f[n - 3], f[n - 2] | (f[n - 1] << 8)}]++;
    }
    EXPECT_EQ(seen.size(), 2u * kPerSender);
    for (auto& [k, v] : seen) EXPECT_EQ(v, 1) << k.first << "/" << k.second;
    ASSERT_TRUE(WaitUntil([&] { return InUse(0) == 0 && InUse(1) == 0; }));
    EXPECT_EQ(ReadNoFence(&A->TxRx->TxPendingTotal), 0);
    EXPECT_EQ(FreeRecords(), TX_BUFFER_COUNT);
    EXPECT_EQ(CheckAllQStop(A), 0u);
}

// Some cases fulfil two conditions at once, which fixes the order of the checks: low power wins
// over removed, and removed wins over a run state of 1, which alone gives the paused status. The
// last three cases show that one of the two port flags or soft AP mode is enough to transmit.
TEST_F(XmitTest, TransmitConditionRefusesInOrder) {
    struct Case {
        const char* name;
        ULONG flags, runState, portFlags, subMode;
        NDIS_STATUS expect;
    } cases[] = {
        {"low power", ADAPTER_FLAG_LOW_POWER | ADAPTER_FLAG_REMOVED, 2, 1, 0, (NDIS_STATUS)0xC023002F},
        {"removed", ADAPTER_FLAG_REMOVED, 1, 1, 0, (NDIS_STATUS)0xC0010018},
        {"paused", 0, 1, 1, 0, (NDIS_STATUS)0xC023002A},
        {"halting", ADAPTER_FLAG_HALTING, 2, 1, 0, (NDIS_STATUS)0xC0010002},
        {"radio off", ADAPTER_FLAG_RADIO_OFF, 2, 1, 0, STATUS_UNSUCCESSFUL},
        {"not connected", 0, 2, 0, 0, STATUS_UNSUCCESSFUL},
        {"connected", 0, 2, 1, 0, STATUS_SUCCESS},
        {"ad hoc", 0, 2, 2, 0, STATUS_SUCCESS},
        {"soft AP", 0, 2, 0, 2, STATUS_SUCCESS},
    };
    // The chip's and the timers' threads read these flags while the test
    // changes them: each is written whole.
    auto* runState = (volatile LONG*)&A->RunState;
    auto* portFlags = (volatile LONG*)&P->PortFlags;
    // The flags are saved because the fixture's teardown runs on the same adapter and needs its
    // real state back.
    const LONG savedFlags = ReadNoFence(portFlags), savedRun = ReadNoFence(runState);
    const LONG savedAdapter = ReadNoFence(&A->AdapterFlags);
    for (auto& c : cases) {
        (void)InterlockedExchange(&A->AdapterFlags, (LONG)c.flags);
        WriteNoFence(runState, (LONG)c.runState);
        (void)InterlockedExchange(portFlags, (LONG)c.portFlags);
        // Every case sets all four inputs, so no case depends on the one before it.
        P->SubMode = c.subMode;
        EXPECT_EQ(XmitCheckTxCondition(A, P), c.expect) << c.name;
    }
    (void)InterlockedExchange(&A->AdapterFlags, savedAdapter);
    WriteNoFence(runState, savedRun);
    (void)InterlockedExchange(portFlags, savedFlags);
    P->SubMode = 0;
    // A missing port has a status of its own. It is checked after the adapter's state is restored,
    // so that none of the refusals above can hide it.
    EXPECT_EQ(XmitCheckTxCondition(A, nullptr), (NDIS_STATUS)0xC023002D);
}

}  // namespace
}  // namespace kqtest
