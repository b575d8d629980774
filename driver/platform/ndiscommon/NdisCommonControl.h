// The control-command dispatcher: runs one internal control command on the
// control-command thread.  (Filled in by the dispatcher work.)
#pragma once

#include "Common/KqBase.h"
#include "Common/InternalCmd.h"

// Passive level, control-command thread only.  `data` is the command's
// 1,024-byte buffer.
void NdisCommonHifControlThreadHandler(PPORT_BLOCK port, INTERNAL_CMD_ID id, PUCHAR data);
