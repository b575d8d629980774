// Firmware command messages, the ten waiting slots and the transport.
// (Filled in by the firmware-command work.)
#pragma once

#include "Common/KqBase.h"

typedef struct _FW_CMD_MSG FW_CMD_MSG, *PFW_CMD_MSG;
// One firmware command.  Small commands take a message with its 256-byte
// buffer from the pool of 16 kept with the internal commands.
struct _FW_CMD_MSG {
    // Links the pool's free list while the message rests there.
    PFW_CMD_MSG PoolNext;
    PUCHAR Buffer;           // FW_CMD_HEADER followed by the payload
    ULONG BufferCapacity;    // 256 for pooled messages
    USHORT BufferSize;       // 64 + payload length: what goes on the ring
    ULONG SlotIndex;         // the waiting slot of the command
};

typedef struct _FW_CMD_CONTEXT {
    ULONG Placeholder;
} FW_CMD_CONTEXT;

// One pass of the firmware command thread: sends the queued commands.
// Returns the status of the last send.
NTSTATUS KqCmdDequeueFWCmd(PADAPTER_BLOCK adapter);
