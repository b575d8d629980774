// Internal control commands: work that a timer callback, the interrupt DPC,
// an event handler or a WDI request hands to a system thread to run at
// passive level, in order.  A command is a 32-bit id, the number of the port
// it concerns and up to 1,024 bytes of data copied at once; bit 28 of the id
// routes it to the control-command thread, bit 29 to the P2P command thread.
// Commands come from a fixed pool of 32 blocks.  The same module keeps the
// pool of 16 small firmware command messages and the sequence counters.
//
// All routines here may run at any IRQL up to DISPATCH_LEVEL; the free lists
// and each queue have their own spin lock, held only for the list operation,
// and never two of them at once.
#pragma once

#include "Common/KqBase.h"
#include "Common/FwCmd.h"
#include "Common/KqAtomic.h"

typedef ULONG INTERNAL_CMD_ID;
#define INTERNAL_CMD_TO_CONTROL 0x10000000u   // control-command thread (wins over bit 29)
#define INTERNAL_CMD_TO_P2P 0x20000000u       // P2P command thread

#define INTERNAL_CMD_POOL_SIZE 32u
#define INTERNAL_CMD_DATA_SIZE 1024u
#define KQ_MSG_CMD_POOL_SIZE 16u
#define KQ_MSG_CMD_BUFFER_SIZE 256u
#define KQ_CMD_SEQ_COUNTERS 4u
// Sequence counters.
#define KQ_SEQ_FW_CMD 0u         // firmware commands
#define KQ_SEQ_FW_DOWNLOAD 1u    // firmware-download commands
#define KQ_SEQ_MGMT_FRAME 3u     // management frames the driver sends

// A block belongs to one context at a time: the producer that took it from
// the free list until it is queued, the thread that dequeued it until it
// goes back; only its link is touched while it sits on a list.
typedef struct _INTERNAL_CMD INTERNAL_CMD, *PINTERNAL_CMD;
struct _INTERNAL_CMD {
    INTERNAL_CMD_ID Id;
    ULONG PortNumber;
    PUCHAR Data;          // the block's own 1,024-byte buffer
    ULONG Length;         // bytes of Data in use
    UCHAR Reserved;       // cleared when the block is handed out
    USHORT Index;         // 0..31 in the pool
    // Link in the free list or in a thread queue (never in both): under the
    // lock of the list it is on.
    PINTERNAL_CMD Next;
};

// A FIFO of commands {count, head, tail} with its spin lock (the lock keeps
// the saved IRQL).  Used for the free list and for both thread queues.
typedef struct _INTERNAL_CMD_QUEUE {
    NDIS_SPIN_LOCK Lock;   // a leaf lock: held for the list operation only
    ULONG Count KQ_GUARDED_BY(Lock);
    PINTERNAL_CMD Head KQ_GUARDED_BY(Lock);
    PINTERNAL_CMD Tail KQ_GUARDED_BY(Lock);
} INTERNAL_CMD_QUEUE, *PINTERNAL_CMD_QUEUE;

// The free firmware messages, linked through their PoolNext.
typedef struct _FW_CMD_MSG_LIST {
    NDIS_SPIN_LOCK Lock;   // a leaf lock: held for the list operation only
    PFW_CMD_MSG Head KQ_GUARDED_BY(Lock);
    PFW_CMD_MSG Tail KQ_GUARDED_BY(Lock);
    ULONG Count KQ_GUARDED_BY(Lock);
} FW_CMD_MSG_LIST;

typedef struct _INTERNAL_CMD_CONTEXT {
    INTERNAL_CMD_QUEUE FreeList;
    // Entries 0..31 hold the command blocks, 32..47 the firmware messages,
    // so that teardown releases exactly what was allocated.  Written by the
    // pools' set-up and release alone: bring-up before the threads start,
    // teardown after they stopped.
    PVOID Table[INTERNAL_CMD_POOL_SIZE + KQ_MSG_CMD_POOL_SIZE];
    // Woken through the control thread's wake event.
    INTERNAL_CMD_QUEUE ControlQueue;
    FW_CMD_MSG_LIST MsgFreeList;
    // The sequence counters: taken from any thread (KqGetCmdSeqNum).
    KQ_ATOMIC<UCHAR> SeqNum[KQ_CMD_SEQ_COUNTERS];
} INTERNAL_CMD_CONTEXT;

void KqInitInternalCmdBufferPool(PADAPTER_BLOCK adapter);
void KqInitInternalCmdQueue(PINTERNAL_CMD_QUEUE queue);
// NULL while the adapter is halting or when the pool is empty.
PINTERNAL_CMD KqGetInternalCmdBuffer(PADAPTER_BLOCK adapter);
void KqReturnInternalCmdBuffer(PADAPTER_BLOCK adapter, PINTERNAL_CMD cmd);
// Copies `length` bytes (at most 1,024) of `data` and queues the command to
// the thread its id selects; `data` may be reused at once.  Returns
// STATUS_UNSUCCESSFUL (traced) when the adapter is halting, the port is
// missing, no block is free, the data are too long or the id selects no
// thread.
KQ_NODISCARD NTSTATUS KQEnqueueInternalCmd(PADAPTER_BLOCK adapter, PPORT_BLOCK port, INTERNAL_CMD_ID id,
                                           const VOID* data, ULONG length);
void KqFreeInternalCmdBufferPool(PADAPTER_BLOCK adapter);
// Takes the head of a thread queue (NULL when empty), under its lock.
PINTERNAL_CMD KqDequeueInternalCmd(PINTERNAL_CMD_QUEUE queue);

void KqInitMsgCmdBufferPool(PADAPTER_BLOCK adapter);
PFW_CMD_MSG KqGetMsgCmdBuffer(PADAPTER_BLOCK adapter);
void KqReturnMsgCmdBuffer(PADAPTER_BLOCK adapter, PFW_CMD_MSG message);
void KqFreeMsgCmdBufferPool(PADAPTER_BLOCK adapter);

// Advances counter `index` (0..3) when `advance` is non-zero, modulo 100,
// and returns it (1 while it is 0).
UCHAR KqGetCmdSeqNum(PADAPTER_BLOCK adapter, ULONG index, UCHAR advance);
