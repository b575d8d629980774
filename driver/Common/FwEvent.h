// Firmware events: the entry from the receive classification, the
// download-mode and runtime dispatchers, the tagged capability records, and
// the adapter's record of what the events reported (FW_EVENT_CONTEXT).
//
// Events are outside input: every field is read through FW_READER bounded by
// the received length.  Dispatchers run in the receive DPC (DISPATCH_LEVEL).
#pragma once

#include "Common/KqAtomic.h"
#include "Common/KqBase.h"

// ---- FW_EVENT_HEADER (offsets from the start of the receive buffer) ---------------
//  0x00 16 bytes receive descriptor (word at 0x02 & 0xE00F == 0xE000 for events)
//  0x10 u16 event length   0x12 u16 packet type id 0xE000   0x14 u8 event id
//  0x15 u8 sequence number 0x18 u8 init status / extended event id
//  0x1C payload
KQ_PACK_BEGIN
typedef struct _FW_EVENT_HEADER {
    UCHAR RxDescriptor[16];
    USHORT EventLength;
    USHORT PacketTypeId;
    UCHAR EventId;
    UCHAR SeqNum;
    UCHAR Reserved16[2];
    UCHAR StatusOrExtEventId;
    UCHAR Reserved19[3];
} FW_EVENT_HEADER;
KQ_PACK_END
static_assert(sizeof(FW_EVENT_HEADER) == 0x1C, "event header is 28 bytes");
static_assert(KQ_FIELD_OFFSET(FW_EVENT_HEADER, EventLength) == 0x10, "length at 0x10");
static_assert(KQ_FIELD_OFFSET(FW_EVENT_HEADER, EventId) == 0x14, "event id at 0x14");
static_assert(KQ_FIELD_OFFSET(FW_EVENT_HEADER, StatusOrExtEventId) == 0x18, "status at 0x18");

#define FW_EVENT_HEADER_SIZE 0x1Cu
#define FW_EVENT_PACKET_TYPE_ID 0xE000u
#define FW_EVENT_DESC_MASK 0xE00Fu

// FW_INIT_EVENT_ID
#define INIT_EVENT_ID_CMD_RESULT 1
#define INIT_EVENT_ID_ACCESS_REG 2
#define INIT_EVENT_ID_PENDING_ERROR 3
#define INIT_EVENT_ID_PATCH_SEMA_CTRL 4

// FW_EVENT_ID
#define EVENT_ID_NIC_CAPABILITY 0x01
#define EVENT_ID_LINK_QUALITY 0x02
#define EVENT_ID_ACCESS_REG 0x05
#define EVENT_ID_SLEEPY_INFO 0x07
#define EVENT_ID_RX_ADDBA 0x0A
#define EVENT_ID_RX_DELBA 0x0B
#define EVENT_ID_ACTIVATE_STA_REC 0x0C
#define EVENT_ID_SCAN_DONE 0x0D
#define EVENT_ID_TX_DONE 0x0F
#define EVENT_ID_CH_PRIVILEGE 0x10
#define EVENT_ID_BSS_ABSENCE_PRESENCE 0x11
#define EVENT_ID_BSS_BEACON_TIMEOUT 0x13
#define EVENT_ID_SW_DBG_CTRL 0x17
#define EVENT_ID_STA_AGING_TIMEOUT 0x19
#define EVENT_ID_SEND_DEAUTH 0x1B
#define EVENT_ID_STA_STATISTICS 0x21
#define EVENT_ID_NLO_DONE 0x23
#define EVENT_ID_ADD_PKEY_DONE 0x24
#define EVENT_ID_DEBUG_MSG 0x27
#define EVENT_ID_TX_ADDBA 0x2E
#define EVENT_ID_CHIP_CONFIG 0x44
#define EVENT_ID_BSS_BEACON_WOW_TIMEOUT 0x71
#define EVENT_ID_BSS_WOW_GTK_ERR 0x72
#define EVENT_ID_COEX_CTRL 0x7C
#define EVENT_ID_WLAN_INFO 0xCD
#define EVENT_ID_MIB_INFO 0xCE
#define EVENT_ID_PCIE_LINK_STATE_COUNTER 0xDA   // unnamed by the firmware
#define EVENT_ID_NIC_CAPABILITY_V2 0xEC
#define EVENT_ID_LAYER_0_EXT_MAGIC_NUM 0xED
#define EVENT_ID_ASSERT_DUMP 0xF0
#define EVENT_ID_HIF_CTRL 0xF6
#define EVENT_ID_INIT_CMD_RESULT 0xFD           // unnamed by the firmware

#define FW_SCAN_REPORT_MAX_CHANNELS 64u
#define FW_WLAN_INFO_SIZE 156u
#define FW_MIB_INFO_SIZE 236u
#define FW_STA_STATS_EVENT_LENGTH 276u
#define FW_WLAN_INFO_EVENT_LENGTH 168u
#define FW_DEBUG_TEXT_MAX 1200u
#define FW_P2P_ACTION_RESEND_MAX 3u   // unacknowledged public action frames are resent at most this often

// The capability values of event 0x01 as the firmware sends them.
typedef struct _FW_NIC_CAPABILITY {
    USHORT Value0;
    USHORT Value2;
    USHORT Value4;
    UCHAR BandSupport;        // byte 6: read by registry, phy defaults, ports, scan lists
    UCHAR Byte7;
    UCHAR MacAddress[6];
    UCHAR Block20[16];
    ULONG Value36;
    ULONG Value40;
    ULONG Value44;
    ULONG Value48;
    UCHAR Block52[4];
    UCHAR Byte56;
    UCHAR Received;
} FW_NIC_CAPABILITY;

typedef struct _FW_SCAN_REPORT {
    UCHAR Valid;
    ULONG Byte2;
    UCHAR Byte3;
    UCHAR ChannelCount;
    UCHAR Channels[FW_SCAN_REPORT_MAX_CHANNELS];
    USHORT Values[FW_SCAN_REPORT_MAX_CHANNELS];
} FW_SCAN_REPORT;

// Request kinds of the channel-privilege command that are stays: the radio
// goes back to its channel when the grant is released.
#define FW_CH_REQUEST_KIND_LISTEN 1u
#define FW_CH_REQUEST_KIND_STAY 2u

// The channel grant: the grant event's handler and the privilege command's
// builder write it, any thread reads it.  The other bytes are written before
// GrantFlag's store and read after its load.
typedef struct _FW_CHANNEL_GRANT {
    KQ_ATOMIC<UCHAR> GrantFlag;   // 1 while the adapter holds a grant
    UCHAR ReleaseChannel;     // channel used for a later release
    UCHAR ChannelCopy;
    UCHAR BssIndex;           // BSS index that holds the grant
    UCHAR RecordValid;        // the second record {1, BSS index, token}
    UCHAR RecordBssIndex;
    UCHAR RecordToken;
    KQ_ATOMIC<UCHAR> RequestedToken;   // token of the outstanding request (0 none)
    UCHAR CurrentToken;       // token of the last request sent
    // The kind of the outstanding request: written before RequestedToken is
    // published, read by the grant event after it matched the token.
    UCHAR RequestedKind;
    // A stay (a listen or an off-channel send) ends with the radio back on
    // the channel it left: the grant event records that channel and sets
    // Away, the release puts it back as the current channel.
    KQ_ATOMIC<UCHAR> HomeChannel;
    KQ_ATOMIC<UCHAR> Away;
} FW_CHANNEL_GRANT;

typedef struct _FW_STA_STATISTICS {
    UCHAR Fields[10 + 8 + 8 + 84 + 19];   // payload 18-27, 32-39, 44-51, 84-167, 240-258
    UCHAR Counters[72];                   // payload 168-239 as last received
    ULONG Totals32[10];
    ULONG Totals16[8];
    ULONG Average;
    ULONG RatioPerMille[2];
    ULONG Received;
} FW_STA_STATISTICS;

typedef struct _FW_EVENT_CONTEXT {
    FW_NIC_CAPABILITY Capability;
    UCHAR PermanentAddress[6];
    UCHAR CurrentAddress[6];
    // Tagged capability records (event 0xEC).
    UCHAR TagCap0[16];
    UCHAR TagCap0Received;
    UCHAR TagCap1[8];
    UCHAR TagCap2[4];
    UCHAR PerChannelDomain;   // the domain command uses its per-channel form
    UCHAR SecondDomainSwitch;
    ULONG DomainValue;
    UCHAR StreamCap[2];       // read by the HT and VHT settings
    // Download mode.
    UCHAR PatchSemaStatus;
    // Scan done.
    UCHAR ScanDone;
    LARGE_INTEGER ScanDoneTime;
    FW_SCAN_REPORT ScanReport;
    // Channel grant.
    FW_CHANNEL_GRANT Grant;
    // Wake-on-WLAN and link loss.
    ULONG WakeReason;
    ULONG WakeWords[3];
    ULONG StaRecStateValue;   // copied into a peer at its next association
    // Answers to queries.
    FW_STA_STATISTICS StaStats;
    UCHAR WlanInfo[FW_WLAN_INFO_SIZE];
    UCHAR MibInfo[FW_MIB_INFO_SIZE];
    UCHAR ExtInfo[16];        // extended event 1
    ULONG ExtValue77;         // extended event 77
    ULONG PcieLinkStateCounter[2];
    // Link quality per BSS index 0..3.
    SHORT LinkSignal[4];
    USHORT LinkValue[4];
    // Set by the sleepy-info timer; read by the sleepy-info decision.
    volatile UCHAR SleepyTimerExpired;
    // Diagnostics routing (set through the private control device).
    UCHAR FwLogRouting;
    // Wi-Fi Direct public action resends since the last acknowledgement.
    UCHAR P2pActionResends;
    // Counters of dropped events, by reason.
    ULONG DroppedShort;
    ULONG DroppedBadType;
    ULONG DroppedUnknown;
} FW_EVENT_CONTEXT, *PFW_EVENT_CONTEXT;

// ---- interface ---------------------------------------------------------------------------------
// TRUE when a handler took the event.  `buffer` holds `receivedLength` bytes.
BOOLEAN RecvFwEventPacket(PADAPTER_BLOCK adapter, const UCHAR* buffer, ULONG receivedLength);
BOOLEAN ProcessInitModeEvent(PADAPTER_BLOCK adapter, const UCHAR* buffer, ULONG receivedLength);
// TRUE when the id has a handler; 0xE000 when the packet type id is wrong.
ULONG ProcessRuntimeEvent(PADAPTER_BLOCK adapter, const UCHAR* buffer, ULONG receivedLength);
void ProcessTaggedCapabilityEvent(PADAPTER_BLOCK adapter, const UCHAR* payload, ULONG payloadLength);
