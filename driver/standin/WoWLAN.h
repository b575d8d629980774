// Stand-in for wake-on-WLAN until it is built: off, nothing armed.
#pragma once

#include "Common/KqBase.h"
#include "Common/RecvEntry.h"

void WoWLANInitialization(PADAPTER_BLOCK adapter);
// TRUE when the frame woke the system.
BOOLEAN WoWLANWakePacketCheck(PADAPTER_BLOCK adapter, PRX_DESCRIPTOR descriptor);
// The data path shows the wake code each data frame, and asks whether a
// unicast frame is the wake packet (then it skips reordering).
void WoWLANWakePacketProcess(PADAPTER_BLOCK adapter, const UCHAR* header, ULONG headerLength, const UCHAR* body,
                             ULONG bodyLength);
BOOLEAN WoWLANWakePacketValid(PADAPTER_BLOCK adapter, const UCHAR* header, ULONG length);
// Keeps the frame that woke the system, for the host.
void WoWLANStoreWakePacket(PADAPTER_BLOCK adapter, const UCHAR* body, ULONG length);
// WoWLANIndicateWakeReason is declared with the control commands
// (platform/ndiscommon/NdisCommonControl.h).
