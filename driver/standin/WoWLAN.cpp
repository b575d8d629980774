// Stand-in for wake-on-WLAN (not built): never armed, no mode to switch, no
// power-management capability to offer, no sleepy-info timer.  Listed under
// "Not yet" in the README.
#include "Common/KqBase.h"
#include "hal/common/HalHwCtrl.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/wdi/WdiCapabilities.h"

UCHAR WoWLANArmed(PADAPTER_BLOCK adapter) {
    KQ_UNUSED(adapter);
    return 0;
}

void WoWLANClearArmed(PADAPTER_BLOCK adapter) { KQ_UNUSED(adapter); }

void WowModeConfig(PADAPTER_BLOCK adapter, BOOLEAN on) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(on);
}

void WoWLANArmSleepyInfoTimer(PADAPTER_BLOCK adapter, ULONG milliseconds) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(milliseconds);
}

// With wake-on-WLAN off the record offers nothing: no patterns, no offloads,
// no wake events.
void WoWLANNdisPmCapabilitiesInitialization(PADAPTER_BLOCK adapter, WDI_PM_CAPABILITIES* capabilities) {
    KQ_UNUSED(adapter);
    if (capabilities != NULL) MemoryZero(capabilities, sizeof(*capabilities));
}
