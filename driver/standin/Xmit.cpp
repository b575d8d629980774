// Stand-in for the transmit data path not built yet: no transmit queues, no
// frames in flight, no dequeue timer; a management frame the MLME hands over
// is not sent (STATUS_NOT_SUPPORTED).
#include "Common/KqBase.h"
#include "platform/ndis6/pci/N6PciNeighbours.h"
#include "Common/FwNeighbours.h"
#include "hal/chip/Kq5210Chip.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndis6/Ndis6Packet.h"
#include "platform/ndiscommon/NdisCommonDatapath.h"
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

NTSTATUS N6XmitGetTxbufToXcu(PADAPTER_BLOCK adapter, ULONG portNumber, PNET_BUFFER_LIST list, PNET_BUFFER nb,
                             PTX_BUFFER txBuffer) {
    KQ_UNUSED(portNumber);
    if (txBuffer == NULL || list == NULL || nb == NULL || NET_BUFFER_DATA_LENGTH(nb) == 0) return STATUS_UNSUCCESSFUL;
    txBuffer->Adapter = adapter;
    txBuffer->NetBufferList = list;
    txBuffer->NetBuffer = nb;
    return STATUS_SUCCESS;
}

NDIS_STATUS XmitCheckTxCondition(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (port == NULL) return STATUS_NDIS_INVALID_PORT;
    if (AdapterFlagTest(adapter, ADAPTER_FLAG_REMOVED | ADAPTER_FLAG_HALTING)) return NDIS_STATUS_ADAPTER_REMOVED;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS XmitSendPacket(PADAPTER_BLOCK adapter, ULONG portNumber, PTX_BUFFER txBuffer) {
    if (adapter == NULL || txBuffer == NULL || portNumber >= KQ_MAX_PORTS || adapter->Ports[portNumber] == NULL)
        return STATUS_UNSUCCESSFUL;
    DBG_INFO(DBG_COMP_TX, "XmitSendPacket: not built (port %u, record %u, %u bytes): given back unsent",
             (unsigned)portNumber, (unsigned)txBuffer->Index,
             txBuffer->NetBuffer != NULL ? (unsigned)NET_BUFFER_DATA_LENGTH(txBuffer->NetBuffer) : 0u);
    NdisCommonReturnTxPacket(adapter, txBuffer, NDIS_STATUS_SUCCESS);
    return NDIS_STATUS_SUCCESS;
}
