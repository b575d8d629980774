// The fault sweep of the adapter's life through the simulated host: every
// allocation and every DMA common buffer that an open (and a close and free)
// asks for is failed in turn.  Each failed open must leave nothing behind,
// the next open of the same adapter must work, and after its close and the
// free every pool tag is back at zero.
//
// The points come from a clean run recorded by the platform, so the sweep
// follows the driver as it changes.  A loop that asks for the same things
// again and again (16,384 DMA element records, 512 receive buffers) is
// failed in its first, second and last pass; every other request is a point
// of its own.  The sanitizer builds, several times slower, take every
// second (ASan) or fourth (TSan) point.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bringup/bringup_fixture.h"
#include "ossim/control.h"
#include "ossim/device.h"
#include "platform/ndiscommon/NdisCommonHifPci.h"

namespace {

// Every point in the plain build; under the sanitizers (ThreadSanitizer
// slows an open about tenfold) a stride, always ending with the last point.
#if defined(__SANITIZE_THREAD__)
constexpr size_t kStride = 4;
#elif defined(__SANITIZE_ADDRESS__)
constexpr size_t kStride = 2;
#else
constexpr size_t kStride = 1;
#endif

// The driver's allocator asks the pool this many times before it gives up.
constexpr int kAllocatorTries = 6;

// 1-based indexes into a recorded sequence of `n` requests: a run of three
// or more repetitions of a pattern of up to four requests is taken in its
// first, second and last repetition; every other request is taken.
std::vector<int> SweepPoints(size_t n, const std::function<bool(size_t, size_t)>& same) {
    std::vector<int> points;
    size_t i = 0;
    while (i < n) {
        size_t bestPeriod = 0, bestReps = 0;
        for (size_t period = 1; period <= 4; period++) {
            size_t reps = 1;
            for (;;) {
                if (i + (reps + 1) * period > n) break;
                bool repeats = true;
                for (size_t k = 0; k < period && repeats; k++) repeats = same(i + k, i + reps * period + k);
                if (!repeats) break;
                reps++;
            }
            if (reps >= 3 && reps * period > bestReps * bestPeriod) {
                bestPeriod = period;
                bestReps = reps;
            }
        }
        if (bestPeriod == 0) {
            points.push_back((int)(i + 1));
            i++;
            continue;
        }
        for (size_t rep : {(size_t)0, (size_t)1, bestReps - 1}) {
            for (size_t k = 0; k < bestPeriod; k++) points.push_back((int)(i + rep * bestPeriod + k + 1));
        }
        i += bestPeriod * bestReps;
    }
    return points;
}

std::vector<int> Strided(const std::vector<int>& points) {
    std::vector<int> out;
    for (size_t i = 0; i < points.size(); i += kStride) out.push_back(points[i]);
    if (!points.empty() && out.back() != points.back()) out.push_back(points.back());
    return out;
}

// One clean run's requests.
struct Recorded {
    std::vector<ossim::AllocationRecord> openAllocations;
    std::vector<uint32_t> openBuffers;
    std::vector<ossim::AllocationRecord> closeAllocations;
    std::vector<uint32_t> closeBuffers;
};

class BringUpSweep : public kqtest::BringUpFixture {
public:
    static int FailedParts() {
        const testing::TestResult* r = testing::UnitTest::GetInstance()->current_test_info()->result();
        int failed = 0;
        for (int i = 0; i < r->total_part_count(); i++) failed += r->GetTestPartResult(i).failed() ? 1 : 0;
        return failed;
    }
    // Records a clean open, close and free.  `refuseAtLeast` non-zero refuses
    // every common buffer of that length or more throughout (the large pool
    // buffers, so that the pools are built from chunks).
    Recorded Record(uint32_t refuseAtLeast) {
        Recorded r;
        Start();
        if (refuseAtLeast != 0) (void)ossim::FailCommonBuffer(chip->Slot(), 1, refuseAtLeast, true);
        ossim::StartAllocationRecord();
        ossim::StartCommonBufferRecord(chip->Slot());
        EXPECT_EQ(host->Open(), NDIS_STATUS_SUCCESS);
        r.openAllocations = ossim::StopAllocationRecord();
        r.openBuffers = ossim::StopCommonBufferRecord(chip->Slot());
        ossim::StartAllocationRecord();
        ossim::StartCommonBufferRecord(chip->Slot());
        EXPECT_EQ(host->Close(), NDIS_STATUS_SUCCESS);
        host->Free();
        r.closeAllocations = ossim::StopAllocationRecord();
        r.closeBuffers = ossim::StopCommonBufferRecord(chip->Slot());
        EXPECT_EQ(ossim::PoolOutstandingBlocks(), 0);
        EXPECT_EQ(host->Unload(), 0);
        host.reset();
        chip.reset();
        return r;
    }

    static std::vector<int> AllocationPoints(const std::vector<ossim::AllocationRecord>& seq) {
        return Strided(SweepPoints(seq.size(), [&seq](size_t a, size_t b) {
            return seq[a].tag == seq[b].tag && seq[a].bytes == seq[b].bytes;
        }));
    }
    static std::vector<int> BufferPoints(const std::vector<uint32_t>& seq) {
        return Strided(SweepPoints(seq.size(), [&seq](size_t a, size_t b) { return seq[a] == seq[b]; }));
    }

    // Fails the open at one point (armed by `arm`, which returns the fault's
    // fired count reader), then checks what the failed open left, that the
    // same adapter opens again, and that close and free leave every tag at
    // zero.  Returns false when the point failed a check.
    bool OpenFailsAt(const std::string& what, uint32_t refuseAtLeast, const std::function<std::function<int()>()>& arm) {
        SCOPED_TRACE(what);
        const int failuresBefore = FailedParts();
        Start();
        if (refuseAtLeast != 0) (void)ossim::FailCommonBuffer(chip->Slot(), 1, refuseAtLeast, true);
        std::vector<ossim::TagUsage> base = ossim::PoolOutstanding();
        std::function<int()> fired = arm();
        NDIS_STATUS status = host->Open();
        EXPECT_GE(fired(), 1) << "the fault never fired";
        ossim::ClearFaults();
        ossim::ClearCommonBufferFaults(chip->Slot());
        if (status == NDIS_STATUS_SUCCESS) {
            // A forgiven failure (the TLV pools, the MAC table pool): the
            // adapter works without it, and its close still frees all.
            EXPECT_EQ(host->Close(), NDIS_STATUS_SUCCESS);
            EXPECT_TRUE(ProgressClear(Adapter()->BringUp.Progress));
            EXPECT_EQ(ossim::DmaOutstanding(chip->Slot()), 0u);
            EXPECT_EQ(HeldBeyond(base), "");
        } else {
            // A bring-up step failed, or the capability build after it: the
            // teardown has run either way.
            ExpectNothingHeld(base);
        }
        EXPECT_EQ(host->Open(), NDIS_STATUS_SUCCESS) << "the next open";
        EXPECT_EQ(host->Close(), NDIS_STATUS_SUCCESS);
        host->Free();
        EXPECT_EQ(ossim::PoolOutstandingBlocks(), 0) << "blocks left after free-adapter";
        EXPECT_EQ(host->Unload(), 0);
        EXPECT_EQ(ossim::DmaOutstanding(chip->Slot()), 0u);
        host.reset();
        chip.reset();
        // What a point left must not show in the next point's counts.
        ossim::PoolForgetAll();
        return FailedParts() == failuresBefore;
    }

    // Sweeps the open's allocations (those with `onlyTag`, when non-zero)
    // and common buffers of one recorded run.
    void SweepOpen(uint32_t refuseAtLeast, bool allocations, bool buffers, uint32_t onlyTag = 0) {
        Recorded rec = Record(refuseAtLeast);
        ASSERT_FALSE(HasFailure()) << "the clean run failed";
        ASSERT_FALSE(rec.openAllocations.empty());
        ASSERT_FALSE(rec.openBuffers.empty());
        int failedPoints = 0;
        if (allocations) {
            std::vector<int> points;
            for (int nth : AllocationPoints(rec.openAllocations)) {
                if (onlyTag == 0 || rec.openAllocations[(size_t)nth - 1].tag == onlyTag) points.push_back(nth);
            }
            std::printf("open: %zu allocations, %zu points\n", rec.openAllocations.size(), points.size());
            for (int nth : points) {
                const ossim::AllocationRecord& a = rec.openAllocations[(size_t)nth - 1];
                char what[128];
                std::snprintf(what, sizeof what, "allocation %d of the open (tag %s, %zu bytes)", nth,
                              ossim::TagName(a.tag).c_str(), a.bytes);
                bool ok = OpenFailsAt(what, refuseAtLeast, [nth]() -> std::function<int()> {
                    int id = ossim::FailAllocations(nth, kAllocatorTries);
                    return [id] { return ossim::FiredCount(id); };
                });
                if (!ok && ++failedPoints >= 3) return;
            }
        }
        if (buffers) {
            std::vector<int> points = BufferPoints(rec.openBuffers);
            std::printf("open: %zu common buffers, %zu points\n", rec.openBuffers.size(), points.size());
            for (int nth : points) {
                char what[128];
                std::snprintf(what, sizeof what, "common buffer %d of the open (%u bytes)", nth,
                              (unsigned)rec.openBuffers[(size_t)nth - 1]);
                bool ok = OpenFailsAt(what, refuseAtLeast, [this, nth]() -> std::function<int()> {
                    NDIS_HANDLE slot = chip->Slot();
                    int id = ossim::FailCommonBuffer(slot, nth);
                    return [slot, id] { return ossim::DmaFaultFired(slot, id); };
                });
                if (!ok && ++failedPoints >= 3) return;
            }
        }
    }
};

TEST_F(BringUpSweep, EachAllocationOfTheOpen) { SweepOpen(0, true, false); }

TEST_F(BringUpSweep, EachCommonBufferOfTheOpen) { SweepOpen(0, false, true); }

// With the large pool buffers refused the pools are built from chunks of
// eight buffers: each chunk and each element record of that path in turn.
TEST_F(BringUpSweep, EachCommonBufferAndRecordOfThePoolsBuiltFromChunks) {
    SweepOpen(32u * 4096u, true, true, KQ_TAG_DMA_ELEMENT);
}

// The close and the free: each of their allocations and common buffers in
// turn after a clean open; every tag ends at zero and the chip can be
// opened by a new adapter.
TEST_F(BringUpSweep, EachAllocationOfTheCloseAndFree) {
    Recorded rec = Record(0);
    ASSERT_FALSE(HasFailure()) << "the clean run failed";
    std::vector<int> points = AllocationPoints(rec.closeAllocations);
    std::printf("close and free: %zu allocations, %zu common buffers, %zu points\n", rec.closeAllocations.size(),
                rec.closeBuffers.size(), points.size());
    // Nothing in a close may need a common buffer.
    EXPECT_TRUE(rec.closeBuffers.empty());
    for (int nth : points) {
        SCOPED_TRACE("allocation " + std::to_string(nth) + " of the close and free");
        Start();
        ASSERT_EQ(host->Open(), NDIS_STATUS_SUCCESS);
        int id = ossim::FailAllocations(nth, kAllocatorTries);
        (void)host->Close();
        host->Free();
        EXPECT_GE(ossim::FiredCount(id), 1) << "the fault never fired";
        ossim::ClearFaults();
        EXPECT_EQ(ossim::PoolOutstandingBlocks(), 0);
        EXPECT_EQ(host->Unload(), 0);
        EXPECT_EQ(ossim::DmaOutstanding(chip->Slot()), 0u);
        host.reset();
        chip.reset();
        if (HasFailure()) return;
    }
}

TEST(BringUpSweepPoints, LoopsAreTakenInTheirFirstSecondAndLastPass) {
    struct Row {
        const char* name;
        std::string sequence;
        std::vector<int> points;
    };
    const Row rows[] = {
        {"no repetition", "abcd", {1, 2, 3, 4}},
        {"two passes are not a loop", "aab", {1, 2, 3}},
        {"a run of one", "xaaaaay", {1, 2, 3, 6, 7}},
        {"a run of a pair", "xababababy", {1, 2, 3, 4, 5, 8, 9, 10}},
        {"a run of three", "abcabcabc", {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"two loops in a row", "aaaabbb", {1, 2, 4, 5, 6, 7}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string& s = r.sequence;
        EXPECT_EQ(SweepPoints(s.size(), [&s](size_t a, size_t b) { return s[a] == s[b]; }), r.points);
    }
}

}  // namespace
