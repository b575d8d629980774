// WDI miniport registration and the adapter-level callbacks.
#include "Common/KqBase.h"
#include "Common/FwCmd.h"
#include "Common/FwCmdBuilder.h"
#include "Common/FwNeighbours.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonHif.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPlatform.h"
#include "platform/ndis6/Ndis6Lifecycle.h"
#include "platform/wdi/WdiDatapath.h"
#include "platform/wdi/WdiAdapterServices.h"
#include "platform/wdi/WdiBringUp.h"
#include "platform/wdi/WdiCapabilities.h"
#include "platform/wdi/WdiDispatch.h"
#include "platform/wdi/WdiEvent.h"
#include "platform/wdi/WdiMiniport.h"

// Registers the driver with NDIS as a WDI miniport and carries each adapter through allocate,
// open, close and free. Registration hands over two callback tables in one call and keeps the NDIS
// version and the handles in g_WdiDriver, where the unload and each new adapter find them.
// Allocation makes the adapter block and stores the host's parameter pointers in it; open uses
// them to bring the hardware up, and close undoes that while the block stays allocated until free.
// The block is also the context of the adapter callbacks, of which OID requests, reset and PnP
// events pass straight on to the common layers.
WDI_DRIVER_GLOBALS g_WdiDriver;

// Fills the NDIS table. Zeroing it first is what makes every handler not assigned below a NULL
// pointer.
static void WdiFillMiniportCharacteristics(PNDIS_MINIPORT_DRIVER_CHARACTERISTICS mp, ULONG ndisVersion) {
    MemoryZero(mp, sizeof(*mp));
    mp->Header.Type = NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS;
    mp->Header.Revision = NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2;
    mp->Header.Size = (USHORT)sizeof(*mp);
    // Only the minor version is variable. NdisGetVersion keeps the major version in the high word
    // and the minor in the low one, so 0x00060055 gives 0x55 here and the driver announces 6.85.
    mp->MajorNdisVersion = 6;
    // The minor version we announce follows the system's NDIS.
    mp->MinorNdisVersion = (UCHAR)(ndisVersion & 0xFF);
    mp->MajorDriverVersion = 1;
    mp->MinorDriverVersion = 1;
    mp->Flags = 2;
    mp->SetOptionsHandler = WdiSetOptions;
    mp->UnloadHandler = WdiUnloadHandler;
    mp->OidRequestHandler = WdiOidRequest;
    mp->ResetHandlerEx = WdiResetHandler;
    mp->DevicePnPEventNotifyHandler = WdiDevicePnPEventNotify;
    mp->ShutdownHandlerEx = WdiShutdownHandler;
    mp->CancelOidRequestHandler = N6CancelOidRequest;
    mp->DirectOidRequestHandler = WdiDirectOidRequest;
    mp->CancelDirectOidRequestHandler = N6CancelDirectOidRequest;
    // Initialise, halt, pause, restart, send, return, cancel-send and
    // check-for-hang stay NULL: the WDI host calls the WDI block instead.
}

// Fills the WDI table, which carries the adapter's life cycle and the data path set-up. Pause and
// restart go directly to the NDIS 6 layer. The version set here is the driver's own; the host's
// arrives with the parameters of WdiAllocateAdapter.
static void WdiFillWdiCharacteristics(PNDIS_MINIPORT_DRIVER_WDI_CHARACTERISTICS wdi) {
    MemoryZero(wdi, sizeof(*wdi));
    wdi->Header.Type = NDIS_OBJECT_TYPE_MINIPORT_WDI_CHARACTERISTICS;
    wdi->Header.Revision = NDIS_MINIPORT_DRIVER_WDI_CHARACTERISTICS_REVISION_1;
    wdi->Header.Size = (USHORT)sizeof(*wdi);
    wdi->WdiVersion = KQ_WDI_VERSION;
    wdi->AllocateAdapterHandler = WdiAllocateAdapter;
    wdi->FreeAdapterHandler = WdiFreeAdapter;
    wdi->OpenAdapterHandler = WdiOpenAdapter;
    wdi->CloseAdapterHandler = WdiCloseAdapter;
    wdi->PostPauseHandler = N6Pause;
    wdi->PostRestartHandler = N6Restart;
    wdi->AdapterHangDiagnoseHandler = WdiResetRecoveryDiagnose;
    wdi->TalTxRxInitializeHandler = WdiTalTxRxInitialize;
    wdi->TalTxRxDeinitializeHandler = WdiTalTxRxDeinitialize;
}

// Registers both tables. The NDIS version must be stored before the tables are filled, because the
// first one derives its minor version from it and NdisWdiAllocateAdapter later copies it into each
// adapter.
NDIS_STATUS WdiRegisterMiniportDriver(PDRIVER_OBJECT driverObject, PCUNICODE_STRING registryPath) {
    DBG_FUNC_ENTRY();
    NDIS_MINIPORT_DRIVER_CHARACTERISTICS mp;
    NDIS_MINIPORT_DRIVER_WDI_CHARACTERISTICS wdi;

    NdisCommonHifDriverEntry(driverObject, registryPath);
    g_WdiDriver.NdisVersion = NdisGetVersion();
    WdiFillMiniportCharacteristics(&mp, g_WdiDriver.NdisVersion);
    WdiFillWdiCharacteristics(&wdi);

    NDIS_HANDLE handle = NULL;
    NDIS_STATUS status = NdisMRegisterWdiMiniportDriver(driverObject, registryPath, NULL, &mp, &wdi, &handle);
    // Stored before the status is looked at, so that the failure branch can deregister a handle
    // that came back along with an error.
    g_WdiDriver.MiniportDriverHandle = handle;
    if (status != NDIS_STATUS_SUCCESS) {
        DBG_ERROR(DBG_COMP_WDI, "NdisMRegisterWdiMiniportDriver failed 0x%08x", (unsigned)status);
        if (g_WdiDriver.MiniportDriverHandle != NULL) {
            NdisMDeregisterWdiMiniportDriver(g_WdiDriver.MiniportDriverHandle);
            g_WdiDriver.MiniportDriverHandle = NULL;
        }
        DBG_FUNC_EXIT(status);
        return status;
    }
    // Set on success only, whereas MiniportDriverHandle is written on both outcomes.
    g_WdiDriver.RegisteredHandle = handle;
    DBG_FUNC_EXIT(status);
    return status;
}

// Undoes WdiRegisterMiniportDriver in reverse: NDIS is deregistered first, then the bus layer is
// unloaded. Clearing the handles makes a second call skip both steps.
void KQ_API WdiUnloadHandler(PDRIVER_OBJECT driverObject) {
    DBG_FUNC_ENTRY();
    if (g_WdiDriver.MiniportDriverHandle != NULL) {
        NdisMDeregisterWdiMiniportDriver(g_WdiDriver.MiniportDriverHandle);
        NdisCommonHifDriverUnload(driverObject);
        g_WdiDriver.MiniportDriverHandle = NULL;
        g_WdiDriver.RegisteredHandle = NULL;
    }
    DBG_FUNC_EXIT(0);
    // Must stay last: it ends WPP tracing for the driver, so nothing may be traced after it.
    WppCleanup(driverObject);
}

// Registers no optional NDIS services; success lets the registration go on.
NDIS_STATUS KQ_API WdiSetOptions(NDIS_HANDLE driverHandle, NDIS_HANDLE driverContext) {
    KQ_UNUSED(driverHandle);
    KQ_UNUSED(driverContext);
    DBG_FUNC_ENTRY();
    DBG_FUNC_EXIT(0);
    return NDIS_STATUS_SUCCESS;
}

// Allocates the block and gives it the two values known at this point, the NDIS handle and the
// NDIS version. On failure *adapter is NULL, so the caller never sees a freed block.
NDIS_STATUS NdisWdiAllocateAdapter(NDIS_HANDLE miniportAdapterHandle, PADAPTER_BLOCK* adapter) {
    PADAPTER_BLOCK block = NULL;
    NTSTATUS status = Ndis6CommonAllocAdapterBlock(miniportAdapterHandle, &block);
    if (!NT_SUCCESS(status)) {
        DBG_ERROR(DBG_COMP_WDI, "adapter block allocation failed 0x%08x", (unsigned)status);
        // The allocation can fail and still hand back a partly built block. Its port memory goes
        // first, since it is reached through the block.
        if (block != NULL) {
            N6FreePortMemory(block);
            NdisCommonFreeAdapter(block);
        }
        *adapter = NULL;
        return status;
    }
    block->MiniportAdapterHandle = miniportAdapterHandle;
    block->Ndis6Layer->NdisVersion = g_WdiDriver.NdisVersion;
    *adapter = block;
    return NDIS_STATUS_SUCCESS;
}

// Builds the attributes in a zeroed local and copies it over the whole of the caller's structure,
// so nothing the caller had put there survives.
void NdisWdiFillAdapterAttributes(PADAPTER_BLOCK adapter, PNDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES attributes) {
    NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES local;
    MemoryZero(&local, sizeof(local));
    local.Header.Type = NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES;
    local.Header.Revision = 1;
    local.Header.Size = (USHORT)sizeof(local);
    // This pointer is what comes back as adapterContext in the other callbacks.
    local.MiniportAdapterContext = adapter;
    // Bus master declares that the device does DMA; the second flag tells NDIS not to pause the
    // adapter before a suspend.
    local.AttributeFlags = NDIS_MINIPORT_ATTRIBUTES_BUS_MASTER | NDIS_MINIPORT_ATTRIBUTES_NO_PAUSE_ON_SUSPEND;
    local.CheckForHangTimeInSeconds = 2;
    local.InterfaceType = NdisInterfacePci;
    MemoryCopy(attributes, &local, sizeof(local));
}

// Prepares the adapter without bringing the hardware up, which waits for WdiOpenAdapter.
NDIS_STATUS KQ_API WdiAllocateAdapter(NDIS_HANDLE miniportAdapterHandle, NDIS_HANDLE driverContext,
                                      PNDIS_MINIPORT_INIT_PARAMETERS initParameters,
                                      PNDIS_WDI_INIT_PARAMETERS wdiInitParameters,
                                      PNDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES attributes) {
    KQ_UNUSED(driverContext);
    DBG_FUNC_ENTRY();
    PADAPTER_BLOCK adapter = NULL;
    NDIS_STATUS status = NdisWdiAllocateAdapter(miniportAdapterHandle, &adapter);
    if (status != NDIS_STATUS_SUCCESS) {
        DBG_FUNC_EXIT(status);
        return status;
    }
    // The bus start at open needs the resource list of these parameters.
    adapter->BringUp.InitParameters = initParameters;
    // Only the pointer is kept, and open and close read their completion handlers through it, so
    // the structure has to outlive both.
    adapter->Wdi.InitParameters = wdiInitParameters;
    adapter->Wdi.TlvContext.AllocationContext = 0;
    // The TLV generators and parsers match their format to the host's version through this
    // context; without parameters the version is 0.
    adapter->Wdi.TlvContext.PeerVersion = wdiInitParameters != NULL ? wdiInitParameters->WdiVersion : 0;
    WdiEventInitialize(adapter);
    if (attributes != NULL) NdisWdiFillAdapterAttributes(adapter, attributes);
    DBG_FUNC_EXIT(status);
    return status;
}

// The event state is taken down first because that still needs the block.
void NdisWdiFreeAdapter(PADAPTER_BLOCK adapter) {
    WdiEventUninitialize(adapter);
    // Releases the capability lists too.
    NdisCommonFreeAdapter(adapter);
}

void KQ_API WdiFreeAdapter(NDIS_HANDLE adapterContext) {
    DBG_FUNC_ENTRY();
    PADAPTER_BLOCK adapter = (PADAPTER_BLOCK)adapterContext;
    if (adapter != NULL) NdisWdiFreeAdapter(adapter);
    // The counters go to a shipped driver's trace (warning) when they differ,
    // so that a leak shows there; balanced, they are the ordinary end of an
    // adapter and information.  They are the driver's, not the adapter's: a
    // second adapter still allocated keeps them apart too.
    const LONG allocated = g_MemoryCounters.BlocksAllocated;
    const LONG freed = g_MemoryCounters.BlocksFreed;
    DBG_TRACE(DBG_COMP_MEMORY, allocated != freed ? TRACE_LEVEL_WARNING : TRACE_LEVEL_INFORMATION,
              "memory blocks allocated %d freed %d", (int)allocated, (int)freed);
    DBG_FUNC_EXIT(0);
}

// Brings the hardware up, then builds the capabilities. Success is reported twice, through the
// completion handler and as the return value; a failure is only returned.
NDIS_STATUS KQ_API WdiOpenAdapter(NDIS_HANDLE adapterContext, PNDIS_WDI_OPEN_ADAPTER_PARAMETERS parameters) {
    KQ_UNUSED(parameters);
    DBG_FUNC_ENTRY();
    PADAPTER_BLOCK adapter = (PADAPTER_BLOCK)adapterContext;
    NDIS_STATUS status = NdisWdiInitFwHwSw(adapter, adapter->BringUp.InitParameters);
    if (status != NDIS_STATUS_SUCCESS) {
        // The bring-up has undone itself; the host hears only this status.
        DBG_ERROR(DBG_COMP_WDI, "bring-up failed 0x%08x", (unsigned)status);
        DBG_FUNC_EXIT(status);
        return status;
    }
    // The bring-up has succeeded by now, so unlike the branch above, a failure here has to undo it
    // explicitly.
    status = WdiBuildAdapterCapabilities(adapter);
    if (status != NDIS_STATUS_SUCCESS) {
        // A capability build that cannot finish leaves an adapter the host
        // cannot use: report it rather than an open that looks complete.
        DBG_ERROR(DBG_COMP_WDI, "capability build failed 0x%08x", (unsigned)status);
        (void)NdisWdiDeInitFwHwSw(adapter);
        DBG_FUNC_EXIT(status);
        return status;
    }
    PNDIS_WDI_INIT_PARAMETERS init = adapter->Wdi.InitParameters;
    if (init != NULL && init->OpenAdapterCompleteHandler != NULL) {
        init->OpenAdapterCompleteHandler(adapter->MiniportAdapterHandle, NDIS_STATUS_SUCCESS);
    }
    DBG_FUNC_EXIT(0);
    return NDIS_STATUS_SUCCESS;
}

// Takes the hardware down but frees nothing of the block itself; that is left to WdiFreeAdapter.
NDIS_STATUS KQ_API WdiCloseAdapter(NDIS_HANDLE adapterContext) {
    DBG_FUNC_ENTRY();
    PADAPTER_BLOCK adapter = (PADAPTER_BLOCK)adapterContext;
    // Raised before the teardown and lowered only after the completion handler has run, so both
    // see the adapter as closing.
    AdapterFlagSet(adapter, ADAPTER_FLAG_CLOSING);
    NDIS_STATUS status = NdisWdiDeInitFwHwSw(adapter);
    PNDIS_WDI_INIT_PARAMETERS init = adapter->Wdi.InitParameters;
    if (init != NULL && init->CloseAdapterCompleteHandler != NULL) {
        // Unlike open, close passes its status to the handler even when the teardown failed.
        init->CloseAdapterCompleteHandler(adapter->MiniportAdapterHandle, status);
    }
    AdapterFlagClear(adapter, ADAPTER_FLAG_CLOSING);
    DBG_FUNC_EXIT(status);
    return status;
}

NDIS_STATUS KQ_API WdiOidRequest(NDIS_HANDLE adapterContext, PNDIS_OID_REQUEST request) {
    DBG_FUNC_ENTRY();
    if (request == NULL) return NDIS_STATUS_INVALID_PARAMETER;
    // Marks the request as an ordinary OID; WdiDirectOidRequest writes 1 instead. Both kinds enter
    // the same function, so the mark has to be set before the call.
    request->MiniportReserved[0] = NULL;
    NDIS_STATUS status = NdisCommonProcessOidRequest((PADAPTER_BLOCK)adapterContext, request);
    DBG_FUNC_EXIT(status);
    return status;
}

NDIS_STATUS KQ_API WdiDirectOidRequest(NDIS_HANDLE adapterContext, PNDIS_OID_REQUEST request) {
    DBG_FUNC_ENTRY();
    if (request == NULL) return NDIS_STATUS_INVALID_PARAMETER;
    // A tag stored in a pointer-sized field, not an address: it must not be dereferenced.
    request->MiniportReserved[0] = (PVOID)(ULONG_PTR)1;
    NDIS_STATUS status = NdisCommonProcessOidRequest((PADAPTER_BLOCK)adapterContext, request);
    DBG_FUNC_EXIT(status);
    return status;
}

NDIS_STATUS KQ_API WdiResetHandler(NDIS_HANDLE adapterContext, PBOOLEAN addressingReset) {
    DBG_FUNC_ENTRY();
    NDIS_STATUS status = N6Reset((PADAPTER_BLOCK)adapterContext, addressingReset);
    DBG_FUNC_EXIT(status);
    return status;
}

void KQ_API WdiDevicePnPEventNotify(NDIS_HANDLE adapterContext, PNET_DEVICE_PNP_EVENT event) {
    DBG_FUNC_ENTRY();
    N6DevicePnPEventNotify((PADAPTER_BLOCK)adapterContext, event);
    DBG_FUNC_EXIT(0);
}

// Quiets the device for a system shutdown and frees nothing. The action is ignored, so a power-off
// and a bug check take the same path.
void KQ_API WdiShutdownHandler(NDIS_HANDLE adapterContext, NDIS_SHUTDOWN_ACTION action) {
    KQ_UNUSED(action);
    DBG_FUNC_ENTRY();
    PADAPTER_BLOCK adapter = (PADAPTER_BLOCK)adapterContext;
    if (adapter->Registry.LowPowerEnable != 0) {
        DBG_INFO(DBG_COMP_WDI, "low power enabled: leaving the sleepy state (%u)",
                 (unsigned)ReadUCharAcquire(&adapter->FwEvent.SleepyTimerExpired));
        WriteUCharRelease(&adapter->FwEvent.SleepyTimerExpired, 0);
    }
    KqCmdFlushFWCmds(adapter, adapter->Ports[0]);
    AdapterFlagSet(adapter, ADAPTER_FLAG_HALTING);
    // An adapter already marked removed gets only the halting flag.
    if (!AdapterFlagTest(adapter, ADAPTER_FLAG_REMOVED)) AdapterFlagSet(adapter, ADAPTER_FLAG_SHUTDOWN);
    // A failure is traced and the sequence goes on regardless.
    if (!NdisCommonCheckDriverOwn(adapter)) {
        DBG_ERROR(DBG_COMP_WDI, "driver own failed, flags 0x%08x", (unsigned)AdapterFlagsRead(adapter));
    }
    ULONG debugControl = 0x50000;
    // Compares just the first three characters, case-sensitively, so a longer vendor string with
    // this prefix also selects 0x50002; all others keep 0x50000.
    if (adapter->PlatformVendor[0] == 'A' && adapter->PlatformVendor[1] == 'M' && adapter->PlatformVendor[2] == 'D') {
        debugControl = 0x50002;
    }
    // The L1-substate capability (0x50001) comes with the PCIe work.
    (void)KqCmdSwDbgCtrl(adapter, debugControl, 0);
    // The command's result is discarded, so this wait of 10000 microseconds, or 10 ms, follows
    // even a failed one.
    PlatformDelayMicroseconds(10000);
    DBG_FUNC_EXIT(0);
}
