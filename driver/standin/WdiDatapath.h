// Stand-in for the WDI data path not built yet: the TAL TxRx hooks do
// nothing, peers are only traced and received lists go to the host directly.
#pragma once

#include "Common/KqBase.h"
#include "os/ndis_nbl.h"
#include "os/ndis_miniport.h"

// Tells the host data path that the peer of `wlanIndex` is to be flushed,
// and that it is gone.
void WdiInjectDatapathFrame(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR wlanIndex);
void WdiDeleteDatapathPeer(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR wlanIndex);
// Tells the host data path that the peer `address` (of `wlanIndex`) joined.
void WdiAddDatapathPeer(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR wlanIndex, const UCHAR* address);
// The receive hand-off of a chain of `count` lists for `portNumber`.
void PlatformIndicateRecvPktToNdis(PADAPTER_BLOCK adapter, PNET_BUFFER_LIST chain, ULONG portNumber, ULONG count);

MINIPORT_WDI_TAL_TXRX_INITIALIZE WdiTalTxRxInitialize;
MINIPORT_WDI_TAL_TXRX_DEINITIALIZE WdiTalTxRxDeinitialize;
