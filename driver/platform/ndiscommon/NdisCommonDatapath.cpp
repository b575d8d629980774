// Data-path resources (see NdisCommonDatapath.h).
#include "Common/KqBase.h"

#include "Common/FwCmd.h"
#include "Common/InternalCmd.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonDatapath.h"
#include "platform/ndiscommon/NdisCommonHif.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPort.h"

namespace {

// Initialises one spin lock and counts it in LocksCounted. NdisCommonDeallocateAllSpinLock repeats
// its release call that many times, so a lock set up there without this helper would leave the
// count short.
void CountedLock(PADAPTER_BLOCK adapter, PNDIS_SPIN_LOCK lock) {
    SpinLockAllocate(lock);
    adapter->Datapath.LocksCounted++;
}

// Creates the two pools the packet stages draw on. A failure is reported through status alone, and
// a list pool already made stays in the block for NdisCommonFreePacketPools to release.
void InitNetBufferListPools(PADAPTER_BLOCK adapter, PRX_PACKET_POOL_BLOCK pool, NTSTATUS* status) {
    pool->NetBufferListPool = NdisCommonAllocateNblPool(adapter, KQ_TAG_NBL_POOL, 0);
    if (pool->NetBufferListPool == NULL) {
        DBG_ERROR(DBG_COMP_INIT, "NET_BUFFER_LIST pool not created");
        *status = STATUS_INSUFFICIENT_RESOURCES;
        return;
    }
    NET_BUFFER_POOL_PARAMETERS bp;
    MemoryZero(&bp, sizeof(bp));
    bp.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    bp.Header.Revision = NET_BUFFER_POOL_PARAMETERS_REVISION_1;
    bp.Header.Size = NDIS_SIZEOF_NET_BUFFER_POOL_PARAMETERS_REVISION_1;
    bp.PoolTag = KQ_TAG_NBL_POOL;
    // Zero data size means the pool hands out NET_BUFFERs without data space of their own; the MDL
    // has to come from the caller.
    bp.DataSize = 0;
    pool->NetBufferPool = NdisAllocateNetBufferPool(adapter->MiniportAdapterHandle, &bp);
    if (pool->NetBufferPool == NULL) {
        DBG_ERROR(DBG_COMP_INIT, "NET_BUFFER pool not created");
        *status = STATUS_INSUFFICIENT_RESOURCES;
    }
}

// Builds the receive nodes until one fails (that stage ends there).
void BuildReceiveNodes(PADAPTER_BLOCK adapter, PRX_PACKET_POOL_BLOCK pool, NTSTATUS* status) {
    // The loop stops at the first failure, and nodes built before it stay linked in NodeFree. If
    // node 5 fails, nodes 0 to 4 are on the list and NodesBuilt is 5.
    for (ULONG i = 0; i < RX_NODE_COUNT; i++) {
        PRX_RECEIVE_NODE node = &pool->Node[i];
        // Every node's MDL describes the same InitialBuffer, so a fresh node has no private
        // storage. The shared buffer must therefore outlive all the nodes.
        node->Mdl = NdisAllocateMdl(adapter->MiniportAdapterHandle, pool->InitialBuffer, RX_NODE_INITIAL_BUFFER);
        if (node->Mdl == NULL) {
            DBG_ERROR(DBG_COMP_INIT, "receive node %u: no MDL", (unsigned)i);
            *status = STATUS_INSUFFICIENT_RESOURCES;
            return;
        }
        node->NetBufferList =
            NdisAllocateNetBufferAndNetBufferList(pool->NetBufferListPool, 0, 0, node->Mdl, 0, RX_NODE_INITIAL_BUFFER);
        if (node->NetBufferList == NULL) {
            DBG_ERROR(DBG_COMP_INIT, "receive node %u: no NET_BUFFER_LIST", (unsigned)i);
            // The half-built node gives back its MDL and clears the pointer, because
            // NdisCommonFreePacketPools walks the whole array and frees whatever is not NULL.
            NdisFreeMdl(node->Mdl);
            node->Mdl = NULL;
            *status = STATUS_INSUFFICIENT_RESOURCES;
            return;
        }
        node->NetBuffer = NET_BUFFER_LIST_FIRST_NB(node->NetBufferList);
        node->Index = i;
        // Keeps only the low eight bits of the index: 255 fits, while 256 would be stored as 0.
        // Index holds the full value.
        node->IndexByte = (UCHAR)i;
        node->Magic = RX_NODE_MAGIC;
        // Back pointer from the list to its node, so code that is handed only the NET_BUFFER_LIST
        // can find the node again. Frame records use the same reserved slot for theirs.
        NET_BUFFER_LIST_MINIPORT_RESERVED(node->NetBufferList)[1] = node;
        PacketListAppend(&pool->NodeFree.List, &node->Link);
        // Raised only after the node is linked, so the count matches the number of complete nodes
        // even when a later one fails.
        pool->NodesBuilt = i + 1;
    }
}

// Gives each transmit frame record its own zeroed buffer, MDL and NET_BUFFER_LIST. The lists come
// from listPool, which the caller takes from the receive block, so these records must be freed
// before that pool is.
void BuildFrameRecords(PADAPTER_BLOCK adapter, PTX_RX_PACKET_BLOCK tx, NDIS_HANDLE listPool, NTSTATUS* status) {
    for (ULONG i = 0; i < TX_FRAME_RECORD_COUNT; i++) {
        PTX_FRAME_RECORD r = &tx->Frame[i];
        if (!NT_SUCCESS(KQ_ALLOC(adapter, &r->Buffer, TX_FRAME_BUFFER_SIZE, KQ_TAG_PACKET))) {
            DBG_ERROR(DBG_COMP_INIT, "frame record %u: no buffer", (unsigned)i);
            r->Buffer = NULL;
            *status = STATUS_INSUFFICIENT_RESOURCES;
            return;
        }
        MemoryZero(r->Buffer, TX_FRAME_BUFFER_SIZE);
        r->Mdl = NdisAllocateMdl(adapter->MiniportAdapterHandle, r->Buffer, TX_FRAME_BUFFER_SIZE);
        // A missing MDL yields a NULL list here, so both failures share the one unwinding branch
        // below.
        r->NetBufferList = r->Mdl == NULL ? NULL
                                          : NdisAllocateNetBufferAndNetBufferList(listPool, 0, 0, r->Mdl, 0,
                                                                                  TX_FRAME_BUFFER_SIZE);
        if (r->NetBufferList == NULL) {
            DBG_ERROR(DBG_COMP_INIT, "frame record %u: no MDL or NET_BUFFER_LIST", (unsigned)i);
            // Undoes the record in reverse order of building and leaves its pointers NULL, so the
            // later full-array free skips it.
            if (r->Mdl != NULL) NdisFreeMdl(r->Mdl);
            r->Mdl = NULL;
            FreeMemoryWithMetaData(r->Buffer, TX_FRAME_BUFFER_SIZE);
            r->Buffer = NULL;
            *status = STATUS_INSUFFICIENT_RESOURCES;
            return;
        }
        r->NetBuffer = NET_BUFFER_LIST_FIRST_NB(r->NetBufferList);
        NET_BUFFER_LIST_MINIPORT_RESERVED(r->NetBufferList)[1] = r;
        PacketListAppend(&tx->FrameFree.List, &r->Link);
        tx->FramesBuilt = i + 1;
    }
}

void BuildTxBuffers(PTX_RX_PACKET_BLOCK tx, NTSTATUS* status) {
    // ExAllocatePool2 returns zeroed memory, so only the index and the list link need setting for
    // each record.
    tx->TxBuffers = (PTX_BUFFER)ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(TX_BUFFER) * TX_BUFFER_COUNT, KQ_TAG_PACKET);
    if (tx->TxBuffers == NULL) {
        DBG_ERROR(DBG_COMP_INIT, "TX_BUFFER records not allocated");
        *status = STATUS_INSUFFICIENT_RESOURCES;
        return;
    }
    for (ULONG i = 0; i < TX_BUFFER_COUNT; i++) {
        tx->TxBuffers[i].Index = i;
        PacketListAppend(&tx->TxBufferFree.List, &tx->TxBuffers[i].Link);
    }
}

// Each group's 1,300 buffers come as one zero-filled block: untouched pages
// cost nothing until the reorder step writes them.
void BuildReorderBuffers(PRX_PACKET_POOL_BLOCK pool, NTSTATUS* status) {
    for (ULONG g = 0; g < RX_REORDER_GROUPS; g++) {
        RX_REORDER_GROUP* group = &pool->Reorder[g];
        group->Word = 0;
        // The SIZE_T cast makes the multiplication run at pointer width rather than in 32 bits.
        group->Block = (PUCHAR)ExAllocatePool2(POOL_FLAG_NON_PAGED,
                                               (SIZE_T)RX_REORDER_ENTRIES * RX_REORDER_BUFFER_SIZE, KQ_TAG_PACKET);
        if (group->Block == NULL) {
            DBG_ERROR(DBG_COMP_INIT, "reorder group %u: no buffers", (unsigned)g);
            *status = STATUS_INSUFFICIENT_RESOURCES;
            return;
        }
        for (ULONG e = 0; e < RX_REORDER_ENTRIES; e++) {
            group->Entry[e].InUse = 0;
            group->Entry[e].Length = RX_REORDER_BUFFER_SIZE;
            // Entries are slices of the group's block and are not freed one by one: entry 0 starts
            // at the block's first byte, entry 2 at twice RX_REORDER_BUFFER_SIZE.
            group->Entry[e].Buffer = group->Block + (SIZE_T)e * RX_REORDER_BUFFER_SIZE;
        }
    }
}

}  // namespace

// Returns NULL when NDIS cannot create the pool. The caller owns the result and must release it
// with NdisFreeNetBufferListPool.
NDIS_HANDLE NdisCommonAllocateNblPool(PADAPTER_BLOCK adapter, ULONG poolTag, ULONG dataSize) {
    NET_BUFFER_LIST_POOL_PARAMETERS lp;
    MemoryZero(&lp, sizeof(lp));
    lp.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    lp.Header.Revision = NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1;
    lp.Header.Size = NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1;
    lp.ProtocolId = NDIS_PROTOCOL_ID_DEFAULT;
    // NdisAllocateNetBufferAndNetBufferList, which the node and record builders call, needs a pool
    // whose lists come with a NET_BUFFER, and a data size of zero.
    lp.fAllocateNetBuffer = TRUE;
    lp.ContextSize = 0;
    lp.PoolTag = poolTag;
    lp.DataSize = dataSize;
    return NdisAllocateNetBufferListPool(adapter->MiniportAdapterHandle, &lp);
}

// Sets up the data path's locks once; a repeat call returns at the flag. The receive and transmit
// blocks must already be attached to the adapter, since the locks of a missing block are skipped
// and the flag then prevents a second pass.
void NdisCommonInitAllSpinLock(PADAPTER_BLOCK adapter) {
    PNDIS_DATAPATH_CONTEXT dp = &adapter->Datapath;
    if (dp->LocksInitialised) return;
    dp->LocksCounted = 0;
    PRX_PACKET_POOL_BLOCK rx = adapter->RxPool;
    PTX_RX_PACKET_BLOCK tx = adapter->TxRx;
    if (rx != NULL) CountedLock(adapter, &rx->NodeFree.Lock);
    if (tx != NULL) CountedLock(adapter, &tx->FrameFree.Lock);
    NdisCommonHifAllocateSpinLock(adapter);
    if (tx != NULL) {
        for (ULONG q = 0; q < TX_QUEUE_COUNT; q++) {
            // Each transmit queue has three locks, so this loop adds three times TX_QUEUE_COUNT to
            // the count.
            for (ULONG k = 0; k < 3; k++) CountedLock(adapter, &tx->Queue[q].Lock[k]);
        }
        CountedLock(adapter, &tx->TxBufferFree.Lock);
        tx->TxRwLock = NdisAllocateRWLock(adapter->MiniportAdapterHandle);
        if (tx->TxRwLock == NULL) DBG_ERROR(DBG_COMP_INIT, "transmit read-write lock not allocated");
        // A notification event stays signalled until it is reset, so one signal releases all
        // waiting threads. It starts unsignalled.
        KeInitializeEvent(&tx->TxEvent, NotificationEvent, FALSE);
        CountedLock(adapter, &tx->TxLock);
    }
    CountedLock(adapter, &adapter->RunStateLock);
    if (rx != NULL) {
        for (ULONG p = 0; p < RX_BATCH_PORTS; p++) CountedLock(adapter, &rx->BatchLock[p]);
        CountedLock(adapter, &rx->FragLock);
    }
    CountedLock(adapter, &dp->KeyLock);
    CountedLock(adapter, &dp->AdapterLock);
    dp->LocksInitialised = 1;
}

void NdisCommonDeallocateAllSpinLock(PADAPTER_BLOCK adapter) {
    PNDIS_DATAPATH_CONTEXT dp = &adapter->Datapath;
    if (dp->LocksInitialised) {
        // SpinLockFree takes no lock argument, so only the number of calls matters. The count
        // already reflects any locks skipped because a block was missing.
        for (ULONG i = 0; i < dp->LocksCounted; i++) SpinLockFree();
        dp->LocksCounted = 0;
        // Covers both a missing transmit block and a read-write lock that could not be allocated.
        if (adapter->TxRx != NULL && adapter->TxRx->TxRwLock != NULL) {
            NdisFreeRWLock(adapter->TxRx->TxRwLock);
            adapter->TxRx->TxRwLock = NULL;
        }
        dp->LocksInitialised = 0;
    }
    // Runs outside the flag test, so the bus layer's locks are handed back even when the flag was
    // never set.
    NdisCommonHifDeallocateSpinLock(adapter);
}

// Fills the packet pools in dependency order: NDIS pools first, then the shared receive buffer,
// then the nodes and records that use them. On failure it frees nothing itself; the caller must
// run NdisCommonFreePacketPools.
NTSTATUS NdisCommonAllocPacketPools(PADAPTER_BLOCK adapter) {
    PRX_PACKET_POOL_BLOCK rx = adapter->RxPool;
    PTX_RX_PACKET_BLOCK tx = adapter->TxRx;
    if (rx == NULL || tx == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = STATUS_SUCCESS;
    InitNetBufferListPools(adapter, rx, &status);
    if (!NT_SUCCESS(status)) return status;
    if (!NT_SUCCESS(KQ_ALLOC(adapter, &rx->InitialBuffer, RX_NODE_INITIAL_BUFFER, KQ_TAG_PACKET))) {
        DBG_ERROR(DBG_COMP_INIT, "receive node buffer not allocated");
        rx->InitialBuffer = NULL;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    MemoryZero(rx->InitialBuffer, RX_NODE_INITIAL_BUFFER);
    // From here a failed stage ends itself and the next stages still run.
    BuildReceiveNodes(adapter, rx, &status);
    // The stages write status only when they fail, so a later success cannot hide an earlier
    // failure: if the nodes fail and the records succeed, the function still returns the error.
    BuildFrameRecords(adapter, tx, rx->NetBufferListPool, &status);
    BuildTxBuffers(tx, &status);
    BuildReorderBuffers(rx, &status);
    DBG_INFO(DBG_COMP_INIT, "packet pools: %u receive nodes, %u frame records, TX_BUFFERs %s: 0x%08x",
             (unsigned)rx->NodesBuilt, (unsigned)tx->FramesBuilt, tx->TxBuffers != NULL ? "built" : "missing",
             (unsigned)status);
    return status;
}

// Releases whatever the build stages obtained, complete or partial. It tests each pointer instead
// of trusting the built counts, and clears what it frees, so a second call finds nothing to do. No
// receive node may still be held by NDIS at this point.
void NdisCommonFreePacketPools(PADAPTER_BLOCK adapter) {
    PRX_PACKET_POOL_BLOCK rx = adapter->RxPool;
    PTX_RX_PACKET_BLOCK tx = adapter->TxRx;
    if (tx != NULL) {
        for (ULONG i = 0; i < TX_FRAME_RECORD_COUNT; i++) {
            PTX_FRAME_RECORD r = &tx->Frame[i];
            // The list goes before its MDL and the MDL before the buffer, because each refers to
            // the next.
            if (r->NetBufferList != NULL) NdisFreeNetBufferList(r->NetBufferList);
            if (r->Mdl != NULL) NdisFreeMdl(r->Mdl);
            if (r->Buffer != NULL) FreeMemoryWithMetaData(r->Buffer, TX_FRAME_BUFFER_SIZE);
            MemoryZero(r, sizeof(*r));
        }
        tx->FramesBuilt = 0;
        MemoryZero(&tx->FrameFree.List, sizeof(tx->FrameFree.List));
        if (tx->TxBuffers != NULL) ExFreePoolWithTag(tx->TxBuffers, KQ_TAG_PACKET);
        tx->TxBuffers = NULL;
        // The list's links lived inside the array just freed, so the head is zeroed to leave an
        // empty list.
        MemoryZero(&tx->TxBufferFree.List, sizeof(tx->TxBufferFree.List));
    }
    if (rx == NULL) return;
    for (ULONG g = 0; g < RX_REORDER_GROUPS; g++) {
        RX_REORDER_GROUP* group = &rx->Reorder[g];
        if (group->Block != NULL) ExFreePoolWithTag(group->Block, KQ_TAG_PACKET);
        group->Block = NULL;
        for (ULONG e = 0; e < RX_REORDER_ENTRIES; e++) {
            group->Entry[e].Buffer = NULL;
            group->Entry[e].InUse = 0;
        }
    }
    for (ULONG i = 0; i < RX_NODE_COUNT; i++) {
        PRX_RECEIVE_NODE node = &rx->Node[i];
        // A node may own a separate copy buffer, freed with the length stored beside it. This must
        // precede the zeroing of the node, which wipes both fields.
        if (node->Copy != NULL) FreeMemoryWithMetaData(node->Copy, node->CopyLength);
        if (node->NetBufferList != NULL) NdisFreeNetBufferList(node->NetBufferList);
        if (node->Mdl != NULL) NdisFreeMdl(node->Mdl);
        MemoryZero(node, sizeof(*node));
    }
    rx->NodesBuilt = 0;
    MemoryZero(&rx->NodeFree.List, sizeof(rx->NodeFree.List));
    MemoryZero(rx->Batch, sizeof(rx->Batch));
    rx->BatchFrameCount = 0;
    rx->BatchByteTotal = 0;
    // Freed only now, after the last MDL describing it has gone.
    if (rx->InitialBuffer != NULL) FreeMemoryWithMetaData(rx->InitialBuffer, RX_NODE_INITIAL_BUFFER);
    rx->InitialBuffer = NULL;
    if (rx->NetBufferPool != NULL) NdisFreeNetBufferPool(rx->NetBufferPool);
    rx->NetBufferPool = NULL;
    // The list pool goes last: receive nodes and transmit frame records both took their lists from
    // it, and NDIS expects them back before the pool is freed.
    if (rx->NetBufferListPool != NULL) NdisFreeNetBufferListPool(rx->NetBufferListPool);
    rx->NetBufferListPool = NULL;
}

// Brings up the data path in steps and marks each in progress, so that teardown knows how far it
// got. An error return leaves earlier steps standing for that teardown.
NTSTATUS NdisCommonInitDatapathResources(PADAPTER_BLOCK adapter, PBRINGUP_PROGRESS progress) {
    PNDIS_DATAPATH_CONTEXT dp = &adapter->Datapath;
    InterlockedExchange(&dp->ReceivedFrames, 0);
    InterlockedExchange(&dp->ForwardsRefused, 0);
    if (adapter->RxPool != NULL) {
        InterlockedExchange(&adapter->RxPool->PendingReceives, 0);
        MemoryZero((PVOID)&adapter->RxPool->Drops, sizeof(adapter->RxPool->Drops));
    }
    // The control-command queue and the firmware command slots were set up
    // with the adapter block, and their threads already run: emptying them
    // again here would pull state from under those threads.  The pools are
    // filled here.
    KqInitInternalCmdBufferPool(adapter);
    KqInitMsgCmdBufferPool(adapter);
    NdisCommonInitAllSpinLock(adapter);
    progress->SpinLocks = 1;
    // Each side is flagged before it is built: a build that fails part-way
    // keeps the pools, rings and buffers it got, and the teardown's free of
    // that side releases exactly those.
    progress->TxResources = 1;
    NTSTATUS status = NdisCommonHifInitTransmit(adapter->HifPci, TRUE);
    if (!NT_SUCCESS(status)) return status;
    progress->RxResources = 1;
    status = NdisCommonHifInitRecv(adapter->HifPci, TRUE);
    if (!NT_SUCCESS(status)) return status;
    status = NdisCommonAllocPacketPools(adapter);
    if (!NT_SUCCESS(status)) {
        // Unlike the transmit and receive sides, a failed pool build is undone on the spot, and
        // PacketPools is flagged only after success.
        NdisCommonFreePacketPools(adapter);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    progress->PacketPools = 1;
    // Both key lists start empty, then every node is cleared and put on the free list, so none
    // counts as in use.
    MemoryZero(&dp->KeyFree, sizeof(dp->KeyFree));
    MemoryZero(&dp->KeyInUse, sizeof(dp->KeyInUse));
    for (ULONG i = 0; i < KEY_MAPPING_NODE_COUNT; i++) {
        MemoryZero(&dp->KeyNode[i], sizeof(dp->KeyNode[i]));
        PacketListAppend(&dp->KeyFree, &dp->KeyNode[i].Link);
    }
    return STATUS_SUCCESS;
}

// ---- receive hand-up ---------------------------------------------------------------------------

void NdisCommonReportEthFrameToLLC(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PVOID frame, USHORT length,
                                   UCHAR userPriority, UCHAR raw, UCHAR indicateNow) {
    // The state is read without a lock or memory ordering, so a frame racing with a stop may still
    // go up. A NULL port skips the test and the frame is passed on.
    if (port != NULL && (ULONG)ReadNoFence((const volatile LONG*)&port->Rx.ReceiveState) == RX_PORT_STATE_STOPPED) {
        if (adapter != NULL && adapter->RxPool != NULL) InterlockedIncrement(&adapter->RxPool->Drops.Stopped);
        DBG_VERBOSE(DBG_COMP_RX, "port %u: receive stopped by the host; frame dropped", (unsigned)port->PortNumber);
        return;
    }
    Ndis6CommonReportEthFrameToLLC(adapter, port, (PUCHAR)frame, length, userPriority, raw, indicateNow);
}

// Applies the same stop test to a whole A-MSDU before it is split, so a dropped one adds one to
// Drops.Stopped however many subframes it carries.
void NdisCommonReportAMSDUEthFrameToLLC(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PVOID mpdu, ULONG length,
                                        UCHAR userPriority, UCHAR indicateNow) {
    if (port != NULL && (ULONG)ReadNoFence((const volatile LONG*)&port->Rx.ReceiveState) == RX_PORT_STATE_STOPPED) {
        if (adapter != NULL && adapter->RxPool != NULL) InterlockedIncrement(&adapter->RxPool->Drops.Stopped);
        DBG_VERBOSE(DBG_COMP_RX, "port %u: receive stopped by the host; A-MSDU dropped", (unsigned)port->PortNumber);
        return;
    }
    Ndis6CommonReportAMSDUEthFrameToLLC(adapter, port, (PUCHAR)mpdu, length, userPriority, indicateNow);
}

// Takes secondLength before firstLength and passes them on in that order. Both are ULONG, so the
// compiler would not notice a swap.
void NdisCommonReportEthFrameToLLCAgg(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PVOID header, ULONG secondLength,
                                      ULONG firstLength, UCHAR userPriority) {
    if (port != NULL && (ULONG)ReadNoFence((const volatile LONG*)&port->Rx.ReceiveState) == RX_PORT_STATE_STOPPED) {
        if (adapter != NULL && adapter->RxPool != NULL) InterlockedIncrement(&adapter->RxPool->Drops.Stopped);
        DBG_VERBOSE(DBG_COMP_RX, "port %u: receive stopped by the host; aggregate dropped", (unsigned)port->PortNumber);
        return;
    }
    Ndis6CommonReportEthFrameToLLCAgg(adapter, port, (PUCHAR)header, secondLength, firstLength, userPriority);
}

PTX_BUFFER NdisCommonAllocateNetBufferList(PADAPTER_BLOCK adapter, ULONG portNumber, const UCHAR* frame, ULONG length) {
    return Ndis6CommonAllocateNdisNetBufferList(adapter, portNumber, frame, length);
}
