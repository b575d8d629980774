// Stand-in for wake-on-WLAN until it is built: off.
#pragma once

#include "Common/KqBase.h"

void WoWLANInitialization(PADAPTER_BLOCK adapter);
// WoWLANIndicateWakeReason is declared with the control commands
// (platform/ndiscommon/NdisCommonControl.h).
