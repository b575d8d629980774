// Stand-in for wake-on-WLAN (see WoWLAN.h): nothing is armed, so no frame is
// a wake packet, and a frame offered as one is only traced.
#include "Common/KqBase.h"
#include "standin/WoWLAN.h"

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
