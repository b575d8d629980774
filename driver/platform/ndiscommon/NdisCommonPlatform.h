// OS service wrappers: named system threads, timers, work items, event waits
// and delays.  Every object keeps a small state so that repeating an
// operation is a traced no-op, and every callback does nothing while the
// adapter is halting or surprise-removed.
#pragma once

#include "Common/KqBase.h"

typedef void KQ_API PLATFORM_THREAD_ROUTINE(PVOID context);
typedef PLATFORM_THREAD_ROUTINE* PPLATFORM_THREAD_ROUTINE;

#define PLATFORM_THREAD_NOT_INITIALISED 0
#define PLATFORM_THREAD_IDLE 1
#define PLATFORM_THREAD_RUNNING 2
#define PLATFORM_THREAD_STOP_REQUESTED 4

typedef struct _PLATFORM_THREAD {
    HANDLE ThreadHandle;
    UCHAR InitCount;
    volatile UCHAR State;
    PPLATFORM_THREAD_ROUTINE Entry;
    PVOID Context;                   // the adapter block
    CHAR Name[64];
    PVOID ThreadObject;              // referenced kernel thread object
    NDIS_EVENT ExitEvent;
    NDIS_EVENT WakeEvent;
} PLATFORM_THREAD, *PPLATFORM_THREAD;

typedef struct _PLATFORM_TIMER PLATFORM_TIMER, *PPLATFORM_TIMER;
typedef void KQ_API PLATFORM_TIMER_CALLBACK(PVOID systemSpecific1, PVOID context, PVOID timer, PVOID systemSpecific3);
typedef PLATFORM_TIMER_CALLBACK* PPLATFORM_TIMER_CALLBACK;

struct _PLATFORM_TIMER {
    UCHAR Allocated;
    NDIS_HANDLE TimerObject;
    volatile LONG PeriodMs;             // the last arming's period; armed from several threads
    volatile UCHAR Armed;
    UCHAR Periodic;
    PPLATFORM_TIMER_CALLBACK Callback;
    PPORT_BLOCK Owner;
    CHAR Name[40];
    UCHAR Freed;
};

typedef void KQ_API PLATFORM_WORK_ROUTINE(PVOID context);
typedef PLATFORM_WORK_ROUTINE* PPLATFORM_WORK_ROUTINE;

typedef struct _PLATFORM_WORK_ITEM {
    NDIS_HANDLE WorkItem;
    PPLATFORM_WORK_ROUTINE Routine;
    UCHAR State;                     // 1 idle, 2 queued
    PADAPTER_BLOCK* Owner;
    UCHAR Disabled;
    NDIS_EVENT DoneEvent;
    NDIS_SPIN_LOCK Lock;
    ULONG RunCount;
} PLATFORM_WORK_ITEM, *PPLATFORM_WORK_ITEM;

// Threads.  Bodies raise themselves to this priority.
#define PLATFORM_THREAD_PRIORITY 16
void PlatformInitThread(PADAPTER_BLOCK adapter, PVOID context, PPLATFORM_THREAD thread,
                        PPLATFORM_THREAD_ROUTINE entry, const char* name);
KQ_NODISCARD NTSTATUS PlatformCreateThread(PADAPTER_BLOCK adapter, PPLATFORM_THREAD thread);
void PlatformStopThread(PADAPTER_BLOCK adapter, PPLATFORM_THREAD thread);
void PlatformWaitThreadTerminate(PADAPTER_BLOCK adapter, PPLATFORM_THREAD thread);
KQ_NODISCARD NTSTATUS NdisCommonCreatePlatformThreads(PADAPTER_BLOCK adapter);
void NdisCommonTerminatePlatformThreads(PADAPTER_BLOCK adapter);
void KQ_API PlatformControlCmdThread(PVOID adapter);
void KQ_API PlatformFWCmdThread(PVOID adapter);

// Timers.
// A timer already allocated is success; a failed allocation returns its
// status and leaves the record unallocated (what needs the timer fails).
KQ_NODISCARD NTSTATUS PlatformInitTimer(PPORT_BLOCK port, PPLATFORM_TIMER timer, PPLATFORM_TIMER_CALLBACK callback,
                                        UCHAR periodic, const char* name);
void PlatformSetTimer(PPORT_BLOCK port, PPLATFORM_TIMER timer, ULONG milliseconds);
void PlatformCancelTimer(PPLATFORM_TIMER timer, PBOOLEAN cancelled);
void PlatformFreeTimer(PPLATFORM_TIMER timer);

// Work items.  Init allocates the NDIS I/O work item on the adapter's
// handle (FALSE without one); `owner` points at the adapter pointer.
KQ_NODISCARD BOOLEAN PlatformInitWorkItem(PADAPTER_BLOCK* owner, PPLATFORM_WORK_ITEM item, PPLATFORM_WORK_ROUTINE routine);
// Waits for a queued run to finish, then frees the NDIS I/O work item.
// Passive level.
void PlatformFreeWorkItem(PPLATFORM_WORK_ITEM item);
// FALSE when the adapter is halting or surprise-removed, the item is
// disabled or already queued.
BOOLEAN PlatformQueueWorkItem(PPLATFORM_WORK_ITEM item);
// Runs `routine` with the port as context in the port's own NDIS I/O work
// item, after storing `request` as the port's pending request.
// STATUS_UNSUCCESSFUL (traced) when the port has no work item.
NTSTATUS NdisCommonQueuePortWorkItem(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PVOID request,
                                     PNDIS_IO_WORKITEM_FUNCTION routine);

// Events and delays (may be called at DISPATCH_LEVEL, where they busy-wait).
// PlatformWaitEvent: milliseconds 0 waits without time-out at passive level
// (at raised IRQL it only looks once).  TRUE when the event was set; the
// event is reset before returning.
BOOLEAN PlatformWaitEvent(PNDIS_EVENT event, ULONG milliseconds);
void PlatformDelayMicroseconds(ULONG microseconds);
