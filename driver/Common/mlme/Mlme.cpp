// The MLME queue, the classification of received management frames, the
// handler and thread, and the state-machine framework.
#include "Common/KqBase.h"
#include "Common/KqEndian.h"
#include "Common/mlme/Mlme.h"
#include "Common/mlme/MlmeServices.h"
#include "Common/FwCmdBuilder.h"
#include "platform/ndiscommon/NdisCommonDatapath.h"
#include "platform/ndis6/Ndis6Indication.h"
#include "Common/Xmit.h"
#include "platform/wdi/WdiDatapath.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPlatform.h"

// ---- name tables ------------------------------------------------------------------------
namespace {

// In these tables a name's position is its number, since the lookups index them with the raw state
// or message value. A name put in the middle or left out shifts the log text of those after it.
constexpr const char* kAssocStates[] = {"ASSOC_IDLE", "ASSOC_WAIT_RSP", "REASSOC_WAIT_RSP", "DISASSOC_WAIT_RSP"};
// The positions match the bare numbers StaClassifyRxMgmtFrame hands out for this machine: 3 for a
// received disassociation, then 4, 5, 6 and 7 for association request and response and
// reassociation request and response.
constexpr const char* kAssocMsgs[] = {"MT2_MLME_ASSOC_REQ",    "MT2_MLME_REASSOC_REQ", "MT2_MLME_DISASSOC_REQ",
                                      "MT2_PEER_DISASSOC_REQ", "MT2_PEER_ASSOC_REQ",   "MT2_PEER_ASSOC_RSP",
                                      "MT2_PEER_REASSOC_REQ",  "MT2_PEER_REASSOC_RSP", "MT2_DISASSOC_TIMEOUT",
                                      "MT2_ASSOC_TIMEOUT",     "MT2_REASSOC_TIMEOUT"};
constexpr const char* kAuthStates[] = {"AUTH_REQ_IDLE", "AUTH_WAIT_SEQ2", "AUTH_WAIT_SEQ4"};
constexpr const char* kAuthMsgs[] = {"MT2_MLME_AUTH_REQ", "MT2_PEER_AUTH_EVEN", "MT2_AUTH_TIMEOUT"};
constexpr const char* kAuthRspStates[] = {"AUTH_RSP_IDLE", "AUTH_RSP_WAIT_CHAL"};
// StaClassifyRxMgmtFrame uses 1 here for authentication sequence 1 or 3 and 2 for a
// deauthentication. Message 0 comes from the driver's own side, not from a frame.
constexpr const char* kAuthRspMsgs[] = {"MT2_AUTH_CHALLENGE_TIMEOUT", "MT2_PEER_AUTH_ODD", "MT2_PEER_DEAUTH"};
constexpr const char* kSyncStates[] = {"SYNC_IDLE", "SYNC_JOIN", "SYNC_SCAN", "SYNC_SCAN_PAUSE", "SYNC_STATE_4"};
constexpr const char* kSyncMsgs[] = {"SYNC_MSG_SCAN_REQ",     "SYNC_MSG_JOIN_REQ",  "SYNC_MSG_START_REQ",
                                     "SYNC_MSG_BEACON",       "SYNC_MSG_PROBE_RSP", "SYNC_MSG_ATIM",
                                     "SYNC_MSG_6",            "SYNC_MSG_BEACON_TIMEOUT", "SYNC_MSG_8",
                                     "SYNC_MSG_PROBE_REQ",    "SYNC_MSG_SCAN_CANCEL"};
constexpr const char* kCntlStates[] = {"CNTL_IDLE",           "CNTL_WAIT_DISASSOC",      "CNTL_WAIT_JOIN",
                                       "CNTL_WAIT_REASSOC",   "CNTL_WAIT_START",         "CNTL_WAIT_AUTH",
                                       "CNTL_WAIT_ASSOC",     "CNTL_WAIT_AUTH2",         "CNTL_WAIT_OID_LIST_SCAN",
                                       "CNTL_WAIT_POWER_DISASSOC", "CNTL_WAIT_CONNECT_SCAN", "CNTL_WAIT_OID_SPLIT_SCAN"};
constexpr const char* kActionStates[] = {"ACTION_IDLE", "ACTION_SENT", "ACTION_WAIT_RESPONSE"};
constexpr const char* kApAssocMsgs[] = {"AP_MT2_MLME_DISASSOC_REQ", "AP_MT2_PEER_DISASSOC_REQ",
                                        "AP_MT2_PEER_ASSOC_REQ", "AP_MT2_PEER_REASSOC_REQ", "AP_MT2_ASSOC_MSG_4"};
constexpr const char* kApDeauthMsgs[] = {"AP_MT2_MLME_DEAUTH_REQ", "AP_MT2_PEER_DEAUTH"};
constexpr const char* kApAuthMsgs[] = {"AP_MT2_MLME_DEAUTH_REQ", "AP_MT2_PEER_AUTH_REQ", "AP_MT2_PEER_AUTH_CONFIRM"};
constexpr const char* kApSyncMsgs[] = {"AP_MT2_PEER_PROBE_REQ", "AP_MT2_PEER_BEACON", "AP_MT2_SYNC_MSG_2"};
constexpr const char* kOneIdleState[] = {"IDLE"};
constexpr const char* kPmfStates[] = {"PMF_IDLE", "PMF_WAIT_SA_QUERY_RSP"};
// Message 0 is the unprotected deauthentication or disassociation that DeauthNeedsSaQuery picked
// out. Messages 1 and 2 are the SA query action codes 0 and 1 plus one.
constexpr const char* kPmfMsgs[] = {"PMF_PEER_UNPROTECTED_DEAUTH", "PMF_PEER_SA_QUERY_REQ",
                                    "PMF_PEER_SA_QUERY_RSP", "PMF_SA_QUERY_TIMEOUT"};
constexpr const char* kSaeStates[] = {"SAE_NOTHING", "SAE_COMMITTED", "SAE_CONFIRMED", "SAE_ACCEPTED", "SAE_STATE_4"};
// A received commit is message 1 and a received confirm is message 3, the two values the
// authentication case of StaClassifyRxMgmtFrame gives when the host runs SAE.
constexpr const char* kSaeMsgs[] = {"SAE_MLME_COMMIT", "SAE_PEER_COMMIT", "SAE_MLME_CONFIRM", "SAE_PEER_CONFIRM",
                                    "SAE_TIMEOUT"};

// Rows are picked by machine id, so their order has to follow the ids. A missing name list goes
// with a count of 0, which is what keeps the lookups from touching the null pointer; a new list
// needs both its pointer and its count.
constexpr MLME_MACHINE_NAMES kNames[MLME_MACHINE_ID_LIMIT] = {
    {"NONE", nullptr, 0, nullptr, 0},
    {"ASSOC", kAssocStates, KQ_ARRAY_SIZE(kAssocStates), kAssocMsgs, KQ_ARRAY_SIZE(kAssocMsgs)},
    {"AUTH", kAuthStates, KQ_ARRAY_SIZE(kAuthStates), kAuthMsgs, KQ_ARRAY_SIZE(kAuthMsgs)},
    {"AUTH_RSP", kAuthRspStates, KQ_ARRAY_SIZE(kAuthRspStates), kAuthRspMsgs, KQ_ARRAY_SIZE(kAuthRspMsgs)},
    {"SYNC", kSyncStates, KQ_ARRAY_SIZE(kSyncStates), kSyncMsgs, KQ_ARRAY_SIZE(kSyncMsgs)},
    {"CNTL", kCntlStates, KQ_ARRAY_SIZE(kCntlStates), nullptr, 0},
    {"MACHINE_6", nullptr, 0, nullptr, 0},
    {"ACTION_CAT2", nullptr, 0, nullptr, 0},
    {"ACTION", kActionStates, KQ_ARRAY_SIZE(kActionStates), nullptr, 0},
    {"MACHINE_9", nullptr, 0, nullptr, 0},
    {"AP_ASSOC", kOneIdleState, 1, kApAssocMsgs, KQ_ARRAY_SIZE(kApAssocMsgs)},
    {"AP_DEAUTH", kOneIdleState, 1, kApDeauthMsgs, KQ_ARRAY_SIZE(kApDeauthMsgs)},
    {"AP_AUTH", kOneIdleState, 1, kApAuthMsgs, KQ_ARRAY_SIZE(kApAuthMsgs)},
    {"AP_SYNC", kOneIdleState, 1, kApSyncMsgs, KQ_ARRAY_SIZE(kApSyncMsgs)},
    {"MACHINE_14", nullptr, 0, nullptr, 0},
    {"MACHINE_15", nullptr, 0, nullptr, 0},
    {"MACHINE_16", nullptr, 0, nullptr, 0},
    {"P2P_ACTION", kOneIdleState, 1, nullptr, 0},
    {"PMF", kPmfStates, KQ_ARRAY_SIZE(kPmfStates), kPmfMsgs, KQ_ARRAY_SIZE(kPmfMsgs)},
    {"SAE", kSaeStates, KQ_ARRAY_SIZE(kSaeStates), kSaeMsgs, KQ_ARRAY_SIZE(kSaeMsgs)},
};

// Flags that make producers refuse and the handler stop its pass.
constexpr ULONG kEnqueueRefuseFlags = ADAPTER_FLAG_HALTING | ADAPTER_FLAG_LOW_POWER | ADAPTER_FLAG_REMOVED;
// Received frames are also refused while MlmeRestartStateMachine holds the restarting flag.
// MlmeEnqueue does not test that flag, so the driver's own messages can still be queued during a
// restart.
constexpr ULONG kRecvRefuseFlags = kEnqueueRefuseFlags | ADAPTER_FLAG_RESTARTING;
// A pass that stops on one of these flags leaves the remaining messages in the queue, with their
// slots still occupied.
constexpr ULONG kHandlerStopFlags = kRecvRefuseFlags;

}  // namespace

// Gives NULL for an id outside the table, so callers have to test the result before using it.
const MLME_MACHINE_NAMES* MlmeMachineNames(ULONG machineId) {
    return machineId < MLME_MACHINE_ID_LIMIT ? &kNames[machineId] : nullptr;
}
const char* MlmeMachineName(ULONG machineId) {
    return machineId < MLME_MACHINE_ID_LIMIT ? kNames[machineId].Machine : "UNKNOWN";
}
// The count is tested before the list is indexed, so a machine without state names, or a state
// past the end of its list, yields "?" and can go straight into a log line.
const char* MlmeStateName(ULONG machineId, ULONG state) {
    const MLME_MACHINE_NAMES* n = MlmeMachineNames(machineId);
    return (n != nullptr && state < n->StateCount) ? n->States[state] : "?";
}
// Works as MlmeStateName does. The control and action machines have no message list, so their
// messages print as "?" and the number has to be logged beside it where it matters.
const char* MlmeMessageName(ULONG machineId, ULONG msg) {
    const MLME_MACHINE_NAMES* n = MlmeMachineNames(machineId);
    return (n != nullptr && msg < n->MessageCount) ? n->Messages[msg] : "?";
}

// ---- queue --------------------------------------------------------------------------------
// Before any other context can reach the queue: no lock needed.
NTSTATUS MlmeQueueInit(PMLME_QUEUE queue) KQ_NO_THREAD_SAFETY_ANALYSIS {
    NdisAllocateSpinLock(&queue->Lock);
    queue->Num = 0;
    queue->Head = 0;
    queue->Tail = 0;
    for (ULONG i = 0; i < MLME_QUEUE_SIZE; i++) {
        queue->Entry[i].Occupied = 0;
        queue->Entry[i].MsgLen = 0;
        MemoryZero(queue->Entry[i].Msg, MAX_MLME_MSG_LEN);
    }
    return STATUS_SUCCESS;
}

// The messages still queued are given up with their slots: left occupied
// they would make the full tests refuse every producer once Tail reached
// them.  Elements already taken by a running pass stay occupied until the
// handler releases them.
void MlmeQueueReset(PMLME_QUEUE queue) {
    NdisAcquireSpinLock(&queue->Lock);
    // Walks the Num queued slots from Head and wraps at the end. With Num 3 and Head at
    // MLME_QUEUE_SIZE - 2 it visits MLME_QUEUE_SIZE - 2, MLME_QUEUE_SIZE - 1 and 0.
    for (ULONG i = 0, idx = queue->Head; i < queue->Num; i++, idx = (idx + 1) % MLME_QUEUE_SIZE) {
        queue->Entry[idx].MsgLen = 0;
        // The release store pairs with the acquire read in QueueFullLocked: a producer that sees
        // the slot free also sees the writes made before it was given up.
        WriteUCharRelease(&queue->Entry[idx].Occupied, 0);
    }
    queue->Num = 0;
    queue->Head = 0;
    // Tail may now point at a slot whose action is still running. QueueFullLocked then refuses
    // producers until ReleaseElement clears that slot, even though Num is 0.
    queue->Tail = 0;
    NdisReleaseSpinLock(&queue->Lock);
}

// The answer holds only for the moment the lock was held. MlmeHandler therefore still checks the
// result of MlmeDequeue after finding the queue not empty.
BOOLEAN MlmeQueueEmpty(PMLME_QUEUE queue) {
    NdisAcquireSpinLock(&queue->Lock);
    BOOLEAN empty = queue->Num == 0 ? TRUE : FALSE;
    NdisReleaseSpinLock(&queue->Lock);
    return empty;
}

// Both full tests also count an element at Tail that is still occupied (its
// action runs), so a message is never written over one being handled.
static BOOLEAN QueueFullLocked(const MLME_QUEUE* queue, ULONG limit) KQ_REQUIRES(queue->Lock) {
    // Num alone is not enough, because MlmeDequeue lowers it before the action has run. After a
    // full turn of the ring Tail can reach a slot that is no longer counted but is still being
    // read by its handler.
    return (queue->Num >= limit || ReadUCharAcquire(&queue->Entry[queue->Tail].Occupied)) ? TRUE : FALSE;
}

ULONG MlmeQueueCount(PMLME_QUEUE queue) {
    NdisAcquireSpinLock(&queue->Lock);
    ULONG count = queue->Num;
    NdisReleaseSpinLock(&queue->Lock);
    return count;
}

BOOLEAN MlmeQueueFull(PMLME_QUEUE queue) {
    NdisAcquireSpinLock(&queue->Lock);
    BOOLEAN full = QueueFullLocked(queue, MLME_QUEUE_SIZE);
    NdisReleaseSpinLock(&queue->Lock);
    return full;
}

// Received frames are held to a limit of their own, MLME_QUEUE_RECV_LIMIT, while MlmeEnqueue fills
// up to MLME_QUEUE_SIZE. This is a first look only; MlmeEnqueueForRecv tests again when it claims
// the slot.
BOOLEAN MlmeQueueFullForRecv(PMLME_QUEUE queue) {
    NdisAcquireSpinLock(&queue->Lock);
    BOOLEAN full = QueueFullLocked(queue, MLME_QUEUE_RECV_LIMIT);
    NdisReleaseSpinLock(&queue->Lock);
    return full;
}

// Hands out a pointer into the ring, not a copy. The slot stays marked occupied, so no producer
// can reuse it until the taker clears Occupied through ReleaseElement. On an empty queue it
// returns FALSE and leaves *element untouched.
BOOLEAN MlmeDequeue(PMLME_QUEUE queue, PMLME_QUEUE_ELEMENT* element) {
    NdisAcquireSpinLock(&queue->Lock);
    if (queue->Num == 0) {
        NdisReleaseSpinLock(&queue->Lock);
        return FALSE;
    }
    *element = &queue->Entry[queue->Head];
    queue->Head = (queue->Head + 1 == MLME_QUEUE_SIZE) ? 0 : queue->Head + 1;
    queue->Num--;
    NdisReleaseSpinLock(&queue->Lock);
    return TRUE;
}

// Takes the Tail element under the lock when the queue has room below
// `limit`; the caller fills it and releases the lock.  NULL when full.
static PMLME_QUEUE_ELEMENT QueueClaimLocked(PMLME_QUEUE queue, ULONG limit) KQ_REQUIRES(queue->Lock) {
    if (QueueFullLocked(queue, limit)) {
        return nullptr;
    }
    PMLME_QUEUE_ELEMENT e = &queue->Entry[queue->Tail];
    // The slot counts as queued from here on, before it holds a message. The caller must fill it
    // without letting go of the lock, otherwise MlmeDequeue could hand out a half-written element.
    queue->Num++;
    queue->Tail = (queue->Tail + 1 == MLME_QUEUE_SIZE) ? 0 : queue->Tail + 1;
    WriteUCharRelease(&e->Occupied, 1);
    return e;
}

// Queues a message for one of a port's machines, copies the data into the slot and wakes the MLME
// thread. The caller keeps ownership of its buffer. FALSE means nothing was queued, and the
// message is not retried here.
BOOLEAN MlmeEnqueue(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG machine, ULONG msgType, ULONG length,
                    const VOID* data) {
    PMLME_QUEUE queue = &adapter->Mlme.Queue;
    if (AdapterFlagTest(adapter, kEnqueueRefuseFlags)) {
        DBG_TRACE(DBG_COMP_MLME, TRACE_LEVEL_WARNING, "refused, adapter flags 0x%08x",
                  (unsigned)AdapterFlagsRead(adapter));
        return FALSE;
    }
    // A length of exactly MAX_MLME_MSG_LEN still fits. A NULL data pointer is accepted only
    // together with length 0.
    if (port == NULL || length > MAX_MLME_MSG_LEN || (length > 0 && data == NULL)) {
        DBG_ERROR(DBG_COMP_MLME, "refused, port %p length %u", (void*)port, (unsigned)length);
        return FALSE;
    }
    NdisAcquireSpinLock(&queue->Lock);
    PMLME_QUEUE_ELEMENT e = QueueClaimLocked(queue, MLME_QUEUE_SIZE);
    if (e == nullptr) {
        // Logged before the lock is released, so that the three queue numbers belong to the same
        // moment as the refusal.
        DBG_ERROR(DBG_COMP_MLME, "queue full: num %u head %u tail %u, %s msg %u len %u", (unsigned)queue->Num,
                  (unsigned)queue->Head, (unsigned)queue->Tail, MlmeMachineName(machine), (unsigned)msgType,
                  (unsigned)length);
        NdisReleaseSpinLock(&queue->Lock);
        return FALSE;
    }
    e->Machine = machine;
    e->MsgType = msgType;
    e->MsgLen = length;
    // The port is kept as a number, not as a pointer. MlmeHandler looks it up again when the
    // message is taken, and so notices a port that has left the adapter's table in the meantime.
    e->PortNum = port->PortNumber;
    MemoryCopy(e->Msg, data, length);
    NdisReleaseSpinLock(&queue->Lock);
    // Signalled after the lock is released, so the woken thread does not run straight into a lock
    // this producer still holds.
    NdisSetEvent(&adapter->MlmeThread.WakeEvent);
    return TRUE;
}

// ---- classification -------------------------------------------------------------------------

// Fixed offsets read below; a frame shorter than the field it needs is
// rejected rather than read past its end.
#define FRAME_HDR_LEN 24u

// Tells whether a deauthentication or disassociation goes to the PMF machine instead of being
// acted on. All conditions have to hold: both sides announce management frame protection (bit
// 0x80), the pairwise cipher is CCMP, the port is secured and connected, and the frame is
// unprotected, sent to a single station and carries reason 6 or 7.
static BOOLEAN DeauthNeedsSaQuery(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length) {
    const MLME_PORT_STATE* m = &port->Mlme;
    // The reason code takes bytes 24 and 25, so 26 bytes are needed. A shorter frame gives FALSE
    // and is classified the ordinary way, not discarded.
    if (length < FRAME_HDR_LEN + 2) return FALSE;
    USHORT fc = GetLe16(frame);
    USHORT reason = GetLe16(frame + 24);
    // Bit 0x4000 of the frame control word is the Protected Frame bit, and bit 0 of byte 4 marks a
    // group address as receiver. Either one set means that no SA query is started.
    return ((m->OwnRsnCapability & 0x80) != 0 && (m->PeerRsnCapability & 0x80) != 0 &&
            m->PairwiseCipher == BSS_CIPHER_CCMP && adapter->Mlme.PortSecured == 1 && (fc & 0x4000) == 0 &&
            (frame[4] & 0x01) == 0 && (reason == 6 || reason == 7) &&
            (PortFlagsWhole(port) & PORT_FLAG_STA_CONNECTED) != 0)
               ? TRUE
               : FALSE;
}

// Maps a management frame to a machine and message number by its subtype, then by its
// authentication sequence or action category. FALSE means the frame is not taken. The caller must
// preset *machine and *msg, because a vendor action frame can return TRUE without writing them.
BOOLEAN StaClassifyRxMgmtFrame(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length,
                               PULONG machine, PULONG msg) {
    if (length < FRAME_HDR_LEN) {
        return FALSE;
    }
    USHORT fc = GetLe16(frame);
    // Bits 2 and 3 of the frame control word are the frame type, with 0 for management; the four
    // bits above are the subtype. For 0x00C0 the type is 0 and the subtype 12, a deauthentication.
    if (((fc >> 2) & 0x3) != 0) {
        return FALSE;
    }
    BOOLEAN sae = ReadUCharAcquire(&port->Conn.SaeFlag) != 0 ? TRUE : FALSE;   // the host runs SAE
    switch ((fc >> 4) & 0xF) {
    case MGMT_SUBTYPE_ASSOC_REQ: *machine = ASSOC_STATE_MACHINE; *msg = 4; return TRUE;
    case MGMT_SUBTYPE_ASSOC_RSP: *machine = ASSOC_STATE_MACHINE; *msg = 5; return TRUE;
    case MGMT_SUBTYPE_REASSOC_REQ: *machine = ASSOC_STATE_MACHINE; *msg = 6; return TRUE;
    case MGMT_SUBTYPE_REASSOC_RSP: *machine = ASSOC_STATE_MACHINE; *msg = 7; return TRUE;
    case MGMT_SUBTYPE_PROBE_REQ: *machine = SYNC_STATE_MACHINE; *msg = SYNC_MSG_PROBE_REQ; return TRUE;
    case MGMT_SUBTYPE_PROBE_RSP: *machine = SYNC_STATE_MACHINE; *msg = SYNC_MSG_PROBE_RSP; return TRUE;
    case MGMT_SUBTYPE_BEACON: *machine = SYNC_STATE_MACHINE; *msg = SYNC_MSG_BEACON; return TRUE;
    case MGMT_SUBTYPE_ATIM: *machine = SYNC_STATE_MACHINE; *msg = 5; return TRUE;
    case MGMT_SUBTYPE_DISASSOC:
        // Under PMF an unprotected one is checked with an SA query first, as a deauthentication is.
        if (DeauthNeedsSaQuery(adapter, port, frame, length)) {
            *machine = PMF_STATE_MACHINE;
            *msg = 0;
        } else {
            *machine = ASSOC_STATE_MACHINE;
            *msg = 3;
        }
        return TRUE;
    case MGMT_SUBTYPE_AUTH: {
        // The body starts with two bytes of algorithm, followed by the sequence number in bytes 26
        // and 27, so 28 bytes have to be present.
        if (length < FRAME_HDR_LEN + 4) return FALSE;
        USHORT seq = GetLe16(frame + 26);
        // Odd sequence numbers go to the responding side and even ones to the requesting side,
        // unless the host runs SAE. Then both go to the SAE machine, as message 1 for an odd
        // number and message 3 for an even one.
        if (seq == 1 || seq == 3) {
            *machine = sae ? SAE_STATE_MACHINE : AUTH_RSP_STATE_MACHINE;
            *msg = 1;
            return TRUE;
        }
        if (seq == 2 || seq == 4) {
            *machine = sae ? SAE_STATE_MACHINE : AUTH_STATE_MACHINE;
            *msg = sae ? 3 : 1;
            return TRUE;
        }
        return FALSE;
    }
    case MGMT_SUBTYPE_DEAUTH:
        if (DeauthNeedsSaQuery(adapter, port, frame, length)) {
            *machine = PMF_STATE_MACHINE;
            *msg = 0;
        } else {
            *machine = AUTH_RSP_STATE_MACHINE;
            *msg = 2;
        }
        return TRUE;
    case MGMT_SUBTYPE_ACTION:
    case MGMT_SUBTYPE_ACTION_NO_ACK: {
        // Category and action code are bytes 24 and 25; an action frame without both cannot be
        // sorted.
        if (length < FRAME_HDR_LEN + 2) return FALSE;
        UCHAR category = frame[24];
        UCHAR action = frame[25];
        // Actions 0, 1 and 2 become messages 1, 2 and 4. MlmeHandler has no case for this machine,
        // so these messages end in Drop and are counted there.
        if (category == 2) {
            if (action > 2) return FALSE;
            *machine = ACTION_CAT2_STATE_MACHINE;
            *msg = (action == 2) ? 4 : (ULONG)action + 1;
            return TRUE;
        }
        // Actions 0 and 1 become messages 1 and 2, since message 0 of the PMF machine is taken by
        // the unprotected deauthentication. Other actions are refused.
        if (category == 8) {
            if (action > 1) return FALSE;
            *machine = PMF_STATE_MACHINE;
            *msg = (ULONG)action + 1;
            return TRUE;
        }
        // The top bit of the category is removed, so 127 and 255 are both treated as vendor
        // specific and 0x84 is handled like category 4. The tests for 2 and 8 above compare the
        // whole byte, so 0x82 arrives here and becomes 2.
        UCHAR c = category & 0x7F;
        if (c == 127) {
            // The Wi-Fi Direct action frames of a group owner to its client
            // (notice of absence, presence, GO discoverability) go to the
            // Wi-Fi Direct action machine; other vendor frames take the
            // preset (0, 0), queued and dropped.
            static const UCHAR kWfaP2p[4] = {0x50, 0x6F, 0x9A, 0x09};
            // The category is followed by the four identifier bytes 25 to 28 and the subtype in
            // byte 29. Since && stops at the first failure, the length test has to stand before
            // the reads.
            if (PortTypeWhole(port) == PORT_TYPE_P2P_CLIENT && length >= FRAME_HDR_LEN + 7 &&
                MemoryEqual(frame + 25, kWfaP2p, 4) && frame[29] <= 3) {
                *machine = P2P_ACTION_STATE_MACHINE;
                *msg = frame[29];
            }
            return TRUE;
        }
        // Categories 14 to 18 would read as the action machine's own
        // messages (send, timeout, acknowledged, ...): not taken.
        if (c >= ACTION_MSG_P2P_HOST_PUBLIC && c <= ACTION_MSG_RESEND) return FALSE;
        *machine = ACTION_STATE_MACHINE_ID;
        *msg = (c > 21) ? 13 : c;
        return TRUE;
    }
    case 6:
    case 7:
    case 15:
        return FALSE;
    }
    return FALSE;
}

// Decides which classifier MlmeEnqueueForRecv uses: ApClassifyRxMgmtFrame for these subtypes,
// StaClassifyRxMgmtFrame for the rest.
static BOOLEAN PortIsApSide(const PORT_BLOCK* port) {
    ULONG sub = PortSubModeWhole(port);
    return (sub == PORT_SUBTYPE_SOFT_AP || sub == PORT_SUBTYPE_P2P_GO || sub == PORT_SUBTYPE_AP_BY_OPMODE) ? TRUE : FALSE;
}

// Receive path's way into the queue: checks the adapter state and the length, classifies the
// frame, filters out what the port does not want at present, then copies the frame with its signal
// values, channel and WLAN index into a slot. FALSE means the frame was not queued.
BOOLEAN MlmeEnqueueForRecv(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR wcid, CHAR rssi0, CHAR rssi1, CHAR rssi2,
                           UCHAR signal3, ULONG length, const VOID* frameData) {
    PMLME_QUEUE queue = &adapter->Mlme.Queue;
    const UCHAR* frame = (const UCHAR*)frameData;
    if (AdapterFlagTest(adapter, kRecvRefuseFlags)) {
        DBG_VERBOSE(DBG_COMP_MLME, "rx refused, adapter flags 0x%08x", (unsigned)AdapterFlagsRead(adapter));
        return FALSE;
    }
    if (port == NULL || frame == NULL || length > MAX_MLME_MSG_LEN) {
        DBG_WARN(DBG_COMP_MLME, "rx refused, length %u", (unsigned)length);
        return FALSE;
    }
    // Checked before classification to save that work under load. The lock is dropped afterwards,
    // so the claim further down can still fail when other producers were quicker.
    if (MlmeQueueFullForRecv(queue)) {
        // Wake the thread so that the backlog drains.
        NdisSetEvent(&adapter->MlmeThread.WakeEvent);
        DBG_WARN(DBG_COMP_MLME, "rx refused, queue full (%u of %u for received frames)",
                 (unsigned)MlmeQueueCount(queue), (unsigned)MLME_QUEUE_RECV_LIMIT);
        return FALSE;
    }

    // These presets matter: a vendor action frame can be accepted without the classifier writing
    // them. Machine 0 has no case in MlmeHandler, so such a message ends in Drop.
    ULONG machine = 0;
    ULONG msg = 0;
    PMLME_PORT_STATE m = &port->Mlme;
    if (PortIsApSide(port)) {
        ULONG sub = PortSubModeWhole(port);
        UCHAR goStarted = ReadUCharAcquire(&m->GoStarted);
        // Refuses frames when the started flag belongs to the other role: GoStarted on a port that
        // is not a group owner, or BeaconStarted on one that is.
        if ((goStarted == 1 && sub != PORT_SUBTYPE_P2P_GO) || (m->BeaconStarted == 1 && sub == PORT_SUBTYPE_P2P_GO)) {
            return FALSE;
        }
        if (!ApClassifyRxMgmtFrame(adapter, port, frame, length, &machine, &msg)) {
            return FALSE;
        }
        // Message 0 is the peer's probe request in kApSyncMsgs. It is taken only once the port has
        // started: BeaconStarted counts for an access point, GoStarted for a group owner.
        if (msg == 0) {
            if (((sub == PORT_SUBTYPE_SOFT_AP || sub == PORT_SUBTYPE_AP_BY_OPMODE) && m->BeaconStarted == 0) ||
                (sub == PORT_SUBTYPE_P2P_GO && goStarted == 0)) {
                return FALSE;
            }
        } else if (length >= 2 && ((GetLe16(frame) >> 2) & 0x3) == 0 &&
                   ((GetLe16(frame) >> 4) & 0xF) == MGMT_SUBTYPE_BEACON) {
            // Beacons that the classifier gave another message number than 0 are not queued on an
            // access point side port.
            return FALSE;
        }
    } else {
        if (!StaClassifyRxMgmtFrame(adapter, port, frame, length, &machine, &msg)) {
            DBG_VERBOSE(DBG_COMP_MLME, "rx port %u: frame not classified", (unsigned)port->PortNumber);
            return FALSE;
        }
        // While a scan for port 0 is running, another port whose sync machine is in state 0 does
        // not take beacons or probe responses, which keeps them from using up queue slots.
        if (machine == SYNC_STATE_MACHINE && (msg == SYNC_MSG_BEACON || msg == SYNC_MSG_PROBE_RSP) &&
            port->PortNumber != 0 && m->SyncMachine.CurrState == 0 && AdapterFlagTest(adapter, ADAPTER_FLAG_SCANNING) &&
            adapter->Mlme.ScanPortNumber == 0) {
            return FALSE;
        }
        if (port->PortNumber == 0 && msg == 9) {
            return FALSE;
        }
        // Byte 26 is the dialog token, after category and action. While the action machine is in
        // its sent state, a public action frame with a different token is renumbered, so its
        // handler can tell it from the answer to the port's own request.
        if (machine == ACTION_STATE_MACHINE_ID && msg == ACTION_MSG_PUBLIC && length > 26 &&
            frame[26] != m->ActionDialogToken && ActionStateMachineGetState(&m->ActionMachine) == ACTION_STATE_SENT) {
            msg = ACTION_MSG_PUBLIC_OTHER_TOKEN;
        }
    }

    NdisAcquireSpinLock(&queue->Lock);
    // Tests the limit a second time, now under the same lock hold that fills the slot; this is the
    // test that counts.
    PMLME_QUEUE_ELEMENT e = QueueClaimLocked(queue, MLME_QUEUE_RECV_LIMIT);
    if (e == nullptr) {
        NdisReleaseSpinLock(&queue->Lock);
        NdisSetEvent(&adapter->MlmeThread.WakeEvent);
        return FALSE;
    }
    e->Machine = machine;
    e->MsgType = msg;
    e->MsgLen = length;
    e->PortNum = port->PortNumber;
    e->Rssi0 = rssi0;
    e->Rssi1 = rssi1;
    e->Rssi2 = rssi2;
    e->Signal3 = signal3;
    // The channel the frame was heard on (the firmware's scan tunes without
    // telling the MLME), else the channel the MLME asked for.
    UCHAR rxChannel = ReadUCharAcquire(&adapter->Recv.QueueChannel);
    e->Channel = rxChannel != 0 ? rxChannel : MlmeCurrentChannel(adapter);
    e->Wcid = wcid;
    MemoryCopy(e->Msg, frame, length);
    NdisReleaseSpinLock(&queue->Lock);
    NdisSetEvent(&adapter->MlmeThread.WakeEvent);
    return TRUE;
}

// ---- framework ------------------------------------------------------------------------------
void StateMachineInit(PSTATE_MACHINE machine, PSTATE_MACHINE_FUNC* table, ULONG nrState, ULONG nrMsg,
                      PSTATE_MACHINE_FUNC defaultAction, ULONG initialState, ULONG base) {
    machine->TransFunc = table;
    machine->NrState = nrState;
    machine->NrMsg = nrMsg;
    machine->Base = base;
    for (ULONG i = 0; i < nrState * nrMsg; i++) {
        table[i] = defaultAction;
    }
    machine->CurrState = initialState;
}

void StateMachineSetAction(PSTATE_MACHINE machine, ULONG state, ULONG msg, PSTATE_MACHINE_FUNC action) {
    // The subtraction is unsigned, so a message below Base wraps to a huge value and fails the
    // range test: base 10 and message 9 give 0xFFFFFFFF. A pair out of range is ignored without a
    // log line.
    ULONG m = msg - machine->Base;
    if (state < machine->NrState && m < machine->NrMsg) {
        // The table is stored row by row, one row for each state. With 11 messages and base 0,
        // state 1 and message 5 land in entry 1 * 11 + 5 = 16. RunTableMachine has to use the same
        // formula.
        machine->TransFunc[state * machine->NrMsg + m] = action;
    }
}

// The log lines here find their text through MachineId; the Names pointer is only stored.
void StateMachineSetNames(PSTATE_MACHINE machine, ULONG machineId, const MLME_MACHINE_NAMES* names) {
    machine->MachineId = machineId;
    machine->Names = names;
}

// The message number serves the log line alone. The new state is not checked against NrState, and
// a state outside the table sends each later message to Drop in RunTableMachine.
void StateMachineSetState(PADAPTER_BLOCK, PSTATE_MACHINE machine, ULONG portNum, ULONG newState, ULONG msg) {
    DBG_INFO(DBG_COMP_MLME, "port %u, %s, %s -> %s, %s", (unsigned)portNum, MlmeMachineName(machine->MachineId),
             MlmeStateName(machine->MachineId, machine->CurrState), MlmeStateName(machine->MachineId, newState),
             MlmeMessageName(machine->MachineId, msg));
    machine->CurrState = newState;
}

// Counts and logs a message that nobody handles. It has the signature of a table action, so it can
// also fill table cells. It does not free the queue slot; MlmeHandler does that after the action
// returns.
void Drop(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT element) {
    adapter->Mlme.DroppedMessages++;
    // Stays 0 for a missing port or a machine not listed below, so the state in the log line says
    // something only for the listed machines.
    ULONG state = 0;
    PPORT_BLOCK port = (element->PortNum < KQ_MAX_PORTS) ? adapter->Ports[element->PortNum] : NULL;
    PSTATE_MACHINE sm = NULL;
    if (port != NULL) {
        switch (element->Machine) {
        case ASSOC_STATE_MACHINE: sm = &port->Mlme.AssocMachine; break;
        case AUTH_STATE_MACHINE: sm = &port->Mlme.AuthMachine; break;
        case AUTH_RSP_STATE_MACHINE: sm = &port->Mlme.AuthRspMachine; break;
        case SYNC_STATE_MACHINE: sm = &port->Mlme.SyncMachine; break;
        case CNTL_STATE_MACHINE: sm = &port->Mlme.CntlMachine; break;
        case AP_ASSOC_STATE_MACHINE: sm = &port->Mlme.ApAssocMachine; break;
        case AP_DEAUTH_STATE_MACHINE: sm = &port->Mlme.ApDeauthMachine; break;
        case AP_AUTH_STATE_MACHINE: sm = &port->Mlme.ApAuthMachine; break;
        case AP_SYNC_STATE_MACHINE: sm = &port->Mlme.ApSyncMachine; break;
        case P2P_ACTION_STATE_MACHINE: sm = &port->Mlme.P2pActionMachine; break;
        case PMF_STATE_MACHINE: sm = &port->Mlme.PmfMachine; break;
        case SAE_STATE_MACHINE: sm = &port->Mlme.SaeMachine; break;
        default: break;
        }
        if (sm != NULL) {
            state = sm->CurrState;
        } else if (element->Machine == ACTION_STATE_MACHINE_ID) {
            state = port->Mlme.ActionMachine.CurrState;
        }
    }
    DBG_TRACE(DBG_COMP_MLME, TRACE_LEVEL_VERBOSE, "drop: port %u, %s (%u), state %s, msg %s (%u)",
              (unsigned)element->PortNum, MlmeMachineName(element->Machine), (unsigned)element->Machine,
              MlmeStateName(element->Machine, state), MlmeMessageName(element->Machine, element->MsgType),
              (unsigned)element->MsgType);
}

// For table cells whose message is to be ignored on purpose: unlike Drop, it neither counts nor
// logs.
void StateMachineNoAction(PADAPTER_BLOCK, PMLME_QUEUE_ELEMENT) {}

// Runs the handler of the first row for the current state that has one; the handler has to sort
// out the message type itself. Without such a row the message is passed over and does not show in
// DroppedMessages.
void ActionStateMachineRunHandler(PADAPTER_BLOCK adapter, PACTION_STATE_MACHINE machine,
                                  PMLME_QUEUE_ELEMENT element) {
    for (ULONG i = 0; i < machine->RowCount; i++) {
        const ACTION_STATE_ENTRY* row = &machine->Table[i];
        if (row->State == machine->CurrState && row->Handler != NULL) {
            row->Handler(adapter, element);
            return;
        }
    }
}

// Runs the exit routine of the old state, then the entry routine of the new one, and stores the
// new state last. Both routines still read the old state, and a state set from inside them would
// be overwritten on return. Setting the current state again runs both routines too.
void ActionStateMachineSetState(PADAPTER_BLOCK adapter, PACTION_STATE_MACHINE machine, ULONG newState) {
    ULONG old = machine->CurrState;
    for (ULONG i = 0; i < machine->RowCount; i++) {
        if (machine->Table[i].State == old && machine->Table[i].Exit != NULL) {
            machine->Table[i].Exit(adapter, machine->Owner);
            break;
        }
    }
    for (ULONG i = 0; i < machine->RowCount; i++) {
        if (machine->Table[i].State == newState && machine->Table[i].Entry != NULL) {
            machine->Table[i].Entry(adapter, machine->Owner);
            break;
        }
    }
    DBG_INFO(DBG_COMP_MLME, "port %u, %s, %s -> %s", machine->Owner ? (unsigned)machine->Owner->PortNumber : 0u,
             MlmeMachineName(ACTION_STATE_MACHINE_ID), MlmeStateName(ACTION_STATE_MACHINE_ID, old),
             MlmeStateName(ACTION_STATE_MACHINE_ID, newState));
    // The transmit-done and receive paths read the state from their threads.
    (void)InterlockedExchange((volatile LONG*)&machine->CurrState, (LONG)newState);
}

// A whole read without ordering: the caller learns the state, but must not conclude that other
// fields written around the change are visible yet.
ULONG ActionStateMachineGetState(const ACTION_STATE_MACHINE* machine) {
    return (ULONG)ReadNoFence((const volatile LONG*)&machine->CurrState);
}

// ---- handler --------------------------------------------------------------------------------
static PSTATE_MACHINE PortTableMachine(PPORT_BLOCK port, ULONG machine) {
    PMLME_PORT_STATE m = &port->Mlme;
    switch (machine) {
    case ASSOC_STATE_MACHINE: return &m->AssocMachine;
    case AUTH_STATE_MACHINE: return &m->AuthMachine;
    case AUTH_RSP_STATE_MACHINE: return &m->AuthRspMachine;
    case SYNC_STATE_MACHINE: return &m->SyncMachine;
    case AP_ASSOC_STATE_MACHINE: return &m->ApAssocMachine;
    case AP_DEAUTH_STATE_MACHINE: return &m->ApDeauthMachine;
    case AP_AUTH_STATE_MACHINE: return &m->ApAuthMachine;
    case AP_SYNC_STATE_MACHINE: return &m->ApSyncMachine;
    case P2P_ACTION_STATE_MACHINE: return &m->P2pActionMachine;
    case PMF_STATE_MACHINE: return &m->PmfMachine;
    case SAE_STATE_MACHINE: return &m->SaeMachine;
    default: return NULL;
    }
}

static void RunTableMachine(PADAPTER_BLOCK adapter, PSTATE_MACHINE sm, PMLME_QUEUE_ELEMENT e) {
    // A state or message outside the machine's table (or a table never
    // built) goes to Drop instead of indexing past the table.
    ULONG m = e->MsgType - sm->Base;
    // As in StateMachineSetAction, a message below Base has wrapped to a large value and is caught
    // by the upper limit. A machine that was zeroed but not initialised is caught by its missing
    // table.
    if (sm->TransFunc == NULL || sm->CurrState >= sm->NrState || m >= sm->NrMsg) {
        DBG_WARN(DBG_COMP_MLME, "port %u, %s: state %u msg %u outside %ux%u table", (unsigned)e->PortNum,
                 MlmeMachineName(e->Machine), (unsigned)sm->CurrState, (unsigned)e->MsgType, (unsigned)sm->NrState,
                 (unsigned)sm->NrMsg);
        Drop(adapter, e);
        return;
    }
    PSTATE_MACHINE_FUNC f = sm->TransFunc[sm->CurrState * sm->NrMsg + m];
    if (f == NULL) {
        Drop(adapter, e);
        return;
    }
    f(adapter, e);
}

// Returns the slot to the producers. The length is cleared first and the release store comes last,
// because once Occupied is 0 a producer may claim and refill the element.
static void ReleaseElement(PMLME_QUEUE_ELEMENT e) {
    e->MsgLen = 0;
    WriteUCharRelease(&e->Occupied, 0);
}

// Runs one pass over the queue and calls the machine each message belongs to. Only one pass runs
// at a time: a second caller returns at once and leaves its messages to the running pass or a
// later one. Messages queued by an action are picked up in the same pass, as the loop runs until
// the queue is empty.
void MlmeHandler(PADAPTER_BLOCK adapter) {
    PMLME_CONTEXT ctx = &adapter->Mlme;
    if (!ctx->Initialised) {
        return;   // woken before MlmeInit built the queue
    }
    NdisAcquireSpinLock(&ctx->HandlerLock);
    if (ctx->HandlerRunning) {
        NdisReleaseSpinLock(&ctx->HandlerLock);
        return;
    }
    ctx->HandlerRunning = 1;
    // Recorded so that MlmeWaitHandlerIdle can recognise a call made from inside an action of this
    // pass.
    ctx->HandlerThread = KeGetCurrentThread();
    NdisReleaseSpinLock(&ctx->HandlerLock);

    while (!MlmeQueueEmpty(&ctx->Queue)) {
        if (AdapterFlagTest(adapter, kHandlerStopFlags)) {
            DBG_INFO(DBG_COMP_MLME, "pass stopped, adapter flags 0x%08x", (unsigned)AdapterFlagsRead(adapter));
            break;
        }
        PMLME_QUEUE_ELEMENT e = NULL;
        if (!MlmeDequeue(&ctx->Queue, &e)) {
            continue;
        }
        PPORT_BLOCK port = (e->PortNum < KQ_MAX_PORTS) ? adapter->Ports[e->PortNum] : NULL;
        if (port == NULL) {
            DBG_WARN(DBG_COMP_MLME, "no port %u for %s msg %u", (unsigned)e->PortNum, MlmeMachineName(e->Machine),
                     (unsigned)e->MsgType);
            ReleaseElement(e);
            break;
        }
        // Taken for each message, not for the whole pass, so a thread waiting in MlmeActionBegin
        // can get its turn between two actions.
        BOOLEAN gated = MlmeActionEnter(adapter);
        switch (e->Machine) {
        case ASSOC_STATE_MACHINE:
        case AUTH_STATE_MACHINE:
        case AUTH_RSP_STATE_MACHINE:
        case SYNC_STATE_MACHINE:
        case AP_ASSOC_STATE_MACHINE:
        case AP_DEAUTH_STATE_MACHINE:
        case AP_AUTH_STATE_MACHINE:
        case AP_SYNC_STATE_MACHINE:
        case P2P_ACTION_STATE_MACHINE:
        case PMF_STATE_MACHINE:
        case SAE_STATE_MACHINE:
            RunTableMachine(adapter, PortTableMachine(port, e->Machine), e);
            break;
        case CNTL_STATE_MACHINE:
            MlmeCntlMachinePerformAction(adapter, &port->Mlme.CntlMachine, e);
            break;
        case ACTION_STATE_MACHINE_ID:
            ActionStateMachineRunHandler(adapter, &port->Mlme.ActionMachine, e);
            break;
        default:
            Drop(adapter, e);
            break;
        }
        // The gate is given back only if it was taken; MlmeActionEnter can answer FALSE, and an
        // unmatched leave would upset Depth.
        if (gated) MlmeActionLeave(adapter);
        // The action reads the message in place, so the slot is freed only after it returns. An
        // action that needs the data later has to copy it, because the next producer may overwrite
        // the slot.
        ReleaseElement(e);
    }

    NdisAcquireSpinLock(&ctx->HandlerLock);
    ctx->HandlerThread = NULL;
    ctx->HandlerRunning = 0;
    NdisReleaseSpinLock(&ctx->HandlerLock);
}

void KQ_API MlmeThread(PVOID context) {
    PADAPTER_BLOCK adapter = (PADAPTER_BLOCK)context;
    // Priority 16 is the lowest of the real-time priorities, so the thread runs ahead of ordinary
    // threads.
    KeSetPriorityThread(KeGetCurrentThread(), 16);
    while (ReadUCharAcquire(&adapter->HaltFlag) == 0) {
        PlatformWaitEvent(&adapter->MlmeThread.WakeEvent, 0);
        // The flag is read again after the wait, so that setting HaltFlag and then the event ends
        // the thread without another pass over the queue.
        if (ReadUCharAcquire(&adapter->HaltFlag) != 0) {
            break;
        }
        DBG_VERBOSE(DBG_COMP_MLME, "MLME pass");
        MlmeHandler(adapter);
    }
}

// Waits until no MlmeHandler pass runs: the guard, not the queue, says
// whether an action still runs (the last message is already dequeued while
// its action executes).  Called from an action, on the pass's own thread,
// it returns at once: waiting there would wait for itself.
BOOLEAN MlmeWaitHandlerIdle(PADAPTER_BLOCK adapter) {
    PMLME_CONTEXT ctx = &adapter->Mlme;
    for (;;) {
        NdisAcquireSpinLock(&ctx->HandlerLock);
        BOOLEAN running = ctx->HandlerRunning ? TRUE : FALSE;
        BOOLEAN self = (running && ctx->HandlerThread == KeGetCurrentThread()) ? TRUE : FALSE;
        NdisReleaseSpinLock(&ctx->HandlerLock);
        if (!running) {
            return TRUE;
        }
        if (self) {
            DBG_WARN(DBG_COMP_MLME, "called from inside a handler pass");
            return TRUE;
        }
        // Polls every 5 milliseconds with the lock released, since the pass needs that lock to
        // report its end. NdisMSleep requires PASSIVE_LEVEL, and there is no time limit: the call
        // lasts as long as the running pass.
        NdisMSleep(5000);
    }
}

PMLME_ACTION_GATE MlmeActionGate(PADAPTER_BLOCK adapter) { return &adapter->Mlme.ActionGate; }

// The gate's own bookkeeping is what the annotations describe, so the
// compiler does not look inside.
BOOLEAN MlmeActionEnter(PADAPTER_BLOCK adapter) KQ_NO_THREAD_SAFETY_ANALYSIS {
    PMLME_CONTEXT ctx = &adapter->Mlme;
    if (!ctx->Initialised) return FALSE;
    PMLME_ACTION_GATE gate = &ctx->ActionGate;
    PKTHREAD self = KeGetCurrentThread();
    // Needs no lock: only the running thread stores its own pointer here, so the comparison cannot
    // turn true or false through another thread. Without this test a nested call would wait for
    // itself.
    if (gate->Owner.Load() == (PVOID)self) {
        gate->Depth++;
        return TRUE;
    }
    // The wait below may block without limit, which is not possible at raised IRQL. The caller is
    // told FALSE and carries on without the gate.
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        DBG_WARN(DBG_COMP_MLME, "machine gate not taken at IRQL %u", (unsigned)KeGetCurrentIrql());
        return FALSE;
    }
    (void)KeWaitForSingleObject(&gate->Event, Executive, KernelMode, FALSE, NULL);
    gate->Depth = 1;
    gate->Owner.Store((PVOID)self);
    return TRUE;
}

void MlmeActionLeave(PADAPTER_BLOCK adapter) KQ_NO_THREAD_SAFETY_ANALYSIS {
    PMLME_ACTION_GATE gate = &adapter->Mlme.ActionGate;
    // Only the outermost leave opens the gate. After two nested enters the first leave takes Depth
    // from 2 to 1 and returns, the second reaches 0 and goes on.
    if (--gate->Depth != 0) return;
    // Cleared before the event is set. The other way round, a waiting thread could already have
    // stored itself as owner and this write would erase it.
    gate->Owner.Store(NULL);
    (void)KeSetEvent(&gate->Event, 0, FALSE);
}

BOOLEAN MlmeActionBegin(PADAPTER_BLOCK adapter) KQ_NO_THREAD_SAFETY_ANALYSIS { return MlmeActionEnter(adapter); }

// Takes the result of MlmeActionBegin, so a caller can pair the two calls without a branch of its
// own. Passing TRUE without holding the gate would lower another thread's Depth.
void MlmeActionEnd(PADAPTER_BLOCK adapter, BOOLEAN taken) KQ_NO_THREAD_SAFETY_ANALYSIS {
    if (taken) MlmeActionLeave(adapter);
}

void MlmeActionAssertHeld(PADAPTER_BLOCK adapter) KQ_NO_THREAD_SAFETY_ANALYSIS {
    // Where no machine runs the caller is alone (MlmeActionBegin).
    if (!adapter->Mlme.Initialised) return;
    KqAssertHeldByCurrentThread(adapter->Mlme.ActionGate.Owner.Load(), "the machine gate");
}

// ---- set-up and teardown ------------------------------------------------------------------------
NTSTATUS MlmePortInit(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    PMLME_PORT_STATE m = &port->Mlme;
    MlmeAssocStateMachineInit(adapter, &m->AssocMachine, m->AssocFunc);
    MlmeAuthStateMachineInit(adapter, &m->AuthMachine, m->AuthFunc);
    MlmeSAEStateMachineInit(adapter, &m->SaeMachine, m->SaeFunc);
    MlmeAuthRspStateMachineInit(adapter, &m->AuthRspMachine, m->AuthRspFunc);
    MlmeSyncStateMachineInit(adapter, &m->SyncMachine, m->SyncFunc);
    ActionStateMachineInit(adapter, port, &m->ActionMachine);
    PmfStateMachineInit(adapter, &m->PmfMachine, m->PmfFunc);
    P2pActionStateMachineInit(adapter, &m->P2pActionMachine, m->P2pActionFunc);
    MlmeCntlStateMachineInit(adapter, &m->CntlMachine);
    ApAssocStateMachineInit(adapter, &m->ApAssocMachine, m->ApAssocFunc);
    ApDeauthStateMachineInit(adapter, &m->ApDeauthMachine, m->ApDeauthFunc);
    ApAuthStateMachineInit(adapter, &m->ApAuthMachine, m->ApAuthFunc);
    ApSyncStateMachineInit(adapter, &m->ApSyncMachine, m->ApSyncFunc);
    BATableInit(adapter, port);
    NTSTATUS status = MlmePortTimeInit(adapter, port);
    if (!NT_SUCCESS(status)) return status;
    MlmePortWorkItemInit(adapter, port);
    return STATUS_SUCCESS;
}

// Order matters: queue, handler guard and gate come first, then the buffer pool, the scan tables
// and port 0. A failed pool does not end the set-up: the scan tables are skipped, port 0 is still
// initialised, and the failure is returned at the end.
NTSTATUS MlmeInit(PADAPTER_BLOCK adapter) {
    PMLME_CONTEXT ctx = &adapter->Mlme;
    (void)MlmeQueueInit(&ctx->Queue);
    // The guard is built before the pool so that a failed pool still leaves
    // a handler that can run (and refuse) safely.
    NdisAllocateSpinLock(&ctx->HandlerLock);
    NdisAcquireSpinLock(&ctx->HandlerLock);
    ctx->HandlerRunning = 0;
    ctx->HandlerThread = NULL;
    NdisReleaseSpinLock(&ctx->HandlerLock);
    // A synchronization event lets one waiter through for each signal and resets itself. It starts
    // signalled, which means the gate is free.
    KeInitializeEvent(&ctx->ActionGate.Event, SynchronizationEvent, TRUE);
    ctx->ActionGate.Owner.Store(NULL);
    ctx->ActionGate.Depth = 0;
    // MlmeHandler and MlmeActionEnter turn back while this is 0, so it is set only after the
    // queue, the guard and the gate exist.
    ctx->Initialised = 1;
    NTSTATUS status = MlmeMemoryPoolInit(adapter, MLME_BUFFER_INITIAL_BLOCKS);
    if (!NT_SUCCESS(status)) {
        DBG_ERROR(DBG_COMP_MLME, "buffer pool: 0x%08x", (unsigned)status);
        MlmeQueueReset(&ctx->Queue);
    } else {
        ctx->ScanToken = 0;
        MlmeBssTableInit(&ctx->ScanTab);
        MlmeRepositTableInit(adapter);
        // The repository's own copies of its settings: without them every
        // entry ages out at the first merge and the list is never sorted.
        ctx->Reposit.AgeOutTime = adapter->Registry.Working.ScanAgeOutTime;
        ctx->Reposit.ScanListByRssi = adapter->Registry.Working.ScanListByRssi;
    }
    PPORT_BLOCK port0 = adapter->Ports[0];
    if (port0 != NULL) {
        NTSTATUS portStatus = MlmePortInit(adapter, port0);
        // The first failure wins: a port error is reported only if the pool succeeded.
        if (NT_SUCCESS(status) && !NT_SUCCESS(portStatus)) status = portStatus;   // port 0 without its timers
        MlmeCntResetState(&port0->Mlme.CntlMachine, 0);
        PlatformIndicateResetAllStatus(adapter, port0);
        port0->Mlme.ActionDialogToken = 0;
    }
    return status;
}

// Puts the station side machines of one port back to their start. With the restarting flag set, no
// received frame is queued and a handler pass stops before its next message. A message whose
// action has already begun is not interrupted.
void MlmeRestartStateMachine(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (port == NULL) return;
    AdapterFlagSet(adapter, ADAPTER_FLAG_RESTARTING);
    MlmeAssocRestart(adapter, port);
    MlmeAuthRestart(adapter, port);
    MlmeSaeRestart(adapter, port);
    PmfRestart(adapter, port);
    port->Mlme.AuthRspMachine.CurrState = 0;
    // The Wi-Fi Direct action machine of every port back to its one state.
    for (ULONG n = 0; n < KQ_MAX_PORTS; n++) {
        if (adapter->Ports[n] != NULL) adapter->Ports[n]->Mlme.P2pActionMachine.CurrState = 0;
    }
    DBG_INFO(DBG_COMP_MLME, "port %u: machines restarted", (unsigned)port->PortNumber);
    AdapterFlagClear(adapter, ADAPTER_FLAG_RESTARTING);
}

// Port may be NULL; the port's work items and timers are then skipped, but the queue, the
// repository table and the buffer pool are still torn down.
void MlmeHalt(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (port != NULL) {
        MlmePortFreeWorkItem(adapter, port);
        MlmePortFreeTimer(adapter, port);
    }
    MlmeQueueReset(&adapter->Mlme.Queue);
    // Lets a handler pass that is still inside an action finish before the
    // tables it uses go away.
    PlatformDelayMicroseconds(500000);
    MlmeRepositTableFree(adapter);
    MlmeMemoryPoolFree(adapter);
}

// Gives 0 without an adapter. The acquire read pairs with the release store in
// MlmeSetCurrentChannel, as the receive path reads the channel while another thread may be setting
// it.
UCHAR MlmeCurrentChannel(PADAPTER_BLOCK adapter) {
    return adapter != NULL ? ReadUCharAcquire(&adapter->Mlme.CurrentChannel) : 0;
}

void MlmeSetCurrentChannel(PADAPTER_BLOCK adapter, UCHAR channel) {
    if (adapter != NULL) WriteUCharRelease(&adapter->Mlme.CurrentChannel, channel);
}

// Resolves the port number stored in the element, as MlmeHandler does. The result is NULL for a
// number out of range or an empty port slot, so callers have to test it.
PPORT_BLOCK MlmeElementPort(PADAPTER_BLOCK adapter, const MLME_QUEUE_ELEMENT* e) {
    return (e->PortNum < KQ_MAX_PORTS) ? adapter->Ports[e->PortNum] : NULL;
}
