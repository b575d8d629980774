// Stand-in for the NDIS-6 miniport lifecycle and the common OID entry until
// they are built: pause, restart and reset succeed at once, cancels find
// nothing, a surprise removal marks the adapter gone, and OID requests go to
// the WDI dispatcher only.
#pragma once

#include "Common/KqBase.h"
#include "os/ndis_miniport.h"

KQ_NODISCARD NDIS_STATUS NdisCommonProcessOidRequest(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);
NDIS_STATUS N6ProcessNonWdiOidRequest(void);
MINIPORT_WDI_POST_PAUSE N6Pause;
MINIPORT_WDI_POST_RESTART N6Restart;
NDIS_STATUS N6Reset(PADAPTER_BLOCK adapter, PBOOLEAN addressingReset);
void N6DevicePnPEventNotify(PADAPTER_BLOCK adapter, PNET_DEVICE_PNP_EVENT event);
MINIPORT_CANCEL_OID_REQUEST N6CancelOidRequest;
MINIPORT_CANCEL_OID_REQUEST N6CancelDirectOidRequest;
