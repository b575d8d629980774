// Stand-in for key handling until it is built: no key is ever installed.
// (MlmeInfoStaOidSetWEPDefaultKeyID is declared with the control commands,
// platform/ndiscommon/NdisCommonControl.h.)
#pragma once

#include "Common/KqBase.h"

// The cipher byte (1, 2 WEP, 3 TKIP, 4 CCMP) of the port's key slot
// `keyIndex`; 0 while no key is installed.
UCHAR PortKeySlotCipher(PPORT_BLOCK port, ULONG keyIndex);
void MlmeInfoWPARemoveAllKeys(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// 1 when a pairwise key is installed for the sender `address`.
UCHAR MlmeInfoFindKeyMappingKey(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* address);
