// Stand-in for the transmit data path (not built): no transmit queues, no
// frames in flight, no dequeue timer.  Listed under "Not yet" in the README.
#include "Common/KqBase.h"
#include "Common/FwNeighbours.h"
#include "hal/chip/Kq5210Chip.h"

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
