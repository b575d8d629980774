// The set-radio-state and change-operation-mode tasks and the hang check
// through the host: the radio goes off (scans are refused, the firmware
// scans nothing, the host is told, the registry keeps it across a reopen)
// and on again (scans find the world's networks).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/wdi_scan.h"
#include "ossim/config.h"
#include "ossim/wdi.h"
#include "platform/ndiscommon/NdisCommonPort.h"
#include "sim/chip/Kq5210Scan.h"
#include "support/station_fixture.h"
#include "support/wdi_reference.h"

namespace {

using Bytes = std::vector<uint8_t>;
using wdiref::TlvBytes;
using wdiref::U32;

constexpr int64_t kTaskTime = 10LL * 10000000;

class RadioTest : public kqtest::StationTest {
protected:
    void SetUp() override { OpenStation(sim::DefaultWorld()); }
    sim::SimHost& Host() { return station->Host(); }
    // Sends the task and waits for its completion; the completion's header status.
    NDIS_STATUS RunTask(const char* oid, const Bytes& tlvs, NDIS_STATUS completion) {
        size_t before = Host().IndicationCount();
        sim::RequestResult r = Host().SendRaw(wdiref::Value(oid), tlvs);
        EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS) << oid;
        auto done = Host().WaitTaskComplete(kTaskTime);
        EXPECT_TRUE(done.has_value()) << oid;
        if (!done) return NDIS_STATUS_FAILURE;
        EXPECT_EQ((ULONG)done->statusCode, (ULONG)completion);
        EXPECT_GE(done->sequence, before);
        return done->header.Status;
    }
    // The radio task; the radio status it raised (its TLV bytes).
    Bytes SetRadio(bool on) {
        size_t before = Host().IndicationCount();
        EXPECT_EQ(RunTask("OID_WDI_TASK_SET_RADIO_STATE", TlvBytes("WDI_TLV_RADIO_STATE_PARAMETERS", {(uint8_t)on}),
                          wdiref::Value("NDIS_STATUS_WDI_INDICATION_SET_RADIO_STATE_COMPLETE")),
                  NDIS_STATUS_SUCCESS);
        for (const auto& rec : Host().Indications()) {
            if (rec.sequence >= before && (uint32_t)rec.statusCode == wdiref::Value("NDIS_STATUS_WDI_INDICATION_RADIO_STATUS")) {
                return rec.tlvs;
            }
        }
        ADD_FAILURE() << "no radio status";
        return {};
    }
    std::string RadioKeyword() { return ossim::ConfigGetString(station->Chip().Slot(), "Radio"); }
};

TEST_F(RadioTest, RadioOffStopsScansAndOnBringsThemBack) {
    // WDI_TLV_RADIO_STATE: hardware on, software off.
    EXPECT_EQ(SetRadio(false), (Bytes{0xA1, 0x00, 0x02, 0x00, 0x01, 0x00}));
    EXPECT_EQ(RadioKeyword(), "1");
    uint64_t scansBefore = station->Firmware().GetCounters().scanCommands;
    WDI_TASK_SCAN_PARAMETERS scan = sim::SimStation::WildcardScan();
    std::vector<uint8_t> tlvs(4096);
    tlvs.resize(WdiTlvGenerateTaskScan(&scan, tlvs.data(), (ULONG)tlvs.size()));
    EXPECT_EQ(Host().SendRaw(OID_WDI_TASK_SCAN, tlvs).status, NDIS_STATUS_DOT11_POWER_STATE_INVALID);
    Host().ForgetOutstandingTask();
    station->Service(2LL * 10000000);
    EXPECT_EQ(station->Firmware().GetCounters().scanCommands, scansBefore) << "the firmware scanned nothing";

    EXPECT_EQ(SetRadio(true), (Bytes{0xA1, 0x00, 0x02, 0x00, 0x01, 0x01}));
    EXPECT_EQ(RadioKeyword(), "0");
    auto outcome = station->Scan(sim::SimStation::WildcardScan());
    ASSERT_TRUE(outcome.completion.has_value());
    EXPECT_EQ(outcome.completion->header.Status, NDIS_STATUS_SUCCESS);
    EXPECT_GT(station->Firmware().GetCounters().scanCommands, scansBefore);
    EXPECT_FALSE(station->QueryBssList().empty());
}

TEST_F(RadioTest, RadioStateIsKeptInTheRegistryAcrossAReopen) {
    SetRadio(false);
    EXPECT_EQ(station->Close(), 0) << "pool blocks left at unload";
    ASSERT_EQ(RadioKeyword(), "1");
    ASSERT_EQ(station->Open(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(A()->Registry.Radio, 1u) << "the bring-up read the switched-off radio back";
    EXPECT_EQ(A()->Registry.Working.SoftwareRadioOn, 0u);
    SetRadio(true);
    EXPECT_EQ(RadioKeyword(), "0");
}

// Radio off, close, reopen: the open reports the radio off (the registry
// value wins over the default configuration), and the host's radio-on is
// a change again that it hears about.
TEST_F(RadioTest, ARadioSwitchedOffIsReportedOffAfterAReopen) {
    SetRadio(false);
    ASSERT_EQ(station->Close(), 0) << "pool blocks left at unload";
    ASSERT_EQ(station->Open(), NDIS_STATUS_SUCCESS);
    Bytes reported;
    for (const auto& rec : Host().Indications()) {
        if ((uint32_t)rec.statusCode == wdiref::Value("NDIS_STATUS_WDI_INDICATION_RADIO_STATUS")) reported = rec.tlvs;
    }
    // WDI_TLV_RADIO_STATE: hardware on, software off.
    EXPECT_EQ(reported, (Bytes{0xA1, 0x00, 0x02, 0x00, 0x01, 0x00}));
    EXPECT_EQ(A()->Defaults.SoftwareRadioState, 0u);

    EXPECT_EQ(SetRadio(true), (Bytes{0xA1, 0x00, 0x02, 0x00, 0x01, 0x01}));
    EXPECT_EQ(RadioKeyword(), "0");
    auto outcome = station->Scan(sim::SimStation::WildcardScan());
    ASSERT_TRUE(outcome.completion.has_value());
    EXPECT_EQ(outcome.completion->header.Status, NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(station->QueryBssList().empty());
    // And a reopen now reports it on.
    ASSERT_EQ(station->Close(), 0);
    ASSERT_EQ(station->Open(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(A()->Defaults.SoftwareRadioState, 1u);
}

// The configuration store refuses the write: the radio is off all the same
// and the task completes.
TEST_F(RadioTest, RadioOffWhenTheRegistryCannotBeOpened) {
    ossim::ConfigFailNextOpen(station->Chip().Slot(), NDIS_STATUS_RESOURCES);
    EXPECT_EQ(SetRadio(false), (Bytes{0xA1, 0x00, 0x02, 0x00, 0x01, 0x00}));
    EXPECT_EQ(ossim::ConfigOpenFaultsFired(station->Chip().Slot()), 1);
    EXPECT_EQ(RadioKeyword(), "");
    EXPECT_EQ(ossim::ConfigOpenHandles(), 0);
    SetRadio(true);
}

TEST_F(RadioTest, ChangeOperationModeTakesTheWdiModes) {
    const NDIS_STATUS complete = wdiref::Value("NDIS_STATUS_WDI_INDICATION_CHANGE_OPERATION_MODE_COMPLETE");
    struct Row {
        const char* name;
        uint32_t mode;
        NDIS_STATUS header;
        ULONG portType;
    };
    // The host runs NDIS 6.30, whose operation-mode values are the 802.11
    // bits: 4 extensible station, 8 extensible access point, 16 Wi-Fi
    // Direct device; 1 (plain station) and 2 are no mode there.
    ASSERT_EQ(ossim::GetNdisVersion(), 0x0006001Eu);
    const Row rows[] = {
        {"Wi-Fi Direct device", 16, NDIS_STATUS_SUCCESS, PORT_TYPE_P2P_DEVICE},
        {"not a mode", 2, NDIS_STATUS_INVALID_DATA, PORT_TYPE_P2P_DEVICE},
        {"the newer NDIS's station value", 1, NDIS_STATUS_INVALID_DATA, PORT_TYPE_P2P_DEVICE},
        {"extensible access point", 8, NDIS_STATUS_SUCCESS, PORT_TYPE_SOFT_AP},
        {"extensible station", 4, NDIS_STATUS_SUCCESS, PORT_TYPE_STATION},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(RunTask("OID_WDI_TASK_CHANGE_OPERATION_MODE", TlvBytes("WDI_TLV_OPERATION_MODE", U32(r.mode)),
                          complete),
                  r.header);
        kqtest::MachineGate g(A());
        EXPECT_EQ(A()->Ports[0]->PortType, r.portType);
    }
    // Back in station mode the port scans as before.
    auto outcome = station->Scan(sim::SimStation::WildcardScan());
    ASSERT_TRUE(outcome.completion.has_value());
    EXPECT_EQ(outcome.completion->header.Status, NDIS_STATUS_SUCCESS);
}

// The host's hang check on a running adapter: an empty diagnose dump, the
// host's buffer left alone.
TEST_F(RadioTest, HangDiagnoseReportsAnEmptyDump) {
    auto handler = Host().Registration().wdi.AdapterHangDiagnoseHandler;
    ASSERT_NE(handler, nullptr);
    for (ULONG level : {0u, 1u, 3u}) {
        Bytes buffer(1024, 0xEE);
        ULONG written = 77;
        EXPECT_EQ(handler(Host().AdapterContext(), level, (ULONG)buffer.size(), buffer.data(), &written),
                  NDIS_STATUS_SUCCESS);
        EXPECT_EQ(written, 0u);
        EXPECT_EQ(buffer, Bytes(1024, 0xEE));
    }
    // The adapter still answers.
    EXPECT_EQ(Host().SendRaw(wdiref::Value("OID_WDI_GET_STATISTICS"), {}).status, NDIS_STATUS_SUCCESS);
}

// Switching the radio off ends the link first: the host hears the
// disassociation and the port is no longer connected.
TEST_F(RadioTest, RadioOffEndsTheConnection) {
    auto connected = ScanAndConnect("guest-5g");
    ASSERT_EQ(connected.headerStatus, NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(station->ConnectedBssid().has_value());
    size_t before = Host().IndicationCount();
    SetRadio(false);
    sim::ConnectionEvents ev = station->Events(before);
    ASSERT_EQ(ev.disassociations.size(), 1u) << "the link went down with the radio";
    EXPECT_EQ(ev.disassociations[0].peer, WorldAp("guest-5g").bssid);
    EXPECT_FALSE(station->ConnectedBssid().has_value());
    {
        kqtest::MachineGate g(A());
        EXPECT_EQ(PortFlagsWhole(A()->Ports[0]) & PORT_FLAG_STA_CONNECTED, 0u);
    }
    SetRadio(true);
}

}  // namespace
