// WDI indication generators (see WdiGenerator.h).
#include "Common/KqBase.h"
#include "platform/wdi/WdiGenerator.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/wdi/WdiEvent.h"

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

// TKIP MIC failure TLVs: one WDI_TLV_TKIP_MIC_FAILURE_INFO of 11 bytes.
#define TKIP_MIC_FAILURE_TLV_BUFFER 24u

void WdiGeneratorTKIPMICFailure(PADAPTER_BLOCK adapter, ULONG portNumber, UCHAR flag, ULONG keyIndex,
                                const UCHAR* address) {
    WDI_INDICATION_TKIP_MIC_FAILURE_PARAMETERS params;
    MemoryZero(&params, sizeof(params));
    params.FailureInfo.IsDefaultKeyFailure = flag;
    params.FailureInfo.KeyIndex = keyIndex;
    MemoryCopy(params.FailureInfo.PeerMacAddress.Address, address, 6);
    UCHAR tlvs[TKIP_MIC_FAILURE_TLV_BUFFER];
    ULONG written = 0;
    NDIS_STATUS status =
        WdiTlvGenerateIndicationTkipMicFailure(&params, &adapter->Wdi.TlvContext, tlvs, sizeof(tlvs), &written);
    if (status != NDIS_STATUS_SUCCESS) {
        DBG_ERROR(DBG_COMP_WDI, "TKIP MIC failure not generated 0x%08x", (unsigned)status);
        return;
    }
    WdiEventIndicateStatus(adapter, NULL, (USHORT)portNumber, NULL, NDIS_STATUS_WDI_INDICATION_TKIP_MIC_FAILURE, 0,
                           NDIS_STATUS_SUCCESS, tlvs, written, 1);
}
