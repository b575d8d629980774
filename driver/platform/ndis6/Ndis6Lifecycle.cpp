// NDIS-6 miniport lifecycle: pause, restart, reset, PnP events, non-WDI
// requests and cancellation.
#include "platform/ndis6/Ndis6Lifecycle.h"

#include "Common/KqTrace.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndis6/Ndis6Indication.h"
#include "platform/ndis6/Ndis6Packet.h"
#include "platform/ndiscommon/NdisCommonDatapath.h"
#include "platform/ndiscommon/NdisCommonHif.h"
#include "platform/ndiscommon/NdisCommonPlatform.h"
#include "platform/wdi/WdiEvent.h"

// Moves the adapter between paused and running, and cleans up on a host reset or a surprise
// removal. Pause and restart share one word, RunState, which the receive path tests for each frame
// it hands up; a pause therefore closes that path first and only then waits for receives the host
// still holds. Pause, restart and reset report success on every path, even when the wait runs out.
#define N6_RUN_STATE_PAUSED 1u
#define N6_CONNECTION_RESET_BITS 0x3800u

NDIS_STATUS N6ProcessNonWdiOidRequest(void) { return NDIS_STATUS_NOT_RECOGNIZED; }

static void N6SetRunState(PADAPTER_BLOCK adapter, ULONG state) {
    // The receive DPC reads the word without the lock.
    NdisAcquireSpinLock(&adapter->RunStateLock);
    (void)InterlockedExchange((volatile LONG*)&adapter->RunState, (LONG)state);
    NdisReleaseSpinLock(&adapter->RunStateLock);
}

// The order matters: with the state changed first, the receive path drops new frames instead of
// handing them up, so the count polled below can drain.
NDIS_STATUS KQ_API N6Pause(NDIS_HANDLE adapterContext) {
    PADAPTER_BLOCK adapter = (PADAPTER_BLOCK)adapterContext;
    if (adapter == NULL) return NDIS_STATUS_SUCCESS;
    N6SetRunState(adapter, N6_RUN_STATE_PAUSED);
    NdisCommonFlushTxQueues(adapter);
    if (adapter->RxPool == NULL) return NDIS_STATUS_SUCCESS;
    ULONG waits = 0;
    // Ndis6CommonReturnRecvNetBufferLists lowers this count as the host gives lists back. If the
    // last one returns during the second delay, the loop ends with waits at 2.
    while (ReadNoFence(&adapter->RxPool->PendingReceives) != 0 && waits < N6_PAUSE_RECEIVE_WAITS) {
        PlatformDelayMicroseconds(1000);
        waits++;
    }
    LONG pending = ReadNoFence(&adapter->RxPool->PendingReceives);
    if (pending != 0) {
        DBG_WARN(DBG_COMP_INIT, "pause: %d receives still held by the host", (int)pending);
    }
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS KQ_API N6Restart(NDIS_HANDLE adapterContext) {
    PADAPTER_BLOCK adapter = (PADAPTER_BLOCK)adapterContext;
    if (adapter != NULL) N6SetRunState(adapter, ADAPTER_RUN_STATE_RUNNING);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS N6Reset(PADAPTER_BLOCK adapter, PBOOLEAN addressingReset) {
    // Set ahead of the null check, so the caller gets an answer even without an adapter. TRUE asks
    // NDIS to send the addressing settings, such as the packet filter, again.
    if (addressingReset != NULL) *addressingReset = TRUE;
    if (adapter == NULL) return NDIS_STATUS_SUCCESS;
    // Read once, so the bound check and the index use the same value. A number out of range or an
    // empty slot falls back to port 0.
    UCHAR scanPort = adapter->Wdi.CurrentScanPort;
    PPORT_BLOCK port = scanPort < KQ_MAX_PORTS ? adapter->Ports[scanPort] : NULL;
    if (port == NULL) port = adapter->Ports[0];
    if (port != NULL) PlatformIndicateScanComplete(adapter, port, NDIS_STATUS_SUCCESS, 1, 1);
    PPORT_BLOCK port0 = adapter->Ports[0];
    // The interlocked write is skipped when none of the three bits is set. A word of 0x3801
    // becomes 0x0001; the other bits keep concurrent changes.
    if (port0 != NULL &&
        (ReadNoFence((volatile LONG*)&port0->ConnectionFlags) & (LONG)N6_CONNECTION_RESET_BITS) != 0) {
        (void)InterlockedAnd((volatile LONG*)&port0->ConnectionFlags, ~(LONG)N6_CONNECTION_RESET_BITS);
    }
    if (adapter->Ndis6Layer != NULL && adapter->Ndis6Layer->NdisVersion >= NDIS_VERSION_6_30) adapter->Wdi.Nlo.Running = 0;
    DBG_INFO(DBG_COMP_INIT, "NDIS reset");
    return NDIS_STATUS_SUCCESS;
}

void N6DevicePnPEventNotify(PADAPTER_BLOCK adapter, PNET_DEVICE_PNP_EVENT event) {
    if (adapter == NULL || event == NULL) return;
    if (event->DevicePnPEvent != NdisDevicePnPEventSurpriseRemoved) {
        DBG_INFO(DBG_COMP_INIT, "PnP event %u", (unsigned)event->DevicePnPEvent);
        return;
    }
    DBG_WARN(DBG_COMP_INIT, "surprise removal");
    NdisCommonFlushTxQueues(adapter);
    // Both flags are up before the pending task completes, so whatever that completion sets off
    // already finds the adapter marked as removed.
    AdapterFlagSet(adapter, ADAPTER_FLAG_SURPRISE_REMOVED | ADAPTER_FLAG_REMOVED);
    if (WdiIsTaskPending(adapter)) {
        WdiEventCompletePendingTask(adapter, (NDIS_STATUS)WdiGetPendingTaskCompletionStatus(adapter),
                                    NDIS_STATUS_SUCCESS);
    }
    (void)NdisCommonHifStopRx(adapter);
}

void KQ_API N6CancelOidRequest(NDIS_HANDLE adapterContext, PVOID requestId) {
    KQ_UNUSED(adapterContext);
    DBG_INFO(DBG_COMP_INIT, "cancel of request %p: not cancelled", requestId);
}

void KQ_API N6CancelDirectOidRequest(NDIS_HANDLE adapterContext, PVOID requestId) {
    KQ_UNUSED(adapterContext);
    DBG_INFO(DBG_COMP_INIT, "cancel of direct request %p: not cancelled", requestId);
}
