// End to end through the simulated host: load, allocate, open, a task and
// a property, close, free, unload with nothing leaked.
#include <gtest/gtest.h>

#include "wdi/wdi_fixture.h"

namespace {

using kqtest::kSecond;

class WdiEndToEnd : public kqtest::MachineTest {};

TEST_F(WdiEndToEnd, LoadOpenTaskPropertyCloseUnload) {
    sim::Kq5210 chip;
    sim::SimHost host;
    host.AttachDevice(chip.Slot());
    ASSERT_EQ(host.Load(), STATUS_SUCCESS);
    ASSERT_EQ(host.Allocate(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(host.Open(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(host.OpenCompleteCalls(), 1);

    // A task: recorded, run on the port's work item, completed by its
    // indication with the task's transaction id.
    WDI_TASK_SET_RADIO_STATE_PARAMETERS radio{1};
    auto task = host.Send(OID_WDI_TASK_SET_RADIO_STATE, &g_WdiMsgTaskSetRadioState, &radio);
    ASSERT_EQ(task.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(task.bytesWritten, 16u);
    auto done = host.WaitTaskComplete(4 * kSecond);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->statusCode, NDIS_STATUS_WDI_INDICATION_SET_RADIO_STATE_COMPLETE);
    EXPECT_EQ(done->header.TransactionId, task.transactionId);

    // A property answered synchronously with a reply the host decodes.
    auto prop = host.SendRaw(OID_WDI_GET_NEXT_ACTION_FRAME_DIALOG_TOKEN, {});
    ASSERT_EQ(prop.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(prop.header.Status, NDIS_STATUS_SUCCESS);
    sim::IndicationRecord asRecord;
    asRecord.tlvs = prop.reply;
    WDI_NEXT_DIALOG_TOKEN_REPLY reply{};
    ASSERT_EQ(sim::SimHost::Decode(asRecord, &g_WdiMsgNextDialogTokenReply, &reply), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(reply.DialogToken, 1);

    // Reset and shutdown reach the driver too.
    BOOLEAN addressingReset = FALSE;
    EXPECT_EQ(host.Reset(&addressingReset), NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(addressingReset);

    EXPECT_EQ(host.Close(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(host.CloseCompleteCalls(), 1);
    EXPECT_EQ(host.LastCloseCompleteStatus(), NDIS_STATUS_SUCCESS);
    host.Free();
    EXPECT_EQ(host.Unload(), 0);
    EXPECT_FALSE(ossim::GetWdiRegistration().registered);
}

TEST_F(WdiEndToEnd, ShutdownMarksTheAdapterHalting) {
    sim::Kq5210 chip;
    sim::SimHost host;
    host.AttachDevice(chip.Slot());
    ASSERT_EQ(host.Load(), STATUS_SUCCESS);
    ASSERT_EQ(host.Allocate(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(host.Open(), NDIS_STATUS_SUCCESS);
    PADAPTER_BLOCK a = (PADAPTER_BLOCK)host.AdapterContext();
    chip.FaultAllOnes(true);   // the device is gone
    host.PnpEvent(NdisDevicePnPEventSurpriseRemoved);
    host.Shutdown();
    EXPECT_TRUE(AdapterFlagTest(a, ADAPTER_FLAG_HALTING));
    EXPECT_FALSE(AdapterFlagTest(a, ADAPTER_FLAG_SHUTDOWN)) << "removed adapters are not marked shut down";
    EXPECT_EQ(host.Close(), NDIS_STATUS_SUCCESS);
    host.Free();
    EXPECT_EQ(host.Unload(), 0);
}

}  // namespace

namespace {

TEST_F(WdiEndToEnd, FailedOpenDoesNotReportOpenComplete) {
    sim::Kq5210 chip;
    sim::SimHost host;
    host.AttachDevice(chip.Slot());
    ASSERT_EQ(host.Load(), STATUS_SUCCESS);
    ASSERT_EQ(host.Allocate(), NDIS_STATUS_SUCCESS);
    int id = ossim::FailAllocation(1, KQ_TAG_PORT, /*every=*/true);
    EXPECT_NE(host.Open(), NDIS_STATUS_SUCCESS);
    EXPECT_GE(ossim::FiredCount(id), 1);
    ossim::ClearFaults();
    EXPECT_EQ(host.OpenCompleteCalls(), 0);
    // A failed open leaves the adapter allocated; the host frees it.
    host.Free();
    EXPECT_EQ(host.Unload(), 0);
}

}  // namespace
