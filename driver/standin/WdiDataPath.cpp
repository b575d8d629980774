// Stand-in for the WDI data path: no data-path context exists.
#include "Common/KqBase.h"

#include "standin/WdiDataPath.h"

NDIS_STATUS KQ_API WdiTalTxRxInitialize(NDIS_HANDLE adapterContext, PVOID params) {
    KQ_UNUSED(adapterContext);
    KQ_UNUSED(params);
    DBG_VERBOSE(DBG_COMP_WDI, "not built");
    return NDIS_STATUS_NOT_SUPPORTED;
}

void KQ_API WdiTalTxRxDeinitialize(NDIS_HANDLE adapterContext) { KQ_UNUSED(adapterContext); }
