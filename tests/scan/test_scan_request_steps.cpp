// The host's scan request on a connected station, end to end: the cases the
// driver answers without scanning (network monitor, the control device's
// own scan, the key handshake still running, a pending BSS transition, the
// network already in the repository, a busy link, a Wi-Fi Direct exchange
// under way, the Wi-Fi Direct device listening beside the connection) and
// the scan a pending BSS transition narrows to the candidates' channels.  Each case shows on
// the air (the firmware's scans) and to the host (the task's completion).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Common/ap/MacTable.h"
#include "Common/p2p/P2pContext.h"
#include "Common/p2p/P2pDevice.h"
#include "ossim/control.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "sim/host/HostP2p.h"
#include "support/station_fixture.h"

namespace {

constexpr NDIS_STATUS kMediaInUse = (NDIS_STATUS)0xC0232001;
constexpr ULONG kTriggerRoam = 3;   // the host's BSS-transition / roam scan

class ScanRequestStepsTest : public kqtest::StationTest {};

// A Wi-Fi Direct device port beside the station, as the host makes it, in
// the listen state given.
void MakeDevicePort(sim::SimStation& station, uint32_t listen) {
    sim::DevicePortOutcome d = sim::CreateDevicePort(station);
    ASSERT_TRUE(d.ok);
    ASSERT_EQ(sim::SetListenState(station.Host(), d.port.portNumber, listen), NDIS_STATUS_SUCCESS);
}

struct Case {
    const char* name;
    std::map<std::string, std::string> registry;
    std::function<void(PADAPTER_BLOCK, PPORT_BLOCK)> arrange;
    ULONG trigger;
    bool guestSsid;                   // the connected network's SSID, else the wildcard
    std::vector<UCHAR> hostChannels;  // empty: all
    NDIS_STATUS status;
    std::vector<UCHAR> scanned;       // channels of the firmware's scan; empty: no scan
};

TEST_F(ScanRequestStepsTest, ScansTheDriverSkipsAndTheScanItNarrows) {
    auto btm = [](std::vector<UCHAR> channels) {
        return [channels](PADAPTER_BLOCK, PPORT_BLOCK port) {
            for (size_t i = 0; i < channels.size(); i++) port->Mlme.Action.BtmChannels[i] = channels[i];
            WriteUCharRelease(&port->Mlme.Action.BtmPending, 1);
        };
    };
    const std::vector<UCHAR> six = {1, 6, 11, 36, 40, 44};
    // Thresholds no link reaches: the throughput skip stays out of the case.
    const std::map<std::string, std::string> idle = {{"TputLegacy", "65535"}, {"TputHT", "65535"}, {"TputVHT", "65535"}};
    const Case cases[] = {
        {"network monitor", {}, [](PADAPTER_BLOCK, PPORT_BLOCK p) { p->Wdi.OperationMode = 4; }, 1, false, {},
         kMediaInUse, {}},
        {"the control device's scan", {}, [](PADAPTER_BLOCK a, PPORT_BLOCK) { a->ControlDevice.PrivateScan = 1; }, 1,
         false, {}, NDIS_STATUS_SUCCESS, {}},
        {"key not yet installed", {},
         [](PADAPTER_BLOCK a, PPORT_BLOCK p) {
             kqtest::MachineGate g(a);
             p->Defaults.AuthAlgorithm = 7;   // RSNA-PSK
             PMAC_TABLE_ENTRY ap = MlmeSyncMacTabMatchedPortRole(p);
             ASSERT_NE(ap, nullptr);
             ap->KeyInstalled = 0;
         },
         1, false, {}, NDIS_STATUS_SUCCESS, {}},
        {"BSS transition pending, ordinary scan", {}, btm({36}), 1, false, {}, NDIS_STATUS_SUCCESS, {}},
        {"BSS transition pending, no candidate channel", {}, btm({}), kTriggerRoam, false, {}, NDIS_STATUS_SUCCESS, {}},
        {"BSS transition pending, six host channels", {}, btm({44, 6}), kTriggerRoam, false, six, NDIS_STATUS_SUCCESS,
         {44, 6}},
        {"BSS transition pending, three host channels", {}, btm({44, 6}), kTriggerRoam, false, {1, 11, 36},
         NDIS_STATUS_SUCCESS, {1, 11, 36}},
        {"roam scan for a network in the repository", {}, nullptr, kTriggerRoam, true, {}, NDIS_STATUS_SUCCESS, {}},
        {"a busy link", {{"TputLegacy", "0"}, {"TputHT", "0"}, {"TputVHT", "0"}}, nullptr, 1, false, {},
         NDIS_STATUS_SUCCESS, {}},
        {"an idle link scans", idle, nullptr, 1, false, {1, 36}, NDIS_STATUS_SUCCESS, {1, 36}},
        {"a Wi-Fi Direct exchange under way", idle,
         [this](PADAPTER_BLOCK a, PPORT_BLOCK) {
             MakeDevicePort(*station, sim::kP2pListenOff);
             kqtest::MachineGate g(a);
             ASSERT_NE(a->P2p->DevicePort, nullptr);
             a->P2p->DevicePort->Wdi.P2p.MsState = P2pMs_STATE_FORMATION;
         },
         1, false, {1, 36}, NDIS_STATUS_SUCCESS, {}},
        {"the Wi-Fi Direct device listens beside the connection", idle,
         [this](PADAPTER_BLOCK, PPORT_BLOCK) { MakeDevicePort(*station, sim::kP2pListenHigh); }, 1, false, {1, 36},
         NDIS_STATUS_SUCCESS, {}},
        {"an idle Wi-Fi Direct device beside the link scans", idle,
         [this](PADAPTER_BLOCK, PPORT_BLOCK) { MakeDevicePort(*station, sim::kP2pListenOff); }, 1, false, {1, 36},
         NDIS_STATUS_SUCCESS, {1, 36}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::World w = sim::DefaultWorld();
        for (const auto& [k, v] : c.registry) w.platform.registry[k] = v;
        OpenStation(std::move(w));
        auto connected = ScanAndConnect("guest-5g");
        ASSERT_EQ(connected.headerStatus, NDIS_STATUS_SUCCESS);
        PADAPTER_BLOCK a = A();
        PPORT_BLOCK port = a->Ports[0];
        const ULONG savedMode = port->Wdi.OperationMode;
        if (c.arrange) c.arrange(a, port);
        if (::testing::Test::HasFatalFailure()) return;

        WDI_TASK_SCAN_PARAMETERS p = sim::SimStation::WildcardScan();
        p.ScanTrigger = c.trigger;
        if (c.guestSsid) {
            const auto& ssid = WorldAp("guest-5g").ssid;
            p.SsidLength[0] = (UCHAR)ssid.size();
            std::copy(ssid.begin(), ssid.end(), p.Ssid[0]);
        }
        p.ChannelCount = (ULONG)c.hostChannels.size();
        for (size_t i = 0; i < c.hostChannels.size(); i++) {
            p.Channel[i] = c.hostChannels[i];
            p.ChannelBand[i] = c.hostChannels[i] <= 14 ? 1 : 2;
        }
        const size_t before = station->Firmware().Scans().size();
        ossim::SetTraceLevel(0xFFFFFFFFu, TRACE_LEVEL_INFORMATION);
        ossim::ClearTrace();
        auto out = station->Scan(p);
        std::string why;   // the driver's reason for a scan it did not run
        for (const std::string& line : ossim::TraceLines()) {
            if (line.find("without scanning") != std::string::npos) why += line + "\n";
        }
        ossim::SetTraceLevel(0xFFFFFFFFu, ossim::kDefaultTraceLevel);
        NDIS_STATUS status = out.completion ? out.completion->header.Status : out.request.status;
        EXPECT_EQ(status, c.status);
        auto scans = station->Firmware().Scans();
        if (c.scanned.empty()) {
            EXPECT_EQ(scans.size(), before) << "the firmware scanned";
        } else {
            ASSERT_EQ(scans.size(), before + 1) << why;
            std::vector<UCHAR> visited;
            for (const auto& v : scans.back().visits) visited.push_back(v.channel.number);
            std::vector<UCHAR> want = c.scanned;
            std::sort(visited.begin(), visited.end());
            std::sort(want.begin(), want.end());
            EXPECT_EQ(visited, want);
        }
        port->Wdi.OperationMode = savedMode;
        a->ControlDevice.PrivateScan = 0;
        WriteUCharRelease(&port->Mlme.Action.BtmPending, 0);
        NDIS_STATUS closed = NDIS_STATUS_FAILURE;
        EXPECT_EQ(station->Close(&closed), 0) << "pool blocks left at unload";
        station.reset();
    }
}

}  // namespace
