// The fault table of the dot11 reset: each allocation and each firmware
// command of a reset of the connected station port fails in turn.  The task
// completes with a status the host sees (a failure with a trace of why),
// the port is left with no link and at the rest a clean reset leaves, and
// the next connect and reset work.
#include <gtest/gtest.h>

#include "os/wdi.h"
#include "support/fault_table.h"
#include "support/rest_state.h"
#include "support/station_fixture.h"

namespace {

class ResetFaults : public kqtest::StationTest {
protected:
    void Connect() {
        auto out = ScanAndConnect("guest-5g");
        ASSERT_TRUE(out.completion.has_value());
        ASSERT_EQ(out.headerStatus, NDIS_STATUS_SUCCESS);
    }
    bool Connected() {
        kqtest::MachineGate g(A());
        return (PortFlagsWhole(A()->Ports[0]) & PORT_FLAG_MEDIA_CONNECTED) != 0;
    }
    // The reset task on port 0; its completion's status (nullopt: none),
    // or the request's own when the host's request was refused at once.
    std::optional<NDIS_STATUS> Reset(bool* refused = nullptr) {
        WDI_TASK_DOT11_RESET_PARAMETERS p{};
        p.SetDefaultMib = 1;
        std::vector<uint8_t> tlvs(64);
        ULONG written = 0;
        WDI_TLV_CONTEXT ctx{};
        EXPECT_EQ(WdiTlvGenerateMessage(&g_WdiMsgTaskDot11Reset, &p, &ctx, tlvs.data(), (ULONG)tlvs.size(), &written),
                  NDIS_STATUS_SUCCESS);
        tlvs.resize(written);
        auto r = station->Host().SendRaw(OID_WDI_TASK_DOT11_RESET, tlvs);
        const bool no = r.status != NDIS_STATUS_SUCCESS && r.status != NDIS_STATUS_PENDING;
        if (refused != nullptr) *refused = no;
        if (no) return r.status;
        auto done = station->Host().WaitTaskComplete();
        if (!done) return std::nullopt;
        return done->header.Status;
    }
};

TEST_F(ResetFaults, EachAllocationAndCommandOfTheResetOfAConnectedPort) {
    OpenStation(sim::DefaultWorld());
    ASSERT_NO_FATAL_FAILURE(Connect());
    ASSERT_EQ(Reset(), std::optional<NDIS_STATUS>(NDIS_STATUS_SUCCESS));
    const kqtest::RestState rest = kqtest::TakeSettledRestState(A(), 3);

    ASSERT_NO_FATAL_FAILURE(Connect());
    kqtest::FaultRecorder recorder(station->Chip());
    recorder.Start();
    auto clean = Reset();
    const kqtest::FaultPoints points = recorder.Stop();
    ASSERT_EQ(clean, std::optional<NDIS_STATUS>(NDIS_STATUS_SUCCESS));
    ASSERT_EQ(kqtest::SettleToRest(A(), &rest), "");

    std::optional<NDIS_STATUS> faulted;
    bool refused = false;
    kqtest::RunFaultTable(
        station->Chip(), "dot11 reset", points, [&] { Connect(); },
        [&](const kqtest::FaultPoint& p) {
            if (p.command) {
                station->Host().AllowOverBudget(OID_WDI_TASK_DOT11_RESET, "the firmware silent on a command");
            }
            faulted = Reset(&refused);
        },
        [&](const kqtest::FaultPoint&) {
            ASSERT_TRUE(faulted.has_value()) << "the reset task never completed";
            if (*faulted != NDIS_STATUS_SUCCESS) {
                EXPECT_TRUE(kqtest::FaultTraced()) << "a failed reset traced nothing (0x" << std::hex << *faulted
                                                   << ")";
            }
            // A reset the host's request never started leaves the link.
            if (!refused) {
                EXPECT_FALSE(Connected()) << "the link outlived the reset";
            }
            if (*faulted != NDIS_STATUS_SUCCESS) {
                EXPECT_EQ(Reset(), std::optional<NDIS_STATUS>(NDIS_STATUS_SUCCESS)) << "a second reset failed";
            }
            // The pools at rest at once; the port's milestones may keep
            // what a lost indication left until the next connect.
            EXPECT_EQ(kqtest::SettleToRest(A(), nullptr, 9000), "");
            ASSERT_NO_FATAL_FAILURE(Connect());
            EXPECT_EQ(Reset(), std::optional<NDIS_STATUS>(NDIS_STATUS_SUCCESS));
            EXPECT_EQ(kqtest::SettleToRest(A(), &rest), "");
        },
        [](const kqtest::FaultPoint& p) { return !p.command && p.tag == KQ_TAG_BEACON_IE; });
}

}  // namespace
