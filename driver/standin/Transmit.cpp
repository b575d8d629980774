// Stand-in for the transmit data path (see Transmit.h).  The MLME's
// management frames are not sent: the caller is told so.  A free TX_BUFFER
// takes a forwarded list as it is.
#include "Common/KqBase.h"
#include "standin/Transmit.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndis6/Ndis6Packet.h"

NTSTATUS MiniportMMRequest(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR frame, ULONG length) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(frame);
    DBG_INFO(DBG_COMP_TX, "management frame of %u bytes on port %u not sent: no transmit path yet",
             (unsigned)length, port != NULL ? (unsigned)port->PortNumber : 0u);
    return STATUS_NOT_SUPPORTED;
}

BOOLEAN N6XmitGetTxbufToXcu(PADAPTER_BLOCK adapter, ULONG portNumber, PTX_BUFFER txBuffer, PNET_BUFFER_LIST list,
                            PTX_FRAME_RECORD record) {
    KQ_UNUSED(portNumber);
    KQ_UNUSED(record);
    if (txBuffer == NULL || list == NULL) return FALSE;
    txBuffer->Adapter = adapter;
    txBuffer->NetBufferList = list;
    txBuffer->NetBuffer = NET_BUFFER_LIST_FIRST_NB(list);
    return TRUE;
}
