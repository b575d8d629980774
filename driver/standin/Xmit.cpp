// Stand-in for the transmit scheduler until it is built: no transmit queue
// holds a frame.  (Declared in platform/ndis6/pci/N6PciNeighbours.h.)
#include "Common/KqBase.h"
#include "platform/ndis6/pci/N6PciNeighbours.h"
#include "Common/FwNeighbours.h"
#include "hal/chip/Kq5210Chip.h"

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
