// WDI indication generators (see WdiGenerator.h).
#include "Common/KqBase.h"
#include "platform/wdi/WdiGenerator.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/wdi/WdiEvent.h"
#include "platform/ndiscommon/NdisCommonPort.h"

// Radio status TLVs: one WDI_TLV_RADIO_STATE of two bytes.
#define RADIO_STATUS_TLV_BUFFER 16u

void WdiGeneratorRadioStatus(PADAPTER_BLOCK adapter, ULONG portNumber) {
    WDI_INDICATION_RADIO_STATUS_PARAMETERS params;
    MemoryZero(&params, sizeof(params));
    params.RadioState.HardwareRadioState = adapter->Defaults.HardwareRadioState != 0 ? 1 : 0;
    params.RadioState.SoftwareRadioState = adapter->Defaults.SoftwareRadioState != 0 ? 1 : 0;
    UCHAR tlvs[RADIO_STATUS_TLV_BUFFER];
    ULONG written = 0;
    NDIS_STATUS status =
        WdiTlvGenerateIndicationRadioStatus(&params, &adapter->Wdi.TlvContext, tlvs, sizeof(tlvs), &written);
    if (status != NDIS_STATUS_SUCCESS) {
        DBG_ERROR(DBG_COMP_WDI, "radio status not generated 0x%08x", (unsigned)status);
        return;
    }
    // The pending task's header (and the port it names) when there is one.
    WDI_MESSAGE_HEADER header;
    BOOLEAN haveTask = FALSE;
    NdisAcquireSpinLock(&adapter->Wdi.IndicationLock);
    if (adapter->Wdi.TaskCb.Pending && adapter->Wdi.TaskCb.Valid) {
        MemoryCopy(&header, &adapter->Wdi.TaskCb.Header, sizeof(header));
        haveTask = TRUE;
    }
    NdisReleaseSpinLock(&adapter->Wdi.IndicationLock);
    WdiEventIndicateStatus(adapter, haveTask ? &header : NULL, haveTask ? header.PortId : (USHORT)portNumber, NULL,
                           NDIS_STATUS_WDI_INDICATION_RADIO_STATUS, 0, NDIS_STATUS_SUCCESS, tlvs, written, 1);
}

// Copies the pending task's header and request id; FALSE when none is pending.
static BOOLEAN PendingTaskHeader(PADAPTER_BLOCK adapter, WDI_MESSAGE_HEADER* header, PVOID* requestId) {
    BOOLEAN have = FALSE;
    NdisAcquireSpinLock(&adapter->Wdi.IndicationLock);
    if (adapter->Wdi.TaskCb.Pending && adapter->Wdi.TaskCb.Valid) {
        MemoryCopy(header, &adapter->Wdi.TaskCb.Header, sizeof(*header));
        if (requestId != NULL) *requestId = adapter->Wdi.TaskCb.RequestId;
        have = TRUE;
    }
    NdisReleaseSpinLock(&adapter->Wdi.IndicationLock);
    return have;
}

void WdiGeneratorCreatePort(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    WDI_INDICATION_CREATE_PORT_COMPLETE_PARAMETERS params;
    MemoryZero(&params, sizeof(params));
    MemoryCopy(params.PortAttributes.MacAddress.Address, port->OwnMacAddress, 6);
    params.PortAttributes.PortNumber = (USHORT)port->PortNumber;
    UCHAR tlvs[16];
    ULONG written = 0;
    NDIS_STATUS status =
        WdiTlvGenerateIndicationCreatePortComplete(&params, &adapter->Wdi.TlvContext, tlvs, sizeof(tlvs), &written);
    if (status != NDIS_STATUS_SUCCESS) {
        DBG_ERROR(DBG_COMP_WDI, "create-port completion not generated 0x%08x", (unsigned)status);
        return;
    }
    WDI_MESSAGE_HEADER header;
    PVOID requestId = NULL;
    if (!PendingTaskHeader(adapter, &header, &requestId)) {
        DBG_WARN(DBG_COMP_WDI, "create-port completion without a pending task");
        return;
    }
    WdiEventIndicateStatus(adapter, &header, header.PortId, requestId, NDIS_STATUS_WDI_INDICATION_CREATE_PORT_COMPLETE,
                           header.TransactionId, NDIS_STATUS_SUCCESS, tlvs, written, 0);
}
