// Data-path resources of an adapter and the receive indication.
//
// TX_RX_PACKET_BLOCK holds the frame records (frames the driver builds or
// relays), the transmit-queue locks and the TX_BUFFER free list;
// RX_PACKET_POOL_BLOCK the NET_BUFFER_LIST pools, the receive nodes, the
// reorder buffer groups and the per-port receive batches.  Both hang off the
// adapter block; the key-mapping nodes and the data-path counters live in
// the adapter's NDIS_DATAPATH_CONTEXT.
//
// A received data frame is described in place (the node's MDL is pointed at
// the receive buffer, nothing is copied) and handed up alone or in a
// per-port batch; the node comes back to its free list when the host
// returns the list (Ndis6CommonReturnRecvNetBufferLists).  Receive routines
// run at DISPATCH_LEVEL; every free list has its own lock held for one list
// operation.
#pragma once

#include "Common/KqBase.h"
#include "os/ndis_nbl.h"

#define KQ_TAG_NBL_POOL KQ_POOL_TAG('Q', 'K', 'R', '0')
#define KQ_TAG_PACKET KQ_POOL_TAG('Q', 'K', 'R', '1')

#define RX_NODE_COUNT 192u
#define RX_NODE_MAGIC 0x0E8D0E8Du
#define RX_NODE_INITIAL_BUFFER 8192u
#define RX_BATCH_PORTS 5u
#define RX_BATCH_MAX_FRAMES 80u
#define RX_BATCH_MAX_BYTES 119999u
#define RX_REORDER_GROUPS 32u
#define RX_REORDER_ENTRIES 1300u
#define RX_REORDER_BUFFER_SIZE 4096u
#define TX_FRAME_RECORD_COUNT 192u
#define TX_FRAME_BUFFER_SIZE 2346u
#define TX_BUFFER_COUNT 2048u
#define TX_QUEUE_COUNT 5u
#define TX_BUFFER_MAX_FRAGMENTS 128u
#define TX_BUFFER_HOST_FRAME 0xFFu
#define KEY_MAPPING_NODE_COUNT 128u

// The port receive state of the host's data path: none yet, running,
// paused by the host (chains queued and owed), stopped by the host.
#define RX_PORT_STATE_NONE 0u
#define RX_PORT_STATE_RUNNING 1u
#define RX_PORT_STATE_PAUSED 2u
#define RX_PORT_STATE_STOPPED 3u
#define RX_HANDOFF_HISTORY 128u
// The port operation word of network monitoring (raw frames).
#define RX_PORT_OPERATION_MONITOR 4u
#define ADAPTER_RUN_STATE_RUNNING 2u

// ---- Native 802.11 receive context ---------------------------------------------------------
#define DOT11_EXTSTA_RECV_CONTEXT_REVISION_1 1
#define DOT11_RECV_FLAG_RAW_PACKET 0x00000001u
#define DOT11_RECV_FLAG_RAW_PACKET_FCS_FAILURE 0x00000002u
#define DOT11_RECV_FLAG_RAW_PACKET_TIMESTAMP 0x00000004u
#define RX_CONTEXT_DATA_RATE 7u

typedef struct _DOT11_EXTSTA_RECV_CONTEXT {
    NDIS_OBJECT_HEADER Header;
    ULONG uReceiveFlags;
    ULONG uPhyId;
    ULONG uChCenterFrequency;
    USHORT usNumberOfMPDUsReceived;
    LONG lRSSI;
    UCHAR ucDataRate;
    ULONG uSizeMediaSpecificInfo;
    PVOID pvMediaSpecificInfo;
    ULONGLONG ullTimestamp;
} DOT11_EXTSTA_RECV_CONTEXT, *PDOT11_EXTSTA_RECV_CONTEXT;
static_assert(sizeof(DOT11_EXTSTA_RECV_CONTEXT) == 48, "receive context is 48 bytes");
static_assert(KQ_FIELD_OFFSET(DOT11_EXTSTA_RECV_CONTEXT, lRSSI) == 20, "RSSI at 20");
static_assert(KQ_FIELD_OFFSET(DOT11_EXTSTA_RECV_CONTEXT, pvMediaSpecificInfo) == 32, "media-specific pointer");
static_assert(KQ_FIELD_OFFSET(DOT11_EXTSTA_RECV_CONTEXT, ullTimestamp) == 40, "timestamp at 40");

// ---- free lists: records linked through their first field -----------------------------------
typedef struct _PACKET_LINK {
    struct _PACKET_LINK* Next;
} PACKET_LINK, *PPACKET_LINK;

typedef struct _PACKET_LIST {
    PPACKET_LINK Head;
    PPACKET_LINK Tail;
    ULONG Count;
} PACKET_LIST, *PPACKET_LIST;

typedef struct _PACKET_FREE_LIST {
    PACKET_LIST List;
    NDIS_SPIN_LOCK Lock;
    KIRQL SavedIrql;
} PACKET_FREE_LIST, *PPACKET_FREE_LIST;

// ---- receive -----------------------------------------------------------------------------------
typedef struct _RX_RECEIVE_NODE {
    PACKET_LINK Link;
    ULONG Index;
    ULONG Magic;                      // RX_NODE_MAGIC
    PMDL Mdl;
    PNET_BUFFER NetBuffer;
    PNET_BUFFER_LIST NetBufferList;   // MiniportReserved[1] points back here
    DOT11_EXTSTA_RECV_CONTEXT RecvContext;
    UCHAR IndexByte;
    ULONG ChainCount;                 // lists of the chain this node heads, as handed up
    // An A-MSDU subframe after the first is described in a copy of its own
    // (freed when the list comes back).
    PUCHAR Copy;
    ULONG CopyLength;
    // WDI data path: the link of a chain's head node on its port's receive list.
    PACKET_LINK RxListLink;
} RX_RECEIVE_NODE, *PRX_RECEIVE_NODE;

// One receive hand-off, as the WDI data path recorded it.
typedef struct _RX_HANDOFF_ENTRY {
    ULONG64 NetBufferList;
    ULONG PortNumber;
    ULONG RaisedIrql;
    ULONG Count;
    ULONG NodeIndex;
} RX_HANDOFF_ENTRY;
static_assert(sizeof(RX_HANDOFF_ENTRY) == 24, "hand-off history entry is 24 bytes");

typedef struct _RX_REORDER_ENTRY {
    UCHAR InUse;
    ULONG Length;                     // 4,096
    PUCHAR Buffer;
} RX_REORDER_ENTRY;

typedef struct _RX_REORDER_GROUP {
    ULONGLONG Word;
    RX_REORDER_ENTRY Entry[RX_REORDER_ENTRIES];
    PUCHAR Block;                     // the group's buffers, one zero-filled allocation
} RX_REORDER_GROUP;

typedef struct _RX_PORT_BATCH {
    PNET_BUFFER_LIST Head;
    PNET_BUFFER_LIST Tail;
    ULONG Count;
} RX_PORT_BATCH;

// Why frames went nowhere (diagnostics, read by tests).
typedef struct _RX_DROP_COUNTERS {
    volatile LONG NoNode;
    volatile LONG Stopped;
    volatile LONG NotRunning;
    volatile LONG BadFrame;
    volatile LONG NoCopy;
} RX_DROP_COUNTERS;

// One defragmentation slot (a fragment uses slot sequence number mod 10).
#define RX_FRAG_SLOTS 10u
#define RX_FRAG_BUFFER_SIZE 2348u
#define RX_FRAG_MAX_CONTENT 2346u
#define RX_HELD_EAPOL_SIZE 2048u
typedef struct _RX_FRAG_SLOT {
    UCHAR Buffer[RX_FRAG_BUFFER_SIZE];   // header of the first fragment, then the bodies
    ULONG Length;                        // 0: free
    USHORT Seq;
    volatile USHORT LastFrag;            // read whole without FragLock by the duplicate check
    ULONG Flags;                         // bit 0: more fragments expected
    UCHAR SecMode;
    UCHAR KeyIndex;                      // key index of the first fragment
    UCHAR Tid;                           // TID of the first fragment
    ULONG64 ProtectedCount;
    ULONG64 LastPn;                      // packet number of the last fragment taken
    ULONG64 Time;                        // system time of the first fragment
} RX_FRAG_SLOT;

struct _RX_PACKET_POOL_BLOCK {
    NDIS_HANDLE NetBufferListPool;
    NDIS_HANDLE NetBufferPool;
    PACKET_FREE_LIST NodeFree;
    RX_RECEIVE_NODE Node[RX_NODE_COUNT];
    NDIS_SPIN_LOCK BatchLock[RX_BATCH_PORTS];
    PUCHAR InitialBuffer;             // RX_NODE_INITIAL_BUFFER bytes
    RX_REORDER_GROUP Reorder[RX_REORDER_GROUPS];
    volatile LONG PendingReceives;
    RX_PORT_BATCH Batch[RX_BATCH_PORTS];
    // Receive ring 0's "frames to indicate": set for a pass over the ring,
    // which hands every port's batch up at its end.
    volatile UCHAR BatchAllowed;
    ULONG BatchFrameCount;
    ULONG BatchByteTotal;
    ULONG NodesBuilt;                 // receive nodes with their MDL and list
    RX_DROP_COUNTERS Drops;
    // The station receive data path (Common/RecvDatapath.cpp): no lock, the
    // receive DPC is its one user (ClearRxFrag from elsewhere takes FragLock).
    RX_FRAG_SLOT Frag[RX_FRAG_SLOTS];
    NDIS_SPIN_LOCK FragLock;
    volatile LONG FragHeld;              // slots holding a fragment; written under FragLock
    PUCHAR HeldEapol;                    // an MLME buffer, or NULL
    ULONG HeldEapolLength;
    UCHAR HeldEapolTid;
    UCHAR FirstEapolExpected;            // set at a (re)association response
    ULONG FirstEapolWord;
    // WDI data path: receive indications owed per port while the host is
    // paused, and the hand-off history.
    volatile LONG OwedIndications[RX_BATCH_PORTS];
    RX_HANDOFF_ENTRY History[RX_HANDOFF_HISTORY];
    volatile UCHAR HistoryNext;
    volatile LONG HistorySeq;         // hand-offs recorded (the entry index is taken from it)
};

// ---- transmit ---------------------------------------------------------------------------------
typedef struct _TX_FRAME_RECORD {
    PACKET_LINK Link;
    PMDL Mdl;
    PNET_BUFFER NetBuffer;
    PNET_BUFFER_LIST NetBufferList;   // MiniportReserved[1] points back here
    PUCHAR Buffer;                    // TX_FRAME_BUFFER_SIZE bytes
} TX_FRAME_RECORD, *PTX_FRAME_RECORD;

typedef struct _TX_FRAGMENT {
    ULONGLONG Address;
    ULONG Length;
    PMDL Mdl;                         // the host MDL the piece lies in (NULL for the header copy)
} TX_FRAGMENT;

#define TX_BUFFER_KIND_HOST 0xD3u     // described by host MDLs
#define TX_BUFFER_KIND_ETHERNET 0xCBu // a copy with its Ethernet header (soft-AP forwarding)
#define TX_HEADER_COPY_SIZE 24u

typedef struct _TX_BUFFER {
    PACKET_LINK Link;
    ULONG Index;                      // 0..2047
    UCHAR Status;                     // TX_BUFFER_HOST_FRAME for a host frame
    UCHAR UserPriority;
    UCHAR AccessCategory;
    USHORT FragmentCount;
    PPORT_BLOCK Port;
    PADAPTER_BLOCK Adapter;
    PNET_BUFFER_LIST NetBufferList;
    PNET_BUFFER NetBuffer;
    PTX_FRAME_RECORD FrameRecord;     // a frame the driver relays, else NULL
    UCHAR Header80211[32];
    TX_FRAGMENT Fragment[TX_BUFFER_MAX_FRAGMENTS];
    // Transmit queues and hard transmit (Xmit.h).  Fragment 0 is the
    // header copy in Header80211; Status is the record's origin.
    ULONG PortIndex;
    PVOID SendContext;                // the list's DOT11_EXTSTA_SEND_CONTEXT, or NULL
    PUCHAR HeaderPointer;             // &Header80211[0]
    ULONG DataLength;                 // the NET_BUFFER's DataLength
    UCHAR MdlCount;
    UCHAR Kind;                       // TX_BUFFER_KIND_*
    UCHAR WlanIndex[2];               // access-point path: the destination's WLAN index
    UCHAR AckRateIndex;               // access-point path: the destination's legacy rate index
    UCHAR Tid;
    UCHAR Queue;
    UCHAR QueueOut;                   // written when the record leaves its queue
    UCHAR ApFlag;                     // 1 queued by the access-point path
    UCHAR DescriptorCount;            // ring room the dequeue asks for (0)
    volatile UCHAR MoreFollows;       // read by the ring's doorbell batching
    UCHAR HasLlcSource;               // kind 0xCB: LlcSource holds the LLC/SNAP source
    UCHAR LlcSource[6];
    UCHAR PsFlags;                    // access point: TX_PS_* of a frame released from a power-save queue
} TX_BUFFER, *PTX_BUFFER;

#define TX_PS_MORE_DATA 0x01u         // more frames stay parked for the client
#define TX_PS_EOSP 0x02u              // the last frame of a U-APSD service period

// Lock[0] the queue lock, Lock[1] the runner lock (taken first), Lock[2] spare.
typedef struct _TX_QUEUE_LOCKS {
    NDIS_SPIN_LOCK Lock[3];
} TX_QUEUE_LOCKS;

#define TX_QUEUE_LOCK 0u
#define TX_QUEUE_RUNNER_LOCK 1u

// One transmit queue (guarded by its queue lock; Running by its runner lock).
typedef struct _TX_QUEUE {
    PACKET_LIST List;
    // List.Count as of the last queue-lock section that changed the list:
    // written (WriteNoFence) only under the queue lock, read without it.  A
    // reader gets a length that may be one section old; the interrupt's
    // re-poll stop test wants no better, and must not pay the lock per pass.
    volatile LONG Length;
    volatile UCHAR Running;           // a dequeue pass drains the queue
    // Moved by every lock section of a flush: a dequeue pass that holds
    // frames taken off the queue sees that the flush came after them.
    volatile LONG FlushGeneration;
} TX_QUEUE;

// The held EAPOL-Start frame (guarded by TX_RX_PACKET_BLOCK::TxLock).
typedef struct _TX_EAPOL_HOLD {
    UCHAR Armed;
    ULONG Length;                     // 0: the slot is empty
    PTX_BUFFER Record;
    UCHAR Queue;
} TX_EAPOL_HOLD;

struct _TX_RX_PACKET_BLOCK {
    PACKET_FREE_LIST FrameFree;
    TX_FRAME_RECORD Frame[TX_FRAME_RECORD_COUNT];
    ULONG FramesBuilt;
    TX_QUEUE_LOCKS Queue[TX_QUEUE_COUNT];
    PNDIS_RW_LOCK_EX TxRwLock;
    KEVENT TxEvent;
    NDIS_SPIN_LOCK TxLock;
    PACKET_FREE_LIST TxBufferFree;
    PTX_BUFFER TxBuffers;             // TX_BUFFER_COUNT records, one zero-filled allocation
    // Transmit queues (Xmit.h): 0 background, 1 best effort, 2 video, 3 voice, 4 multichannel.
    TX_QUEUE TxQueue[TX_QUEUE_COUNT];
    volatile LONG TxPendingTotal;     // frames on every queue and power-save queue (interlocked)
    volatile LONG FlushStatus;        // the status the last flush completed its frames with
    TX_EAPOL_HOLD EapolHold;
    volatile UCHAR RingLow;           // ring 0 below "FreeDescCount" during a pass
    // The host's transmit-paused byte (WDI data path) and the transmit
    // scheduler's "no free descriptor" byte.
    volatile UCHAR TxPaused;
    volatile UCHAR NoFreeDescriptor;
};

// ---- adapter record --------------------------------------------------------------------------------
typedef struct _KEY_MAPPING_NODE {
    PACKET_LINK Link;
    UCHAR PeerAddress[6];
    UCHAR Installed;
    UCHAR State;
    USHORT BeaconPeriod;
    USHORT Capability;
    UCHAR Bssid[6];
    UCHAR TransmitterAddress[6];
    LARGE_INTEGER Time;
} KEY_MAPPING_NODE, *PKEY_MAPPING_NODE;

typedef struct _NDIS_DATAPATH_CONTEXT {
    volatile LONG ReceivedFrames;     // the adapter's receive counter
    volatile LONG ForwardsRefused;
    KEY_MAPPING_NODE KeyNode[KEY_MAPPING_NODE_COUNT];
    PACKET_LIST KeyFree;
    PACKET_LIST KeyInUse;
    NDIS_SPIN_LOCK KeyLock;
    NDIS_SPIN_LOCK AdapterLock;
    UCHAR LocksInitialised;
    ULONG LocksCounted;               // spin locks counted as initialised
} NDIS_DATAPATH_CONTEXT, *PNDIS_DATAPATH_CONTEXT;

// The per-port receive inputs (PORT_BLOCK.Rx).  The receive state is the
// host data path's; the others are written by the connection and
// operation-mode code.
typedef struct _NDIS6_RX_PORT {
    ULONG ReceiveState;               // RX_PORT_STATE_*; written by the host's threads, read atomically
    ULONG OperationWord;
    ULONG PhyId;
    LONG LastRssi;
    LONG P2pLinkRssi;                 // the Wi-Fi Direct link tracked by port sub-mode 3
} NDIS6_RX_PORT;

// ---- list helpers (the caller holds the list's lock) ------------------------------------------------
void PacketListAppend(PPACKET_LIST list, PPACKET_LINK link);
// Puts a link at the head: free lists hand the record given back last out
// first, so a steady flow keeps reusing the same few, cache-warm records.
void PacketListPushHead(PPACKET_LIST list, PPACKET_LINK link);
PPACKET_LINK PacketListRemoveHead(PPACKET_LIST list);
// Moves every link of `front` (left empty) to the head of `list`, in order.
void PacketListPrepend(PPACKET_LIST list, PPACKET_LIST front);
// Moves every link of `back` (left empty) to the tail of `list`, in order.
void PacketListAppendList(PPACKET_LIST list, PPACKET_LIST back);

// ---- receive indication -----------------------------------------------------------------------------
void Ndis6CommonReportEthFrameToLLC(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR frame, USHORT length,
                                    UCHAR userPriority, UCHAR raw, UCHAR indicateNow);
void Ndis6CommonReportAMSDUEthFrameToLLC(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR mpdu, ULONG length,
                                         UCHAR userPriority, UCHAR indicateNow);
// A two-MSDU aggregate: behind the 24-byte header the first MSDU
// (`firstLength` bytes), the second's 14-byte header and the second MSDU
// (`secondLength`); each goes up under the frame's header, the first in
// place, the second in a copy of its own.
void Ndis6CommonReportEthFrameToLLCAgg(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PUCHAR header, ULONG secondLength,
                                       ULONG firstLength, UCHAR userPriority);
// `timestamp` NULL: none.
void Ndis6CommonFillReceiveContext(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PDOT11_EXTSTA_RECV_CONTEXT context,
                                   const ULONGLONG* timestamp);
// The receive node behind a list the driver indicated (NULL for any other list).
PRX_RECEIVE_NODE Ndis6CommonRecvNodeOf(PADAPTER_BLOCK adapter, PNET_BUFFER_LIST list);
// Gives every list of the chain back: its node returns to the free list and
// the pending-receive count falls by one per list.  Lists that are not the
// driver's receive lists are traced and left alone.
void Ndis6CommonReturnRecvNetBufferLists(PADAPTER_BLOCK adapter, PNET_BUFFER_LIST chain);

// ---- forwarding between soft-AP clients ----------------------------------------------------------
PTX_BUFFER Ndis6CommonAllocateNdisNetBufferList(PADAPTER_BLOCK adapter, ULONG portNumber, const UCHAR* frame,
                                                ULONG length);
// Puts a forwarded frame's record and TX_BUFFER back on their free lists.
void Ndis6CommonReleaseForward(PADAPTER_BLOCK adapter, PTX_BUFFER txBuffer);
