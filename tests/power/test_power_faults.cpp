// The fault table of sleep and wake: each allocation and each firmware
// command of a sleep to D3 with wake-on-WLAN armed (a magic packet and a
// lost link) and of the return to D0 fails in turn, and the same for a
// sleep without wake events.  The host sees each property's status (a
// failure with a trace of why); afterwards the adapter wakes, comes back to
// the rest it had while connected (the link brought back up when the fault
// cost it), and the next sleep and wake succeed.
#include <gtest/gtest.h>

#include "sim/host/HostPower.h"
#include "support/fault_table.h"
#include "support/rest_state.h"
#include "support/station_fixture.h"

namespace {

constexpr uint32_t kD0 = 1, kD3 = 4;

class PowerFaults : public kqtest::StationTest {
protected:
    void Connect() {
        auto out = ScanAndConnect("guest-5g");
        ASSERT_TRUE(out.completion.has_value());
        ASSERT_EQ(out.headerStatus, NDIS_STATUS_SUCCESS);
    }
    void Reconnect() { ASSERT_NO_FATAL_FAILURE(Connect()); }
    bool Connected() {
        kqtest::MachineGate g(A());
        return (PortFlagsWhole(A()->Ports[0]) & PORT_FLAG_MEDIA_CONNECTED) != 0;
    }
    struct Cycle {
        NDIS_STATUS pattern = NDIS_STATUS_SUCCESS, sleep = NDIS_STATUS_FAILURE, wake = NDIS_STATUS_FAILURE;
    };
    Cycle SleepAndWake(bool armed) {
        Cycle c;
        if (armed) {
            WDI_SET_ADD_WOL_PATTERN_PARAMETERS p{};
            p.Present = WDI_WOL_PRESENT_MAGIC;
            p.MagicPacketId = 7;
            c.pattern = sim::AddWolPatterns(station->Host(), p).status;
            sim::WakeEvents ev;
            ev.patterns = 0x2;   // magic packet
            ev.flags = 0x2;      // media disconnect
            c.sleep = sim::SetPowerState(station->Host(), kD3, ev).status;
        } else {
            c.sleep = sim::SetPowerState(station->Host(), kD3).status;
        }
        c.wake = sim::SetPowerState(station->Host(), kD0).status;
        if (armed) (void)sim::RemoveWolPattern(station->Host(), 7);
        return c;
    }
};

TEST_F(PowerFaults, EachAllocationAndCommandOfASleepAndWake) {
    OpenStation(sim::DefaultWorld());
    ASSERT_NO_FATAL_FAILURE(Connect());
    for (bool armed : {true, false}) {
        SCOPED_TRACE(armed ? "wake armed" : "no wake events");
        const std::string road = armed ? "sleep armed and wake" : "sleep and wake";
        Cycle first = SleepAndWake(armed);
        ASSERT_EQ(first.sleep, NDIS_STATUS_SUCCESS);
        ASSERT_EQ(first.wake, NDIS_STATUS_SUCCESS);
        if (!Connected()) Reconnect();
        const kqtest::RestState rest = kqtest::TakeSettledRestState(A(), 3);

        kqtest::FaultRecorder recorder(station->Chip());
        recorder.Start();
        Cycle clean = SleepAndWake(armed);
        const kqtest::FaultPoints points = recorder.Stop();
        ASSERT_EQ(clean.sleep, NDIS_STATUS_SUCCESS);
        ASSERT_EQ(clean.wake, NDIS_STATUS_SUCCESS);
        if (!Connected()) Reconnect();
        ASSERT_EQ(kqtest::SettleToRest(A(), &rest), "");

        Cycle faulted;
        kqtest::RunFaultTable(
            station->Chip(), road, points, nullptr,
            [&](const kqtest::FaultPoint& p) {
                if (p.command) {
                    station->Host().AllowOverBudget(OID_WDI_SET_POWER_STATE, "the firmware silent on a command");
                }
                faulted = SleepAndWake(armed);
            },
            [&](const kqtest::FaultPoint&) {
                if (faulted.pattern != NDIS_STATUS_SUCCESS || faulted.sleep != NDIS_STATUS_SUCCESS || faulted.wake != NDIS_STATUS_SUCCESS) {
                    EXPECT_TRUE(kqtest::FaultTraced()) << "a failed power change traced nothing (sleep 0x" << std::hex
                                                       << faulted.sleep << ", wake 0x" << faulted.wake << ")";
                }
                if (faulted.wake != NDIS_STATUS_SUCCESS) {
                    EXPECT_EQ(sim::SetPowerState(station->Host(), kD0).status, NDIS_STATUS_SUCCESS)
                        << "the adapter never came back to D0";
                }
                if (!Connected()) Reconnect();
                EXPECT_EQ(kqtest::SettleToRest(A(), &rest, 9000), "");
                Cycle again = SleepAndWake(armed);
                EXPECT_EQ(again.sleep, NDIS_STATUS_SUCCESS);
                EXPECT_EQ(again.wake, NDIS_STATUS_SUCCESS);
                if (!Connected()) Reconnect();
                EXPECT_EQ(kqtest::SettleToRest(A(), &rest), "");
            },
            [](const kqtest::FaultPoint& p) { return !p.command && p.tag == KQ_TAG_BEACON_IE; });
        if (HasFailure()) return;
    }
}

}  // namespace
