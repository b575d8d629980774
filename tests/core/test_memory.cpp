// Memory with metadata: block layout, the six tries, the header and trailer
// checks on free (overrun, double free), reallocation and the byte routines.
#include <gtest/gtest.h>

#include <cstring>

#include "ossim/control.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "support/verifier.h"

namespace {

using kqtest::MachineTest;

// Checks the tagged allocator from outside. A test allocates through the metadata functions, then
// reads the raw block around the returned pointer, the simulated pool's per-tag usage, injected
// allocation faults and the trace text to see what happened. The caller's pointer sits 40 bytes
// into a block that is 45 bytes larger than the request, so the tests that look at raw memory
// depend on that layout. The last two tests cover the byte routines and the lock wrappers, which
// need no such block.
constexpr ULONG kTag = KQ_POOL_TAG('Q', 'K', 't', 'm');
// Longer than the ten characters the header keeps, so the layout test can tell that the tail of
// the path is stored and not its start.
const char* kPath = "/src/driver/platform/SomeComponent.cpp";

class MemoryTest : public MachineTest {};

TEST_F(MemoryTest, BlockLayoutHeaderAndTrailer) {
    PVOID p = nullptr;
    ASSERT_EQ(AllocationMemoryWithMetaData(nullptr, &p, 10, kTag, kPath, 123), STATUS_SUCCESS);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(ossim::PoolUsage(kTag).blocks, 1);
    // The 45 extra bytes are 40 of header before the caller's area and 5 of trailer after it: four
    // characters and a terminating zero.
    EXPECT_EQ(ossim::PoolUsage(kTag).bytes, 10 + 45);
    const UCHAR* block = (const UCHAR*)p - 40;
    EXPECT_EQ(std::memcmp(block, "5270", 4), 0);
    EXPECT_EQ(block[4], 0);
    EXPECT_EQ(std::memcmp(block + 5, "ponent.cpp", 10), 0);   // last 10 characters of the path
    EXPECT_EQ(block[15], 0);
    const auto* h = (const MEMORY_METADATA_HEADER*)block;
    EXPECT_EQ(h->Line, 123u);
    EXPECT_EQ(h->BlockSize, 55u);
    // The trailer starts right after the caller's bytes, at 40 + 10 = 50, and repeats the four
    // characters that open the header. With its zero at offset 54 it ends the 55-byte block.
    EXPECT_EQ(std::memcmp(block + 40 + 10, "5270", 4), 0);
    EXPECT_EQ(block[44 + 10], 0);
    FreeMemoryWithMetaData(p, 10);
    EXPECT_EQ(ossim::PoolUsage(kTag).blocks, 0);
}

TEST_F(MemoryTest, ZeroAndOverflowingSizesAreRefused) {
    // A marker value that is never dereferenced. It must survive both refusals, which shows that
    // the output pointer is not written on failure.
    PVOID p = (PVOID)0x1;
    EXPECT_EQ(AllocationMemoryWithMetaData(nullptr, &p, 0, kTag, kPath, 1), STATUS_INVALID_PARAMETER);
    // Adding the 45 bytes of overhead wraps in 32 bits: 0xFFFFFFF0 + 45 gives 29. Without the
    // refusal a tiny block would pass for a huge one.
    EXPECT_EQ(AllocationMemoryWithMetaData(nullptr, &p, 0xFFFFFFF0u, kTag, kPath, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(p, (PVOID)0x1);
    EXPECT_EQ(ossim::PoolUsage(kTag).blocks, 0);
}

TEST_F(MemoryTest, SixTriesBeforeGivingUp) {
    // Five failures in a row: the sixth try succeeds.
    for (int i = 1; i <= 5; i++) ossim::FailAllocation(i, kTag);
    PVOID p = nullptr;
    ASSERT_EQ(AllocationMemoryWithMetaData(nullptr, &p, 8, kTag, kPath, 1), STATUS_SUCCESS);
    FreeMemoryWithMetaData(p, 8);

    ossim::ClearFaults();
    // With true as the last argument the fault keeps firing from the first allocation on, so its
    // fired count equals the number of tries one call makes.
    int all = ossim::FailAllocation(1, kTag, true);
    PVOID q = (PVOID)0x2;
    EXPECT_EQ(AllocationMemoryWithMetaData(nullptr, &q, 8, kTag, kPath, 1), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ossim::FiredCount(all), 6);
    EXPECT_EQ(q, (PVOID)0x2);
    EXPECT_EQ(ossim::PoolUsage(kTag).blocks, 0);
}

TEST_F(MemoryTest, OverrunIsCaughtAndTheBlockStillReturned) {
    PVOID p = nullptr;
    ASSERT_EQ(KQ_ALLOC(nullptr, &p, 16, kTag), STATUS_SUCCESS);
    ((UCHAR*)p)[16] = 0xAA;   // one byte past the caller's area
    // Offset 16 is the first trailer byte of a 16-byte request, so the damage shows only when the
    // block is freed. The block must still leave the pool, or an overrun would also become a leak.
    FreeMemoryWithMetaData(p, 16);
    EXPECT_TRUE(ossim::TraceContains("overrun"));
    EXPECT_EQ(ossim::PoolUsage(kTag).blocks, 0);
}

TEST_F(MemoryTest, DoubleFreeIsCaughtAndNotFreedTwice) {
    PVOID p = nullptr;
    ASSERT_EQ(KQ_ALLOC(nullptr, &p, 32, kTag), STATUS_SUCCESS);
    FreeMemoryWithMetaData(p, 32);
    // Emptied between the two calls, so the message found below can only come from the second
    // free.
    ossim::ClearTrace();
    FreeMemoryWithMetaData(p, 32);   // the pool would file a "pool" report if it were freed again
    EXPECT_TRUE(ossim::TraceContains("double free"));
    EXPECT_EQ(ossim::PoolUsage(kTag).blocks, 0);
}

TEST_F(MemoryTest, WrongSizeOnFreeIsTracedAndTheRecordedSizeUsed) {
    PVOID p = nullptr;
    ASSERT_EQ(KQ_ALLOC(nullptr, &p, 32, kTag), STATUS_SUCCESS);
    // One less than the 32 bytes allocated. The mismatch is reported, yet the block goes back to
    // the pool.
    FreeMemoryWithMetaData(p, 31);
    EXPECT_TRUE(ossim::TraceContains("freed with size 31"));
    EXPECT_EQ(ossim::PoolUsage(kTag).blocks, 0);
}

TEST_F(MemoryTest, ReallocationZeroesOrKeepsAndKeepsTheOldBlockOnFailure) {
    PVOID p = nullptr;
    ASSERT_EQ(KQ_ALLOC(nullptr, &p, 4, kTag), STATUS_SUCCESS);
    std::memcpy(p, "abcd", 4);
    // The fifth argument decides whether the old bytes survive. It is 1 here, so the four letters
    // carry over and the four new bytes are zero; the next call passes 0 and gets six zero bytes.
    ASSERT_EQ(ReallocationMemoryWithMetaData(nullptr, &p, 4, 8, 1, 1, kTag), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(p, "abcd\0\0\0\0", 8), 0);
    ASSERT_EQ(ReallocationMemoryWithMetaData(nullptr, &p, 8, 6, 0, 1, kTag), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(p, "\0\0\0\0\0\0", 6), 0);
    EXPECT_EQ(ossim::PoolUsage(kTag).blocks, 1);

    // After a failed reallocation the caller still owns the old block at its old size, which is
    // why the final free passes 6 and not 64.
    PVOID old = p;
    ossim::FailAllocation(1, kTag, true);
    EXPECT_EQ(ReallocationMemoryWithMetaData(nullptr, &p, 6, 64, 1, 1, kTag), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(p, old);
    // The fault is lifted first, so the failure that follows comes from passing a null block and
    // not from the injected fault.
    ossim::ClearFaults();
    PVOID none = nullptr;
    EXPECT_EQ(ReallocationMemoryWithMetaData(nullptr, &none, 0, 8, 0, 0, kTag), STATUS_UNSUCCESSFUL);
    FreeMemoryWithMetaData(p, 6);
    EXPECT_EQ(ossim::PoolUsage(kTag).blocks, 0);
}

TEST_F(MemoryTest, ByteRoutines) {
    // The result names the side with the larger byte at the first difference: 1 for the first
    // buffer, 2 for the second, 0 when they are equal.
    EXPECT_EQ(MemoryCompare("ab", "ac", 2), 2u);
    EXPECT_EQ(MemoryCompare("ac", "ab", 2), 1u);
    EXPECT_EQ(MemoryCompare("ab", "ab", 2), 0u);
    EXPECT_EQ(MemoryCompare("\x80", "\x01", 1), 1u);   // bytes compare unsigned
    EXPECT_EQ(MemoryEqual("xy", "xy", 2), 1u);
    EXPECT_EQ(MemoryEqual("xy", "xz", 2), 0u);

    // Compared a word at a time: every length around the word sizes, at odd
    // offsets, one byte changed at each position (up and down) and the
    // first of two differences deciding; memcmp gives the expected order.
    uint8_t a[64], b[64];
    for (ULONG offset = 0; offset < 3; offset++) {
        for (ULONG length = 1; length <= 40; length++) {
            for (ULONG at = 0; at < length; at++) {
                for (int delta : {1, -1}) {
                    // Both buffers are rebuilt on every pass because the previous one altered
                    // them. No byte of this pattern is 0x00 or 0xFF, so a step of one up or down
                    // never wraps.
                    for (ULONG i = 0; i < sizeof a; i++) a[i] = b[i] = (uint8_t)(0x40 + i * 7);
                    b[offset + at] = (uint8_t)(b[offset + at] + delta);
                    // Skipped when the changed byte is already the last. On a little-endian
                    // machine, comparing loaded words as plain integers would let this later byte
                    // outweigh the earlier one.
                    if (at + 1 < length) a[offset + length - 1] ^= 0xFF;   // a later difference the other way
                    int want = std::memcmp(a + offset, b + offset, length);
                    // memcmp promises only the sign of its result, so it is mapped to the 0, 1 or
                    // 2 that MemoryCompare returns.
                    ULONG expected = want == 0 ? 0u : want > 0 ? 1u : 2u;
                    ASSERT_EQ(MemoryCompare(a + offset, b + offset, length), expected)
                        << "offset " << offset << " length " << length << " at " << at;
                    ASSERT_EQ(MemoryEqual(a + offset, b + offset, length), 0u);
                }
            }
            for (ULONG i = 0; i < sizeof a; i++) a[i] = b[i] = (uint8_t)i;
            a[offset + length] = 1;   // past the end: not compared
            ASSERT_EQ(MemoryEqual(a + offset, b + offset, length), 1u) << "length " << length;
        }
    }

    char dst[4] = {'1', '2', '3', '4'};
    // A zero length, a null target and a null source each return null and leave the target as it
    // was, so null does not always mean a bad pointer.
    EXPECT_EQ(MemoryCopy(dst, "ab", 0), nullptr);
    EXPECT_EQ(MemoryCopy(nullptr, "ab", 2), nullptr);
    EXPECT_EQ(MemoryCopy(dst, nullptr, 2), nullptr);
    EXPECT_EQ(std::memcmp(dst, "1234", 4), 0);
    EXPECT_EQ(MemoryCopy(dst, "ab", 2), dst);
    EXPECT_EQ(std::memcmp(dst, "ab34", 4), 0);
    // The length comes before the fill value, the reverse of memset.
    MemoryFill(dst, 3, 'z');
    MemoryFill(nullptr, 3, 'z');
    EXPECT_EQ(std::memcmp(dst, "zzz4", 4), 0);
    MemoryZero(dst, 2);
    MemoryZero(nullptr, 2);
    EXPECT_EQ(std::memcmp(dst, "\0\0z4", 4), 0);
}

TEST_F(MemoryTest, LockWrappersCount) {
    // The counter is global and may already be above zero, so only the difference is checked.
    LONG before = g_MemoryCounters.SpinLocksInitialised;
    NDIS_SPIN_LOCK lock;
    SpinLockAllocate(&lock);
    SpinLockFree();
    EXPECT_EQ(g_MemoryCounters.SpinLocksInitialised, before + 1);

    PNDIS_RW_LOCK_EX rw = NdisAllocateRWLock(nullptr);
    ASSERT_NE(rw, nullptr);
    // Each acquire gets this state and the matching release takes it back. The read hold must be
    // released before the write acquire, which would otherwise wait for it forever.
    LOCK_STATE_EX state{};
    ReadWriteLockAcquireRead(rw, &state);
    ReadWriteLockRelease(rw, &state);
    ReadWriteLockAcquireWrite(rw, &state);
    ReadWriteLockRelease(rw, &state);
    NdisFreeRWLock(rw);
}

}  // namespace
