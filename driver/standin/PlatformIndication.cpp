// Stand-in for the disassociation and roaming-completion indications: the
// host is told nothing; each call is traced with what it was handed.
#include "Common/KqBase.h"

#include "platform/ndiscommon/NdisCommonControl.h"
#include "platform/ndiscommon/NdisCommonPort.h"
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
