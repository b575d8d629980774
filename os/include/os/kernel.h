// Kernel services the driver calls, under their Windows names: IRQL, spin
// locks, dispatcher objects (events, threads), waits, DPCs, time, system
// threads and pool memory.  Implemented in user mode by os/src.
#pragma once

#include "os/status.h"
#include "os/types.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- IRQL ----------------------------------------------------------------
#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define KQ_DEVICE_LEVEL 5   // the level the interrupt routine runs at
#define HIGH_LEVEL 15

KIRQL KQ_API KeGetCurrentIrql(void);
void KQ_API KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql);
void KQ_API KeLowerIrql(KIRQL newIrql);
KIRQL KQ_API KeRaiseIrqlToDpcLevel(void);

// ---- spin locks ------------------------------------------------------------
// A spin lock is a capability: a field marked KQ_GUARDED_BY(lock) is touched
// only between its acquire and its release (checked by clang).
typedef ULONG_PTR KSPIN_LOCK KQ_CAPABILITY("spin lock");
typedef KSPIN_LOCK* PKSPIN_LOCK;

void KQ_API KeInitializeSpinLock(PKSPIN_LOCK lock);
void KQ_API KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql) KQ_ACQUIRE(*lock);
void KQ_API KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql) KQ_RELEASE(*lock);
void KQ_API KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) KQ_ACQUIRE(*lock);
void KQ_API KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock) KQ_RELEASE(*lock);
// Not a Windows routine: the verifier's check that the calling thread holds
// the lock, for a routine whose caller takes it where the compiler cannot see
// (a callback, a table of handlers).  The compiler assumes the lock held after.
void KQ_API KqAssertSpinLockHeld(PKSPIN_LOCK lock) KQ_ASSERT_HELD(*lock);
// Not a Windows routine either: the same check for a role the driver keeps
// itself (a gate that records its holder's thread): the verifier reports
// when `holderThread` is not the calling thread.  `what` names the role.
void KQ_API KqAssertHeldByCurrentThread(PVOID holderThread, const char* what);

// ---- dispatcher objects ------------------------------------------------------
typedef struct _DISPATCHER_HEADER {
    LONG Type;                 // KQ_OBJECT_*
    volatile LONG SignalState; // written under the scheduler's lock, always with an atomic store; KeReadStateEvent reads it without
    // The threads waiting on the object, first come first: owned by the
    // scheduler (NULL when none waits; zeroed memory is an empty list).
    PVOID WaitListHead;
    PVOID WaitListTail;
} DISPATCHER_HEADER;

#define KQ_OBJECT_NOTIFICATION_EVENT 0
#define KQ_OBJECT_SYNCHRONIZATION_EVENT 1
#define KQ_OBJECT_THREAD 6

typedef enum _EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 } EVENT_TYPE;

typedef struct _KEVENT {
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

typedef enum _KWAIT_REASON { Executive = 0, UserRequest = 6 } KWAIT_REASON;
typedef enum _WAIT_TYPE { WaitAll = 0, WaitAny = 1 } WAIT_TYPE;
#define KernelMode ((KPROCESSOR_MODE)0)
#define UserMode ((KPROCESSOR_MODE)1)
#define IO_NO_INCREMENT 0
#define MAXIMUM_WAIT_OBJECTS 64

void KQ_API KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state);
LONG KQ_API KeSetEvent(PRKEVENT event, LONG increment, BOOLEAN wait);
LONG KQ_API KeResetEvent(PRKEVENT event);
void KQ_API KeClearEvent(PRKEVENT event);
LONG KQ_API KeReadStateEvent(PRKEVENT event);

// timeout: NULL waits forever; negative is relative, positive absolute
// (system time), both in 100-ns units.  Returns STATUS_SUCCESS (the index of
// the satisfying object for multiple waits) or STATUS_TIMEOUT.
NTSTATUS KQ_API KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode,
                                      BOOLEAN alertable, PLARGE_INTEGER timeout);
NTSTATUS KQ_API KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE waitType,
                                         KWAIT_REASON reason, KPROCESSOR_MODE mode,
                                         BOOLEAN alertable, PLARGE_INTEGER timeout,
                                         PVOID waitBlockArray);

// ---- DPCs ------------------------------------------------------------------------
struct _KDPC;
typedef void KQ_API KDEFERRED_ROUTINE(struct _KDPC* dpc, PVOID context, PVOID arg1, PVOID arg2);
typedef KDEFERRED_ROUTINE* PKDEFERRED_ROUTINE;

typedef struct _KDPC {
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    LIST_ENTRY DpcListEntry;
    volatile LONG Inserted;     // owned by the DPC queue
} KDPC, *PKDPC, *PRKDPC;

void KQ_API KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context);
BOOLEAN KQ_API KeInsertQueueDpc(PRKDPC dpc, PVOID arg1, PVOID arg2);
BOOLEAN KQ_API KeRemoveQueueDpc(PRKDPC dpc);
void KQ_API KeFlushQueuedDpcs(void);

// ---- time ------------------------------------------------------------------------
// One clock behind all of these (virtual in the simulation by default).
void KQ_API KeQuerySystemTime(PLARGE_INTEGER time);       // 100 ns since 1601
ULONGLONG KQ_API KeQueryInterruptTime(void);              // 100 ns since boot
LARGE_INTEGER KQ_API KeQueryPerformanceCounter(PLARGE_INTEGER frequency);
void KQ_API KeQueryTickCount(PLARGE_INTEGER ticks);
ULONG KQ_API KeQueryTimeIncrement(void);                  // 100 ns per tick
void KQ_API KeStallExecutionProcessor(ULONG microseconds);
NTSTATUS KQ_API KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER interval);

// ---- threads ---------------------------------------------------------------------
typedef LONG KPRIORITY;
typedef struct _KTHREAD* PKTHREAD;
typedef struct _KTHREAD* PETHREAD;
typedef void KQ_API KSTART_ROUTINE(PVOID context);
typedef KSTART_ROUTINE* PKSTART_ROUTINE;
typedef struct _OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;
typedef struct _CLIENT_ID {
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
} CLIENT_ID, *PCLIENT_ID;
#define OBJ_KERNEL_HANDLE 0x00000200L
#define OBJ_CASE_INSENSITIVE 0x00000040L
#define THREAD_ALL_ACCESS 0x001FFFFF
#define SYNCHRONIZE 0x00100000
#define InitializeObjectAttributes(p, n, a, r, s) \
    do {                                           \
        (p)->Length = sizeof(OBJECT_ATTRIBUTES);   \
        (p)->RootDirectory = (r);                  \
        (p)->Attributes = (a);                     \
        (p)->ObjectName = (n);                     \
        (p)->SecurityDescriptor = (s);             \
        (p)->SecurityQualityOfService = NULL;      \
    } while (0)

// The thread starts with the given name (the simulation shows it in deadlock
// reports); a NULL name takes "system".
NTSTATUS KQ_API PsCreateSystemThread(PHANDLE threadHandle, ULONG desiredAccess,
                                     POBJECT_ATTRIBUTES attributes, HANDLE process,
                                     PCLIENT_ID clientId, PKSTART_ROUTINE start, PVOID context);
// Records the exit status; the thread ends when its start routine returns,
// so this must be the start routine's last call.
NTSTATUS KQ_API PsTerminateSystemThread(NTSTATUS exitStatus);
HANDLE KQ_API PsGetCurrentThreadId(void);
PKTHREAD KQ_API KeGetCurrentThread(void);
KPRIORITY KQ_API KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority);
NTSTATUS KQ_API ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK access, PVOID objectType,
                                          KPROCESSOR_MODE mode, PVOID* object, PVOID handleInfo);
void KQ_API ObDereferenceObject(PVOID object);
NTSTATUS KQ_API ZwClose(HANDLE handle);
// Names the calling thread for traces and deadlock reports.
void KQ_API KqSetCurrentThreadName(const char* name);

// ---- pool ------------------------------------------------------------------------
typedef enum _POOL_TYPE { NonPagedPool = 0, PagedPool = 1, NonPagedPoolNx = 512 } POOL_TYPE;
PVOID KQ_API ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag);
void KQ_API ExFreePoolWithTag(PVOID p, ULONG tag);

// Four-character pool tag whose bytes in memory read as written ("QK71").
#define KQ_POOL_TAG(a, b, c, d) \
    ((ULONG)(UCHAR)(a) | ((ULONG)(UCHAR)(b) << 8) | ((ULONG)(UCHAR)(c) << 16) | ((ULONG)(UCHAR)(d) << 24))

#ifdef __cplusplus
}
#endif
