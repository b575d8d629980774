// The Wi-Fi Direct WDI properties: listen state, WPS enabled and the
// advertisement information (additional IEs and the Wi-Fi Direct device's
// advertised identity).  Each runs in the OID request's thread
// (PASSIVE_LEVEL) on the record the property road parsed and returns the
// request's status; without parsed parameters NDIS_STATUS_INVALID_DATA and
// nothing changes.
#pragma once

#include "platform/ndis6/Ndis6Adapter.h"
#include "os/wdi_p2p_props.h"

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

// The Wi-Fi Direct settings the properties hand on (kept in the port; the
// element writers read them).
// Device capability bits 0-5 (service discovery .. invitation procedure)
// and the WPS version: 2 when bit 1 of `wpsVersions` is set, else 1 with
// bit 0, else unchanged.  A running group owner rebuilds its elements.
void NdisWdiSetP2pDeviceCapability(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR capabilities, ULONG wpsVersions);
// Group capability from the host's bits (persistent group, intra-BSS,
// cross connection, persistent reconnect, group formation, IP address
// allocation); the group limit when `maxGroupSize` is 0; on a group owner
// port the group-owner bit and at most 8 clients.
void NdisWdiSetP2pGroupOwnerCapability(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR capabilities,
                                       ULONG maxGroupSize);
// WDI listen state 0 stops listening (discovery idle); 8, 16 and 24 listen
// (listen only); any other value is NDIS_STATUS_INVALID_DATA and changes
// nothing.
NDIS_STATUS NdisWdiSetP2pListenState(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG listenState, ULONG channel,
                                     ULONG cycleMs, ULONG expectedMs);
// Replaces the port's secondary device types (at most 16) in WPS byte order.
NDIS_STATUS NdisWdiSetP2pSecondaryDeviceTypeList(PADAPTER_BLOCK adapter, PPORT_BLOCK port,
                                                 const WDI_P2P_DEVICE_TYPE* types, ULONG count);
