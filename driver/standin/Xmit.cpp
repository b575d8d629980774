// Stand-in for the transmit data path not built yet: no transmit queues, no
// frames in flight, no dequeue timer; a management frame the MLME hands over
// is not sent (STATUS_NOT_SUPPORTED).
#include "Common/KqBase.h"
#include "platform/ndis6/pci/N6PciNeighbours.h"
#include "Common/FwNeighbours.h"
#include "hal/chip/Kq5210Chip.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndis6/Ndis6Packet.h"
#include "standin/Xmit.h"

void TxNBLDequeTimerFire(PADAPTER_BLOCK adapter) {
    KQ_UNUSED(adapter);
    DBG_VERBOSE(DBG_COMP_TX, "not built: no queue to serve");
}

ULONG XmitGetLongestQueueLength(PADAPTER_BLOCK adapter) {
    KQ_UNUSED(adapter);
    return 0;
}

void XmitCheckSendRestart(PADAPTER_BLOCK adapter) { KQ_UNUSED(adapter); }

// Until the transmit record is built, a record is read as one byte: its
// "more frames follow" flag.
BOOLEAN XmitTxBufferMoreFollows(PVOID txBuffer) { return txBuffer != NULL && *(volatile UCHAR*)txBuffer != 0; }

void XmitTxBufferClearMoreFollows(PVOID txBuffer) {
    if (txBuffer != NULL) *(volatile UCHAR*)txBuffer = 0;
}

// Nothing is queued, so there is nothing to resume.
void XmitResumeTxQueue(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(port);
}

BOOLEAN XmitTxPending(PADAPTER_BLOCK adapter) {
    KQ_UNUSED(adapter);
    return FALSE;
}

// No data frame was ever sent.
ULONG64 XmitLastTxTime(PADAPTER_BLOCK adapter) {
    KQ_UNUSED(adapter);
    return 0;
}

void XmitRearmDequeueTimer(PADAPTER_BLOCK adapter) { KQ_UNUSED(adapter); }

void TxNBLDequeTimerCancel(PADAPTER_BLOCK adapter) { KQ_UNUSED(adapter); }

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
