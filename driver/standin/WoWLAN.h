// Stand-in for wake-on-WLAN's receive checks, not built yet (see WoWLAN.cpp).
#pragma once

#include "Common/KqBase.h"
#include "Common/RecvEntry.h"

// TRUE when the frame woke the system.
BOOLEAN WoWLANWakePacketCheck(PADAPTER_BLOCK adapter, PRX_DESCRIPTOR descriptor);
// Keeps the frame that woke the system, for the host.
void WoWLANStoreWakePacket(PADAPTER_BLOCK adapter, const UCHAR* body, ULONG length);
