// Aborting a task end to end, on the chip model: the abort of a connect whose
// scan runs cancels the firmware's scan; the abort of an action-frame task
// gives back the channel granted for it.  (The connect and action-frame
// handlers are not built: the test records their task as pending, as those
// handlers leave it while their work runs.)
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "Common/FwCmdBuilder.h"
#include "Common/mlme/MlmeSyncScan.h"
#include "os/status.h"
#include "os/wdi_ids.h"
#include "ossim/control.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/wdi/WdiDispatch.h"
#include "sim/host/SimStation.h"
#include "support/station_fixture.h"

namespace {

constexpr int64_t kMs = 10000;

class TaskAbortTest : public kqtest::StationTest {
protected:
    void SetUp() override { OpenStation(sim::DefaultWorld()); }
    void MarkPending(ULONG oid, ULONG transactionId) {
        PWDI_TASK_CONTROL_BLOCK cb = &A()->Wdi.TaskCb;
        USHORT row = 0;
        while (row < WDI_TASK_TABLE_ROWS && WdiTaskTable[row].Oid != oid) row++;
        ASSERT_LT(row, WDI_TASK_TABLE_ROWS);
        NdisAcquireSpinLock(&A()->Wdi.IndicationLock);
        cb->PendingOid = oid;
        cb->RowIndex = row;
        cb->Valid = 1;
        cb->Aborted = 0;
        cb->Header = WDI_MESSAGE_HEADER{};
        cb->Header.TransactionId = transactionId;
        WriteUCharRelease(&cb->Pending, 1);
        NdisReleaseSpinLock(&A()->Wdi.IndicationLock);
    }
    // A wildcard scan of every channel through the MLME, as a connect's scan.
    void StartScan() {
        std::vector<UCHAR> req(DOT11_SCAN_REQ_VAR_START + DOT11_SCAN_SSID_RECORD, 0);
        req[0] = 3;    // any BSS type
        req[12] = 1;   // active
        req[24] = 1;   // one SSID record: the broadcast SSID
        PPORT_BLOCK p0 = A()->Ports[0];
        A()->Sync.ScanReq.TotalCount = 0;
        (void)MlmeSyncBuildChannelListForScan(A(), p0);
        ULONG read = 0, needed = 0;
        ASSERT_EQ(MlmeScanRequest(A(), p0, req.data(), (ULONG)req.size(), &read, &needed), STATUS_SUCCESS);
        for (int i = 0; i < 100 && !station->Firmware().Scanning(); i++) ossim::SleepFor100ns(2 * kMs);
        ossim::SleepFor100ns(100 * kMs);
        ASSERT_TRUE(station->Firmware().Scanning());
    }
};

TEST_F(TaskAbortTest, AbortedConnectCancelsItsRunningFirmwareScan) {
    MarkPending(OID_WDI_TASK_CONNECT, 901);
    StartScan();
    ASSERT_TRUE(AdapterFlagTest(A(), ADAPTER_FLAG_SCANNING));
    (void)station->Host().Abort(OID_WDI_TASK_CONNECT, 901, 0);
    EXPECT_EQ(station->Firmware().GetCounters().cancels, 1u);
    ASSERT_TRUE(station->Firmware().WaitScansEnded(1, 100 * kMs));
    auto scans = station->Firmware().Scans();
    ASSERT_EQ(scans.size(), 1u);
    EXPECT_TRUE(scans[0].aborted);
    EXPECT_FALSE(AdapterFlagTest(A(), ADAPTER_FLAG_SCANNING));
    EXPECT_TRUE(station->Host().WaitFor(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE, 100 * kMs).has_value());
}

TEST_F(TaskAbortTest, AbortedActionFrameTaskGivesTheGrantedChannelBack) {
    PPORT_BLOCK p0 = A()->Ports[0];
    // The channel the frame would go out on, granted by the firmware.
    ASSERT_EQ(KqCmdChPrivilage(A(), p0, 6, 0, 2, 0, NULL, 0, 0), STATUS_SUCCESS);
    for (int i = 0; i < 50 && A()->FwEvent.Grant.GrantFlag.Load() != 1; i++) ossim::SleepFor100ns(2 * kMs);
    ASSERT_EQ(A()->FwEvent.Grant.GrantFlag.Load(), 1);
    EXPECT_EQ(station->Firmware().GrantedChannel(), 6);

    // Another task's abort leaves the grant alone.
    MarkPending(OID_WDI_TASK_CONNECT, 902);
    (void)station->Host().Abort(OID_WDI_TASK_CONNECT, 902, 0);
    EXPECT_EQ(station->Firmware().GrantedChannel(), 6);

    MarkPending(OID_WDI_TASK_SEND_REQUEST_ACTION_FRAME, 903);
    (void)station->Host().Abort(OID_WDI_TASK_SEND_REQUEST_ACTION_FRAME, 903, 0);
    for (int i = 0; i < 50 && station->Firmware().GetCounters().releases == 0; i++) ossim::SleepFor100ns(2 * kMs);
    EXPECT_EQ(station->Firmware().GetCounters().releases, 1u);
    EXPECT_EQ(station->Firmware().GrantedChannel(), 0);
    EXPECT_EQ(A()->FwEvent.Grant.GrantFlag.Load(), 0);
    EXPECT_TRUE(station->Host().WaitFor(NDIS_STATUS_WDI_INDICATION_SEND_REQUEST_ACTION_FRAME_COMPLETE, 100 * kMs)
                    .has_value());
}

}  // namespace
