// Stand-in for block-ack reordering (see BlockAckReorder.h): the
// BlockAckReq is dropped with a trace.
#include "Common/KqBase.h"
#include "standin/BlockAckReorder.h"
#include "platform/ndis6/Ndis6Adapter.h"

void CntlEnqueueForRecv(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR wlanIndex, USHORT length, PUCHAR frame) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(frame);
    DBG_INFO(DBG_COMP_RX, "BlockAckReq of %u bytes from peer %u on port %u: no reordering yet", (unsigned)length,
             (unsigned)wlanIndex, (unsigned)port->PortNumber);
}
