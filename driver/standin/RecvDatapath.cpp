// Stand-in for the station receive data path not built yet: data frames are
// dropped, none is a duplicate, no fragment is held and no indication is
// pending.
#include "Common/KqBase.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndis6/pci/N6PciNeighbours.h"
#include "Common/FwNeighbours.h"
#include "standin/RecvDatapath.h"

// Answers the receive path's calls with fixed results and keeps no state between them. The frame's
// buffers are neither read, stored nor freed here, so they remain the caller's to release.
void RecvProcessDataPkt(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR header, PRX_DESCRIPTOR descriptor,
                        PUCHAR body, USHORT length, USHORT bodyLength, UCHAR headerLength, PUCHAR buffer,
                        PRX_SIGNAL_INFO signal, ULONG64 packetNumber) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(header);
    KQ_UNUSED(descriptor);
    KQ_UNUSED(body);
    KQ_UNUSED(length);
    KQ_UNUSED(headerLength);
    KQ_UNUSED(buffer);
    KQ_UNUSED(signal);
    // Reads the port's number, so the port must not be null.
    DBG_INFO(DBG_COMP_RX, "data frame on port %u, %u body bytes, PN 0x%llx: no data path yet",
             (unsigned)port->PortNumber, (unsigned)bodyLength, (unsigned long long)packetNumber);
}

// FALSE even for a retransmission: nothing is remembered from earlier frames to compare with.
BOOLEAN RecvCheckDuplicatePkt(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PRX_DESCRIPTOR descriptor, PUCHAR header) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(port);
    KQ_UNUSED(descriptor);
    KQ_UNUSED(header);
    return FALSE;
}

// Takes a port number, not a port block; it is only printed, never used as an index.
void RecvFlushPendingIndications(PADAPTER_BLOCK adapter, ULONG port) {
    KQ_UNUSED(adapter);
    DBG_VERBOSE(DBG_COMP_RX, "not built (port %u)", (unsigned)port);
}

// Neither argument changes the outcome.
void ClearRxFrag(PADAPTER_BLOCK adapter, UCHAR all, ULONG slot) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(all);
    KQ_UNUSED(slot);
}
