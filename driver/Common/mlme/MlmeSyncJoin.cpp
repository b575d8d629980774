// The sync machine's join (see MlmeSyncJoin.h).
#include "Common/KqBase.h"
#include "Common/p2p/MultiChannel.h"
#include "Common/p2p/P2pClient.h"
#include "Common/p2p/P2pContext.h"
#include "Common/mlme/MlmeSyncJoin.h"
#include "Common/FwCmdBuilder.h"
#include "Common/FwNeighbours.h"
#include "Common/FwReader.h"
#include "Common/InternalCmd.h"
#include "Common/RecvDatapath.h"
#include "Common/ap/MacTable.h"
#include "Common/mlme/BssIndex.h"
#include "Common/mlme/MlmeCntl.h"
#include "Common/mlme/MlmeServices.h"
#include "Common/mlme/MlmeSyncBeacon.h"
#include "Common/mlme/MlmeSyncScan.h"
#include "Common/mlme/PhyInfo.h"
#include "Common/mlme/PhyMode.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonHif.h"
#include "platform/ndiscommon/NdisCommonMemory.h"

#define JOIN_CAPABILITY_MASK 0x1533u
// A join attempt number is 24 bits wide because it shares a 32-bit command argument with the port
// number, which takes the top 8 bits. Both the reader and the incrementer mask with this value, so
// the copies carried in messages compare equal to the stored counter.
#define JOIN_SEQUENCE_MASK 0x00FFFFFFu

static PPLATFORM_TIMER BeaconTimer(PPORT_BLOCK port) { return &port->Mlme.Timers.Timer[MLME_TIMER_BEACON_TIMEOUT]; }

static void CancelBeaconTimer(PPORT_BLOCK port) {
    BOOLEAN cancelled = FALSE;
    PlatformCancelTimer(BeaconTimer(port), &cancelled);
}

static void SetSync(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG state, ULONG msg) {
    StateMachineSetState(adapter, &port->Mlme.SyncMachine, port->PortNumber, state, msg);
}

static ULONG JoinSequence(PPORT_BLOCK port) { return (ULONG)ReadNoFence(&port->Conn.JoinSequence) & JOIN_SEQUENCE_MASK; }

// Starts a new attempt number, which makes every grant or time-out message that carries the
// previous one stale. Zero is skipped: when the counter goes from 0x00FFFFFF to 0x01000000 the
// masked value is 0, so a second increment gives 1.
static ULONG NextJoinSequence(PPORT_BLOCK port) {
    ULONG seq = (ULONG)InterlockedIncrement(&port->Conn.JoinSequence) & JOIN_SEQUENCE_MASK;
    if (seq == 0) seq = (ULONG)InterlockedIncrement(&port->Conn.JoinSequence) & JOIN_SEQUENCE_MASK;
    return seq;
}

// The channel a join of `port` was granted goes back: nothing else will give
// it back once the join is over (only the link up and the link down do).
static void ReleaseJoinGrant(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    FW_CHANNEL_GRANT* g = &adapter->FwEvent.Grant;
    // The adapter has a single grant record for its ports, so the slot's owner is checked first.
    // Without that check, ending a join on one port could give back a channel granted to another.
    if (g->GrantFlag.Load() != 1 || cnmGetBssSlotPort(adapter, g->BssIndex) != port) return;
    // Same command as the join's channel request, but with 1 after the channel where the request
    // passes 0, and with no completion routine. A failure is logged and not retried.
    NTSTATUS s = KqCmdChPrivilage(adapter, port, g->ReleaseChannel, 1, 0, 0, NULL, 0, 0);
    if (!NT_SUCCESS(s)) {
        DBG_WARN(DBG_COMP_CONNECT, "port %u: join channel not released 0x%08x", (unsigned)port->PortNumber, (unsigned)s);
    }
}

// Taking a new attempt number is what ends the join. Messages already queued then fail their
// sequence test, and GrantedSequence no longer matches, so a beacon still handled in the join
// state sends the sync machine back to idle. Cancelling the timer alone would not stop a time-out
// message that is already in the queue.
void MlmeSyncJoinAbandon(PPORT_BLOCK port) {
    if (port == NULL) return;
    CancelBeaconTimer(port);
    (void)NextJoinSequence(port);
    // A join cut short (before its link came up) keeps no channel.
    if (port->Adapter != NULL && (PortFlagsWhole(port) & PORT_FLAG_STA_CONNECTED) == 0) {
        ReleaseJoinGrant(port->Adapter, port);
    }
}

void MlmeSyncJoinEnd(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || port == NULL) return;
    MlmeSyncJoinAbandon(port);
    // A connected port stops here: its control and sync machines, its MAC table entry and its
    // connection timer belong to a live link, not to an unfinished join.
    if ((PortFlagsWhole(port) & PORT_FLAG_STA_CONNECTED) != 0) return;
    // The machines left waiting for the join's next step would ignore the
    // next connect's request.
    const ULONG cntl = port->Mlme.CntlMachine.CurrState;
    // These four are the control machine's waits for a join, authentication or association result.
    // Other states, such as the wait for a connect scan, are left as they are.
    if (cntl == CNTL_WAIT_JOIN || cntl == CNTL_WAIT_AUTH || cntl == CNTL_WAIT_ASSOC || cntl == CNTL_WAIT_AUTH2) {
        StateMachineSetState(adapter, &port->Mlme.CntlMachine, port->PortNumber, CNTL_IDLE, 0);
        // The access point's first EAPOL frame, held for an association
        // whose response will not be taken now, goes.
        RecvReleaseHeldEapol(adapter, port, 0);
        RecvHoldIdentity(port, 0);
    }
    // Tested for the join state alone, so a sync machine busy with something else, for example a
    // scan, is not forced to idle.
    if (port->Mlme.SyncMachine.CurrState == SYNC_JOIN) SetSync(adapter, port, SYNC_IDLE, 0);
    port->Conn.Probing = 0;
    // The entry an authentication or association made for the join's BSS.
    static const UCHAR kZero[6] = {0, 0, 0, 0, 0, 0};
    // An all-zero JoinBssid means that no target has been taken on this port yet, so there is no
    // entry to look up. Otherwise the entry is found by address and deleted by its own WlanIndex.
    if (!MemoryEqual(port->Sync.JoinBssid, kZero, 6)) {
        PMAC_TABLE_ENTRY e = MacTableLookup(adapter, port, port->Sync.JoinBssid);
        if (e != NULL) (void)MacTableDeleteAndResetEntry(adapter, port, e->WlanIndex, port->Sync.JoinBssid, FALSE);
    }
    PlatformCancelTimer(&port->Mlme.Timers.Timer[MLME_TIMER_CONNECTION_COMPLETE], NULL);
}

// The join record's target fields and the copies the probe request and the
// firmware commands read.
static void TakeTarget(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const BSS_ENTRY* c) {
    PMLME_JOIN_INFO j = &adapter->Connect.Join;
    MemoryCopy(j->Bssid, c->Bssid, 6);
    j->SsidLen = (c->SsidLen > MAX_LEN_OF_SSID) ? (UCHAR)MAX_LEN_OF_SSID : c->SsidLen;
    // Cleared before the copy so that no bytes of an earlier, longer name remain. After a 9-byte
    // SSID, a 3-byte one would otherwise leave 6 old bytes behind it.
    MemoryZero(j->Ssid, sizeof(j->Ssid));
    MemoryCopy(j->Ssid, c->Ssid, j->SsidLen);
    j->BssType = c->BssType;
    j->Channel = c->Channel;
    // A candidate without a known central channel is treated as 20 MHz wide for now: channel 6
    // with a central channel of 0 gives 6. The values taken from the matching beacon replace this
    // later.
    j->CentralChannel = (c->CentralChannel != 0) ? c->CentralChannel : c->Channel;
    MemoryCopy(adapter->Mlme.JoinBssid, j->Bssid, 6);
    MemoryZero(adapter->Mlme.JoinSsid, sizeof(adapter->Mlme.JoinSsid));
    MemoryCopy(adapter->Mlme.JoinSsid, j->Ssid, j->SsidLen);
    adapter->Mlme.JoinSsidLen = j->SsidLen;
    MemoryCopy(port->Sync.JoinBssid, j->Bssid, 6);
    port->Sync.JoinBssType = j->BssType;
}

// The index was checked when the join was requested, but the grant arrives later and the candidate
// list may have changed in between, so the bounds are checked again. NULL means the index no
// longer names an entry.
static const BSS_ENTRY* Candidate(PADAPTER_BLOCK adapter) {
    ULONG i = adapter->Connect.CandidateIndex;
    return (i < adapter->Connect.Candidates.BssNr && i < MAX_LEN_OF_BSS_TABLE) ? &adapter->Connect.Candidates.BssEntry[i]
                                                                              : NULL;
}

// First half of the join: it checks the candidate index, records the target and asks the firmware
// for the channel. No probe is sent and the sync machine does not enter its join state here; both
// wait for MlmeSyncChannelGrantedAction, which is reached through the command's completion
// routine.
void MlmeSyncJoinReqAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT e) {
    PPORT_BLOCK port = MlmeElementPort(adapter, e);
    if (port == NULL) return;
    CancelBeaconTimer(port);
    ULONG index = 0;
    FW_READER r;
    FwReaderInit(&r, e->Msg, (e->MsgLen < MAX_MLME_MSG_LEN) ? e->MsgLen : MAX_MLME_MSG_LEN);
    // The index must lie within both the filled part of the list and the fixed table. A message
    // too short for 32 bits is refused in the same way. The control machine gets a confirm with an
    // error status, so it is not left waiting.
    if (!FwReaderU32At(&r, 0, &index) || index >= adapter->Connect.Candidates.BssNr || index >= MAX_LEN_OF_BSS_TABLE) {
        DBG_WARN(DBG_COMP_CONNECT, "join request for candidate %u of %u refused", (unsigned)index,
                 (unsigned)adapter->Connect.Candidates.BssNr);
        USHORT status = MLME_STATUS_INVALID_REQUEST;
        (void)MlmeEnqueue(adapter, port, CNTL_STATE_MACHINE, CNTL_MSG_JOIN_CONFIRM, sizeof status, &status);
        return;
    }
    // The grant message carries just the attempt number, so the chosen index is kept here for
    // Candidate to read once the channel is granted.
    adapter->Connect.CandidateIndex = index;
    const BSS_ENTRY* c = &adapter->Connect.Candidates.BssEntry[index];
    TakeTarget(adapter, port, c);
    adapter->Sync.JoinChannel = c->Channel;
    port->Channel = c->Channel;
    port->CentralChannel = adapter->Connect.Join.CentralChannel;
    // The station's own HT and VHT elements (the probe and association
    // requests', and what the response is weighed against) are those of this
    // channel's band.
    MlmeInfoFitWidthToChannel(adapter, port);
    if (MlmeSyncMacTabMatchedRoleType(port, GetWlanRoleType(port)) != NULL) {
        (void)KqCmdSendStaRecRemove(adapter, 1, 27, port->BssIndex);
    }
    // Taken before the command is sent, because the completion routine may run on another thread
    // at once and the number it returns has to be the current one by then.
    ULONG seq = NextJoinSequence(port);
    // Port in the top byte, attempt below it: port 1 with attempt 5 gives 0x01000005. The
    // completion routine undoes this with a shift by 24 and the 24-bit mask.
    ULONG argument = (port->PortNumber << 24) | seq;
    NTSTATUS status = KqCmdChPrivilage(adapter, port, c->Channel, 0, 0, SYNC_JOIN_CHANNEL_HOLD_MS,
                                       MlmeCntlProcPendConnectHdlr, (ULONG64)(ULONG_PTR)adapter, argument);
    DBG_TRACE(DBG_COMP_CONNECT, TRACE_LEVEL_INFORMATION, "join %u: channel %u asked for %02x:%02x:%02x:%02x:%02x:%02x: 0x%08x",
              (unsigned)seq, (unsigned)c->Channel, c->Bssid[0], c->Bssid[1], c->Bssid[2], c->Bssid[3], c->Bssid[4],
              c->Bssid[5], (unsigned)status);
    if (!NT_SUCCESS(status)) {
        // No grant will come: the time-out ends the join as a silent BSS would.
        PlatformSetTimer(port, BeaconTimer(port), SYNC_JOIN_BEACON_TIMEOUT_MS);
    }
}

NTSTATUS MlmeCntlProcPendConnectHdlr(ULONG64 context, ULONG argument, NTSTATUS grantStatus) {
    PADAPTER_BLOCK adapter = (PADAPTER_BLOCK)(ULONG_PTR)context;
    ULONG portNumber = argument >> 24;
    // The port number is checked against the table size before it is used as an index, and the
    // slot may be empty if the port has gone since the request was made.
    PPORT_BLOCK port = (adapter != NULL && portNumber < KQ_MAX_PORTS) ? adapter->Ports[portNumber] : NULL;
    if (port == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!NT_SUCCESS(grantStatus)) {
        DBG_WARN(DBG_COMP_CONNECT, "join channel request failed: 0x%08x", (unsigned)grantStatus);
    }
    // The probing runs on the MLME thread, which owns the machines' state.
    ULONG seq = argument & JOIN_SEQUENCE_MASK;
    if (!MlmeEnqueue(adapter, port, CNTL_STATE_MACHINE, CNTL_MSG_JOIN_CHANNEL_GRANTED, sizeof seq, &seq)) {
        DBG_WARN(DBG_COMP_CONNECT, "channel grant of port %u not queued", (unsigned)portNumber);
    }
    return STATUS_SUCCESS;
}

// Second half of the join, on the MLME thread: it enters the join state, refreshes the target,
// sends the probe requests and arms the beacon time-out. It goes ahead only if the message's
// attempt number is the current one and the control machine still waits for the join.
void MlmeSyncChannelGrantedAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT e) {
    PPORT_BLOCK port = MlmeElementPort(adapter, e);
    if (port == NULL) return;
    ULONG seq = 0;
    FW_READER r;
    FwReaderInit(&r, e->Msg, (e->MsgLen < MAX_MLME_MSG_LEN) ? e->MsgLen : MAX_MLME_MSG_LEN);
    // A grant of an attempt that ended since (another join, a reset, a link
    // down) starts nothing.
    if (!FwReaderU32At(&r, 0, &seq) || seq != JoinSequence(port) ||
        port->Mlme.CntlMachine.CurrState != CNTL_WAIT_JOIN) {
        DBG_INFO(DBG_COMP_CONNECT, "channel grant of an ended join on port %u ignored", (unsigned)port->PortNumber);
        // The grant came after its join ended: the channel goes back.
        if ((PortFlagsWhole(port) & PORT_FLAG_STA_CONNECTED) == 0) ReleaseJoinGrant(adapter, port);
        return;
    }
    const BSS_ENTRY* c = Candidate(adapter);
    if (c == NULL) return;
    adapter->Sync.JoinChannel = c->Channel;
    // Marks this attempt as the one that owns the join state. The beacon action compares it with
    // the current attempt number to notice a join that was abandoned after its grant.
    port->Conn.GrantedSequence = seq;
    SetSync(adapter, port, SYNC_JOIN, SYNC_MSG_JOIN_REQ);
    CancelBeaconTimer(port);
    TakeTarget(adapter, port, c);
    port->Channel = c->Channel;
    port->CentralChannel = adapter->Connect.Join.CentralChannel;
    port->Conn.Probing = 1;
    // Up to three probes, each followed by a 3,000 microsecond delay, so about 9 ms pass on this
    // thread before the time-out is armed. A probe that gets no memory is skipped, but its delay
    // still runs.
    for (ULONG i = 0; i < SYNC_JOIN_PROBE_COUNT && port->Conn.Probing == 1; i++) {
        PUCHAR frame = NULL;
        if (NT_SUCCESS(MlmeAllocateMemoryEx(adapter, KQ_POOL_TAG('J', 'o', 'i', 'n'), &frame))) {
            ULONG length = 0;
            MgntPktConstructProbeReqFrame(port, c->Channel, frame, &length);
            // A length of 0 means that no frame was built. Nothing is handed to the send path, so
            // the buffer has to be freed here.
            if (length == 0) {
                MlmeFreeMemory(adapter, frame);
            } else {
                // The send path owns the frame from here.
                (void)NdisCommonHifMiniportMMRequest(adapter, frame, length, KqGetCmdSeqNum(adapter, 3, 1));
            }
        } else {
            DBG_WARN(DBG_COMP_CONNECT, "join probe %u: no frame memory", (unsigned)i);
        }
        PlatformDelayMicroseconds(SYNC_JOIN_PROBE_GAP_US);
    }
    // Armed after the last probe, so the 5 seconds do not include the probing. Beacon messages are
    // handled on this same thread once this action returns, so the cancel done by a matching
    // beacon comes after this arming and takes effect.
    PlatformSetTimer(port, BeaconTimer(port), SYNC_JOIN_BEACON_TIMEOUT_MS);
}

void KQ_API MlmeSyncBeaconTimeoutTimerCallback(PVOID, PVOID context, PVOID, PVOID) {
    PPORT_BLOCK port = (PPORT_BLOCK)context;
    if (port == NULL || port->Adapter == NULL) return;
    PADAPTER_BLOCK adapter = port->Adapter;
    if (AdapterFlagTest(adapter, ADAPTER_FLAG_HALTING | ADAPTER_FLAG_SURPRISE_REMOVED)) return;
    // The attempt number is read when the callback runs and travels with the message. If the join
    // ends or a new one starts before the MLME thread gets to it, the numbers differ and the
    // action ignores the time-out.
    ULONG seq = JoinSequence(port);
    (void)MlmeEnqueue(adapter, port, SYNC_STATE_MACHINE, SYNC_MSG_BEACON_TIMEOUT, sizeof seq, &seq);
}

// One timer serves two waits, and the control machine's state tells them apart. In the
// connect-scan state the firmware's scan is aborted and confirmed as failed; otherwise the join is
// over and the control machine gets a time-out confirm.
void MlmeSyncBeaconTimeoutAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT e) {
    PPORT_BLOCK port = MlmeElementPort(adapter, e);
    if (port == NULL) return;
    ULONG seq = 0;
    FW_READER r;
    FwReaderInit(&r, e->Msg, (e->MsgLen < MAX_MLME_MSG_LEN) ? e->MsgLen : MAX_MLME_MSG_LEN);
    port->Conn.Probing = 0;
    if (!FwReaderU32At(&r, 0, &seq) || seq != JoinSequence(port)) {
        // Armed by an attempt that ended (a reset or a new join came since).
        DBG_INFO(DBG_COMP_CONNECT, "stale beacon time-out on port %u ignored", (unsigned)port->PortNumber);
        return;
    }
    if (port->Mlme.CntlMachine.CurrState == CNTL_WAIT_CONNECT_SCAN) {
        // The connect scan's end never came: the firmware's scan is stopped
        // and the scan confirmed as failed.
        DBG_WARN(DBG_COMP_CONNECT, "connect scan on port %u timed out", (unsigned)port->PortNumber);
        NTSTATUS abort = KqCmdSendAbortScan(adapter);
        if (!NT_SUCCESS(abort)) DBG_WARN(DBG_COMP_CONNECT, "scan abort failed: 0x%08x", (unsigned)abort);
        MlmeSyncScanConfirm(adapter, port, (ULONG)STATUS_IO_TIMEOUT);
        return;
    }
    SetSync(adapter, port, SYNC_IDLE, e->MsgType);
    USHORT status = MLME_STATUS_TIMEOUT;
    (void)MlmeEnqueue(adapter, port, CNTL_STATE_MACHINE, CNTL_MSG_JOIN_CONFIRM, sizeof status, &status);
}

// ---- parse buffers ---------------------------------------------------------------------------
// The parse result and its three 1,024-byte element buffers in one block.
typedef struct _SYNC_PARSE_BLOCK {
    // Must stay the first member: callers hold just a pointer to Result, and
    // MlmeSyncFreeParseBuffers passes that same pointer back as the start of the whole block.
    BEACON_PARSE_RESULT Result;
    UCHAR WpsBeacon[BEACON_IE_BUFFER_SIZE];
    UCHAR WpsProbeRsp[BEACON_IE_BUFFER_SIZE];
    UCHAR VarIes[BEACON_IE_BUFFER_SIZE];
} SYNC_PARSE_BLOCK;

// The result and its buffers come from one allocation, so one free releases them all, and the
// caller must hand the result to MlmeSyncFreeParseBuffers on every path. Only Result is zeroed;
// the element buffers hold undefined bytes until the parser writes them, so their contents count
// only as far as the parsed lengths say.
PBEACON_PARSE_RESULT MlmeSyncTakeParseBuffers(PADAPTER_BLOCK adapter) {
    SYNC_PARSE_BLOCK* block = NULL;
    if (!NT_SUCCESS(KQ_ALLOC(adapter, &block, sizeof *block, KQ_TAG_BEACON_IE))) {
        adapter->Sync.BeaconDrops[BeaconDropNoBuffer]++;
        return NULL;
    }
    MemoryZero(&block->Result, sizeof(block->Result));
    block->Result.WpsBeaconIE = block->WpsBeacon;
    block->Result.WpsProbeRspIE = block->WpsProbeRsp;
    block->Result.VarIEs = block->VarIes;
    return &block->Result;
}

void MlmeSyncFreeParseBuffers(PBEACON_PARSE_RESULT result) {
    if (result != NULL) FreeMemoryWithMetaData(result, sizeof(SYNC_PARSE_BLOCK));
}

// ---- the join target's frame ---------------------------------------------------------------
static BOOLEAN SsidIsBlank(const UCHAR* ssid, UCHAR len) {
    for (ULONG i = 0; i < len; i++) {
        if (ssid[i] != 0) return FALSE;
    }
    return TRUE;
}

// Clears every trace of WMM for this join: the port's switch and flag as well as the EDCA, QBSS
// load and QoS fields of the join record. Clearing only some of them would leave the record and
// the port flag in disagreement.
static void WmmOff(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    PMLME_JOIN_INFO j = &adapter->Connect.Join;
    port->Conn.WmmByte = 0;
    MemoryZero(&j->Edca, sizeof(j->Edca));
    MemoryZero(j->QbssLoad, sizeof(j->QbssLoad));
    MemoryZero(j->QosRecord, sizeof(j->QosRecord));
    PortFlagsClear(port, PORT_FLAG_WMM_IN_USE);
}

// The HT rules of the central channel: the secondary channel below (3)
// from a primary of 3 or more, or above (1), each with 40 MHz support.
static UCHAR HtCentral(UCHAR primary, UCHAR offset, const UCHAR* htCap, PUCHAR bandwidth) {
    BOOLEAN forty = (htCap[0] & 0x02u) != 0;
    if (offset == 3 && primary >= 3 && forty) {
        *bandwidth = PHY_BW_40;
        return (UCHAR)(primary - 2);
    }
    if (offset == 1 && forty) {
        *bandwidth = PHY_BW_40;
        return (UCHAR)(primary + 2);
    }
    *bandwidth = PHY_BW_20;
    return primary;
}

// Settles HT, VHT, bandwidth and central channel for the join. The caller must already have set
// the record's Channel, HtCapabilityLen and filtered rates, since all three are read here. `ap`
// may be NULL, in which case the join record and the port are filled but no peer entry.
static void TakeHtVht(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PMAC_TABLE_ENTRY ap, const BEACON_PARSE_RESULT* b) {
    PMLME_JOIN_INFO j = &adapter->Connect.Join;
    BOOLEAN htMode = port->WirelessMode >= 5 && port->WirelessMode <= 12;
    // HT needs all of these: an HT element in the frame, a port mode from 5 to 12, and a record
    // length that the caller left non-zero, which it does not do for an 802.11b-only channel 14.
    // An ad hoc BSS also needs the port's permission.
    BOOLEAN ht = (b->HtCapabilityLen != 0 || b->PreNHtCapabilityLen != 0) && htMode && j->HtCapabilityLen != 0 &&
                 !(b->BssType == BSS_TYPE_INDEPENDENT && port->Sync.AdhocHtPermitted != 1);
    UCHAR bandwidth = PHY_BW_20;
    if (!ht) {
        // The join record is reused from one join to the next, so the HT and VHT fields are
        // cleared; otherwise those of an earlier BSS would be taken for this one's.
        j->CentralChannel = j->Channel;
        j->HtFlag = 0;
        MemoryZero(j->HtCapability, sizeof(j->HtCapability));
        MemoryZero(j->AddHtInfo, sizeof(j->AddHtInfo));
        MemoryZero(j->PeerMcs, sizeof(j->PeerMcs));
        j->VhtFlag = 0;
        MemoryZero(j->VhtCapability, sizeof(j->VhtCapability));
        MemoryZero(j->VhtOperation, sizeof(j->VhtOperation));
        if (!htMode) j->HtCapabilityLen = 0;
        if (j->Channel <= 14 && (adapter->Registry.HlkFeatureOptional & 0x80u) == 0) WmmOff(adapter, port);
    } else {
        MemoryCopy(j->HtCapability, b->HtCapability, sizeof(j->HtCapability));
        MemoryCopy(j->AddHtInfo, b->AddHtInfo, sizeof(j->AddHtInfo));
        MemoryCopy(j->ExtCapability, b->ExtCapability, sizeof(j->ExtCapability));
        if (port->Sync.Coex2040Support) port->Sync.OwnExtCapability[0] |= 0x01u;
        PPORT_BLOCK first = adapter->Ports[0];
        if (first == NULL || (PortFlagsWhole(first) & (PORT_FLAG_STA_CONNECTED | PORT_FLAG_OTHER_CONNECTED)) == 0) {
            MemoryCopy(j->PeerMcs, b->HtCapability + 2, sizeof(j->PeerMcs));
        }
        if (ap != NULL) {
            MemoryCopy(ap->Assoc.HtCapability, b->HtCapability, sizeof(ap->Assoc.HtCapability));
            MemoryCopy(ap->Assoc.HtOperation, b->AddHtInfo, sizeof(ap->Assoc.HtOperation));
            ap->Assoc.PhyTypeFlags |= MAC_PHY_TYPE_HT;
        }
        j->HtFlag = 1;
        j->HtCapabilityLen = 26;
        j->PreNHt = (b->PreNHtCapabilityLen != 0 && b->HtCapabilityLen == 0) ? 1 : 0;
        // The low two bits of this HT operation byte give the secondary channel: 1 above the
        // primary, 3 below it, 0 none.
        UCHAR offset = b->AddHtInfo[1] & 0x03u;
        BOOLEAN vht = port->VhtCapable == 1 && b->VhtPresent;
        if (vht) {
            UCHAR width = b->VhtOperation[0];
            // Width 1 takes the centre from the VHT operation element, for example 42 for a
            // primary of 36. Width 0 means 20 or 40 MHz, so the HT rules decide. Any other width
            // falls back to 20 MHz on the primary channel.
            if (width == 1) {
                bandwidth = PHY_BW_80;
                j->CentralChannel = b->VhtOperation[1];
            } else if (width == 0) {
                j->CentralChannel = HtCentral(j->Channel, offset, b->HtCapability, &bandwidth);
            } else {
                bandwidth = PHY_BW_20;
                j->CentralChannel = j->Channel;
            }
        } else {
            j->CentralChannel = HtCentral(j->Channel, offset, b->HtCapability, &bandwidth);
            MultiChannelSetCentralCh(adapter, port, j->CentralChannel, bandwidth, 1);
            // Each band has its own block bit: channel 6 tests 0x100 and channel 36 tests 0x200.
            // With the bit set, the 40 MHz mark below is not made for that band.
            USHORT blockBit = (j->Channel <= 14) ? 0x100u : 0x200u;
            if ((adapter->Connect.FortyMhzBlock & blockBit) == 0 && b->BssType == BSS_TYPE_INFRA &&
                (b->AddHtInfo[1] & 0x04u) != 0 &&
                ((adapter->Connect.FortyMhzWord & 1u) != 0 || b->SupRateLen == 0 ||
                 (b->SupRateLen == 1 && b->SupRate[0] == 0xFF))) {
                adapter->Connect.FortyMhzWord |= 0x02u;
            }
        }
        if (ap != NULL) {
            (void)LXMPCheckHt(adapter, port, ap->WlanIndex, b->HtCapability, b->AddHtInfo, vht ? 1 : 0,
                              vht ? (const VHT_CAP_BODY*)b->VhtCapability : NULL);
        }
        if (vht) {
            j->VhtFlag = 1;
            MemoryCopy(j->VhtCapability, b->VhtCapability, sizeof(j->VhtCapability));
            MemoryCopy(j->VhtOperation, b->VhtOperation, sizeof(j->VhtOperation));
            if (ap != NULL) {
                ap->Assoc.PhyTypeFlags |= MAC_PHY_TYPE_VHT;
                MemoryCopy(&ap->Assoc.VhtOperation, b->VhtOperation, 5);
            }
        } else {
            j->VhtFlag = 0;
            MemoryZero(j->VhtCapability, sizeof(j->VhtCapability));
            MemoryZero(j->VhtOperation, sizeof(j->VhtOperation));
        }
    }
    // Both branches have set the central channel and bandwidth by now. The port's copies are
    // written together so that channel and width always describe the same choice.
    port->CentralChannel = j->CentralChannel;
    port->Phy.Bandwidth = bandwidth;
    port->Conn.Bandwidth = bandwidth;
    // The BSS's own mode, for the association request: its rates on its
    // band and what of HT and VHT the join kept.
    USHORT rates = 0, basic = 0;
    UCHAR unlisted = 0;
    RateSetToBitmap(j->SupRate, j->SupRateLen, j->ExtRate, j->ExtRateLen, &rates, &basic, &unlisted);
    // The rates alone give the legacy kinds, with the band deciding how they are read (TRUE for
    // channel 36, FALSE for channel 6). HT and VHT are added from the flags set above, so a BSS
    // whose HT was refused is not described as HT.
    UCHAR kinds = MlmeInfoPhyKindsOfRates(rates, j->Channel > 14 ? TRUE : FALSE);
    if (j->HtFlag) kinds |= MAC_PHY_TYPE_HT;
    if (j->VhtFlag) kinds |= MAC_PHY_TYPE_VHT;
    j->BssPhyMode = MlmeInfoPhyModeOfKinds(kinds);
}

// Handles each beacon or probe response seen while joining or during a connect scan. A frame that
// is not the target's changes neither the join record nor the timer. For a match, the record is
// filled in order: identity, rates, peer entry, HT and VHT, then WMM. The confirm is queued last,
// so the control machine finds the record complete.
void MlmeSyncPeerBeaconAtJoinAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT e) {
    PPORT_BLOCK port = MlmeElementPort(adapter, e);
    if (port == NULL) return;
    PMLME_JOIN_INFO j = &adapter->Connect.Join;
    port->Conn.WmmByte = adapter->Registry.WmmCapable;
    PBEACON_PARSE_RESULT b = MlmeSyncTakeParseBuffers(adapter);
    // The body below sits in its own block because C++ does not let a goto jump past initialised
    // variables into their scope. The free at the label accepts the NULL of this path.
    if (b == NULL) goto done;
    {
        ULONG len = (e->MsgLen < MAX_MLME_MSG_LEN) ? e->MsgLen : MAX_MLME_MSG_LEN;
        if (!MlmeSyncPeerBeaconAndProbeRspSanity(adapter, port, e->Msg, len, e->Channel, b)) goto done;
        BOOLEAN connectScan = port->Mlme.CntlMachine.CurrState == CNTL_WAIT_CONNECT_SCAN;
        // A connect scan runs without a channel grant, so the sequence test does not apply to it.
        if (!connectScan && port->Conn.GrantedSequence != JoinSequence(port)) {
            // The attempt this state belonged to ended (a reset, a link down).
            DBG_INFO(DBG_COMP_CONNECT, "beacon of an ended join on port %u: back to idle", (unsigned)port->PortNumber);
            SetSync(adapter, port, SYNC_IDLE, e->MsgType);
            goto done;
        }
        // A group owner's beacon while the Wi-Fi Direct device discovers.
        {
            PPORT_BLOCK device = adapter->P2p != NULL ? adapter->P2p->DevicePort : NULL;
            if (device != NULL && device->P2p.DiscoveryState.Load() >= 1 &&
                !P2pMlmeSyncPeerBeaconAtJoinAction(adapter, port, e->Msg, len, b->Bssid, 0) &&
                !MemoryEqual(b->Bssid, j->Bssid, 6)) {
                goto done;
            }
        }
        // In a join, SSID and BSSID must both match; in a connect scan the SSID alone is enough,
        // since no BSS has been chosen. A beacon that hides its name does not match a named
        // target, so such a network is joined through a frame that carries the SSID.
        BOOLEAN target = b->SsidLen == j->SsidLen && MemoryEqual(b->Ssid, j->Ssid, j->SsidLen) &&
                         (connectScan || MemoryEqual(b->Bssid, j->Bssid, 6));
        if (j->SsidLen == 0 && MemoryEqual(b->Bssid, j->Bssid, 6)) target = TRUE;   // a hidden network
        if (!target) goto done;
        if (!connectScan) CancelBeaconTimer(port);   // a connect scan keeps its time-out
        {
            // The frame that confirmed the join goes to the host with the
            // association result, whole.
            PWDI_ADAPTER_CONNECTION w = &adapter->Wdi.Conn;
            // The frame is kept whole or not at all: a cut one could end in the middle of an
            // element. A length of 0 tells the reader that there is none.
            USHORT keep = (USHORT)(len <= sizeof(w->Beacon) ? len : 0);
            if (keep == 0) DBG_INFO(DBG_COMP_CONNECT, "join frame of %u bytes not kept", (unsigned)len);
            else MemoryCopy(w->Beacon, e->Msg, keep);
            w->BeaconLength = keep;
        }
        port->Conn.Rssi[0] = e->Rssi0;
        port->Conn.Rssi[1] = e->Rssi1;
        port->Conn.Rssi[2] = e->Rssi2;
        // The averages are held at eight times the signal value, which keeps fractions in integer
        // arithmetic. They start from this frame, so a first reading of -50 is stored as -400.
        port->Conn.RssiX8[0] = (SHORT)(e->Rssi0 * 8);
        port->Conn.RssiX8[1] = (SHORT)(e->Rssi1 * 8);
        port->Conn.RssiX8[2] = (SHORT)(e->Rssi2 * 8);
        LONG idx = BssTableSearchByBssidSsid(&adapter->Mlme.ScanTab, b->Bssid, j->Ssid, j->SsidLen, b->Channel);
        // If the BSS is not in the scan table yet, the frame goes through the scan action, which
        // can add it, and the search is repeated. It may still fail, so the index is checked again
        // before use.
        if (idx < 0) {
            MlmeSyncPeerBeaconAtScanAction(adapter, e);
            idx = BssTableSearchByBssidSsid(&adapter->Mlme.ScanTab, b->Bssid, j->Ssid, j->SsidLen, b->Channel);
        }
        if (j->SsidLen == 0) {
            j->SsidLen = b->SsidLen;
            MemoryCopy(j->Ssid, b->Ssid, b->SsidLen);
        } else if (idx >= 0 && idx < (LONG)MAX_LEN_OF_BSS_TABLE) {
            PBSS_ENTRY s = &adapter->Mlme.ScanTab.BssEntry[idx];
            // Bit 0x10 of the capability field is Privacy. It is only ever added to the scan entry
            // here; a frame without it does not clear what an earlier one showed.
            if ((b->CapabilityInfo & 0x10u) != 0 && (s->CapabilityInfo & 0x10u) == 0) {
                s->CapabilityInfo |= 0x10u;
                s->Privacy = 1;
            }
            if (b->Subtype == MGMT_SUBTYPE_BEACON) s->HiddenSsid = SsidIsBlank(b->Ssid, b->SsidLen) ? 1 : 0;
        }
        MemoryCopy(j->Bssid, b->Bssid, 6);
        // Keeps just the capability bits that the mask allows: 0x0C31 becomes 0x0431, because bit
        // 11 is not in the mask.
        j->CapabilityInfo = (USHORT)(b->CapabilityInfo & JOIN_CAPABILITY_MASK);
        j->BssType = b->BssType;
        j->BeaconPeriod = b->BeaconPeriod;
        j->AtimWin = b->AtimWin;
        j->CfpPeriod = b->CfpPeriod;
        j->CfpMaxDuration = b->CfpMaxDuration;
        j->VendorValue = b->VendorValue;
        port->Channel = b->Channel;
        j->Channel = b->Channel;
        // Rates, filtered to what the adapter allows.
        j->SupRateLen = (b->SupRateLen > 12) ? 12 : b->SupRateLen;
        MemoryCopy(j->SupRate, b->SupRate, j->SupRateLen);
        j->ExtRateLen = (b->ExtRateLen > 12) ? 12 : b->ExtRateLen;
        MemoryCopy(j->ExtRate, b->ExtRate, j->ExtRateLen);
        // The filter gets the length by pointer and may shorten the list, so the lengths must be
        // read again afterwards, as the channel 14 limit below does.
        LXMPFilterSupportedRates(adapter, j->SupRate, &j->SupRateLen);
        LXMPFilterSupportedRates(adapter, j->ExtRate, &j->ExtRateLen);
        BOOLEAN ch14BOnly = b->Channel == 14 && port->Cfg.Ch14BOnly != 0;
        // Channel 14 in 802.11b-only mode keeps at most four rates, as many as 802.11b defines,
        // and drops the extended rates. The HT length is set to 0 for the same reason, which makes
        // TakeHtVht refuse HT.
        if (ch14BOnly) {
            if (j->SupRateLen > 4) j->SupRateLen = 4;
            j->ExtRateLen = 0;
        }
        j->NewExtChannelOffset = b->NewExtChannelOffset;
        j->HtCapabilityLen = ch14BOnly ? 0 : (UCHAR)((b->HtCapabilityLen != 0 || b->PreNHtCapabilityLen != 0) ? 26 : 0);
        PMAC_TABLE_ENTRY ap = MlmeSyncMacTabMatchedRoleType(port, 1);
        // A Wi-Fi Direct client finds its peer by the client's WCID instead of by role. Without a
        // WCID the entry becomes NULL, and the steps that need a peer entry are skipped.
        if (PortTypeWhole(port) == PORT_TYPE_P2P_CLIENT) {
            UCHAR wcid = P2pGetClientWcid(adapter, port);
            ap = wcid != P2P_CLIENT_WCID_NONE ? MlmeSyncMacTabMatchedWlanIdx(port, wcid) : NULL;
        }
        if (ap != NULL) {
            MlmeInfoSetSupportMCS(adapter, port, ch14BOnly ? 1 : 0, ap, j->SupRate, j->SupRateLen, j->ExtRate,
                                  j->ExtRateLen, j->HtCapabilityLen ? b->HtCapability : NULL, 1);
        }
        j->FtPresent = b->MdPresent;
        j->Mdid = b->MdPresent ? b->Mdid : 0;
        j->FtCapability = b->MdPresent ? b->FtCapability : 0;
        if (ap != NULL && b->MdPresent) MlmeCntlFT1stAssocParamRequest(adapter, port);
        TakeHtVht(adapter, port, ap, b);
        if (!P2pCheckCentralChannel(adapter, port)) {
            // The group's channel does not fit beside the station: no confirm.
            P2pClientJoinRefused(adapter, port);
            goto done;
        }
        LXMPUpdateMlmeRate(adapter, j->Channel);
        BOOLEAN htMode = port->WirelessMode >= 5 && port->WirelessMode <= 12;
        if (htMode || port->Conn.WmmByte) {
            MemoryCopy(&j->Edca, &b->Edca, sizeof(j->Edca));
            // Byte 0 says whether the load element was present; the two 16-bit counts are stored
            // low byte first. 300 stations (0x012C) give 0x2C in byte 1 and 0x01 in byte 2.
            j->QbssLoad[0] = b->QbssPresent;
            j->QbssLoad[1] = (UCHAR)b->QbssStaCount;
            j->QbssLoad[2] = (UCHAR)(b->QbssStaCount >> 8);
            j->QbssLoad[3] = b->QbssChannelUtil;
            j->QbssLoad[4] = (UCHAR)b->QbssAvailCapacity;
            j->QbssLoad[5] = (UCHAR)(b->QbssAvailCapacity >> 8);
            if (b->Edca.Valid) PortFlagsSet(port, PORT_FLAG_WMM_IN_USE);
            // TakeHtVht may have switched WMM off already, but the EDCA copy and the flag just
            // above can bring it back, so the test is made again after them.
            if (!j->HtFlag && j->Channel <= 14 && (adapter->Registry.HlkFeatureOptional & 0x80u) == 0) {
                WmmOff(adapter, port);   // a 2.4 GHz BSS without HT keeps no WMM
            }
        } else {
            WmmOff(adapter, port);
        }
        if (port->ConnectFlags[0] == 1 && port->ConnectFlags[1] == 0) WmmOff(adapter, port);
        adapter->Sync.JoinChannel = j->Channel;
        // A connect scan leaves the sync machine in its state so that the scan can go on; a plain
        // join is finished at this point.
        if (port->Mlme.CntlMachine.CurrState != CNTL_WAIT_CONNECT_SCAN) SetSync(adapter, port, SYNC_IDLE, e->MsgType);
        // The layout is a 16-bit status of 0 followed by the BSSID in bytes 2 to 7. Failure
        // confirms carry the two status bytes alone, so a reader must check the status or the
        // length before it takes the address.
        UCHAR confirm[8] = {0, 0};
        MemoryCopy(confirm + 2, j->Bssid, 6);
        (void)MlmeEnqueue(adapter, port, CNTL_STATE_MACHINE, CNTL_MSG_JOIN_CONFIRM, sizeof confirm, confirm);
        port->Conn.Probing = 0;
    }
done:
    MlmeSyncFreeParseBuffers(b);
}
