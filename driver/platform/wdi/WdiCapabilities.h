// The adapter capabilities built at open and released at free-adapter.
#pragma once

#include "platform/ndis6/Ndis6Adapter.h"

KQ_NODISCARD NDIS_STATUS WdiBuildAdapterCapabilities(PADAPTER_BLOCK adapter);
void WdiFreeAdapterCapabilities(PADAPTER_BLOCK adapter);
