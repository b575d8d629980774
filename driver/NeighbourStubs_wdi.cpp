// TEMPORARY minimal working versions of neighbouring components (see
// NeighbourStubs_wdi.h for the owners).  Only what the WDI layer needs to
// run end to end; the lead deletes this file on merge.
#include "Common/KqBase.h"
#include "NeighbourStubs_wdi.h"
#include "platform/wdi/WdiDispatch.h"
#include "platform/wdi/WdiEvent.h"
#include "platform/wdi/WdiMiniport.h"

// ---- h-core: OID entry and NDIS-6 lifecycle ------------------------------------------------
NDIS_STATUS N6ProcessNonWdiOidRequest(void) { return NDIS_STATUS_NOT_RECOGNIZED; }
// Offers the request to the WDI dispatcher first. Only NDIS_STATUS_NOT_RECOGNIZED passes it on to
// the non-WDI handler. Any other status, including a failure or pending, is final, so a request
// the dispatcher took is not handled twice.
NDIS_STATUS NdisCommonProcessOidRequest(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    NDIS_STATUS status = WdiDispatchOidRequest(adapter, request);
    if (status == NDIS_STATUS_NOT_RECOGNIZED) status = N6ProcessNonWdiOidRequest();
    return status;
}
NDIS_STATUS KQ_API N6Pause(NDIS_HANDLE adapterContext) {
    KQ_UNUSED(adapterContext);
    return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS KQ_API N6Restart(NDIS_HANDLE adapterContext) {
    KQ_UNUSED(adapterContext);
    return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS N6Reset(PADAPTER_BLOCK adapter, PBOOLEAN addressingReset) {
    KQ_UNUSED(adapter);
    // In the NDIS reset contract TRUE asks NDIS to restore addressing settings such as the packet
    // filter and multicast list. The pointer may be NULL.
    if (addressingReset != NULL) *addressingReset = TRUE;
    return NDIS_STATUS_SUCCESS;
}
void N6DevicePnPEventNotify(PADAPTER_BLOCK adapter, PNET_DEVICE_PNP_EVENT event) {
    // Only surprise removal matters here. Other events return before the adapter is touched.
    if (event == NULL || event->DevicePnPEvent != NdisDevicePnPEventSurpriseRemoved) return;
    // Set before the completion below, so code that runs as a result of it already finds the
    // adapter marked as removed.
    AdapterFlagSet(adapter, ADAPTER_FLAG_SURPRISE_REMOVED | ADAPTER_FLAG_REMOVED);
    if (WdiIsTaskPending(adapter)) {
        // Ends the task that was in progress, since a vanished device can no longer finish it. The
        // status comes from the pending task itself, and the check above avoids a completion when
        // none is outstanding.
        WdiEventCompletePendingTask(adapter, (NDIS_STATUS)WdiGetPendingTaskCompletionStatus(adapter),
                                    NDIS_STATUS_SUCCESS);
    }
}
void KQ_API N6CancelOidRequest(NDIS_HANDLE adapterContext, PVOID requestId) {
    // Cancelling has no effect: the request stays with whoever holds it and must still be
    // completed there.
    KQ_UNUSED(adapterContext);
    KQ_UNUSED(requestId);
}
void KQ_API N6CancelDirectOidRequest(NDIS_HANDLE adapterContext, PVOID requestId) {
    KQ_UNUSED(adapterContext);
    KQ_UNUSED(requestId);
}

// ---- h-pcie and h-fwcmd ------------------------------------------------------------------------
void NdisCommonHifDriverEntry(PDRIVER_OBJECT driverObject, PCUNICODE_STRING registryPath) {
    KQ_UNUSED(driverObject);
    KQ_UNUSED(registryPath);
}
void NdisCommonHifDriverUnload(PDRIVER_OBJECT driverObject) { KQ_UNUSED(driverObject); }

// ---- TAL TxRx ----------------------------------------------------------------------------------
NDIS_STATUS KQ_API WdiTalTxRxInitialize(NDIS_HANDLE adapterContext, PVOID params) {
    KQ_UNUSED(adapterContext);
    KQ_UNUSED(params);
    // Fails without filling params, so the caller must not use anything it expected to find there.
    return NDIS_STATUS_NOT_SUPPORTED;
}
void KQ_API WdiTalTxRxDeinitialize(NDIS_HANDLE adapterContext) { KQ_UNUSED(adapterContext); }
