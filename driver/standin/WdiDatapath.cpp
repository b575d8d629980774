// Stand-in for the WDI data path not built yet: the TAL TxRx hooks do
// nothing, peers are only traced and received lists go to the host directly.
#include "Common/KqBase.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndis6/Ndis6Packet.h"
#include "standin/WdiDatapath.h"

void WdiInjectDatapathFrame(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR wlanIndex) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(port);
    DBG_INFO(DBG_COMP_RX, "data path: flush of peer %u (no data path yet)", (unsigned)wlanIndex);
}

void WdiDeleteDatapathPeer(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR wlanIndex) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(port);
    DBG_INFO(DBG_COMP_RX, "data path: peer %u gone (no data path yet)", (unsigned)wlanIndex);
}

void WdiAddDatapathPeer(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR wlanIndex, const UCHAR* address) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(port);
    KQ_UNUSED(address);
    DBG_INFO(DBG_COMP_RX, "data path: peer %u joined (no data path yet)", (unsigned)wlanIndex);
}

// Counts the chain as pending, records its length in the head node and hands
// it to the host; the host gives the lists back through
// Ndis6CommonReturnRecvNetBufferLists.
void PlatformIndicateRecvPktToNdis(PADAPTER_BLOCK adapter, PNET_BUFFER_LIST chain, ULONG portNumber, ULONG count) {
    if (adapter == NULL || adapter->RxPool == NULL || chain == NULL || count == 0) return;
    (void)InterlockedExchangeAdd(&adapter->RxPool->PendingReceives, (LONG)count);
    PRX_RECEIVE_NODE head = Ndis6CommonRecvNodeOf(adapter, chain);
    if (head != NULL) head->ChainCount = count;
    NdisMIndicateReceiveNetBufferLists(adapter->MiniportAdapterHandle, chain, portNumber, count,
                                       NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL);
}

NDIS_STATUS KQ_API WdiTalTxRxInitialize(NDIS_HANDLE adapterContext, PVOID params) {
    KQ_UNUSED(adapterContext);
    KQ_UNUSED(params);
    DBG_VERBOSE(DBG_COMP_WDI, "not built");
    return NDIS_STATUS_NOT_SUPPORTED;
}

void KQ_API WdiTalTxRxDeinitialize(NDIS_HANDLE adapterContext) { KQ_UNUSED(adapterContext); }
