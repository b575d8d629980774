// The set-radio-state task (see WdiRadioTask.h).
#include "Common/KqBase.h"
#include "Common/Xmit.h"
#include "Common/mlme/Mlme.h"
#include "Common/mlme/MlmeConnect.h"
#include "Common/mlme/MlmeSyncScan.h"
#include "platform/ndis6/Ndis6Indication.h"
#include "platform/ndis6/Ndis6Services.h"
#include "platform/ndiscommon/NdisCommonControl.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPort.h"
#include "platform/wdi/WdiAdapterServices.h"
#include "platform/wdi/WdiEvent.h"
#include "platform/wdi/WdiRadioTask.h"

// A radio switched off under a scan ends the scan with this status.
#define NDIS_STATUS_RADIO_OFF_SCAN_END ((NDIS_STATUS)0xC0010019L)

// Carries out the host's request to switch the radio. WdiTaskSetRadioState finds the port, asks
// NdisWdiTaskSetRadioStateSanity whether the port may be switched, lets NdisWdiTaskSetRadioState
// do the work and then completes the task. The effective state, BringUp.RadioOn, is on only while
// both the software and the hardware switch are on, and the MLME is started or stopped only when
// that result changes. The parsed parameters stay in the adapter's task control block, where each
// step reads them again.
static PVOID TaskParameters(PADAPTER_BLOCK adapter) { return adapter->Wdi.TaskCb.TaskParamBuffer; }

BOOLEAN NdisWdiGetRadioState(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    KQ_UNUSED(request);
    const WDI_TASK_SET_RADIO_STATE_PARAMETERS* p = (const WDI_TASK_SET_RADIO_STATE_PARAMETERS*)TaskParameters(adapter);
    // A missing buffer reads as "off", so WdiTaskSetRadioState rejects NULL parameters before
    // anything here can act on that answer.
    return p != NULL && p->DesiredRadioState != 0;
}

NDIS_STATUS NdisWdiTaskSetRadioStateSanity(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PNDIS_OID_REQUEST request,
                                           PUCHAR skip) {
    *skip = 0;
    if (port->SubMode == PORT_SUBTYPE_AP_BY_OPMODE) {
        DBG_WARN(DBG_COMP_WDI, "port %u runs as an access point: radio state kept", (unsigned)port->PortNumber);
        *skip = 1;
        return STATUS_NOT_SUPPORTED;
    }
    BOOLEAN on = NdisWdiGetRadioState(adapter, request);
    // Asking for the present state is only logged. The switch still runs, so the stored setting
    // and the host's radio status are refreshed.
    if ((on ? 1 : 0) == adapter->BringUp.RadioOn) {
        DBG_INFO(DBG_COMP_WDI, "radio already %s", on ? "on" : "off");
    }
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS NdisWdiTaskSetRadioState(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PNDIS_OID_REQUEST request) {
    BOOLEAN on = NdisWdiGetRadioState(adapter, request);
    MLME_DEFAULTS* d = &adapter->Defaults;
    UCHAR before = adapter->BringUp.RadioOn;
    d->SoftwareRadioState = on ? 1 : 0;
    // With the hardware switch off, a host asking for "on" gets SoftwareRadioState 1 but after =
    // 0. If the radio was off before, the block below is skipped, yet the request is still stored
    // and indicated.
    UCHAR after = (UCHAR)(d->SoftwareRadioState != 0 && d->HardwareRadioState != 0);
    adapter->BringUp.RadioOn = after;
    DBG_INFO(DBG_COMP_WDI, "software radio %s (hardware %s)", on ? "on" : "off",
             d->HardwareRadioState ? "on" : "off");
    if (after != before) {
        // The link and the scan table belong to the machines: the switch
        // runs as one of their actions.
        BOOLEAN gate = MlmeActionEnter(adapter);
        if (after) {
            d->RadioTaskState = 1;
            MlmeRadioOn(adapter);
        } else {
            // The scan is ended towards the host before MlmeRadioOff, while its port can still be
            // looked up.
            if (AdapterFlagTest(adapter, ADAPTER_FLAG_SCANNING)) {
                XmitResumeTxQueue(adapter, port);
                UCHAR scanPort = adapter->Wdi.CurrentScanPort;
                // A scan port number outside the table, or an empty slot, falls back to the port
                // of this request.
                PPORT_BLOCK scanning = scanPort < KQ_MAX_PORTS ? adapter->Ports[scanPort] : NULL;
                PlatformIndicateScanComplete(adapter, scanning != NULL ? scanning : port,
                                             NDIS_STATUS_RADIO_OFF_SCAN_END, 1, 1);
            }
            // A connected port leaves its network first: the access point
            // hears the disassociation (reason 8) and so does the host, whose
            // connection would otherwise outlive the radio.
            if (!AdapterFlagTest(adapter, ADAPTER_FLAG_REMOVED) &&
                (PortFlagsWhole(port) & (PORT_FLAG_STA_CONNECTED | PORT_FLAG_OTHER_CONNECTED)) != 0) {
                (void)DisconnectRequest(adapter, port, NULL, NULL, 0, NULL);
            }
            MlmeRadioOff(adapter, port);
            d->RadioTaskState = 0;
        }
        // Leave the gate only if this call entered it.
        if (gate) MlmeActionLeave(adapter);
    }
    // "Radio" holds 1 for a radio the host switched off.
    (void)Ndis6CommonWriteRadioState(adapter, on ? 0 : 1);
    PlatformIndicateRadioState(adapter, 0, 0);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS WdiTaskSetRadioState(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    PPORT_BLOCK port = NdisWdiGetMpPortPtr(adapter, request);
    if (port == NULL) return STATUS_UNSUCCESSFUL;
    if (TaskParameters(adapter) == NULL) return NDIS_STATUS_INVALID_DATA;
    UCHAR skip = 0;
    (void)NdisWdiTaskSetRadioStateSanity(adapter, port, request, &skip);
    // A skipped port keeps its radio, but the host's task is still completed below.
    if (!skip) (void)NdisWdiTaskSetRadioState(adapter, port, request);
    WdiEventSetRadioState(adapter, port->PortNumber, 1);
    return NDIS_STATUS_SUCCESS;
}
