// Stand-in for the receive path's pending indications until the WDI data
// path is built: nothing is held back, so there is nothing to flush.
// (Declared in platform/ndis6/pci/N6PciNeighbours.h.)
#include "Common/KqBase.h"

#include "platform/ndis6/pci/N6PciNeighbours.h"

void RecvFlushPendingIndications(PADAPTER_BLOCK adapter, ULONG port) {
    KQ_UNUSED(adapter);
    DBG_VERBOSE(DBG_COMP_RX, "not built (port %u)", (unsigned)port);
}
