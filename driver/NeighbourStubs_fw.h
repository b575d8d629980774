// STUBS (chip support and firmware download, h-fw): stand-ins for services
// of components not yet merged, each with its owner's signature where the
// owner has one.  Owners: firmware command layer (command send, firmware-mode
// flag, patch-semaphore status, firmware log, command slots, sleepy-info
// timer, channel privilege), wake-on-WLAN (armed flag, mode config), MLME
// (connected station port, power control, phy type), transmit scheduler
// (dequeue timer cancel).
// Tests hook the command send to play the firmware.  The lead deletes this
// file (and NeighbourStubs_fw.cpp) when the owners land.
#pragma once

#include "Common/KqBase.h"
#include "Common/FwCmd.h"

typedef NTSTATUS FW_CMD_COMPLETION_ROUTINE(ULONG64 context, ULONG argument);
typedef FW_CMD_COMPLETION_ROUTINE* PFW_CMD_COMPLETION_ROUTINE;

KQ_NODISCARD NTSTATUS KqCmdSendSetQueryRequest(PPORT_BLOCK port, UCHAR cmdId, UCHAR cmdType, UCHAR extCmdId,
                                               UCHAR setQuery, UCHAR rspType, const VOID* payload,
                                               USHORT payloadLength, PFW_CMD_COMPLETION_ROUTINE routine,
                                               ULONG64 context, ULONG argument);
KQ_NODISCARD NTSTATUS KqCmdSetFWLog(PADAPTER_BLOCK adapter);

// Firmware command layer state (FW_CMD_CONTEXT.FirmwareMode, FW_EVENT_CONTEXT.PatchSemaStatus).
void FwStubSetFirmwareMode(PADAPTER_BLOCK adapter, UCHAR mode);
UCHAR FwStubGetFirmwareMode(PADAPTER_BLOCK adapter);
UCHAR FwStubGetPatchSemaStatus(PADAPTER_BLOCK adapter);
void FwStubSetPatchSemaStatus(PADAPTER_BLOCK adapter, UCHAR status);
void FwStubInitCmdSlotEvents(PADAPTER_BLOCK adapter);
void FwStubClearChannelPrivilege(PADAPTER_BLOCK adapter);
void FwStubArmSleepyInfoTimer(PADAPTER_BLOCK adapter, ULONG milliseconds);

// Wake-on-WLAN.
UCHAR WowStubArmed(PADAPTER_BLOCK adapter);
void WowStubSetArmed(PADAPTER_BLOCK adapter, UCHAR armed);
void WowModeConfig(PADAPTER_BLOCK adapter, BOOLEAN on);
NTSTATUS KqCmdSetWowPacketFilter(PADAPTER_BLOCK adapter, PVOID wowRequest);

// MLME and WDI.
PPORT_BLOCK MlmeSyncGetConnectedStaPort(PADAPTER_BLOCK adapter);
BOOLEAN MlmeStubPortConnected(PPORT_BLOCK port);
BOOLEAN WdiStubLowLatency(PADAPTER_BLOCK adapter);
NTSTATUS KqCmdSetPowerCtrl(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR mode);
void LXMPInitPhyType(PADAPTER_BLOCK adapter);

// Transmit scheduler.
void TxNBLDequeTimerCancel(PADAPTER_BLOCK adapter);

// ---- test control ----------------------------------------------------------------------
typedef struct _FW_DL_STUB_STATE {
    // Plays the firmware: called for every command sent.
    NTSTATUS (*Send)(PPORT_BLOCK port, UCHAR cmdId, UCHAR cmdType, UCHAR extCmdId, UCHAR setQuery, UCHAR rspType,
                     const VOID* payload, USHORT payloadLength);
    UCHAR FirmwareMode;
    UCHAR PatchSemaStatus;
    UCHAR WowArmed;
    UCHAR Connected;
    UCHAR LowLatency;
    ULONG FwLogCalls;
    ULONG WowConfigOn;
    ULONG WowConfigOff;
    ULONG PowerCtrlCalls;
    UCHAR LastPowerMode;
    ULONG SleepyArmed;
    ULONG SleepyArmedMs;
    ULONG SlotEventsInitialised;
    ULONG PhyTypeInits;
    ULONG DequeueCancels;
} FW_DL_STUB_STATE;
extern FW_DL_STUB_STATE g_FwDlStub;

// The firmware command layer's identifiers the download uses (same text as
// in its FwCmd.h, so both definitions may meet).
#define KQ_TARGET_ADDRESS_LEN_REQ 0x01
#define KQ_FW_START_REQ 0x02
#define KQ_PATCH_FINISH_REQ 0x07
#define KQ_PATCH_SEM_CONTROL 0x10
#define EXT_CID 0xED
#define KQ_FW_SCATTER 0xEE
#define INIT_CMD_QUERY_AND_WAIT_RSP 5
#define INIT_CMD_SET 8
#define INIT_CMD_SET_AND_WAIT_RSP 13
#define INIT_CMD_NA 16
#define INIT_CMD_NA_AND_WAIT_RETRY_RSP 23
#define FW_CMD_SET 1
#define FW_CMD_QUERY 0
#define CMD_ID_GET_NIC_CAPABILITY_V2 0x8A
#define CMD_ID_CHIP_CONFIG 0xCA
#define CMD_ID_LAYER_0_EXT_MAGIC_NUM 0xED
#define FW_CMD_MODE_DOWNLOAD 0
#define FW_CMD_MODE_NORMAL 1
