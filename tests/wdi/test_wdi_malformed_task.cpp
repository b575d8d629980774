// A task whose TLVs do not parse is not run and stays pending; the host's
// abort must end it exactly once, whatever tasks completed before it, and
// the adapter must take the next task.  End to end on the built-in world:
// a scan, a connect and a roam have completed first, so each of their
// completion-indicated marks is set when the malformed task arrives.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "os/wdi_ids.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/wdi/WdiDispatch.h"
#include "platform/wdi/WdiEvent.h"
#include "sim/host/SimStation.h"
#include "support/station_fixture.h"

namespace {

constexpr int64_t kSecond = 10000000;

// One TLV whose length runs past the end of the message: no parser takes it.
const std::vector<uint8_t> kMalformed = {0x01, 0x00, 0x40, 0x00, 0xAA};

class MalformedTaskTest : public kqtest::StationTest {
protected:
    size_t CompletionsOf(ULONG status, size_t after) {
        size_t n = 0;
        auto all = station->Host().Indications();
        for (size_t i = after; i < all.size(); i++)
            if ((ULONG)all[i].statusCode == status) n++;
        return n;
    }
    void GoodScan() {
        auto scan = station->Scan(sim::SimStation::WildcardScan());
        ASSERT_TRUE(scan.completion.has_value()) << "the adapter refused or never completed a good scan";
    }
};

TEST_F(MalformedTaskTest, AbortEndsEveryTaskThatDidNotParseAfterItsKindCompleted) {
    OpenStation(sim::DefaultWorld());
    GoodScan();
    const auto& ap = WorldAp("guest-5g");
    auto req = sim::SingleBssRequest(ap.ssid, ap.bssid, ap.channel.number);
    auto connect = station->Connect(req);
    ASSERT_TRUE(connect.completion.has_value());
    ASSERT_EQ(connect.headerStatus, NDIS_STATUS_SUCCESS);
    // Without a roaming-needed decision the roam completes at once.
    ASSERT_TRUE(station->Roam(req).completion.has_value());

    sim::SimHost& host = station->Host();
    std::vector<ULONG> covered;
    for (ULONG i = 0; i + 1 < WDI_TASK_TABLE_ROWS; ++i) {
        const WDI_TASK_ROW& row = WdiTaskTable[i];
        if (row.Parse == NULL) continue;   // nothing to parse, nothing to fail
        SCOPED_TRACE(row.Name);
        covered.push_back(row.Oid);
        size_t before = host.IndicationCount();
        auto bad = host.SendRaw(row.Oid, kMalformed);
        ASSERT_EQ(bad.status, NDIS_STATUS_SUCCESS);
        WdiWaitQueuedTaskRuns(A());
        EXPECT_TRUE(WdiIsTaskPending(A())) << "a task that did not parse must stay pending";
        EXPECT_EQ(CompletionsOf(row.CompletionStatus, before), 0u) << "a task that did not parse was completed";

        EXPECT_EQ(host.Abort(row.Oid, bad.transactionId, 0).status, NDIS_STATUS_SUCCESS);
        auto done = host.WaitTaskComplete(kSecond);
        ASSERT_TRUE(done.has_value()) << "the abort answered success but did not end the task";
        EXPECT_EQ((ULONG)done->statusCode, row.CompletionStatus);
        EXPECT_EQ(done->header.TransactionId, bad.transactionId);
        EXPECT_EQ(done->requestId, bad.requestId);
        EXPECT_FALSE(WdiIsTaskPending(A()));
        // A second abort finds nothing to end: still one completion.
        EXPECT_EQ(host.Abort(row.Oid, bad.transactionId, 0).status, NDIS_STATUS_SUCCESS);
        ossim::SleepFor100ns(kSecond / 10);
        EXPECT_EQ(CompletionsOf(row.CompletionStatus, before), 1u);

        // The adapter takes the next task, and a scan completes once more.
        GoodScan();
        if (HasFatalFailure()) return;
    }
    for (ULONG oid : {OID_WDI_TASK_SCAN, OID_WDI_TASK_CONNECT, OID_WDI_TASK_ROAM})
        EXPECT_NE(std::find(covered.begin(), covered.end(), oid), covered.end()) << std::hex << oid;
    // The connect task itself runs again after its malformed twin.
    auto again = station->Connect(req);
    ASSERT_TRUE(again.completion.has_value());
}

}  // namespace
