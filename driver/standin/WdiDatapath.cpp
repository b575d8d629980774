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

// The record goes back to its free list (and a relayed frame's record to
// the frame-record list); completing the host's list is not built.
void NdisCommonReturnTxPacket(PADAPTER_BLOCK adapter, PTX_BUFFER txBuffer, NDIS_STATUS status) {
    if (adapter == NULL || adapter->TxRx == NULL || txBuffer == NULL) return;
    DBG_VERBOSE(DBG_COMP_TX, "not built (record %u, status 0x%08x)", (unsigned)txBuffer->Index, (unsigned)status);
    PTX_RX_PACKET_BLOCK tx = adapter->TxRx;
    PTX_FRAME_RECORD record = txBuffer->FrameRecord;
    txBuffer->FrameRecord = NULL;
    txBuffer->NetBufferList = NULL;
    txBuffer->NetBuffer = NULL;
    txBuffer->Status = 0;
    if (record != NULL) {
        NdisAcquireSpinLock(&tx->FrameFree.Lock);
        PacketListAppend(&tx->FrameFree.List, &record->Link);
        NdisReleaseSpinLock(&tx->FrameFree.Lock);
    }
    NdisAcquireSpinLock(&tx->TxBufferFree.Lock);
    txBuffer->Link.Next = NULL;
    PacketListAppend(&tx->TxBufferFree.List, &txBuffer->Link);
    NdisReleaseSpinLock(&tx->TxBufferFree.Lock);
}
