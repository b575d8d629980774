// TEMPORARY least versions of what the adapter capabilities call, each doing
// what "nothing configured" means for its owner; deleted when the owners land.
#include "Common/KqBase.h"
#include "NeighbourStubs_caps.h"
#include "platform/ndiscommon/NdisCommonMemory.h"

// ---- wake-on-WLAN (hal/common, the wake-on-WLAN work) ----------------------------------
// With wake-on-WLAN off the record offers nothing: no patterns, no offloads,
// no wake events.
void WoWLANNdisPmCapabilitiesInitialization(PADAPTER_BLOCK adapter, WDI_PM_CAPABILITIES* capabilities) {
    KQ_UNUSED(adapter);
    if (capabilities != NULL) MemoryZero(capabilities, sizeof(*capabilities));
}
