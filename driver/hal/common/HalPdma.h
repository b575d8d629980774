// PDMA control of the chip: the DMA engine's enables, its idle wait, its
// reset, and the bounded register-field poll the power paths use.  Passive
// level or DISPATCH_LEVEL (the waits stall there).
#pragma once

#include "Common/KqBase.h"

void HalWpdmaEnable(PADAPTER_BLOCK adapter, BOOLEAN enable);
// TRUE when bits 1 and 3 of the DMA configuration read clear within
// `tries` + 1 reads, `delayUs` apart.
BOOLEAN HalWaitWpdmaIdle(PADAPTER_BLOCK adapter, ULONG tries, ULONG delayUs);
void HalResetPDMA(PADAPTER_BLOCK adapter);
// TRUE when (value & bits low..high) >> low equals `expected` within 501
// reads 10 ms apart.
BOOLEAN HalPollRegisterField(PADAPTER_BLOCK adapter, ULONG reg, ULONG lowBit, ULONG highBit, ULONG expected);
