// The WDI data path between the simulated host and an opened adapter: the
// handler table the host receives, transmit pulled through the send handler
// (over a linked port, the frames going out on the chip's rings and their
// lists completing once the chip's transmit-free report is back),
// completions to the host, receive pushed to the host and
// pulled back, pause and resume, flush, peers and injected frames, and the
// host sending while frames are received.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "Common/ap/MacTable.h"
#include "Common/mlme/MlmeCntl.h"
#include "Common/mlme/MlmeConnect.h"
#include "Common/mlme/MlmeLink.h"
#include "platform/ndiscommon/NdisCommonControl.h"
#include "ossim/control.h"
#include "ossim/nbl.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndis6/Ndis6Packet.h"
#include "platform/ndiscommon/NdisCommonDatapath.h"
#include "platform/ndiscommon/NdisCommonHifPci.h"
#include "platform/wdi/WdiDatapath.h"
#include "support/standin_trace.h"
#include "support/wait_until.h"
#include "wdi/wdi_fixture.h"

namespace {

using kqtest::WaitUntil;

// Byte i is seed + i modulo 256, so seed 250 and length 8 give 250 to 255, then 0 and 1. Frames
// built from different seeds therefore compare unequal, which the tests rely on to tell which
// frame came back.
std::vector<uint8_t> Frame(size_t length, uint8_t seed) {
    std::vector<uint8_t> f(length);
    for (size_t i = 0; i < length; i++) f[i] = (uint8_t)(seed + i);
    return f;
}

// TxFrame writes these bytes as address 1 and Link stores them in the access point's table entry.
// The two must stay equal, so change them only together.
const uint8_t kApMac[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01};

// A data frame the host sends to the access point (ToDS: address 1 the
// BSSID, 2 `own`, 3 a destination), `length` bytes in all.
std::vector<uint8_t> TxFrame(size_t length, uint8_t seed, const UCHAR* own) {
    std::vector<uint8_t> f = Frame(length, seed);
    // A frame shorter than the 24-byte header keeps its counting pattern, because the writes below
    // reach byte 23 and would run past the end.
    if (length < 24) return f;
    // The first two bytes are the frame control field: 0x08 is a data frame and bit 0 of the
    // second byte is ToDS.
    f[0] = 0x08;
    f[1] = 0x01;
    f[2] = f[3] = 0;
    std::memcpy(&f[4], kApMac, 6);
    std::memcpy(&f[10], own, 6);
    // The last address byte is the seed, so frames with different seeds also go to different
    // destinations.
    const uint8_t dest[6] = {0x02, 0x10, 0x20, 0x30, 0x40, seed};
    std::memcpy(&f[16], dest, 6);
    f[22] = f[23] = 0;
    return f;
}

// A received data frame: 24-byte header, SNAP, IPv4 ethertype, payload.
std::vector<uint8_t> RxFrame(uint8_t seed) {
    // 72 bytes in all. Only the eight SNAP bytes at offset 24 are given real values below; the 24
    // header bytes and the payload keep the counting pattern, so the header carries no meaningful
    // addresses.
    std::vector<uint8_t> f(24 + 8 + 40, 0);
    for (size_t i = 0; i < f.size(); i++) f[i] = (uint8_t)(seed + i);
    const uint8_t snap[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
    std::memcpy(&f[24], snap, 8);
    return f;
}

// Fixture for the data path tests. SetUp leaves port 0 receiving and the trace empty; TearDown
// doubles as a leak check after every test, so a test must put back each record, node or state it
// took by hand or the check fails.
class WdiDatapathTest : public kqtest::WdiHostTest {
protected:
    void SetUp() override {
        WdiHostTest::SetUp();
        A = Adapter();
        port = A->Ports[0];
        dp = &host.Datapath();
        dp->RestartReceive(0);
        // Cleared last, so that trace counts in a test do not include lines written while the
        // adapter was being set up.
        ossim::ClearTrace();
    }
    // The order matters: frames still with the chip come back first, then lists the host holds or
    // has not pulled, and only then are the free lists compared with their full sizes.
    void TearDown() override {
        // With a link, completions arrive later from the chip, so the count has to be waited for.
        // Without one, the plain check further down is enough.
        if (linked) {
            // Every frame sent is back from the chip.
            EXPECT_TRUE(WaitUntil([&] { return ReadNoFence(&A->TalTxRx.TxInFlight) == 0; }));
        }
        // Whatever the host still has pulled or queued goes back.
        dp->ReturnHeldReceives();
        // Each pull hands over chains still waiting on port 0. Their nodes return to the pool,
        // which the node count below needs; the loop ends when a pull yields nothing.
        while (dp->Pull(WDI_PEER_ANY, 0) != 0) {
        }
        // The dequeue timer may still be handing a buffer back: wait for it.
        auto freeTx = [&] {
            // The driver may be changing the list on another thread, so its count is read under
            // the list's own lock.
            NdisAcquireSpinLock(&A->TxRx->TxBufferFree.Lock);
            ULONG n = A->TxRx->TxBufferFree.List.Count;
            NdisReleaseSpinLock(&A->TxRx->TxBufferFree.Lock);
            return n;
        };
        EXPECT_TRUE(WaitUntil([&] { return freeTx() == TX_BUFFER_COUNT; })) << "TX_BUFFERs not all back";
        // Read once without waiting, unlike the transmit records: the held and queued receives
        // were already given back above.
        NdisAcquireSpinLock(&A->RxPool->NodeFree.Lock);
        ULONG freeNodes = A->RxPool->NodeFree.List.Count;
        NdisReleaseSpinLock(&A->RxPool->NodeFree.Lock);
        EXPECT_EQ(freeNodes, RX_NODE_COUNT) << "receive nodes not all back";
        EXPECT_EQ(ReadNoFence(&A->RxPool->PendingReceives), 0);
        EXPECT_EQ(dp->MetadataOutstanding(), 0u);
        EXPECT_EQ(ReadNoFence(&A->TalTxRx.TxInFlight), 0);
        WdiHostTest::TearDown();
        // The list pool exists as long as the adapter's data path does, so its memory can only be
        // expected to be gone after the base class has torn the adapter down.
        EXPECT_EQ(ossim::PoolUsage(KQ_TAG_WDI_NBL_POOL).blocks, 0);
    }
    // Hands one received frame to the receive indication (indicate now).
    void Receive(std::vector<uint8_t>& f, UCHAR now = 1) {
        // The frame is described in place, not copied, so the caller's vector must live until the
        // host has pulled it. With `now` 0 and batching allowed, the frame stays in the port's
        // batch instead of being indicated.
        NdisCommonReportEthFrameToLLC(A, port, f.data(), (USHORT)f.size(), 0, 0, now);
    }
    // Port 0 linked up to its access point on channel 6, as the connection
    // leaves it; the chip reports every transmission freed.
    void Link() {
        port->PortFlags |= PORT_FLAG_STA_CONNECTED | 0x80u;
        A->Mlme.CurrentChannel = 6;
        // An entry that is already in the table is reused, so a test may call Link again after a
        // disconnect without adding a second access point.
        PMAC_TABLE_ENTRY ap = MlmeSyncMacTabMatchedRoleType(port, MAC_ROLE_AP_OR_CLIENT);
        if (ap == nullptr) {
            ap = MacTableInsertEntry(A, port, kApMac, 1);
            // A failed assertion leaves only this helper, not the calling test. It does so before
            // `linked` is set, so TearDown will not wait on a link that was never made.
            ASSERT_NE(ap, nullptr);
            ap->Role = MAC_ROLE_AP_OR_CLIENT;
        }
        // Written for a reused entry as well, since that one may hold another address than the
        // frames are sent to.
        std::memcpy(ap->Address, kApMac, 6);
        ap->AssocState = 2;
        linked = true;
    }
    // Address 2 is the port's own address, as it would be in a frame the host sends over this
    // link. Use lengths of at least 24, or no header is written.
    std::vector<uint8_t> Data(size_t length, uint8_t seed) { return TxFrame(length, seed, port->OwnMacAddress); }
    // Waits until each list has completed at least once. It checks neither the status nor that
    // there was only one completion, so callers test those afterwards; an empty vector is
    // satisfied at once.
    bool AllComplete(const std::vector<PNET_BUFFER_LIST>& lists) {
        return WaitUntil([&] {
            for (PNET_BUFFER_LIST l : lists) {
                if (dp->CompletionsOf(l) == 0) return false;
            }
            return true;
        });
    }
    size_t Sends() {
        // Records the transmit path queued (one per NET_BUFFER it took).
        size_t n = 0;
        // These are running totals that the tests do not reset. A test that sends more than once
        // compares with a value taken before, or expects the sum of all its sends.
        for (ULONG q = 0; q < 4; q++) n += (size_t)A->Xmit.QueueTxCount[q];
        return n;
    }
    // These pointers are borrowed from the base fixture and the adapter and are set in SetUp;
    // nothing here frees them.
    PADAPTER_BLOCK A = nullptr;
    PPORT_BLOCK port = nullptr;
    sim::HostDatapath* dp = nullptr;
    // Set by Link and read by TearDown. A test that takes the link down itself must clear it.
    bool linked = false;
};

// ---- the handler table ----------------------------------------------------------------------------------

TEST_F(WdiDatapathTest, HostReceivesTheHandlerTableInItsOrder) {
    ASSERT_TRUE(dp->Ready());
    EXPECT_EQ(dp->DataContext(), (NDIS_HANDLE)A);
    EXPECT_EQ(dp->InitValue(), 27u);
    std::vector<uint8_t> b = dp->HandlerBytes();
    // 204 bytes are a 4-byte header, 24 pointers of 8 bytes and 8 trailing bytes. The header's
    // size field, C4 00 in little-endian order, is 196: 4 + 24 * 8, without the trailing eight.
    ASSERT_EQ(b.size(), 204u);
    // Header: type 0xC1, revision 2, size 196; the last eight bytes zero.
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 4), (std::vector<uint8_t>{0xC1, 0x02, 0xC4, 0x00}));
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 196, b.end()), std::vector<uint8_t>(8, 0));
    // The position in the table is the contract with the host. Entry i lies at byte 4 + 8 * i, so
    // WdiTxDataSend, entry 3, must be found at byte 28; inserting or swapping a handler breaks
    // every entry behind it.
    const void* expected[24] = {
        (void*)&WdiTxAbort,           (void*)&WdiTxTargetDescInit,   (void*)&WdiTxTargetDescDeInit,
        (void*)&WdiTxDataSend,        (void*)&WdiTxTalSend,          (void*)&WdiTxTalSendComplete,
        (void*)&WdiTxTalQueueInOrder, (void*)&WdiTxPeerBacklog,      (void*)&WdiRxStop,
        (void*)&WdiRxFlush,           (void*)&WdiRxRestart,          (void*)&WdiRxGetMpdus,
        (void*)&WdiRxReturnFrames,    (void*)&WdiRxResume,           (void*)&WdiRxThrottle,
        (void*)&WdiRxPpduRssi,        (void*)&WdiRxTargetDescInit,   (void*)&WdiRxTargetDescDeInit,
        (void*)&WdiTalTxRxAddPort,    (void*)&WdiTalTxRxDeletePort,  (void*)&WdiTalTxRxSetPortOpMode,
        (void*)&WdiTalTxRxResetPort,  (void*)&WdiTalTxRxPeerConfig,  (void*)&WdiTalTxRxPeerDeleteConfirm};
    for (size_t i = 0; i < 24; i++) {
        void* p = nullptr;
        // Copied out rather than read through a pointer, because entries start at offset 4 and are
        // not aligned to eight bytes.
        std::memcpy(&p, &b[4 + 8 * i], sizeof(p));
        EXPECT_EQ(p, expected[i]) << "handler " << i;
    }
    // The host started the receive descriptors: running, 100 reported.
    EXPECT_EQ(dp->RxTargetValue(), 100u);
    EXPECT_EQ(dp->RxTargetStatus(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(A->RunState, ADAPTER_RUN_STATE_RUNNING);
    EXPECT_EQ(A->TalTxRx.TransferComplete, &WdiTxTransferCompleteIndication);
    auto pool = ossim::NblPool(WdiDatapathNblPool());
    EXPECT_EQ(pool.tag, KQ_TAG_WDI_NBL_POOL);
    EXPECT_TRUE(pool.withNetBuffer);

    // Stopping the receive descriptors drops the run state to 0 and starting them sets it to
    // running again. The last call passes no place for the reported value, which is optional, and
    // leaves the adapter running for TearDown.
    dp->Handlers().RxTargetDescDeInitHandler(A);
    EXPECT_EQ(A->RunState, 0u);
    USHORT v = 0;
    EXPECT_EQ(dp->Handlers().RxTargetDescInitHandler(A, nullptr, &v), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(A->RunState, ADAPTER_RUN_STATE_RUNNING);
    EXPECT_EQ(dp->Handlers().RxTargetDescInitHandler(A, nullptr, nullptr), NDIS_STATUS_SUCCESS);
}

TEST_F(WdiDatapathTest, InitialiseRefusesMissingArguments) {
    NDIS_HANDLE ctx = nullptr;
    NDIS_MINIPORT_WDI_DATA_HANDLERS h;
    ULONG value = 0;
    NDIS_WDI_DATA_API api{};
    // Each call leaves out one argument in turn: the host's function table, the adapter, and the
    // place for the handler table.
    EXPECT_EQ(WdiTalTxRxInitialize(A, nullptr, nullptr, &ctx, &h, &value), NDIS_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(WdiTalTxRxInitialize(nullptr, nullptr, &api, &ctx, &h, &value), NDIS_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(WdiTalTxRxInitialize(A, nullptr, &api, &ctx, nullptr, &value), NDIS_STATUS_INVALID_PARAMETER);
    // A refused call must not disturb the data path that is already set up.
    EXPECT_TRUE(dp->Ready());
}

// ---- transmit ---------------------------------------------------------------------------------------------

TEST_F(WdiDatapathTest, FramesSentThroughTheSendHandlerCompleteOnce) {
    Link();
    std::vector<PNET_BUFFER_LIST> lists;
    // Lengths run from 60 to 64, all long enough for a full header. One list of three NET_BUFFERs
    // follows, so six lists carry eight frames.
    for (int i = 0; i < 5; i++) lists.push_back(dp->Queue({Data(60 + i, (uint8_t)i)}));
    PNET_BUFFER_LIST three = dp->Queue({Data(100, 1), Data(200, 2), Data(300, 3)});
    dp->Send(0, WDI_PEER_ANY, 0);
    EXPECT_EQ(dp->Queued(), 0u);
    // The credit offered to the host is the number of free records. None is in use yet, so it is
    // the whole pool.
    EXPECT_EQ(dp->LastCredit(), TX_BUFFER_COUNT);
    EXPECT_EQ(Sends(), 8u) << "one record per NET_BUFFER reached the transmit path";
    lists.push_back(three);
    ASSERT_TRUE(AllComplete(lists)) << "completed after the chip's transmit-free report";
    // AllComplete returns at the first completion of each list. Waiting for the chip to go idle
    // gives a wrong second completion time to show up before the exact counts are checked.
    ASSERT_TRUE(chip->WaitIdle());
    for (PNET_BUFFER_LIST l : lists) EXPECT_EQ(dp->CompletionsOf(l), 1u);
    EXPECT_EQ(dp->Completions().size(), lists.size());
    for (auto& c : dp->Completions()) {
        EXPECT_EQ(c.upcallStatus, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(c.listStatus, NDIS_STATUS_SUCCESS);
    }
    // The eight frames went out on the data rings.
    size_t data = 0;
    // Rings 0 and 1 carry data. Whatever else the chip took, on higher rings or without frame
    // bytes, is left out of the count.
    for (auto& r : chip->TakeTx()) data += (r.ring < 2 && !r.frame.empty()) ? 1 : 0;
    EXPECT_EQ(data, 8u);
}

TEST_F(WdiDatapathTest, ListCompletesWhenItsLastRecordReturns) {
    // Three NET_BUFFERs in the transmit path, their records returned one by one.
    PNET_BUFFER_LIST l = dp->Make({Frame(10, 1), Frame(20, 2), Frame(30, 3)});
    // Slot 1 of the reserved area counts the NET_BUFFERs still outstanding. The list does not pass
    // through the send handler here, so the test sets the 3 itself; a wrong number would complete
    // the list too early or not at all.
    NET_BUFFER_LIST_MINIPORT_RESERVED(l)[1] = (PVOID)3;
    PTX_RX_PACKET_BLOCK tx = A->TxRx;
    std::vector<PTX_BUFFER> records;
    for (PNET_BUFFER nb = l->FirstNetBuffer; nb != nullptr; nb = nb->Next) {
        NdisAcquireSpinLock(&tx->TxBufferFree.Lock);
        auto* r = (PTX_BUFFER)PacketListRemoveHead(&tx->TxBufferFree.List);
        NdisReleaseSpinLock(&tx->TxBufferFree.Lock);
        // Marks the record as carrying a host frame, so that its return is counted against the
        // list named in the next line.
        r->Status = TX_BUFFER_HOST_FRAME;
        r->NetBufferList = l;
        r->NetBuffer = nb;
        records.push_back(r);
    }
    (void)InterlockedIncrement(&A->TalTxRx.TxInFlight);
    // The in-flight count was raised once for the whole list, not once per record, and the last
    // return brings it back to 0. The failure is put in the middle so that the list's status
    // cannot simply be that of the last return.
    NdisCommonReturnTxPacket(A, records[0], NDIS_STATUS_SUCCESS);
    NdisCommonReturnTxPacket(A, records[1], NDIS_STATUS_FAILURE);
    EXPECT_EQ(dp->CompletionsOf(l), 0u);
    NdisCommonReturnTxPacket(A, records[2], NDIS_STATUS_SUCCESS);
    ASSERT_EQ(dp->CompletionsOf(l), 1u);
    EXPECT_EQ(dp->Completions()[0].listStatus, NDIS_STATUS_FAILURE) << "a failed NET_BUFFER fails its list";
    for (PTX_BUFFER r : records) {
        // A returned record must no longer point at the list, which belongs to the host again once
        // it has completed.
        EXPECT_EQ(r->NetBufferList, nullptr);
        EXPECT_EQ(r->Status, 0);
    }
}

TEST_F(WdiDatapathTest, FailedNetBufferEndsItsListWhichCompletesOnce) {
    Link();
    // The transmit path refuses an empty NET_BUFFER.
    PNET_BUFFER_LIST second = dp->Queue({Data(50, 1), {}, Data(50, 3)});
    // Despite the names, this list is queued after `second`. It fails on its very first
    // NET_BUFFER, so nothing of it reaches the chip and it has no record to wait for.
    PNET_BUFFER_LIST first = dp->Queue({{}, Data(50, 4)});
    PNET_BUFFER_LIST after = dp->Queue({Data(70, 5)});
    dp->Send(0, WDI_PEER_ANY, 0);
    // `second` sends its 50-byte frame and stops at the empty one, so its third is not tried;
    // `first` sends nothing; `after` sends one. That makes 1 + 0 + 1 = 2, and a failure in one
    // list does not stop the lists behind it.
    EXPECT_EQ(Sends(), 2u) << "the first list's first NET_BUFFER and the last list";
    ASSERT_TRUE(AllComplete({second, first, after}));
    // One frame of the failed list `second` did go to the chip, so its report has to be in before
    // the counts below are final.
    ASSERT_TRUE(WaitUntil([&] { return ReadNoFence(&A->TalTxRx.TxInFlight) == 0; }));
    EXPECT_EQ(dp->CompletionsOf(second), 1u);
    EXPECT_EQ(dp->CompletionsOf(first), 1u);
    EXPECT_EQ(dp->CompletionsOf(after), 1u);
    std::map<PNET_BUFFER_LIST, NDIS_STATUS> status;
    // Later entries overwrite earlier ones for the same list; the checks above have already shown
    // one completion per list.
    for (auto& c : dp->Completions()) status[c.list] = c.listStatus;
    EXPECT_EQ(status[second], NDIS_STATUS_FAILURE);
    EXPECT_EQ(status[first], NDIS_STATUS_FAILURE);
    EXPECT_EQ(status[after], NDIS_STATUS_SUCCESS);
    // The driver remembers the list that failed most recently, which is `first` because it was
    // dequeued after `second`.
    EXPECT_EQ(A->TalTxRx.LastFailedNbl, (PVOID)first);

    // A late return naming the list completed at once does not complete it again.
    PTX_RX_PACKET_BLOCK tx = A->TxRx;
    NdisAcquireSpinLock(&tx->TxBufferFree.Lock);
    auto* r = (PTX_BUFFER)PacketListRemoveHead(&tx->TxBufferFree.List);
    NdisReleaseSpinLock(&tx->TxBufferFree.Lock);
    // The record is built by hand to name a list that is already finished. The in-flight count is
    // not raised for it, since the list gave up its share when it completed, and TearDown expects
    // 0.
    r->Status = TX_BUFFER_HOST_FRAME;
    r->NetBufferList = first;
    r->NetBuffer = first->FirstNetBuffer;
    NdisCommonReturnTxPacket(A, r, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(dp->CompletionsOf(first), 1u);
}

// With nothing queued, the first send dequeues no list, and the driver answers by pausing the host
// for all ports and peers.
TEST_F(WdiDatapathTest, EmptyDequeuePausesTheHostAndTheSetterRestartsIt) {
    dp->Send(0, WDI_PEER_ANY, 0);
    auto p = dp->Pauses();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_TRUE(p[0].pause);
    EXPECT_EQ(p[0].port, 0xFFFF);
    EXPECT_EQ(p[0].peer, 0xFFFF);
    // 31 sets bits 0 to 4 of the mask.
    EXPECT_EQ(p[0].tidMask, 31u);
    EXPECT_EQ(p[0].reason, 1u);
    EXPECT_EQ(A->TxRx->TxPaused, 1);

    WdiTxSetPauseState(A, FALSE, 0);
    EXPECT_EQ(A->TxRx->TxPaused, 0);
    WdiTxSetPauseState(A, TRUE, 7);
    // The third argument is what is kept as the pause state, while the reason told to the host
    // stays 1, as the loop at the end checks.
    EXPECT_EQ(A->TxRx->TxPaused, 7);
    WdiTxSetPauseState(A, FALSE, 0);
    p = dp->Pauses();
    // One pause came from the empty dequeue and three notices from the setter calls, so 1 + 3 = 4,
    // in the order pause, restart, pause, restart.
    ASSERT_EQ(p.size(), 4u);
    EXPECT_FALSE(p[1].pause);
    EXPECT_TRUE(p[2].pause);
    EXPECT_FALSE(p[3].pause);
    for (auto& e : p) EXPECT_TRUE(e.port == 0xFFFF && e.peer == 0xFFFF && e.tidMask == 31 && e.reason == 1);
}

TEST_F(WdiDatapathTest, RefusedSendGivesTheWholeChainBackWithTheReason) {
    // Each case puts the adapter in a state that refuses sends and takes it back out. The lambdas
    // capture nothing, which lets them convert to plain function pointers.
    struct Case {
        const char* name;
        WDI_PORT_ID port;
        void (*arrange)(PADAPTER_BLOCK);
        void (*undo)(PADAPTER_BLOCK);
        NDIS_STATUS expected;
    };
    const Case cases[] = {
        {"no such port", 3, [](PADAPTER_BLOCK) {}, [](PADAPTER_BLOCK) {}, (NDIS_STATUS)0xC023002D},
        {"port id beyond the ports", 9, [](PADAPTER_BLOCK) {}, [](PADAPTER_BLOCK) {}, (NDIS_STATUS)0xC023002D},
        {"disconnect in progress", 0, [](PADAPTER_BLOCK a) { a->Ports[0]->DisconnectInProgress.Store(1); },
         [](PADAPTER_BLOCK a) { a->Ports[0]->DisconnectInProgress.Store(0); }, STATUS_UNSUCCESSFUL},
        {"transmit blocked", 0, [](PADAPTER_BLOCK a) { a->Ports[0]->TxBlocked.Store(1); },
         [](PADAPTER_BLOCK a) { a->Ports[0]->TxBlocked.Store(0); }, STATUS_UNSUCCESSFUL},
        {"adapter removed", 0, [](PADAPTER_BLOCK a) { AdapterFlagSet(a, ADAPTER_FLAG_REMOVED); },
         [](PADAPTER_BLOCK a) { AdapterFlagClear(a, ADAPTER_FLAG_REMOVED); }, (NDIS_STATUS)0xC0010018},
    };
    // The first case depends on this slot being empty; with a port there it would test something
    // else.
    ASSERT_EQ(A->Ports[3], nullptr);
    for (const Case& c : cases) {
        ossim::ClearTrace();
        PNET_BUFFER_LIST a = dp->Queue({Frame(40, 1)});
        PNET_BUFFER_LIST b = dp->Queue({Frame(40, 2), Frame(40, 3)});
        // Completions pile up over the cases, so only those from this index on belong to the
        // current one.
        size_t before = dp->Completions().size();
        c.arrange(A);
        dp->Send(c.port, WDI_PEER_ANY, 0);
        // Undone straight after the send, before anything is checked, so the next case and
        // TearDown start from a normal adapter.
        c.undo(A);
        EXPECT_EQ(Sends(), 0u) << c.name;
        EXPECT_EQ(dp->CompletionsOf(a), 1u) << c.name;
        EXPECT_EQ(dp->CompletionsOf(b), 1u) << c.name;
        auto done = dp->Completions();
        // Both lists must carry the reason, including the one with two NET_BUFFERs, which still
        // completes once as a list.
        for (size_t i = before; i < done.size(); i++) EXPECT_EQ(done[i].listStatus, c.expected) << c.name;
    }
}

// The host's disconnect holds the send path from the moment it takes the
// connection down until the next connect starts; a connect over a link that
// is still up holds it until that link goes down.
TEST_F(WdiDatapathTest, DisconnectAndConnectHoldTheSendPath) {
    Link();
    std::memcpy(port->CurrentBssid, kApMac, 6);
    port->Wdi.Conn.ConnectProgress = MLME_CONNECT_PROGRESS_CONNECTING;
    struct Seen {
        bool disassoc = false;
        UCHAR hold = 0;
    };
    // The chip's callback holds its own reference, so the record stays valid for as long as the
    // callback exists, whichever thread runs it.
    auto seen = std::make_shared<Seen>();
    PPORT_BLOCK p = port;
    // The first doorbell the disconnect rings (its leaving frame or its
    // commands to the firmware) is rung on its own thread, while it runs.
    chip->SetDoorbellObserver([seen, p](uint32_t, uint32_t) {
        // Only the first doorbell counts. Later ones would overwrite the value seen while the
        // disconnect was at work.
        if (seen->disassoc) return;
        seen->disassoc = true;
        seen->hold = p->DisconnectInProgress.Load();
    });
    // Checked under the machine gate, on the machine's clock.
    auto Gated = [&](const std::function<bool()>& done, int ms) {
        // The gate is entered anew for each try, so the MLME work being waited for can run between
        // tries. It is left only when entering reported that it was taken.
        return WaitUntil([&] {
            BOOLEAN held = MlmeActionEnter(A);
            bool d = done();
            if (held) MlmeActionLeave(A);
            return d;
        }, ms);
    };
    // Sends one frame and expects it back at once with the refusal status and no new transmit
    // record. The failed ASSERT inside leaves only the lambda, not the test.
    auto refused = [&](const char* when) {
        PNET_BUFFER_LIST l = dp->Queue({Data(40, 7)});
        size_t before = Sends();
        dp->Send(0, WDI_PEER_ANY, 0);
        EXPECT_EQ(Sends(), before) << when;
        ASSERT_EQ(dp->CompletionsOf(l), 1u) << when;
        for (auto& c : dp->Completions()) {
            if (c.list == l) {
                EXPECT_EQ(c.listStatus, STATUS_UNSUCCESSFUL) << when;
            }
        }
    };

    ULONG r1 = 0, r2 = 0;
    ASSERT_EQ(DisconnectRequest(A, port, &r1, &r2, 1, nullptr), STATUS_SUCCESS);
    chip->SetDoorbellObserver(nullptr);
    ASSERT_TRUE(seen->disassoc) << "the disconnect sent nothing";
    EXPECT_EQ(seen->hold, 1) << "the send path was open while the disconnect ran";

    // After the disconnect: still held, even on a port that reads as linked.
    Link();
    refused("after the disconnect");

    // The next connect (not over a live link) opens it again.
    port->PortFlags &= ~(ULONG)PORT_FLAG_STA_CONNECTED;
    // The request is only queued here and the control state machine handles it on another thread,
    // so the release of the send path is waited for.
    ASSERT_TRUE(MlmeEnqueue(A, port, CNTL_STATE_MACHINE, OID_DOT11_CONNECT_REQUEST, 0, nullptr));
    ASSERT_TRUE(WaitUntil([&] { return port->DisconnectInProgress.Load() == 0; }));
    EXPECT_EQ(port->TxBlocked.Load(), 0);
    // State 0 is the machine at rest. The connect attempt must be over before Link writes the
    // port's state by hand, or the two would work on the same fields at once; the limit of 60000
    // ms leaves room for the attempt to time out.
    ASSERT_TRUE(Gated([&] { return port->Mlme.CntlMachine.CurrState == 0; }, 60000));
    Link();
    PNET_BUFFER_LIST open = dp->Queue({Data(40, 8)});
    dp->Send(0, WDI_PEER_ANY, 0);
    ASSERT_TRUE(AllComplete({open}));
    // The total is 1 over the whole test, because every refused send before this one queued
    // nothing.
    EXPECT_EQ(Sends(), 1u) << "a send after the next connect";

    // A connect over the live link holds the send path while its first steps
    // run (the first doorbell is its first firmware command), until the old
    // link is down.
    auto blocked = std::make_shared<std::atomic<int>>(-1);   // set on the MLME thread
    chip->SetDoorbellObserver([blocked, p](uint32_t, uint32_t) {
        // -1 means no doorbell has been seen. The exchange stores the flag only while that is
        // still so, which keeps the first value; it overwrites `none` when it fails, hence a fresh
        // local in each call.
        int none = -1;
        blocked->compare_exchange_strong(none, p->TxBlocked.Load());
    });
    ASSERT_TRUE(MlmeEnqueue(A, port, CNTL_STATE_MACHINE, OID_DOT11_CONNECT_REQUEST, 0, nullptr));
    ASSERT_TRUE(Gated([&] { return blocked->load() >= 0; }, 5000));
    chip->SetDoorbellObserver(nullptr);
    EXPECT_EQ(blocked->load(), 1) << "the old link's frames could go out while the connect began";
    {
        // The link is taken down under the machine gate, so no state machine action runs at the
        // same time.
        BOOLEAN held = MlmeActionEnter(A);
        MlmeCntLinkDown(port, 0);
        if (held) MlmeActionLeave(A);
    }
    EXPECT_EQ(port->TxBlocked.Load(), 0);
    // MlmeCntLinkDown has ended the link, so TearDown need not wait for frames on it.
    linked = false;
}

TEST_F(WdiDatapathTest, TooFewRecordsGiveTheRestOfTheChainBack) {
    Link();
    PTX_RX_PACKET_BLOCK tx = A->TxRx;
    std::vector<PPACKET_LINK> taken;
    // Held across the whole loop so that exactly two records are left. The others are kept in
    // `taken` and must go back before the test ends.
    NdisAcquireSpinLock(&tx->TxBufferFree.Lock);
    while (tx->TxBufferFree.List.Count > 2) taken.push_back(PacketListRemoveHead(&tx->TxBufferFree.List));
    NdisReleaseSpinLock(&tx->TxBufferFree.Lock);

    // Credit 2: two lists come, the second needs three records.
    PNET_BUFFER_LIST one = dp->Queue({Data(30, 1)});
    PNET_BUFFER_LIST three = dp->Queue({Data(30, 2), Data(30, 3), Data(30, 4)});
    PNET_BUFFER_LIST last = dp->Queue({Data(30, 5)});
    dp->Send(0, WDI_PEER_ANY, 0);
    EXPECT_EQ(dp->LastCredit(), 2u);
    // `one` uses the first of the two records. `three` needs three with one left, so none of its
    // frames is sent and the list is given back whole; `last` was never dequeued.
    EXPECT_EQ(Sends(), 1u);
    ASSERT_TRUE(AllComplete({one, three}));
    std::map<PNET_BUFFER_LIST, NDIS_STATUS> status;
    for (auto& c : dp->Completions()) status[c.list] = c.listStatus;
    EXPECT_EQ(dp->CompletionsOf(one), 1u);
    EXPECT_EQ(dp->CompletionsOf(three), 1u);
    EXPECT_EQ(status[one], NDIS_STATUS_SUCCESS);
    EXPECT_EQ(status[three], NDIS_STATUS_RESOURCES);
    EXPECT_EQ(dp->CompletionsOf(last), 0u) << "not dequeued: beyond the credit";

    // With the records back, the next send has credit for `last`, and TearDown finds the full
    // count again.
    NdisAcquireSpinLock(&tx->TxBufferFree.Lock);
    for (PPACKET_LINK l : taken) PacketListAppend(&tx->TxBufferFree.List, l);
    NdisReleaseSpinLock(&tx->TxBufferFree.Lock);
    dp->Send(0, WDI_PEER_ANY, 0);
    ASSERT_TRUE(AllComplete({last}));
    EXPECT_EQ(dp->CompletionsOf(last), 1u);
    EXPECT_EQ(dp->Completions().back().listStatus, NDIS_STATUS_SUCCESS);
}

TEST_F(WdiDatapathTest, SendAfterDeinitialiseTakesNothing) {
    // Copied before the data path is closed, so that the send handler can still be called directly
    // afterwards.
    const NDIS_MINIPORT_WDI_DATA_HANDLERS h = dp->Handlers();
    dp->Deinitialize(host.Registration().wdi.TalTxRxDeinitializeHandler);
    PNET_BUFFER_LIST l = dp->Queue({Frame(30, 1)});
    h.TxDataSendHandler(A, 0, WDI_PEER_ANY, 0, 0, 0, 0);
    // The list stays queued with the host: the driver neither dequeues nor completes it.
    EXPECT_EQ(dp->Queued(), 1u);
    EXPECT_EQ(dp->CompletionsOf(l), 0u);
    EXPECT_GE(kqtest::TraceCount("not initialised"), 1u);
    // A frame received meanwhile goes straight back to the pool.
    auto f = RxFrame(1);
    // Set by hand so that the run state cannot be what turns the frame away; the closed data path
    // must do it.
    A->RunState = ADAPTER_RUN_STATE_RUNNING;
    Receive(f);
    EXPECT_EQ(A->RxPool->NodeFree.List.Count, RX_NODE_COUNT);
    EXPECT_EQ(A->RxPool->PendingReceives, 0);

    // Opened again with the host's own handler. The list left over from the closed period is then
    // taken by the next send, and TearDown finds a working data path.
    ASSERT_EQ(dp->Initialize(host.Registration().wdi.TalTxRxInitializeHandler, A), NDIS_STATUS_SUCCESS);
    dp->Send(0, WDI_PEER_ANY, 0);
    EXPECT_EQ(dp->CompletionsOf(l), 1u);
}

TEST_F(WdiDatapathTest, TalSendGivesUpToEightFramesBackUnsent) {
    std::vector<PNET_BUFFER_LIST> lists;
    for (int i = 0; i < 10; i++) lists.push_back(dp->Queue({Frame(30, (uint8_t)i)}));
    dp->Handlers().TxTalSendHandler(A, 0, WDI_PEER_ANY, 0);
    // Ten lists are queued and eight taken in one call, in queue order, which leaves two.
    EXPECT_EQ(dp->Queued(), 2u);
    EXPECT_EQ(Sends(), 0u);
    auto done = dp->Completions();
    ASSERT_EQ(done.size(), 8u);
    for (size_t i = 0; i < 8; i++) {
        EXPECT_EQ(done[i].list, lists[i]);
        EXPECT_EQ(done[i].listStatus, NDIS_STATUS_SUCCESS) << "completed with status 0, as the host expects";
    }
    // Takes the remaining two lists off the host's queue, so none is left over at TearDown.
    dp->Send(0, WDI_PEER_ANY, 0);
}

TEST_F(WdiDatapathTest, TargetDescriptorInitCountsNetBuffersIntoTheMetadata) {
    PNET_BUFFER_LIST l = dp->Make({Frame(10, 1), Frame(10, 2), Frame(10, 3)});
    // Filled with 0xEE so that bytes the handler should leave alone can be recognised, as the
    // check of 0x2B does.
    std::vector<uint8_t> md(sizeof(WDI_FRAME_METADATA), 0xEE);
    // Slot 0 of the reserved area holds the pointer to the host's metadata for the list; slot 1,
    // used in other tests, holds the count of outstanding NET_BUFFERs.
    NET_BUFFER_LIST_MINIPORT_RESERVED(l)[0] = md.data();
    NDIS_STATUS st = NDIS_STATUS_PENDING;
    dp->Handlers().TxTargetDescInitHandler(A, l, &st);
    EXPECT_EQ(st, NDIS_STATUS_SUCCESS);
    // The count is two bytes at offset 0x2C in little-endian order, so three NET_BUFFERs read as
    // 3, 0.
    EXPECT_EQ(md[0x2C], 3);
    EXPECT_EQ(md[0x2D], 0);
    EXPECT_EQ(md[0x2B], 0xEE);
    NET_BUFFER_LIST_MINIPORT_RESERVED(l)[0] = nullptr;
    dp->Handlers().TxTargetDescInitHandler(A, l, &st);
    EXPECT_EQ(st, NDIS_STATUS_INVALID_DATA);
}

TEST_F(WdiDatapathTest, AbortFlushesQueuedRecordsWithThePowerStateStatus) {
    PTX_RX_PACKET_BLOCK tx = A->TxRx;
    // Puts a record on transmit queue `q` directly and does the bookkeeping a send would: the
    // list's outstanding count, the in-flight count and the pending total. Leave one out and the
    // flush would bring the counters to wrong values.
    auto queueRecord = [&](PNET_BUFFER_LIST l, ULONG q) {
        NdisAcquireSpinLock(&tx->TxBufferFree.Lock);
        auto* r = (PTX_BUFFER)PacketListRemoveHead(&tx->TxBufferFree.List);
        NdisReleaseSpinLock(&tx->TxBufferFree.Lock);
        r->Status = l != nullptr ? TX_BUFFER_HOST_FRAME : 0;
        r->NetBufferList = l;
        r->NetBuffer = l != nullptr ? l->FirstNetBuffer : nullptr;
        if (l != nullptr) {
            NET_BUFFER_LIST_MINIPORT_RESERVED(l)[1] = (PVOID)1;
            (void)InterlockedIncrement(&A->TalTxRx.TxInFlight);
        }
        // A transmit queue has its own lock, separate from the free list's. The two are taken one
        // after the other here, not nested.
        NdisAcquireSpinLock(&tx->Queue[q].Lock[0]);
        PacketListAppend(&tx->TxQueue[q].List, &r->Link);
        NdisReleaseSpinLock(&tx->Queue[q].Lock[0]);
        (void)InterlockedIncrement(&tx->TxPendingTotal);
    };
    PNET_BUFFER_LIST a = dp->Make({Frame(30, 1)});
    queueRecord(a, 1);
    queueRecord(nullptr, 4);   // a record without a host frame returns too
    NDIS_STATUS st = NDIS_STATUS_PENDING;
    dp->Handlers().TxAbortHandler(A, 0, WDI_PEER_ANY, &st);
    EXPECT_EQ(st, NDIS_STATUS_SUCCESS);
    // No wait is needed, because the abort handler returns the queued records before it comes
    // back.
    ASSERT_EQ(dp->CompletionsOf(a), 1u);
    EXPECT_EQ(dp->Completions().back().listStatus, STATUS_UNSUCCESSFUL);

    ULONG saved = A->HifPci->DevicePowerState;
    // The interrupt path reads the power state meanwhile: written atomically.
    InterlockedExchange((volatile LONG*)&A->HifPci->DevicePowerState, 4);   // D3
    PNET_BUFFER_LIST b = dp->Make({Frame(30, 2)});
    queueRecord(b, 0);
    NdisCommonFlushTxQueues(A);
    // Restored before the assertions, since a failed one leaves the test and would otherwise let
    // TearDown run with the device still marked as powered down.
    InterlockedExchange((volatile LONG*)&A->HifPci->DevicePowerState, (LONG)saved);
    // The same flush now reports a different status, chosen by the device's power state.
    ASSERT_EQ(dp->CompletionsOf(b), 1u);
    EXPECT_EQ(dp->Completions().back().listStatus, (NDIS_STATUS)0xC023002F);
}

// ---- receive ------------------------------------------------------------------------------------------------

TEST_F(WdiDatapathTest, ReceivedFrameIsIndicatedPulledAndReturned) {
    // Both vectors stay alive to the end of the test; `f1` is received a second time further down.
    auto f1 = RxFrame(1);
    auto f2 = RxFrame(2);
    Receive(f1);
    Receive(f2);
    auto ind = dp->RxIndications();
    ASSERT_EQ(ind.size(), 2u);
    // The first indication since the adapter was made carries the throttle record.
    EXPECT_EQ(ind[0].level, 1u);
    EXPECT_TRUE(ind[0].throttle);
    EXPECT_EQ(ind[0].maxNbls, 0xFFFFFFFFu);
    EXPECT_EQ(ind[0].morePending, 0u);
    EXPECT_EQ(ind[1].level, 0u);
    EXPECT_FALSE(ind[1].throttle);
    for (auto& i : ind) {
        // 0xFFFF is the wildcard peer: the indication does not name one.
        EXPECT_EQ(i.peer, 0xFFFF);
        EXPECT_EQ(i.tid, 0);
        EXPECT_EQ(i.pulledLists, 1u);
    }
    auto got = dp->Received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].bytes, f1);
    EXPECT_EQ(got[1].bytes, f2);
    EXPECT_TRUE(got[0].hadMetadata && got[1].hadMetadata);
    EXPECT_EQ(dp->MetadataOutstanding(), 0u);

    // While the port's connection flag is on: level 0x80000000, no record.
    port->ConnectFlags[0] = 1;
    Receive(f1);
    port->ConnectFlags[0] = 0;
    ind = dp->RxIndications();
    ASSERT_EQ(ind.size(), 3u);
    EXPECT_EQ(ind[2].level, 0x80000000u);
    EXPECT_FALSE(ind[2].throttle);
    // The hand-off history has the three chains.
    EXPECT_EQ(A->RxPool->HistoryNext, 3u);
    // Index 2 is the third hand-off, the one made with the connection flag on.
    EXPECT_EQ(A->RxPool->History[2].Count, 1u);
    EXPECT_EQ(A->RxPool->History[2].PortNumber, 0u);
}

TEST_F(WdiDatapathTest, ChainForAStoppedPortGoesBackAtOnce) {
    EXPECT_EQ(dp->StopReceive(0), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(port->Rx.ReceiveState, RX_PORT_STATE_STOPPED);
    // Five frames batched, then handed off as one chain while the port is stopped.
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < 5; i++) frames.push_back(RxFrame((uint8_t)i));
    // Allows frames given with `now` 0 to gather in the port's batch instead of being handed up
    // one at a time.
    A->RxPool->BatchAllowed = 1;
    PRX_PACKET_POOL_BLOCK pool = A->RxPool;
    // Past the receive-stop check: the frames sit in port 0's batch.
    port->Rx.ReceiveState = RX_PORT_STATE_RUNNING;
    for (auto& f : frames) Receive(f, 0);
    port->Rx.ReceiveState = RX_PORT_STATE_STOPPED;
    ASSERT_EQ(pool->Batch[0].Count, 5u);
    EXPECT_EQ(pool->NodeFree.List.Count, RX_NODE_COUNT - 5);
    // The chain is taken out of the batch by hand: keep the head, then clear the slot and the
    // totals. Without the clearing, the pool would still refer to nodes that the hand-off below
    // gives back.
    PNET_BUFFER_LIST head = pool->Batch[0].Head;
    pool->Batch[0] = RX_PORT_BATCH{};
    pool->BatchFrameCount = 0;
    pool->BatchByteTotal = 0;
    pool->BatchAllowed = 0;
    N6PlatformIndicateRecvPktToNdis(A, head, 0, 5);
    // The stopped port refuses the chain, so all five nodes return before the call ends, with
    // nothing pending and no indication to the host.
    EXPECT_EQ(pool->NodeFree.List.Count, RX_NODE_COUNT);
    EXPECT_EQ(pool->PendingReceives, 0);
    EXPECT_TRUE(dp->RxIndications().empty());
    dp->RestartReceive(0);
    EXPECT_EQ(port->Rx.ReceiveState, RX_PORT_STATE_RUNNING);
}

TEST_F(WdiDatapathTest, StopAndRestartOfAMissingPortOrWithoutContext) {
    // Starts as pending so that an untouched status can be told from one the handler wrote.
    NDIS_STATUS st = NDIS_STATUS_PENDING;
    dp->Handlers().RxStopHandler(nullptr, 0, &st);
    EXPECT_EQ(st, NDIS_STATUS_PENDING) << "no context: status untouched";
    EXPECT_EQ(dp->StopReceive(4), NDIS_STATUS_INVALID_DATA);
    dp->RestartReceive(4);   // traced only
    EXPECT_EQ(port->Rx.ReceiveState, RX_PORT_STATE_RUNNING);
}

// A paused host gets no further indications; the driver counts what it owes and pays on resume.
// Frame 0 is indicated and answered with paused, so frames 1 and 2 are only queued, which makes 2
// owed.
TEST_F(WdiDatapathTest, PausedHostIsOwedIndicationsUntilItResumes) {
    dp->AnswerPaused(true);
    std::vector<std::vector<uint8_t>> f;
    for (int i = 0; i < 3; i++) f.push_back(RxFrame((uint8_t)(10 + i)));
    Receive(f[0]);
    EXPECT_EQ(port->Rx.ReceiveState, RX_PORT_STATE_PAUSED);
    Receive(f[1]);
    Receive(f[2]);
    EXPECT_EQ(A->RxPool->OwedIndications[0], 2);
    EXPECT_EQ(dp->RxIndications().size(), 1u) << "no indication while paused";

    // Resume, the host answering paused to the first: one indication left owed.
    dp->ResumeReceive();
    EXPECT_EQ(port->Rx.ReceiveState, RX_PORT_STATE_PAUSED);
    EXPECT_EQ(A->RxPool->OwedIndications[0], 1);
    auto ind = dp->RxIndications();
    ASSERT_EQ(ind.size(), 2u);
    EXPECT_EQ(ind[1].level, 2u);
    EXPECT_FALSE(ind[1].throttle);
    // Ports without owed indications end running.
    for (ULONG p = 1; p < KQ_MAX_PORTS; p++) {
        if (A->Ports[p] != nullptr) {
            EXPECT_EQ(A->Ports[p]->Rx.ReceiveState, RX_PORT_STATE_RUNNING);
        }
    }

    dp->AnswerPaused(false);
    // Pays the last owed indication. The host accepts it and pulls one chain, the oldest, so of
    // the three queued chains two remain.
    dp->ResumeReceive();
    EXPECT_EQ(port->Rx.ReceiveState, RX_PORT_STATE_RUNNING);
    EXPECT_EQ(A->RxPool->OwedIndications[0], 0);
    auto got = dp->Received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, f[0]) << "chains are pulled in the order they came";
    // The two chains whose indications went unanswered wait for the host's pull.
    EXPECT_EQ(dp->Pull(WDI_PEER_ANY, 0), 1u);
    EXPECT_EQ(dp->Pull(WDI_PEER_ANY, 0), 1u);
    EXPECT_EQ(dp->Pull(WDI_PEER_ANY, 0), 0u);
    EXPECT_EQ(dp->Received().back().bytes, f[2]);
}

TEST_F(WdiDatapathTest, FlushDropsOwedChainsAndConfirms) {
    dp->AnswerPaused(true);
    std::vector<std::vector<uint8_t>> f;
    for (int i = 0; i < 4; i++) f.push_back(RxFrame((uint8_t)i));
    for (auto& x : f) Receive(x);
    // The first of the four frames was indicated and answered with paused, so only the other three
    // are owed, while all four still wait for a pull.
    EXPECT_EQ(A->RxPool->OwedIndications[0], 3);
    EXPECT_EQ(A->RxPool->PendingReceives, 4);
    dp->FlushReceive(0);
    EXPECT_EQ(dp->FlushConfirms(), 1u);
    EXPECT_EQ(A->RxPool->OwedIndications[0], 0);
    // Chains are dropped from the old end of the list, one for each owed indication: 4 - 3 = 1.
    // The one left is f[3], the newest, not the frame that was indicated.
    EXPECT_EQ(A->RxPool->PendingReceives, 1) << "three owed chains dropped";
    dp->AnswerPaused(false);
    dp->RestartReceive(0);
    EXPECT_EQ(dp->Pull(WDI_PEER_ANY, 0), 1u);
    EXPECT_EQ(dp->Received().back().bytes, f[3]);
}

TEST_F(WdiDatapathTest, GetMpdusHandsNothingForAnotherPeerOrPort) {
    dp->AnswerPaused(true);
    auto f = RxFrame(7);
    Receive(f);
    dp->AnswerPaused(false);
    // Three pulls that must find nothing: another peer, a port number without a port, and a port
    // other than the one that received. None of them may take the chain off port 0, as the count
    // below shows.
    EXPECT_EQ(dp->Pull(0x0001, 0), 0u);
    EXPECT_EQ(dp->Pull(WDI_PEER_ANY, 5), 0u);
    EXPECT_EQ(dp->Pull(WDI_PEER_ANY, 1), 0u);
    EXPECT_EQ(A->RxPool->PendingReceives, 1);
    // The port is still paused at this point. That holds back indications, not the host's own
    // pulls.
    EXPECT_EQ(dp->Pull(WDI_PEER_ANY, 0), 1u);
    EXPECT_EQ(dp->Received().back().bytes, f);
    dp->RestartReceive(0);
}

TEST_F(WdiDatapathTest, ListsWithoutMetadataGoBackToThePool) {
    // A chain of three; the host has metadata for one.
    A->RxPool->BatchAllowed = 1;
    std::vector<std::vector<uint8_t>> f;
    for (int i = 0; i < 3; i++) f.push_back(RxFrame((uint8_t)i));
    for (auto& x : f) Receive(x, 0);
    // Metadata is granted for one list only, so the second and third of the chain cannot be handed
    // to the host.
    dp->FailMetadataAfter(1);
    // The pass ends: the port's batch is handed up as one chain.
    PRX_PACKET_POOL_BLOCK pool = A->RxPool;
    PNET_BUFFER_LIST head = pool->Batch[0].Head;
    ULONG count = pool->Batch[0].Count;
    ASSERT_EQ(count, 3u);
    pool->Batch[0] = RX_PORT_BATCH{};
    pool->BatchFrameCount = 0;
    pool->BatchByteTotal = 0;
    pool->BatchAllowed = 0;
    PlatformIndicateRecvPktToNdis(A, head, 0, count);
    // Lifts the limit, so that later pulls, TearDown's among them, get metadata again.
    dp->FailMetadataAfter(SIZE_MAX);
    auto got = dp->Received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, f[0]);
    // The two lists without metadata went straight back and the first came back from the host, so
    // no node is missing.
    EXPECT_EQ(pool->NodeFree.List.Count, RX_NODE_COUNT);
    EXPECT_EQ(pool->PendingReceives, 0);
}

TEST_F(WdiDatapathTest, DeinitialiseGivesUnpulledChainsBack) {
    dp->AnswerPaused(true);
    std::vector<std::vector<uint8_t>> f;
    for (int i = 0; i < 3; i++) f.push_back(RxFrame((uint8_t)i));
    for (auto& x : f) Receive(x);
    EXPECT_EQ(A->RxPool->PendingReceives, 3);
    // Closing the data path has to release chains the host never pulled. It also clears the owed
    // count, since there is nothing left to indicate.
    dp->Deinitialize(host.Registration().wdi.TalTxRxDeinitializeHandler);
    EXPECT_EQ(A->RxPool->PendingReceives, 0);
    EXPECT_EQ(A->RxPool->NodeFree.List.Count, RX_NODE_COUNT);
    EXPECT_EQ(A->RxPool->OwedIndications[0], 0);
    dp->AnswerPaused(false);
    // Opened again because TearDown still pulls through the data path.
    ASSERT_EQ(dp->Initialize(host.Registration().wdi.TalTxRxInitializeHandler, A), NDIS_STATUS_SUCCESS);
}

// ---- peers and injected frames ---------------------------------------------------------------------------

TEST_F(WdiDatapathTest, PeersAreReportedAndInjectedFramesComeBack) {
    const UCHAR mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    // The port is stopped first so that the check two lines down shows that adding a peer starts
    // its receive again.
    dp->StopReceive(0);
    WdiAddDatapathPeer(A, port, 5, mac);
    EXPECT_EQ(port->Rx.ReceiveState, RX_PORT_STATE_RUNNING);
    WdiInjectDatapathFrame(A, port, 5);
    WdiDeleteDatapathPeer(A, port, 5);
    auto peers = dp->PeerEvents();
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_TRUE(peers[0].created);
    EXPECT_EQ(peers[0].port, 0);
    EXPECT_EQ(peers[0].peer, 5);
    EXPECT_EQ(std::vector<uint8_t>(peers[0].address.begin(), peers[0].address.end()),
              std::vector<uint8_t>(mac, mac + 6));
    EXPECT_FALSE(peers[1].created);
    EXPECT_EQ(peers[1].peer, 5);
    auto inj = dp->Injected();
    ASSERT_EQ(inj.size(), 1u);
    EXPECT_EQ(inj[0].port, 0);
    EXPECT_EQ(inj[0].peer, 5);
    EXPECT_EQ(inj[0].tid, 17);
    EXPECT_EQ(inj[0].flags, (std::array<BOOLEAN, 4>{1, 1, 0, 1}));
    EXPECT_EQ(inj[0].dataLength, 16u);
    EXPECT_EQ(inj[0].pool, WdiDatapathNblPool());
    auto pool = ossim::NblPool(WdiDatapathNblPool());
    // One list was taken from the driver's own pool and none is out any more, so the host's
    // completion freed it.
    EXPECT_EQ(pool.allocated, 1);
    EXPECT_EQ(pool.outstanding, 0) << "the host gave the injected list back";

    // A list that is not the driver's is left alone by the TAL send complete.
    PNET_BUFFER_LIST foreign = dp->Make({Frame(10, 1)});
    dp->Handlers().TxTalSendCompleteHandler(A, foreign);
    EXPECT_GE(kqtest::TraceCount("not one of the driver's", TRACE_LEVEL_ERROR), 1u);
}

// ---- threads ------------------------------------------------------------------------------------------------

TEST_F(WdiDatapathTest, HostSendsWhileFramesAreReceived) {
    constexpr int kPerSender = 300;
    constexpr int kReceived = 400;
    std::vector<PNET_BUFFER_LIST> lists[2];
    std::atomic<bool> go{false};
    auto sender = [&](int who) {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kPerSender; i++) {
            // Each thread appends only to its own vector, so these need no lock. A send may well
            // dequeue lists that the other thread queued.
            lists[who].push_back(dp->Queue({Frame(40 + (size_t)(i % 3), (uint8_t)i), Frame(20, (uint8_t)who)}));
            dp->Send(0, WDI_PEER_ANY, 0);
        }
    };
    auto receiver = [&]() {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kReceived; i++) {
            // A local vector is enough here: the host is not paused, so it pulls the frame during
            // the indication, before Receive returns.
            auto f = RxFrame((uint8_t)i);
            Receive(f);
        }
    };
    std::thread s0(sender, 0), s1(sender, 1), r(receiver);
    go = true;
    s0.join();
    s1.join();
    r.join();
    dp->Send(0, WDI_PEER_ANY, 0);   // whatever the last dequeue left
    for (auto& v : lists)
        for (PNET_BUFFER_LIST l : v) ASSERT_EQ(dp->CompletionsOf(l), 1u);
    // One completion per list, not per NET_BUFFER: 2 * 300 = 600, although 1200 buffers were
    // queued.
    EXPECT_EQ(dp->Completions().size(), (size_t)(2 * kPerSender));
    EXPECT_EQ(dp->Received().size(), (size_t)kReceived);
}

}  // namespace

namespace {

TEST_F(WdiDatapathTest, HostPullsWhileChainsAreQueued) {
    // The host answers paused, so every chain waits on port 0's receive
    // list while a host thread pulls from it.
    dp->AnswerPaused(true);
    constexpr int kFrames = 500;
    // Frames are described in place: they live until the host pulled them.
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < kFrames; i++) frames.push_back(RxFrame((uint8_t)i));
    std::atomic<bool> done{false};
    std::thread receiver([&] {
        for (auto& f : frames) Receive(f);
        // Set only after the last frame has been handed over, so the pulling loop cannot end while
        // frames are still to come.
        done = true;
    });
    size_t pulled = 0;
    while (!done.load()) pulled += dp->Pull(WDI_PEER_ANY, 0);
    // The pulling loop may see the flag while chains are still queued, so the rest is drained once
    // the receiver has ended.
    receiver.join();
    while (size_t n = dp->Pull(WDI_PEER_ANY, 0)) pulled += n;
    // A frame that found no free receive node is dropped and counted, so pulled and dropped
    // together must make up all 500, whatever the timing.
    EXPECT_EQ(pulled + (size_t)A->RxPool->Drops.NoNode, (size_t)kFrames);
    EXPECT_EQ(A->RxPool->PendingReceives, 0);
    dp->AnswerPaused(false);
    // Every frame after the first left an owed indication. Resuming must clear that count even
    // though the chains are already gone, and leave the port running.
    dp->ResumeReceive();   // the owed indications find nothing left
    EXPECT_EQ(A->RxPool->OwedIndications[0], 0);
    EXPECT_EQ(port->Rx.ReceiveState, RX_PORT_STATE_RUNNING);
}

}  // namespace
