// Stand-in for the transmit data path not built yet: no transmit queues, no
// frames in flight, no dequeue timer; a management frame the MLME hands over
// is not sent (STATUS_NOT_SUPPORTED); a data frame handed to XmitSendPacket
// is not sent but given back at once as done.
#pragma once

#include "Common/KqBase.h"
#include "os/ndis_nbl.h"

typedef struct _TX_BUFFER TX_BUFFER, *PTX_BUFFER;
typedef struct _TX_FRAME_RECORD TX_FRAME_RECORD, *PTX_FRAME_RECORD;

// Sends a management frame built by the MLME.
NTSTATUS MiniportMMRequest(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR frame, ULONG length);
// Describes the NET_BUFFER `nb` of `list` in `txBuffer`; STATUS_UNSUCCESSFUL
// when the frame cannot be sent.
NTSTATUS N6XmitGetTxbufToXcu(PADAPTER_BLOCK adapter, ULONG portNumber, PNET_BUFFER_LIST list, PNET_BUFFER nb,
                             PTX_BUFFER txBuffer);
// 0 when data may be sent on the port, else why not.
NDIS_STATUS XmitCheckTxCondition(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// Takes a filled record: 0 when taken (it comes back through
// NdisCommonReturnTxPacket), non-zero when refused (it stays with the caller).
NDIS_STATUS XmitSendPacket(PADAPTER_BLOCK adapter, ULONG portNumber, PTX_BUFFER txBuffer);
