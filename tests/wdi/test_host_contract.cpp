// The host names operation modes with the values of the NDIS version it
// reports, and every step of a station open and of a soft AP's start and
// stop completes with success on both sides of the version that changed them.
#include <gtest/gtest.h>

#include "os/wdi_ids.h"
#include "ossim/wdi.h"
#include "sim/host/HostContract.h"
#include "platform/wdi/WdiAdapterServices.h"
#include "support/station_fixture.h"
#include "support/wdi_reference.h"

namespace {

class NdisVersionScope {
public:
    explicit NdisVersionScope(uint32_t v) : old_(ossim::GetNdisVersion()) { ossim::SetNdisVersion(v); }
    ~NdisVersionScope() { ossim::SetNdisVersion(old_); }
    NdisVersionScope(const NdisVersionScope&) = delete;
    NdisVersionScope& operator=(const NdisVersionScope&) = delete;

private:
    uint32_t old_;
};

class HostOpModeTest : public kqtest::StationTest, public testing::WithParamInterface<uint32_t> {};

TEST_P(HostOpModeTest, EveryPortAndModeStepCompletesWithSuccess) {
    NdisVersionScope version(GetParam());
    OpenStation(sim::DefaultWorld());
    const auto& port = station->StationPort();
    ASSERT_TRUE(port.has_value()) << "the create-port after the open";
    EXPECT_EQ(port->headerStatus, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(A()->Ports[0]->SupportedOpModes, KQ_OPMODE_STA) << "port 0 runs as a station";

    sim::ApRequest req;
    req.ssid = {'K', 'q', 'M', 'o', 'd', 'e'};
    req.channel = 6;
    auto started = station->StartAp(req);
    EXPECT_EQ(started.port.headerStatus, NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(started.opMode.has_value());
    EXPECT_EQ(started.opMode->headerStatus, NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(started.started);

    auto stopped = station->StopAp();
    EXPECT_EQ(stopped.stop.headerStatus, NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(stopped.opMode.has_value());
    ASSERT_TRUE(stopped.opMode->completion.has_value());
    EXPECT_EQ((uint32_t)stopped.opMode->completion->statusCode,
              wdiref::Value("NDIS_STATUS_WDI_INDICATION_CHANGE_OPERATION_MODE_COMPLETE"));
    EXPECT_EQ(stopped.opMode->headerStatus, NDIS_STATUS_SUCCESS) << "back to station";
    ASSERT_TRUE(stopped.deleted.has_value());
    EXPECT_EQ(stopped.deleted->headerStatus, NDIS_STATUS_SUCCESS);

    EXPECT_EQ(kqtest::TraceCount("operation mode 0x"), 0u) << "no mode the driver could not map or refused";
}

// NDIS 6.30 (the 802.11 operation-mode bits) and 6.40 (WDI's own values).
INSTANTIATE_TEST_SUITE_P(NdisVersions, HostOpModeTest, testing::Values(0x0006001Eu, 0x00060028u),
                         [](const testing::TestParamInfo<uint32_t>& i) {
                             return i.param == 0x0006001Eu ? std::string("Ndis630") : std::string("Ndis640");
                         });

class HostClockTest : public kqtest::StationTest {
protected:
    void SetUp() override { OpenStation(sim::DefaultWorld()); }
    sim::ApRequest Ap() {
        sim::ApRequest req;
        req.ssid = {'K', 'q', 'C', 'l', 'o', 'c', 'k'};
        req.channel = 6;
        return req;
    }
};

TEST_F(HostClockTest, EveryMessageIsTimedAgainstItsBudget) {
    auto scan = station->Scan(sim::SimStation::WildcardScan());
    ASSERT_TRUE(scan.completion.has_value());
    (void)station->QueryBssList();
    const auto t = station->Host().Timings();
    for (uint32_t oid : {OID_WDI_TASK_CREATE_PORT, OID_WDI_TASK_SCAN, OID_WDI_GET_BSS_ENTRY_LIST,
                         OID_WDI_GET_ADAPTER_CAPABILITIES}) {
        ASSERT_TRUE(t.count(oid)) << std::hex << oid;
        EXPECT_GE(t.at(oid).count, 1u);
        EXPECT_LE(t.at(oid).slowest100ns, sim::MessageBudget100ns(oid));
        EXPECT_EQ(t.at(oid).overBudget, 0u);
    }
    EXPECT_EQ(t.at(OID_WDI_TASK_SCAN).slowest100ns, scan.elapsed100ns);
}

TEST_F(HostClockTest, ALateTaskFailsItsTestUnlessTheTestSaysItInjectedTheFault) {
    // The channel-privilege command goes unanswered: the start waits out the
    // command's 10 s, ten times the start task's budget.
    for (bool said : {false, true}) {
        SCOPED_TRACE(said ? "the test says so" : "the test does not say so");
        if (said) station->Host().AllowOverBudget(OID_WDI_TASK_START_AP, "no answer to the channel privilege");
        station->Chip().FaultSilentCommand(0x1C, 1);
        auto started = station->StartAp(Ap());
        ASSERT_TRUE(started.start.has_value());
        ASSERT_TRUE(started.start->completion.has_value());
        EXPECT_GT(started.start->elapsed100ns, sim::MessageBudget100ns(OID_WDI_TASK_START_AP));
        auto reports = kqtest::TakeReports("host");
        if (said) {
            EXPECT_TRUE(reports.empty());
            ASSERT_EQ(station->Host().ExpectedLate().size(), 1u);
            EXPECT_NE(station->Host().ExpectedLate()[0].find("OID_WDI_TASK_START_AP"), std::string::npos);
        } else {
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_NE(reports[0].text.find("OID_WDI_TASK_START_AP (0xE440000E) completed after 1"), std::string::npos)
                << reports[0].text;
        }
        (void)station->StopAp();
    }
    EXPECT_EQ(station->Host().Timings().at(OID_WDI_TASK_START_AP).overBudget, 2u);
}

TEST_F(HostClockTest, AnAbortedTaskCompletesWithinTheAbortsSecond) {
    // A create-port without its TLVs is never run: only the abort ends it.
    auto stuck = station->Host().SendRaw(OID_WDI_TASK_CREATE_PORT, {});
    ASSERT_EQ(stuck.status, NDIS_STATUS_SUCCESS);
    ossim::SleepFor100ns(3 * sim::k100nsPerSecond);
    const int64_t abortedAt = ossim::Now100ns();
    ASSERT_EQ(station->Host().Abort(OID_WDI_TASK_CREATE_PORT, stuck.transactionId, 0).status, NDIS_STATUS_SUCCESS);
    auto done = station->Host().WaitTaskComplete();
    ASSERT_TRUE(done.has_value());
    EXPECT_LE(done->time100ns - abortedAt, sim::kAbortLimit100ns);
    EXPECT_TRUE(kqtest::TakeReports("host").empty()) << "the abort's time is what counts, not the task's budget";
}

}  // namespace
