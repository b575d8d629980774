// The host's power properties: the device power state, wake patterns and
// protocol offloads (add and remove).  They keep the host's patterns and
// offloads in the wake-on-WLAN slots (Common/WoWLAN.h); the firmware gets
// them when the device goes to sleep.  Run on the property path, one
// property at a time.
#pragma once

#include "Common/KqBase.h"

NDIS_STATUS NdisWdiSetPowerState(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);
// The power-state property: NdisWdiSetPowerState, then on a return to full
// power that left the receive path held, "WowRxRingResumeFunc" armed for
// 1 ms (unless "Hlk_feature_optional" bit 0x400 released it already).
NDIS_STATUS WdiPropertySetPowerState(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);
NDIS_STATUS NdisWdiSetWolPattern(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);
NDIS_STATUS NdisWdiRemoveWolPattern(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);
NDIS_STATUS NdisWdiSetOffloadProtocol(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);
NDIS_STATUS NdisWdiRemoveOffloadProtocol(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);
// The four pattern and offload property rows: each hands the request to the
// routine above and returns its status unchanged.
NDIS_STATUS WdiPropertySetWolPattern(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);
NDIS_STATUS WdiPropertyRemoveWolPattern(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);
NDIS_STATUS WdiPropertySetOffloadProtocol(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);
NDIS_STATUS WdiPropertyRemoveOffloadProtocol(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);
