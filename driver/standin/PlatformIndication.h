// Stand-in for the low-latency mode of the host's connection quality, not
// built yet.  (The platform indications: platform/ndis6/Ndis6Indication.h.)
#pragma once

#include "Common/KqBase.h"
#include "platform/ndis6/Ndis6Indication.h"

// Low-latency mode of the host's connection quality: never on.
BOOLEAN WdiLowLatencyModeOn(PADAPTER_BLOCK adapter);
