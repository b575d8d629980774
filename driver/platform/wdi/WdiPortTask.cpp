// The WDI open, close, create-port and delete-port tasks (see WdiPortTask.h).
#include "Common/KqBase.h"
#include "platform/wdi/WdiPortTask.h"
#include "Common/p2p/P2pClient.h"
#include "Common/p2p/P2pMs.h"
#include "Common/FwCmdBuilder.h"
#include "Common/ap/MacTable.h"
#include "Common/mlme/BssIndex.h"
#include "Common/mlme/Mlme.h"
#include "Common/mlme/MlmeBuffer.h"
#include "Common/mlme/MlmeSyncJoin.h"
#include "Common/mlme/PhyMode.h"
#include "Common/p2p/P2pContext.h"
#include "Common/p2p/P2pGo.h"
#include "Common/p2p/P2pMs.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPort.h"
#include "platform/wdi/WdiAdapterServices.h"
#include "platform/wdi/WdiDispatch.h"
#include "platform/wdi/WdiEvent.h"
#include "platform/wdi/WdiGenerator.h"

// NDIS versions from which the host names the operation mode of a new port.
#define WDI_CREATE_PORT_NDIS_VERSION 0x6001Du
// WDI operation-mode values of the create-port request.
#define WDI_OPMODE_STA 1u
#define WDI_OPMODE_AP 2u
#define WDI_OPMODE_P2P_DEVICE 8u
#define WDI_OPMODE_P2P_CLIENT 16u
#define WDI_OPMODE_P2P_GO 32u

// The host sends open and close around a low-power state (open on the way
// back, close before it); start-up and halt run through the open- and
// close-adapter callbacks.  Neither task changes the adapter: by the time
// open runs, the task road has already ended a wake-on-WLAN resume that was
// still draining its receive rings.  Both end their task at once, so that
// the host's next task is not refused behind them.
NDIS_STATUS WdiTaskOpen(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    KQ_UNUSED(request);
    DBG_TRACE(DBG_COMP_WDI, TRACE_LEVEL_INFORMATION, "open task: the adapter is open already, completing");
    WdiEventCompletePendingTask(adapter, NDIS_STATUS_WDI_INDICATION_OPEN_COMPLETE, NDIS_STATUS_SUCCESS);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS WdiTaskClose(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    KQ_UNUSED(request);
    DBG_TRACE(DBG_COMP_WDI, TRACE_LEVEL_INFORMATION, "close task: the close callback tears down, completing");
    WdiEventCompletePendingTask(adapter, NDIS_STATUS_WDI_INDICATION_CLOSE_COMPLETE, NDIS_STATUS_SUCCESS);
    return NDIS_STATUS_SUCCESS;
}

static BOOLEAN NewerNdis(PADAPTER_BLOCK adapter) {
    return adapter->Ndis6Layer != NULL && adapter->Ndis6Layer->NdisVersion > WDI_CREATE_PORT_NDIS_VERSION;
}

static BOOLEAN SameAddress(const UCHAR* a, const UCHAR* b) {
    for (ULONG i = 0; i < 6; i++) {
        if (a[i] != b[i]) return FALSE;
    }
    return TRUE;
}

// The address index of a new port (and the slot it takes), by requested mode.
static UCHAR CreatePortAddressIndex(PADAPTER_BLOCK adapter, ULONG mode, ULONG portNumber, LONG* p2pSlot,
                                    BOOLEAN* extraSta) {
    *p2pSlot = -1;
    *extraSta = FALSE;
    if (mode & WDI_OPMODE_AP) return 1;
    if (mode & WDI_OPMODE_P2P_DEVICE) return 2;
    if (mode & (WDI_OPMODE_P2P_CLIENT | WDI_OPMODE_P2P_GO)) {
        for (ULONG i = 0; i < 3; i++) {
            if (!adapter->Wdi.P2pAddressUsed[i]) {
                adapter->Wdi.P2pAddressUsed[i] = 1;
                *p2pSlot = (LONG)i;
                return (UCHAR)(3 + i);
            }
        }
        DBG_WARN(DBG_COMP_PORT, "no Wi-Fi Direct address slot free");
        return (UCHAR)portNumber;
    }
    if ((mode & WDI_OPMODE_STA) && portNumber != 0) {
        adapter->Wdi.ExtraStaAddressUsed = 1;
        *extraSta = TRUE;
        return 6;
    }
    return (UCHAR)portNumber;
}

NDIS_STATUS NdisWdiTaskCreatePort(PADAPTER_BLOCK adapter, PPORT_BLOCK requestPort, PNDIS_OID_REQUEST request) {
    const WDI_TASK_CREATE_PORT_PARAMETERS* p = (const WDI_TASK_CREATE_PORT_PARAMETERS*)adapter->Wdi.TaskCb.TaskParamBuffer;
    if (p == NULL) return STATUS_UNSUCCESSFUL;
    ULONG mode = p->Parameters.OpModeMask;
    ULONG number = ((mode & WDI_OPMODE_STA) && adapter->Wdi.Port0Claimed != 1) ? 0 : p->Parameters.NdisPortNumber;
    if (number >= KQ_MAX_PORTS) {
        // The host's number names a slot we do not have: refused, not used
        // as an index.
        DBG_WARN(DBG_COMP_PORT, "create port: port number %u out of range", (unsigned)number);
        WdiEventCompletePendingTask(adapter, NDIS_STATUS_WDI_INDICATION_CREATE_PORT_COMPLETE, NDIS_STATUS_INVALID_DATA);
        return NDIS_STATUS_INVALID_DATA;
    }
    BOOLEAN newer = NewerNdis(adapter) && request->DATA.METHOD_INFORMATION.InputBufferLength != 0;
    LONG p2pSlot = -1;
    BOOLEAN extraSta = FALSE;
    UCHAR index = newer ? CreatePortAddressIndex(adapter, mode, number, &p2pSlot, &extraSta) : (UCHAR)number;

    PPORT_BLOCK port = adapter->Ports[number];
    if (port == NULL) {
        NTSTATUS status = NdisCommonAllocatePort(adapter, PORT_TYPE_STATION, PORT_SUBTYPE_STATION, &port);
        if (NT_SUCCESS(status)) {
            port->PortNumber = number;
            status = NdisCommonInitPort(port);
            adapter->Ports[number] = port;   // the teardown frees what InitPort took, too
        }
        if (!NT_SUCCESS(status)) {
            DBG_ERROR(DBG_COMP_PORT, "create port %u: 0x%08x", (unsigned)number, (unsigned)status);
            if (p2pSlot >= 0) adapter->Wdi.P2pAddressUsed[p2pSlot] = 0;
            if (extraSta) adapter->Wdi.ExtraStaAddressUsed = 0;
            WdiEventCompletePendingTask(adapter, NDIS_STATUS_WDI_INDICATION_CREATE_PORT_COMPLETE, status);
            return status;
        }
    }
    if (newer) port->SupportedOpModes = NdisWdiGetKqxOpModeValue(adapter, mode);

    if (p->Present & WDI_CREATE_PORT_PRESENT_MAC) {
        MemoryCopy(port->OwnMacAddress, p->MacAddress.Address, 6);
    } else {
        Ndis6CommonGetNewMacAddress(adapter, index, 0, port->OwnMacAddress);
    }
    if (p2pSlot >= 0) MemoryCopy(adapter->Wdi.P2pAddress[p2pSlot], port->OwnMacAddress, 6);
    if (extraSta) MemoryCopy(adapter->Wdi.ExtraStaAddress, port->OwnMacAddress, 6);

    if (number != 0 || adapter->Wdi.Port0Claimed) {
        port->Adapter = adapter;
        PortSetInUse(port, TRUE);
        adapter->Wdi.PortsCreated++;
        // The adapter's port count: what the receive and send paths ask when
        // they look beyond port 0 ("more than one port").
        adapter->NumberOfPorts++;
        NdisCommonInitPortUserCfg(port);
        NTSTATUS init = MlmePortInit(adapter, port);
        if (!NT_SUCCESS(init)) {
            // Its timers could not all be allocated (none is kept): the
            // port is not created, and its addresses and counts go back.
            DBG_ERROR(DBG_COMP_PORT, "create port %u: MLME init 0x%08x", (unsigned)number, (unsigned)init);
            PortSetInUse(port, FALSE);
            adapter->Wdi.PortsCreated--;
            adapter->NumberOfPorts--;
            if (p2pSlot >= 0) adapter->Wdi.P2pAddressUsed[p2pSlot] = 0;
            if (extraSta) adapter->Wdi.ExtraStaAddressUsed = 0;
            WdiEventCompletePendingTask(adapter, NDIS_STATUS_WDI_INDICATION_CREATE_PORT_COMPLETE, init);
            return init;
        }
        NdisCommonInitUpdatePortDefaultSetting(port);
        if (port->DesiredWirelessMode == 0) {
            port->DesiredWirelessMode = adapter->Defaults.BandCapability ? PHY_11BGN_MIXED : PHY_11VHT;
        }
        if (port->DesiredWirelessMode >= 5 && port->DesiredWirelessMode <= 12) port->HtCapable = 1;
        if (requestPort != NULL &&
            (requestPort->DesiredWirelessMode == 11 || requestPort->DesiredWirelessMode == 12)) {
            port->VhtCapable = 1;
        }
        MlmeInfoSetPhyMode(adapter, port, port->DesiredWirelessMode, 1);
        N6ClearPortConnectFlags(port);
        PortSetInUse(port, TRUE);
    }

    MlmeSyncInitMacTab(port, 1);
    NTSTATUS status = STATUS_SUCCESS;
    if (number == 0) {
        if (cnmGetBssSlotPort(adapter, port->BssIndex) != port) {
            (void)cnmInitAndGetBssIndexForPort(adapter, port, 0, 0);
        }
        if (!port->BssActive) {
            NTSTATUS act = KqCmdActivateDeactivateNetwork(adapter, port->BssIndex, 1);
            if (!NT_SUCCESS(act)) DBG_WARN(DBG_COMP_PORT, "port 0 network not activated 0x%08x", (unsigned)act);
        }
    }
    // Claimed before the completion goes out: the host may send its next
    // create-port as soon as it hears it.
    if (number == 0) adapter->Wdi.Port0Claimed = 1;
    WdiGeneratorCreatePort(adapter, port);
    if (number != 0 && adapter->Ports[0] != NULL) {
        ULONG filter = adapter->Ports[0]->Wdi.ReceiveFilter;
        port->Wdi.ReceiveFilter = filter;
        status = KqCmdSetCurrentPacketFilter(adapter, port, filter, NULL);
    }
    return status;
}

NDIS_STATUS WdiTaskCreatePort(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    PPORT_BLOCK port = NdisWdiGetMpPortPtr(adapter, request);
    if (port == NULL) return STATUS_UNSUCCESSFUL;
    return NdisWdiTaskCreatePort(adapter, port, request);
}

NDIS_STATUS NdisWdiTaskDeletePort(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PNDIS_OID_REQUEST request) {
    KQ_UNUSED(port);
    KQ_UNUSED(request);
    const WDI_TASK_DELETE_PORT_PARAMETERS* p = (const WDI_TASK_DELETE_PORT_PARAMETERS*)adapter->Wdi.TaskCb.TaskParamBuffer;
    if (p == NULL) return STATUS_UNSUCCESSFUL;
    ULONG number = p->PortNumber;
    PPORT_BLOCK target = number < KQ_MAX_PORTS ? adapter->Ports[number] : NULL;
    if (target != NULL && !AdapterFlagTest(adapter, ADAPTER_FLAG_REMOVED) && target->BssActive) {
        NTSTATUS s = KqCmdActivateDeactivateNetwork(adapter, target->BssIndex, 0);
        if (!NT_SUCCESS(s)) DBG_WARN(DBG_COMP_PORT, "port %u network not deactivated 0x%08x", (unsigned)number, (unsigned)s);
    }
    if (number == 0 || target == NULL) {
        if (target == NULL) DBG_WARN(DBG_COMP_PORT, "delete port %u: no such port", (unsigned)number);
        WdiEventCompletePendingTask(adapter, NDIS_STATUS_WDI_INDICATION_DELETE_PORT_COMPLETE, NDIS_STATUS_SUCCESS);
        return NDIS_STATUS_SUCCESS;
    }
    // The Wi-Fi Direct tear-downs change the port's machines (a client's
    // link down resets its connection machine): inside the machine gate, as
    // the MLME thread's actions run.
    BOOLEAN gated = MlmeActionEnter(adapter);
    // A join still under way on the port ends with it, and gives back its channel.
    MlmeSyncJoinEnd(adapter, target);
    if (PortTypeWhole(target) == PORT_TYPE_P2P_CLIENT) {
        // A client port goes with its group: its link, absence and slot.
        P2pMsDown(adapter, target);
        P2pClientSlotRelease(adapter, target);
    }
    if (NewerNdis(adapter)) P2pMsFreeBuffer(&target->P2pSendBuffer, &target->P2pSendBufferLength);
    P2pMsFreeBuffer(&target->P2pMs.KeptFrame, &target->P2pMs.KeptLength);
    // A group that runs on the port ends with it; a deleted device port is
    // no Wi-Fi Direct device any more.
    if (adapter->Go.GoPort == target) {
        P2pMsDown(adapter, target);
        P2pDefaultGOHtSaveRestore(target, 1);
    }
    if (adapter->P2p != NULL && adapter->P2p->DevicePort == target) adapter->P2p->DevicePort = NULL;
    if (gated) MlmeActionLeave(adapter);
    if (target->SupportedOpModes & (KQ_OPMODE_P2P_GO | KQ_OPMODE_P2P_CLIENT)) {
        for (ULONG i = 0; i < 3; i++) {
            if (adapter->Wdi.P2pAddressUsed[i] && SameAddress(adapter->Wdi.P2pAddress[i], target->OwnMacAddress)) {
                adapter->Wdi.P2pAddressUsed[i] = 0;
            }
        }
    }
    if (adapter->Wdi.ExtraStaAddressUsed && SameAddress(adapter->Wdi.ExtraStaAddress, target->OwnMacAddress)) {
        adapter->Wdi.ExtraStaAddressUsed = 0;
    }
    cnmFreeBssInfo(adapter, cnmGetBssSlot(adapter, target->BssIndex));
    MlmePortFreeTimer(adapter, target);
    Ndis6CommonPortFreeVariableIE(target);
    Ndis6CommonPortFreePrivacyExemptionList(target);
    MlmeSyncDeInitMacTab(target);
    PortSetType(target, PORT_TYPE_STATION);
    PortSetInUse(target, FALSE);
    if (adapter->Wdi.PortsCreated != 0) adapter->Wdi.PortsCreated--;
    if (adapter->NumberOfPorts > 1) adapter->NumberOfPorts--;
    WdiEventCompletePendingTask(adapter, NDIS_STATUS_WDI_INDICATION_DELETE_PORT_COMPLETE, NDIS_STATUS_SUCCESS);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS WdiTaskDeletePort(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    PPORT_BLOCK port = NdisWdiGetMpPortPtr(adapter, request);
    if (port == NULL) return STATUS_UNSUCCESSFUL;
    return NdisWdiTaskDeletePort(adapter, port, request);
}
