// OS service wrappers: named system threads, timers, work items, event waits
// and delays.  (Filled in by the driver-core work.)
#pragma once

#include "Common/KqBase.h"

typedef struct _PLATFORM_THREAD {
    ULONG Placeholder;
} PLATFORM_THREAD, *PPLATFORM_THREAD;
