// STUBS (h-fw): see NeighbourStubs_fw.h.
#include "Common/KqBase.h"

#include "NeighbourStubs_fw.h"
#include "platform/ndis6/Ndis6Adapter.h"

FW_DL_STUB_STATE g_FwDlStub;

// ---- owner: firmware command layer ----------------------------------------------------------
NTSTATUS KqCmdSendSetQueryRequest(PPORT_BLOCK port, UCHAR cmdId, UCHAR cmdType, UCHAR extCmdId, UCHAR setQuery,
                                  UCHAR rspType, const VOID* payload, USHORT payloadLength,
                                  PFW_CMD_COMPLETION_ROUTINE routine, ULONG64 context, ULONG argument) {
    KQ_UNUSED(routine);
    KQ_UNUSED(context);
    KQ_UNUSED(argument);
    if (g_FwDlStub.Send == NULL) return STATUS_UNSUCCESSFUL;
    return g_FwDlStub.Send(port, cmdId, cmdType, extCmdId, setQuery, rspType, payload, payloadLength);
}
NTSTATUS KqCmdSetFWLog(PADAPTER_BLOCK adapter) {
    KQ_UNUSED(adapter);
    g_FwDlStub.FwLogCalls++;
    return STATUS_SUCCESS;
}
void FwStubSetFirmwareMode(PADAPTER_BLOCK adapter, UCHAR mode) { KQ_UNUSED(adapter); g_FwDlStub.FirmwareMode = mode; }
UCHAR FwStubGetFirmwareMode(PADAPTER_BLOCK adapter) { KQ_UNUSED(adapter); return g_FwDlStub.FirmwareMode; }
UCHAR FwStubGetPatchSemaStatus(PADAPTER_BLOCK adapter) { KQ_UNUSED(adapter); return g_FwDlStub.PatchSemaStatus; }
void FwStubSetPatchSemaStatus(PADAPTER_BLOCK adapter, UCHAR status) {
    KQ_UNUSED(adapter);
    g_FwDlStub.PatchSemaStatus = status;
}
void FwStubInitCmdSlotEvents(PADAPTER_BLOCK adapter) { KQ_UNUSED(adapter); g_FwDlStub.SlotEventsInitialised++; }
void FwStubClearChannelPrivilege(PADAPTER_BLOCK adapter) { KQ_UNUSED(adapter); }
void FwStubArmSleepyInfoTimer(PADAPTER_BLOCK adapter, ULONG milliseconds) {
    KQ_UNUSED(adapter);
    g_FwDlStub.SleepyArmed++;
    g_FwDlStub.SleepyArmedMs = milliseconds;
}

// ---- owner: wake-on-WLAN ------------------------------------------------------------------------
UCHAR WowStubArmed(PADAPTER_BLOCK adapter) { KQ_UNUSED(adapter); return g_FwDlStub.WowArmed; }
void WowStubSetArmed(PADAPTER_BLOCK adapter, UCHAR armed) { KQ_UNUSED(adapter); g_FwDlStub.WowArmed = armed; }
void WowModeConfig(PADAPTER_BLOCK adapter, BOOLEAN on) {
    KQ_UNUSED(adapter);
    if (on) g_FwDlStub.WowConfigOn++; else g_FwDlStub.WowConfigOff++;
}
NTSTATUS KqCmdSetWowPacketFilter(PADAPTER_BLOCK adapter, PVOID wowRequest) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(wowRequest);
    return STATUS_SUCCESS;
}

// ---- owner: MLME / WDI ----------------------------------------------------------------------------
PPORT_BLOCK MlmeSyncGetConnectedStaPort(PADAPTER_BLOCK adapter) { return adapter->Ports[0]; }
BOOLEAN MlmeStubPortConnected(PPORT_BLOCK port) { return port != NULL && g_FwDlStub.Connected != 0; }
BOOLEAN WdiStubLowLatency(PADAPTER_BLOCK adapter) { KQ_UNUSED(adapter); return g_FwDlStub.LowLatency != 0; }
NTSTATUS KqCmdSetPowerCtrl(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR mode) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(port);
    g_FwDlStub.PowerCtrlCalls++;
    g_FwDlStub.LastPowerMode = mode;
    return STATUS_SUCCESS;
}
void LXMPInitPhyType(PADAPTER_BLOCK adapter) { KQ_UNUSED(adapter); g_FwDlStub.PhyTypeInits++; }


// ---- owner: transmit scheduler -------------------------------------------------------------------------
void TxNBLDequeTimerCancel(PADAPTER_BLOCK adapter) { KQ_UNUSED(adapter); g_FwDlStub.DequeueCancels++; }
