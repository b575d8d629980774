// Stand-in for the WDI data path (TAL TxRx) until it is built: the host's
// data-path initialisation is refused.
#pragma once

#include "Common/KqBase.h"
#include "os/ndis_miniport.h"

MINIPORT_WDI_TAL_TXRX_INITIALIZE WdiTalTxRxInitialize;
MINIPORT_WDI_TAL_TXRX_DEINITIALIZE WdiTalTxRxDeinitialize;
