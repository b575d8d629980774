// The control-command dispatcher: runs one internal control command on the
// control-command thread by calling the handler that belongs to its id.
#pragma once

#include "Common/KqBase.h"
#include "Common/InternalCmd.h"

// Ids of the control-command thread.
#define INTERNAL_CMD_DOT11_RESET 0x10000002u
#define INTERNAL_CMD_SET_DEFAULT_KEY_ID 0x10000003u
#define INTERNAL_CMD_AP_TX_13 0x10000013u            // no action
#define INTERNAL_CMD_AP_PS_14 0x10000014u            // no action
#define INTERNAL_CMD_STA_PERIODIC 0x1000001Du
#define INTERNAL_CMD_SET_PHY_MODE 0x10000025u
#define INTERNAL_CMD_PEER_DELETE_29 0x10000029u      // no action
#define INTERNAL_CMD_LINK_DOWN 0x10000034u
#define INTERNAL_CMD_FW_CMD_ASYNC_COMPLETE 0x10000039u
#define INTERNAL_CMD_MULTI_CHANNEL_SWITCH 0x10000100u
#define INTERNAL_CMD_MLME_PERIODIC 0x10000200u
#define INTERNAL_CMD_DISCONNECT 0x10000300u
#define INTERNAL_CMD_ACTION_FRAME_TIMEOUT 0x10000400u
#define INTERNAL_CMD_REQUERY_NIC_CAPABILITY 0x10000500u
#define INTERNAL_CMD_INTERRUPT_PASSIVE 0x10000600u

// 802.11 reason "previous authentication no longer valid" and the code the
// disassociation indication carries for a firmware-reported link loss.
#define CONTROL_LINK_DOWN_REASON 2u
#define CONTROL_LINK_DOWN_CODE 107u

// Passive level, control-command thread only.  `data` is the command's
// 1,024-byte buffer.  Dropped without a trace while the adapter is removed,
// halting or in low power.
void NdisCommonHifControlThreadHandler(PPORT_BLOCK port, INTERNAL_CMD_ID id, PUCHAR data);

// ---- the handlers' owners ---------------------------------------------------------------
// Keys.
void MlmeInfoStaOidSetWEPDefaultKeyID(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// Periodic execution.
void STAMlmePeriodicExec(PADAPTER_BLOCK adapter);
void MlmePeriodicExecPassivLevel(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// Station connection: link down.
void MlmeCntLinkDown(PPORT_BLOCK port, UCHAR flag);
// Wake-on-WLAN.
void WoWLANIndicateWakeReason(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// Platform status indications.
void PlatformIndicateDisassociation(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* bssid, ULONG reason,
                                    ULONG code);
// Wi-Fi Direct multichannel.
void MultiChannelSwitchExec(PPORT_BLOCK port, PUCHAR data);
// Scan and connect requests: the host disconnect (Common/mlme/MlmeConnect.h).
NTSTATUS DisconnectRequest(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PULONG result1, PULONG result2, ULONG flag,
                       PUCHAR data);
// Chip support.
NTSTATUS KQ5210QueryNicCapability(PADAPTER_BLOCK adapter);
