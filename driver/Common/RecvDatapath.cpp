// The station receive data path (see RecvDatapath.h).
#include "Common/KqBase.h"

#include "Common/BlockAckReorder.h"
#include "Common/RecvCheck.h"
#include "Common/RecvDatapath.h"
#include "Common/mlme/Mlme.h"
#include "Common/mlme/MlmeBuffer.h"
#include "Common/mlme/MlmeFrame.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndis6/Ndis6Packet.h"
#include "platform/ndiscommon/NdisCommonDatapath.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/wdi/WdiDatapath.h"
#include "Common/WoWLAN.h"

// Takes received data frames for a station port, brings each to a plain 24-byte header directly
// followed by one MSDU, and decides where it goes. RecvProcessDataPkt strips the QoS, A-MSDU and
// aggregate fields, runs the checks, then hands on to the group or the unicast routine. The
// unicast routine finds the peer, reassembles fragments and passes frames to the host, the MLME
// queue, the block-ack reorder code or a held buffer. Fragment slots and held EAPOL frames are
// shared with other threads under the pool's FragLock; a few of their flags are also read without
// it. A held frame stays until the matching release routine takes it, so whoever arms a hold must
// also release it.
#define RECV_DATAPATH_SOURCE_FILE 126u

namespace {

constexpr ULONG kHeader = 24;
constexpr ULONG kSubframeHeader = 14;
constexpr ULONG kAmsduPadding = 2;
constexpr USHORT kFcQos = 0x0080u;
constexpr USHORT kFcFromDs = 0x0200u;
constexpr USHORT kFcMoreFrag = 0x0400u;
constexpr USHORT kFcRetry = 0x0800u;
constexpr USHORT kFcOrder = 0x8000u;

// Counts and logs only. The caller still has to return, and the frame stays in its receive buffer.
void Drop(PADAPTER_BLOCK adapter, const char* why) {
    InterlockedIncrement(&adapter->Recv.Counters.DataDropped);
    DBG_VERBOSE(DBG_COMP_RX, "data frame dropped: %s", why);
}

// Bytes 22 and 23 form a little-endian sequence control word whose low 4 bits are the fragment
// number. With 0x34 0x12 the word is 0x1234, so SeqOf gives 0x123 and FragOf gives 4.
USHORT SeqOf(const UCHAR* header) { return (USHORT)((header[22] | (header[23] << 8)) >> 4); }
USHORT FragOf(const UCHAR* header) { return (USHORT)(header[22] & 0xFu); }
USHORT FcOf(const UCHAR* header) { return (USHORT)(header[0] | (header[1] << 8)); }
void SetFc(PUCHAR header, USHORT fc) {
    header[0] = (UCHAR)fc;
    header[1] = (UCHAR)(fc >> 8);
}

// Overlapping moves inside the receive buffer (a header of every frame,
// the whole MSDU of an A-MSDU subframe): the compiler's move, not a byte loop.
void MoveBytes(PUCHAR dst, const UCHAR* src, ULONG n) {
    if (dst == src || n == 0) return;
    __builtin_memmove(dst, src, n);
}

// A slot counts as empty when Length is 0, so the buffer contents can stay. LastFrag is stored
// with release semantics because the duplicate check reads it without the lock. Needs the fragment
// lock, and FragLockRelease afterwards so that FragHeld follows the change.
void ClearSlot(RX_FRAG_SLOT* s) {
    s->Length = 0;
    s->Seq = 0;
    s->Tid = 0;
    WriteUShortRelease(&s->LastFrag, 0);
    s->Flags = 0;
    s->SecMode = 0;
    s->KeyIndex = 0;
    s->ProtectedCount = 0;
    s->LastPn = 0;
    s->Time = 0;
}

// Every slot that holds part of a frame is emptied; the fragment lock held.
void ClearHeldFragsLocked(PRX_PACKET_POOL_BLOCK pool) {
    for (ULONG i = 0; i < RX_FRAG_SLOTS; i++) {
        if (pool->Frag[i].Length != 0) ClearSlot(&pool->Frag[i]);
    }
}

// The slots holding part of a frame, counted again after a change; the
// fragment lock held.  A complete frame reads the count without the lock:
// only the receive path fills slots, so a zero it reads stays zero until
// it stores a fragment itself.
void FragLockRelease(PRX_PACKET_POOL_BLOCK pool) KQ_RELEASE(pool->FragLock) {
    LONG held = 0;
    for (ULONG i = 0; i < RX_FRAG_SLOTS; i++) {
        if (pool->Frag[i].Length != 0) held++;
    }
    // The count must be right before the lock opens: a count left at 0 while a slot is filled
    // would let whole frames bypass the clearing of held fragments.
    if (ReadNoFence(&pool->FragHeld) != held) WriteNoFence(&pool->FragHeld, held);
    NdisDprReleaseSpinLock(&pool->FragLock);
}

ULONG64 Now100ns() {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return (ULONG64)now.QuadPart;
}

// Decides who handles an EAPOL frame: TRUE sends it to the MLME queue, FALSE leaves it for the
// host. Asked for whole and for reassembled frames alike, so both take the same way.
BOOLEAN EapolToMlme(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    return adapter->Recv.GoAssociationWord != 0 || port->Mlme.WpsState >= 5;
}

// Queues a whole frame, header included, for the MLME. A frame that cannot be queued is counted as
// dropped and not tried again; without signal information the three RSSI values are 0.
void ToMlme(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR wlan, PRX_SIGNAL_INFO signal, PUCHAR frame,
            ULONG length) {
    CHAR r0 = signal != NULL ? signal->Rssi[0] : 0;
    CHAR r1 = signal != NULL ? signal->Rssi[1] : 0;
    CHAR r2 = signal != NULL ? signal->Rssi[2] : 0;
    if (MlmeEnqueueForRecv(adapter, port, wlan, r0, r1, r2, 0, length, frame)) {
        InterlockedIncrement(&adapter->Recv.Counters.DataToMlme);
    } else {
        Drop(adapter, "EAPOL frame: MLME queue full");
    }
}

// Copies the frame into an MLME buffer kept at *held; FALSE when it does
// not fit one or none can be had.
BOOLEAN Hold(PADAPTER_BLOCK adapter, PUCHAR* held, PULONG heldLength, const UCHAR* frame, ULONG length) {
    // Tested before anything is touched, so an oversized frame leaves an earlier held one as it
    // was.
    if (length > MLME_BUFFER_SIZE) return FALSE;
    // A buffer already held is reused, so a later frame replaces the earlier one and at most one
    // buffer hangs on each pointer. The callers hold the fragment lock, under which the release
    // routines take the pointer away.
    if (*held == NULL) {
        PUCHAR buffer = NULL;
        if (!NT_SUCCESS(MlmeAllocateMemoryEx(adapter, MLME_OWNER_TAG(RECV_DATAPATH_SOURCE_FILE, __LINE__), &buffer)) ||
            buffer == NULL) {
            return FALSE;
        }
        *held = buffer;
    }
    MemoryCopy(*held, frame, length);
    *heldLength = length;
    InterlockedIncrement(&adapter->Recv.Counters.DataHeld);
    return TRUE;
}

// The station's reassembled frame: EAPOL checked and sent where the
// connection state wants it, the rest up.
void StaDeliverReassembled(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR whole, ULONG wholeLength, UCHAR tid,
                           UCHAR wlan, PRX_SIGNAL_INFO signal) {
    // The subtraction cannot wrap: a slot's content begins with the 24-byte header copied from the
    // first fragment.
    PUCHAR wholeBody = whole + kHeader;
    ULONG wholeBodyLength = wholeLength - kHeader;
    if (wholeBodyLength >= RECV_LLC_SIZE && RecvIsEapolLlc(wholeBody)) {
        if (!RecvIsWellFormedEapol(wholeBody, wholeBodyLength)) {
            Drop(adapter, "reassembled EAPOL frame whose length does not fit it");
        } else if (EapolToMlme(adapter, port)) {
            ToMlme(adapter, port, wlan, signal, whole, wholeLength);
        } else {
            RecvIndicateMsdu(adapter, port, whole, wholeLength, tid);
        }
    } else {
        RecvIndicateMsdu(adapter, port, whole, wholeLength, tid);
    }
}

}  // namespace

// Returns the previous setting, which the caller must give to RecvBatchingRestore after its
// indication; the pair brackets frames that are not to wait in a batch. Without a pool it returns
// 0 and the restore does nothing.
UCHAR RecvBatchingOff(PADAPTER_BLOCK adapter) {
    if (adapter->RxPool == NULL) return 0;
    UCHAR was = ReadUCharAcquire(&adapter->RxPool->BatchAllowed);
    WriteUCharRelease(&adapter->RxPool->BatchAllowed, 0);
    return was;
}
void RecvBatchingRestore(PADAPTER_BLOCK adapter, UCHAR was) {
    if (adapter->RxPool != NULL) WriteUCharRelease(&adapter->RxPool->BatchAllowed, was);
}

// Arms or disarms the hold for the first EAPOL frame of an association. While it is armed,
// RecvProcessDataPkt lets such a frame through before the link is up, and the unicast path stores
// it until RecvReleaseHeldEapol.
void RecvExpectFirstEapol(PADAPTER_BLOCK adapter, UCHAR expect) {
    if (adapter == NULL || adapter->RxPool == NULL) return;
    WriteUCharRelease(&adapter->RxPool->FirstEapolExpected, expect ? 1 : 0);
}

// Ends the hold and disposes of the held frame: it goes to the host when `indicate` is set and the
// access point sent it, otherwise it is dropped. The buffer is freed either way.
void RecvReleaseHeldEapol(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR indicate) {
    if (adapter == NULL || adapter->RxPool == NULL) return;
    PRX_PACKET_POOL_BLOCK pool = adapter->RxPool;
    NdisAcquireSpinLock(&pool->FragLock);
    // Cleared under the lock under which the unicast path tests it again before storing, so no
    // frame can be stored after this release and be left behind.
    WriteUCharRelease(&pool->FirstEapolExpected, 0);
    PUCHAR held = pool->HeldEapol;
    ULONG length = pool->HeldEapolLength;
    UCHAR tid = pool->HeldEapolTid;
    // Taking the pointer out under the lock makes this call the buffer's only owner. The
    // indication and the free can then run with the lock released.
    pool->HeldEapol = NULL;
    pool->HeldEapolLength = 0;
    NdisReleaseSpinLock(&pool->FragLock);
    if (held == NULL) return;
    // Held before the sender could be checked: only the access point's own goes up.
    if (indicate && port != NULL && length >= kHeader && PortBssidIs(port, held + 10)) {
        DBG_INFO(DBG_COMP_RX, "port %u: the first EAPOL frame held for the association goes up",
                 (unsigned)port->PortNumber);
        UCHAR was = RecvBatchingOff(adapter);
        RecvIndicateMsdu(adapter, port, held, length, tid);
        RecvBatchingRestore(adapter, was);
    } else if (length != 0) {
        Drop(adapter, "held first EAPOL frame not from the access point");
    }
    MlmeFreeMemory(adapter, held);
}

// Arms or disarms the keeping of an identity request. It does not touch a request already held;
// RecvReleaseHeldIdentity takes that one.
void RecvHoldIdentity(PPORT_BLOCK port, UCHAR hold) {
    if (port != NULL) WriteUCharRelease(&port->Recv.HoldIdentity, hold ? 1 : 0);
}

// Ends the identity hold and queues the held request for the MLME. Flag and pointer change under
// one lock, as in RecvReleaseHeldEapol, so a request arriving meanwhile is either taken here or
// not stored at all.
void RecvReleaseHeldIdentity(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || port == NULL || adapter->RxPool == NULL) return;
    PRX_PACKET_POOL_BLOCK pool = adapter->RxPool;
    NdisAcquireSpinLock(&pool->FragLock);
    WriteUCharRelease(&port->Recv.HoldIdentity, 0);
    PUCHAR held = port->Recv.HeldIdentity;
    ULONG length = port->Recv.HeldIdentityLength;
    port->Recv.HeldIdentity = NULL;
    port->Recv.HeldIdentityLength = 0;
    NdisReleaseSpinLock(&pool->FragLock);
    if (held == NULL) return;
    // No signal information was kept with the frame, so NULL is passed and its RSSI values read 0.
    if (length != 0) ToMlme(adapter, port, MlmeSyncGetWlanIdxByRoleType(port, 1), NULL, held, length);
    MlmeFreeMemory(adapter, held);
}

// Passes one MSDU behind its 24-byte header to the host; `length` includes that header. The frame
// is counted as delivered here, so callers must not count it again.
void RecvIndicateMsdu(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR frame, ULONG length, UCHAR tid) {
    // The indication takes a 16-bit length. Without this test 0x10010 bytes would be announced as
    // 0x10.
    if (length > 0xFFFFu) {
        Drop(adapter, "MSDU longer than an indication");
        return;
    }
    InterlockedIncrement(&adapter->Recv.Counters.DataDelivered);
    NdisCommonReportEthFrameToLLC(adapter, port, frame, (USHORT)length, tid, 0, 0);
}

// TRUE as soon as one port of a type numbered above PORT_TYPE_P2P_DEVICE has a non-zero connection
// quality. The test depends on the numeric order of the port types.
BOOLEAN IsPortConnectionQualitySet(PADAPTER_BLOCK adapter) {
    if (adapter == NULL) return FALSE;
    for (ULONG i = 0; i < KQ_MAX_PORTS; i++) {
        PPORT_BLOCK p = adapter->Ports[i];
        if (p != NULL && PortTypeWhole(p) > PORT_TYPE_P2P_DEVICE && p->Wdi.Conn.ConnectionQuality != 0) return TRUE;
    }
    return FALSE;
}

// Empties every slot, or only slot `index`; an index out of range changes nothing. Other threads
// may call it, hence the fragment lock.
void ClearRxFrag(PADAPTER_BLOCK adapter, UCHAR all, ULONG index) {
    if (adapter == NULL || adapter->RxPool == NULL) return;
    PRX_PACKET_POOL_BLOCK pool = adapter->RxPool;
    // The spin lock does not exist before this flag is set, so it must not be acquired earlier.
    if (!adapter->Datapath.LocksInitialised) return;
    KIRQL old;
    // The Dpr lock calls, also the one inside FragLockRelease, require DISPATCH_LEVEL. The old
    // level may return only after the lock is released.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    NdisDprAcquireSpinLock(&pool->FragLock);
    if (all) {
        ClearHeldFragsLocked(pool);
    } else if (index < RX_FRAG_SLOTS) {
        ClearSlot(&pool->Frag[index]);
    }
    FragLockRelease(pool);
    KeLowerIrql(old);
}

// Hands each port's waiting batch to NDIS at once, for ports that are in use and have a batch
// slot.
void RecvFlushPendingIndications(PADAPTER_BLOCK adapter, ULONG unused) {
    KQ_UNUSED(unused);
    if (adapter == NULL) return;
    DBG_VERBOSE(DBG_COMP_RX, "receive: pending indications flushed");
    if (adapter->RxPool == NULL || !adapter->Datapath.LocksInitialised) return;
    PRX_PACKET_POOL_BLOCK pool = adapter->RxPool;
    for (ULONG i = 0; i < RX_BATCH_PORTS && i < KQ_ARRAY_SIZE(adapter->Ports); i++) {
        PPORT_BLOCK port = adapter->Ports[i];
        if (port == NULL || !PortInUseWhole(port) || port->PortNumber >= RX_BATCH_PORTS) continue;
        // Batches are indexed by the port's own number, not by its place in adapter->Ports.
        ULONG n = port->PortNumber;
        NdisAcquireSpinLock(&pool->BatchLock[n]);
        RX_PORT_BATCH* batch = &pool->Batch[n];
        if (batch->Count != 0 && batch->Head != NULL) {
            // The chain is handed over and the list emptied within one lock section, so no frame
            // can be added to a chain that has already gone up.
            PlatformIndicateRecvPktToNdis(adapter, batch->Head, n, batch->Count);
            batch->Head = NULL;
            batch->Tail = NULL;
            batch->Count = 0;
            pool->BatchFrameCount = 0;
            pool->BatchByteTotal = 0;
        }
        NdisReleaseSpinLock(&pool->BatchLock[n]);
    }
}

// Checks that the length a subframe announces lies within `available`, which counts from the
// subframe header on. *msduLength is written only on TRUE.
BOOLEAN RecvAmsduSubframeFits(const UCHAR* subframe, ULONG available, PULONG msduLength) {
    if (subframe == NULL || available < kSubframeHeader) return FALSE;
    // The length follows two 6-byte addresses and is big-endian: 0x05 0xDC is 1500, which needs at
    // least 1514 available bytes. The subtraction below cannot wrap because fewer than 14 bytes
    // were refused above.
    ULONG announced = ((ULONG)subframe[12] << 8) | subframe[13];
    if (announced > available - kSubframeHeader) return FALSE;
    if (msduLength != NULL) *msduLength = announced;
    return TRUE;
}

namespace {

// Everything but a whole frame with no fragment held: out of line, so that
// the test every frame makes is a few instructions.
KQ_NOINLINE BOOLEAN DefragmentHeld(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR header, PUCHAR body,
                                   PRX_DESCRIPTOR d, USHORT bodyLength, ULONG64 pn, UCHAR tid, UCHAR wlan,
                                   PRX_SIGNAL_INFO signal, BOOLEAN clearAll, RECV_DEFRAG_DELIVER* deliver) {
    PRX_PACKET_POOL_BLOCK pool = adapter->RxPool;
    if (pool == NULL || !adapter->Datapath.LocksInitialised) {
        Drop(adapter, "no receive pool");
        return TRUE;
    }
    BOOLEAN hostEnc = port->Recv.HostEncryption != 0;
    USHORT fc = FcOf(header);
    USHORT seq = SeqOf(header);
    USHORT frag = FragOf(header);
    BOOLEAN moreFrag = (fc & kFcMoreFrag) != 0;
    ULONG frameLength = (ULONG)bodyLength + kHeader;
    const UCHAR* sender = header + 10;
    // The sequence number alone picks the slot, so frames whose numbers differ by a multiple of
    // RX_FRAG_SLOTS share one. Sender, TID and full number are therefore compared before anything
    // is appended.
    RX_FRAG_SLOT* slot = &pool->Frag[seq % RX_FRAG_SLOTS];
    // A later fragment. Under host encryption nothing is reassembled here: fragments fall through
    // to the end and go back to the caller as they are.
    if (frag != 0 && !hostEnc) {
        NdisDprAcquireSpinLock(&pool->FragLock);
        ULONG64 now = Now100ns();
        for (ULONG i = 0; i < RX_FRAG_SLOTS; i++) {
            RX_FRAG_SLOT* s = &pool->Frag[i];
            // Old slots are emptied before the checks, so a late fragment cannot continue a frame
            // that has aged out. The first comparison keeps the unsigned subtraction from wrapping
            // when the system time was set back.
            if (s->Length != 0 && now > s->Time && now - s->Time > RECV_FRAG_AGEOUT_100NS) ClearSlot(s);
        }
        UCHAR sec = (UCHAR)RXD_SEC_MODE(d);
        const char* refuse = NULL;
        if (slot->Length != 0 && (!MemoryEqual(slot->Buffer + 10, sender, 6) || slot->Tid != tid)) {
            // One slot per sequence number: another sender's (or TID's) frame
            // of the same number is no continuation of the one held, which
            // stays.
            FragLockRelease(pool);
            Drop(adapter, "fragment of another sender or TID than the first");
            return TRUE;
        }
        // Only the next fragment of the same frame fits: with LastFrag 1 that is number 2, and a
        // repeated or skipped number ends the reassembly. The length test keeps the copy below
        // inside the slot's content limit.
        if (slot->Length == 0 || slot->Seq != seq || frag != ReadUShortAcquire(&slot->LastFrag) + 1 ||
            slot->Length + bodyLength > RX_FRAG_MAX_CONTENT) {
            refuse = "fragment that continues no frame";
        } else if (sec != slot->SecMode) {
            refuse = "fragment of another protection than the first";
        } else if (sec != 0 && (RXD_KEY_INDEX(d) != slot->KeyIndex || pn == 0 || pn != slot->LastPn + 1)) {
            // Fragments of one frame are sent under one key with consecutive
            // packet numbers: anything else was mixed in.
            refuse = "fragment of another key or packet number";
        }
        if (refuse != NULL) {
            ClearSlot(slot);
            FragLockRelease(pool);
            Drop(adapter, refuse);
            return TRUE;
        }
        // Only the body is appended, since the first fragment's header serves the whole frame. A
        // first body of 1000 bytes and a second of 500 give a Length of 24 + 1000 + 500 = 1524.
        MemoryCopy(slot->Buffer + slot->Length, body, bodyLength);
        slot->Length += bodyLength;
        WriteUShortRelease(&slot->LastFrag, frag);
        slot->LastPn = pn;
        if (slot->SecMode != 0) slot->ProtectedCount++;
        if (moreFrag) {
            FragLockRelease(pool);
            InterlockedIncrement(&adapter->Recv.Counters.FragHeld);
            return TRUE;
        }
        PUCHAR whole = slot->Buffer;
        // The reassembled frame goes up without its more-fragments state.
        SetFc(whole, (USHORT)(FcOf(whole) & ~kFcMoreFrag));
        // Clears the fragment number and keeps the low bits of the sequence number in the upper
        // half: 0x34 becomes 0x30.
        whole[22] = (UCHAR)(whole[22] & 0xF0u);
        // The frame lies in the slot's own buffer, so it must be delivered before the slot is
        // cleared and with the lock still held. A deliver routine must therefore not acquire the
        // fragment lock itself.
        deliver(adapter, port, whole, slot->Length, tid, wlan, signal);
        ClearSlot(slot);
        FragLockRelease(pool);
        return TRUE;
    }

    if (!moreFrag && ReadNoFence(&pool->FragHeld) == 0) {
        // A complete frame with no slot holding anything: the flag to clear
        // and the fragments to drop are none.
        return FALSE;
    }
    NdisDprAcquireSpinLock(&pool->FragLock);
    slot->Flags &= ~1u;
    if (moreFrag && !hostEnc) {
        UCHAR sec = (UCHAR)RXD_SEC_MODE(d);
        // The first fragment must fit the slot before it is copied. A protected one needs a packet
        // number, because each following fragment is checked against that number plus one.
        if (frameLength > RX_FRAG_MAX_CONTENT || (sec != 0 && pn == 0)) {
            ClearSlot(slot);
            FragLockRelease(pool);
            Drop(adapter, frameLength > RX_FRAG_MAX_CONTENT ? "first fragment longer than a frame"
                                                            : "protected first fragment without a packet number");
            return TRUE;
        }
        slot->Flags = 1;
        // Header and body are copied in one piece, so the body must lie directly behind the
        // 24-byte header. Whatever the slot held before is overwritten, and every field is set
        // anew below.
        MemoryCopy(slot->Buffer, header, frameLength);
        slot->Length = frameLength;
        slot->Seq = seq;
        slot->Tid = tid;
        slot->SecMode = sec;
        slot->KeyIndex = (UCHAR)RXD_KEY_INDEX(d);
        slot->LastPn = pn;
        slot->Time = Now100ns();
        slot->ProtectedCount = (sec != 0 && pn != 0) ? 1 : 0;
        WriteUShortRelease(&slot->LastFrag, 0);
        FragLockRelease(pool);
        InterlockedIncrement(&adapter->Recv.Counters.FragHeld);
        return TRUE;
    }
    // A complete frame: the fragments held go, in the same lock section
    // (only this path fills the slots).
    if (clearAll) {
        ClearHeldFragsLocked(pool);
    } else {
        for (ULONG i = 0; i < RX_FRAG_SLOTS; i++) {
            RX_FRAG_SLOT* s = &pool->Frag[i];
            if (s->Length != 0 && MemoryEqual(s->Buffer + 10, sender, 6)) ClearSlot(s);
        }
    }
    FragLockRelease(pool);
    return FALSE;
}

}  // namespace

// TRUE means the frame was used up here: stored, dropped or delivered through `deliver`. FALSE
// means the caller goes on with it. The header must be the 24-byte form with the body right behind
// it.
BOOLEAN RecvDefragment(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR header, PUCHAR body, PRX_DESCRIPTOR d,
                       USHORT bodyLength, ULONG64 pn, UCHAR tid, UCHAR wlan, PRX_SIGNAL_INFO signal,
                       BOOLEAN clearAll, RECV_DEFRAG_DELIVER* deliver) {
    // A complete frame (fragment 0, no more to come) with no slot holding
    // anything: the flag to clear and the fragments to drop are none.
    PRX_PACKET_POOL_BLOCK pool = adapter->RxPool;
    // Without a pool or its locks the short way is not taken, and DefragmentHeld drops the frame,
    // even a whole one.
    if (pool != NULL && adapter->Datapath.LocksInitialised && FragOf(header) == 0 &&
        (FcOf(header) & kFcMoreFrag) == 0 && ReadNoFence(&pool->FragHeld) == 0) {
        return FALSE;
    }
    return DefragmentHeld(adapter, port, header, body, d, bodyLength, pn, tid, wlan, signal, clearAll, deliver);
}

// Finds the MSDU, closes the gap between it and the header, runs the checks, then passes the frame
// to the group or unicast routine. The frame is rewritten in its receive buffer, so `header` and
// `body` may point elsewhere after the move. Frames that fail a check are counted as dropped and
// end here.
void RecvProcessDataPkt(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR header, PRX_DESCRIPTOR d, PUCHAR body,
                        USHORT length, USHORT bodyLength, UCHAR headerLength, PUCHAR buffer, PRX_SIGNAL_INFO signal,
                        ULONG64 pn) {
    KQ_UNUSED(length);
    KQ_UNUSED(headerLength);
    KQ_UNUSED(buffer);
    if (adapter == NULL || port == NULL || header == NULL || d == NULL || body == NULL) return;
    PRECV_CONTEXT rx = &adapter->Recv;
    DBG_VERBOSE(DBG_COMP_RX, "data frame on port %u, %u body bytes, PN 0x%llx", (unsigned)port->PortNumber,
                (unsigned)bodyLength, (unsigned long long)pn);
    // Link up and down change the connection flags on the MLME thread.
    const ULONG connection = (ULONG)ReadNoFence((const volatile LONG*)&port->ConnectionFlags);
    // Before the link is up only the first EAPOL frame of an association
    // may come (it is held for the association below).
    const BOOLEAN linked = (connection & PORT_CONN_DATA_ENABLED) != 0 ? TRUE : FALSE;
    // A first gate, before the content is known. The frame gets through if the first EAPOL frame
    // is awaited, and the second gate below drops it if it turns out to be something else.
    if (!linked && (adapter->RxPool == NULL || !ReadUCharAcquire(&adapter->RxPool->FirstEapolExpected))) {
        Drop(adapter, "port not linked up");
        return;
    }
    PMAC_TABLE_ENTRY ap = MlmeSyncMacTabMatchedRoleType(port, MAC_ROLE_AP_OR_CLIENT);
    USHORT fc = FcOf(header);
    // Taken before the QoS bit is cleared from the frame control. The unicast path still needs it
    // to tell QoS data, the only kind that is reordered.
    UCHAR subtype = (UCHAR)((fc >> 4) & 0xFu);
    UCHAR tid = 0;
    BOOLEAN amsdu = FALSE;
    ULONG bl = bodyLength;                 // bytes from `body` on, padding included for A-MSDU
    if (fc & kFcQos) {
        if (bl < 2) {
            Drop(adapter, "QoS frame without its QoS control");
            return;
        }
        tid = (UCHAR)(RXD_TID(d) & 7u);
        // The QoS control is the first two bytes at `body`; bit 7 of its first byte marks an
        // A-MSDU.
        amsdu = (body[0] & 0x80u) != 0;
        body += 2;
        bl -= 2;
        if (amsdu) {
            if (bl < kAmsduPadding + kSubframeHeader) {
                Drop(adapter, "A-MSDU subframe shorter than its header");
                return;
            }
            // Only `body` passes the padding; `bl` still counts it. The subframe test below
            // therefore takes the two bytes off again.
            body += kAmsduPadding;
        }
        if (subtype == 12) {
            Drop(adapter, "QoS Null");
            return;
        }
        // Its two bytes have been skipped, so the frame control must no longer announce a QoS
        // control behind the header.
        fc = (USHORT)(fc & ~kFcQos);
        SetFc(header, fc);
    }
    WoWLANWakePacketProcess(adapter, header, kHeader, body, bl);

    USHORT aggregation = 0;
    if (!amsdu && (fc & kFcOrder) && (connection & PORT_CONN_TWO_MSDU_AGG) && bl >= 2) {
        USHORT field = (USHORT)(body[0] | (body[1] << 8));
        // The field must cover at least a 14-byte header and end before the body does; otherwise
        // the bytes are left as ordinary content. With 0x64 0x00 and 300 bytes, `aggregation` is
        // 100 and 298 bytes remain behind the field.
        if (field <= 1536 && field < bl && field >= kSubframeHeader) {
            aggregation = field;
            body += 2;
            bl -= 2;
        }
    }

    // The MSDU: for an A-MSDU subframe behind its subframe header, whose
    // length must fit what the frame holds.
    PUCHAR msdu = body;
    ULONG msduLength = bl;
    if (amsdu) {
        ULONG announced = 0;
        if (!RecvAmsduSubframeFits(body, bl - kAmsduPadding, &announced)) {
            Drop(adapter, "A-MSDU subframe length past the frame");
            UpdateLastIndSeqForDroppedFrame(adapter, port, d, tid, header);
            return;
        }
        msdu = body + kSubframeHeader;
        msduLength = announced;
    }

    // Looks only at the EtherType in the last two bytes of the 8-byte LLC header. Whether the
    // frame's own length fits is checked after the move.
    BOOLEAN eapol = msduLength >= RECV_LLC_SIZE && msdu[6] == 0x88 && msdu[7] == 0x8E;
    BOOLEAN firstEapol = FALSE;
    if (eapol) {
        port->Recv.LastEapolSeq = SeqOf(header);
        if (adapter->RxPool != NULL && ReadUCharAcquire(&adapter->RxPool->FirstEapolExpected)) {
            firstEapol = TRUE;
            adapter->RxPool->FirstEapolWord = 0;
        }
    }
    // The second gate: before the link is up, nothing but the awaited EAPOL frame goes on.
    if (!linked && !firstEapol) {
        Drop(adapter, "port not linked up");
        return;
    }
    if (RXD_BSSID_INDEX(d) == RX_BSSID_INDEX_NONE && !eapol) {
        Drop(adapter, "frame of no BSS of the chip");
        return;
    }
    if (subtype & 4u) {
        Drop(adapter, "null function");
        return;
    }
    // In infrastructure mode the BSSID is the transmitter address at offset 10, otherwise it is
    // the third address at offset 16. The first EAPOL frame is exempt below because its sender is
    // compared when the hold is released.
    const UCHAR* sender = (connection & PORT_CONN_INFRA) ? header + 10 : header + 16;
    if (!PortBssidIs(port, sender) && !firstEapol) {
        Drop(adapter, "sender is not the BSS");
        return;
    }
    if (ap != NULL && ap->RetrySeen == 0 && !RXD_NO_REORDER(d) && (fc & kFcRetry)) {
        ap->RetrySeen = 1;
        port->Recv.RetrySeen[0] = 1;
        port->Recv.RetrySeen[1] = 1;
    }

    if (amsdu) {
        // Must run before the move, which overwrites the subframe header that it inspects.
        if (AmsduAttackDetection(adapter, port, header, d, body, bl)) {
            InterlockedIncrement(&rx->Counters.DataDropped);
            UpdateLastIndSeqForDroppedFrame(adapter, port, d, tid, header);
            return;
        }
        // The MSDU moves down behind the header. With a body that began at offset 24 it lies at 24
        // + 2 + 2 + 14 = 42 and moves 18 bytes.
        MoveBytes(header + kHeader, msdu, msduLength);
    } else if (body != header + kHeader) {
        // Here the header moves up instead, which copies 24 bytes rather than the body. After a
        // 2-byte QoS control, `header` ends up 2 bytes further into the buffer.
        MoveBytes(body - kHeader, header, kHeader);
        header = body - kHeader;
    }
    fc = (USHORT)(FcOf(header) & ~kFcQos);
    SetFc(header, fc);
    body = header + kHeader;
    bl = msduLength;

    if (eapol && !RecvIsWellFormedEapol(body, bl)) {
        Drop(adapter, "EAPOL frame whose length does not fit it");
        return;
    }
    if (DetectRxInvalidEAPOL(adapter, port, header, d, body, bl)) {
        Drop(adapter, "refused by the security state");
        return;
    }
    // EAPOL frames skip this check: they set up the keys, so they may have to arrive unprotected.
    if (!eapol && port->Recv.HostEncryption == 0 &&
        RecvCheckPrivacyExemption(adapter, port, header, bl, NULL, 0) != STATUS_SUCCESS) {
        Drop(adapter, "privacy exemption or exclude-unencrypted");
        return;
    }
    if (RXD_GROUP_ADDRESSED(d)) {
        if (rx->GroupReplayCheck && !RecvCheckRxPktPnAllowed(adapter, port, header, d, pn, tid) &&
            port->Recv.HostEncryption == 0) {
            rx->GroupReplayCheck = 0;
            Drop(adapter, "group packet number replayed");
            return;
        }
        RecvProcessGroupDataPkt(adapter, port, header, d, (USHORT)bl, tid);
        return;
    }
    // A unicast frame not addressed to this station goes on only when NetworkType is 3.
    if (RXD_UNICAST_TO_ME(d) || rx->NetworkType == 3) {
        if (port->Recv.HostEncryption == 0) rx->GroupReplayCheck = 0;
        RecvProcessUnicastDataPkt(adapter, port, header, body, d, subtype, (USHORT)(bl + kHeader), (USHORT)bl, tid,
                                  aggregation, eapol, amsdu, firstEapol, 0, pn, signal);
        rx->UnicastDataBytes += (ULONG)(bl + kHeader);
        return;
    }
    Drop(adapter, "neither group-addressed nor for this station");
}

// Group frames are neither reassembled nor reordered: a fragment is dropped, anything else goes to
// the host at once with batching off.
void RecvProcessGroupDataPkt(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR header, PRX_DESCRIPTOR d,
                             USHORT bodyLength, UCHAR tid) {
    adapter->Recv.GroupDataFrames++;
    (void)WoWLANWakePacketValid(adapter, d);
    USHORT fc = FcOf(header);
    if ((fc & kFcMoreFrag) || FragOf(header) != 0) {
        Drop(adapter, "group fragment");
        return;
    }
    // An access point sends a station's group frames back into the BSS with the original source as
    // third address. Without this test the host would receive its own broadcasts.
    if ((fc & kFcFromDs) && MemoryEqual(header + 16, port->OwnMacAddress, 6)) {
        Drop(adapter, "echo of our own group frame");
        return;
    }
    UCHAR was = RecvBatchingOff(adapter);
    RecvIndicateMsdu(adapter, port, header, (ULONG)bodyLength + kHeader, tid);
    RecvBatchingRestore(adapter, was);
}

// The unicast data path is the one writer of the port's statistics copy of
// the receive vector: it compares its own copy without the lock (no other
// context writes it) and takes the lock only to change it.
static void RefreshStatsVector(PPORT_BLOCK port, const UCHAR* vector) KQ_NO_THREAD_SAFETY_ANALYSIS {
    if (__builtin_memcmp(port->Recv.StatsRxVector, vector, RX_GROUP3_SIZE) == 0) return;
    NdisDprAcquireSpinLock(&port->Recv.StatsLock);
    __builtin_memcpy(port->Recv.StatsRxVector, vector, RX_GROUP3_SIZE);
    NdisDprReleaseSpinLock(&port->Recv.StatsLock);
}

// Resolves the peer, sends EAPOL where the connection state wants it, collects fragments, then
// delivers by one of four ways: two-MSDU aggregate, held first EAPOL frame, direct indication or
// block-ack reordering. The order matters: an EAPOL frame for the MLME must leave before the host
// paths are reached.
void RecvProcessUnicastDataPkt(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR header, PUCHAR body,
                               PRX_DESCRIPTOR d, UCHAR subtype, USHORT length, USHORT bodyLength, UCHAR tid,
                               USHORT aggregation, BOOLEAN eapol, BOOLEAN amsdu, BOOLEAN firstEapol, ULONG unused,
                               ULONG64 pn, PRX_SIGNAL_INFO signal) {
    KQ_UNUSED(length);
    KQ_UNUSED(eapol);
    KQ_UNUSED(amsdu);
    KQ_UNUSED(unused);
    PRX_PACKET_POOL_BLOCK pool = adapter->RxPool;
    if (RXD_WLAN_INDEX(d) == RX_WLAN_INDEX_NONE) {
        // The low 8 bits of Dw2 hold the WLAN index. It is written back into the descriptor so
        // that later readers of it see the resolved peer.
        d->Dw2 = (d->Dw2 & ~0xFFu) | MlmeSyncGetWlanIdxByRoleType(port, MAC_ROLE_AP_OR_CLIENT);
    }
    PMAC_TABLE_ENTRY peer = MlmeSyncMacTabMatchedWlanIdx(port, (UCHAR)RXD_WLAN_INDEX(d));
    if (peer == NULL) {
        // When the index matches no entry, the transmitter address decides, and the descriptor is
        // corrected to the entry found.
        peer = MacTableLookup(adapter, port, header + 10);
        if (peer != NULL) d->Dw2 = (d->Dw2 & ~0xFFu) | peer->WlanIndex;
    }
    if (peer == NULL) {
        Drop(adapter, "unicast frame of no peer");
        return;
    }
    UCHAR wlan = peer->WlanIndex;
    PPORT_BLOCK port0 = adapter->Ports[0];
    if (port0 != NULL) {
        UCHAR vector[RX_GROUP3_SIZE];
        RecvLoadLastRxVector(&port0->Recv, vector);
        RefreshStatsVector(port, vector);
    }
    if (bodyLength == 0 || bodyLength > RECV_MAX_UNICAST_BODY) {
        Drop(adapter, "unicast body length");
        return;
    }
    adapter->Recv.UnicastDataFrames++;
    USHORT fc = FcOf(header);
    USHORT seq = SeqOf(header);
    USHORT frag = FragOf(header);
    BOOLEAN moreFrag = (fc & kFcMoreFrag) != 0;
    ULONG frameLength = (ULONG)bodyLength + kHeader;

    // Only an unfragmented frame can be judged here. A fragmented EAPOL frame is recognised after
    // reassembly, in StaDeliverReassembled.
    if (frag == 0 && !moreFrag && bodyLength >= RECV_LLC_SIZE && RecvIsEapolLlc(body)) {
        if (EapolToMlme(adapter, port)) {
            ToMlme(adapter, port, wlan, signal, header, frameLength);
            return;
        }
        UCHAR wps = port->Mlme.WpsState;
        // Behind the 8-byte LLC header, body[9] is the EAPOL type, 0 for an EAP packet, and
        // body[16] is the EAP type, 1 for Identity. The length test keeps body[16] inside the
        // frame. Such a frame ends here, held or not.
        if (wps >= 1 && wps <= 4 && bodyLength > 16 && body[9] == 0 && body[16] == 1) {
            BOOLEAN held = FALSE;
            NdisDprAcquireSpinLock(&pool->FragLock);
            if (ReadUCharAcquire(&port->Recv.HoldIdentity)) {
                held = Hold(adapter, &port->Recv.HeldIdentity, &port->Recv.HeldIdentityLength, header, frameLength);
            }
            FragLockRelease(pool);
            if (!held) Drop(adapter, "EAP identity request not held");
            return;
        }
    }

    if (RecvDefragment(adapter, port, header, body, d, bodyLength, pn, tid, wlan, signal, TRUE,
                       StaDeliverReassembled)) {
        return;
    }

    if ((fc & kFcOrder) && aggregation != 0) {
        // Behind the length field: the first MSDU and the second's 14-byte
        // header (`aggregation` bytes), then the second MSDU.  A field that
        // leaves no second MSDU describes no aggregate.
        if (bodyLength <= aggregation) {
            Drop(adapter, "two-MSDU aggregate without a second MSDU");
            return;
        }
        adapter->Recv.AggregatedFrames++;
        (void)InterlockedExchangeAdd(&adapter->Recv.Counters.DataDelivered, 2);
        // Gives the second MSDU's length, then the first's. For `aggregation` 100 and 298 body
        // bytes these are 198 and 100 - 14 = 86.
        NdisCommonReportEthFrameToLLCAgg(adapter, port, header, (ULONG)bodyLength - aggregation,
                                         (ULONG)aggregation - kSubframeHeader, tid);
    } else if (firstEapol) {
        // The first EAPOL frame of an association waits for it whichever way
        // it came (a QoS one, too, would else go up before the host knows of
        // the association).
        BOOLEAN held = FALSE;
        NdisDprAcquireSpinLock(&pool->FragLock);
        // The flag is read again under the lock, since RecvReleaseHeldEapol may have ended the
        // hold after RecvProcessDataPkt saw it set. The frame is then dropped, not stored with
        // nobody left to release it.
        if (bodyLength <= RX_HELD_EAPOL_SIZE && ReadUCharAcquire(&pool->FirstEapolExpected)) {
            held = Hold(adapter, &pool->HeldEapol, &pool->HeldEapolLength, header, frameLength);
            if (held) pool->HeldEapolTid = tid;
        }
        FragLockRelease(pool);
        if (!held) Drop(adapter, "first EAPOL frame not held");
    } else if (RXD_NO_REORDER(d) || subtype == 12 || (subtype & 8u) == 0 ||
               WoWLANWakePacketValid(adapter, d)) {
        // Only QoS data is reordered: a non-QoS frame's number is not of any TID's window.
        if (subtype != 0) peer->LastIndSeq[tid] = seq;
        UCHAR was = RecvBatchingOff(adapter);
        RecvIndicateMsdu(adapter, port, header, frameLength, tid);
        RecvBatchingRestore(adapter, was);
    } else {
        UCHAR baTid = (UCHAR)RXD_TID(d);
        NdisDprAcquireSpinLock(&port->Mlme.Ba.Lock);
        // The reorder state may be touched only under the block-ack lock. The lock is released
        // before the frame goes up, so the indication does not run under it.
        ULONG result = QosBADataParse(adapter, port, 0, header, frameLength, wlan, baTid);
        NdisDprReleaseSpinLock(&port->Mlme.Ba.Lock);
        if (result == BA_RESULT_PASS_UP || result == 3) {
            // The peer's last number for the TID moves on only when this frame itself is passed up
            // here.
            if (subtype != 0 && tid < 8) peer->LastIndSeq[tid] = seq;
            RecvIndicateMsdu(adapter, port, header, frameLength, tid);
        }
    }
    // The duplicate check reads it without the fragment lock, which the
    // slot's clearing from other threads holds: written whole.
    if (pool != NULL) WriteUShortRelease(&pool->Frag[seq % RX_FRAG_SLOTS].LastFrag, frag);
}
