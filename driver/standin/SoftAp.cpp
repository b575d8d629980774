// Stand-in for the soft AP not built yet: no peer ages out and its received
// frames are dropped.
#include "Common/KqBase.h"
#include "Common/FwNeighbours.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "standin/SoftAp.h"

void ApAgeoutPeerRequest(PADAPTER_BLOCK adapter, UCHAR staRecIndex) {
    KQ_UNUSED(adapter);
    DBG_INFO(DBG_COMP_AP, "idle client %u reported; no soft AP to remove it", staRecIndex);
}

void ResetBssIndexRecord(PADAPTER_BLOCK adapter, UCHAR recordNumber) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(recordNumber);
}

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
