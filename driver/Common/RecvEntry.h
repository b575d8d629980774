// The receive entry: the chip's receive descriptor in front of every buffer
// of the frame ring, its parser, the receive-signal record and the first
// step of the receive path (N6PciProcessRxPacket), which finds the frame's
// port, keeps the port's signal averages and hands the frame to the
// access-point or the station receive path.
//
//   Receive buffer:  DW0..DW3 (16 bytes), the groups DW0 announces in the
//   order 4 (16), 1 (16, packet number), 2 (8), 3 (24, receive vector), two
//   bytes of padding when DW1 bit 22 is set, then the 802.11 frame.
//
// Every length and offset comes from the chip: the parser checks each
// against the DMA length before anything behind it is read.  Runs in the
// receive DPC, one buffer at a time, so the adapter fields it writes are
// not locked.
#pragma once

#include "Common/KqBase.h"

// ---- descriptor --------------------------------------------------------------------------------
#define RX_DESC_FIXED_SIZE 16u
#define RX_GROUP1_SIZE 16u
#define RX_GROUP2_SIZE 8u
#define RX_GROUP3_SIZE 24u
#define RX_GROUP4_SIZE 16u
#define RX_HEADER_PADDING 2u
#define RX_MIN_FRAME_SIZE 24u        // a whole three-address header
#define RX_PS_POLL_SIZE 16u
#define RX_MAX_BYTE_COUNT 8192u
#define RX_BSSID_INDEX_NONE 15u
#define RX_WLAN_INDEX_NONE 0xFFu

KQ_PACK_BEGIN
typedef struct _RX_DESCRIPTOR {
    ULONG Dw0;   // 0-15 byte count, 16-19 packet flag, 25-28 groups 1-4, 29-31 packet type
    ULONG Dw1;   // 1 unicast to own, 2-3 group, 6-7 key index, 8-15 channel, 22 padding,
                 // 23 check bypass, 24-25 A-MSDU format, 26-31 BSSID index
    ULONG Dw2;   // 0-7 WLAN index, 8-11 TID, 12-15 security mode, 17 FCS, 18-19 decrypt
                 // problem, 20 ICV, 21 TKIP MIC, 22-25 frame errors, 27 fragment, 31 no reorder
    ULONG Dw3;   // 8 network-list-offload match, 13-28 wake flags
} RX_DESCRIPTOR, *PRX_DESCRIPTOR;
KQ_PACK_END
static_assert(sizeof(RX_DESCRIPTOR) == RX_DESC_FIXED_SIZE, "receive descriptor is 16 bytes");
static_assert(KQ_FIELD_OFFSET(RX_DESCRIPTOR, Dw2) == 8, "DW2 at 8");
static_assert(KQ_FIELD_OFFSET(RX_DESCRIPTOR, Dw3) == 12, "DW3 at 12");

#define RXD_BYTE_COUNT(d) ((d)->Dw0 & 0xFFFFu)
#define RXD_PKT_FLAG(d) (((d)->Dw0 >> 16) & 0xFu)
#define RXD_STATUS_COUNT(d) (((d)->Dw0 >> 16) & 0x1Fu)
#define RXD_GROUP1(d) (((d)->Dw0 >> 25) & 1u)
#define RXD_GROUP2(d) (((d)->Dw0 >> 26) & 1u)
#define RXD_GROUP3(d) (((d)->Dw0 >> 27) & 1u)
#define RXD_GROUP4(d) (((d)->Dw0 >> 28) & 1u)
#define RXD_PKT_TYPE(d) ((d)->Dw0 >> 29)
#define RXD_UNICAST_TO_ME(d) (((d)->Dw1 >> 1) & 1u)
#define RXD_GROUP_ADDRESSED(d) (((d)->Dw1 >> 2) & 3u)
#define RXD_KEY_INDEX(d) (((d)->Dw1 >> 6) & 3u)
#define RXD_CHANNEL(d) (((d)->Dw1 >> 8) & 0xFFu)
#define RXD_PADDING(d) (((d)->Dw1 >> 22) & 1u)
#define RXD_CHECK_BYPASS(d) (((d)->Dw1 >> 23) & 1u)
#define RXD_AMSDU_FORMAT(d) (((d)->Dw1 >> 24) & 3u)
#define RXD_BSSID_INDEX(d) ((d)->Dw1 >> 26)
#define RXD_WLAN_INDEX(d) ((d)->Dw2 & 0xFFu)
#define RXD_TID(d) (((d)->Dw2 >> 8) & 0xFu)
#define RXD_SEC_MODE(d) (((d)->Dw2 >> 12) & 0xFu)
#define RXD_FCS_ERROR(d) (((d)->Dw2 >> 17) & 1u)
#define RXD_DECRYPT_PROBLEM(d) (((d)->Dw2 >> 18) & 3u)
#define RXD_ICV_ERROR(d) (((d)->Dw2 >> 20) & 1u)
#define RXD_TKIP_MIC_ERROR(d) (((d)->Dw2 >> 21) & 1u)
#define RXD_FRAME_ERRORS(d) (((d)->Dw2 >> 22) & 0xFu)
#define RXD_FRAGMENT(d) (((d)->Dw2 >> 27) & 1u)
#define RXD_NO_REORDER(d) (((d)->Dw2 >> 31) & 1u)
#define RXD_NLO_MATCH(d) (((d)->Dw3 >> 8) & 1u)
#define RXD_WAKE_FLAGS(d) (((d)->Dw3 >> 13) & 0xFFFFu)

// The receive-signal record passed down the receive path.
KQ_PACK_BEGIN
typedef struct _RX_SIGNAL_INFO {
    CHAR Rssi[3];          // dBm of chains 0, 1, 2
    UCHAR Unfilled[4];
    UCHAR RxVector[4];     // receive-vector bytes 12-15
} RX_SIGNAL_INFO, *PRX_SIGNAL_INFO;
KQ_PACK_END
static_assert(sizeof(RX_SIGNAL_INFO) == 11, "receive-signal record is 11 bytes");
static_assert(KQ_FIELD_OFFSET(RX_SIGNAL_INFO, RxVector) == 7, "raw receive-vector bytes at 7");

// Chain 2 is not measured by the receive vector: it carries the unused-chain
// value that the strongest-chain choice skips.
#define RX_RSSI_UNUSED_CHAIN ((CHAR)-127)

// ---- what the receive path refused (diagnostics; the receive DPC is the only writer) -------
typedef struct _RECV_COUNTERS {
    volatile LONG Entered;          // buffers handed to the receive entry
    volatile LONG ShortBuffer;      // DMA length below the fixed descriptor
    volatile LONG BadByteCount;     // zero, or past the DMA length
    volatile LONG BadOffset;        // groups and padding past the byte count
    volatile LONG ShortFrame;       // fewer than 24 bytes of frame
    volatile LONG UnknownType;
    volatile LONG NoPort;
    volatile LONG ErrorDrops;       // refused by the receive-error check
    volatile LONG Dispatched;       // reached the station or access-point path
    volatile LONG MgmtQueued;       // management frames the MLME queue took
    volatile LONG MgmtDropped;      // management frames refused (checks or queue)
    // The data path: where its frames went (RecvDatapath.cpp, BlockAckReorder.cpp).
    volatile LONG DataDelivered;    // MSDUs handed to the receive indication
    volatile LONG DataDropped;      // data frames refused by a check or the framing
    volatile LONG DataToMlme;       // EAPOL frames handed to the MLME queue
    volatile LONG DataHeld;         // EAPOL or identity frames kept for the connection code
    volatile LONG FragHeld;         // fragments waiting in a defragmentation slot
    volatile LONG Reordered;        // frames stored in a reorder buffer
} RECV_COUNTERS, *PRECV_COUNTERS;

// ---- per-adapter receive state (ADAPTER_BLOCK::Recv) ----------------------------------------
typedef struct _RECV_CONTEXT {
    // Of the frame being processed; overwritten by the next one.
    UCHAR AmsduFlag;
    ULONG AmsduFormat;
    UCHAR GroupReplayCheck;
    // The channel of the last received frame (read by the transmit side).
    volatile UCHAR LastRxChannel;
    // The channel of the frame being queued for the MLME (0 outside the
    // receive path's own hand-off), kept with the queue element.
    volatile UCHAR QueueChannel;
    // 3 while the adapter runs as a sniffer: frames pass the checks unexamined.
    UCHAR NetworkType;
    // Set by the power-state request while the adapter enters low power.
    volatile UCHAR LowPowerEntering;
    ULONG64 Received;               // frames that reached the dispatch
    ULONG PastErrorCheck;
    ULONG64 LastBeaconTime;         // system time of the joined network's last frame
    volatile LONG JoinedBeaconCount;
    RECV_COUNTERS Counters;
    // Data path statistics and inputs.
    ULONG UnicastDataFrames;
    ULONG UnicastDataBytes;
    ULONG64 GroupDataFrames;
    ULONG AggregatedFrames;
    ULONG LateFrames;               // reordering: behind the window or repeated
    ULONG GoAssociationWord;        // non-zero while a group-owner association runs (Wi-Fi Direct)
} RECV_CONTEXT, *PRECV_CONTEXT;

// ---- per-port receive state (PORT_BLOCK::Recv) -----------------------------------------------
#define RECV_PHY_RECORDS 5u
#define RECV_PHY_COUNTERS 18u
#define RECV_PHY_RECEIVED 10u          // the 11th counter
#define RECV_PHY_FCS_ERRORS 17u        // the 18th

typedef struct _RECV_MAC_COUNTERS {
    ULONG64 Received;
    ULONG64 TkipLocalMicFailures;
    ULONG64 TkipIcvErrors;
    ULONG64 CcmpDecryptErrors;
    ULONG64 WepUndecryptable;
    ULONG64 WepIcvErrors;
    ULONG64 DecryptSuccess;
    ULONG64 DecryptFailure;
} RECV_MAC_COUNTERS;

typedef struct _RECV_PORT_STATE {
    CHAR RssiSample[3];
    CHAR RssiAverage[3];
    SHORT RssiSum[3];               // eight times the average
    UCHAR RxVectorRaw[4];
    // Port 0 only.  The receive entry writes it while statistics queries and
    // the other ports' receive paths read it: whole words, through the two
    // helpers below.
    LONG LastRxVector[RX_GROUP3_SIZE / 4];
    // Set by the connect and roam tasks: the host protects the port's data itself.
    UCHAR HostEncryption;
    // 3 or 4 lets frames with decryption-problem bits through on a host-encryption port.
    UCHAR HostDecryptPass;
    USHORT MissedBeacons;
    ULONG CurrentPhy;               // index of the PHY record in use
    RECV_MAC_COUNTERS Unicast;
    RECV_MAC_COUNTERS Group;
    ULONG64 ExcludedUnicast;
    ULONG64 ExcludedGroup;
    ULONG64 MicFailures;
    ULONG64 Phy[RECV_PHY_RECORDS][RECV_PHY_COUNTERS];
    // Data path state (RecvDatapath.cpp); the host's settings and the
    // connection code's flags are written by their owners.
    UCHAR ExcludeUnencrypted;       // the host's exclude-unencrypted setting
    UCHAR HoldIdentity;             // set by the association request builder
    PUCHAR HeldIdentity;            // an MLME buffer, or NULL
    ULONG HeldIdentityLength;
    ULONG LastEapolSeq;
    UCHAR RetrySeen[2];
    // The statistics copy of port 0's last receive vector, refreshed by the
    // unicast data path (its one writer) under its lock.
    NDIS_SPIN_LOCK StatsLock;
    UCHAR StatsRxVector[RX_GROUP3_SIZE] KQ_GUARDED_BY(StatsLock);
} RECV_PORT_STATE, *PRECV_PORT_STATE;

// The vector is kept as little-endian words, each written and read whole;
// the bytes move a word at a time (a byte-wise copy costs the reader a
// stalled load when it compares the copy).
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the receive vector words are little-endian");
static KQ_FORCEINLINE void RecvStoreLastRxVector(PRECV_PORT_STATE s, const UCHAR* group3) {
    for (ULONG i = 0; i < RX_GROUP3_SIZE / 4; i++) {
        LONG w;
        __builtin_memcpy(&w, group3 + 4 * i, 4);
        WriteNoFence(&s->LastRxVector[i], w);
    }
}
static KQ_FORCEINLINE void RecvLoadLastRxVector(const RECV_PORT_STATE* s, UCHAR* out) {
    for (ULONG i = 0; i < RX_GROUP3_SIZE / 4; i++) {
        const LONG w = ReadNoFence(&s->LastRxVector[i]);
        __builtin_memcpy(out + 4 * i, &w, 4);
    }
}

// ---- interfaces ---------------------------------------------------------------------------------
// Called by the ring service for each frame buffer of the frame ring, with
// the length the ring descriptor reported (never more than the buffer).
void N6PciProcessRxPacket(PADAPTER_BLOCK adapter, PUCHAR buffer, ULONG length);

// Parses the descriptor of `buffer` (dmaLength bytes).  Returns the 802.11
// header, or NULL when the descriptor does not fit the buffer (counted and
// traced).  *payloadLength: the frame bytes behind the header offset.  A
// group pointer is written only when its group is present.
PUCHAR RecvParseRxDescriptor(PADAPTER_BLOCK adapter, PUCHAR buffer, ULONG dmaLength, PUSHORT payloadLength,
                             PRX_DESCRIPTOR descriptor, PUCHAR* group3, PUCHAR* group1);
// Copies group 3 into port 0's last receive vector and fills `signal`.
void ParseRxVGroup(PADAPTER_BLOCK adapter, ULONG unused, PRX_SIGNAL_INFO signal, const UCHAR* group3);
// RCPI to dBm: min(rcpi, 220) / 2 - 110.
CHAR RecvRcpiToRssi(UCHAR rcpi);
// The port's running signal averages belong to the receive path; the link
// down starts them again and the periodic and statistics paths read them,
// each value whole.
void RecvResetPortSignal(PPORT_BLOCK port, CHAR rssi);
CHAR RecvPortRssiAverage(const PORT_BLOCK* port, ULONG chain);
// The port of a frame whose WLAN index names none (port 0 unless an address matches).
void RecvGetMacContext(PADAPTER_BLOCK adapter, const UCHAR* header, PPORT_BLOCK* port);
