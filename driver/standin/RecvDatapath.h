// Stand-in for the station receive data path not built yet: data frames are
// dropped, none is a duplicate, no fragment is held and no indication is
// pending.
#pragma once

#include "Common/KqBase.h"
#include "Common/RecvEntry.h"

void RecvProcessDataPkt(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR header, PRX_DESCRIPTOR descriptor,
                        PUCHAR body, USHORT length, USHORT bodyLength, UCHAR headerLength, PUCHAR buffer,
                        PRX_SIGNAL_INFO signal, ULONG64 packetNumber);
// TRUE when the frame repeats one already received from its peer.
BOOLEAN RecvCheckDuplicatePkt(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PRX_DESCRIPTOR descriptor, PUCHAR header);
