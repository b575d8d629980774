// The WDI Wi-Fi Direct discover task and its abort (the BSS entries of the
// devices a discovery found: WdiGeneratorP2pBssEntry, WdiGenerator.h).  The task handler runs on the port's work item
// (PASSIVE_LEVEL); the discovery itself runs as an MLME scan of the device
// port, whose end completes the task (PlatformIndicateScanComplete).
#pragma once

#include "platform/ndis6/Ndis6Adapter.h"

NDIS_STATUS WdiTaskP2pDiscover(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);
// Ends a running discovery: the firmware's scan is cancelled (its confirm
// completes the task) or, with no scan running, the task completes at once.
NDIS_STATUS WdiTaskAbortP2pDiscover(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// Turns the parsed task parameters into the device port's discovery and
// the MLME scan request.  Every outcome that starts no discovery completes
// the task with its status.
NDIS_STATUS NdisWdiSetOidDot11P2PDiscoverRequest(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request);
// The discovery's countdown for a discovery time: 100 ms less below
// 1,000 ms, 200 ms less up to 5,000 ms, 1,000 ms less above.
USHORT WdiP2pDiscoveryCountdown(ULONG discoveryTimeMs);
