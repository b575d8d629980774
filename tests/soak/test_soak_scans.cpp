// Soak: scans of a crowded world, one after another on one open adapter:
// each completes and lists a full BSS list; after every scan the driver is
// at rest as after the first; memory and the cost of a scan stay flat.
#include <gtest/gtest.h>

#include "sim/world/CrowdedWorld.h"
#include "soak/soak.h"
#include "support/rest_state.h"
#include "support/station_fixture.h"

namespace {

class SoakScansTest : public kqtest::StationTest {};

TEST_F(SoakScansTest, ScansOfACrowdedWorldLeaveTheDriverAtRest) {
    // A thousand (a scan of the crowd costs about 50 ms of wall time on a
    // loaded machine).
    const uint64_t scans = soak::Scaled(1000);
    // 160 access points in reach: more than the BSS list holds.
    OpenStation(sim::CrowdedWorld(160));
    if (HasFatalFailure()) return;
    station->Chip().SetTxRecording(false);
    kqtest::RestState rest;
    soak::Pace pace(scans);
    uint64_t midKiB = 0;
    const double wallStart = soak::WallSeconds();
    for (uint64_t scan = 1; scan <= scans; scan++) {
        auto outcome = station->Scan(sim::SimStation::WildcardScan());
        ASSERT_TRUE(outcome.completion.has_value()) << "scan " << scan;
        ASSERT_EQ(outcome.completion->header.Status, NDIS_STATUS_SUCCESS) << "scan " << scan;
        std::vector<std::string> errors;
        const size_t listed = station->QueryBssList(&errors).size();
        ASSERT_EQ(listed, 128u) << "scan " << scan << ": the BSS list is not full";
        ASSERT_TRUE(errors.empty()) << "scan " << scan << ": " << errors.front();
        const std::string why = kqtest::SettleToRest(A(), scan == 1 ? nullptr : &rest);
        ASSERT_TRUE(why.empty()) << "after scan " << scan << ":" << why;
        if (scan == 1) rest = kqtest::TakeSettledRestState(A());
        station->Host().ClearIndications();
        // The chip model's record of each scan (every BSSID it heard) goes too.
        ASSERT_TRUE(station->Firmware().ForgetHistory());
        pace.At(scan);
        if (scan == scans / 10) midKiB = soak::ResidentKiB();
        if (scan % (scans / 10 == 0 ? 1 : scans / 10) == 0) soak::Progress("scans", scan, scans);
    }
    const double wall = soak::WallSeconds() - wallStart;
    const uint64_t endKiB = soak::ResidentKiB();
    std::printf("soak: %llu scans of a crowded world in %.1f s wall (%.1f cycles/s), memory %llu KiB after a tenth, "
                "%llu KiB at the end, first tenth %.2f s, last tenth %.2f s\n",
                (unsigned long long)scans, wall, (double)scans / wall, (unsigned long long)midKiB,
                (unsigned long long)endKiB, pace.FirstTenth(), pace.LastTenth());
    if (scans >= 10) {
        EXPECT_TRUE(pace.Flat(0.05)) << "the cost per scan grew: " << pace.Describe();
        std::printf("soak: %s\n", pace.DescribeHeap().c_str());
        EXPECT_TRUE(pace.HeapFlat()) << "the heap grew: " << pace.DescribeHeap();
    }
}

}  // namespace
