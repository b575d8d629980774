// Internal control commands: the fixed pool of 32 blocks, the control and P2P
// queues, the firmware message pool and the sequence counters.
// (Filled in by the internal-command work.)
#pragma once

#include "Common/KqBase.h"

typedef struct _INTERNAL_CMD_CONTEXT {
    ULONG Placeholder;
} INTERNAL_CMD_CONTEXT;
