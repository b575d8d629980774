// Stand-in for the network-list-offload discovery indication, the
// low-latency mode and the SAE and fast-transition parameter requests to the
// host: each only traces what it was handed.
#include "Common/KqBase.h"
#include "platform/ndiscommon/NdisCommonPort.h"
#include "hal/common/HalHwCtrl.h"
#include "standin/PlatformIndication.h"
#include "Common/mlme/MlmeCntl.h"

static unsigned PortNumberOf(PPORT_BLOCK port) { return port != NULL ? (unsigned)port->PortNumber : 0u; }

void PlatformIndicateNLODiscovery(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length,
                                  CHAR rssi) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(frame);
    DBG_INFO(DBG_COMP_WDI, "offload discovery of %u bytes at %d dBm on port %u: not indicated, no indication yet",
             (unsigned)length, (int)rssi, PortNumberOf(port));
}

BOOLEAN WdiLowLatencyModeOn(PADAPTER_BLOCK adapter) {
    KQ_UNUSED(adapter);
    return FALSE;
}

void WdiGeneratorEventIndicateSAEAuthParamsNeeded(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peer) {
    KQ_UNUSED(adapter);
    DBG_VERBOSE(DBG_COMP_WDI, "not built (port %u, peer %02x:%02x:%02x:%02x:%02x:%02x)", PortNumberOf(port), peer[0],
                peer[1], peer[2], peer[3], peer[4], peer[5]);
}

void WdiEventIndicationFTAssocParamsNeeded(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* bssid) {
    KQ_UNUSED(adapter);
    DBG_VERBOSE(DBG_COMP_WDI, "not built (port %u, bssid %02x:%02x:%02x:%02x:%02x:%02x)", PortNumberOf(port),
                bssid[0], bssid[1], bssid[2], bssid[3], bssid[4], bssid[5]);
}
