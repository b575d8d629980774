// STUBS (chip support and firmware download, h-fw): stand-ins for services
// of components not yet merged.  Owners: firmware command layer (channel
// privilege, sleepy-info timer), wake-on-WLAN (armed flag, mode config),
// MLME (station connection state), WDI (low-latency mode), transmit
// scheduler (dequeue timer cancel).  Each does the "nothing configured"
// thing; tests set the state below.  Deleted when the owners land.
#pragma once

#include "Common/KqBase.h"

void FwStubClearChannelPrivilege(PADAPTER_BLOCK adapter);
void FwStubArmSleepyInfoTimer(PADAPTER_BLOCK adapter, ULONG milliseconds);

// Wake-on-WLAN.
UCHAR WowStubArmed(PADAPTER_BLOCK adapter);
void WowStubSetArmed(PADAPTER_BLOCK adapter, UCHAR armed);
void WowModeConfig(PADAPTER_BLOCK adapter, BOOLEAN on);

// MLME and WDI.
BOOLEAN MlmeStubPortConnected(PPORT_BLOCK port);
BOOLEAN WdiStubLowLatency(PADAPTER_BLOCK adapter);

// Transmit scheduler.
void TxNBLDequeTimerCancel(PADAPTER_BLOCK adapter);

// ---- test control ----------------------------------------------------------------------
typedef struct _FW_DL_STUB_STATE {
    UCHAR WowArmed;
    UCHAR Connected;
    UCHAR LowLatency;
    ULONG WowConfigOn;
    ULONG WowConfigOff;
    ULONG SleepyArmed;
    ULONG SleepyArmedMs;
    ULONG DequeueCancels;
} FW_DL_STUB_STATE;
extern FW_DL_STUB_STATE g_FwDlStub;
