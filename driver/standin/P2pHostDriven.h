// Stand-in for the group-channel choice until it is built: the call is
// traced and does nothing.
#pragma once

#include "Common/KqBase.h"

// Sets the port's group channel from the peer's channel list.
void P2pAutoBandUpdateGroupChannel(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* channels, ULONG count);
