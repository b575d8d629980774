// Stand-ins for routines of other components that the PCIe ring services
// call, until their owners' work lands.  Owners: receive path (RecvFlushPendingIndications),
// transmit scheduler (TxNBLDequeTimerFire, XmitGetLongestQueueLength,
// XmitCheckSendRestart).  Chip support's routines are its own now
// (hal/chip).  Each does the "nothing configured" thing unless a test hooked it.
#include "Common/KqBase.h"

#include "NeighbourStubs_pcie.h"
#include "platform/ndis6/pci/N6PciNeighbours.h"
#include "platform/ndiscommon/NdisCommonHif.h"

PCIE_NEIGHBOUR_HOOKS g_PcieNeighbourHooks;

void RecvFlushPendingIndications(PADAPTER_BLOCK adapter, ULONG port) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(port);
    InterlockedIncrement(&g_PcieNeighbourHooks.Flushes);
}

void TxNBLDequeTimerFire(PADAPTER_BLOCK adapter) {
    KQ_UNUSED(adapter);
    InterlockedIncrement(&g_PcieNeighbourHooks.DequeueKicks);
}

ULONG XmitGetLongestQueueLength(PADAPTER_BLOCK adapter) {
    KQ_UNUSED(adapter);
    return (ULONG)InterlockedCompareExchange(&g_PcieNeighbourHooks.LongestQueue, 0, 0);
}

void XmitCheckSendRestart(PADAPTER_BLOCK adapter) { KQ_UNUSED(adapter); }

// Until the transmit record lands, a record is read as one byte: its
// "more frames follow" flag.
BOOLEAN XmitTxBufferMoreFollows(PVOID txBuffer) { return txBuffer != NULL && *(volatile UCHAR*)txBuffer != 0; }

void XmitTxBufferClearMoreFollows(PVOID txBuffer) {
    if (txBuffer != NULL) *(volatile UCHAR*)txBuffer = 0;
}

// Owner: multichannel.  No multichannel operation yet.
UCHAR MultiChannelGetActiveByte(PADAPTER_BLOCK adapter) {
    KQ_UNUSED(adapter);
    return g_PcieNeighbourHooks.MultiChannelByte;
}
