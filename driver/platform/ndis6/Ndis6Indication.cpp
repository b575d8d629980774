// Platform status indications (see Ndis6Indication.h).
#include "Common/KqBase.h"
#include "platform/ndis6/Ndis6Indication.h"
#include "Common/mlme/MlmeBuffer.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonPlatform.h"
#include "platform/ndiscommon/NdisCommonPort.h"
#include "platform/wdi/WdiDispatch.h"
#include "platform/wdi/WdiEvent.h"
#include "platform/wdi/WdiScan.h"

void PlatformIndicateRadioState(PADAPTER_BLOCK adapter, ULONG portNumber, LONG code) {
    if (adapter == NULL) return;
    N6PlatformIndicateRadioState(adapter, portNumber, code);
}

void N6PlatformIndicateRadioState(PADAPTER_BLOCK adapter, ULONG portNumber, LONG code) {
    DBG_TRACE(DBG_COMP_WDI, TRACE_LEVEL_INFORMATION, "radio state for port %u (caller %d): hardware %u, software %u",
              (unsigned)portNumber, (int)code, (unsigned)adapter->Defaults.HardwareRadioState,
              (unsigned)adapter->Defaults.SoftwareRadioState);
    WdiEventSetRadioState(adapter, portNumber, 0);
}

void PlatformIndicateScanComplete(PADAPTER_BLOCK adapter, PPORT_BLOCK port, NDIS_STATUS status, UCHAR clearFlags,
                                  UCHAR clearToolScan) {
    if (adapter == NULL || port == NULL) {
        DBG_WARN(DBG_COMP_SCAN, "scan complete without %s", adapter == NULL ? "an adapter" : "a port");
        return;
    }
    switch (port->PortType) {
    case PORT_TYPE_STATION:
        N6PlatformIndicateScanComplete(adapter, port, status, clearFlags, clearToolScan);
        break;
    case PORT_TYPE_P2P_DEVICE:
    case PORT_TYPE_P2P_GO:
    case PORT_TYPE_P2P_CLIENT:
        // The Wi-Fi Direct discovery completion comes with the Wi-Fi Direct
        // work; until then no discovery can be running on these ports.
        DBG_TRACE(DBG_COMP_P2P, TRACE_LEVEL_INFORMATION, "scan complete on Wi-Fi Direct port %u: no discovery",
                  (unsigned)port->PortNumber);
        break;
    default:
        DBG_TRACE(DBG_COMP_SCAN, TRACE_LEVEL_VERBOSE, "scan complete on port %u of type %u: nothing to report",
                  (unsigned)port->PortNumber, (unsigned)port->PortType);
        break;
    }
}

static BOOLEAN ScanTaskPending(PADAPTER_BLOCK adapter) {
    return WdiIsTaskPending(adapter) &&
           WdiGetPendingTaskCompletionStatus(adapter) == (ULONG)NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE;
}

void N6PlatformIndicateScanComplete(PADAPTER_BLOCK adapter, PPORT_BLOCK port, NDIS_STATUS status, UCHAR clearFlags,
                                    UCHAR clearToolScan) {
    if (clearFlags) AdapterFlagClear(adapter, ADAPTER_FLAG_SCANNING | ADAPTER_FLAG_HOST_SCAN);
    if (adapter->Sync.ScanCompletePending) {
        adapter->Sync.ScanCompletePending = 0;
        WdiTaskScanComplete(adapter, port, status);
        PPORT_BLOCK p0 = adapter->Ports[0];
        if (p0 != NULL) {
            BOOLEAN cancelled = FALSE;
            PlatformCancelTimer(&p0->Mlme.Timers.Timer[MLME_TIMER_SCAN_REQUEST_TIMEOUT], &cancelled);
        }
        if (clearToolScan) {
            // The control device's own scan state comes with the control
            // device; nothing of it exists yet.
            DBG_TRACE(DBG_COMP_SCAN, TRACE_LEVEL_VERBOSE, "no control-device scan to reset");
        }
    } else if (ScanTaskPending(adapter)) {
        // A scan task that no MLME scan answers (none was started, or it
        // already ended) would wait for ever: it ends here too.
        WdiTaskScanComplete(adapter, port, status);
    }
}

void PlatformIndicateMICFailure(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* address, UCHAR keyIndex,
                                BOOLEAN group) {
    if (adapter == NULL || port == NULL || address == NULL) return;
    DBG_INFO(DBG_COMP_WDI, "MIC failure on port %u, key %u, %s", (unsigned)port->PortNumber, (unsigned)keyIndex,
             group ? "group" : "pairwise");
    WdiEventIndicateMICFailure(adapter, port, address, keyIndex, group ? 1 : 0);
}
