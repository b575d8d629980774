// The control-command dispatcher: each id reaches its handler, bad data and
// an adapter that is going away drop the command.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/ndiscommon/NdisCommonControl.h"
#include "registry/adapter_fixture.h"
#include "support/standin_trace.h"

namespace {

class ControlTest : public kqtest::AdapterTest {
protected:
    void SetUp() override {
        AdapterTest::SetUp();
        for (ULONG i = 0; i < 3; i++) {
            ports_[i].Adapter = adapter_;
            ports_[i].PortNumber = i;
            ports_[i].InUse = 1;
            adapter_->Ports[i] = &ports_[i];
        }
        KqCmdInitFWCmdSlots(adapter_);
        std::memset(data_, 0, sizeof(data_));
    }
    void TearDown() override {
        NdisFreeSpinLock(&adapter_->FwCmd.SlotLock);
        AdapterTest::TearDown();
    }
    void Run(ULONG id, ULONG onPort = 1) { NdisCommonHifControlThreadHandler(&ports_[onPort], id, data_); }
    void SetU32(ULONG v) { std::memcpy(data_, &v, 4); }
    // The handlers (their stand-ins) the commands reached, in order.
    std::vector<std::string> Names() { return kqtest::StandInNames(); }
    std::string Text(size_t i) {
        auto calls = kqtest::StandInCalls();
        return i < calls.size() ? calls[i].text : "";
    }
    size_t Calls() { return kqtest::StandInCalls().size(); }
    PORT_BLOCK ports_[3]{};
    UCHAR data_[INTERNAL_CMD_DATA_SIZE];
};

struct RouteCase {
    const char* name;
    ULONG id;
    ULONG dataPort;          // written as the u32 at the start of the data
    const char* handler;     // nullptr: nothing called
    ULONG handlerPort;       // port the handler was given
};

class ControlRoutes : public ControlTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(ControlRoutes, ReachTheirHandler) {
    const RouteCase& c = GetParam();
    SetU32(c.dataPort);
    Run(c.id);
    if (c.handler == nullptr) {
        EXPECT_EQ(Calls(), 0u);
        return;
    }
    ASSERT_GE(Calls(), 1u);
    EXPECT_EQ(Names()[0], c.handler);
    EXPECT_EQ(Text(0).rfind("(port " + std::to_string(c.handlerPort), 0), 0u) << Text(0);
}

INSTANTIATE_TEST_SUITE_P(
    Ids, ControlRoutes,
    ::testing::Values(
        // The reset of an unconnected port reaches the built Wi-Fi Direct
        // reset, which calls no stand-in for a station port.
        RouteCase{"Dot11ResetOnDataPort", 0x10000002, 2, nullptr, 0},
        RouteCase{"Dot11ResetPortOutOfRange", 0x10000002, 5, nullptr, 0},
        RouteCase{"Dot11ResetPortGone", 0x10000002, 4, nullptr, 0},
        // 0x1000001D and 0x10000200 reach the built periodic work (MlmePeriodic tests).
        RouteCase{"StaPeriodicRunsForPort0", 0x1000001D, 0, nullptr, 0},
        RouteCase{"LinkDown", 0x10000034, 2, nullptr, 0},
        RouteCase{"LinkDownHugePort", 0x10000034, 0xFFFFFFFFu, nullptr, 0},
        // 0x10000100 reaches the built multichannel switch (MultiChannel tests).
        RouteCase{"MultiChannelSwitch", 0x10000100, 0, nullptr, 0},
        RouteCase{"MlmePeriodic", 0x10000200, 0, nullptr, 0},
        // The real disconnect request: with nothing connecting it calls no one.
        RouteCase{"Disconnect", 0x10000300, 0, nullptr, 0},
        RouteCase{"ApTransmitHasNoAction", 0x10000013, 0, nullptr, 0},
        RouteCase{"ApPowerSaveHasNoAction", 0x10000014, 0, nullptr, 0},
        RouteCase{"PeerDeleteHasNoAction", 0x10000029, 0, nullptr, 0},
        RouteCase{"UnknownId", 0x10000777, 0, nullptr, 0}),
    [](const ::testing::TestParamInfo<RouteCase>& info) { return std::string(info.param.name); });

// The default key id reaches the key code for the port the data names: it
// becomes the adapter's current key index (no role entry: no firmware command).
// The access-point and peer-deletion notices are sent on every ordinary run:
// dropping them is no fault.  An id that nobody defined still is one.
TEST_F(ControlTest, NoticesDropQuietlyAndAnUnknownIdWarns) {
    for (ULONG id : {0x10000013u, 0x10000014u, 0x10000029u}) {
        ossim::ClearTrace();
        Run(id);
        for (const std::string& line : ossim::TraceLines()) {
            EXPECT_EQ(line.find(":3] "), std::string::npos) << std::hex << id << ": " << line;
        }
    }
    ossim::ClearTrace();
    Run(0x10000777);
    EXPECT_TRUE(ossim::TraceContains(":3] RunControlCommand: control command 0x10000777 has no handler, dropped"));
}

TEST_F(ControlTest, DefaultKeyIdReachesTheKeyCode) {
    ports_[2].Keys.DefaultKeyIndex.Store(3);
    SetU32(2);
    Run(0x10000003, 0);
    EXPECT_EQ(adapter_->Keys.CurrentKeyIndex, 3u);
    EXPECT_EQ(Calls(), 0u);
}

TEST_F(ControlTest, DisconnectCommandReachesTheDisconnectRequest) {
    kqtest::TraceEverything();
    ossim::ClearTrace();
    Run(0x10000300);
    EXPECT_TRUE(ossim::TraceContains("port 1: no connection to drop"));
}

// The re-query reaches chip support's real capability query; with no
// firmware running here its command is refused and the failure traced.
TEST_F(ControlTest, NicCapabilityRequeryRunsTheChipQuery) {
    ossim::ClearTrace();
    Run(0x10000500);
    EXPECT_EQ(Calls(), 0u);
    EXPECT_TRUE(ossim::TraceContains("capability query failed"));
}

TEST_F(ControlTest, DroppedSilentlyWhileGoingAway) {
    kqtest::TraceEverything();
    for (ULONG flag : {ADAPTER_FLAG_REMOVED, ADAPTER_FLAG_HALTING, ADAPTER_FLAG_LOW_POWER}) {
        ossim::ClearTrace();
        AdapterFlagSet(adapter_, flag);
        Run(0x10000200);
        Run(0x10000777);
        EXPECT_EQ(Calls(), 0u);
        EXPECT_FALSE(ossim::TraceContains("0x10000200"));
        EXPECT_FALSE(ossim::TraceContains("0x10000777"));
        AdapterFlagClear(adapter_, flag);
    }
    EXPECT_EQ(adapter_->Mlme.Periodic.PeriodicTick, 0u);
    Run(0x10000200);
    EXPECT_EQ(adapter_->Mlme.Periodic.PeriodicTick, 1u);   // the 100 ms pass ran
    EXPECT_TRUE(ossim::TraceContains("control command 0x10000200 on port 1"));
}

// The once-a-second station work is seen by its effect: a connected port's
// beacon-grace count goes down by one.
TEST_F(ControlTest, StaPeriodicOnlyForAnActivePort0) {
    ports_[0].PortFlags |= PORT_FLAG_STA_CONNECTED;
    ports_[0].Mlme.Sta.BeaconGrace = 3;
    adapter_->Mlme.Periodic.PeriodicSeconds = 1;   // odd: no link-quality query
    ports_[0].InUse = 0;
    Run(0x1000001D, 2);
    EXPECT_EQ(Calls(), 0u);
    adapter_->Ports[0] = nullptr;
    Run(0x1000001D, 2);
    EXPECT_EQ(Calls(), 0u);
    adapter_->Ports[0] = &ports_[0];
    EXPECT_EQ(ports_[0].Mlme.Sta.BeaconGrace, 3u);
    ports_[0].InUse = 1;
    Run(0x1000001D, 2);
    EXPECT_EQ(ports_[0].Mlme.Sta.BeaconGrace, 2u);
}

TEST_F(ControlTest, Dot11ResetReachesTheAddressedPort) {
    SetU32(2);
    Run(0x10000002);
    EXPECT_EQ(ports_[2].Reset.ResetWord, 1u);
    EXPECT_EQ(ports_[1].Reset.ResetWord, 0u);
}

// The mode is applied even when the port already has it (forced): the
// rate areas are filled again.
TEST_F(ControlTest, PhyModeIsForcedAndNamed) {
    kqtest::TraceEverything();
    ports_[1].WirelessMode = PHY_11B;
    data_[0] = PHY_11B;
    Run(0x10000025);
    EXPECT_EQ(ports_[1].WirelessMode, PHY_11B);
    EXPECT_EQ(ports_[1].Phy.SupRateLen, 4u);
    EXPECT_EQ(ports_[1].Phy.SupRate[3], 0x96);
    data_[0] = 9;
    Run(0x10000025);
    EXPECT_EQ(ports_[1].WirelessMode, PHY_11BGN_MIXED);
    EXPECT_TRUE(ossim::TraceContains("PHY_11BGN_MIXED"));
}

TEST_F(ControlTest, LinkDownSavesBssidAndReportsWake) {
    const UCHAR bssid[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::memcpy(ports_[2].CurrentBssid, bssid, 6);
    SetU32(2);
    ports_[2].Wdi.Conn.AllowedIndications = 81;   // a disassociation may pass
    Run(0x10000034);
    EXPECT_EQ(std::memcmp(ports_[2].LastBssid, bssid, 6), 0);
    EXPECT_TRUE(Names().empty());   // the link down and the disassociation are built
    // The disassociation milestone went through with the caller's code.
    EXPECT_EQ(ports_[2].Wdi.Conn.IndicationState, (ULONG)WDI_MILESTONE_DISASSOCIATION);
    EXPECT_EQ(ports_[2].Wdi.Conn.History[0].Code, 107u);
    EXPECT_EQ(ports_[2].Wdi.Conn.History[0].Passed, 1);

    ossim::ClearTrace();
    adapter_->FwEvent.WakeReason = 0x8;
    Run(0x10000034);
    EXPECT_EQ(adapter_->FwEvent.WakeReason, 0u);
    // The firmware's reason became the wake record's, for the indication.
    EXPECT_EQ((ULONG)adapter_->Wow.WakeReason, 0x8u);
    EXPECT_EQ(adapter_->Wow.WakePacketLength, 0u);
    EXPECT_TRUE(Names().empty());
}

// A wake packet goes to the host once: it is dumped to the trace with the
// indication, and the adapter's store is empty afterwards.
TEST_F(ControlTest, TheWakePacketIsDumpedAndNotKeptAfterItsIndication) {
    PWOW_CONFIG w = &adapter_->Wow;
    w->WakeReason = 1;                     // packet
    w->MatchKind = 0;
    w->MatchIndex = 5;
    std::memset(w->WakePacket, 0xA5, 40);
    w->WakePacketLength = 40;
    ossim::ClearTrace();
    WoWLANIndicateWakeReason(adapter_, &ports_[0]);
    EXPECT_TRUE(ossim::TraceContains("Wake Packet"));
    EXPECT_TRUE(ossim::TraceContains("a5 a5 a5"));
    EXPECT_EQ(w->WakePacketLength, 0u);
    const UCHAR zero[40] = {};
    EXPECT_EQ(std::memcmp(w->WakePacket, zero, sizeof(zero)), 0);
    // The reason stays for the host's query; only the packet is gone.
    EXPECT_EQ((ULONG)w->WakeReason, 1u);
}

NTSTATUS g_routineResult = STATUS_SUCCESS;
ULONG64 g_routineContext = 0;
ULONG g_routineArgument = 0;
NTSTATUS Routine(ULONG64 context, ULONG argument, NTSTATUS status) {
    EXPECT_EQ(status, STATUS_SUCCESS);   // the response arrived
    g_routineContext = context;
    g_routineArgument = argument;
    return g_routineResult;
}

TEST_F(ControlTest, SlotCompletion) {
    PFW_CMD_SLOT slot = &adapter_->FwCmd.Slots[3];
    slot->InUse = 1;
    slot->CompletionRoutine = &Routine;
    slot->CompletionContext = 0xABCD;
    slot->CompletionArgument = 7;
    g_routineResult = STATUS_UNSUCCESSFUL;
    SetU32(3);
    Run(0x10000039);
    EXPECT_EQ(g_routineContext, 0xABCDu);
    EXPECT_EQ(g_routineArgument, 7u);
    EXPECT_EQ(slot->InUse, 0);
    EXPECT_EQ(slot->Status, STATUS_UNSUCCESSFUL);

    // Without a routine the slot is still freed, with status 0.
    PFW_CMD_SLOT bare = &adapter_->FwCmd.Slots[9];
    bare->InUse = 1;
    bare->Status = STATUS_PENDING;
    SetU32(9);
    Run(0x10000039);
    EXPECT_EQ(bare->InUse, 0);
    EXPECT_EQ(bare->Status, STATUS_SUCCESS);

    // A slot index outside 0..9 touches nothing.
    slot->InUse = 1;
    SetU32(10);
    Run(0x10000039);
    EXPECT_EQ(slot->InUse, 1);
    slot->InUse = 0;
}

}  // namespace
