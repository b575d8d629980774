// Receive indication and frame forwarding (see Ndis6Packet.h).
#include "Common/KqBase.h"

#include "Common/Xmit.h"
#include "platform/wdi/WdiDatapath.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndis6/Ndis6Packet.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPort.h"

namespace {

// Carries received frames up to the host as NET_BUFFER_LISTs and builds transmit buffers for
// frames the driver forwards itself. A received frame borrows a node from the pool's free list, is
// described through the node's MDL, and goes up at once or in its port's batch; the node comes
// back when the host returns the list. Forwarding pairs a frame record with a TX_BUFFER, and
// releasing the forward gives both back. Intrusive singly linked lists hold the free items, each
// under its own spin lock.
constexpr ULONG kHeader80211 = 24;
constexpr ULONG kSubframeHeader = 14;
constexpr ULONG kEapolOffset = 30;      // after the 802.11 header and 6 bytes of SNAP
// After 24 bytes of 802.11 header and 8 of LLC and SNAP, an IPv4 header starts at 32. Its total
// length takes bytes 34 and 35, high byte first.
constexpr ULONG kIpLengthLowOffset = 35;
constexpr UCHAR kSnap[6] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};

// The receive path's spin locks are taken at the caller's level when that
// is DISPATCH_LEVEL already (the receive DPC, the reorder timer), else with
// the raise.
BOOLEAN AtDispatch() { return KeGetCurrentIrql() >= DISPATCH_LEVEL; }
// The Dpr form leaves the IRQL alone and so requires DISPATCH_LEVEL already; the other form raises
// it and remembers the old level in the lock.
void LockAt(PNDIS_SPIN_LOCK lock, BOOLEAN atDispatch) KQ_ACQUIRE(*lock) KQ_NO_THREAD_SAFETY_ANALYSIS {
    if (atDispatch) NdisDprAcquireSpinLock(lock);
    else NdisAcquireSpinLock(lock);
}
// Needs the same flag that LockAt got. Asking for the IRQL again here would find DISPATCH_LEVEL
// after any acquire, choose the Dpr release and leave a raised thread at that level.
void UnlockAt(PNDIS_SPIN_LOCK lock, BOOLEAN atDispatch) KQ_RELEASE(*lock) KQ_NO_THREAD_SAFETY_ANALYSIS {
    if (atDispatch) NdisDprReleaseSpinLock(lock);
    else NdisReleaseSpinLock(lock);
}

// Returns NULL when the free list is empty. The cast from link to node relies on Link being the
// first member of the node.
PRX_RECEIVE_NODE TakeNode(PRX_PACKET_POOL_BLOCK pool, BOOLEAN atDispatch) {
    LockAt(&pool->NodeFree.Lock, atDispatch);
    PPACKET_LINK link = PacketListRemoveHead(&pool->NodeFree.List);
    UnlockAt(&pool->NodeFree.Lock, atDispatch);
    return (PRX_RECEIVE_NODE)link;
}
PRX_RECEIVE_NODE TakeNode(PRX_PACKET_POOL_BLOCK pool) { return TakeNode(pool, AtDispatch()); }

// A node's own copy of its frame (the second MSDU of an aggregate) goes.
void ReleaseNodeCopy(PRX_RECEIVE_NODE node) {
    // The free call takes the length as well, so Copy and CopyLength are set and cleared together.
    // Clearing them keeps a reused node from freeing the same copy twice. A frame described in
    // place has no copy and passes through untouched.
    if (node->Copy != NULL) {
        FreeMemoryWithMetaData(node->Copy, node->CopyLength);
        node->Copy = NULL;
        node->CopyLength = 0;
    }
    node->ChainCount = 0;
}

// For a node that did not go up to the host: it returns to the free list without touching
// PendingReceives. The copy is freed before the node is on the list, where another thread could
// take it.
void GiveNode(PRX_PACKET_POOL_BLOCK pool, PRX_RECEIVE_NODE node) {
    ReleaseNodeCopy(node);
    NdisAcquireSpinLock(&pool->NodeFree.Lock);
    PacketListPushHead(&pool->NodeFree.List, &node->Link);
    NdisReleaseSpinLock(&pool->NodeFree.Lock);
}

// Written by pause and restart on other threads.
BOOLEAN Running(PADAPTER_BLOCK adapter) {
    return (ULONG)ReadNoFence((const volatile LONG*)&adapter->RunState) == ADAPTER_RUN_STATE_RUNNING;
}

// Points an MDL and its NET_BUFFER at `length` bytes at `data`, in place.
void DescribeBuffer(PMDL mdl, PNET_BUFFER nb, PUCHAR data, ULONG length) {
    // Builds the MDL over an existing buffer without locking pages, so the data must lie in
    // nonpaged memory and stay valid until the host returns the list.
    MmInitializeMdl(mdl, data, length);
    MmBuildMdlForNonPagedPool(mdl);
    nb->MdlChain = mdl;
    nb->CurrentMdl = mdl;
    nb->DataOffset = 0;
    nb->CurrentMdlOffset = 0;
    nb->DataLength = length;
}

void Describe(PRX_RECEIVE_NODE node, PUCHAR data, ULONG length) {
    DescribeBuffer(node->Mdl, node->NetBuffer, data, length);
    PNET_BUFFER_LIST nbl = node->NetBufferList;
    // The host reads the receive context through this pointer, not from a copy made here, so the
    // node must stay off the free list while the list is out.
    NET_BUFFER_LIST_INFO(nbl, MediaSpecificInformation) = &node->RecvContext;
    // Cuts any link left from an earlier use; BatchAppend and the single indication both take this
    // list as the end of a chain.
    nbl->Next = NULL;
}

// Appends to the port's batch; the caller holds the port's batch lock.
void BatchAppend(RX_PORT_BATCH* batch, PNET_BUFFER_LIST nbl) {
    if (batch->Tail == NULL) batch->Head = nbl;
    else batch->Tail->Next = nbl;
    batch->Tail = nbl;
    batch->Count++;
}

// Hands the port's batch up; the caller holds the port's batch lock.
void BatchFlush(PADAPTER_BLOCK adapter, PRX_PACKET_POOL_BLOCK pool, ULONG portNumber) {
    RX_PORT_BATCH* batch = &pool->Batch[portNumber];
    // The whole chain goes up in one call with its count. The batch is emptied afterwards, still
    // under the lock, so the next append starts a new chain.
    if (batch->Head != NULL) PlatformIndicateRecvPktToNdis(adapter, batch->Head, portNumber, batch->Count);
    batch->Head = NULL;
    batch->Tail = NULL;
    batch->Count = 0;
    pool->BatchFrameCount = 0;
    pool->BatchByteTotal = 0;
}

// The pools exist (their locks too) and the port has a batch.  Without
// pools a frame counts as one that found no node.
BOOLEAN PortUsable(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || adapter->RxPool == NULL) return FALSE;
    // A pool block without built nodes or initialised locks must not reach TakeNode, which would
    // use the lock. Only this case is counted as NoNode; without a pool block there is no counter
    // to raise.
    if (adapter->RxPool->NodesBuilt == 0 || !adapter->Datapath.LocksInitialised) {
        InterlockedIncrement(&adapter->RxPool->Drops.NoNode);
        return FALSE;
    }
    // The port number later indexes the Batch and BatchLock arrays, so this bound has to hold
    // before any caller goes on.
    return port != NULL && port->PortNumber < RX_BATCH_PORTS;
}

// Hands one MSDU (24-byte header first) up on `node`: described in place,
// then indicated at once or added to the port's batch, which goes up when
// it is full, at an EAPOL frame or when batching is off.
void HandUp(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PRX_PACKET_POOL_BLOCK pool, PRX_RECEIVE_NODE node,
            PUCHAR frame, ULONG length, UCHAR userPriority, UCHAR raw, UCHAR indicateNow, BOOLEAN atDispatch) {
    // Offsets past the frame's end say nothing about it.
    BOOLEAN eapol = length > kEapolOffset + 1 && frame[kEapolOffset] == 0x88 && frame[kEapolOffset + 1] == 0x8E;
    // Set before the fill below, which zeroes the context but carries this one flag over for a
    // port in monitor operation. The assignment also removes a flag left from the node's last use.
    node->RecvContext.uReceiveFlags =
        (raw != 0 && port->Rx.OperationWord == RX_PORT_OPERATION_MONITOR) ? DOT11_RECV_FLAG_RAW_PACKET_FCS_FAILURE : 0;
    PNET_BUFFER_LIST nbl = node->NetBufferList;
    nbl->SourceHandle = adapter->MiniportAdapterHandle;
    Ndis6CommonFillReceiveContext(adapter, port, &node->RecvContext, NULL);
    Describe(node, frame, length);
    NDIS_NET_BUFFER_LIST_8021Q_INFO q;
    // Value overlays the bit fields, so clearing it first zeroes the bits that the next line does
    // not set. The mask keeps the three bits of an 802.1p priority: 6 stays 6, 9 becomes 1.
    q.Value = NULL;
    q.TagHeader.UserPriority = userPriority & 7u;
    NET_BUFFER_LIST_INFO(nbl, Ieee8021QNetBufferListInfo) = q.Value;
    InterlockedIncrement(&adapter->Datapath.ReceivedFrames);

    // Tested after the node is filled but before anything is shown to the host. GiveNode also
    // frees a private copy, so a second MSDU dropped here leaks nothing.
    if (!Running(adapter)) {
        InterlockedIncrement(&pool->Drops.NotRunning);
        DBG_VERBOSE(DBG_COMP_RX, "receive: adapter not running; frame dropped");
        GiveNode(pool, node);
        return;
    }
    ULONG portNumber = port->PortNumber;
    if (indicateNow != 0) {
        PlatformIndicateRecvPktToNdis(adapter, nbl, portNumber, 1);
        return;
    }
    LockAt(&pool->BatchLock[portNumber], atDispatch);
    BatchAppend(&pool->Batch[portNumber], nbl);
    pool->BatchFrameCount++;
    if (length > kIpLengthLowOffset) pool->BatchByteTotal += frame[kIpLengthLowOffset];
    // The frame is already appended and counted, so the one that reaches RX_BATCH_MAX_FRAMES goes
    // up with the batch it fills. The byte total, by contrast, has to exceed its limit. An EAPOL
    // frame takes the waiting frames up with it, in order, and so does not overtake them.
    if (ReadUCharAcquire(&pool->BatchAllowed) == 0 || pool->BatchFrameCount >= RX_BATCH_MAX_FRAMES || eapol ||
        pool->BatchByteTotal > RX_BATCH_MAX_BYTES) {
        BatchFlush(adapter, pool, portNumber);
    }
    UnlockAt(&pool->BatchLock[portNumber], atDispatch);
}

}  // namespace

// Adds at the tail, so together with PacketListRemoveHead the list works first in, first out. The
// caller provides the locking for all of these list functions, and a link may be on one list at a
// time.
void PacketListAppend(PPACKET_LIST list, PPACKET_LINK link) {
    link->Next = NULL;
    if (list->Tail == NULL) list->Head = link;
    else list->Tail->Next = link;
    list->Tail = link;
    list->Count++;
}

// Adds at the head, so the item given back last is taken first. On an empty list the link becomes
// the tail too; a later append would otherwise lose it.
void PacketListPushHead(PPACKET_LIST list, PPACKET_LINK link) {
    link->Next = list->Head;
    list->Head = link;
    if (list->Tail == NULL) list->Tail = link;
    list->Count++;
}

// Moves the whole of front ahead of list without walking either one. Front {A, B} and list {C}
// give {A, B, C} with a count of 3, and front is left empty so its links belong to one list alone.
void PacketListPrepend(PPACKET_LIST list, PPACKET_LIST front) {
    if (front->Head == NULL) return;
    front->Tail->Next = list->Head;
    list->Head = front->Head;
    if (list->Tail == NULL) list->Tail = front->Tail;
    list->Count += front->Count;
    front->Head = front->Tail = NULL;
    front->Count = 0;
}

// The mirror of PacketListPrepend: list {A} and back {B, C} give {A, B, C}, and back is emptied.
// An empty back changes nothing; an empty list takes over both ends.
void PacketListAppendList(PPACKET_LIST list, PPACKET_LIST back) {
    if (back->Head == NULL) return;
    if (list->Tail == NULL) list->Head = back->Head;
    else list->Tail->Next = back->Head;
    list->Tail = back->Tail;
    list->Count += back->Count;
    back->Head = back->Tail = NULL;
    back->Count = 0;
}

PPACKET_LINK PacketListRemoveHead(PPACKET_LIST list) {
    PPACKET_LINK link = list->Head;
    if (link == NULL) return NULL;
    list->Head = link->Next;
    // Taking the last link must clear the tail too, because PacketListAppend decides by the tail
    // whether the list is empty.
    if (list->Head == NULL) list->Tail = NULL;
    list->Count--;
    // Detached, so the caller can put the link on another list without dragging the old chain
    // along.
    link->Next = NULL;
    return link;
}

void Ndis6CommonFillReceiveContext(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PDOT11_EXTSTA_RECV_CONTEXT context,
                                   const ULONGLONG* timestamp) {
    KQ_UNUSED(adapter);
    // Saved before the context is zeroed. The bit comes back only for a port in monitor operation;
    // in other cases the flags start from zero.
    ULONG asked = context->uReceiveFlags & DOT11_RECV_FLAG_RAW_PACKET_FCS_FAILURE;
    MemoryZero(context, sizeof(*context));
    context->Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    context->Header.Revision = DOT11_EXTSTA_RECV_CONTEXT_REVISION_1;
    context->Header.Size = (USHORT)sizeof(*context);
    if (port->Rx.OperationWord == RX_PORT_OPERATION_MONITOR) context->uReceiveFlags = DOT11_RECV_FLAG_RAW_PACKET | asked;
    // The flag and the value go together: without a timestamp from the caller the field stays zero
    // and is not announced.
    if (timestamp != NULL) {
        context->uReceiveFlags |= DOT11_RECV_FLAG_RAW_PACKET_TIMESTAMP;
        context->ullTimestamp = *timestamp;
    }
    context->uPhyId = port->Rx.PhyId;
    context->uChCenterFrequency = port->Channel;
    context->usNumberOfMPDUsReceived = 1;
    context->lRSSI = port->Rx.LastRssi;
    // A port in the P2P GO role reports its P2P link value when that is above zero; otherwise the
    // last value received on the port stands.
    if (port->SubMode == PORT_SUBTYPE_P2P_GO && port->Rx.P2pLinkRssi > 0) context->lRSSI = port->Rx.P2pLinkRssi;
    context->ucDataRate = RX_CONTEXT_DATA_RATE;
    context->uSizeMediaSpecificInfo = 0;
}

// One MSDU in one frame, its 24-byte header first. The host reads the caller's buffer directly, as
// nothing is copied here. Every refusal is counted where a pool exists to count in, except for an
// unusable port number.
void Ndis6CommonReportEthFrameToLLC(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR frame, USHORT length,
                                    UCHAR userPriority, UCHAR raw, UCHAR indicateNow) {
    if (!PortUsable(adapter, port)) {
        DBG_WARN(DBG_COMP_RX, "receive: no receive pool or port; dropped");
        return;
    }
    if (frame == NULL || length == 0) {
        InterlockedIncrement(&adapter->RxPool->Drops.BadFrame);
        DBG_WARN(DBG_COMP_RX, "receive: empty frame dropped");
        return;
    }
    PRX_PACKET_POOL_BLOCK pool = adapter->RxPool;
    // Sampled once, with no lock held, and passed on so that each acquire and its release below
    // use the same form.
    BOOLEAN atDispatch = AtDispatch();
    PRX_RECEIVE_NODE node = TakeNode(pool, atDispatch);
    if (node == NULL) {
        InterlockedIncrement(&pool->Drops.NoNode);
        DBG_WARN(DBG_COMP_RX, "receive: no free receive node; frame of %u bytes dropped", (unsigned)length);
        return;
    }
    HandUp(adapter, port, pool, node, frame, length, userPriority, raw, indicateNow, atDispatch);
}

// Splits an aggregate into its subframes and hands each one up as a frame of its own under the
// MPDU's 802.11 header. The first accepted subframe is rewritten in place, the later ones in
// copies. A bad length, or a shortage of nodes or memory, ends the walk; subframes already handed
// up stay up.
void Ndis6CommonReportAMSDUEthFrameToLLC(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR mpdu, ULONG length,
                                         UCHAR userPriority, UCHAR indicateNow) {
    if (!PortUsable(adapter, port)) {
        DBG_WARN(DBG_COMP_RX, "A-MSDU: no receive pool or port; dropped");
        return;
    }
    if (mpdu == NULL) {
        InterlockedIncrement(&adapter->RxPool->Drops.BadFrame);
        return;
    }
    PRX_PACKET_POOL_BLOCK pool = adapter->RxPool;
    if (!Running(adapter)) {
        InterlockedIncrement(&pool->Drops.NotRunning);
        DBG_VERBOSE(DBG_COMP_RX, "A-MSDU: adapter not running; dropped");
        return;
    }
    if (length <= kHeader80211) return;   // no subframes
    // A private copy, because the rewrite in place runs over the original. With the first subframe
    // at 24 its payload starts at 38, so the rebuilt frame starts at 14 and its header covers
    // bytes 14 to 37.
    UCHAR header[kHeader80211];
    MemoryCopy(header, mpdu, kHeader80211);
    ULONG portNumber = port->PortNumber;
    ULONG pos = kHeader80211;
    BOOLEAN first = TRUE;
    // The subtraction cannot wrap: length is above 24 at the start, and the step check at the end
    // keeps pos at or below length. At least one payload byte must follow the 14-byte subframe
    // header.
    while (length - pos > kSubframeHeader) {
        const PUCHAR sub = mpdu + pos;
        // The length is big-endian, after two 6-byte addresses: 0x05 and 0xDC give 1500. It is
        // read before the rewrite in place covers these bytes.
        ULONG subLength = ((ULONG)sub[12] << 8) | sub[13];
        // Zero or more than what remains makes the position of the next subframe unknown, so the
        // walk stops here instead of skipping ahead.
        if (subLength == 0 || subLength > length - pos - kSubframeHeader) {
            DBG_WARN(DBG_COMP_RX, "A-MSDU: subframe at %u announces %u bytes, %u remain; walk ends", (unsigned)pos,
                     (unsigned)subLength, (unsigned)(length - pos - kSubframeHeader));
            break;
        }
        PUCHAR payload = sub + kSubframeHeader;
        // Only the six bytes before the EtherType are compared. They stay in the payload, so the
        // rebuilt frame has its EtherType at offset 30, the place HandUp looks at.
        BOOLEAN snap = subLength >= sizeof(kSnap) && MemoryEqual(payload, kSnap, sizeof(kSnap));
        if (!snap) {
            DBG_INFO(DBG_COMP_RX, "A-MSDU: subframe at %u is not SNAP; skipped", (unsigned)pos);
        } else {
            PRX_RECEIVE_NODE node = TakeNode(pool);
            if (node == NULL) {
                InterlockedIncrement(&pool->Drops.NoNode);
                DBG_WARN(DBG_COMP_RX, "A-MSDU: no free receive node; the rest is dropped");
                break;
            }
            ULONG frameLength = subLength + kHeader80211;
            PUCHAR at = NULL;
            // Skipped subframes leave this TRUE, so the first accepted one may lie further in. Its
            // new header then covers only its own subframe header and the end of a skipped one,
            // which the host was not given.
            if (first) {
                // In front of the first payload lie the MPDU's own header
                // and this subframe's header, both read already.
                at = payload - kHeader80211;
            } else {
                // A later subframe would be rewritten over the tail of the
                // one before it, which the host may already hold: it gets a
                // copy of its own.
                PUCHAR copy = NULL;
                if (!NT_SUCCESS(KQ_ALLOC(adapter, &copy, frameLength, KQ_TAG_PACKET))) {
                    InterlockedIncrement(&pool->Drops.NoCopy);
                    DBG_WARN(DBG_COMP_RX, "A-MSDU: no memory for subframe at %u; dropped", (unsigned)pos);
                    GiveNode(pool, node);
                    break;
                }
                // From here the node owns the copy, and ReleaseNodeCopy frees it when the host
                // returns the list.
                node->Copy = copy;
                node->CopyLength = frameLength;
                at = copy;
            }
            // In place, the payload already lies 24 bytes behind the new start, so only a private
            // copy needs the payload moved.
            if (at + kHeader80211 != payload) MemoryCopy(at + kHeader80211, payload, subLength);
            MemoryCopy(at, header, kHeader80211);
            PNET_BUFFER_LIST nbl = node->NetBufferList;
            nbl->SourceHandle = adapter->MiniportAdapterHandle;
            // The node still carries the flags of its last use, and the fill below would keep the
            // FCS failure bit on a monitor port.
            node->RecvContext.uReceiveFlags = 0;
            Ndis6CommonFillReceiveContext(adapter, port, &node->RecvContext, NULL);
            Describe(node, at, frameLength);
            NDIS_NET_BUFFER_LIST_8021Q_INFO q;
            q.Value = NULL;
            q.WLanTagHeader.WMMInfo = userPriority & 0xFu;
            NET_BUFFER_LIST_INFO(nbl, Ieee8021QNetBufferListInfo) = q.Value;
            InterlockedIncrement(&adapter->Datapath.ReceivedFrames);
            if (indicateNow != 0) {
                PlatformIndicateRecvPktToNdis(adapter, nbl, portNumber, 1);
            } else {
                NdisAcquireSpinLock(&pool->BatchLock[portNumber]);
                BatchAppend(&pool->Batch[portNumber], nbl);
                NdisReleaseSpinLock(&pool->BatchLock[portNumber]);
            }
            first = FALSE;
        }
        // Subframes start on 4-byte boundaries. A length of 100 gives 14 + 100 + 3 = 117, rounded
        // down to 116, which is two bytes of padding. The last subframe may come without its
        // padding; the step then passes the end and the walk stops.
        ULONG step = (kSubframeHeader + subLength + 3u) & ~3u;
        if (step > length - pos) break;
        pos += step;
    }
}

// Hands up two MSDUs that lie behind one 802.11 header. They succeed or fail separately: a lack of
// a node or of memory costs only the second, and an empty first does not stop the second.
void Ndis6CommonReportEthFrameToLLCAgg(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR header, ULONG secondLength,
                                       ULONG firstLength, UCHAR userPriority) {
    if (!PortUsable(adapter, port)) {
        DBG_WARN(DBG_COMP_RX, "aggregate: no receive pool or port; dropped");
        return;
    }
    PRX_PACKET_POOL_BLOCK pool = adapter->RxPool;
    // The limit of 0xFFFF keeps the first frame's length intact in the USHORT cast below. Lengths
    // of 1500 and 1500 need 24 + 1500 + 14 + 1500 = 3038 bytes and pass.
    if (header == NULL || secondLength == 0 || kHeader80211 + firstLength + kSubframeHeader + secondLength > 0xFFFFu) {
        InterlockedIncrement(&pool->Drops.BadFrame);
        DBG_WARN(DBG_COMP_RX, "aggregate of %u and %u bytes dropped", (unsigned)firstLength, (unsigned)secondLength);
        return;
    }
    // Behind the header: the first MSDU, the second's 14-byte header
    // {destination, source, length}, the second MSDU.  Both go up under the
    // frame's own header.  The first is described in place; the second
    // would be rewritten over the first one's tail, which the host holds by
    // then, so it gets a copy of its own, made before the first goes up.
    const PUCHAR second = header + kHeader80211 + firstLength + kSubframeHeader;
    ULONG secondFrame = kHeader80211 + secondLength;
    PRX_RECEIVE_NODE node = TakeNode(pool);
    PUCHAR copy = NULL;
    if (node == NULL) {
        InterlockedIncrement(&pool->Drops.NoNode);
        DBG_WARN(DBG_COMP_RX, "aggregate: no free receive node; second MSDU dropped");
    } else if (!NT_SUCCESS(KQ_ALLOC(adapter, &copy, secondFrame, KQ_TAG_PACKET))) {
        InterlockedIncrement(&pool->Drops.NoCopy);
        DBG_WARN(DBG_COMP_RX, "aggregate: no memory for the second MSDU; dropped");
        GiveNode(pool, node);
        // Marks the second MSDU as lost, so the last step skips it while the first still goes up.
        node = NULL;
    } else {
        MemoryCopy(copy, header, kHeader80211);
        MemoryCopy(copy + kHeader80211, second, secondLength);
        node->Copy = copy;
        node->CopyLength = secondFrame;
    }
    if (firstLength == 0) {
        InterlockedIncrement(&pool->Drops.BadFrame);
        DBG_WARN(DBG_COMP_RX, "aggregate: empty first MSDU dropped");
    } else {
        Ndis6CommonReportEthFrameToLLC(adapter, port, header, (USHORT)(kHeader80211 + firstLength), userPriority, 0, 0);
    }
    // Handed up after the first, so the host sees the two in the order they arrived. HandUp takes
    // the node and its copy from here on.
    if (node != NULL) HandUp(adapter, port, pool, node, copy, secondFrame, userPriority, 0, 0, AtDispatch());
}

// Finds the node behind a list the host returned, or NULL when the list is not from this pool. The
// address range is checked before the node is read, so a foreign pointer in the reserved slot is
// not followed.
PRX_RECEIVE_NODE Ndis6CommonRecvNodeOf(PADAPTER_BLOCK adapter, PNET_BUFFER_LIST list) {
    if (adapter == NULL || adapter->RxPool == NULL || list == NULL) return NULL;
    PRX_RECEIVE_NODE node = (PRX_RECEIVE_NODE)NET_BUFFER_LIST_MINIPORT_RESERVED(list)[1];
    PRX_PACKET_POOL_BLOCK pool = adapter->RxPool;
    // Only a node of this pool whose list is this one.
    if (node < &pool->Node[0] || node >= &pool->Node[RX_NODE_COUNT]) return NULL;
    if (node->Magic != RX_NODE_MAGIC || node->NetBufferList != list) return NULL;
    return node;
}

void Ndis6CommonReturnRecvNetBufferLists(PADAPTER_BLOCK adapter, PNET_BUFFER_LIST chain) {
    // The chain's nodes go back to the free list in one lock section, in
    // the order they came (each to the head, as one at a time would).
    PRX_PACKET_POOL_BLOCK pool = adapter != NULL ? adapter->RxPool : NULL;
    PPACKET_LINK first = NULL;   // the nodes to give back, last one first
    PPACKET_LINK last = NULL;
    ULONG count = 0;
    while (chain != NULL) {
        // Read first, because the link is cut below before the node goes back.
        PNET_BUFFER_LIST next = chain->Next;
        PRX_RECEIVE_NODE node = Ndis6CommonRecvNodeOf(adapter, chain);
        if (node == NULL) {
            DBG_ERROR(DBG_COMP_RX, "returned list %p is not one of the receive lists; left alone", chain);
        } else {
            chain->Next = NULL;
            ReleaseNodeCopy(node);
            // Builds the chain backwards: lists returned as A, B, C give C, B, A. The first node
            // seen becomes the end of that chain, and the old free list is hooked on behind it.
            node->Link.Next = first;
            first = &node->Link;
            if (last == NULL) last = &node->Link;
            count++;
        }
        chain = next;
    }
    // A count above zero also proves that the pool exists, since no node is found without one; the
    // code below uses it without a further check.
    if (count == 0) return;
    NdisAcquireSpinLock(&pool->NodeFree.Lock);
    PPACKET_LIST list = &pool->NodeFree.List;
    last->Next = list->Head;
    list->Head = first;
    // An empty free list had no tail, so the end of the new chain becomes it. The count is raised
    // by the whole chain at once.
    if (list->Tail == NULL) list->Tail = last;
    list->Count += count;
    NdisReleaseSpinLock(&pool->NodeFree.Lock);
    (void)InterlockedExchangeAdd(&pool->PendingReceives, -(LONG)count);
}

// Copies the frame into a record of the driver's own, so the caller keeps its buffer. On success
// the TX_BUFFER holds the record until Ndis6CommonReleaseForward; on failure both items are back
// on their lists and the result is NULL.
PTX_BUFFER Ndis6CommonAllocateNdisNetBufferList(PADAPTER_BLOCK adapter, ULONG portNumber, const UCHAR* frame,
                                                ULONG length) {
    if (adapter == NULL || adapter->TxRx == NULL || frame == NULL) return NULL;
    PTX_RX_PACKET_BLOCK tx = adapter->TxRx;
    if (length >= TX_FRAME_BUFFER_SIZE + 1) {
        InterlockedIncrement(&adapter->Datapath.ForwardsRefused);
        DBG_WARN(DBG_COMP_TX, "forward of %u bytes refused: longer than a frame record", (unsigned)length);
        return NULL;
    }
    NdisAcquireSpinLock(&tx->FrameFree.Lock);
    PTX_FRAME_RECORD record = (PTX_FRAME_RECORD)PacketListRemoveHead(&tx->FrameFree.List);
    NdisReleaseSpinLock(&tx->FrameFree.Lock);
    if (record == NULL) {
        InterlockedIncrement(&adapter->Datapath.ForwardsRefused);
        DBG_WARN(DBG_COMP_TX, "forward refused: no free frame record");
        return NULL;
    }
    MemoryCopy(record->Buffer, frame, length);
    DescribeBuffer(record->Mdl, record->NetBuffer, record->Buffer, length);
    NET_BUFFER_LIST_MINIPORT_RESERVED(record->NetBufferList)[1] = record;

    // The TX_BUFFER lock first, the frame-record lock inside it: the one order.
    NdisAcquireSpinLock(&tx->TxBufferFree.Lock);
    PTX_BUFFER txb = (PTX_BUFFER)PacketListRemoveHead(&tx->TxBufferFree.List);
    // Runs with the TX_BUFFER lock held, so the transmit path's fill routine must not take that
    // lock itself. The test order keeps it from being called without a buffer.
    BOOLEAN filled = txb != NULL && NT_SUCCESS(N6XmitGetTxbufToXcu(adapter, portNumber, record->NetBufferList,
                                                                    record->NetBuffer, txb));
    if (!filled) {
        // Still under the lock taken above, so only the frame-record lock is needed for the other
        // item. A refused buffer goes to the tail, not the head.
        if (txb != NULL) PacketListAppend(&tx->TxBufferFree.List, &txb->Link);
        NdisAcquireSpinLock(&tx->FrameFree.Lock);
        PacketListAppend(&tx->FrameFree.List, &record->Link);
        NdisReleaseSpinLock(&tx->FrameFree.Lock);
        txb = NULL;
    }
    NdisReleaseSpinLock(&tx->TxBufferFree.Lock);
    if (txb == NULL) {
        InterlockedIncrement(&adapter->Datapath.ForwardsRefused);
        DBG_WARN(DBG_COMP_TX, "forward refused: no TX_BUFFER or the transmit path refused it");
        return NULL;
    }
    // Tells the release that a record belongs to this buffer and has to go back with it.
    txb->FrameRecord = record;
    return txb;
}

// Undoes a forward. The two locks are taken one after the other and not nested, so the lock order
// of the allocation is not broken.
void Ndis6CommonReleaseForward(PADAPTER_BLOCK adapter, PTX_BUFFER txb) {
    if (adapter == NULL || adapter->TxRx == NULL || txb == NULL) return;
    PTX_RX_PACKET_BLOCK tx = adapter->TxRx;
    PTX_FRAME_RECORD record = txb->FrameRecord;
    if (record != NULL) {
        NdisAcquireSpinLock(&tx->FrameFree.Lock);
        PacketListAppend(&tx->FrameFree.List, &record->Link);
        NdisReleaseSpinLock(&tx->FrameFree.Lock);
    }
    // Cleared before the buffer is on the free list, because another thread may take it as soon as
    // the lock is released. A stale FrameRecord would put the same record on its list twice.
    txb->FrameRecord = NULL;
    txb->NetBufferList = NULL;
    txb->NetBuffer = NULL;
    txb->Status = 0;
    NdisAcquireSpinLock(&tx->TxBufferFree.Lock);
    PacketListPushHead(&tx->TxBufferFree.List, &txb->Link);
    NdisReleaseSpinLock(&tx->TxBufferFree.Lock);
}
