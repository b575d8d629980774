// The public-action send machine (see P2pPublicActionSm.h).
#include "Common/p2p/P2pPublicActionSm.h"

#include "Common/FwCmdBuilder.h"
#include "Common/FwNeighbours.h"
#include "Common/InternalCmd.h"
#include "Common/mlme/BssIndex.h"
#include "Common/mlme/MlmeBuffer.h"
#include "Common/mlme/MlmeSyncScan.h"
#include "Common/p2p/P2pContext.h"
#include "Common/p2p/P2pIe.h"
#include "Common/p2p/P2pPublicActionRx.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonHif.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPlatform.h"
#include "platform/ndiscommon/NdisCommonPort.h"
#include "Common/p2p/P2pGroupChannel.h"
#include "Common/p2p/P2pMsFrame.h"

namespace {

// Turns queued commands into steps on a per-port state record. P2pPublicActionCommand takes a
// command, sets the send state where needed and calls MlmeP2pMsPublicActionFrameStateMachineExec,
// which reads the signal byte and picks the send step or the shared null and wait step.
// PendingSubtype, rather than State, tells whether the host still waits for a completion; End
// reports that completion and clears the field, so one send is not completed twice. Timer
// callbacks leave State alone and queue commands instead. The frame has to be in
// port->P2pSendBuffer before the send command runs.
const ULONG kP2pAttributeOffset = 32;   // header, category, action, OUI, type, subtype, token
// Bounds the channel list read from a peer's response. The list ends at its first zero or, when
// all 59 places are used, at the end of the array.
const ULONG kPeerChannelsMax = 59;
// Command data naming the port's large-frame slot (no event is this short).
const UCHAR kLargeFrameMarker[4] = {'L', 'F', 'R', 'M'};

P2P_PUBLIC_ACTION_SM* Sm(PPORT_BLOCK port) { return &port->P2pAction; }

// Writing both fields leaves no trace of an earlier send. MlmeP2pMsNullState tests PrevState for
// P2P_SEND_STATE, so a stale value there would change what the next ACK does.
void SetBoth(P2P_PUBLIC_ACTION_SM* sm, UCHAR state) {
    sm->PrevState = state;
    sm->State = state;
}
// Keeps where the machine came from: MlmeP2pMsSendState goes back to PrevState when it refuses a
// signal, and the ACK step uses it to recognise a wait that a send began.
void MoveTo(P2P_PUBLIC_ACTION_SM* sm, UCHAR state) {
    sm->PrevState = sm->State;
    sm->State = state;
}

// Accepts subtypes 0 to 4, 7 and 8. The device discoverability frames 5 and 6 are refused, and so
// are the non-subtype signals such as 9, 100 and 102.
BOOLEAN Sendable(ULONG signal) { return signal <= P2P_INVITE_RSP || signal == P2P_PROVISION_REQ || signal == P2P_PROVISION_RSP; }

// The address the port's Wi-Fi Direct frames carry: its device port's.
const UCHAR* OwnAddress(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    // Without a P2P context or a device port the port's own address stands in, so the result is
    // usable in either case.
    PPORT_BLOCK dev = adapter->P2p != NULL ? adapter->P2p->DevicePort : NULL;
    return dev != NULL ? dev->OwnMacAddress : port->OwnMacAddress;
}

// The peer the outgoing frame goes to (its address 1), NULL without a frame.
const UCHAR* OutgoingPeer(PPORT_BLOCK port) {
    // Address 1 starts at byte 4 of the 24-byte header, so a shorter buffer has no peer to name.
    // The result points into the send buffer and must not be used after that buffer changes.
    return (port->P2pSendBuffer != NULL && port->P2pSendBufferLength >= 24) ? port->P2pSendBuffer + 4 : NULL;
}

void CancelResendTimer(PPORT_BLOCK port);

LONG64 Now100ns() {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return now.QuadPart;
}

// A failed send says what went unanswered, where and for how long.
void TraceFailure(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    // Has to run before End, which clears the PendingSubtype printed here.
    const P2P_PUBLIC_ACTION_SM* sm = Sm(port);
    const UCHAR* peer = OutgoingPeer(port);
    UCHAR channel = port->P2pMs.SendChannel != 0 ? port->P2pMs.SendChannel : adapter->Mlme.CurrentChannel;
    // System time counts in units of 100 ns, so 10000 of them make one millisecond: a difference
    // of 5,000,000 prints as 500 ms. A zero start time means no send was recorded and prints as 0.
    LONG64 ms = sm->FirstSent100ns != 0 ? (Now100ns() - sm->FirstSent100ns) / 10000 : 0;
    DBG_WARN(DBG_COMP_P2P, "port %u: %s to %02x:%02x:%02x:%02x:%02x:%02x unacknowledged on channel %u for %u ms (%u sends)",
             (unsigned)port->PortNumber, P2pGetSignalName(sm->PendingSubtype), peer != NULL ? peer[0] : 0,
             peer != NULL ? peer[1] : 0, peer != NULL ? peer[2] : 0, peer != NULL ? peer[3] : 0,
             peer != NULL ? peer[4] : 0, peer != NULL ? peer[5] : 0, (unsigned)channel, (unsigned)ms,
             (unsigned)sm->Sends);
}

// The host's send task ends with `status` (a failure already said why).
void End(PADAPTER_BLOCK adapter, PPORT_BLOCK port, NTSTATUS status) {
    P2P_PUBLIC_ACTION_SM* sm = Sm(port);
    // The resend timer stops first, so that it does not ask for a frame whose send is ending. A
    // resend command already in the queue is harmless, because P2pPublicActionCommand ignores it
    // once PendingSubtype is P2P_SUBTYPE_NONE.
    CancelResendTimer(port);
    P2pMsIndicateFrameSendComplete(adapter, port, port->P2pSendBuffer, port->P2pSendBufferLength, status);
    // The status argument was read by the caller beforehand, so the shared field can go back to
    // success here without changing what the host was told.
    WriteNoFence(&sm->SendStatus, STATUS_SUCCESS);
    // The subtype is saved before it is cleared; the trace below names the send from
    // CompletedSubtype for that reason.
    sm->CompletedSubtype = sm->PendingSubtype;
    sm->PendingSubtype = P2P_SUBTYPE_NONE;
    DBG_INFO(DBG_COMP_P2P, "port %u: %s send complete, status 0x%08x", (unsigned)port->PortNumber,
             P2pGetSignalName(sm->CompletedSubtype), (unsigned)status);
}

// Adds the failure trace to End. With nothing pending there is no frame to describe and the trace
// is left out. P2pPublicActionCommandDropped calls End directly, since it logs a reason of its
// own.
void Complete(PADAPTER_BLOCK adapter, PPORT_BLOCK port, NTSTATUS status) {
    if (!NT_SUCCESS(status) && Sm(port)->PendingSubtype != P2P_SUBTYPE_NONE) TraceFailure(adapter, port);
    End(adapter, port, status);
}

// Stops the timer that limits the whole send, as opposed to the short resend pause. Callers do
// this before Complete, so that the limit does not expire on a send that has already ended.
void CancelSendTaskTimer(PPORT_BLOCK port) {
    PPLATFORM_TIMER t = &port->Mlme.Timers.Timer[MLME_TIMER_P2P_PUBLIC_ACTION_SEND];
    if (t->Allocated) {
        BOOLEAN cancelled = FALSE;
        PlatformCancelTimer(t, &cancelled);
    }
}

void CancelResendTimer(PPORT_BLOCK port) {
    PPLATFORM_TIMER t = &port->Mlme.Timers.Timer[MLME_TIMER_P2P_ACTION_RESEND];
    if (t->Allocated) PlatformCancelTimer(t, NULL);
}

// Builds an event without a real frame behind it; out must hold P2P_ACTION_EVENT_SIZE bytes. The
// zeroed address fields match no port, so ReceivedStep drops such an event instead of passing it
// to the host.
void Event(UCHAR signal, PUCHAR out) {
    MemoryZero(out, P2P_ACTION_EVENT_SIZE);
    out[P2P_ACTION_SIGNAL_POS] = signal;
}

// A command that cannot be queued is only logged, and the caller is not told. Code that has
// something to undo must call KQEnqueueInternalCmd itself, as the large-frame path does.
void Queue(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG id, const UCHAR* data, ULONG length) {
    if (!NT_SUCCESS(KQEnqueueInternalCmd(adapter, port, id, (PVOID)data, length))) {
        DBG_WARN(DBG_COMP_P2P, "port %u: command 0x%08x not queued", (unsigned)port->PortNumber, (unsigned)id);
    }
}

// Copies the outgoing frame into a frame buffer and hands it to the send
// path with the TX-status id that brings the firmware's acknowledgement.
BOOLEAN SendCopy(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    // FALSE means that no buffer could be had and nothing was handed over, so the caller may try
    // again. The caller has already checked that the frame fits in MLME_BUFFER_SIZE, because the
    // copy below has no check of its own.
    PUCHAR buffer = NULL;
    if (!NT_SUCCESS(MlmeAllocateMemoryEx(adapter, MLME_OWNER_TAG(123, __LINE__), &buffer)) || buffer == NULL) {
        return FALSE;
    }
    // The send path gets a copy, so P2pSendBuffer stays in place for resends and for the
    // completion.
    MemoryCopy(buffer, port->P2pSendBuffer, port->P2pSendBufferLength);
    NTSTATUS s = NdisCommonHifMiniportMMRequest(adapter, buffer, port->P2pSendBufferLength, P2P_ACTION_TX_STATUS_ID);
    if (!NT_SUCCESS(s)) DBG_WARN(DBG_COMP_P2P, "port %u: frame not handed to the send path 0x%08x",
                                 (unsigned)port->PortNumber, (unsigned)s);
    // A refused hand-over also returns TRUE: the machine then waits as after any send, and the
    // send-task time limit can end it.
    return TRUE;
}

// Sends the frame in P2pSendBuffer for the signal just stored, for first sends and resends alike.
// The state is P2P_SEND_STATE on entry, and each way out leaves it, since any event arriving in
// that state is run as another send.
void MlmeP2pMsSendState(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    P2P_PUBLIC_ACTION_SM* sm = Sm(port);
    const UCHAR signal = sm->Signal;
    // Example: signal 5 arrives while a frame waits in state 103. The command handler made that
    // PrevState 103 and State 102; restoring State to 103 lets the earlier wait go on.
    if (!Sendable(signal)) {
        DBG_WARN(DBG_COMP_P2P, "port %u: %s is not sent", (unsigned)port->PortNumber, P2pGetSignalName(signal));
        sm->State = sm->PrevState;   // as it was before the send command
        return;
    }
    // Resends carry the same subtype and so keep their counts, which is what lets ResendCount
    // climb to P2P_ACTION_RESEND_LIMIT.
    if (signal != sm->LastSubtypeSent) {
        sm->AckWaitCount = 0;
        sm->ResendCount = 0;
        sm->LastSubtypeSent = signal;
    }
    if (port->P2pSendBuffer == NULL || port->P2pSendBufferLength == 0) {
        DBG_WARN(DBG_COMP_P2P, "port %u: no frame to send", (unsigned)port->PortNumber);
        SetBoth(sm, P2P_NULL_STATE);
        return;
    }
    // A fresh send starts from success; a resend keeps what a time-out set.
    if (sm->PendingSubtype == P2P_SUBTYPE_NONE) {
        WriteNoFence(&sm->SendStatus, STATUS_SUCCESS);
        sm->Sends = 0;
        // Set once per send and not per resend, so a failure trace covers the time since the first
        // try.
        sm->FirstSent100ns = Now100ns();
    }
    // The frame's pending bit is set before it leaves: whatever ends the
    // send (ACK, answer, time-out, failure) then completes the host's task.
    P2pMsAckRequiredCheck(adapter, port, port->P2pSendBuffer, port->P2pSendBufferLength, NULL);
    // A frame that is too long and two failed buffer allocations both end in the failure code at
    // the bottom. The second SendCopy runs only if the first got no buffer, so one pass does not
    // put the frame out twice.
    if (port->P2pSendBufferLength > MLME_BUFFER_SIZE) {
        DBG_WARN(DBG_COMP_P2P, "port %u: frame of %u bytes too long", (unsigned)port->PortNumber,
                 (unsigned)port->P2pSendBufferLength);
    } else if (SendCopy(adapter, port) || SendCopy(adapter, port)) {
        // Leaves PrevState 102 and State 103, the pair by which the ACK step knows that this wait
        // came from a send.
        MoveTo(sm, P2P_WAIT_ACK_STATE);
        sm->PendingSubtype = signal;
        sm->Sends++;
        // Paced resends leave ResendCount alone and can come every 20 ms, up to about 50 a second,
        // so they are logged at the verbose level. First sends and counted resends stay visible.
        if (sm->Sends == 1 || sm->ResendCount != 0) {
            DBG_INFO(DBG_COMP_P2P, "port %u: %s sent (%u resends)", (unsigned)port->PortNumber,
                     P2pGetSignalName(signal), (unsigned)sm->ResendCount);
        } else {
            DBG_VERBOSE(DBG_COMP_P2P, "port %u: %s sent again (%u sends)", (unsigned)port->PortNumber,
                        P2pGetSignalName(signal), (unsigned)sm->Sends);
        }
        return;
    }
    // Nothing left the driver, but the subtype must be pending for Complete to trace the failure
    // and for End to record which send ended.
    sm->PendingSubtype = signal;
    Complete(adapter, port, STATUS_UNSUCCESSFUL);
    SetBoth(sm, P2P_NULL_STATE);
}

void Indicate(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR subtype, const UCHAR* frame, ULONG length) {
    switch (subtype) {
    // The group channel is worked out before the host sees the response, so that it is already set
    // when the host reacts with its confirmation.
    case P2P_GO_NEGO_RSP:
        MlmeP2pReceGoNegoRspAction(adapter, port, frame, length);
        P2pMsIndicatePublicActionFrame(adapter, port, subtype, frame, length);
        break;
    case P2P_DEV_DISC_REQ:
        P2pMsIndicateDevDisReqAction(adapter, port, frame, length);
        break;
    case P2P_DEV_DISC_RSP:
        P2pMsIndicateDevDisRspAction(adapter, port, frame, length);
        break;
    case P2P_GO_NEGO_REQ:
    case P2P_GO_NEGO_CONFIRM:
    case P2P_INVITE_REQ:
    case P2P_INVITE_RSP:
    case P2P_PROVISION_REQ:
    case P2P_PROVISION_RSP:
        P2pMsIndicatePublicActionFrame(adapter, port, subtype, frame, length);
        break;
    default:
        DBG_INFO(DBG_COMP_P2P, "port %u: received subtype %u not indicated", (unsigned)port->PortNumber,
                 (unsigned)subtype);
        break;
    }
}

// What comes from the air (the send and ACK events pass too, addressed to
// nobody).
void ReceivedStep(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* event, ULONG length) {
    P2P_PUBLIC_ACTION_SM* sm = Sm(port);
    const UCHAR* own = OwnAddress(adapter, port);
    // Both addresses lie within the 24-byte header, so anything shorter cannot be matched to a
    // port.
    if (length < 24) return;
    if (MemoryEqual(event + 10, own, 6)) return;   // our own frame
    if (!MemoryEqual(event + 4, own, 6)) {
        DBG_VERBOSE(DBG_COMP_P2P, "port %u: %s not for the port dropped", (unsigned)port->PortNumber,
                    P2pGetSignalName(sm->Signal));
        return;
    }
    // Only a frame addressed to this port gets here and resets the state. PendingSubtype stays, so
    // an ACK that comes later still completes the send through the second condition in
    // MlmeP2pMsNullState.
    MoveTo(sm, P2P_NULL_STATE);
    const UCHAR* peer = OutgoingPeer(port);
    // Matters when an earlier frame has already set the machine back to null while a send was
    // pending; from the wait state, MlmeP2pMsNullState has dealt with the peer's answer before
    // this point. Transmitter and dialog token must both match: with token 7 outstanding, a frame
    // from the peer carrying 8 is indicated but completes nothing. Only the token's low byte is
    // compared, as the frame has one byte for it.
    if (length > P2P_ACTION_TOKEN_POS && sm->PendingSubtype != P2P_SUBTYPE_NONE &&
        event[P2P_ACTION_TOKEN_POS] == (UCHAR)sm->OutgoingDialogToken && peer != NULL &&
        MemoryEqual(event + 10, peer, 6)) {
        // The peer's answer: our frame reached it.
        CancelSendTaskTimer(port);
        Complete(adapter, port, (NTSTATUS)ReadNoFence(&sm->SendStatus));
    }
    // Comes after the completion, so the host sees its own send end before it gets the peer's
    // answer.
    Indicate(adapter, port, sm->Signal, event, length);
}

// Serves the null and the wait states. An ACK completes the pending send, a frame of the pending
// subtype asks for a resend, and another subtype from the addressed peer counts as an ACK. What is
// left, including that answer itself, goes on to ReceivedStep.
void MlmeP2pMsNullState(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* event, ULONG length) {
    P2P_PUBLIC_ACTION_SM* sm = Sm(port);
    const UCHAR signal = sm->Signal;
    // The ACK (or the host's time limit) completes a pending send also when
    // a received frame has set the machine back to null meanwhile.
    if (sm->State == P2P_WAIT_ACK_STATE || (signal == P2P_GOT_ACK && sm->PendingSubtype != P2P_SUBTYPE_NONE)) {
        if (signal == P2P_GOT_ACK) {
            sm->AckWaitCount = 0;
            // If a received frame has already moved the machine to null, PrevState is 103 and
            // State 101, and there is nothing to reset.
            if (sm->PrevState == P2P_SEND_STATE) SetBoth(sm, P2P_NULL_STATE);
            if (sm->PendingSubtype != P2P_SUBTYPE_NONE) {
                CancelSendTaskTimer(port);
                // SendStatus is success unless the time-limit callback has set a failure. That
                // callback queues the same command as the firmware's ACK, so a time-out also
                // arrives here and is told apart by this value alone.
                Complete(adapter, port, (NTSTATUS)ReadNoFence(&sm->SendStatus));
            }
            return;
        }
        // The peer has sent the same kind of frame that this port is waiting on, for example both
        // sides a GO negotiation request. The pending frame goes out again and the received one is
        // not indicated.
        if (signal == sm->PendingSubtype) {
            // ResendCount runs from 0 to 15, so fifteen such frames each cause a resend and the
            // sixteenth ends the send as failed.
            if (sm->ResendCount >= P2P_ACTION_RESEND_LIMIT) {
                DBG_WARN(DBG_COMP_P2P, "port %u: %s unanswered after %u resends", (unsigned)port->PortNumber,
                         P2pGetSignalName(signal), (unsigned)sm->ResendCount);
                sm->AckWaitCount = 0;
                sm->ResendCount = 0;
                SetBoth(sm, P2P_NULL_STATE);
                Complete(adapter, port, STATUS_UNSUCCESSFUL);
                return;
            }
            sm->ResendCount++;
            // The states are set by hand and the event goes out as a receive command, which runs
            // the send step because State is already P2P_SEND_STATE. A send command would call
            // MoveTo again and overwrite PrevState with 102.
            sm->PrevState = P2P_WAIT_ACK_STATE;
            sm->State = P2P_SEND_STATE;
            sm->AckWaitCount = 0;
            UCHAR resend[P2P_ACTION_EVENT_SIZE];
            Event(sm->PendingSubtype, resend);
            Queue(adapter, port, P2P_CMD_PUBLIC_ACTION_RECV, resend, sizeof(resend));
            return;
        }
        // Another subtype: the peer's answer to our frame proves it arrived.
        const UCHAR* peer = OutgoingPeer(port);
        // The answer may overtake the firmware's ACK, and whichever comes first ends the send.
        // After this, PendingSubtype is P2P_SUBTYPE_NONE, so ReceivedStep below only indicates the
        // frame and does not complete again.
        if (sm->PendingSubtype != P2P_SUBTYPE_NONE && length >= 24 && peer != NULL &&
            MemoryEqual(event + 4, OwnAddress(adapter, port), 6) && MemoryEqual(event + 10, peer, 6)) {
            sm->AckWaitCount = 0;
            if (sm->PrevState == P2P_SEND_STATE) SetBoth(sm, P2P_NULL_STATE);
            Queue(adapter, port, P2P_CMD_PUBLIC_ACTION_ACK_PENDING_CLEAR, NULL, 0);
            CancelSendTaskTimer(port);
            Complete(adapter, port, (NTSTATUS)ReadNoFence(&sm->SendStatus));
        }
    }
    ReceivedStep(adapter, port, event, length);
}

}  // namespace

// The table is indexed by subtype, so its order must follow P2P_GO_NEGO_REQ (0) to
// P2P_PROVISION_RSP (8). Other values, among them 9, 101 and 102, get the unknown name, except 100
// for the ACK.
const char* P2pGetSignalName(ULONG signal) {
    static const char* const kNames[] = {"GO_NEGOCIATION_REQ", "GO_NEGOCIATION_RSP", "GO_NEGOCIATION_CONFIRM",
                                         "P2P_INVITE_REQ",     "P2P_INVITE_RSP",     "P2P_DEV_DISC_REQ",
                                         "P2P_DEV_DISC_RSP",   "P2P_PROVISION_REQ",  "P2P_PROVISION_RSP"};
    if (signal < sizeof(kNames) / sizeof(kNames[0])) return kNames[signal];
    return signal == P2P_GOT_ACK ? "P2P_GOT_ACK" : "P2P_SIGNAL_UNKNOWN";
}

const char* P2pGetPublicActionStateName(ULONG state) {
    switch (state) {
    case P2P_NULL_STATE: return "P2P_NULL_STATE";
    case P2P_SEND_STATE: return "P2P_SEND_STATE";
    case P2P_WAIT_ACK_STATE: return "P2P_WAIT_ACK_STATE";
    case P2P_WAIT_RSP_STATE: return "P2P_WAIT_RSP_STATE";
    default: return "P2P_STATE_UNKNOWN";
    }
}

// Drops a pending send without reporting a completion to the host; a caller that still owes one
// has to give it separately.
void P2pPublicActionFrameReset(PPORT_BLOCK port) {
    if (port == NULL) return;
    P2P_PUBLIC_ACTION_SM* sm = Sm(port);
    SetBoth(sm, P2P_NULL_STATE);
    sm->Signal = P2P_SIGNAL_NONE;
    sm->AckWaitCount = 0;
    sm->ResendCount = 0;
    sm->CompletedSubtype = P2P_SUBTYPE_NONE;
    // A send the reset cut off must not be completed by a later ACK.
    sm->PendingSubtype = P2P_SUBTYPE_NONE;
    // P2P_SIGNAL_NONE equals no subtype, so the next send restarts the counts whatever it carries.
    sm->LastSubtypeSent = P2P_SIGNAL_NONE;
    sm->Sends = 0;
    sm->FirstSent100ns = 0;
    WriteNoFence(&sm->SendStatus, STATUS_SUCCESS);
    CancelResendTimer(port);
}

// Only queues the request: State changes when the command runs, so it cannot be read back right
// after this call.
void MlmeP2pMsPublicActionFrameSend(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR subtype) {
    if (adapter == NULL || port == NULL) return;
    UCHAR e[P2P_ACTION_EVENT_SIZE];
    Event(subtype, e);
    Queue(adapter, port, P2P_CMD_PUBLIC_ACTION_SEND, e, sizeof(e));
}

// Also called for the firmware's own report, so an ACK passes through the queue twice: first as
// P2P_CMD_PUBLIC_ACTION_ACKED, then as the event queued here.
void MlmeP2pMsPublicActionFrameGotAck(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || port == NULL) return;
    UCHAR e[P2P_ACTION_EVENT_SIZE];
    Event(P2P_GOT_ACK, e);
    Queue(adapter, port, P2P_CMD_PUBLIC_ACTION_GOT_ACK, e, sizeof(e));
}

// Queues a received frame as an event for its port. Frames of up to INTERNAL_CMD_DATA_SIZE bytes
// travel inside the command; longer ones go through a single slot in the adapter's P2P context,
// which its ports share.
void MlmeP2pMsPublicActionFrameSignalRecv(PADAPTER_BLOCK adapter, const MLME_QUEUE_ELEMENT* element) {
    if (adapter == NULL || element == NULL || element->PortNum >= KQ_MAX_PORTS) return;
    PPORT_BLOCK port = adapter->Ports[element->PortNum];
    if (port == NULL) return;
    if (element->MsgLen > INTERNAL_CMD_DATA_SIZE) {
        // Too long for a command's data: it waits in the port's large-frame
        // slot, and the command names the slot.
        PP2P_CONTEXT s = adapter->P2p;
        // The exchange comes last, so a frame that is too long is rejected without claiming the
        // slot. Changing 0 to 1 atomically gives the slot to one frame at a time; another large
        // frame is dropped until it is freed.
        if (s == NULL || element->MsgLen > sizeof(s->LargeFrame) ||
            InterlockedCompareExchange(&s->LargeFrameBusy, 1, 0) != 0) {
            DBG_WARN(DBG_COMP_P2P, "port %u: public action frame of %u bytes dropped (slot busy or frame too long)",
                     (unsigned)port->PortNumber, (unsigned)element->MsgLen);
            return;
        }
        MemoryCopy(s->LargeFrame, element->Msg, element->MsgLen);
        s->LargeFrameLength = element->MsgLen;
        const UCHAR marker[sizeof kLargeFrameMarker] = {kLargeFrameMarker[0], kLargeFrameMarker[1],
                                                        kLargeFrameMarker[2], kLargeFrameMarker[3]};
        // Queued directly because the result matters: if no command will come to empty the slot,
        // it has to be freed here, or each later large frame would find it busy.
        if (!NT_SUCCESS(KQEnqueueInternalCmd(adapter, port, P2P_CMD_PUBLIC_ACTION_RECV, marker, sizeof marker))) {
            DBG_WARN(DBG_COMP_P2P, "port %u: large public action frame not queued", (unsigned)port->PortNumber);
            InterlockedExchange(&s->LargeFrameBusy, 0);
        }
        return;
    }
    Queue(adapter, port, P2P_CMD_PUBLIC_ACTION_RECV, element->Msg, element->MsgLen);
}

void MlmeP2pMsPublicActionFrameUnacknowledged(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || port == NULL) return;
    // No timer is started once the adapter is halting or gone; the timer callback makes the same
    // test for one that was already running.
    if (AdapterFlagTest(adapter, ADAPTER_FLAG_HALTING | ADAPTER_FLAG_SURPRISE_REMOVED)) return;
    PPLATFORM_TIMER t = &port->Mlme.Timers.Timer[MLME_TIMER_P2P_ACTION_RESEND];
    if (!t->Allocated) {
        DBG_WARN(DBG_COMP_P2P, "port %u: no resend timer", (unsigned)port->PortNumber);
        return;
    }
    PlatformSetTimer(port, t, P2P_ACTION_RESEND_PACE_MS);
}

// Does not look at the machine, whose state may change before the command runs. It queues the
// resend signal, and P2pPublicActionCommand decides then whether a frame still waits.
void KQ_API P2pPublicActionResendTimerCallback(PVOID, PVOID context, PVOID, PVOID) {
    PPORT_BLOCK port = (PPORT_BLOCK)context;
    if (port == NULL || port->Adapter == NULL) return;
    if (AdapterFlagTest(port->Adapter, ADAPTER_FLAG_HALTING | ADAPTER_FLAG_SURPRISE_REMOVED)) return;
    UCHAR e[P2P_ACTION_EVENT_SIZE];
    Event(P2P_SIGNAL_RESEND, e);
    Queue(port->Adapter, port, P2P_CMD_PUBLIC_ACTION_SEND, e, sizeof(e));
}

void MlmeP2pMsPublicActionFrameStateMachineExec(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* event,
                                                ULONG length) {
    // The signal is byte 30, so an event needs at least 31 bytes; shorter ones are dropped before
    // any state changes.
    if (adapter == NULL || port == NULL || event == NULL || length <= P2P_ACTION_SIGNAL_POS) return;
    P2P_PUBLIC_ACTION_SM* sm = Sm(port);
    // The steps read the signal from here, and the send step is not given the event at all.
    sm->Signal = event[P2P_ACTION_SIGNAL_POS];
    DBG_VERBOSE(DBG_COMP_P2P, "port %u: %s in %s", (unsigned)port->PortNumber, P2pGetSignalName(sm->Signal),
                P2pGetPublicActionStateName(sm->State));
    switch (sm->State) {
    case P2P_NULL_STATE:
    case P2P_WAIT_ACK_STATE:
        MlmeP2pMsNullState(adapter, port, event, length);
        break;
    case P2P_SEND_STATE:
        MlmeP2pMsSendState(adapter, port);
        break;
    // P2P_WAIT_RSP_STATE ends up here too, as no step handles it.
    default:
        DBG_WARN(DBG_COMP_P2P, "port %u: %s in %s dropped", (unsigned)port->PortNumber, P2pGetSignalName(sm->Signal),
                 P2pGetPublicActionStateName(sm->State));
        break;
    }
}

// TRUE means that the id belongs to this machine, even if its event was then dropped. FALSE leaves
// the command to the caller.
BOOLEAN P2pPublicActionCommand(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG id, const UCHAR* data, ULONG length) {
    if (adapter == NULL || port == NULL) return FALSE;
    switch (id) {
    case P2P_CMD_PUBLIC_ACTION_ACKED:
        MlmeP2pMsPublicActionFrameGotAck(adapter, port);
        return TRUE;
    case P2P_CMD_PUBLIC_ACTION_SEND: {
        P2P_PUBLIC_ACTION_SM* sm = Sm(port);
        if (data != NULL && length > P2P_ACTION_SIGNAL_POS && data[P2P_ACTION_SIGNAL_POS] == P2P_SIGNAL_RESEND) {
            // Only a frame still waiting for its acknowledgement goes again:
            // its answer, its time limit or a reset may have ended it.
            if (sm->PendingSubtype == P2P_SUBTYPE_NONE || sm->State != P2P_WAIT_ACK_STATE) {
                DBG_VERBOSE(DBG_COMP_P2P, "port %u: no frame waits for a resend", (unsigned)port->PortNumber);
                return TRUE;
            }
            // The resend signal 102 is not a sendable subtype, so a new event with the pending
            // subtype replaces it. ResendCount is not raised on this path; the host's time limit
            // ends these tries.
            UCHAR e[P2P_ACTION_EVENT_SIZE];
            Event(sm->PendingSubtype, e);
            MoveTo(sm, P2P_SEND_STATE);
            MlmeP2pMsPublicActionFrameStateMachineExec(adapter, port, e, sizeof(e));
            return TRUE;
        }
        MoveTo(sm, P2P_SEND_STATE);
        MlmeP2pMsPublicActionFrameStateMachineExec(adapter, port, data, length);
        return TRUE;
    }
    case P2P_CMD_PUBLIC_ACTION_RECV:
        // Four bytes can never be a valid event, which needs 31, so the marker cannot be mistaken
        // for one.
        if (data != NULL && length == sizeof kLargeFrameMarker && MemoryEqual(data, kLargeFrameMarker, length)) {
            PP2P_CONTEXT s = adapter->P2p;
            if (s != NULL && ReadNoFence(&s->LargeFrameBusy) != 0) {
                MlmeP2pMsPublicActionFrameStateMachineExec(adapter, port, s->LargeFrame, s->LargeFrameLength);
                // The machine reads the frame in place, so the slot is freed only after it
                // returns. Freeing it earlier would let a new frame overwrite the one being
                // handled.
                InterlockedExchange(&s->LargeFrameBusy, 0);
            }
            return TRUE;
        }
        MlmeP2pMsPublicActionFrameStateMachineExec(adapter, port, data, length);
        return TRUE;
    case P2P_CMD_PUBLIC_ACTION_GOT_ACK:
        MlmeP2pMsPublicActionFrameStateMachineExec(adapter, port, data, length);
        return TRUE;
    case P2P_CMD_PUBLIC_ACTION_WAIT_TIMEOUT:
        P2pMsPublicActionFrameWaitTimerTimeoutExec(port);
        return TRUE;
    default:
        return FALSE;
    }
}

void P2pPublicActionCommandDropped(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG id) {
    if (adapter == NULL || port == NULL) return;
    if (id != P2P_CMD_PUBLIC_ACTION_ACKED && id != P2P_CMD_PUBLIC_ACTION_GOT_ACK) return;
    P2P_PUBLIC_ACTION_SM* sm = Sm(port);
    if (sm->PendingSubtype == P2P_SUBTYPE_NONE) return;
    const BOOLEAN removed = AdapterFlagTest(adapter, ADAPTER_FLAG_REMOVED | ADAPTER_FLAG_SURPRISE_REMOVED);
    const NTSTATUS set = (NTSTATUS)ReadNoFence(&sm->SendStatus);
    // Removal takes precedence, then a failure set by the time limit. A SendStatus still at
    // success becomes STATUS_UNSUCCESSFUL, because the ACK that would have confirmed it was never
    // run.
    const NTSTATUS status = removed ? NDIS_STATUS_ADAPTER_REMOVED : !NT_SUCCESS(set) ? set : STATUS_UNSUCCESSFUL;
    DBG_WARN(DBG_COMP_P2P, "port %u: %s send ends 0x%08x: the device is %s", (unsigned)port->PortNumber,
             P2pGetSignalName(sm->PendingSubtype), (unsigned)status, removed ? "removed" : "asleep");
    CancelSendTaskTimer(port);
    SetBoth(sm, P2P_NULL_STATE);
    sm->Signal = P2P_SIGNAL_NONE;
    End(adapter, port, status);
}

// Nothing arms the wait timer (every send asks the firmware for its
// acknowledgement), so the expiry only runs when queued by hand.
void P2pMsPublicActionFrameWaitTimerTimeoutExec(PPORT_BLOCK port) {
    if (port == NULL || port->Adapter == NULL) return;
    P2P_PUBLIC_ACTION_SM* sm = Sm(port);
    if (sm->State == P2P_WAIT_ACK_STATE) {
        // Counts expiries as ResendCount counts resends: the first fifteen send the frame again,
        // the sixteenth gives up and completes a pending send as failed.
        if (sm->AckWaitCount >= P2P_ACTION_RESEND_LIMIT) {
            SetBoth(sm, P2P_NULL_STATE);
            sm->Signal = P2P_SIGNAL_NONE;
            sm->AckWaitCount = 0;
            if (sm->PendingSubtype != P2P_SUBTYPE_NONE) Complete(port->Adapter, port, STATUS_UNSUCCESSFUL);
            return;
        }
        sm->AckWaitCount++;
    } else {
        DBG_INFO(DBG_COMP_P2P, "port %u: wait timer in %s", (unsigned)port->PortNumber,
                 P2pGetPublicActionStateName(sm->State));
        return;
    }
    MoveTo(sm, P2P_SEND_STATE);
    sm->Signal = sm->PendingSubtype;
    UCHAR e[P2P_ACTION_EVENT_SIZE];
    Event(sm->PendingSubtype, e);
    // Runs the send step at once instead of queuing it, with the state already moved above.
    MlmeP2pMsPublicActionFrameStateMachineExec(port->Adapter, port, e, sizeof(e));
}

void KQ_API P2pPublicActionFrameSendTaskTimeoutCallback(PVOID, PVOID context, PVOID, PVOID) {
    PPORT_BLOCK port = (PPORT_BLOCK)context;
    if (port == NULL || port->Adapter == NULL) return;
    PADAPTER_BLOCK adapter = port->Adapter;
    if (AdapterFlagTest(adapter, ADAPTER_FLAG_HALTING | ADAPTER_FLAG_SURPRISE_REMOVED)) return;
    // Must be written before the command below is queued, since the command's handling reads it to
    // tell a time-out from an ACK.
    WriteNoFence(&Sm(port)->SendStatus, STATUS_UNSUCCESSFUL);
    // Only the privilege this port holds is the send's; one a station join
    // or a group owner took since stays.
    FW_CHANNEL_GRANT* g = &adapter->FwEvent.Grant;
    // Both tests are needed: the grant must be held, and its BSS index must lead back to this
    // port.
    if (g->GrantFlag.Load() == 1 && cnmGetBssSlotPort(adapter, g->BssIndex) == port) {
        NTSTATUS s = KqCmdChPrivilage(adapter, port, g->ReleaseChannel, 1, 0, 0, NULL, 0, 0);
        if (!NT_SUCCESS(s)) DBG_WARN(DBG_COMP_P2P, "channel privilege release failed 0x%08x", (unsigned)s);
    }
    // Uses the firmware's ACK command, so the completion happens in the machine and not in this
    // callback.
    Queue(adapter, port, P2P_CMD_PUBLIC_ACTION_ACKED, NULL, 0);
}

// Settles the group channel from a GO negotiation response. It takes the peer's channel if the
// peer names a group, and otherwise lets P2pAutoBandUpdateGroupChannel choose with the peer's
// channel list. It does nothing unless AutoWfdBandEnable is 1.
void MlmeP2pReceGoNegoRspAction(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length) {
    if (adapter == NULL || port == NULL || frame == NULL || length <= kP2pAttributeOffset) return;
    if (adapter->Registry.Working.AutoWfdBandEnable != 1) return;
    PPORT_BLOCK sta = adapter->Ports[0];
    // A connected station on port 0 leaves the channels untouched unless it is on 12, 13 or 14. On
    // channel 6 or 36 the function returns here; on 13, or with no connection, it goes on.
    if (sta != NULL && (PortFlagsWhole(sta) & PORT_FLAG_STA_CONNECTED) != 0 && (sta->Channel < 12 || sta->Channel > 14)) {
        return;
    }
    UCHAR channels[kPeerChannelsMax];
    // Attributes missing from the frame leave these values at zero, which the tests below take as
    // not given.
    MemoryZero(channels, sizeof(channels));
    UCHAR operating = 0, intent = 0, deviceCap = 0, groupCap = 0, groupSsidLength = 0;
    UCHAR groupSsid[P2P_SSID_MAX];
    P2P_IE_PARSE_OUTPUTS out;
    MemoryZero(&out, sizeof(out));
    out.Channels = channels;
    out.ChannelsSize = sizeof(channels);
    out.OperatingChannel = &operating;
    out.GoIntent = &intent;
    out.DeviceCapability = &deviceCap;
    out.GroupCapability = &groupCap;
    out.GroupSsid = groupSsid;
    out.GroupSsidLength = &groupSsidLength;
    P2pParseIeAttributes(frame + kP2pAttributeOffset, length - kP2pAttributeOffset, 0, &out);
    // All three must hold. A named channel that the adapter's channel list lacks falls through to
    // the choice from the peer's list.
    if (groupSsidLength != 0 && operating != 0 && ChannelInChannelList(adapter, operating)) {
        // A response with a Group ID comes from the group's owner to be: its
        // Operating Channel is the group's, and the confirmation names it.
        port->P2p.GroupChannel = operating;
        port->P2p.OperatingChannel = operating;
        Sm(port)->OperatingChannelChosen = 1;
        DBG_INFO(DBG_COMP_P2P, "port %u: the peer owns the group on channel %u", (unsigned)port->PortNumber,
                 (unsigned)operating);
        return;
    }
    // Counts the entries before the first zero: 1, 6, 11, 0 gives 3.
    ULONG count = 0;
    while (count < sizeof(channels) && channels[count] != 0) count++;
    P2pAutoBandUpdateGroupChannel(adapter, port, channels, count);
    port->P2p.OperatingChannel = port->P2p.GroupChannel;
    Sm(port)->OperatingChannelChosen = 1;
}
