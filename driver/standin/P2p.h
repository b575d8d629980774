// Stand-in for Wi-Fi Direct until it is built: no Wi-Fi Direct port, group
// or discovery exists.  (P2PCmdHandler is declared in Common/p2p/P2pContext.h.)
#pragma once

#include "Common/KqBase.h"

void P2pShutdownAllPorts(PADAPTER_BLOCK adapter);
// The wireless-table index of a group-owner client port: none is made.
UCHAR P2pGetClientWcid(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
void P2pMsInfoResetRequest(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// Restarts a Wi-Fi Direct listen or group after a scan: none runs.
void P2pResumeAfterScan(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
void P2pSetDiscoveryMode(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR mode);
void P2pMsIndicateDiscoverComplete(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
