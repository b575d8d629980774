// NDIS services the driver calls (memory, events, locks, timers, work items,
// sleep), under their NDIS 6 names.  Implemented in user mode by os/src.
#pragma once

#include "os/kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef PVOID NDIS_HANDLE;
typedef NDIS_HANDLE* PNDIS_HANDLE;

typedef struct _NDIS_OBJECT_HEADER {
    UCHAR Type;
    UCHAR Revision;
    USHORT Size;
} NDIS_OBJECT_HEADER, *PNDIS_OBJECT_HEADER;
static_assert(sizeof(NDIS_OBJECT_HEADER) == 4, "NDIS_OBJECT_HEADER");

#define NDIS_OBJECT_TYPE_DEFAULT 0x80
#define NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS 0x97
#define NDIS_OBJECT_TYPE_STATUS_INDICATION 0x98
#define NDIS_TIMER_CHARACTERISTICS_REVISION_1 1

// ---- memory ------------------------------------------------------------------
typedef enum _EX_POOL_PRIORITY {
    LowPoolPriority = 0,
    NormalPoolPriority = 16,
    HighPoolPriority = 32
} EX_POOL_PRIORITY;

PVOID KQ_API NdisAllocateMemoryWithTagPriority(NDIS_HANDLE handle, UINT length, ULONG tag,
                                               EX_POOL_PRIORITY priority);
// length 0 frees whatever size was allocated; a non-zero length must match.
void KQ_API NdisFreeMemory(PVOID va, UINT length, UINT flags);
void KQ_API NdisFreeMemoryWithTagPriority(NDIS_HANDLE handle, PVOID va, ULONG tag);

// ---- events ------------------------------------------------------------------
typedef struct _NDIS_EVENT {
    KEVENT Event;
} NDIS_EVENT, *PNDIS_EVENT;

void KQ_API NdisInitializeEvent(PNDIS_EVENT event);   // notification event, not signalled
void KQ_API NdisSetEvent(PNDIS_EVENT event);
void KQ_API NdisResetEvent(PNDIS_EVENT event);
// milliseconds 0 waits forever.  TRUE when the event was signalled.
BOOLEAN KQ_API NdisWaitEvent(PNDIS_EVENT event, UINT milliseconds);

// ---- spin locks ------------------------------------------------------------------
// A capability, like KSPIN_LOCK (os/kernel.h).
typedef struct KQ_CAPABILITY("spin lock") _NDIS_SPIN_LOCK {
    KSPIN_LOCK SpinLock;
    KIRQL OldIrql;   // written by the holder
} NDIS_SPIN_LOCK, *PNDIS_SPIN_LOCK;

void KQ_API NdisAllocateSpinLock(PNDIS_SPIN_LOCK lock);
void KQ_API NdisFreeSpinLock(PNDIS_SPIN_LOCK lock);
void KQ_API NdisAcquireSpinLock(PNDIS_SPIN_LOCK lock) KQ_ACQUIRE(*lock);
void KQ_API NdisReleaseSpinLock(PNDIS_SPIN_LOCK lock) KQ_RELEASE(*lock);
void KQ_API NdisDprAcquireSpinLock(PNDIS_SPIN_LOCK lock) KQ_ACQUIRE(*lock);
void KQ_API NdisDprReleaseSpinLock(PNDIS_SPIN_LOCK lock) KQ_RELEASE(*lock);
// Not an NDIS routine: the verifier's check that the calling thread holds the
// lock (see KqAssertSpinLockHeld); the compiler assumes it held after.
void KQ_API NdisAssertSpinLockHeld(PNDIS_SPIN_LOCK lock) KQ_ASSERT_HELD(*lock);

// ---- read-write locks ------------------------------------------------------------
typedef struct KQ_CAPABILITY("read-write lock") _NDIS_RW_LOCK_EX NDIS_RW_LOCK_EX, *PNDIS_RW_LOCK_EX;
typedef struct _LOCK_STATE_EX {
    KIRQL OldIrql;
    UCHAR LockState;   // 1 read, 2 write (set by the acquire)
    UCHAR Flags;
} LOCK_STATE_EX, *PLOCK_STATE_EX;
#define NDIS_RWL_AT_DISPATCH_LEVEL 1

PNDIS_RW_LOCK_EX KQ_API NdisAllocateRWLock(NDIS_HANDLE handle);
void KQ_API NdisFreeRWLock(PNDIS_RW_LOCK_EX lock);
void KQ_API NdisAcquireRWLockRead(PNDIS_RW_LOCK_EX lock, PLOCK_STATE_EX state, UCHAR flags)
    KQ_ACQUIRE_SHARED(*lock);
void KQ_API NdisAcquireRWLockWrite(PNDIS_RW_LOCK_EX lock, PLOCK_STATE_EX state, UCHAR flags) KQ_ACQUIRE(*lock);
void KQ_API NdisReleaseRWLock(PNDIS_RW_LOCK_EX lock, PLOCK_STATE_EX state) KQ_RELEASE_GENERIC(*lock);

// ---- timer objects ----------------------------------------------------------------
typedef void KQ_API NDIS_TIMER_FUNCTION(PVOID systemSpecific1, PVOID functionContext,
                                        PVOID systemSpecific2, PVOID systemSpecific3);
typedef NDIS_TIMER_FUNCTION* PNDIS_TIMER_FUNCTION;

typedef struct _NDIS_TIMER_CHARACTERISTICS {
    NDIS_OBJECT_HEADER Header;
    ULONG AllocationTag;
    PNDIS_TIMER_FUNCTION TimerFunction;
    PVOID FunctionContext;
} NDIS_TIMER_CHARACTERISTICS, *PNDIS_TIMER_CHARACTERISTICS;

NDIS_STATUS KQ_API NdisAllocateTimerObject(NDIS_HANDLE handle,
                                           PNDIS_TIMER_CHARACTERISTICS characteristics,
                                           PNDIS_HANDLE timerObject);
// dueTime: negative relative / positive absolute, 100-ns units; a period in
// milliseconds re-arms the timer after each expiry.  TRUE when the timer was
// already queued (it is re-armed with the new values).
BOOLEAN KQ_API NdisSetTimerObject(NDIS_HANDLE timerObject, LARGE_INTEGER dueTime,
                                  LONG millisecondsPeriod, PVOID functionContext);
// TRUE when the timer was queued and is now removed.
BOOLEAN KQ_API NdisCancelTimerObject(NDIS_HANDLE timerObject);
void KQ_API NdisFreeTimerObject(NDIS_HANDLE timerObject);

// ---- I/O work items -------------------------------------------------------------
typedef void KQ_API NDIS_IO_WORKITEM_FUNCTION(PVOID context, NDIS_HANDLE workItem);
typedef NDIS_IO_WORKITEM_FUNCTION* PNDIS_IO_WORKITEM_FUNCTION;

NDIS_HANDLE KQ_API NdisAllocateIoWorkItem(NDIS_HANDLE handle);
void KQ_API NdisQueueIoWorkItem(NDIS_HANDLE workItem, PNDIS_IO_WORKITEM_FUNCTION routine, PVOID context);
void KQ_API NdisFreeIoWorkItem(NDIS_HANDLE workItem);

// ---- delays ----------------------------------------------------------------------
void KQ_API NdisMSleep(ULONG microseconds);           // passive level only
void KQ_API NdisStallExecution(ULONG microseconds);

#ifdef __cplusplus
}
#endif
