// Rate updates: the port's legacy rate words (highest, lowest, data and
// management rate) and basic-rate bitmap from its desired rates and the
// BSS's rates, and its HT or VHT data rate word from the own and the
// negotiated capabilities; both copy their result into the peer's entry.
// Control or MLME thread only.
#pragma once

#include "Common/KqBase.h"

// Legacy rate index (0 = 1 Mbit/s .. 11 = 54 Mbit/s) of a rate byte, basic
// bit ignored; FALSE for a rate outside the table.
BOOLEAN PhyLegacyRateIndex(UCHAR rate, PUCHAR index);
void MlmeUpdateTxRates(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR updatePeer);
// `wlanIndex` 255: no peer entry is updated.
void MlmeUpdateHtVhtTxRates(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR wlanIndex);
