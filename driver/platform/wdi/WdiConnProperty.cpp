// The connection-support properties (see WdiConnProperty.h).
#include "Common/KqBase.h"
#include "platform/wdi/WdiConnProperty.h"
#include "Common/FwCmdBuilder.h"
#include "Common/FwEventHandler.h"
#include "Common/ap/MacTable.h"
#include "Common/mlme/Mlme.h"
#include "Common/mlme/MlmeBuffer.h"
#include "Common/mlme/MlmeCntl.h"
#include "Common/mlme/MlmeConnect.h"
#include "Common/mlme/MlmeStaTypes.h"
#include "os/wdi_connect.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPlatform.h"
#include "platform/ndiscommon/NdisCommonPort.h"
#include "platform/wdi/WdiAdapterServices.h"
#include "platform/wdi/WdiGenerator.h"
#include "platform/wdi/WdiStaTask.h"

// Applies the connection settings the host sends as OID requests to the adapter and to the port
// the request names. The setters read the parsed parameters and store them in the port's
// connection block, its element slots and its byte strings. Fast-transition and SAE answers also
// move the MLME machines: the setter changes machine states and timers inside an MLME action, then
// queues a message for the connection-control or SAE machine, which carries the connection on. The
// buffers for SAE strings belong to the port and are freed at the start of the next SAE set, so
// the order of free, store and queue matters.
#define NDIS_STATUS_INVALID_DATA_VALUE ((NDIS_STATUS)0xC0010015L)
#define NDIS_STATUS_INVALID_OID_VALUE ((NDIS_STATUS)0xC0010017L)
#define KQ_TAG_CONN_PROPERTY KQ_POOL_TAG('Q', 'K', '3', '4')
#define POWER_SAVE_FAST 2u
#define POWER_SAVE_OFF 0u

// Compares the six bytes of two MAC addresses; the association setter uses it to tell whether an
// entry is for the network being joined.
static BOOLEAN SameBssid(const UCHAR* a, const UCHAR* b) {
    for (ULONG i = 0; i < 6; i++) {
        if (a[i] != b[i]) return FALSE;
    }
    return TRUE;
}

// The result can be NULL when a request carries no parsed parameters, so a caller tests it before
// reading through it.
static PVOID Parsed(PNDIS_OID_REQUEST request) { return request->MiniportReserved[1]; }

NDIS_STATUS WdiPropertySetAssociationParameters(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    const WDI_SET_ASSOCIATION_PARAMETERS* p = (const WDI_SET_ASSOCIATION_PARAMETERS*)Parsed(request);
    if (p == NULL) return NDIS_STATUS_INVALID_DATA_VALUE;
    PPORT_BLOCK port = NdisWdiGetMpPortPtr(adapter, request);
    // An empty BSS list is a success with nothing to do. The test stands before the port test, so
    // such a request succeeds even when no port is found.
    if (p->BssCount == 0 || p->Bss == NULL) return NDIS_STATUS_SUCCESS;
    if (port == NULL) return STATUS_UNSUCCESSFUL;
    // Only the first entry is used: with a BssCount of 3, entries 1 and 2 are not read.
    const WDI_CONNECT_BSS_ENTRY* e = &p->Bss[0];
    NTSTATUS last = STATUS_SUCCESS;
    if (e->Present & WDI_CONNECT_BSS_PMKID) {
        // The old entries go first. The new pair then takes slot 0 and the count becomes 1, so
        // count and contents agree.
        WdiEmptyPmkidCache(adapter);
        MemoryCopy(adapter->Wdi.Conn.Pmkid[0].Bssid, e->Bssid, 6);
        MemoryCopy(adapter->Wdi.Conn.Pmkid[0].Pmkid, e->Pmkid, 16);
        adapter->Wdi.Conn.PmkidCount = 1;
    }
    if (e->Present & WDI_CONNECT_BSS_EXTRA_IES) {
        // Both address fields take the BSSID the extra elements were given for, before the
        // elements themselves are stored.
        MemoryCopy(port->Wdi.Conn.AssocBssid, e->Bssid, 6);
        MemoryCopy(port->IeAddress, e->Bssid, 6);
        last = WdiReplacePortElements(adapter, port, WDI_PORT_IE_EXTRA_ASSOC, e->ExtraIes, e->ExtraIesLength,
                                      KQ_TAG_CONN_PROPERTY);
    }
    // The network the connection machines join is theirs: read between their actions.
    UCHAR joining[6];
    // The gate is held just for the six-byte copy; the comparison and the element allocations
    // below work on the local copy. MlmeActionLeave may run only when the enter returned TRUE.
    BOOLEAN gate = MlmeActionEnter(adapter);
    MemoryCopy(joining, adapter->Mlme.JoinBssid, 6);
    if (gate) MlmeActionLeave(adapter);
    if (SameBssid(e->Bssid, joining)) {
        // An initial fast-transition association needs just the mobility domain element. When the
        // reassociation bit is set as well, this branch is skipped and the next one does the work.
        if ((e->Present & WDI_CONNECT_BSS_FT_INITIAL) && !(e->Present & WDI_CONNECT_BSS_FT_REASSOC) &&
            e->Mde != NULL) {
            last = WdiReplacePortElements(adapter, port, WDI_PORT_IE_MDE, e->Mde, e->MdeLength, KQ_TAG_CONN_PROPERTY);
            // The host runs this association as a fast-transition one.
            if (NT_SUCCESS(last)) port->Mlme.FtEnabled = 1;
        }
        // A reassociation needs both elements; with one of them missing, neither is replaced and
        // the PMKR0Name stays as it was.
        if ((e->Present & WDI_CONNECT_BSS_FT_REASSOC) && e->Mde != NULL && e->Fte != NULL) {
            last = WdiReplacePortElements(adapter, port, WDI_PORT_IE_MDE, e->Mde, e->MdeLength, KQ_TAG_CONN_PROPERTY);
            NTSTATUS fte =
                WdiReplacePortElements(adapter, port, WDI_PORT_IE_FTE, e->Fte, e->FteLength, KQ_TAG_CONN_PROPERTY);
            // A failed FT element replaces the result of the mobility domain element, while a
            // success leaves an earlier failure of that element standing.
            if (!NT_SUCCESS(fte)) last = fte;
            MemoryCopy(port->Wdi.Conn.PmkR0Name, e->PmkR0Name, 16);
        }
    } else if (e->Present & (WDI_CONNECT_BSS_FT_INITIAL | WDI_CONNECT_BSS_FT_REASSOC)) {
        DBG_TRACE(DBG_COMP_CONNECT, TRACE_LEVEL_INFORMATION, "fast-transition elements for another BSS: ignored");
    }
    // A failure code goes to the host unchanged, and every success code becomes
    // NDIS_STATUS_SUCCESS.
    return NT_SUCCESS(last) ? NDIS_STATUS_SUCCESS : (NDIS_STATUS)last;
}

// Looks at each port slot, skipping empty ones, and stops at the first port with the hint. What
// counts is the port's ConnectionQuality, which quality 2 sets, not the adapter-wide
// ConnectionQualityHint of qualities 1 and 4.
BOOLEAN WdiLowLatencyModeOn(PADAPTER_BLOCK adapter) {
    for (ULONG i = 0; i < KQ_MAX_PORTS; i++) {
        PPORT_BLOCK p = adapter->Ports[i];
        if (p != NULL && p->Wdi.Conn.ConnectionQuality != 0) return TRUE;
    }
    return FALSE;
}

// Turns the host's quality value into a power-save command, time stamps or just a trace. A
// power-save command that fails is logged, and the request still succeeds.
NDIS_STATUS WdiPropertySetConnectionQuality(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    const WDI_SET_CONNECTION_QUALITY_PARAMETERS* p = (const WDI_SET_CONNECTION_QUALITY_PARAMETERS*)Parsed(request);
    if (p == NULL) return NDIS_STATUS_INVALID_DATA_VALUE;
    PPORT_BLOCK port = NdisWdiGetMpPortPtr(adapter, request);
    if (port == NULL) return STATUS_UNSUCCESSFUL;
    // The two low-latency numbers are only traced; the quality value alone decides what happens
    // below.
    if (p->LowLatencyPresent) {
        DBG_TRACE(DBG_COMP_CONNECT, TRACE_LEVEL_INFORMATION, "low-latency parameters %u, %u", p->LowLatency[0],
                  p->LowLatency[1]);
    }
    // Taken once from the port flags; qualities 1 and 4 send their firmware command only for a
    // connected station.
    BOOLEAN connected = (PortFlagsWhole(port) & PORT_FLAG_STA_CONNECTED) != 0;
    switch (p->Quality) {
    case 1:
        // The hint is recorded whether or not a command can be sent now. For example, with
        // PsEnable 1, LowPowerEnable 1 and no connection, the hint becomes 1 and the second branch
        // runs instead of the power-save command.
        adapter->Wdi.Conn.ConnectionQualityHint = 1;
        if (adapter->Registry.PsEnable != 0 && connected) {
            NTSTATUS s = KqCmdSetPowerCtrl(adapter, port, POWER_SAVE_FAST);
            if (!NT_SUCCESS(s)) DBG_WARN(DBG_COMP_CONNECT, "power save not set 0x%08x", (unsigned)s);
        } else if (adapter->Registry.LowPowerEnable != 0) {
            (void)ProcessSleepyInfoEvent(adapter, NULL, 0);
        }
        return NDIS_STATUS_SUCCESS;
    case 2: {
        // Ports of type 0 and soft AP ports are refused before anything is changed.
        if (port->PortType == 0 || port->PortType == PORT_TYPE_SOFT_AP) return NDIS_STATUS_INVALID_OID_VALUE;
        LARGE_INTEGER now;
        // One clock reading serves both stamps, so the P2P device port and the adapter hold the
        // same time. The device port may not exist; then only the adapter's stamp is written.
        KeQuerySystemTime(&now);
        PPORT_BLOCK device = MlmeSyncGetPortByType(adapter, PORT_TYPE_P2P_DEVICE);
        if (device != NULL) device->Wdi.Conn.LastScanCompletion = now;
        adapter->Wdi.Conn.LastScanOrConnect = now;
        port->Wdi.Conn.ConnectionQuality = 1;
        return NDIS_STATUS_SUCCESS;
    }
    case 3:
        DBG_TRACE(DBG_COMP_CONNECT, TRACE_LEVEL_INFORMATION, "connection quality hint 3");
        return NDIS_STATUS_SUCCESS;
    case 4:
        // The reverse of quality 1: the hint is cleared in any case, and power save is switched
        // off if it is enabled in the registry and the port is connected.
        adapter->Wdi.Conn.ConnectionQualityHint = 0;
        if (adapter->Registry.PsEnable != 0 && connected) {
            NTSTATUS s = KqCmdSetPowerCtrl(adapter, port, POWER_SAVE_OFF);
            if (!NT_SUCCESS(s)) DBG_WARN(DBG_COMP_CONNECT, "power save not cleared 0x%08x", (unsigned)s);
        }
        return NDIS_STATUS_SUCCESS;
    default:
        // Any other quality value is refused and leaves the state untouched.
        return STATUS_NOT_SUPPORTED;
    }
}

// The host's answer to the FT parameters request: the RSN element (with the
// PMKR1Name), mobility domain and FT elements (with the MIC) of the
// reassociation.  The RSN element replaces the one the first association
// saved, which the reassociation sends.
static NDIS_STATUS SetFastBssTransitionParameters(PADAPTER_BLOCK adapter, PPORT_BLOCK port,
                                                  const WDI_SET_FAST_BSS_TRANSITION_PARAMETERS* p) {
    // Must run inside an MLME action, as it changes the authentication machine, its timer and the
    // saved RSN element. Whatever the host answered, one result message is queued for the
    // connection-control machine at the end.
    PWDI_PORT_CONNECTION c = &port->Wdi.Conn;
    BOOLEAN cancelled = FALSE;
    // The host has answered, so the authentication timeout must no longer end this wait.
    PlatformCancelTimer(&port->Mlme.Timers.Timer[MLME_TIMER_AUTH_TIMEOUT], &cancelled);
    // The result starts as not ready. A nonzero host status therefore needs no more than FtReady
    // cleared, and the machine receives 81.
    USHORT result = WDI_FT_RESULT_NOT_READY;
    NTSTATUS last = STATUS_SUCCESS;
    if (p->Status != 0) {
        c->FtReady = 0;
    } else {
        if (p->RsnIe != NULL) {
            PMLME_STA_PORT sta = &port->Mlme.Sta;
            // The copy is cut to the size of the saved buffer. Clearing the buffer first keeps the
            // tail of a longer, earlier element from staying behind a shorter one.
            ULONG keep = p->RsnIeLength < MLME_SAVED_RSN_BYTES ? p->RsnIeLength : MLME_SAVED_RSN_BYTES;
            MemoryZero(sta->SavedRsn, sizeof sta->SavedRsn);
            MemoryCopy(sta->SavedRsn, p->RsnIe, keep);
            sta->SavedRsnLen = (UCHAR)keep;
        }
        if (p->Mde != NULL) {
            last = WdiReplacePortElements(adapter, port, WDI_PORT_IE_MDE, p->Mde, p->MdeLength, KQ_TAG_CONN_PROPERTY);
        }
        if (p->Fte != NULL) {
            NTSTATUS s = WdiReplacePortElements(adapter, port, WDI_PORT_IE_FTE, p->Fte, p->FteLength, KQ_TAG_CONN_PROPERTY);
            if (!NT_SUCCESS(s)) last = s;
        }
        // Ready needs the three elements in this answer and a buffer in both port slots. An answer
        // without the FT element, for instance, still stores the other two but reports 81 rather
        // than 0.
        BOOLEAN complete = p->RsnIe != NULL && p->Mde != NULL && p->Fte != NULL &&
                           port->Ie[WDI_PORT_IE_MDE].Buffer != NULL && port->Ie[WDI_PORT_IE_FTE].Buffer != NULL;
        c->FtReady = complete ? 1 : 0;
        result = complete ? WDI_FT_RESULT_READY : WDI_FT_RESULT_NOT_READY;
    }
    // Leaving state 1 before the message is queued makes the caller's state test turn away a
    // second answer to the same request.
    port->Mlme.AuthMachine.CurrState = 0;
    if (!MlmeEnqueue(adapter, port, CNTL_STATE_MACHINE, WDI_FT_RESULT_MSG, sizeof(result), &result)) {
        DBG_WARN(DBG_COMP_CONNECT, "fast-transition result not queued");
    }
    return NT_SUCCESS(last) ? NDIS_STATUS_SUCCESS : (NDIS_STATUS)last;
}

NDIS_STATUS WdiPropertySetFastBssTransitionParameters(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    PPORT_BLOCK port = NdisWdiGetMpPortPtr(adapter, request);
    if (port == NULL) return STATUS_UNSUCCESSFUL;
    // The authentication machine's state, its timer and the saved elements
    // belong to the MLME thread: this runs as one of its actions.
    BOOLEAN gated = MlmeActionBegin(adapter);
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    PWDI_PORT_CONNECTION c = &port->Wdi.Conn;
    const WDI_SET_FAST_BSS_TRANSITION_PARAMETERS* p = (const WDI_SET_FAST_BSS_TRANSITION_PARAMETERS*)Parsed(request);
    // The answer counts only while a fast-transition roam with its key has seen the authentication
    // response and the machine is in state 1. Otherwise it is ignored with success, even when it
    // has no parameters, because this test comes before the NULL test.
    if (!(c->FtRoam && c->FtKey && c->AuthResponseSeen && port->Mlme.AuthMachine.CurrState == 1)) {
        DBG_TRACE(DBG_COMP_CONNECT, TRACE_LEVEL_INFORMATION, "port %u waits for no fast-transition parameters",
                  (unsigned)port->PortNumber);
    } else if (p == NULL) {
        status = NDIS_STATUS_INVALID_DATA_VALUE;
    } else {
        status = SetFastBssTransitionParameters(adapter, port, p);
    }
    // Each path above falls through to this line, so the action that was begun is ended exactly
    // once, with the value the begin returned.
    MlmeActionEnd(adapter, gated);
    return status;
}

// ---- SAE ------------------------------------------------------------------------------------
#define SAE_REQUEST_COMMIT 0u
#define SAE_REQUEST_CONFIRM 1u
#define SAE_REQUEST_FAILURE 2u
#define SAE_STATUS_SUCCESS 0u
#define SAE_STATUS_FAILURE 1u
#define SAE_MSG_COMMIT 0u
#define SAE_MSG_CONFIRM 2u
// The count is raised before it is compared with this limit: failures 1 and 2 ask the host again,
// failure 3 does not.
#define SAE_MAX_INDICATED_FAILURES 3u
#define SAE_RETRY_WAIT_MS 1000u
#define SAE_CONNECT_WAIT_MS 9000u

// Keeps a copy of `length` bytes in the port's SAE byte string `slot`
// (parts may be given in pieces: `second` follows `first`).  A failed
// allocation leaves the string empty.
static BOOLEAN KeepSaeBytes(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG slot, const UCHAR* first,
                            ULONG firstLength, const UCHAR* second, ULONG secondLength) {
    // The slot is overwritten without freeing what it held, so the caller must have emptied it
    // first, as SetSaeParams does.
    PORT_VAR_BUFFER* b = &port->Optional[slot];
    ULONG length = firstLength + secondLength;
    // With nothing to keep, FALSE is returned without an allocation. That is how an absent
    // anti-clogging token leaves its commit flag clear.
    if (length == 0) return FALSE;
    PUCHAR copy = NULL;
    if (!NT_SUCCESS(KQ_ALLOC(adapter, &copy, length, KQ_TAG_CONN_PROPERTY)) || copy == NULL) {
        DBG_WARN(DBG_COMP_CONNECT, "port %u: no memory for %u SAE bytes", (unsigned)port->PortNumber,
                 (unsigned)length);
        return FALSE;
    }
    if (firstLength != 0) MemoryCopy(copy, first, firstLength);
    // The second piece follows directly: a 2-byte counter and a 32-byte confirm give 34 bytes,
    // with the confirm at offset 2.
    if (secondLength != 0) MemoryCopy(copy + firstLength, second, secondLength);
    b->Buffer = copy;
    b->Length = length;
    // Marks the buffer as the port's own; SetSaeParams frees a slot only when this is 1.
    b->Allocated = 1;
    return TRUE;
}

// Refreshes the string descriptors in the SAE block from the port's slots and queues the whole
// block. Pointers and lengths are copied here, not the bytes, so they stay valid only until the
// next SAE set frees the slots.
static void QueueSae(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG msg) {
    WDI_SAE_BLOCK* sae = &port->Wdi.Conn.Sae;
    for (ULONG i = 0; i < WDI_SAE_BYTE_STRINGS; i++) {
        sae->Bytes[i].Buffer = port->Optional[i].Buffer;
        sae->Bytes[i].Length = port->Optional[i].Length;
        sae->Bytes[i].Allocated = port->Optional[i].Allocated;
    }
    if (!MlmeEnqueue(adapter, port, SAE_STATE_MACHINE, msg, sizeof(*sae), sae)) {
        DBG_WARN(DBG_COMP_CONNECT, "SAE message %u not queued", (unsigned)msg);
    }
}

// The host is asked again for a commit, and the connection waits a second.
static void AskSaeAgain(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    // The machine goes back to its start state before the host is asked, so that a new commit
    // finds it idle. The connection timer is then cancelled and set anew, which makes the full
    // 1000 ms count from this request.
    port->Mlme.SaeMachine.CurrState = 0;
    WdiGeneratorEventIndicateSAEAuthParamsNeeded(adapter, port, NULL, 0, port->Wdi.Conn.Sae.Bssid,
                                                 WDI_SAE_INDICATION_COMMIT_PARAMS_NEEDED);
    BOOLEAN cancelled = FALSE;
    PPLATFORM_TIMER t = &port->Mlme.Timers.Timer[MLME_TIMER_CONNECTION_COMPLETE];
    PlatformCancelTimer(t, &cancelled);
    PlatformSetTimer(port, t, SAE_RETRY_WAIT_MS);
}

// Handles one SAE step of the host inside an MLME action: old strings are freed, the request's
// fields recorded, the request type acted on, and last the optional status. One call may do both
// of the last two.
static void SetSaeParams(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const WDI_SET_SAE_AUTH_PARAMETERS* p) {
    PWDI_PORT_CONNECTION c = &port->Wdi.Conn;
    WDI_SAE_BLOCK* sae = &c->Sae;
    // Cleared for each request and set again only if this one brings a token that could be stored.
    sae->CommitFlags &= ~WDI_SAE_COMMIT_FLAG_TOKEN;
    for (ULONG i = 0; i < WDI_SAE_BYTE_STRINGS; i++) {
        PORT_VAR_BUFFER* b = &port->Optional[i];
        // Only buffers marked as allocated are freed. The three fields are then reset for each
        // slot, so a request that brings fewer strings leaves no pointer to freed memory.
        if (b->Allocated == 1 && b->Buffer != NULL) FreeMemoryWithMetaData(b->Buffer, b->Length);
        b->Buffer = NULL;
        b->Length = 0;
        b->Allocated = 0;
    }
    // Kept in the block because the indications that ask for a new commit name the BSS from here.
    MemoryCopy(sae->Bssid, p->Bssid, 6);
    sae->RequestType = p->RequestType;
    if (p->Present & WDI_SAE_PRESENT_STATUS) {
        sae->Status = p->Status;
        sae->Flags |= WDI_SAE_FLAG_STATUS;
    }
    switch (p->RequestType) {
    case SAE_REQUEST_COMMIT:
        port->Mlme.CntlMachine.CurrState = CNTL_WAIT_AUTH;
        // A commit request without commit parameters is still queued; its strings are then empty.
        if (p->Present & WDI_SAE_PRESENT_COMMIT) {
            (void)KeepSaeBytes(adapter, port, WDI_PORT_SAE_SCALAR, p->Scalar, p->ScalarLength, NULL, 0);
            (void)KeepSaeBytes(adapter, port, WDI_PORT_SAE_ELEMENT, p->Element, p->ElementLength, NULL, 0);
            if (KeepSaeBytes(adapter, port, WDI_PORT_SAE_TOKEN, p->AntiCloggingToken, p->AntiCloggingTokenLength,
                             NULL, 0)) {
                sae->CommitFlags |= WDI_SAE_COMMIT_FLAG_TOKEN;
            }
            sae->FiniteCyclicGroup = p->FiniteCyclicGroup;
        }
        QueueSae(adapter, port, SAE_MSG_COMMIT);
        break;
    case SAE_REQUEST_CONFIRM:
        // The counter goes low byte first: a SendConfirm of 0x0102 becomes the bytes 02 01 ahead
        // of the confirm.
        if (p->Present & WDI_SAE_PRESENT_CONFIRM) {
            // The confirm message's body: the send-confirm counter, then the confirm.
            UCHAR counter[2] = {(UCHAR)p->SendConfirm, (UCHAR)(p->SendConfirm >> 8)};
            (void)KeepSaeBytes(adapter, port, WDI_PORT_SAE_CONFIRM, counter, sizeof counter, p->Confirm,
                               p->ConfirmLength);
        }
        QueueSae(adapter, port, SAE_MSG_CONFIRM);
        break;
    case SAE_REQUEST_FAILURE:
        // The count lasts across requests and is set back to 0 only by a success status below.
        c->SaeRetryCount++;
        if (c->SaeRetryCount < SAE_MAX_INDICATED_FAILURES) AskSaeAgain(adapter, port);
        break;
    default:
        DBG_TRACE(DBG_COMP_CONNECT, TRACE_LEVEL_INFORMATION, "SAE request type %u", (unsigned)p->RequestType);
        break;
    }
    if (p->Present & WDI_SAE_PRESENT_STATUS) {
        if (p->Status == SAE_STATUS_SUCCESS) {
            // Both machines are put back to their start state before the control machine is told,
            // and the timer gives the rest of the connection 9000 ms.
            port->Mlme.AuthMachine.CurrState = 0;
            port->Mlme.SaeMachine.CurrState = 0;
            c->SaeRetryCount = 0;
            PlatformSetTimer(port, &port->Mlme.Timers.Timer[MLME_TIMER_CONNECTION_COMPLETE], SAE_CONNECT_WAIT_MS);
            // The message carries a status of 0, which stands for success.
            USHORT ok = 0;
            if (!MlmeEnqueue(adapter, port, CNTL_STATE_MACHINE, CNTL_MSG_AUTH_CONFIRM, sizeof ok, &ok)) {
                DBG_WARN(DBG_COMP_CONNECT, "SAE success not queued");
            }
        } else if (p->Status == SAE_STATUS_FAILURE) {
            // A failed status also asks for a new commit, but does not touch the retry count or
            // the timer. Status values other than 0 and 1 are just recorded.
            port->Mlme.SaeMachine.CurrState = 0;
            WdiGeneratorEventIndicateSAEAuthParamsNeeded(adapter, port, NULL, 0, sae->Bssid,
                                                         WDI_SAE_INDICATION_COMMIT_PARAMS_NEEDED);
        }
    }
}

// The port is tested before the parameters, so a request with neither reports the missing port.
NDIS_STATUS WdiPropertySetSAEParams(PADAPTER_BLOCK adapter, PNDIS_OID_REQUEST request) {
    PPORT_BLOCK port = NdisWdiGetMpPortPtr(adapter, request);
    if (port == NULL) return STATUS_UNSUCCESSFUL;
    const WDI_SET_SAE_AUTH_PARAMETERS* p = (const WDI_SET_SAE_AUTH_PARAMETERS*)Parsed(request);
    if (p == NULL) return NDIS_STATUS_INVALID_DATA_VALUE;
    // The machines' states belong to the MLME thread: this runs as one of
    // its actions.
    BOOLEAN gated = MlmeActionEnter(adapter);
    SetSaeParams(adapter, port, p);
    if (gated) MlmeActionLeave(adapter);
    return NDIS_STATUS_SUCCESS;
}
