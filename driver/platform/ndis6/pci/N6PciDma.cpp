// DMA buffer pools with their tokens, and the six descriptor rings.
#include "Common/KqBase.h"

#include "hal/common/HalPdma.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonHif.h"
#include "platform/ndiscommon/NdisCommonHifPci.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPlatform.h"

namespace {

// Builds the common-buffer memory used for DMA and points the device's four transmit and two
// receive rings at it. Pool buffers are handed out with a token id that leads back to their
// element, so a buffer can be returned by number alone; receive slots own their buffers directly.
// N6PciInitTransmit and N6PciInitRecv make the memory, N6PciRestartDma then programs the rings
// with the engine off, and the engine has to be stopped before N6PciFreeTransmit and N6PciFreeRecv
// give the memory back. Handing out and returning tokens takes the pool's lock; the
// free-descriptor count takes the ring's.
constexpr ULONG kPoolCount[N6PCI_POOLS] = {8192, 8192, 32, 32};
// Entry p goes with entry p of kPoolCount: pool 0 is 8192 buffers of 4096 bytes, 32 MiB in all.
constexpr ULONG kPoolBufferSize[N6PCI_POOLS] = {4096, 4096, 4096, N6PCI_CMD_BUFFER_SIZE};
constexpr ULONG kTxRingCount[N6PCI_TX_RINGS] = {4096, 4096, 128, 128};

// Returns NULL without touching busAddress when there is no DMA adapter. The final TRUE asks for
// cached memory, and FreeCommon has to pass the same flag.
PVOID AllocCommon(PHIF_PCI_CONTEXT bus, ULONG length, PULONG64 busAddress) {
    if (bus->DmaAdapter == NULL) return NULL;
    PHYSICAL_ADDRESS pa;
    pa.QuadPart = 0;
    PVOID va = bus->DmaAdapter->DmaOperations->AllocateCommonBuffer(bus->DmaAdapter, length, &pa, TRUE);
    *busAddress = (ULONG64)pa.QuadPart;
    return va;
}

// Length, bus address and virtual address must be those of the whole original allocation, which is
// why elements and slots record them. A NULL va is ignored, so callers may pass a buffer that was
// never made.
void FreeCommon(PHIF_PCI_CONTEXT bus, ULONG length, ULONG64 busAddress, PVOID va) {
    if (bus->DmaAdapter == NULL || va == NULL) return;
    PHYSICAL_ADDRESS pa;
    pa.QuadPart = (LONGLONG)busAddress;
    bus->DmaAdapter->DmaOperations->FreeCommonBuffer(bus->DmaAdapter, length, pa, va, TRUE);
}

// Adds one element record for the buffer at (va, bus); the owner frees
// `commonLength` bytes at teardown.
NTSTATUS AddElement(PADAPTER_BLOCK adapter, PDMA_BUFFER_POOL pool, ULONG poolNumber, ULONG size, PUCHAR va,
                    ULONG64 busAddress, ULONG commonLength) {
    // Takes no lock, because it runs only while N6PciInitMemoryHandler fills the pool. On failure
    // nothing has been linked or counted, and the buffer stays the caller's.
    PDMA_BUFFER_ELEMENT e = NULL;
    if (!NT_SUCCESS(KQ_ALLOC(adapter, &e, sizeof(DMA_BUFFER_ELEMENT), KQ_TAG_DMA_ELEMENT))) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    MemoryZero(e, sizeof(*e));
    e->PoolNumber = poolNumber;
    e->BufferSize = size;
    e->BufferVa = va;
    e->BufferBus = busAddress;
    // A commonLength of 0 marks a buffer that lies inside another element's allocation, so
    // teardown frees its record but not its memory.
    e->OwnsCommonBuffer = commonLength != 0;
    e->CommonLength = commonLength;
    InsertTailList(&pool->FreeList, &e->Link);
    pool->Total++;
    pool->FreeCount++;
    return STATUS_SUCCESS;
}

// Carves `n` buffers out of one common buffer; the first element owns it.
NTSTATUS CarveChunk(PADAPTER_BLOCK adapter, PDMA_BUFFER_POOL pool, ULONG poolNumber, ULONG n, ULONG size,
                    PUCHAR base, ULONG64 baseBus) {
    // With n = 8 and size = 4096, element 0 records 32768 bytes to free and elements 1 to 7 point
    // at offsets 4096 to 28672 with nothing to free. The owner has to be element 0, since teardown
    // frees at the owner's own address and only that one equals the start of the chunk.
    for (ULONG j = 0; j < n; j++) {
        NTSTATUS s = AddElement(adapter, pool, poolNumber, size, base + (SIZE_T)j * size, baseBus + (ULONG64)j * size,
                                j == 0 ? n * size : 0);
        // When a later record fails, element 0 is already on the free list and owns the chunk, so
        // N6PciFreeMemoryHandler releases it; freeing it here as well would free it twice.
        if (!NT_SUCCESS(s)) {
            // Nobody owns the chunk yet when its first record fails: free it here.
            if (j == 0) FreeCommon(adapter->HifPci, n * size, baseBus, base);
            return s;
        }
    }
    return STATUS_SUCCESS;
}

// Each ring has four consecutive 32-bit registers, which is why callers space the bases 16 bytes
// apart.
void RingRegisters(PDMA_RING ring, ULONG base) {
    ring->RegBase = base;
    ring->RegCount = base + 4;
    ring->RegCpu = base + 8;
    ring->RegDma = base + 12;
}

ULONG ReadReg(PADAPTER_BLOCK adapter, ULONG reg) {
    // The read's status is dropped, so a read that leaves v alone yields 0.
    ULONG v = 0;
    (void)NdisCommonHifReadRegister(adapter, reg, &v);
    return v;
}

}  // namespace

// ---- pools ------------------------------------------------------------------------------------

NTSTATUS N6PciInitMemoryHandler(PADAPTER_BLOCK adapter, ULONG count, ULONG bufferSize, ULONG poolNumber) {
    PHIF_PCI_CONTEXT bus = adapter->HifPci;
    if (poolNumber >= N6PCI_POOLS || bufferSize == 0) return STATUS_INVALID_PARAMETER;
    PDMA_BUFFER_POOL pool = &bus->Pools[poolNumber];
    // A pool already set up is left as it is, so a repeated call neither allocates again nor
    // disturbs tokens in use.
    if (pool->Initialised) return STATUS_SUCCESS;
    // Each outstanding buffer needs its own token id, so a pool may not hold more buffers than
    // there are ids.
    if (count > DMA_TOKEN_COUNT) return STATUS_INVALID_PARAMETER;

    InitializeListHead(&pool->FreeList);
    InitializeListHead(&pool->InUseList);
    InitializeListHead(&pool->ReleaseList);
    NdisAllocateSpinLock(&pool->Lock);
    pool->Total = pool->FreeCount = pool->InUseCount = pool->ReleaseCount = 0;
    pool->NextToken = 0;
    for (ULONG i = 0; i < DMA_TOKEN_COUNT; i++) {
        pool->Tokens[i].InUse = 0;
        pool->Tokens[i].TokenId = i;
        pool->Tokens[i].Element = NULL;
    }
    // Marked before any buffer exists: N6PciFreeMemoryHandler skips an unmarked pool, so this is
    // what lets it clean up after a filling that fails part way.
    WriteUCharRelease(&pool->Initialised, 1);

    ULONG64 busAddress = 0;
    ULONG made = 0;
    // The 64-bit product keeps count * bufferSize from wrapping before it is passed as a 32-bit
    // length. One block for the whole pool is tried first; a large contiguous request can fail on
    // a fragmented system, and smaller pieces are tried then.
    PUCHAR big = (ULONG64)count * bufferSize <= 0xFFFFFFFFull
                     ? (PUCHAR)AllocCommon(bus, count * bufferSize, &busAddress)
                     : NULL;
    if (big != NULL) {
        KQ_RETURN_IF_FAILED(CarveChunk(adapter, pool, poolNumber, count, bufferSize, big, busAddress));
        made = count;
    } else {
        // Rounds down to a multiple of 8: for count = 20 the first loop makes 16 buffers in two
        // chunks and the second makes the remaining 4 singly.
        ULONG chunked = count & ~7u;
        while (made < chunked) {
            PUCHAR chunk = (PUCHAR)AllocCommon(bus, 8 * bufferSize, &busAddress);
            // Not yet a failure: the loop below carries on from made with single buffers, and only
            // when one of those cannot be had does the call fail.
            if (chunk == NULL) break;
            KQ_RETURN_IF_FAILED(CarveChunk(adapter, pool, poolNumber, 8, bufferSize, chunk, busAddress));
            made += 8;
        }
        while (made < count) {
            PUCHAR one = (PUCHAR)AllocCommon(bus, bufferSize, &busAddress);
            if (one == NULL) return STATUS_INSUFFICIENT_RESOURCES;
            KQ_RETURN_IF_FAILED(CarveChunk(adapter, pool, poolNumber, 1, bufferSize, one, busAddress));
            made++;
        }
    }
    DBG_INFO(DBG_COMP_BUS, "pool %u: %u buffers of %u bytes", (unsigned)poolNumber, (unsigned)made,
             (unsigned)bufferSize);
    return STATUS_SUCCESS;
}

void N6PciFreeMemoryHandler(PADAPTER_BLOCK adapter, ULONG poolNumber) {
    PHIF_PCI_CONTEXT bus = adapter->HifPci;
    if (poolNumber >= N6PCI_POOLS) return;
    PDMA_BUFFER_POOL pool = &bus->Pools[poolNumber];
    if (!pool->Initialised) return;
    // Cleared first, so that token calls arriving from here on turn back at their check of
    // Initialised.
    WriteUCharRelease(&pool->Initialised, 0);
    // Buffers still in use are collected along with the free ones, so the device and all holders
    // must be finished with the pool before this call.
    NdisAcquireSpinLock(&pool->Lock);
    while (!IsListEmpty(&pool->InUseList)) InsertTailList(&pool->ReleaseList, RemoveHeadList(&pool->InUseList));
    while (!IsListEmpty(&pool->FreeList)) InsertTailList(&pool->ReleaseList, RemoveHeadList(&pool->FreeList));
    for (ULONG i = 0; i < DMA_TOKEN_COUNT; i++) {
        pool->Tokens[i].InUse = 0;
        pool->Tokens[i].Element = NULL;
    }
    NdisReleaseSpinLock(&pool->Lock);
    // Owners last: the records of a chunk point into the owner's buffer only
    // by address, so the order does not matter for the records themselves.
    ULONG freed = 0;
    // Runs after the spin lock is dropped, because freeing a common buffer requires PASSIVE_LEVEL
    // and holding the lock raises to DISPATCH_LEVEL.
    while (!IsListEmpty(&pool->ReleaseList)) {
        PDMA_BUFFER_ELEMENT e = CONTAINING_RECORD(RemoveHeadList(&pool->ReleaseList), DMA_BUFFER_ELEMENT, Link);
        if (e->OwnsCommonBuffer) FreeCommon(bus, e->CommonLength, e->BufferBus, e->BufferVa);
        FreeMemoryWithMetaData(e, sizeof(DMA_BUFFER_ELEMENT));
        freed++;
    }
    // Total was counted up once per record added, so a difference means an element was on none of
    // the pool's lists.
    if (freed != pool->Total) {
        DBG_ERROR(DBG_COMP_BUS, "pool %u: freed %u of %u elements", (unsigned)poolNumber, (unsigned)freed,
                  (unsigned)pool->Total);
    }
    pool->Total = pool->FreeCount = pool->InUseCount = pool->ReleaseCount = 0;
    NdisFreeSpinLock(&pool->Lock);
}

// Single-buffer form of N6PciAllocateTokens. On failure element is NULL and tokenId is left
// unwritten.
NTSTATUS N6PciAllocateToken(PADAPTER_BLOCK adapter, ULONG poolNumber, PDMA_BUFFER_ELEMENT* element, PULONG tokenId) {
    *element = NULL;
    if (N6PciAllocateTokens(adapter, poolNumber, 1, element) == 0) return STATUS_INSUFFICIENT_RESOURCES;
    *tokenId = (*element)->TokenId;
    return STATUS_SUCCESS;
}

// Takes up to wanted buffers under one lock hold and returns how many it got, which may be fewer,
// or 0 for a pool that is not set up. Only that many entries of elements are written, so the
// caller must go by the return value.
ULONG N6PciAllocateTokens(PADAPTER_BLOCK adapter, ULONG poolNumber, ULONG wanted, PDMA_BUFFER_ELEMENT* elements) {
    PHIF_PCI_CONTEXT bus = adapter->HifPci;
    if (poolNumber >= N6PCI_POOLS || !ReadUCharAcquire(&bus->Pools[poolNumber].Initialised)) return 0;
    PDMA_BUFFER_POOL pool = &bus->Pools[poolNumber];
    ULONG n = 0;
    NdisAcquireSpinLock(&pool->Lock);
    while (n < wanted && !IsListEmpty(&pool->FreeList) && pool->InUseCount < DMA_TOKEN_COUNT) {
        PDMA_BUFFER_ELEMENT e = CONTAINING_RECORD(RemoveHeadList(&pool->FreeList), DMA_BUFFER_ELEMENT, Link);
        InsertTailList(&pool->InUseList, &e->Link);
        // The search starts just past the id given out last, so a freed id is not handed straight
        // out again: after 5 and 6 are taken and 5 comes back, the next try is 7. This leaves a
        // late report that names an old id more likely to find it unused.
        ULONG id = pool->NextToken % DMA_TOKEN_COUNT;
        while (pool->Tokens[id].InUse) id = (id + 1) % DMA_TOKEN_COUNT;   // a free id exists: fewer in use than ids
        pool->Tokens[id].InUse = 1;
        pool->Tokens[id].Element = e;
        e->TokenId = id;
        e->InUse = 1;
        // Clears what the previous user left, since elements are recycled without being zeroed.
        e->TxRecord = NULL;
        e->FrameLength = 0;
        pool->FreeCount--;
        pool->InUseCount++;
        pool->NextToken = (id + 1) % DMA_TOKEN_COUNT;
        elements[n++] = e;
    }
    NdisReleaseSpinLock(&pool->Lock);
    return n;
}

// The buffer can be named by token id, or by element with an id of DMA_TOKEN_COUNT or more, in
// which case the element's own id is used. When both are given they must agree, or the return is
// counted in StaleReturns and ignored.
void N6PciFreeToken(PADAPTER_BLOCK adapter, ULONG poolNumber, PDMA_BUFFER_ELEMENT element, ULONG tokenId) {
    PHIF_PCI_CONTEXT bus = adapter->HifPci;
    if (poolNumber >= N6PCI_POOLS || !ReadUCharAcquire(&bus->Pools[poolNumber].Initialised)) {
        DBG_WARN(DBG_COMP_BUS, "token %u returned to pool %u, which is not set up", (unsigned)tokenId,
                 (unsigned)poolNumber);
        return;
    }
    PDMA_BUFFER_POOL pool = &bus->Pools[poolNumber];
    NdisAcquireSpinLock(&pool->Lock);
    if (tokenId >= DMA_TOKEN_COUNT) {
        if (element == NULL) {
            NdisReleaseSpinLock(&pool->Lock);
            return;
        }
        tokenId = element->TokenId;
    }
    // Keeps the processor from indexing Tokens speculatively with an id that the range check above
    // has yet to rule out.
    KeSpeculationBarrier();
    PDMA_TOKEN_ENTRY entry = &pool->Tokens[tokenId];
    // A token is returned once, to its own pool, and by the element that holds
    // it: a duplicate or stale id (a report naming a token twice, or naming one
    // already reused) must not free a buffer that is on a ring again.
    if (!entry->InUse || entry->Element == NULL || (element != NULL && entry->Element != element) ||
        entry->Element->PoolNumber != poolNumber || !entry->Element->InUse) {
        InterlockedIncrement(&pool->StaleReturns);
        NdisReleaseSpinLock(&pool->Lock);
        DBG_WARN(DBG_COMP_BUS, "token %u of pool %u is not outstanding; ignored", (unsigned)tokenId,
                 (unsigned)poolNumber);
        return;
    }
    PDMA_BUFFER_ELEMENT e = entry->Element;
    entry->InUse = 0;
    entry->Element = NULL;
    // 0 is also a valid id, not a marker. A second return by element alone therefore looks up
    // token 0, which cannot hold this idle element, and is refused by the Element comparison.
    e->TokenId = 0;
    e->InUse = 0;
    RemoveEntryList(&e->Link);
    // Put at the head, where N6PciAllocateTokens takes from, so the buffer returned last goes out
    // first.
    InsertHeadList(&pool->FreeList, &e->Link);
    pool->FreeCount++;
    pool->InUseCount--;
    NdisReleaseSpinLock(&pool->Lock);
}

// Sweeps pools 0 and 1 only; the other pools keep their tokens.
void N6PciReleaseAllDataTokens(PADAPTER_BLOCK adapter) {
    PHIF_PCI_CONTEXT bus = adapter->HifPci;
    for (ULONG id = 0; id < DMA_TOKEN_COUNT; id++) {
        for (ULONG p = 0; p < 2; p++) {
            PDMA_BUFFER_POOL pool = &bus->Pools[p];
            if (!ReadUCharAcquire(&pool->Initialised)) continue;
            NdisAcquireSpinLock(&pool->Lock);
            BOOLEAN inUse = pool->Tokens[id].InUse != 0;
            // The lock is dropped before N6PciFreeToken, which takes it itself; a spin lock cannot
            // be taken twice by its holder. If someone else returns the token in between,
            // N6PciFreeToken finds it idle and ignores the call.
            NdisReleaseSpinLock(&pool->Lock);
            if (inUse) N6PciFreeToken(adapter, p, NULL, id);
        }
    }
}

// ---- rings -----------------------------------------------------------------------------------------

ULONG N6PciTxHwRing(PHIF_PCI_CONTEXT bus, ULONG ring) {
    // Only ring 2 is remapped: a nonzero ChipBytes[0] names its hardware ring, otherwise the
    // constant does. Rings 0, 1 and 3 use their own number.
    return ring == 2 ? (ULONG)(bus->ChipBytes[0] != 0 ? bus->ChipBytes[0] : N6PCI_HW_RING_TX2) : ring;
}

ULONG N6PciRingFree(ULONG reclaim, ULONG cpu, ULONG count) {
    if (count == 0) return 0;
    // One slot stays unused so that equal indexes can mean an empty ring. With count 128, reclaim
    // 4 and cpu 10, six slots are pending and (4 + 256 - 10 - 1) % 128 gives 121; with reclaim 0
    // and cpu 127 the result is 0, a full ring. Adding 2 * count keeps the unsigned difference
    // from going below zero while cpu is under count.
    return (reclaim + 2u * count - cpu - 1u) % count;
}

// With allocate set it makes the descriptor block and wires the slots to it; without, it reuses
// the block from an earlier call and only marks the descriptors done again. The reuse form fails
// when there is no block yet.
NTSTATUS N6PciInitTransmitRing(PHIF_PCI_CONTEXT bus, ULONG r, ULONG count, BOOLEAN allocate) {
    if (r >= N6PCI_TX_RINGS || count == 0 || count > N6PCI_TX_SLOTS_MAX) return STATUS_INVALID_PARAMETER;
    PDMA_RING ring = &bus->TxRing[r];
    if (allocate) {
        ring->Slots = bus->TxSlots[r];
        ring->SlotCapacity = N6PCI_TX_SLOTS_MAX;
        ring->DescBlockLength = count * sizeof(DMA_DESCRIPTOR);
        ring->DescBlockVa = (PUCHAR)AllocCommon(bus, ring->DescBlockLength, &ring->DescBlockBus);
        if (ring->DescBlockVa == NULL) {
            ring->DescBlockLength = 0;
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        MemoryZero(ring->DescBlockVa, ring->DescBlockLength);
    }
    if (ring->DescBlockVa == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    for (ULONG i = 0; i < count; i++) {
        PDMA_RING_SLOT slot = &ring->Slots[i];
        if (allocate) {
            // The step of 16 must equal sizeof(DMA_DESCRIPTOR), which sized the block; slot 3 lies
            // at offset 48.
            slot->DescVa = (PDMA_DESCRIPTOR)(ring->DescBlockVa + 16u * i);
            slot->DescBus = ring->DescBlockBus + 16u * i;
            slot->DescSize = sizeof(DMA_DESCRIPTOR);
            slot->Element = NULL;
        }
        // Every transmit descriptor starts out marked done, so none looks like a frame still
        // waiting to be sent.
        slot->DescVa->Dw1 |= DMA_DW1_DMA_DONE;
    }
    ring->Count = count;
    // The flag keeps a live lock from being initialised a second time, and N6PciFreeTransmit
    // clears it when the lock is freed.
    if (allocate && !ring->LockInitialised) {
        NdisAllocateSpinLock(&ring->Lock);
        ring->LockInitialised = 1;
    }
    return STATUS_SUCCESS;
}

NTSTATUS N6PciInitTransmit(PHIF_PCI_CONTEXT bus, BOOLEAN allocate) {
    if (allocate) {
        // A failure part way is returned without undoing earlier pools or rings; N6PciFreeTransmit
        // copes with a partly built set.
        for (ULONG p = 0; p < N6PCI_POOLS; p++) {
            KQ_RETURN_IF_FAILED(N6PciInitMemoryHandler(bus->Adapter, kPoolCount[p], kPoolBufferSize[p], p));
        }
    }
    for (ULONG r = 0; r < N6PCI_TX_RINGS; r++) {
        KQ_RETURN_IF_FAILED(N6PciInitTransmitRing(bus, r, kTxRingCount[r], allocate));
    }
    return STATUS_SUCCESS;
}

NTSTATUS N6PciInitRecvRing(PHIF_PCI_CONTEXT bus, ULONG r, ULONG count, ULONG bufferSize, BOOLEAN allocate) {
    if (!allocate) return STATUS_SUCCESS;
    // A bufferSize wider than the descriptor's length field would be cut by the mask below, and
    // the device would be told a wrong size.
    if (r >= N6PCI_RX_RINGS || count == 0 || count > N6PCI_RX_SLOTS_MAX || bufferSize > DMA_DW1_LENGTH_MASK) {
        return STATUS_INVALID_PARAMETER;
    }
    PDMA_RING ring = &bus->RxRing[r];
    ring->Slots = bus->RxSlots[r];
    ring->SlotCapacity = N6PCI_RX_SLOTS_MAX;
    ring->DescBlockLength = count * sizeof(DMA_DESCRIPTOR);
    ring->DescBlockVa = (PUCHAR)AllocCommon(bus, ring->DescBlockLength, &ring->DescBlockBus);
    if (ring->DescBlockVa == NULL) {
        ring->DescBlockLength = 0;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    MemoryZero(ring->DescBlockVa, ring->DescBlockLength);
    ring->BufferSize = bufferSize;
    // Set before the buffers are made, so that N6PciFreeRecv also walks a ring whose filling
    // stopped part way. It skips slots whose BufferVa is NULL, as the failing slot's is.
    ring->Count = count;
    if (!ring->LockInitialised) {
        NdisAllocateSpinLock(&ring->Lock);
        ring->LockInitialised = 1;
    }
    for (ULONG i = 0; i < count; i++) {
        PDMA_RING_SLOT slot = &ring->Slots[i];
        slot->DescVa = (PDMA_DESCRIPTOR)(ring->DescBlockVa + 16u * i);
        slot->DescBus = ring->DescBlockBus + 16u * i;
        slot->DescSize = sizeof(DMA_DESCRIPTOR);
        slot->BufferSize = bufferSize;
        // Each slot gets a common buffer of its own, and its size is kept in the slot because
        // freeing needs the same length.
        slot->BufferVa = (PUCHAR)AllocCommon(bus, bufferSize, &slot->BufferBus);
        if (slot->BufferVa == NULL) return STATUS_INSUFFICIENT_RESOURCES;
        MemoryZero(slot->BufferVa, bufferSize);
        slot->DescVa->Dw0 = (ULONG)slot->BufferBus;
        // Written whole, not ORed in as on the transmit side, so the word carries nothing but the
        // buffer length.
        slot->DescVa->Dw1 = (bufferSize & DMA_DW1_LENGTH_MASK) << DMA_DW1_LENGTH_SHIFT;
    }
    return STATUS_SUCCESS;
}

NTSTATUS N6PciInitRecv(PHIF_PCI_CONTEXT bus, BOOLEAN allocate) {
    if (!allocate) return STATUS_SUCCESS;
    // Ring 0 holds 512 buffers of 4096 bytes (2 MiB) and ring 1 holds 128 of 2048 (256 KiB).
    KQ_RETURN_IF_FAILED(N6PciInitRecvRing(bus, 0, 512, 4096, TRUE));
    return N6PciInitRecvRing(bus, 1, 128, 2048, TRUE);
}

// Resets the software indexes and tells the device where each ring lies. The engine must be off,
// as N6PciRestartDma arranges, since base, index and count are written one after another.
// Descriptor contents are not touched.
void N6PciProgramRingRegisters(PHIF_PCI_CONTEXT bus) {
    PADAPTER_BLOCK adapter = bus->Adapter;
    for (ULONG r = 0; r < N6PCI_TX_RINGS; r++) {
        PDMA_RING ring = &bus->TxRing[r];
        if (ring->DescBlockVa == NULL) continue;
        ring->CpuIndex = ring->ReclaimIndex = ring->Pending = 0;
        // Has to come before the register accesses below, which use the offsets it stores. A
        // nonzero RegBase is also how NdisCommonHifPciUnInitialize recognises a ring that was
        // programmed.
        RingRegisters(ring, N6PCI_TX_RING_REG + 16u * N6PciTxHwRing(bus, r));
        ring->DmaIndex = ReadReg(adapter, ring->RegDma);
        // Reclaiming starts from the index the hardware reports while the CPU index starts at 0,
        // so the ring counts as empty when the device index reads 0.
        ring->ReclaimIndex = ring->DmaIndex;
        (void)NdisCommonHifWriteRegister(adapter, ring->RegBase, (ULONG)ring->DescBlockBus);
        (void)NdisCommonHifWriteRegister(adapter, ring->RegCpu, 0);
        (void)NdisCommonHifWriteRegister(adapter, ring->RegCount, ring->Count);
    }
    for (ULONG r = 0; r < N6PCI_RX_RINGS; r++) {
        PDMA_RING ring = &bus->RxRing[r];
        if (ring->DescBlockVa == NULL) continue;
        // All slots but one are offered to the device at once: for 512 slots the CPU index is 511.
        // The slot held back keeps a full ring distinct from an empty one.
        ring->CpuIndex = ring->Count - 1;
        RingRegisters(ring, N6PCI_RX_RING_REG + 16u * r);
        ring->DmaIndex = ReadReg(adapter, ring->RegDma);
        ring->ReclaimIndex = ring->DmaIndex;
        (void)NdisCommonHifWriteRegister(adapter, ring->RegBase, (ULONG)ring->DescBlockBus);
        (void)NdisCommonHifWriteRegister(adapter, ring->RegCpu, ring->Count - 1);
        (void)NdisCommonHifWriteRegister(adapter, ring->RegCount, ring->Count);
    }
}

NTSTATUS N6PciRestartDma(PHIF_PCI_CONTEXT bus) {
    PADAPTER_BLOCK adapter = bus->Adapter;
    // The order matters: disable, wait, reset, program, enable. The wait's result is ignored, so
    // the reset goes ahead even when the engine still reports busy, and the call reports success
    // either way.
    HalWpdmaEnable(adapter, FALSE);
    (void)HalWaitWpdmaIdle(adapter, 100, 1000);
    HalResetPDMA(adapter);
    N6PciProgramRingRegisters(bus);
    HalWpdmaEnable(adapter, TRUE);
    return STATUS_SUCCESS;
}

NTSTATUS NdisCommonHifPciStartTxRx(PHIF_PCI_CONTEXT bus) {
    // Checked before any register is touched. The stop routine below makes the same test, so for a
    // removed adapter it fails without switching the engine off.
    if (AdapterFlagTest(bus->Adapter, ADAPTER_FLAG_REMOVED | ADAPTER_FLAG_SURPRISE_REMOVED)) return STATUS_UNSUCCESSFUL;
    (void)N6PciRestartDma(bus);
    return STATUS_SUCCESS;
}

// The engine stops here, before the rings are freed: a device still
// fetching descriptors would write into memory given back to the system.
NTSTATUS NdisCommonHifPciStopTxRx(PHIF_PCI_CONTEXT bus) {
    if (AdapterFlagTest(bus->Adapter, ADAPTER_FLAG_REMOVED | ADAPTER_FLAG_SURPRISE_REMOVED)) return STATUS_UNSUCCESSFUL;
    HalWpdmaEnable(bus->Adapter, FALSE);
    return HalWaitWpdmaIdle(bus->Adapter, 100, 1000) ? STATUS_SUCCESS : STATUS_IO_TIMEOUT;
}

NTSTATUS NdisCommonHifPciUnInitialize(PHIF_PCI_CONTEXT bus) {
    // Without a register mapping there is nothing to write to, and an adapter that never got that
    // far counts as already shut down.
    if (bus == NULL || bus->RegisterMapping == NULL) return STATUS_SUCCESS;
    PADAPTER_BLOCK adapter = bus->Adapter;
    // A teardown that skipped the stop (or whose stop was refused) still
    // leaves no engine running over the rings about to be freed.  A
    // surprise-removed device gets the writes (dropped when it is really
    // gone) but no wait: it reads all ones.
    HalWpdmaEnable(adapter, FALSE);
    BOOLEAN idle = AdapterFlagTest(adapter, ADAPTER_FLAG_SURPRISE_REMOVED) ? TRUE : HalWaitWpdmaIdle(adapter, 100, 1000);
    // Nor does the chip keep a bus address of them.
    for (ULONG r = 0; r < N6PCI_TX_RINGS; r++) {
        PDMA_RING ring = &bus->TxRing[r];
        // A ring that was never programmed has no register offsets, and writing through them would
        // hit offset 0.
        if (ring->RegBase == 0) continue;
        (void)NdisCommonHifWriteRegister(adapter, ring->RegBase, 0);
        (void)NdisCommonHifWriteRegister(adapter, ring->RegCount, 0);
    }
    for (ULONG r = 0; r < N6PCI_RX_RINGS; r++) {
        PDMA_RING ring = &bus->RxRing[r];
        if (ring->RegBase == 0) continue;
        (void)NdisCommonHifWriteRegister(adapter, ring->RegBase, 0);
        (void)NdisCommonHifWriteRegister(adapter, ring->RegCount, 0);
    }
    DBG_VERBOSE(DBG_COMP_BUS, "DMA stopped%s; ring registers cleared", idle ? "" : " (still busy)");
    // A timeout is reported only after the ring registers have been cleared, so the clearing
    // happens even when the engine stayed busy.
    return idle ? STATUS_SUCCESS : STATUS_IO_TIMEOUT;
}

ULONG NdisCommonHifPciGetFreeDescriptorCount(PHIF_PCI_CONTEXT bus, ULONG r) {
    if (r >= N6PCI_TX_RINGS) return 0;
    PDMA_RING ring = &bus->TxRing[r];
    // A ring not yet allocated, or already freed, has no usable lock, and 0 tells the caller that
    // nothing can be queued.
    if (!ring->LockInitialised) return 0;
    // Both indexes are read under the lock so that they belong to the same moment.
    NdisAcquireSpinLock(&ring->Lock);
    ULONG n = N6PciRingFree(ring->ReclaimIndex, ring->CpuIndex, ring->Count);
    NdisReleaseSpinLock(&ring->Lock);
    return n;
}

NTSTATUS NdisCommonHifPciFreeDescriptorRequest(PHIF_PCI_CONTEXT bus, ULONG r, ULONG needed) {
    if (r >= N6PCI_TX_RINGS) return STATUS_INSUFFICIENT_RESOURCES;
    ULONG n = NdisCommonHifPciGetFreeDescriptorCount(bus, r);
    // Even a request for 0 descriptors needs one free. The answer reserves nothing: the ring's
    // lock is already released, so the count may change before the caller queues.
    if (n != 0 && n >= needed) return STATUS_SUCCESS;
    DBG_VERBOSE(DBG_COMP_TX, "TX ring %u: %u free, %u needed", (unsigned)r, (unsigned)n, (unsigned)needed);
    return STATUS_INSUFFICIENT_RESOURCES;
}

void N6PciFreeTransmit(PHIF_PCI_CONTEXT bus) {
    for (ULONG r = 0; r < N6PCI_TX_RINGS; r++) {
        // The ring number also selects the pool, so pool r goes together with ring r.
        N6PciFreeMemoryHandler(bus->Adapter, r);
        PDMA_RING ring = &bus->TxRing[r];
        // The elements were freed with the pool just above, so the slots must not keep pointing at
        // them.
        for (ULONG i = 0; ring->Slots != NULL && i < ring->Count; i++) ring->Slots[i].Element = NULL;
        if (ring->DescBlockVa != NULL) {
            FreeCommon(bus, ring->DescBlockLength, ring->DescBlockBus, ring->DescBlockVa);
            ring->DescBlockVa = NULL;
            ring->DescBlockLength = 0;
        }
        if (ring->LockInitialised) {
            NdisFreeSpinLock(&ring->Lock);
            ring->LockInitialised = 0;
        }
        // Cleared last because the slot loop above needs it; a second call then finds no memory
        // left to free.
        ring->Count = 0;
    }
}

void N6PciFreeRecv(PHIF_PCI_CONTEXT bus) {
    for (ULONG r = 0; r < N6PCI_RX_RINGS; r++) {
        PDMA_RING ring = &bus->RxRing[r];
        if (ring->Slots != NULL) {
            for (ULONG i = 0; i < ring->Count; i++) {
                PDMA_RING_SLOT slot = &ring->Slots[i];
                // Slot buffers go before the descriptor block, using the address and size kept in
                // the slot and not the descriptor, whose words the device may have changed.
                if (slot->BufferVa != NULL) FreeCommon(bus, slot->BufferSize, slot->BufferBus, slot->BufferVa);
                slot->BufferVa = NULL;
                slot->DescVa = NULL;
            }
        }
        if (ring->DescBlockVa != NULL) {
            FreeCommon(bus, ring->DescBlockLength, ring->DescBlockBus, ring->DescBlockVa);
            ring->DescBlockVa = NULL;
            ring->DescBlockLength = 0;
        }
        if (ring->LockInitialised) {
            NdisFreeSpinLock(&ring->Lock);
            ring->LockInitialised = 0;
        }
        // Left until the slots have been walked, since it bounds that loop.
        ring->Count = 0;
        if (bus->RegisterMapping != NULL) {
            (void)NdisCommonHifWriteRegister(bus->Adapter, N6PCI_RX_RING_REG + 16u * r, 0xFFFFFFFFu);
        }
    }
}
