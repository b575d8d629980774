// Multichannel decisions and channel grant waits (see MultiChannel.h).
#include "Common/p2p/MultiChannel.h"

#include "Common/FwCmdBuilder.h"
#include "Common/InternalCmd.h"
#include "Common/mlme/Mlme.h"
#include "Common/p2p/P2pContext.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonControl.h"
#include "platform/ndiscommon/NdisCommonHif.h"
#include "platform/ndiscommon/NdisCommonPlatform.h"
#include "platform/ndiscommon/NdisCommonPort.h"

namespace {

// Without a P2P context the flags read as 0, so callers see neither a running group owner nor a
// client link.
ULONG GroupFlags(PADAPTER_BLOCK adapter) {
    return adapter->P2p != NULL ? (ULONG)ReadNoFence((const volatile LONG*)&adapter->P2p->Flags) : 0u;
}

// Only port 0 can be the station here; if it has another type the result is NULL, which Connected
// accepts.
PPORT_BLOCK StationPort(PADAPTER_BLOCK adapter) {
    PPORT_BLOCK p = adapter->Ports[0];
    return (p != NULL && PortTypeWhole(p) == PORT_TYPE_STATION) ? p : NULL;
}

BOOLEAN Connected(const PORT_BLOCK* p) { return p != NULL && (PortFlagsWhole(p) & PORT_FLAG_STA_CONNECTED) != 0; }

// With several client ports, the lowest-numbered usable one is returned.
PPORT_BLOCK FirstClientPort(PADAPTER_BLOCK adapter) {
    for (ULONG n = 0; n < KQ_MAX_PORTS; n++) {
        PPORT_BLOCK p = adapter->Ports[n];
        if (PortUsable(p) && PortTypeWhole(p) == PORT_TYPE_P2P_CLIENT) return p;
    }
    return NULL;
}

// 0 when equal, else 1 channel, 2 central channel, 3 bandwidth.
ULONG Differs(const PORT_BLOCK* a, const PORT_BLOCK* b) {
    // The first difference wins: ports on channels 1 and 6 that also differ in bandwidth give 1,
    // not 3.
    if (a->Channel != b->Channel) return 1;
    if (a->CentralChannel != b->CentralChannel) return 2;
    if (a->Phy.Bandwidth != b->Phy.Bandwidth) return 3;
    return 0;
}

// Does nothing unless the grant flag is 1, so it may be called when no channel privilege is held.
// A failed release is only traced.
void ReleaseHeldPrivilege(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    FW_CHANNEL_GRANT* g = &adapter->FwEvent.Grant;
    if (g->GrantFlag.Load() != 1 || port == NULL) return;
    NTSTATUS s = KqCmdChPrivilage(adapter, port, g->ReleaseChannel, 1, 0, 0, NULL, 0, 0);
    if (!NT_SUCCESS(s)) DBG_WARN(DBG_COMP_P2P, "channel privilege release failed 0x%08x", (unsigned)s);
}

// The switch timer belongs to port 0, whichever port the switch is for. NULL means port 0 or the
// timer does not exist, and callers must check for it.
PPLATFORM_TIMER SwitchTimer(PADAPTER_BLOCK adapter) {
    PPORT_BLOCK p0 = adapter->Ports[0];
    if (p0 == NULL) return NULL;
    PPLATFORM_TIMER t = &p0->Mlme.Timers.Timer[MLME_TIMER_MULTI_CHANNEL_SWITCH];
    return t->Allocated ? t : NULL;
}

// The chip's absence bits of the two connections (16 station, 17 group).
#define MULTI_CHANNEL_ABSENCE_REGISTER 0x4224u
#define MULTI_CHANNEL_ABSENCE_BITS 0x30000u

void ClearAbsenceBits(PADAPTER_BLOCK adapter) {
    ULONG reg = 0;
    // After a failed read nothing is written, since writing back the initial 0 would wipe the
    // register's other bits.
    if (!NT_SUCCESS(NdisCommonHifReadRegister(adapter, MULTI_CHANNEL_ABSENCE_REGISTER, &reg))) return;
    (void)NdisCommonHifWriteRegister(adapter, MULTI_CHANNEL_ABSENCE_REGISTER, reg & ~MULTI_CHANNEL_ABSENCE_BITS);
}

// Interlocked operations change one bit without losing a concurrent change to another bit of the
// same word.
void SetGroupFlag(PADAPTER_BLOCK adapter, ULONG bit, BOOLEAN on) {
    if (adapter->P2p == NULL) return;
    if (on) {
        (void)InterlockedOr((volatile LONG*)&adapter->P2p->Flags, (LONG)bit);
    } else {
        (void)InterlockedAnd((volatile LONG*)&adapter->P2p->Flags, ~(LONG)bit);
    }
}

const char* SlotName(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (port == StationPort(adapter)) return "station";
    if (port == FirstClientPort(adapter)) return "client";
    if (port == adapter->Go.GoPort) return "group owner";
    return "other";
}

}  // namespace

// Must run before a wait or an absence report touches the port, as both use this lock and these
// events. The BSS starts as present, so a presence wait before the first report returns at once.
void MultiChannelInitPort(PPORT_BLOCK port) {
    if (port == NULL) return;
    MULTI_CHANNEL_PORT_STATE* m = &port->MultiChannel;
    NdisAllocateSpinLock(&m->GrantLock);
    NdisAcquireSpinLock(&m->GrantLock);
    m->BssAbsent = 0;
    m->PresenceWaiting = 0;
    m->AbsenceWaiting = 0;
    NdisReleaseSpinLock(&m->GrantLock);
    // A notification event stays signalled until it is cleared, which is why WaitForBssState
    // clears it before each wait.
    KeInitializeEvent(&m->PresenceEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&m->AbsenceEvent, NotificationEvent, FALSE);
}

// Compares the port with one other link, the first that applies of connected station, running
// group owner and linked client. Later links are not looked at, even when the first one matches.
// With a NULL port or adapter `*reasonOut` is not written.
BOOLEAN MultiChannelDecision(PPORT_BLOCK port, PULONG reasonOut) {
    if (port == NULL || port->Adapter == NULL) return FALSE;
    PADAPTER_BLOCK adapter = port->Adapter;
    ULONG reason = 0;
    BOOLEAN result = FALSE;
    const ULONG flags = GroupFlags(adapter);
    PPORT_BLOCK sta = StationPort(adapter);
    PPORT_BLOCK go = adapter->Go.GoPort;
    PPORT_BLOCK client = FirstClientPort(adapter);
    // Reasons 1 to 3 come from the station, 4 to 6 from the group owner and 7 to 9 from the
    // client. A port on channel 36 beside a group owner on channel 6 gives 1 + 3 = 4.
    if (sta != NULL && Connected(sta) && sta->PortNumber != port->PortNumber) {
        reason = Differs(port, sta);
    } else if ((flags & P2P_GROUP_FLAG_GO_RUNS) && go != NULL && go != port) {
        reason = Differs(port, go);
        if (reason != 0) reason += 3;
    } else if ((flags & P2P_GROUP_FLAG_CLIENT_LINK) && client != NULL && client != port) {
        reason = Differs(port, client);
        if (reason != 0) reason += 6;
    }
    result = reason != 0 ? TRUE : FALSE;
    DBG_INFO(DBG_COMP_P2P, "port %u: multichannel %s (reason %u)", (unsigned)port->PortNumber,
             result ? "needed" : "not needed", (unsigned)reason);
    if (reasonOut != NULL) *reasonOut = reason;
    return result;
}

// TRUE tells the caller to release the channel privilege now. FALSE means the switch was put off:
// the timer is set, and its command later leads to MultiChannelSwitchExec's start functions, which
// release the privilege.
BOOLEAN MultiChannelPrivAbortDecision(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || port == NULL) return TRUE;
    MULTI_CHANNEL_ADAPTER_STATE* mc = &adapter->MultiChannel;
    // Only a held grant can end in an immediate release: either no other link exists or is
    // pending, or both links share the same channel settings. Without a grant the timer path is
    // always taken.
    if (adapter->FwEvent.Grant.GrantFlag.Load() == 1) {
        const ULONG flags = GroupFlags(adapter);
        const BOOLEAN other = ((flags & (P2P_GROUP_FLAG_GO_RUNS | P2P_GROUP_FLAG_CLIENT_LINK)) != 0 ||
                               (ReadNoFence(&mc->PendingSwitch) & MULTI_CHANNEL_PENDING_CLIENT) != 0);
        if (!other || !MultiChannelDecision(port, NULL)) return TRUE;
    }
    // A station start needs both marks. MultiChannelSwitchExec drops the start if the wait bit is
    // gone by the time it runs.
    if (PortTypeWhole(port) == PORT_TYPE_STATION) {
        (void)InterlockedOr((volatile LONG*)&port->ConnectionFlags, (LONG)PORT_CONN_MULTI_CHANNEL_WAIT);
        (void)InterlockedOr(&mc->PendingSwitch, (LONG)MULTI_CHANNEL_PENDING_STATION);
    }
    ULONG ms = MULTI_CHANNEL_SWITCH_MS;
    // A client that joins while the station is connected gets a delay of its own.
    if (PortTypeWhole(port) == PORT_TYPE_P2P_CLIENT && Connected(StationPort(adapter))) {
        ms = MULTI_CHANNEL_SWITCH_CLIENT_MS;
    }
    // Stored before the timer is set, because the callback reads it to find the port.
    WriteNoFence(&mc->SwitchPort, (LONG)port->PortNumber);
    PPLATFORM_TIMER t = SwitchTimer(adapter);
    if (t != NULL) {
        PlatformSetTimer(adapter->Ports[0], t, ms);
    } else {
        DBG_WARN(DBG_COMP_P2P, "no multichannel switch timer");
    }
    DBG_INFO(DBG_COMP_P2P, "port %u: multichannel switch in %u ms", (unsigned)port->PortNumber, (unsigned)ms);
    return FALSE;
}

// Does no switching itself; it queues an internal command for the port recorded in `SwitchPort`.
// If queuing fails, the pending bits stay set.
void KQ_API MultiChannelSwitchTimerCallback(PVOID, PVOID context, PVOID, PVOID) {
    PPORT_BLOCK owner = (PPORT_BLOCK)context;
    if (owner == NULL || owner->Adapter == NULL) return;
    PADAPTER_BLOCK adapter = owner->Adapter;
    // While the adapter halts or has been removed, no new command is queued.
    if (AdapterFlagTest(adapter, ADAPTER_FLAG_HALTING | ADAPTER_FLAG_SURPRISE_REMOVED)) return;
    ULONG n = (ULONG)ReadNoFence(&adapter->MultiChannel.SwitchPort);
    // The recorded port may be out of range or gone by now; the timer's owner then stands in for
    // it.
    PPORT_BLOCK port = n < KQ_MAX_PORTS && adapter->Ports[n] != NULL ? adapter->Ports[n] : owner;
    if (!NT_SUCCESS(KQEnqueueInternalCmd(adapter, port, INTERNAL_CMD_MULTI_CHANNEL_SWITCH, NULL, 0))) {
        DBG_WARN(DBG_COMP_P2P, "multichannel switch command not queued");
    }
}

// Carries out one pending start per call, the station's first. If a client start is pending as
// well, its bit stays set for a later command.
void MultiChannelSwitchExec(PPORT_BLOCK port, PUCHAR data) {
    KQ_UNUSED(data);
    if (port == NULL || port->Adapter == NULL) return;
    PADAPTER_BLOCK adapter = port->Adapter;
    MULTI_CHANNEL_ADAPTER_STATE* mc = &adapter->MultiChannel;
    // InterlockedAnd returns the value before the change, so the bit is tested and cleared in one
    // step and a start cannot be taken twice.
    LONG was = InterlockedAnd(&mc->PendingSwitch, ~(LONG)MULTI_CHANNEL_PENDING_STATION);
    if (was & MULTI_CHANNEL_PENDING_STATION) {
        PPORT_BLOCK sta = StationPort(adapter);
        LONG waited = sta != NULL ? InterlockedAnd((volatile LONG*)&sta->ConnectionFlags,
                                                   ~(LONG)PORT_CONN_MULTI_CHANNEL_WAIT)
                                  : 0;
        // The link may have gone down while the command waited.
        if (!Connected(sta) || (waited & (LONG)PORT_CONN_MULTI_CHANNEL_WAIT) == 0) {
            DBG_INFO(DBG_COMP_P2P, "multichannel station start dropped: the station is no longer connected");
            return;
        }
        MultiChannelSTAStartNewConnection(adapter, sta);
        return;
    }
    was = InterlockedAnd(&mc->PendingSwitch, ~(LONG)MULTI_CHANNEL_PENDING_CLIENT);
    if (was & MULTI_CHANNEL_PENDING_CLIENT) {
        // The client may have disconnected or changed its type since its start was marked pending.
        if (!Connected(port) || PortTypeWhole(port) != PORT_TYPE_P2P_CLIENT) {
            DBG_INFO(DBG_COMP_P2P, "multichannel client start dropped: port %u is no longer connected",
                     (unsigned)port->PortNumber);
            return;
        }
        if (adapter->P2p != NULL) {
            (void)InterlockedOr((volatile LONG*)&adapter->P2p->Flags, (LONG)P2P_GROUP_FLAG_CLIENT_LINK);
        }
        MultiChannelCLIInStartNewConnection(adapter, port);
    }
}

// Turns multichannel on only if a group link exists and its channel settings differ from the
// station's. The privilege release at the end runs in either case.
void MultiChannelSTAStartNewConnection(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || port == NULL) return;
    const ULONG flags = GroupFlags(adapter);
    if ((flags & (P2P_GROUP_FLAG_CLIENT_LINK | P2P_GROUP_FLAG_GO_RUNS)) != 0 && MultiChannelDecision(port, NULL)) {
        // The kind is written first. The release store of `Active` then ensures that a reader who
        // sees 1 through an acquire read sees this kind too.
        WriteNoFence(&adapter->MultiChannel.Kind, (LONG)MULTI_CHANNEL_KIND_STATION);
        WriteUCharRelease(&adapter->MultiChannel.Active, 1);
        DBG_INFO(DBG_COMP_P2P, "multichannel on: the station started second");
    }
    ReleaseHeldPrivilege(adapter, StationPort(adapter) != NULL ? StationPort(adapter) : port);
}

// The counterpart for a client that starts while the station is already connected. Without a
// connected station, or with equal channel settings, it only releases the privilege.
void MultiChannelCLIInStartNewConnection(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || port == NULL) return;
    if (Connected(StationPort(adapter)) && MultiChannelDecision(port, NULL)) {
        WriteUCharRelease(&adapter->MultiChannel.Active, 1);
        WriteNoFence(&adapter->MultiChannel.Kind, (LONG)MULTI_CHANNEL_KIND_CLIENT);
        DBG_INFO(DBG_COMP_P2P, "multichannel on: the client started second");
    }
    // The release goes through the station port when there is one, and through the client's port
    // otherwise.
    ReleaseHeldPrivilege(adapter, StationPort(adapter) != NULL ? StationPort(adapter) : port);
}

// The central channel is stored only for a non-zero bandwidth and flag 1. The bandwidth itself is
// not stored, only traced.
void MultiChannelSetCentralCh(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR centralChannel, UCHAR bandwidth,
                              UCHAR flag) {
    if (adapter == NULL || port == NULL) return;
    if (bandwidth != 0 && flag == 1) port->CentralChannel = centralChannel;
    DBG_INFO(DBG_COMP_P2P, "port %u (%s): central channel %u, bandwidth %u", (unsigned)port->PortNumber,
             SlotName(adapter, port), (unsigned)centralChannel, (unsigned)bandwidth);
}

// Call this before MultiChannelLinkUp. A new client has no link flag yet, so this pending bit is
// what lets MultiChannelPrivAbortDecision see that two links are involved.
void MultiChannelLinkUpPending(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || port == NULL) return;
    if (PortTypeWhole(port) == PORT_TYPE_P2P_CLIENT && Connected(adapter->Ports[0])) {
        (void)InterlockedOr(&adapter->MultiChannel.PendingSwitch, (LONG)MULTI_CHANNEL_PENDING_CLIENT);
    }
}

void MultiChannelLinkUp(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || port == NULL) return;
    // On FALSE the privilege is kept, and the start function run after the switch timer releases
    // it.
    if (MultiChannelPrivAbortDecision(adapter, port)) ReleaseHeldPrivilege(adapter, port);
    // Set after the decision, so this flag does not make the new client count as the other link in
    // its own check.
    if (PortTypeWhole(port) == PORT_TYPE_P2P_CLIENT) SetGroupFlag(adapter, P2P_GROUP_FLAG_CLIENT_LINK, TRUE);
}

// Applies only when the station was connected first. No timer is involved, and a held privilege is
// left alone.
void MultiChannelGoStarted(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || port == NULL || !Connected(StationPort(adapter))) return;
    if (MultiChannelDecision(port, NULL)) {
        WriteNoFence(&adapter->MultiChannel.Kind, (LONG)MULTI_CHANNEL_KIND_GO);
        WriteUCharRelease(&adapter->MultiChannel.Active, 1);
        DBG_INFO(DBG_COMP_P2P, "multichannel on: the group owner started second on channel %u",
                 (unsigned)port->Channel);
    }
}

// Undoes a link's part in multichannel: absence bits, link flag, pending start, active state and
// timer. For a port that is neither station nor client, the pending bits and the kind stay as they
// are.
void MultiChannelLinkDown(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || port == NULL) return;
    MULTI_CHANNEL_ADAPTER_STATE* mc = &adapter->MultiChannel;
    const ULONG type = PortTypeWhole(port);
    // Tested before `Active` is cleared below; afterwards there would be no sign that the register
    // needs clearing.
    if (ReadUCharAcquire(&mc->Active) != 0) ClearAbsenceBits(adapter);
    if (type == PORT_TYPE_P2P_CLIENT) SetGroupFlag(adapter, P2P_GROUP_FLAG_CLIENT_LINK, FALSE);
    if (type == PORT_TYPE_STATION) {
        (void)InterlockedAnd(&mc->PendingSwitch, ~(LONG)MULTI_CHANNEL_PENDING_STATION);
        (void)InterlockedAnd((volatile LONG*)&port->ConnectionFlags, ~(LONG)PORT_CONN_MULTI_CHANNEL_WAIT);
        // With the station gone, the kind is set to the client's; a client going down sets the
        // station's.
        WriteNoFence(&mc->Kind, (LONG)MULTI_CHANNEL_KIND_CLIENT);
    } else if (type == PORT_TYPE_P2P_CLIENT) {
        (void)InterlockedAnd(&mc->PendingSwitch, ~(LONG)MULTI_CHANNEL_PENDING_CLIENT);
        WriteNoFence(&mc->Kind, (LONG)MULTI_CHANNEL_KIND_STATION);
    }
    WriteUCharRelease(&mc->Active, 0);
    PPLATFORM_TIMER t = SwitchTimer(adapter);
    // The timer is shared, so it is cancelled only if it was last set for this port. Another
    // port's switch goes on.
    if (t != NULL && ReadNoFence(&mc->SwitchPort) == (LONG)port->PortNumber) {
        // The result is not used. If the callback has already queued its command,
        // MultiChannelSwitchExec finds this link's pending bit cleared and skips its start.
        BOOLEAN cancelled = FALSE;
        PlatformCancelTimer(t, &cancelled);
    }
}

// Forgets both pending starts but leaves the timer running. A command that arrives later finds no
// bit set and does nothing.
void MultiChannelClearPendingSwitch(PADAPTER_BLOCK adapter) {
    if (adapter != NULL) WriteNoFence(&adapter->MultiChannel.PendingSwitch, 0);
}

// Does nothing when multichannel is off, which also spares the register access. The kind keeps its
// last value.
void MultiChannelGoStopped(PADAPTER_BLOCK adapter) {
    if (adapter == NULL || ReadUCharAcquire(&adapter->MultiChannel.Active) == 0) return;
    WriteUCharRelease(&adapter->MultiChannel.Active, 0);
    ClearAbsenceBits(adapter);
    DBG_INFO(DBG_COMP_P2P, "multichannel off: the group owner stopped");
}

// The acquire read pairs with the release stores of `Active`. A NULL adapter reads as off.
UCHAR MultiChannelGetActiveByte(PADAPTER_BLOCK adapter) {
    return adapter != NULL ? ReadUCharAcquire(&adapter->MultiChannel.Active) : (UCHAR)0;
}

// Describes the current state only while the active byte is non-zero, since turning multichannel
// off does not reset the kind.
ULONG MultiChannelGetKind(PADAPTER_BLOCK adapter) {
    return adapter != NULL ? (ULONG)ReadNoFence(&adapter->MultiChannel.Kind) : 0u;
}

namespace {

// How a wait on the BSS's state ended.
enum BSS_WAIT_RESULT { BSS_WAIT_ALREADY, BSS_WAIT_REPORTED, BSS_WAIT_TIMED_OUT };

// One wait on the firmware's absence/presence reports of the port's BSS:
// until it is present (`absent` FALSE) or absent (TRUE), at most 500 ms.
// Passive level; the grant lock is held only around the flag bookkeeping.
// A timeout or a failed wait is traced.
BSS_WAIT_RESULT WaitForBssState(PPORT_BLOCK port, BOOLEAN absent) {
    // Each direction has its own event and waiting flag, so a wait for presence is not ended by an
    // absence report.
    MULTI_CHANNEL_PORT_STATE* m = &port->MultiChannel;
    PKEVENT event = absent ? &m->AbsenceEvent : &m->PresenceEvent;
    PUCHAR waiting = absent ? &m->AbsenceWaiting : &m->PresenceWaiting;
    // Clears a signal left over from an earlier wait. This has to come before the waiting flag is
    // set, or a report arriving in between would be erased and the wait would time out.
    KeClearEvent(event);
    NdisAcquireSpinLock(&m->GrantLock);
    // Checked under the same lock that MultiChannelUpdateBssAbsence takes, so a report cannot slip
    // in between this test and setting the waiting flag. If the BSS is already in the wanted
    // state, no wait is needed.
    if ((m->BssAbsent != 0) == (absent != FALSE)) {
        NdisReleaseSpinLock(&m->GrantLock);
        return BSS_WAIT_ALREADY;
    }
    *waiting = 1;
    // The lock must be released before the wait: a thread may not block while holding a spin lock,
    // and the reporting side needs it to end the wait.
    NdisReleaseSpinLock(&m->GrantLock);
    LARGE_INTEGER timeout;
    // A negative value is a relative time in units of 100 ns.
    timeout.QuadPart = -MULTI_CHANNEL_GRANT_WAIT_100NS;
    NTSTATUS s = KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &timeout);
    // The waiting flag needs no reset here, because the report cleared it before setting the
    // event.
    if (s == STATUS_SUCCESS) return BSS_WAIT_REPORTED;
    // Withdraws the request so that a later report does not signal for nobody. A report that came
    // just before this may have left the event set; the next wait clears it.
    NdisAcquireSpinLock(&m->GrantLock);
    *waiting = 0;
    NdisReleaseSpinLock(&m->GrantLock);
    DBG_WARN(DBG_COMP_P2P, "port %u: wait for the BSS %s ended with 0x%08x", (unsigned)port->PortNumber,
             absent ? "absence" : "presence", (unsigned)s);
    return BSS_WAIT_TIMED_OUT;
}

}  // namespace

// Waits until the BSS is present on its channel. Callers learn nothing about the outcome.
void MultiChannelWaitForChannelGrant(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || port == NULL) return;
    // The caller sends either way: a frame off its channel is the firmware's to hold.
    if (WaitForBssState(port, FALSE) == BSS_WAIT_TIMED_OUT) {
        DBG_WARN(DBG_COMP_P2P, "port %u: no channel grant; sending anyway", (unsigned)port->PortNumber);
    }
}

// Waits for absence, the opposite of MultiChannelWaitForChannelGrant. The stall follows only a
// fresh report, not a BSS that was already absent or a timeout.
void WaitForChannelGrant(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || port == NULL) return;
    // The stall lets the firmware finish leaving the channel it reported absent.
    if (WaitForBssState(port, TRUE) == BSS_WAIT_REPORTED) PlatformDelayMicroseconds(MULTI_CHANNEL_ABSENCE_STALL_US);
}

// Has an effect only while multichannel is on and a group owner runs. It can then block for the
// whole grant wait, so it needs passive level.
void MultiChannelWaitBeforeScanCancel(PADAPTER_BLOCK adapter) {
    if (adapter == NULL || MultiChannelGetActiveByte(adapter) == 0) return;
    PPORT_BLOCK go = adapter->Go.GoPort;
    if ((GroupFlags(adapter) & P2P_GROUP_FLAG_GO_RUNS) != 0 && go != NULL) WaitForChannelGrant(adapter, go);
}

// Takes the firmware's report and ends the matching wait. Each waiting flag is cleared as its
// wake-up is decided, so one request is signalled once, and a report of the other state leaves it
// waiting.
void MultiChannelUpdateBssAbsence(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR absent, UCHAR byte2) {
    if (adapter == NULL || port == NULL) return;
    MULTI_CHANNEL_PORT_STATE* m = &port->MultiChannel;
    BOOLEAN wakePresence = FALSE, wakeAbsence = FALSE;
    NdisAcquireSpinLock(&m->GrantLock);
    m->EventByte2 = byte2;
    m->BssAbsent = absent != 0 ? 1 : 0;
    if (m->PresenceWaiting && m->BssAbsent == 0) {
        m->PresenceWaiting = 0;
        wakePresence = TRUE;
    }
    if (m->AbsenceWaiting && m->BssAbsent != 0) {
        m->AbsenceWaiting = 0;
        wakeAbsence = TRUE;
    }
    NdisReleaseSpinLock(&m->GrantLock);
    // The events are set after the lock is released, so a woken thread does not run straight into
    // a lock still held here.
    if (wakePresence) KeSetEvent(&m->PresenceEvent, IO_NO_INCREMENT, FALSE);
    if (wakeAbsence) KeSetEvent(&m->AbsenceEvent, IO_NO_INCREMENT, FALSE);
}
