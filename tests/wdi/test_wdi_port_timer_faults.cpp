// A port that cannot have all its timers is not created: each timer
// allocation of every port type's creation fails in turn through the
// platform, the create-port task completes with the failure, every timer
// it took goes back, the port is not in use and its address slot is free,
// and the next creation of the same port works with all its timers.
#include <gtest/gtest.h>

#include "Common/mlme/MlmeBuffer.h"
#include "ossim/control.h"
#include "platform/ndiscommon/NdisCommonPort.h"
#include "support/station_fixture.h"

namespace {

class PortTimerFaults : public kqtest::StationTest {
protected:
    void SetUp() override { OpenStation(sim::DefaultWorld()); }
    int64_t Timers() { return ossim::PoolUsage(KQ_TAG_TIMER).blocks; }
    // Every timer of the port's table that a port other than 0 has.
    static int WholeTimerSet(PPORT_BLOCK port) {
        int n = 0;
        for (const MLME_TIMER_DESC& d : g_MlmeTimerTable) {
            if (d.AdapterWide) continue;
            if (d.Id == MLME_TIMER_SLEEPY_INFO) continue;   // adapter-wide by its own rule
            EXPECT_TRUE(port->Mlme.Timers.Timer[d.Id].Allocated) << d.Name;
            n++;
        }
        return n;
    }
};

TEST_F(PortTimerFaults, EachTimerOfEveryPortTypeFailsTheCreation) {
    struct Case {
        const char* what;
        USHORT opMode;
    };
    for (const Case& c : {Case{"station", 1}, Case{"access point", 2}, Case{"Wi-Fi Direct device", 8},
                          Case{"Wi-Fi Direct client", 16}, Case{"Wi-Fi Direct group owner", 32}}) {
        SCOPED_TRACE(c.what);
        const int64_t base = Timers();
        const ULONG createdBefore = A()->Wdi.PortsCreated;
        // A clean creation: how many timers it takes.
        const int counter = ossim::CountAllocations(KQ_TAG_TIMER);
        auto clean = station->CreatePort(c.opMode, 1);
        ASSERT_EQ(clean.headerStatus, NDIS_STATUS_SUCCESS);
        const int timers = ossim::SeenCount(counter);
        ossim::ClearFaults();
        ASSERT_GT(timers, 0);
        EXPECT_EQ(WholeTimerSet(A()->Ports[clean.portNumber]), timers);
        ASSERT_EQ(station->DeletePort(clean.portNumber).headerStatus, NDIS_STATUS_SUCCESS);
        ASSERT_EQ(Timers(), base) << "the delete gave the timers back";

        for (int n = 1; n <= timers; n++) {
            SCOPED_TRACE("timer " + std::to_string(n));
            const int fault = ossim::FailAllocation(n, KQ_TAG_TIMER);
            auto failed = station->CreatePort(c.opMode, 1);
            EXPECT_EQ(ossim::FiredCount(fault), 1);
            ossim::ClearFaults();
            ASSERT_TRUE(failed.completion.has_value()) << "the task did not complete";
            EXPECT_NE(failed.headerStatus, NDIS_STATUS_SUCCESS) << "created without its timer";
            EXPECT_EQ(Timers(), base) << "a timer stayed behind";
            EXPECT_EQ(A()->Wdi.PortsCreated, createdBefore);
            if (A()->Ports[1] != nullptr) {
                EXPECT_EQ(A()->Ports[1]->InUse, 0u);
            }
            EXPECT_EQ(A()->Wdi.ExtraStaAddressUsed, 0);
            for (UCHAR used : A()->Wdi.P2pAddressUsed) {
                EXPECT_EQ(used, 0);
            }

            auto again = station->CreatePort(c.opMode, 1);
            ASSERT_EQ(again.headerStatus, NDIS_STATUS_SUCCESS);
            EXPECT_EQ(WholeTimerSet(A()->Ports[again.portNumber]), timers);
            ASSERT_EQ(station->DeletePort(again.portNumber).headerStatus, NDIS_STATUS_SUCCESS);
        }
    }
}

}  // namespace
