// Hardware control: chip identification and the chip operations at
// bring-up, the host-interface state, and the host interface's suspend and
// resume around the wake-on-WLAN power transitions.  Passive level.
#pragma once

#include "Common/KqBase.h"

// Host-interface states (HIF_PCI_CONTEXT.HifState).
#define HAL_HIF_SUSPEND_REQUESTED 0u
#define HAL_HIF_FW_SUSPENDED 1u
#define HAL_HIF_SUSPENDED 3u
#define HAL_HIF_FW_RESUMED 4u

#define CMD_ID_HIF_CTRL 0xF6
#define HAL_HIF_CTRL_PAYLOAD 36u

KQ_NODISCARD NTSTATUS HalInitHwCtrl(PADAPTER_BLOCK adapter);
// Called by the firmware event dispatcher at DISPATCH_LEVEL too.
void HalSetHifState(PADAPTER_BLOCK adapter, UCHAR state);
ULONG HalGetHifState(PADAPTER_BLOCK adapter);
void HalSendHifCtrlResume(PADAPTER_BLOCK adapter);
void HalSendHifCtrlSuspend(PADAPTER_BLOCK adapter);
void HalSuspendPCI(PADAPTER_BLOCK adapter);
void HalResumePCI(PADAPTER_BLOCK adapter);

// Services of wake-on-WLAN that hardware control and the download use.
UCHAR WoWLANArmed(PADAPTER_BLOCK adapter);          // 1 while armed for a sleep with the firmware running
void WoWLANClearArmed(PADAPTER_BLOCK adapter);
// A firmware downloaded afresh runs no scheduled network-list scan and holds
// no list: the schedule counts as stopped (so the next sleep starts it), and
// once the firmware runs the host's list goes to it again.
void WoWLANNloFirmwareGone(PADAPTER_BLOCK adapter);
void WoWLANNloConfigAgain(PADAPTER_BLOCK adapter);
void WowModeConfig(PADAPTER_BLOCK adapter, BOOLEAN on);
// Clears the sleepy-info flag and arms "SleepyInfoTimeoutTimer" for
// `milliseconds` after the download (the sleepy-info handling's, in
// Common/FwEventHandler.cpp).
void WoWLANArmSleepyInfoTimer(PADAPTER_BLOCK adapter, ULONG milliseconds);
