// The receive path's peer lookup (MacTableLookup) takes no lock: it must
// give the same answers as a locked one while another thread adds and
// removes peers of the same port.
#include <array>
#include <atomic>
#include <thread>

#include "Common/InternalCmd.h"
#include "Common/ap/MacTable.h"
#include "mlme/mlme_fixture.h"

namespace {

std::array<UCHAR, 6> Mac(UCHAR a) { return {0x02, 0x10, 0x20, 0x30, 0x40, a}; }

class MacLookupRace : public kqtest::MlmeFixture {};

// The port's list is [first, churned..., stable]: each removal takes the
// list apart and puts it back together (the stable peer is off the list for
// a moment) and sends the removed entry to the free list, where an earlier
// peer's address ("gone") still sits in a free entry.  A walk without the
// table's change count misses the stable peer or wanders into the free list
// and finds the gone one; the lookup must do neither.
TEST_F(MacLookupRace, LookupStaysRightWhilePeersComeAndGo) {
    ossim::SetTraceLevel(0xFFFFFFFFu, TRACE_LEVEL_ERROR);   // the churn's traces would slow it down
    PPORT_BLOCK p = P(0);
    PMAC_TABLE_ENTRY gone = MacTableInsertEntry(A, p, Mac(0xEE).data(), 1);
    ASSERT_NE(gone, nullptr);
    ASSERT_TRUE(MacTableDeleteAndResetEntry(A, p, gone->WlanIndex, Mac(0xEE).data(), TRUE));
    PMAC_TABLE_ENTRY first = MacTableInsertEntry(A, p, Mac(1).data(), 1);
    PMAC_TABLE_ENTRY stable = MacTableInsertEntry(A, p, Mac(2).data(), 1);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(stable, nullptr);
    const UCHAR stableWlan = stable->WlanIndex;

    constexpr int kRounds = 20000;
    std::atomic<bool> done{false};
    std::atomic<long> lookups{0};
    // The churn keeps going until the reader has had its share of lookups, however
    // the machine's load schedules the two threads.
    ossim::Thread churn("churn", [&] {
        for (int i = 0; i < kRounds || lookups.load(std::memory_order_relaxed) <= 1000; i++) {
            std::array<UCHAR, 6> a = Mac((UCHAR)(0x80 + i % 4));
            PMAC_TABLE_ENTRY e = MacTableInsertEntry(A, p, a.data(), 1);
            if (e == nullptr) continue;
            // Removing the first peer too reorders the list round the stable one.
            (void)MacTableDeleteAndResetEntry(A, p, e->WlanIndex, a.data(), TRUE);
            if (i % 16 == 0) {
                (void)MacTableDeleteAndResetEntry(A, p, first->WlanIndex, Mac(1).data(), TRUE);
                first = MacTableInsertEntry(A, p, Mac(1).data(), 1);
            }
            // Drain the commands the deletions queue, as the control thread would.
            while (PINTERNAL_CMD cmd = KqDequeueInternalCmd(&A->InternalCmd.ControlQueue)) {
                KqReturnInternalCmdBuffer(A, cmd);
            }
        }
        done.store(true);
    });

    long missedStable = 0, foundGone = 0;
    while (!done.load()) {
        PMAC_TABLE_ENTRY s = MacTableLookup(A, p, Mac(2).data());
        if (s != stable) missedStable++;
        if (MacTableLookupWlanIndex(A, p, Mac(2).data()) != stableWlan) missedStable++;
        if (MacTableLookup(A, p, Mac(0xEE).data()) != nullptr) foundGone++;
        if (++lookups % 64 == 0) std::this_thread::yield();
    }
    churn.Join();
    EXPECT_GT(lookups.load(), 1000);
    EXPECT_EQ(missedStable, 0) << "of " << lookups;
    EXPECT_EQ(foundGone, 0) << "of " << lookups;
}

}  // namespace
