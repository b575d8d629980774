// Names of the values the driver traces.  Each maps a value to a constant
// string; no decision depends on them.
#pragma once

#include "Common/KqBase.h"

// A wireless mode (PHY_11BG_MIXED ... PHY_11VHT5G_ONLY); "" for any other value.
const char* GetPhyModeName(ULONG phyMode);
