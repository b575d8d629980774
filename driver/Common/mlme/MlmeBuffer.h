// MLME frame buffers and the MLME layer's port timers.
//
// Frame builders take a 2,048-byte MLME_BUFFER from an adapter-wide pool that
// starts with 20 blocks and grows by one whenever a request finds none free;
// the pool gives nothing back until teardown so that building a frame at
// DISPATCH_LEVEL normally needs no heap allocation.  Allocation and return
// are legal up to DISPATCH_LEVEL (one spin lock guards both lists).
//
// The timers are PLATFORM_TIMERs with the owning port block as context; the
// callbacks belong to the components named beside each timer.
#pragma once

#include "Common/KqBase.h"
#include "platform/ndiscommon/NdisCommonPlatform.h"

#define MLME_BUFFER_SIZE 2048u
#define MLME_BUFFER_MAGIC 0x0E8D0E8Du
#define MLME_BUFFER_INITIAL_BLOCKS 20u

// Owner tag of a buffer user: source-file number in bits 20-31, line in 0-19.
#define MLME_OWNER_TAG(file, line) ((((ULONG)(file)) << 20) | (((ULONG)(line)) & 0xFFFFFu))

typedef struct _MLME_BUFFER {
    LIST_ENTRY Link;
    ULONG Magic;
    ULONG Owner;
    UCHAR Frame[MLME_BUFFER_SIZE];
} MLME_BUFFER, *PMLME_BUFFER;

typedef struct _MLME_BUFFER_POOL {
    LIST_ENTRY FreeList;
    LIST_ENTRY UsedList;
    NDIS_SPIN_LOCK Lock;
    KIRQL SavedIrql;
    ULONG TotalBlocks;
    ULONG FreeBlocks;
    ULONG UsedBlocks;
    UCHAR PoolReady;
} MLME_BUFFER_POOL, *PMLME_BUFFER_POOL;

KQ_NODISCARD NTSTATUS MlmeMemoryPoolInit(PADAPTER_BLOCK adapter, ULONG count);
KQ_NODISCARD NTSTATUS MlmeAllocateMemoryEx(PADAPTER_BLOCK adapter, ULONG ownerTag, PUCHAR* buffer);
void MlmeFreeMemory(PADAPTER_BLOCK adapter, PVOID buffer);
void MlmeMemoryPoolFree(PADAPTER_BLOCK adapter);

// ---- port timers -----------------------------------------------------------
// Index of each timer in a port's timer record.  The adapter-wide timers live
// in port 0's record (created only for port 0).
typedef enum _MLME_PORT_TIMER_ID {
    MLME_TIMER_SCAN_REQUEST_TIMEOUT = 0,   // adapter
    MLME_TIMER_PERIODIC_EXEC,              // adapter, armed 100 ms at creation
    MLME_TIMER_MULTI_CHANNEL_SWITCH,       // adapter
    MLME_TIMER_P2P_LISTEN_PHASE,           // adapter
    MLME_TIMER_TX_DEQUEUE,                 // adapter
    MLME_TIMER_SLEEPY_INFO,                // port 0, only with "LowPowerEnable"
    MLME_TIMER_ASSOC_TIMEOUT,
    MLME_TIMER_REASSOC_TIMEOUT,
    MLME_TIMER_DISASSOC_TIMEOUT,
    MLME_TIMER_CONNECTION_COMPLETE,        // first "ConnectionTimeoutTimer"
    MLME_TIMER_CONNECTION_START,           // second "ConnectionTimeoutTimer"
    MLME_TIMER_CONNECTION_REQ_DELAY,
    MLME_TIMER_AUTH_TIMEOUT,
    MLME_TIMER_SAE_TIMEOUT,
    MLME_TIMER_BEACON_TIMEOUT,
    MLME_TIMER_SEND_BEACON,
    MLME_TIMER_RX_REORDER_AGEOUT,
    MLME_TIMER_PMF_REQ_TIMEOUT,
    MLME_TIMER_PMF_CONFIRM_TIMEOUT,
    MLME_TIMER_ACTION_FRAME_TIMEOUT,
    MLME_TIMER_CHANNEL_SWITCH_TIMEOUT,
    MLME_TIMER_P2P_PUBLIC_ACTION_SEND,
    MLME_TIMER_P2P_LISTEN_STA_SWITCH,
    MLME_TIMER_SWITCH_P2P_LISTEN,
    MLME_TIMER_BTM_ACTION_FRAME,
    MLME_TIMER_P2P_NOA,                    // adapter: the software absence schedule
    MLME_TIMER_P2P_NOA_SECOND,             // adapter
    MLME_TIMER_P2P_CTWINDOW,               // adapter
    MLME_TIMER_P2P_ACTION_RESEND,          // the paced resend of an unacknowledged public action frame
    MLME_TIMER_COUNT
} MLME_PORT_TIMER_ID;

typedef struct _MLME_PORT_TIMERS {
    PLATFORM_TIMER Timer[MLME_TIMER_COUNT];
} MLME_PORT_TIMERS, *PMLME_PORT_TIMERS;

// One row of the timer table: name, callback, scope.
typedef struct _MLME_TIMER_DESC {
    ULONG Id;
    const char* Name;
    PPLATFORM_TIMER_CALLBACK Callback;
    UCHAR AdapterWide;      // created for port 0 only
} MLME_TIMER_DESC;

extern const MLME_TIMER_DESC g_MlmeTimerTable[MLME_TIMER_COUNT];

// Every timer of the port's table (and error recovery's, on first use); one
// that cannot be allocated frees those taken and fails the call.
KQ_NODISCARD NTSTATUS MlmePortTimeInit(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
void MlmePortFreeTimer(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
void MlmePortWorkItemInit(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
void MlmePortFreeWorkItem(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
