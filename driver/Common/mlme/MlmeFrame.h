// Management frame header, frame assembly, TIM parsing and the random-byte
// generator.
//
//   802.11 management header (24 bytes, little-endian):
//    0 frame control   2 duration   4 address 1   10 address 2 (own)
//   16 address 3       22 sequence control (filled by the transmit path)
#pragma once

#include "Common/KqBase.h"

KQ_PACK_BEGIN
typedef struct _HEADER_802_11 {
    USHORT FrameControl;
    USHORT Duration;
    UCHAR Addr1[6];
    UCHAR Addr2[6];
    UCHAR Addr3[6];
    USHORT SequenceControl;
} HEADER_802_11, *PHEADER_802_11;
KQ_PACK_END
static_assert(sizeof(HEADER_802_11) == 24, "management header is 24 bytes");
static_assert(KQ_FIELD_OFFSET(HEADER_802_11, Addr2) == 10, "address 2 at 10");
static_assert(KQ_FIELD_OFFSET(HEADER_802_11, SequenceControl) == 22, "sequence control at 22");

#define MGMT_SUBTYPE_ASSOC_REQ 0
#define MGMT_SUBTYPE_ASSOC_RSP 1
#define MGMT_SUBTYPE_REASSOC_REQ 2
#define MGMT_SUBTYPE_REASSOC_RSP 3
#define MGMT_SUBTYPE_PROBE_REQ 4
#define MGMT_SUBTYPE_PROBE_RSP 5
#define MGMT_SUBTYPE_BEACON 8
#define MGMT_SUBTYPE_ATIM 9
#define MGMT_SUBTYPE_DISASSOC 10
#define MGMT_SUBTYPE_AUTH 11
#define MGMT_SUBTYPE_DEAUTH 12
#define MGMT_SUBTYPE_ACTION 13
#define MGMT_SUBTYPE_ACTION_NO_ACK 14

// The 24-byte header of an action frame: management subtype 13, address 2
// the port's own address.
void ActionFrameHeaderInit(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PHEADER_802_11 header, const UCHAR* addr1,
                           const UCHAR* addr3);

// End marker of MakeFrameFromFields' (length, pointer) pairs.
#define END_OF_ARGS 0xFFFFFFFFu

void MgntFrameHeaderInit(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PHEADER_802_11 header, UCHAR subtype,
                         UCHAR toDs, const UCHAR* addr1, const UCHAR* addr3);

// Concatenates (ULONG length, const void* pointer) pairs, ended by
// END_OF_ARGS, into `buffer`, which holds MLME_BUFFER_SIZE bytes.  Returns
// the total length and stores it in *totalLength.  A field that would run
// past the buffer is not copied: the assembly stops, *totalLength and the
// result are 0 (callers treat 0 as "nothing to send").
ULONG MakeFrameFromFields(PUCHAR buffer, PULONG totalLength, ...);

// Reads a TIM element (id 0, length 1, DTIM count 2, DTIM period 3, bitmap
// control 4, partial virtual bitmap from 5).  The caller's element walk has
// checked that 2 + length bytes lie inside the frame; nothing past the
// element's own length is read.  A TIM shorter than its 4 fixed bytes, or
// whose bitmap does not reach the station's byte, reports no own bit.
BOOLEAN GetTimIEInfo(const UCHAR* tim, USHORT aid, PUCHAR elementLength, PUCHAR groupTraffic,
                     PUCHAR dtimCount, PUCHAR dtimPeriod, PUCHAR ownBit);

// Feedback mask of the Galois LFSR (x^32 + x^22 + x^2 + x + 1, maximal).
#define LFSR_FEEDBACK_MASK 0x80200003u

void LfsrSetSeed(PADAPTER_BLOCK adapter, ULONG seed);
UCHAR RandomLfsrByte(PADAPTER_BLOCK adapter);
