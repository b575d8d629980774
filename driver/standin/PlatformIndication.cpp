// Stand-in for the network-list-offload discovery indication and the
// low-latency mode: each only traces what it was handed.
#include "Common/KqBase.h"
#include "platform/ndiscommon/NdisCommonPort.h"
#include "hal/common/HalHwCtrl.h"
#include "standin/PlatformIndication.h"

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
