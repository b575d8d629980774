// The SA query machine (machine 18).
#include "Common/KqBase.h"
#include "Common/mlme/MlmeSaQuery.h"
#include "Common/mlme/MlmeAssoc.h"
#include "Common/mlme/MlmeFrame.h"
#include "Common/mlme/Keys.h"
#include "Common/mlme/MlmeServices.h"
#include "Common/FwReader.h"
#include "Common/InternalCmd.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonControl.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPlatform.h"

namespace {

PPLATFORM_TIMER ReqTimer(PPORT_BLOCK port) { return &port->Mlme.Timers.Timer[MLME_TIMER_PMF_REQ_TIMEOUT]; }
PPLATFORM_TIMER ConfirmTimer(PPORT_BLOCK port) { return &port->Mlme.Timers.Timer[MLME_TIMER_PMF_CONFIRM_TIMEOUT]; }

// Called when a query ends (answered, expired or restarted). The flag goes up before the cancels
// because the request callback re-arms its own timer: a callback that reads the flag after this
// point returns before arming or sending again, which cancelling alone would not ensure.
void StopTimers(PPORT_BLOCK port) {
    (void)InterlockedExchange(&port->Mlme.Sta.SaQueryStopped, 1);
    BOOLEAN cancelled = FALSE;
    PlatformCancelTimer(ReqTimer(port), &cancelled);
    PlatformCancelTimer(ConfirmTimer(port), &cancelled);
}

// Moves the machine only when the state really changes, so PmfRestart on an idle machine makes no
// transition.
void SetState(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG state, ULONG msg) {
    PSTATE_MACHINE sm = &port->Mlme.PmfMachine;
    if (sm->CurrState != state) StateMachineSetState(adapter, sm, port->PortNumber, state, msg);
}

// Both timer callbacks ask this before they queue, send or re-arm, so a timer that fires during
// teardown starts no new work.
BOOLEAN Halting(PADAPTER_BLOCK adapter) {
    return AdapterFlagTest(adapter, ADAPTER_FLAG_HALTING | ADAPTER_FLAG_RESTARTING | ADAPTER_FLAG_SURPRISE_REMOVED);
}

}  // namespace

// Runs on the MLME thread and from the request timer's callback, so the request counter is
// advanced with an interlocked operation. For a request the passed `transId` is overwritten, which
// is why callers give 0; a response must echo the peer's identifier unchanged.
USHORT PmfSendSaQuery(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR action, USHORT transId) {
    if (action == SA_QUERY_ACTION_REQUEST) {
        // The counter is wider than the frame field and keeps its upper bits: after 65535 it holds
        // 65536 and the identifier sent is 0. Readers must cut it to 16 bits in the same way
        // before they compare.
        transId = (USHORT)InterlockedIncrement(&port->Mlme.Sta.SaQueryTransId);
    }
    PUCHAR frame = NULL;
    if (!NT_SUCCESS(MlmeAllocateMemoryEx(adapter, MLME_OWNER_TAG(123, __LINE__), &frame))) {
        DBG_WARN(DBG_COMP_CONNECT, "port %u: no frame memory for an SA query", (unsigned)port->PortNumber);
        return transId;
    }
    HEADER_802_11 hdr;
    ActionFrameHeaderInit(adapter, port, &hdr, port->CurrentBssid, port->CurrentBssid);
    hdr.FrameControl |= 0x4000u;   // a robust action frame: the chip protects it
    MemoryCopy(frame, &hdr, sizeof hdr);
    frame[24] = SA_QUERY_CATEGORY;
    frame[25] = action;
    // Low byte first, the order in which PeerSaQuerySanity reads it back: identifier 0x1234 goes
    // out as 34 12.
    frame[26] = (UCHAR)transId;
    frame[27] = (UCHAR)(transId >> 8);
    DBG_INFO(DBG_COMP_CONNECT, "port %u: SA query %s, transaction %u", (unsigned)port->PortNumber,
             action == SA_QUERY_ACTION_REQUEST ? "request" : "response", (unsigned)transId);
    (void)MlmeSendMgmtFrame(adapter, frame, SA_QUERY_FRAME_LEN);
    return transId;
}

// On FALSE some outputs may already be written, because the fields are read in turn; callers must
// use them only after TRUE.
BOOLEAN PeerSaQuerySanity(PADAPTER_BLOCK adapter, const UCHAR* frame, ULONG length, PUCHAR addr2, PUCHAR action,
                          PUSHORT transId) {
    FW_READER r;
    FwReaderInit(&r, frame, length);
    UCHAR category = 0;
    // The order matters: `category` and `*action` are compared only once every read has succeeded.
    // The last field ends at byte 28, so a frame of 27 bytes fails at the identifier.
    if (!FwReaderBytesAt(&r, 10, addr2, 6) || !FwReaderU8At(&r, 24, &category) || !FwReaderU8At(&r, 25, action) ||
        !FwReaderU16At(&r, 26, transId) || category != SA_QUERY_CATEGORY || *action > SA_QUERY_ACTION_RESPONSE) {
        adapter->Mlme.Assoc.SaQueryDrops++;
        DBG_WARN(DBG_COMP_CONNECT, "SA query frame of %u bytes refused", (unsigned)length);
        return FALSE;
    }
    return TRUE;
}

// ---- the machine ---------------------------------------------------------------------------------
void PmfStartSaQueryAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT e) {
    PPORT_BLOCK port = MlmeElementPort(adapter, e);
    if (port == NULL) return;
    UCHAR addr2[6];
    USHORT reason = 0;
    if (!PeerDisassocSanity(adapter, port, e->Msg, e->MsgLen, addr2, &reason)) return;
    // While PMF_IDLE, only a frame that names our BSSID as sender starts a query; otherwise frames
    // of unrelated networks would set off requests.
    if (!MemoryEqual(addr2, port->CurrentBssid, 6)) {
        DBG_INFO(DBG_COMP_CONNECT, "port %u: unprotected deauthentication from another sender ignored",
                 (unsigned)port->PortNumber);
        return;
    }
    DBG_INFO(DBG_COMP_CONNECT, "port %u: unprotected deauthentication (reason %u): SA query",
             (unsigned)port->PortNumber, (unsigned)reason);
    (void)InterlockedIncrement(&port->Mlme.Sta.SaQueryAttempt);
    (void)PmfSendSaQuery(adapter, port, SA_QUERY_ACTION_REQUEST, 0);
    // The state must change before the empty timeout message below is handled, since the table
    // gives PMF_SA_QUERY_TIMEOUT an action only in this state; in PMF_IDLE it would be dropped and
    // the confirm timer never armed.
    SetState(adapter, port, PMF_WAIT_SA_QUERY_RSP, e->MsgType);
    (void)InterlockedExchange(&port->Mlme.Sta.SaQueryStopped, 0);
    // Armed after the stop flag is cleared, because a callback that still saw the flag would
    // return and end the repetition. With the first request sent at once, the repeats fall at
    // about 201, 402, 603 and 804 ms; the next, at 1005 ms, would come after the confirm timeout.
    PlatformSetTimer(port, ReqTimer(port), PMF_REQ_INTERVAL_MS);
    // The confirm timer is armed by the machine's own next message, which
    // the handler takes before anything queued later.
    (void)MlmeEnqueue(adapter, port, PMF_STATE_MACHINE, PMF_SA_QUERY_TIMEOUT, 0, NULL);
}

// One message serves two purposes, told apart by its length: an empty body arms the confirm timer
// at the start of a query, and a body holding a LONG attempt number reports that the timer has
// expired.
void PmfStartConfirmTimerAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT e) {
    PPORT_BLOCK port = MlmeElementPort(adapter, e);
    if (port == NULL) return;
    if (e->MsgLen == 0) {
        PlatformSetTimer(port, ConfirmTimer(port), PMF_CONFIRM_TIMEOUT_MS);
        return;
    }
    LONG attempt = 0;
    if (e->MsgLen == sizeof attempt) MemoryCopy(&attempt, e->Msg, sizeof attempt);
    // The number must match the current attempt, because the query may have ended while the
    // message was queued. Example: the timer expires in attempt 5, a response handled first raises
    // the counter to 6, and a new query makes it 7; the message with 5 must not disconnect that
    // new query.
    if (e->MsgLen != sizeof attempt || attempt != ReadNoFence(&port->Mlme.Sta.SaQueryAttempt)) {
        DBG_INFO(DBG_COMP_CONNECT, "port %u: stale SA query timeout dropped", (unsigned)port->PortNumber);
        return;
    }
    // No response: the access point really has dropped us.
    StopTimers(port);
    SetState(adapter, port, PMF_IDLE, e->MsgType);
    DBG_WARN(DBG_COMP_CONNECT, "port %u: SA query unanswered: disconnecting", (unsigned)port->PortNumber);
    UCHAR record[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0};
    // The disconnect is queued as an internal command and not carried out here; if queueing fails
    // it is only logged, and the machine is already idle by then.
    if (!NT_SUCCESS(KQEnqueueInternalCmd(adapter, port, INTERNAL_CMD_DISCONNECT, record, sizeof record))) {
        DBG_ERROR(DBG_COMP_CONNECT, "port %u: disconnect after the SA query not queued", (unsigned)port->PortNumber);
    }
}

// Ends the query in favour of the connection. The sender and the latest identifier must both
// match; otherwise the timers keep running and the machine goes on waiting.
void PmfPeerSaQueryRspAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT e) {
    PPORT_BLOCK port = MlmeElementPort(adapter, e);
    if (port == NULL) return;
    UCHAR addr2[6], action = 0;
    USHORT transId = 0;
    if (!PeerSaQuerySanity(adapter, e->Msg, e->MsgLen, addr2, &action, &transId)) return;
    // Cut to 16 bits like the identifier in the frame: a counter of 0x10005 was sent as 5. Since
    // each repeat takes a new number, a response to request 7 that is handled after request 8 went
    // out no longer counts.
    USHORT last = (USHORT)ReadNoFence(&port->Mlme.Sta.SaQueryTransId);
    if (!MemoryEqual(addr2, port->CurrentBssid, 6) || transId != last) {
        DBG_INFO(DBG_COMP_CONNECT, "port %u: SA query response %u (waiting for %u) ignored",
                 (unsigned)port->PortNumber, (unsigned)transId, (unsigned)last);
        return;
    }
    // The timers stop first, then the attempt number is raised below, so that an expiry already
    // queued by the confirm timer is recognised as stale.
    StopTimers(port);
    SetState(adapter, port, PMF_IDLE, e->MsgType);
    (void)InterlockedIncrement(&port->Mlme.Sta.SaQueryAttempt);
    DBG_INFO(DBG_COMP_CONNECT, "port %u: SA query answered: the connection stays", (unsigned)port->PortNumber);
}

// Answers the access point's own query with the identifier it sent. It touches neither the timers
// nor the attempt number, and leaves the state as it is.
void PmfPeerSaQueryReqAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT e) {
    PPORT_BLOCK port = MlmeElementPort(adapter, e);
    if (port == NULL) return;
    UCHAR addr2[6], action = 0;
    USHORT transId = 0;
    if (!PeerSaQuerySanity(adapter, e->Msg, e->MsgLen, addr2, &action, &transId)) return;
    // While an association or reassociation response is outstanding, no answer is given.
    ULONG assoc = port->Mlme.AssocMachine.CurrState;
    if (assoc == ASSOC_WAIT_RSP || assoc == REASSOC_WAIT_RSP) {
        DBG_INFO(DBG_COMP_CONNECT, "port %u: SA query request during association ignored", (unsigned)port->PortNumber);
        return;
    }
    if (!MemoryEqual(addr2, port->CurrentBssid, 6)) {
        DBG_INFO(DBG_COMP_CONNECT, "port %u: SA query request from another sender ignored", (unsigned)port->PortNumber);
        return;
    }
    (void)PmfSendSaQuery(adapter, port, SA_QUERY_ACTION_RESPONSE, transId);
}

// Raising the attempt number matters as much as stopping the timers: a timeout message may already
// be in the queue, and cancelling a timer does not take it back.
void PmfRestart(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    StopTimers(port);
    (void)InterlockedIncrement(&port->Mlme.Sta.SaQueryAttempt);
    SetState(adapter, port, PMF_IDLE, PMF_SA_QUERY_TIMEOUT);
}

// ---- timers ------------------------------------------------------------------------------------------
void KQ_API PmfReqTimeoutActionTimerCallback(PVOID, PVOID context, PVOID, PVOID) {
    PPORT_BLOCK port = (PPORT_BLOCK)context;
    if (port == NULL || port->Adapter == NULL) return;
    PADAPTER_BLOCK adapter = port->Adapter;
    // Checked before re-arming, so one callback that sees the flag ends the whole chain of
    // requests.
    if (ReadNoFence(&port->Mlme.Sta.SaQueryStopped) != 0 || Halting(adapter)) return;
    // Each firing arms the next one, and does so before sending, so a request that gets no frame
    // memory does not break the chain.
    PlatformSetTimer(port, ReqTimer(port), PMF_REQ_INTERVAL_MS);
    (void)PmfSendSaQuery(adapter, port, SA_QUERY_ACTION_REQUEST, 0);
}

// Stops the requests at once; the machine's state and the disconnect move
// on the MLME thread.
void KQ_API PmfConfirmTimeoutActionTimerCallback(PVOID, PVOID context, PVOID, PVOID) {
    PPORT_BLOCK port = (PPORT_BLOCK)context;
    if (port == NULL || port->Adapter == NULL) return;
    PADAPTER_BLOCK adapter = port->Adapter;
    (void)InterlockedExchange(&port->Mlme.Sta.SaQueryStopped, 1);
    if (Halting(adapter)) return;
    // The message carries the attempt number current at expiry; PmfStartConfirmTimerAction
    // compares it with the number current when the message is handled.
    LONG attempt = ReadNoFence(&port->Mlme.Sta.SaQueryAttempt);
    (void)MlmeEnqueue(adapter, port, PMF_STATE_MACHINE, PMF_SA_QUERY_TIMEOUT, sizeof attempt, &attempt);
}

// ---- the table ---------------------------------------------------------------------------------------
void PmfStateMachineInit(PADAPTER_BLOCK, PSTATE_MACHINE sm, PSTATE_MACHINE_FUNC* table) {
    // Pairs of state and message that get no action below fall to Drop. The timeout therefore has
    // an effect only while a response is awaited.
    StateMachineInit(sm, table, PMF_NR_STATE, PMF_NR_MSG, Drop, PMF_IDLE, 0);
    StateMachineSetNames(sm, PMF_STATE_MACHINE, MlmeMachineNames(PMF_STATE_MACHINE));
    StateMachineSetAction(sm, PMF_IDLE, PMF_PEER_UNPROTECTED_DEAUTH, PmfStartSaQueryAction);
    StateMachineSetAction(sm, PMF_IDLE, PMF_PEER_SA_QUERY_REQ, PmfPeerSaQueryReqAction);
    StateMachineSetAction(sm, PMF_WAIT_SA_QUERY_RSP, PMF_PEER_SA_QUERY_RSP, PmfPeerSaQueryRspAction);
    StateMachineSetAction(sm, PMF_WAIT_SA_QUERY_RSP, PMF_SA_QUERY_TIMEOUT, PmfStartConfirmTimerAction);
}

// ---- group-addressed robust frames ----------------------------------------------------------

namespace {

constexpr UCHAR kMmieId = 76;
constexpr UCHAR kMmieLength = 16;
constexpr USHORT kMmieBytes = 18;   // id, length, key id (2), IPN (6), MIC (8)

// Action categories that go unprotected: public, HT, unprotected WNM,
// self-protected, unprotected DMG, vendor-specific.
BOOLEAN RobustActionCategory(UCHAR category) {
    // Anything not listed counts as robust, so an unknown category needs a verified MIC and is not
    // let through unchecked.
    switch (category) {
    case 4: case 7: case 11: case 15: case 20: case 127: return FALSE;
    default: return TRUE;
    }
}

}  // namespace

// The checks run from the chip's verdict through the element's layout to the packet number, and
// `why` is set only on refusal. An action frame with an empty body has no category to judge and
// goes on.
BOOLEAN PmfGroupFrameAllowed(PPORT_BLOCK port, const RX_DESCRIPTOR* d, ULONG subtype, const UCHAR* body,
                             USHORT bodyLength, const char** why) {
    if (subtype == MGMT_SUBTYPE_ACTION) {
        if (bodyLength < 1 || !RobustActionCategory(body[0])) return TRUE;
    } else if (subtype != MGMT_SUBTYPE_DISASSOC && subtype != MGMT_SUBTYPE_DEAUTH) {
        return TRUE;
    }
    if (RXD_SEC_MODE(d) != KEY_CIPHER_BIP || RXD_ICV_ERROR(d) != 0 || RXD_DECRYPT_PROBLEM(d) != 0) {
        *why = "group robust frame without a verified BIP MIC";
        return FALSE;
    }
    // Keeps the subtraction below from stepping in front of the body.
    if (bodyLength < kMmieBytes) {
        *why = "group robust frame too short for its MIC element";
        return FALSE;
    }
    // The element must be the last thing in the body. A deauthentication with a 2-byte reason and
    // the element has 20 bytes, so `e` points at offset 2.
    const UCHAR* e = body + bodyLength - kMmieBytes;
    if (e[0] != kMmieId || e[1] != kMmieLength) {
        *why = "group robust frame without a MIC element at its end";
        return FALSE;
    }
    ULONG keyId = (ULONG)e[2] | ((ULONG)e[3] << 8);
    ULONG64 ipn = 0;
    // The packet number is stored low byte first: bytes 01 02 00 00 00 00 give 0x0201, or 513.
    for (ULONG i = 0; i < 6; i++) ipn |= (ULONG64)e[4 + i] << (8 * i);
    // Asked last, so only a frame that the chip verified and whose element is well formed reaches
    // the replay check.
    if (!MlmeInfoAcceptMgmtIpn(port, keyId, ipn)) {
        DBG_INFO(DBG_COMP_CONNECT, "port %u: BIP key %u IPN 0x%llx refused (replay or no such key)",
                 (unsigned)port->PortNumber, (unsigned)keyId, (unsigned long long)ipn);
        *why = "group robust frame replayed or under an unknown key";
        return FALSE;
    }
    return TRUE;
}
