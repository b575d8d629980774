// Small adapter-level services of the NDIS-6 layer: the supported PHY-type
// list and the radio state written back to the registry.  PASSIVE_LEVEL.
#pragma once

#include "platform/ndis6/Ndis6Adapter.h"

// result: the 28-byte list layout {entries copied, total entries, types}.
// NDIS_STATUS_BUFFER_OVERFLOW when `capacity` types do not hold the list
// (the first `capacity` are copied).
NDIS_STATUS Ndis6CommonQuerySupportedPhyTypes(PADAPTER_BLOCK adapter, ULONG capacity, SUPPORTED_PHY_TYPE_LIST* result);
// Writes "Radio" as a string: "1" when `off`, else "0".  The configuration
// open's failure is returned.
NDIS_STATUS Ndis6CommonWriteRadioState(PADAPTER_BLOCK adapter, UCHAR off);
