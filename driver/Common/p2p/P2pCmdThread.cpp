// The P2P command thread "P2PCmdThread": runs the Wi-Fi Direct internal
// commands (bit 29 of the id) one at a time in queue order.
#include "Common/KqBase.h"
#include "Common/p2p/P2pContext.h"

#include "platform/ndis6/Ndis6Adapter.h"
#include "Common/FwCmdBuilder.h"
#include "Common/ap/MacTable.h"
#include "Common/mlme/Mlme.h"
#include "Common/mlme/MlmeBuffer.h"
#include "Common/mlme/MlmeConnect.h"
#include "Common/mlme/MlmeSyncP2p.h"
#include "Common/p2p/P2pBeacon.h"
#include "Common/p2p/P2pDevice.h"
#include "Common/p2p/P2pGo.h"
#include "Common/p2p/P2pGroupFormation.h"
#include "Common/p2p/P2pPublicActionRx.h"
#include "Common/p2p/P2pNoa.h"
#include "Common/p2p/P2pPublicActionSm.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPort.h"
#include "platform/wdi/Wdi.h"
#include "os/wdi_ids.h"

namespace {

// The Wi-Fi Direct commands wait while the device is removed or asleep.
constexpr ULONG kP2pCmdRefused = ADAPTER_FLAG_REMOVED | ADAPTER_FLAG_HALTING | ADAPTER_FLAG_LOW_POWER;

BOOLEAN ThreadsHalted(const ADAPTER_BLOCK* adapter) { return ReadUCharAcquire(&adapter->HaltFlag) != 0; }

// Commands are refused while the adapter halts, is removed or sleeps.
BOOLEAN CommandRefused(PADAPTER_BLOCK adapter, PINTERNAL_CMD cmd) {
    if (!ThreadsHalted(adapter) && !AdapterFlagTest(adapter, kP2pCmdRefused)) return FALSE;
    DBG_INFO(DBG_COMP_P2P, "command 0x%08x dropped: adapter halting, removed or asleep", (unsigned)cmd->Id);
    return TRUE;
}

// The Wi-Fi Direct state a command touches is the machines' too, so the
// command runs inside their gate (alone where no machine runs).  The flags
// are read again inside it: the close sets the halting flag and then takes
// the gate to bring the Wi-Fi Direct ports down, so a command either ends
// before that tear-down or is dropped.
void RunCommand(PADAPTER_BLOCK adapter, PINTERNAL_CMD cmd) {
    BOOLEAN gated = MlmeActionBegin(adapter);
    PPORT_BLOCK port = cmd->PortNumber < KQ_MAX_PORTS ? adapter->Ports[cmd->PortNumber] : NULL;
    if (CommandRefused(adapter, cmd)) {
        // A removed or sleeping adapter's send machine learns that its
        // command did not run (not once the threads are halted).
        if (port != NULL && !ThreadsHalted(adapter)) P2pPublicActionCommandDropped(adapter, port, cmd->Id);
    } else if (port == NULL) {
        DBG_WARN(DBG_COMP_P2P, "command 0x%08x dropped: no port %u", (unsigned)cmd->Id, (unsigned)cmd->PortNumber);
    } else {
        P2PCmdHandler(adapter, port, cmd->Id, cmd->Data, cmd->Length);
    }
    MlmeActionEnd(adapter, gated);
}

}  // namespace

// Passive level.  The queue is drained before each wait and after each wake;
// once the threads are halted the remaining commands go back to the pool
// without running.
void KQ_API P2PCmdThread(PVOID context) {
    PADAPTER_BLOCK adapter = (PADAPTER_BLOCK)context;
    PP2P_CONTEXT p2p = adapter->P2p;
    KeSetPriorityThread(KeGetCurrentThread(), PLATFORM_THREAD_PRIORITY);
    for (;;) {
        PINTERNAL_CMD cmd;
        while ((cmd = KqDequeueInternalCmd(&p2p->CmdQueue)) != NULL) {
            RunCommand(adapter, cmd);
            KqReturnInternalCmdBuffer(adapter, cmd);
        }
        if (ThreadsHalted(adapter)) break;
        PlatformWaitEvent(&p2p->CmdThread.WakeEvent, 0);
    }
}

// ---- the command handler ---------------------------------------------------------------------

namespace {

constexpr INTERNAL_CMD_ID kCmdResetGroup = 0x20000001u;
constexpr INTERNAL_CMD_ID kCmdCancelFormation = 0x20000002u;
constexpr INTERNAL_CMD_ID kCmdTick = 0x20000003u;
constexpr INTERNAL_CMD_ID kCmdClearScanHold = 0x20000005u;
constexpr INTERNAL_CMD_ID kCmdGoBeacon = 0x20000006u;
constexpr INTERNAL_CMD_ID kCmdTraceOnly = 0x2000000Du;
constexpr INTERNAL_CMD_ID kCmdResumeAfterSwitch = 0x2000000Fu;
constexpr INTERNAL_CMD_ID kCmdResumeAfterTimer = 0x20000010u;
constexpr ULONG kListenStaSwitchMs = 1000;
constexpr ULONG kSwitchListenRetryMs = 1500;
constexpr ULONG kListenHoldMs = 4000;

BOOLEAN ConnectTaskPending(PADAPTER_BLOCK adapter) {
    const WDI_TASK_CONTROL_BLOCK* cb = &adapter->Wdi.TaskCb;
    return cb->PendingOid == OID_WDI_TASK_CONNECT && ReadUCharAcquire(&cb->Pending) == 1 ? TRUE : FALSE;
}

// The device port as the command finds it: still the device, still in use.
PPORT_BLOCK LiveDevicePort(PADAPTER_BLOCK adapter) {
    PPORT_BLOCK d = adapter->P2p->DevicePort;
    if (d == NULL || !PortInUseWhole(d) || PortTypeWhole(d) != PORT_TYPE_P2P_DEVICE) return NULL;
    return d;
}

void ReleaseHeldChannel(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter->FwEvent.Grant.GrantFlag.Load() != 1) return;
    NTSTATUS s = KqCmdChPrivilage(adapter, port, adapter->FwEvent.Grant.ReleaseChannel, 1, 0, 0, NULL, 0, 0);
    if (!NT_SUCCESS(s)) DBG_WARN(DBG_COMP_P2P, "channel release 0x%08x", (unsigned)s);
}

void ResumeAfterSwitch(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    PPORT_BLOCK client = MlmeSyncGetPortByType(adapter, PORT_TYPE_P2P_CLIENT);
    PPORT_BLOCK go = MlmeSyncGetPortByType(adapter, PORT_TYPE_P2P_GO);
    BOOLEAN connecting = ConnectTaskPending(adapter);
    if (!connecting) ReleaseHeldChannel(adapter, port);
    const PPORT_BLOCK groups[2] = {client, go};
    for (ULONG i = 0; i < 2; i++) {
        PPORT_BLOCK p = groups[i];
        if (p != NULL && p->Wdi.Conn.ConnectProgress == MLME_CONNECT_PROGRESS_CONNECTING) {
            DBG_INFO(DBG_COMP_P2P, "listen not resumed: port %u connects", (unsigned)p->PortNumber);
            return;
        }
    }
    PPORT_BLOCK d = LiveDevicePort(adapter);
    if (d == NULL || connecting || !d->P2p.ListenSuspended || d->P2p.HostListen != 1) return;
    PPORT_BLOCK station = adapter->Ports[0];
    if (station != NULL && (PortFlagsWhole(station) & PORT_FLAG_STA_CONNECTED) != 0) {
        PlatformSetTimer(d, &d->Mlme.Timers.Timer[MLME_TIMER_P2P_LISTEN_STA_SWITCH], kListenStaSwitchMs);
    }
    (void)MlmeSyncP2pSetListenState(adapter, d, 0, 0, kListenHoldMs, 1);
    d->P2p.ListenSuspended = 0;
}

// Command 0x20000001: the port's group state reset, then the autonomous
// group owner when the intent is 16.  Its producer is left open by the
// driver; the optional data is {intent, group SSID (up to 32 bytes)}, set
// on the port before the reset.
void ResetGroup(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* data, ULONG length) {
    P2P_PORT_STATE* p2p = &port->P2p;
    if (data != NULL && length >= 1) {
        if (data[0] <= P2P_AUTONOMOUS_GO_INTENT) p2p->GoIntent = data[0];
        if (length > 1) {
            ULONG n = length - 1 <= P2P_SSID_MAX ? length - 1 : P2P_SSID_MAX;
            MemoryCopy(p2p->GroupSsid, data + 1, n);
            p2p->GroupSsidLength = (UCHAR)n;
        }
    }
    UCHAR n = p2p->DevicePortNumber;
    PPORT_BLOCK linked = n < KQ_MAX_PORTS && adapter->Ports[n] != NULL ? adapter->Ports[n] : port;
    P2pDown(adapter, linked);
    P2pResetGoState(adapter, linked);
    p2p->P2pState = P2P_CONNECT_IDLE;
    P2pDefaultListenChannel(adapter, port);
    if (p2p->DiscoveryState.Load() != P2P_DISABLE) {
        PPORT_BLOCK station = adapter->Ports[0];
        if (station == NULL || (PortFlagsWhole(station) & PORT_FLAG_STA_CONNECTED) == 0) p2p->DiscoveryCycles = 0;
        P2pResetDiscoveryState(adapter, port, 0, 2);
        p2p->RequestedPasswordId = 0xFFFF;
    }
    DBG_INFO(DBG_COMP_P2P, "port %u: group state reset (intent %u)", (unsigned)port->PortNumber,
             (unsigned)p2p->GoIntent);
    if (p2p->GoIntent == P2P_AUTONOMOUS_GO_INTENT) P2pStartAutoGo(adapter, port);
}

void ResumeAfterTimer(PADAPTER_BLOCK adapter) {
    PPORT_BLOCK d = LiveDevicePort(adapter);
    if (d == NULL || d->P2p.HostListen != 1 || AdapterFlagTest(adapter, ADAPTER_FLAG_LOW_POWER)) return;
    if (ConnectTaskPending(adapter)) {
        PlatformSetTimer(d, &d->Mlme.Timers.Timer[MLME_TIMER_SWITCH_P2P_LISTEN], kSwitchListenRetryMs);
        return;
    }
    (void)MlmeSyncP2pSetListenState(adapter, d, 0, 0, kListenHoldMs, 1);
}

}  // namespace

// The port was looked up when the command was queued; what it is now is
// checked again, since the host may have changed its mode meanwhile.
void P2PCmdHandler(PADAPTER_BLOCK adapter, PPORT_BLOCK port, INTERNAL_CMD_ID id, PUCHAR data, ULONG length) {
    if (adapter == NULL || adapter->P2p == NULL || port == NULL) return;
    if (!PortInUseWhole(port)) {
        DBG_INFO(DBG_COMP_P2P, "P2P command 0x%08x on port %u dropped: the port is no longer in use", (unsigned)id,
                 (unsigned)port->PortNumber);
        return;
    }
    // The public-action send machine's commands (send, ACK, received frame).
    if (P2pPublicActionCommand(adapter, port, id, data, length)) return;
    switch (id) {
    case P2P_CMD_NOA_TIMEOUT: {
        // The absence state is the MLME thread's too (the group owner's
        // beacons, the frames it sends): the expiry runs as one of its actions.
        // (The command thread holds the gate already.)
        P2pGPTimeOutHandle(adapter, port);
        break;
    }
    case P2P_CMD_NOA_NOTIFY:
        // The absence or OppPS notification changed; nothing more to do.
        DBG_VERBOSE(DBG_COMP_P2P, "command 0x%08x on port %u: absence notification changed", (unsigned)id,
                    (unsigned)port->PortNumber);
        break;
    case kCmdTick: {
        PPORT_BLOCK d = LiveDevicePort(adapter);
        if (d != NULL && d->P2p.DiscoveryState.Load() >= P2P_ENABLE_LISTEN_ONLY) P2pDeviceTick(adapter, d);
        P2pDeviceDiscoverabilityPass(adapter);
        break;
    }
    case kCmdResetGroup: ResetGroup(adapter, port, data, length); break;
    case kCmdCancelFormation: P2pCancelGroupFormation(adapter, port); break;
    case kCmdClearScanHold: adapter->P2p->ScanHoldCount = 0; break;
    case kCmdGoBeacon: {
        UCHAR n = ReadUCharAcquire(&port->P2p.GoPortNumber);
        PPORT_BLOCK go = n < KQ_MAX_PORTS ? adapter->Ports[n] : NULL;
        if (go != NULL && PortInUseWhole(go) && PortTypeWhole(go) == PORT_TYPE_P2P_GO) {
            NTSTATUS s = GOUpdateBeaconFrame(adapter, go);
            if (!NT_SUCCESS(s)) DBG_WARN(DBG_COMP_P2P, "group owner beacon update 0x%08x", (unsigned)s);
        } else {
            DBG_INFO(DBG_COMP_P2P, "beacon update: port %u is no running group owner", (unsigned)n);
        }
        break;
    }
    case kCmdTraceOnly:
        DBG_INFO(DBG_COMP_P2P, "command 0x%08x on port %u", (unsigned)id, (unsigned)port->PortNumber);
        break;
    case kCmdResumeAfterSwitch: ResumeAfterSwitch(adapter, port); break;
    case kCmdResumeAfterTimer: ResumeAfterTimer(adapter); break;
    default:
        DBG_INFO(DBG_COMP_P2P, "P2P command 0x%08x on port %u, %u bytes: not handled here", (unsigned)id,
                 (unsigned)port->PortNumber, (unsigned)length);
        break;
    }
}
