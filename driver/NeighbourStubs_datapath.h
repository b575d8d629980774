// TEMPORARY least versions of what the receive indication and the frame
// forwarding call before their owners land (owners named in
// NeighbourStubs_datapath.cpp).
#pragma once

#include "Common/KqBase.h"
#include "os/ndis_nbl.h"

typedef struct _TX_BUFFER TX_BUFFER, *PTX_BUFFER;
typedef struct _TX_FRAME_RECORD TX_FRAME_RECORD, *PTX_FRAME_RECORD;

// Platform status indications / WDI data path: the receive hand-off of a
// chain of `count` lists for `portNumber`.
void PlatformIndicateRecvPktToNdis(PADAPTER_BLOCK adapter, PNET_BUFFER_LIST chain, ULONG portNumber, ULONG count);
// Transmit path: describes `list` in `txBuffer` (NULL: none was free); FALSE
// when the frame cannot be sent.
BOOLEAN N6XmitGetTxbufToXcu(PADAPTER_BLOCK adapter, ULONG portNumber, PTX_BUFFER txBuffer, PNET_BUFFER_LIST list,
                            PTX_FRAME_RECORD record);
