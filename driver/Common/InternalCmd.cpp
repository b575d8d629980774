// Internal control commands: the pool of 32 blocks, the control and P2P
// queues, the pool of 16 small firmware messages and the sequence counters.
#include "Common/KqBase.h"
#include "Common/InternalCmd.h"

#include "Common/p2p/P2pContext.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonMemory.h"

namespace {

// Hands work to the control and P2P threads in blocks allocated up front, so queueing a command
// allocates nothing. KQEnqueueInternalCmd takes a block from the free list, fills it, appends it
// to the queue its id selects and wakes that queue's thread; KqDequeueInternalCmd takes it off and
// KqReturnInternalCmdBuffer recycles it. Small firmware messages cycle through a second free list
// in the same way. One table records the blocks of both pools, commands first and messages from
// this base, so teardown can free them wherever they are.
constexpr ULONG kMsgTableBase = INTERNAL_CMD_POOL_SIZE;

// Appends under the queue's lock.
void QueueAppend(PINTERNAL_CMD_QUEUE queue, PINTERNAL_CMD cmd) {
    cmd->Next = NULL;
    NdisAcquireSpinLock(&queue->Lock);
    // Tail is NULL exactly when the queue is empty; Head must then be set as well, or the block
    // could not be reached.
    if (queue->Tail != NULL) {
        queue->Tail->Next = cmd;
    } else {
        queue->Head = cmd;
    }
    queue->Tail = cmd;
    queue->Count++;
    NdisReleaseSpinLock(&queue->Lock);
}

// The same tail append for messages, which link through PoolNext.
void MsgAppend(FW_CMD_MSG_LIST* list, PFW_CMD_MSG message) {
    message->PoolNext = NULL;
    NdisAcquireSpinLock(&list->Lock);
    if (list->Tail != NULL) {
        list->Tail->PoolNext = message;
    } else {
        list->Head = message;
    }
    list->Tail = message;
    list->Count++;
    NdisReleaseSpinLock(&list->Lock);
}

// Only unlinks the blocks and frees none, so the caller must still release them through the table.
void ForgetQueued(PINTERNAL_CMD_QUEUE queue) {
    NdisAcquireSpinLock(&queue->Lock);
    if (queue->Count != 0) DBG_WARN(DBG_COMP_CMD, "%u command(s) never ran", (unsigned)queue->Count);
    queue->Head = NULL;
    queue->Tail = NULL;
    queue->Count = 0;
    NdisReleaseSpinLock(&queue->Lock);
}

}  // namespace

// Must run before any other use of the queue, since it creates the lock the other functions
// acquire.
void KqInitInternalCmdQueue(PINTERNAL_CMD_QUEUE queue) {
    if (queue == NULL) return;
    NdisAllocateSpinLock(&queue->Lock);
    NdisAcquireSpinLock(&queue->Lock);
    queue->Count = 0;
    queue->Head = NULL;
    queue->Tail = NULL;
    NdisReleaseSpinLock(&queue->Lock);
}

// Takes the oldest block, or returns NULL at once when the queue is empty. It serves the free list
// as well as the command queues.
PINTERNAL_CMD KqDequeueInternalCmd(PINTERNAL_CMD_QUEUE queue) {
    NdisAcquireSpinLock(&queue->Lock);
    PINTERNAL_CMD cmd = queue->Head;
    if (cmd != NULL) {
        queue->Head = cmd->Next;
        // With a stale Tail, the next QueueAppend would link its block behind one already handed
        // out and leave Head NULL, losing the block.
        if (queue->Head == NULL) queue->Tail = NULL;
        queue->Count--;
        cmd->Next = NULL;
    }
    NdisReleaseSpinLock(&queue->Lock);
    return cmd;
}

// Passive level, at data-path set-up.  A failed allocation ends the loop:
// the pool then holds fewer blocks.
void KqInitInternalCmdBufferPool(PADAPTER_BLOCK adapter) {
    DBG_FUNC_ENTRY();
    if (adapter == NULL) return;
    INTERNAL_CMD_CONTEXT* ctx = &adapter->InternalCmd;
    // Sets up the free list alone; the control and P2P queues need their own
    // KqInitInternalCmdQueue call before the first enqueue.
    KqInitInternalCmdQueue(&ctx->FreeList);
    for (ULONG i = 0; i < INTERNAL_CMD_POOL_SIZE; i++) {
        PINTERNAL_CMD cmd = NULL;
        if (!NT_SUCCESS(KQ_ALLOC(adapter, &cmd, sizeof(INTERNAL_CMD), KQ_TAG_INTERNAL_CMD))) {
            DBG_ERROR(DBG_COMP_CMD, "pool stops at %u blocks", (unsigned)i);
            break;
        }
        MemoryZero(cmd, sizeof(INTERNAL_CMD));
        if (!NT_SUCCESS(KQ_ALLOC(adapter, &cmd->Data, INTERNAL_CMD_DATA_SIZE, KQ_TAG_INTERNAL_CMD))) {
            DBG_ERROR(DBG_COMP_CMD, "pool stops at %u blocks: no data buffer", (unsigned)i);
            // The block is not in the table yet, so teardown would not find it.
            FreeMemoryWithMetaData(cmd, sizeof(INTERNAL_CMD));
            break;
        }
        MemoryZero(cmd->Data, INTERNAL_CMD_DATA_SIZE);
        cmd->Index = (USHORT)i;
        QueueAppend(&ctx->FreeList, cmd);
        // Slots after an early stop must already be NULL, because teardown frees whatever non-NULL
        // pointer it finds.
        ctx->Table[i] = cmd;
    }
    DBG_FUNC_EXIT(STATUS_SUCCESS);
}

// Never waits: NULL means halting or an empty pool. The caller owns the block until it queues it
// or gives it back.
PINTERNAL_CMD KqGetInternalCmdBuffer(PADAPTER_BLOCK adapter) {
    if (adapter == NULL || AdapterFlagTest(adapter, ADAPTER_FLAG_HALTING)) return NULL;
    INTERNAL_CMD_QUEUE* freeList = &adapter->InternalCmd.FreeList;
    PINTERNAL_CMD cmd = KqDequeueInternalCmd(freeList);
    if (cmd == NULL) {
        DBG_WARN(DBG_COMP_CMD, "pool empty (0 of %u free)", (unsigned)INTERNAL_CMD_POOL_SIZE);
        return NULL;
    }
    cmd->Reserved = 0;
    return cmd;
}

void KqReturnInternalCmdBuffer(PADAPTER_BLOCK adapter, PINTERNAL_CMD cmd) {
    if (adapter == NULL || cmd == NULL) return;
    // The wipe comes before the append, because once on the free list the block can be taken by
    // another thread. The block must be off every queue and be returned only once, or the list
    // links are corrupted.
    MemoryZero(cmd->Data, INTERNAL_CMD_DATA_SIZE);
    cmd->Length = 0;
    cmd->Reserved = 0;
    cmd->PortNumber = 0;
    cmd->Id = 0;
    QueueAppend(&adapter->InternalCmd.FreeList, cmd);
}

// Copies the data, so the caller may reuse its buffer on return. Success means the command is
// queued, not that it has run.
NTSTATUS KQEnqueueInternalCmd(PADAPTER_BLOCK adapter, PPORT_BLOCK port, INTERNAL_CMD_ID id, const VOID* data,
                              ULONG length) {
    if (adapter == NULL || port == NULL || ReadUCharAcquire(&adapter->HaltFlag) != 0) {
        DBG_WARN(DBG_COMP_CMD, "command 0x%08x refused: no adapter or port, or halting", (unsigned)id);
        return STATUS_UNSUCCESSFUL;
    }
    // Refuse an id that selects no thread before taking a block: the caller
    // is told, rather than the work vanishing behind a success.
    PINTERNAL_CMD_QUEUE queue = NULL;
    PNDIS_EVENT wake = NULL;
    // Control is tested first, so an id carrying both bits goes to the control thread. A P2P id
    // without a P2P context is refused below.
    if ((id & INTERNAL_CMD_TO_CONTROL) != 0) {
        queue = &adapter->InternalCmd.ControlQueue;
        wake = &adapter->ControlCmdThread.WakeEvent;
    } else if ((id & INTERNAL_CMD_TO_P2P) != 0 && adapter->P2p != NULL) {
        queue = &adapter->P2p->CmdQueue;
        wake = &adapter->P2p->CmdThread.WakeEvent;
    } else {
        DBG_ERROR(DBG_COMP_CMD, "command 0x%08x selects no thread", (unsigned)id);
        return STATUS_UNSUCCESSFUL;
    }
    // Exactly INTERNAL_CMD_DATA_SIZE bytes still fit. Checking before a block is taken leaves
    // nothing to give back.
    if (length > INTERNAL_CMD_DATA_SIZE) {
        DBG_ERROR(DBG_COMP_CMD, "command 0x%08x refused: %u bytes of data", (unsigned)id, (unsigned)length);
        return STATUS_UNSUCCESSFUL;
    }
    PINTERNAL_CMD cmd = KqGetInternalCmdBuffer(adapter);
    if (cmd == NULL) {
        DBG_ERROR(DBG_COMP_CMD, "command 0x%08x refused: no free block", (unsigned)id);
        return STATUS_UNSUCCESSFUL;
    }
    cmd->Id = id;
    cmd->Reserved = 0;
    cmd->PortNumber = port->PortNumber;
    if (length != 0) {
        if (data == NULL) {
            DBG_ERROR(DBG_COMP_CMD, "command 0x%08x refused: %u bytes of missing data", (unsigned)id, (unsigned)length);
            // The block has already left the pool, so returning without this would shrink the pool
            // for good.
            KqReturnInternalCmdBuffer(adapter, cmd);
            return STATUS_UNSUCCESSFUL;
        }
        MemoryCopy(cmd->Data, data, length);
        cmd->Length = length;
    }
    // Append first, then signal: in the other order the thread could wake to an empty queue and
    // leave the command waiting for a later signal. After the append the block belongs to that
    // thread and must not be touched here.
    QueueAppend(queue, cmd);
    NdisSetEvent(wake);
    return STATUS_SUCCESS;
}

// Passive level, at teardown, after the threads have stopped.
void KqFreeInternalCmdBufferPool(PADAPTER_BLOCK adapter) {
    DBG_FUNC_ENTRY();
    if (adapter == NULL) return;
    INTERNAL_CMD_CONTEXT* ctx = &adapter->InternalCmd;
    // Commands still queued (threads that never ran) are released with the
    // table below; the queues must not keep pointing at them.
    ForgetQueued(&ctx->ControlQueue);
    if (adapter->P2p != NULL) ForgetQueued(&adapter->P2p->CmdQueue);
    NdisAcquireSpinLock(&ctx->FreeList.Lock);
    // Walks the table, not the free list, so blocks still queued or held by someone are freed too.
    // No one may use a block after this.
    for (ULONG i = 0; i < INTERNAL_CMD_POOL_SIZE; i++) {
        PINTERNAL_CMD cmd = (PINTERNAL_CMD)ctx->Table[i];
        if (cmd == NULL) continue;
        if (cmd->Data != NULL) FreeMemoryWithMetaData(cmd->Data, INTERNAL_CMD_DATA_SIZE);
        FreeMemoryWithMetaData(cmd, sizeof(INTERNAL_CMD));
        // Clearing the slot keeps a second pass from freeing the block again.
        ctx->Table[i] = NULL;
    }
    ctx->FreeList.Head = NULL;
    ctx->FreeList.Tail = NULL;
    ctx->FreeList.Count = 0;
    NdisReleaseSpinLock(&ctx->FreeList.Lock);
    DBG_FUNC_EXIT(STATUS_SUCCESS);
}

// ---- firmware message pool -------------------------------------------------------------

void KqInitMsgCmdBufferPool(PADAPTER_BLOCK adapter) {
    DBG_FUNC_ENTRY();
    if (adapter == NULL) return;
    INTERNAL_CMD_CONTEXT* ctx = &adapter->InternalCmd;
    FW_CMD_MSG_LIST* list = &ctx->MsgFreeList;
    NdisAllocateSpinLock(&list->Lock);
    NdisAcquireSpinLock(&list->Lock);
    list->Head = NULL;
    list->Tail = NULL;
    list->Count = 0;
    NdisReleaseSpinLock(&list->Lock);
    // Stops early like the command pool, leaving a smaller but usable pool.
    for (ULONG i = 0; i < KQ_MSG_CMD_POOL_SIZE; i++) {
        PFW_CMD_MSG message = NULL;
        if (!NT_SUCCESS(KQ_ALLOC(adapter, &message, sizeof(FW_CMD_MSG), KQ_TAG_INTERNAL_CMD))) {
            DBG_ERROR(DBG_COMP_CMD, "message pool stops at %u", (unsigned)i);
            break;
        }
        MemoryZero(message, sizeof(FW_CMD_MSG));
        if (!NT_SUCCESS(KQ_ALLOC(adapter, &message->Buffer, KQ_MSG_CMD_BUFFER_SIZE, KQ_TAG_INTERNAL_CMD))) {
            DBG_ERROR(DBG_COMP_CMD, "message pool stops at %u: no buffer", (unsigned)i);
            FreeMemoryWithMetaData(message, sizeof(FW_CMD_MSG));
            break;
        }
        MemoryZero(message->Buffer, KQ_MSG_CMD_BUFFER_SIZE);
        // Set once here; KqReturnMsgCmdBuffer leaves it alone, so it holds through every reuse.
        message->BufferCapacity = KQ_MSG_CMD_BUFFER_SIZE;
        MsgAppend(list, message);
        // With 32 command blocks and 16 messages, the messages fill slots 32 to 47.
        ctx->Table[kMsgTableBase + i] = message;
    }
    DBG_FUNC_EXIT(STATUS_SUCCESS);
}

// Has no halting check, unlike KqGetInternalCmdBuffer, so messages can still be taken during a
// halt. NULL means the pool is empty.
PFW_CMD_MSG KqGetMsgCmdBuffer(PADAPTER_BLOCK adapter) {
    if (adapter == NULL) return NULL;
    FW_CMD_MSG_LIST* list = &adapter->InternalCmd.MsgFreeList;
    NdisAcquireSpinLock(&list->Lock);
    PFW_CMD_MSG message = list->Head;
    if (message != NULL) {
        list->Head = message->PoolNext;
        if (list->Head == NULL) list->Tail = NULL;
        list->Count--;
        message->PoolNext = NULL;
    }
    // Read under the lock, so the logged count belongs to this call.
    ULONG remaining = list->Count;
    NdisReleaseSpinLock(&list->Lock);
    DBG_VERBOSE(DBG_COMP_CMD, "%s, %u left", message != NULL ? "message taken" : "no message", (unsigned)remaining);
    return message;
}

void KqReturnMsgCmdBuffer(PADAPTER_BLOCK adapter, PFW_CMD_MSG message) {
    if (adapter == NULL || message == NULL) return;
    // Wipes the full pool size, so Buffer must still be the one allocated at set-up. The other
    // fields keep what the last user left in them.
    MemoryZero(message->Buffer, KQ_MSG_CMD_BUFFER_SIZE);
    MsgAppend(&adapter->InternalCmd.MsgFreeList, message);
}

void KqFreeMsgCmdBufferPool(PADAPTER_BLOCK adapter) {
    DBG_FUNC_ENTRY();
    if (adapter == NULL) return;
    INTERNAL_CMD_CONTEXT* ctx = &adapter->InternalCmd;
    FW_CMD_MSG_LIST* list = &ctx->MsgFreeList;
    NdisAcquireSpinLock(&list->Lock);
    for (ULONG i = 0; i < KQ_MSG_CMD_POOL_SIZE; i++) {
        // The same offset as at set-up; a different one would free command blocks as messages.
        PFW_CMD_MSG message = (PFW_CMD_MSG)ctx->Table[kMsgTableBase + i];
        if (message == NULL) continue;
        if (message->Buffer != NULL) FreeMemoryWithMetaData(message->Buffer, KQ_MSG_CMD_BUFFER_SIZE);
        FreeMemoryWithMetaData(message, sizeof(FW_CMD_MSG));
        ctx->Table[kMsgTableBase + i] = NULL;
    }
    list->Head = NULL;
    list->Tail = NULL;
    list->Count = 0;
    NdisReleaseSpinLock(&list->Lock);
    DBG_FUNC_EXIT(STATUS_SUCCESS);
}

// The compare-exchange keeps two callers from taking the same number.
UCHAR KqGetCmdSeqNum(PADAPTER_BLOCK adapter, ULONG index, UCHAR advance) {
    if (adapter == NULL || index >= KQ_CMD_SEQ_COUNTERS) {
        DBG_ERROR(DBG_COMP_CMD, "no counter %u", (unsigned)index);
        return 1;
    }
    KQ_ATOMIC<UCHAR>* counter = &adapter->InternalCmd.SeqNum[index];
    // Without advance the current number is returned and the counter stays as it is.
    UCHAR value = counter->Load();
    if (advance) {
        UCHAR next;
        do {
            value = counter->Load();
            next = (UCHAR)((value + 1) % 100);
        } while (!counter->CompareExchange(value, next));
        value = next;
    }
    // Zero is never handed out: advancing from 99 stores 0 and returns 1, while advancing from 41
    // stores and returns 42.
    return value == 0 ? 1 : value;
}
