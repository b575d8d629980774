// Stand-in for wake-on-WLAN: nothing is armed, so there is no wake reason
// to report.
#include "Common/KqBase.h"

#include "platform/ndiscommon/NdisCommonControl.h"
#include "platform/ndiscommon/NdisCommonPort.h"
#include "standin/WoWLAN.h"

void WoWLANInitialization(PADAPTER_BLOCK adapter) {
    KQ_UNUSED(adapter);
    DBG_VERBOSE(DBG_COMP_POWER, "not built: wake-on-WLAN off");
}

void WoWLANIndicateWakeReason(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(adapter);
    DBG_VERBOSE(DBG_COMP_POWER, "not built (port %u)", (unsigned)port->PortNumber);
}
