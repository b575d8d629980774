// The WDI adapter capabilities built at open and released at free-adapter.
#pragma once

#include "Common/KqBase.h"

// Builds the capabilities at open (and the task parameter buffer with them).
KQ_NODISCARD NDIS_STATUS WdiBuildAdapterCapabilities(PADAPTER_BLOCK adapter);
// Releases the capability lists built at open; safe when none were built.
void WdiFreeAdapterCapabilities(PADAPTER_BLOCK adapter);
