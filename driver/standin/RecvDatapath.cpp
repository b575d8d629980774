// Stand-in for the station receive data path (see RecvDatapath.h): a data
// frame is dropped with a trace that names its port and packet number; no
// duplicate cache exists, so nothing is a duplicate.
#include "Common/KqBase.h"
#include "standin/RecvDatapath.h"
#include "platform/ndis6/Ndis6Adapter.h"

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
    DBG_INFO(DBG_COMP_RX, "data frame on port %u, %u body bytes, PN 0x%llx: no data path yet",
             (unsigned)port->PortNumber, (unsigned)bodyLength, (unsigned long long)packetNumber);
}

BOOLEAN RecvCheckDuplicatePkt(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PRX_DESCRIPTOR descriptor, PUCHAR header) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(port);
    KQ_UNUSED(descriptor);
    KQ_UNUSED(header);
    return FALSE;
}
