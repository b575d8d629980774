// Stand-in for the WDI link indications and the low-latency property (not
// built): nothing is indicated, low-latency mode is off.  Listed under
// "Not yet" in the README.
#include "Common/KqBase.h"
#include "Common/FwNeighbours.h"
#include "hal/common/HalHwCtrl.h"

UCHAR PlatformIndicateLinkQuality(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(port);
    return 0;
}

UCHAR PlatformIndicateLinkSpeed(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(port);
    return 0;
}

void WdiEventIndicateLinkStateChange(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(port);
}

BOOLEAN WdiLowLatencyModeOn(PADAPTER_BLOCK adapter) {
    KQ_UNUSED(adapter);
    return FALSE;
}
