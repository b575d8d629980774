// The TLV stream, its nesting stack and the fixed-entry container pool.
#include "Common/KqBase.h"
#include "Common/TlvStream.h"
#include "platform/ndiscommon/NdisCommonMemory.h"

namespace {

// Builds and reads type-length-value records in byte buffers, and recycles the stream records and
// data buffers through two reference-counted pools. TlvMemInit has to succeed before TlvsOpen can
// return a stream, and TlvsClose gives back what the stream took. A writer keeps the lengths of
// its open containers current with each write; a reader counts down the bytes left in the
// containers it entered. Both use the same nesting stack with different slot contents, so one
// stream must not mix the two. WdiParserSetNetworkListOffload is a reader that fills an
// NLO_CONFIG.
PVOID PoolAlloc(ULONG64 bytes) {
    if (bytes == 0 || bytes > 0xFFFFFFFFull) return NULL;
    return ExAllocatePoolWithTag(NonPagedPoolNx, (SIZE_T)bytes, KQ_TAG_TLV);
}
void PoolFree(PVOID p) {
    if (p != NULL) ExFreePoolWithTag(p, KQ_TAG_TLV);
}

void Lock(PCONTAINER c) KQ_ACQUIRE(c->Lock) {
    KIRQL old;
    KeAcquireSpinLock(&c->Lock, &old);
    // Stored only once the lock is held: a waiting thread that wrote this shared field earlier
    // would replace the IRQL the current holder has to restore.
    c->SavedIrql = old;
}
void Unlock(PCONTAINER c) KQ_RELEASE(c->Lock) { KeReleaseSpinLock(&c->Lock, c->SavedIrql); }

// An Init routine takes the place of the zeroing, so it must set up the whole entry itself. When
// it reports FALSE the callers free the entry without running Deinit, so Init must also release
// whatever it had already taken.
void PrepareNewEntry(PCONTAINER c, PVOID entry, BOOLEAN* ok) {
    if (c->Init != NULL) {
        *ok = c->Init(entry);
    } else {
        MemoryZero(entry, c->EntrySize);
        *ok = TRUE;
    }
}

// Both helpers go byte by byte, low byte first, so a record may start at an odd address. 0x0102 is
// stored as 02 01.
USHORT GetU16(const UCHAR* p) { return (USHORT)(p[0] | (p[1] << 8)); }
void PutU16(PUCHAR p, USHORT v) {
    p[0] = (UCHAR)(v & 0xFF);
    p[1] = (UCHAR)(v >> 8);
}

}  // namespace

// ---- container -------------------------------------------------------------------------------

ULONG ContainerInit(PCONTAINER c, ULONG count, ULONG maxExtra, ULONG entrySize, ULONG contiguous,
                    CONTAINER_INIT_ROUTINE* init, CONTAINER_ENTRY_ROUTINE* deinit, CONTAINER_ENTRY_ROUTINE* reset) {
    if (c == NULL) return 1;
    // The flag is read before the record is zeroed, so the caller must pass a zeroed CONTAINER the
    // first time. g_Tlv meets this as static storage.
    if ((c->Flags & CONTAINER_FLAG_INITIALISED) != 0) return 1;
    MemoryZero(c, sizeof(*c));
    KeInitializeSpinLock(&c->Lock);
    c->Count = count;
    c->MaxExtra = maxExtra;
    c->EntrySize = entrySize;
    if (contiguous == 1) c->Flags |= CONTAINER_FLAG_CONTIGUOUS;
    c->Init = init;
    c->Deinit = deinit;
    c->Reset = reset;
    // The sizes come from the registry: an empty entry or a block that does
    // not fit 32 bits is refused rather than wrapped.
    if (entrySize == 0 || (ULONG64)count * entrySize > 0xFFFFFFFFull ||
        (ULONG64)count * sizeof(PVOID) > 0xFFFFFFFFull) {
        DBG_ERROR(DBG_COMP_TLV, "refused: %u entries of %u bytes", (unsigned)count, (unsigned)entrySize);
        return 1;
    }
    // A count of 0 is accepted: no free stack is made, and the container then serves extras only,
    // up to MaxExtra.
    if (count > 0) {
        c->Entries = (PVOID*)PoolAlloc((ULONG64)count * sizeof(PVOID));
        if (c->Entries == NULL) return 1;
        MemoryZero(c->Entries, count * (ULONG)sizeof(PVOID));
        if ((c->Flags & CONTAINER_FLAG_CONTIGUOUS) != 0) {
            // This 32-bit product cannot wrap, because the 64-bit check above has refused larger
            // ones: 65536 entries of 65536 bytes make 4294967296, one more than the limit.
            c->BlockSize = count * entrySize;
            c->Block = (PUCHAR)PoolAlloc(c->BlockSize);
            if (c->Block == NULL) {
                PoolFree(c->Entries);
                c->Entries = NULL;
                return 1;
            }
            MemoryZero(c->Block, c->BlockSize);
        }
    }
    for (ULONG i = 0; i < count; i++) {
        PVOID entry = (c->Flags & CONTAINER_FLAG_CONTIGUOUS) != 0 ? (PVOID)(c->Block + (SIZE_T)i * entrySize)
                                                                  : PoolAlloc(entrySize);
        BOOLEAN ok = entry != NULL;
        if (ok) PrepareNewEntry(c, entry, &ok);
        if (!ok) {
            // A contiguous entry is a slice of Block and goes with it; only an entry with its own
            // allocation is freed singly.
            if (entry != NULL && (c->Flags & CONTAINER_FLAG_CONTIGUOUS) == 0) PoolFree(entry);
            // Undo every entry made so far.
            for (ULONG j = 0; j < c->FreeCount; j++) {
                if (c->Deinit != NULL) c->Deinit(c->Entries[j]);
                if ((c->Flags & CONTAINER_FLAG_CONTIGUOUS) == 0) PoolFree(c->Entries[j]);
            }
            PoolFree(c->Block);
            PoolFree(c->Entries);
            c->Block = NULL;
            c->Entries = NULL;
            c->FreeCount = 0;
            DBG_ERROR(DBG_COMP_TLV, "entry %u of %u failed", (unsigned)i, (unsigned)count);
            return 1;
        }
        // Entry i lands in slot i, so FreeCount equals count after the loop and the entry made
        // last is handed out first.
        c->Entries[c->FreeCount++] = entry;
    }
    c->Flags |= CONTAINER_FLAG_INITIALISED;
    return 0;
}

// Makes an entry from the pool when the free stack is empty. Init has just prepared it, so Reset
// is not run, and it never enters the free stack: its return frees it.
PVOID ContainerAllocExtraEntry(PCONTAINER c) {
    if (c->ExtraCount >= c->MaxExtra) return NULL;
    PVOID entry = PoolAlloc(c->EntrySize);
    if (entry == NULL) return NULL;
    BOOLEAN ok = FALSE;
    PrepareNewEntry(c, entry, &ok);
    if (!ok) {
        PoolFree(entry);
        return NULL;
    }
    c->ExtraCount++;
    c->Stats.ExtraAllocations++;
    if (c->ExtraCount > c->Stats.PeakExtra) c->Stats.PeakExtra = c->ExtraCount;
    c->Stats.ExtraSum += c->ExtraCount;
    return entry;
}

// Pops the free stack first and turns to extras only when that is empty. The caller must keep the
// isExtra result and pass it to ContainerFreeEntry, which cannot tell the two kinds apart by
// itself.
PVOID ContainerAllocEntry(PCONTAINER c, PUCHAR isExtra) {
    if (c == NULL || (c->Flags & CONTAINER_FLAG_INITIALISED) == 0) return NULL;
    if (isExtra != NULL) *isExtra = 0;
    PVOID entry = NULL;
    Lock(c);
    if (c->FreeCount > 0) {
        c->FreeCount--;
        entry = c->Entries[c->FreeCount];
        // Slots from FreeCount upward stay NULL, which is how ContainerDeInit recognises entries
        // that are handed out.
        c->Entries[c->FreeCount] = NULL;
        if (c->Reset != NULL) c->Reset(entry);
        c->InUseCount++;
        c->Stats.Allocations++;
        if (c->InUseCount > c->Stats.PeakInUse) c->Stats.PeakInUse = c->InUseCount;
        // Summing the level after each take allows an average: three takes without a return add 1
        // + 2 + 3 = 6, and 6 / 3 allocations gives 2.
        c->Stats.InUseSum += c->InUseCount;
    } else {
        if (c->MaxExtra > 0) entry = ContainerAllocExtraEntry(c);
        if (entry != NULL) {
            if (isExtra != NULL) *isExtra = 1;
        } else {
            c->Stats.FailedAllocations++;
        }
    }
    Unlock(c);
    return entry;
}

BOOLEAN ContainerFreeExtraEntry(PCONTAINER c, PVOID entry) {
    if (c->ExtraCount > 0) c->ExtraCount--;
    // Deinit comes before the free because it still reads the entry, for a stream record to find
    // the nesting stack it owns.
    if (c->Deinit != NULL) c->Deinit(entry);
    PoolFree(entry);
    return TRUE;
}

BOOLEAN ContainerFreeEntry(PCONTAINER c, PVOID entry, UCHAR isExtra) {
    if (c == NULL || entry == NULL) return FALSE;
    Lock(c);
    BOOLEAN done = TRUE;
    if (isExtra != 0) {
        ContainerFreeExtraEntry(c, entry);
    } else if (c->FreeCount >= c->Count || c->InUseCount == 0) {
        // More returns than entries: a double return would overrun the stack.
        DBG_ERROR(DBG_COMP_TLV, "entry %p returned with none handed out", entry);
        done = FALSE;
    } else {
        c->InUseCount--;
        // Reset runs on return as well as on the next take, so a free stream record keeps no
        // pointer into a buffer it no longer has.
        if (c->Reset != NULL) c->Reset(entry);
        c->Entries[c->FreeCount++] = entry;
    }
    Unlock(c);
    return done;
}

ULONG ContainerDeInit(PCONTAINER c) {
    if (c == NULL || (c->Flags & CONTAINER_FLAG_INITIALISED) == 0) return 1;
    if (c->InUseCount != 0 || c->ExtraCount != 0) {
        // Their owners still hold them; they are not ours to free now.
        DBG_ERROR(DBG_COMP_TLV, "%u entries and %u extras still handed out", (unsigned)c->InUseCount,
                  (unsigned)c->ExtraCount);
    }
    for (ULONG i = 0; i < c->Count; i++) {
        PVOID entry = c->Entries[i];
        if (entry == NULL) continue;
        if (c->Deinit != NULL) c->Deinit(entry);
        if ((c->Flags & CONTAINER_FLAG_CONTIGUOUS) == 0) PoolFree(entry);
        c->Entries[i] = NULL;
    }
    PoolFree(c->Block);
    PoolFree(c->Entries);
    c->Block = NULL;
    c->Entries = NULL;
    c->FreeCount = 0;
    // With the flag clear, ContainerInit accepts the same record again, so the pools can be
    // created anew after the last teardown.
    c->Flags &= (UCHAR)~CONTAINER_FLAG_INITIALISED;
    return 0;
}

void StatsDisplay(const CONTAINER* c, const char* label) {
    if (c == NULL) return;
    DBG_INFO(DBG_COMP_TLV,
             "%s: allocations %u peak %u extras %u peak extras %u failed %u in-use sum %u extra sum %u", label,
             (unsigned)c->Stats.Allocations, (unsigned)c->Stats.PeakInUse, (unsigned)c->Stats.ExtraAllocations,
             (unsigned)c->Stats.PeakExtra, (unsigned)c->Stats.FailedAllocations, (unsigned)c->Stats.InUseSum,
             (unsigned)c->Stats.ExtraSum);
}

// ---- the shared pools ---------------------------------------------------------------------

namespace {

// Zero-initialised driver-wide state: the two containers and the number of
// adapters holding them.  g_TlvLock guards creation and destruction only.
struct TLV_MEMORY {
    CONTAINER Streams;
    CONTAINER Buffers;
    // TlvsAlloc reads this without g_TlvLock, hence the acquire and release accessors; Users is
    // touched only under the lock.
    volatile UCHAR Initialised;
    ULONG Users;
};
TLV_MEMORY g_Tlv;
KSPIN_LOCK g_TlvLock;

// Header and slots share one allocation, with the slots starting right behind the header, so a
// single PoolFree in TlvStackDel releases both. The stack lives as long as the record and is
// reused from stream to stream.
BOOLEAN StreamInit(PVOID entry) {
    PTLV_STREAM s = (PTLV_STREAM)entry;
    MemoryZero(s, sizeof(*s));
    PTLV_NEST_STACK stack =
        (PTLV_NEST_STACK)PoolAlloc(sizeof(TLV_NEST_STACK) + TLV_MAX_NESTING * sizeof(ULONG64));
    if (stack == NULL) return FALSE;
    stack->Slots = (ULONG64*)(stack + 1);
    MemoryZero(stack->Slots, TLV_MAX_NESTING * sizeof(ULONG64));
    stack->Top = -1;
    stack->Walk = -1;
    stack->Capacity = TLV_MAX_NESTING;
    s->Stack = stack;
    return TRUE;
}

// TlvStackDel: frees the stack and zeroes the record.
void TlvStackDel(PVOID entry) {
    PTLV_STREAM s = (PTLV_STREAM)entry;
    PoolFree(s->Stack);
    MemoryZero(s, sizeof(*s));
}

// Empties the stream but keeps its Stack pointer; clearing that would leak the allocation and
// leave the record without nesting.
void StreamReset(PVOID entry) {
    PTLV_STREAM s = (PTLV_STREAM)entry;
    if (s->Stack != NULL) {
        s->Stack->Top = -1;
        s->Stack->Walk = -1;
    }
    s->Flags = 0;
    s->Start = NULL;
    s->Length = 0;
    s->Cursor = NULL;
    s->Room = 0;
    s->ReservedLength = 0;
    s->Current = NULL;
}

// Top is the index of the last used slot, so -1 means empty and a capacity of 16 allows Top up to
// 15. A push onto a full stack changes nothing and returns FALSE.
BOOLEAN StackPush(PTLV_NEST_STACK stack, ULONG64 value) {
    if (stack == NULL || stack->Top + 1 >= (LONG)stack->Capacity) return FALSE;
    stack->Slots[++stack->Top] = value;
    return TRUE;
}
void StackPop(PTLV_NEST_STACK stack) {
    if (stack != NULL && stack->Top >= 0) stack->Top--;
}
LONG StackDepth(const TLV_NEST_STACK* stack) { return stack != NULL ? stack->Top + 1 : 0; }

// A writer adds `n` bytes to every open container, outermost first; each
// header's u16 length must take them.
BOOLEAN OpenContainersCanGrow(const TLV_STREAM* s, ULONG n) {
    // The slots must hold header addresses as pushed by TlvsBeginNested. Writers call this before
    // they change a byte, so a refusal leaves no container half updated.
    if (s->Stack == NULL) return TRUE;
    for (LONG i = 0; i <= s->Stack->Top; i++) {
        const UCHAR* header = (const UCHAR*)(ULONG_PTR)s->Stack->Slots[i];
        if ((ULONG)GetU16(header + 2) + n > 0xFFFFu) return FALSE;
    }
    return TRUE;
}
void GrowOpenContainers(PTLV_STREAM s, ULONG n) {
    if (s->Stack == NULL) return;
    // Each level grows by the same n, since an outer length covers the inner containers too. With
    // two containers open, a record with a 6-byte value adds 10 to both lengths.
    for (s->Stack->Walk = 0; s->Stack->Walk <= s->Stack->Top; s->Stack->Walk++) {
        PUCHAR header = (PUCHAR)(ULONG_PTR)s->Stack->Slots[s->Stack->Walk];
        PutU16(header + 2, (USHORT)(GetU16(header + 2) + n));
    }
}

}  // namespace

PCONTAINER TlvMemStreamContainer(void) { return &g_Tlv.Streams; }
PCONTAINER TlvMemBufferContainer(void) { return &g_Tlv.Buffers; }

// Creates both pools or takes a reference on them. Creation runs under a spin lock, so the
// routines given to ContainerInit must not wait or touch paged memory.
ULONG TlvMemInit(ULONG streams, ULONG streamExtras, ULONG buffers, ULONG bufferExtras, ULONG bufferSize) {
    KIRQL old;
    KeAcquireSpinLock(&g_TlvLock, &old);
    ULONG result = 0;
    if (g_Tlv.Users > 0) {
        // Another adapter made the pools: share them (its settings hold).
        g_Tlv.Users++;
        DBG_INFO(DBG_COMP_TLV, "pools shared by %u adapters", (unsigned)g_Tlv.Users);
    } else if (ContainerInit(&g_Tlv.Streams, streams, streamExtras, sizeof(TLV_STREAM), 1, StreamInit, TlvStackDel,
                             StreamReset) != 0) {
        // Buffers have no routines: they are zeroed when made but not between uses, so a writer
        // must not count on finding zeros in a reused one.
        result = 1;
    } else if (ContainerInit(&g_Tlv.Buffers, buffers, bufferExtras, bufferSize, 0, NULL, NULL, NULL) != 0) {
        // The stream pool is undone so that a failure leaves neither pool behind and a later call
        // can start over.
        ContainerDeInit(&g_Tlv.Streams);
        result = 1;
    } else {
        g_Tlv.Users = 1;
        // The release store comes after both containers are complete; a thread that reads 1 with
        // the acquire load in TlvsAlloc therefore sees them fully set up.
        WriteUCharRelease(&g_Tlv.Initialised, 1);
    }
    KeReleaseSpinLock(&g_TlvLock, old);
    if (result != 0) DBG_ERROR(DBG_COMP_TLV, "pools not created");
    return result;
}

ULONG TlvMemInitWrapper(ULONG streams, ULONG streamExtras, ULONG buffers, ULONG bufferExtras, ULONG bufferSize) {
    return TlvMemInit(streams, streamExtras, buffers, bufferExtras, bufferSize) != 0 ? 1 : 0;
}

ULONG TlvMemDeInit(void) {
    KIRQL old;
    KeAcquireSpinLock(&g_TlvLock, &old);
    ULONG result = 1;
    if (g_Tlv.Users > 1) {
        g_Tlv.Users--;
        result = 0;
    } else if (g_Tlv.Users == 1) {
        StatsDisplay(&g_Tlv.Streams, "Desc");
        StatsDisplay(&g_Tlv.Buffers, "Buf");
        // Cleared before the containers go, so that a later TlvsAlloc refuses. TlvsClose does not
        // look at this flag, so streams have to be closed before the last reference is dropped.
        WriteUCharRelease(&g_Tlv.Initialised, 0);
        ContainerDeInit(&g_Tlv.Streams);
        result = ContainerDeInit(&g_Tlv.Buffers);
        g_Tlv.Users = 0;
    }
    KeReleaseSpinLock(&g_TlvLock, old);
    return result;
}

// ---- streams ---------------------------------------------------------------------------------

PTLV_STREAM TlvsAlloc(BOOLEAN withBuffer) {
    if (ReadUCharAcquire(&g_Tlv.Initialised) == 0) {
        DBG_ERROR(DBG_COMP_TLV, "no pools");
        return NULL;
    }
    UCHAR extra = 0;
    PTLV_STREAM s = (PTLV_STREAM)ContainerAllocEntry(&g_Tlv.Streams, &extra);
    if (s == NULL) return NULL;
    // The record remembers where it and its buffer came from, because TlvsClose has to tell each
    // container whether the entry is an extra.
    s->Flags = (UCHAR)((extra != 0 ? TLV_FLAG_RECORD_EXTRA : 0) | (withBuffer ? TLV_FLAG_OWNS_BUFFER : 0));
    s->Start = NULL;
    s->Length = 0;
    if (withBuffer) {
        UCHAR bufferExtra = 0;
        PUCHAR buffer = (PUCHAR)ContainerAllocEntry(&g_Tlv.Buffers, &bufferExtra);
        if (buffer == NULL) {
            s->Flags &= (UCHAR)~TLV_FLAG_OWNS_BUFFER;
            ContainerFreeEntry(&g_Tlv.Streams, s, extra);
            return NULL;
        }
        if (bufferExtra != 0) s->Flags |= TLV_FLAG_BUFFER_EXTRA;
        s->Start = buffer;
        s->Length = g_Tlv.Buffers.EntrySize;
    }
    return s;
}

// A non-NULL buffer is used in place and stays the caller's; the reserved length then has no
// effect. With NULL a pooled buffer is taken, and reserving 16 bytes of a 2048-byte one leaves
// Room at 2032.
PTLV_STREAM TlvsOpen(PUCHAR buffer, ULONG length, USHORT reservedHeaderLength) {
    if (buffer != NULL) {
        if (length == 0) return NULL;
        PTLV_STREAM s = TlvsAlloc(FALSE);
        if (s == NULL) return NULL;
        s->Start = s->Cursor = buffer;
        s->Length = s->Room = length;
        return s;
    }
    PTLV_STREAM s = TlvsAlloc(TRUE);
    if (s == NULL) return NULL;
    if (reservedHeaderLength > s->Length) {
        // Room would wrap and every write would run past the buffer.
        DBG_ERROR(DBG_COMP_TLV, "reserved %u exceeds the %u-byte buffer", (unsigned)reservedHeaderLength,
                  (unsigned)s->Length);
        TlvsClose(s);
        return NULL;
    }
    s->ReservedLength = reservedHeaderLength;
    s->Cursor = s->Start + reservedHeaderLength;
    s->Room = s->Length - reservedHeaderLength;
    return s;
}

void TlvsClose(PTLV_STREAM s) {
    if (s == NULL) return;
    if (s->Stack != NULL) {
        s->Stack->Top = -1;
        s->Stack->Walk = -1;
    }
    const UCHAR flags = s->Flags;
    if ((flags & TLV_FLAG_OWNS_BUFFER) != 0 && s->Start != NULL) {
        // The buffer goes back first: returning the record resets or frees it, and its Start would
        // be lost.
        ContainerFreeEntry(&g_Tlv.Buffers, s->Start, (UCHAR)((flags & TLV_FLAG_BUFFER_EXTRA) != 0));
    }
    ContainerFreeEntry(&g_Tlv.Streams, s, (UCHAR)((flags & TLV_FLAG_RECORD_EXTRA) != 0));
}

// Returns the bytes written, header included, or 0 when nothing was written. A 6-byte value
// returns 10, and a NULL value writes a bare header of 4.
ULONG TlvsAddTlv(PTLV_STREAM s, USHORT type, USHORT length, const VOID* value) {
    if (s == NULL || s->Cursor == NULL) return 0;
    if (value == NULL) length = 0;   // the value follows with TlvsAppendData
    const ULONG total = (ULONG)length + TLV_HEADER_SIZE;
    if (s->Room < total || !OpenContainersCanGrow(s, total)) {
        s->Current = NULL;   // nothing to append to
        return 0;
    }
    s->Current = s->Cursor;
    PutU16(s->Cursor, type);
    PutU16(s->Cursor + 2, length);
    if (length > 0) MemoryCopy(s->Cursor + TLV_HEADER_SIZE, value, length);
    s->Cursor += total;
    s->Room -= total;
    GrowOpenContainers(s, total);
    return total;
}

// Extends the record last added by raising its length along with that of each open container.
// Without a current record the bytes go in bare and count only toward the containers.
ULONG TlvsAppendData(PTLV_STREAM s, ULONG n, const VOID* data) {
    if (s == NULL || data == NULL || s->Cursor == NULL || s->Room < n) return 0;
    // The length field tops out at 65535: a record of 65530 bytes takes 5 more, but 6 are refused.
    if (s->Current != NULL && (ULONG)GetU16(s->Current + 2) + n > 0xFFFFu) return 0;
    if (!OpenContainersCanGrow(s, n)) return 0;
    MemoryCopy(s->Cursor, data, n);
    s->Cursor += n;
    s->Room -= n;
    if (s->Current != NULL) PutU16(s->Current + 2, (USHORT)(GetU16(s->Current + 2) + n));
    GrowOpenContainers(s, n);
    return n;
}

ULONG TlvsBeginNested(PTLV_STREAM s, USHORT type) {
    if (s == NULL || s->Stack == NULL || s->Cursor == NULL) return 0;
    if (StackDepth(s->Stack) >= TLV_MAX_NESTING) return 0;
    // Without room for the header nothing is opened: the cursor and the open
    // containers stay as they were.
    if (s->Room < TLV_HEADER_SIZE || !OpenContainersCanGrow(s, TLV_HEADER_SIZE)) return 0;
    // Grown before the push, so the new header counts in the lengths of the containers around it
    // but not in its own, which starts at 0.
    GrowOpenContainers(s, TLV_HEADER_SIZE);
    StackPush(s->Stack, (ULONG64)(ULONG_PTR)s->Cursor);
    PutU16(s->Cursor, type);
    PutU16(s->Cursor + 2, 0);
    s->Cursor += TLV_HEADER_SIZE;
    s->Room -= TLV_HEADER_SIZE;
    // Data appended now belongs to the container, not to an earlier record.
    s->Current = NULL;
    return TLV_HEADER_SIZE;
}

// Nothing is written here, because the container's length was kept current by each write. Current
// is cleared so that later data cannot extend a record inside the closed container.
void TlvsEndNested(PTLV_STREAM s) {
    if (s == NULL) return;
    s->Current = NULL;
    StackPop(s->Stack);
}

namespace {

// The reader's container accounting: FALSE when the record (length + 4)
// does not fit the innermost open container.
BOOLEAN ConsumeFromContainers(PTLV_STREAM s, ULONG length) {
    PTLV_NEST_STACK stack = s->Stack;
    if (stack->Top < 0) return TRUE;
    // Computed in 64 bits because a 32-bit length near the top would wrap: 0xFFFFFFFC + 4 would
    // become 0 and seem to fit.
    const ULONG64 need = (ULONG64)length + TLV_HEADER_SIZE;
    if (stack->Slots[stack->Top] < need) return FALSE;
    // Only the innermost container is charged, since the outer ones paid for it whole when its own
    // record was read. A 20-byte record in a container with 24 bytes left brings it to 0, and the
    // loop below then closes it; readers have no explicit end call.
    stack->Slots[stack->Top] -= need;
    while (stack->Top >= 0 && stack->Slots[stack->Top] == 0) stack->Top--;
    return TRUE;
}

}  // namespace

// Charges the container just as TlvRead does, but moves no cursor and sets no flag. Using both for
// one record would charge it twice.
ULONG TlvCheckIntegrity(PTLV_STREAM s, ULONG length) {
    if (s == NULL || s->Stack == NULL) return 0;
    if (!ConsumeFromContainers(s, length)) {
        DBG_WARN(DBG_COMP_TLV, "record of %u bytes does not fit its container", (unsigned)length);
        return 0;
    }
    return length;
}

// Returns the record's size with its header. 0 stands for the end of the data, a short record or a
// broken container; only the last sets TLV_FLAG_MALFORMED, and the outputs are left untouched in
// all three cases.
ULONG TlvRead(PTLV_STREAM s, PUSHORT type, PUSHORT length, PUCHAR* value) {
    if (s == NULL || s->Stack == NULL || s->Start == NULL || s->Cursor == NULL) return 0;
    if ((s->Flags & TLV_FLAG_MALFORMED) != 0) return 0;
    // The whole 32-bit remainder counts: buffers of 64 KiB and more are not cut.
    const ULONG remaining = (ULONG)((s->Start + s->Length) - s->Cursor);
    if (remaining == 0) return 0;
    if (remaining < TLV_HEADER_SIZE) {
        DBG_WARN(DBG_COMP_TLV, "short record: %u bytes left", (unsigned)remaining);
        return 0;
    }
    const USHORT recordType = GetU16(s->Cursor);
    const USHORT recordLength = GetU16(s->Cursor + 2);
    if (remaining - TLV_HEADER_SIZE < recordLength) {
        DBG_WARN(DBG_COMP_TLV, "short record: %u of %u bytes", (unsigned)(remaining - TLV_HEADER_SIZE),
                 (unsigned)recordLength);
        return 0;
    }
    if (!ConsumeFromContainers(s, recordLength)) {
        // Its bytes are not records of the outer level either: stop reading.
        DBG_WARN(DBG_COMP_TLV, "record type %u of %u bytes breaks its container", (unsigned)recordType,
                 (unsigned)recordLength);
        s->Flags |= TLV_FLAG_MALFORMED;
        return 0;
    }
    if (type != NULL) *type = recordType;
    if (length != NULL) *length = recordLength;
    // Points into the stream's buffer without a copy, so it is valid only as long as that buffer
    // and may be unaligned.
    if (value != NULL) *value = s->Cursor + TLV_HEADER_SIZE;
    s->Current = s->Cursor;
    // Steps over the whole value, so a container is skipped unless TlvsEnterNested moves the
    // cursor back into it.
    s->Cursor += (ULONG)recordLength + TLV_HEADER_SIZE;
    return (ULONG)recordLength + TLV_HEADER_SIZE;
}

ULONG TlvsEnterNested(PTLV_STREAM s) {
    if (s == NULL || s->Stack == NULL || s->Current == NULL) return 0;
    const USHORT length = GetU16(s->Current + 2);
    // An empty container has nothing to step into; past the depth limit the
    // reader stays at its level and goes on behind the container.
    if (length == 0) return TLV_HEADER_SIZE;
    if (!StackPush(s->Stack, length)) {
        DBG_WARN(DBG_COMP_TLV, "nesting deeper than %d not entered", TLV_MAX_NESTING);
        return 0;
    }
    s->Cursor = s->Current + TLV_HEADER_SIZE;
    return (ULONG)length + TLV_HEADER_SIZE;
}

PUCHAR TlvsGetBuffer(const TLV_STREAM* s) { return s != NULL ? s->Start : NULL; }

// Counts from Start, so the reserved bytes are included: 16 reserved plus one record with a 6-byte
// value gives 26.
ULONG TlvsGetLength(const TLV_STREAM* s) {
    if (s == NULL || s->Start == NULL || s->Cursor == NULL) return 0;
    return (ULONG)(s->Cursor - s->Start);
}

// ---- network list offload --------------------------------------------------------------------

NTSTATUS WdiParserSetNetworkListOffload(PADAPTER_BLOCK adapter, const VOID* informationBuffer,
                                        ULONG informationBufferLength, PNLO_CONFIG config) {
    KQ_UNUSED(adapter);
    if (config == NULL || informationBuffer == NULL || informationBufferLength < WDI_MESSAGE_HEADER_SIZE) {
        DBG_ERROR(DBG_COMP_TLV, "message of %u bytes has no room for its header", (unsigned)informationBufferLength);
        return STATUS_INVALID_PARAMETER;
    }
    PTLV_STREAM s = TlvsOpen((PUCHAR)informationBuffer + WDI_MESSAGE_HEADER_SIZE,
                             informationBufferLength - WDI_MESSAGE_HEADER_SIZE, 0);
    if (s == NULL) return STATUS_INSUFFICIENT_RESOURCES;

    BOOLEAN haveParameters = FALSE;
    NLO_NETWORK* entry = NULL;       // the open network entry
    LONG entryDepth = 0;             // nesting depth inside that entry
    ULONG channelIndex = 0;
    for (;;) {
        // Taken before the read, because TlvRead already closes a container that the record fills.
        // Taken afterwards, the last record of a network entry would seem to lie outside it.
        const LONG depthBefore = StackDepth(s->Stack);
        USHORT type = 0, length = 0;
        PUCHAR value = NULL;
        if (TlvRead(s, &type, &length, &value) == 0) break;
        const BOOLEAN inEntry = entry != NULL && depthBefore >= entryDepth;
        switch (type) {
            case WDI_TLV_NETWORK_LIST_OFFLOAD_PARAMETERS:
                haveParameters = TRUE;
                // Starts the list over, so networks from an earlier message are not added to.
                config->NetworkCount = 0;
                entry = NULL;
                TlvsEnterNested(s);
                break;
            case WDI_TLV_NETWORK_LIST_OFFLOAD_CONFIG:
                // The record's own five values (wherever it stands in the parameters).
                if (length == 20 && haveParameters) {
                    ULONG v[5];
                    // Copied rather than read through a ULONG pointer, since the value may be
                    // unaligned.
                    MemoryCopy(v, value, sizeof(v));
                    config->Value1 = v[0];
                    config->Value2 = v[1];
                    config->FastScanPeriod = v[2];
                    config->FastScanIterations = v[3];
                    config->Value5 = v[4];
                } else {
                    DBG_WARN(DBG_COMP_TLV, "configuration of %u bytes ignored", (unsigned)length);
                }
                break;
            case WDI_TLV_SSID_OFFLOAD:
                if (length == 0) break;
                if (config->NetworkCount >= NLO_MAX_NETWORKS) {
                    DBG_WARN(DBG_COMP_TLV, "network %u skipped", (unsigned)config->NetworkCount + 1);
                    // The cursor already stands behind the skipped container, and clearing the
                    // entry keeps later records from changing the previous network.
                    entry = NULL;
                    break;
                }
                entry = &config->Networks[config->NetworkCount++];
                entry->PairCount = 0;
                entry->ChannelCount = 0;
                // The channel loop below continues from this index, so without the reset a new
                // network would miss its first channels.
                channelIndex = 0;
                if (TlvsEnterNested(s) == 0) {
                    entry = NULL;
                    break;
                }
                // Measured after entering because it varies: an entry followed by more parameters
                // sits at depth 2, while the last one has already closed the parameters container
                // and sits at depth 1.
                entryDepth = StackDepth(s->Stack);
                break;
            case WDI_TLV_SSID:
                if (!inEntry || length < 1 || length > sizeof(entry->Ssid)) break;
                MemoryZero(entry->Ssid, sizeof(entry->Ssid));
                MemoryCopy(entry->Ssid, value, length);
                entry->SsidLength = (UCHAR)length;
                break;
            case WDI_TLV_UNICAST_ALGORITHM_LIST: {
                if (!inEntry) break;
                // A trailing partial pair is dropped: 20 bytes give 2 pairs of 8, and 12 pairs are
                // cut to 10.
                ULONG pairs = length / sizeof(NLO_ALGORITHM_PAIR);
                if (pairs > NLO_MAX_ALGORITHM_PAIRS) pairs = NLO_MAX_ALGORITHM_PAIRS;
                entry->PairCount = (UCHAR)pairs;
                MemoryCopy(entry->Pairs, value, pairs * (ULONG)sizeof(NLO_ALGORITHM_PAIR));
                break;
            }
            case WDI_TLV_CHANNEL_LIST: {
                if (!inEntry) break;
                ULONG channels = length / sizeof(NLO_CHANNEL);
                if (channels > NLO_MAX_CHANNELS) channels = NLO_MAX_CHANNELS;
                entry->ChannelCount = (UCHAR)channels;
                for (; channelIndex < channels; channelIndex++) {
                    MemoryCopy(&entry->Channels[channelIndex], value + channelIndex * sizeof(NLO_CHANNEL),
                               sizeof(NLO_CHANNEL));
                }
                break;
            }
            case WDI_TLV_IS_DIRECTED_PROBE_FOR_HIDDEN_PERMITTED: {
                if (!inEntry || length == 0) break;
                ULONG v = 0;
                // A value shorter than 4 bytes fills the low bytes of the zeroed v, so a single
                // byte 01 reads as 1.
                MemoryCopy(&v, value, length < sizeof(v) ? length : (ULONG)sizeof(v));
                entry->HiddenProbePermitted = v;
                break;
            }
            default:
                DBG_VERBOSE(DBG_COMP_TLV, "type %u skipped", (unsigned)type);
                break;
        }
    }
    // Read before TlvsClose, which hands the record back and so ends the use of its flags.
    const NTSTATUS status = (s->Flags & TLV_FLAG_MALFORMED) != 0 ? STATUS_INVALID_BUFFER_SIZE : STATUS_SUCCESS;
    TlvsClose(s);
    return status;
}
