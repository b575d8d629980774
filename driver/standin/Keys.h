// Stand-in for key management's port key slots, not built yet (see Keys.cpp).
#pragma once

#include "Common/KqBase.h"

// The cipher byte (1, 2 WEP, 3 TKIP, 4 CCMP) of the port's key slot
// `keyIndex`; 0 while no key is installed.
UCHAR PortKeySlotCipher(PPORT_BLOCK port, ULONG keyIndex);
