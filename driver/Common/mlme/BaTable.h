// Block-ack agreement tables of a port: originator (traffic we send) and
// recipient (traffic we receive).  A recipient agreement owns one of the 32
// reorder buffers of the receive pool; deleting it hands every frame still
// held for reordering up to the host, in slot order from the head slot.
//
// Locks: the port's block-ack spin lock guards both tables, the counts and
// the peers' block-ack bitmaps and indexes; an agreement's reorder lock is
// taken inside it (the receive path takes the same reorder lock).
#pragma once

#include "Common/KqBase.h"

#define BA_TABLE_SIZE 32u              // entry 0 is never used
#define BA_MAX_WLAN_INDEX 30u
#define BA_TID_COUNT 8u
#define BA_REORDER_BUFFER_COUNT 32u
#define BA_REORDER_SLOTS 100u          // slots of one reorder buffer
#define BA_AMSDU_SUBFRAMES 12u
#define BA_SEQ_NONE 0xFFFFu

#define BA_ORI_FREE 0u
#define BA_ORI_REQUESTED 1u
#define BA_ORI_ESTABLISHED 2u
#define BA_ORI_WAIT_RESETUP 3u
#define BA_ORI_TO_START 4u

// Aggregation setting word of a port.
#define BA_SETTING_POLICY_MASK 0x60000u
#define BA_SETTING_POLICY_REFUSE 0x40000u
#define BA_SETTING_AUTO_RESETUP 0x10000u

// A frame held for reordering; the receive path owns the frame memory and
// the hand-up routine takes it over.
typedef struct _BA_HELD_FRAME {
    PVOID Frame;
    ULONG Length;
    USHORT Seq;                  // its 12-bit sequence number (reordering)
} BA_HELD_FRAME;

typedef struct _BA_REORDER_SLOT {
    BA_HELD_FRAME Whole;                              // a whole frame, or
    UCHAR IsAmsdu;                                    // A-MSDU sub-frames
    BA_HELD_FRAME SubFrame[BA_AMSDU_SUBFRAMES];
} BA_REORDER_SLOT;

typedef struct _BA_REORDER_BUFFER {
    UCHAR Taken;
    UCHAR EntryIndex;                                 // recipient entry using it
    BA_REORDER_SLOT Slot[BA_REORDER_SLOTS];
} BA_REORDER_BUFFER;

// The 32 reorder buffers (kept with the MLME context until the receive pool
// block carries them).
typedef struct _BA_REORDER_POOL {
    BA_REORDER_BUFFER Buffer[BA_REORDER_BUFFER_COUNT];
} BA_REORDER_POOL;

typedef struct _BA_RECIPIENT_ENTRY {
    UCHAR WlanIndex;
    UCHAR Tid;
    UCHAR BufferSize;            // reorder slots in use, at most BA_REORDER_SLOTS
    UCHAR Zero;
    USHORT Reserved;
    UCHAR HeadSlot;
    USHORT StartSeq;
    USHORT WinSeq;
    USHORT Timeout;
    ULONG InUse;
    UCHAR ReorderBuffer;
    NDIS_SPIN_LOCK ReorderLock;
    KIRQL ReorderSavedIrql;
    PADAPTER_BLOCK Adapter;
    // Receive reordering window (BlockAckReorder.cpp), under ReorderLock.
    UCHAR BufferedCount;         // whole frames waiting in the main slots
    USHORT SubframeCount;        // A-MSDU subframes waiting in the extra slots
    USHORT LastIndicated;        // last sequence number passed up; 4,095 none yet
    USHORT LastReceived;
    USHORT TimerReference;       // LastIndicated when the age-out timer was armed
    UCHAR StartPending;          // the next frame defines the window
    UCHAR FlushRequest;
    UCHAR TimerArmed;
} BA_RECIPIENT_ENTRY, *PBA_RECIPIENT_ENTRY;

typedef struct _BA_ORIGINATOR_ENTRY {
    UCHAR WlanIndex;
    UCHAR Tid;
    UCHAR BufferSize;
    UCHAR Pending;
    ULONG State;
    PADAPTER_BLOCK Adapter;
    UCHAR TryCount;              // ADDBA requests sent (BlockAckReorder.cpp)
} BA_ORIGINATOR_ENTRY, *PBA_ORIGINATOR_ENTRY;

typedef struct _BA_PORT_TABLES {
    ULONG RecipientCount;
    ULONG OriginatorEstablished;
    BA_RECIPIENT_ENTRY Rec[BA_TABLE_SIZE];
    BA_ORIGINATOR_ENTRY Ori[BA_TABLE_SIZE];
    NDIS_SPIN_LOCK Lock;
    KIRQL SavedIrql;
    ULONG AggregationSetting;
    UCHAR AmsduOnly;             // a peer's agreement allows A-MSDU only (firmware add-block-ack)
    UCHAR PeerWoke;              // set by the access-point power-save path before the ADDBA retry
} BA_PORT_TABLES;

// DELBA request: the body of message 9 to the action-frame machine.
KQ_PACK_BEGIN
typedef struct _BA_DELBA_REQUEST {
    UCHAR WlanIndex;
    UCHAR PeerAddress[6];
    UCHAR Tid;
    UCHAR Initiator;             // 1 originator agreement, 0 recipient
    UCHAR Zero;
    USHORT DelbaWord;
} BA_DELBA_REQUEST;
KQ_PACK_END
static_assert(sizeof(BA_DELBA_REQUEST) == 12, "DELBA request is 12 bytes");
static_assert(KQ_FIELD_OFFSET(BA_DELBA_REQUEST, DelbaWord) == 10, "DELBA word at 10");

#define MLME_ACTION_MSG_DELBA 9u

void BATableInit(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
void BATableInsertEntry(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR wlanIndex, USHORT timeout, USHORT startSeq,
                        UCHAR tid, UCHAR bufferSize, ULONG oriState, UCHAR recipient);
void BATableTearORIEntry(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR tid, UCHAR wlanIndex, UCHAR noReSetup,
                         UCHAR allTid);
void BATableTearRECEntry(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR tid, UCHAR wlanIndex, UCHAR allTid);
void BATableDeleteORIEntry(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PBA_ORIGINATOR_ENTRY entry);
void BATableDeleteRECEntry(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PBA_RECIPIENT_ENTRY entry);
