// The MLME queue, the MLME thread and the state-machine framework.
// (Filled in by the MLME work.)
#pragma once

#include "Common/KqBase.h"

typedef struct _MLME_CONTEXT {
    ULONG Placeholder;
} MLME_CONTEXT;

// Body of "MlmeThread": drains the MLME queue each time it is woken until
// the adapter's threads are halted.
void KQ_API MlmeThread(PVOID adapter);
