// WDI miniport registration and the adapter-level callbacks the WDI host and
// NDIS call.  All run at PASSIVE_LEVEL in the caller's thread; each traces
// its entry and exit and hands the work to the component that owns it.
#pragma once

#include "platform/ndis6/Ndis6Adapter.h"

#define KQ_WDI_VERSION 0x00010109u

// Driver-wide registration state (one set per driver).
typedef struct _WDI_DRIVER_GLOBALS {
    ULONG NdisVersion;                 // NdisGetVersion at registration
    NDIS_HANDLE MiniportDriverHandle;  // released by unload and the failure path
    NDIS_HANDLE RegisteredHandle;      // set only when registration succeeded
} WDI_DRIVER_GLOBALS;
extern WDI_DRIVER_GLOBALS g_WdiDriver;

KQ_NODISCARD NDIS_STATUS WdiRegisterMiniportDriver(PDRIVER_OBJECT driverObject, PCUNICODE_STRING registryPath);

MINIPORT_UNLOAD WdiUnloadHandler;
MINIPORT_SET_OPTIONS WdiSetOptions;
MINIPORT_OID_REQUEST WdiOidRequest;
MINIPORT_OID_REQUEST WdiDirectOidRequest;
MINIPORT_RESET WdiResetHandler;
MINIPORT_DEVICE_PNP_EVENT_NOTIFY WdiDevicePnPEventNotify;
MINIPORT_SHUTDOWN WdiShutdownHandler;
MINIPORT_WDI_ALLOCATE_ADAPTER WdiAllocateAdapter;
MINIPORT_WDI_FREE_ADAPTER WdiFreeAdapter;
MINIPORT_WDI_OPEN_ADAPTER WdiOpenAdapter;
MINIPORT_WDI_CLOSE_ADAPTER WdiCloseAdapter;

KQ_NODISCARD NDIS_STATUS NdisWdiAllocateAdapter(NDIS_HANDLE miniportAdapterHandle, PADAPTER_BLOCK* adapter);
void NdisWdiFreeAdapter(PADAPTER_BLOCK adapter);
void NdisWdiFillAdapterAttributes(PADAPTER_BLOCK adapter, PNDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES attributes);

// TRUE when the OID request came through the direct entry: the flag travels
// with the request (its first miniport-reserved slot), not with the adapter,
// so an ordinary and a direct request in flight together cannot overwrite
// each other's.
static KQ_FORCEINLINE BOOLEAN WdiIsDirectRequest(const NDIS_OID_REQUEST* request) {
    return request->MiniportReserved[0] != NULL;
}
