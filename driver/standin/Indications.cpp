// Stand-in for the WDI status indications (see Indications.h): nothing is
// indicated to the host; each call is traced.
#include "Common/KqBase.h"
#include "standin/Indications.h"
#include "platform/ndis6/Ndis6Adapter.h"

// Turns each status call into one DBG_INFO trace and returns, without reading the adapter or
// changing the port. The port number comes through PortNumberOf, which gives 0 for a null port, so
// callers may pass one.
static unsigned PortNumberOf(PPORT_BLOCK port) { return port != NULL ? (unsigned)port->PortNumber : 0u; }

void PlatformIndicateResetAllStatus(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(adapter);
    DBG_INFO(DBG_COMP_WDI, "reset-all status of port %u not indicated: no indication yet", PortNumberOf(port));
}

void PlatformIndicateMICFailure(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* address, UCHAR keyIndex,
                                BOOLEAN group) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(address);
    // The sender's address is left out of the trace; only port, key index and key kind show.
    DBG_INFO(DBG_COMP_WDI, "MIC failure on port %u, key %u, %s: not indicated, no indication yet",
             PortNumberOf(port), (unsigned)keyIndex, group ? "group" : "pairwise");
}

void PlatformIndicateNLODiscovery(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length,
                                  CHAR rssi) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(frame);
    // The signed cast keeps a negative level readable: -60 prints as -60 dBm.
    DBG_INFO(DBG_COMP_WDI, "offload discovery of %u bytes at %d dBm on port %u: not indicated, no indication yet",
             (unsigned)length, (int)rssi, PortNumberOf(port));
}
