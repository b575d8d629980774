// STUBS (h-fw): see NeighbourStubs_fw.h.
#include "Common/KqBase.h"

#include "NeighbourStubs_fw.h"
#include "platform/ndis6/Ndis6Adapter.h"

// One instance serves the whole driver: the routines below ignore their adapter argument, so calls
// for different adapters share these counts and flags.
FW_DL_STUB_STATE g_FwDlStub;

// ---- owner: firmware command layer ----------------------------------------------------------
void FwStubClearChannelPrivilege(PADAPTER_BLOCK adapter) { KQ_UNUSED(adapter); }
// Starts no timer. Calls with 100 and then 300 raise SleepyArmed by two and leave SleepyArmedMs at
// 300, the last request.
void FwStubArmSleepyInfoTimer(PADAPTER_BLOCK adapter, ULONG milliseconds) {
    KQ_UNUSED(adapter);
    g_FwDlStub.SleepyArmed++;
    g_FwDlStub.SleepyArmedMs = milliseconds;
}

// ---- owner: wake-on-WLAN ------------------------------------------------------------------------
UCHAR WowStubArmed(PADAPTER_BLOCK adapter) { KQ_UNUSED(adapter); return g_FwDlStub.WowArmed; }
// Keeps the byte as given, not reduced to 0 or 1; WowStubArmed returns this same field.
void WowStubSetArmed(PADAPTER_BLOCK adapter, UCHAR armed) { KQ_UNUSED(adapter); g_FwDlStub.WowArmed = armed; }
// Counts on and off requests separately and leaves WowArmed untouched.
void WowModeConfig(PADAPTER_BLOCK adapter, BOOLEAN on) {
    KQ_UNUSED(adapter);
    if (on) g_FwDlStub.WowConfigOn++; else g_FwDlStub.WowConfigOff++;
}

// ---- owner: MLME / WDI ----------------------------------------------------------------------------
BOOLEAN MlmeStubPortConnected(PPORT_BLOCK port) { return port != NULL && g_FwDlStub.Connected != 0; }
// The comparison turns any nonzero setting into TRUE.
BOOLEAN WdiStubLowLatency(PADAPTER_BLOCK adapter) { KQ_UNUSED(adapter); return g_FwDlStub.LowLatency != 0; }

// ---- owner: transmit scheduler -------------------------------------------------------------------------
void TxNBLDequeTimerCancel(PADAPTER_BLOCK adapter) { KQ_UNUSED(adapter); g_FwDlStub.DequeueCancels++; }
