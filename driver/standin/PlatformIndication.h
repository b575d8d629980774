// Stand-in for the WDI status indications not built yet (connection, link,
// reset, NLO discovery, roaming): each only traces what it was
// handed; no indication reaches the host.
#pragma once

#include "Common/KqBase.h"

void PlatformIndicateRoamingCompletion(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG status);

// Raises the reset-all status for `port` (connection attempt ended).
void PlatformIndicateResetAllStatus(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// A network-list-offload match found by the firmware.
void PlatformIndicateNLODiscovery(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length,
                                  CHAR rssi);
// The disassociation indication of a roam given up (the host may ask for
// association parameters of `bssid`).
void WdiEventIndicationDisassociation(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* bssid, ULONG reason);
