// Stand-in for wake-on-WLAN: nothing is armed, so no frame is a wake packet,
// a frame offered as one is only traced, and there is no wake reason.
#include "Common/KqBase.h"
#include "platform/ndiscommon/NdisCommonControl.h"
#include "platform/ndiscommon/NdisCommonPort.h"
#include "standin/WoWLAN.h"
#include "hal/common/HalHwCtrl.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/wdi/WdiCapabilities.h"

void WoWLANInitialization(PADAPTER_BLOCK adapter) {
    KQ_UNUSED(adapter);
    DBG_VERBOSE(DBG_COMP_POWER, "not built: wake-on-WLAN off");
}

BOOLEAN WoWLANWakePacketCheck(PADAPTER_BLOCK adapter, PRX_DESCRIPTOR descriptor) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(descriptor);
    return FALSE;
}

void WoWLANWakePacketProcess(PADAPTER_BLOCK adapter, const UCHAR* header, ULONG headerLength, const UCHAR* body,
                             ULONG bodyLength) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(header);
    KQ_UNUSED(headerLength);
    KQ_UNUSED(body);
    KQ_UNUSED(bodyLength);
}

BOOLEAN WoWLANWakePacketValid(PADAPTER_BLOCK adapter, const UCHAR* header, ULONG length) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(header);
    KQ_UNUSED(length);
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
