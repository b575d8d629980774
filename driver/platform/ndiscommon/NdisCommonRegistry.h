// The registry parameter table and the adapter's parameter block.
// (Filled in by the registry work.)
#pragma once

#include "Common/KqBase.h"

typedef struct _REGISTRY_PARAMETERS {
    ULONG Placeholder;
} REGISTRY_PARAMETERS;
