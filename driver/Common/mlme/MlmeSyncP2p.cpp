// The Wi-Fi Direct device's listen state and listen phase (see MlmeSyncP2p.h),
// and the listen timers' callbacks.
#include "Common/mlme/MlmeSyncP2p.h"

#include "Common/FwCmdBuilder.h"
#include "Common/InternalCmd.h"
#include "Common/ap/MacTable.h"
#include "Common/mlme/MlmeBuffer.h"
#include "Common/mlme/MlmeConnect.h"
#include "Common/mlme/MlmeServices.h"
#include "Common/mlme/MlmeSyncScan.h"
#include "Common/FwNeighbours.h"
#include "Common/p2p/P2pContext.h"
#include "Common/p2p/P2pDevice.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonPlatform.h"
#include "platform/ndiscommon/NdisCommonPort.h"
#include "platform/ndiscommon/NdisCommonStatistics.h"
#include "platform/wdi/WdiEvent.h"
#include "os/wdi_ids.h"

namespace {

// Alternates a Wi-Fi Direct discovery between scanning and listening. Entering listen asks for the
// port's listen channel. Once it is granted, a timer in port 0's record is armed, and its callback
// leaves listen and either queues the next scan request to the sync machine or confirms the scan
// as ended. DiscoveryState, shared with the scan code, decides whether that timer is armed and
// whether the port's own receive filter comes back.
constexpr UCHAR kListenRequestKind = 1;
// The two ids are all that tells the command's receiver which timer ran out, since both commands
// are queued without a payload.
constexpr INTERNAL_CMD_ID kResumeListenAfterSwitch = 0x2000000Fu;
constexpr INTERNAL_CMD_ID kResumeListenAfterTimer = 0x20000010u;

// NULL for an adapter without a P2P context, so comparing the result with a real port is simply
// false there.
PPORT_BLOCK DevicePort(PADAPTER_BLOCK adapter) { return adapter != NULL && adapter->P2p != NULL ? adapter->P2p->DevicePort : NULL; }

// The context is the port pointer that MlmeSyncP2pSetListenState cast to an integer, so the port
// must stay valid until the request completes. A refused grant arms no phase timer.
NTSTATUS ListenGranted(ULONG64 context, ULONG argument, NTSTATUS status) {
    KQ_UNUSED(argument);
    if (!NT_SUCCESS(status)) {
        DBG_WARN(DBG_COMP_P2P, "listen channel not granted: 0x%08x", (unsigned)status);
        return status;
    }
    return MlmeP2PListenPhaseStartCallback((PPORT_BLOCK)(ULONG_PTR)context);
}

}  // namespace

// A missing port counts as not connecting. Only the CONNECTING progress value blocks the channel;
// a group port in another progress state does not.
BOOLEAN MlmeSyncP2pGroupConnecting(PADAPTER_BLOCK adapter) {
    const ULONG types[2] = {PORT_TYPE_P2P_GO, PORT_TYPE_P2P_CLIENT};
    for (ULONG i = 0; i < 2; i++) {
        PPORT_BLOCK p = MlmeSyncGetPortByType(adapter, types[i]);
        if (p != NULL && p->Wdi.Conn.ConnectProgress == MLME_CONNECT_PROGRESS_CONNECTING) return TRUE;
    }
    return FALSE;
}

NTSTATUS MlmeSyncP2pSetListenState(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG unused1, ULONG unused2,
                                   ULONG durationMs, UCHAR enter) {
    KQ_UNUSED(unused1);
    KQ_UNUSED(unused2);
    if (adapter == NULL || port == NULL) return STATUS_INVALID_PARAMETER;
    DBG_INFO(DBG_COMP_P2P, "port %u: %s listen (%u ms)", (unsigned)port->PortNumber, enter ? "enter" : "leave",
             (unsigned)durationMs);
    // Success is reported although no grant was requested, so callers carry on as if listen had
    // been entered or left. On leave nothing is released, and the filter and the switch timer stay
    // untouched.
    if (port == DevicePort(adapter) && MlmeSyncP2pGroupConnecting(adapter)) {
        // A group connection owns the channel: no channel change.
        if (enter) (void)MlmeP2PListenPhaseStartCallback(port);
        return STATUS_SUCCESS;
    }
    if (enter) {
        ULONG stored = 0;
        NTSTATUS status = KqCmdSetCurrentPacketFilter(adapter, port, P2P_LISTEN_RECEIVE_FILTER, &stored);
        // A refused filter is only logged; the channel request still goes out and its status is
        // what the caller gets.
        if (!NT_SUCCESS(status)) DBG_WARN(DBG_COMP_P2P, "listen receive filter 0x%08x", (unsigned)status);
        return KqCmdChPrivilage(adapter, port, port->P2p.ListenChannel, 0, kListenRequestKind, durationMs,
                                ListenGranted, (ULONG64)(ULONG_PTR)port, 0);
    }
    // Stays unsuccessful when no grant is held, which makes MlmeP2pListenPhaseStopCallback end the
    // scan instead of asking for another chunk.
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (adapter->FwEvent.Grant.GrantFlag.Load() == 1) {
        status = KqCmdChPrivilage(adapter, port, adapter->FwEvent.Grant.ReleaseChannel, 1, 0, 0, NULL, 0, 0);
    }
    if (!port->P2p.KeepListenSwitchTimer) {
        BOOLEAN cancelled = FALSE;
        PlatformCancelTimer(&port->Mlme.Timers.Timer[MLME_TIMER_P2P_LISTEN_STA_SWITCH], &cancelled);
    }
    if (port->P2p.DiscoveryState.Load() != P2P_SEARCH && port->P2p.DiscoveryState.Load() != P2P_LISTEN) {
        ULONG stored = 0;
        NTSTATUS f = KqCmdSetCurrentPacketFilter(adapter, port, port->Wdi.ReceiveFilter, &stored);
        if (!NT_SUCCESS(f)) DBG_WARN(DBG_COMP_P2P, "receive filter back 0x%08x", (unsigned)f);
    }
    return status;
}

BOOLEAN MlmeP2PIsListenAllowed(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || port == NULL) return FALSE;
    ULONG budget = port->P2p.SplitScanBudget;
    ULONG elapsed = GetTimeElapsedInMsec((ULONG64)adapter->Sync.ScanRequestTime.QuadPart);
    // Must come before the subtraction: both values are unsigned, so a spent budget would wrap to
    // a huge remainder and allow the listen.
    if (elapsed >= budget) return FALSE;
    // With a budget of 1000 ms and an interval of 200 ms, 700 ms elapsed leaves 300 and is
    // allowed; 701 ms leaves 299 and is not.
    return budget - elapsed >= port->P2p.ListenIntervalMs + 100u ? TRUE : FALSE;
}

NTSTATUS MlmeP2PListenPhaseStartCallback(PPORT_BLOCK port) {
    if (port == NULL || port->Adapter == NULL) return STATUS_INVALID_PARAMETER;
    PADAPTER_BLOCK adapter = port->Adapter;
    // On the control thread (a listen grant's completion) while the host's
    // listen state may change it.
    ULONG state = port->P2p.DiscoveryState.Load();
    // The state was read once above, so both comparisons judge the same value. When the test fails
    // no timer is armed, yet the caller still gets success.
    if (AdapterFlagTest(adapter, ADAPTER_FLAG_SCANNING) && (state == P2P_SEARCH || state == P2P_LISTEN)) {
        PPORT_BLOCK port0 = adapter->Ports[0];
        if (port0 != NULL) {
            PlatformSetTimer(port0, &port0->Mlme.Timers.Timer[MLME_TIMER_P2P_LISTEN_PHASE], port->P2p.ListenIntervalMs);
        }
    }
    return STATUS_SUCCESS;
}

// The end of a listen phase between two chunks of a discovery scan: leave
// listen and scan on, or end the scan when no chunk is left.
void KQ_API MlmeP2pListenPhaseStopCallback(PVOID, PVOID context, PVOID, PVOID) {
    // The timer's owner serves only to reach the adapter; the listening port is found through the
    // recorded scan port number.
    PPORT_BLOCK owner = (PPORT_BLOCK)context;
    if (owner == NULL || owner->Adapter == NULL) return;
    PADAPTER_BLOCK adapter = owner->Adapter;
    if (AdapterFlagTest(adapter, ADAPTER_FLAG_HALTING | ADAPTER_FLAG_REMOVED)) return;
    if (!AdapterFlagTest(adapter, ADAPTER_FLAG_SCANNING)) return;
    PPORT_BLOCK port = MlmeGetScanPort(adapter);
    if (port == NULL) return;
    // Listen is left first so that a held channel is released before the next chunk is scanned; a
    // failed leave ends the scan.
    NTSTATUS left = MlmeSyncP2pSetListenState(adapter, port, 0, 0, 0, 0);
    if (!NT_SUCCESS(left) || !MlmeSyncIsSplitScanAllowed(adapter, port)) {
        MlmeSyncScanConfirm(adapter, port, 0);
        return;
    }
    // Stored before the message is queued, because MlmeSyncDecideSplitScanChList treats the port
    // as searching only in this state.
    port->P2p.DiscoveryState.Store(P2P_SEARCH);
    if (!MlmeEnqueue(adapter, port, SYNC_STATE_MACHINE, SYNC_MSG_SCAN_REQ, 0, NULL)) {
        DBG_WARN(DBG_COMP_P2P, "next discovery chunk refused by the queue");
    }
}

// The listen timers queue their work for the P2P command thread.
void KQ_API P2pListenSTASwitchTimeoutCallback(PVOID, PVOID context, PVOID, PVOID) {
    PPORT_BLOCK port = (PPORT_BLOCK)context;
    if (port == NULL || port->Adapter == NULL) return;
    if (!NT_SUCCESS(KQEnqueueInternalCmd(port->Adapter, port, kResumeListenAfterSwitch, NULL, 0))) {
        DBG_WARN(DBG_COMP_P2P, "listen resume not queued");
    }
}

void KQ_API SwitchP2PListenTimeoutCallback(PVOID, PVOID context, PVOID, PVOID) {
    PPORT_BLOCK port = (PPORT_BLOCK)context;
    if (port == NULL || port->Adapter == NULL) return;
    if (!NT_SUCCESS(KQEnqueueInternalCmd(port->Adapter, port, kResumeListenAfterTimer, NULL, 0))) {
        DBG_WARN(DBG_COMP_P2P, "listen resume not queued");
    }
}
