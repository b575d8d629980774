// Driver load registers the NDIS and WDI characteristics blocks; allocate
// fills the registration attributes; registration failure leaves nothing.
#include <gtest/gtest.h>

#include "platform/wdi/WdiAdapterServices.h"
#include "platform/wdi/WdiMiniport.h"
#include "sim/host/SimHost.h"
#include "support/verifier.h"

namespace {

// Loads the driver into a simulated host and checks what it registers, what allocation reports,
// and what remains after a failure. The good path runs in a fixed order, load, allocate, free,
// unload, and is repeated for two NDIS versions, so leftovers of the first round would show in the
// second. The failure tests inject one fault through ossim before the step it should break, then
// check that the handles are released or that no adapter appears.
class WdiRegistrationTest : public kqtest::MachineTest {};

TEST_F(WdiRegistrationTest, BlocksCarryTheAnnouncedValuesOnNdis620And630) {
    // The version word holds the major number in its high half and the minor in its low half:
    // 0x00060014 is 6 and 20, 0x0006001E is 6 and 30.
    for (uint32_t version : {0x00060014u, 0x0006001Eu}) {
        SCOPED_TRACE(version);
        ossim::SetNdisVersion(version);
        sim::SimHost host;
        ASSERT_EQ(host.Load(), STATUS_SUCCESS);
        const auto& reg = host.Registration();
        ASSERT_TRUE(reg.registered);
        const auto& mp = reg.miniport;
        // The four header bytes are compared as one little-endian word: type 0x8A, revision 0x02,
        // size 0x0098, which is 152 bytes. A structure that changes size fails here.
        EXPECT_EQ(*(const uint32_t*)&mp.Header, 0x0098028Au);
        EXPECT_EQ(mp.MajorNdisVersion, 6);
        EXPECT_EQ(mp.MinorNdisVersion, version & 0xFF);
        EXPECT_EQ(mp.MajorDriverVersion, 1);
        EXPECT_EQ(mp.MinorDriverVersion, 1);
        EXPECT_EQ(mp.Flags, 2u);
        EXPECT_EQ(mp.SetOptionsHandler, &WdiSetOptions);
        EXPECT_EQ(mp.UnloadHandler, &WdiUnloadHandler);
        EXPECT_EQ(mp.OidRequestHandler, &WdiOidRequest);
        EXPECT_EQ(mp.DirectOidRequestHandler, &WdiDirectOidRequest);
        EXPECT_EQ(mp.ResetHandlerEx, &WdiResetHandler);
        EXPECT_EQ(mp.DevicePnPEventNotifyHandler, &WdiDevicePnPEventNotify);
        EXPECT_EQ(mp.ShutdownHandlerEx, &WdiShutdownHandler);
        EXPECT_NE(mp.CancelOidRequestHandler, nullptr);
        EXPECT_NE(mp.CancelDirectOidRequestHandler, nullptr);
        // Under WDI these entry points stay null, because the framework drives start, stop and the
        // data path through the WDI block checked below.
        for (PVOID unused : {mp.InitializeHandlerEx, mp.HaltHandlerEx, mp.PauseHandler, mp.RestartHandler,
                             mp.SendNetBufferListsHandler, mp.ReturnNetBufferListsHandler, mp.CancelSendHandler,
                             mp.CheckForHangHandlerEx}) {
            EXPECT_EQ(unused, nullptr);
        }
        const auto& wdi = reg.wdi;
        // Same layout as the header above: type 0xC0, revision 0x01, size 0x0070, which is 112
        // bytes.
        EXPECT_EQ(*(const uint32_t*)&wdi.Header, 0x007001C0u);
        EXPECT_EQ(wdi.WdiVersion, 0x00010109u);
        EXPECT_EQ(wdi.AllocateAdapterHandler, &WdiAllocateAdapter);
        EXPECT_EQ(wdi.FreeAdapterHandler, &WdiFreeAdapter);
        EXPECT_EQ(wdi.OpenAdapterHandler, &WdiOpenAdapter);
        EXPECT_EQ(wdi.CloseAdapterHandler, &WdiCloseAdapter);
        EXPECT_EQ(wdi.StartOperationHandler, nullptr);
        EXPECT_EQ(wdi.StopOperationHandler, nullptr);
        EXPECT_NE(wdi.PostPauseHandler, nullptr);
        EXPECT_NE(wdi.PostRestartHandler, nullptr);
        EXPECT_EQ(wdi.AdapterHangDiagnoseHandler, &WdiResetRecoveryDiagnose);
        EXPECT_NE(wdi.TalTxRxInitializeHandler, nullptr);
        EXPECT_NE(wdi.TalTxRxDeinitializeHandler, nullptr);

        // The adapter keeps the whole version word; the operation-mode
        // table follows it.
        ASSERT_EQ(host.Allocate(), NDIS_STATUS_SUCCESS);
        const auto& at = host.Attributes();
        PADAPTER_BLOCK adapter = (PADAPTER_BLOCK)host.AdapterContext();
        ASSERT_NE(adapter, nullptr);
        EXPECT_EQ(at.AttributeFlags, 0x140u);
        EXPECT_EQ(at.CheckForHangTimeInSeconds, 2u);
        EXPECT_EQ(at.InterfaceType, NdisInterfacePci);
        EXPECT_EQ(adapter->Ndis6Layer->NdisVersion, version);
        EXPECT_EQ(adapter->Wdi.TlvContext.PeerVersion, host.WdiVersion());
        EXPECT_EQ(adapter->Wdi.TlvContext.AllocationContext, 0u);
        EXPECT_EQ(NdisWdiGetOpModeValue(adapter, KQ_OPMODE_STA), 4u);   // both below 6.40
        // The adapter goes before the driver: unload must find nothing allocated, and the next
        // version starts from an empty registration.
        host.Free();
        EXPECT_EQ(host.Unload(), 0);
        EXPECT_FALSE(ossim::GetWdiRegistration().registered);
    }
}

TEST_F(WdiRegistrationTest, FailedRegistrationReleasesTheHandleAndUnloadOnlyCleansTracing) {
    sim::SimHost host;
    // The registration fails and yet hands back a handle, so the driver has something to release
    // although its load did not succeed.
    ossim::FailNextWdiRegistration(NDIS_STATUS_RESOURCES, /*returnHandle=*/true);
    EXPECT_EQ(host.Load(), NDIS_STATUS_RESOURCES);
    auto reg = ossim::GetWdiRegistration();
    EXPECT_EQ(reg.deregisterCalls, 1);
    // Both copies of the handle must be cleared, since unload runs later and would otherwise
    // deregister a second time.
    EXPECT_EQ(g_WdiDriver.MiniportDriverHandle, nullptr);
    EXPECT_EQ(g_WdiDriver.RegisteredHandle, nullptr);
    // Called directly, as the load failed; the deregister count has to stay at 1 afterwards.
    WdiUnloadHandler(nullptr);
    EXPECT_EQ(ossim::GetWdiRegistration().deregisterCalls, 1);
}

TEST_F(WdiRegistrationTest, AllocationFailureProducesNoAdapter) {
    sim::SimHost host;
    ASSERT_EQ(host.Load(), STATUS_SUCCESS);
    int id = ossim::FailAllocation(1, KQ_POOL_TAG('Q', 'K', '7', '1'));
    EXPECT_EQ(host.Allocate(), STATUS_INSUFFICIENT_RESOURCES);
    // Proves that the injected fault was really reached, so the status above has the intended
    // cause.
    EXPECT_EQ(ossim::FiredCount(id), 1);
    EXPECT_EQ(host.AdapterContext(), nullptr);
    // A failed allocation must still leave a driver that unloads with no pool blocks outstanding.
    EXPECT_EQ(host.Unload(), 0);
}

}  // namespace
