// STUBS (firmware-command helper, h-fwcmd): minimal working stand-ins for
// services of other components that the firmware command layer calls, until
// those components are merged.  Each block names its owner.  The lead
// deletes this file (and NeighbourStubs_fwcmd.h) on merge.
#include "Common/KqBase.h"
#include "Common/FwNeighbours.h"
#include "NeighbourStubs_fwcmd.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonMemory.h"

FW_STUB_STATE g_FwStub;

// Appends one call to a table that must have room for FW_STUB_RECORDS entries. The first 32 calls
// are kept and later ones are only counted, so *count can exceed the table size and a reader must
// bound its loop by both.
[[maybe_unused]] static void StubRecord(FW_STUB_CALL* table, ULONG* count, ULONG id, ULONG port, const VOID* data, ULONG length) {
    if (*count < FW_STUB_RECORDS) {
        FW_STUB_CALL* c = &table[*count];
        c->Id = id;
        c->PortNumber = port;
        // Length keeps the full size even when Data is cut. With length 40, Length becomes 40
        // while only the first 16 bytes are copied. NULL data copies nothing but still records the
        // length.
        c->Length = length;
        const UCHAR* d = (const UCHAR*)data;
        for (ULONG i = 0; i < length && i < sizeof(c->Data) && d != NULL; i++) {
            c->Data[i] = d[i];
        }
    }
    (*count)++;
}

void FwStubReset(PADAPTER_BLOCK adapter) {
    KQ_UNUSED(adapter);
    // This also wipes the preset answers: afterwards no port is connected, no role entry is
    // present and no frame is held.
    MemoryZero(&g_FwStub, sizeof(g_FwStub));
}

// ---- owner: PCIe / chip helpers (device layer) -------------------------------------------------
void XmitResumeTxQueue(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(port);
    g_FwStub.ResumeTxCount++;
}
ULONG64 RecvGetLastRxBeaconTimeStamp(PADAPTER_BLOCK adapter) { KQ_UNUSED(adapter); return g_FwStub.LastRxBeaconTime; }
void ClearRxFrag(PADAPTER_BLOCK adapter, UCHAR all, ULONG slot) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(all);
    KQ_UNUSED(slot);
    g_FwStub.ClearRxFragCount++;
}

// ---- owner: MLME helper ------------------------------------------------------------------------
ULONG64 MlmeGetPeriodicTimeStamp(PADAPTER_BLOCK adapter) { KQ_UNUSED(adapter); return g_FwStub.PeriodicTimeStamp; }

// ---- owner: P2P helper ----------------------------------------------------------------------------
void MlmeP2pMsPublicActionFrameSend(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(port);
    g_FwStub.P2pResends++;
}
void MlmeP2PTxDoneGoDiscoAck(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR status) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(port);
    KQ_UNUSED(status);
}
// Reports the first port whatever the others are doing. The slot is returned as it stands, so a
// NULL entry reaches the caller.
PPORT_BLOCK P2pGetCurrentPort(PADAPTER_BLOCK adapter) { return adapter->Ports[0]; }
void ApAgeoutPeerRequest(PADAPTER_BLOCK adapter, UCHAR staRecIndex) {
    KQ_UNUSED(adapter);
    g_FwStub.ApAgeouts++;
    // Only the latest index survives. After ageouts of 3 and then 7, ApAgeouts has risen by 2 and
    // LastStaRecIdx is 7.
    g_FwStub.LastStaRecIdx = staRecIndex;
}
void BATableSetTxAggActive(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR wlanIndex, UCHAR tid) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(port);
    KQ_UNUSED(wlanIndex);
    KQ_UNUSED(tid);
    g_FwStub.TxAggActive++;
}
void MlmeSetRoleEntryKeyInstalled(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(port);
    g_FwStub.KeyInstalled++;
}

// ---- owner: WDI helper ----------------------------------------------------------------------------
UCHAR PlatformIndicateLinkQuality(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(port);
    g_FwStub.LinkQualityIndications++;
    return 0;
}
UCHAR PlatformIndicateLinkSpeed(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(port);
    return 0;
}
void WdiEventIndicateLinkStateChange(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(port);
}

// ---- owner: core helper (private control device completions) ---------------------------------------
BOOLEAN ProcessAccessReg(PADAPTER_BLOCK adapter, const UCHAR* event, ULONG receivedLength) {
    KQ_UNUSED(adapter); KQ_UNUSED(event); KQ_UNUSED(receivedLength);
    // The event is never read, so the answer is the same for each length and content. The three
    // handlers below work alike.
    return TRUE;
}
BOOLEAN ProcessSwDbgCtrlEvent(PADAPTER_BLOCK adapter, const UCHAR* event, ULONG receivedLength) {
    KQ_UNUSED(adapter); KQ_UNUSED(event); KQ_UNUSED(receivedLength);
    return TRUE;
}
BOOLEAN ProcessGetChipReq(PADAPTER_BLOCK adapter, const UCHAR* event, ULONG receivedLength) {
    KQ_UNUSED(adapter); KQ_UNUSED(event); KQ_UNUSED(receivedLength);
    return TRUE;
}
BOOLEAN ProcessCoexCtrl(PADAPTER_BLOCK adapter, const UCHAR* event, ULONG receivedLength) {
    KQ_UNUSED(adapter); KQ_UNUSED(event); KQ_UNUSED(receivedLength);
    return TRUE;
}

// ---- owner: PCIe helper (power) -------------------------------------------------------------------------
BOOLEAN PowerSleepyInfoInhibited(PADAPTER_BLOCK adapter) { KQ_UNUSED(adapter); return g_FwStub.SleepyInhibited; }

// ---- owner: ports / MLME helpers (port state for the builders) ------------------------------------
BOOLEAN MlmeIsPortConnected(PPORT_BLOCK port) {
    // PortConnected has five slots, so the bound comes before the index. Port 4 reads the last
    // slot, while port 5 or a NULL port counts as not connected.
    return (port != NULL && port->PortNumber < 5) ? g_FwStub.PortConnected[port->PortNumber] : FALSE;
}
BOOLEAN MlmeGetRoleEntryInfo(PADAPTER_BLOCK adapter, PPORT_BLOCK port, FW_ROLE_ENTRY_INFO* info) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(port);
    // On FALSE *info stays untouched, so the caller must test the result before it reads the
    // structure.
    if (!g_FwStub.RoleEntryPresent) {
        return FALSE;
    }
    *info = g_FwStub.RoleEntry;
    return TRUE;
}

// ---- owner: peer table / ports / regulatory helpers (builder inputs) ------------------------------------
BOOLEAN MlmeGetPeerInfo(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PVOID entry, struct _FW_PEER_INFO* info) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(port);
    // A NULL entry asks for the preset peer, which counts as existing only while RoleEntryPresent
    // is set. A non-NULL entry succeeds regardless of that flag and must point to an FW_PEER_INFO,
    // because it is copied as one below.
    if (entry == NULL && !g_FwStub.RoleEntryPresent) {
        return FALSE;
    }
    *info = (entry != NULL) ? *(const FW_PEER_INFO*)entry : g_FwStub.Peer;
    return TRUE;
}
// Has no failure result, so a NULL port or a number above 4 falls back to slot 0. Port 7 therefore
// gets the data of port 0, where MlmeIsPortConnected would answer FALSE.
void NdisCommonGetPortInfo(PADAPTER_BLOCK adapter, PPORT_BLOCK port, struct _FW_PORT_INFO* info) {
    KQ_UNUSED(adapter);
    *info = g_FwStub.PortInfo[(port != NULL && port->PortNumber < 5) ? port->PortNumber : 0];
}
void NdisCommonGetAdapterInfo(PADAPTER_BLOCK adapter, struct _FW_ADAPTER_INFO* info) {
    KQ_UNUSED(adapter);
    *info = g_FwStub.AdapterInfo;
}
void cnmSetPortActivated(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR activated) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(port);
    // One flag serves all ports and the last call wins, so activating one port and then
    // deactivating another leaves 0.
    g_FwStub.Activated = activated;
}
void ResetBssIndexRecord(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(port);
    g_FwStub.BssRecordResets++;
}
// ---- further handler hooks (owners named in FwNeighbours.h) -----------------------------------------
void BATableMarkAmsduOnly(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR wlanIndex) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(port);
    KQ_UNUSED(wlanIndex);
    g_FwStub.AmsduMarks++;
}
void MlmeP2pActionAckTimers(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(port);
    g_FwStub.P2pAckTimerRearms++;
}
void P2pUpdateAbsence(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR absent, UCHAR byte2) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(port);
    // Both values are overwritten on each call and no count is kept, so a repeated call with equal
    // values goes unnoticed.
    g_FwStub.Absent = absent;
    g_FwStub.AbsenceByte2 = byte2;
}
BOOLEAN MlmeIsMultiChannel(PADAPTER_BLOCK adapter) { KQ_UNUSED(adapter); return g_FwStub.MultiChannel; }
// Hands out the held frame once. *buffer points into g_FwStub itself, not at a pool allocation, so
// its bytes change when a test refills HeldFrame or calls FwStubReset. A preset HeldFrameLength
// must stay within the 64 bytes of HeldFrame.
BOOLEAN MlmeTakeHeldActionFrame(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PVOID* buffer, ULONG* length) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(port);
    // A zero length is what marks "no frame held". In that case neither output is written.
    if (!g_FwStub.HeldFrameLength) {
        return FALSE;
    }
    *buffer = g_FwStub.HeldFrame;
    *length = g_FwStub.HeldFrameLength;
    // Cleared only after the length has been copied out. Without this the next call would deliver
    // the same frame again.
    g_FwStub.HeldFrameLength = 0;
    return TRUE;
}
void MlmeBeaconLossMarkPort(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR hlkBit20) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(port);
    g_FwStub.BeaconLossMarks++;
    // Holds the argument of the latest call only, while the counter covers all of them.
    g_FwStub.BeaconLossHlk20 = hlkBit20;
}
BOOLEAN XmitTxPending(PADAPTER_BLOCK adapter) { KQ_UNUSED(adapter); return g_FwStub.TxPending; }
// Returned exactly as preset, with no clock behind it, so elapsed time computed from it depends on
// the value the test chose.
ULONG64 XmitLastTxTime(PADAPTER_BLOCK adapter) { KQ_UNUSED(adapter); return g_FwStub.LastTxTime; }
USHORT KqRegIdleIntervalMs(PADAPTER_BLOCK adapter) { KQ_UNUSED(adapter); return g_FwStub.IdleIntervalMs; }
void XmitRearmDequeueTimer(PADAPTER_BLOCK adapter) { KQ_UNUSED(adapter); g_FwStub.DequeueRearms++; }
void P2pWaitForPendingChannelGrant(PADAPTER_BLOCK adapter) {
    KQ_UNUSED(adapter);
    g_FwStub.GrantWaits++;
}
