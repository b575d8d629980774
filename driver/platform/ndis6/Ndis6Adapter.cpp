// The adapter block and its sub-blocks: allocation and release.
#include "Common/KqBase.h"
#include "platform/ndis6/Ndis6Adapter.h"

#include "Common/FwCmd.h"
#include "Common/InternalCmd.h"
#include "Common/p2p/P2pContext.h"
#include "platform/ndis6/Ndis6Packet.h"
#include "platform/ndiscommon/NdisCommonHifPci.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/wdi/WdiCapabilities.h"

namespace {

// One zeroed sub-block of the adapter, from the metadata allocator.
NTSTATUS AllocSubBlock(PADAPTER_BLOCK adapter, PVOID* block, ULONG size, const char* what) {
    // The caller's pointer is written only on success, so after a failure it keeps the NULL it had
    // from the zeroed parent block.
    PVOID p = NULL;
    NTSTATUS status = KQ_ALLOC(adapter, &p, size, KQ_TAG_ADAPTER);
    if (!NT_SUCCESS(status)) {
        DBG_ERROR(DBG_COMP_INIT, "allocating %s (%u bytes) failed 0x%08x", what, (unsigned)size, (unsigned)status);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Release depends on this zeroing: nested pointers such as the Buffer fields are tested for
    // NULL before they are freed.
    MemoryZero(p, size);
    *block = p;
    return STATUS_SUCCESS;
}

template <typename T>
void FreeSubBlock(T** block, ULONG size) {
    // Taking the pointer's address lets it be reset after the free, so a repeated release does
    // nothing.
    if (*block != NULL) {
        FreeMemoryWithMetaData(*block, size);
        *block = NULL;
    }
}

}  // namespace

NTSTATUS Ndis6CommonAllocAdapterBlock(NDIS_HANDLE miniportHandle, PADAPTER_BLOCK* result) {
    DBG_FUNC_ENTRY();
    if (result == NULL) {
        DBG_FUNC_EXIT(STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    *result = NULL;

    // The adapter block comes straight from NDIS, not through the metadata
    // allocator: it is the one block the allocator's callers reach it by.
    PADAPTER_BLOCK adapter = (PADAPTER_BLOCK)NdisAllocateMemoryWithTagPriority(
        miniportHandle, (UINT)sizeof(ADAPTER_BLOCK), KQ_TAG_ADAPTER, NormalPoolPriority);
    if (adapter == NULL) {
        DBG_ERROR(DBG_COMP_INIT, "allocating the adapter block (%u bytes) failed", (unsigned)sizeof(ADAPTER_BLOCK));
        DBG_FUNC_EXIT(STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Counted by hand because this block bypasses the metadata allocator; NdisCommonFreeAdapter
    // counts its release the same way.
    InterlockedIncrement(&g_MemoryCounters.BlocksAllocated);
    // Leaves every sub-block pointer NULL, which is what lets a partly built adapter go through
    // the normal release path.
    MemoryZero(adapter, (ULONG)sizeof(ADAPTER_BLOCK));
    // The sub-blocks below are taken on the miniport's handle, so it is
    // recorded now rather than only after this returns.
    adapter->MiniportAdapterHandle = miniportHandle;
    NdisAllocateSpinLock(&adapter->RegDomain.ChannelListLock);

    // In allocation order; the first failure unwinds what was taken.
    NTSTATUS status = AllocSubBlock(adapter, (PVOID*)&adapter->P2p, sizeof(P2P_CONTEXT), "P2P_CONTEXT");
    // Each step runs only while `status` is still a success, so one failure skips all the later
    // allocations.
    if (NT_SUCCESS(status)) {
        status = AllocSubBlock(adapter, (PVOID*)&adapter->RxPool, sizeof(RX_PACKET_POOL_BLOCK), "RX_PACKET_POOL_BLOCK");
    }
    if (NT_SUCCESS(status)) {
        status = AllocSubBlock(adapter, (PVOID*)&adapter->TxRx, sizeof(TX_RX_PACKET_BLOCK), "TX_RX_PACKET_BLOCK");
    }
    if (NT_SUCCESS(status)) {
        status = AllocSubBlock(adapter, (PVOID*)&adapter->HifPci, sizeof(HIF_PCI_CONTEXT), "HIF_PCI_CONTEXT");
    }
    if (NT_SUCCESS(status)) {
        status = AllocSubBlock(adapter, (PVOID*)&adapter->Ndis6Layer, sizeof(NDIS6_LAYER_BLOCK), "NDIS6_LAYER_BLOCK");
    }
    if (NT_SUCCESS(status)) {
        // This buffer hangs off the layer block, so the pointer may be followed only once that
        // block's own allocation has succeeded.
        status = AllocSubBlock(adapter, (PVOID*)&adapter->Ndis6Layer->Buffer, NDIS6_LAYER_BUFFER_SIZE,
                               "the NDIS6 layer buffer");
    }
    if (NT_SUCCESS(status)) {
        // Recorded before the allocation because the release passes this same field as the block's
        // size.
        adapter->SupportedPhyTypesSize = SUPPORTED_PHY_TYPE_LIST_SIZE;
        status = AllocSubBlock(adapter, (PVOID*)&adapter->SupportedPhyTypes, adapter->SupportedPhyTypesSize,
                               "the supported PHY-type list");
    }
    if (!NT_SUCCESS(status)) {
        // Frees the adapter block itself as well, so `adapter` must not be used afterwards;
        // `*result` is still NULL from the start.
        NdisCommonFreeAdapter(adapter);
        DBG_FUNC_EXIT(STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    // The system threads start at software initialisation and drain their
    // queues at once; the queues and the firmware command slots must stand
    // before that, not only at the later data-path step.
    KqInitInternalCmdQueue(&adapter->InternalCmd.ControlQueue);
    // The queue and the lock after it live inside the P2P sub-block, so they can be set up only
    // once the allocations are known to have succeeded.
    KqInitInternalCmdQueue(&adapter->P2p->CmdQueue);
    NdisAllocateSpinLock(&adapter->P2p->NoaHeldLock);
    KqCmdInitFWCmdSlots(adapter);

    *result = adapter;
    DBG_FUNC_EXIT(STATUS_SUCCESS);
    return STATUS_SUCCESS;
}

// Gives back what the adapter block points to but not the block itself, which
// NdisCommonFreeAdapter frees afterwards. Buffers owned by a sub-block go before that sub-block,
// because they are reached through it.
void Ndis6CommonDeallocAdapterBlock(PADAPTER_BLOCK adapter) {
    DBG_FUNC_ENTRY();
    if (adapter == NULL) {
        DBG_ERROR(DBG_COMP_INIT, "no adapter");
        return;
    }
    FreeSubBlock(&adapter->SupportedPhyTypes, adapter->SupportedPhyTypesSize);
    FreeSubBlock(&adapter->P2p, sizeof(P2P_CONTEXT));
    FreeSubBlock(&adapter->RxPool, sizeof(RX_PACKET_POOL_BLOCK));
    FreeSubBlock(&adapter->TxRx, sizeof(TX_RX_PACKET_BLOCK));
    // The allocation routine leaves this buffer NULL, and its size is not a constant here: it
    // comes from BufferLength, which has to be read before HifPci is freed. HifPci is itself NULL
    // when an earlier allocation failed.
    if (adapter->HifPci != NULL) {
        FreeSubBlock(&adapter->HifPci->Buffer, adapter->HifPci->BufferLength);
        adapter->HifPci->BufferLength = 0;
    }
    FreeSubBlock(&adapter->HifPci, sizeof(HIF_PCI_CONTEXT));
    // The layer block is missing when allocation stopped before it, so it is checked before its
    // buffer is reached.
    if (adapter->Ndis6Layer != NULL) {
        FreeSubBlock(&adapter->Ndis6Layer->Buffer, NDIS6_LAYER_BUFFER_SIZE);
    }
    FreeSubBlock(&adapter->Ndis6Layer, sizeof(NDIS6_LAYER_BLOCK));
    DBG_FUNC_EXIT(STATUS_SUCCESS);
}

// The order matters: the sub-blocks and capability lists are found through the adapter block, so
// it is freed last. The caller's own pointer is not reset.
void NdisCommonFreeAdapter(PADAPTER_BLOCK adapter) {
    DBG_FUNC_ENTRY();
    if (adapter == NULL) {
        DBG_ERROR(DBG_COMP_INIT, "no adapter");
        return;
    }
    Ndis6CommonDeallocAdapterBlock(adapter);
    WdiFreeAdapterCapabilities(adapter);
    // Matches the direct NDIS allocation of this block; the metadata allocator's free routine is
    // not its counterpart.
    NdisFreeMemory(adapter, (UINT)sizeof(ADAPTER_BLOCK), 0);
    InterlockedIncrement(&g_MemoryCounters.BlocksFreed);
    // Uses only the global counters, since the adapter is already gone at this point.
    DBG_INFO(DBG_COMP_MEMORY, "blocks allocated %u, freed %u; spin locks initialised %u, released %u",
             (unsigned)ReadNoFence(&g_MemoryCounters.BlocksAllocated), (unsigned)ReadNoFence(&g_MemoryCounters.BlocksFreed),
             (unsigned)ReadNoFence(&g_MemoryCounters.SpinLocksInitialised), (unsigned)ReadNoFence(&g_MemoryCounters.SpinLocksReleased));
    DBG_FUNC_EXIT(STATUS_SUCCESS);
}
