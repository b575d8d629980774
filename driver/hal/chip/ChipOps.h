// The chip operations table: the operations through which bus-independent
// code downloads and erases the firmware, sends firmware commands and
// management frames, runs the post-download initialisation and hands
// wake-on-WLAN requests to the firmware.  One table per adapter, copied from
// the chip's template; a caller that finds a slot empty gets
// STATUS_NOT_SUPPORTED (see the thin wrappers below).
#pragma once

#include "Common/KqBase.h"

typedef struct _FW_CMD_MSG FW_CMD_MSG, *PFW_CMD_MSG;

typedef NTSTATUS CHIP_OP(PADAPTER_BLOCK adapter);
typedef NTSTATUS CHIP_OP_SEND_MLME(PADAPTER_BLOCK adapter, PVOID frame, ULONG length);
// Places the message's buffer on a command ring; reports a failed placement
// itself through KqCmdEventCompleteWaitingFwCmd(adapter, 254, slot, status).
typedef NTSTATUS CHIP_OP_CMD_SEND(PADAPTER_BLOCK adapter, PFW_CMD_MSG msg, ULONG ringSelector);
typedef NTSTATUS CHIP_OP_WOW_REQUEST(PADAPTER_BLOCK adapter, PVOID wowRequest);

typedef struct _CHIP_OPS {
    CHIP_OP* PreFirmwareDownloadInit;        // 0
    CHIP_OP* LoadRomPatch;                   // 1
    CHIP_OP* Reserved2;                      // 2 (empty)
    CHIP_OP* LoadFirmware;                   // 3
    CHIP_OP* EraseFirmware;                  // 4
    CHIP_OP* EraseFirmwareDisable;           // 5
    CHIP_OP* Unsupported;                    // 6
    CHIP_OP_SEND_MLME* SendMlmeCmdPkt;       // 7
    CHIP_OP_CMD_SEND* CmdSendMsg;            // 8 firmware command send
    CHIP_OP* PostFwDownloadInit;             // 9
    CHIP_OP_WOW_REQUEST* WowRequest;         // 10
} CHIP_OPS, *PCHIP_OPS;
