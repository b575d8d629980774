// Block-ack agreement tables.
#include "Common/KqBase.h"
#include "Common/mlme/Mlme.h"
#include "Common/FwCmdBuilder.h"
#include "platform/ndiscommon/NdisCommonDatapath.h"
#include "platform/ndis6/Ndis6Indication.h"
#include "Common/Xmit.h"
#include "platform/wdi/WdiDatapath.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonMemory.h"

// Keeps each port's block-ack agreements in two tables, one for received traffic and one for
// transmitted traffic, and links them to the peer's per-TID index arrays and bitmaps. Inserting
// checks the arguments and the port's policy, then claims a table slot; a recipient agreement also
// claims a reorder buffer from a pool shared by the whole adapter. Tearing down queues a DELBA
// request for the peer and then deletes the entry, which for a recipient passes up the frames
// still held. The locks set up here are taken by the insert and delete paths, so this must run
// before them.
void BATableInit(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    BA_PORT_TABLES* ba = &port->Mlme.Ba;
    NdisAllocateSpinLock(&ba->Lock);
    for (ULONG i = 0; i < BA_TABLE_SIZE; i++) {
        NdisAllocateSpinLock(&ba->Rec[i].ReorderLock);
        ba->Rec[i].Adapter = adapter;
        ba->Ori[i].Adapter = adapter;
    }
}

// An index above the limit gives NULL, the same as an unknown peer, so callers need only one test.
static PMAC_TABLE_ENTRY PeerOf(PPORT_BLOCK port, UCHAR wlanIndex) {
    return wlanIndex <= BA_MAX_WLAN_INDEX ? MlmeSyncMacTabMatchedWlanIdx(port, wlanIndex) : NULL;
}

// Claims two things, a slot in the port's table and a reorder buffer of the adapter. Both are
// found before anything is written, so either failure returns with nothing to undo.
static void InsertRecipient(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PMAC_TABLE_ENTRY peer, USHORT timeout,
                            USHORT startSeq, UCHAR tid, UCHAR bufferSize) {
    BA_PORT_TABLES* ba = &port->Mlme.Ba;
    UCHAR have = peer->BaRecIndex[tid];
    if (have != 0 && ba->Rec[have].InUse) {
        return;   // an existing agreement stays as it is
    }
    NdisAcquireSpinLock(&ba->Lock);
    // The search starts at 1 because 0 in the peer's BaRecIndex means no agreement. That also lets
    // idx 0 stand for "nothing found".
    ULONG idx = 0;
    for (ULONG i = 1; i < BA_TABLE_SIZE && idx == 0; i++) {
        if (!ba->Rec[i].InUse) idx = i;
    }
    if (idx == 0) {
        NdisReleaseSpinLock(&ba->Lock);
        DBG_WARN(DBG_COMP_MLME, "port %u: recipient table full", (unsigned)port->PortNumber);
        return;
    }
    // An agreement without a reorder buffer could not hold a single frame:
    // refuse it rather than point it at a buffer another agreement owns.
    ULONG buf = BA_REORDER_BUFFER_COUNT;
    // Buffer 0 is a valid choice here, so the count itself marks "none found", unlike the entry
    // search above.
    for (ULONG b = 0; b < BA_REORDER_BUFFER_COUNT && buf == BA_REORDER_BUFFER_COUNT; b++) {
        if (!adapter->Mlme.Reorder.Buffer[b].Taken) buf = b;
    }
    if (buf == BA_REORDER_BUFFER_COUNT) {
        NdisReleaseSpinLock(&ba->Lock);
        DBG_WARN(DBG_COMP_MLME, "port %u: no free reorder buffer, agreement refused", (unsigned)port->PortNumber);
        return;
    }
    PBA_RECIPIENT_ENTRY e = &ba->Rec[idx];
    adapter->Mlme.Reorder.Buffer[buf].Taken = 1;
    // The buffer and the entry record each other's index, so either can be reached from the other.
    adapter->Mlme.Reorder.Buffer[buf].EntryIndex = (UCHAR)idx;
    ba->RecipientCount++;
    WriteUCharRelease(&peer->BaRecIndex[tid], (UCHAR)idx);
    e->ReorderBuffer = (UCHAR)buf;
    e->WlanIndex = peer->WlanIndex;
    e->Tid = tid;
    // The peer may announce up to 64 (or 256) slots; the reorder buffer has
    // 100, and the flush walks BufferSize slots of it.
    e->BufferSize = bufferSize > BA_REORDER_SLOTS ? (UCHAR)BA_REORDER_SLOTS : bufferSize;
    e->Zero = 0;
    e->HeadSlot = 0;
    e->StartSeq = startSeq;
    e->WinSeq = startSeq;
    e->Timeout = timeout;
    e->Adapter = adapter;
    // The reordering window: the first frame defines it.
    e->BufferedCount = 0;
    e->SubframeCount = 0;
    e->LastIndicated = 4095;
    e->LastReceived = 4095;
    e->TimerReference = 4095;
    e->StartPending = 1;
    e->FlushRequest = 0;
    e->TimerArmed = 0;
    e->InUse = 1;
    peer->BaRecTidBitmap |= (USHORT)(1u << tid);
    NdisReleaseSpinLock(&ba->Lock);
}

// Records an agreement for traffic sent to the peer, in the state the caller asks for.
// OriginatorEstablished is tested but not raised here; deletion lowers it only for entries that
// reached the established state.
static void InsertOriginator(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PMAC_TABLE_ENTRY peer, UCHAR tid,
                             UCHAR bufferSize, ULONG oriState) {
    BA_PORT_TABLES* ba = &port->Mlme.Ba;
    if (ba->OriginatorEstablished >= BA_TABLE_SIZE) {
        DBG_WARN(DBG_COMP_MLME, "port %u: %u originator agreements", (unsigned)port->PortNumber,
                 (unsigned)ba->OriginatorEstablished);
        return;
    }
    if (peer->BaOriIndex[tid] != 0) {
        DBG_VERBOSE(DBG_COMP_MLME, "wlan %u tid %u: originator exists (state %u)", (unsigned)peer->WlanIndex,
                    (unsigned)tid, (unsigned)ba->Ori[peer->BaOriIndex[tid]].State);
        return;
    }
    NdisAcquireSpinLock(&ba->Lock);
    ULONG idx = 0;
    for (ULONG i = 1; i < BA_TABLE_SIZE && idx == 0; i++) {
        ULONG s = ba->Ori[i].State;
        // A new request may take over a slot that is merely waiting for re-setup, whereas an
        // insert that itself waits for re-setup accepts only a free slot.
        if (s == BA_ORI_FREE || (s == BA_ORI_WAIT_RESETUP && oriState == BA_ORI_REQUESTED)) idx = i;
    }
    if (idx == 0) {
        NdisReleaseSpinLock(&ba->Lock);
        return;
    }
    PBA_ORIGINATOR_ENTRY e = &ba->Ori[idx];
    peer->BaOriIndex[tid] = (UCHAR)idx;
    // A free slot takes the caller's state. A slot taken over was waiting for re-setup and becomes
    // requested, the only state allowed to take it.
    e->State = (e->State == BA_ORI_FREE) ? oriState : BA_ORI_REQUESTED;
    e->BufferSize = bufferSize;
    e->Pending = 1;
    e->Tid = tid;
    e->WlanIndex = peer->WlanIndex;
    e->Adapter = adapter;
    e->Pending = 0;
    NdisReleaseSpinLock(&ba->Lock);
}

// Only a recipient value of exactly 1 selects the receive side. That side uses timeout and
// startSeq and ignores oriState; the transmit side does the reverse.
void BATableInsertEntry(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR wlanIndex, USHORT timeout, USHORT startSeq,
                        UCHAR tid, UCHAR bufferSize, ULONG oriState, UCHAR recipient) {
    // The tid indexes the peer's per-TID arrays and shifts its bitmaps, so it must be in range
    // before either insert runs.
    if (port == NULL || wlanIndex > BA_MAX_WLAN_INDEX || tid >= BA_TID_COUNT) {
        DBG_WARN(DBG_COMP_MLME, "refused: wlan %u tid %u", (unsigned)wlanIndex, (unsigned)tid);
        return;
    }
    if ((port->Mlme.Ba.AggregationSetting & BA_SETTING_POLICY_MASK) == BA_SETTING_POLICY_REFUSE) {
        DBG_INFO(DBG_COMP_MLME, "port %u refuses block-ack agreements", (unsigned)port->PortNumber);
        return;
    }
    PMAC_TABLE_ENTRY peer = PeerOf(port, wlanIndex);
    if (peer == NULL) {
        DBG_WARN(DBG_COMP_MLME, "port %u: no peer for wlan %u", (unsigned)port->PortNumber, (unsigned)wlanIndex);
        return;
    }
    if (recipient == 1) {
        InsertRecipient(adapter, port, peer, timeout, startSeq, tid, bufferSize);
    } else {
        InsertOriginator(adapter, port, peer, tid, bufferSize, oriState);
    }
}

static void HandUp(PADAPTER_BLOCK adapter, PPORT_BLOCK port, BA_HELD_FRAME* f, UCHAR priority, BOOLEAN amsdu) {
    if (f->Frame == NULL) return;
    if (amsdu) {
        NdisCommonReportAMSDUEthFrameToLLC(adapter, port, f->Frame, f->Length, priority, 0);
    } else {
        NdisCommonReportEthFrameToLLC(adapter, port, f->Frame, (USHORT)f->Length, priority, 0, 0);
    }
    // Clearing the pointer marks the slot empty, so a later walk over the same buffer does not
    // pass the frame up twice.
    f->Frame = NULL;
    f->Length = 0;
}

// Does nothing when the entry is no longer in use or its peer cannot be found. The agreement must
// therefore be deleted while the peer can still be looked up by WLAN index, or its reorder buffer
// stays taken.
void BATableDeleteRECEntry(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PBA_RECIPIENT_ENTRY entry) {
    if (port == NULL || entry == NULL) return;
    PMAC_TABLE_ENTRY peer = PeerOf(port, entry->WlanIndex);
    if (peer == NULL || !entry->InUse) return;
    BA_PORT_TABLES* ba = &port->Mlme.Ba;
    NdisAcquireSpinLock(&ba->Lock);
    // Lock order is the port's block-ack lock, then the entry's reorder lock. The Dpr form fits
    // because the outer acquire has already raised the IRQL to DISPATCH_LEVEL; the outer release
    // must come last, as it restores the old level.
    NdisDprAcquireSpinLock(&entry->ReorderLock);
    entry->InUse = 0;
    UCHAR priority = entry->Tid & 0x7;
    BA_REORDER_BUFFER* rb = &adapter->Mlme.Reorder.Buffer[entry->ReorderBuffer % BA_REORDER_BUFFER_COUNT];
    // Walks the ring from its head so frames go up in window order. With 100 slots, HeadSlot 98
    // and BufferSize 4, it visits 98, 99, 0 and 1.
    for (ULONG i = 0; i < entry->BufferSize && i < BA_REORDER_SLOTS; i++) {
        BA_REORDER_SLOT* slot = &rb->Slot[(entry->HeadSlot + i) % BA_REORDER_SLOTS];
        HandUp(adapter, port, &slot->Whole, priority, slot->IsAmsdu ? TRUE : FALSE);
        for (ULONG k = 0; k < BA_AMSDU_SUBFRAMES; k++) {
            // Held subframes are single MSDUs behind their 802.11 header.
            HandUp(adapter, port, &slot->SubFrame[k], priority, FALSE);
        }
        slot->IsAmsdu = 0;
    }
    // The buffer goes back to the pool only after every held frame in the window has left it,
    // since another agreement may claim it next.
    rb->Taken = 0;
    entry->StartSeq = BA_SEQ_NONE;
    entry->WinSeq = BA_SEQ_NONE;
    entry->ReorderBuffer = 0;
    entry->BufferSize = 0;
    if (entry->Tid < BA_TID_COUNT) {
        peer->BaRecTidBitmap &= (USHORT)~(1u << entry->Tid);
        WriteUCharRelease(&peer->BaRecIndex[entry->Tid], 0);
    }
    // The test keeps the count from wrapping below zero.
    if (ba->RecipientCount > 0) ba->RecipientCount--;
    NdisDprReleaseSpinLock(&entry->ReorderLock);
    NdisReleaseSpinLock(&ba->Lock);
}

void BATableDeleteORIEntry(PADAPTER_BLOCK, PPORT_BLOCK port, PBA_ORIGINATOR_ENTRY entry) {
    if (port == NULL || entry == NULL) return;
    PMAC_TABLE_ENTRY peer = PeerOf(port, entry->WlanIndex);
    if (peer == NULL) return;
    BA_PORT_TABLES* ba = &port->Mlme.Ba;
    NdisAcquireSpinLock(&ba->Lock);
    // The state must be read before it is set to free below, or the established count would never
    // drop.
    if (entry->State == BA_ORI_ESTABLISHED && ba->OriginatorEstablished > 0) {
        ba->OriginatorEstablished--;
    }
    if (entry->Tid < BA_TID_COUNT) {
        peer->BaOriTidBitmap &= (USHORT)~(1u << entry->Tid);
        peer->BaOriReSetupBitmap &= (USHORT)~(1u << entry->Tid);
        peer->BaOriIndex[entry->Tid] = 0;
    }
    entry->State = BA_ORI_FREE;
    entry->Pending = 1;
    NdisReleaseSpinLock(&ba->Lock);
}

// Builds the request from the peer's current address and its DELBA word for this TID. FALSE means
// that no peer was found; TRUE does not report whether the message was queued.
static BOOLEAN QueueDelba(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR entryWlan, UCHAR tid, UCHAR initiator) {
    PMAC_TABLE_ENTRY peer = PeerOf(port, entryWlan);
    if (peer == NULL) {
        return FALSE;
    }
    BA_DELBA_REQUEST req;
    MemoryZero(&req, sizeof req);
    req.WlanIndex = entryWlan;
    MemoryCopy(req.PeerAddress, peer->Address, 6);
    req.Tid = tid;
    req.Initiator = initiator;
    req.DelbaWord = peer->BaDelbaWord[tid];
    (void)MlmeEnqueue(adapter, port, ACTION_STATE_MACHINE_ID, MLME_ACTION_MSG_DELBA, sizeof req, &req);
    return TRUE;
}

// Ends one transmit agreement, or with allTid those of all TIDs. The tid must be in range even
// when allTid makes it irrelevant.
void BATableTearORIEntry(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR tid, UCHAR wlanIndex, UCHAR noReSetup,
                         UCHAR allTid) {
    if (port == NULL || tid >= BA_TID_COUNT) return;
    PMAC_TABLE_ENTRY peer = PeerOf(port, wlanIndex);
    if (peer == NULL) return;
    BA_PORT_TABLES* ba = &port->Mlme.Ba;
    // With tid 5 and allTid 0 the loop runs once, for 5; with allTid set it runs from 0 to
    // BA_TID_COUNT - 1.
    ULONG first = allTid ? 0 : tid;
    ULONG last = allTid ? BA_TID_COUNT - 1 : tid;
    for (ULONG t = first; t <= last; t++) {
        UCHAR idx = peer->BaOriIndex[t];
        PBA_ORIGINATOR_ENTRY e = &ba->Ori[idx < BA_TABLE_SIZE ? idx : 0];
        // Over all TIDs, only established agreements get a DELBA, though entries in other states
        // are still deleted below. A call for a single TID skips the state test.
        if (!allTid || e->State == BA_ORI_ESTABLISHED) {
            if (!QueueDelba(adapter, port, e->WlanIndex, (UCHAR)t, 1)) break;
        }
        // The slot must still carry this TID, and an index of 0 means the peer has no agreement to
        // delete.
        if (e->Tid == t && idx != 0) {
            BATableDeleteORIEntry(adapter, port, e);
            if ((ba->AggregationSetting & BA_SETTING_AUTO_RESETUP) && !noReSetup) {
                // Deletion has to come first: it zeroes BaOriIndex, without which the insert would
                // see an existing agreement and return. It also clears the re-setup bit, so that
                // bit is set afterwards.
                InsertOriginator(adapter, port, peer, (UCHAR)t, peer->BaBufferSize, BA_ORI_WAIT_RESETUP);
                peer->BaOriReSetupBitmap |= (USHORT)(1u << t);
            }
        }
    }
}

// The receive-side counterpart, which sends its DELBA with initiator 0 and never sets up the
// agreement again.
void BATableTearRECEntry(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR tid, UCHAR wlanIndex, UCHAR allTid) {
    if (port == NULL || tid >= BA_TID_COUNT) return;
    PMAC_TABLE_ENTRY peer = PeerOf(port, wlanIndex);
    if (peer == NULL) return;
    BA_PORT_TABLES* ba = &port->Mlme.Ba;
    ULONG first = allTid ? 0 : tid;
    ULONG last = allTid ? BA_TID_COUNT - 1 : tid;
    for (ULONG t = first; t <= last; t++) {
        UCHAR idx = peer->BaRecIndex[t];
        PBA_RECIPIENT_ENTRY e = &ba->Rec[idx < BA_TABLE_SIZE ? idx : 0];
        // Slot 0 is never handed out and so never in use, which means an all-TID call sends
        // nothing for TIDs without an agreement.
        if (!allTid || e->InUse) {
            if (!QueueDelba(adapter, port, e->WlanIndex, (UCHAR)t, 0)) break;
        }
        if (e->Tid == t && idx != 0) {
            BATableDeleteRECEntry(adapter, port, e);
        }
    }
}
