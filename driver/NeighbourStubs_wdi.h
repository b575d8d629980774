// TEMPORARY: declarations of neighbouring components the WDI layer calls,
// until their owners land them in main.  Owners: h-core (NDIS-6 lifecycle,
// the common OID entry), h-fwcmd (firmware commands), h-pcie
// (bus hooks), the TAL TxRx issue (data path).  The lead deletes this file and NeighbourStubs_wdi.cpp
// on merge.
#pragma once

#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPlatform.h"
#include "Common/FwCmd.h"
#include "Common/FwCmdBuilder.h"
#include "Common/FwNeighbours.h"

// h-core: the common OID entry.
KQ_NODISCARD NDIS_STATUS NdisCommonProcessOidRequest(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);
NDIS_STATUS N6ProcessNonWdiOidRequest(void);
// h-core: NDIS-6 lifecycle.
MINIPORT_WDI_POST_PAUSE N6Pause;
MINIPORT_WDI_POST_RESTART N6Restart;
NDIS_STATUS N6Reset(PADAPTER_BLOCK adapter, PBOOLEAN addressingReset);
void N6DevicePnPEventNotify(PADAPTER_BLOCK adapter, PNET_DEVICE_PNP_EVENT event);
MINIPORT_CANCEL_OID_REQUEST N6CancelOidRequest;
MINIPORT_CANCEL_OID_REQUEST N6CancelDirectOidRequest;
// h-pcie: bus hooks (trace only on PCIe).
void NdisCommonHifDriverEntry(PDRIVER_OBJECT driverObject, PCUNICODE_STRING registryPath);
void NdisCommonHifDriverUnload(PDRIVER_OBJECT driverObject);
// TAL TxRx issue.
MINIPORT_WDI_TAL_TXRX_INITIALIZE WdiTalTxRxInitialize;
MINIPORT_WDI_TAL_TXRX_DEINITIALIZE WdiTalTxRxDeinitialize;
