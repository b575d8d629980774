// Data-path resources of an adapter opened through the simulated host: the
// packet pools the bring-up builds and the teardown frees, the receive
// indication to the host and the nodes coming back, batching, A-MSDU
// subframes, pool exhaustion and forwarding copies.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ossim/control.h"
#include "ossim/nbl.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndis6/Ndis6Packet.h"
#include "platform/ndiscommon/NdisCommonDatapath.h"
#include "platform/wdi/WdiBringUp.h"
#include "wdi/wdi_fixture.h"

namespace {

// A data frame: 24-byte header, SNAP, then `payload` bytes; byte 35 (the low
// byte of the IPv4 total length) is `lengthLow`.
std::vector<uint8_t> DataFrame(size_t payload, uint8_t seed, bool eapol = false, uint8_t lengthLow = 0) {
    std::vector<uint8_t> f(24 + 8 + payload, 0);
    f[0] = 0x08;
    for (size_t i = 0; i < f.size(); i++) f[i] = (uint8_t)(seed + i);
    const uint8_t snap[6] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};
    std::memcpy(&f[24], snap, 6);
    f[30] = eapol ? 0x88 : 0x08;
    f[31] = eapol ? 0x8E : 0x00;
    if (f.size() > 35) f[35] = lengthLow;
    return f;
}

class DatapathTest : public kqtest::WdiHostTest {
protected:
    void SetUp() override {
        WdiHostTest::SetUp();
        A = Adapter();
        port = A->Ports[0];
        A->RunState = ADAPTER_RUN_STATE_RUNNING;
        // The host's data path receives on port 0 (as once a peer is added).
        host.Datapath().RestartReceive(0);
    }
    void TearDown() override {
        host.ReturnHeldReceives();
        EXPECT_EQ(A->RxPool->NodeFree.List.Count, RX_NODE_COUNT) << "receive nodes not all back";
        EXPECT_EQ(A->RxPool->PendingReceives, 0);
        WdiHostTest::TearDown();
        // Every descriptor, pool and buffer is gone with the adapter.
        EXPECT_EQ(ossim::PoolUsage(KQ_TAG_NBL_POOL).blocks, 0);
        EXPECT_EQ(ossim::PoolUsage(KQ_TAG_PACKET).blocks, 0);
        EXPECT_EQ(ossim::MdlsOutstanding(), 0);
        EXPECT_TRUE(ossim::NblPools().empty());
    }
    void Indicate(std::vector<uint8_t>& f, uint8_t up = 0, uint8_t now = 1) {
        NdisCommonReportEthFrameToLLC(A, port, f.data(), (USHORT)f.size(), up, 0, now);
    }
    PADAPTER_BLOCK A = nullptr;
    PPORT_BLOCK port = nullptr;
};

TEST_F(DatapathTest, BringUpBuildsEveryPool) {
    PRX_PACKET_POOL_BLOCK rx = A->RxPool;
    PTX_RX_PACKET_BLOCK tx = A->TxRx;
    EXPECT_EQ(A->BringUp.Progress.PacketPools, 1);
    auto lists = ossim::NblPool(rx->NetBufferListPool);
    EXPECT_TRUE(lists.lists && lists.withNetBuffer);
    EXPECT_EQ(lists.tag, KQ_TAG_NBL_POOL);
    EXPECT_EQ(lists.outstanding, (int64_t)(RX_NODE_COUNT + TX_FRAME_RECORD_COUNT));
    EXPECT_EQ(ossim::NblPool(rx->NetBufferPool).tag, KQ_TAG_NBL_POOL);
    EXPECT_EQ(rx->NodeFree.List.Count, RX_NODE_COUNT);
    EXPECT_EQ(tx->FrameFree.List.Count, TX_FRAME_RECORD_COUNT);
    EXPECT_EQ(tx->TxBufferFree.List.Count, TX_BUFFER_COUNT);
    EXPECT_EQ(A->Datapath.KeyFree.Count, KEY_MAPPING_NODE_COUNT);
    EXPECT_EQ(A->Datapath.KeyInUse.Count, 0u);
    for (ULONG i = 0; i < RX_NODE_COUNT; i++) {
        const RX_RECEIVE_NODE& n = rx->Node[i];
        ASSERT_EQ(n.Magic, RX_NODE_MAGIC);
        ASSERT_EQ(n.Index, i);
        ASSERT_EQ(NET_BUFFER_LIST_MINIPORT_RESERVED(n.NetBufferList)[1], &rx->Node[i]);
        ASSERT_EQ(n.NetBuffer->DataLength, RX_NODE_INITIAL_BUFFER);
        ASSERT_EQ(MmGetMdlVirtualAddress(n.Mdl), rx->InitialBuffer);
    }
    for (ULONG i = 0; i < TX_BUFFER_COUNT; i++) ASSERT_EQ(tx->TxBuffers[i].Index, i);
    for (ULONG g = 0; g < RX_REORDER_GROUPS; g++) {
        ASSERT_NE(rx->Reorder[g].Block, nullptr);
        ASSERT_EQ(rx->Reorder[g].Entry[RX_REORDER_ENTRIES - 1].Length, RX_REORDER_BUFFER_SIZE);
        ASSERT_EQ(rx->Reorder[g].Entry[RX_REORDER_ENTRIES - 1].Buffer[RX_REORDER_BUFFER_SIZE - 1], 0);
    }
}

TEST_F(DatapathTest, AFrameReachesTheHostInPlaceWithItsContextAndComesBack) {
    port->Channel = 36;
    port->Rx.PhyId = 4;
    port->Rx.LastRssi = -52;
    auto f = DataFrame(100, 0x40);
    Indicate(f, 5);
    auto got = host.Received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].port, 0u);
    EXPECT_EQ(got[0].bytes, f);
    EXPECT_EQ(got[0].ieee8021q, 5u);
    EXPECT_EQ(got[0].source, A->MiniportAdapterHandle);
    ASSERT_TRUE(got[0].hasContext);
    DOT11_EXTSTA_RECV_CONTEXT c;
    std::memcpy(&c, got[0].context.data(), sizeof(c));
    EXPECT_EQ(c.Header.Type, NDIS_OBJECT_TYPE_DEFAULT);
    EXPECT_EQ(c.Header.Revision, 1);
    EXPECT_EQ(c.Header.Size, 48);
    EXPECT_EQ(c.uReceiveFlags, 0u);
    EXPECT_EQ(c.uPhyId, 4u);
    EXPECT_EQ(c.uChCenterFrequency, 36u);
    EXPECT_EQ(c.usNumberOfMPDUsReceived, 1);
    EXPECT_EQ(c.lRSSI, -52);
    EXPECT_EQ(c.ucDataRate, 7);
    // Nothing was copied: the list describes the caller's buffer.
    EXPECT_EQ(MmGetMdlVirtualAddress(NET_BUFFER_LIST_FIRST_NB(got[0].list)->MdlChain), f.data());
    EXPECT_EQ(A->Datapath.ReceivedFrames, 1);
    // The host gave it back at once.
    EXPECT_EQ(A->RxPool->NodeFree.List.Count, RX_NODE_COUNT);
}

// The receive path takes nodes from the free list in the DPC while host
// threads give lists back: the node free list's lock under contention.
// Every node comes back and every frame the driver counted reached the host.
TEST_F(DatapathTest, HostThreadsReturnListsWhileTheReceivePathTakesNodes) {
    host.HoldReceives(true);
    constexpr int kFrames = 3000;
    std::atomic<bool> done{false};
    std::vector<ossim::Thread> returners;
    for (int t = 0; t < 2; t++) {
        returners.emplace_back("host" + std::to_string(t), [&] {
            // Spinning, not sleeping: the machine's clock stands still while
            // the receive path runs, so a sleeper would only wake at its end.
            while (!done.load()) {
                if (host.ReturnHeldReceives(3) == 0) std::this_thread::yield();
            }
        });
    }
    auto f = DataFrame(64, 0x10);
    ossim::Thread dpc("receive DPC", [&] {
        for (int i = 0; i < kFrames; i++) {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            Indicate(f);
            KeLowerIrql(old);
        }
    });
    dpc.Join();
    done = true;
    for (auto& t : returners) t.Join();
    host.ReturnHeldReceives();
    EXPECT_EQ(A->RxPool->NodeFree.List.Count, RX_NODE_COUNT);
    EXPECT_EQ(host.Received().size(), (size_t)A->Datapath.ReceivedFrames);
    EXPECT_GE(A->Datapath.ReceivedFrames, RX_NODE_COUNT) << "the nodes went round more than once";
}

TEST_F(DatapathTest, ReceiveContextFlagsOfRawFramesAndWifiDirectRssi) {
    port->Rx.OperationWord = RX_PORT_OPERATION_MONITOR;
    auto f = DataFrame(20, 1);
    NdisCommonReportEthFrameToLLC(A, port, f.data(), (USHORT)f.size(), 0, 1, 1);
    NdisCommonReportEthFrameToLLC(A, port, f.data(), (USHORT)f.size(), 0, 0, 1);
    port->Rx.OperationWord = 0;
    port->SubMode = PORT_SUBTYPE_P2P_GO;
    port->Rx.LastRssi = -70;
    port->Rx.P2pLinkRssi = 30;
    NdisCommonReportEthFrameToLLC(A, port, f.data(), (USHORT)f.size(), 0, 1, 1);
    auto got = host.Received();
    ASSERT_EQ(got.size(), 3u);
    DOT11_EXTSTA_RECV_CONTEXT c[3];
    for (int i = 0; i < 3; i++) std::memcpy(&c[i], got[i].context.data(), sizeof(c[i]));
    EXPECT_EQ(c[0].uReceiveFlags, DOT11_RECV_FLAG_RAW_PACKET | DOT11_RECV_FLAG_RAW_PACKET_FCS_FAILURE);
    EXPECT_EQ(c[1].uReceiveFlags, DOT11_RECV_FLAG_RAW_PACKET);
    EXPECT_EQ(c[2].uReceiveFlags, 0u);   // raw asked, but not monitoring
    EXPECT_EQ(c[2].lRSSI, 30);
    ULONGLONG ts = 0x1122334455667788ull;
    DOT11_EXTSTA_RECV_CONTEXT t{};
    Ndis6CommonFillReceiveContext(A, port, &t, &ts);
    EXPECT_EQ(t.uReceiveFlags, DOT11_RECV_FLAG_RAW_PACKET_TIMESTAMP);
    EXPECT_EQ(t.ullTimestamp, ts);
}

TEST_F(DatapathTest, FramesThatGoNowhere) {
    auto f = DataFrame(40, 2);
    A->RunState = 1;   // paused
    Indicate(f);
    EXPECT_EQ(A->RxPool->Drops.NotRunning, 1);
    A->RunState = ADAPTER_RUN_STATE_RUNNING;
    port->Rx.ReceiveState = RX_PORT_STATE_STOPPED;
    Indicate(f);
    NdisCommonReportAMSDUEthFrameToLLC(A, port, f.data(), (ULONG)f.size(), 0, 1);
    NdisCommonReportEthFrameToLLCAgg(A, port, f.data(), 2, 10, 0);
    EXPECT_EQ(A->RxPool->Drops.Stopped, 3);
    port->Rx.ReceiveState = 0;
    EXPECT_EQ(host.ReceiveIndications(), 0u);
    EXPECT_EQ(A->RxPool->NodeFree.List.Count, RX_NODE_COUNT);
    // A list that is not one of ours is refused, not taken as a node.
    NET_BUFFER_LIST foreign{};
    Ndis6CommonReturnRecvNetBufferLists(A, &foreign);
    EXPECT_EQ(A->RxPool->NodeFree.List.Count, RX_NODE_COUNT);
    EXPECT_TRUE(ossim::TraceContains("is not one of the receive lists"));
}

TEST_F(DatapathTest, TheFrameAfterEveryNodeIsHeldIsDroppedUntilTheHostReturnsOne) {
    host.HoldReceives(true);
    std::vector<std::vector<uint8_t>> frames;
    for (ULONG i = 0; i <= RX_NODE_COUNT; i++) frames.push_back(DataFrame(30, (uint8_t)i));
    for (auto& f : frames) Indicate(f);
    EXPECT_EQ(host.HeldReceives(), RX_NODE_COUNT);
    EXPECT_EQ(A->RxPool->Drops.NoNode, 1);
    EXPECT_EQ(A->RxPool->PendingReceives, (LONG)RX_NODE_COUNT);
    EXPECT_EQ(host.ReturnHeldReceives(1), 1u);
    EXPECT_EQ(A->RxPool->PendingReceives, (LONG)RX_NODE_COUNT - 1);
    Indicate(frames.back());
    EXPECT_EQ(host.Received().size(), RX_NODE_COUNT + 1);
    EXPECT_EQ(host.Received().back().bytes, frames.back());
    EXPECT_EQ(A->RxPool->Drops.NoNode, 1);
}

TEST_F(DatapathTest, BatchesFlushAtEightyFramesOrAtOnceForEapol) {
    A->RxPool->BatchAllowed = 1;
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < 84; i++) frames.push_back(DataFrame(30, (uint8_t)i, i == 83, 200));
    for (int i = 0; i < 79; i++) Indicate(frames[i], 0, 0);
    EXPECT_EQ(host.ReceiveIndications(), 0u);
    EXPECT_EQ(A->RxPool->Batch[0].Count, 79u);
    Indicate(frames[79], 0, 0);
    ASSERT_EQ(host.ReceiveIndications(), 1u);
    auto got = host.Received();
    ASSERT_EQ(got.size(), 80u);
    EXPECT_EQ(got[0].chainCount, 80u);
    for (int i = 0; i < 80; i++) EXPECT_EQ(got[i].bytes, frames[i]) << i;   // in order
    EXPECT_EQ(A->RxPool->BatchFrameCount, 0u);
    EXPECT_EQ(A->RxPool->BatchByteTotal, 0u);
    // Three batched, then an EAPOL frame takes all four up.
    for (int i = 80; i < 84; i++) Indicate(frames[i], 0, 0);
    ASSERT_EQ(host.ReceiveIndications(), 2u);
    got = host.Received();
    ASSERT_EQ(got.size(), 84u);
    EXPECT_EQ(got[80].chainCount, 4u);
    EXPECT_EQ(got[83].bytes, frames[83]);
}

// An A-MSDU MPDU: 24-byte header, then subframes {DA, SA, length (big
// endian), payload}, each padded to 4 bytes.
std::vector<uint8_t> Amsdu(const std::vector<std::vector<uint8_t>>& payloads, int badLengthAt = -1) {
    std::vector<uint8_t> m(24, 0);
    for (int i = 0; i < 24; i++) m[i] = (uint8_t)(0xC0 + i);
    for (size_t k = 0; k < payloads.size(); k++) {
        const auto& p = payloads[k];
        size_t at = m.size();
        m.resize(at + 14, 0);
        for (int i = 0; i < 12; i++) m[at + i] = (uint8_t)(0x10 * (k + 1) + i);
        uint16_t len = (int)k == badLengthAt ? 0x7FFF : (uint16_t)p.size();
        m[at + 12] = (uint8_t)(len >> 8);
        m[at + 13] = (uint8_t)len;
        m.insert(m.end(), p.begin(), p.end());
        while ((m.size() - 24) % 4 != 0) m.push_back(0xEE);
    }
    return m;
}

std::vector<uint8_t> SnapPayload(size_t n, uint8_t seed) {
    std::vector<uint8_t> p = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
    for (size_t i = 0; i < n; i++) p.push_back((uint8_t)(seed + i));
    return p;
}

TEST_F(DatapathTest, AmsduSubframesEachReachTheHostWithTheMpduHeader) {
    host.HoldReceives(true);
    // The second subframe's header would be rewritten over the first's tail.
    std::vector<std::vector<uint8_t>> payloads = {SnapPayload(37, 1), SnapPayload(50, 9), {0x01, 0x02, 0x03, 0x04}};
    auto m = Amsdu(payloads);
    std::vector<uint8_t> header(m.begin(), m.begin() + 24);
    NdisCommonReportAMSDUEthFrameToLLC(A, port, m.data(), (ULONG)m.size(), 6, 1);
    auto got = host.Received();
    ASSERT_EQ(got.size(), 2u) << "the subframe without SNAP is skipped";
    for (int i = 0; i < 2; i++) {
        const auto& p = payloads[i];
        std::vector<uint8_t> want = header;
        want.insert(want.end(), p.begin(), p.end());
        // Read again now: a later subframe's rewrite must not touch what
        // the host already holds.
        auto now = ossim::NetBufferBytes(NET_BUFFER_LIST_FIRST_NB(got[i].list));
        EXPECT_EQ(got[i].bytes, want) << i;
        EXPECT_EQ(now, want) << i;
        EXPECT_EQ(got[i].ieee8021q, 6u << 16) << i;   // the WMM information field
    }
}

TEST_F(DatapathTest, AmsduWalkEndsAtASubframeLongerThanTheMpdu) {
    auto m = Amsdu({SnapPayload(20, 1), SnapPayload(20, 2)}, 1);
    NdisCommonReportAMSDUEthFrameToLLC(A, port, m.data(), (ULONG)m.size(), 0, 1);
    EXPECT_EQ(host.Received().size(), 1u);
    auto shortMpdu = Amsdu({});
    NdisCommonReportAMSDUEthFrameToLLC(A, port, shortMpdu.data(), (ULONG)shortMpdu.size(), 0, 1);
    EXPECT_EQ(host.Received().size(), 1u);
}

TEST_F(DatapathTest, ForwardCopiesUpToAFrameRecordAndRefusesLonger) {
    PTX_RX_PACKET_BLOCK tx = A->TxRx;
    std::vector<uint8_t> f(TX_FRAME_BUFFER_SIZE);
    for (size_t i = 0; i < f.size(); i++) f[i] = (uint8_t)(i * 7);
    PTX_BUFFER t = NdisCommonAllocateNetBufferList(A, 0, f.data(), (ULONG)f.size());
    ASSERT_NE(t, nullptr);
    ASSERT_NE(t->FrameRecord, nullptr);
    EXPECT_EQ(ossim::NetBufferBytes(NET_BUFFER_LIST_FIRST_NB(t->NetBufferList)), f);
    EXPECT_NE(MmGetMdlVirtualAddress(t->FrameRecord->Mdl), f.data());   // a copy
    EXPECT_EQ(tx->FrameFree.List.Count, TX_FRAME_RECORD_COUNT - 1);
    EXPECT_EQ(tx->TxBufferFree.List.Count, TX_BUFFER_COUNT - 1);
    Ndis6CommonReleaseForward(A, t);
    EXPECT_EQ(tx->FrameFree.List.Count, TX_FRAME_RECORD_COUNT);
    EXPECT_EQ(tx->TxBufferFree.List.Count, TX_BUFFER_COUNT);
    f.push_back(0);
    EXPECT_EQ(NdisCommonAllocateNetBufferList(A, 0, f.data(), (ULONG)f.size()), nullptr);
    EXPECT_EQ(A->Datapath.ForwardsRefused, 1);
    // With no TX_BUFFER left the frame record goes back too.
    PACKET_LIST saved = tx->TxBufferFree.List;
    std::memset(&tx->TxBufferFree.List, 0, sizeof(saved));
    f.pop_back();
    EXPECT_EQ(NdisCommonAllocateNetBufferList(A, 0, f.data(), (ULONG)f.size()), nullptr);
    EXPECT_EQ(tx->FrameFree.List.Count, TX_FRAME_RECORD_COUNT);
    tx->TxBufferFree.List = saved;
}

// A pool allocation that fails at bring-up: the open fails at the datapath
// step with nothing left behind (the fixture's unload finds no block).
class DatapathBringUpTest : public kqtest::MachineTest {};

TEST_F(DatapathBringUpTest, PacketPoolFailuresFailTheOpenAndLeakNothing) {
    struct Row {
        const char* name;
        int nth;
        uint32_t tag;
        bool every;   // the driver's allocator tries again: fail every later one
    };
    const Row rows[] = {
        {"NET_BUFFER_LIST pool", 1, KQ_TAG_NBL_POOL, false},
        {"NET_BUFFER pool", 2, KQ_TAG_NBL_POOL, false},
        {"a receive node's list", 5, KQ_TAG_NBL_POOL, false},
        {"the node buffer", 1, KQ_TAG_PACKET, true},
        {"frame records onwards", 2, KQ_TAG_PACKET, true},
        // One stage fails and the stages after it still run.
        {"the TX_BUFFER records", TX_FRAME_RECORD_COUNT + 2, KQ_TAG_PACKET, false},
        {"a reorder group", TX_FRAME_RECORD_COUNT + 3 + 7, KQ_TAG_PACKET, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ossim::SetNdisVersion(0x0006001E);
        auto chip = std::make_unique<sim::Kq5210>();
        sim::SimHost host;
        host.AttachDevice(chip->Slot());
        ASSERT_EQ(host.Load(), STATUS_SUCCESS);
        ASSERT_EQ(host.Allocate(), NDIS_STATUS_SUCCESS);
        int fault = ossim::FailAllocation(r.nth, r.tag, r.every);
        EXPECT_EQ(host.Open(), (NDIS_STATUS)STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_GE(ossim::FiredCount(fault), 1);
        ossim::ClearFaults();
        PADAPTER_BLOCK a = (PADAPTER_BLOCK)host.AdapterContext();
        EXPECT_EQ(a->BringUp.FailedStep, BRINGUP_STEP_DATAPATH);
        EXPECT_EQ(a->BringUp.Progress.PacketPools, 0);
        EXPECT_EQ(ossim::PoolUsage(KQ_TAG_NBL_POOL).blocks, 0);
        EXPECT_EQ(ossim::PoolUsage(KQ_TAG_PACKET).blocks, 0);
        EXPECT_EQ(ossim::MdlsOutstanding(), 0);
        host.Close();
        host.Free();
        EXPECT_EQ(host.Unload(), 0);
    }
}

}  // namespace
