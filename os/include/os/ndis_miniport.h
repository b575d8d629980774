// NDIS 6 miniport registration of the WDI model, OID requests and status
// indications: the records and calls the driver's WDI layer uses, under their
// NDIS names.  Our own layouts; the sizes match what the driver announces in
// each record's header.  Implemented in user mode by os/src/wdi_ndis.cpp.
#pragma once

#include "os/ndis.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- driver object -------------------------------------------------------------
#ifndef KQ_HAVE_DRIVER_OBJECT
#define KQ_HAVE_DRIVER_OBJECT 1
typedef struct _DRIVER_OBJECT {
    PVOID DriverExtension;
    PVOID DriverUnload;
    PVOID Reserved[4];
} DRIVER_OBJECT, *PDRIVER_OBJECT;
#endif

typedef ULONG NDIS_OID;
typedef ULONG NDIS_PORT_NUMBER;

// ---- version -------------------------------------------------------------------
// Major version in the high 16 bits, minor in the low 16 (6.30 = 0x0006001E).
ULONG KQ_API NdisGetVersion(void);

#define NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS 0x8A
#define NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES 0x81
#define NDIS_OBJECT_TYPE_OID_REQUEST 0x96
#define NDIS_OBJECT_TYPE_MINIPORT_WDI_CHARACTERISTICS 0xC0
#define NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2 2
#define NDIS_MINIPORT_DRIVER_WDI_CHARACTERISTICS_REVISION_1 1
#define NDIS_STATUS_INDICATION_REVISION_1 1

// ---- OID request ---------------------------------------------------------------
typedef enum _NDIS_REQUEST_TYPE {
    NdisRequestQueryInformation = 0,
    NdisRequestSetInformation = 1,
    NdisRequestQueryStatistics = 2,
    NdisRequestMethod = 12,
} NDIS_REQUEST_TYPE;

// Every WDI message travels as a method request; our stand-in carries set and
// query requests in the same fields (input = bytes the caller put in the
// buffer, output = the buffer's capacity).
typedef struct _NDIS_OID_REQUEST {
    NDIS_OBJECT_HEADER Header;
    NDIS_REQUEST_TYPE RequestType;
    NDIS_PORT_NUMBER PortNumber;
    UINT Timeout;
    PVOID RequestId;
    NDIS_HANDLE RequestHandle;
    union {
        struct {
            NDIS_OID Oid;
            PVOID InformationBuffer;
            ULONG InputBufferLength;
            ULONG OutputBufferLength;
            ULONG MethodId;
            UINT BytesWritten;
            UINT BytesRead;
            UINT BytesNeeded;
        } METHOD_INFORMATION;
    } DATA;
    NDIS_HANDLE RequestContext;
    PVOID MiniportReserved[2];
    PVOID SourceReserved[2];
    UCHAR SupportedRevision;
    UCHAR Reserved1;
    USHORT Reserved2;
} NDIS_OID_REQUEST, *PNDIS_OID_REQUEST;

// ---- status indication ---------------------------------------------------------
typedef struct _NDIS_STATUS_INDICATION {
    NDIS_OBJECT_HEADER Header;
    NDIS_HANDLE SourceHandle;
    NDIS_PORT_NUMBER PortNumber;
    NDIS_STATUS StatusCode;
    ULONG Flags;
    NDIS_HANDLE DestinationHandle;
    PVOID RequestId;
    PVOID StatusBuffer;
    ULONG StatusBufferSize;
    GUID Guid;
    PVOID NdisReserved[4];
} NDIS_STATUS_INDICATION, *PNDIS_STATUS_INDICATION;
static_assert(sizeof(NDIS_STATUS_INDICATION) == 112, "NDIS_STATUS_INDICATION is 112 bytes");

void KQ_API NdisMIndicateStatusEx(NDIS_HANDLE miniportAdapterHandle, PNDIS_STATUS_INDICATION indication);

// ---- NDIS miniport handlers ------------------------------------------------------
typedef NDIS_STATUS KQ_API MINIPORT_SET_OPTIONS(NDIS_HANDLE driverHandle, NDIS_HANDLE driverContext);
typedef void KQ_API MINIPORT_UNLOAD(PDRIVER_OBJECT driverObject);
typedef NDIS_STATUS KQ_API MINIPORT_OID_REQUEST(NDIS_HANDLE adapterContext, PNDIS_OID_REQUEST request);
typedef void KQ_API MINIPORT_CANCEL_OID_REQUEST(NDIS_HANDLE adapterContext, PVOID requestId);
typedef NDIS_STATUS KQ_API MINIPORT_RESET(NDIS_HANDLE adapterContext, PBOOLEAN addressingReset);
typedef struct _NET_DEVICE_PNP_EVENT NET_DEVICE_PNP_EVENT, *PNET_DEVICE_PNP_EVENT;
typedef void KQ_API MINIPORT_DEVICE_PNP_EVENT_NOTIFY(NDIS_HANDLE adapterContext, PNET_DEVICE_PNP_EVENT event);
typedef enum _NDIS_SHUTDOWN_ACTION { NdisShutdownPowerOff = 0, NdisShutdownBugCheck = 1 } NDIS_SHUTDOWN_ACTION;
typedef void KQ_API MINIPORT_SHUTDOWN(NDIS_HANDLE adapterContext, NDIS_SHUTDOWN_ACTION action);

typedef enum _NDIS_DEVICE_PNP_EVENT {
    NdisDevicePnPEventQueryRemoved = 0,
    NdisDevicePnPEventRemoved = 1,
    NdisDevicePnPEventSurpriseRemoved = 2,
    NdisDevicePnPEventQueryStopped = 3,
    NdisDevicePnPEventStopped = 4,
    NdisDevicePnPEventPowerProfileChanged = 5,
} NDIS_DEVICE_PNP_EVENT;

struct _NET_DEVICE_PNP_EVENT {
    NDIS_OBJECT_HEADER Header;
    NDIS_PORT_NUMBER PortNumber;
    NDIS_DEVICE_PNP_EVENT DevicePnPEvent;
    PVOID InformationBuffer;
    ULONG InformationBufferLength;
};

// NDIS_MINIPORT_DRIVER_CHARACTERISTICS: 152 bytes.  Slots the WDI model leaves
// to the WDI block (initialise, halt, pause, restart, send, return, cancel
// send, check for hang) are typed PVOID and stay NULL.
typedef struct _NDIS_MINIPORT_DRIVER_CHARACTERISTICS {
    NDIS_OBJECT_HEADER Header;
    UCHAR MajorNdisVersion;
    UCHAR MinorNdisVersion;
    UCHAR MajorDriverVersion;
    UCHAR MinorDriverVersion;
    ULONG Flags;
    MINIPORT_SET_OPTIONS* SetOptionsHandler;
    PVOID InitializeHandlerEx;
    PVOID HaltHandlerEx;
    MINIPORT_UNLOAD* UnloadHandler;
    PVOID PauseHandler;
    PVOID RestartHandler;
    MINIPORT_OID_REQUEST* OidRequestHandler;
    PVOID SendNetBufferListsHandler;
    PVOID ReturnNetBufferListsHandler;
    PVOID CancelSendHandler;
    PVOID CheckForHangHandlerEx;
    MINIPORT_RESET* ResetHandlerEx;
    MINIPORT_DEVICE_PNP_EVENT_NOTIFY* DevicePnPEventNotifyHandler;
    MINIPORT_SHUTDOWN* ShutdownHandlerEx;
    MINIPORT_CANCEL_OID_REQUEST* CancelOidRequestHandler;
    MINIPORT_OID_REQUEST* DirectOidRequestHandler;
    MINIPORT_CANCEL_OID_REQUEST* CancelDirectOidRequestHandler;
} NDIS_MINIPORT_DRIVER_CHARACTERISTICS, *PNDIS_MINIPORT_DRIVER_CHARACTERISTICS;
static_assert(sizeof(NDIS_MINIPORT_DRIVER_CHARACTERISTICS) == 152, "miniport characteristics are 152 bytes");

// ---- WDI adapter handlers -----------------------------------------------------------
typedef struct _NDIS_MINIPORT_INIT_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    ULONG Flags;
    PVOID AllocatedResources;
    ULONG IfIndex;
} NDIS_MINIPORT_INIT_PARAMETERS, *PNDIS_MINIPORT_INIT_PARAMETERS;

typedef void KQ_API WDI_OPEN_ADAPTER_COMPLETE(NDIS_HANDLE miniportAdapterHandle, NDIS_STATUS status);
typedef void KQ_API WDI_CLOSE_ADAPTER_COMPLETE(NDIS_HANDLE miniportAdapterHandle, NDIS_STATUS status);

// The host's WDI initialisation parameters.  The driver uses the second and
// third pointer-sized slots after the header: open-adapter complete and
// close-adapter complete.
typedef struct _NDIS_WDI_INIT_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    ULONG WdiVersion;
    PVOID Reserved;
    WDI_OPEN_ADAPTER_COMPLETE* OpenAdapterCompleteHandler;
    WDI_CLOSE_ADAPTER_COMPLETE* CloseAdapterCompleteHandler;
    PVOID DataApi;                      // unused: the data path has its own initialisation
} NDIS_WDI_INIT_PARAMETERS, *PNDIS_WDI_INIT_PARAMETERS;
static_assert(KQ_FIELD_OFFSET(NDIS_WDI_INIT_PARAMETERS, OpenAdapterCompleteHandler) == 16, "open complete, slot 2");
static_assert(KQ_FIELD_OFFSET(NDIS_WDI_INIT_PARAMETERS, CloseAdapterCompleteHandler) == 24, "close complete, slot 3");

typedef struct _NDIS_WDI_OPEN_ADAPTER_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    ULONG Reserved;
} NDIS_WDI_OPEN_ADAPTER_PARAMETERS, *PNDIS_WDI_OPEN_ADAPTER_PARAMETERS;

typedef enum _NDIS_INTERFACE_TYPE { NdisInterfaceInternal = 0, NdisInterfacePci = 5 } NDIS_INTERFACE_TYPE;
#define NDIS_MINIPORT_ATTRIBUTES_BUS_MASTER 0x00000040u
#define NDIS_MINIPORT_ATTRIBUTES_NO_PAUSE_ON_SUSPEND 0x00000100u

typedef struct _NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES {
    NDIS_OBJECT_HEADER Header;
    NDIS_HANDLE MiniportAdapterContext;
    ULONG AttributeFlags;
    UINT CheckForHangTimeInSeconds;
    NDIS_INTERFACE_TYPE InterfaceType;
} NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES, *PNDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES;

typedef NDIS_STATUS KQ_API MINIPORT_WDI_ALLOCATE_ADAPTER(NDIS_HANDLE miniportAdapterHandle, NDIS_HANDLE driverContext,
                                                       PNDIS_MINIPORT_INIT_PARAMETERS initParameters,
                                                       PNDIS_WDI_INIT_PARAMETERS wdiInitParameters,
                                                       PNDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES attributes);
typedef void KQ_API MINIPORT_WDI_FREE_ADAPTER(NDIS_HANDLE adapterContext);
typedef NDIS_STATUS KQ_API MINIPORT_WDI_OPEN_ADAPTER(NDIS_HANDLE adapterContext,
                                                   PNDIS_WDI_OPEN_ADAPTER_PARAMETERS parameters);
typedef NDIS_STATUS KQ_API MINIPORT_WDI_CLOSE_ADAPTER(NDIS_HANDLE adapterContext);
typedef NDIS_STATUS KQ_API MINIPORT_WDI_POST_PAUSE(NDIS_HANDLE adapterContext);
typedef NDIS_STATUS KQ_API MINIPORT_WDI_POST_RESTART(NDIS_HANDLE adapterContext);
typedef NDIS_STATUS KQ_API MINIPORT_WDI_ADAPTER_HANG_DIAGNOSE(NDIS_HANDLE adapterContext, ULONG diagnoseLevel,
                                                            ULONG bufferSize, PUCHAR buffer, PULONG written);
// The host's data path starts: the driver keeps `hostHandle` and a copy of
// the host's upcalls, hands back its data context and copies its handler
// table (WDI_DATA_HANDLERS_BUFFER_SIZE bytes) to `handlers`; *value is what
// the driver reports to the host.  Layouts in os/wdi_datapath.h.
typedef NDIS_STATUS KQ_API MINIPORT_WDI_TAL_TXRX_INITIALIZE(NDIS_HANDLE adapterContext, NDIS_HANDLE hostHandle,
                                                          const struct _NDIS_WDI_DATA_API* hostApi,
                                                          NDIS_HANDLE* dataContext,
                                                          struct _NDIS_MINIPORT_WDI_DATA_HANDLERS* handlers,
                                                          PULONG value);
typedef void KQ_API MINIPORT_WDI_TAL_TXRX_DEINITIALIZE(NDIS_HANDLE adapterContext);

// NDIS_MINIPORT_DRIVER_WDI_CHARACTERISTICS: 112 bytes.
typedef struct _NDIS_MINIPORT_DRIVER_WDI_CHARACTERISTICS {
    NDIS_OBJECT_HEADER Header;
    ULONG WdiVersion;
    MINIPORT_WDI_ALLOCATE_ADAPTER* AllocateAdapterHandler;
    MINIPORT_WDI_FREE_ADAPTER* FreeAdapterHandler;
    MINIPORT_WDI_OPEN_ADAPTER* OpenAdapterHandler;
    MINIPORT_WDI_CLOSE_ADAPTER* CloseAdapterHandler;
    PVOID StartOperationHandler;
    PVOID StopOperationHandler;
    MINIPORT_WDI_POST_PAUSE* PostPauseHandler;
    MINIPORT_WDI_POST_RESTART* PostRestartHandler;
    MINIPORT_WDI_ADAPTER_HANG_DIAGNOSE* AdapterHangDiagnoseHandler;
    MINIPORT_WDI_TAL_TXRX_INITIALIZE* TalTxRxInitializeHandler;
    MINIPORT_WDI_TAL_TXRX_DEINITIALIZE* TalTxRxDeinitializeHandler;
    PVOID Reserved[2];
} NDIS_MINIPORT_DRIVER_WDI_CHARACTERISTICS, *PNDIS_MINIPORT_DRIVER_WDI_CHARACTERISTICS;
static_assert(sizeof(NDIS_MINIPORT_DRIVER_WDI_CHARACTERISTICS) == 112, "WDI characteristics are 112 bytes");

// Registers the driver; the blocks are copied.  *driverHandle may be set even
// on failure (the caller then deregisters it).
NDIS_STATUS KQ_API NdisMRegisterWdiMiniportDriver(PDRIVER_OBJECT driverObject, PCUNICODE_STRING registryPath,
                                                  NDIS_HANDLE driverContext,
                                                  const NDIS_MINIPORT_DRIVER_CHARACTERISTICS* miniportCharacteristics,
                                                  const NDIS_MINIPORT_DRIVER_WDI_CHARACTERISTICS* wdiCharacteristics,
                                                  PNDIS_HANDLE driverHandle);
void KQ_API NdisMDeregisterWdiMiniportDriver(NDIS_HANDLE driverHandle);

#ifdef __cplusplus
}
#endif
