// Memory with metadata, the null-tolerant byte routines and the counted lock
// wrappers.
#include "Common/KqBase.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndis6/Ndis6Adapter.h"

MEMORY_COUNTERS g_MemoryCounters;

namespace {

constexpr UCHAR kMagic[4] = {'5', '2', '7', '0'};
// Written over the header magic when a block goes back, so that a second
// free of the same pointer finds no valid header and is refused.
constexpr UCHAR kFreedMagic[4] = {'D', 'E', 'A', 'D'};
constexpr ULONG kAllocationTries = 6;
constexpr ULONG kHeaderSize = sizeof(MEMORY_METADATA_HEADER);
constexpr ULONG kTrailerSize = MEMORY_METADATA_OVERHEAD - kHeaderSize;   // magic + one zero byte
static_assert(kTrailerSize == 5, "trailer is the magic and one zero byte");

NDIS_HANDLE MiniportHandle(PADAPTER_BLOCK adapter) {
    return adapter != NULL ? adapter->MiniportAdapterHandle : NULL;
}

void WriteMagic(PUCHAR at) {
    for (ULONG i = 0; i < 4; i++) at[i] = kMagic[i];
}

// Reads the metadata of a block that may already have been returned (a
// double free): the read is deliberate, so the sanitizers are told to
// leave it alone.  Only bytes in front of the caller's area are read here.
__attribute__((no_sanitize("address", "thread"))) BOOLEAN HeaderIsValid(const UCHAR* header, ULONG* blockSize) {
    for (ULONG i = 0; i < 4; i++) {
        if (header[i] != kMagic[i]) return FALSE;
    }
    const MEMORY_METADATA_HEADER* h = (const MEMORY_METADATA_HEADER*)header;
    if (h->BlockSize < MEMORY_METADATA_OVERHEAD) return FALSE;
    *blockSize = h->BlockSize;
    return TRUE;
}

BOOLEAN TrailerIsValid(const UCHAR* trailer) {
    for (ULONG i = 0; i < 4; i++) {
        if (trailer[i] != kMagic[i]) return FALSE;
    }
    return trailer[4] == 0 ? TRUE : FALSE;
}

}  // namespace

// Any IRQL up to DISPATCH_LEVEL.  Returns STATUS_INVALID_PARAMETER for a
// zero (or overflowing) size, STATUS_UNSUCCESSFUL when the pool refused six
// times in a row (the pointer is left as it was).
NTSTATUS AllocationMemoryWithMetaData(PADAPTER_BLOCK adapter, PVOID* pointer, ULONG size, ULONG tag,
                                      const char* sourcePath, ULONG line) {
    if (pointer == NULL || size == 0) {
        DBG_ERROR(DBG_COMP_MEMORY, "refused: size %u", (unsigned)size);
        return STATUS_INVALID_PARAMETER;
    }
    // The block carries 45 bytes of metadata; a size that would wrap the
    // 32-bit length would leave the header and trailer outside the block.
    if (size > 0xFFFFFFFFu - MEMORY_METADATA_OVERHEAD) {
        DBG_ERROR(DBG_COMP_MEMORY, "refused: size %u overflows the block length", (unsigned)size);
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG blockSize = size + MEMORY_METADATA_OVERHEAD;

    PUCHAR block = NULL;
    for (ULONG attempt = 0; attempt < kAllocationTries && block == NULL; attempt++) {
        block = (PUCHAR)NdisAllocateMemoryWithTagPriority(MiniportHandle(adapter), blockSize, tag, NormalPoolPriority);
    }
    if (block == NULL) {
        DBG_ERROR(DBG_COMP_MEMORY, "%u bytes (tag 0x%08x) failed %u times", (unsigned)size, (unsigned)tag,
                  (unsigned)kAllocationTries);
        return STATUS_UNSUCCESSFUL;
    }

    MEMORY_METADATA_HEADER* header = (MEMORY_METADATA_HEADER*)block;
    WriteMagic(header->Magic);
    header->Zero0 = 0;
    // The tail of the path names the file; shorter paths are padded with 0.
    ULONG pathLength = 0;
    if (sourcePath != NULL) {
        while (sourcePath[pathLength] != '\0') pathLength++;
    }
    const ULONG fileBytes = sizeof(header->File);
    const char* tail = sourcePath != NULL && pathLength > fileBytes ? sourcePath + (pathLength - fileBytes) : sourcePath;
    const ULONG tailLength = pathLength > fileBytes ? fileBytes : pathLength;
    for (ULONG i = 0; i < fileBytes; i++) header->File[i] = i < tailLength ? (CHAR)tail[i] : 0;
    header->Zero1 = 0;
    header->Line = line;
    header->Zero2 = 0;
    header->ThreadId = (ULONG64)(ULONG_PTR)PsGetCurrentThreadId();
    header->BlockSize = blockSize;

    PUCHAR trailer = block + kHeaderSize + size;
    WriteMagic(trailer);
    trailer[4] = 0;

    *pointer = block + kHeaderSize;
    InterlockedIncrement(&g_MemoryCounters.BlocksAllocated);
    return STATUS_SUCCESS;
}

// Any IRQL up to DISPATCH_LEVEL.  The header and trailer are checked first:
// a block whose header is not ours (never allocated here, or already freed)
// is refused and traced so it is never returned twice; a damaged trailer
// (the caller wrote past its area) is traced and the block still returned.
void FreeMemoryWithMetaData(PVOID pointer, ULONG size) {
    if (pointer == NULL) {
        DBG_ERROR(DBG_COMP_MEMORY, "NULL pointer");
        return;
    }
    PUCHAR block = (PUCHAR)pointer - kHeaderSize;
    ULONG recordedSize = 0;
    if (!HeaderIsValid(block, &recordedSize)) {
        DBG_ERROR(DBG_COMP_MEMORY, "block %p has no valid header: double free or not ours, not freed", pointer);
        return;
    }
    MEMORY_METADATA_HEADER* header = (MEMORY_METADATA_HEADER*)block;
    if (size != 0 && size + MEMORY_METADATA_OVERHEAD != recordedSize) {
        DBG_ERROR(DBG_COMP_MEMORY, "block %p (%.10s:%u) freed with size %u, allocated with %u", pointer, (const char*)header->File,
                  (unsigned)header->Line, (unsigned)size, (unsigned)(recordedSize - MEMORY_METADATA_OVERHEAD));
    }
    // The recorded size finds the trailer even when the caller's size is
    // wrong or 0.
    if (!TrailerIsValid(block + recordedSize - kTrailerSize)) {
        DBG_ERROR(DBG_COMP_MEMORY, "block %p (%.10s:%u, %u bytes) overrun: trailer damaged", pointer, (const char*)header->File,
                  (unsigned)header->Line, (unsigned)(recordedSize - MEMORY_METADATA_OVERHEAD));
    }
    for (ULONG i = 0; i < 4; i++) header->Magic[i] = kFreedMagic[i];
    NdisFreeMemory(block, recordedSize, 0);
    InterlockedIncrement(&g_MemoryCounters.BlocksFreed);
}

// Any IRQL up to DISPATCH_LEVEL.  On failure the old block stays in place.
NTSTATUS ReallocationMemoryWithMetaData(PADAPTER_BLOCK adapter, PVOID* pointer, ULONG oldSize, ULONG newSize,
                                        UCHAR keepContents, UCHAR zeroNew, ULONG tag) {
    if (pointer == NULL || *pointer == NULL) {
        DBG_ERROR(DBG_COMP_MEMORY, "NULL block");
        return STATUS_UNSUCCESSFUL;
    }
    PVOID fresh = NULL;
    NTSTATUS status = AllocationMemoryWithMetaData(adapter, &fresh, newSize, tag, __FILE__, __LINE__);
    if (!NT_SUCCESS(status)) {
        DBG_ERROR(DBG_COMP_MEMORY, "new block of %u bytes failed 0x%08x", (unsigned)newSize, (unsigned)status);
        return STATUS_UNSUCCESSFUL;
    }
    if (zeroNew) MemoryZero(fresh, newSize);
    if (keepContents) MemoryCopy(fresh, *pointer, oldSize < newSize ? oldSize : newSize);
    FreeMemoryWithMetaData(*pointer, oldSize);
    *pointer = fresh;
    return STATUS_SUCCESS;
}

void MemoryFill(PVOID buffer, ULONG length, UCHAR value) {
    if (buffer == NULL || length == 0) return;
    __builtin_memset(buffer, value, length);
}

// Where the first eight-byte word that differs starts (unaligned loads
// through the compiler's copy), or where the whole words end.
static ULONG SameWords(const UCHAR* pa, const UCHAR* pb, ULONG length) {
    ULONG i = 0;
    for (; i + 8 <= length; i += 8) {
        ULONG64 wa, wb;
        __builtin_memcpy(&wa, pa + i, 8);
        __builtin_memcpy(&wb, pb + i, 8);
        if (wa != wb) break;
    }
    return i;
}

// The bytes from `at` to `length` (one to two words of W) as two words of W
// that may overlap.
template <class W> static ULONG TailEqual(const UCHAR* pa, const UCHAR* pb, ULONG at, ULONG length) {
    W wa, wb, ta, tb;
    __builtin_memcpy(&wa, pa + at, sizeof(W));
    __builtin_memcpy(&wb, pb + at, sizeof(W));
    __builtin_memcpy(&ta, pa + length - sizeof(W), sizeof(W));
    __builtin_memcpy(&tb, pb + length - sizeof(W), sizeof(W));
    return (W)((wa ^ wb) | (ta ^ tb)) == 0 ? 1u : 0u;
}

// Equality needs no order: whole words, the tail as two words that may
// overlap (a MAC address is two 4-byte loads), no byte loop.
ULONG MemoryEqual(const VOID* a, const VOID* b, ULONG length) {
    if (length == 0 || a == b) return 1;
    if (a == NULL || b == NULL) return 0;
    const UCHAR* pa = (const UCHAR*)a;
    const UCHAR* pb = (const UCHAR*)b;
    const ULONG i = SameWords(pa, pb, length);
    if (i + 8 <= length) return 0;
    ULONG rest = length - i;
    if (rest >= 4) return TailEqual<ULONG>(pa, pb, i, length);
    if (rest >= 2) return TailEqual<USHORT>(pa, pb, i, length);
    if (rest == 1) return pa[i] == pb[i] ? 1u : 0u;
    return 1;
}

ULONG MemoryCompare(const VOID* a, const VOID* b, ULONG length) {
    if (length == 0 || a == b) return 0;
    // A missing buffer sorts below a present one.
    if (a == NULL) return 2;
    if (b == NULL) return 1;
    const UCHAR* pa = (const UCHAR*)a;
    const UCHAR* pb = (const UCHAR*)b;
    // Eight bytes at a time up to the first word that differs, then byte by
    // byte for the order.
    ULONG i = SameWords(pa, pb, length);
    if (i + 4 <= length) {
        ULONG wa, wb;
        __builtin_memcpy(&wa, pa + i, 4);
        __builtin_memcpy(&wb, pb + i, 4);
        if (wa == wb) i += 4;
    }
    for (; i < length; i++) {
        if (pa[i] != pb[i]) return pa[i] > pb[i] ? 1u : 2u;
    }
    return 0;
}

// The state record says what the hold is for (1 reading, 0 writing) before
// the lock is taken; NDIS then fills in its own part of the record.
void ReadWriteLockAcquireRead(PNDIS_RW_LOCK_EX lock, PLOCK_STATE_EX state) {
    state->LockState = 1;
    NdisAcquireRWLockRead(lock, state, 0);
}

void ReadWriteLockAcquireWrite(PNDIS_RW_LOCK_EX lock, PLOCK_STATE_EX state) {
    state->LockState = 0;
    NdisAcquireRWLockWrite(lock, state, 0);
}

void ReadWriteLockRelease(PNDIS_RW_LOCK_EX lock, PLOCK_STATE_EX state) {
    NdisReleaseRWLock(lock, state);
}

void SpinLockAllocate(PNDIS_SPIN_LOCK lock) {
    NdisAllocateSpinLock(lock);
    InterlockedIncrement(&g_MemoryCounters.SpinLocksInitialised);
}

// Kernel spin locks need no release: only the count moves.
void SpinLockFree(void) {
    InterlockedIncrement(&g_MemoryCounters.SpinLocksReleased);
}
