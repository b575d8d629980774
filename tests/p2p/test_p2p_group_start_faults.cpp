// The Wi-Fi Direct group start failed at each of its allocations in turn:
// the device port, its advertisement, the group-owner port with its
// operation mode and start-AP task, the group's advertisement and WPS on and
// off.  A start that lost a timer must fail with a status the host sees (never
// a group running with timers missing); whatever the start ends in, the
// host's stop gives back every block and timer it took, and the next start
// works with all its timers.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Common/mlme/MlmeBuffer.h"
#include "ossim/control.h"
#include "sim/host/HostP2pGo.h"
#include "support/idle_pools.h"
#include "support/rest_state.h"
#include "support/station_fixture.h"

namespace {

class GroupStartFaults : public kqtest::StationTest {
protected:
    void SetUp() override {
        kqtest::StationTest::SetUp();
        sim::World w;
        w.name = "p2p-group-faults";
        OpenStation(w);
        if (HasFatalFailure()) return;
        station->Chip().SetTxRecording(false);
        request_.channel = 6;
    }

    // The timers of the port's table a port other than 0 owns, and whether
    // each is there.
    static int MissingTimers(PPORT_BLOCK port) {
        int missing = 0;
        for (const MLME_TIMER_DESC& d : g_MlmeTimerTable) {
            if (d.AdapterWide || d.Id == MLME_TIMER_SLEEPY_INFO) continue;
            if (!port->Mlme.Timers.Timer[d.Id].Allocated) missing++;
        }
        return missing;
    }
    // The host's stop of whatever the start got to: the group-owner port's
    // stop and delete, and the device port's delete.
    void Stop(const sim::GroupOwnerOutcome& o) {
        USHORT device = 0;
        if (o.device.port.completion && o.device.port.headerStatus == NDIS_STATUS_SUCCESS) {
            device = o.device.port.portNumber;
        }
        (void)sim::StopGroupOwner(*station, device);
    }
    // What is held beyond the base, once the driver had a moment to finish
    // what the host saw completed.
    std::string HeldBeyondBase() {
        std::string held = HeldNow();
        for (int i = 0; i < 100 && !held.empty(); i++) {
            ossim::SleepFor100ns(10'000);
            held = HeldNow();
        }
        return held;
    }
    std::string HeldNow() {
        std::string held;
        for (const auto& u : ossim::PoolOutstanding()) {
            if (u.tag == KQ_TAG_WDI_PARAM) continue;
            int64_t before = 0;
            for (const auto& b : base_)
                if (b.tag == u.tag) before = b.blocks;
            if (u.blocks != before) held += ossim::TagName(u.tag) + ":" + std::to_string(u.blocks - before) + " ";
        }
        for (const auto& b : base_) {
            if (b.tag != KQ_TAG_WDI_PARAM && ossim::PoolUsage(b.tag).blocks == 0) {
                held += ossim::TagName(b.tag) + ":-" + std::to_string(b.blocks) + " ";
            }
        }
        return held;
    }
    // A start that reported success runs both ports whole.
    void ExpectWhole(const sim::GroupOwnerOutcome& o) {
        ASSERT_TRUE(o.ok);
        PPORT_BLOCK device = A()->Ports[o.device.port.portNumber];
        PPORT_BLOCK group = A()->Ports[o.ap.port.portNumber];
        ASSERT_NE(device, nullptr);
        ASSERT_NE(group, nullptr);
        EXPECT_EQ(MissingTimers(device), 0) << "the device port runs with timers missing";
        EXPECT_EQ(MissingTimers(group), 0) << "the group runs with timers missing";
    }

    sim::GroupOwnerRequest request_;
    std::vector<ossim::TagUsage> base_;
};

TEST_F(GroupStartFaults, EachAllocationOfTheStartFailsVisiblyOrLeavesTheGroupWhole) {
    // A first start and stop makes what the adapter keeps for good.
    auto first = sim::StartGroupOwner(*station, request_);
    ExpectWhole(first);
    Stop(first);
    ASSERT_FALSE(HasFailure()) << "the first clean start failed";
    // The base once the last task's record has gone too.
    ASSERT_EQ(kqtest::SettleToRest(A(), nullptr), "");
    base_ = ossim::PoolOutstanding();
    const int64_t timersAtRest = ossim::PoolUsage(KQ_TAG_TIMER).blocks;

    ossim::StartAllocationRecord();
    auto clean = sim::StartGroupOwner(*station, request_);
    const std::vector<ossim::AllocationRecord> allocations = ossim::StopAllocationRecord();
    ExpectWhole(clean);
    Stop(clean);
    ASSERT_FALSE(HasFailure()) << "the clean start failed";
    EXPECT_EQ(HeldBeyondBase(), "");
    int timers = 0;
    for (const auto& r : allocations) timers += r.tag == KQ_TAG_TIMER ? 1 : 0;
    std::printf("group start: %zu allocations, %d of them timers\n", allocations.size(), timers);
    ASSERT_GT(timers, 0);

    // One faulted start: `arm` arms the fault and returns its id.
    auto point = [&](const std::string& what, int fault, bool mustFail) {
        SCOPED_TRACE(what);
        auto o = sim::StartGroupOwner(*station, request_);
        EXPECT_EQ(ossim::FiredCount(fault), 1) << "the fault never fired";
        ossim::ClearFaults();
        if (mustFail) {
            EXPECT_FALSE(o.ok) << "a start without its timer reported success";
        }
        if (o.ok) ExpectWhole(o);
        Stop(o);
        kqtest::ExpectDriverPoolsIdle(A());
        EXPECT_EQ(ossim::PoolUsage(KQ_TAG_TIMER).blocks, timersAtRest) << "a timer stayed behind";
        EXPECT_EQ(HeldBeyondBase(), "");

        auto again = sim::StartGroupOwner(*station, request_);
        ExpectWhole(again);
        Stop(again);
        if (HasFailure()) std::printf("failed point: %s\n", what.c_str());
        return !HasFailure();
    };
    for (size_t nth = 1; nth <= allocations.size(); nth++) {
        char what[128];
        std::snprintf(what, sizeof what, "allocation %zu of the group start (tag %s, %zu bytes)", nth,
                      ossim::TagName(allocations[nth - 1].tag).c_str(), allocations[nth - 1].bytes);
        if (!point(what, ossim::FailAllocation((int)nth), false)) return;
    }
    for (int nth = 1; nth <= timers; nth++) {
        if (!point("timer " + std::to_string(nth) + " of the group start", ossim::FailAllocation(nth, KQ_TAG_TIMER),
                   true)) {
            return;
        }
    }
}

}  // namespace
