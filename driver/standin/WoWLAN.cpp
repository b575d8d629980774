// Stand-in for wake-on-WLAN: nothing is armed, so no frame is a wake packet,
// a frame offered as one is only traced, and there is no wake reason.
#include "Common/KqBase.h"

#include "platform/ndiscommon/NdisCommonControl.h"
#include "platform/ndiscommon/NdisCommonPort.h"
#include "standin/WoWLAN.h"

void WoWLANInitialization(PADAPTER_BLOCK adapter) {
    KQ_UNUSED(adapter);
    DBG_VERBOSE(DBG_COMP_POWER, "not built: wake-on-WLAN off");
}

BOOLEAN WoWLANWakePacketCheck(PADAPTER_BLOCK adapter, PRX_DESCRIPTOR descriptor) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(descriptor);
    return FALSE;
}

void WoWLANStoreWakePacket(PADAPTER_BLOCK adapter, const UCHAR* body, ULONG length) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(body);
    DBG_INFO(DBG_COMP_POWER, "wake packet of %u bytes not kept: no wake-on-WLAN yet", (unsigned)length);
}

void WoWLANIndicateWakeReason(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(adapter);
    DBG_VERBOSE(DBG_COMP_POWER, "not built (port %u)", (unsigned)port->PortNumber);
}
