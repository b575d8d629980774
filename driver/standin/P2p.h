// Stand-in for Wi-Fi Direct until it is built: no Wi-Fi Direct port, group
// or discovery exists.  (P2PCmdHandler is declared in Common/p2p/P2pContext.h.)
#pragma once

#include "Common/KqBase.h"
#include "os/wdi_p2p_props.h"
#include "Common/p2p/P2pDevice.h"
#include "Common/p2p/P2pMs.h"

// The wireless-table index of a group-owner client port: none is made.
UCHAR P2pGetClientWcid(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// The Wi-Fi Direct settings the host's properties hand on: with no
// Wi-Fi Direct device nothing listens or advertises.  The listen state
// refuses a value that is not a WDI listen state (0, 8, 16, 24) with
// NDIS_STATUS_INVALID_DATA; the rest is traced.
NDIS_STATUS NdisWdiSetP2pListenState(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG listenState, ULONG channel,
                                     ULONG cycleMs, ULONG expectedMs);
void NdisWdiSetP2pDeviceCapability(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR capabilities, ULONG wpsVersions);
void NdisWdiSetP2pGroupOwnerCapability(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR capabilities,
                                       ULONG maxGroupSize);
NDIS_STATUS NdisWdiSetP2pSecondaryDeviceTypeList(PADAPTER_BLOCK adapter, PPORT_BLOCK port,
                                                 const WDI_P2P_DEVICE_TYPE* types, ULONG count);
