// Stand-in for the key handling until it is built: no key is ever
// installed.  (MlmeInfoStaOidSetWEPDefaultKeyID is declared with the control
// commands, platform/ndiscommon/NdisCommonControl.h.)
#pragma once

#include "Common/KqBase.h"

void MlmeInfoWPARemoveAllKeys(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
