// MLME buffer pool, port timers, frame assembly, TIM parsing, the LFSR and
// the BSS index slots.
#include <string>

#include "mlme/mlme_fixture.h"

namespace {

class MlmeBufferTest : public kqtest::MlmeFixture {};

// The fixture starts with 20 blocks. The 21st request finds none free, so the pool adds one block,
// and the frees afterwards put that block on the free list with the others instead of releasing
// it.
TEST_F(MlmeBufferTest, PoolGrowsByOneAndKeepsEveryBlock) {
    PMLME_BUFFER_POOL pool = &A->Mlme.BufferPool;
    EXPECT_EQ(pool->TotalBlocks, 20u);
    EXPECT_EQ(ossim::PoolUsage(KQ_TAG_MLME_BUFFER).blocks, 20 + 1);   // + the repository block
    std::vector<PUCHAR> held;
    // One request more than the 20 starting blocks, so i = 20 is the one that forces growth. The
    // owner tag differs per request.
    for (int i = 0; i < 21; i++) {
        PUCHAR b = nullptr;
        ASSERT_EQ(MlmeAllocateMemoryEx(A, MLME_OWNER_TAG(7, 100 + i), &b), STATUS_SUCCESS);
        held.push_back(b);
    }
    EXPECT_EQ(pool->TotalBlocks, 21u);
    EXPECT_EQ(pool->UsedBlocks, 21u);
    EXPECT_EQ(pool->FreeBlocks, 0u);
    for (PUCHAR b : held) MlmeFreeMemory(A, b);
    EXPECT_EQ(pool->FreeBlocks, 21u);
    EXPECT_EQ(pool->UsedBlocks, 0u);
    // Counted in pool allocations: 21 buffer blocks plus the repository block, so growth added one
    // allocation and the frees released none.
    EXPECT_EQ(ossim::PoolUsage(KQ_TAG_MLME_BUFFER).blocks, 21 + 1);
}

TEST_F(MlmeBufferTest, FailedGrowthChangesNothing) {
    std::vector<PUCHAR> held(20);
    for (auto& b : held) ASSERT_EQ(MlmeAllocateMemoryEx(A, 1, &b), STATUS_SUCCESS);
    // Armed after the pool is drained, so the twenty requests above succeed and the next one,
    // which needs a new block, meets the failure.
    int fault = ossim::FailAllocation(1, KQ_TAG_MLME_BUFFER, true);
    // Starts as a non-null junk pointer, so the null check below proves that the failing call
    // cleared the output itself.
    PUCHAR extra = reinterpret_cast<PUCHAR>(1);
    EXPECT_FALSE(NT_SUCCESS(MlmeAllocateMemoryEx(A, 1, &extra)));
    EXPECT_GE(ossim::FiredCount(fault), 1);
    EXPECT_EQ(extra, nullptr);
    EXPECT_EQ(A->Mlme.BufferPool.TotalBlocks, 20u);
    EXPECT_EQ(A->Mlme.BufferPool.UsedBlocks, 20u);
    ossim::ClearFaults();
    for (auto b : held) MlmeFreeMemory(A, b);
}

TEST_F(MlmeBufferTest, BadReturnsAreIgnored) {
    MlmeFreeMemory(A, nullptr);
    PUCHAR b = nullptr;
    ASSERT_EQ(MlmeAllocateMemoryEx(A, 1, &b), STATUS_SUCCESS);
    // The caller holds the address of the Frame member, and CONTAINING_RECORD steps back to the
    // block header in front of it, where the magic is kept.
    PMLME_BUFFER block = CONTAINING_RECORD(b, MLME_BUFFER, Frame);
    block->Magic = 0x12345678;
    MlmeFreeMemory(A, b);                                   // wrong magic: not taken back
    EXPECT_EQ(A->Mlme.BufferPool.UsedBlocks, 1u);
    // With the right magic back, the same pointer is accepted. Without this the block would stay
    // counted as used.
    block->Magic = MLME_BUFFER_MAGIC;
    MlmeFreeMemory(A, b);
    EXPECT_EQ(A->Mlme.BufferPool.UsedBlocks, 0u);
}

TEST_F(MlmeBufferTest, BufferHeldAtTeardownIsStillReleasedAndLaterReturnsDoNothing) {
    PUCHAR b = nullptr;
    ASSERT_EQ(MlmeAllocateMemoryEx(A, MLME_OWNER_TAG(3, 42), &b), STATUS_SUCCESS);
    // The pool goes away while b is still out. The usage count below falls to the repository
    // alone, so the memory behind b is gone too and b must not be touched after this.
    MlmeMemoryPoolFree(A);
    EXPECT_EQ(A->Mlme.BufferPool.PoolReady, 0);
    EXPECT_EQ(ossim::PoolUsage(KQ_TAG_MLME_BUFFER).blocks, 1);   // only the repository is left
    PUCHAR again = nullptr;
    EXPECT_EQ(MlmeAllocateMemoryEx(A, 1, &again), STATUS_UNSUCCESSFUL);
    // Re-build so the fixture's halt has a pool to free.
    ASSERT_EQ(MlmeMemoryPoolInit(A, 2), STATUS_SUCCESS);
}

TEST_F(MlmeBufferTest, PortTimersCarryTheirNamesAndScope) {
    PPORT_BLOCK p1 = AddPort(1, PORT_TYPE_SOFT_AP, PORT_SUBTYPE_SOFT_AP);
    auto& t0 = P(0)->Mlme.Timers.Timer;
    auto& t1 = p1->Mlme.Timers.Timer;
    // The table is indexed by timer id, so entry i must carry Id == i. Port 0 holds the
    // adapter-wide timers as well as its own, while port 1 gets just those not marked AdapterWide.
    for (ULONG i = 0; i < MLME_TIMER_COUNT; i++) {
        const MLME_TIMER_DESC& d = g_MlmeTimerTable[i];
        EXPECT_EQ(d.Id, i);
        bool port0 = d.Id != MLME_TIMER_SLEEPY_INFO;   // "LowPowerEnable" is 0 here
        EXPECT_EQ(t0[i].Allocated != 0, port0) << d.Name;
        EXPECT_EQ(t1[i].Allocated != 0, !d.AdapterWide) << d.Name;
        if (t0[i].Allocated) {
            // The timer record keeps 40 bytes of the name (three names are longer).
            EXPECT_EQ(std::string((const char*)t0[i].Name), std::string(d.Name).substr(0, 39));
            EXPECT_EQ(t0[i].Owner, P(0));
        }
    }
    // Two different timer ids share this name, so a timer cannot be told from its name alone.
    EXPECT_EQ(std::string((const char*)t1[MLME_TIMER_CONNECTION_COMPLETE].Name), "ConnectionTimeoutTimer");
    EXPECT_EQ(std::string((const char*)t1[MLME_TIMER_CONNECTION_START].Name), "ConnectionTimeoutTimer");
    EXPECT_TRUE(t0[MLME_TIMER_PERIODIC_EXEC].Armed);
    EXPECT_FALSE(t1[MLME_TIMER_PERIODIC_EXEC].Allocated);
    EXPECT_TRUE(A->Mlme.SerCheckTxStopTimer.Allocated);
    // Creating again does nothing; freeing frees every timer of the port.
    ASSERT_EQ(MlmePortTimeInit(A, p1), STATUS_SUCCESS);
    MlmePortFreeTimer(A, p1);
    for (ULONG i = 0; i < MLME_TIMER_COUNT; i++) EXPECT_FALSE(t1[i].Allocated);
    MlmePortFreeTimer(A, p1);   // twice: nothing more
}

// ---- frames ------------------------------------------------------------------------------
TEST_F(MlmeBufferTest, HeaderAndFrameAssembly) {
    HEADER_802_11 h;
    // Junk in the whole header makes a field that the initialiser forgot to write show up as 0xEE
    // bytes.
    memset(&h, 0xEE, sizeof h);
    const UCHAR a1[6] = {1, 2, 3, 4, 5, 6}, a3[6] = {9, 9, 9, 9, 9, 9};
    MgntFrameHeaderInit(A, P(0), &h, MGMT_SUBTYPE_DEAUTH, 1, a1, a3);
    // Deauthentication is subtype 12, and 12 << 4 gives 0xC0 with type 0. The argument 1 sets the
    // To DS bit, 0x0100, which makes 0x01C0.
    EXPECT_EQ(h.FrameControl, 0x01C0);
    EXPECT_EQ(h.Duration, 0);
    EXPECT_EQ(h.SequenceControl, 0);
    EXPECT_EQ(memcmp(h.Addr2, P(0)->OwnMacAddress, 6), 0);
    EXPECT_EQ(memcmp(h.Addr3, a3, 6), 0);

    std::vector<UCHAR> buf(MLME_BUFFER_SIZE, 0x55);
    // A non-zero start shows that an empty field list writes 0 to the total, while the 0x55 check
    // shows that the buffer itself is left alone.
    ULONG total = 7;
    EXPECT_EQ(MakeFrameFromFields(buf.data(), &total, END_OF_ARGS), 0u);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(buf[0], 0x55);
    USHORT reason = 7;
    // Fields come as length and pointer pairs up to END_OF_ARGS. The lengths are cast because a
    // variadic call converts nothing to ULONG. A zero length with a null pointer adds nothing: 24
    // + 0 + 2 = 26, and the reason lands at offset 24, low byte first.
    EXPECT_EQ(MakeFrameFromFields(buf.data(), &total, (ULONG)sizeof h, &h, (ULONG)0, nullptr, (ULONG)2, &reason,
                                  END_OF_ARGS),
              26u);
    EXPECT_EQ(total, 26u);
    EXPECT_EQ(buf[24], 7);
    std::vector<UCHAR> big(MLME_BUFFER_SIZE, 1);
    // A field that fills the buffer exactly is still accepted. The next call asks for 24 +
    // (MLME_BUFFER_SIZE - 23), which is one byte too many, and gets a length of 0.
    EXPECT_EQ(MakeFrameFromFields(buf.data(), &total, (ULONG)MLME_BUFFER_SIZE, big.data(), END_OF_ARGS),
              MLME_BUFFER_SIZE);
    // One byte past the buffer: nothing is built.
    EXPECT_EQ(MakeFrameFromFields(buf.data(), &total, (ULONG)sizeof h, &h, (ULONG)(MLME_BUFFER_SIZE - 23), big.data(),
                                  END_OF_ARGS),
              0u);
    EXPECT_EQ(total, 0u);
}

// A station's bit is octet aid / 8, bit aid % 8, counted from the offset in the control byte. Aid
// 17 is octet 2, bit 1, so with offset 2 it is 0x02 in the first bitmap byte. Aid 9 is octet 1,
// which lies below that offset and reads as clear.
TEST_F(MlmeBufferTest, TimElementTable) {
    struct Row {
        const char* name;
        // Element id 5, length, DTIM count, DTIM period, bitmap control, then the partial bitmap.
        // Short rows stop early, and the fields they lack are expected as 0.
        std::vector<UCHAR> tim;
        USHORT aid;
        // The group flag needs both a DTIM count of 0 and bit 0 of the control byte, which is why
        // count 2 with control 1 gives 0.
        UCHAR group, own, count, period;
    } rows[] = {
        {"DTIM with group traffic", {5, 4, 0, 3, 1, 0}, 1, 1, 0, 0, 3},
        {"count 2, control 1: no group", {5, 4, 2, 3, 1, 0}, 1, 0, 0, 2, 3},
        {"aid 9 offset 0", {5, 5, 0, 1, 0, 0x00, 0x02}, 9, 0, 1, 0, 1},
        {"aid 9 below an offset-2 bitmap", {5, 5, 0, 1, 2, 0x00, 0x02}, 9, 0, 0, 0, 1},
        {"aid 17 in an offset-2 bitmap", {5, 4, 0, 1, 2, 0x02}, 17, 0, 1, 0, 1},
        {"aid past the bitmap", {5, 4, 0, 1, 0, 0xFF}, 8, 0, 0, 0, 1},
        {"short TIM: no bitmap", {5, 3, 0, 1, 0}, 0, 0, 0, 0, 1},
        {"truncated TIM", {5, 1, 0}, 0, 0, 0, 0, 0},
        {"empty TIM", {5, 0}, 0, 0, 0, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Exactly the element's bytes, so ASan sees any read past it.
        std::vector<UCHAR> heap(r.tim);
        UCHAR len = 0xEE, group = 0xEE, count = 0xEE, period = 0xEE, own = 0xEE;
        // The call reports TRUE even for the truncated and empty elements, so a caller cannot use
        // the result to detect missing fields.
        EXPECT_TRUE(GetTimIEInfo(heap.data(), r.aid, &len, &group, &count, &period, &own));
        EXPECT_EQ(len, r.tim[1]);
        EXPECT_EQ(group, r.group);
        EXPECT_EQ(own, r.own);
        EXPECT_EQ(count, r.count);
        EXPECT_EQ(period, r.period);
    }
}

TEST_F(MlmeBufferTest, LfsrSeedingAndRepeatability) {
    auto seq = [&](ULONG seed) {
        LfsrSetSeed(A, seed);
        std::vector<UCHAR> v;
        for (int i = 0; i < 16; i++) v.push_back(RandomLfsrByte(A));
        return v;
    };
    // Seed 0 gives the sequence of seed 1. An all-zero shift register would stay at zero for ever,
    // so zero cannot serve as a state.
    EXPECT_EQ(seq(0), seq(1));
    EXPECT_EQ(seq(0xC0FFEE), seq(0xC0FFEE));
    EXPECT_NE(seq(1), seq(2));
    A->Mlme.LfsrState = 0;   // unseeded: seeds itself from the clock
    (void)RandomLfsrByte(A);
    EXPECT_NE(A->Mlme.LfsrState, 0u);
    // A long period: no repeat of the state within the first 100,000 steps.
    LfsrSetSeed(A, 1);
    // Each byte takes 8 steps, so 12,500 bytes make 100,000 steps. The state is compared with the
    // seed after each byte.
    for (int i = 0; i < 12500; i++) {
        (void)RandomLfsrByte(A);
        ASSERT_NE(A->Mlme.LfsrState, 1u);
    }
}

// ---- BSS index slots --------------------------------------------------------------------------
TEST_F(MlmeBufferTest, BssIndexSlots) {
    std::vector<PPORT_BLOCK> ports = {P(0)};
    // Five ports compete for four ordinary slots and four own-MAC indexes. The last two arguments
    // of the slot call below are the network type and the reserved-slot flag.
    for (ULONG n = 1; n < 5; n++) ports.push_back(AddPort(n, PORT_TYPE_STATION, PORT_SUBTYPE_STATION));
    for (ULONG n = 0; n < 4; n++) {
        PBSS_INDEX_SLOT s = cnmInitAndGetBssIndexForPort(A, ports[n], 0, 0);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s, cnmGetBssSlot(A, n));
        EXPECT_EQ(ports[n]->BssIndex, n);
        EXPECT_EQ(ports[n]->OwnMacIndex, n);
    }
    EXPECT_EQ(cnmInitAndGetBssIndexForPort(A, ports[4], 0, 0), nullptr);   // own-MAC indexes 0..3 used
    // A port that holds slot 2 gets it back; only the network type changes.
    EXPECT_EQ(cnmInitAndGetBssIndexForPort(A, ports[2], 7, 0), cnmGetBssSlot(A, 2));
    EXPECT_EQ(ports[2]->NetworkType, 7);
    EXPECT_EQ(ports[2]->BssIndex, 2);
    // Reserved slot.
    EXPECT_EQ(cnmInitAndGetBssIndexForPort(A, ports[4], 3, 1), cnmGetBssSlot(A, 4));
    EXPECT_EQ(cnmGetPortBssIndex(A, ports[4]), 4);
    EXPECT_EQ(cnmGetBssSlotPort(A, 4), ports[4]);
    // Index 5 lies past the last slot, 4. The lookups must answer with 255 or null rather than
    // read beyond the slot table.
    ports[4]->BssIndex = 5;
    EXPECT_EQ(cnmGetPortBssIndex(A, ports[4]), 255);
    EXPECT_EQ(cnmGetPortBssSlot(A, ports[4]), nullptr);
    EXPECT_EQ(cnmGetBssSlot(A, 5), nullptr);
    EXPECT_EQ(cnmGetBssSlotPort(A, 5), nullptr);
    // Freeing keeps the port pointer; the freed slot and own-MAC index are reused.
    cnmFreeBssInfo(A, cnmGetBssSlot(A, 1));
    cnmFreeBssInfo(A, nullptr);
    EXPECT_EQ(cnmGetBssSlotPort(A, 1), ports[1]);
    // 0xFF marks the port as holding no slot, so the next call hands out a free one, here slot 1,
    // instead of returning one already held.
    ports[4]->BssIndex = 0xFF;
    EXPECT_EQ(cnmInitAndGetBssIndexForPort(A, ports[4], 0, 0), cnmGetBssSlot(A, 1));
    EXPECT_EQ(ports[4]->OwnMacIndex, 1);
    cnmInitBssInfo(A);
}

TEST_F(MlmeBufferTest, RateSetToBitmapAndAuthMode) {
    USHORT rates = 0, basic = 0;
    UCHAR unlisted = 9;
    // Bit 7 marks a basic rate and the rest counts units of 0.5 Mbps: 1, 2, 5.5 and 11 Mbps fill
    // bits 0 to 3, giving 0x000F. The first two carry the basic mark, giving 0x0003.
    const UCHAR sup[] = {0x82, 0x84, 0x0B, 0x16};
    RateSetToBitmap(sup, 4, nullptr, 0, &rates, &basic, &unlisted);
    EXPECT_EQ(rates, 0x000F);
    EXPECT_EQ(basic, 0x0003);
    EXPECT_EQ(unlisted, 0);
    // Value 127 with the basic mark maps to bit 15 in both maps. The earlier contents are
    // replaced, not added to.
    const UCHAR ext[] = {0xFF};
    RateSetToBitmap(nullptr, 0, ext, 1, &rates, &basic, &unlisted);
    EXPECT_EQ(rates, 0x8000);
    EXPECT_EQ(basic, 0x8000);
    // Value 3 with the basic mark matches no listed rate, so both maps stay empty and the unlisted
    // output reports it.
    const UCHAR odd[] = {0x83};
    RateSetToBitmap(odd, 1, nullptr, 0, &rates, &basic, &unlisted);
    EXPECT_EQ(rates, 0);
    EXPECT_EQ(basic, 0);
    EXPECT_EQ(unlisted, 1);
    const ULONG in[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    // Modes 3 to 7 map to themselves and 2 maps to 1. Modes 0, 1 and those past 7 fall back to 0.
    const UCHAR out[] = {0, 0, 1, 3, 4, 5, 6, 7, 0, 0};
    for (int i = 0; i < 10; i++) EXPECT_EQ(AuthModeToFwAuthMode(in[i]), out[i]) << in[i];
}

}  // namespace

namespace {

class MlmeInitTest : public kqtest::MlmeFixture {};

TEST_F(MlmeInitTest, FailedPoolFillIsReportedAndPortZeroStillGetsItsMachines) {
    // The fixture has already initialised the layer, so it is halted first and MlmeInit below
    // fills a fresh pool.
    MlmeHalt(A, P(0));
    // The fifth allocation under this tag fails, which leaves the pool with the four blocks made
    // before it.
    int fault = ossim::FailAllocation(5, KQ_TAG_MLME_BUFFER, true);
    // The error is reported, yet initialisation goes on: the pool is marked ready, and port 0 gets
    // its state machines and timers.
    EXPECT_FALSE(NT_SUCCESS(MlmeInit(A)));
    EXPECT_GE(ossim::FiredCount(fault), 1);
    ossim::ClearFaults();
    EXPECT_EQ(A->Mlme.BufferPool.PoolReady, 1);
    EXPECT_EQ(A->Mlme.BufferPool.TotalBlocks, 4u);
    EXPECT_EQ(A->Mlme.Reposit.Entry, nullptr);             // the table set-up was skipped
    EXPECT_NE(P(0)->Mlme.SyncMachine.TransFunc, nullptr);
    EXPECT_TRUE(P(0)->Mlme.Timers.Timer[MLME_TIMER_PERIODIC_EXEC].Allocated);
    // The layer still works with the blocks it has.
    EXPECT_TRUE(MlmeEnqueue(A, P(0), SYNC_STATE_MACHINE, 0, 0, nullptr));
    MlmeHandler(A);
    EXPECT_TRUE(MlmeQueueEmpty(&A->Mlme.Queue));
}

}  // namespace
