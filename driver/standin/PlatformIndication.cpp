// Stand-in for the WDI status indications not built yet (connection, link,
// reset, NLO discovery, roaming): each only traces what it was
// handed; no indication reaches the host.
#include "Common/KqBase.h"
#include "platform/ndiscommon/NdisCommonControl.h"
#include "platform/ndiscommon/NdisCommonPort.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "Common/FwNeighbours.h"
#include "hal/common/HalHwCtrl.h"
#include "platform/ndiscommon/NdisCommonIoctl.h"
#include "standin/PlatformIndication.h"

void PlatformIndicateDisassociation(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* bssid, ULONG reason,
                                    ULONG code) {
    KQ_UNUSED(adapter);
    DBG_VERBOSE(DBG_COMP_WDI, "not built (port %u, reason %u, code %u, bssid %02x:%02x:%02x:%02x:%02x:%02x)",
                (unsigned)port->PortNumber, (unsigned)reason, (unsigned)code, bssid[0], bssid[1], bssid[2], bssid[3],
                bssid[4], bssid[5]);
}

void PlatformIndicateRoamingCompletion(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG status) {
    KQ_UNUSED(adapter);
    DBG_VERBOSE(DBG_COMP_WDI, "not built (port %u, status 0x%08x)", (unsigned)port->PortNumber, (unsigned)status);
}

static unsigned PortNumberOf(PPORT_BLOCK port) { return port != NULL ? (unsigned)port->PortNumber : 0u; }

void PlatformIndicateResetAllStatus(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(adapter);
    DBG_INFO(DBG_COMP_WDI, "reset-all status of port %u not indicated: no indication yet", PortNumberOf(port));
}

void PlatformIndicateNLODiscovery(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length,
                                  CHAR rssi) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(frame);
    DBG_INFO(DBG_COMP_WDI, "offload discovery of %u bytes at %d dBm on port %u: not indicated, no indication yet",
             (unsigned)length, (int)rssi, PortNumberOf(port));
}

UCHAR PlatformIndicateLinkQuality(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(port);
    return 0;
}

UCHAR PlatformIndicateLinkSpeed(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(port);
    return 0;
}

void WdiEventIndicateLinkStateChange(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(port);
}

BOOLEAN WdiLowLatencyModeOn(PADAPTER_BLOCK adapter) {
    KQ_UNUSED(adapter);
    return FALSE;
}

void WdiEventIndicateRoamingNeeded(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG reason) {
    KQ_UNUSED(adapter);
    DBG_VERBOSE(DBG_COMP_WDI, "not built (port %u, reason %u)", (unsigned)port->PortNumber, (unsigned)reason);
}

void WdiEventIndicationDisassociation(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* bssid, ULONG reason) {
    KQ_UNUSED(adapter);
    DBG_VERBOSE(DBG_COMP_WDI, "not built (port %u, %02x:%02x:%02x:%02x:%02x:%02x, reason %u)", (unsigned)port->PortNumber,
                bssid[0], bssid[1], bssid[2], bssid[3], bssid[4], bssid[5], (unsigned)reason);
}
