// The Wi-Fi Direct WDI properties: listen state, WPS enabled and the
// advertisement information (additional IEs and the Wi-Fi Direct device's
// advertised identity).  Each runs in the OID request's thread
// (PASSIVE_LEVEL) on the record the property road parsed and returns the
// request's status; without parsed parameters NDIS_STATUS_INVALID_DATA and
// nothing changes.
#pragma once

#include "platform/ndis6/Ndis6Adapter.h"

// Hands the listen request to the Wi-Fi Direct code; its status.
NDIS_STATUS WdiPropertySetP2pListenState(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);
// STATUS_UNSUCCESSFUL on a station port.  Stores the byte; on a group owner
// port 1 moves a host-driven state of idle, start, formation or invitation
// to provisioning (progress counter cleared) and 0 sets idle.
NDIS_STATUS WdiPropertySetP2pWpsEnabled(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);
// Replaces the port's additional IE buffers that came (a group owner
// rebuilds its beacon after new beacon IEs), passes the device and group
// owner capabilities and the secondary device types on, and keeps the
// configuration methods, the primary device type (WPS byte order) and the
// device name (at most 32 bytes).  The status of the last IE copy made.
NDIS_STATUS WdiPropertySetAdvertisementInfo(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);
