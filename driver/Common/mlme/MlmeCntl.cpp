// The connection-control machine (see MlmeCntl.h).
#include "Common/KqBase.h"
#include "Common/mlme/MlmeCntl.h"
#include "Common/FwCmdBuilder.h"
#include "Common/FwNeighbours.h"
#include "Common/FwReader.h"
#include "Common/RecvDatapath.h"
#include "Common/Xmit.h"
#include "Common/mlme/MlmeConnect.h"
#include "Common/mlme/MlmeLink.h"
#include "Common/mlme/MlmeServices.h"
#include "Common/mlme/MlmeSyncJoin.h"
#include "Common/mlme/MlmeSyncScan.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonControl.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/wdi/Wdi.h"
#include "platform/wdi/WdiEvent.h"
#include "platform/wdi/WdiGenerator.h"

// Takes a port from a connect request to an associated link by walking a list of candidate
// networks. Each queued message goes to the handler of the current state; that handler queues work
// for the sync, authentication or association machine, enters a wait state and resumes on the
// confirm. A confirm carries its status in its first two bytes: zero moves on to the next stage,
// and other values lead to a retry, the next candidate or an end. The join data, candidate list
// and index live in adapter->Connect, shared by the adapter's ports, while ciphers and
// fast-transition progress are per port.
static void SetCntl(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG state, ULONG msg) {
    StateMachineSetState(adapter, &port->Mlme.CntlMachine, port->PortNumber, state, msg);
}

// The status is little-endian, so bytes 0x11 0x00 read as 0x0011. The wait handlers take zero
// alone as success, which is why a short message must map to a nonzero code.
static USHORT ConfirmStatus(const MLME_QUEUE_ELEMENT* e) {
    if (e->MsgLen < 2) return MLME_STATUS_INVALID_REQUEST;   // a confirm without its status is a failure
    return (USHORT)(e->Msg[0] | (e->Msg[1] << 8));
}

// ---- request bodies ---------------------------------------------------------------------
void MlmeCntAuthReqParamFill(PADAPTER_BLOCK adapter, MLME_AUTH_REQUEST* out, const UCHAR* address, USHORT algorithm) {
    KQ_UNUSED(adapter);
    // Callers pass an uninitialised stack structure and queue all sizeof bytes of it, so clearing
    // it first keeps stack contents out of the fields and padding not set here.
    MemoryZero(out, sizeof(*out));
    MemoryCopy(out->Addr, address, 6);
    out->Alg = algorithm;
    out->Timeout = MLME_REQUEST_TIMEOUT_MS;
}

void MlmeCntAssocReqParamFill(PADAPTER_BLOCK adapter, MLME_ASSOC_REQUEST* out, const UCHAR* address,
                              USHORT capability, ULONG timeout, USHORT listenInterval) {
    KQ_UNUSED(adapter);
    MemoryZero(out, sizeof(*out));
    MemoryCopy(out->Addr, address, 6);
    // The mask keeps bits 0, 1, 4, 5, 8, 10 and 12 of the network's capability word and drops the
    // others: 0x0C31 becomes 0x0431, as bit 11 is not in the mask.
    out->CapabilityInfo = (USHORT)(capability & 0x1533u);
    out->ListenInterval = listenInterval;
    out->Timeout = timeout;
}

void MlmeCntDisassocReqParamFill(PADAPTER_BLOCK adapter, MLME_DISASSOC_REQUEST* out, const UCHAR* address,
                                 USHORT reason) {
    KQ_UNUSED(adapter);
    MemoryZero(out, sizeof(*out));
    MemoryCopy(out->Addr, address, 6);
    out->Reason = reason;
}

// The length is checked before a byte is read. An empty name passes, as do bytes from 0x20 up to
// 0xFF, so UTF-8 names are accepted; a tab (0x09) or a zero byte fails the whole name.
BOOLEAN MlmeValidateSsid(const UCHAR* ssid, ULONG length) {
    if (length > MAX_LEN_OF_SSID) return FALSE;
    for (ULONG i = 0; i < length; i++) {
        if (ssid[i] < 0x20) return FALSE;
    }
    return TRUE;
}

void MlmeSetPwrMgtBit(PADAPTER_BLOCK adapter, USHORT value) {
    const LONG bit = value != 0 ? 1 : 0;
    // The exchange returns the earlier value, so the trace appears on a real change and not on
    // each repeated call. Any nonzero input was reduced to 1 first, which keeps this comparison
    // exact.
    if (InterlockedExchange(&adapter->Mlme.PwrMgtBit, bit) != bit) {
        DBG_VERBOSE(DBG_COMP_MLME, "power-management bit %ld", (long)bit);
    }
}

// ---- machine set-up ---------------------------------------------------------------------
void MlmeCntlStateMachineInit(PADAPTER_BLOCK, PSTATE_MACHINE machine) {
    machine->CurrState = CNTL_IDLE;
    machine->MachineId = CNTL_STATE_MACHINE;
}

void MlmeCntResetState(PSTATE_MACHINE machine, ULONG) { machine->CurrState = CNTL_IDLE; }

// Dispatches on the state alone; each handler decides which message types it accepts. The NULL
// check here is what lets the handlers below use MlmeElementPort's result without testing it
// again, so a new path into them has to make the same check.
void MlmeCntlMachinePerformAction(PADAPTER_BLOCK adapter, PSTATE_MACHINE machine, PMLME_QUEUE_ELEMENT e) {
    if (MlmeElementPort(adapter, e) == NULL) {
        DBG_WARN(DBG_COMP_CONNECT, "control message %u for empty port slot %u", (unsigned)e->MsgType,
                 (unsigned)e->PortNum);
        return;
    }
    switch (machine->CurrState) {
    case CNTL_IDLE: MlmeCntlIdleProc(adapter, e); return;
    case CNTL_WAIT_DISASSOC: MlmeCntlWaitDisassocProc(adapter, e); return;
    case CNTL_WAIT_JOIN: MlmeCntlWaitJoinProc(adapter, e); return;
    case CNTL_WAIT_AUTH: MlmeCntlWaitAuthProc(adapter, e); return;
    case CNTL_WAIT_ASSOC: MlmeCntlWaitAssocProc(adapter, e); return;
    case CNTL_WAIT_AUTH2: MlmeCntlWaitSecondAuthProc(adapter, e); return;
    case CNTL_WAIT_OID_LIST_SCAN: MlmeCntlWaitOidListScan(adapter, e); return;
    case CNTL_WAIT_OID_SPLIT_SCAN: MlmeCntlWaitOidSplitScan(adapter, e); return;
    case CNTL_WAIT_POWER_DISASSOC: {
        PPORT_BLOCK port = MlmeElementPort(adapter, e);
        if (e->MsgType != CNTL_MSG_DISASSOC_CONFIRM) break;
        // With the low-power flag set the link is left as it is; the machine returns to idle
        // either way. Other messages break out to the trace at the end and leave the state
        // unchanged.
        if (!AdapterFlagTest(adapter, ADAPTER_FLAG_LOW_POWER)) MlmeCntLinkDown(port, 0);
        SetCntl(adapter, port, CNTL_IDLE, e->MsgType);
        return;
    }
    case CNTL_WAIT_CONNECT_SCAN: {
        if (e->MsgType != CNTL_MSG_SCAN_CONFIRM) break;
        PPORT_BLOCK port = MlmeElementPort(adapter, e);
        PMLME_CONNECT_CONTEXT c = &adapter->Connect;
        BOOLEAN cancelled = FALSE;
        PlatformCancelTimer(&port->Mlme.Timers.Timer[MLME_TIMER_BEACON_TIMEOUT], &cancelled);
        // The scan's own traces are undone before the outcome is judged: the sync machine goes
        // idle, and the connect-scan mark set by StartConnectScan and the adapter's scanning flag
        // are cleared.
        StateMachineSetState(adapter, &port->Mlme.SyncMachine, port->PortNumber, SYNC_IDLE, e->MsgType);
        adapter->Sync.ConnectScan = 0;
        AdapterFlagClear(adapter, ADAPTER_FLAG_SCANNING);
        PlatformIndicateScanComplete(adapter, port, NDIS_STATUS_SUCCESS, 0, 0);
        // What the scan's directed probes learnt (a hidden network's name
        // among it) reaches the repository the candidates come from, even
        // when the number of networks heard did not change.
        adapter->Mlme.Reposit.RepositRefresh = 1;
        (void)MlmeUpdateRepositTabFromScanTab(adapter);
        XmitResumeTxQueue(adapter, port);
        // Idle has to come before the reconnect further down, because a connect request is acted
        // on from CNTL_IDLE and would be ignored in this state.
        SetCntl(adapter, port, CNTL_IDLE, e->MsgType);
        c->ConnectScanLimit = MLME_CONNECT_SCAN_LIMIT;
        // StartConnectScan was entered with an empty list, so the list is rebuilt from the
        // repository refreshed above. Its new count picks the outcome: fail, count an empty scan,
        // or connect.
        BssTableSsidSort(adapter, port, &c->Candidates, c->Join.Ssid, c->Join.SsidLen);
        FW_READER r;
        // The length is capped at MAX_MLME_MSG_LEN so that a larger MsgLen cannot widen the range
        // the reader may look at.
        FwReaderInit(&r, e->Msg, (e->MsgLen < MAX_MLME_MSG_LEN) ? e->MsgLen : MAX_MLME_MSG_LEN);
        ULONG scanStatus = 0;
        (void)FwReaderU32At(&r, 0, &scanStatus);
        // A failed scan ends the connect only if there is still no candidate. When the repository
        // supplies one in spite of the failure, the connect goes ahead with it.
        if (scanStatus != 0 && c->Candidates.BssNr == 0) {
            // The scan failed (refused, or its end never came): a host connect
            // waiting for it fails now rather than on its own time-out.
            DBG_WARN(DBG_COMP_CONNECT, "connect scan on port %u failed: 0x%08x", (unsigned)port->PortNumber,
                     (unsigned)scanStatus);
            PlatformIndicateConnectionStart(adapter, port, c->Join.BssType, NULL, NULL, 0, 0x34);
            PlatformIndicateConnectionCompletion(adapter, port, 6, 0);
        } else if (c->Candidates.BssNr == 0 && c->Join.BssType == BSS_TYPE_INFRA) {
            // Each connect scan that finds nothing counts against the host's
            // pending connect; at the limit it fails now rather than at its
            // time-out, and the last SSID is no longer reconnected to.
            if (c->ConnectPending && c->ConnectAttemptCounter < 0xFF) c->ConnectAttemptCounter++;
            // The counter stops at 0xFF instead of wrapping to 0, which would restart the count.
            // Were the limit 3, a pending connect starting from 0 would survive two empty scans
            // and fail on the third.
            if (c->ConnectPending && c->ConnectAttemptCounter >= c->ConnectScanLimit) {
                MemoryZero(c->Join.LastSsid, sizeof(c->Join.LastSsid));
                // The remembered name becomes 32 zero bytes. MlmeValidateSsid rejects it at the
                // first byte, so an infrastructure reconnect to it neither scans nor walks
                // candidates.
                c->Join.LastSsidLen = 32;
                // Pending mark and counter are reset before the host hears of the failure, so a
                // connect it issues in reply does not inherit the old count.
                c->ConnectPending = 0;
                c->ConnectAttemptCounter = 0;
                PlatformIndicateConnectionStart(adapter, port, BSS_TYPE_INFRA, NULL, NULL, 0, 0x34);
                PlatformIndicateConnectionCompletion(adapter, port, 6, 0);
            }
        } else {
            // Candidates now: the connect starts again from the idle state.
            MlmeAutoReconnectLastSSID(adapter, port);
        }
        c->RescanOnce = 0;
        return;
    }
    default:
        break;
    }
    DBG_TRACE(DBG_COMP_CONNECT, TRACE_LEVEL_INFORMATION, "control: message %u ignored in state %u on port %u",
              (unsigned)e->MsgType, (unsigned)machine->CurrState, (unsigned)e->PortNum);
}

void MlmeCntlIdleProc(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT e) {
    if (AdapterFlagTest(adapter, ADAPTER_FLAG_RADIO_OFF)) {
        DBG_INFO(DBG_COMP_CONNECT, "control: request 0x%08x ignored, radio off", (unsigned)e->MsgType);
        return;
    }
    // Host requests arrive with their OID as message type, alongside the machine's own CNTL_MSG
    // values. This is the one state that starts a scan or a connect; the wait states ignore such
    // requests.
    switch (e->MsgType) {
    case OID_DOT11_SCAN_REQUEST:
    case OID_DOT11_LIST_SCAN_REQUEST: MlmeCntlOidScanProc(adapter, e); return;
    case OID_DOT11_CONNECT_REQUEST:
    case OID_DOT11_WFD_CONNECT_TO_GROUP_REQUEST: MlmeCntlOidConnectProc(adapter, e); return;
    // The grant of a join that ended before it came: given back there.
    case CNTL_MSG_JOIN_CHANNEL_GRANTED: MlmeSyncChannelGrantedAction(adapter, e); return;
    default:
        DBG_TRACE(DBG_COMP_CONNECT, TRACE_LEVEL_INFORMATION, "control idle: message 0x%08x ignored", (unsigned)e->MsgType);
        return;
    }
}

// ---- connect ------------------------------------------------------------------------------------
static BOOLEAN IsWpaFamily(ULONG auth) {
    return auth == BSS_AUTH_WPA || auth == BSS_AUTH_WPA_PSK || auth == BSS_AUTH_RSNA || auth == BSS_AUTH_RSNA_PSK;
}

// Runs when no candidate is known for the wanted name. The scan confirm is handled under
// CNTL_WAIT_CONNECT_SCAN, which rebuilds the list and either starts the connect again or counts
// the miss.
static void StartConnectScan(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG msg) {
    PMLME_JOIN_INFO j = &adapter->Connect.Join;
    FW_SCAN_REQUEST* b = &adapter->Sync.ScanReq;
    MlmeCntScanReqParamFill(adapter, port, b, j->Ssid, j->SsidLen, 1);
    // The connect scan goes out in the newer command form over the domain's
    // channels, as a host scan does: on a station that never scanned the
    // request block holds neither yet, and the older form is refused outside
    // a host scan.
    (void)MlmeSyncBuildChannelListForScan(adapter, port);
    b->FormV2 = 1;
    // The wait state is entered before the request is queued so that the confirm cannot find the
    // machine idle. If the queue refuses the request no confirm will come, so the state is put
    // back; otherwise later host requests would be ignored.
    SetCntl(adapter, port, CNTL_WAIT_CONNECT_SCAN, msg);
    if (!MlmeEnqueue(adapter, port, SYNC_STATE_MACHINE, SYNC_MSG_SCAN_REQ, 0, NULL)) {
        SetCntl(adapter, port, CNTL_IDLE, msg);
        return;
    }
    KeQuerySystemTime((PLARGE_INTEGER)&adapter->Connect.ConnectScanStart);
    adapter->Sync.ConnectScan = 1;
}

// Leaves the present network so that another can be joined. The candidate list is already sorted
// for the new name; when the confirm arrives, MlmeCntlWaitDisassocProc takes the link down and
// walks that list from entry 0.
static void Disassociate(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG msg) {
    PMLME_JOIN_INFO j = &adapter->Connect.Join;
    // Lengths are compared first, so "net" and "net2" count as different names even though one is
    // a prefix of the other, and the byte comparison runs over a length both sides share.
    if (port->Conn.SsidLen != j->SsidLen || !MemoryEqual(port->Conn.Ssid, j->Ssid, j->SsidLen)) {
        adapter->Connect.SsidChanged = 1;
    }
    SetCntl(adapter, port, CNTL_WAIT_DISASSOC, msg);
    MLME_DISASSOC_REQUEST req;
    MlmeCntDisassocReqParamFill(adapter, &req, port->CurrentBssid, 3);
    (void)MlmeEnqueue(adapter, port, ASSOC_STATE_MACHINE, MT2_MLME_DISASSOC_REQ, sizeof req, &req);
}

// Picks where the walk begins. A roam after beacon loss avoids the current access point; without
// beacon loss a preferred address comes first, then a preferred band; entry 0 is the fallback. The
// walk only goes upward, so with four candidates and a start of 2, entries 2 and 3 are tried.
static ULONG ChooseStartIndex(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    const BSS_TABLE* t = &adapter->Connect.Candidates;
    if (t->BssNr <= 1) return 0;
    static const UCHAR kZero[6] = {0, 0, 0, 0, 0, 0};
    if (port->Conn.BeaconLoss && adapter->Wdi.TaskCb.PendingOid == OID_WDI_TASK_ROAM) {
        for (ULONG i = 0; i < t->BssNr; i++) {
            // The silent access point may still head the list. If entry 0 is the current BSSID and
            // entry 1 is another, the walk begins at 1; if all entries are the current one, 0 is
            // returned after the loop.
            if (!MemoryEqual(t->BssEntry[i].Bssid, port->CurrentBssid, 6)) return i;
        }
        return 0;
    }
    // An all-zero preferred address means there is no preference. A preferred address missing from
    // the list is no error: the choice falls through to the band and then to entry 0.
    if (!port->Conn.BeaconLoss && !MemoryEqual(port->Mlme.Roam.PreferredBssid, kZero, 6)) {
        for (ULONG i = 0; i < t->BssNr; i++) {
            if (MemoryEqual(t->BssEntry[i].Bssid, port->Mlme.Roam.PreferredBssid, 6)) return i;
        }
    }
    if (!port->Conn.BeaconLoss && adapter->Registry.PreferredBand != 0) {
        LONG i = BssTableGetPreferredBandIdx(t, adapter->Registry.PreferredBand);
        if (i >= 0) return (ULONG)i;
    }
    return 0;
}

// Prepares the join data and candidate list, then takes one of several ways out: nothing to do,
// disassociate first, scan first, or start the walk. In the disassociate and scan cases the
// connect continues from a later confirm, so what is stored in adapter->Connect here must stay
// valid until then.
void MlmeCntlOidConnectProc(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT e) {
    PPORT_BLOCK port = MlmeElementPort(adapter, e);
    PMLME_CONNECT_CONTEXT c = &adapter->Connect;
    PMLME_JOIN_INFO j = &c->Join;
    UCHAR keyHandshake = c->KeyHandshake;
    // A new connect ends the hold of the last disconnect; over a link that
    // is still up, that link's frames wait until the new one is up or down.
    port->DisconnectInProgress.Store(0);
    if (PortFlagsWhole(port) & PORT_FLAG_STA_CONNECTED) port->TxBlocked.Store(1);
    (void)KqCmdPmIndicateBssAbort(adapter, port);
    (void)KqCmdSetBssInfo(adapter, port);
    // The SSID to join.
    const UCHAR* ssid = port->Sync.DesiredSsid;
    UCHAR ssidLen = port->Sync.DesiredSsidLen;
    if (j->ReconnectLastSsid == 1 && port->PortType != PORT_TYPE_P2P_CLIENT) {
        ssid = j->LastSsid;
        ssidLen = j->LastSsidLen;
    }
    // This test has to precede the copies below, because the stack buffer holds exactly
    // MAX_LEN_OF_SSID bytes.
    if (ssidLen > MAX_LEN_OF_SSID) {
        DBG_WARN(DBG_COMP_CONNECT, "connect refused: SSID of %u bytes", (unsigned)ssidLen);
        return;
    }
    UCHAR copy[MAX_LEN_OF_SSID];
    MemoryCopy(copy, ssid, ssidLen);
    MemoryZero(j->Ssid, sizeof(j->Ssid));
    MemoryCopy(j->Ssid, copy, ssidLen);
    j->SsidLen = ssidLen;
    MemoryZero(j->Bssid, 6);
    j->BssType = adapter->Mlme.DesiredBssType != 0 ? adapter->Mlme.DesiredBssType : (UCHAR)BSS_TYPE_INFRA;
    // Counts authentication attempts: 1 here, 2 once MlmeCntlWaitSecondAuthProc succeeds. The join
    // handler stores the value in the access point's StaRecState.
    c->ConnectAttempt = 1;
    if (port->PortType == PORT_TYPE_STATION) {
        // On a reconnect the name came from LastSsid itself. It can be cleared here because
        // j->Ssid already holds the bytes, and they are written back from there.
        MemoryZero(j->LastSsid, sizeof(j->LastSsid));
        MemoryCopy(j->LastSsid, j->Ssid, j->SsidLen);
        j->LastSsidLen = j->SsidLen;
    }
    BssTableSsidSort(adapter, port, &c->Candidates, j->Ssid, j->SsidLen);
    const BSS_TABLE* t = &c->Candidates;
    // Linked already to the network asked for.
    if ((PortFlagsWhole(port) & PORT_FLAG_MEDIA_CONNECTED) != 0 && t->BssNr != 0 &&
        t->BssEntry[0].SsidLen == port->Conn.SsidLen &&
        MemoryEqual(t->BssEntry[0].Ssid, port->Conn.Ssid, port->Conn.SsidLen)) {
        // Only the top candidate is compared. The same name with a different BSSID is not "linked
        // already" and falls through to the disassociation below, which is how a move between
        // access points of one network proceeds.
        if (MemoryEqual(t->BssEntry[0].Bssid, port->CurrentBssid, 6)) {
            const BOOLEAN reconnect = adapter->Ndis6Layer != NULL && adapter->Ndis6Layer->Reconnect == 1;
            // Asking again for the current BSS normally changes nothing. It is left and joined
            // afresh when a WPA or RSN port has its key handshake mark at 2, set after an
            // association with a new access point, or when the NDIS 6 layer asks for a reconnect.
            if ((IsWpaFamily(port->Defaults.AuthAlgorithm) && keyHandshake == 2) || reconnect) {
                Disassociate(adapter, port, e->MsgType);
            } else {
                DBG_INFO(DBG_COMP_CONNECT, "connect: linked to that BSS already");
            }
            return;
        }
    }
    if ((PortFlagsWhole(port) & PORT_FLAG_STA_CONNECTED) != 0) {
        Disassociate(adapter, port, e->MsgType);
        return;
    }
    // For this kind of link no disassociation is queued and no confirm awaited: the link goes down
    // at once and the connect carries on in the same call.
    if ((PortFlagsWhole(port) & PORT_FLAG_OTHER_CONNECTED) != 0) {
        MlmeCntLinkDown(port, 0);
        PortFlagsClear(port, PORT_FLAG_MEDIA_CONNECTED);
    }
    if (j->BssType == BSS_TYPE_INDEPENDENT) {
        // Independent networks are not started by this driver: with no
        // candidate the connect ends through its time-out.
        c->CandidateIndex = 0;
        MlmeCntlIterateOnBssTab(adapter, port);
        return;
    }
    BOOLEAN valid = MlmeValidateSsid(j->Ssid, j->SsidLen);
    // Scanning needs an empty list, the AutoReconnect setting and a valid name. Without the
    // setting, a port with no candidate goes on to the walk, which finds the list used up straight
    // away.
    if (t->BssNr == 0 && adapter->Registry.AutoReconnect == 1 && valid) {
        StartConnectScan(adapter, port, e->MsgType);
        return;
    }
    if ((PortFlagsWhole(port) & PORT_FLAG_MEDIA_CONNECTED) == 0) {
        // Sent before the walk, since a failed join or association in the walk indicates a
        // completion that belongs to this start. A port whose media is still connected gets no
        // second start.
        PlatformIndicateConnectionStart(adapter, port, j->BssType, j->Bssid, j->Ssid, 0, 0x47);
    }
    c->CandidateIndex = ChooseStartIndex(adapter, port);
    if (valid) MlmeCntlIterateOnBssTab(adapter, port);
}

// ---- walking the candidates --------------------------------------------------------------
// The vendor's own WPA algorithms and their group cipher.
constexpr ULONG BSS_AUTH_VENDOR_WPA1 = 0x80000102u;
constexpr ULONG BSS_AUTH_VENDOR_WPA2 = 0x80000103u;
constexpr ULONG BSS_CIPHER_VENDOR = 0x80000003u;

// Derives the ciphers for one candidate, preferring the WPA or RSN fields by the port's algorithm
// or configured cipher. The first branch also catches an RSN port configured for TKIP. A port
// matching no branch keeps the configured cipher that MlmeCntlIterateOnBssTab stored just before
// the call.
static void ChooseCiphers(PPORT_BLOCK port, const BSS_ENTRY* b) {
    PMLME_CONNECT_PORT_STATE s = &port->Conn;
    ULONG cfg = s->ConfiguredCipher;
    ULONG auth = port->Defaults.AuthAlgorithm;
    if (auth == BSS_AUTH_WPA || auth == BSS_AUTH_WPA_PSK || cfg == BSS_CIPHER_TKIP) {
        s->PairwiseCipher = (b->WpaPairwiseCipher != 0) ? b->WpaPairwiseCipher : b->RsnPairwiseCipher;
        s->GroupCipher = (b->WpaGroupCipher == cfg) ? b->WpaGroupCipher
                         : (b->WpaPairwiseCipherAux != 0) ? b->WpaPairwiseCipherAux : BSS_CIPHER_TKIP;
        s->AkmWord = b->AuthMode;
    } else if (auth == BSS_AUTH_RSNA || auth == BSS_AUTH_RSNA_PSK || cfg == BSS_CIPHER_CCMP) {
        s->PairwiseCipher = (b->RsnPairwiseCipher != 0) ? b->RsnPairwiseCipher : b->WpaPairwiseCipher;
        // The advertised group cipher is taken if it equals the configured one; failing that the
        // auxiliary pairwise cipher, then TKIP. With CCMP configured, a TKIP group and no
        // auxiliary cipher, the pairwise cipher is CCMP when the RSN fields offer it and the group
        // is TKIP, so MixedCipher becomes 1.
        s->GroupCipher = (b->RsnGroupCipher == cfg) ? b->RsnGroupCipher
                         : (b->RsnPairwiseCipherAux != 0) ? b->RsnPairwiseCipherAux : BSS_CIPHER_TKIP;
        s->RsnCapability = b->RsnCapability;
        s->RsnByte1 = b->RsnSha256Akm;
        // A zero RsnByte2 makes MlmeCntlFT1stAssocParamRequest skip its request to the host.
        if (auth == BSS_AUTH_RSNA) s->RsnByte2 = b->RsnFtAkm;
        s->AkmWord = b->AuthMode;
    } else if (auth == BSS_AUTH_VENDOR_WPA1 || auth == BSS_AUTH_VENDOR_WPA2) {
        s->PairwiseCipher = b->WpaPairwiseCipher;
        s->GroupCipher = (b->WpaGroupCipher == cfg) ? b->WpaGroupCipher
                         : (b->WpaPairwiseCipherAux != 0) ? b->WpaPairwiseCipherAux : BSS_CIPHER_VENDOR;
    }
    s->MixedCipher = (s->GroupCipher != s->PairwiseCipher) ? 1 : 0;
    // Both sides' RSN capabilities decide whether management frames are protected.
    port->Mlme.PeerRsnCapability = (UCHAR)s->RsnCapability;
    if (port->Adapter != NULL) port->Mlme.OwnRsnCapability = port->Adapter->Wdi.Conn.RsnCapabilities;
}

// Tries the candidate at CandidateIndex; callers set or advance the index first. It clears up
// after the previous candidate, then either queues a join or finds the list used up. An index
// equal to BssNr is valid input and means the end of the list.
void MlmeCntlIterateOnBssTab(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    PMLME_CONNECT_CONTEXT c = &adapter->Connect;
    PMLME_CONNECT_PORT_STATE s = &port->Conn;
    // Reset for every candidate so that ciphers chosen for the last network do not carry over to
    // one whose security settings match no branch of ChooseCiphers.
    s->PairwiseCipher = s->GroupCipher = s->ConfiguredCipher;
    s->AkmWord = 0;
    if (c->CandidateIndex > 0) {
        // An index above 0 usually means an earlier candidate left a station record or a channel
        // grant behind. It can also be the first one ChooseStartIndex picked, so both are tested
        // for before a command is sent.
        if (MlmeSyncMacTabMatchedRoleType(port, GetWlanRoleType(port)) != NULL) {
            (void)KqCmdSendStaRecRemove(adapter, 1, 27, port->BssIndex);
        }
        if (adapter->FwEvent.Grant.GrantFlag.Load() == 1) {
            (void)KqCmdChPrivilage(adapter, port, adapter->FwEvent.Grant.ReleaseChannel, 1, 0, 0, NULL, 0, 0);
        }
    }
    if (c->CandidateIndex >= c->Candidates.BssNr) {
        DBG_INFO(DBG_COMP_CONNECT, "connect: the %u candidates are used up", (unsigned)c->Candidates.BssNr);
        if (port->SubMode == PORT_SUBTYPE_P2P_CLIENT && AdapterFlagTest(adapter, ADAPTER_FLAG_SCANNING)) {
            (void)KqCmdSendAbortScan(adapter);
            AdapterFlagClear(adapter, ADAPTER_FLAG_SCANNING);
        }
        if (c->Candidates.BssNr != 0) {
            // Armed only if there were candidates to exhaust. With an empty list nothing is armed
            // here and the connect is left to time-outs already running.
            PlatformSetTimer(port, &port->Mlme.Timers.Timer[MLME_TIMER_CONNECTION_COMPLETE],
                             CNTL_CANDIDATES_EXHAUSTED_MS);
        }
        return;
    }
    ChooseCiphers(port, &c->Candidates.BssEntry[c->CandidateIndex]);
    ULONG index = c->CandidateIndex;
    // The index travels in the message, and the ciphers are in place before the join is queued.
    // The state moves to CNTL_WAIT_JOIN only when the queue took the request, as no join confirm
    // would follow otherwise.
    if (MlmeEnqueue(adapter, port, SYNC_STATE_MACHINE, SYNC_MSG_JOIN_REQ, sizeof index, &index)) {
        s->JoinInProgress = 2;
        SetCntl(adapter, port, CNTL_WAIT_JOIN, SYNC_MSG_JOIN_REQ);
    }
}

static void NextCandidate(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    adapter->Connect.CandidateIndex++;
    MlmeCntlIterateOnBssTab(adapter, port);
}

// These are the 802.11 authentication algorithm numbers: 0 open system, 1 shared key, 2 fast BSS
// transition. Shared key is tested first, so it wins even if the fast-transition marks are set.
static USHORT AuthAlgorithmFor(const PPORT_BLOCK port) {
    if (port->Defaults.AuthAlgorithm == BSS_AUTH_SHARED || port->Defaults.AuthAlgorithm == 0x80000004u) return 1;
    if (port->Conn.FtFlag && port->Conn.FtProgress[0]) return 2;
    return 0;
}

// The target is Connect.Join.Bssid, which MlmeCntlOidConnectProc zeroes at the start of a connect,
// so this may run only after the join has supplied the address.
static void SendAuth(PADAPTER_BLOCK adapter, PPORT_BLOCK port, USHORT algorithm) {
    MLME_AUTH_REQUEST req;
    MlmeCntAuthReqParamFill(adapter, &req, adapter->Connect.Join.Bssid, algorithm);
    (void)MlmeEnqueue(adapter, port, AUTH_STATE_MACHINE, MT2_MLME_AUTH_REQ, sizeof req, &req);
}

void MlmeCntlWaitJoinProc(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT e) {
    PPORT_BLOCK port = MlmeElementPort(adapter, e);
    // The channel grant is an intermediate step of the join. It is passed on to the sync code and
    // the state stays put, because the join confirm is still to come.
    if (e->MsgType == CNTL_MSG_JOIN_CHANNEL_GRANTED) {
        MlmeSyncChannelGrantedAction(adapter, e);
        return;
    }
    if (e->MsgType != CNTL_MSG_JOIN_CONFIRM) {
        DBG_TRACE(DBG_COMP_CONNECT, TRACE_LEVEL_INFORMATION, "wait join: message %u ignored", (unsigned)e->MsgType);
        return;
    }
    PMLME_CONNECT_CONTEXT c = &adapter->Connect;
    USHORT status = ConfirmStatus(e);
    if (status == 0) {
        USHORT role = GetWlanRoleType(port);
        PMAC_TABLE_ENTRY ap = MlmeSyncMacTabMatchedRoleType(port, role);
        // The port keeps one access-point entry per role. An existing entry is reset before it
        // takes the new address, so state of the previous candidate does not pass to this one; a
        // new entry gets its role so that the association handler can find it by the same lookup.
        if (ap != NULL) {
            (void)MacTableDeleteAndResetEntry(adapter, port, ap->WlanIndex, ap->Address, FALSE);
            MacTableSetAddress(adapter, ap, c->Join.Bssid);
        } else {
            ap = MacTableInsertEntry(adapter, port, c->Join.Bssid, 1);
            if (ap != NULL) ap->Role = role;
        }
        if (ap == NULL) {
            DBG_ERROR(DBG_COMP_CONNECT, "join: no MAC entry for the access point");
            NextCandidate(adapter, port);
            return;
        }
        ap->StaRecState = c->ConnectAttempt;
        if (c->Join.BssType == BSS_TYPE_INFRA) {
            // For SAE the host is asked for its commit parameters and no authentication request is
            // queued here; other infrastructure joins queue one at once. Both then wait in
            // CNTL_WAIT_AUTH.
            if (port->Conn.SaeFlag) {
                WdiGeneratorEventIndicateSAEAuthParamsNeeded(adapter, port, NULL, 0, ap->Address,
                                                             WDI_SAE_INDICATION_COMMIT_PARAMS_NEEDED);
            } else {
                SendAuth(adapter, port, AuthAlgorithmFor(port));
            }
        }
        SetCntl(adapter, port, CNTL_WAIT_AUTH, e->MsgType);
        return;
    }
    if (status == MLME_STATUS_REFUSED) XmitResumeTxQueue(adapter, port);
    // A WpsState of 2 or more ties the connect to one known access point, so a failure goes back
    // to that address and the remaining candidates are not walked.
    if (port->Mlme.WpsState < 2) {
        if (c->Join.BssType == BSS_TYPE_INFRA) PlatformIndicateAssociationCompletion(adapter, port, 2, 0x33);
        NextCandidate(adapter, port);
    } else {
        MlmeCntlReconnectByBssid(adapter, port);
    }
}

// Two cases ask for reassociation: FtFlag equal to 1 with a previous access point on record, or a
// nonzero FtFlag with all three progress marks set. With FtFlag 1, a zero previous address and
// marks 1, 1, 0 the answer is FALSE and a plain association is sent.
BOOLEAN MlmeCntlWantsReassoc(PPORT_BLOCK port) {
    static const UCHAR kZero[6] = {0, 0, 0, 0, 0, 0};
    const MLME_CONNECT_PORT_STATE* s = &port->Conn;
    return ((s->FtFlag == 1 && !MemoryEqual(s->PrevApAddress, kZero, 6)) ||
            (s->FtFlag && s->FtProgress[0] && s->FtProgress[1] && s->FtProgress[2]))
               ? TRUE
               : FALSE;
}

// Both kinds share one request body; the message type alone tells the association machine which to
// send.
static void SendAssoc(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    PMLME_JOIN_INFO j = &adapter->Connect.Join;
    const BOOLEAN reassoc = MlmeCntlWantsReassoc(port);
    MLME_ASSOC_REQUEST req;
    MlmeCntAssocReqParamFill(adapter, &req, j->Bssid, j->CapabilityInfo, MLME_REQUEST_TIMEOUT_MS,
                             adapter->Mlme.ListenInterval);
    (void)MlmeEnqueue(adapter, port, ASSOC_STATE_MACHINE, reassoc ? MT2_MLME_REASSOC_REQ : MT2_MLME_ASSOC_REQ,
                      sizeof req, &req);
}

void MlmeCntlWaitAuthProc(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT e) {
    PPORT_BLOCK port = MlmeElementPort(adapter, e);
    if (e->MsgType != CNTL_MSG_AUTH_CONFIRM) {
        DBG_TRACE(DBG_COMP_CONNECT, TRACE_LEVEL_INFORMATION, "wait auth: message %u ignored", (unsigned)e->MsgType);
        return;
    }
    if (ConfirmStatus(e) == 0) {
        SendAssoc(adapter, port);
        SetCntl(adapter, port, CNTL_WAIT_ASSOC, e->MsgType);
        return;
    }
    PMLME_CONNECT_PORT_STATE s = &port->Conn;
    // A fast transition that stopped between its second and third marks gets no second attempt.
    // Mark 1 is cleared so that the half-finished exchange does not count for the next candidate.
    // Other failures repeat the authentication once, under CNTL_WAIT_AUTH2.
    if (s->FtFlag && s->FtProgress[0] && s->FtProgress[1] && !s->FtProgress[2]) {
        s->FtProgress[1] = 0;
        SetCntl(adapter, port, CNTL_IDLE, e->MsgType);
        NextCandidate(adapter, port);
        return;
    }
    SendAuth(adapter, port, AuthAlgorithmFor(port));
    SetCntl(adapter, port, CNTL_WAIT_AUTH2, e->MsgType);
}

void MlmeCntlWaitSecondAuthProc(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT e) {
    PPORT_BLOCK port = MlmeElementPort(adapter, e);
    if (e->MsgType != CNTL_MSG_AUTH_CONFIRM) {
        DBG_TRACE(DBG_COMP_CONNECT, TRACE_LEVEL_INFORMATION, "wait auth2: message %u ignored", (unsigned)e->MsgType);
        return;
    }
    if (ConfirmStatus(e) == 0) {
        adapter->Connect.ConnectAttempt = 2;
        adapter->Connect.AssocRetry = 0;
        SendAssoc(adapter, port);
        SetCntl(adapter, port, CNTL_WAIT_ASSOC, e->MsgType);
        return;
    }
    if (port->Mlme.WpsState >= 2) {
        MlmeCntlReconnectByBssid(adapter, port);
        return;
    }
    // Idle is set before the walk goes on: if another join is queued the walk replaces it with
    // CNTL_WAIT_JOIN, and if the list is used up the machine is left ready for a new request.
    SetCntl(adapter, port, CNTL_IDLE, e->MsgType);
    NextCandidate(adapter, port);
}

void MlmeCntlWaitAssocProc(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT e) {
    PPORT_BLOCK port = MlmeElementPort(adapter, e);
    if (e->MsgType != CNTL_MSG_ASSOC_CONFIRM) {
        DBG_TRACE(DBG_COMP_CONNECT, TRACE_LEVEL_INFORMATION, "wait assoc: message %u ignored", (unsigned)e->MsgType);
        return;
    }
    // On a station port the confirm counts only when the association machine is back in state 0.
    // Otherwise it is dropped and this machine keeps waiting in CNTL_WAIT_ASSOC.
    if (port->PortType == PORT_TYPE_STATION && port->Mlme.AssocMachine.CurrState != 0) {
        DBG_INFO(DBG_COMP_CONNECT, "association confirm while the association machine is busy");
        return;
    }
    PMLME_CONNECT_CONTEXT c = &adapter->Connect;
    USHORT status = ConfirmStatus(e);
    if (status == 0) {
        BOOLEAN cancelled = FALSE;
        PlatformCancelTimer(&port->Mlme.Timers.Timer[MLME_TIMER_ASSOC_TIMEOUT], &cancelled);
        c->AssocRetry = 0;
        // The bounds test guards the copy in case the list was rebuilt shorter while the
        // association ran. The whole entry is copied so that the record of the connected network
        // outlives later sorting of the candidates.
        if (c->CandidateIndex < c->Candidates.BssNr) {
            MemoryCopy(&port->Conn.ConnectedBss, &c->Candidates.BssEntry[c->CandidateIndex], sizeof(BSS_ENTRY));
        }
        // A WEP port holds its first EAPOL-Start until the link-up steps are done.
        const ULONG cipher = port->Xmit.UnicastCipher;
        const BOOLEAN wep = (cipher == BSS_CIPHER_WEP40 || cipher == BSS_CIPHER_WEP104 || cipher == BSS_CIPHER_WEP)
                                ? TRUE
                                : FALSE;
        if (wep) XmitArmEapolStartHold(adapter);
        PlatformIndicateAssociationCompletion(adapter, port, 0, 0x40);
        // Marks a secured association with an access point other than the previous one.
        // MlmeCntlOidConnectProc reads the value 2 on a later connect to this same BSS and then
        // disassociates first.
        if (port->Defaults.AuthAlgorithm > BSS_AUTH_SHARED && !MemoryEqual(port->Conn.PrevApAddress, port->CurrentBssid, 6)) {
            c->KeyHandshake = 2;
        }
        PMAC_TABLE_ENTRY ap = MlmeSyncMacTabMatchedRoleType(port, GetWlanRoleType(port));
        if (ap == NULL) ap = MacTableInsertEntry(adapter, port, c->Join.Bssid, 1);
        if (ap == NULL) {
            DBG_ERROR(DBG_COMP_CONNECT, "association: no MAC entry for the access point");
            // The early exit has to undo both holds; otherwise the received EAPOL frames and, on a
            // WEP port, the outgoing EAPOL-Start would stay held with no link-up to release them.
            RecvReleaseHeldEapol(adapter, port, 0);
            if (wep) XmitReleaseEapolStartHold(adapter);
            SetCntl(adapter, port, CNTL_IDLE, e->MsgType);
            return;
        }
        // The access point's short guard intervals (from the own HT
        // capabilities) and the AID it gave.
        const USHORT ownHt = (USHORT)(port->HtCapabilityArea[0] | (port->HtCapabilityArea[1] << 8));
        // The two capability bytes were joined little-endian. 0x6E 0x01 gives 0x016E, with bits 5
        // and 6 both set, so both flags are added; a low byte of 0x2E has bit 5 alone and adds
        // only the 20 MHz flag.
        if (ownHt & 0x0020u) ap->FlagWord |= MAC_FLAG_HT_SGI_20;
        if (ownHt & 0x0040u) ap->FlagWord |= MAC_FLAG_HT_SGI_40;
        ap->Aid = c->Join.Aid;
        LARGE_INTEGER heard;
        KeQuerySystemTime(&heard);
        // The last-beacon time starts at the moment of association, so the new link is not judged
        // by a time left from the previous one.
        WriteULong64Release(&adapter->Recv.LastBeaconTime, (ULONG64)heard.QuadPart);
        // Idle before the link comes up: the link up ends by telling the
        // host, whose next request finds the machine ready.
        SetCntl(adapter, port, CNTL_IDLE, e->MsgType);
        MlmeCntLinkUp(port, 1);
        // The link-up steps are done: what was held for them goes on.
        RecvReleaseHeldEapol(adapter, port, 1);
        if (wep) XmitReleaseEapolStartHold(adapter);
        return;
    }
    // Every failure path below needs the held EAPOL frames let go, so this happens once, before
    // the status is examined. The 0 sets it apart from the release after a successful link-up.
    RecvReleaseHeldEapol(adapter, port, 0);
    if (status == MLME_STATUS_ASSOC_DENIED_FULL) {
        // An access point that is full ends the attempt outright: the remembered name and the
        // reconnect mark are cleared, and no further candidate is tried.
        MemoryZero(c->Join.LastSsid, sizeof(c->Join.LastSsid));
        c->Join.LastSsidLen = 0;
        c->Join.ReconnectLastSsid = 0;
        SetCntl(adapter, port, CNTL_IDLE, e->MsgType);
        return;
    }
    if (port->Mlme.WpsState >= 2) {
        MlmeCntlReconnectByBssid(adapter, port);
        return;
    }
    PlatformIndicateAssociationCompletion(adapter, port, 2, 0x42);
    // Only a station port moves on to the next entry. Another port type keeps its index, so the
    // walk tries the same candidate again.
    if (port->PortType == PORT_TYPE_STATION) c->CandidateIndex++;
    MlmeCntlIterateOnBssTab(adapter, port);
}

void MlmeCntlWaitDisassocProc(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT e) {
    PPORT_BLOCK port = MlmeElementPort(adapter, e);
    if (e->MsgType != CNTL_MSG_DISASSOC_CONFIRM) {
        DBG_TRACE(DBG_COMP_CONNECT, TRACE_LEVEL_INFORMATION, "wait disassoc: message %u ignored", (unsigned)e->MsgType);
        return;
    }
    PMLME_CONNECT_CONTEXT c = &adapter->Connect;
    // While a host disconnect task is pending the confirm is left to it. Taking the link down and
    // walking the candidates here would start a new connect in the middle of the disconnect.
    if (adapter->Wdi.TaskCb.Pending && adapter->Wdi.TaskCb.PendingOid == OID_WDI_TASK_DISCONNECT) {
        return;   // the host's disconnect finishes it
    }
    UCHAR old[6];
    // Saved before the link goes down so that the indication names the access point just left,
    // whatever the link-down does to CurrentBssid.
    MemoryCopy(old, port->CurrentBssid, 6);
    MlmeCntLinkDown(port, 0);
    if (c->DisassocIndicate == 1) PlatformIndicateDisassociation(adapter, port, old, 2, 7);
    // The walk restarts at the top of the list sorted when the connect was requested;
    // ChooseStartIndex is not consulted on this path.
    c->CandidateIndex = 0;
    if (port->Mlme.WpsState == 2) {
        MlmeCntlReconnectByBssid(adapter, port);
    } else if ((port->Mlme.WpsState > 1 || !port->Conn.HostDisconnect) && adapter->Ports[2] == NULL) {
        MlmeCntlIterateOnBssTab(adapter, port);
    }
}

// Used in place of the candidate walk while WpsState is 2 or more; any higher value is brought
// back to 2. The attempt counter is cleared too, so earlier empty scans do not count against this
// try.
void MlmeCntlReconnectByBssid(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (port->Mlme.WpsState < 2) return;
    port->Mlme.WpsState = 2;
    port->Mlme.WpsStatus = 3;
    adapter->Connect.ConnectAttemptCounter = 0;
    SetCntl(adapter, port, CNTL_IDLE, KQX_OID_N5_SET_BSSID);
    (void)MlmeEnqueue(adapter, port, CNTL_STATE_MACHINE, KQX_OID_N5_SET_BSSID, 6, port->Mlme.WpsApBssid);
}

// The association parameters the host is asked for: those of a first
// association to a mobility domain, or of a fast-transition reassociation.
#define FT_PARAMS_INITIAL 261u
#define FT_PARAMS_REASSOC 262u
#define IE_MOBILITY_DOMAIN 54u

// The mobility domain element the host gave for this port names `mdid`.
static BOOLEAN PortHoldsMobilityDomain(PPORT_BLOCK port, USHORT mdid) {
    // Four bytes are the least that cover the identifier, the length and the two MDID bytes read
    // below. The element's own length must also fit the buffer: 36 03 34 12 01 (hex) in a 5-byte
    // buffer passes and names domain 0x1234, but cut to 4 bytes it is rejected.
    const PORT_VAR_BUFFER* md = &port->Ie[WDI_PORT_IE_MDE];
    if (md->Buffer == NULL || md->Length < 4) return FALSE;
    const UCHAR* e = md->Buffer;
    // {id 54, length, MDID (2 bytes, little-endian), FT capability}
    if (e[0] != IE_MOBILITY_DOMAIN || e[1] < 2 || (ULONG)e[1] + 2 > md->Length) return FALSE;
    return (USHORT)(e[2] | (e[3] << 8)) == mdid;
}

void MlmeCntlFT1stAssocParamRequest(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    const MLME_CONNECT_PORT_STATE* s = &port->Conn;
    const MLME_JOIN_INFO* j = &adapter->Connect.Join;
    // The host's own connect parameters, a BSS without a mobility domain or
    // a candidate whose RSN element offers no fast transition rule it out.
    if (port->ConnectFlags[0] != 0 || !j->FtPresent || s->RsnByte2 == 0) {
        DBG_VERBOSE(DBG_COMP_CONNECT, "FT association parameters of port %u not wanted", (unsigned)port->PortNumber);
        return;
    }
    // Starts as a first association and becomes a reassociation once a fast transition is under
    // way. Only the first kind is skipped when the port already holds this domain's element; a
    // reassociation asks the host each time.
    ULONG kind = FT_PARAMS_INITIAL;
    if (s->FtFlag && s->FtProgress[0]) {
        kind = FT_PARAMS_REASSOC;
    } else if (PortHoldsMobilityDomain(port, j->Mdid)) {
        DBG_VERBOSE(DBG_COMP_CONNECT, "port %u already holds mobility domain 0x%04x", (unsigned)port->PortNumber,
                    (unsigned)j->Mdid);
        return;
    }
    WdiEventIndicationAssociationParametersRequest(adapter, port, kind);
}

// Asks for the parameters of the later stage of a fast transition, so the first two progress marks
// must both be set. Unlike the first request, this one names the target access point.
void MlmeCntlFT2ndAssocParamRequest(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    const MLME_CONNECT_PORT_STATE* s = &port->Conn;
    // The host's own connect parameters rule out the request.
    if (port->ConnectFlags[0] != 0 || !s->FtFlag || !s->FtProgress[0] || !s->FtProgress[1]) {
        DBG_VERBOSE(DBG_COMP_CONNECT, "FT parameters of port %u not wanted", (unsigned)port->PortNumber);
        return;
    }
    WdiEventIndicationFTAssocParamsNeeded(adapter, port, adapter->Connect.Join.Bssid);
}
