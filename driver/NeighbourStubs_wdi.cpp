// TEMPORARY minimal working versions of neighbouring components (see
// NeighbourStubs_wdi.h for the owners).  Only what the WDI layer needs to
// run end to end; the lead deletes this file on merge.
#include "Common/KqBase.h"
#include "NeighbourStubs_wdi.h"
#include "platform/wdi/WdiDispatch.h"
#include "platform/wdi/WdiEvent.h"
#include "platform/wdi/WdiMiniport.h"

// ---- h-core: memory with metadata (no header/trailer in the stub) ----------------
MEMORY_COUNTERS g_MemoryCounters;

NTSTATUS AllocationMemoryWithMetaData(PADAPTER_BLOCK adapter, PVOID* pointer, ULONG size, ULONG tag,
                                      const char* sourcePath, ULONG line) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(sourcePath);
    KQ_UNUSED(line);
    if (pointer == NULL) return STATUS_INVALID_PARAMETER;
    *pointer = NdisAllocateMemoryWithTagPriority(NULL, size, tag, NormalPoolPriority);
    if (*pointer == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    MemoryZero(*pointer, size);
    InterlockedIncrement(&g_MemoryCounters.BlocksAllocated);
    return STATUS_SUCCESS;
}
void FreeMemoryWithMetaData(PVOID pointer, ULONG size) {
    KQ_UNUSED(size);
    if (pointer == NULL) return;
    NdisFreeMemory(pointer, 0, 0);
    InterlockedIncrement(&g_MemoryCounters.BlocksFreed);
}
PVOID MemoryCopy(PVOID destination, const VOID* source, ULONG length) {
    if (destination == NULL || source == NULL) return destination;
    PUCHAR d = (PUCHAR)destination;
    const UCHAR* s = (const UCHAR*)source;
    for (ULONG i = 0; i < length; ++i) d[i] = s[i];
    return destination;
}
void MemoryZero(PVOID buffer, ULONG length) {
    if (buffer == NULL) return;
    volatile PUCHAR b = (PUCHAR)buffer;
    for (ULONG i = 0; i < length; ++i) b[i] = 0;
}
ULONG MemoryEqual(const VOID* a, const VOID* b, ULONG length) {
    if (a == NULL || b == NULL) return 0;
    const UCHAR* x = (const UCHAR*)a;
    const UCHAR* y = (const UCHAR*)b;
    for (ULONG i = 0; i < length; ++i)
        if (x[i] != y[i]) return 0;
    return 1;
}

// ---- h-core: OS services -----------------------------------------------------------
void PlatformDelayMicroseconds(ULONG microseconds) {
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
        KeStallExecutionProcessor(microseconds);
    } else {
        NdisMSleep(microseconds);
    }
}
void PlatformCancelTimer(PPLATFORM_TIMER timer, PBOOLEAN cancelled) {
    if (timer == NULL || !timer->Allocated || !timer->Armed) return;
    BOOLEAN c = NdisCancelTimerObject(timer->TimerObject);
    if (cancelled != NULL) *cancelled = c;
    if (c) timer->Armed = 0;
}
NTSTATUS NdisCommonQueuePortWorkItem(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PVOID request,
                                     PNDIS_IO_WORKITEM_FUNCTION routine) {
    KQ_UNUSED(adapter);
    InterlockedExchangePointer(&port->PendingRequest, request);
    NdisQueueIoWorkItem(port->NdisWorkItem, routine, port);
    return STATUS_SUCCESS;
}

// ---- h-core: driver entry ------------------------------------------------------------
static const GUID kKqTraceProvider = {0x6b8c1e2a, 0x4f3d, 0x4b7e, {0x9a, 0x11, 0x52, 0x10, 0xc0, 0xde, 0x00, 0x01}};

extern "C" NTSTATUS KQ_API DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    WppInitTracing(driverObject, registryPath, &kKqTraceProvider);
    DBG_FUNC_ENTRY();
    NDIS_STATUS status = WdiRegisterMiniportDriver(driverObject, registryPath);
    if (status != NDIS_STATUS_SUCCESS) {
        DBG_ERROR(DBG_COMP_INIT, "WDI registration failed 0x%08x", (unsigned)status);
        WppCleanup(driverObject);
    }
    return status;
}

// ---- h-core: adapter block -------------------------------------------------------------
NTSTATUS Ndis6CommonAllocAdapterBlock(NDIS_HANDLE miniportAdapterHandle, PADAPTER_BLOCK* adapter) {
    *adapter = NULL;
    PADAPTER_BLOCK a = (PADAPTER_BLOCK)NdisAllocateMemoryWithTagPriority(miniportAdapterHandle, sizeof(ADAPTER_BLOCK),
                                                                         KQ_TAG_ADAPTER, NormalPoolPriority);
    if (a == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    MemoryZero(a, sizeof(*a));
    if (!NT_SUCCESS(KQ_ALLOC(a, &a->Ndis6Layer, sizeof(NDIS6_LAYER_BLOCK), KQ_TAG_ADAPTER))) {
        NdisFreeMemory(a, 0, 0);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *adapter = a;
    return STATUS_SUCCESS;
}
void NdisCommonFreeAdapter(PADAPTER_BLOCK adapter) {
    if (adapter == NULL) return;
    FreeMemoryWithMetaData(adapter->Ndis6Layer, sizeof(NDIS6_LAYER_BLOCK));
    adapter->Ndis6Layer = NULL;
    NdisFreeMemory(adapter, 0, 0);
}

// ---- h-core: OID entry and NDIS-6 lifecycle ------------------------------------------------
NDIS_STATUS N6ProcessNonWdiOidRequest(void) { return NDIS_STATUS_NOT_RECOGNIZED; }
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
    if (addressingReset != NULL) *addressingReset = TRUE;
    return NDIS_STATUS_SUCCESS;
}
void N6DevicePnPEventNotify(PADAPTER_BLOCK adapter, PNET_DEVICE_PNP_EVENT event) {
    if (event == NULL || event->DevicePnPEvent != NdisDevicePnPEventSurpriseRemoved) return;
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

// ---- h-reg: ports ------------------------------------------------------------------------
NTSTATUS NdisCommonAllocatePort(PADAPTER_BLOCK adapter, ULONG portType, ULONG subMode, PPORT_BLOCK* port) {
    *port = NULL;
    PPORT_BLOCK p = NULL;
    if (!NT_SUCCESS(KQ_ALLOC(adapter, &p, sizeof(PORT_BLOCK), KQ_TAG_PORT))) return STATUS_INSUFFICIENT_RESOURCES;
    p->Adapter = adapter;
    p->PortType = portType;
    p->SubMode = subMode;
    *port = p;
    return STATUS_SUCCESS;
}
NTSTATUS NdisCommonInitPort(PPORT_BLOCK port) {
    if (port == NULL) return STATUS_SUCCESS;
    port->NdisWorkItem = NdisAllocateIoWorkItem(port->Adapter->MiniportAdapterHandle);
    return port->NdisWorkItem != NULL ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}
void N6FreePortMemory(PADAPTER_BLOCK adapter) {
    if (adapter == NULL) return;
    for (ULONG i = 0; i < KQ_MAX_PORTS; ++i) {
        PPORT_BLOCK p = adapter->Ports[i];
        if (p == NULL) continue;
        if (p->NdisWorkItem != NULL) NdisFreeIoWorkItem(p->NdisWorkItem);
        FreeMemoryWithMetaData(p, sizeof(PORT_BLOCK));
        adapter->Ports[i] = NULL;
    }
}

// ---- h-pcie and h-fwcmd ------------------------------------------------------------------------
void NdisCommonHifDriverEntry(PDRIVER_OBJECT driverObject, PCUNICODE_STRING registryPath) {
    KQ_UNUSED(driverObject);
    KQ_UNUSED(registryPath);
}
void NdisCommonHifDriverUnload(PDRIVER_OBJECT driverObject) { KQ_UNUSED(driverObject); }
NTSTATUS NdisCommonCheckDriverOwn(PADAPTER_BLOCK adapter) {
    KQ_UNUSED(adapter);
    return STATUS_SUCCESS;
}
void KqCmdFlushFWCmds(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(port);
}
NTSTATUS KqCmdSwDbgCtrl(PADAPTER_BLOCK adapter, ULONG value, ULONG extra) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(value);
    KQ_UNUSED(extra);
    return STATUS_SUCCESS;
}

// ---- TAL TxRx ----------------------------------------------------------------------------------
NDIS_STATUS KQ_API WdiTalTxRxInitialize(NDIS_HANDLE adapterContext, PVOID params) {
    KQ_UNUSED(adapterContext);
    KQ_UNUSED(params);
    return NDIS_STATUS_NOT_SUPPORTED;
}
void KQ_API WdiTalTxRxDeinitialize(NDIS_HANDLE adapterContext) { KQ_UNUSED(adapterContext); }
