// The platform indications bring-up, teardown and the scan code raise: the
// scan completion by port type and pending state (a scan task that no MLME
// scan answers still ends), the flags it clears, the teardown's ending of a
// waiting scan, and the radio status with and without a pending task.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndis6/Ndis6Indication.h"
#include "platform/wdi/WdiDispatch.h"
#include "platform/wdi/WdiEvent.h"
#include "wdi/wdi_fixture.h"

namespace {

class PlatformIndicationTest : public kqtest::WdiHostTest {
protected:
    // Records a task of `oid` as pending, as the task road does, without
    // running its handler.
    void RecordTask(ULONG oid, ULONG transactionId) {
        USHORT row = 0;
        while (row < WDI_TASK_TABLE_ROWS && WdiTaskTable[row].Oid != oid) row++;
        ASSERT_LT(row, WDI_TASK_TABLE_ROWS);
        WDI_MESSAGE_HEADER h{};
        h.TransactionId = transactionId;
        std::memcpy(message.data(), &h, sizeof(h));
        request = NDIS_OID_REQUEST{};
        request.RequestType = NdisRequestMethod;
        request.RequestId = (PVOID)(uintptr_t)0x5151;
        request.DATA.METHOD_INFORMATION.Oid = oid;
        request.DATA.METHOD_INFORMATION.InformationBuffer = message.data();
        request.DATA.METHOD_INFORMATION.InputBufferLength = (ULONG)message.size();
        request.DATA.METHOD_INFORMATION.OutputBufferLength = (ULONG)message.size();
        ASSERT_EQ(WdiUpdateCntlBlock(Adapter(), &request, row), NDIS_STATUS_SUCCESS);
        // As the scan task's handler does when it starts.
        if (oid == OID_WDI_TASK_SCAN) Adapter()->Wdi.TaskCb.ScanIndicated = 0;
    }
    size_t Count(NDIS_STATUS code) {
        size_t n = 0;
        for (auto& r : host.Indications()) n += r.statusCode == code;
        return n;
    }
    std::vector<uint8_t> message = std::vector<uint8_t>(sizeof(WDI_MESSAGE_HEADER));
    NDIS_OID_REQUEST request{};
};

TEST_F(PlatformIndicationTest, ScanCompleteEndsAWaitingScanTaskOnce) {
    PADAPTER_BLOCK a = Adapter();
    PPORT_BLOCK p0 = a->Ports[0];
    ASSERT_EQ(p0->PortType, PORT_TYPE_STATION);

    // An MLME scan the host waits for.
    RecordTask(OID_WDI_TASK_SCAN, 41);
    a->Sync.ScanCompletePending = 1;
    AdapterFlagSet(a, ADAPTER_FLAG_SCANNING | ADAPTER_FLAG_HOST_SCAN);
    ULONG before = a->Sync.ScanCompletions;
    PlatformIndicateScanComplete(a, p0, NDIS_STATUS_SUCCESS, 0, 0);
    EXPECT_EQ(a->Sync.ScanCompletePending, 0);
    EXPECT_TRUE(AdapterFlagTest(a, ADAPTER_FLAG_SCANNING)) << "flags stay without clear-flags";
    auto done = host.WaitFor(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE, 0);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->header.TransactionId, 41u);
    EXPECT_FALSE(WdiIsTaskPending(a));
    EXPECT_EQ(a->Sync.ScanCompletions, before + 1);

    // A second end of the same scan reaches nobody.
    PlatformIndicateScanComplete(a, p0, NDIS_STATUS_SUCCESS, 1, 1);
    EXPECT_EQ(Count(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE), 1u);
    EXPECT_FALSE(AdapterFlagTest(a, ADAPTER_FLAG_SCANNING | ADAPTER_FLAG_HOST_SCAN)) << "cleared on request";
    EXPECT_EQ(a->Sync.ScanCompletions, before + 1);

    // A scan task that no MLME scan will answer ends too, with the status.
    RecordTask(OID_WDI_TASK_SCAN, 42);
    PlatformIndicateScanComplete(a, p0, STATUS_UNSUCCESSFUL, 1, 1);
    auto failed = host.WaitFor(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE, 0, 1);
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->header.TransactionId, 42u);
    EXPECT_EQ(failed->header.Status, STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(WdiIsTaskPending(a));
}

TEST_F(PlatformIndicationTest, ScanCompleteOnOtherPortTypesRaisesNothing) {
    PADAPTER_BLOCK a = Adapter();
    PPORT_BLOCK p0 = a->Ports[0];
    RecordTask(OID_WDI_TASK_SCAN, 7);
    a->Sync.ScanCompletePending = 1;
    const ULONG types[] = {PORT_TYPE_SOFT_AP, PORT_TYPE_P2P_DEVICE, PORT_TYPE_P2P_GO, PORT_TYPE_P2P_CLIENT};
    ULONG saved = p0->PortType;
    for (ULONG t : types) {
        p0->PortType = t;
        PlatformIndicateScanComplete(a, p0, NDIS_STATUS_SUCCESS, 1, 1);
    }
    p0->PortType = saved;
    EXPECT_EQ(Count(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE), 0u);
    EXPECT_EQ(a->Sync.ScanCompletePending, 1);
    PlatformIndicateScanComplete(a, NULL, NDIS_STATUS_SUCCESS, 1, 1);   // traced only
    // The station port ends it (and the close has nothing left to end).
    PlatformIndicateScanComplete(a, p0, NDIS_STATUS_SUCCESS, 1, 1);
    EXPECT_EQ(Count(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE), 1u);
}

// The close reports a scan the host still waits for as ended.
TEST_F(PlatformIndicationTest, CloseEndsAWaitingScan) {
    RecordTask(OID_WDI_TASK_SCAN, 9);
    Adapter()->Sync.ScanCompletePending = 1;
    ASSERT_EQ(host.Close(), NDIS_STATUS_SUCCESS);
    auto done = host.WaitFor(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE, 0);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->header.TransactionId, 9u);
    host.Free();
    EXPECT_EQ(host.Unload(), 0);
    opened = false;
}

TEST_F(PlatformIndicationTest, RadioStatusCarriesBothStatesAndThePendingTasksHeader) {
    PADAPTER_BLOCK a = Adapter();
    a->Defaults.SoftwareRadioState = 0;
    PlatformIndicateRadioState(a, 0, -1);
    auto off = host.WaitFor(NDIS_STATUS_WDI_INDICATION_RADIO_STATUS, 0);
    ASSERT_TRUE(off.has_value());
    WDI_INDICATION_RADIO_STATUS_PARAMETERS p{};
    ASSERT_EQ(sim::SimHost::Decode(*off, &g_WdiMsgIndicationRadioStatus, &p), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(p.RadioState.HardwareRadioState, 1);
    EXPECT_EQ(p.RadioState.SoftwareRadioState, 0);
    a->Defaults.SoftwareRadioState = 1;

    // With a task pending the indication takes the task's header (its port),
    // stays unsolicited (transaction id 0) and leaves the task pending.
    RecordTask(OID_WDI_TASK_SET_RADIO_STATE, 55);
    WDI_MESSAGE_HEADER* h = (WDI_MESSAGE_HEADER*)message.data();
    EXPECT_EQ(h->TransactionId, 55u);
    PlatformIndicateRadioState(a, 3, -1);
    auto during = host.WaitFor(NDIS_STATUS_WDI_INDICATION_RADIO_STATUS, 0, 1);
    ASSERT_TRUE(during.has_value());
    EXPECT_EQ(during->header.PortId, 0);
    EXPECT_EQ(during->header.TransactionId, 0u);
    EXPECT_TRUE(WdiIsTaskPending(a));
    // The completion form ends the task.
    WdiEventSetRadioState(a, 0, 1);
    auto complete = host.WaitFor(NDIS_STATUS_WDI_INDICATION_SET_RADIO_STATE_COMPLETE, 0);
    ASSERT_TRUE(complete.has_value());
    EXPECT_EQ(complete->header.TransactionId, 55u);
    EXPECT_FALSE(WdiIsTaskPending(a));
}

}  // namespace
