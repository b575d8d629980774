// Firmware command messages, the ten waiting slots and the transport.
//
// Every firmware command goes through KqCmdSendSetQueryRequest: the payload
// is wrapped in a 64-byte FW_CMD_HEADER inside an FW_CMD_MSG, parked in one
// of ten ring slots and handed to the chip's command-send operation by the
// firmware command thread ("PlatformFWCmdThread").  A passive caller waits
// for the transmit completion and, when the response type asks for one, for
// the response event; a caller at raised IRQL returns at once and the slot
// completes later from the event dispatcher.
//
// Locking: one spin lock (FW_CMD_CONTEXT.SlotLock) guards both indices and
// every slot; it is never held across the send or a wait.
#pragma once

#include "Common/KqBase.h"
#include "Common/KqAtomic.h"

// ---- firmware identifiers (values bind the wire format) ----------------------
// FW_CMD_TYPE
#define KQ_TARGET_ADDRESS_LEN_REQ 0x01
#define KQ_FW_START_REQ 0x02
#define INIT_CMD_ACCESS_REG 0x03
#define KQ_PATCH_START_REQ 0x05
#define KQ_PATCH_FINISH_REQ 0x07
#define KQ_PATCH_SEM_CONTROL 0x10
#define KQ_HIF_LOOPBACK 0x20
#define KQ_CMD_ACCESS_REG 0xC2
#define EXT_CID 0xED
#define KQ_FW_SCATTER 0xEE
#define KQ_RESTART_DL_REQ 0xEF

// FW_CMD_RSP_TYPE: only bit 0 (wait for a response event) matters here.
#define INIT_CMD_QUERY 0
#define INIT_CMD_QUERY_AND_RSP 1
#define INIT_CMD_QUERY_AND_WAIT_RSP 5
#define INIT_CMD_QUERY_AND_WAIT_RETRY_RSP 7
#define INIT_CMD_SET 8
#define INIT_CMD_SET_AND_RSP 9
#define INIT_CMD_SET_AND_RETRY 10
#define INIT_CMD_SET_AND_WAIT_RSP 13
#define INIT_CMD_SET_AND_WAIT_RETRY 14
#define INIT_CMD_SET_AND_WAIT_RETRY_RSP 15
#define INIT_CMD_NA 16
#define INIT_CMD_NA_AND_WAIT_RETRY_RSP 23
#define INIT_LEN_VAR_CMD_SET_AND_WAIT_RETRY_RSP 39

#define FW_CMD_SET 1
#define FW_CMD_QUERY 0

// FW_CMD_ID
#define CMD_ID_SCAN_REQ_V2 0x03
#define CMD_ID_NIC_POWER_CTRL 0x04
#define CMD_ID_POWER_SAVE_MODE 0x05
#define CMD_ID_ADD_REMOVE_KEY 0x07
#define CMD_ID_DEFAULT_KEY_ID 0x08
#define CMD_ID_SET_RX_FILTER 0x0A
#define CMD_ID_SET_DOMAIN_INFO 0x0F
#define CMD_ID_BSS_ACTIVATE_CTRL 0x11
#define CMD_ID_SET_BSS_INFO 0x12
#define CMD_ID_UPDATE_STA_RECORD 0x13
#define CMD_ID_REMOVE_STA_RECORD 0x14
#define CMD_ID_INDICATE_PM_BSS_CREATED 0x15
#define CMD_ID_INDICATE_PM_BSS_CONNECTED 0x16
#define CMD_ID_INDICATE_PM_BSS_ABORT 0x17
#define CMD_ID_UPDATE_BEACON_CONTENT 0x18
#define CMD_ID_SET_BSS_RLM_PARAM 0x19
#define CMD_ID_SCAN_REQ 0x1A
#define CMD_ID_SCAN_CANCEL 0x1B
#define CMD_ID_CH_PRIVILEGE 0x1C
#define CMD_ID_UPDATE_WMM_PARMS 0x1D
#define CMD_ID_SET_WMM_PS_TEST_PARMS 0x1E
#define CMD_ID_SET_SCAN_SCHED_ENABLE 0x61
#define CMD_ID_SET_SCAN_SCHED_REQ 0x62
#define CMD_ID_COEX_CTRL 0x7C
#define CMD_ID_GET_NIC_CAPABILITY 0x80
#define CMD_ID_GET_LINK_QUALITY 0x81
#define CMD_ID_GET_STA_STATISTICS 0x85
#define CMD_ID_GET_NIC_CAPABILITY_V2 0x8A
#define CMD_ID_RESET_PDMA 0x90
#define CMD_ID_ACCESS_REG 0xC0
#define CMD_ID_SW_DBG_CTRL 0xC4
#define CMD_ID_FW_LOG_2_HOST 0xC5
#define CMD_ID_CHIP_CONFIG 0xCA
#define CMD_ID_WLAN_INFO 0xCD
#define CMD_ID_MIB_INFO 0xCE
#define CMD_ID_PCIE_LINK_STATE_COUNTER_CTRL 0xDA   // unnamed by the firmware; named for its builder
#define CMD_ID_PCIE_LINK_STATE_CTRL 0xDB           // likewise
#define CMD_ID_LAYER_0_EXT_MAGIC_NUM 0xED
#define CMD_ID_END 0xFD

// FW_EXT_CMD_ID
#define EXT_CMD_ID_PACKET_FILTER 0x18
#define EXT_CMD_ID_GET_SENSOR_RESULT 0x2C

// Event ids the transport pairs with commands (the full list is in FwEvent.h).
#define FW_EVENT_ID_END 0xFE                 // EVENT_ID_END: no firmware event matches it
#define FW_EVENT_ID_TX_DONE 254              // pseudo event: "transmit done of slot n"
#define FW_EVENT_ID_DEBUG_MSG 0x27

#define FW_CMD_SLOT_COUNT 10
#define FW_CMD_NO_SLOT 10
#define FW_CMD_HEADER_SIZE 64
#define FW_CMD_POOL_BUFFER_SIZE 256          // pooled messages carry a 256-byte buffer

#define FW_CMD_MODE_DOWNLOAD 0
#define FW_CMD_MODE_NORMAL 1

// Ring selector of a message (see decisions: 0 command ring, 1 download data).
#define FW_CMD_RING_COMMAND 0
#define FW_CMD_RING_DOWNLOAD_DATA 1

// Passive-level waits, in 100-ns units.
#define FW_CMD_TX_DONE_TIMEOUT (2LL * 10000000LL)
#define FW_CMD_RESPONSE_TIMEOUT (10LL * 10000000LL)
// A raised-IRQL command has no waiter to give up on it; once it is older
// than a passive caller would wait in all (2 + 2 + 10 s) its slot is taken back.
#define FW_CMD_RAISED_SLOT_LIFETIME (2 * FW_CMD_TX_DONE_TIMEOUT + FW_CMD_RESPONSE_TIMEOUT)

// ---- FW_CMD_HEADER: 64 bytes in front of every payload -------------------------
//  0x00 u16 total length (64 + payload)   0x02 u16 mark 0x8000 (0xF800 scatter)
//  0x05 u8 0xA0   0x07 u8 0x02 (0x03 scatter)
//  0x20 u16 payload + 32 (normal mode)    0x22 u16 0x8000 for type 0xED
//  0x24 u8 command id   0x25 u8 0xA0   0x26 u8 set/query (normal)   0x27 u8 seq
//  0x29 u8 extended id (type 0xED)      0x2A u8 3 (normal)
KQ_PACK_BEGIN
typedef struct _FW_CMD_HEADER {
    USHORT TotalLength;
    USHORT Mark02;
    UCHAR Reserved04;
    UCHAR Mark05;
    UCHAR Reserved06;
    UCHAR Mark07;
    UCHAR Reserved08[0x18];
    USHORT CmdPartLength;
    USHORT ExtMark;
    UCHAR CmdId;
    UCHAR Mark25;
    UCHAR SetQuery;
    UCHAR SeqNum;
    UCHAR Reserved28;
    UCHAR ExtCmdId;
    UCHAR Mark2A;
    UCHAR Reserved2B[0x15];
} FW_CMD_HEADER, *PFW_CMD_HEADER;
KQ_PACK_END
static_assert(sizeof(FW_CMD_HEADER) == FW_CMD_HEADER_SIZE, "FW_CMD_HEADER is 64 bytes");
static_assert(KQ_FIELD_OFFSET(FW_CMD_HEADER, Mark07) == 0x07, "mark at 0x07");
static_assert(KQ_FIELD_OFFSET(FW_CMD_HEADER, CmdPartLength) == 0x20, "command part at 0x20");
static_assert(KQ_FIELD_OFFSET(FW_CMD_HEADER, CmdId) == 0x24, "command id at 0x24");
static_assert(KQ_FIELD_OFFSET(FW_CMD_HEADER, SeqNum) == 0x27, "sequence at 0x27");
static_assert(KQ_FIELD_OFFSET(FW_CMD_HEADER, ExtCmdId) == 0x29, "extended id at 0x29");
static_assert(KQ_FIELD_OFFSET(FW_CMD_HEADER, Mark2A) == 0x2A, "mark at 0x2A");

// Completion routine of a command sent at raised IRQL; run on the control
// thread once: with STATUS_SUCCESS when the response arrives, or with the
// failure that ended the command (STATUS_IO_TIMEOUT when no answer came).
typedef NTSTATUS FW_CMD_COMPLETION_ROUTINE(ULONG64 context, ULONG argument, NTSTATUS status);
typedef FW_CMD_COMPLETION_ROUTINE* PFW_CMD_COMPLETION_ROUTINE;

// ---- FW_CMD_MSG: one per command -----------------------------------------------
// The message is shared by the issuing caller, its slot and the command
// thread while it sends; each holds a reference and the last one frees it, so
// a caller that gives up on a timeout never frees a message the thread is
// still handing to the ring.
typedef struct _FW_CMD_MSG FW_CMD_MSG, *PFW_CMD_MSG;
struct _FW_CMD_MSG {
    PFW_CMD_MSG PoolNext;               // links the pool's free list while the message rests there
    UCHAR InUse;                        // 1 from allocation until KqCmdFreeCmdMsg
    UCHAR CmdType;                      // FW_CMD_TYPE
    UCHAR ExtCmdId;
    UCHAR RspType;                      // FW_CMD_RSP_TYPE
    ULONG64 CompletionContext;
    ULONG CompletionArgument;
    PFW_CMD_COMPLETION_ROUTINE CompletionRoutine;
    PADAPTER_BLOCK Adapter;
    PUCHAR Buffer;                      // FW_CMD_HEADER + payload
    USHORT BufferSize;                  // 64 + payload length
    ULONG BufferCapacity;               // 256 for pooled messages, else BufferSize
    ULONG RingSelector;                 // FW_CMD_RING_*
    PPORT_BLOCK Port;
    ULONG SlotIndex;                    // FW_CMD_NO_SLOT while no slot holds it
    UCHAR Pooled;                       // came from the pool of 16
    volatile LONG RefCount;
    // Outcome, written under the slot lock as the slot progresses, so the
    // issuer reads its result even after the slot was freed and reused.
    NTSTATUS Status;
    // The outcome, under the firmware-command SlotLock while a slot holds
    // the message (the sender reads it there after its wait).
    UCHAR TxDone;
    UCHAR RspReceived;
    UCHAR Released;                     // the slot let go of the message
};

// ---- FW_CMD_SLOT: ten per adapter, a ring ----------------------------------------
// Every field under FW_CMD_CONTEXT::SlotLock (the slots are guarded as a whole).
typedef struct _FW_CMD_SLOT {
    UCHAR InUse;
    PPORT_BLOCK Port;
    USHORT CmdId;
    USHORT EventId;                     // expected response event
    UCHAR CmdType;
    UCHAR SeqNum;                       // copied from the header
    UCHAR RspAwaited;                   // bit 0 of the response type
    UCHAR RspReceived;
    UCHAR TxDone;
    ULONG64 CompletionContext;
    ULONG CompletionArgument;
    PFW_CMD_COMPLETION_ROUTINE CompletionRoutine;
    PFW_CMD_MSG Msg;
    NTSTATUS Status;
    UCHAR Sent;                         // set by the command-ring send when placed on the ring
    UCHAR Issuer;                       // FW_CMD_ISSUER_*: who waits for this slot
    UCHAR Handed;                       // the command thread has taken it for sending
    ULONG Generation;                   // bumped on every store: tells a reused slot apart
    ULONG64 StoredTime;                 // interrupt time of the store
    UCHAR RoutineQueued;                // the response's completion went to the control thread
} FW_CMD_SLOT, *PFW_CMD_SLOT;

// A raised-IRQL command that failed: its routine, queued to the control
// thread with the failure (internal command 0x10000039, after the marker).
#define FW_CMD_FAILED_COMPLETION_MARKER 0xFFFFFFF0u
typedef struct _FW_CMD_FAILED_COMPLETION {
    ULONG Marker;                       // FW_CMD_FAILED_COMPLETION_MARKER
    NTSTATUS Status;
    PFW_CMD_COMPLETION_ROUTINE Routine;
    ULONG64 Context;
    ULONG Argument;
} FW_CMD_FAILED_COMPLETION;

#define FW_CMD_ISSUER_PASSIVE 1         // a caller blocks on the slot's events
#define FW_CMD_ISSUER_RAISED 2          // nobody waits; completion comes later

// Adapter values the station-record and power-management commands carry;
// recorded by the connection code (zero until it sets them).
typedef struct _FW_STA_REC_ADAPTER_VALUES {
    UCHAR UapsdSwitch;                  // U-APSD in use for the adapter
    UCHAR StreamSetting[2];             // 1 or 2 select one or two streams
    UCHAR EnableX;
    UCHAR EnableY;
    UCHAR ValueX;                       // sent above channel 14 while EnableX is set
    UCHAR ValueY;
    UCHAR StreamByte;                   // sent at 93 with the port's connection flag 0x20
    USHORT PmValue2;
} FW_STA_REC_ADAPTER_VALUES;

typedef struct _FW_CMD_CONTEXT {
    FW_CMD_SLOT Slots[FW_CMD_SLOT_COUNT] KQ_GUARDED_BY(SlotLock);
    UCHAR WriteIndex KQ_GUARDED_BY(SlotLock);
    UCHAR ReadIndex KQ_GUARDED_BY(SlotLock);
    // A leaf lock (never held across a send or a wait): the slots, the ring
    // indexes, the failed completions and the counters.
    NDIS_SPIN_LOCK SlotLock;            // saves the IRQL in the lock record
    KEVENT TxDoneEvent[FW_CMD_SLOT_COUNT];
    KEVENT ResponseEvent[FW_CMD_SLOT_COUNT];
    // A passive caller waits for a response (LowPowerEnable): written by the
    // waiting sender and the event path, read by the event handlers.
    KQ_ATOMIC<UCHAR> ResponseAwaited;
    UCHAR FirmwareMode;                 // FW_CMD_MODE_*; set by the download steps
    UCHAR Initialised;
    UCHAR ScanTestSwitch;               // set through the private control device
    FW_STA_REC_ADAPTER_VALUES StaRec;
    // Failed raised-IRQL completions not yet queued (one per freed slot at most).
    FW_CMD_FAILED_COMPLETION Failed[FW_CMD_SLOT_COUNT] KQ_GUARDED_BY(SlotLock);
    UCHAR FailedCount KQ_GUARDED_BY(SlotLock);
    // Diagnostics.
    ULONG TimedOut KQ_GUARDED_BY(SlotLock);      // commands that timed out
    ULONG StaleResponses KQ_GUARDED_BY(SlotLock);   // events whose sequence number matched no slot
} FW_CMD_CONTEXT, *PFW_CMD_CONTEXT;

// ---- interface ---------------------------------------------------------------------
// Slots both free, indices 0.  Called at data-path initialisation.
void KqCmdInitFWCmdSlots(PADAPTER_BLOCK adapter);

// Wraps and sends one command.  STATUS_SUCCESS also when only queued at raised
// IRQL.  A command that times out returns STATUS_IO_TIMEOUT (a failure).
KQ_NODISCARD NTSTATUS KqCmdSendSetQueryRequest(PPORT_BLOCK port, UCHAR cmdId, UCHAR cmdType, UCHAR extCmdId,
                                               UCHAR setQuery, UCHAR rspType, const VOID* payload,
                                               USHORT payloadLength, PFW_CMD_COMPLETION_ROUTINE routine,
                                               ULONG64 context, ULONG argument);

KQ_NODISCARD NTSTATUS KqCmdEnqueueFWCmd(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PFW_CMD_MSG msg);
ULONG KqCmdStoreInfo(PADAPTER_BLOCK adapter, PFW_CMD_MSG msg);
NTSTATUS KqCmdDequeueFWCmd(PADAPTER_BLOCK adapter);

// Completion from the command ring (event 254 with the slot index) and from
// the event dispatchers (every event id, slot 10).  Returns the slot acted on.
ULONG KqCmdEventCompleteWaitingFwCmd(PADAPTER_BLOCK adapter, ULONG eventId, ULONG slotIndex, NTSTATUS status);
// The dispatchers' form: an event that carries a non-zero sequence number only
// completes the slot whose command carried the same number.
ULONG KqCmdEventCompleteWaitingFwCmdSeq(PADAPTER_BLOCK adapter, ULONG eventId, ULONG slotIndex, NTSTATUS status,
                                        UCHAR seqNum);
// Control-thread half of a completion routine (internal command 0x10000039).
void KqCmdCompleteAsyncSlot(PADAPTER_BLOCK adapter, ULONG slotIndex);
// The internal command's data: a slot index (a response arrived) or an
// FW_CMD_FAILED_COMPLETION.
void KqCmdCompleteAsync(PADAPTER_BLOCK adapter, const UCHAR* data);
// Takes back every raised-IRQL command older than FW_CMD_RAISED_SLOT_LIFETIME
// (its routine runs with STATUS_IO_TIMEOUT); returns the milliseconds until
// the next one falls due, 0 when none waits.  Run by the command thread.
ULONG KqCmdExpireRaisedSlots(PADAPTER_BLOCK adapter);
// Set by the command-ring send when it places the message of `slotIndex`.
void KqCmdMarkSlotSent(PADAPTER_BLOCK adapter, ULONG slotIndex);
// Completes every pending slot with `status` (power transitions).
void KqCmdFailPendingFWCmds(PADAPTER_BLOCK adapter, NTSTATUS status);

KQ_NODISCARD NTSTATUS KqCmdChkPendingFWCmds(PADAPTER_BLOCK adapter);
NTSTATUS KqCmdFlushFWCmds(PADAPTER_BLOCK adapter, PPORT_BLOCK port);

PFW_CMD_MSG KqCmdAllocCmdMsg(PADAPTER_BLOCK adapter, ULONG totalSize);
void KqCmdFreeCmdMsg(PADAPTER_BLOCK adapter, PFW_CMD_MSG msg, ULONG totalSize);
NTSTATUS KqCmdWaitEvent(PADAPTER_BLOCK adapter, PKEVENT event, LONG64 timeout100ns);
USHORT KqCmdGetRspEventId(PADAPTER_BLOCK adapter, UCHAR cmdId);
