// Firmware-hardware-software bring-up and teardown.
//
// For now the bring-up runs its least part: port 0 is allocated and
// initialised, and open succeeds.  The full ordered sequence (bus start,
// software control, hardware control, registry, platform capabilities, TLV
// memory and packet pools, MLME, transmit/receive, firmware download) with
// its progress record comes with the bring-up work; the teardown then undoes
// exactly what the record says was done.
#include "Common/KqBase.h"
#include "NeighbourStubs_wdi.h"
#include "platform/wdi/WdiBringUp.h"
#include "platform/wdi/WdiDispatch.h"
#include "platform/wdi/WdiEvent.h"

NDIS_STATUS NdisWdiInitFwHwSw(PADAPTER_BLOCK adapter) {
    DBG_FUNC_ENTRY();
    PPORT_BLOCK port = NULL;
    NTSTATUS status = NdisCommonAllocatePort(adapter, 1, 0, &port);
    if (!NT_SUCCESS(status)) {
        DBG_ERROR(DBG_COMP_WDI, "port 0 allocation failed 0x%08x", (unsigned)status);
        DBG_FUNC_EXIT(status);
        return status;
    }
    port->PortNumber = 0;
    adapter->Ports[0] = port;
    adapter->NumberOfPorts = 1;
    status = NdisCommonInitPort(port);
    if (!NT_SUCCESS(status)) {
        N6FreePortMemory(adapter);
        adapter->NumberOfPorts = 0;
        DBG_FUNC_EXIT(status);
        return status;
    }
    port->InUse = 1;
    DBG_FUNC_EXIT(0);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS NdisWdiDeInitFwHwSw(PADAPTER_BLOCK adapter) {
    DBG_FUNC_ENTRY();
    AdapterFlagSet(adapter, ADAPTER_FLAG_HALTING);
    // A task run still in the port's work item uses the port and the record.
    WdiWaitQueuedTaskRuns(adapter);
    // The teardown clears the pending record without completing it.
    (void)WdiUpdateCntlBlock(adapter, NULL, WDI_TASK_ROW_NONE);
    N6FreePortMemory(adapter);
    adapter->NumberOfPorts = 0;
    DBG_FUNC_EXIT(0);
    return NDIS_STATUS_SUCCESS;
}
