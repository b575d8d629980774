// Soak: the host's Wi-Fi Direct group owner on one open adapter.  Group
// start, a Wi-Fi Direct client joining (4-way handshake, a ping each way),
// leaving, and the group's stop with both ports deleted, 50 times; after
// every cycle the driver is at rest as it was after the first.
#include <gtest/gtest.h>

#include <string>

#include "p2p/p2p_group_fixture.h"
#include "soak/soak.h"
#include "support/rest_state.h"

namespace {

class SoakP2pGoTest : public kqtest::P2pGroupTest {};

TEST_F(SoakP2pGoTest, GroupStartJoinLeaveStopCyclesLeaveTheDriverAtRest) {
    const uint64_t cycles = soak::Scaled(50);
    OpenAdapter(false);
    if (HasFatalFailure()) return;
    kqtest::RestState rest;
    soak::Pace pace(cycles);
    const double wallStart = soak::WallSeconds();
    Peer* peer = nullptr;
    for (uint64_t cycle = 1; cycle <= cycles; cycle++) {
        StartGroup();
        if (HasFatalFailure()) return;
        if (peer == nullptr) peer = &AddPeer(1);
        ASSERT_TRUE(Join(*peer)) << "cycle " << cycle;
        ASSERT_TRUE(PingHost(*peer, 1)) << "cycle " << cycle;
        ASSERT_TRUE(PingClient(*peer, 1)) << "cycle " << cycle;
        ASSERT_TRUE(Leave(*peer)) << "cycle " << cycle;
        StopGroup();
        const std::string why = kqtest::SettleToRest(A(), cycle == 1 ? nullptr : &rest);
        ASSERT_TRUE(why.empty()) << "after cycle " << cycle << ":" << why;
        if (cycle == 1) rest = kqtest::TakeSettledRestState(A());
        ASSERT_TRUE(station->ForgetHistory()) << "cycle " << cycle << ": frames still out";
        pace.At(cycle);
        if (cycle % (cycles / 10 == 0 ? 1 : cycles / 10) == 0) soak::Progress("group cycles", cycle, cycles);
    }
    const double wall = soak::WallSeconds() - wallStart;
    std::printf("soak: %llu group start/join/leave/stop cycles in %.1f s wall, first tenth %.2f s, last tenth %.2f s\n",
                (unsigned long long)cycles, wall, pace.FirstTenth(), pace.LastTenth());
    if (cycles >= 10) {
        EXPECT_TRUE(pace.Flat(0.25)) << "the cost per cycle grew: " << pace.Describe();
        std::printf("soak: %s\n", pace.DescribeHeap().c_str());
        EXPECT_TRUE(pace.HeapFlat()) << "the heap grew: " << pace.DescribeHeap();
    }
}

}  // namespace
