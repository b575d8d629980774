// The chip's transmit descriptor (TXD) and its writer, with the air-time
// rule the senders use for Duration fields.
//
//   Long form, 32 bytes (DW0-DW7), little-endian:
//   DW0  0-15 byte count (frame + 32), 25 second flag, 26-30 queue index, 31 port index
//   DW1  0-7 WLAN index, 8-12 header length, 13-14 header format 2, 15 long form,
//        17 header padding, 21-23 TID, 25 management, 26-31 own-MAC index
//   DW2  0-3 subtype, 4-5 type (management rate), 10 group, 14-15 fragment position,
//        29 block-ack, 31 fixed rate
//   DW3  0 no acknowledgement, 1 protected, 11-15 retry limit
//   DW5  0-7 TX-status id, 9-10 transmit status wanted
//   DW6  fixed rate: 16-21 rate code or MCS, 22-24 mode
//   DW7  16-19 subtype, 20-23 type (other frames), 24-31 block-ack mark
#pragma once

#include "Common/KqBase.h"

#define TXD_LONG_SIZE 32u
#define TXD_SHORT_SIZE 12u
#define TXD_REQUEST_SIZE 114u

// What a sender fills (zeroed first) for the descriptor writer.  The fields
// after FixedRate are the senders' own and are not read by the writer.
KQ_PACK_BEGIN
typedef struct _TXD_REQUEST {
    USHORT FrameLength;
    UCHAR HeaderLength;
    UCHAR QueueIndex;
    UCHAR PortIndex;          // chip port index: 1 management, 0 data
    UCHAR SecondFlag;
    UCHAR WlanIndex;
    UCHAR AckExpected;
    UCHAR Tid;
    UCHAR OwnMacIndex;
    UCHAR Cipher;
    UCHAR Padding;
    UCHAR FragmentPosition;
    UCHAR TxStatusId;
    USHORT FrameType;
    USHORT FrameSubtype;
    UCHAR PortNumber;
    UCHAR ShortDescriptor;
    UCHAR GroupAddressed;
    UCHAR Eapol;
    UCHAR GroupFlag;
    UCHAR ManagementRate;
    UCHAR BlockAck;
    UCHAR FixedRate;
    // Senders' fields.
    UCHAR P2pPort;
    UCHAR AckRateIndex;
    UCHAR OfdmOnly;           // 4 on 5 GHz and Wi-Fi Direct ports
    UCHAR NdpAnnouncement;
    UCHAR NotNdpAnnouncement;
    UCHAR P2pTxStatusId;
    UCHAR BarFlag;
    USHORT BarStartSequence;
    UCHAR Reserved[TXD_REQUEST_SIZE - 35];
} TXD_REQUEST, *PTXD_REQUEST;
KQ_PACK_END
static_assert(sizeof(TXD_REQUEST) == TXD_REQUEST_SIZE, "transmit-descriptor request is 114 bytes");
static_assert(KQ_FIELD_OFFSET(TXD_REQUEST, FrameType) == 14, "frame type at 14");
static_assert(KQ_FIELD_OFFSET(TXD_REQUEST, P2pPort) == 26, "senders' fields from 26");

// Writes the descriptor at `descriptor` (32 or 12 bytes; for data frames the
// 32 bytes behind the long form are zeroed too).
void XmitWriteTxD(PADAPTER_BLOCK adapter, PUCHAR descriptor, const TXD_REQUEST* request);
// Air time in microseconds of `length` bytes at rate index `rate` (0-3 CCK
// 1, 2, 5.5, 11 Mb/s; 4-11 OFDM 6 to 54 Mb/s).
USHORT XmitGetTxDuration(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG rate, ULONG length);
