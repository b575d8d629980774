// Stand-in for key handling until it is built: no key is ever installed.
// (MlmeInfoStaOidSetWEPDefaultKeyID is declared with the control commands,
// platform/ndiscommon/NdisCommonControl.h.)
#pragma once

#include "Common/KqBase.h"

// The cipher byte (1, 2 WEP, 3 TKIP, 4 CCMP) of the port's key slot
// `keyIndex`; 0 while no key is installed.
UCHAR PortKeySlotCipher(PPORT_BLOCK port, ULONG keyIndex);
void MlmeInfoWPARemoveAllKeys(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// Whether the peer at `address` has a pairwise (key-mapping) key.
BOOLEAN MlmeInfoFindKeyMappingKey(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* address);
// The transmit MIC key (bytes 24-31 of the TKIP key material) of the
// port's key slot `keyIndex`; FALSE when the slot holds none.
BOOLEAN PortKeySlotTxMicKey(PPORT_BLOCK port, ULONG keyIndex, UCHAR micKey[8]);
