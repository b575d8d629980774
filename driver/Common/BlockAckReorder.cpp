// Block-ack receive reordering, BAR and ADDBA retry (see BlockAckReorder.h).
#include "Common/KqBase.h"

#include "Common/BlockAckReorder.h"
#include "Common/RecvDatapath.h"
#include "Common/mlme/Mlme.h"
#include "Common/mlme/MlmeBuffer.h"
#include "Common/mlme/MlmeFrame.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndis6/Ndis6Packet.h"
#include "platform/ndiscommon/NdisCommonDatapath.h"
#include "platform/ndiscommon/NdisCommonMemory.h"

namespace {

// Shortest frame QosBADataParse takes into the window. The check guarantees that bytes 22 and 23,
// which FrameSeq reads, lie inside the frame.
constexpr ULONG kHeader = 24;
// CntlEnqueueForRecv accepts exactly this length, or 24 bytes with the check sequence behind it.
// Its highest read is byte 19.
constexpr ULONG kBarLength = 20;
constexpr ULONG kFcsLength = 4;
constexpr UCHAR kActionMsgAddba = 8;

// How far b is ahead of a (mod 4,096); 2,048 and more means behind.
ULONG SeqAhead(ULONG a, ULONG b) { return (b - a) & (BA_SEQ_MODULO - 1); }
// Equal numbers give 0 and so are not behind; callers that need "strictly ahead" test SeqAhead !=
// 0 as well. From 4,090 to 5 the distance is 11, which is ahead across the wrap; from 5 to 4,090
// it is 4,085, which is behind.
BOOLEAN SeqBehind(ULONG a, ULONG b) { return SeqAhead(a, b) >= BA_SEQ_MODULO / 2; }

// The sequence control field is little-endian and its low four bits are the fragment number, which
// the shift removes. Bytes 0x30, 0x12 give 0x1230 >> 4 = 0x123 = 291. The result never exceeds
// 4,095.
USHORT FrameSeq(const UCHAR* frame) { return (USHORT)((frame[22] | (frame[23] << 8)) >> 4); }

// An index above the table's range gives NULL without a lookup, so callers can pass an index
// straight from a descriptor or an entry and test the result.
PMAC_TABLE_ENTRY PeerOf(PPORT_BLOCK port, UCHAR wlanIndex) {
    return wlanIndex <= BA_MAX_WLAN_INDEX ? MlmeSyncMacTabMatchedWlanIdx(port, wlanIndex) : NULL;
}

// NULL means there is no memory to hold frames in: no pool, a buffer number out of range, or a
// group without its block. QosBADataParse then lets the frame go up out of order instead of
// storing it.
RX_REORDER_GROUP* GroupOf(PADAPTER_BLOCK adapter, PBA_RECIPIENT_ENTRY e) {
    if (adapter->RxPool == NULL || e->ReorderBuffer >= RX_REORDER_GROUPS) return NULL;
    RX_REORDER_GROUP* g = &adapter->RxPool->Reorder[e->ReorderBuffer];
    return g->Block != NULL ? g : NULL;
}

// Both indexes are reduced modulo their array sizes, so any `pos` stays inside the 100-slot ring.
// The bookkeeping lives in the adapter's context, while the frame memory comes from the receive
// pool group with the same number.
BA_REORDER_SLOT* SlotAt(PADAPTER_BLOCK adapter, PBA_RECIPIENT_ENTRY e, ULONG pos) {
    return &adapter->Mlme.Reorder.Buffer[e->ReorderBuffer % BA_REORDER_BUFFER_COUNT].Slot[pos % BA_REORDER_SLOTS];
}

// The group's buffer for main slot `pos` (extra < 0) or extra slot `extra` of it.
PUCHAR BufferFor(RX_REORDER_GROUP* g, ULONG pos, LONG extra) {
    // The main slots take entries 0 to 99 and the extra slots follow, 12 for each position. Extra
    // slot 2 of position 3 is entry 100 + 3 * 12 + 2 = 138.
    ULONG i = extra < 0 ? pos : BA_REORDER_SLOTS + pos * BA_AMSDU_SUBFRAMES + (ULONG)extra;
    return i < RX_REORDER_ENTRIES ? g->Entry[i].Buffer : NULL;
}

// Clearing Frame is what marks the place empty: the store and release code test that pointer
// alone. It is cleared after the indication, so the group buffer is not offered for a new frame
// while this one is being passed up.
void PassUp(PADAPTER_BLOCK adapter, PPORT_BLOCK port, BA_HELD_FRAME* f, UCHAR tid) {
    RecvIndicateMsdu(adapter, port, (PUCHAR)f->Frame, f->Length, tid);
    f->Frame = NULL;
    f->Length = 0;
}

// Passes up the main slot and the used extra slots at `pos`; returns TRUE
// when anything went up.  Reorder lock held.
BOOLEAN ReleasePosition(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PBA_RECIPIENT_ENTRY e, ULONG pos, UCHAR tid,
                        BOOLEAN stopAtEmptyExtra, BOOLEAN* mainUsed) {
    BA_REORDER_SLOT* s = SlotAt(adapter, e, pos);
    BOOLEAN any = FALSE;
    *mainUsed = FALSE;
    if (s->Whole.Frame != NULL) {
        // The number is taken before PassUp, so LastIndicated names the frame now going up. The
        // main slot goes first, then the extras in slot order.
        e->LastIndicated = s->Whole.Seq;
        PassUp(adapter, port, &s->Whole, tid);
        // The test keeps the count from wrapping below zero, which would make the window look
        // occupied for ever.
        if (e->BufferedCount > 0) e->BufferedCount--;
        *mainUsed = TRUE;
        any = TRUE;
    }
    for (ULONG k = 0; k < BA_AMSDU_SUBFRAMES; k++) {
        BA_HELD_FRAME* f = &s->SubFrame[k];
        if (f->Frame == NULL) {
            // Storing fills the lowest free extra slot, so the used ones are contiguous from 0 and
            // the in-order path can stop at the first empty one. The flush paths look at all 12,
            // so that nothing is left behind when the counts are zeroed.
            if (stopAtEmptyExtra) break;
            continue;
        }
        e->LastIndicated = f->Seq;
        PassUp(adapter, port, f, tid);
        if (e->SubframeCount > 0) e->SubframeCount--;
        any = TRUE;
    }
    s->IsAmsdu = 0;
    return any;
}

// Passes every buffered frame up (window-size positions from the head);
// reorder lock held.  The peer's last-passed-up number follows.
void FlushLocked(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PBA_RECIPIENT_ENTRY e, PMAC_TABLE_ENTRY peer, UCHAR tid) {
    // The previous batching state is saved here and restored after the last frame, so that nested
    // or later users find it as it was.
    UCHAR was = RecvBatchingOff(adapter);
    // A frame is stored at most BufferSize ahead of the last number, so this many positions from
    // the head cover all that can be held. Empty positions are stepped over, which is how a flush
    // gives up on missing numbers. With 11 and 14 missing, and 12, 13 and 15 held, the three go up
    // and LastIndicated ends at 15.
    for (ULONG i = 0; i < e->BufferSize; i++) {
        BOOLEAN mainUsed;
        (void)ReleasePosition(adapter, port, e, e->HeadSlot, tid, FALSE, &mainUsed);
        e->HeadSlot = (UCHAR)((e->HeadSlot + 1) % BA_REORDER_SLOTS);
    }
    // The flush also runs for an entry whose peer has left the table; the frames still go up, and
    // there is just no peer record to update.
    if (peer != NULL && tid < BA_TID_COUNT) peer->LastIndSeq[tid] = e->LastIndicated;
    e->BufferedCount = 0;
    e->SubframeCount = 0;
    e->FlushRequest = 0;
    RecvBatchingRestore(adapter, was);
}

// TimerReference records where the window stood at arming. If LastIndicated still has that value
// at expiry, the window has not moved and the callback flushes it. Call with the reorder lock
// held.
void ArmAgeout(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PBA_RECIPIENT_ENTRY e) {
    PPLATFORM_TIMER t = &port->Mlme.Timers.Timer[MLME_TIMER_RX_REORDER_AGEOUT];
    BOOLEAN cancelled = FALSE;
    // The timer belongs to the port, not to the entry, so it may already be running for another
    // agreement. It is cancelled before it is set again.
    PlatformCancelTimer(t, &cancelled);
    PlatformSetTimer(port, t, adapter->Registry.Ageout);
    e->TimerArmed = 1;
    e->TimerReference = e->LastIndicated;
}

// Offsets are from the start of the 802.11 header: 24 bytes of header and 6 of LLC/SNAP put the
// EtherType at 30 (0x0800, IPv4). The IPv4 header starts at 32, its protocol byte is at 41 (6 is
// TCP), and behind a 20-byte IPv4 header the TCP flags are at 52 + 13 = 65. A SYN with ACK matches
// too.
BOOLEAN IsTcpSyn(const UCHAR* f, ULONG length) {
    // The SYN flag lies at byte 65: a frame shorter than that is none.
    return length > 65 && f[30] == 0x08 && f[31] == 0x00 && f[41] == 6 && (f[65] & 0x02) != 0;
}

}  // namespace

// Sorts a frame by its distance d from the last number passed up. 1 is next in order, 2 to 128
// waits in the ring or forces a flush, 129 to 2,047 is dropped as too far ahead, and 0 or 2,048
// and more is late. Frames without an active agreement go back to the caller untouched.
ULONG QosBADataParse(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR amsduIndication, PUCHAR frame, ULONG length,
                     UCHAR wlanIndex, UCHAR tid) {
    if (adapter == NULL || port == NULL || frame == NULL || length < kHeader) return BA_RESULT_PASS_UP;
    PMAC_TABLE_ENTRY peer = wlanIndex < 31 ? PeerOf(port, wlanIndex) : NULL;
    if (peer == NULL || tid >= BA_TID_COUNT) return BA_RESULT_PASS_UP;
    UCHAR idx = peer->BaRecIndex[tid];
    // Index 0 stands for "no agreement on this TID", so table entry 0 is never used here.
    if (idx == 0 || idx >= BA_TABLE_SIZE) return BA_RESULT_PASS_UP;
    PBA_RECIPIENT_ENTRY e = &port->Mlme.Ba.Rec[idx];
    // The entry now serves another station, so its window says nothing about this frame. The frame
    // goes up here without touching the window, and TAKEN stops the caller from passing it up a
    // second time.
    if (e->WlanIndex != wlanIndex) {
        RecvIndicateMsdu(adapter, port, frame, length, tid);
        return BA_RESULT_TAKEN;
    }
    if (e->InUse != 1) return BA_RESULT_PASS_UP;
    USHORT sn = FrameSeq(frame);
    BOOLEAN subframe = adapter->Recv.AmsduFlag != 0;
    ULONG format = adapter->Recv.AmsduFormat;

    // One lock section takes the frame from the window's state to its
    // place; it is left only to pass frames up or to flush.
    NdisDprAcquireSpinLock(&e->ReorderLock);
    // The first frame after a start defines the window. Setting the last number to sn - 1 makes d
    // equal 1 below, so this frame counts as in order. The modulus is added first so that sn 0
    // gives 4,095.
    if (e->StartPending) {
        e->LastIndicated = (USHORT)((sn + BA_SEQ_MODULO - 1) % BA_SEQ_MODULO);
        e->TimerReference = e->LastIndicated;
        e->StartPending = 0;
    }
    e->LastReceived = sn;
    // A number that passed up by another path (a frame that skipped
    // reordering) moves the window on; compared modulo 4,096.
    USHORT passed = peer->LastIndSeq[tid];
    // A value outside the sequence space is read as 4,095, which makes 0 the next expected number.
    if (e->LastIndicated >= BA_SEQ_MODULO) e->LastIndicated = BA_SEQ_LAST_NONE;
    // The jump is made only while nothing is held: stored frames sit at a distance from the head,
    // and moving LastIndicated without HeadSlot would break that pairing. A peer value of 4,096 or
    // more is no sequence number and is ignored.
    if (passed < BA_SEQ_MODULO && SeqAhead(e->LastIndicated, passed) != 0 &&
        !SeqBehind(e->LastIndicated, passed) && e->BufferedCount == 0 && e->SubframeCount == 0) {
        e->LastIndicated = passed;
        e->TimerReference = passed;
    }

    // With reordering switched off the frame still updates the window's numbers above, but it is
    // neither stored nor checked for order.
    if (adapter->Registry.Reorder == 0) {
        NdisDprReleaseSpinLock(&e->ReorderLock);
        return BA_RESULT_PASS_UP;
    }

    // A SYN is not made to wait behind a gap. What is held goes up first, then the window restarts
    // at the SYN's number and the caller passes it up.
    if (IsTcpSyn(frame, length)) {
        // The flush function takes this same lock, and a spin lock cannot be taken twice by its
        // holder, so it has to be released around the call.
        NdisDprReleaseSpinLock(&e->ReorderLock);
        RxReorderPacketIndicateToOS(adapter, port, e, tid);
        NdisDprAcquireSpinLock(&e->ReorderLock);
        e->LastIndicated = sn;
        e->TimerReference = sn;
        NdisDprReleaseSpinLock(&e->ReorderLock);
        return BA_RESULT_PASS_UP;
    }

    ULONG L = e->LastIndicated;
    // The distance wraps with the sequence space: with 4,094 passed up last, number 2 is 4 ahead.
    // The branches below rest on this one value.
    ULONG d = SeqAhead(L, sn);
    // A number this far ahead would drag the window past everything still expected. It is dropped
    // and counted, and TAKEN tells the caller that the frame is finished with.
    if (d < BA_SEQ_MODULO / 2 && d > BA_MAX_AHEAD) {
        NdisDprReleaseSpinLock(&e->ReorderLock);
        DBG_VERBOSE(DBG_COMP_RX, "reorder: SN %u is %u ahead of %u: dropped", (unsigned)sn, (unsigned)d, (unsigned)L);
        InterlockedIncrement(&adapter->Recv.Counters.DataDropped);
        return BA_RESULT_TAKEN;
    }

    // A distance of 0 is normally a repeat, but the subframes of one A-MSDU share a number. The
    // second and later ones therefore go up here without moving the head.
    if (d == 1 || (d == 0 && subframe)) {
        // In order.
        if (d == 1) {
            // A copy of this number stored earlier would be left behind the
            // head for good: the frame going up now replaces it.
            BA_REORDER_SLOT* s = SlotAt(adapter, e, e->HeadSlot);
            if (!subframe && s->Whole.Frame != NULL && s->Whole.Seq == sn) {
                s->Whole.Frame = NULL;
                s->Whole.Length = 0;
                if (e->BufferedCount > 0) e->BufferedCount--;
            }
            // HeadSlot is the place of LastIndicated + 1, so both advance together. Moving one
            // without the other would shift the position of every frame still waiting.
            e->HeadSlot = (UCHAR)((e->HeadSlot + 1) % BA_REORDER_SLOTS);
            e->LastIndicated = sn;
            e->TimerReference = sn;
        }
        // Frames waiting behind this one go up after it, in a second lock
        // section; with none waiting the window is done here.  Frames are
        // stored only under the port's block-ack lock, which the caller
        // holds: none can arrive while this one goes up.
        BOOLEAN waiting = (e->BufferedCount != 0 || e->SubframeCount != 0) && (format == 0 || format == 1);
        if (!waiting) peer->LastIndSeq[tid] = e->LastIndicated;
        NdisDprReleaseSpinLock(&e->ReorderLock);
        RecvIndicateMsdu(adapter, port, frame, length, tid);
        if (!waiting) return BA_RESULT_TAKEN;
        // The lock was free while the frame went up, so the counts are read again before the ring
        // is drained.
        NdisDprAcquireSpinLock(&e->ReorderLock);
        if ((e->BufferedCount != 0 || e->SubframeCount != 0) && (format == 0 || format == 1)) {
            UCHAR was = RecvBatchingOff(adapter);
            BOOLEAN gap = FALSE;
            // One position was used by the frame that just went up, so at most BufferSize - 1
            // remain. With 10 passed up last and 12, 13 and 15 held, the arrival of 11 releases 12
            // and 13, then stops at the empty place of 14. The head stays there and 15 keeps
            // waiting.
            for (ULONG i = 0; i + 1 < e->BufferSize; i++) {
                BOOLEAN mainUsed;
                BOOLEAN any = ReleasePosition(adapter, port, e, e->HeadSlot, tid, TRUE, &mainUsed);
                gap = !any;
                peer->LastIndSeq[tid] = e->LastIndicated;
                if (gap) break;
                e->HeadSlot = (UCHAR)((e->HeadSlot + 1) % BA_REORDER_SLOTS);
            }
            RecvBatchingRestore(adapter, was);
            e->FlushRequest = 0;
            // Frames left behind a new gap get a full age-out period, measured from the number the
            // window has just reached.
            if (gap && (e->BufferedCount != 0 || e->SubframeCount != 0)) ArmAgeout(adapter, port, e);
        }
        peer->LastIndSeq[tid] = e->LastIndicated;
        NdisDprReleaseSpinLock(&e->ReorderLock);
        return BA_RESULT_TAKEN;
    }

    if (d >= 2 && d <= BA_MAX_AHEAD) {
        // The frame lies beyond the window, or a flush was asked for. Everything held goes up, and
        // the frame is then judged against the new last number. With a window of 64, 100 passed up
        // last and 103 and 105 held, number 170 is 70 ahead: 103 and 105 go up, LastIndicated
        // becomes 170 and the caller passes 170 up.
        if (d > e->BufferSize || e->FlushRequest) {
            FlushLocked(adapter, port, e, peer, tid);
            ULONG result = BA_RESULT_TAKEN;
            if (e->LastIndicated == sn) {
                result = BA_RESULT_TAKEN;   // this number already went up
            } else if (!SeqBehind(e->LastIndicated, sn)) {
                e->LastIndicated = sn;
                peer->LastIndSeq[tid] = sn;
                result = BA_RESULT_PASS_UP;
            }
            NdisDprReleaseSpinLock(&e->ReorderLock);
            return result;
        }
        // Pending indications are flushed with the reorder lock free. The position and slot are
        // worked out after it is taken again.
        NdisDprReleaseSpinLock(&e->ReorderLock);
        RecvFlushPendingIndications(adapter, 0);
        NdisDprAcquireSpinLock(&e->ReorderLock);
        RX_REORDER_GROUP* g = GroupOf(adapter, e);
        // The head stands for a distance of 1, hence d - 1. With the head at 98 and d = 4 the
        // frame goes to (98 + 3) % 100 = 1.
        ULONG pos = (e->HeadSlot + d - 1) % BA_REORDER_SLOTS;
        BA_REORDER_SLOT* s = SlotAt(adapter, e, pos);
        ULONG result = BA_RESULT_PASS_UP;
        if (g == NULL || length > RX_REORDER_BUFFER_SIZE) {
            result = BA_RESULT_PASS_UP;   // nowhere to keep it: up out of order
        } else if (!subframe) {
            PUCHAR buf = BufferFor(g, pos, -1);
            if (s->Whole.Frame != NULL && s->Whole.Seq == sn) {
                // A repeat of a frame the window holds already.
                adapter->Recv.LateFrames++;
                InterlockedIncrement(&adapter->Recv.Counters.DataDropped);
                DBG_VERBOSE(DBG_COMP_RX, "reorder: SN %u held already: dropped", (unsigned)sn);
                result = BA_RESULT_TAKEN;
            } else if (s->Whole.Frame == NULL && buf != NULL) {
                // The ring keeps its own copy, because the received buffer goes back to the caller
                // on return.
                MemoryCopy(buf, frame, length);
                s->Whole.Frame = buf;
                s->Whole.Length = length;
                s->Whole.Seq = sn;
                s->IsAmsdu = amsduIndication;
                e->BufferedCount++;
                // A running timer is left alone. Restarting it with each stored frame would let a
                // steady stream of later frames postpone the age-out of a gap indefinitely.
                if (!e->TimerArmed) ArmAgeout(adapter, port, e);
                InterlockedIncrement(&adapter->Recv.Counters.Reordered);
                result = BA_RESULT_TAKEN;
            }
        } else {
            if (!e->TimerArmed) ArmAgeout(adapter, port, e);
            result = BA_RESULT_TAKEN;   // dropped when all 12 are used
            for (ULONG k = 0; k < BA_AMSDU_SUBFRAMES; k++) {
                BA_HELD_FRAME* f = &s->SubFrame[k];
                PUCHAR buf = BufferFor(g, pos, (LONG)k);
                // The first free extra slot is taken, so subframes are kept, and later released,
                // in the order in which they arrived.
                if (f->Frame != NULL || buf == NULL) continue;
                MemoryCopy(buf, frame, length);
                f->Frame = buf;
                f->Length = length;
                f->Seq = sn;
                e->SubframeCount++;
                InterlockedIncrement(&adapter->Recv.Counters.Reordered);
                break;
            }
        }
        NdisDprReleaseSpinLock(&e->ReorderLock);
        return result;
    }

    // Behind, or a repeat of the last number.
    NdisDprReleaseSpinLock(&e->ReorderLock);
    adapter->Recv.LateFrames++;
    InterlockedIncrement(&adapter->Recv.Counters.DataDropped);
    DBG_VERBOSE(DBG_COMP_RX, "reorder: SN %u late (last %u): dropped", (unsigned)sn, (unsigned)L);
    return BA_RESULT_TAKEN;
}

// Takes the reorder lock itself, so the caller must not hold it. The age-out callback and the SYN
// path both come through here.
void RxReorderPacketIndicateToOS(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PBA_RECIPIENT_ENTRY entry, UCHAR tid) {
    if (adapter == NULL || port == NULL || entry == NULL) return;
    PMAC_TABLE_ENTRY peer = PeerOf(port, entry->WlanIndex);
    NdisDprAcquireSpinLock(&entry->ReorderLock);
    FlushLocked(adapter, port, entry, peer, tid);
    NdisDprReleaseSpinLock(&entry->ReorderLock);
}

void KQ_API RxReorderPacketAgeoutTimerCallback(PVOID, PVOID context, PVOID, PVOID) {
    PPORT_BLOCK port = (PPORT_BLOCK)context;
    if (port == NULL || port->Adapter == NULL) return;
    PADAPTER_BLOCK adapter = port->Adapter;
    BA_PORT_TABLES* ba = &port->Mlme.Ba;
    // Storing frames happens under this lock, so no frame is added while the entries are walked.
    // The reorder locks are taken inside it, never the other way round.
    NdisAcquireSpinLock(&ba->Lock);
    for (ULONG i = 0; i < BA_TABLE_SIZE; i++) {
        PBA_RECIPIENT_ENTRY e = &ba->Rec[i];
        // An entry is flushed only when the window stood still since arming. If 12 is held while
        // 10 is the last number, expiry passes 12 up and gives up on 11; should 11 arrive later it
        // is 4,095 ahead, which counts as late, and it is dropped.
        if (e->InUse == 1 && (e->BufferedCount != 0 || e->SubframeCount != 0) && e->TimerArmed &&
            e->LastIndicated == e->TimerReference) {
            DBG_VERBOSE(DBG_COMP_RX, "reorder: wlan %u tid %u aged out at %u", (unsigned)e->WlanIndex,
                        (unsigned)e->Tid, (unsigned)e->LastIndicated);
            e->FlushRequest = 1;
            RxReorderPacketIndicateToOS(adapter, port, e, e->Tid);
        }
        // The port's single timer has now expired for all entries. The next stored frame sees the
        // cleared flag and arms it again.
        e->TimerArmed = 0;
    }
    NdisReleaseSpinLock(&ba->Lock);
}

void RxReorderResetForResume(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || port == NULL) return;
    BA_PORT_TABLES* ba = &port->Mlme.Ba;
    LONG dropped = 0;
    NdisAcquireSpinLock(&ba->Lock);
    if (adapter->RxPool != NULL) {
        for (ULONG g = 0; g < RX_REORDER_GROUPS; g++) {
            RX_REORDER_GROUP* group = &adapter->RxPool->Reorder[g];
            for (ULONG i = 0; i < RX_REORDER_ENTRIES; i++) group->Entry[i].InUse = 0;
        }
    }
    for (ULONG i = 0; i < BA_TABLE_SIZE; i++) {
        PBA_RECIPIENT_ENTRY e = &ba->Rec[i];
        // The outer acquire has raised the processor to DISPATCH_LEVEL, which the Dpr form of the
        // call requires.
        NdisDprAcquireSpinLock(&e->ReorderLock);
        if (e->InUse == 1) {
            BA_REORDER_BUFFER* rb = &adapter->Mlme.Reorder.Buffer[e->ReorderBuffer % BA_REORDER_BUFFER_COUNT];
            for (ULONG s = 0; s < BA_REORDER_SLOTS; s++) {
                BA_REORDER_SLOT* slot = &rb->Slot[s];
                if (slot->Whole.Frame != NULL) dropped++;
                slot->Whole.Frame = NULL;
                slot->Whole.Length = 0;
                for (ULONG k = 0; k < BA_AMSDU_SUBFRAMES; k++) {
                    if (slot->SubFrame[k].Frame != NULL) dropped++;
                    slot->SubFrame[k].Frame = NULL;
                    slot->SubFrame[k].Length = 0;
                }
                slot->IsAmsdu = 0;
            }
            e->BufferedCount = 0;
            e->SubframeCount = 0;
            e->HeadSlot = 0;
            e->FlushRequest = 0;
            e->TimerArmed = 0;
            // The next data frame or BlockAckReq sets the starting number, so no stale value of
            // LastIndicated is compared with it.
            e->StartPending = 1;
            // What went up before the sleep says nothing of the numbers now.
            PMAC_TABLE_ENTRY peer = PeerOf(port, e->WlanIndex);
            if (peer != NULL && e->Tid < BA_TID_COUNT) peer->LastIndSeq[e->Tid] = BA_SEQ_NONE;
        }
        NdisDprReleaseSpinLock(&e->ReorderLock);
    }
    NdisReleaseSpinLock(&ba->Lock);
    // The drops are summed under the locks and added to the shared counter in one atomic step
    // after they are released.
    if (dropped != 0) {
        (void)InterlockedExchangeAdd(&adapter->Recv.Counters.DataDropped, dropped);
        DBG_INFO(DBG_COMP_RX, "port %u: %d frames held for reordering dropped at resume", (unsigned)port->PortNumber,
                 (int)dropped);
    }
}

BOOLEAN CntlEnqueueForRecv(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR wlanIndex, ULONG length, PUCHAR frame) {
    if (adapter == NULL || port == NULL || frame == NULL) return FALSE;
    DBG_VERBOSE(DBG_COMP_RX, "BlockAckReq of %u bytes from peer %u on port %u", (unsigned)length, (unsigned)wlanIndex,
                (unsigned)port->PortNumber);
    // The length first: nothing of the frame is read before it is known to
    // be a BAR.  The chip may hand the frame check sequence on behind it.
    if (length > 2048 || (length != kBarLength && length != kBarLength + kFcsLength)) {
        DBG_VERBOSE(DBG_COMP_RX, "BlockAckReq: length %u ignored", (unsigned)length);
        return FALSE;
    }
    PMAC_TABLE_ENTRY peer = NULL;
    // Index 255 means that the receiver did not identify the sender. The transmitter address at
    // byte 10 is then looked up, first as a BSSID and then in the station table.
    if (wlanIndex == 255) {
        peer = MlmeSyncMacTabMatchedBssid(port, frame + 10);
        if (peer == NULL) peer = MacTableLookup(adapter, port, frame + 10);
    } else {
        peer = PeerOf(port, wlanIndex);
    }
    if (peer == NULL) return FALSE;
    wlanIndex = peer->WlanIndex;
    if (AdapterFlagTest(adapter, ADAPTER_FLAG_HALTING)) return FALSE;
    USHORT control = (USHORT)(frame[16] | (frame[17] << 8));
    if (wlanIndex > BA_MAX_WLAN_INDEX || (control & 0x8000u) != 0) return FALSE;
    // Bit 15 was refused above, so the TID is 0 to 7. A control field of 0x5004 gives TID 5.
    UCHAR tid = (UCHAR)(control >> 12);
    USHORT ssn = (USHORT)((frame[18] | (frame[19] << 8)) >> 4);
    // A request that repeats the peer's last start number is turned away when some of control bits
    // 3 to 11 are set and bit 2 is clear. Other repeats go on to the window check.
    if (ssn == peer->LastBarSeq && (control & 0x0FF8u) != 0 && (control & 0x0004u) == 0) return FALSE;
    peer->LastBarSeq = ssn;
    UCHAR idx = peer->BaRecIndex[tid];
    if (idx == 0 || idx >= BA_TABLE_SIZE) return TRUE;
    PBA_RECIPIENT_ENTRY e = &port->Mlme.Ba.Rec[idx];
    NdisAcquireSpinLock(&port->Mlme.Ba.Lock);
    NdisDprAcquireSpinLock(&e->ReorderLock);
    if (e->InUse == 1 && e->WlanIndex == wlanIndex) {
        if (e->StartPending) {
            e->StartPending = 0;
            e->LastIndicated = (USHORT)((ssn + BA_SEQ_MODULO - 1) % BA_SEQ_MODULO);
        } else if (ssn == 0 || (SeqAhead(e->LastIndicated, ssn) != 0 && !SeqBehind(e->LastIndicated, ssn))) {
            UCHAR was = RecvBatchingOff(adapter);
            for (ULONG i = 0; i < e->BufferSize; i++) {
                BOOLEAN mainUsed;
                (void)ReleasePosition(adapter, port, e, e->HeadSlot, tid, FALSE, &mainUsed);
                peer->LastIndSeq[tid] = e->LastIndicated;
                e->HeadSlot = (UCHAR)((e->HeadSlot + 1) % BA_REORDER_SLOTS);
            }
            e->BufferedCount = 0;
            e->SubframeCount = 0;
            RecvBatchingRestore(adapter, was);
            e->LastIndicated = (USHORT)((ssn + BA_SEQ_MODULO - 1) % BA_SEQ_MODULO);
            peer->LastIndSeq[tid] = e->LastIndicated;
        }
        // A running age-out now measures from the new position, so frames stored after this
        // request are flushed if the window stays there.
        if (e->TimerArmed) e->TimerReference = e->LastIndicated;
    }
    NdisDprReleaseSpinLock(&e->ReorderLock);
    NdisReleaseSpinLock(&port->Mlme.Ba.Lock);
    return TRUE;
}

void UpdateLastIndSeqForDroppedFrame(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PRX_DESCRIPTOR d, UCHAR tid,
                                     PUCHAR header) {
    KQ_UNUSED(adapter);
    if (port == NULL || d == NULL || header == NULL || tid >= BA_TID_COUNT) return;
    PMAC_TABLE_ENTRY peer = PeerOf(port, (UCHAR)RXD_WLAN_INDEX(d));
    if (peer == NULL) return;
    UCHAR idx = peer->BaRecIndex[tid];
    if (idx == 0 || idx >= BA_TABLE_SIZE) return;
    PBA_RECIPIENT_ENTRY e = &port->Mlme.Ba.Rec[idx];
    USHORT sn = FrameSeq(header);
    NdisDprAcquireSpinLock(&e->ReorderLock);
    // Only the next expected number moves the window. A dropped frame further ahead leaves its gap
    // open, since the numbers before it may still arrive. The entry must also still belong to the
    // station named in the descriptor.
    if (e->InUse == 1 && e->WlanIndex == RXD_WLAN_INDEX(d) && !e->StartPending && SeqAhead(e->LastIndicated, sn) == 1) {
        // The head moves with the number, so that the positions of the
        // frames waiting keep their distance from it.
        e->LastIndicated = sn;
        e->HeadSlot = (UCHAR)((e->HeadSlot + 1) % BA_REORDER_SLOTS);
    }
    NdisDprReleaseSpinLock(&e->ReorderLock);
}

void ORIBATimerTimeout(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    if (adapter == NULL || port == NULL) return;
    BA_PORT_TABLES* ba = &port->Mlme.Ba;
    ULONG capability = port->Cfg.BaCapability;
    // The value 2 in bits 17 and 18 of the capability word turns this retry pass off; the wake
    // mark is still cleared.
    if (((capability >> 17) & 3u) == 2) {
        ba->PeerWoke = 0;
        return;
    }
    // Bounds the walk to 16 entries per known peer: 3 peers allow at most 48 entries, and without
    // peers nothing is looked at. Entry 0 is skipped because index 0 means "no agreement".
    ULONG budget = 16u * port->Mlme.Peers.Count;
    ULONG cipher = port->Mlme.PairwiseCipher;
    for (ULONG i = 1; i < BA_TABLE_SIZE && budget > 0; i++, budget--) {
        PBA_ORIGINATOR_ENTRY o = &ba->Ori[i];
        PMAC_TABLE_ENTRY peer = PeerOf(port, o->WlanIndex);
        if (peer == NULL || PeerOf(port, (UCHAR)i) == NULL) break;
        // Layout handed to the action state machine: peer index at 0, address at 1 to 6, buffer
        // size at 7, TID at 10 and the try count at 11. The remaining bytes stay zero.
        UCHAR request[12];
        MemoryZero(request, sizeof request);
        request[0] = peer->WlanIndex;
        MemoryCopy(&request[1], peer->Address, 6);
        request[7] = peer->BaBufferSize;
        request[10] = o->Tid;
        switch (o->State) {
        case BA_ORI_REQUESTED:
            // The count rises by 2 on each pass. Starting from 1, twelve repeats bring it to 25
            // and the next pass gives up.
            if (o->TryCount >= 25) {
                DBG_INFO(DBG_COMP_MLME, "ADDBA to wlan %u tid %u: no answer after %u tries", (unsigned)o->WlanIndex,
                         (unsigned)o->Tid, (unsigned)o->TryCount);
                if (capability & BA_SETTING_AUTO_RESETUP) {
                    o->State = BA_ORI_WAIT_RESETUP;
                    // Marks the TID in a 16-bit mask; the test keeps the shift inside it.
                    if (o->Tid < 16) peer->BaRefusedTids |= (USHORT)(1u << o->Tid);
                } else {
                    o->State = BA_ORI_FREE;
                }
                o->TryCount = 1;
            } else {
                o->TryCount = (UCHAR)(o->TryCount + 2);
                request[11] = o->TryCount;
                (void)MlmeEnqueue(adapter, port, ACTION_STATE_MACHINE_ID, kActionMsgAddba, sizeof request, request);
            }
            break;
        case BA_ORI_TO_START:
            // Without encryption or with CCMP the first request goes out at once. The WEP and TKIP
            // branches below end the attempt instead, because 802.11n aggregation does not go
            // together with those ciphers.
            if (cipher == BSS_CIPHER_NONE || cipher == BSS_CIPHER_CCMP) {
                o->State = BA_ORI_REQUESTED;
                request[11] = 1;
                (void)MlmeEnqueue(adapter, port, ACTION_STATE_MACHINE_ID, kActionMsgAddba, sizeof request, request);
            } else if (peer->PeerFlags & MAC_PEER_FLAG_TERVAN) {
                o->State = BA_ORI_REQUESTED;
                o->TryCount = (UCHAR)(o->TryCount + 1);
                request[11] = o->TryCount;
                (void)MlmeEnqueue(adapter, port, ACTION_STATE_MACHINE_ID, kActionMsgAddba, sizeof request, request);
            } else if (cipher == BSS_CIPHER_WEP40 || cipher == BSS_CIPHER_WEP104 || cipher == BSS_CIPHER_WEP) {
                PMAC_TABLE_ENTRY same = PeerOf(port, (UCHAR)i);
                // Until one of these conditions holds, the entry stays in the to-start state and
                // is looked at again on the next pass.
                if (peer->ProtectionTrigger == 1 || (same != NULL && same->BaRecTidBitmap != 0)) {
                    peer->PeerFlags |= MAC_PEER_FLAG_NO_BA;
                    o->State = BA_ORI_FREE;
                }
            } else if (cipher == BSS_CIPHER_TKIP) {
                o->State = BA_ORI_FREE;
            } else {
                DBG_VERBOSE(DBG_COMP_MLME, "ADDBA to wlan %u: cipher %u, left", (unsigned)o->WlanIndex,
                            (unsigned)cipher);
            }
            break;
        case BA_ORI_ESTABLISHED:
            if (!ba->PeerWoke) peer->RetrySeen = 0;
            break;
        default:
            break;
        }
    }
    ba->PeerWoke = 0;
}
