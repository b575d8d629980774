// The MLME queue, the MLME thread and the state-machine framework.
// (Filled in by the MLME work.)
#pragma once

#include "Common/KqBase.h"

typedef struct _MLME_CONTEXT {
    ULONG Placeholder;
} MLME_CONTEXT;
