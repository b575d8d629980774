// The fault table of the scan task: each allocation and each firmware
// command of a wildcard scan fails in turn.  The task always completes (a
// failure with a trace of why), the adapter comes back to the rest it had
// before, and the next scan completes with the world's networks.
#include <gtest/gtest.h>

#include "support/fault_table.h"
#include "support/rest_state.h"
#include "support/station_fixture.h"

namespace {

class ScanFaults : public kqtest::StationTest {};

TEST_F(ScanFaults, EachAllocationAndCommandOfAScan) {
    OpenStation(sim::DefaultWorld());
    auto scan = [this] { return station->Scan(sim::SimStation::WildcardScan()); };
    auto first = scan();
    ASSERT_TRUE(first.completion.has_value());
    const kqtest::RestState rest = kqtest::TakeSettledRestState(A(), 3);

    kqtest::FaultRecorder recorder(station->Chip());
    recorder.Start();
    auto clean = scan();
    const kqtest::FaultPoints points = recorder.Stop();
    ASSERT_TRUE(clean.completion.has_value());
    ASSERT_EQ(clean.completion->header.Status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(kqtest::SettleToRest(A(), &rest), "");

    std::optional<sim::SimStation::ScanOutcome> faulted;
    kqtest::RunFaultTable(
        station->Chip(), "scan", points, nullptr,
        [&](const kqtest::FaultPoint& p) {
            // The firmware silent on the scan: the driver waits out its own
            // limit for the scan's end, past the host's budget.
            if (p.command) station->Host().AllowOverBudget(OID_WDI_TASK_SCAN, "the firmware never answers the scan");
            faulted = scan();
        },
        [&](const kqtest::FaultPoint&) {
            const NDIS_STATUS requested = faulted->request.status;
            if (requested != NDIS_STATUS_SUCCESS && requested != NDIS_STATUS_PENDING) {
                // Refused at once: the host knows, and no task runs.
                EXPECT_FALSE(faulted->completion.has_value());
                EXPECT_TRUE(kqtest::FaultTraced()) << "a refused scan traced nothing";
            } else if (!faulted->completion.has_value()) {
                ADD_FAILURE() << "the scan task never completed (request 0x" << std::hex << requested << ")";
            } else if (faulted->completion->header.Status != NDIS_STATUS_SUCCESS) {
                EXPECT_TRUE(kqtest::FaultTraced()) << "a failed scan traced nothing";
            }
            EXPECT_EQ(kqtest::SettleToRest(A(), &rest, 9000), "");
            auto again = scan();
            ASSERT_TRUE(again.completion.has_value());
            EXPECT_EQ(again.completion->header.Status, NDIS_STATUS_SUCCESS);
            EXPECT_FALSE(station->QueryBssList().empty()) << "the next scan found nothing";
            EXPECT_EQ(kqtest::SettleToRest(A(), &rest), "");
        },
        [](const kqtest::FaultPoint& p) { return !p.command && p.tag == KQ_TAG_BEACON_IE; });
}

}  // namespace
