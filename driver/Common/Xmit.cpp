// Transmit queues and the dequeue timer (see Xmit.h).
#include "Common/KqBase.h"

#include "Common/Xmit.h"
#include "Common/InternalCmd.h"
#include "Common/ap/ApMlme.h"
#include "Common/ap/MacTable.h"
#include "Common/mlme/MlmeBuffer.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndis6/pci/N6PciNeighbours.h"
#include "platform/ndiscommon/NdisCommonHif.h"
#include "platform/ndiscommon/NdisCommonHifPci.h"
#include "platform/ndiscommon/NdisCommonHifPciXmit.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "Common/p2p/P2pDevice.h"
#include "Common/p2p/P2pGo.h"
#include "Common/p2p/P2pMs.h"
#include "os/wdi_p2p_props.h"
#include "platform/wdi/WdiDatapath.h"
#include "platform/ndiscommon/NdisCommonDatapath.h"

namespace {

// 802.1p user priority to queue.
constexpr UCHAR kPriorityQueue[8] = {1, 0, 0, 1, 2, 2, 3, 3};

// The access category (queue) of a record by the host's priority, whatever
// queue the access-point path chose for it.
UCHAR PsAccessCategory(const TX_BUFFER* t) {
    // UserPriority keeps what the host asked for, while XmitApSendPacket overwrites Tid and Queue.
    // Priority 5 gives queue 2 here even though the record itself may be marked best effort; 8 to
    // 15 give best effort.
    return t->UserPriority < 8 ? kPriorityQueue[t->UserPriority] : (UCHAR)XMIT_QUEUE_BE;
}
constexpr USHORT kEtherTypeEapol = 0x888E;
constexpr UCHAR kEapolStart = 1;
// Tested against the value FrameControl builds, where the second header byte is the high one: this
// is bit 0 of that byte.
constexpr USHORT kFcToDs = 0x0100;
constexpr ULONG kSmallMdlLimit = 24;
constexpr ULONG kAdapterFlag80 = 0x80u;
constexpr ULONG kMaxPorts = KQ_MAX_PORTS;

// NULL covers a missing adapter, an index past the table and an empty slot alike, so every caller
// has to test the result before using it.
PPORT_BLOCK PortOf(PADAPTER_BLOCK adapter, ULONG portIndex) {
    if (adapter == NULL || portIndex >= kMaxPorts) return NULL;
    return adapter->Ports[portIndex];
}

// Decides between the access-point and the station send path. It reads the port without a test, so
// callers rule out NULL first.
BOOLEAN IsApPort(PPORT_BLOCK port) {
    return port->SubMode == PORT_SUBTYPE_SOFT_AP || port->SubMode == PORT_SUBTYPE_P2P_GO ||
           port->SubMode == PORT_SUBTYPE_AP_BY_OPMODE;
}

BOOLEAN IsWepCipher(ULONG c) {
    return c == DOT11_CIPHER_ALGO_WEP40 || c == DOT11_CIPHER_ALGO_WEP104 || c == DOT11_CIPHER_ALGO_WEP;
}

// The result is the start of the MDL's own bytes. The NET_BUFFER's offset into its first MDL is
// not included and has to be added by the caller.
PUCHAR MdlAddress(PMDL mdl) {
    if (mdl->MappedSystemVa != NULL) return (PUCHAR)mdl->MappedSystemVa;
    return (PUCHAR)MmGetMdlVirtualAddress(mdl);
}

// Appends at the tail of queue q: the caller holds the queue lock.
void QueueAppendLocked(PTX_RX_PACKET_BLOCK tx, ULONG q, PTX_BUFFER t) {
    // The record becomes the tail, so a link left from an earlier list must not survive. The
    // published length is not updated here; that is the caller's step before it drops the lock.
    t->Link.Next = NULL;
    PacketListAppend(&tx->TxQueue[q].List, &t->Link);
}

// Same contract as the append: the queue lock is held, and QueuePublishLengthLocked has to follow
// before it is released.
void QueuePushHeadLocked(PTX_RX_PACKET_BLOCK tx, ULONG q, PTX_BUFFER t) {
    PacketListPushHead(&tx->TxQueue[q].List, &t->Link);
}

// Publishes queue q's length for the lock-free readers (TX_QUEUE::Length):
// the caller holds the queue lock and has changed the list.
void QueuePublishLengthLocked(PTX_RX_PACKET_BLOCK tx, ULONG q) {
    // The write has no ordering, so a lock-free reader may see a slightly old length. Code that
    // needs the exact count reads List.Count under the lock, as QueueLength does.
    WriteNoFence(&tx->TxQueue[q].Length, (LONG)tx->TxQueue[q].List.Count);
}

// Queues records (a list, left empty) at the tail of queue q and counts them.
void EnqueueList(PADAPTER_BLOCK adapter, ULONG q, PPACKET_LIST records) {
    PTX_RX_PACKET_BLOCK tx = adapter->TxRx;
    // The count is taken first because the append empties the list, and both counters below still
    // need it.
    LONG n = (LONG)records->Count;
    if (n == 0) return;
    NdisAcquireSpinLock(&tx->Queue[q].Lock[TX_QUEUE_LOCK]);
    PacketListAppendList(&tx->TxQueue[q].List, records);
    QueuePublishLengthLocked(tx, q);
    NdisReleaseSpinLock(&tx->Queue[q].Lock[TX_QUEUE_LOCK]);
    InterlockedExchangeAdd(&tx->TxPendingTotal, n);
    // Only queues 0 to 3 have a counter. It runs upward as a total of what was queued; the dequeue
    // pass does not lower it.
    if (q < 4) InterlockedExchangeAdd(&adapter->Xmit.QueueTxCount[q], n);
}

// Queues a record (or adds it to the send's batch) and counts it.
void Enqueue(PADAPTER_BLOCK adapter, ULONG q, PTX_BUFFER t, PXMIT_SEND_BATCH batch = NULL) {
    // With a batch the record is neither visible to a dequeue pass nor part of the pending total
    // until XmitFlushSendBatch runs. Without one it is queued and counted at once, as a list of
    // one.
    if (batch != NULL) {
        PacketListAppend(&batch->Queue[q], &t->Link);
        return;
    }
    PACKET_LIST one;
    MemoryZero(&one, sizeof one);
    PacketListAppend(&one, &t->Link);
    EnqueueList(adapter, q, &one);
}

ULONG QueueLength(PTX_RX_PACKET_BLOCK tx, ULONG q) {
    NdisAcquireSpinLock(&tx->Queue[q].Lock[TX_QUEUE_LOCK]);
    ULONG n = tx->TxQueue[q].List.Count;
    NdisReleaseSpinLock(&tx->Queue[q].Lock[TX_QUEUE_LOCK]);
    return n;
}

// Completes one record and leaves TxPendingTotal alone. Each caller takes a counted record off the
// total itself, next to this call.
void ReturnRecord(PADAPTER_BLOCK adapter, PTX_BUFFER t, NDIS_STATUS status) {
    NdisCommonReturnTxPacket(adapter, t, status);
}

// The field is little-endian in the header: bytes 88 01 read as 0x0188.
USHORT FrameControl(PTX_BUFFER t) { return (USHORT)(t->Header80211[0] | (t->Header80211[1] << 8)); }

// Declared early because XmitSendPacketBatched calls it before its definition, which sits in the
// second unnamed namespace block.
NTSTATUS StaSendPacket(PADAPTER_BLOCK adapter, ULONG portIndex, PTX_BUFFER t, PXMIT_SEND_BATCH batch);

// Gives a dequeue pass's sent records back and takes them off the pending total.
void FlushPass(PADAPTER_BLOCK adapter, PXMIT_PASS pass, LONG* dequeued) {
    // Records go back before the total drops, so XmitTxPending does not report an idle transmitter
    // while sent records still await completion. Clearing the count lets a pass call this
    // repeatedly without subtracting twice.
    NdisCommonHifXmitPassFlush(adapter, pass);
    if (*dequeued != 0) InterlockedExchangeAdd(&adapter->TxRx->TxPendingTotal, -*dequeued);
    *dequeued = 0;
}

// Frames a dequeue pass took off queue q before the queue was flushed
// complete as the flush's own did.
void CompleteFlushed(PADAPTER_BLOCK adapter, PPACKET_LIST frames) {
    PTX_RX_PACKET_BLOCK tx = adapter->TxRx;
    if (frames->Count == 0) return;
    DBG_INFO(DBG_COMP_TX, "%u frames of a dequeue pass completed by the flush that came after them",
             (unsigned)frames->Count);
    // Taking frames off a queue does not lower the pending total, so frames caught between queue
    // and ring are still counted and come off here. The count is read before the list is handed
    // over.
    InterlockedExchangeAdd(&tx->TxPendingTotal, -(LONG)frames->Count);
    NdisCommonReturnTxPackets(adapter, frames, (NDIS_STATUS)ReadNoFence(&tx->FlushStatus));
}

// Only inequality matters, so the counter may wrap. Without the queue lock the answer can be
// outdated at once, which is why PutBack asks again under the lock.
BOOLEAN FlushedSince(PTX_RX_PACKET_BLOCK tx, ULONG q, LONG generation) {
    return ReadNoFence(&tx->TxQueue[q].FlushGeneration) != generation;
}

// The pass's frames not sent go back to the head of the queue, in order
// (`t` first: at the head, or at the tail with `tToTail`), unless the queue
// was flushed since they were taken.
void PutBack(PADAPTER_BLOCK adapter, ULONG q, PPACKET_LIST batch, PTX_BUFFER t, BOOLEAN tToTail, LONG generation) {
    PTX_RX_PACKET_BLOCK tx = adapter->TxRx;
    PNDIS_SPIN_LOCK lock = &tx->Queue[q].Lock[TX_QUEUE_LOCK];
    NdisAcquireSpinLock(lock);
    // Checked under the same lock that guards the list. Otherwise a flush could slip in between
    // the test and the insert, and frames it should have ended would sit in the queue again.
    BOOLEAN flushed = FlushedSince(tx, q, generation);
    if (!flushed) {
        // With D queued, B and C in the batch and A as `t`, the queue becomes A B C D, or B C D A
        // with `tToTail`. The pending total stays as it is, because these frames never left it.
        PacketListPrepend(&tx->TxQueue[q].List, batch);
        if (t != NULL && tToTail) QueueAppendLocked(tx, q, t);
        else if (t != NULL) QueuePushHeadLocked(tx, q, t);
        QueuePublishLengthLocked(tx, q);
    }
    NdisReleaseSpinLock(lock);
    if (!flushed) return;
    // The flushed case completes with the lock released. `t` was taken before the rest of the
    // batch, so it goes in front to keep the order of completion.
    if (t != NULL) PacketListPushHead(batch, &t->Link);
    CompleteFlushed(adapter, batch);
}

}  // namespace

// ---- transmit condition ----------------------------------------------------------------------

NDIS_STATUS XmitCheckTxCondition(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    // The first test that matches decides the status the host sees, so the order matters: an
    // adapter that is both removed and halting reports the removed status. Bad arguments come
    // first because everything below reads both pointers.
    if (port == NULL || adapter == NULL) return (NDIS_STATUS)0xC023002Du;
    // The low-power refusal applies only from NDIS 6.30 on. With an older NDIS the flag is passed
    // over here and the later tests decide.
    if (adapter->Ndis6Layer != NULL && adapter->Ndis6Layer->NdisVersion >= NDIS_VERSION_6_30 &&
        AdapterFlagTest(adapter, ADAPTER_FLAG_LOW_POWER)) {
        return (NDIS_STATUS)0xC023002Fu;
    }
    if (AdapterFlagTest(adapter, ADAPTER_FLAG_SURPRISE_REMOVED | ADAPTER_FLAG_REMOVED)) return (NDIS_STATUS)0xC0010018u;
    if ((ULONG)ReadNoFence((const volatile LONG*)&adapter->RunState) != ADAPTER_RUN_STATE_RUNNING) {
        return (NDIS_STATUS)0xC023002Au;   // paused: the host pauses and restarts from its own thread
    }
    if (AdapterFlagTest(adapter, ADAPTER_FLAG_HALTING)) return (NDIS_STATUS)0xC0010002u;
    if (AdapterFlagTest(adapter, kAdapterFlag80 | ADAPTER_FLAG_RADIO_OFF)) return STATUS_UNSUCCESSFUL;
    // A station port needs one of the two connected flags. An access-point port may send without
    // them, since its stations are checked frame by frame in XmitApSendPacket.
    if ((PortFlagsWhole(port) & (PORT_FLAG_STA_CONNECTED | PORT_FLAG_OTHER_CONNECTED)) != 0 || IsApPort(port)) {
        return STATUS_SUCCESS;
    }
    return STATUS_UNSUCCESSFUL;
}

// ---- filling a record ---------------------------------------------------------------------------

NTSTATUS N6XmitGetTxbufToXcu(PADAPTER_BLOCK adapter, ULONG portIndex, PNET_BUFFER_LIST list, PNET_BUFFER nb,
                             PTX_BUFFER t) {
    if (adapter == NULL || t == NULL || list == NULL || nb == NULL) return STATUS_UNSUCCESSFUL;
    // The link and the index belong to the record rather than to the frame, so they are carried
    // across the clearing.
    PACKET_LINK link = t->Link;
    ULONG index = t->Index;
    // The fragment table (3 KB) is read only below FragmentCount, bar the
    // fixed entries 1 and 2 some readers look at: the record is cleared up
    // to its first three entries and from the fields behind the table on.
    MemoryZero(t, KQ_FIELD_OFFSET(TX_BUFFER, Fragment) + 3 * sizeof(TX_FRAGMENT));
    MemoryZero(&t->PortIndex, sizeof *t - KQ_FIELD_OFFSET(TX_BUFFER, PortIndex));
    t->Link = link;
    t->Index = index;

    PMDL first = NET_BUFFER_CURRENT_MDL(nb);
    ULONG offset = NET_BUFFER_CURRENT_MDL_OFFSET(nb);
    ULONG length = NET_BUFFER_DATA_LENGTH(nb);
    if (first == NULL || length < XMIT_MIN_FRAME || length > XMIT_MAX_FRAME) {
        DBG_WARN(DBG_COMP_TX, "NET_BUFFER of %u bytes (MDL %p) refused", (unsigned)length, (void*)first);
        return STATUS_UNSUCCESSFUL;
    }
    // An offset past the end of the MDL would wrap the unsigned subtraction. With 100 bytes and
    // offset 128 this gives 0, which the next test refuses.
    ULONG firstBytes = MmGetMdlByteCount(first) > offset ? MmGetMdlByteCount(first) - offset : 0;
    if (firstBytes < kSmallMdlLimit || firstBytes > XMIT_MAX_FRAME) {
        DBG_WARN(DBG_COMP_TX, "first MDL holds %u bytes behind the offset: refused", (unsigned)firstBytes);
        return STATUS_UNSUCCESSFUL;
    }
    // The whole chain is checked before the record is tied to the host's buffers, so a refusal in
    // this loop leaves NetBufferList and NetBuffer cleared. MDLs behind the frame's last byte
    // count towards the limit too.
    ULONG mdls = 0;
    for (PMDL m = first; m != NULL; m = NDIS_MDL_LINKAGE(m)) {
        mdls++;
        if (mdls > TX_BUFFER_MAX_FRAGMENTS) {
            DBG_WARN(DBG_COMP_TX, "MDL chain longer than %u: refused", (unsigned)TX_BUFFER_MAX_FRAGMENTS);
            return STATUS_UNSUCCESSFUL;
        }
        // Only the second and third MDL are refused when empty. A later empty one is passed over
        // when the fragments are built, and the first was measured above.
        if ((mdls == 2 || mdls == 3) && MmGetMdlByteCount(m) == 0) {
            DBG_WARN(DBG_COMP_TX, "MDL %u of the chain is empty: refused", (unsigned)mdls);
            return STATUS_UNSUCCESSFUL;
        }
        // Checked for each MDL that has bytes, so the fragment loop below can use MdlAddress
        // without another test.
        if (MdlAddress(m) == NULL && MmGetMdlByteCount(m) != 0) {
            DBG_WARN(DBG_COMP_TX, "MDL %u has no address: refused", (unsigned)mdls);
            return STATUS_UNSUCCESSFUL;
        }
    }
    t->Port = PortOf(adapter, portIndex);
    t->PortIndex = portIndex;
    t->Adapter = adapter;
    t->DataLength = length;
    t->NetBufferList = list;
    t->NetBuffer = nb;
    t->Kind = TX_BUFFER_KIND_HOST;
    t->MdlCount = (UCHAR)mdls;
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    // The time is in 100 ns units since 1601. Storing it here means that a frame counts as
    // activity when its record is filled, not when it reaches the ring.
    if (adapter->TxRx != NULL) WriteULong64Release(&adapter->Xmit.LastTxTime, (ULONG64)now.QuadPart);

    PUCHAR data = MdlAddress(first) + offset;
    MemoryCopy(t->Header80211, data, TX_HEADER_COPY_SIZE);
    // Fragment 0 points into the record itself, so the header can be altered without writing to
    // the host's memory. The record must therefore stay in place while the fragment is in use. Its
    // Mdl stays NULL from the clearing.
    t->Fragment[0].Address = (ULONGLONG)(ULONG_PTR)t->Header80211;
    t->Fragment[0].Length = TX_HEADER_COPY_SIZE;
    ULONG n = 1;
    ULONG remaining = length - TX_HEADER_COPY_SIZE;
    PMDL m = first;
    // What the first MDL holds behind the copied header becomes fragment 1. If it holds the header
    // alone, no fragment is made and the next MDL takes slot 1.
    if (firstBytes > TX_HEADER_COPY_SIZE) {
        ULONG take = firstBytes - TX_HEADER_COPY_SIZE;
        // An MDL may be longer than the frame. With 200 bytes left in the MDL and 150 in the
        // frame, the fragment covers 150 and `remaining` reaches 0.
        if (take > remaining) take = remaining;
        t->Fragment[n].Address = (ULONGLONG)(ULONG_PTR)(data + TX_HEADER_COPY_SIZE);
        t->Fragment[n].Length = take;
        t->Fragment[n].Mdl = first;
        n++;
        remaining -= take;
    }
    // Stops as soon as the frame is covered, so spare MDLs at the end get no fragment.
    for (m = NDIS_MDL_LINKAGE(first); m != NULL && remaining != 0 && n < TX_BUFFER_MAX_FRAGMENTS;
         m = NDIS_MDL_LINKAGE(m)) {
        ULONG take = MmGetMdlByteCount(m) < remaining ? MmGetMdlByteCount(m) : remaining;
        if (take == 0) continue;
        t->Fragment[n].Address = (ULONGLONG)(ULONG_PTR)MdlAddress(m);
        t->Fragment[n].Length = take;
        t->Fragment[n].Mdl = m;
        n++;
        remaining -= take;
    }
    // This is also reached when the table is full. The copied header uses one slot, so a chain of
    // TX_BUFFER_MAX_FRAGMENTS MDLs that each need a fragment does not fit.
    if (remaining != 0) {
        // The chain holds fewer bytes than DataLength says.
        DBG_WARN(DBG_COMP_TX, "MDL chain lacks %u bytes of the NET_BUFFER: refused", (unsigned)remaining);
        t->NetBufferList = NULL;
        t->NetBuffer = NULL;
        return STATUS_UNSUCCESSFUL;
    }
    // Set only once the table is complete. A refused record keeps the 0 from the clearing, so
    // N6XmitGetByteFromMdl finds no byte in it.
    t->FragmentCount = (USHORT)n;
    t->HeaderPointer = t->Header80211;

    // The slot holds the 802.1Q value itself, packed into the size of a pointer, and is never
    // followed. A null slot is treated as TID 0, best effort.
    PVOID q = NET_BUFFER_LIST_INFO(list, Ieee8021QNetBufferListInfo);
    if (q != NULL) {
        NDIS_NET_BUFFER_LIST_8021Q_INFO info;
        info.Value = q;
        UCHAR wmm = (UCHAR)info.WLanTagHeader.WMMInfo;
        t->Tid = wmm;
        // Values 8-15 keep their TID and go best effort.
        t->Queue = wmm < 8 ? kPriorityQueue[wmm] : (UCHAR)XMIT_QUEUE_BE;
    } else {
        t->Tid = 0;
        t->Queue = XMIT_QUEUE_BE;
    }
    // The host's choice is kept apart from Tid and Queue, which the send paths may change.
    // Power-save handling depends on it through PsAccessCategory.
    t->UserPriority = t->Tid;
    t->AccessCategory = t->Queue;
    t->SendContext = NET_BUFFER_LIST_INFO(list, MediaSpecificInformation);
    return STATUS_SUCCESS;
}

// Reads the frame as one run of bytes across the fragment table, so the record must have been
// filled first. With fragments of 24 and 100 bytes, offset 30 is byte 6 of the second. An offset
// past the end gives FALSE and leaves `value` untouched.
BOOLEAN N6XmitGetByteFromMdl(PADAPTER_BLOCK adapter, PTX_BUFFER t, ULONG offset, PUCHAR value) {
    KQ_UNUSED(adapter);
    if (t == NULL || value == NULL) return FALSE;
    ULONG n = t->FragmentCount > TX_BUFFER_MAX_FRAGMENTS ? TX_BUFFER_MAX_FRAGMENTS : t->FragmentCount;
    for (ULONG i = 0; i < n; i++) {
        if (offset < t->Fragment[i].Length) {
            const UCHAR* p = (const UCHAR*)(ULONG_PTR)t->Fragment[i].Address;
            if (p == NULL) return FALSE;
            *value = p[offset];
            return TRUE;
        }
        // Cannot wrap, because the test above left only offsets at or beyond this fragment's
        // length.
        offset -= t->Fragment[i].Length;
    }
    return FALSE;
}

// TRUE means an 802.11 data frame whose EtherType is EAPOL. The type can still be XMIT_EAPOL_NONE
// then, if the frame ends before its type byte, so callers that look for one kind test both.
BOOLEAN N6XmitCheckEAPFrame(PADAPTER_BLOCK adapter, PTX_BUFFER t, PUCHAR eapolType) {
    if (eapolType != NULL) *eapolType = XMIT_EAPOL_NONE;
    if (t == NULL) return FALSE;
    USHORT fc = FrameControl(t);
    if (((fc >> 2) & 3u) != 2) return FALSE;
    // A QoS data frame has two more header bytes. For frame control 0x0188 the type bits give 2
    // (data) and bit 0x80 is set, so every offset below moves up by 2.
    ULONG extra = (fc & 0x80u) != 0 ? 2 : 0;
    UCHAR hi = 0, lo = 0, type = 0;
    // A 24-byte header and 6 bytes of LLC/SNAP put the EtherType at 30 and 31, high byte first.
    // The EAPOL version follows at 32 and the packet type at 33.
    if (!N6XmitGetByteFromMdl(adapter, t, 30 + extra, &hi) || !N6XmitGetByteFromMdl(adapter, t, 31 + extra, &lo)) {
        return FALSE;
    }
    if ((USHORT)((hi << 8) | lo) != kEtherTypeEapol) return FALSE;
    if (N6XmitGetByteFromMdl(adapter, t, 33 + extra, &type) && eapolType != NULL) *eapolType = type;
    return TRUE;
}

// ---- queue choice ---------------------------------------------------------------------------------

NTSTATUS XmitSendPacket(PADAPTER_BLOCK adapter, ULONG portIndex, PTX_BUFFER t) {
    return XmitSendPacketBatched(adapter, portIndex, t, NULL);
}

// On success the record has passed on to a queue, the batch, a station's parked frames or the
// EAPOL-Start hold. On failure it is in none of them, and the caller still has to complete it.
NTSTATUS XmitSendPacketBatched(PADAPTER_BLOCK adapter, ULONG portIndex, PTX_BUFFER t, PXMIT_SEND_BATCH batch) {
    PPORT_BLOCK port = PortOf(adapter, portIndex);
    if (port == NULL || t == NULL || adapter->TxRx == NULL) return STATUS_UNSUCCESSFUL;
    // The access-point path takes no batch. Its records are queued or parked right away, even if
    // the caller is gathering others.
    if (IsApPort(port)) return XmitApSendPacket(adapter, portIndex, t);
    return StaSendPacket(adapter, portIndex, t, batch);
}

// Must follow the last record of a batched send, since nothing else moves gathered records to the
// queues apart from a held EAPOL-Start. Each queue's lock is taken once for its whole list, and
// empty lists cost no lock. It does not start a dequeue.
void XmitFlushSendBatch(PADAPTER_BLOCK adapter, PXMIT_SEND_BATCH batch) {
    if (adapter == NULL || adapter->TxRx == NULL || batch == NULL) return;
    for (ULONG q = 0; q < TX_QUEUE_COUNT; q++) EnqueueList(adapter, q, &batch->Queue[q]);
}

NTSTATUS XmitStaSendPacket(PADAPTER_BLOCK adapter, ULONG portIndex, PTX_BUFFER t) {
    return StaSendPacket(adapter, portIndex, t, NULL);
}

namespace {

NTSTATUS StaSendPacket(PADAPTER_BLOCK adapter, ULONG portIndex, PTX_BUFFER t, PXMIT_SEND_BATCH batch) {
    PPORT_BLOCK port = PortOf(adapter, portIndex);
    if (port == NULL || t == NULL || adapter->TxRx == NULL) return STATUS_UNSUCCESSFUL;
    PTX_RX_PACKET_BLOCK tx = adapter->TxRx;
    UCHAR q = t->Queue < TX_QUEUE_COUNT ? t->Queue : (UCHAR)XMIT_QUEUE_BE;
    UCHAR tid = t->Tid;
    // When the port's valid EDCA parameters set Acm for this queue, the frame goes best effort.
    // Queue and TID change together so the frame is not sent under a TID of the category it left.
    if (q < EDCA_AC_COUNT && port->Link.Edca.Valid && port->Link.Edca.Acm[q] != 0) {
        q = XMIT_QUEUE_BE;
        tid = 0;
    }
    // Comes after the EDCA step and overrides its queue, but the TID chosen there stays.
    if (MultiChannelGetActiveByte(adapter) != 0 &&
        (port->PortType == PORT_TYPE_P2P_GO || port->PortType == PORT_TYPE_P2P_CLIENT)) {
        q = XMIT_QUEUE_MULTICHANNEL;
    }
    t->Tid = tid;
    t->Queue = q;
    // Selects the station branch in the dequeue pass, which sends through
    // NdisCommonHifXmitHardTransmit.
    t->ApFlag = 0;
    t->PortIndex = portIndex;
    t->Port = port;

    // One EAPOL-Start is held back on a WEP port with the 802.1X exemption
    // until the link-up steps after the association are done.
    BOOLEAN eapolExempt = FALSE;
    // The cheap tests run without the lock so that ordinary traffic does not take it for each
    // frame. The pointer seen here is only a hint and is read again under the lock.
    if (adapter->Registry.NetworkType == 1 && port->Xmit.ExcludeUnencrypted == 1 &&
        IsWepCipher(port->Xmit.UnicastCipher) &&
        ReadPointerAcquire((PVOID const volatile*)&port->PrivacyExemptionList) != NULL) {
        // The host replaces the list from its own thread: its first entry
        // is read under the port's lock.  The list: {16-bit count, 16-bit
        // reserved, entries {EtherType (network order), action, type}}.
        NdisAcquireSpinLock(&port->ExemptionListLock);
        const UCHAR* ex = port->PrivacyExemptionList;
        ULONG length = port->PrivacyExemptionListLength;
        if (ex != NULL && length >= 4) {
            USHORT count = (USHORT)(ex[0] | (ex[1] << 8));
            // Bytes 88 8E at offsets 4 and 5 give 0x888E. A list shorter than 6 bytes has no full
            // EtherType and counts as no exemption.
            USHORT etherType = length >= 6 ? (USHORT)((ex[4] << 8) | ex[5]) : 0;
            eapolExempt = count >= 1 && etherType == kEtherTypeEapol;
        }
        NdisReleaseSpinLock(&port->ExemptionListLock);
    }
    if (eapolExempt) {
        UCHAR type = XMIT_EAPOL_NONE;
        if (N6XmitCheckEAPFrame(adapter, t, &type) && type == kEapolStart) {
            // What the send gathered goes first.
            XmitFlushSendBatch(adapter, batch);
            NdisAcquireSpinLock(&tx->TxLock);
            BOOLEAN held = FALSE;
            // Length doubles as the mark that the slot is taken. Only the first EAPOL-Start after
            // arming is held; a second one finds the slot full and is queued like any other frame.
            if (tx->EapolHold.Armed && tx->EapolHold.Length == 0) {
                tx->EapolHold.Length = t->DataLength;
                tx->EapolHold.Record = t;
                tx->EapolHold.Queue = q;
                held = TRUE;
            }
            NdisReleaseSpinLock(&tx->TxLock);
            if (held) {
                DBG_INFO(DBG_COMP_TX, "EAPOL-Start held until the link-up steps are done");
                // The hold now has the record, which is in no queue and not in the pending total.
                // XmitReleaseEapolStartHold queues it, and the counting happens there.
                return STATUS_SUCCESS;
            }
        }
    }
    Enqueue(adapter, q, t, batch);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS XmitApSendPacket(PADAPTER_BLOCK adapter, ULONG portIndex, PTX_BUFFER t) {
    PPORT_BLOCK port = PortOf(adapter, portIndex);
    if (port == NULL || t == NULL || adapter->TxRx == NULL) return STATUS_UNSUCCESSFUL;
    t->Port = port;
    t->PortIndex = portIndex;
    t->PsFlags = 0;
    // Before the access point has started no station is looked up. The dequeue pass looks for the
    // entry by WlanIndex[0] and fails the frame if there is none.
    if (port->Xmit.ApStarted == 0) {
        t->Queue = XMIT_QUEUE_BE;
        t->ApFlag = 1;
        Enqueue(adapter, XMIT_QUEUE_BE, t);
        return STATUS_SUCCESS;
    }
    USHORT fc = FrameControl(t);
    // With the To-DS bit set the destination is address 3, at byte 16 of the header; otherwise it
    // is address 1, at byte 4.
    const UCHAR* dest = (fc & kFcToDs) != 0 ? t->Header80211 + 16 : t->Header80211 + 4;
    BOOLEAN group = (dest[0] & 1u) != 0;
    ULONG state = 0;
    UCHAR wlan = 0;
    UCHAR ps = 0;
    UCHAR rate = 0;
    PMAC_TABLE_ENTRY entry = APSearchDestEntry(adapter, port, dest, &state, &wlan, &ps, &rate);
    if (entry != NULL && entry->TxBlocked.Load() != 0) {
        DBG_WARN(DBG_COMP_TX, "destination %u blocked: frame refused", (unsigned)entry->WlanIndex);
        return STATUS_UNSUCCESSFUL;
    }
    // A unicast frame needs an entry in state 2. A group frame may come without one and gets the
    // port's entry further down.
    if (!group && (entry == NULL || state != 2)) {
        DBG_WARN(DBG_COMP_TX, "unicast frame to a station that is not associated: refused");
        return STATUS_UNSUCCESSFUL;
    }
    t->WlanIndex[0] = wlan;
    t->WlanIndex[1] = wlan;
    // A group frame goes with the port's group entry.
    if (entry == NULL && wlan != RX_WLAN_INDEX_NONE) entry = MlmeSyncMacTabMatchedWlanIdx(port, wlan);
    if (entry == NULL) {
        DBG_WARN(DBG_COMP_TX, "no entry of WLAN index %u on access-point port %u: refused", (unsigned)wlan,
                 (unsigned)portIndex);
        return STATUS_UNSUCCESSFUL;
    }
    t->AckRateIndex = entry->LegacyRateIndex;
    // Access-point frames do not follow the host's priority into a queue: they all share one and
    // carry TID 0. UserPriority still holds the category for power save.
    UCHAR q = MultiChannelGetActiveByte(adapter) != 0 ? (UCHAR)XMIT_QUEUE_MULTICHANNEL : (UCHAR)XMIT_QUEUE_BE;
    t->Tid = 0;
    UCHAR type = XMIT_EAPOL_NONE;
    // The dequeue pass holds back every queue but XMIT_QUEUE_VO on a secured P2P group owner until
    // the key is installed. The EAPOL frames that lead to that key must use this queue, or the
    // handshake would wait for itself.
    if (port->Xmit.CrossConnection == 0 && port->Defaults.AuthAlgorithm != DOT11_AUTH_ALGO_80211_OPEN &&
        N6XmitCheckEAPFrame(adapter, t, &type) && MlmeSyncMacTabMatchedPortRole(port) != NULL &&
        entry->KeyInstalled != 1) {
        q = XMIT_QUEUE_VO;
    }
    t->Queue = q;
    t->ApFlag = 1;
    PTX_RX_PACKET_BLOCK tx = adapter->TxRx;
    // Frames for a dozing station are parked on its entry instead of being queued. TxRwLock guards
    // the parked list and the TIM bitmap together, and XmitApReleasePsFrames changes both under
    // it.
    if (!group && entry->AssocState == 2 && entry->PsMode == 1 && tx->TxRwLock != NULL) {
        LOCK_STATE_EX state;
        ReadWriteLockAcquireWrite(tx->TxRwLock, &state);
        // A client that never wakes must not hold the transmit pool: past
        // the limit its oldest parked frame goes back to the host as failed.
        PTX_BUFFER dropped = NULL;
        if (entry->PsQueue.Count >= AP_PS_QUEUE_LIMIT && entry->PsQueue.Head != NULL) {
            dropped = (PTX_BUFFER)entry->PsQueue.Head;
            entry->PsQueue.Head = dropped->Link.Next;
            if (entry->PsQueue.Head == NULL) entry->PsQueue.Tail = NULL;
            entry->PsQueue.Count--;
            dropped->Link.Next = NULL;
            // The dropped frame was counted when it was parked. Taking it off here and adding the
            // new one below leaves the total unchanged at the limit.
            InterlockedDecrement(&tx->TxPendingTotal);
        }
        t->Link.Next = NULL;
        if (entry->PsQueue.Tail == NULL) {
            entry->PsQueue.Head = t;
        } else {
            ((PTX_BUFFER)entry->PsQueue.Tail)->Link.Next = &t->Link;
        }
        entry->PsQueue.Tail = t;
        entry->PsQueue.Count++;
        InterlockedIncrement(&tx->TxPendingTotal);
        // The bitmap has one bit per WLAN index in 32-bit words: index 40 is bit 8 of word 1.
        ULONG word = wlan < 32 ? 0 : 1;
        ULONG bit = 1u << (wlan % 32);
        // A frame of a delivery-enabled category waits for the client's
        // trigger: the TIM tells only of the others.
        BOOLEAN tim = (MacPsLegacyAcMask(entry) & (1u << PsAccessCategory(t))) != 0;
        // Only the change from clear to set asks for a TIM update, so a run of frames parked for
        // one station does not queue a command for each.
        BOOLEAN wasClear = tim && (port->Xmit.TimBitmap[word] & bit) == 0;
        if (tim) port->Xmit.TimBitmap[word] |= bit;
        ReadWriteLockRelease(tx->TxRwLock, &state);
        // Completed after the lock is released, so that the return path does not run inside it.
        if (dropped != NULL) {
            DBG_WARN(DBG_COMP_TX, "WLAN index %u dozes with %u frames parked: oldest dropped", (unsigned)wlan,
                     (unsigned)AP_PS_QUEUE_LIMIT);
            ReturnRecord(adapter, dropped, STATUS_UNSUCCESSFUL);
        }
        if (wasClear) {
            NTSTATUS s = KQEnqueueInternalCmd(adapter, port, (INTERNAL_CMD_ID)XMIT_INTERNAL_CMD_TIM_UPDATE, NULL, 0);
            if (!NT_SUCCESS(s)) {
                DBG_WARN(DBG_COMP_TX, "TIM update not queued: 0x%08x", (unsigned)s);
            } else {
                DBG_VERBOSE(DBG_COMP_TX, "TIM update queued for WLAN index %u", (unsigned)wlan);
            }
        }
    } else {
        Enqueue(adapter, q, t);
    }
    if (port->Xmit.P2pCertValue >= 0x20 && t->DataLength == 161) port->Xmit.TestByte = 1;
    return STATUS_SUCCESS;
}

// Mask 0xF admits all four access categories, and no frame is marked as the end of a service
// period.
ULONG XmitApReleasePsQueue(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PMAC_TABLE_ENTRY entry, ULONG max) {
    return XmitApReleasePsFrames(adapter, port, entry, max, 0xFu, FALSE);
}

// Moves up to `max` parked frames of the categories in `acMask` to the transmit queues, oldest
// first, and returns how many moved. Frames of other categories keep their places. With `max` 0
// nothing moves, but the TIM bit is still brought up to date.
ULONG XmitApReleasePsFrames(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PMAC_TABLE_ENTRY entry, ULONG max,
                            UCHAR acMask, BOOLEAN endOfPeriod) {
    if (adapter == NULL || port == NULL || entry == NULL || adapter->TxRx == NULL || adapter->TxRx->TxRwLock == NULL) {
        return 0;
    }
    PTX_RX_PACKET_BLOCK tx = adapter->TxRx;
    PTX_BUFFER chain = NULL;
    PTX_BUFFER last = NULL;
    ULONG n = 0;
    LOCK_STATE_EX state;
    ReadWriteLockAcquireWrite(tx->TxRwLock, &state);
    const BOOLEAN dozing = entry->PsMode == 1;
    const UCHAR timMask = MacPsLegacyAcMask(entry);
    PTX_BUFFER prev = NULL;
    PTX_BUFFER t = (PTX_BUFFER)entry->PsQueue.Head;
    BOOLEAN more = FALSE;    // a frame of acMask stays parked
    BOOLEAN timLeft = FALSE; // a frame the TIM serves stays parked
    // The walk goes on after `max` is reached, because it also has to learn what stays behind.
    // With three parked frames of one category and `max` 1, the first is taken and the other two
    // set `more`.
    while (t != NULL) {
        PTX_BUFFER next = (PTX_BUFFER)t->Link.Next;
        UCHAR acBit = (UCHAR)(1u << PsAccessCategory(t));
        if (n < max && (acMask & acBit) != 0) {
            if (prev == NULL) {
                entry->PsQueue.Head = next;
            } else {
                prev->Link.Next = next != NULL ? &next->Link : NULL;
            }
            // Tail must follow when the last frame is taken, and becomes NULL with an empty list.
            // XmitApSendPacket tests Tail to see whether the list is empty.
            if (entry->PsQueue.Tail == t) entry->PsQueue.Tail = prev;
            entry->PsQueue.Count--;
            t->Link.Next = NULL;
            t->PsFlags = 0;
            if (last == NULL) {
                chain = t;
            } else {
                last->Link.Next = &t->Link;
            }
            last = t;
            n++;
        } else {
            if ((acMask & acBit) != 0) more = TRUE;
            if ((timMask & acBit) != 0) timLeft = TRUE;
            prev = t;
        }
        t = next;
    }
    UCHAR wlan = entry->WlanIndex;
    // The bit is cleared only when no frame that the TIM announces is left, whatever categories
    // were released in this call.
    if (!timLeft && wlan < 64) port->Xmit.TimBitmap[wlan / 32] &= ~(1u << (wlan % 32));
    if (dozing) {
        for (PTX_BUFFER r = chain; r != NULL; r = (PTX_BUFFER)r->Link.Next) {
            // A dozing client goes back to sleep after a frame without this mark. Of three
            // released frames the first two carry it, and the third does too if another frame of
            // `acMask` stays parked.
            if (r != last || more) r->PsFlags |= TX_PS_MORE_DATA;
        }
    }
    // Only the last frame ends the service period. If no frame was released there is nothing to
    // carry the mark.
    if (last != NULL && endOfPeriod) last->PsFlags |= TX_PS_EOSP;
    ReadWriteLockRelease(tx->TxRwLock, &state);
    while (chain != NULL) {
        PTX_BUFFER r = chain;
        chain = (PTX_BUFFER)r->Link.Next;
        r->Link.Next = NULL;
        // Enqueue counts the frame again, so its count as a parked frame comes off first.
        InterlockedDecrement(&tx->TxPendingTotal);
        Enqueue(adapter, r->Queue < TX_QUEUE_COUNT ? r->Queue : (ULONG)XMIT_QUEUE_BE, r);
    }
    // The client may be awake only briefly, so the queues are worked through at once instead of
    // waiting for the timer.
    if (n != 0) DequeueDataAllQueues(adapter, port);
    return n;
}

// ---- the EAPOL-Start hold -------------------------------------------------------------------------

void XmitArmEapolStartHold(PADAPTER_BLOCK adapter) {
    if (adapter == NULL || adapter->TxRx == NULL) return;
    NdisAcquireSpinLock(&adapter->TxRx->TxLock);
    // From here on the next EAPOL-Start that meets the conditions in StaSendPacket is kept back. A
    // frame already in the slot is not disturbed.
    adapter->TxRx->EapolHold.Armed = 1;
    NdisReleaseSpinLock(&adapter->TxRx->TxLock);
}

// Disarming and emptying the slot happen in one lock section, so no sender can put a frame into
// the hold after it has been emptied. Calling it with nothing held only disarms.
void XmitReleaseEapolStartHold(PADAPTER_BLOCK adapter) {
    if (adapter == NULL || adapter->TxRx == NULL) return;
    PTX_RX_PACKET_BLOCK tx = adapter->TxRx;
    NdisAcquireSpinLock(&tx->TxLock);
    tx->EapolHold.Armed = 0;
    PTX_BUFFER held = tx->EapolHold.Length != 0 ? tx->EapolHold.Record : NULL;
    UCHAR q = tx->EapolHold.Queue < TX_QUEUE_COUNT ? tx->EapolHold.Queue : (UCHAR)XMIT_QUEUE_BE;
    tx->EapolHold.Length = 0;
    tx->EapolHold.Record = NULL;
    NdisReleaseSpinLock(&tx->TxLock);
    if (held != NULL) {
        Enqueue(adapter, q, held);
        // Queueing alone sends nothing, and there may be no other traffic to start a pass, so the
        // timer is fired.
        TxNBLDequeTimerFire(adapter);
    }
}

// ---- dequeue --------------------------------------------------------------------------------------

void KQ_API DequeueDataTimerCallback(PVOID systemSpecific1, PVOID context, PVOID timer, PVOID systemSpecific3) {
    KQ_UNUSED(systemSpecific1);
    KQ_UNUSED(timer);
    KQ_UNUSED(systemSpecific3);
    // The context is port 0, whose first field is the adapter.
    PADAPTER_BLOCK adapter = context != NULL ? *(PADAPTER_BLOCK*)context : NULL;
    if (adapter == NULL) return;
    LONG hold = ReadNoFence(&adapter->Chip.TxHold);
    // With hold 1 or 2 the timer's pass is skipped and the frames stay queued for a later kick.
    // Direct callers of DequeueDataAllQueues do not go through this test.
    if (hold == 1 || hold == 2) return;
    DequeueDataAllQueues(adapter, adapter->Ports[0]);
}

void DequeueDataAllQueues(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || adapter->TxRx == NULL) return;
    if (adapter->Registry.LowPowerEnable != 0 && AdapterFlagTest(adapter, ADAPTER_FLAG_FW_OWN_PENDING)) return;
    for (ULONG q = 0; q < TX_QUEUE_COUNT; q++) {
        // The length test spares an empty queue the gates and descriptor requests of a pass. It is
        // only a filter: the pass looks at the queue again under its lock.
        if (QueueLength(adapter->TxRx, q) != 0) NdisCommonHifDeQueuePacket(adapter, port, q);
    }
}

// Runs one pass over queue q: it takes frames in batches, gives them to the hard transmit for
// their path, and ends at the quota, an empty queue, a flush or a failure. Frames it could not
// send are put back or completed before it returns.
void NdisCommonHifDeQueuePacket(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG q) {
    if (adapter == NULL || port == NULL || adapter->TxRx == NULL || q >= TX_QUEUE_COUNT) return;
    PTX_RX_PACKET_BLOCK tx = adapter->TxRx;
    PPORT_BLOCK port0 = adapter->Ports[0];
    if (port0 == NULL) return;
    PMAC_TABLE_ENTRY apEntry = MlmeSyncMacTabMatchedWlanIdx(port0, MlmeSyncGetWlanIdxByRoleType(port0, 1));

    // Gates.  (The Wi-Fi Direct state of a port without Wi-Fi Direct is 0.)
    if (AdapterFlagTest(adapter, kAdapterFlag80 | ADAPTER_FLAG_HALTING)) return;
    if (AdapterFlagTest(adapter, ADAPTER_FLAG_SCANNING) && port->Xmit.BssAbsent) return;
    // A secured group waits for its key; an open group has none to wait for.
    if (port->PortType == PORT_TYPE_P2P_GO && port->Xmit.CrossConnection == 0 && port->Ap.AuthMode != AP_AUTH_OPEN) {
        PMAC_TABLE_ENTRY own = MlmeSyncMacTabMatchedPortRole(port);
        if (own != NULL && own->KeyInstalled != 1 && q != XMIT_QUEUE_VO) return;
    }
    // Without a single free descriptor no frame is taken, so the queue keeps its order and nothing
    // has to be put back.
    if (!NT_SUCCESS(NdisCommonHifFreeDescriptorRequest(adapter, 0, q, 1))) return;
    UCHAR freeKeep = adapter->Registry.FreeDescCount;
    // RingLow is raised while fewer than the configured number of descriptors are free, and
    // cleared again when the pass ends.
    if (!NT_SUCCESS(NdisCommonHifPciFreeDescriptorRequest(adapter->HifPci, 0, freeKeep))) WriteUCharRelease(&tx->RingLow, 1);

    PNDIS_SPIN_LOCK runner = &tx->Queue[q].Lock[TX_QUEUE_RUNNER_LOCK];
    PNDIS_SPIN_LOCK lock = &tx->Queue[q].Lock[TX_QUEUE_LOCK];
    NdisAcquireSpinLock(runner);
    // One pass per queue at a time. A second caller leaves instead of waiting, so two processors
    // cannot take frames from one queue and send them out of order.
    if (tx->TxQueue[q].Running) {
        NdisReleaseSpinLock(runner);
        return;
    }
    tx->TxQueue[q].Running = 1;
    NdisReleaseSpinLock(runner);
    // Running is already set at this point, so this exit has to clear it. If it stayed set, every
    // later pass on the queue would turn back above.
    if (apEntry == NULL) {
        NdisAcquireSpinLock(runner);
        tx->TxQueue[q].Running = 0;
        NdisReleaseSpinLock(runner);
        WriteUCharRelease(&tx->RingLow, 0);
        return;
    }
    // With OppPs the quota comes from the low seven bits of CtWindow: 50 allows 5 frames, and
    // anything below 10 allows none. Otherwise it is the low byte of MaxTxProcess.
    ULONG quota = port0->Xmit.OppPs ? (ULONG)(port0->Xmit.CtWindow & 0x7Fu) / 10 : (UCHAR)adapter->Registry.MaxTxProcess;
    ULONG ring = NdisCommonHifTxRingOfQueue(MultiChannelGetActiveByte(adapter), q);
    ULONG sent = 0;
    NTSTATUS status = STATUS_SUCCESS;
    // Frames leave the queue a batch at a time (one queue-lock section per
    // batch); the hard transmits run without the lock and share the pass's
    // buffer and record-return sections.  Frames of the batch not sent go
    // back to the head of the queue, in order, before the pass ends.
    XMIT_PASS pass;
    MemoryZero(&pass, sizeof pass);
    LONG dequeued = 0;   // sent in the pass and not yet off the pending total
    PACKET_LIST batch;
    MemoryZero(&batch, sizeof batch);
    BOOLEAN stop = FALSE;
    while (!stop && sent < quota) {
        ULONG want = quota - sent < XMIT_PASS_BATCH ? quota - sent : XMIT_PASS_BATCH;
        BOOLEAN lastFits = TRUE;   // FALSE: the head asks for more ring room than is left
        NdisAcquireSpinLock(lock);
        while (batch.Count < want && tx->TxQueue[q].List.Head != NULL) {
            PTX_BUFFER head = (PTX_BUFFER)tx->TxQueue[q].List.Head;
            // A freshly filled record has DescriptorCount 0 and is taken without this check. One
            // that already has a count may only open a batch, because frames sent ahead of it
            // would use up the room measured here.
            if (head->DescriptorCount != 0) {
                // Its room is checked when it is the next to go.
                if (batch.Count != 0) break;
                if (NdisCommonHifPciGetFreeDescriptorCount(adapter->HifPci, ring) < head->DescriptorCount) {
                    lastFits = FALSE;
                    break;
                }
            }
            PacketListAppend(&batch, PacketListRemoveHead(&tx->TxQueue[q].List));
        }
        // Length and generation are read in the same lock section that took the batch, so a later
        // change of the generation means a flush that these frames missed.
        BOOLEAN moreQueued = tx->TxQueue[q].List.Count != 0;
        const LONG generation = ReadNoFence(&tx->TxQueue[q].FlushGeneration);
        QueuePublishLengthLocked(tx, q);
        NdisReleaseSpinLock(lock);
        if (batch.Count == 0) break;
        if (!lastFits) stop = TRUE;
        while (batch.Head != NULL && sent < quota) {
            if (FlushedSince(tx, q, generation)) {
                // The frames held here missed the flush: they end as its did.
                FlushPass(adapter, &pass, &dequeued);
                CompleteFlushed(adapter, &batch);
                stop = TRUE;
                break;
            }
            // Set before the frame is removed, so it counts this frame and those behind it in the
            // batch.
            pass.Wanted = batch.Count;
            PTX_BUFFER t = (PTX_BUFFER)PacketListRemoveHead(&batch);
            BOOLEAN more = batch.Head != NULL || moreQueued;
            t->Queue = (UCHAR)q;
            t->QueueOut = (UCHAR)q;
            if (t->ApFlag == 1) {
                // The station may have left since the frame was queued, so its entry is looked up
                // again. If it is gone only this frame fails; the pass goes on and the quota is
                // not charged.
                PMAC_TABLE_ENTRY dest = t->Port != NULL ? MlmeSyncMacTabMatchedWlanIdx(t->Port, t->WlanIndex[0]) : NULL;
                if (dest == NULL) {
                    FlushPass(adapter, &pass, &dequeued);
                    ReturnRecord(adapter, t, STATUS_UNSUCCESSFUL);
                    InterlockedDecrement(&tx->TxPendingTotal);
                    continue;
                }
                // Set only when aggregation is active for the TID and another frame is waiting, in
                // the batch or behind it. The last frame of an emptied queue gets 0, so nothing is
                // held back for a successor that may not come.
                t->MoreFollows = (dest->TxAggActive[t->Tid & 0xFu] && more) ? 1 : 0;
                status = NdisCommonHifApXmitHardTransmit(adapter, t, &pass);
            } else if (t->ApFlag == 0) {
                t->MoreFollows = (apEntry->TxAggActive[t->Tid & 0xFu] && more) ? 1 : 0;
                status = NdisCommonHifXmitHardTransmit(adapter, t, &pass);
            } else {
                status = STATUS_UNSUCCESSFUL;
            }
            if (status == STATUS_SUCCESS) {
                // The hard transmit sent it; the pass's flush completes it
                // and takes it off the pending total.
                dequeued++;
                sent++;
                continue;
            }
            // The frames sent before this one are given back first.
            FlushPass(adapter, &pass, &dequeued);
            if (status == STATUS_UNSUCCESSFUL) {
                InterlockedDecrement(&tx->TxPendingTotal);
                // The flag is cleared after one frame, so it covers a single drop. The pass then
                // continues without charging the quota.
                if (ReadUCharAcquire(&adapter->Xmit.EapolStartSeen) && adapter->Registry.BlockEAPStart == 1) {
                    // The EAPOL-Start is dropped and the host sees it completed.
                    ReturnRecord(adapter, t, STATUS_SUCCESS);
                    WriteUCharRelease(&adapter->Xmit.EapolStartSeen, 0);
                    continue;
                }
                ReturnRecord(adapter, t, STATUS_UNSUCCESSFUL);
                // The frame is completed as failed and the pass ends. The rest of the batch goes
                // back to the head of the queue below.
                stop = TRUE;
                break;
            }
            if (status == STATUS_INSUFFICIENT_RESOURCES || status == XMIT_STATUS_ADAPTER_NOT_READY) {
                // The frame will be tried again, so the pending total is not touched. When
                // descriptors or buffers are short it returns to the head and keeps its place;
                // when the adapter is not ready it goes to the tail and others go first.
                PutBack(adapter, q, &batch, t, status == XMIT_STATUS_ADAPTER_NOT_READY, generation);
                stop = TRUE;
                break;
            }
            // Dropped (0x10003) or failed on the ring: the pass completes it.
            InterlockedDecrement(&tx->TxPendingTotal);
            // A frame lost this way uses up quota like a sent one, and the pass goes on.
            sent++;
            ReturnRecord(adapter, t, STATUS_UNSUCCESSFUL);
        }
        FlushPass(adapter, &pass, &dequeued);
        // The quota or a failure ended the pass inside the batch.
        if (batch.Head != NULL) PutBack(adapter, q, &batch, NULL, FALSE, generation);
    }
    // Cleared before Running, while this pass still owns the queue.
    WriteUCharRelease(&tx->RingLow, 0);
    NdisAcquireSpinLock(runner);
    tx->TxQueue[q].Running = 0;
    NdisReleaseSpinLock(runner);
}

void XmitResumeTxQueue(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL) return;
    // A resume while the adapter is halting, removed or has its radio off must not start the
    // transmitter again, so none of the steps below run.
    if (AdapterFlagTest(adapter, kAdapterFlag80 | ADAPTER_FLAG_HALTING | ADAPTER_FLAG_RADIO_OFF | ADAPTER_FLAG_REMOVED)) {
        return;
    }
    P2pResumeAfterScan(adapter, port);
    // The timer takes care of frames still in the software queues, and the kick of what already
    // reached the hardware side.
    TxNBLDequeTimerFire(adapter);
    (void)NdisCommonHifKickTx(adapter);
}

void XmitOriBaTimeoutHook(PADAPTER_BLOCK adapter) {
    KQ_UNUSED(adapter);
    DBG_VERBOSE(DBG_COMP_TX, "originator block-ack timeout");
}

// Returns a bit for each queue whose pass is running at that moment: queues 0 and 3 give 0x9. The
// mask is a snapshot and can change right after.
ULONG CheckAllQStop(PADAPTER_BLOCK adapter) {
    if (adapter == NULL || adapter->TxRx == NULL) return 0;
    PTX_RX_PACKET_BLOCK tx = adapter->TxRx;
    ULONG mask = 0;
    ULONG total = 0;
    for (ULONG q = 0; q < TX_QUEUE_COUNT; q++) {
        NdisAcquireSpinLock(&tx->Queue[q].Lock[TX_QUEUE_LOCK]);
        if (tx->TxQueue[q].Running) mask |= 1u << q;
        total += tx->TxQueue[q].List.Count;
        NdisReleaseSpinLock(&tx->Queue[q].Lock[TX_QUEUE_LOCK]);
    }
    LONG pending = ReadNoFence(&tx->TxPendingTotal);
    // A difference is normal. Frames parked for dozing stations and frames inside a running pass
    // are counted as pending but are in no queue, so this is only logged.
    if ((LONG)total != pending) {
        DBG_INFO(DBG_COMP_TX, "queues hold %u frames, %d counted pending", (unsigned)total, (int)pending);
    }
    return mask;
}

// ---- timer and neighbours ------------------------------------------------------------------------

void XmitInitPort(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || port == NULL) return;
    port->Xmit.AckRateIndex = 4;
    port->Xmit.SifsTime = 16;
    port->Xmit.WmmActive = 1;
    // The Michael lock belongs to the adapter, so only port 0 creates it. The ready flag keeps a
    // repeated call from initialising it twice.
    if (port->PortNumber != 0) return;
    if (!adapter->Xmit.MichaelLockReady) {
        NdisAllocateSpinLock(&adapter->Xmit.MichaelLock);
        adapter->Xmit.MichaelLockReady = 1;
    }
}

// Counterpart of XmitInitPort: only port 0 frees the lock, and clearing the flag makes a second
// call harmless and a later init possible.
void XmitFreePort(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || port == NULL || port->PortNumber != 0) return;
    if (adapter->Xmit.MichaelLockReady) {
        NdisFreeSpinLock(&adapter->Xmit.MichaelLock);
        adapter->Xmit.MichaelLockReady = 0;
    }
}

// "TxNBLDequeTimer" is one of port 0's MLME timers.
static PPLATFORM_TIMER DequeueTimer(PADAPTER_BLOCK adapter) {
    // NULL stands for no port 0 as well as for a timer that is not allocated, so firing and
    // cancelling work before set-up and after tear-down.
    if (adapter == NULL || adapter->Ports[0] == NULL) return NULL;
    PPLATFORM_TIMER timer = &adapter->Ports[0]->Mlme.Timers.Timer[MLME_TIMER_TX_DEQUEUE];
    return timer->Allocated ? timer : NULL;
}

void TxNBLDequeTimerFire(PADAPTER_BLOCK adapter) {
    PPLATFORM_TIMER timer = DequeueTimer(adapter);
    DBG_VERBOSE(DBG_COMP_TX, "kick (%s)", timer != NULL ? "timer armed" : "no timer");
    // Due time 0 leaves the dequeuing to the timer's callback instead of running it inside the
    // caller.
    if (timer != NULL) PlatformSetTimer(adapter->Ports[0], timer, 0);
}

void XmitRearmDequeueTimer(PADAPTER_BLOCK adapter) { TxNBLDequeTimerFire(adapter); }

void TxNBLDequeTimerCancel(PADAPTER_BLOCK adapter) {
    PPLATFORM_TIMER timer = DequeueTimer(adapter);
    if (timer == NULL) return;
    BOOLEAN cancelled = FALSE;
    // The outcome is not passed on, so a caller cannot tell from this whether the timer was still
    // pending.
    PlatformCancelTimer(timer, &cancelled);
}

// Without the queue locks (TX_QUEUE::Length): the interrupt's re-poll
// reads this every pass.
ULONG XmitGetLongestQueueLength(PADAPTER_BLOCK adapter) {
    if (adapter == NULL || adapter->TxRx == NULL) return 0;
    // The block is read once: the queue lengths are the only reads a pass of
    // the interrupt's re-poll loop makes here.
    const TX_QUEUE* queue = adapter->TxRx->TxQueue;
    ULONG longest = 0;
    for (ULONG q = 0; q < TX_QUEUE_COUNT; q++) {
        ULONG c = (ULONG)ReadNoFence(&queue[q].Length);
        if (c > longest) longest = c;
    }
    return longest;
}

// The host is told to send again once records were short (the WDI send
// path pauses it); the queues themselves need nothing here.
void XmitCheckSendRestart(PADAPTER_BLOCK adapter) { KQ_UNUSED(adapter); }

// Covers queued frames, frames parked for dozing stations and frames inside a pass. Records still
// in a send batch or in the EAPOL-Start hold are not counted yet.
BOOLEAN XmitTxPending(PADAPTER_BLOCK adapter) {
    return adapter != NULL && adapter->TxRx != NULL && ReadNoFence(&adapter->TxRx->TxPendingTotal) != 0;
}

ULONG64 XmitLastTxTime(PADAPTER_BLOCK adapter) {
    if (adapter == NULL || adapter->TxRx == NULL) return 0;
    // Pairs with the release write in N6XmitGetTxbufToXcu, which is also skipped without a TxRx
    // block. A result of 0 means that no time is available.
    return ReadULong64Acquire(&adapter->Xmit.LastTxTime);
}

// Reports the mark that the dequeue pass sets on each record just before the hard transmit. A null
// record counts as having no successor.
BOOLEAN XmitTxBufferMoreFollows(PVOID txBuffer) {
    return txBuffer != NULL && ((PTX_BUFFER)txBuffer)->MoreFollows != 0;
}

void XmitTxBufferClearMoreFollows(PVOID txBuffer) {
    if (txBuffer != NULL) ((PTX_BUFFER)txBuffer)->MoreFollows = 0;
}

NTSTATUS MiniportMMRequest(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR frame, ULONG length) {
    DBG_VERBOSE(DBG_COMP_TX, "management frame of %u bytes on port %u", (unsigned)length,
                port != NULL ? (unsigned)port->PortNumber : 0u);
    // The length is checked against the size of the MLME buffer, since the copy below does no
    // check of its own. Empty frames are refused as well.
    if (adapter == NULL || frame == NULL || length == 0 || length > MLME_BUFFER_SIZE) return STATUS_UNSUCCESSFUL;
    PUCHAR copy = NULL;
    NTSTATUS s = MlmeAllocateMemoryEx(adapter, MLME_OWNER_TAG(120, __LINE__), &copy);
    if (!NT_SUCCESS(s)) return s;
    MemoryCopy(copy, frame, length);
    // The callee gets the private copy, so the caller's frame may be reused as soon as this
    // returns. Nothing here frees the copy, whatever status comes back.
    return NdisCommonHifMiniportMMRequest(adapter, copy, length, 0);
}
