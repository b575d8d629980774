// MLME buffer pool and the MLME layer's port timers.
#include "Common/KqBase.h"
#include "Common/WoWLAN.h"
#include "Common/FwEventHandler.h"
#include "Common/mlme/Mlme.h"
#include "Common/mlme/MlmeServices.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPlatform.h"

// Keeps a pool of fixed-size MLME buffers and creates, starts and frees the per-port MLME timers.
// Callers hold a pointer to a block's Frame, and the block header in front of it is found again by
// pointer arithmetic, so only a pointer the pool handed out may come back. Blocks move between a
// free and a used list under the pool's spin lock, and PoolReady gates allocation, return and
// teardown. The timers are driven by one table, which both setup and release walk.
static PMLME_BUFFER BlockOfFrame(PVOID frame) { return CONTAINING_RECORD(frame, MLME_BUFFER, Frame); }

// The new block is on no list and in no counter; the caller has to link it and count it. On
// failure *block stays NULL.
static NTSTATUS AllocateBlock(PADAPTER_BLOCK adapter, PMLME_BUFFER* block) {
    *block = NULL;
    PMLME_BUFFER b = NULL;
    KQ_RETURN_IF_FAILED(KQ_ALLOC(adapter, &b, sizeof(MLME_BUFFER), KQ_TAG_MLME_BUFFER));
    b->Magic = MLME_BUFFER_MAGIC;
    b->Owner = 0;
    *block = b;
    return STATUS_SUCCESS;
}

// Must run before any other pool call, since it sets up the lock and both lists. With count 4 it
// leaves TotalBlocks 4, FreeBlocks 4 and UsedBlocks 0.
NTSTATUS MlmeMemoryPoolInit(PADAPTER_BLOCK adapter, ULONG count) {
    PMLME_BUFFER_POOL pool = &adapter->Mlme.BufferPool;
    InitializeListHead(&pool->FreeList);
    InitializeListHead(&pool->UsedList);
    NdisAllocateSpinLock(&pool->Lock);
    pool->TotalBlocks = 0;
    pool->FreeBlocks = 0;
    pool->UsedBlocks = 0;
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < count; i++) {
        PMLME_BUFFER b = NULL;
        status = AllocateBlock(adapter, &b);
        if (!NT_SUCCESS(status)) {
            DBG_ERROR(DBG_COMP_MLME, "block %u of %u: 0x%08x", (unsigned)i, (unsigned)count, (unsigned)status);
            break;
        }
        InsertTailList(&pool->FreeList, &b->Link);
        pool->TotalBlocks++;
        pool->FreeBlocks++;
    }
    // Set even when the loop stopped early: the blocks already made are usable, allocation can
    // grow the pool, and MlmeMemoryPoolFree returns at once unless this flag is set, so they would
    // otherwise never be released. The caller still gets the failure status.
    pool->PoolReady = 1;
    return status;
}

// Takes the oldest free block, or makes a new one when none is left, so count is a starting size
// and not a limit. After an init with 4, a fifth buffer held at once gives TotalBlocks 5,
// FreeBlocks 0, UsedBlocks 5. The caller owns the buffer until MlmeFreeMemory; on failure *buffer
// is NULL.
NTSTATUS MlmeAllocateMemoryEx(PADAPTER_BLOCK adapter, ULONG ownerTag, PUCHAR* buffer) {
    PMLME_BUFFER_POOL pool = &adapter->Mlme.BufferPool;
    *buffer = NULL;
    if (!pool->PoolReady) {
        DBG_ERROR(DBG_COMP_MLME, "pool not ready (owner 0x%08x)", (unsigned)ownerTag);
        return STATUS_UNSUCCESSFUL;
    }
    PMLME_BUFFER b = NULL;
    NdisAcquireSpinLock(&pool->Lock);
    // The lock is held while growing, so the allocation runs at DISPATCH_LEVEL and must come from
    // nonpaged memory.
    if (IsListEmpty(&pool->FreeList)) {
        // Grow by one; the pool keeps it until teardown.
        NTSTATUS status = AllocateBlock(adapter, &b);
        if (!NT_SUCCESS(status)) {
            NdisReleaseSpinLock(&pool->Lock);
            DBG_ERROR(DBG_COMP_MLME, "grow: 0x%08x", (unsigned)status);
            return status;
        }
        // A grown block goes straight to the used list, so FreeBlocks is not touched on this path.
        InsertTailList(&pool->UsedList, &b->Link);
        pool->TotalBlocks++;
        pool->UsedBlocks++;
    } else {
        b = CONTAINING_RECORD(RemoveHeadList(&pool->FreeList), MLME_BUFFER, Link);
        InsertTailList(&pool->UsedList, &b->Link);
        pool->FreeBlocks--;
        pool->UsedBlocks++;
    }
    NdisReleaseSpinLock(&pool->Lock);
    b->Owner = ownerTag;
    *buffer = b->Frame;
    return STATUS_SUCCESS;
}

// Returns a buffer to the tail of the free list; the memory itself is kept for reuse. NULL, or a
// call made before the pool is ready or after teardown, is logged and ignored.
void MlmeFreeMemory(PADAPTER_BLOCK adapter, PVOID buffer) {
    PMLME_BUFFER_POOL pool = &adapter->Mlme.BufferPool;
    if (buffer == NULL || !pool->PoolReady) {
        DBG_WARN(DBG_COMP_MLME, "buffer %p, pool ready %u: nothing done", buffer, (unsigned)pool->PoolReady);
        return;
    }
    PMLME_BUFFER b = BlockOfFrame(buffer);
    NdisAcquireSpinLock(&pool->Lock);
    // The magic is checked before the links are used, because unlinking through a header that is
    // not a pool block would corrupt memory.
    if (b->Magic != MLME_BUFFER_MAGIC) {
        NdisReleaseSpinLock(&pool->Lock);
        DBG_ERROR(DBG_COMP_MLME, "buffer %p: bad magic 0x%08x, not taken back", buffer, (unsigned)b->Magic);
        return;
    }
    RemoveEntryList(&b->Link);
    InsertTailList(&pool->FreeList, &b->Link);
    b->Owner = 0;
    pool->FreeBlocks++;
    pool->UsedBlocks--;
    NdisReleaseSpinLock(&pool->Lock);
}

// Releases the pool, including buffers still held, so pointers that callers kept are dead
// afterwards. A second call finds PoolReady clear and does nothing.
void MlmeMemoryPoolFree(PADAPTER_BLOCK adapter) {
    PMLME_BUFFER_POOL pool = &adapter->Mlme.BufferPool;
    if (!pool->PoolReady) {
        return;
    }
    pool->PoolReady = 0;
    NdisAcquireSpinLock(&pool->Lock);
    // Held blocks are logged with their owner tag and moved to the free list, so that the single
    // loop below releases both kinds.
    while (!IsListEmpty(&pool->UsedList)) {
        PMLME_BUFFER b = CONTAINING_RECORD(RemoveHeadList(&pool->UsedList), MLME_BUFFER, Link);
        if (b->Magic == MLME_BUFFER_MAGIC) {
            DBG_WARN(DBG_COMP_MLME, "buffer still held by owner 0x%08x", (unsigned)b->Owner);
        } else {
            DBG_ERROR(DBG_COMP_MLME, "held buffer with bad magic 0x%08x", (unsigned)b->Magic);
        }
        InsertTailList(&pool->FreeList, &b->Link);
    }
    ULONG released = 0;
    while (!IsListEmpty(&pool->FreeList)) {
        PMLME_BUFFER b = CONTAINING_RECORD(RemoveHeadList(&pool->FreeList), MLME_BUFFER, Link);
        // A block with a damaged magic is unlinked but not freed, as its header can't be relied
        // on. It then shows up as a difference between released and TotalBlocks.
        if (b->Magic == MLME_BUFFER_MAGIC) {
            b->Magic = 0;
            FreeMemoryWithMetaData(b, sizeof(MLME_BUFFER));
            released++;
        }
    }
    NdisReleaseSpinLock(&pool->Lock);
    if (released != pool->TotalBlocks) {
        DBG_ERROR(DBG_COMP_MLME, "released %u of %u blocks", (unsigned)released, (unsigned)pool->TotalBlocks);
    }
    pool->FreeBlocks = 0;
    pool->UsedBlocks = 0;
}

// ---- timers --------------------------------------------------------------------------------
const MLME_TIMER_DESC g_MlmeTimerTable[MLME_TIMER_COUNT] = {
    {MLME_TIMER_SCAN_REQUEST_TIMEOUT, "N6PlatformScanRequestTimeoutTimer", MlmeSyncScanRequestTimeoutTimerCallback, 1},
    {MLME_TIMER_PERIODIC_EXEC, "MlmePeriodicExecTimer", MlmePeriodicExecTimerCallback, 1},
    {MLME_TIMER_MULTI_CHANNEL_SWITCH, "MultiChannelSwitchTimer", MultiChannelSwitchTimerCallback, 1},
    {MLME_TIMER_P2P_LISTEN_PHASE, "MlmeP2pListenPhaseCallback", MlmeP2pListenPhaseStopCallback, 1},
    {MLME_TIMER_TX_DEQUEUE, "TxNBLDequeTimer", DequeueDataTimerCallback, 1},
    {MLME_TIMER_SLEEPY_INFO, "SleepyInfoTimeoutTimer", SleepyInfoTimeoutTimerCallback, 1},
    {MLME_TIMER_ASSOC_TIMEOUT, "MlmeAssocTimeoutTimerCallbackTimer", MlmeAssocTimeoutTimerCallback, 0},
    {MLME_TIMER_REASSOC_TIMEOUT, "MlmeAssocReAssocTimeoutTimerCallbackTimer", MlmeAssocReAssocTimeoutTimerCallback, 0},
    {MLME_TIMER_DISASSOC_TIMEOUT, "MlmeAssocDisAssocTimeoutTimerCallbackTimer", MlmeAssocDisAssocTimeoutTimerCallback,
     0},
    {MLME_TIMER_CONNECTION_COMPLETE, "ConnectionTimeoutTimer", MlmeAssocConnectionCompleteTimeoutTimerCallback, 0},
    {MLME_TIMER_CONNECTION_START, "ConnectionTimeoutTimer", MlmeAssocConnectionStartTimeoutTimerCallback, 0},
    {MLME_TIMER_CONNECTION_REQ_DELAY, "MlmeAssocConnectionReqDelayTimer", MlmeAssocConnectionReqDelayTimerCallback, 0},
    {MLME_TIMER_AUTH_TIMEOUT, "AuthTimeoutTimer", MlmeAuthTimeoutTimerCallback, 0},
    {MLME_TIMER_SAE_TIMEOUT, "SAETimeoutTimer", MlmeSAETimeoutTimerCallback, 0},
    {MLME_TIMER_BEACON_TIMEOUT, "BeaconTimeoutTimer", MlmeSyncBeaconTimeoutTimerCallback, 0},
    {MLME_TIMER_SEND_BEACON, "SendBeaconTimer", SendBeaconTimerNoAction, 0},
    {MLME_TIMER_RX_REORDER_AGEOUT, "RxReorderAgeoutTimer", RxReorderPacketAgeoutTimerCallback, 0},
    {MLME_TIMER_PMF_REQ_TIMEOUT, "PmfReqTimeoutActionTimer", PmfReqTimeoutActionTimerCallback, 0},
    {MLME_TIMER_PMF_CONFIRM_TIMEOUT, "PmfConfirmTimeoutActionTimer", PmfConfirmTimeoutActionTimerCallback, 0},
    {MLME_TIMER_ACTION_FRAME_TIMEOUT, "ActionFrameTimeoutCallback", ActionFrameTimeoutCallback, 0},
    {MLME_TIMER_CHANNEL_SWITCH_TIMEOUT, "ChannelSwitchTimeoutCallback", ChannelSwitchTimeoutCallback, 0},
    {MLME_TIMER_P2P_PUBLIC_ACTION_SEND, "P2pPublicActionFrameSendTaskTimeoutTimer",
     P2pPublicActionFrameSendTaskTimeoutCallback, 0},
    {MLME_TIMER_P2P_LISTEN_STA_SWITCH, "P2pListenSTASwitchTimeoutCallback", P2pListenSTASwitchTimeoutCallback, 0},
    {MLME_TIMER_SWITCH_P2P_LISTEN, "SwitchP2PListenTimeoutCallback", SwitchP2PListenTimeoutCallback, 0},
    {MLME_TIMER_BTM_ACTION_FRAME, "BTMActionFrameTimeoutCallback", BTMActionFrameTimeoutCallback, 0},
    {MLME_TIMER_P2P_NOA, "P2pNoATimer", P2pNoATimerCallback, 1},
    {MLME_TIMER_P2P_NOA_SECOND, "P2pNoASecondTimer", P2pNoASecondTimerCallback, 1},
    {MLME_TIMER_P2P_CTWINDOW, "P2pCTWindowTimer", P2pCtWindowTimerCallback, 1},
    {MLME_TIMER_P2P_ACTION_RESEND, "P2pPublicActionResendTimer", P2pPublicActionResendTimerCallback, 0},
};

// Adapter-wide timers exist on port 0 alone. The sleepy-info timer is adapter-wide too, so it
// needs both port 0 and LowPowerEnable.
static BOOLEAN TimerWanted(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const MLME_TIMER_DESC* d) {
    if (d->AdapterWide && port->PortNumber != 0) {
        return FALSE;
    }
    if (d->Id == MLME_TIMER_SLEEPY_INFO) {
        return adapter->Registry.LowPowerEnable != 0 ? TRUE : FALSE;
    }
    return TRUE;
}

static void FreePortTableTimers(PPORT_BLOCK port) {
    PMLME_PORT_TIMERS t = &port->Mlme.Timers;
    for (ULONG i = 0; i < MLME_TIMER_COUNT; i++) {
        PPLATFORM_TIMER timer = &t->Timer[i];
        // Slots that TimerWanted refused, or that a failed setup never reached, hold no timer and
        // are skipped. This lets the same loop serve both normal release and rollback.
        if (timer->Allocated) {
            BOOLEAN cancelled = FALSE;
            PlatformCancelTimer(timer, &cancelled);
            PlatformFreeTimer(timer);
        }
    }
}

// Creates the port's timers, then its transmit state, and stops at the first timer that fails. On
// failure the port keeps no table timer and XmitInitPort has not run.
NTSTATUS MlmePortTimeInit(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    PMLME_PORT_TIMERS t = &port->Mlme.Timers;
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < MLME_TIMER_COUNT && NT_SUCCESS(status); i++) {
        const MLME_TIMER_DESC* d = &g_MlmeTimerTable[i];
        if (TimerWanted(adapter, port, d)) {
            // The slot is chosen by the row's Id and not by its position, so Ids in the table must
            // be unique and below MLME_TIMER_COUNT.
            status = PlatformInitTimer(port, &t->Timer[d->Id], d->Callback, 0, d->Name);
        }
    }
    // Error recovery's timer: the first call creates it, later ones find it.
    if (NT_SUCCESS(status)) {
        // This timer is shared by the whole adapter, so it is tied to port 0 where that exists and
        // otherwise to the port being set up.
        status = PlatformInitTimer(adapter->Ports[0] != NULL ? adapter->Ports[0] : port,
                                   &adapter->Mlme.SerCheckTxStopTimer, SerCheckTxStopTimeOut, 0,
                                   "rSerCheckTxStopTimer");
    }
    if (!NT_SUCCESS(status)) {
        // A port without one of its timers would run machines that never
        // time out: it gets none, and whoever needed it fails.
        DBG_ERROR(DBG_COMP_MLME, "port %u: timers not allocated 0x%08x", (unsigned)port->PortNumber,
                  (unsigned)status);
        FreePortTableTimers(port);
        return status;
    }
    XmitInitPort(adapter, port);
    if (port->PortNumber == 0) {
        // Only port 0 has the periodic timer, so only port 0 may start it; it is the one table
        // timer set directly here.
        PlatformSetTimer(port, &t->Timer[MLME_TIMER_PERIODIC_EXEC], 100);
    }
    return STATUS_SUCCESS;
}

// Table timers, the transmit dequeue timer among them, are cancelled and freed before XmitFreePort
// is called for the port.
void MlmePortFreeTimer(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    FreePortTableTimers(port);
    if (port->PortNumber == 0) WoWLANFreeRxRingResumeTimer(adapter);
    XmitFreePort(adapter, port);
    // "rSerCheckTxStopTimer" belongs to error recovery, which frees it.
}

// Allocates nothing, so MlmePortFreeWorkItem has nothing to release; a work item added here needs
// its release there.
void MlmePortWorkItemInit(PADAPTER_BLOCK, PPORT_BLOCK port) {
    DBG_VERBOSE(DBG_COMP_MLME, "port %u: no MLME work items", (unsigned)port->PortNumber);
}
void MlmePortFreeWorkItem(PADAPTER_BLOCK, PPORT_BLOCK port) {
    DBG_VERBOSE(DBG_COMP_MLME, "port %u: no MLME work items", (unsigned)port->PortNumber);
}
