// The ring and pool locks of the device layer under real contention: several
// threads send firmware commands, management frames and data frames while
// the chip model takes them and the interrupt DPC services the rings (command
// and management completion, data completion, the transmit-free report).
// Each test ends with the books balanced: every command or frame reached the
// chip once and intact, every descriptor was reclaimed and every DMA buffer
// went back to its pool.  Under ThreadSanitizer a missing lock is a report.
#include <map>
#include <set>
#include <thread>

#include "pcie/pcie_fixture.h"

namespace kqtest {
namespace {

constexpr int kThreads = 4;

class RingRaceTest : public PcieTest {
protected:
    void SetUp() override {
        PcieTest::SetUp();
        BringUp();
    }
    // The firmware runs (sync value 3) and answers every command that has a
    // response event with that event, carrying the command's sequence
    // number, on RX ring 1; the command thread runs.
    void AnswerCommands() {
        PADAPTER_BLOCK adapter = adapter_;
        chip_->SetCommandHook([adapter](sim::Kq5210& chip, const sim::Kq5210::TxRecord& rec) {
            if (rec.ring != 3 || rec.bytes.size() < 64) return;
            USHORT ev = KqCmdGetRspEventId(adapter, rec.bytes[0x24]);
            if (ev != FW_EVENT_ID_END) {
                chip.InjectRx(1, sim::Kq5210::BuildEvent((uint8_t)ev, rec.bytes[0x27], std::vector<uint8_t>(64, 0)));
            }
        });
        ULONG syncOff = 0;
        if (NdisCommonHifPciTranslateAddress(KQ5210_REG_FW_SYNC, &syncOff)) {
            chip_->Poke(syncOff, 3u << 1);
        } else {
            chip_->PokeChip(KQ5210_REG_FW_SYNC, 3u << 1);
        }
        StartCmdThread();
    }
    ULONG Pending(ULONG r) {
        NdisAcquireSpinLock(&bus_->TxRing[r].Lock);
        ULONG n = bus_->TxRing[r].Pending;
        NdisReleaseSpinLock(&bus_->TxRing[r].Lock);
        return n;
    }
    ULONG FreeCount(ULONG pool) {
        NdisAcquireSpinLock(&bus_->Pools[pool].Lock);
        ULONG n = bus_->Pools[pool].FreeCount;
        NdisReleaseSpinLock(&bus_->Pools[pool].Lock);
        return n;
    }
    // A buffer of pool `pool`, retried while every buffer is out.
    PDMA_BUFFER_ELEMENT Token(ULONG pool) {
        for (int tries = 0; tries < 20000; tries++) {
            PDMA_BUFFER_ELEMENT e = nullptr;
            ULONG id = 0;
            if (N6PciAllocateToken(adapter_, pool, &e, &id) == STATUS_SUCCESS) return e;
            ossim::SleepFor100ns(1000);
        }
        ADD_FAILURE() << "pool " << pool << " stayed empty";
        return nullptr;
    }
    // Puts `e` on ring `r`, retried while the ring is full.
    bool Send(PDMA_BUFFER_ELEMENT e, ULONG r, BOOLEAN kick) {
        for (int tries = 0; tries < 20000; tries++) {
            if (N6PciTxSendPkt(bus_, e, r, kick) == STATUS_SUCCESS) return true;
            ossim::SleepFor100ns(1000);
        }
        return false;
    }
    // (thread, index) written into a frame at `at` and read back.
    static void Stamp(PUCHAR p, int thread, int i) {
        p[0] = (UCHAR)thread;
        p[1] = (UCHAR)i;
        p[2] = (UCHAR)(i >> 8);
        for (int k = 3; k < 40; k++) p[k] = (UCHAR)(thread * 31 + i + k);
    }
    static bool Unstamp(const uint8_t* p, size_t n, std::pair<int, int>* id) {
        if (n < 40) return false;
        int thread = p[0], i = p[1] | (p[2] << 8);
        for (int k = 3; k < 40; k++) {
            if (p[k] != (uint8_t)(thread * 31 + i + k)) return false;
        }
        *id = {thread, i};
        return true;
    }
    // Every (thread, index) once, none torn.
    static void ExpectEachOnce(const std::vector<std::pair<int, int>>& got, int perThread) {
        std::set<std::pair<int, int>> unique(got.begin(), got.end());
        EXPECT_EQ(got.size(), (size_t)(kThreads * perThread));
        EXPECT_EQ(unique.size(), got.size()) << "a frame went twice";
        for (int t = 0; t < kThreads; t++) {
            for (int i = 0; i < perThread; i++) EXPECT_EQ(unique.count({t, i}), 1u) << t << "/" << i;
        }
    }
};

// Firmware commands from several threads through the command layer: the
// command thread fills the command ring while the DPC completes earlier
// commands on it and dispatches the firmware's events from RX ring 1.
// Exercises the command slots' lock, the message pool's lock, the command
// ring's fill lock and DMA pool 3's lock.
TEST_F(RingRaceTest, CommandsFromSeveralThreadsWhileTheDpcServicesTheRings) {
    AnswerCommands();
    constexpr int kPerThread = 60;
    std::atomic<int> failures{0};
    std::mutex statusMu;
    std::vector<std::string> statuses;
    std::vector<ossim::Thread> issuers;
    for (int t = 0; t < kThreads; t++) {
        issuers.emplace_back("issuer" + std::to_string(t), [&, t] {
            UCHAR payload[48];
            for (int i = 0; i < kPerThread; i++) {
                Stamp(payload, t, i);
                // Issued at DISPATCH_LEVEL, as DPCs and timer callbacks do:
                // the command completes later and nobody waits here.  A
                // busy slot at the write index (or an empty message pool)
                // refuses it; the issuer tries again once the ring moved on.
                auto refused = [](NTSTATUS st) { return st == STATUS_UNSUCCESSFUL || st == STATUS_INSUFFICIENT_RESOURCES; };
                NTSTATUS s = STATUS_UNSUCCESSFUL;
                for (int tries = 0; tries < 20000 && refused(s); tries++) {
                    KIRQL old;
                    KeRaiseIrql(DISPATCH_LEVEL, &old);
                    s = KqCmdSendSetQueryRequest(port_.get(), CMD_ID_MIB_INFO, EXT_CID, 0, FW_CMD_SET, INIT_CMD_SET,
                                                 payload, sizeof(payload), nullptr, 0, 0);
                    KeLowerIrql(old);
                    if (refused(s)) ossim::SleepFor100ns(500);
                }
                if (s != STATUS_SUCCESS) {
                    failures++;
                    std::lock_guard<std::mutex> g(statusMu);
                    char text[64];
                    snprintf(text, sizeof(text), "thread %d command %d: 0x%08x", t, i, (unsigned)s);
                    statuses.push_back(text);
                }
            }
        });
    }
    for (auto& th : issuers) th.Join();
    EXPECT_EQ(failures.load(), 0);
    for (const auto& s : statuses) ADD_FAILURE() << s;
    ASSERT_TRUE(WaitUntil([&] {
        if (Reclaim(3) != (ULONG)(kThreads * kPerThread) % 128) return false;
        NdisAcquireSpinLock(&adapter_->FwCmd.SlotLock);
        bool idle = true;
        for (ULONG i = 0; i < FW_CMD_SLOT_COUNT; i++) idle = idle && !adapter_->FwCmd.Slots[i].InUse;
        NdisReleaseSpinLock(&adapter_->FwCmd.SlotLock);
        return idle;
    }));
    std::vector<std::pair<int, int>> got;
    for (const auto& rec : chip_->TakeTx()) {
        std::pair<int, int> id;
        ASSERT_EQ(rec.ring, 3);
        ASSERT_TRUE(Unstamp(rec.bytes.data() + 64, rec.bytes.size() - 64, &id)) << "a torn command";
        got.push_back(id);
    }
    ExpectEachOnce(got, kPerThread);
    EXPECT_EQ(Pending(3), 0u);
    EXPECT_EQ(InUse(3), 0u);
    EXPECT_EQ(FreeCount(3), bus_->Pools[3].Total);
    for (ULONG i = 0; i < FW_CMD_SLOT_COUNT; i++) EXPECT_EQ(adapter_->FwCmd.Slots[i].InUse, 0) << i;
    NdisAcquireSpinLock(&adapter_->InternalCmd.MsgFreeList.Lock);
    EXPECT_EQ(adapter_->InternalCmd.MsgFreeList.Count, KQ_MSG_CMD_POOL_SIZE) << "every message back in its pool";
    NdisReleaseSpinLock(&adapter_->InternalCmd.MsgFreeList.Lock);
}

// Passive callers on several threads, each waiting for its command's
// response.  Where the sequence counter wraps two commands in flight carry
// the same number (1); the answer to the first must complete the first, not
// the second one waiting to be sent (whose caller would then sit out the
// response time-out and leave its slot blocking the ring).
TEST_F(RingRaceTest, PassiveCallersOnSeveralThreadsEachSeeTheirOwnCompletion) {
    AnswerCommands();
    constexpr int kPerThread = 150;   // the sequence counter wraps six times
    std::atomic<int> failures{0};
    ULONGLONG t0 = KeQueryInterruptTime();
    std::vector<ossim::Thread> issuers;
    for (int t = 0; t < kThreads; t++) {
        issuers.emplace_back("caller" + std::to_string(t), [&, t] {
            UCHAR payload[48];
            for (int i = 0; i < kPerThread; i++) {
                Stamp(payload, t, i);
                NTSTATUS s = STATUS_UNSUCCESSFUL;
                for (int tries = 0; tries < 20000 && s == STATUS_UNSUCCESSFUL; tries++) {
                    s = KqCmdSendSetQueryRequest(port_.get(), CMD_ID_MIB_INFO, EXT_CID, 0, FW_CMD_SET,
                                                 INIT_CMD_SET_AND_WAIT_RSP, payload, sizeof(payload), nullptr, 0, 0);
                    if (s == STATUS_UNSUCCESSFUL) std::this_thread::yield();   // the slot at the write index is busy
                }
                if (s != STATUS_SUCCESS) failures++;
            }
        });
    }
    for (auto& th : issuers) th.Join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_LT(KeQueryInterruptTime() - t0, (ULONGLONG)FW_CMD_TX_DONE_TIMEOUT) << "a caller sat out a time-out";
    EXPECT_EQ(adapter_->FwCmd.TimedOut, 0u);
    std::vector<std::pair<int, int>> got;
    for (const auto& rec : chip_->TakeTx()) {
        std::pair<int, int> id;
        ASSERT_TRUE(Unstamp(rec.bytes.data() + 64, rec.bytes.size() - 64, &id)) << "a torn command";
        got.push_back(id);
    }
    ExpectEachOnce(got, kPerThread);
}

// Management frames on TX ring 2 from several threads (the MLME thread, the
// DPC and timer callbacks all send them) while the DPC reclaims the ring:
// ring 2's lock and DMA pool 2's lock.
TEST_F(RingRaceTest, ManagementFramesFromSeveralThreadsWhileTheDpcReclaimsRing2) {
    constexpr int kPerThread = 150;
    std::atomic<int> failures{0};
    std::vector<ossim::Thread> senders;
    for (int t = 0; t < kThreads; t++) {
        senders.emplace_back("mgmt" + std::to_string(t), [&, t] {
            for (int i = 0; i < kPerThread; i++) {
                PDMA_BUFFER_ELEMENT e = Token(2);
                if (e == nullptr) {
                    failures++;
                    return;
                }
                Stamp(e->BufferVa, t, i);
                e->FrameLength = 64;
                if (!Send(e, 2, FALSE)) {
                    N6PciFreeToken(adapter_, 2, e, DMA_TOKEN_COUNT);
                    failures++;
                }
            }
        });
    }
    for (auto& th : senders) th.Join();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_TRUE(WaitUntil([&] { return InUse(2) == 0; }));
    std::vector<std::pair<int, int>> got;
    for (const auto& rec : chip_->TakeTx()) {
        std::pair<int, int> id;
        ASSERT_EQ(rec.ring, 2);
        ASSERT_TRUE(Unstamp(rec.bytes.data(), rec.bytes.size(), &id)) << "a torn frame";
        got.push_back(id);
    }
    ExpectEachOnce(got, kPerThread);
    EXPECT_EQ(Reclaim(2), (ULONG)(kThreads * kPerThread) % 128);
    EXPECT_EQ(Pending(2), 0u);
    EXPECT_EQ(FreeCount(2), bus_->Pools[2].Total);
}

// Data frames from several threads on both data rings (two senders each)
// while a third party keeps the chip's transmit-free reports coming, so that
// the DPC returns tokens to pools 0 and 1 and reclaims the rings as the
// senders take tokens and fill descriptors.
TEST_F(RingRaceTest, DataFramesFromSeveralThreadsWhileTheDpcReturnsTheirBuffers) {
    constexpr int kPerThread = 300;
    std::atomic<int> failures{0};
    std::atomic<int> running{kThreads};
    std::vector<ossim::Thread> senders;
    for (int t = 0; t < kThreads; t++) {
        senders.emplace_back("data" + std::to_string(t), [&, t] {
            ULONG r = (ULONG)(t & 1);
            for (int i = 0; i < kPerThread; i++) {
                PDMA_BUFFER_ELEMENT e = Token(r);
                if (e == nullptr) {
                    failures++;
                    break;
                }
                memset(e->BufferVa, 0, 64);
                ULONG dw0 = (ULONG)(r == 0 ? 1 : 0) << 26;   // queue 1 rides TX ring 0, queue 0 ring 1
                memcpy(e->BufferVa, &dw0, 4);
                Stamp(e->BufferVa + 64, t, i);
                e->FrameLength = 64 + 48;
                e->TxRecord = nullptr;
                if (!Send(e, r, TRUE)) {
                    N6PciFreeToken(adapter_, r, e, DMA_TOKEN_COUNT);
                    failures++;
                }
            }
            running--;
        });
    }
    ossim::Thread reporter("reporter", [&] {
        while (running.load() > 0) {
            chip_->ReportFreedTokens();
            ossim::SleepFor100ns(2000);
        }
    });
    for (auto& th : senders) th.Join();
    reporter.Join();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_TRUE(chip_->WaitIdle());
    chip_->ReportFreedTokens();
    ASSERT_TRUE(WaitUntil([&] { return InUse(0) == 0 && InUse(1) == 0; }));
    std::vector<std::pair<int, int>> got;
    std::map<int, size_t> perRing;
    for (const auto& rec : chip_->TakeTx()) {
        std::pair<int, int> id;
        ASSERT_TRUE(Unstamp(rec.frame.data(), rec.frame.size(), &id)) << "a torn frame";
        EXPECT_EQ(rec.ring, id.first & 1);
        perRing[rec.ring]++;
        got.push_back(id);
    }
    ExpectEachOnce(got, kPerThread);
    EXPECT_EQ(perRing[0], perRing[1]);
    for (ULONG r = 0; r < 2; r++) {
        NdisAcquireSpinLock(&bus_->TxRing[r].Lock);
        ULONG cpu = bus_->TxRing[r].CpuIndex;
        NdisReleaseSpinLock(&bus_->TxRing[r].Lock);
        EXPECT_EQ(cpu, (ULONG)(2 * kPerThread) % 4096) << "ring " << r;
        EXPECT_EQ(FreeCount(r), bus_->Pools[r].Total) << "pool " << r;
        EXPECT_EQ(ReadNoFence(&bus_->Pools[r].StaleReturns), 0) << "pool " << r;
    }
}

}  // namespace
}  // namespace kqtest
