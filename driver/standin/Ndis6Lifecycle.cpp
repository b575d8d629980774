// Stand-in for the NDIS-6 lifecycle and the common OID entry (see
// Ndis6Lifecycle.h): only what the WDI host interface needs to run.
#include "Common/KqBase.h"

#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/wdi/WdiDispatch.h"
#include "platform/wdi/WdiEvent.h"
#include "standin/Ndis6Lifecycle.h"

// Offers each OID request to the WDI dispatcher first, and answers pause, restart and reset with
// success at once. Surprise removal is the one event that changes adapter state: it marks the
// adapter and ends a pending WDI task.
NDIS_STATUS N6ProcessNonWdiOidRequest(void) { return NDIS_STATUS_NOT_RECOGNIZED; }
NDIS_STATUS NdisCommonProcessOidRequest(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    NDIS_STATUS status = WdiDispatchOidRequest(adapter, request);
    // Only "not recognized" falls through; success, pending or any other failure goes back
    // unchanged.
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
    // TRUE asks NDIS to set the packet filter and multicast addresses again after the reset.
    if (addressingReset != NULL) *addressingReset = TRUE;
    return NDIS_STATUS_SUCCESS;
}
void N6DevicePnPEventNotify(PADAPTER_BLOCK adapter, PNET_DEVICE_PNP_EVENT event) {
    if (event == NULL || event->DevicePnPEvent != NdisDevicePnPEventSurpriseRemoved) return;
    // Both flags are set before the task is completed, so code reached from that completion
    // already sees the adapter as removed.
    AdapterFlagSet(adapter, ADAPTER_FLAG_SURPRISE_REMOVED | ADAPTER_FLAG_REMOVED);
    if (WdiIsTaskPending(adapter)) {
        WdiEventCompletePendingTask(adapter, (NDIS_STATUS)WdiGetPendingTaskCompletionStatus(adapter),
                                    NDIS_STATUS_SUCCESS);
    }
}
void KQ_API N6CancelOidRequest(NDIS_HANDLE adapterContext, PVOID requestId) {
    KQ_UNUSED(adapterContext);
    KQ_UNUSED(requestId);
}
void KQ_API N6CancelDirectOidRequest(NDIS_HANDLE adapterContext, PVOID requestId) {
    KQ_UNUSED(adapterContext);
    KQ_UNUSED(requestId);
}
