// The driver's own TLV stream and the fixed-entry container pool under it.
//
// Record format (as WDI's): u16 type, u16 length, then length bytes of value,
// little-endian, no padding.  A container record's value is a sequence of
// records and its length counts all of them, headers included.
//
//   +--------+--------+----------------------------+
//   | type   | length | value (length bytes)       |
//   +--------+--------+----------------------------+
//     2 bytes  2 bytes
//
// A writer streams into a pooled data buffer: TlvsOpen(NULL, 0, reserved) ->
// TlvsAddTlv / TlvsAppendData / TlvsBeginNested / TlvsEndNested ->
// TlvsGetBuffer, TlvsGetLength -> TlvsClose.  A reader streams over the
// caller's bytes: TlvsOpen(buffer, length, 0) -> TlvRead until it returns 0,
// TlvsEnterNested after a container it wants to read into -> TlvsClose.
//
// Stream records and data buffers come from two containers shared by every
// adapter: the first adapter's bring-up creates them with its settings, each
// further bring-up takes a reference, and the last teardown destroys them.
// A stream belongs to the thread that opened it and takes no lock; the
// containers lock around taking and returning entries (DISPATCH_LEVEL).
#pragma once

#include "Common/KqBase.h"
#include "os/wdi.h"

#define KQ_TAG_TLV KQ_POOL_TAG('Q', 'K', '5', '4')

// ---- fixed-entry container ------------------------------------------------------------
typedef BOOLEAN CONTAINER_INIT_ROUTINE(PVOID entry);   // FALSE: the entry cannot be used
typedef void CONTAINER_ENTRY_ROUTINE(PVOID entry);

#define CONTAINER_FLAG_INITIALISED 0x01u
#define CONTAINER_FLAG_CONTIGUOUS 0x02u

typedef struct _CONTAINER_STATS {
    ULONG Allocations;      // entries taken from the free stack
    ULONG PeakInUse;
    ULONG ExtraAllocations;
    ULONG PeakExtra;
    ULONG FailedAllocations;
    ULONG InUseSum;         // in-use count after each allocation, summed
    ULONG ExtraSum;         // extra count after each extra allocation, summed
} CONTAINER_STATS;

typedef struct _CONTAINER {
    KSPIN_LOCK Lock;
    KIRQL SavedIrql;
    UCHAR Flags;                  // CONTAINER_FLAG_*
    ULONG EntrySize;
    ULONG Count;                  // preallocated entries
    ULONG MaxExtra;
    ULONG FreeCount;              // preallocated entries on the free stack
    ULONG InUseCount;             // preallocated entries handed out
    ULONG ExtraCount;             // extra entries handed out
    CONTAINER_INIT_ROUTINE* Init;
    CONTAINER_ENTRY_ROUTINE* Deinit;
    CONTAINER_ENTRY_ROUTINE* Reset;
    CONTAINER_STATS Stats;
    PUCHAR Block;                 // contiguous entries
    ULONG BlockSize;
    PVOID* Entries;               // free stack: slots below FreeCount hold free entries
} CONTAINER, *PCONTAINER;

// 0 success; 1 failure or already initialised.
ULONG ContainerInit(PCONTAINER container, ULONG count, ULONG maxExtra, ULONG entrySize, ULONG contiguous,
                    CONTAINER_INIT_ROUTINE* init, CONTAINER_ENTRY_ROUTINE* deinit, CONTAINER_ENTRY_ROUTINE* reset);
PVOID ContainerAllocEntry(PCONTAINER container, PUCHAR isExtra);
PVOID ContainerAllocExtraEntry(PCONTAINER container);   // container lock held
BOOLEAN ContainerFreeEntry(PCONTAINER container, PVOID entry, UCHAR isExtra);
BOOLEAN ContainerFreeExtraEntry(PCONTAINER container, PVOID entry);   // container lock held
ULONG ContainerDeInit(PCONTAINER container);
void StatsDisplay(const CONTAINER* container, const char* label);

// ---- TLV stream ---------------------------------------------------------------------------
#define TLV_HEADER_SIZE 4u
#define TLV_MAX_NESTING 16

#define TLV_FLAG_OWNS_BUFFER 0x01u
#define TLV_FLAG_RECORD_EXTRA 0x02u
#define TLV_FLAG_BUFFER_EXTRA 0x04u
#define TLV_FLAG_MALFORMED 0x08u   // a reader met a record that breaks its container

typedef struct _TLV_NEST_STACK {
    ULONG64* Slots;               // TLV_MAX_NESTING slots
    LONG Top;                     // -1 when empty
    LONG Walk;
    USHORT Capacity;
} TLV_NEST_STACK, *PTLV_NEST_STACK;

typedef struct _TLV_STREAM {
    PUCHAR Start;
    ULONG Length;
    PUCHAR Cursor;
    ULONG Room;                   // bytes left for writing
    UCHAR Flags;                  // TLV_FLAG_*
    USHORT ReservedLength;        // kept free at the start of a pooled buffer
    PTLV_NEST_STACK Stack;        // writer: open container headers; reader: bytes left per container
    PUCHAR Current;               // the record last added or read
} TLV_STREAM, *PTLV_STREAM;

// Five registry settings; 0 success, 1 failure.  A further call while the
// pools exist takes a reference (0) and keeps the existing pools.
ULONG TlvMemInit(ULONG streams, ULONG streamExtras, ULONG buffers, ULONG bufferExtras, ULONG bufferSize);
ULONG TlvMemInitWrapper(ULONG streams, ULONG streamExtras, ULONG buffers, ULONG bufferExtras, ULONG bufferSize);
// Drops one reference; the last destroys both containers.  Returns the
// result of destroying the buffer container (0), or 1 when nothing was held.
ULONG TlvMemDeInit(void);
// The containers, for diagnostics and tests.
PCONTAINER TlvMemStreamContainer(void);
PCONTAINER TlvMemBufferContainer(void);

PTLV_STREAM TlvsOpen(PUCHAR buffer, ULONG length, USHORT reservedHeaderLength);
PTLV_STREAM TlvsAlloc(BOOLEAN withBuffer);
void TlvsClose(PTLV_STREAM stream);

ULONG TlvsAddTlv(PTLV_STREAM stream, USHORT type, USHORT length, const VOID* value);
ULONG TlvsAppendData(PTLV_STREAM stream, ULONG n, const VOID* data);
ULONG TlvsBeginNested(PTLV_STREAM stream, USHORT type);
void TlvsEndNested(PTLV_STREAM stream);

ULONG TlvRead(PTLV_STREAM stream, PUSHORT type, PUSHORT length, PUCHAR* value);
ULONG TlvsEnterNested(PTLV_STREAM stream);
ULONG TlvCheckIntegrity(PTLV_STREAM stream, ULONG length);

PUCHAR TlvsGetBuffer(const TLV_STREAM* stream);
ULONG TlvsGetLength(const TLV_STREAM* stream);

// ---- network list offload -------------------------------------------------------------
#define NLO_MAX_NETWORKS 10
#define NLO_MAX_ALGORITHM_PAIRS 10
#define NLO_MAX_CHANNELS 16

// WDI TLV ids (WDI_TLV_SSID_OFFLOAD, WDI_TLV_CHANNEL_LIST, ...): os/wdi_ids.h,
// the tree's one id table, generated from the WDI reference tables.
#define WDI_MESSAGE_HEADER_SIZE ((ULONG)sizeof(WDI_MESSAGE_HEADER))

typedef struct _NLO_ALGORITHM_PAIR {
    ULONG AuthAlgorithm;
    ULONG CipherAlgorithm;
} NLO_ALGORITHM_PAIR;

typedef struct _NLO_CHANNEL {
    ULONG ChannelNumber;
    ULONG Second;                 // as the host sent it
} NLO_CHANNEL;

typedef struct _NLO_NETWORK {
    UCHAR Ssid[32];
    UCHAR SsidLength;
    UCHAR PairCount;
    NLO_ALGORITHM_PAIR Pairs[NLO_MAX_ALGORITHM_PAIRS];
    UCHAR ChannelCount;
    NLO_CHANNEL Channels[NLO_MAX_CHANNELS];
    ULONG HiddenProbePermitted;
} NLO_NETWORK;

typedef struct _NLO_CONFIG {
    UCHAR Sequence;
    UCHAR Requested;
    UCHAR Running;
    ULONG Flags;
    ULONG Value1;
    ULONG Value2;
    ULONG FastScanPeriod;
    ULONG FastScanIterations;
    ULONG Value5;
    ULONG NetworkCount;
    NLO_NETWORK Networks[NLO_MAX_NETWORKS];
} NLO_CONFIG, *PNLO_CONFIG;

// Reads the network-list-offload property message (the request's
// information buffer: the 16-byte WDI header, then TLVs) into `config`.
// STATUS_SUCCESS, STATUS_INVALID_PARAMETER for a message too short for its
// header, STATUS_INSUFFICIENT_RESOURCES without a stream, or
// STATUS_INVALID_BUFFER_SIZE when a record breaks its container (what was
// read before it stays).
NTSTATUS WdiParserSetNetworkListOffload(PADAPTER_BLOCK adapter, const VOID* informationBuffer,
                                        ULONG informationBufferLength, PNLO_CONFIG config);
