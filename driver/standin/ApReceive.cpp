// Stand-in for the soft-AP receive path (see ApReceive.h): the frame is
// dropped with a trace that names its port and packet number.
#include "Common/KqBase.h"
#include "standin/ApReceive.h"
#include "platform/ndis6/Ndis6Adapter.h"

void ApDataCommonRxPacket(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PRX_DESCRIPTOR descriptor, PUCHAR header,
                          PUCHAR body, USHORT length, UCHAR padding, PUCHAR buffer, PRX_SIGNAL_INFO signal,
                          ULONG64 packetNumber) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(descriptor);
    KQ_UNUSED(header);
    KQ_UNUSED(body);
    KQ_UNUSED(padding);
    KQ_UNUSED(buffer);
    KQ_UNUSED(signal);
    DBG_INFO(DBG_COMP_AP, "access-point frame on port %u, %u bytes, PN 0x%llx: no soft-AP receive yet",
             (unsigned)port->PortNumber, (unsigned)length, (unsigned long long)packetNumber);
}
