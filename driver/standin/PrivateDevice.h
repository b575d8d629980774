// Stand-in for the private control device until it is built: none is
// registered.
#pragma once

#include "Common/KqBase.h"

KQ_NODISCARD NDIS_STATUS NdisCommonRegisterDevice(PADAPTER_BLOCK adapter);
void NdisCommonDeregisterDevice(PADAPTER_BLOCK adapter);
