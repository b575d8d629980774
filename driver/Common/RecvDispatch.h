// Receive dispatch of a station-side port: the receive-error check, the
// header length, and the hand-off by frame type: management and control
// frames to the management receive path, data frames through the
// duplicate check to the data receive path.  Runs in the receive DPC.
#pragma once

#include "Common/KqBase.h"
#include "Common/RecvEntry.h"

void RecvProcessPacket(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PRX_DESCRIPTOR descriptor, PUCHAR header,
                       PUCHAR body, USHORT length, UCHAR padding, PUCHAR buffer, PRX_SIGNAL_INFO signal,
                       ULONG64 packetNumber);
