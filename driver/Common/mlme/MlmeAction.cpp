// The action-frame machine (machine 8) and the received action frames of a
// port (see MlmeAction.h).
#include "Common/KqBase.h"
#include "Common/mlme/MlmeAction.h"
#include "Common/mlme/MlmeServices.h"
#include "Common/mlme/MlmeFrame.h"
#include "Common/mlme/MlmeSyncBeacon.h"
#include "Common/mlme/MlmeSyncScan.h"
#include "Common/mlme/BssTable.h"
#include "Common/ap/MacTable.h"
#include "os/wdi_action.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonControl.h"
#include "platform/ndiscommon/NdisCommonHif.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPlatform.h"
#include "platform/ndiscommon/NdisCommonStatistics.h"
#include "platform/wdi/WdiAdapterServices.h"
#include "platform/wdi/WdiEvent.h"
#include "platform/wdi/Wdi.h"
#include "Common/FwCmdBuilder.h"
#include "Common/mlme/MlmeBuffer.h"
#include "Common/mlme/PhyMode.h"
#include "Common/FwNeighbours.h"
#include "Common/p2p/P2pContext.h"
#include "Common/p2p/P2pGas.h"
#include "Common/p2p/P2pPublicAction.h"
#include "Common/p2p/P2pPublicActionRx.h"
#include "Common/p2p/P2pPublicActionSm.h"
#include "platform/wdi/WdiMiniport.h"

namespace {

// Frame offsets in this file count from the first byte of the management header, so the category
// octet is at index 24, the action octet at 25 and, in frames that carry one, the dialog token at
// 26.
constexpr ULONG kHdr = 24;                 // management header
// 24 header bytes, then category, action and token (one byte each) and a two-byte repetition
// count: 24 + 3 + 2 = 29.
constexpr ULONG kRmRequestFirstElement = 29;   // category, action, token, repetitions (u16)
constexpr ULONG kRmNeighborFirstElement = 27;  // category, action, token
constexpr UCHAR kIeMeasurementRequest = 38;
constexpr UCHAR kMeasurementTypeBeacon = 5;
constexpr UCHAR kIeNeighborReport = 52;
constexpr ULONG kBtmFixedEnd = 31;         // ... request mode 27, disassociation timer 28-29, validity 30
constexpr UCHAR kBtmPreferredList = 0x01;
constexpr UCHAR kBtmDisassocImminent = 0x04;
constexpr UCHAR kBtmTerminationIncluded = 0x08;
constexpr UCHAR kBtmSessionUrl = 0x10;
constexpr UCHAR kSubTermDuration = 4;
constexpr UCHAR kSubCandidatePreference = 3;
// 6 + 4 + 1 + 1 + 1 = 13 bytes. Counted from the start of the element, whose id and length come
// first, the BSSID is at 2, the operating class at 12 and the channel at 13.
constexpr ULONG kNeighborFixed = 13;       // BSSID, BSSID information, operating class, channel, PHY type
constexpr NTSTATUS kSendFailed = (NTSTATUS)0xC0000001L;
constexpr INTERNAL_CMD_ID kP2pResumeListen = 0x2000000Fu;   // P2P command thread

// The port number comes from the queue element, so it is bounded before it indexes the array. The
// result may also be NULL for an empty slot; the state handlers return at once in both cases.
PPORT_BLOCK PortOf(PADAPTER_BLOCK adapter, const MLME_QUEUE_ELEMENT* e) {
    return e->PortNum < KQ_MAX_PORTS ? adapter->Ports[e->PortNum] : NULL;
}

PMLME_ACTION_PORT Act(PPORT_BLOCK port) { return &port->Mlme.Action; }

// One timer serves both the sent and the wait-response state. The entry routine of each state arms
// it with that state's own time and the exit routine cancels it, so the two waits never need
// separate timers.
PPLATFORM_TIMER ActionTimer(PPORT_BLOCK port) { return &port->Mlme.Timers.Timer[MLME_TIMER_ACTION_FRAME_TIMEOUT]; }

const char* VerdictName(ACTION_RX_VERDICT v) {
    switch (v) {
    case ACTION_RX_TO_HOST: return "to the host";
    case ACTION_RX_HANDLED: return "handled";
    case ACTION_RX_NOT_CONNECTED: return "port not connected";
    case ACTION_RX_WRONG_SENDER: return "not from our access point";
    case ACTION_RX_TRUNCATED: return "shorter than its fixed fields";
    case ACTION_RX_ELEMENT_PAST_FRAME: return "an element runs past the frame";
    case ACTION_RX_NOT_ASKED: return "not asked for in this state";
    case ACTION_RX_IGNORED: return "ignored";
    }
    return "?";
}

// TRUE when every element from `at` to the end of the frame lies wholly
// inside it.
BOOLEAN ElementsFit(const UCHAR* frame, ULONG length, ULONG at) {
    // With length 40 and `at` 31, nine bytes are left: an element of length 7 ends exactly at 40
    // and the walk returns TRUE, while length 8 is refused because only 7 bytes follow its
    // two-byte head. An empty list passes.
    while (at < length) {
        if (length - at < 2) return FALSE;
        ULONG n = frame[at + 1];
        // Written as a subtraction from the bytes left, which the check above has shown to be at
        // least 2, so no value of the length octet can make the comparison wrap.
        if (length - at - 2 < n) return FALSE;
        at += 2 + n;
    }
    return TRUE;
}

// The length is tested first because the later reads depend on it: 27 bytes cover the header,
// category, action and one more byte. ACTION_RX_TO_HOST here only means that these common checks
// passed; callers go on to narrow the verdict for their own kind of frame.
ACTION_RX_VERDICT FromOurAccessPoint(PPORT_BLOCK port, const UCHAR* frame, ULONG length) {
    if (length < kHdr + 3) return ACTION_RX_TRUNCATED;
    if ((PortFlagsWhole(port) & PORT_FLAG_STA_CONNECTED) == 0) return ACTION_RX_NOT_CONNECTED;
    if (!MemoryEqual(((const HEADER_802_11*)frame)->Addr2, port->CurrentBssid, 6)) return ACTION_RX_WRONG_SENDER;
    return ACTION_RX_TO_HOST;
}

// Only a send task may be completed by this machine: a timeout that comes
// after the host moved on to another task leaves that task alone.
BOOLEAN SendTaskPending(PADAPTER_BLOCK adapter) {
    PWDI_TASK_CONTROL_BLOCK cb = &adapter->Wdi.TaskCb;
    // Pending and PendingOid are read under one hold of the lock, since the answer depends on
    // both: a pending task of another kind must not be taken for a send.
    NdisAcquireSpinLock(&adapter->Wdi.IndicationLock);
    BOOLEAN ours = cb->Pending != 0 && (cb->PendingOid == OID_WDI_TASK_SEND_REQUEST_ACTION_FRAME ||
                                        cb->PendingOid == OID_WDI_TASK_SEND_RESPONSE_ACTION_FRAME);
    NdisReleaseSpinLock(&adapter->Wdi.IndicationLock);
    return ours;
}

// Several paths may end the same send (acknowledgement, timeout, end of the channel stay). Each
// can call this without knowing what came before, because nothing is indicated unless a send task
// is still pending.
void CompleteSend(PADAPTER_BLOCK adapter, PPORT_BLOCK port, NDIS_STATUS status) {
    if (SendTaskPending(adapter)) WdiEventIndicationSendActionComplete(adapter, port, status);
}

// Wi-Fi Direct ports share one fixed status id, and the range test relies on their port types
// being numbered in a row. Any other port uses its action dialog token, with 0 meaning that none
// has been generated yet.
UCHAR TxStatusIdFor(PPORT_BLOCK port) {
    if (port->PortType >= PORT_TYPE_P2P_DEVICE && port->PortType <= PORT_TYPE_P2P_CLIENT) return ACTION_TX_STATUS_ID_P2P;
    // A response the host built without asking for a token still needs one
    // to be matched by its transmit status.
    if (NdisWdiGetCurrentActionDialogToken(port) == 0) (void)NdisWdiGenerateActionDialogToken(port);
    return NdisWdiGetCurrentActionDialogToken(port);
}

// Gives the chip path a pool buffer of its own, because callers pass bytes that do not outlive
// them: the message of a queue element or an array on the stack. After the hand-over the copy is
// no longer touched here, whatever the call returns.
NTSTATUS SendCopy(PADAPTER_BLOCK adapter, const UCHAR* frame, ULONG length, UCHAR statusId) {
    if (length == 0 || length > MLME_BUFFER_SIZE) return STATUS_INVALID_PARAMETER;
    PUCHAR copy = NULL;
    NTSTATUS s = MlmeAllocateMemoryEx(adapter, MLME_OWNER_TAG(125, __LINE__), &copy);
    if (!NT_SUCCESS(s)) return s;
    MemoryCopy(copy, frame, length);
    return NdisCommonHifMiniportMMRequest(adapter, copy, length, statusId);
}

// Radio measurement reports and BSS transition responses go out once, with no resend message
// queued behind them. A frame too short to hold an action octet cannot be told apart and counts as
// repeatable.
BOOLEAN NotRepeated(const UCHAR* frame, ULONG length) {
    if (length < kHdr + 2) return FALSE;
    UCHAR category = frame[kHdr], action = frame[kHdr + 1];
    return (category == ACTION_CATEGORY_RADIO_MEASUREMENT && action == RM_ACTION_REPORT) ||
           (category == ACTION_CATEGORY_WNM && action == WNM_ACTION_BTM_RESPONSE);
}

void SendFromQueue(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const MLME_QUEUE_ELEMENT* e) {
    PMLME_ACTION_PORT a = Act(port);
    // The count belongs to one frame, so it starts again before the first resend message of this
    // frame can be queued.
    a->Resends = 0;
    // At least the header and a category octet are needed, 25 bytes. A shorter message still has
    // to end the host's task, and the machine has not left the idle state yet.
    if (e->MsgLen < kHdr + 1) {
        DBG_WARN(DBG_COMP_MLME, "port %u: action frame of %u bytes not sent", (unsigned)port->PortNumber,
                 (unsigned)e->MsgLen);
        CompleteSend(adapter, port, kSendFailed);
        return;
    }
    // In the sent state before the frame leaves: its transmit status may
    // come back before this thread runs again.
    ActionStateMachineSetState(adapter, &port->Mlme.ActionMachine, ACTION_STATE_SENT);
    NTSTATUS s = SendCopy(adapter, e->Msg, e->MsgLen, TxStatusIdFor(port));
    // A failed hand-over does not end the send. The machine stays in the sent state, where a
    // queued resend tries again, and if that brings no acknowledgement the send timeout reports
    // the failure to the host.
    if (!NT_SUCCESS(s)) {
        DBG_WARN(DBG_COMP_MLME, "port %u: action frame not handed to the chip: 0x%08x", (unsigned)port->PortNumber,
                 (unsigned)s);
    }
    if (!NotRepeated(e->Msg, e->MsgLen)) {
        (void)MlmeEnqueue(adapter, port, ACTION_STATE_MACHINE_ID, ACTION_MSG_RESEND, e->MsgLen, e->Msg);
    }
}

// Passes on the channel the frame was heard on, which can differ from the operating channel during
// an off-channel stay. A channel of 0 makes the generator fall back to the current one.
void ToHost(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const MLME_QUEUE_ELEMENT* e) {
    WdiGeneratorIncomingActionFrameOn(adapter, port, e->Msg, e->MsgLen, e->Channel);
}

PPLATFORM_TIMER ChannelSwitchTimer(PPORT_BLOCK port) {
    return &port->Mlme.Timers.Timer[MLME_TIMER_CHANNEL_SWITCH_TIMEOUT];
}

// Gives back what an off-channel request still holds: a frame never sent
// (the grant did not come) and the channel itself, so that the radio goes
// back to the access point.  Nothing for a request on the operating channel.
void EndOffChannel(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    PMLME_ACTION_PORT a = Act(port);
    // The exchange decides who owns the held frame. MlmeTakeHeldActionFrame uses the same
    // exchange, so when a grant and a timeout meet, one side gets the pointer and the other gets
    // NULL, and the buffer is neither sent after being freed nor freed twice.
    PVOID held = InterlockedExchangePointer(&a->HeldFrame, NULL);
    if (held != NULL) {
        DBG_WARN(DBG_COMP_MLME, "port %u: no grant of channel %u came: action frame not sent",
                 (unsigned)port->PortNumber, (unsigned)a->OffChannelNumber);
        MlmeFreeMemory(adapter, held);
    }
    WriteUCharRelease(&a->ChannelRequestPending, 0);
    // Lets the timeout paths call this for every send: without an off-channel stay there is no
    // timer to cancel and no channel to give back.
    if (ReadUCharAcquire(&a->OffChannel) == 0) return;
    WriteUCharRelease(&a->OffChannel, 0);
    PlatformCancelTimer(ChannelSwitchTimer(port), NULL);
    // A grant still held goes back; a request never granted is withdrawn.
    UCHAR channel = adapter->FwEvent.Grant.GrantFlag.Load() == 1 ? adapter->FwEvent.Grant.ReleaseChannel : a->OffChannelNumber;
    // The fourth argument tells the two uses of this command apart: 1 gives the channel back here,
    // 0 asks for it in MlmeTxActionFrameRequestChannel.
    NTSTATUS r = KqCmdChPrivilage(adapter, port, channel, 1, 0, 0, NULL, 0, 0);
    if (!NT_SUCCESS(r)) DBG_WARN(DBG_COMP_MLME, "action channel release: 0x%08x", (unsigned)r);
    DBG_INFO(DBG_COMP_MLME, "port %u: back from channel %u", (unsigned)port->PortNumber, (unsigned)a->OffChannelNumber);
}

// The channel-switch timer of an off-channel request ran out: the request
// ends in whatever state it is (a grant that never came, or a stay the
// machine's own timers did not end).  A message of an earlier request is
// stale and dropped.
void ChannelTimeOver(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const MLME_QUEUE_ELEMENT* e) {
    PMLME_ACTION_PORT a = Act(port);
    LONG request = 0;
    if (e->MsgLen >= sizeof request) MemoryCopy(&request, e->Msg, sizeof request);
    // Example: the timer of request 5 fires and its message is queued, then that send ends and the
    // host starts request 6. The message still carries 5, the port now holds 6, and the new stay
    // is left alone. The length is tested again first, since a short message leaves `request` at
    // 0.
    if (e->MsgLen < sizeof request || request != ReadNoFence(&a->OffChannelRequest) || ReadUCharAcquire(&a->OffChannel) == 0) {
        DBG_VERBOSE(DBG_COMP_MLME, "port %u: stale channel time-out dropped", (unsigned)port->PortNumber);
        return;
    }
    DBG_WARN(DBG_COMP_MLME, "port %u: time on channel %u over", (unsigned)port->PortNumber,
             (unsigned)a->OffChannelNumber);
    // Reports a failure only if the host's task is still open; after an acknowledgement the task
    // was already completed, and the end of the stay is no news to the host.
    CompleteSend(adapter, port, kSendFailed);
    EndOffChannel(adapter, port);
    // The time can also run out in the idle state, when the grant never came and the frame never
    // reached the machine; then there is no state to leave.
    if (ActionStateMachineGetState(&port->Mlme.ActionMachine) != ACTION_STATE_IDLE) {
        ActionStateMachineSetState(adapter, &port->Mlme.ActionMachine, ACTION_STATE_IDLE);
    }
}

void TraceVerdict(PPORT_BLOCK port, const char* what, ACTION_RX_VERDICT v) {
    if (v == ACTION_RX_TO_HOST || v == ACTION_RX_HANDLED) return;
    DBG_INFO(DBG_COMP_MLME, "port %u: %s dropped: %s", (unsigned)port->PortNumber, what, VerdictName(v));
}

// Public action frames of a Wi-Fi Direct port: P2P public action frames of
// the host-driven device port go to the send machine, those of every other
// port to the driver-run handlers; GAS frames to service discovery on every
// Wi-Fi Direct port.
void PublicActionDispatch(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const MLME_QUEUE_ELEMENT* e) {
    if (e->MsgLen < kHdr + 2) return;
    UCHAR action = e->Msg[kHdr + 1];
    // Actions 9 to 13 are the very ones the switch below takes, so for a Wcid above 30 this gate
    // changes only which trace line the other actions get. The exchanges with peers that have no
    // entry yet still get through.
    if (e->Wcid > 30 && (action < 9 || action > 13)) {
        DBG_INFO(DBG_COMP_P2P, "port %u: public action %u from an unknown sender dropped", (unsigned)port->PortNumber,
                 (unsigned)action);
        return;
    }
    PMLME_QUEUE_ELEMENT element = const_cast<PMLME_QUEUE_ELEMENT>(e);
    static constexpr UCHAR kWfaP2p[4] = {0x50, 0x6F, 0x9A, 0x09};
    switch (action) {
    case 9:
        // The four bytes compared are at 26 to 29, hence the minimum of 30. An action 9 frame with
        // other bytes there leaves the switch and is only traced.
        if (e->MsgLen >= kHdr + 6 && MemoryEqual(e->Msg + kHdr + 2, kWfaP2p, 4)) {
            if (adapter->P2p != NULL && adapter->P2p->DevicePort == port && P2pIsHostDrivenDevicePort(adapter, port)) {
                // The host runs this exchange: the send machine takes the frame.
                MlmeP2pMsPublicActionFrameSignalRecv(adapter, e);
                return;
            }
            P2PPublicAction(adapter, element);
            return;
        }
        break;
    case 10: PeerGasInitialReqAction(adapter, element); return;
    case 11: PeerGasInitialRspAction(adapter, element); return;
    case 12: PeerGasComebackReqAction(adapter, element); return;
    case 13: PeerGasComebackRspAction(adapter, element); return;
    default: break;
    }
    DBG_INFO(DBG_COMP_P2P, "port %u: public action %u not handled", (unsigned)port->PortNumber, (unsigned)action);
}

void VhtActionReceived(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const MLME_QUEUE_ELEMENT* e) {
    ACTION_RX_VERDICT v = FromOurAccessPoint(port, e->Msg, e->MsgLen);
    // ACTION_RX_TO_HOST serves as the mark of a frame still accepted. It is not literally passed
    // to the host: the operating mode is applied inside the driver.
    if (v == ACTION_RX_TO_HOST && e->Msg[kHdr + 1] != VHT_ACTION_OPMODE_NOTIFICATION) v = ACTION_RX_IGNORED;
    if (v == ACTION_RX_TO_HOST && e->MsgLen < kHdr + 3) v = ACTION_RX_TRUNCATED;
    if (v != ACTION_RX_TO_HOST) {
        TraceVerdict(port, "VHT action frame", v);
        return;
    }
    // Bits 0-1 are the channel width, bits 4-6 the receive streams less one, bit 7 the stream
    // type. Example: 0x11 gives width 1, rxNss 1 (two streams) and type 0.
    UCHAR mode = e->Msg[kHdr + 2];
    PeerVHTOperatingModeNotificationAction(adapter, port, (UCHAR)(mode & 3u), (UCHAR)((mode >> 4) & 7u),
                                           (UCHAR)(mode >> 7));
}

}  // namespace

// ---- the rows ----------------------------------------------------------------------------------
void ActionIdleHandler(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT e) {
    PPORT_BLOCK port = PortOf(adapter, e);
    if (port == NULL) return;
    // In the idle state no answer is awaited, so received frames are judged on their own.
    // ACTION_MSG_SEND is the case that starts a send, through SendFromQueue, which moves the
    // machine to the sent state.
    switch (e->MsgType) {
    case ACTION_MSG_PUBLIC:
        if (port->PortType >= PORT_TYPE_P2P_DEVICE && port->PortType <= PORT_TYPE_P2P_CLIENT) {
            PublicActionDispatch(adapter, port, e);
        } else {
            ToHost(adapter, port, e);
        }
        break;
    case ACTION_MSG_RADIO_MEASUREMENT:
        (void)PeerRMAction(adapter, port, e->Msg, e->MsgLen);
        break;
    case ACTION_MSG_P2P_HOST_PUBLIC:
        MlmeP2pMsPublicActionFrameSignalRecv(adapter, e);
        break;
    case ACTION_MSG_WNM:
    case ACTION_MSG_WNM_UNPROTECTED:
        (void)PeerWNMAction(adapter, port, e->Msg, e->MsgLen);
        break;
    case ACTION_MSG_VHT:
        VhtActionReceived(adapter, port, e);
        break;
    case ACTION_MSG_SEND_VHT_OPMODE:
        // The message holds the peer's address in bytes 0 to 5 and the requested mode in byte 6,
        // so seven bytes are needed before either is read.
        if (e->MsgLen >= 7) MlmeVhtOperatingModeNotificationAction(adapter, port, e->Msg, e->Msg[6]);
        break;
    case ACTION_MSG_SEND:
        SendFromQueue(adapter, port, e);
        break;
    // Reached in this state when the grant never came: the machine stays idle while a frame waits
    // for its channel, so the time-out finds it here.
    case ACTION_MSG_CHANNEL_TIME_OVER:
        ChannelTimeOver(adapter, port, e);
        break;
    // Left-over messages of a finished send end up here, such as a resend queued just before the
    // timeout. Dropping them is what stops the resend chain, since a resend is queued again only
    // from the sent state.
    default:
        DBG_INFO(DBG_COMP_MLME, "port %u: action message %u dropped in the idle state", (unsigned)port->PortNumber,
                 (unsigned)e->MsgType);
        break;
    }
}

void ActionSentHandler(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT e) {
    PPORT_BLOCK port = PortOf(adapter, e);
    if (port == NULL) return;
    PMLME_ACTION_PORT a = Act(port);
    switch (e->MsgType) {
    // The host's task completes on the acknowledgement, not on the peer's answer. The wait that
    // follows keeps the machine, and any off-channel stay, open for that answer.
    case ACTION_MSG_ACKED:
        CompleteSend(adapter, port, NDIS_STATUS_SUCCESS);
        ActionStateMachineSetState(adapter, &port->Mlme.ActionMachine, ACTION_STATE_WAIT_RESPONSE);
        break;
    case ACTION_MSG_TIMEOUT:
        DBG_WARN(DBG_COMP_MLME, "port %u: action frame not acknowledged before the send timeout",
                 (unsigned)port->PortNumber);
        CompleteSend(adapter, port, kSendFailed);
        // No answer will be waited for: an off-channel stay ends here too.
        EndOffChannel(adapter, port);
        ActionStateMachineSetState(adapter, &port->Mlme.ActionMachine, ACTION_STATE_IDLE);
        break;
    // Each resend message carries the whole frame and queues the next one from its own bytes, so
    // no separate copy has to be kept on the port. The chain ends at the bound or when the machine
    // leaves this state.
    case ACTION_MSG_RESEND:
        // Repeated until acknowledged, a bounded number of times: a peer
        // that never answers must not keep the air and the frame pool busy.
        if (a->Resends >= ACTION_RESEND_MAX) break;
        // Counting starts at 0 and is tested before the increment, so a frame is handed over at
        // most 1 + ACTION_RESEND_MAX times, the first send included.
        a->Resends++;
        // A busy wait of 10 microseconds that holds the processor, so it has to stay this short.
        KeStallExecutionProcessor(10);
        (void)SendCopy(adapter, e->Msg, e->MsgLen, TxStatusIdFor(port));
        (void)MlmeEnqueue(adapter, port, ACTION_STATE_MACHINE_ID, ACTION_MSG_RESEND, e->MsgLen, e->Msg);
        break;
    // A public frame that does not belong to the current exchange is still of use to the host. It
    // is passed on without a state change, and the wait for the acknowledgement goes on.
    case ACTION_MSG_PUBLIC_OTHER_TOKEN:
        ToHost(adapter, port, e);
        break;
    case ACTION_MSG_CHANNEL_TIME_OVER:
        ChannelTimeOver(adapter, port, e);
        break;
    default:
        DBG_INFO(DBG_COMP_MLME, "port %u: action message %u dropped while sending", (unsigned)port->PortNumber,
                 (unsigned)e->MsgType);
        break;
    }
}

void ActionWaitResponseHandler(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT e) {
    PPORT_BLOCK port = PortOf(adapter, e);
    if (port == NULL) return;
    switch (e->MsgType) {
    // The answer has come, so the machine sends itself the timeout message to share its clean-up:
    // the off-channel stay ends and the state becomes idle. The failure status in that path
    // reaches the host only if its send task is still pending.
    case ACTION_MSG_PUBLIC:
        ToHost(adapter, port, e);
        (void)MlmeEnqueue(adapter, port, ACTION_STATE_MACHINE_ID, ACTION_MSG_TIMEOUT, 0, NULL);
        break;
    case ACTION_MSG_RADIO_MEASUREMENT:
        // PeerRMAction returns ACTION_RX_HANDLED for an accepted neighbor response alone. Any
        // other radio measurement frame leaves the machine waiting until its timer ends the wait.
        if (PeerRMAction(adapter, port, e->Msg, e->MsgLen) == ACTION_RX_HANDLED) {
            ActionStateMachineSetState(adapter, &port->Mlme.ActionMachine, ACTION_STATE_IDLE);
        }
        break;
    case ACTION_MSG_TIMEOUT:
        CompleteSend(adapter, port, kSendFailed);
        EndOffChannel(adapter, port);
        ActionStateMachineSetState(adapter, &port->Mlme.ActionMachine, ACTION_STATE_IDLE);
        break;
    case ACTION_MSG_CHANNEL_TIME_OVER:
        ChannelTimeOver(adapter, port, e);
        break;
    default:
        DBG_INFO(DBG_COMP_MLME, "port %u: action message %u dropped while waiting", (unsigned)port->PortNumber,
                 (unsigned)e->MsgType);
        break;
    }
}

void ActionSentEntry(PADAPTER_BLOCK, PPORT_BLOCK port) {
    // SendHostActionFrame sets this time from the host's dwell time, which may be 0 for a frame on
    // the operating channel. The 1 ms minimum still gives the state a timeout to end it.
    ULONG ms = Act(port)->SendTimeoutMs;
    PlatformSetTimer(port, ActionTimer(port), ms != 0 ? ms : 1);
}
void ActionSentExit(PADAPTER_BLOCK, PPORT_BLOCK port) { PlatformCancelTimer(ActionTimer(port), NULL); }
void ActionWaitResponseEntry(PADAPTER_BLOCK, PPORT_BLOCK port) {
    // Taken from the host's second time value, which may be 0 when no answer is expected; the
    // state then lasts about 1 ms and ends through the timeout message.
    ULONG ms = Act(port)->ResponseWaitMs;
    PlatformSetTimer(port, ActionTimer(port), ms != 0 ? ms : 1);
}
void ActionWaitResponseExit(PADAPTER_BLOCK, PPORT_BLOCK port) { PlatformCancelTimer(ActionTimer(port), NULL); }

// ---- received frames ---------------------------------------------------------------------------
ACTION_RX_VERDICT PeerRMAction(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length) {
    ACTION_RX_VERDICT v = FromOurAccessPoint(port, frame, length);
    // The state decides which frames are welcome: a measurement request only while idle, a
    // neighbor response only while an answer is awaited. Every other pairing ends as
    // ACTION_RX_NOT_ASKED.
    ULONG state = ActionStateMachineGetState(&port->Mlme.ActionMachine);
    // The action octet is read only after the common checks passed; a refused frame may be too
    // short to have one, and 0 stands in for it.
    UCHAR action = v == ACTION_RX_TO_HOST ? frame[kHdr + 1] : 0;
    if (v == ACTION_RX_TO_HOST) {
        if (state == ACTION_STATE_IDLE && action == RM_ACTION_REQUEST) {
            // The first element must be a beacon measurement request, and
            // every element the frame claims must be inside it.
            if (length <= kRmRequestFirstElement + 4) {
                v = ACTION_RX_TRUNCATED;
            } else if (!ElementsFit(frame, length, kRmRequestFirstElement)) {
                v = ACTION_RX_ELEMENT_PAST_FRAME;
            } else if (frame[kRmRequestFirstElement] != kIeMeasurementRequest ||
                       frame[kRmRequestFirstElement + 1] < 3 || frame[kRmRequestFirstElement + 4] != kMeasurementTypeBeacon) {
                v = ACTION_RX_IGNORED;
            }
        } else if (state == ACTION_STATE_WAIT_RESPONSE && action == RM_ACTION_NEIGHBOR_RESPONSE) {
            if (!ElementsFit(frame, length, kRmNeighborFirstElement)) v = ACTION_RX_ELEMENT_PAST_FRAME;
        } else {
            v = ACTION_RX_NOT_ASKED;
        }
    }
    if (v != ACTION_RX_TO_HOST) {
        TraceVerdict(port, "radio measurement frame", v);
        return v;
    }
    if (action == RM_ACTION_NEIGHBOR_RESPONSE) {
        DBGDumpHex("NBR Response:", length, frame, FALSE);
        // The frame goes to the host as a request does, but the different return value matters:
        // ACTION_RX_HANDLED tells ActionWaitResponseHandler that its answer came and the machine
        // may go idle.
        WdiGeneratorIncomingActionFrame(adapter, port, frame, length);
        return ACTION_RX_HANDLED;
    }
    WdiGeneratorIncomingActionFrame(adapter, port, frame, length);
    return ACTION_RX_TO_HOST;
}

ACTION_RX_VERDICT PeerWNMAction(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length) {
    ACTION_RX_VERDICT v = FromOurAccessPoint(port, frame, length);
    if (v == ACTION_RX_TO_HOST) {
        // Only a BSS transition request is taken, and only while idle. The parsing step comes last
        // in this chain because it also rewrites the port's BtmChannels, which a frame refused by
        // the earlier tests must leave untouched.
        if (ActionStateMachineGetState(&port->Mlme.ActionMachine) != ACTION_STATE_IDLE ||
            frame[kHdr + 1] != WNM_ACTION_BTM_REQUEST) {
            v = ACTION_RX_NOT_ASKED;
        } else if (length < kBtmFixedEnd) {
            v = ACTION_RX_TRUNCATED;
        } else if (!PeerWNMBTMRequestPreProc(adapter, port, frame, length)) {
            v = ACTION_RX_ELEMENT_PAST_FRAME;
        }
    }
    if (v != ACTION_RX_TO_HOST) {
        TraceVerdict(port, "WNM frame", v);
        return v;
    }
    // The flag and its timer are set before the frame is indicated, because the host's response
    // clears the one and cancels the other in NdisWdiTraceActionFrameRawData. Set afterwards, they
    // could outlast an answer that had already come.
    WriteUCharRelease(&Act(port)->BtmPending, 1);
    // The access point asks us to move: the host's roam task that answers
    // the request is let through, as after a roaming-needed indication.
    port->Wdi.Conn.RoamAllowed = 1;
    PlatformSetTimer(port, &port->Mlme.Timers.Timer[MLME_TIMER_BTM_ACTION_FRAME], ACTION_BTM_PENDING_MS);
    WdiGeneratorIncomingActionFrame(adapter, port, frame, length);
    return ACTION_RX_TO_HOST;
}

// A candidate the host already knows (in the repository with our SSID) is
// not listed; the current access point always is.
static BOOLEAN KnownCandidate(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* bssid) {
    if (MemoryEqual(bssid, port->CurrentBssid, 6)) return FALSE;
    PBSS_REPOSITORY r = &adapter->Mlme.Reposit;
    // Takes the repository only if it is free at once and never waits for it. When it is busy or
    // has no entries the answer is FALSE, so in doubt the caller lists the candidate rather than
    // losing it.
    if (r->Entry == NULL || InterlockedCompareExchange(&r->RepositBusy, 1, 0) != 0) return FALSE;
    BOOLEAN known = FALSE;
    const PMLME_CONTEXT m = &adapter->Mlme;
    for (ULONG i = 0; i < r->RepositNr && !known; i++) {
        const BSS_ENTRY* b = &r->Entry[i];
        // The length tests come before the SSID comparison and bound it: both lengths must be
        // equal and within MAX_LEN_OF_SSID. The same BSSID under another SSID does not count as
        // known.
        known = MemoryEqual(b->Bssid, bssid, 6) && b->SsidLen == m->JoinSsidLen && b->SsidLen <= MAX_LEN_OF_SSID &&
                MemoryEqual(b->Ssid, m->JoinSsid, b->SsidLen);
    }
    // Every path after the flag was taken must pass here, which is why a match ends the loop
    // through its condition and not with a return.
    InterlockedExchange(&r->RepositBusy, 0);
    return known;
}

BOOLEAN PeerWNMBTMRequestPreProc(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length) {
    PMLME_ACTION_PORT a = Act(port);
    // Cleared before any check, so a request that is refused or brings no candidates cannot leave
    // the channels of an earlier request behind.
    MemoryZero(a->BtmChannels, sizeof a->BtmChannels);
    if (length < kBtmFixedEnd) return FALSE;
    // A request of exactly 31 bytes has only the fixed fields: it is valid and gives no channels.
    if (length < 32) return TRUE;
    UCHAR mode = frame[27];
    // Low byte first: 0x0A 0x00 is 10.
    USHORT disassocTimer = (USHORT)(frame[28] | (frame[29] << 8));
    ULONG at = kBtmFixedEnd;
    if (mode & kBtmTerminationIncluded) {
        // The termination field is a whole element of fixed size: two bytes of id and length plus
        // a body of 10, together the 12 bytes skipped here.
        if (length - at < 12 || frame[at] != kSubTermDuration || frame[at + 1] != 10) return FALSE;
        at += 12;
    }
    if (mode & kBtmSessionUrl) {
        // One length octet and then that many characters. The first test makes the octet readable,
        // the second makes the text fit; with a length of 20 the candidate list starts 21 bytes
        // further on.
        if (length - at < 1 || length - at - 1 < frame[at]) return FALSE;
        at += 1u + frame[at];
    }
    // Everything after the optional fields is the candidate list: each
    // element must fit before any of it is read.
    if (!ElementsFit(frame, length, at)) return FALSE;
    DBGDumpHex("BSS Transition Request Variable Content", length - kBtmFixedEnd, frame + kBtmFixedEnd, FALSE);
    // Other port types have the frame checked like a station but collect no channels, so TRUE does
    // not mean that the list was filled.
    if (port->PortType != PORT_TYPE_STATION) return TRUE;
    // Channels are gathered only when the request carries a candidate list and also says that the
    // access point will drop us or shut down. A mere suggestion to move is accepted with an empty
    // list.
    if ((mode & kBtmPreferredList) == 0 || (mode & (kBtmDisassocImminent | kBtmTerminationIncluded)) == 0) return TRUE;
    ULONG listed = 0;
    // The step reads each length octet without a check of its own; it relies on ElementsFit having
    // walked the same elements from the same start.
    for (; at < length; at += 2u + frame[at + 1]) {
        const UCHAR* el = frame + at;
        if (el[0] != kIeNeighborReport || el[1] < kNeighborFixed) continue;
        // Subelements start at 15 and the element ends at 2 + el[1]. With el[1] = 16 the end is
        // 18: a subelement at 15 of length 1 ends exactly there and its value is el[17]. One that
        // runs past the end stops the walk, and the candidate itself still counts.
        for (ULONG s = 2 + kNeighborFixed; s + 2 <= 2u + el[1] && s + 2u + el[s + 1] <= 2u + el[1]; s += 2u + el[s + 1]) {
            if (el[s] == kSubCandidatePreference && el[s + 1] >= 1) {
                DBG_INFO(DBG_COMP_MLME, "BSS transition candidate preference %u", (unsigned)el[s + 2]);
            }
        }
        if (KnownCandidate(adapter, port, el + 2)) continue;
        UCHAR channel = el[13];
        if (channel == 0 || !ChannelInChannelList(adapter, channel)) continue;
        // Bounds the write into BtmChannels. Later candidates are dropped, so the order in the
        // frame decides which channels are kept.
        if (listed >= ACTION_BTM_CHANNELS) break;
        // Both values belong to the whole request, so with a disassociation announced in fewer
        // than 10 timer units every candidate is passed over and the list stays empty.
        if ((mode & kBtmDisassocImminent) && disassocTimer < 10) continue;
        a->BtmChannels[listed++] = channel;
    }
    return TRUE;
}

// ---- VHT operating mode ------------------------------------------------------------------------
void MlmeVhtOperatingModeNotificationAction(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peer,
                                            UCHAR modeRequest) {
    HEADER_802_11 header;
    ActionFrameHeaderInit(adapter, port, &header, peer, port->CurrentBssid);
    // Bits 0-1 of the request stay the width and bits 2-5 move up to bits 4-7. Example: 0x05 has
    // width 1 and stream field 1 and becomes 0x11, the same layout that VhtActionReceived takes
    // apart.
    UCHAR body[3] = {ACTION_CATEGORY_VHT, VHT_ACTION_OPMODE_NOTIFICATION,
                     (UCHAR)((modeRequest & 3u) | (((modeRequest >> 2) & 0xFu) << 4))};
    UCHAR frame[sizeof header + sizeof body];
    MemoryCopy(frame, &header, sizeof header);
    MemoryCopy(frame + sizeof header, body, sizeof body);
    // Sent directly with status id 0 and not through the action machine, so there is no state
    // change, no resend and no host task to complete.
    NTSTATUS s = SendCopy(adapter, frame, sizeof frame, 0);
    if (!NT_SUCCESS(s)) DBG_WARN(DBG_COMP_MLME, "operating mode notification not sent: 0x%08x", (unsigned)s);
}

void PeerVHTOperatingModeNotificationAction(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR width, UCHAR rxNss,
                                            UCHAR rxNssType) {
    // The adapter's own transmit streams bound what is taken; they stay as
    // they are (the peer's limit goes into its entry), so that a later
    // notification of more streams can still be taken.
    UCHAR streams = PhyTxStreams(PhyStreamWord(adapter));
    // rxNss counts from 0. An adapter with one stream takes only rxNss 0, one with two streams
    // takes 0 and 1, and more streams set no limit here. Width 3 and stream type 1 are refused
    // whatever the streams.
    if (rxNssType == 1 || width == 3 || (streams <= 1 && rxNss > 0) || (streams == 2 && rxNss > 1)) {
        DBG_INFO(DBG_COMP_MLME, "port %u: operating mode width %u, Rx NSS %u (type %u) not taken",
                 (unsigned)port->PortNumber, (unsigned)width, (unsigned)rxNss, (unsigned)rxNssType);
        return;
    }
    PMLME_ACTION_PORT a = Act(port);
    // Recorded on the port before the entry is looked up, so the values are kept even when the
    // access point has no entry yet.
    a->PeerOpModeWidth = width;
    a->PeerOpModeRxNss = rxNss;
    a->PeerOpModeValid = 1;
    PMAC_TABLE_ENTRY entry = MlmeSyncMacTabMatchedBssid(port, port->CurrentBssid);
    if (entry == NULL) {
        DBG_WARN(DBG_COMP_MLME, "port %u: operating mode notification without the access point's entry",
                 (unsigned)port->PortNumber);
        return;
    }
    // What the rates to the access point are chosen from: its width, and
    // its streams (a one-stream peer has no second MCS byte).
    entry->Bandwidth = width;
    entry->SpatialStreams = (UCHAR)(rxNss + 1);
    if (width == 0) entry->Assoc.HtOperation[1] = (UCHAR)(entry->Assoc.HtOperation[1] & ~0x07u);
    if (rxNss == 0) {
        entry->Assoc.HtCapability[4] = 0;
        entry->HtMcsSet[1] = 0;
    }
    // Hands the changed width and streams on for the BSS. A failure is only logged; the entry
    // keeps its new values.
    NTSTATUS s = KqCmdSetBssInfo(adapter, port);
    if (!NT_SUCCESS(s)) DBG_WARN(DBG_COMP_MLME, "BSS information after the operating mode change: 0x%08x", (unsigned)s);
    DBG_INFO(DBG_COMP_MLME, "port %u: access point operates at width %u with %u stream(s)", (unsigned)port->PortNumber,
             (unsigned)width, (unsigned)rxNss + 1);
}

// ---- overlapping-BSS scan parameters -----------------------------------------------------------
static USHORT InRange(const UCHAR* p, USHORT low, USHORT high, USHORT fallback) {
    // Reads a 16-bit value, low byte first. A value out of range is replaced by the fallback, not
    // moved to the nearest bound: a trigger interval of 5 becomes 900, not 10. Both bounds
    // themselves are accepted.
    USHORT v = (USHORT)(p[0] | (p[1] << 8));
    return (v < low || v > high) ? fallback : v;
}

void ObssScanParamSet(PPORT_BLOCK port, const UCHAR* body) {
    if (port == NULL || body == NULL) return;
    OBSS_SCAN_PARAMS* o = &Act(port)->Obss;
    // No length is passed in, so the caller must supply at least 14 bytes: the last field read
    // takes bytes 12 and 13.
    o->PassiveDwell = InRange(body + 0, 5, 1000, 20);
    o->ActiveDwell = InRange(body + 2, 10, 1000, 10);
    o->TriggerScanInterval = InRange(body + 4, 10, 900, 900);
    o->PassiveTotalPerChannel = InRange(body + 6, 200, 10000, 200);
    o->ActiveTotalPerChannel = InRange(body + 8, 20, 10000, 20);
    UCHAR delay = body[10];
    o->DelayFactor = (delay < 5 || delay > 100) ? 5 : delay;
    o->ActivityThreshold = InRange(body + 12, 0, 100, 25);
    // Derived from the two values after their range checks. The fallbacks give 900 * 5 = 4500 and
    // the upper bounds 900 * 100 = 90000, which would not fit in 16 bits.
    o->TransitionDelay = (ULONG)o->TriggerScanInterval * o->DelayFactor;
}

// ---- the host's action frames ------------------------------------------------------------------
static void NdisWdiTraceActionFrameRawData(PADAPTER_BLOCK adapter, PPORT_BLOCK port, BOOLEAN request,
                                           const UCHAR* frame, ULONG length) {
    KQ_UNUSED(adapter);
    if (length < kHdr + 2) return;
    UCHAR category = frame[kHdr], action = frame[kHdr + 1];
    // Requests are only dumped to the trace; the branch for responses below also changes port
    // state.
    if (request) {
        if (category == ACTION_CATEGORY_RADIO_MEASUREMENT && action == 4) DBGDumpHex("NBR Request:", length, frame, FALSE);
        if (category == ACTION_CATEGORY_RADIO_MEASUREMENT && action == 0) DBGDumpHex("BCN Request:", length, frame, FALSE);
        return;
    }
    if (category == ACTION_CATEGORY_WNM && action == WNM_ACTION_BTM_RESPONSE) {
        if (length >= kHdr + 5) {
            DBG_INFO(DBG_COMP_MLME, "BSS transition response: status %u, termination delay %u", (unsigned)frame[27],
                     (unsigned)frame[28]);
        }
        // The host has answered the transition request, so the pending mark ends here, as soon as
        // the response is built and before it is queued. Leaving out this call would keep
        // BtmPending set until its timer ran out.
        PlatformCancelTimer(&port->Mlme.Timers.Timer[MLME_TIMER_BTM_ACTION_FRAME], NULL);
        WriteUCharRelease(&Act(port)->BtmPending, 0);
        if (length >= 30) DBGDumpHex("BSS Transition Response Variable Content", length - 29, frame + 29, FALSE);
    } else if (category == ACTION_CATEGORY_RADIO_MEASUREMENT && action == RM_ACTION_REPORT && length >= 32) {
        DBGDumpHex("BCN Report:", length, frame, FALSE);
    }
}

UCHAR ActionOperatingChannel(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    // 0 means that no channel is held by a connection. SendHostActionFrame then treats every frame
    // as off-channel.
    if (adapter == NULL || port == NULL || (PortFlagsWhole(port) & PORT_FLAG_STA_CONNECTED) == 0) return 0;
    return MlmeCurrentChannel(adapter) != 0 ? MlmeCurrentChannel(adapter) : (UCHAR)port->Channel;
}

NTSTATUS MlmeTxActionFrameRequestChannel(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR channel, ULONG durationMs,
                                         BOOLEAN armTimer) {
    if (adapter == NULL || port == NULL) return STATUS_INVALID_PARAMETER;
    PMLME_ACTION_PORT a = Act(port);
    // The flag is set before the timer starts, because ChannelSwitchTimeoutCallback uses it to
    // tell an action frame's stay from a Wi-Fi Direct listen. A caller that passes FALSE for
    // armTimer keeps track of the time itself.
    if (armTimer) {
        WriteUCharRelease(&a->OffChannel, 1);
        PlatformSetTimer(port, ChannelSwitchTimer(port), durationMs);
    }
    NTSTATUS s = KqCmdChPrivilage(adapter, port, channel, 0, ACTION_CHANNEL_REQUEST_KIND, durationMs, NULL, 0, 0);
    // Undoes exactly what was armed above, so a refused request leaves no timer running and does
    // not block the next send.
    if (!NT_SUCCESS(s) && armTimer) {
        PlatformCancelTimer(ChannelSwitchTimer(port), NULL);
        WriteUCharRelease(&a->OffChannel, 0);
    }
    return s;
}

// What an off-channel request must hold: a channel of the domain, a send
// timeout, and a stay short enough for the link to the access point.
static NDIS_STATUS CheckOffChannelRequest(PADAPTER_BLOCK adapter, const ACTION_SEND_PARAMS* p, PULONG stayMs) {
    // Values above 255 are refused before the cast to one byte; otherwise channel 257 would be
    // looked up as channel 1.
    if (p->Channel == 0 || p->Channel > 255 || !ChannelInChannelList(adapter, (UCHAR)p->Channel)) {
        DBG_WARN(DBG_COMP_MLME, "action frame for channel %u refused: not a channel of the domain",
                 (unsigned)p->Channel);
        return STATUS_INVALID_PARAMETER;
    }
    if (p->DwellMs == 0) {
        DBG_WARN(DBG_COMP_MLME, "action frame for channel %u refused: no time on the channel", (unsigned)p->Channel);
        return STATUS_INVALID_PARAMETER;
    }
    // Summed in 64 bits: the host's two values must not wrap around.
    ULONG64 stay = (ULONG64)p->DwellMs + p->SecondMs + ACTION_OFF_CHANNEL_MARGIN_MS;
    if (stay > ACTION_OFF_CHANNEL_MAX_MS) {
        DBG_WARN(DBG_COMP_MLME, "action frame for channel %u refused: %u + %u ms away is too long",
                 (unsigned)p->Channel, (unsigned)p->DwellMs, (unsigned)p->SecondMs);
        return STATUS_INVALID_PARAMETER;
    }
    *stayMs = (ULONG)stay;
    return NDIS_STATUS_SUCCESS;
}

static NDIS_STATUS SendHostActionFrame(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const ACTION_SEND_PARAMS* p,
                                       BOOLEAN request) {
    // Leaves room for the 24-byte header in front of the body, so the finished frame still fits in
    // one MLME buffer.
    if (adapter == NULL || port == NULL || p == NULL || p->Body == NULL || p->BodyLength == 0 ||
        p->BodyLength > MLME_BUFFER_SIZE - kHdr) {
        return STATUS_INVALID_PARAMETER;
    }
    PMLME_ACTION_PORT a = Act(port);
    // One frame at a time per port, since the timeouts, the held frame and the channel number
    // exist once. The state alone is not enough: while a frame waits for its channel the machine
    // is idle, and only the two flags show it.
    if (ActionStateMachineGetState(&port->Mlme.ActionMachine) != ACTION_STATE_IDLE ||
        ReadUCharAcquire(&a->ChannelRequestPending) != 0 || ReadUCharAcquire(&a->OffChannel) != 0) {
        DBG_WARN(DBG_COMP_MLME, "port %u: action frame refused: the last one is still out", (unsigned)port->PortNumber);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Without a connection there is no channel the radio keeps: every
    // frame asks for its own.
    ULONG current = ActionOperatingChannel(adapter, port);
    // Example: connected on channel 6, a frame for 6 is queued at once and one for 11 must first
    // get its channel.
    BOOLEAN offChannel = current == 0 || p->Channel != current;
    // On the connected BSS's channel a unicast frame goes only to a peer of
    // the BSS.  A peer on another channel is never in the BSS's table (it
    // holds the access point alone), so there the check cannot apply.
    BOOLEAN group = (p->Peer[0] & 1u) != 0;
    if (port->PortNumber == 0 && (PortFlagsWhole(port) & PORT_FLAG_STA_CONNECTED) && !group && !offChannel &&
        MlmeSyncMacTabMatchedBssid(port, p->Peer) == NULL) {
        DBG_WARN(DBG_COMP_MLME, "action frame to a peer we are not associated with refused");
        return STATUS_UNSUCCESSFUL;
    }
    ULONG stayMs = 0;
    // Checked before a buffer is taken or a port field is changed, so a refusal leaves nothing to
    // undo.
    if (offChannel) {
        NDIS_STATUS c = CheckOffChannelRequest(adapter, p, &stayMs);
        if (c != NDIS_STATUS_SUCCESS) return c;
    }
    PUCHAR frame = NULL;
    if (!NT_SUCCESS(MlmeAllocateMemoryEx(adapter, MLME_OWNER_TAG(125, __LINE__), &frame))) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // A request gives up 80 ms of its dwell time when it has more than that: 200 becomes 120,
    // while 80 stays 80. A response keeps the full time.
    a->SendTimeoutMs = (request && p->DwellMs > 80) ? p->DwellMs - 80 : p->DwellMs;
    a->ResponseWaitMs = p->SecondMs;
    ActionFrameHeaderInit(adapter, port, (PHEADER_802_11)frame, p->Peer, p->Peer);
    MemoryCopy(frame + kHdr, p->Body, p->BodyLength);
    ULONG length = kHdr + p->BodyLength;
    // Needed for more than the trace: for a BSS transition response this call also ends the
    // pending mark and its timer.
    NdisWdiTraceActionFrameRawData(adapter, port, request, frame, length);
    if (!offChannel) {
        BOOLEAN queued = MlmeEnqueue(adapter, port, ACTION_STATE_MACHINE_ID, ACTION_MSG_SEND, length, frame);
        // The buffer is freed whether or not the message was queued, so the queue must not be
        // given anything that still points into it.
        MlmeFreeMemory(adapter, frame);
        return queued ? NDIS_STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    }
    // The frame waits for its channel; the grant hands it to the machine.
    a->OffChannelNumber = (UCHAR)p->Channel;
    (void)InterlockedIncrement(&a->OffChannelRequest);
    // Length and pending flag are written before the exchange publishes the pointer, so whoever
    // takes the frame finds the length that goes with it.
    a->HeldLength = length;
    WriteUCharRelease(&a->ChannelRequestPending, 1);
    (void)InterlockedExchangePointer(&a->HeldFrame, frame);
    DBG_INFO(DBG_COMP_MLME, "port %u: action frame waits for channel %u (%u ms)", (unsigned)port->PortNumber,
             (unsigned)p->Channel, (unsigned)stayMs);
    NTSTATUS s = MlmeTxActionFrameRequestChannel(adapter, port, (UCHAR)p->Channel, stayMs, TRUE);
    if (!NT_SUCCESS(s)) {
        DBG_WARN(DBG_COMP_MLME, "port %u: channel %u not asked for: 0x%08x", (unsigned)port->PortNumber,
                 (unsigned)p->Channel, (unsigned)s);
        // MlmeTxActionFrameRequestChannel has already undone its timer and flag; the frame is
        // taken back here by exchange, in case something else took it first. The pending flag is
        // cleared last, so no new send starts while the old frame is still held.
        PVOID back = InterlockedExchangePointer(&a->HeldFrame, NULL);
        if (back != NULL) MlmeFreeMemory(adapter, back);
        WriteUCharRelease(&a->ChannelRequestPending, 0);
        return (NDIS_STATUS)s;
    }
    return NDIS_STATUS_SUCCESS;
}

BOOLEAN MlmeTakeHeldActionFrame(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PVOID* buffer, ULONG* length) {
    KQ_UNUSED(adapter);
    if (port == NULL || buffer == NULL || length == NULL) return FALSE;
    PMLME_ACTION_PORT a = Act(port);
    // On TRUE the caller owns the buffer and must release it with MlmeFreeMemory; on FALSE the
    // outputs are left as they were.
    PVOID held = InterlockedExchangePointer(&a->HeldFrame, NULL);
    if (held == NULL) return FALSE;
    *buffer = held;
    *length = a->HeldLength;
    // Only the wait for the grant is over. OffChannel stays set until EndOffChannel, so further
    // sends are still refused during the stay.
    WriteUCharRelease(&a->ChannelRequestPending, 0);
    return TRUE;
}

// Frees only the frame. The channel request and its timer are not touched here; they end through
// EndOffChannel.
void MlmeDropHeldActionFrame(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    PVOID held = NULL;
    ULONG length = 0;
    if (!MlmeTakeHeldActionFrame(adapter, port, &held, &length)) return;
    DBG_INFO(DBG_COMP_MLME, "port %u: action frame of the aborted send dropped before its channel came",
             (unsigned)port->PortNumber);
    MlmeFreeMemory(adapter, held);
}

NDIS_STATUS NdisWdiSendRequestActionFrame(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const ACTION_SEND_PARAMS* p) {
    // With multi-channel operation active, the wait for the grant comes before the check that the
    // last frame is done and before the operating channel is read.
    if (MultiChannelGetActiveByte(adapter) != 0) MultiChannelWaitForChannelGrant(adapter, port);
    return SendHostActionFrame(adapter, port, p, TRUE);
}

NDIS_STATUS NdisWdiSendResponseActionFrame(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const ACTION_SEND_PARAMS* p) {
    // The same wait as for a request. The FALSE below keeps the full dwell time as the send
    // timeout and makes the trace step look for a transition response.
    if (MultiChannelGetActiveByte(adapter) != 0) MultiChannelWaitForChannelGrant(adapter, port);
    return SendHostActionFrame(adapter, port, p, FALSE);
}

void WdiGeneratorIncomingActionFrame(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length) {
    // 0 means that the channel was not noted, and the current one is reported.
    WdiGeneratorIncomingActionFrameOn(adapter, port, frame, length, 0);
}

void WdiGeneratorIncomingActionFrameOn(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length,
                                       ULONG heardOn) {
    if (adapter == NULL || port == NULL || frame == NULL || length < kHdr) {
        DBG_WARN(DBG_COMP_WDI, "incoming action frame without adapter, port or frame");
        return;
    }
    // The channel the frame was heard on comes first, then the adapter's current channel, then the
    // port's own.
    ULONG channel = heardOn != 0                       ? heardOn
                    : MlmeCurrentChannel(adapter) != 0 ? MlmeCurrentChannel(adapter)
                                                        : port->Channel;
    // Channels 1 to 14 are reported as band 1 and higher ones, such as 36, as band 2.
    ULONG band = channel < 15 ? 1u : 2u;
    // The body without its header, plus 64 bytes for what the TLV encoding adds around it. The
    // same figure is needed again when the buffer is freed.
    ULONG capacity = length - kHdr + 64;
    PUCHAR tlvs = NULL;
    if (!NT_SUCCESS(KQ_ALLOC(adapter, &tlvs, capacity, KQ_TAG_WDI_INDICATION))) {
        DBG_ERROR(DBG_COMP_WDI, "no buffer for the incoming action frame");
        return;
    }
    ULONG n = WdiTlvGenerateActionFrameReceived(((const HEADER_802_11*)frame)->Addr2, channel, band, frame + kHdr,
                                                length - kHdr, tlvs, capacity);
    // A result of 0 means that no TLV was built; nothing is indicated then, but the buffer is
    // still freed below.
    if (n != 0) {
        WdiEventIndicateStatus(adapter, NULL, (USHORT)port->PortNumber, NULL,
                               NDIS_STATUS_WDI_INDICATION_ACTION_FRAME_RECEIVED, 0, NDIS_STATUS_SUCCESS, tlvs, n, 1);
    }
    FreeMemoryWithMetaData(tlvs, capacity);
}

// ---- timers ------------------------------------------------------------------------------------
static PPORT_BLOCK TimerPort(PVOID context) {
    PPORT_BLOCK port = (PPORT_BLOCK)context;
    if (port == NULL || port->Adapter == NULL) return NULL;
    // A timer may still fire while the adapter goes down or restarts. The NULL makes each callback
    // return without queueing work or touching the port.
    if (AdapterFlagTest(port->Adapter, ADAPTER_FLAG_HALTING | ADAPTER_FLAG_RESTARTING)) return NULL;
    return port;
}

void KQ_API ActionFrameTimeoutCallback(PVOID, PVOID context, PVOID, PVOID) {
    PPORT_BLOCK port = TimerPort(context);
    // The callback changes no state itself. It queues a message, so the state is judged when the
    // machine handles it, and a timeout that comes too late is dropped by the idle state.
    if (port != NULL) (void)MlmeEnqueue(port->Adapter, port, ACTION_STATE_MACHINE_ID, ACTION_MSG_TIMEOUT, 0, NULL);
}

void KQ_API BTMActionFrameTimeoutCallback(PVOID, PVOID context, PVOID, PVOID) {
    PPORT_BLOCK port = TimerPort(context);
    // The host did not answer the transition request in time. Only the pending mark is dropped;
    // the action machine took no part in that wait and is not told.
    if (port != NULL) WriteUCharRelease(&Act(port)->BtmPending, 0);
}

// The stay of an off-channel action frame is over; any other use of the
// timer (the Wi-Fi Direct listen) resumes on the P2P command thread.
void KQ_API ChannelSwitchTimeoutCallback(PVOID, PVOID context, PVOID, PVOID) {
    PPORT_BLOCK port = TimerPort(context);
    if (port == NULL) return;
    PMLME_ACTION_PORT a = Act(port);
    if (ReadUCharAcquire(&a->OffChannel) != 0) {
        // The request number is taken when the timer fires and travels in the message, so
        // ChannelTimeOver can tell whether the port has moved on to a newer request by the time it
        // runs.
        LONG request = ReadNoFence(&a->OffChannelRequest);
        (void)MlmeEnqueue(port->Adapter, port, ACTION_STATE_MACHINE_ID, ACTION_MSG_CHANNEL_TIME_OVER, sizeof request,
                          &request);
        return;
    }
    if (!NT_SUCCESS(KQEnqueueInternalCmd(port->Adapter, port, kP2pResumeListen, NULL, 0))) {
        DBG_WARN(DBG_COMP_P2P, "listen resume not queued");
    }
}
