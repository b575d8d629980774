// The host's power properties: the device power state, wake patterns and
// protocol offloads (add and remove).  They keep the host's patterns and
// offloads in the wake-on-WLAN slots (Common/WoWLAN.h); the firmware gets
// them when the device goes to sleep.  Run on the property path, one
// property at a time.
#pragma once

#include "Common/KqBase.h"

NDIS_STATUS NdisWdiSetPowerState(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);
NDIS_STATUS NdisWdiSetWolPattern(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);
NDIS_STATUS NdisWdiRemoveWolPattern(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);
NDIS_STATUS NdisWdiSetOffloadProtocol(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);
NDIS_STATUS NdisWdiRemoveOffloadProtocol(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);
