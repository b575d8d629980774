// Stand-in for the low-latency mode: never on.
#include "Common/KqBase.h"
#include "platform/ndiscommon/NdisCommonPort.h"
#include "hal/common/HalHwCtrl.h"
#include "standin/PlatformIndication.h"

BOOLEAN WdiLowLatencyModeOn(PADAPTER_BLOCK adapter) {
    KQ_UNUSED(adapter);
    return FALSE;
}
