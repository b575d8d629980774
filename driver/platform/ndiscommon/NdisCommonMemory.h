// Memory with metadata: the driver's allocator over the NDIS tagged pool,
// with a header and trailer around every block, and the null-tolerant copy,
// fill and compare routines the whole driver uses.  Also the counted
// read-write and spin lock wrappers.
#pragma once

#include "Common/KqBase.h"

// Header in front of the caller's area; the block is size + 45 bytes:
//   0  magic "5270"        4  0        5  last 10 chars of the source path
//  15  0                  16  line    20  0
//  24  allocating thread  32  size + 45   36  (not written)
//  40  caller's area ...  40+size magic "5270"  44+size 0
typedef struct _MEMORY_METADATA_HEADER {
    UCHAR Magic[4];
    UCHAR Zero0;
    CHAR File[10];
    UCHAR Zero1;
    ULONG Line;
    ULONG Zero2;
    ULONG64 ThreadId;
    ULONG BlockSize;
    ULONG Reserved;
} MEMORY_METADATA_HEADER;
static_assert(sizeof(MEMORY_METADATA_HEADER) == 40, "metadata header is 40 bytes");
static_assert(KQ_FIELD_OFFSET(MEMORY_METADATA_HEADER, Line) == 16, "line at 16");
static_assert(KQ_FIELD_OFFSET(MEMORY_METADATA_HEADER, ThreadId) == 24, "thread at 24");
static_assert(KQ_FIELD_OFFSET(MEMORY_METADATA_HEADER, BlockSize) == 32, "size at 32");

#define MEMORY_METADATA_OVERHEAD 45u

KQ_NODISCARD NTSTATUS AllocationMemoryWithMetaData(PADAPTER_BLOCK adapter, PVOID* pointer, ULONG size, ULONG tag,
                                                   const char* sourcePath, ULONG line);
void FreeMemoryWithMetaData(PVOID pointer, ULONG size);
KQ_NODISCARD NTSTATUS ReallocationMemoryWithMetaData(PADAPTER_BLOCK adapter, PVOID* pointer, ULONG oldSize,
                                                     ULONG newSize, UCHAR keepContents, UCHAR zeroNew,
                                                     ULONG tag);

// Allocates with the caller's file and line recorded.
#define KQ_ALLOC(adapter, pointer, size, tag) \
    AllocationMemoryWithMetaData((adapter), (PVOID*)(pointer), (size), (tag), __FILE__, __LINE__)

PVOID MemoryCopy(PVOID destination, const VOID* source, ULONG length);
void MemoryZero(PVOID buffer, ULONG length);
void MemoryFill(PVOID buffer, ULONG length, UCHAR value);
ULONG MemoryEqual(const VOID* a, const VOID* b, ULONG length);     // 1 equal, else 0
ULONG MemoryCompare(const VOID* a, const VOID* b, ULONG length);   // 0 equal, 1 a>b, 2 a<b

void ReadWriteLockAcquireRead(PNDIS_RW_LOCK_EX lock, PLOCK_STATE_EX state) KQ_ACQUIRE_SHARED(*lock);
void ReadWriteLockAcquireWrite(PNDIS_RW_LOCK_EX lock, PLOCK_STATE_EX state) KQ_ACQUIRE(*lock);
void ReadWriteLockRelease(PNDIS_RW_LOCK_EX lock, PLOCK_STATE_EX state) KQ_RELEASE_GENERIC(*lock);
void SpinLockAllocate(PNDIS_SPIN_LOCK lock);
void SpinLockFree(void);

// Diagnostic counters (never reset).
typedef struct _MEMORY_COUNTERS {
    volatile LONG BlocksAllocated;
    volatile LONG BlocksFreed;
    volatile LONG SpinLocksInitialised;
    volatile LONG SpinLocksReleased;
} MEMORY_COUNTERS;
extern MEMORY_COUNTERS g_MemoryCounters;
