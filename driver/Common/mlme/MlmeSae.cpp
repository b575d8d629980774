// The SAE machine (machine 19).
#include "Common/KqBase.h"
#include "Common/mlme/MlmeSae.h"
#include "Common/mlme/MlmeAssoc.h"
#include "Common/mlme/MlmeAuth.h"
#include "Common/mlme/MlmeCntl.h"
#include "Common/mlme/MlmeFrame.h"
#include "Common/mlme/MlmeServices.h"
#include "Common/FwReader.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPlatform.h"
#include "platform/wdi/Wdi.h"
#include "platform/wdi/WdiGenerator.h"

namespace {

// 24 header bytes and three 16-bit fields; the commit or confirm body starts here.
constexpr ULONG kAuthFixed = 30;   // header, algorithm, sequence, status

PPLATFORM_TIMER SaeTimer(PPORT_BLOCK port) { return &port->Mlme.Timers.Timer[MLME_TIMER_SAE_TIMEOUT]; }

// The result is not used: a callback that has already begun can still queue its message, and the
// attempt number is what makes such a message harmless once the exchange is idle.
void CancelSaeTimer(PPORT_BLOCK port) {
    BOOLEAN cancelled = FALSE;
    PlatformCancelTimer(SaeTimer(port), &cancelled);
}

// Every call with SAE_NOTHING raises the attempt number, even if the machine is idle already, so
// timeouts queued before it become stale. The mirror is also written on each call; changing the
// machine's state without this function would leave both behind.
void SetState(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG state, ULONG msg) {
    PSTATE_MACHINE sm = &port->Mlme.SaeMachine;
    if (sm->CurrState != state) StateMachineSetState(adapter, sm, port->PortNumber, state, msg);
    if (state == SAE_NOTHING) (void)InterlockedIncrement(&port->Mlme.Sta.SaeAttempt);
    WriteNoFence(&port->Mlme.Sta.SaeStateMirror, (LONG)state);
}

// The host's block from the message body; FALSE when the body is not one
// or names a group address.
BOOLEAN MlmeSaeAuthReqSanity(PPORT_BLOCK port, PMLME_QUEUE_ELEMENT e, WDI_SAE_BLOCK* out) {
    if (e->MsgLen != sizeof(*out)) {
        DBG_WARN(DBG_COMP_CONNECT, "port %u: SAE request of %u bytes refused", (unsigned)port->PortNumber,
                 (unsigned)e->MsgLen);
        return FALSE;
    }
    MemoryCopy(out, e->Msg, sizeof(*out));
    // The byte strings are the port's copies as they are now: a newer request
    // of the host (or a reset) frees the ones this element was queued with.
    for (ULONG i = 0; i < WDI_SAE_BYTE_STRINGS; i++) {
        // The same index names the same string in both arrays, so only the pointers and lengths of
        // the queued block are replaced; its other fields stay as queued.
        out->Bytes[i].Buffer = port->Optional[i].Buffer;
        // A string without a buffer gets length 0, which Append treats as nothing to add and not
        // as an error.
        out->Bytes[i].Length = port->Optional[i].Buffer != NULL ? port->Optional[i].Length : 0;
    }
    // The lowest bit of the first byte marks a group address: 01 is a group address, 02 is not.
    if ((out->Bssid[0] & 0x01) != 0) {
        DBG_WARN(DBG_COMP_CONNECT, "port %u: SAE request to a group address refused", (unsigned)port->PortNumber);
        return FALSE;
    }
    return TRUE;
}

// Appends one of the host's byte strings; FALSE when it does not fit.
BOOLEAN Append(PUCHAR frame, PULONG length, const WDI_SAE_BYTES* b) {
    if (b->Length == 0) return TRUE;
    // The test on `b->Length` comes before the subtraction, which is unsigned and would otherwise
    // wrap to a huge limit. Written this way, the sum of both lengths is never formed and cannot
    // overflow.
    if (b->Buffer == NULL || b->Length > MLME_BUFFER_SIZE || *length > MLME_BUFFER_SIZE - b->Length) return FALSE;
    MemoryCopy(frame + *length, b->Buffer, b->Length);
    *length += b->Length;
    return TRUE;
}

// Builds the authentication frame to the host's peer with the join BSSID
// as address 3 and sends it; FALSE (nothing sent) without frame memory or
// when the host's fields do not fit a frame.
BOOLEAN SendSaeFrame(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const WDI_SAE_BLOCK* sae, USHORT seq,
                     BOOLEAN commit) {
    // From here to the send this function owns the frame: it must be freed on the failure path
    // below, and is not touched again once handed to MlmeSendMgmtFrame.
    PUCHAR frame = NULL;
    if (!NT_SUCCESS(MlmeAllocateMemoryEx(adapter, MLME_OWNER_TAG(122, __LINE__), &frame))) {
        DBG_WARN(DBG_COMP_CONNECT, "port %u: no frame memory for SAE sequence %u", (unsigned)port->PortNumber,
                 (unsigned)seq);
        return FALSE;
    }
    HEADER_802_11 hdr;
    MgntFrameHeaderInit(adapter, port, &hdr, MGMT_SUBTYPE_AUTH, 0, sae->Bssid, adapter->Connect.Join.Bssid);
    MemoryCopy(frame, &hdr, sizeof hdr);
    PutLe16(frame + 24, AUTH_ALG_SAE);
    PutLe16(frame + 26, seq);
    PutLe16(frame + 28, 0);
    ULONG length = kAuthFixed;
    BOOLEAN ok = TRUE;
    if (commit) {
        PutLe16(frame + length, sae->FiniteCyclicGroup);
        length += 2;
        // The token goes between group and scalar, and only when the host set the flag. `ok`
        // carries the first failure forward, so later strings are not appended after one that did
        // not fit. Group 19 without a token gives 30 + 2 + 32 + 64 = 128 bytes.
        if ((sae->CommitFlags & WDI_SAE_COMMIT_FLAG_TOKEN) != 0) ok = Append(frame, &length, &sae->Bytes[WDI_PORT_SAE_TOKEN]);
        ok = ok && Append(frame, &length, &sae->Bytes[WDI_PORT_SAE_SCALAR]);
        ok = ok && Append(frame, &length, &sae->Bytes[WDI_PORT_SAE_ELEMENT]);
    } else {
        // The confirm bytes hold the send-confirm counter, then the confirm.
        ok = Append(frame, &length, &sae->Bytes[WDI_PORT_SAE_CONFIRM]);
    }
    if (!ok) {
        DBG_WARN(DBG_COMP_CONNECT, "port %u: SAE sequence %u does not fit a frame", (unsigned)port->PortNumber,
                 (unsigned)seq);
        MlmeFreeMemory(adapter, frame);
        return FALSE;
    }
    DBG_INFO(DBG_COMP_CONNECT, "port %u: SAE sequence %u, %u bytes", (unsigned)port->PortNumber, (unsigned)seq,
             (unsigned)length);
    (void)MlmeSendMgmtFrame(adapter, frame, length);
    return TRUE;
}

void ArmSaeTimer(PPORT_BLOCK port) { PlatformSetTimer(port, SaeTimer(port), SAE_TIMEOUT_MS); }

}  // namespace

// The element is a point of two coordinates, each as long as the scalar: 66 and 132 bytes for
// group 21. The outputs are left untouched for an unknown group, so a caller that goes on after
// FALSE needs its own defaults.
BOOLEAN SaeGroupSizes(USHORT group, PULONG scalar, PULONG element, PULONG confirm) {
    switch (group) {
    case 19: *scalar = 32; *element = 64; *confirm = 32; return TRUE;
    case 20: *scalar = 48; *element = 96; *confirm = 48; return TRUE;
    case 21: *scalar = 66; *element = 132; *confirm = 64; return TRUE;
    default: return FALSE;
    }
}

// `group` matters only for confirms, which do not name their group; a commit is measured by the
// group it carries. As the outputs are filled while the checks run, they count only after TRUE.
BOOLEAN PeerSaeAuthSanity(PADAPTER_BLOCK adapter, const UCHAR* frame, ULONG length, USHORT group, PUCHAR addr2,
                          PUSHORT alg, PUSHORT seq, PUSHORT status) {
    PMLME_ASSOC_CONTEXT ac = &adapter->Mlme.Assoc;
    FW_READER r;
    FwReaderInit(&r, frame, length);
    const char* why = NULL;
    if (!FwReaderBytesAt(&r, 10, addr2, 6) || !FwReaderU16At(&r, 24, alg) || !FwReaderU16At(&r, 26, seq) ||
        !FwReaderU16At(&r, 28, status)) {
        why = "shorter than its fixed fields";
    } else if (*alg != AUTH_ALG_SAE) {
        why = "not an SAE frame";
    } else if (*seq == 1) {
        // Cannot wrap: the status read at offset 28 has already shown that the frame holds at
        // least 30 bytes.
        ULONG body = length - kAuthFixed;
        ULONG s = 0, e = 0, c = 0;
        USHORT peerGroup = 0;
        // Only these two statuses promise a scalar and an element. A commit with another refusal
        // status passes without a body, so the refusal can still reach the host.
        if (*status == 0 || *status == SAE_STATUS_HASH_TO_ELEMENT) {
            // Group, then (after a token we may have echoed) scalar and element.
            if (!FwReaderU16At(&r, kAuthFixed, &peerGroup)) {
                why = "commit without its group";
            } else if (!SaeGroupSizes(peerGroup, &s, &e, &c)) {
                // The sizes must be known before the next test uses them; for an unknown group
                // they would still be 0 and almost any length would pass.
                why = "commit of an unknown group";
            } else if (body < 2 + s + e) {
                // A lower bound only, since a token may add bytes. Group 19 needs 2 + 32 + 64 = 98
                // body bytes, a frame of at least 128.
                why = "commit shorter than its scalar and element";
            }
        } else if (*status == SAE_STATUS_ANTI_CLOGGING_TOKEN_REQUIRED) {
            // Two bytes of group and at least one of token.
            if (body < 3) why = "token request without group and token";
        }
    } else if (*seq == 2) {
        ULONG s = 0, e = 0, c = 32;
        // Falls back to 32 bytes, the smallest confirm in the table, when the port's group is not
        // one of the known ones.
        if (!SaeGroupSizes(group, &s, &e, &c)) c = 32;
        // The 2 is the send-confirm counter: group 20 needs 50 body bytes, a frame of 80. A
        // confirm with a nonzero status is not measured, as it may carry nothing more.
        if (*status == 0 && length - kAuthFixed < 2 + c) why = "confirm shorter than counter and confirm";
    } else {
        why = "sequence other than commit or confirm";
    }
    if (why != NULL) {
        ac->SaeDrops++;
        DBG_WARN(DBG_COMP_CONNECT, "SAE frame of %u bytes refused: %s", (unsigned)length, why);
        return FALSE;
    }
    return TRUE;
}

// ---- the host's commit and confirm ------------------------------------------------------------
void MlmeSAESendCommitAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT e) {
    PPORT_BLOCK port = MlmeElementPort(adapter, e);
    if (port == NULL) return;
    WDI_SAE_BLOCK sae;
    if (!MlmeSaeAuthReqSanity(port, e, &sae)) {
        SetState(adapter, port, SAE_NOTHING, e->MsgType);
        return;
    }
    CancelSaeTimer(port);
    PMLME_ASSOC_CONTEXT ac = &adapter->Mlme.Assoc;
    // Must precede the send: SendSaeFrame takes address 3 from here, and PeerSaeFrameOurs later
    // accepts only frames from this address.
    MemoryCopy(adapter->Connect.Join.Bssid, sae.Bssid, 6);
    adapter->Connect.Join.AuthAlgorithm = AUTH_ALG_SAE;
    const BOOLEAN token = (sae.CommitFlags & WDI_SAE_COMMIT_FLAG_TOKEN) != 0 ? TRUE : FALSE;
    if (!token && ac->SaeCommitSuppress) {
        // The test network's second tokenless commit waits for the timer.
        ac->SaeCommitSuppress = 0;
        DBG_INFO(DBG_COMP_CONNECT, "port %u: tokenless SAE commit held back", (unsigned)port->PortNumber);
        return;
    }
    if (!SendSaeFrame(adapter, port, &sae, 1, TRUE)) {
        SetState(adapter, port, SAE_NOTHING, e->MsgType);
        return;
    }
    if (!token && port->Mlme.Sta.SaeTestCase) ac->SaeCommitSuppress = 1;
    // Kept for the peer's confirm, whose length PeerSaeAuthSanity checks against this group.
    port->Mlme.Sta.SaeGroup = sae.FiniteCyclicGroup;
    ArmSaeTimer(port);
    SetState(adapter, port, SAE_COMMITTED, e->MsgType);
}

// Reached only after the peer's commit was accepted. It follows the same order as the commit: stop
// the timer, set the join address, send, then arm the timer for the peer's answer.
void MlmeSAESendConfirmAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT e) {
    PPORT_BLOCK port = MlmeElementPort(adapter, e);
    if (port == NULL) return;
    WDI_SAE_BLOCK sae;
    if (!MlmeSaeAuthReqSanity(port, e, &sae)) {
        SetState(adapter, port, SAE_NOTHING, e->MsgType);
        return;
    }
    CancelSaeTimer(port);
    MemoryCopy(adapter->Connect.Join.Bssid, sae.Bssid, 6);
    adapter->Connect.Join.AuthAlgorithm = AUTH_ALG_SAE;
    if (!SendSaeFrame(adapter, port, &sae, 2, FALSE)) {
        SetState(adapter, port, SAE_NOTHING, e->MsgType);
        return;
    }
    ArmSaeTimer(port);
    // In this state the station has sent its confirm and awaits the peer's; the exchange is not
    // yet complete.
    SetState(adapter, port, SAE_ACCEPTED, e->MsgType);
}

// ---- the peer's frames ---------------------------------------------------------------------------
// A commit (sequence 1) or confirm (2) of the access point we are joining
// stops the timeout; anything else is dropped.
static BOOLEAN PeerSaeFrameOurs(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PMLME_QUEUE_ELEMENT e, USHORT wantSeq,
                                USHORT* status) {
    UCHAR addr2[6];
    USHORT alg = 0, seq = 0;
    if (!PeerSaeAuthSanity(adapter, e->Msg, e->MsgLen, port->Mlme.Sta.SaeGroup, addr2, &alg, &seq, status)) {
        return FALSE;
    }
    if (!MemoryEqual(addr2, adapter->Connect.Join.Bssid, 6) || seq != wantSeq) {
        DBG_INFO(DBG_COMP_CONNECT, "port %u: SAE %s (sequence %u) not ours dropped", (unsigned)port->PortNumber,
                 wantSeq == 1 ? "commit" : "confirm", (unsigned)seq);
        return FALSE;
    }
    // The timer stops only after every check has passed, so malformed frames or frames of other
    // senders cannot hold off the timeout.
    CancelSaeTimer(port);
    return TRUE;
}

// Takes the peer's commit and passes the whole frame to the host, which does the SAE computation
// and answers with a confirm or, after a refusal, with a new commit.
void MlmeSAEReceiveCommitRequest(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT e) {
    PPORT_BLOCK port = MlmeElementPort(adapter, e);
    if (port == NULL) return;
    USHORT status = 0;
    if (!PeerSaeFrameOurs(adapter, port, e, 1, &status)) return;
    if (adapter->Connect.Join.AuthAlgorithm == AUTH_ALG_SAE) {
        // A refusal (token wanted, group refused) lets the host commit anew.
        SetState(adapter, port, status == 0 || status == SAE_STATUS_HASH_TO_ELEMENT ? SAE_CONFIRMED : SAE_NOTHING,
                 e->MsgType);
        WdiGeneratorEventIndicateSAEAuthParamsNeeded(adapter, port, e->Msg, e->MsgLen, NULL,
                                                     WDI_SAE_INDICATION_COMMIT_RESPONSE);
    }
    // Now covers the wait for the host's next step. It runs after a refusal too; the host's next
    // valid commit or confirm request cancels it.
    ArmSaeTimer(port);
}

// The peer's status is not judged here: the frame goes to the host as it is. The machine stays in
// SAE_ACCEPTED and the timer, stopped by PeerSaeFrameOurs, is not armed again.
void MlmeSAEReceiveConfirmRequest(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT e) {
    PPORT_BLOCK port = MlmeElementPort(adapter, e);
    if (port == NULL) return;
    USHORT status = 0;
    if (!PeerSaeFrameOurs(adapter, port, e, 2, &status)) return;
    if (adapter->Connect.Join.AuthAlgorithm == AUTH_ALG_SAE) {
        // Other authentication requests are refused until the host's status.
        if (port->Mlme.AuthMachine.CurrState != AUTH_WAIT_SEQ4) {
            StateMachineSetState(adapter, &port->Mlme.AuthMachine, port->PortNumber, AUTH_WAIT_SEQ4, e->MsgType);
        }
        WdiGeneratorEventIndicateSAEAuthParamsNeeded(adapter, port, e->Msg, e->MsgLen, NULL,
                                                     WDI_SAE_INDICATION_CONFIRM_RESPONSE);
    }
}

// ---- timeout -----------------------------------------------------------------------------------------
void MlmeSAETimeoutAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT e) {
    PPORT_BLOCK port = MlmeElementPort(adapter, e);
    if (port == NULL) return;
    // A message of another length carries no attempt number and is taken as current. With a
    // number, a timeout queued in attempt 3 is dropped once a restart has raised the counter to 4.
    if (e->MsgLen == sizeof(LONG)) {
        LONG attempt = 0;
        MemoryCopy(&attempt, e->Msg, sizeof attempt);
        if (attempt != ReadNoFence(&port->Mlme.Sta.SaeAttempt)) {
            DBG_INFO(DBG_COMP_CONNECT, "port %u: stale SAE timeout dropped", (unsigned)port->PortNumber);
            return;
        }
    }
    SetState(adapter, port, SAE_NOTHING, e->MsgType);
    if (port->Mlme.Sta.SaeTestCase) {
        // The test network falls back to open authentication with the
        // cached PMKID in the association request.
        MLME_AUTH_REQUEST req;
        MlmeCntAuthReqParamFill(adapter, &req, adapter->Connect.Join.Bssid, AUTH_ALG_OPEN);
        adapter->Mlme.Assoc.PmksaCachingUsed = 1;
        // The release write keeps the PMKSA caching mark above visible to a reader that sees the
        // cleared flag with an acquire read.
        WriteUCharRelease(&port->Conn.SaeFlag, 0);
        MlmeAuthRestart(adapter, port);
        // Set directly and before the request is queued, so the control machine is already waiting
        // when the open authentication reports its result.
        port->Mlme.CntlMachine.CurrState = CNTL_WAIT_AUTH;
        (void)MlmeEnqueue(adapter, port, AUTH_STATE_MACHINE, MT2_MLME_AUTH_REQ, sizeof req, &req);
        return;
    }
    // Outside the test case nothing is retried here; the control machine learns of the timeout as
    // a failed authentication.
    MlmeStaConfirm(adapter, port, CNTL_MSG_AUTH_CONFIRM, MLME_STATUS_TIMEOUT);
}

// Cancelling alone would miss a timeout that is already queued; SetState raises the attempt number
// and so covers that case, even when the machine was idle.
void MlmeSaeRestart(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    CancelSaeTimer(port);
    SetState(adapter, port, SAE_NOTHING, SAE_TIMEOUT);
}

// The host hears of the silence at once; the machine's own state moves on
// the MLME thread, where the timeout message lands unless the exchange
// has gone idle meanwhile.
void KQ_API MlmeSAETimeoutTimerCallback(PVOID, PVOID context, PVOID, PVOID) {
    PPORT_BLOCK port = (PPORT_BLOCK)context;
    if (port == NULL || port->Adapter == NULL) return;
    PADAPTER_BLOCK adapter = port->Adapter;
    if (AdapterFlagTest(adapter, ADAPTER_FLAG_HALTING | ADAPTER_FLAG_RESTARTING | ADAPTER_FLAG_SURPRISE_REMOVED)) {
        return;
    }
    // There is no peer frame to hand over, so the join BSSID is passed in its place; the two
    // receive actions do the reverse.
    WdiGeneratorEventIndicateSAEAuthParamsNeeded(adapter, port, NULL, 0, adapter->Connect.Join.Bssid,
                                                 WDI_SAE_INDICATION_ERROR);
    LONG attempt = ReadNoFence(&port->Mlme.Sta.SaeAttempt);
    (void)MlmeEnqueue(adapter, port, SAE_STATE_MACHINE, SAE_TIMEOUT, sizeof attempt, &attempt);
}

// ---- the table ------------------------------------------------------------------------------------------
void MlmeSAEStateMachineInit(PADAPTER_BLOCK, PSTATE_MACHINE sm, PSTATE_MACHINE_FUNC* table) {
    StateMachineInit(sm, table, SAE_NR_STATE, SAE_NR_MSG, Drop, SAE_NOTHING, 0);
    StateMachineSetNames(sm, SAE_STATE_MACHINE, MlmeMachineNames(SAE_STATE_MACHINE));
    // The path is SAE_NOTHING, the host's commit, SAE_COMMITTED, the peer's commit, SAE_CONFIRMED,
    // the host's confirm, SAE_ACCEPTED, the peer's confirm. Each step is accepted in one state
    // only, so a repeated or early message falls to Drop.
    StateMachineSetAction(sm, SAE_NOTHING, SAE_MLME_COMMIT, MlmeSAESendCommitAction);
    StateMachineSetAction(sm, SAE_COMMITTED, SAE_PEER_COMMIT, MlmeSAEReceiveCommitRequest);
    StateMachineSetAction(sm, SAE_CONFIRMED, SAE_MLME_CONFIRM, MlmeSAESendConfirmAction);
    StateMachineSetAction(sm, SAE_ACCEPTED, SAE_PEER_CONFIRM, MlmeSAEReceiveConfirmRequest);
    // Relies on the state values from SAE_COMMITTED to SAE_ACCEPTED being consecutive. SAE_NOTHING
    // is left out, so a timeout that arrives when the exchange is idle is dropped.
    for (ULONG s = SAE_COMMITTED; s <= SAE_ACCEPTED; s++) StateMachineSetAction(sm, s, SAE_TIMEOUT, MlmeSAETimeoutAction);
}
