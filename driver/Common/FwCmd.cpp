// Firmware command transport: messages, the ten-slot ring, the command
// thread's pass and the completions from the command ring and the events.
#include "Common/KqBase.h"
#include "Common/FwCmd.h"
#include "Common/FwNeighbours.h"
#include "hal/chip/ChipOps.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "Common/TraceNames.h"

// Separate tags for the message structure and its data buffer, which are two allocations when a
// command does not fit a pooled buffer.
#define KQ_TAG_FW_CMD_BUFFER KQ_POOL_TAG('Q', 'K', 'T', '0')
#define KQ_TAG_FW_CMD_MSG KQ_POOL_TAG('Q', 'K', '0', '0')

// ---- registry parameters read here --------------------------------------------------------
ULONG KqRegLowPowerEnable(PADAPTER_BLOCK adapter) { return adapter->Registry.LowPowerEnable; }
ULONG KqRegHlkFeatureOptional(PADAPTER_BLOCK adapter) { return adapter->Registry.HlkFeatureOptional; }
ULONG KqRegTxopLimit(PADAPTER_BLOCK adapter) { return adapter->Registry.TxopLimit; }
ULONG KqRegNloFastScanItr(PADAPTER_BLOCK adapter) { return adapter->Registry.NloFastScanItr; }
ULONG KqRegNloFastScanPeriod(PADAPTER_BLOCK adapter) { return adapter->Registry.NloFastScanPeriod; }

// ---- expected response events ---------------------------------------------------------
typedef struct _FW_CMD_RSP_ROW {
    UCHAR CmdId;
    UCHAR EventId;
} FW_CMD_RSP_ROW;

// Pairs a command with the event that answers it. KqCmdStoreInfo copies the event number into the
// slot, and an incoming event is matched against that copy. The search takes the first row with
// the command's number, so a second row for the same command would have no effect.
static constexpr FW_CMD_RSP_ROW g_FwCmdRspTable[] = {
    {0x01, 0x01}, {0x02, 0x01}, {0x05, 0x01}, {CMD_ID_GET_NIC_CAPABILITY, 0x01},
    {0x10, 0x04},
    {CMD_ID_CH_PRIVILEGE, 0x10},
    {CMD_ID_COEX_CTRL, 0x7C},
    {CMD_ID_GET_STA_STATISTICS, 0x21},
    {CMD_ID_GET_NIC_CAPABILITY_V2, 0xEC},
    {CMD_ID_ACCESS_REG, 0x05},
    {CMD_ID_SW_DBG_CTRL, 0x17},
    {CMD_ID_CHIP_CONFIG, 0x44},
    {CMD_ID_WLAN_INFO, 0xCD},
    {CMD_ID_MIB_INFO, 0xCE},
};

// The same command number has two meanings, so the firmware mode at the time of the store decides
// the answer expected. A command without a row gets FW_EVENT_ID_END, the value a free slot also
// carries.
USHORT KqCmdGetRspEventId(PADAPTER_BLOCK adapter, UCHAR cmdId) {
    if (cmdId == 0x07) {
        // Patch finish while downloading; add/remove key once the firmware runs.
        return (adapter->FwCmd.FirmwareMode == FW_CMD_MODE_DOWNLOAD) ? 0x01 : 0x24;
    }
    for (ULONG i = 0; i < KQ_ARRAY_SIZE(g_FwCmdRspTable); i++) {
        if (g_FwCmdRspTable[i].CmdId == cmdId) {
            return g_FwCmdRspTable[i].EventId;
        }
    }
    return FW_EVENT_ID_END;
}

// ---- messages ------------------------------------------------------------------------------
PFW_CMD_MSG KqCmdAllocCmdMsg(PADAPTER_BLOCK adapter, ULONG totalSize) {
    PFW_CMD_MSG msg = NULL;
    // The size is kept in 16-bit fields, here and in the command header, so anything larger is
    // refused before a cast could cut it short.
    if (totalSize > 0xFFFFu) {
        return NULL;
    }
    // Small commands use a preallocated message; one of exactly FW_CMD_POOL_BUFFER_SIZE bytes
    // already takes the allocation path. The Pooled mark set here decides later how the message is
    // freed.
    if (totalSize < FW_CMD_POOL_BUFFER_SIZE) {
        msg = KqGetMsgCmdBuffer(adapter);
        if (msg == NULL || msg->Buffer == NULL || msg->BufferCapacity < FW_CMD_POOL_BUFFER_SIZE) {
            // A message whose buffer is absent or too small goes back to the pool, so that
            // refusing it does not leak it.
            if (msg != NULL) {
                KqReturnMsgCmdBuffer(adapter, msg);
            }
            return NULL;
        }
        // The buffer belongs to the pooled message and is reused with it. Its address and capacity
        // are carried over the clearing of the structure.
        PUCHAR buffer = msg->Buffer;
        ULONG capacity = msg->BufferCapacity;
        MemoryZero(msg, sizeof(*msg));
        msg->Buffer = buffer;
        msg->BufferCapacity = capacity;
        msg->Pooled = 1;
    } else {
        PUCHAR buffer = NULL;
        if (!NT_SUCCESS(KQ_ALLOC(adapter, &msg, sizeof(FW_CMD_MSG), KQ_TAG_FW_CMD_MSG))) {
            return NULL;
        }
        if (!NT_SUCCESS(KQ_ALLOC(adapter, &buffer, totalSize, KQ_TAG_FW_CMD_BUFFER))) {
            // The first allocation is undone when the second fails, so a NULL result leaves
            // nothing behind.
            FreeMemoryWithMetaData(msg, sizeof(FW_CMD_MSG));
            return NULL;
        }
        MemoryZero(msg, sizeof(*msg));
        msg->Buffer = buffer;
        msg->BufferCapacity = totalSize;
    }
    // The whole capacity is cleared, not just the requested part. Header fields that the sender
    // leaves unset therefore go out as zero, and nothing of an earlier command remains in a reused
    // buffer.
    MemoryZero(msg->Buffer, msg->BufferCapacity);
    msg->InUse = 1;
    msg->SlotIndex = FW_CMD_NO_SLOT;
    msg->Adapter = adapter;
    msg->BufferSize = (USHORT)totalSize;
    msg->RefCount = 1;   // the issuer's reference
    return msg;
}

// Normally reached through KqCmdRelease when the last reference goes. InUse is cleared first, and
// a message already marked free is ignored.
void KqCmdFreeCmdMsg(PADAPTER_BLOCK adapter, PFW_CMD_MSG msg, ULONG totalSize) {
    KQ_UNUSED(totalSize);
    if (msg == NULL || msg->InUse == 0) {
        return;
    }
    msg->InUse = 0;
    if (msg->Pooled) {
        KqReturnMsgCmdBuffer(adapter, msg);
    } else {
        // The size recorded at allocation frees the buffer, whatever the caller passes.
        FreeMemoryWithMetaData(msg->Buffer, msg->BufferCapacity);
        FreeMemoryWithMetaData(msg, sizeof(FW_CMD_MSG));
    }
}

// Up to three holders keep a message alive: its issuer, the slot it is stored in, and the command
// thread while it sends. They finish in no fixed order, so whoever drops the count to zero frees
// it.
static void KqCmdAddRef(PFW_CMD_MSG msg) {
    InterlockedIncrement(&msg->RefCount);
}

// Drops one reference; the last one frees the message.
static void KqCmdRelease(PADAPTER_BLOCK adapter, PFW_CMD_MSG msg) {
    if (msg != NULL && InterlockedDecrement(&msg->RefCount) == 0) {
        KqCmdFreeCmdMsg(adapter, msg, msg->BufferSize);
    }
}

// ---- slots -----------------------------------------------------------------------------------
void KqCmdInitFWCmdSlots(PADAPTER_BLOCK adapter) {
    PFW_CMD_CONTEXT ctx = &adapter->FwCmd;
    // The lock is created once; a second call must not recreate it while the command thread may
    // hold it. Other entry points test Initialised before they touch the lock.
    if (!ctx->Initialised) {
        NdisAllocateSpinLock(&ctx->SlotLock);
        ctx->Initialised = 1;
    }
    // Again at hardware initialisation, while the command thread already runs
    // and may be looking at the slots: reset them under their lock.
    NdisAcquireSpinLock(&ctx->SlotLock);
    ctx->WriteIndex = 0;
    ctx->ReadIndex = 0;
    for (ULONG i = 0; i < FW_CMD_SLOT_COUNT; i++) {
        PFW_CMD_SLOT slot = &ctx->Slots[i];
        // The generation survives the reset. Code that works on a slot without the lock compares
        // it afterwards to learn whether the slot was given to another command in between.
        ULONG generation = slot->Generation;
        MemoryZero(slot, sizeof(*slot));
        slot->Generation = generation;
        slot->CmdId = CMD_ID_END;
        slot->EventId = FW_EVENT_ID_END;
        // Notification events stay set until they are cleared, so a waiter that arrives after the
        // completion returns at once.
        KeInitializeEvent(&ctx->TxDoneEvent[i], NotificationEvent, FALSE);
        KeInitializeEvent(&ctx->ResponseEvent[i], NotificationEvent, FALSE);
    }
    ctx->ResponseAwaited.Store(0);
    NdisReleaseSpinLock(&ctx->SlotLock);
}

// Frees a slot with `status`, under the slot lock.  The message learns its
// outcome and the slot's reference is dropped; waiters are released.
static void KqCmdFreeSlotLocked(PADAPTER_BLOCK adapter, ULONG index, NTSTATUS status) {
    PFW_CMD_CONTEXT ctx = &adapter->FwCmd;
    NdisAssertSpinLockHeld(&ctx->SlotLock);
    PFW_CMD_SLOT slot = &ctx->Slots[index];
    PFW_CMD_MSG msg = slot->Msg;
    // With the slot lock held the routine cannot be run or queued, so the failure is only recorded
    // here and KqCmdQueueFailedCompletions passes it on after the lock is released. A slot whose
    // routine is already queued is left out, otherwise the routine would run twice.
    if (slot->InUse && status != STATUS_SUCCESS && slot->Issuer == FW_CMD_ISSUER_RAISED &&
        slot->CompletionRoutine != NULL && !slot->RoutineQueued && ctx->FailedCount < FW_CMD_SLOT_COUNT) {
        // Nobody waits on a raised-IRQL command: its routine learns the failure.
        FW_CMD_FAILED_COMPLETION* f = &ctx->Failed[ctx->FailedCount++];
        f->Marker = FW_CMD_FAILED_COMPLETION_MARKER;
        f->Status = status;
        f->Routine = slot->CompletionRoutine;
        f->Context = slot->CompletionContext;
        f->Argument = slot->CompletionArgument;
    }
    slot->CompletionRoutine = NULL;
    slot->Status = status;
    slot->InUse = 0;
    slot->Msg = NULL;
    slot->CmdId = CMD_ID_END;
    slot->EventId = FW_EVENT_ID_END;
    // The outcome is copied into the message because the slot may hold another command by the time
    // the waiter runs. The waiter reads it there, protected by its own reference.
    if (msg != NULL) {
        msg->Status = status;
        msg->Released = 1;
        msg->SlotIndex = FW_CMD_NO_SLOT;
        // Both events: a waiter blocked on either returns and reads the outcome.
        KeSetEvent(&ctx->TxDoneEvent[index], 0, FALSE);
        KeSetEvent(&ctx->ResponseEvent[index], 0, FALSE);
        KqCmdRelease(adapter, msg);
    }
}

// Hands the failed raised-IRQL completions to the control thread.  Called
// without the slot lock.
static void KqCmdQueueFailedCompletions(PADAPTER_BLOCK adapter) {
    PFW_CMD_CONTEXT ctx = &adapter->FwCmd;
    // The records are copied out under the lock and queued without it. Resetting the count in the
    // same lock section means that two callers cannot take the same record.
    FW_CMD_FAILED_COMPLETION taken[FW_CMD_SLOT_COUNT];
    NdisAcquireSpinLock(&ctx->SlotLock);
    ULONG n = ctx->FailedCount;
    if (n != 0) {
        MemoryCopy(taken, ctx->Failed, n * sizeof(taken[0]));
    }
    ctx->FailedCount = 0;
    NdisReleaseSpinLock(&ctx->SlotLock);
    for (ULONG i = 0; i < n; i++) {
        // The record begins with its marker, by which KqCmdCompleteAsync tells it from the plain
        // slot index queued for a successful command.
        if (!NT_SUCCESS(KQEnqueueInternalCmd(adapter, adapter->Ports[0], INTERNAL_CMD_FW_CMD_ASYNC_COMPLETE, &taken[i],
                                             sizeof(taken[i])))) {
            DBG_ERROR(DBG_COMP_FWCMD, "completion of a failed command (0x%08x) not queued", (unsigned)taken[i].Status);
        }
    }
}

// Puts the message into the slot at the write index and returns that index, or FW_CMD_NO_SLOT when
// the ring is full there. The caller must wake the command thread afterwards; storing alone sends
// nothing.
ULONG KqCmdStoreInfo(PADAPTER_BLOCK adapter, PFW_CMD_MSG msg) {
    PFW_CMD_CONTEXT ctx = &adapter->FwCmd;
    const FW_CMD_HEADER* header = (const FW_CMD_HEADER*)msg->Buffer;
    NdisAcquireSpinLock(&ctx->SlotLock);
    ULONG index = ctx->WriteIndex;
    PFW_CMD_SLOT slot = &ctx->Slots[index];
    ULONG64 now = KeQueryInterruptTime();
    // Only slots issued at raised IRQL are taken back here. A passive issuer waits for its own
    // command and frees the slot itself when the wait fails.
    if (slot->InUse && slot->Issuer == FW_CMD_ISSUER_RAISED && now - slot->StoredTime > (ULONG64)FW_CMD_RAISED_SLOT_LIFETIME) {
        // Its answer never came: without this the ring would stop here for good.
        DBG_ERROR(DBG_COMP_FWCMD, "slot %u (command 0x%02x) never completed; taken back", (unsigned)index,
                  slot->CmdId);
        ctx->TimedOut++;
        KqCmdFreeSlotLocked(adapter, index, STATUS_IO_TIMEOUT);
    }
    if (slot->InUse) {
        // A ring: the slot at the write index decides, even with others free.
        NdisReleaseSpinLock(&ctx->SlotLock);
        DBG_WARN(DBG_COMP_FWCMD, "slot %u busy, command 0x%02x refused", (unsigned)index, header->CmdId);
        // Needed on this path too, because taking back the old slot may have recorded a failed
        // completion.
        KqCmdQueueFailedCompletions(adapter);
        return FW_CMD_NO_SLOT;
    }
    ctx->WriteIndex = (UCHAR)((index + 1) % FW_CMD_SLOT_COUNT);
    // Each store gets a new generation, so an earlier user of this slot that still remembers its
    // number sees a mismatch.
    ULONG generation = slot->Generation + 1;
    MemoryZero(slot, sizeof(*slot));
    slot->Generation = generation;
    slot->InUse = 1;
    slot->Port = msg->Port;
    slot->CmdId = header->CmdId;
    slot->SeqNum = header->SeqNum;
    slot->EventId = KqCmdGetRspEventId(adapter, header->CmdId);
    slot->CmdType = msg->CmdType;
    // Only bit 0 of the response type says whether an answer is awaited; the other bits play no
    // part here.
    slot->RspAwaited = (UCHAR)(msg->RspType & 1u);
    slot->CompletionRoutine = msg->CompletionRoutine;
    slot->CompletionContext = msg->CompletionContext;
    slot->CompletionArgument = msg->CompletionArgument;
    slot->Msg = msg;
    slot->Status = STATUS_UNSUCCESSFUL;
    slot->Sent = 0;
    // The IRQL at the store decides who ends the command. At PASSIVE_LEVEL the issuer waits and
    // cleans up; above it nobody may block, so the completion path or the expiry does.
    slot->Issuer = (KeGetCurrentIrql() > PASSIVE_LEVEL) ? FW_CMD_ISSUER_RAISED : FW_CMD_ISSUER_PASSIVE;
    if (slot->Issuer == FW_CMD_ISSUER_RAISED) {
        // Recorded with the store, before any thread can see the slot.
        slot->Status = STATUS_PENDING;
    }
    slot->StoredTime = now;
    msg->SlotIndex = index;
    msg->Status = STATUS_UNSUCCESSFUL;
    KqCmdAddRef(msg);   // the slot's reference
    // Cleared here, before anyone can complete the slot, so that no
    // completion is lost between the waiter's check and its wait.
    KeClearEvent(&ctx->TxDoneEvent[index]);
    KeClearEvent(&ctx->ResponseEvent[index]);
    NdisReleaseSpinLock(&ctx->SlotLock);
    KqCmdQueueFailedCompletions(adapter);
    return index;
}

// Times out raised-IRQL commands that were never answered and returns the milliseconds until the
// next one falls due, or 0 when none is pending. Slots whose routine is already queued are passed
// over, as the control thread will free them.
ULONG KqCmdExpireRaisedSlots(PADAPTER_BLOCK adapter) {
    PFW_CMD_CONTEXT ctx = &adapter->FwCmd;
    if (!ctx->Initialised) {
        return 0;
    }
    ULONG64 now = KeQueryInterruptTime();
    ULONG64 next = 0;
    NdisAcquireSpinLock(&ctx->SlotLock);
    for (ULONG i = 0; i < FW_CMD_SLOT_COUNT; i++) {
        PFW_CMD_SLOT slot = &ctx->Slots[i];
        if (!slot->InUse || slot->Issuer != FW_CMD_ISSUER_RAISED || slot->RoutineQueued) {
            continue;
        }
        ULONG64 due = slot->StoredTime + (ULONG64)FW_CMD_RAISED_SLOT_LIFETIME;
        if (now >= due) {
            DBG_ERROR(DBG_COMP_FWCMD, "slot %u (command 0x%02x) never completed; timed out", (unsigned)i,
                      slot->CmdId);
            ctx->TimedOut++;
            KqCmdFreeSlotLocked(adapter, i, STATUS_IO_TIMEOUT);
        } else if (next == 0 || due - now < next) {
            next = due - now;
        }
    }
    NdisReleaseSpinLock(&ctx->SlotLock);
    KqCmdQueueFailedCompletions(adapter);
    if (next == 0) {
        return 0;
    }
    // Interrupt time counts in 100 ns units, 10,000 to the millisecond. Rounding up keeps the
    // caller from waking too early: 15,000 units give 24,999 / 10,000 = 2 ms.
    ULONG ms = (ULONG)((next + 9999u) / 10000u);
    return (ms == 0) ? 1 : ms;
}

// Sent says that the command reached the ring. From then on events may complete the slot, a waiter
// no longer extends its transmit wait, and a failed send no longer frees it.
void KqCmdMarkSlotSent(PADAPTER_BLOCK adapter, ULONG slotIndex) {
    if (slotIndex < FW_CMD_SLOT_COUNT) {
        NdisAcquireSpinLock(&adapter->FwCmd.SlotLock);
        adapter->FwCmd.Slots[slotIndex].Sent = 1;
        NdisReleaseSpinLock(&adapter->FwCmd.SlotLock);
    }
}

static void KqCmdSetResponseAwaited(PADAPTER_BLOCK adapter, UCHAR value) {
    NdisAcquireSpinLock(&adapter->FwCmd.SlotLock);
    adapter->FwCmd.ResponseAwaited.Store(value);
    NdisReleaseSpinLock(&adapter->FwCmd.SlotLock);
}

static void KqCmdWakeThread(PADAPTER_BLOCK adapter) {
    NdisSetEvent(&adapter->FwCmdThread.WakeEvent);
}

NTSTATUS KqCmdWaitEvent(PADAPTER_BLOCK adapter, PKEVENT event, LONG64 timeout100ns) {
    KQ_UNUSED(adapter);
    LARGE_INTEGER timeout;
    // A negative value is a relative time for the kernel, in 100 ns units. A timeout of 0 does not
    // mean "do not wait" but selects 30 seconds.
    timeout.QuadPart = -((timeout100ns == 0) ? 30LL * 10000000LL : timeout100ns);
    return KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &timeout);
}

// The passive caller's wait for transmit completion and response.  Reads
// the outcome from the message, which it keeps alive with its reference.
static NTSTATUS KqCmdWaitForCompletion(PADAPTER_BLOCK adapter, PFW_CMD_MSG msg, ULONG index, UCHAR rspAwaited) {
    PFW_CMD_CONTEXT ctx = &adapter->FwCmd;
    NTSTATUS result;
    BOOLEAN txOk = TRUE;
    NdisAcquireSpinLock(&ctx->SlotLock);
    // The completion may have come between the store and this point. Released covers a slot that
    // was freed with an error before the command was ever sent.
    BOOLEAN finished = msg->TxDone || msg->Released;
    NdisReleaseSpinLock(&ctx->SlotLock);
    if (!finished) {
        result = KqCmdWaitEvent(adapter, &ctx->TxDoneEvent[index], FW_CMD_TX_DONE_TIMEOUT);
        if (result == STATUS_TIMEOUT) {
            // Once more only when the command never reached the ring.
            NdisAcquireSpinLock(&ctx->SlotLock);
            // The slot must still hold this message; its index alone proves nothing once the slot
            // has been reused.
            BOOLEAN again = !msg->TxDone && !msg->Released && ctx->Slots[index].Msg == msg && !ctx->Slots[index].Sent;
            NdisReleaseSpinLock(&ctx->SlotLock);
            if (again) {
                result = KqCmdWaitEvent(adapter, &ctx->TxDoneEvent[index], FW_CMD_TX_DONE_TIMEOUT);
            }
        }
        txOk = (result == STATUS_SUCCESS);
    }
    NdisAcquireSpinLock(&ctx->SlotLock);
    // Taken as one snapshot under the lock, so that the three values belong together when the next
    // step is chosen.
    BOOLEAN released = msg->Released;
    BOOLEAN rspReceived = msg->RspReceived;
    NTSTATUS status = msg->Status;
    NdisReleaseSpinLock(&ctx->SlotLock);

    if (!txOk) {
        // Without a transmit completion no answer can be expected, so the response wait is
        // skipped.
        result = STATUS_TIMEOUT;
    } else if (rspAwaited && !rspReceived && !released) {
        BOOLEAN lowPower = KqRegLowPowerEnable(adapter) != 0;
        if (lowPower) {
            KqCmdSetResponseAwaited(adapter, 1);
        }
        result = KqCmdWaitEvent(adapter, &ctx->ResponseEvent[index], FW_CMD_RESPONSE_TIMEOUT);
        if (result == STATUS_SUCCESS) {
            // The event says only that the command ended. Whether it succeeded is in the message,
            // since a freed slot sets the same event.
            NdisAcquireSpinLock(&ctx->SlotLock);
            result = msg->Status;
            NdisReleaseSpinLock(&ctx->SlotLock);
        } else if (lowPower) {
            // No answer is coming: do not keep the device from sleeping.
            KqCmdSetResponseAwaited(adapter, 0);
        }
    } else {
        result = status;
    }

    if (result != STATUS_SUCCESS) {
        NdisAcquireSpinLock(&ctx->SlotLock);
        PFW_CMD_SLOT slot = &ctx->Slots[index];
        // After a failure the slot is freed, provided it still holds this message, so that the
        // ring can move on and a late answer finds nothing to complete. After a success it is left
        // alone: the completion path has freed it, or will once the queued routine has run.
        if (slot->InUse && slot->Msg == msg) {
            KqCmdFreeSlotLocked(adapter, index, result);
        }
        NdisReleaseSpinLock(&ctx->SlotLock);
    }
    if (result == STATUS_TIMEOUT) {
        // The kernel's timeout passes NT_SUCCESS; a command that never
        // completed must read as a failure to every caller.
        NdisAcquireSpinLock(&ctx->SlotLock);
        ctx->TimedOut++;
        NdisReleaseSpinLock(&ctx->SlotLock);
        DBG_ERROR(DBG_COMP_FWCMD, "command 0x%02x slot %u timed out",
                  ((const FW_CMD_HEADER*)msg->Buffer)->CmdId, (unsigned)index);
        result = STATUS_IO_TIMEOUT;
    }
    return result;
}

// At PASSIVE_LEVEL this returns the command's final outcome; above it, STATUS_PENDING as soon as
// the command is stored. The caller keeps its own reference to the message in both cases.
NTSTATUS KqCmdEnqueueFWCmd(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PFW_CMD_MSG msg) {
    KQ_UNUSED(port);
    const FW_CMD_HEADER* header = (const FW_CMD_HEADER*)msg->Buffer;
    // During deinitialisation one command still passes, CMD_ID_RESET_PDMA.
    if (AdapterFlagTest(adapter, ADAPTER_FLAG_FW_CMD_BLOCKED) && header->CmdId != CMD_ID_RESET_PDMA) {
        DBG_WARN(DBG_COMP_FWCMD, "command 0x%02x refused while deinitialising", header->CmdId);
        return STATUS_UNSUCCESSFUL;
    }
    ULONG index = KqCmdStoreInfo(adapter, msg);
    if (index == FW_CMD_NO_SLOT) {
        return STATUS_UNSUCCESSFUL;
    }
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        // The store marked the slot pending; nobody waits here.
        KqCmdWakeThread(adapter);
        return STATUS_PENDING;
    }
    UCHAR rspAwaited = (UCHAR)(msg->RspType & 1u);
    // The wake-up follows the store: a thread woken earlier could find the ring empty and go back
    // to sleep.
    KqCmdWakeThread(adapter);
    return KqCmdWaitForCompletion(adapter, msg, index, rspAwaited);
}

// Builds the message, hands it to KqCmdEnqueueFWCmd and drops the issuer's reference whatever the
// result. At PASSIVE_LEVEL the status is that of the command itself; at raised IRQL success means
// merely that it was stored, and `routine` learns the outcome.
NTSTATUS KqCmdSendSetQueryRequest(PPORT_BLOCK port, UCHAR cmdId, UCHAR cmdType, UCHAR extCmdId, UCHAR setQuery,
                                  UCHAR rspType, const VOID* payload, USHORT payloadLength,
                                  PFW_CMD_COMPLETION_ROUTINE routine, ULONG64 context, ULONG argument) {
    if (port == NULL || port->Adapter == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    PADAPTER_BLOCK adapter = port->Adapter;
    PFW_CMD_CONTEXT ctx = &adapter->FwCmd;
    DBG_VERBOSE(DBG_COMP_FWCMD, "send %s (0x%02x) %s, %s", cmdType == EXT_CID && extCmdId != 0 ? GetExtCmdIdName(extCmdId)
                                                                                            : GetCmdIdName(cmdId),
                cmdType == EXT_CID && extCmdId != 0 ? extCmdId : cmdId, GetCmdTypeName(cmdType),
                GetInitCmdRspTypeName(rspType));
    if (!NdisCommonCheckDriverOwn(adapter)) {
        DBG_WARN(DBG_COMP_FWCMD, "no driver own, command 0x%02x not sent", cmdId);
        return STATUS_UNSUCCESSFUL;
    }
    BOOLEAN normal = ctx->FirmwareMode != FW_CMD_MODE_DOWNLOAD;
    // The check is left out in download mode, where the firmware that it asks about is still being
    // loaded.
    if (normal && !IsFirmwareRunning(adapter)) {
        DBG_WARN(DBG_COMP_FWCMD, "firmware not running, command 0x%02x not sent", cmdId);
        return STATUS_UNSUCCESSFUL;
    }
    if (AdapterFlagTest(adapter, ADAPTER_FLAG_CLOSING) && AdapterFlagTest(adapter, ADAPTER_FLAG_SURPRISE_REMOVED)) {
        return STATUS_UNSUCCESSFUL;
    }
    if (payloadLength != 0 && payload == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG total = FW_CMD_HEADER_SIZE + (ULONG)payloadLength;
    PFW_CMD_MSG msg = KqCmdAllocCmdMsg(adapter, total);
    if (msg == NULL) {
        DBG_ERROR(DBG_COMP_FWCMD, "no message for command 0x%02x (%u bytes)", cmdId, (unsigned)total);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    msg->CmdType = cmdType;
    msg->ExtCmdId = extCmdId;
    msg->RspType = rspType;
    msg->CompletionRoutine = routine;
    msg->CompletionContext = context;
    msg->CompletionArgument = argument;
    msg->Port = port;
    // Download data chunks travel on their own ring; everything else on the
    // command ring.
    msg->RingSelector = (!normal && cmdType == KQ_FW_SCATTER) ? FW_CMD_RING_DOWNLOAD_DATA : FW_CMD_RING_COMMAND;

    PFW_CMD_HEADER header = (PFW_CMD_HEADER)msg->Buffer;
    // The cast loses nothing, since KqCmdAllocCmdMsg has refused totals above 0xFFFF.
    header->TotalLength = (USHORT)total;
    BOOLEAN scatter = (cmdType == KQ_FW_SCATTER);
    BOOLEAN standardMarks = normal || cmdType == KQ_TARGET_ADDRESS_LEN_REQ || cmdType == KQ_FW_START_REQ ||
                            cmdType == KQ_PATCH_FINISH_REQ || cmdType == KQ_PATCH_SEM_CONTROL;
    if (scatter && !normal) {
        header->Mark02 = 0xF800;
        header->Mark05 = 0xA0;
        header->Mark07 = 0x03;
        header->Mark25 = 0xA0;
    } else if (standardMarks) {
        header->Mark02 = 0x8000;
        header->Mark05 = 0xA0;
        header->Mark07 = 0x02;
        header->Mark25 = 0xA0;
    }
    if (cmdType == EXT_CID) {
        header->ExtMark = 0x8000;
        header->ExtCmdId = extCmdId;
    }
    UCHAR seq = KqGetCmdSeqNum(adapter, 0, 1);
    // Scatter chunks carry data, not a command, so their command and sequence fields stay zero. A
    // sequence number is still drawn for them.
    if (!scatter) {
        header->CmdId = cmdId;
        header->SeqNum = seq;
    }
    if (normal) {
        // This length covers 32 bytes of the header plus the payload, unlike TotalLength, which
        // covers the full header. A payload of 8 bytes gives 40.
        header->CmdPartLength = (USHORT)(payloadLength + 32u);
        header->SetQuery = setQuery;
        header->Mark2A = 3;
    }
    if (payloadLength != 0) {
        // The payload is copied into the message, so the caller's memory need not outlive this
        // call, even when the command is sent later.
        MemoryCopy(msg->Buffer + FW_CMD_HEADER_SIZE, payload, payloadLength);
    }

    NTSTATUS status = KqCmdEnqueueFWCmd(adapter, port, msg);
    if (status == STATUS_PENDING) {
        status = STATUS_SUCCESS;   // the slot keeps the message until it completes
    }
    KqCmdRelease(adapter, msg);    // the issuer's reference
    return status;
}

// ---- the command thread's pass ------------------------------------------------------------
NTSTATUS KqCmdDequeueFWCmd(PADAPTER_BLOCK adapter) {
    DBG_FUNC_ENTRY();
    // The pass starts at the read index and hands over stored commands until it meets the write
    // index. With the read index at 8 and the write index at 1, slots 8, 9 and 0 are handled and
    // the pass stops at 1.
    PFW_CMD_CONTEXT ctx = &adapter->FwCmd;
    NTSTATUS status = STATUS_SUCCESS;
    if (!ctx->Initialised) {
        DBG_FUNC_EXIT(status);
        return status;   // no slot was ever set up, so none holds a command
    }
    if (KqRegLowPowerEnable(adapter) != 0 && AdapterFlagTest(adapter, ADAPTER_FLAG_FW_OWN_PENDING)) {
        DBG_FUNC_EXIT(STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;   // the commands wait for the next wake-up
    }
    NdisAcquireSpinLock(&ctx->SlotLock);
    for (ULONG walked = 0; walked < FW_CMD_SLOT_COUNT; walked++) {
        ULONG index = ctx->ReadIndex;
        PFW_CMD_SLOT slot = &ctx->Slots[index];
        BOOLEAN waiting = slot->InUse && slot->Msg != NULL && !slot->Handed;
        // With all ten slots stored the write index has caught up with the
        // read index; the unsent slot there still has to go.
        if (index == ctx->WriteIndex && !waiting) {
            break;
        }
        if (waiting) {
            PFW_CMD_MSG msg = slot->Msg;
            ULONG generation = slot->Generation;
            // Set before the lock is dropped, so that neither another pass nor
            // KqCmdChkPendingFWCmds still takes the command for unsent.
            slot->Handed = 1;
            KqCmdAddRef(msg);   // the thread's reference while it sends
            // The send runs without the slot lock, because KqCmdMarkSlotSent and the completion
            // path take it. The slot can be freed meanwhile; the extra reference keeps the message
            // valid until the send returns.
            NdisReleaseSpinLock(&ctx->SlotLock);
            if (NdisCommonCheckDriverOwn(adapter)) {
                CHIP_OP_CMD_SEND* send = adapter->ChipOps.CmdSendMsg;
                status = (send != NULL) ? send(adapter, msg, msg->RingSelector) : STATUS_NOT_SUPPORTED;
            } else {
                status = STATUS_UNSUCCESSFUL;
                DBG_WARN(DBG_COMP_FWCMD, "no driver own, slot %u not sent", (unsigned)index);
            }
            NdisAcquireSpinLock(&ctx->SlotLock);
            // The generation shows whether the slot still holds the command that failed. If it was
            // marked sent, its completion or its timeout ends it instead.
            if (!NT_SUCCESS(status) && slot->InUse && slot->Generation == generation && !slot->Sent) {
                // Not placed: release the slot now rather than leave it (and
                // the ring behind it) blocked until a completion that never comes.
                KqCmdFreeSlotLocked(adapter, index, status);
            }
            KqCmdRelease(adapter, msg);
        }
        // The index moves on after a failed send as well, so one bad command does not stop those
        // behind it. The status returned is that of the last command tried.
        ctx->ReadIndex = (UCHAR)((index + 1) % FW_CMD_SLOT_COUNT);
    }
    NdisReleaseSpinLock(&ctx->SlotLock);
    KqCmdQueueFailedCompletions(adapter);
    DBG_FUNC_EXIT(status);
    return status;
}

// ---- completions ------------------------------------------------------------------------------
ULONG KqCmdEventCompleteWaitingFwCmdSeq(PADAPTER_BLOCK adapter, ULONG eventId, ULONG slotIndex, NTSTATUS status,
                                        UCHAR seqNum) {
    // Serves two sources. A transmit completion names its slot, while a firmware event carries
    // only its number and perhaps a sequence number, so its slot has to be searched for. Returns
    // the slot index, or FW_CMD_NO_SLOT when nothing matched.
    PFW_CMD_CONTEXT ctx = &adapter->FwCmd;
    if (!ctx->Initialised || eventId == FW_EVENT_ID_DEBUG_MSG) {
        return FW_CMD_NO_SLOT;
    }
    if (eventId > FW_EVENT_ID_TX_DONE || (eventId == FW_EVENT_ID_TX_DONE && slotIndex >= FW_CMD_SLOT_COUNT)) {
        return FW_CMD_NO_SLOT;
    }
    BOOLEAN queueAsync = FALSE;
    NdisAcquireSpinLock(&ctx->SlotLock);
    ULONG index = slotIndex;
    if (eventId < FW_EVENT_ID_TX_DONE) {
        index = FW_CMD_NO_SLOT;
        BOOLEAN idOnly = FALSE;
        // Oldest store first (the slot after the write index), and only
        // commands already on the ring: the sequence counter hands out 1
        // twice in a row where it wraps, so two commands in flight can share
        // a number, and an answer must not land on the one not yet sent.
        for (ULONG k = 0; k < FW_CMD_SLOT_COUNT; k++) {
            // The write index points at the slot that will be reused next, which is the oldest.
            // With it at 3 the order is 3 to 9, then 0 to 2.
            ULONG i = (ctx->WriteIndex + k) % FW_CMD_SLOT_COUNT;
            PFW_CMD_SLOT s = &ctx->Slots[i];
            if (!s->InUse || s->EventId != eventId) {
                continue;
            }
            // A sequence number in the event pairs it with its own command; a
            // late answer to a command that gave up completes nothing else.
            if ((seqNum != 0 && s->SeqNum != seqNum) || !s->Sent) {
                idOnly = TRUE;
                continue;
            }
            index = i;
            break;
        }
        if (index == FW_CMD_NO_SLOT) {
            if (idOnly) {
                ctx->StaleResponses++;
                DBG_WARN(DBG_COMP_FWCMD, "event 0x%02x seq %u matches no waiting command", (unsigned)eventId,
                         seqNum);
            }
            NdisReleaseSpinLock(&ctx->SlotLock);
            return FW_CMD_NO_SLOT;
        }
    }
    PFW_CMD_SLOT slot = &ctx->Slots[index];
    if (!slot->InUse) {
        NdisReleaseSpinLock(&ctx->SlotLock);
        return index;
    }
    PFW_CMD_MSG msg = slot->Msg;
    // A command not yet on the ring can only fail here. A success reported for it is ignored, and
    // the slot waits for its turn.
    if (!slot->Sent) {
        if (status != STATUS_SUCCESS) {
            slot->TxDone = 1;
            if (msg != NULL) {
                msg->TxDone = 1;
            }
            KqCmdFreeSlotLocked(adapter, index, status);
        }
        NdisReleaseSpinLock(&ctx->SlotLock);
        KqCmdQueueFailedCompletions(adapter);
        return index;
    }
    slot->Status = status;
    if (msg != NULL) {
        msg->Status = status;
    }
    // An answer proves that the command was transmitted, so it also sets the transmit mark when it
    // overtakes the transmit completion. A completion that follows finds the mark already set.
    if (!slot->TxDone) {
        slot->TxDone = 1;
        if (msg != NULL) {
            msg->TxDone = 1;
        }
        KeSetEvent(&ctx->TxDoneEvent[index], 0, FALSE);
    }
    if (slot->RspAwaited && eventId < FW_EVENT_ID_TX_DONE && !slot->RspReceived) {
        slot->RspReceived = 1;
        if (msg != NULL) {
            msg->RspReceived = 1;
        }
        if (KqRegLowPowerEnable(adapter) != 0) {
            ctx->ResponseAwaited.Store(0);
        }
        KeSetEvent(&ctx->ResponseEvent[index], 0, FALSE);
        // Without a routine the slot can go at once, and the waiter reads the result from the
        // message. With one, the slot has to keep the routine and its arguments until the control
        // thread has used them.
        if (slot->CompletionRoutine == NULL) {
            KqCmdFreeSlotLocked(adapter, index, status);
        } else {
            queueAsync = TRUE;   // the slot stays reserved until the routine ran
            slot->RoutineQueued = 1;
        }
    }
    // A transmit completion ends only commands that await no answer. One that does keeps its slot
    // until its event arrives.
    if (slot->InUse && !queueAsync && status == STATUS_SUCCESS &&
        ((eventId == FW_EVENT_ID_TX_DONE && !slot->RspAwaited) ||
         (eventId < FW_EVENT_ID_TX_DONE && slot->RspAwaited && slot->CompletionRoutine == NULL))) {
        KqCmdFreeSlotLocked(adapter, index, STATUS_SUCCESS);
    }
    if (slot->InUse && status != STATUS_SUCCESS && slot->Issuer == FW_CMD_ISSUER_RAISED) {
        // Nobody waits on a raised-IRQL command: a failure ends it here.
        KqCmdFreeSlotLocked(adapter, index, status);
    }
    NdisReleaseSpinLock(&ctx->SlotLock);
    KqCmdQueueFailedCompletions(adapter);
    if (queueAsync) {
        ULONG data = index;
        // Queued after the lock is released. The data is the bare slot index, which
        // KqCmdCompleteAsync hands on to KqCmdCompleteAsyncSlot.
        if (!NT_SUCCESS(KQEnqueueInternalCmd(adapter, adapter->Ports[0], INTERNAL_CMD_FW_CMD_ASYNC_COMPLETE, &data,
                                             sizeof(data)))) {
            // Without the control thread the routine cannot run; do not keep the slot.
            DBG_ERROR(DBG_COMP_FWCMD, "completion of slot %u not queued", (unsigned)index);
            NdisAcquireSpinLock(&ctx->SlotLock);
            // The lock was free in between, so the slot is freed only if it still holds the same
            // message.
            if (slot->InUse && slot->Msg == msg) {
                KqCmdFreeSlotLocked(adapter, index, STATUS_UNSUCCESSFUL);
            }
            NdisReleaseSpinLock(&ctx->SlotLock);
        }
    }
    return index;
}

// For callers without a sequence number: passing 0 pairs an event with a command by its event
// number alone.
ULONG KqCmdEventCompleteWaitingFwCmd(PADAPTER_BLOCK adapter, ULONG eventId, ULONG slotIndex, NTSTATUS status) {
    return KqCmdEventCompleteWaitingFwCmdSeq(adapter, eventId, slotIndex, status, 0);
}

// Runs on the control thread for a slot index queued by the completion path. The routine is called
// without the slot lock, so it may itself send commands; the slot stays in use meanwhile, which
// keeps the ring from reusing it.
void KqCmdCompleteAsyncSlot(PADAPTER_BLOCK adapter, ULONG slotIndex) {
    if (slotIndex >= FW_CMD_SLOT_COUNT) {
        return;
    }
    PFW_CMD_CONTEXT ctx = &adapter->FwCmd;
    NdisAcquireSpinLock(&ctx->SlotLock);
    PFW_CMD_SLOT slot = &ctx->Slots[slotIndex];
    PFW_CMD_COMPLETION_ROUTINE routine = slot->InUse ? slot->CompletionRoutine : NULL;
    ULONG64 context = slot->CompletionContext;
    ULONG argument = slot->CompletionArgument;
    ULONG generation = slot->Generation;
    BOOLEAN inUse = slot->InUse;
    NdisReleaseSpinLock(&ctx->SlotLock);
    if (!inUse) {
        return;
    }
    NTSTATUS result = (routine != NULL) ? routine(context, argument, STATUS_SUCCESS) : STATUS_SUCCESS;
    NdisAcquireSpinLock(&ctx->SlotLock);
    // The command may have been failed while the routine ran and the slot given to another one.
    // The generation keeps that newer command from being freed by mistake.
    if (slot->InUse && slot->Generation == generation) {
        KqCmdFreeSlotLocked(adapter, slotIndex, result);
    }
    NdisReleaseSpinLock(&ctx->SlotLock);
}

// The first ULONG tells the two kinds of data apart: the marker announces a whole failure record,
// anything else is a slot index. Both are copied out rather than read in place, so `data` need not
// be aligned.
void KqCmdCompleteAsync(PADAPTER_BLOCK adapter, const UCHAR* data) {
    ULONG marker = 0;
    MemoryCopy(&marker, data, sizeof(marker));
    if (marker != FW_CMD_FAILED_COMPLETION_MARKER) {
        KqCmdCompleteAsyncSlot(adapter, marker);
        return;
    }
    FW_CMD_FAILED_COMPLETION f;
    MemoryCopy(&f, data, sizeof(f));
    if (f.Routine != NULL) {
        (void)f.Routine(f.Context, f.Argument, f.Status);
    }
}

// Ends all commands in the ring, sent or not. Passive waiters wake and read `status` from their
// message, while routines of raised-IRQL commands are queued with it after the lock is released.
void KqCmdFailPendingFWCmds(PADAPTER_BLOCK adapter, NTSTATUS status) {
    PFW_CMD_CONTEXT ctx = &adapter->FwCmd;
    if (!ctx->Initialised) {
        return;
    }
    NdisAcquireSpinLock(&ctx->SlotLock);
    for (ULONG i = 0; i < FW_CMD_SLOT_COUNT; i++) {
        if (ctx->Slots[i].InUse) {
            KqCmdFreeSlotLocked(adapter, i, status);
        }
    }
    NdisReleaseSpinLock(&ctx->SlotLock);
    KqCmdQueueFailedCompletions(adapter);
}

NTSTATUS KqCmdChkPendingFWCmds(PADAPTER_BLOCK adapter) {
    PFW_CMD_CONTEXT ctx = &adapter->FwCmd;
    NTSTATUS status = STATUS_SUCCESS;
    NdisAcquireSpinLock(&ctx->SlotLock);
    for (ULONG i = 0; i < FW_CMD_SLOT_COUNT; i++) {
        PFW_CMD_SLOT slot = &ctx->Slots[i];
        // Only commands not yet handed to the chip count as pending; one that was sent and still
        // awaits its answer does not.
        if (slot->InUse && slot->Msg != NULL && !slot->Handed) {
            status = STATUS_UNSUCCESSFUL;
            break;
        }
    }
    NdisReleaseSpinLock(&ctx->SlotLock);
    return status;
}

// Gives the command thread up to 10 waits of 50 ms, half a second in all, to hand over what is
// stored. It returns success even when commands remain, so the caller cannot conclude that the
// ring is empty.
NTSTATUS KqCmdFlushFWCmds(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(port);
    for (ULONG tries = 0; tries < 10 && !NT_SUCCESS(KqCmdChkPendingFWCmds(adapter)); tries++) {
        if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
            break;   // never sleep at raised IRQL
        }
        NdisMSleep(50000);
    }
    return STATUS_SUCCESS;
}
