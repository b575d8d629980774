// The sync machine's table and scan, and the control machine's scan states
// (see MlmeSyncScan.h).
#include "Common/KqBase.h"
#include "Common/mlme/MlmeSyncScan.h"
#include "Common/p2p/P2pIe.h"
#include "Common/p2p/P2pClient.h"
#include "Common/p2p/P2pGo.h"
#include "os/wdi_p2p_props.h"
#include "Common/FwCmdBuilder.h"
#include "Common/FwNeighbours.h"
#include "Common/FwReader.h"
#include "Common/mlme/MlmeServices.h"
#include "Common/mlme/Coex2040.h"
#include "Common/mlme/MlmeSyncBeacon.h"
#include "Common/mlme/MlmeSyncIdle.h"
#include "Common/mlme/MlmeSyncJoin.h"
#include "Common/mlme/MlmeSyncP2p.h"
#include "Common/mlme/MlmeFrame.h"
#include "Common/p2p/P2pContext.h"
#include "Common/p2p/P2pDevice.h"
#include "Common/p2p/P2pDiscovery.h"
#include "Common/p2p/P2pMs.h"
#include "platform/wdi/Wdi.h"
#include "platform/wdi/WdiEvent.h"
#include "os/wdi_ids.h"
#include "Common/RegDomain.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndis6/Ndis6Indication.h"
#include "platform/ndiscommon/NdisCommonControl.h"
#include "platform/ndiscommon/NdisCommonMemory.h"

// Carries scans from the host's request to the completion indicated back. The checked request is
// queued to the control machine, which turns it into the one request block in adapter->Sync; the
// sync machine then sends it to the firmware. Beacons and probe responses heard meanwhile go into
// the scan table, and a confirm hands control back for another chunk, a listen phase or the end.
// Request block, token and scan port number are kept per adapter, so they describe one scan at a
// time. The clean 5 GHz channel choice reads the same scan table, and switching the radio off
// resets it.
#define KQ_TAG_SCAN_IE KQ_POOL_TAG('Q', 'K', '6', '0')

// Separates discovery from other scans: ports of these types use their own split-scan budget, keep
// the scan table from one scan command to the next and add a P2P element to their probe requests.
static BOOLEAN IsP2pPort(const PORT_BLOCK* port) {
    return port->PortType == PORT_TYPE_P2P_DEVICE || port->PortType == PORT_TYPE_P2P_GO ||
           port->PortType == PORT_TYPE_P2P_CLIENT;
}

// NULL when port 0 does not exist, so callers test the result before arming the timer; CancelTimer
// accepts NULL itself.
static PPLATFORM_TIMER ScanTimeoutTimer(PADAPTER_BLOCK adapter) {
    // The adapter-wide timers live in port 0's record.
    PPORT_BLOCK p0 = adapter->Ports[0];
    return (p0 != NULL) ? &p0->Mlme.Timers.Timer[MLME_TIMER_SCAN_REQUEST_TIMEOUT] : NULL;
}

// The cancelled result is dropped, so a caller cannot tell from here whether the timer had already
// fired.
static void CancelTimer(PPLATFORM_TIMER timer) {
    if (timer != NULL) {
        BOOLEAN cancelled = FALSE;
        PlatformCancelTimer(timer, &cancelled);
    }
}

// The control machine's state changes go through the framework's one
// state setter, which traces them by name.
static void SetCntlState(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG state, ULONG msg) {
    StateMachineSetState(adapter, &port->Mlme.CntlMachine, port->PortNumber, state, msg);
}

// ---- the machine -------------------------------------------------------------------
static void SyncIgnore(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT e) {
    KQ_UNUSED(adapter);
    DBG_TRACE(DBG_COMP_SCAN, TRACE_LEVEL_INFORMATION, "sync: %s ignored on port %u",
              MlmeMessageName(SYNC_STATE_MACHINE, e->MsgType), (unsigned)e->PortNum);
}

// A start request while joining or scanning: start confirm with status 83.
static void SyncRefuseStart(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT e) {
    PPORT_BLOCK port = MlmeElementPort(adapter, e);
    if (port == NULL) {
        return;
    }
    // Refusing the start also gives up the join or scan in progress as far as this machine is
    // concerned: it goes back to idle, and frames heard from now on take the idle actions.
    StateMachineSetState(adapter, &port->Mlme.SyncMachine, e->PortNum, SYNC_IDLE, e->MsgType);
    USHORT status = 83;
    (void)MlmeEnqueue(adapter, port, CNTL_STATE_MACHINE, CNTL_MSG_START_CONFIRM, sizeof status, &status);
    AdapterFlagClear(adapter, ADAPTER_FLAG_SCANNING);
}

static void SyncScanCancel(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT e) {
    PPORT_BLOCK port = MlmeElementPort(adapter, e);
    // With none of these adapter flags set, a cancel changes nothing and the scan runs to its own
    // end. When it does take effect only the state moves: no confirm is queued and no timer is
    // stopped here.
    if (port != NULL && AdapterFlagTest(adapter, 0x80u | ADAPTER_FLAG_REMOVED | ADAPTER_FLAG_LOW_POWER |
                                                     ADAPTER_FLAG_RESTARTING)) {
        StateMachineSetState(adapter, &port->Mlme.SyncMachine, e->PortNum, SYNC_IDLE, e->MsgType);
    }
}

void MlmeSyncStateMachineInit(PADAPTER_BLOCK, PSTATE_MACHINE machine, PSTATE_MACHINE_FUNC* table) {
    // Drop is the default action, so each state and message pair not named below goes to it, for
    // example a start request in SYNC_IDLE.
    StateMachineInit(machine, table, SYNC_NR_STATE, SYNC_NR_MSG, Drop, SYNC_IDLE, 0);
    StateMachineSetNames(machine, SYNC_STATE_MACHINE, MlmeMachineNames(SYNC_STATE_MACHINE));
    StateMachineSetAction(machine, SYNC_IDLE, SYNC_MSG_SCAN_REQ, MlmeSyncScanReqAction);
    StateMachineSetAction(machine, SYNC_IDLE, SYNC_MSG_JOIN_REQ, MlmeSyncJoinReqAction);
    StateMachineSetAction(machine, SYNC_IDLE, SYNC_MSG_BEACON, MlmeSyncPeerBeacon);
    StateMachineSetAction(machine, SYNC_IDLE, SYNC_MSG_PROBE_RSP, MlmeSyncPeerBeacon);
    StateMachineSetAction(machine, SYNC_IDLE, SYNC_MSG_PROBE_REQ, MlmeSyncPeerProbeReqAction);
    StateMachineSetAction(machine, SYNC_JOIN, SYNC_MSG_BEACON, MlmeSyncPeerBeaconAtJoinAction);
    StateMachineSetAction(machine, SYNC_JOIN, SYNC_MSG_PROBE_RSP, MlmeSyncPeerBeaconAtJoinAction);
    StateMachineSetAction(machine, SYNC_JOIN, SYNC_MSG_BEACON_TIMEOUT, MlmeSyncBeaconTimeoutAction);
    StateMachineSetAction(machine, SYNC_JOIN, SYNC_MSG_SCAN_REQ, SyncIgnore);
    StateMachineSetAction(machine, SYNC_JOIN, SYNC_MSG_JOIN_REQ, SyncIgnore);
    StateMachineSetAction(machine, SYNC_JOIN, SYNC_MSG_START_REQ, SyncRefuseStart);
    StateMachineSetAction(machine, SYNC_SCAN, SYNC_MSG_SCAN_REQ, MlmeSyncScanReqAction);
    StateMachineSetAction(machine, SYNC_SCAN, SYNC_MSG_JOIN_REQ, SyncIgnore);
    StateMachineSetAction(machine, SYNC_SCAN, SYNC_MSG_START_REQ, SyncRefuseStart);
    StateMachineSetAction(machine, SYNC_SCAN, SYNC_MSG_BEACON, MlmeSyncPeerBeaconAtScanAction);
    StateMachineSetAction(machine, SYNC_SCAN, SYNC_MSG_PROBE_RSP, MlmeSyncPeerBeaconAtScanAction);
    StateMachineSetAction(machine, SYNC_SCAN, 6, SyncIgnore);
    StateMachineSetAction(machine, SYNC_SCAN, SYNC_MSG_SCAN_CANCEL, SyncScanCancel);
    // The next chunk of a split scan arrives in this state, because MlmeCntlWaitOidSplitScan
    // pauses the machine before the chunk is asked for. Beacons and probe responses have no action
    // here, so frames heard during a listen phase do not reach the scan table through this
    // machine.
    StateMachineSetAction(machine, SYNC_SCAN_PAUSE, SYNC_MSG_SCAN_REQ, MlmeSyncScanReqAction);
    StateMachineSetAction(machine, SYNC_SCAN_PAUSE, SYNC_MSG_PROBE_REQ, MlmeSyncPeerProbeReqAction);
}

// ---- tokens, confirm, time-out ---------------------------------------------------------
UCHAR MlmeCntlGetNextScanToken(PADAPTER_BLOCK adapter) {
    // Tokens run from 0 to 99: after 99 the sum 100 % 100 gives 0 again.
    adapter->Sync.ScanTokenCounter = (UCHAR)((adapter->Sync.ScanTokenCounter + 1u) % 100u);
    return adapter->Sync.ScanTokenCounter;
}
// MlmeSyncScanReqAction stores the token before the firmware has accepted the command, so this can
// also be the token of a refused scan.
UCHAR MlmeGetRunningScanToken(PADAPTER_BLOCK adapter) { return adapter->Mlme.ScanToken; }
// The stored number indexes the port array, hence the range test. The slot itself may be empty, so
// callers must check for NULL in both cases.
PPORT_BLOCK MlmeGetScanPort(PADAPTER_BLOCK adapter) {
    ULONG n = adapter->Mlme.ScanPortNumber;
    return (n < KQ_MAX_PORTS) ? adapter->Ports[n] : NULL;
}
// Hands out the live block, not a copy: its channel range and token change with each scan command,
// and its SSIDs and elements with the next host request.
const struct _FW_SCAN_REQUEST* MlmeGetAdapterScanRequest(PADAPTER_BLOCK adapter) { return &adapter->Sync.ScanReq; }

// The stored length is handed to the free routine, so it must still be the allocated size at this
// point. Pointer and length are cleared together, which makes a second call harmless.
static void FreeScanIe(PPORT_BLOCK port) {
    if (port->Sync.ScanIe != NULL) {
        FreeMemoryWithMetaData(port->Sync.ScanIe, port->Sync.ScanIeLen);
        port->Sync.ScanIe = NULL;
        port->Sync.ScanIeLen = 0;
    }
}

// Only queues the confirm; the scan itself is ended later by the control machine's wait state, on
// the thread that runs the machines. This lets timer callbacks call it without touching the
// machine state.
void MlmeSyncScanConfirm(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG status) {
    if (port == NULL) {
        DBG_WARN(DBG_COMP_SCAN, "scan confirm without a scanning port");
        return;
    }
    // With bit 0 of CertReg set, MlmeCntlOidScanProc keeps the port's copy of the host's elements
    // past the request, so it is released here. Wi-Fi Direct ports keep theirs until a later
    // request with elements replaces it.
    if (!IsP2pPort(port) && (adapter->Registry.CertReg & 1u) != 0) {
        FreeScanIe(port);
    }
    if (!MlmeEnqueue(adapter, port, CNTL_STATE_MACHINE, CNTL_MSG_SCAN_CONFIRM, sizeof status, &status)) {
        DBG_ERROR(DBG_COMP_SCAN, "scan confirm refused by the queue on port %u", (unsigned)port->PortNumber);
    }
}

// Ends a host scan whose confirm never arrives. It is also how a scan refused by the firmware
// ends, since MlmeSyncScanReqAction rearms this timer with a short delay. Without the host-scan
// flag there is nothing to end and it returns.
void KQ_API MlmeSyncScanRequestTimeoutTimerCallback(PVOID, PVOID context, PVOID, PVOID) {
    PPORT_BLOCK owner = (PPORT_BLOCK)context;
    if (owner == NULL) {
        return;
    }
    PADAPTER_BLOCK adapter = owner->Adapter;
    if (AdapterFlagTest(adapter, ADAPTER_FLAG_HALTING | ADAPTER_FLAG_SURPRISE_REMOVED) ||
        !AdapterFlagTest(adapter, ADAPTER_FLAG_HOST_SCAN)) {
        return;
    }
    PPORT_BLOCK port = MlmeGetScanPort(adapter);
    if (port == NULL) {
        return;
    }
    DBG_TRACE(DBG_COMP_SCAN, TRACE_LEVEL_INFORMATION, "scan time-out on port %u", (unsigned)port->PortNumber);
    if (port->PortType == PORT_TYPE_STATION && port->Mlme.CntlMachine.CurrState != CNTL_WAIT_OID_LIST_SCAN &&
        port->Mlme.CntlMachine.CurrState != CNTL_WAIT_OID_SPLIT_SCAN) {
        // The control machine lost track of the scan: end it as a list scan.
        SetCntlState(adapter, port, CNTL_WAIT_OID_LIST_SCAN, CNTL_MSG_SCAN_CONFIRM);
    }
    // Status 0, so a list scan that timed out is completed as a success with the entries found up
    // to then.
    MlmeSyncScanConfirm(adapter, port, 0);
}

// The WPS element probe requests carry when "WpsIE" asks for one and the
// host gave none: a vendor element (00:50:F2 type 4) of WPS attributes,
// each a big-endian type and length.  Byte 63 is the RF-bands value.
static constexpr UCHAR kDefaultWpsElement[SYNC_DEFAULT_WPS_LENGTH] = {
    221, 155, 0x00, 0x50, 0xF2, 0x04,
    0x10, 0x4A, 0x00, 0x01, 0x10,                                   // version
    0x10, 0x44, 0x00, 0x01, 0x01,                                   // WPS state
    0x10, 0x3A, 0x00, 0x01, 0x01,                                   // request type
    0x10, 0x08, 0x00, 0x02, 0x43, 0x8C,                             // config methods
    0x10, 0x47, 0x00, 0x10, 0x4B, 0x51, 0x52, 0x10, 0x5C, 0x41, 0x4E, 0x11,   // UUID-E
    0x8A, 0x5A, 0x02, 0x4B, 0x51, 0x52, 0x10, 0x01,
    0x10, 0x54, 0x00, 0x08, 0x00, 0x01, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x01,   // primary device type
    0x10, 0x3C, 0x00, 0x01, 0x01,                                   // RF bands (byte 63)
    0x10, 0x02, 0x00, 0x02, 0x00, 0x00,                             // association state
    0x10, 0x09, 0x00, 0x02, 0x00, 0x00,                             // configuration error
    0x10, 0x12, 0x00, 0x02, 0x00, 0x00,                             // device password id
    0x10, 0x21, 0x00, 0x09, 'M', 'i', 'c', 'r', 'o', 's', 'o', 'f', 't',
    0x10, 0x23, 0x00, 0x07, 'W', 'i', 'n', 'd', 'o', 'w', 's',
    0x10, 0x24, 0x00, 0x0A, '1', '0', '.', '0', '.', '1', '8', '3', '6', '2',
    0x10, 0x42, 0x00, 0x01, '0',
    0x10, 0x11, 0x00, 0x0F, 'K', 'Q', '-', 'W', 'I', 'N', '-', 'D', 'E', 'S', 'K', 'T', 'O', 'P', '1',
    0x10, 0x49, 0x00, 0x09, 0x00, 0x37, 0x2A, 0x00, 0x01, 0x20, 0x03, 0x01, 0x01,   // vendor extension
};
// Counted from the element's id byte: the attribute's type takes bytes 59 and 60, its length bytes
// 61 and 62, and the value follows at 63. Adding or resizing an attribute before it moves this
// offset.
#define WPS_RF_BANDS_OFFSET 63u
static_assert(kDefaultWpsElement[59] == 0x10 && kDefaultWpsElement[60] == 0x3C && kDefaultWpsElement[63] == 0x01,
              "RF-bands value at byte 63");
// An initializer shorter than the array would be filled up with zeros, so a non-zero last byte
// shows that none is missing.
static_assert(kDefaultWpsElement[SYNC_DEFAULT_WPS_LENGTH - 1] == 0x01, "every byte of the element given");

// ---- the host's request -------------------------------------------------------------------
BOOLEAN MlmeIgnoreScanByThroughput(PADAPTER_BLOCK adapter, ULONG phyClass) {
    ULONG threshold;
    switch (phyClass) {
    case 0:
    case 1: threshold = adapter->Registry.TputLegacy; break;
    case 2:
    case 3: threshold = adapter->Registry.TputHT; break;
    case 4: threshold = adapter->Registry.TputVHT; break;
    default: return FALSE;
    }
    return adapter->Mlme.Periodic.TotalMbps >= threshold ? TRUE : FALSE;
}

// All checks come first, so a rejected request changes no scan state. The flags, the scan port and
// the timer are then set before the message is queued, because the MLME thread may take it at
// once. bytesRead and bytesNeeded must be valid pointers.
NTSTATUS MlmeScanRequest(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* request, ULONG length,
                         PULONG bytesRead, PULONG bytesNeeded) {
    if (adapter == NULL || port == NULL || request == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    *bytesNeeded = DOT11_SCAN_REQ_FIXED_SIZE;
    if (length < DOT11_SCAN_REQ_FIXED_SIZE) {
        *bytesRead = length;
        return NDIS_STATUS_INVALID_LENGTH_VALUE;
    }
    *bytesRead = DOT11_SCAN_REQ_FIXED_SIZE;
    FW_READER r;
    FwReaderInit(&r, request, length);
    ULONG bssType = 0, scanType = 0, ssidOffset = 0, ssidCount = 0;
    (void)FwReaderU32At(&r, 0, &bssType);
    (void)FwReaderU32At(&r, 12, &scanType);
    (void)FwReaderU32At(&r, 20, &ssidOffset);
    (void)FwReaderU32At(&r, 24, &ssidCount);
    // Even a broadcast scan needs one record, with an SSID length of 0; MlmeCntlOidScanProc skips
    // such records and so arrives at no named SSID.
    if (ssidCount == 0) {
        return NDIS_STATUS_INVALID_DATA_VALUE;
    }
    // The SSID records must lie inside the request: the offset and count
    // come from the host and drive every later read of the records.
    ULONG varLen = length - DOT11_SCAN_REQ_VAR_START;
    // The offset is tested first so that the subtraction cannot wrap, and the room is divided
    // instead of the count multiplied, which could overflow. If a record takes 36 bytes, 100
    // variable bytes with an offset of 20 leave 80, so two records fit and three do not.
    if (ssidOffset > varLen || ssidCount > (varLen - ssidOffset) / DOT11_SCAN_SSID_RECORD) {
        DBG_WARN(DBG_COMP_SCAN, "scan request: %u SSIDs at %u do not fit %u bytes", (unsigned)ssidCount,
                 (unsigned)ssidOffset, (unsigned)length);
        // What the records would need, saturated rather than wrapped.
        ULONG64 need = (ULONG64)DOT11_SCAN_REQ_VAR_START + ssidOffset + (ULONG64)ssidCount * DOT11_SCAN_SSID_RECORD;
        *bytesNeeded = (need > 0xFFFFFFFFull) ? 0xFFFFFFFFu : (ULONG)need;
        return NDIS_STATUS_INVALID_LENGTH_VALUE;
    }
    for (ULONG i = 0; i < ssidCount; i++) {
        ULONG ssidLen = 0;
        (void)FwReaderU32At(&r, DOT11_SCAN_REQ_VAR_START + ssidOffset + i * DOT11_SCAN_SSID_RECORD, &ssidLen);
        // 32 bytes is the longest SSID 802.11 allows and the size of the SSID buffers filled
        // later. One bad record rejects the whole request.
        if (ssidLen > 32) {
            return NDIS_STATUS_INVALID_LENGTH_VALUE;
        }
    }
    // Types 1 to 3 are accepted with or without bit 31 set; a value such as 0x80000000 or 4 is not
    // supported.
    BOOLEAN scanTypeOk = (scanType >= 1 && scanType <= 3) || (scanType >= 0x80000001u && scanType <= 0x80000003u);
    if (bssType < 1 || bssType > 3 || !scanTypeOk) {
        return STATUS_NOT_SUPPORTED;
    }
    // The machines' state belongs to the MLME thread: it is read and set
    // back under the machine gate.
    BOOLEAN gated = MlmeActionEnter(adapter);
    if (port->Mlme.CntlMachine.CurrState != CNTL_IDLE) {
        // A scan replaces whatever the control machine was doing.  (The
        // full restart of the port's machines under the handler guard
        // belongs to the connection code; until then both scan machines
        // are only set back to idle.)
        SetCntlState(adapter, port, CNTL_IDLE, OID_DOT11_SCAN_REQUEST);
        StateMachineSetState(adapter, &port->Mlme.SyncMachine, port->PortNumber, SYNC_IDLE, SYNC_MSG_SCAN_REQ);
    }
    // Leaves the gate only if it was really entered, so that enter and leave stay paired.
    if (gated) MlmeActionLeave(adapter);
    // The split-scan budget and the listen check both measure from this moment, so it is taken
    // once per host request. ScanStartTime is the one renewed with each scan command.
    KeQuerySystemTime(&adapter->Sync.ScanRequestTime);
    adapter->Mlme.ScanPortNumber = port->PortNumber;
    // Marks that the host waits for a completion. It must be set before the message is queued, as
    // the MLME thread could otherwise finish the scan before the mark is there.
    WriteUCharRelease(&adapter->Sync.ScanCompletePending, 1);
    adapter->Mlme.Reposit.RepositRefresh = 1;
    AdapterFlagSet(adapter, ADAPTER_FLAG_HOST_SCAN);
    PPLATFORM_TIMER timer = ScanTimeoutTimer(adapter);
    if (timer != NULL) {
        PlatformSetTimer(adapter->Ports[0], timer, SCAN_REQUEST_TIMEOUT_MS);
    }
    if (!MlmeEnqueue(adapter, port, CNTL_STATE_MACHINE, OID_DOT11_SCAN_REQUEST, length, request)) {
        // Nothing was scanned: say so instead of completing a scan that never ran.
        CancelTimer(timer);
        WriteUCharRelease(&adapter->Sync.ScanCompletePending, 0);
        AdapterFlagClear(adapter, ADAPTER_FLAG_HOST_SCAN);
        DBG_ERROR(DBG_COMP_SCAN, "scan request refused by the MLME queue");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

// Reduces the request to a single SSID. The record is zeroed before the copy, so no bytes of an
// earlier, longer SSID remain behind a shorter one. Lengths above 32 are cut, and ssid may be NULL
// only when ssidLen is 0, since nothing is copied then.
void MlmeCntScanReqParamFill(PADAPTER_BLOCK adapter, PPORT_BLOCK port, FW_SCAN_REQUEST* block, const UCHAR* ssid,
                             UCHAR ssidLen, UCHAR scanType) {
    KQ_UNUSED(adapter);
    if (ssidLen > 32) {
        ssidLen = 32;
    }
    block->ScanType = scanType;
    block->Ssids[0].Length = ssidLen;
    MemoryZero(block->Ssids[0].Ssid, 32);
    if (ssidLen != 0) {
        MemoryCopy(block->Ssids[0].Ssid, ssid, ssidLen);
    }
    block->SsidCount = 1;
    block->BssIndex = port->BssIndex;
    // Replaces the type the caller chose: a broadcast probe leaves here with one empty SSID and
    // type 4, not with the type 1 set for a count of 0.
    block->SsidType = 4;
}

void MlmeCntlOidScanProc(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT e) {
    PPORT_BLOCK port = MlmeElementPort(adapter, e);
    if (port == NULL) {
        return;
    }
    FW_SCAN_REQUEST* b = &adapter->Sync.ScanReq;
    // Kept so that a refused sync message can put the machine back; otherwise it would wait for
    // the confirm of a scan that was never started.
    ULONG previous = port->Mlme.CntlMachine.CurrState;
    // An empty message scans with the request block as it stands: SSIDs, channels and elements of
    // the previous request are used again.
    if (e->MsgLen == 0) {
        SetCntlState(adapter, port, CNTL_WAIT_OID_LIST_SCAN, e->MsgType);
        if (!MlmeEnqueue(adapter, port, SYNC_STATE_MACHINE, SYNC_MSG_SCAN_REQ, 0, NULL)) {
            SetCntlState(adapter, port, previous, e->MsgType);
        }
        return;
    }
    // The body was checked by MlmeScanRequest; it is read again through a
    // bounded reader all the same, as it sits in a queue element.
    FW_READER r;
    // The length is capped at the size of the element's buffer, so the reader never covers bytes
    // beyond it.
    FwReaderInit(&r, e->Msg, (e->MsgLen < MAX_MLME_MSG_LEN) ? e->MsgLen : MAX_MLME_MSG_LEN);
    ULONG scanType = 0, ssidOffset = 0, ssidCount = 0, ieOffset = 0, ieLength = 0;
    (void)FwReaderU32At(&r, 12, &scanType);
    (void)FwReaderU32At(&r, 20, &ssidOffset);
    (void)FwReaderU32At(&r, 24, &ssidCount);
    (void)FwReaderU32At(&r, 48, &ieOffset);
    (void)FwReaderU32At(&r, 52, &ieLength);

    UCHAR count = 0;
    // The named SSIDs are read for these scan types alone; for the others the count stays 0 and
    // the request is treated as naming none.
    if (scanType == 1 || scanType == 3 || scanType == 0x80000001u || scanType == 0x80000003u) {
        b->ScanType = 1;
        for (ULONG i = 0; i < ssidCount && count < FW_SCAN_MAX_SSIDS; i++) {
            ULONG at = DOT11_SCAN_REQ_VAR_START + ssidOffset + i * DOT11_SCAN_SSID_RECORD;
            ULONG len = 0;
            // The offset is tested apart from the sum, which could wrap round to a small position
            // that seems to fit. A record that cannot be read or is longer than 32 ends the loop,
            // and the SSIDs gathered before it are kept.
            if (ssidOffset > r.Size || !FwReaderU32At(&r, at, &len) || len > 32 ||
                !FwReaderBytesAt(&r, at + 4, b->Ssids[count].Ssid, 32)) {
                break;
            }
            // The count does not move on, so the next record overwrites this slot. A request
            // holding only empty SSIDs therefore ends with a count of 0.
            if (len == 0) {
                continue;
            }
            b->Ssids[count].Length = len;
            count++;
        }
    } else {
        b->ScanType = (scanType == 2) ? 0 : 1;
    }
    // The last named SSID is repeated into the unused slots, so the firmware gets a full set
    // without empty entries. With four slots, A and B become A, B, B, B.
    if (count >= 1 && count <= 3) {
        for (UCHAR i = count; i < FW_SCAN_MAX_SSIDS; i++) {
            b->Ssids[i] = b->Ssids[count - 1];
        }
        count = FW_SCAN_MAX_SSIDS;
    }
    b->SsidCount = count;
    // Only the first SSID decides the type, and for type 2 it must be the seven bytes "DIRECT-"
    // and nothing more: "DIRECT-ab" is of type 4.
    if (count == 0) {
        b->SsidType = 1;
    } else if (b->Ssids[0].Length == 7 && MemoryEqual(b->Ssids[0].Ssid, "DIRECT-", 7)) {
        b->SsidType = 2;
    } else {
        b->SsidType = 4;
    }
    // The command states turn into running states when the request is taken up. A port in either
    // of them also skips the broadcast fill below, even when no SSID was named.
    if (IsP2pPort(port) && port->P2p.DiscoveryState.Load() == P2P_SEARCH_COMMAND) {
        port->P2p.DiscoveryState.Store(P2P_SEARCH);
    } else if (IsP2pPort(port) && port->P2p.DiscoveryState.Load() == P2P_LISTEN_COMMAND) {
        port->P2p.DiscoveryState.Store(P2P_LISTEN);
    } else if (count == 0) {
        // No SSID named: probe with the broadcast SSID.
        MlmeCntScanReqParamFill(adapter, port, b, NULL, 0, 1);
    }

    // Elements the host adds to every probe request.
    BOOLEAN savedHostWps = FALSE;
    // Cleared in full, so that no bytes of an earlier request's elements remain behind shorter new
    // ones.
    MemoryZero(b->Ie, sizeof b->Ie);
    b->IeLength = 0;
    ULONG ieAt = DOT11_SCAN_REQ_VAR_START + ieOffset;
    // The offset is checked before the sum so that a huge host value cannot wrap into range, and
    // the length is compared with the bytes left. With 200 bytes in the reader and the elements at
    // 150, a length of 50 fits and 51 does not.
    if (ieLength != 0 && ieOffset <= r.Size && ieLength <= FW_SCAN_IE_MAX && ieAt <= r.Size &&
        r.Size - ieAt >= ieLength) {
        FreeScanIe(port);
        PUCHAR copy = NULL;
        // A failed allocation costs only the port's own copy; the request block still gets the
        // elements.
        if (NT_SUCCESS(KQ_ALLOC(adapter, &copy, ieLength, KQ_TAG_SCAN_IE))) {
            (void)FwReaderBytesAt(&r, ieAt, copy, ieLength);
            port->Sync.ScanIe = copy;
            port->Sync.ScanIeLen = (USHORT)ieLength;
        }
        (void)FwReaderBytesAt(&r, ieAt, b->Ie, ieLength);
        b->IeLength = (USHORT)ieLength;
        if (adapter->Registry.WpsIE != 0) {
            // The length test keeps byte 63 inside the element. Both copies are changed, so the
            // port's copy stays the same as what is sent.
            if (ieLength > 70 && adapter->Registry.WpsRfBand5G != 0) {
                b->Ie[63] = 2;
                if (port->Sync.ScanIe != NULL) port->Sync.ScanIe[63] = 2;
            }
            // Length is tested before byte 5 is looked at, and the upper limit keeps the copy
            // inside SavedWps. The saved element then serves later requests that bring no WPS
            // element of their own.
            if (b->Ie[0] == 221 && ieLength > 5 && b->Ie[5] == 4 && ieLength <= SYNC_SAVED_WPS_SIZE) {
                MemoryCopy(adapter->Sync.SavedWps, b->Ie, ieLength);
                adapter->Sync.SavedWpsLen = (USHORT)ieLength;
                adapter->Sync.SavedWpsValid = 1;
            }
        }
        // True when the block already carries the host's WPS element, which the saved or default
        // one below must then not replace.
        savedHostWps = adapter->Registry.WpsIE != 0 && b->Ie[0] == 221 && ieLength > 5 && b->Ie[5] == 4 &&
                       ieLength <= SYNC_SAVED_WPS_SIZE;
        if ((adapter->Registry.CertReg & 1u) == 0) {
            // Only the certification probe request reads the port's copy
            // later; without it the copy is not kept past this request.
            FreeScanIe(port);
        }
    } else if (ieLength != 0) {
        DBG_WARN(DBG_COMP_SCAN, "scan request elements (%u at %u) do not fit; sent without them",
                 (unsigned)ieLength, (unsigned)ieOffset);
    }
    if (adapter->Registry.WpsIE != 0 && !savedHostWps) {
        PMLME_SYNC_CONTEXT sc = &adapter->Sync;
        // Until a host element has been saved, the default is copied in afresh each time;
        // SavedWpsValid stays 0, so the first host element can still take its place.
        if (!sc->SavedWpsValid) {
            MemoryCopy(sc->SavedWps, kDefaultWpsElement, sizeof kDefaultWpsElement);
            sc->SavedWpsLen = (USHORT)sizeof kDefaultWpsElement;
        }
        // Has to follow the copy above, which sets the byte back to the default's value of 1.
        if (adapter->Registry.WpsRfBand5G != 0 && sc->SavedWpsLen > WPS_RF_BANDS_OFFSET) {
            sc->SavedWps[WPS_RF_BANDS_OFFSET] = 2;
        }
        MemoryZero(b->Ie, sizeof b->Ie);
        MemoryCopy(b->Ie, sc->SavedWps, sc->SavedWpsLen);
        b->IeLength = sc->SavedWpsLen;
    }
    if (IsP2pPort(port)) {
        // A Wi-Fi Direct port's probe requests carry its P2P element (the
        // listen channel the peers find it on).
        ULONG added = 0;
        // Gives 0 when the buffer is already full, where a plain subtraction could wrap. The P2P
        // element goes behind the WPS element and counts only if its whole length fits in this
        // room.
        ULONG room = (ULONG)sizeof b->Ie > b->IeLength ? (ULONG)sizeof b->Ie - b->IeLength : 0;
        P2pMakeP2pIE(adapter, port, port->SubMode, P2P_IE_KIND_PROBE_REQUEST, b->Ie + b->IeLength, &added, room);
        if (added <= room) b->IeLength = (USHORT)(b->IeLength + added);
    }
    b->Value9A = 0;   // channel dwell time: Wi-Fi Direct ports only
    b->Value98 = SCAN_PROBE_COUNT;
    b->BssIndex = port->BssIndex;
    b->FormV2 = 1;
    // A discovery that finds searches in chunks and listens between them.
    SetCntlState(adapter, port, P2pDiscoveryFinds(port) ? CNTL_WAIT_OID_SPLIT_SCAN : CNTL_WAIT_OID_LIST_SCAN,
                 e->MsgType);
    // The wait state is set before the message is queued, because MlmeSyncDecideSplitScanChList
    // reads it to choose between a scan of the whole list and one in chunks.
    if (!MlmeEnqueue(adapter, port, SYNC_STATE_MACHINE, SYNC_MSG_SCAN_REQ, 0, NULL)) {
        SetCntlState(adapter, port, previous, e->MsgType);
    }
}

// ---- channel list and split scans ------------------------------------------------------------
UCHAR MlmeSyncBuildChannelListForScan(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(port);
    FW_SCAN_REQUEST* b = &adapter->Sync.ScanReq;
    if (b->TotalCount != 0) {
        return b->TotalCount;   // the host named its channels
    }
    CHANNEL_LIST copy;
    // Works on a private copy, so that count and entries belong together for the whole of both
    // passes.
    DomainCopyChannelList(adapter, &copy);
    const CHANNEL_LIST* list = &copy;
    ULONG n = list->Count;
    ULONG preferred = adapter->Registry.PreferredBand;
    // The firmware builds the list if the registry asks for it, except when band 2 is preferred
    // and there are at most 64 channels: that order can be had only from a list built here. With
    // 65 channels the firmware builds it even then.
    if (adapter->Registry.FwBuildScnChList != 0 && !(preferred == 2 && n <= 64)) {
        b->ChannelType = (adapter->Defaults.BandCapability == BAND_CAPABILITY_DUAL) ? 1 : 0;
    } else {
        UCHAR count = 0;
        if (preferred == 2) {
            for (ULONG pass = 0; pass < 2; pass++) {
                for (ULONG i = 0; i < n; i++) {
                    BOOLEAN high = list->Entries[i].Channel > 14;
                    // Pass 0 takes the channels above 14 and pass 1 the rest, each in the domain's
                    // order: 1, 6, 36, 149 become 36, 149, 1, 6.
                    if ((pass == 0) == high) {
                        b->Channels[count].Band = (UCHAR)list->Entries[i].Band;
                        b->Channels[count].Channel = list->Entries[i].Channel;
                        count++;
                    }
                }
            }
        } else {
            for (ULONG i = 0; i < n; i++) {
                b->Channels[count].Band = (list->Entries[i].Channel <= 14) ? 1 : 2;
                b->Channels[count].Channel = list->Entries[i].Channel;
                count++;
            }
        }
        b->TotalCount = count;
        b->ChannelType = 4;
    }
    b->StartIndex = 0;
    return b->TotalCount;
}

// Picks the part of the channel list the next firmware command covers: StartIndex is the cursor
// and CountThisCommand the number of channels. It has to run before the sync machine changes
// state, since SYNC_IDLE marks the first command of a split scan and a paused machine a later one.
void MlmeSyncDecideSplitScanChList(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    FW_SCAN_REQUEST* b = &adapter->Sync.ScanReq;
    if (port->Mlme.CntlMachine.CurrState != CNTL_WAIT_OID_SPLIT_SCAN) {
        b->CountThisCommand = b->TotalCount;
        b->StartIndex = 0;
        return;
    }
    const BOOLEAN searching = IsP2pPort(port) && port->P2p.DiscoveryState.Load() == P2P_SEARCH;
    const ULONG mode = port->P2p.DiscoveryMode;
    const BOOLEAN firstPass = mode == P2P_DISCOVERY_MODE_LISTEN || mode == P2P_DISCOVERY_MODE_SCAN;
    const BOOLEAN idle = port->Mlme.SyncMachine.CurrState == SYNC_IDLE;
    if (searching && firstPass && !idle) {
        // The first pass looked at every channel (the firmware's list when
        // it builds one: no channel of ours); the search goes on over the
        // social channels, where devices in find listen.
        port->P2p.DiscoveryMode = P2P_DISCOVERY_MODE_SOCIAL;
        port->P2p.ScanType = P2P_SCAN_TYPE_SOCIAL;
        P2pScanChannelUpdate(adapter, port);
    }
    // Read only now, because the switch to the social channels above may have changed the list.
    UCHAR n = b->TotalCount;
    // Without channels of our own there is nothing to cut into chunks, as when the firmware builds
    // the list.
    if (n == 0) {
        b->StartIndex = 0;
        b->CountThisCommand = 0;
        return;
    }
    // Cursor and count stay as they were, so the command covers the same range as the one before.
    if (adapter->P2p != NULL && port == adapter->P2p->DevicePort && MlmeSyncP2pGroupConnecting(adapter)) {
        return;   // the group's connection owns the channel
    }
    if (idle && !(searching && !firstPass)) {
        b->CountThisCommand = 0;   // all channels from the cursor
        return;
    }
    b->StartIndex = (UCHAR)(b->StartIndex + SCAN_CHUNK_STEP);
    // A cursor beyond the end counts as nothing left instead of wrapping. With a step of 3 and 11
    // channels, moving the cursor from 6 to 9 leaves 2 channels, so the last chunk has 2 instead
    // of 3.
    UCHAR left = (b->StartIndex < n) ? (UCHAR)(n - b->StartIndex) : 0;
    b->CountThisCommand = (left < SCAN_CHUNK_STEP) ? left : (UCHAR)SCAN_CHUNK_STEP;
    // Kept for MlmeSyncIsSplitScanAllowed, which uses it to see whether one more step still meets
    // channels.
    adapter->Sync.ChunkStep = SCAN_CHUNK_STEP;
}

// Two conditions must hold for another chunk: at least 100 ms of the budget is left, and the
// cursor has not yet reached the last chunk. Both the control machine after a chunk and the end of
// a listen phase ask here.
BOOLEAN MlmeSyncIsSplitScanAllowed(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    const FW_SCAN_REQUEST* b = &adapter->Sync.ScanReq;
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    // System time counts in units of 100 ns, so 10000 of them make one millisecond.
    LONG64 e = (now.QuadPart - adapter->Sync.ScanRequestTime.QuadPart) / 10000;
    // Other ports take their budget from Value9A, which MlmeCntlOidScanProc sets to 0; with that
    // value no further chunk is allowed.
    LONG64 budget = (port != NULL && IsP2pPort(port)) ? port->P2p.SplitScanBudget : b->Value9A;
    // With a budget of 1000 ms, 900 ms elapsed leaves just enough and 901 ms does not.
    if (!(e < budget && budget - e >= 100)) {
        return FALSE;
    }
    // With 11 channels and a step of 3, a cursor at 6 gives 9, so another chunk follows; a cursor
    // at 9 gives 12 and the scan is over. A cursor of 0 is exempt, so the first command never
    // counts as the last chunk here.
    return !(b->StartIndex != 0 && (ULONG)b->StartIndex + adapter->Sync.ChunkStep >= b->TotalCount);
}

// ---- starting the scan ----------------------------------------------------------------------
void MlmeSyncScanReqAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT e) {
    PPORT_BLOCK port = MlmeElementPort(adapter, e);
    if (port == NULL) {
        DBG_WARN(DBG_COMP_SCAN, "scan request for the empty port slot %u", (unsigned)e->PortNum);
        return;
    }
    // Stays set through the pauses between chunks; MlmeP2pListenPhaseStopCallback gives up when it
    // finds the flag cleared.
    AdapterFlagSet(adapter, ADAPTER_FLAG_SCANNING);
    MlmeSyncDecideSplitScanChList(adapter, port);
    FW_SCAN_REQUEST* b = &adapter->Sync.ScanReq;
    UCHAR token = MlmeCntlGetNextScanToken(adapter);
    adapter->Mlme.ScanToken = token;
    b->ScanToken = token;
    adapter->Mlme.ScanPortNumber = port->PortNumber;
    KeQuerySystemTime(&adapter->Sync.ScanStartTime);
    // A beacon time-out still pending from an earlier join must not fire into this scan. A connect
    // scan arms the same timer again below.
    CancelTimer(&port->Mlme.Timers.Timer[MLME_TIMER_BEACON_TIMEOUT]);
    NTSTATUS status = b->FormV2 ? KqCmdSendScanReqMsgV2(adapter, b) : KqCmdSendScanReqMsg(adapter, b);
    if (NT_SUCCESS(status)) {
        adapter->Sync.ScanCount++;
        // A discovery is made of several commands, so clearing the table each time would lose what
        // earlier chunks found. Other ports start with an empty table, but only once the firmware
        // has accepted, so a refused scan leaves the old results in place.
        if (!IsP2pPort(port)) {
            MlmeBssTableInit(&adapter->Mlme.ScanTab);
        }
        // A connect scan waits in the join state, where the beacon and time-out actions of a join
        // apply; other scans gather frames in SYNC_SCAN.
        ULONG next = (port->Mlme.CntlMachine.CurrState == CNTL_WAIT_CONNECT_SCAN) ? SYNC_JOIN : SYNC_SCAN;
        StateMachineSetState(adapter, &port->Mlme.SyncMachine, e->PortNum, next, e->MsgType);
        if (next == SYNC_JOIN) {
            // The join state's time-out ends a connect scan whose end never comes.
            PlatformSetTimer(port, &port->Mlme.Timers.Timer[MLME_TIMER_BEACON_TIMEOUT], CONNECT_SCAN_TIMEOUT_MS);
        }
        DBG_TRACE(DBG_COMP_SCAN, TRACE_LEVEL_INFORMATION, "scan %u started on port %u, %u channels",
                  (unsigned)token, (unsigned)port->PortNumber, (unsigned)b->TotalCount);
        return;
    }
    // The firmware refused: end the scan through the time-out, soon.
    adapter->Sync.ScanRefusals++;
    DBG_WARN(DBG_COMP_SCAN, "firmware refused scan %u: 0x%08x", (unsigned)token, (unsigned)status);
    if (port->Mlme.CntlMachine.CurrState == CNTL_WAIT_CONNECT_SCAN) {
        // The host's scan time-out does not end a connect scan: the join
        // state's own time-out does, as for a scan whose end never comes.
        StateMachineSetState(adapter, &port->Mlme.SyncMachine, e->PortNum, SYNC_JOIN, e->MsgType);
        PlatformSetTimer(port, &port->Mlme.Timers.Timer[MLME_TIMER_BEACON_TIMEOUT], CONNECT_SCAN_TIMEOUT_MS);
        return;
    }
    PPLATFORM_TIMER timer = ScanTimeoutTimer(adapter);
    if (timer != NULL) {
        // The long time-out armed by MlmeScanRequest is replaced by a short one. Its callback then
        // confirms the scan, so the host is answered by the same path as for a scan that timed
        // out.
        CancelTimer(timer);
        PlatformSetTimer(adapter->Ports[0], timer, SCAN_REFUSED_RETRY_MS);
    }
}

// ---- frames heard while scanning ---------------------------------------------------------------
// While a link records 20/40 coexistence, a BSS heard on a recording
// channel (the 2.4 GHz ones) goes into the port's coexistence table.  The
// BSS's own channel decides.
static void RecordCoex2040(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length,
                           const BEACON_PARSE_RESULT* r) {
    CHANNEL_ENTRY entry;
    // The lookup stands before the test of CoexRecording because the entry is usable only when the
    // channel was found. A channel outside the current domain records nothing.
    if (port == NULL || !DomainFindChannel(adapter, r->Channel, &entry) || entry.CoexRecording == 0) {
        return;
    }
    UCHAR obss[14];
    UCHAR operatingClass = 0;
    (void)MlmeSyncPeerBeaconAndProbeRspSanity2(adapter, frame, length, obss, &operatingClass);
    BOOLEAN ht = r->HtCapabilityLen != 0 || r->PreNHtCapabilityLen != 0;
    // The capability bytes are in little-endian order: 0xEF then 0x11 gives 0x11EF. Without an HT
    // or pre-N element the bytes are not read and the value is 0.
    USHORT htInfo = ht ? (USHORT)(r->HtCapability[0] | (r->HtCapability[1] << 8)) : 0;
    Coex2040TableInsertEntry(adapter, port, &port->Coex.Table, r->Bssid, htInfo, ht, operatingClass, r->Channel);
}

// The Wi-Fi Direct discovery's view of a frame heard while scanning: the
// device's discovery record takes the frame and the host hears of a new
// device during its discover task.  TRUE when the frame stays out of the
// scan table (a device naming only the wildcard group SSID "DIRECT-").
static BOOLEAN P2pDiscoveryFrameAtScan(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const MLME_QUEUE_ELEMENT* e,
                                       ULONG len, const BEACON_PARSE_RESULT* r) {
    PPORT_BLOCK device = adapter->P2p != NULL ? adapter->P2p->DevicePort : NULL;
    // Relies on the numeric order of the discovery states: below this one the frame is left wholly
    // to the scan table.
    if (device == NULL || port == NULL || device->P2p.DiscoveryState.Load() < P2P_ENABLE_LISTEN_ONLY) return FALSE;
    UCHAR index = P2P_TABLE_NONE;
    PP2P_DISCO_ENTRY record = NULL;
    BOOLEAN p2p = PeerP2pBeaconProbeRspAtScan(adapter, port, e->Msg, len, r->CapabilityInfo, e->Channel, &index,
                                              &record);
    // An adapter without the NDIS 6 layer gets version 0, which also switches the legacy filter
    // off.
    const ULONG version = adapter->Ndis6Layer != NULL ? adapter->Ndis6Layer->NdisVersion : 0;
    BOOLEAN legacy = version >= NDIS_VERSION_6_30 &&
                     (port->P2p.DiscoveryFilter & P2P_DISCOVERY_FILTER_LEGACY_GROUPS) != 0;
    // The index starts as P2P_TABLE_NONE, and the bound keeps a frame without a record from being
    // stored. A frame that is not from a P2P device is stored only if the discovery filter asks
    // for legacy groups.
    if (index < P2P_DISCO_TABLE_SIZE && (p2p || legacy)) {
        LARGE_INTEGER now;
        KeQuerySystemTime(&now);
        P2pDiscoTabStoreFrame(adapter, index, e->Msg, len, MlmeSyncStrongestChainRssi(adapter, e->Rssi0, e->Rssi1, e->Rssi2),
                              (ULONG64)now.QuadPart);
    }
    if (p2p && record != NULL && WdiIsTaskPending(adapter) && adapter->Wdi.TaskCb.PendingOid == OID_WDI_TASK_P2P_DISCOVER) {
        P2pMsIndicateWfdDeviceDiscoveryList(adapter, device, record->DeviceAddress);
    }
    return p2p && r->SsidLen == P2P_GROUP_SSID_PREFIX_LENGTH &&
                   MemoryEqual(r->Ssid, P2P_GROUP_SSID_PREFIX, P2P_GROUP_SSID_PREFIX_LENGTH)
               ? TRUE
               : FALSE;
}

// Parses the frame into buffers taken for this call, offers it to the P2P discovery and otherwise
// files it in the scan table. Each buffer is freed before the return, so nothing that outlives the
// call may point into them.
void MlmeSyncPeerBeaconAtScanAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT e) {
    PPORT_BLOCK port = MlmeElementPort(adapter, e);
    PUCHAR bufs[3] = {NULL, NULL, NULL};
    for (ULONG i = 0; i < 3; i++) {
        if (!NT_SUCCESS(KQ_ALLOC(adapter, &bufs[i], BEACON_IE_BUFFER_SIZE, KQ_TAG_BEACON_IE))) {
            bufs[i] = NULL;
        }
    }
    // Only the third buffer, which takes the variable elements, is required to go on; a WPS buffer
    // that could not be had is passed on as NULL.
    if (bufs[2] == NULL) {
        adapter->Sync.BeaconDrops[BeaconDropNoBuffer]++;
        DBG_TRACE(DBG_COMP_SCAN, TRACE_LEVEL_INFORMATION, "beacon/probe response dropped: %s",
                  BeaconDropReasonName(BeaconDropNoBuffer));
    } else {
        BEACON_PARSE_RESULT* r = NULL;
        if (NT_SUCCESS(KQ_ALLOC(adapter, &r, sizeof *r, KQ_TAG_BEACON_IE))) {
            r->WpsBeaconIE = bufs[0];
            r->WpsProbeRspIE = bufs[1];
            r->VarIEs = bufs[2];
            ULONG len = (e->MsgLen < MAX_MLME_MSG_LEN) ? e->MsgLen : MAX_MLME_MSG_LEN;
            // The order matters: discovery sees only frames that passed the parser, and a frame it
            // keeps for itself skips the scan table and the coexistence record as well.
            if (MlmeSyncPeerBeaconAndProbeRspSanity(adapter, port, e->Msg, len, e->Channel, r) &&
                !P2pDiscoveryFrameAtScan(adapter, port, e, len, r)) {
                BSS_ENTRY_PARAMS p;
                // Starts from zero, so a field that is not set below reads as absent.
                MemoryZero(&p, sizeof p);
                p.Bssid = r->Bssid;
                p.Ssid = r->Ssid;
                p.SsidLen = r->SsidLen;
                p.BssType = r->BssType;
                p.BeaconPeriod = r->BeaconPeriod;
                p.CfValid = r->CfPresent;
                p.CfpCount = r->CfpCount;
                p.CfpPeriod = r->CfpPeriod;
                p.CfpMaxDuration = r->CfpMaxDuration;
                p.CfpDurRemaining = r->CfpDurRemaining;
                p.AtimWin = r->AtimWin;
                p.CapabilityInfo = r->CapabilityInfo;
                p.SupRate = r->SupRate;
                p.SupRateLen = r->SupRateLen;
                p.ExtRate = r->ExtRate;
                p.ExtRateLen = r->ExtRateLen;
                // Either form of the HT capability will do, as both are held in the same field;
                // NULL tells the table that the frame had none.
                p.HtCapability = (r->HtCapabilityLen != 0 || r->PreNHtCapabilityLen != 0) ? r->HtCapability : NULL;
                p.AddHtInfo = (r->AddHtInfoLen != 0) ? r->AddHtInfo : NULL;
                p.VhtCapability = r->VhtPresent ? r->VhtCapability : NULL;
                p.VhtOperation = r->VhtPresent ? r->VhtOperation : NULL;
                p.Channel = r->Channel;
                p.NewExtChannelOffset = r->NewExtChannelOffset;
                p.Rssi = MlmeSyncStrongestChainRssi(adapter, e->Rssi0, e->Rssi1, e->Rssi2);
                p.Rssi1 = e->Rssi0;
                p.Rssi2 = e->Rssi1;
                // A strong beacon can be heard on a neighbouring channel. A BSS naming channel 6
                // but heard on channel 5 gives 0 here, so that its signal strength is not marked
                // as an update.
                p.RssiUpdate = (r->Channel == e->Channel) ? 1 : 0;
                p.TimeStamp = r->TimeStamp;
                p.WpsBeaconIE = r->WpsBeaconIELen ? r->WpsBeaconIE : NULL;
                p.WpsBeaconIELen = r->WpsBeaconIELen;
                p.WpsProbeRspIE = r->WpsProbeRspIELen ? r->WpsProbeRspIE : NULL;
                p.WpsProbeRspIELen = r->WpsProbeRspIELen;
                p.VarIEs = r->VarIEs;
                p.VarIELen = r->VarIELen;
                // The mobility domain id goes in low byte first: 0x1234 is stored as 0x34, 0x12.
                // The array lives in the same block as the table call below, so the pointer is
                // still valid there.
                UCHAR md[4] = {r->MdPresent, (UCHAR)r->Mdid, (UCHAR)(r->Mdid >> 8), r->FtCapability};
                p.MobilityDomain = r->MdPresent ? md : NULL;
                p.IsBeacon = (r->Subtype == MGMT_SUBTYPE_BEACON) ? 1 : 0;
                p.CountryCode = r->Country;
                p.Frame = e->Msg;
                p.FrameLen = len;
                LONG idx = BssTableSetEntry(adapter, port, &adapter->Mlme.ScanTab, &p);
                // The index is checked at both ends before it is used, since a frame may get no
                // entry in the table.
                if (idx >= 0 && idx < (LONG)MAX_LEN_OF_BSS_TABLE && p.IsBeacon) {
                    // A beacon that hides its SSID (empty or all zero bytes)
                    // marks the entry hidden; probe responses never change it.
                    BOOLEAN blank = TRUE;
                    for (ULONG i = 0; i < r->SsidLen; i++) {
                        if (r->Ssid[i] != 0) blank = FALSE;
                    }
                    adapter->Mlme.ScanTab.BssEntry[idx].HiddenSsid = (r->SsidLen >= 1 && !blank) ? 0 : 1;
                }
                RecordCoex2040(adapter, port, e->Msg, len, r);
            }
            FreeMemoryWithMetaData(r, sizeof *r);
        } else {
            adapter->Sync.BeaconDrops[BeaconDropNoBuffer]++;
        }
    }
    for (ULONG i = 0; i < 3; i++) {
        if (bufs[i] != NULL) FreeMemoryWithMetaData(bufs[i], BEACON_IE_BUFFER_SIZE);
    }
}

// ---- ending the scan ------------------------------------------------------------------------
static void EndScan(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG msg, NDIS_STATUS status) {
    // Only the length is reset; the element bytes stay in the block until the next host request
    // with a body clears them.
    adapter->Sync.ScanReq.IeLength = 0;
    (void)MlmeUpdateRepositTabFromScanTab(adapter);
    MlmeUpdateABCleanChannelList(adapter);
    // The results are merged above, and state, timer and flags are settled here, before the host
    // hears of the completion: it may read the list or send the next request at once.
    SetCntlState(adapter, port, CNTL_IDLE, msg);
    CancelTimer(ScanTimeoutTimer(adapter));
    // With the host-scan flag down, a time-out callback that tests it after this point returns
    // without confirming the scan a second time.
    AdapterFlagClear(adapter, ADAPTER_FLAG_SCANNING | ADAPTER_FLAG_HOST_SCAN);
    // Completes the host's scan when it waits for this one.
    PlatformIndicateScanComplete(adapter, port, status, 0, 0);
    XmitResumeTxQueue(adapter, port);
    DBG_TRACE(DBG_COMP_SCAN, TRACE_LEVEL_INFORMATION, "scan ended on port %u: %u entries, status 0x%08x",
              (unsigned)port->PortNumber, (unsigned)adapter->Mlme.ScanTab.BssNr, (unsigned)status);
}

// Reads back the ULONG that MlmeSyncScanConfirm put into the message body, with the length capped
// as for the other queue elements.
static ULONG ConfirmStatus(const MLME_QUEUE_ELEMENT* e) {
    FW_READER r;
    FwReaderInit(&r, e->Msg, (e->MsgLen < MAX_MLME_MSG_LEN) ? e->MsgLen : MAX_MLME_MSG_LEN);
    ULONG status = 0;
    (void)FwReaderU32At(&r, 0, &status);
    return status;
}

// The host's discovery has time left: it scans once more and nothing is
// indicated yet.  The time-out guards this pass.
static BOOLEAN NextDiscoveryPass(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    PPLATFORM_TIMER timer = ScanTimeoutTimer(adapter);
    // Restarted rather than left running, so that each pass has the full time-out to itself.
    if (timer != NULL) {
        CancelTimer(timer);
        PlatformSetTimer(adapter->Ports[0], timer, SCAN_REQUEST_TIMEOUT_MS);
    }
    // TRUE means the control machine stays in its wait state and the caller must return without
    // ending the scan; after FALSE the caller goes on to its normal end.
    if (MlmeEnqueue(adapter, port, SYNC_STATE_MACHINE, SYNC_MSG_SCAN_REQ, 0, NULL)) return TRUE;
    DBG_WARN(DBG_COMP_SCAN, "discovery pass refused by the MLME queue: the discovery ends");
    return FALSE;
}

void MlmeCntlWaitOidListScan(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT e) {
    PPORT_BLOCK port = MlmeElementPort(adapter, e);
    if (port == NULL || e->MsgType != CNTL_MSG_SCAN_CONFIRM) {
        return;
    }
    // Back to idle before another pass may be queued, so that its scan request is handled as the
    // start of a new scan.
    StateMachineSetState(adapter, &port->Mlme.SyncMachine, e->PortNum, SYNC_IDLE, e->MsgType);
    adapter->Sync.ConnectScan = 0;
    // Evaluated from left to right: a pass is queued only on a Wi-Fi Direct port whose discovery
    // wants one more.
    if (IsP2pPort(port) && P2pMsDiscoveryNextPass(adapter, port) && NextDiscoveryPass(adapter, port)) return;
    const ULONG reporting = PORT_FLAG_STA_CONNECTED | PORT_FLAG_COEX_2040;
    // Both flags are needed: with only one set the masked value differs from the mask, and no
    // coexistence report is sent.
    if (port->Coex.ReportPending && (PortFlagsWhole(port) & reporting) == reporting) {
        // To the access point, or the group owner of a Wi-Fi Direct client.
        UCHAR wlan = (port->PortType == PORT_TYPE_P2P_CLIENT) ? P2pGetClientWcid(adapter, port) : 1;
        Send2040CoexistReport(adapter, port, wlan, TRUE);
    }
    EndScan(adapter, port, e->MsgType, (NDIS_STATUS)ConfirmStatus(e));
}

void MlmeCntlWaitOidSplitScan(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT e) {
    PPORT_BLOCK port = MlmeElementPort(adapter, e);
    if (port == NULL || e->MsgType != CNTL_MSG_SCAN_CONFIRM) {
        return;
    }
    // A discovery the host aborted goes straight to the end.
    const BOOLEAN aborted = IsP2pPort(port) && P2pMsDiscoveryAborted(adapter);
    // Runs after each chunk. The budget and the cursor are asked before the sync machine is
    // paused, so a finished scan goes straight to the code at the end.
    if (!aborted && MlmeSyncIsSplitScanAllowed(adapter, port)) {
        StateMachineSetState(adapter, &port->Mlme.SyncMachine, e->PortNum, SYNC_SCAN_PAUSE, e->MsgType);
        if (IsP2pPort(port) && port->P2p.DiscoveryMode != P2P_DISCOVERY_MODE_LISTEN) {
            // A discovery listens between two chunks while its budget
            // leaves room; the listen phase's end asks for the next chunk.
            port->P2p.ListenIntervalMs = (ULONG)(RandomLfsrByte(adapter) % 3u) * 100u + 100u;
            // The interval set above is 100, 200 or 300 ms: a random byte of 7 gives 7 % 3 = 1 and
            // so 200 ms. The check then wants 300 ms of budget left, and only with that is the
            // listen channel requested.
            if (MlmeP2PIsListenAllowed(adapter, port) &&
                NT_SUCCESS(MlmeSyncP2pSetListenState(adapter, port, 0, 0, port->P2p.ListenIntervalMs, 1))) {
                adapter->Sync.ListenCount++;
                port->P2p.DiscoveryState.Store(P2P_LISTEN);
                return;
            }
        } else {
            // Set before the message is queued, so that the next chunk is handled as part of a
            // running search.
            if (IsP2pPort(port)) port->P2p.DiscoveryState.Store(P2P_SEARCH);
            if (MlmeEnqueue(adapter, port, SYNC_STATE_MACHINE, SYNC_MSG_SCAN_REQ, 0, NULL)) {
                return;   // next chunk
            }
        }
    }
    // Reached when the host aborted, when budget or channels are used up, or when neither a listen
    // phase nor the next chunk could be started.
    adapter->Sync.ConnectScan = 0;
    StateMachineSetState(adapter, &port->Mlme.SyncMachine, e->PortNum, SYNC_IDLE, e->MsgType);
    if (IsP2pPort(port) && P2pMsDiscoveryNextPass(adapter, port) && NextDiscoveryPass(adapter, port)) return;
    // Only traced: the host hears of an offload match from the receive path.
    ULONG version = adapter->Ndis6Layer != NULL ? adapter->Ndis6Layer->NdisVersion : 0;
    if (!IsP2pPort(port) && version >= NDIS_VERSION_6_30 && adapter->Wdi.NloConfig.Running) {
        N6PlatformIndicateNLODiscovery(adapter, port);
    }
    // The confirm's own status is not passed on here, unlike in MlmeCntlWaitOidListScan: a split
    // scan completes with 0.
    EndScan(adapter, port, e->MsgType, 0);
}

// ---- the clean 5 GHz channel list ------------------------------------------------------------
// Channels left out of the clean list in 5 GHz channel mode 2.
static constexpr UCHAR kABSkipChannels[10] = {165, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Zero entries are unused places and are passed over, so channel 0 gives FALSE and 165 gives TRUE.
BOOLEAN MlmeCheckABSkipChannel(UCHAR channel) {
    for (ULONG i = 0; i < KQ_ARRAY_SIZE(kABSkipChannels); i++) {
        if (kABSkipChannels[i] != 0 && kABSkipChannels[i] == channel) return TRUE;
    }
    return FALSE;
}

// Passes NULL for the entry because only the answer is wanted, not the channel's data.
BOOLEAN ChannelInChannelList(PADAPTER_BLOCK adapter, UCHAR channel) {
    return adapter != NULL && DomainFindChannel(adapter, channel, NULL);
}

// Swaps 0 for 1 in one atomic step and never waits. A caller that gets FALSE must neither touch
// the list nor release it; one that gets TRUE must call CleanListRelease on its way out.
static BOOLEAN CleanListTake(PADAPTER_BLOCK adapter) {
    return InterlockedCompareExchange(&adapter->Sync.CleanListBusy, 1, 0) == 0;
}
static void CleanListRelease(PADAPTER_BLOCK adapter) { InterlockedExchange(&adapter->Sync.CleanListBusy, 0); }

void MlmeCreateABChannelList(PADAPTER_BLOCK adapter) {
    // Each adapter keeps its own list: two adapters in different domains
    // never see each other's channels.
    if (!CleanListTake(adapter)) {
        DBG_WARN(DBG_COMP_SCAN, "clean channel list busy: not rebuilt");
        return;
    }
    PMLME_SYNC_CONTEXT s = &adapter->Sync;
    CHANNEL_LIST copy;
    DomainCopyChannelList(adapter, &copy);
    const CHANNEL_LIST* list = &copy;
    ULONG n = list->Count;
    UCHAR count = 0;
    for (ULONG i = 0; i < n && count < KQ_ARRAY_SIZE(s->CleanChannel); i++) {
        UCHAR ch = list->Entries[i].Channel;
        // Leaves out 2.4 GHz and two 5 GHz ranges: channels 36 to 48 and those from 149 up stay,
        // while 52 or 100 are skipped.
        if (ch <= 14 || (ch >= 50 && ch <= 64) || (ch >= 100 && ch <= 144)) continue;
        if (adapter->Mlme.ChannelMode == 2 && MlmeCheckABSkipChannel(ch)) continue;
        s->CleanChannel[count] = ch;
        s->CleanChannelBss[count] = 0;
        count++;
    }
    // If no channel qualifies, nothing was written above, so keeping the old count keeps the
    // previous list whole.
    if (count != 0) s->CleanChannelCount = count;
    MlmeDumpABChannelList(adapter);
    CleanListRelease(adapter);
}

// Counts the BSSs heard on each clean channel, finds the least used one below channel 100 and
// another from 100 up, and keeps the better of the two. EndScan calls it after each finished scan,
// while the scan table still holds the results.
void MlmeUpdateABCleanChannelList(PADAPTER_BLOCK adapter) {
    if (!CleanListTake(adapter)) {
        return;   // being rebuilt; the next merge counts again
    }
    PMLME_SYNC_CONTEXT s = &adapter->Sync;
    const BSS_TABLE* tab = &adapter->Mlme.ScanTab;
    LONG bestLow = -1, bestHigh = -1;
    for (ULONG i = 0; i < s->CleanChannelCount; i++) {
        ULONG seen = 0;
        for (ULONG k = 0; k < tab->BssNr && k < MAX_LEN_OF_BSS_TABLE; k++) {
            if (tab->BssEntry[k].Channel == s->CleanChannel[i]) seen++;
        }
        // Held at 255 so that the byte cannot wrap: 300 would otherwise be stored as 44 and look
        // like a quiet channel.
        s->CleanChannelBss[i] = (UCHAR)((seen < 255) ? seen : 255);
        // The count is stored before this test, so a channel with 100 or more BSSs still shows its
        // load but cannot be chosen through the search.
        if (s->CleanChannel[i] == 0 || seen >= 100) continue;
        LONG* best = (s->CleanChannel[i] >= 100) ? &bestHigh : &bestLow;
        // The strict comparison keeps the earlier channel on a tie, and the first candidate is
        // taken whatever its count.
        if (*best < 0 || s->CleanChannelBss[i] < s->CleanChannelBss[*best]) *best = (LONG)i;
    }
    // The fallback when neither group has a candidate, because the list is empty or its channels
    // are all too crowded.
    UCHAR chosen = s->CleanChannel[0];
    if (bestLow >= 0 && bestHigh >= 0) {
        // A tie goes to the upper group: with 3 BSSs on both 36 and 149 the choice is 149, while 2
        // on channel 36 makes it 36.
        chosen = (s->CleanChannelBss[bestLow] < s->CleanChannelBss[bestHigh]) ? s->CleanChannel[bestLow]
                                                                              : s->CleanChannel[bestHigh];
    } else if (bestLow >= 0) {
        chosen = s->CleanChannel[bestLow];
    } else if (bestHigh >= 0) {
        chosen = s->CleanChannel[bestHigh];
    }
    s->ChosenCleanChannel = chosen;
    MlmeDumpABChannelList(adapter);
    CleanListRelease(adapter);
}

// Does not take the busy flag itself, because both functions that rebuild or recount the list call
// it while holding that flag.
void MlmeDumpABChannelList(PADAPTER_BLOCK adapter) {
    if (adapter == NULL) return;
    const MLME_SYNC_CONTEXT* s = &adapter->Sync;
    ULONG n = s->CleanChannelCount;
    // The count is limited to the array again, so the loop below stays inside it whatever the
    // field holds.
    if (n > KQ_ARRAY_SIZE(s->CleanChannel)) n = KQ_ARRAY_SIZE(s->CleanChannel);
    DBG_INFO(DBG_COMP_SCAN, "clean A/B channel list: %u channel(s), chosen %u", (unsigned)n,
             (unsigned)s->ChosenCleanChannel);
    for (ULONG i = 0; i < n; i++) {
        DBG_VERBOSE(DBG_COMP_SCAN, "  clean channel %u: %u BSS", (unsigned)s->CleanChannel[i],
                    (unsigned)s->CleanChannelBss[i]);
    }
}

// ---- radio off and on ---------------------------------------------------------------------------
void MlmeRadioOff(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (port == NULL) {
        DBG_WARN(DBG_COMP_SCAN, "radio off without a port");
        return;
    }
    // Read before the radio goes off, so the decision to take the link down rests on the state at
    // the time of the call.
    BOOLEAN connected = (PortFlagsWhole(port) & (PORT_FLAG_STA_CONNECTED | PORT_FLAG_OTHER_CONNECTED)) != 0;
    NTSTATUS status = KqCmdSetRadioOnOff(adapter, 0);
    if (!NT_SUCCESS(status)) {
        DBG_WARN(DBG_COMP_SCAN, "radio-off command failed: 0x%08x", (unsigned)status);
    }
    // Set even if the command failed, since MlmeRadioOn does its work only when it finds this
    // flag.
    AdapterFlagSet(adapter, ADAPTER_FLAG_RADIO_OFF);
    if (connected) {
        MlmeCntLinkDown(port, 0);
    }
    PlatformDelayMicroseconds(10000);
    // Entries heard before the switch are dropped, so the next scan does not start from them.
    BssTableInit(&adapter->Mlme.ScanTab);
    if (adapter->AdapterMode == 2) {
        adapter->AdapterMode = 0;
    }
}

void MlmeRadioOn(PADAPTER_BLOCK adapter) {
    if (!AdapterFlagTest(adapter, ADAPTER_FLAG_RADIO_OFF)) {
        return;   // never switched off: nothing to undo
    }
    // The argument is in microseconds, so this waits 10 ms. NdisMSleep blocks the thread, so the
    // function must be called at PASSIVE_LEVEL.
    NdisMSleep(10000);
    // Cleared before the command goes out and whatever its result, so code that tests the flag
    // already sees the radio as on.
    AdapterFlagClear(adapter, ADAPTER_FLAG_RADIO_OFF);
    NTSTATUS status = KqCmdSetRadioOnOff(adapter, 1);
    if (!NT_SUCCESS(status)) {
        DBG_WARN(DBG_COMP_SCAN, "radio-on command failed: 0x%08x", (unsigned)status);
    }
}
