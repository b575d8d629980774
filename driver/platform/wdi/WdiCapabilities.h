// The WDI adapter capabilities built at open.  (Filled in by the WDI work.)
#pragma once

#include "Common/KqBase.h"

// Releases the capability lists built at open; safe when none were built.
void WdiFreeAdapterCapabilities(PADAPTER_BLOCK adapter);
