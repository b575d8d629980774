// Stand-in for the network-list-offload discovery indication, not built
// yet: it only traces what it was handed; no indication reaches the host.
// (The other platform indications: platform/ndis6/Ndis6Indication.h.)
#pragma once

#include "Common/KqBase.h"
#include "platform/ndis6/Ndis6Indication.h"

// A network-list-offload match found by the firmware.
void PlatformIndicateNLODiscovery(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length,
                                  CHAR rssi);
// Low-latency mode of the host's connection quality: never on.
BOOLEAN WdiLowLatencyModeOn(PADAPTER_BLOCK adapter);
