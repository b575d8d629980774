// Firmware command messages, the ten waiting slots and the transport.
// (Filled in by the firmware-command work.)
#pragma once

#include "Common/KqBase.h"

typedef struct _FW_CMD_CONTEXT {
    ULONG Placeholder;
} FW_CMD_CONTEXT;
