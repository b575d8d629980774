// Stand-in for the soft AP not built yet: no peer ages out and its received
// frames are dropped.
#pragma once

#include "Common/KqBase.h"
#include "Common/RecvEntry.h"

void ApDataCommonRxPacket(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PRX_DESCRIPTOR descriptor, PUCHAR header,
                          PUCHAR body, USHORT length, UCHAR padding, PUCHAR buffer, PRX_SIGNAL_INFO signal,
                          ULONG64 packetNumber);
