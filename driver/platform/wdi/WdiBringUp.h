// Firmware-hardware-software bring-up and teardown of an adapter.
#pragma once

#include "platform/ndis6/Ndis6Adapter.h"

KQ_NODISCARD NDIS_STATUS NdisWdiInitFwHwSw(PADAPTER_BLOCK adapter);
KQ_NODISCARD NDIS_STATUS NdisWdiDeInitFwHwSw(PADAPTER_BLOCK adapter);
