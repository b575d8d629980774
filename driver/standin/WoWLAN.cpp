// Stand-in for the firmware's sleepy-info timer: the sleepy-info event
// handling it serves is not built, so nothing is armed.
#include "Common/KqBase.h"
#include "hal/common/HalHwCtrl.h"
#include "standin/WoWLAN.h"

void WoWLANArmSleepyInfoTimer(PADAPTER_BLOCK adapter, ULONG milliseconds) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(milliseconds);
}
