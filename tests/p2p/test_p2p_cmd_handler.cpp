// The P2P command handler's ids, with the port looked at again when the
// command runs, and the listen-phase rules of the device's discovery scan.
#include "Common/mlme/MlmeSyncP2p.h"
#include "Common/mlme/MlmeConnect.h"
#include "Common/p2p/P2pDevice.h"
#include "Common/p2p/P2pMs.h"
#include "p2p/p2p_ie_fixture.h"
#include "platform/ndis6/Ndis6Adapter.h"

namespace kqtest {
namespace {

class P2pCmdHandlerTest : public P2pIeFixture {};

TEST_F(P2pCmdHandlerTest, TheTickRunsForAnEnabledDeviceOnly) {
    Device->P2p.DiscoveryState.Store(P2P_DISABLE);
    P2PCmdHandler(A, Device, 0x20000003u, nullptr, 0);
    EXPECT_EQ(Device->P2p.DiscoveryTicks, 0u);
    Device->P2p.DiscoveryState.Store(P2P_ENABLE_LISTEN_ONLY);
    // Queued on port 0, it still ticks the device port.
    P2PCmdHandler(A, P(0), 0x20000003u, nullptr, 0);
    EXPECT_EQ(Device->P2p.DiscoveryTicks, 1u);
    // A device port that has become a client since is not ticked.
    Device->PortType = PORT_TYPE_P2P_CLIENT;
    P2PCmdHandler(A, Device, 0x20000003u, nullptr, 0);
    EXPECT_EQ(Device->P2p.DiscoveryTicks, 1u);
    Device->PortType = PORT_TYPE_P2P_DEVICE;
    // Neither is a port no longer in use.
    Device->InUse = 0;
    P2PCmdHandler(A, Device, 0x20000003u, nullptr, 0);
    EXPECT_EQ(Device->P2p.DiscoveryTicks, 1u);
    EXPECT_TRUE(ossim::TraceContains("P2P command 0x20000003 on port 1 dropped: the port is no longer in use"));
    Device->InUse = 1;
}

TEST_F(P2pCmdHandlerTest, OtherIdsAreTracedAndDropped) {
    for (ULONG id : {0x2000000Du, 0x2000000Eu, 0x20000033u}) {
        ossim::ClearTrace();
        P2PCmdHandler(A, Device, id, nullptr, 0);
        char text[64];
        snprintf(text, sizeof text, "0x%08x on port 1", (unsigned)id);
        EXPECT_TRUE(ossim::TraceContains(text)) << std::hex << id;
    }
}

TEST_F(P2pCmdHandlerTest, BeaconUpdateOnlyForARunningGroupOwnerSlot) {
    Device->P2p.GoPortNumber = 2;
    ossim::ClearTrace();
    P2PCmdHandler(A, Device, 0x20000006u, nullptr, 0);
    EXPECT_TRUE(ossim::TraceContains("port 2 is no running group owner"));
    // A station in the slot is no group owner either.
    Device->P2p.GoPortNumber = 0;
    ossim::ClearTrace();
    P2PCmdHandler(A, Device, 0x20000006u, nullptr, 0);
    EXPECT_TRUE(ossim::TraceContains("port 0 is no running group owner"));
}

// A client port connecting keeps the device off its listen channel: the
// listen stays suspended.
TEST_F(P2pCmdHandlerTest, ResumeAfterSwitchWaitsForAConnectingGroupPort) {
    PPORT_BLOCK client = AddPort(2, PORT_TYPE_P2P_CLIENT, PORT_SUBTYPE_P2P_CLIENT);
    client->Wdi.Conn.ConnectProgress = MLME_CONNECT_PROGRESS_CONNECTING;
    Device->P2p.ListenSuspended = 1;
    Device->P2p.HostListen = 1;
    P2PCmdHandler(A, Device, 0x2000000Fu, nullptr, 0);
    EXPECT_EQ(Device->P2p.ListenSuspended, 1);
    EXPECT_TRUE(ossim::TraceContains("listen not resumed: port 2 connects"));
    // Once the client is through, listening resumes.
    client->Wdi.Conn.ConnectProgress = MLME_CONNECT_PROGRESS_IDLE;
    ossim::ClearTrace();
    P2PCmdHandler(A, Device, 0x2000000Fu, nullptr, 0);
    EXPECT_EQ(Device->P2p.ListenSuspended, 0);
    EXPECT_TRUE(ossim::TraceContains("port 1: enter listen (4000 ms)"));
}

TEST_F(P2pCmdHandlerTest, ResumeAfterTimerNeedsTheHostsListen) {
    Device->P2p.HostListen = 0;
    ossim::ClearTrace();
    P2PCmdHandler(A, Device, 0x20000010u, nullptr, 0);
    EXPECT_FALSE(ossim::TraceContains("enter listen"));
    Device->P2p.HostListen = 1;
    P2PCmdHandler(A, Device, 0x20000010u, nullptr, 0);
    EXPECT_TRUE(ossim::TraceContains("port 1: enter listen (4000 ms)"));
}

// Budget 1,000 ms, listen interval 300 ms: room for a listen phase while
// at least 400 ms are left.
TEST_F(P2pCmdHandlerTest, ListenPhaseFitsTheSplitScanBudget) {
    Device->P2p.SplitScanBudget = 1000;
    Device->P2p.ListenIntervalMs = 300;
    const std::pair<LONG64, bool> rows[] = {{0, true}, {600, true}, {601, false}, {1000, false}, {1500, false}};
    for (auto [elapsedMs, allowed] : rows) {
        LARGE_INTEGER now;
        KeQuerySystemTime(&now);
        A->Sync.ScanRequestTime.QuadPart = now.QuadPart - elapsedMs * 10000;
        EXPECT_EQ(MlmeP2PIsListenAllowed(A, Device), allowed) << elapsedMs << " ms elapsed";
    }
}

TEST_F(P2pCmdHandlerTest, ListenPhaseStartsOnlyWhileTheDiscoveryScans) {
    EXPECT_EQ(MlmeP2PListenPhaseStartCallback(nullptr), STATUS_INVALID_PARAMETER);
    PPLATFORM_TIMER timer = &P(0)->Mlme.Timers.Timer[MLME_TIMER_P2P_LISTEN_PHASE];
    Device->P2p.ListenIntervalMs = 200;
    const struct {
        bool scanning;
        ULONG state;
        bool armed;
    } rows[] = {{true, P2P_SEARCH, true}, {true, P2P_LISTEN, true}, {true, P2P_IDLE, false}, {false, P2P_LISTEN, false}};
    for (const auto& r : rows) {
        BOOLEAN cancelled = FALSE;
        PlatformCancelTimer(timer, &cancelled);
        if (r.scanning) {
            AdapterFlagSet(A, ADAPTER_FLAG_SCANNING);
        } else {
            AdapterFlagClear(A, ADAPTER_FLAG_SCANNING);
        }
        Device->P2p.DiscoveryState.Store(r.state);
        EXPECT_EQ(MlmeP2PListenPhaseStartCallback(Device), STATUS_SUCCESS);
        EXPECT_EQ(timer->Armed != 0, r.armed) << r.state << (r.scanning ? " scanning" : "");
    }
    BOOLEAN cancelled = FALSE;
    PlatformCancelTimer(timer, &cancelled);
    AdapterFlagClear(A, ADAPTER_FLAG_SCANNING);
}

}  // namespace
}  // namespace kqtest
