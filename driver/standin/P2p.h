// Stand-in for Wi-Fi Direct until it is built: no Wi-Fi Direct port, group
// or discovery exists.  (P2PCmdHandler is declared in Common/p2p/P2pContext.h.)
#pragma once

#include "Common/KqBase.h"
#include "os/wdi_p2p_props.h"
#include "Common/p2p/P2pMs.h"

void P2pShutdownAllPorts(PADAPTER_BLOCK adapter);
// The wireless-table index of a group-owner client port: none is made.
UCHAR P2pGetClientWcid(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// Restarts a Wi-Fi Direct listen or group after a scan: none runs.
void P2pResumeAfterScan(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// A host-driven Wi-Fi Direct procedure keeps scans off: none runs yet.
BOOLEAN P2PIsScanAllowed(PADAPTER_BLOCK adapter);
// The discovery's scan and listen channel list: none is built yet.
void P2pScanChannelUpdate(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// The listen state of the device port (listen on or off, `durationMs`):
// no listen runs yet; success.
NDIS_STATUS MlmeSyncP2pSetListenState(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG durationMs, UCHAR listen);
