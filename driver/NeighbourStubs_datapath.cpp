// TEMPORARY least versions of the receive hand-off and the transmit fill;
// the lead deletes this file when the owners land.
#include "Common/KqBase.h"
#include "NeighbourStubs_datapath.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndis6/Ndis6Packet.h"

// ---- platform status indications and the WDI data path (receive hand-off) --------------
// Counts the chain as pending, records its length in the head node and hands
// it to the host with the NDIS receive indication; the host gives the lists
// back through Ndis6CommonReturnRecvNetBufferLists.
void PlatformIndicateRecvPktToNdis(PADAPTER_BLOCK adapter, PNET_BUFFER_LIST chain, ULONG portNumber, ULONG count) {
    if (adapter == NULL || adapter->RxPool == NULL || chain == NULL || count == 0) return;
    (void)InterlockedExchangeAdd(&adapter->RxPool->PendingReceives, (LONG)count);
    PRX_RECEIVE_NODE head = Ndis6CommonRecvNodeOf(adapter, chain);
    if (head != NULL) head->ChainCount = count;
    NdisMIndicateReceiveNetBufferLists(adapter->MiniportAdapterHandle, chain, portNumber, count,
                                       NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL);
}

// ---- transmit path ------------------------------------------------------------------------
// A free TX_BUFFER takes the list as it is.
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
