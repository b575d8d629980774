// TEMPORARY "nothing configured" versions of what the adapter capabilities
// call before their owners land (owners named in NeighbourStubs_caps.cpp).
#pragma once

#include "Common/KqBase.h"
#include "os/wdi_caps.h"

// Wake-on-WLAN: off, so no wake or offload capability is offered.
void WoWLANNdisPmCapabilitiesInitialization(PADAPTER_BLOCK adapter, WDI_PM_CAPABILITIES* capabilities);
