// Stand-in for the transmit data path not built yet: no transmit queues, no
// frames in flight, no dequeue timer; a management frame the MLME hands over
// is not sent (STATUS_NOT_SUPPORTED).
#pragma once

#include "Common/KqBase.h"
#include "os/ndis_nbl.h"

typedef struct _TX_BUFFER TX_BUFFER, *PTX_BUFFER;
typedef struct _TX_FRAME_RECORD TX_FRAME_RECORD, *PTX_FRAME_RECORD;

// Sends a management frame built by the MLME.
NTSTATUS MiniportMMRequest(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR frame, ULONG length);
// Describes `list` in `txBuffer` (NULL: none was free); FALSE when the frame
// cannot be sent.
BOOLEAN N6XmitGetTxbufToXcu(PADAPTER_BLOCK adapter, ULONG portNumber, PTX_BUFFER txBuffer, PNET_BUFFER_LIST list,
                            PTX_FRAME_RECORD record);
