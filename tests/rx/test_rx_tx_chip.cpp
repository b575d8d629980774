// The receive and management-transmit paths of an open adapter on the
// simulated chip: frames the chip writes into RX ring 0 reach the MLME and
// the BSS table; management frames the driver sends leave on TX ring 2 and
// reach the chip (and its air hook) intact.
#include <gtest/gtest.h>

#include "Common/mlme/MlmeSyncScan.h"

#include <mutex>
#include <optional>
#include <vector>

#include "Common/RecvEntry.h"
#include "Common/mlme/MlmeBuffer.h"
#include "Common/mlme/MlmeSyncBeacon.h"
#include "platform/ndiscommon/NdisCommonHif.h"
#include "platform/ndiscommon/NdisCommonHifPci.h"
#include "platform/ndiscommon/NdisCommonHifPciMlmeTx.h"
#include "rx/rx_helpers.h"
#include "scan/beacon_builder.h"
#include "support/wait_until.h"
#include "wdi/wdi_fixture.h"

namespace kqtest {
namespace {


class RxTxChipTest : public WdiHostTest {
protected:
    void SetUp() override {
        WdiHostTest::SetUp();
        PADAPTER_BLOCK a = Adapter();
        a->Defaults.AntennaConfig = (a->Defaults.AntennaConfig & ~0x0Fu) | 2;   // two receive chains
        a->RegDomain.ChannelList.Count = 0;
        for (UCHAR c : {1, 6, 11, 36}) a->RegDomain.ChannelList.Entries[a->RegDomain.ChannelList.Count++].Channel = c;
        chip->SetAirTransmit([this](const std::vector<uint8_t>& f, uint8_t channel) {
            std::lock_guard<std::mutex> g(mu_);
            air_.push_back(f);
            airChannel_.push_back(channel);
        });
        (void)chip->TakeTx();
    }
    void TearDown() override {
        chip->SetAirTransmit(nullptr);
        WdiHostTest::TearDown();
    }
    // A copy of the table's entry, read under the machine gate: the MLME
    // thread writes the table under it.
    std::optional<BSS_ENTRY> Find(uint8_t bssidLast) {
        PADAPTER_BLOCK a = Adapter();
        const bool gated = MlmeActionEnter(a);
        std::optional<BSS_ENTRY> found;
        BSS_TABLE* t = &a->Mlme.ScanTab;
        for (ULONG i = 0; i < t->BssNr && !found; i++) {
            if (t->BssEntry[i].Bssid[5] == bssidLast) found = t->BssEntry[i];
        }
        if (gated) MlmeActionLeave(a);
        return found;
    }
    // A frame as a management sender hands it over: in an MLME buffer.
    NTSTATUS Send(const std::vector<uint8_t>& frame, UCHAR packetId = 0) {
        PUCHAR buffer = nullptr;
        EXPECT_EQ(MlmeAllocateMemoryEx(Adapter(), 1, &buffer), STATUS_SUCCESS);
        memcpy(buffer, frame.data(), frame.size());
        return NdisCommonHifMiniportMMRequest(Adapter(), buffer, (ULONG)frame.size(), packetId);
    }
    std::vector<sim::Kq5210::TxRecord> Ring2() {
        std::vector<sim::Kq5210::TxRecord> out;
        for (auto& r : chip->TakeTx()) {
            if (r.ring == 2) out.push_back(std::move(r));
        }
        return out;
    }
    Mac Own() { return Mac(Adapter()->Ports[0]->OwnMacAddress, Adapter()->Ports[0]->OwnMacAddress + 6); }
    static uint32_t Dw(const std::vector<uint8_t>& b, size_t at) {
        return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | ((uint32_t)b[at + 3] << 24);
    }
    static uint16_t W(const std::vector<uint8_t>& b, size_t at) { return (uint16_t)(b[at] | (b[at + 1] << 8)); }

    std::mutex mu_;
    std::vector<std::vector<uint8_t>> air_;
    std::vector<uint8_t> airChannel_;
};

TEST_F(RxTxChipTest, BeaconOnTheFrameRingReachesTheBssTable) {
    PADAPTER_BLOCK a = Adapter();
    // Heard while scanning (an idle port keeps only its own network's frames).
    a->Ports[0]->Mlme.SyncMachine.CurrState = SYNC_SCAN;
    sim::RxMeta m;
    m.channel = 6;
    m.rssi0 = -45;
    m.rssi1 = -52;
    chip->InjectRx(0, sim::Kq5210::BuildRxFrame(BeaconBuilder(8, 1, 0x31).Basic("ring", 6).f, m));
    // No DS element: the channel the chip heard it on is the entry's.
    sim::RxMeta m11;
    m11.channel = 11;
    m11.rssi0 = -70;
    m11.rssi1 = -66;
    chip->InjectRx(0, sim::Kq5210::BuildRxFrame(BeaconBuilder(5, 1, 0x32).Ssid("probe").Rates().f, m11));
    ASSERT_TRUE(WaitUntil([&] {
        return Find(0x31) && Find(0x32);
    }));
    auto e = Find(0x31);
    EXPECT_EQ(e->Channel, 6);
    EXPECT_EQ(e->Rssi, -45);
    EXPECT_EQ(e->SsidLen, 4);
    EXPECT_EQ(memcmp(e->Ssid, "ring", 4), 0);
    auto p = Find(0x32);
    EXPECT_EQ(p->Channel, 11);
    EXPECT_EQ(p->Rssi, -66);
    EXPECT_EQ(ReadNoFence(&a->Recv.Counters.MgmtQueued), 2);
    a->Ports[0]->Mlme.SyncMachine.CurrState = SYNC_IDLE;
}

TEST_F(RxTxChipTest, MalformedBuffersOnTheRingAreDroppedWithoutLeaks) {
    PADAPTER_BLOCK a = Adapter();
    auto beacon = BeaconBuilder(8, 1, 0x41).Basic("bad", 1).f;
    auto good = sim::Kq5210::BuildRxFrame(beacon, sim::RxMeta());
    auto zero = good;
    zero[0] = zero[1] = 0;
    auto pastGroups = good;
    pastGroups[0] = 40;
    pastGroups[1] = 0;
    pastGroups[3] |= 0x1E;   // every group announced
    auto tooLong = good;
    tooLong[1] = 0x20;       // 8 KiB and more: past what the chip wrote
    chip->InjectRx(0, zero);
    chip->InjectRx(0, pastGroups);
    chip->InjectRx(0, tooLong);
    chip->InjectRx(0, sim::Kq5210::BuildRxFrame(std::vector<uint8_t>(6, 0), sim::RxMeta()));
    ASSERT_TRUE(WaitUntil([&] { return ReadNoFence(&a->Recv.Counters.Entered) >= 4; }));
    ASSERT_TRUE(chip->WaitIdle());
    KeFlushQueuedDpcs();
    EXPECT_EQ(ReadNoFence(&a->Recv.Counters.BadByteCount), 2);
    EXPECT_EQ(ReadNoFence(&a->Recv.Counters.BadOffset), 1);
    EXPECT_EQ(ReadNoFence(&a->Recv.Counters.ShortFrame), 1);
    EXPECT_EQ(ReadNoFence(&a->Recv.Counters.Dispatched), 0);
}

TEST_F(RxTxChipTest, ProbeRequestLeavesOnRingTwoIntact) {
    PADAPTER_BLOCK a = Adapter();
    chip->SetAirChannel(6);
    PPORT_BLOCK port = a->Ports[0];
    PUCHAR buffer = nullptr;
    ASSERT_EQ(MlmeAllocateMemoryEx(a, 1, &buffer), STATUS_SUCCESS);
    memcpy(port->Sync.DesiredSsid, "home", 4);
    port->Sync.DesiredSsidLen = 4;
    ULONG len = 0;
    MgntPktConstructProbeReqFrame(port, 6, buffer, &len);
    ASSERT_GT(len, 24u);
    std::vector<uint8_t> built(buffer, buffer + len);
    ASSERT_EQ(NdisCommonHifMiniportMMRequest(a, buffer, len, 0), STATUS_SUCCESS);
    ASSERT_TRUE(chip->WaitIdle());
    auto tx = Ring2();
    ASSERT_EQ(tx.size(), 1u);
    const auto& rec = tx[0];
    ASSERT_EQ(rec.frame.size(), len);
    // Only the sequence number changed; a probe request has no acknowledgement.
    std::vector<uint8_t> expect = built;
    expect[22] = rec.frame[22];
    expect[23] = rec.frame[23];
    expect[2] = rec.frame[2];
    expect[3] = rec.frame[3];
    EXPECT_EQ(rec.frame, expect);
    EXPECT_EQ(Dw(rec.bytes, 0) & 0xFFFF, len + 32);
    EXPECT_EQ((Dw(rec.bytes, 0) >> 26) & 0x1F, 1u);       // management queue
    EXPECT_EQ((Dw(rec.bytes, 4) >> 8) & 0x1F, 24u);       // header length in bytes
    EXPECT_EQ(Dw(rec.bytes, 8) & 0x3F, 4u);               // subtype 4, type 0
    EXPECT_NE(Dw(rec.bytes, 8) & (1u << 31), 0u);         // fixed management rate
    EXPECT_EQ(Dw(rec.bytes, 12) & 1, 1u);                 // no acknowledgement
    EXPECT_NE(Dw(rec.bytes, 8) & (1u << 10), 0u);         // group-addressed
    {
        std::lock_guard<std::mutex> g(mu_);
        ASSERT_EQ(air_.size(), 1u);
        EXPECT_EQ(air_[0], rec.frame);
        EXPECT_EQ(airChannel_[0], 6);
    }
    // Ring 2 gave its buffer back.
    EXPECT_TRUE(WaitUntil([&] {
        NdisAcquireSpinLock(&a->HifPci->Pools[MGMT_TX_POOL].Lock);
        ULONG n = a->HifPci->Pools[MGMT_TX_POOL].InUseCount;
        NdisReleaseSpinLock(&a->HifPci->Pools[MGMT_TX_POOL].Lock);
        return n == 0;
    }));
}

TEST_F(RxTxChipTest, SequenceDurationAndPowerManagementBits) {
    PADAPTER_BLOCK a = Adapter();
    Mac ap = MacOf(0xB0, 0x06);
    a->Mlme.CurrentChannel = 6;
    // Two in a row: consecutive sequence numbers; unicast on 2.4 GHz: the
    // 1 Mb/s acknowledgement time (304 us); broadcast: Duration 0, no ack.
    ASSERT_EQ(Send(Frame80211(0, 11, ap, Own(), ap, {0, 0, 1, 0, 0, 0})), STATUS_SUCCESS);
    ASSERT_EQ(Send(Frame80211(0, 12, kBroadcast, Own(), ap, {3, 0})), STATUS_SUCCESS);
    a->Registry.PsMode = 1;
    ASSERT_EQ(Send(Frame80211(0, 13, ap, Own(), ap, {4, 0, 1})), STATUS_SUCCESS);
    a->Registry.PsMode = 0;
    ASSERT_EQ(Send(Frame80211(1, 10, ap, Own(), ap)), STATUS_SUCCESS);   // PS-Poll
    a->Mlme.CurrentChannel = 36;
    ASSERT_EQ(Send(Frame80211(0, 11, ap, Own(), ap, {0, 0, 1, 0, 0, 0})), STATUS_SUCCESS);
    ASSERT_TRUE(chip->WaitIdle());
    auto tx = Ring2();
    ASSERT_EQ(tx.size(), 5u);
    uint16_t s0 = W(tx[0].frame, 22) >> 4, s1 = W(tx[1].frame, 22) >> 4;
    EXPECT_EQ(s1, (s0 + 1) & 0xFFF);
    EXPECT_EQ(W(tx[0].frame, 2), 304);
    EXPECT_EQ(Dw(tx[0].bytes, 12) & 1, 0u);   // acknowledged
    EXPECT_EQ(W(tx[1].frame, 2), 0);
    EXPECT_EQ(Dw(tx[1].bytes, 12) & 1, 1u);
    EXPECT_NE(W(tx[2].frame, 0) & 0x1000, 0);   // power-save mode 1: PM bit on an action frame
    EXPECT_EQ(W(tx[0].frame, 0) & 0x1000, 0);
    EXPECT_NE(W(tx[3].frame, 0) & 0x1000, 0);   // PS-Poll
    EXPECT_EQ(W(tx[3].frame, 22), 0);           // control frames keep their fields
    EXPECT_EQ(W(tx[4].frame, 2), 50);           // 5 GHz: the 6 Mb/s acknowledgement
    EXPECT_EQ((Dw(tx[4].bytes, 24) >> 16) & 0x1FF, 0x4Bu);   // OFDM 6 Mb/s
    EXPECT_EQ(ReadNoFence(&a->MgmtTx.GroupFramesSent), 1);
}

TEST_F(RxTxChipTest, PoolAndRingLimitsRefuseWithoutLeaks) {
    PADAPTER_BLOCK a = Adapter();
    Mac ap = MacOf(0xB0, 0x06);
    auto frame = Frame80211(0, 4, kBroadcast, Own(), kBroadcast, {0, 0});
    // Stopped DMA: every frame stays on TX ring 2 and keeps its pool-2 buffer.
    uint32_t glo = chip->Peek(sim::kqreg::kWpdmaGloCfg);
    chip->Poke(sim::kqreg::kWpdmaGloCfg, glo & ~1u);
    for (int i = 0; i < 32; i++) ASSERT_EQ(Send(frame), STATUS_SUCCESS) << i;
    ULONG freeBefore = NdisCommonHifPciGetFreeDescriptorCount(a->HifPci, MGMT_TX_RING);
    EXPECT_EQ(Send(frame), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(NdisCommonHifPciGetFreeDescriptorCount(a->HifPci, MGMT_TX_RING), freeBefore);
    // Bad requests: no frame, a frame too short for its header.
    EXPECT_EQ(NdisCommonHifMiniportMMRequest(a, nullptr, 24, 0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Send(std::vector<uint8_t>(frame.begin(), frame.begin() + 20)), STATUS_UNSUCCESSFUL);
    chip->Poke(sim::kqreg::kWpdmaGloCfg, glo);
    (void)NdisCommonHifWriteRegister(a, a->HifPci->TxRing[MGMT_TX_RING].RegCpu,
                                     a->HifPci->TxRing[MGMT_TX_RING].CpuIndex);   // the doorbell again
    ASSERT_TRUE(chip->WaitIdle());
    EXPECT_EQ(Ring2().size(), 32u);
    EXPECT_TRUE(WaitUntil([&] {
        NdisAcquireSpinLock(&a->HifPci->Pools[MGMT_TX_POOL].Lock);
        ULONG n = a->HifPci->Pools[MGMT_TX_POOL].InUseCount;
        NdisReleaseSpinLock(&a->HifPci->Pools[MGMT_TX_POOL].Lock);
        return n == 0;
    }));
    KQ_UNUSED(ap);
}

// The request block of a management send comes from the MLME buffer pool:
// with the pool empty and its growth failing the send is refused, and the
// frame's own buffer still goes back, with nothing on TX ring 2.
TEST_F(RxTxChipTest, ManagementSendWithoutARequestBlockIsRefusedAndLeaksNothing) {
    PADAPTER_BLOCK a = Adapter();
    auto frame = Frame80211(0, 4, kBroadcast, Own(), kBroadcast, {0, 0});
    PUCHAR buffer = nullptr;
    ASSERT_EQ(MlmeAllocateMemoryEx(a, 1, &buffer), STATUS_SUCCESS);
    memcpy(buffer, frame.data(), frame.size());
    // Every free block taken: the request must grow the pool.
    std::vector<PUCHAR> held;
    for (;;) {
        NdisAcquireSpinLock(&a->Mlme.BufferPool.Lock);
        const ULONG left = a->Mlme.BufferPool.FreeBlocks;
        NdisReleaseSpinLock(&a->Mlme.BufferPool.Lock);
        if (left == 0) break;
        PUCHAR b = nullptr;
        ASSERT_EQ(MlmeAllocateMemoryEx(a, 2, &b), STATUS_SUCCESS);
        held.push_back(b);
    }
    const LONG refusedBefore = ReadNoFence(&a->MgmtTx.FramesRefused);
    const LONG sentBefore = ReadNoFence(&a->MgmtTx.FramesSent);
    const int grow = ossim::FailAllocation(1, KQ_TAG_MLME_BUFFER, /*every=*/true);
    EXPECT_NE(NdisCommonHifMiniportMMRequest(a, buffer, (ULONG)frame.size(), 0), STATUS_SUCCESS);
    EXPECT_GE(ossim::FiredCount(grow), 1);
    ossim::ClearFaults();
    EXPECT_EQ(ReadNoFence(&a->MgmtTx.FramesRefused), refusedBefore + 1);
    EXPECT_EQ(ReadNoFence(&a->MgmtTx.FramesSent), sentBefore);
    NdisAcquireSpinLock(&a->Mlme.BufferPool.Lock);
    EXPECT_EQ(a->Mlme.BufferPool.UsedBlocks, (ULONG)held.size()) << "the frame's buffer was not given back";
    NdisReleaseSpinLock(&a->Mlme.BufferPool.Lock);
    for (PUCHAR b : held) MlmeFreeMemory(a, b);
    ASSERT_TRUE(chip->WaitIdle());
    EXPECT_TRUE(Ring2().empty());
    EXPECT_TRUE(HeldDriverPools(a).empty());
}

}  // namespace
}  // namespace kqtest
