// The WDI power properties and their parsers and generators:
// OID_WDI_SET_POWER_STATE {power state (u32), optional wake events (four
// u32), optional Dx reason (u32)}; OID_WDI_SET_ADD_WOL_PATTERN {bitmap
// pattern containers {id, pattern bytes, mask bytes}, magic packet id,
// IPv4 and IPv6 TCP SYN records, EAPOL request-identity id};
// OID_WDI_SET_ADD_PM_PROTOCOL_OFFLOAD {ARP record, NS record, RSN rekey
// container {RSN key info}}; the two removes {id}.
//
// Pattern and mask bytes are kept up to their slot's room; their length is
// kept as the host sent it, so that the driver can refuse what does not fit.
#pragma once

#include "os/wdi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define WDI_WOL_PATTERN_BYTES 128u
#define WDI_WOL_MASK_BYTES 16u
#define WDI_WOL_MAX_BITMAPS 22u
#define WDI_WOL_MAX_SYN 4u

// ---- set power state ----
#define WDI_POWER_PRESENT_WAKE_EVENTS 0x01u
#define WDI_POWER_PRESENT_DX_REASON 0x02u
typedef struct _WDI_SET_POWER_STATE_PARAMETERS {
    ULONG Present;
    ULONG PowerState;          // 1 D0 .. 4 D3
    ULONG WakeEvents[4];       // enabled patterns, enabled offloads, wake-up flags, media-specific events
    ULONG DxReason;
} WDI_SET_POWER_STATE_PARAMETERS;
static_assert(sizeof(WDI_SET_POWER_STATE_PARAMETERS) == 28, "power-state parameters: 28 bytes");

// ---- add wake pattern ----
#define WDI_WOL_PRESENT_BITMAP 0x01u
#define WDI_WOL_PRESENT_MAGIC 0x02u
#define WDI_WOL_PRESENT_IPV4_SYN 0x04u
#define WDI_WOL_PRESENT_IPV6_SYN 0x08u
#define WDI_WOL_PRESENT_EAPOL 0x10u
typedef struct _WDI_WOL_BITMAP_PATTERN {
    ULONG Id;
    ULONG PatternLength;                     // as sent
    UCHAR Pattern[WDI_WOL_PATTERN_BYTES];    // the first min(PatternLength, 128)
    ULONG MaskLength;                        // as sent
    UCHAR Mask[WDI_WOL_MASK_BYTES];          // the first min(MaskLength, 16)
    UCHAR HasPattern;
    UCHAR HasMask;
} WDI_WOL_BITMAP_PATTERN;
typedef struct _WDI_WOL_IPV4_TCP_SYN {
    ULONG Id;
    UCHAR Source[4];
    UCHAR Destination[4];
    USHORT SourcePort;
    USHORT DestinationPort;
} WDI_WOL_IPV4_TCP_SYN;
typedef struct _WDI_WOL_IPV6_TCP_SYN {
    ULONG Id;
    UCHAR Source[16];
    UCHAR Destination[16];
    USHORT SourcePort;
    USHORT DestinationPort;
} WDI_WOL_IPV6_TCP_SYN;
typedef struct _WDI_SET_ADD_WOL_PATTERN_PARAMETERS {
    ULONG Present;
    ULONG BitmapCount;
    WDI_WOL_BITMAP_PATTERN Bitmaps[WDI_WOL_MAX_BITMAPS];
    ULONG MagicPacketId;
    ULONG Ipv4Count;
    WDI_WOL_IPV4_TCP_SYN Ipv4[WDI_WOL_MAX_SYN];
    ULONG Ipv6Count;
    WDI_WOL_IPV6_TCP_SYN Ipv6[WDI_WOL_MAX_SYN];
    ULONG EapolId;
} WDI_SET_ADD_WOL_PATTERN_PARAMETERS;

// ---- add protocol offload ----
#define WDI_OFFLOAD_PRESENT_ARP 0x01u
#define WDI_OFFLOAD_PRESENT_NS 0x02u
#define WDI_OFFLOAD_PRESENT_RSN 0x04u
typedef struct _WDI_OFFLOAD_ARP {
    ULONG Id;
    UCHAR RemoteAddress[4];
    UCHAR HostAddress[4];
    UCHAR MacAddress[6];
} WDI_OFFLOAD_ARP;
typedef struct _WDI_OFFLOAD_NS {
    ULONG Id;
    UCHAR RemoteAddress[16];
    UCHAR SolicitedNodeAddress[16];
    UCHAR TargetAddress[2][16];
    UCHAR MacAddress[6];
} WDI_OFFLOAD_NS;
typedef struct _WDI_OFFLOAD_RSN {
    ULONG Id;
    ULONG64 ReplayCounter;
    UCHAR Kck[16];
    UCHAR Kek[16];
} WDI_OFFLOAD_RSN;
typedef struct _WDI_SET_ADD_PM_PROTOCOL_OFFLOAD_PARAMETERS {
    ULONG Present;
    WDI_OFFLOAD_ARP Arp;
    WDI_OFFLOAD_NS Ns;
    WDI_OFFLOAD_RSN Rsn;
} WDI_SET_ADD_PM_PROTOCOL_OFFLOAD_PARAMETERS;

// ---- the removes ----
typedef struct _WDI_REMOVE_ID_PARAMETERS {
    ULONG Id;
} WDI_REMOVE_ID_PARAMETERS;

// Bounded parses into the zeroed record: NDIS_STATUS_FILE_NOT_FOUND for a
// missing required TLV, NDIS_STATUS_INVALID_DATA for a fixed TLV of the
// wrong size, a duplicate single TLV or more records than the record holds,
// NDIS_STATUS_BUFFER_OVERFLOW for a TLV running past its stream.
WDI_TLV_PARSE_ROUTINE WdiTlvParseSetPowerState;
WDI_TLV_CLEANUP_ROUTINE WdiTlvCleanupSetPowerState;
WDI_TLV_PARSE_ROUTINE WdiTlvParseSetAddWolPattern;
WDI_TLV_CLEANUP_ROUTINE WdiTlvCleanupSetAddWolPattern;
WDI_TLV_PARSE_ROUTINE WdiTlvParseSetRemoveWolPattern;
WDI_TLV_CLEANUP_ROUTINE WdiTlvCleanupSetRemoveWolPattern;
WDI_TLV_PARSE_ROUTINE WdiTlvParseSetAddPmProtocolOffload;
WDI_TLV_CLEANUP_ROUTINE WdiTlvCleanupSetAddPmProtocolOffload;
WDI_TLV_PARSE_ROUTINE WdiTlvParseSetRemovePmProtocolOffload;
WDI_TLV_CLEANUP_ROUTINE WdiTlvCleanupSetRemovePmProtocolOffload;

// Generators (the simulated host's side): the TLVs of the record's present
// parts; pattern and mask bytes min(length, room).  Return the bytes
// written, 0 when `capacity` is too small.
ULONG WdiTlvGenerateSetPowerState(const WDI_SET_POWER_STATE_PARAMETERS* p, PUCHAR buffer, ULONG capacity);
ULONG WdiTlvGenerateSetAddWolPattern(const WDI_SET_ADD_WOL_PATTERN_PARAMETERS* p, PUCHAR buffer, ULONG capacity);
ULONG WdiTlvGenerateSetAddPmProtocolOffload(const WDI_SET_ADD_PM_PROTOCOL_OFFLOAD_PARAMETERS* p, PUCHAR buffer,
                                            ULONG capacity);
// The remove of a wake pattern (`offload` 0) or of a protocol offload.
ULONG WdiTlvGenerateRemoveId(ULONG id, UCHAR offload, PUCHAR buffer, ULONG capacity);
// The wake-reason indication {reason, optional packet, optional pattern id}.
ULONG WdiTlvGenerateWakeReason(ULONG reason, const UCHAR* packet, ULONG packetLength, UCHAR withPatternId,
                               ULONG patternId, PUCHAR buffer, ULONG capacity);
// The power-state reply {resume required (u8)}.
ULONG WdiTlvGenerateAdapterResumeRequired(UCHAR required, PUCHAR buffer, ULONG capacity);

#ifdef __cplusplus
}
#endif
