// The adapter-level WDI properties' TLV parsers and the statistics reply
// generator: adapter configuration, multicast list, privacy exemption list,
// neighbor report entries (parsed records the caller owns, all inline), and
// the MAC and PHY statistics answer of OID_WDI_GET_STATISTICS.
//
// Each parser zeroes its record and reads the TLVs after the message
// header into it, skips TLVs it does not know, and refuses a known TLV of the wrong
// size with NDIS_STATUS_INVALID_DATA, more entries than the record holds
// with NDIS_STATUS_INVALID_DATA, and a TLV running past its stream with
// NDIS_STATUS_BUFFER_OVERFLOW.  Nothing is allocated: the cleanups only zero.
#pragma once

#include "os/wdi.h"

#ifdef __cplusplus
extern "C" {
#endif

// OID_WDI_SET_ADAPTER_CONFIGURATION
#define WDI_ADAPTER_CONFIG_PRESENT_MAC 0x01u
typedef struct _WDI_SET_ADAPTER_CONFIGURATION_PARAMETERS {
    ULONG Present;                      // WDI_ADAPTER_CONFIG_PRESENT_*
    UCHAR ConfiguredMacAddress[6];
} WDI_SET_ADAPTER_CONFIGURATION_PARAMETERS;

// OID_WDI_SET_MULTICAST_LIST: the optional list of addresses.
#define WDI_MULTICAST_LIST_MAX 32u
#define WDI_MULTICAST_PRESENT_LIST 0x01u
typedef struct _WDI_SET_MULTICAST_LIST_PARAMETERS {
    ULONG Present;
    ULONG Count;
    UCHAR Addresses[WDI_MULTICAST_LIST_MAX][6];
} WDI_SET_MULTICAST_LIST_PARAMETERS;

// OID_WDI_SET_PRIVACY_EXEMPTION_LIST: repeated optional entries (10 bytes
// each on the wire: EtherType big-endian u16, action u32, packet type u32).
#define WDI_PRIVACY_EXEMPTION_MAX 16u
typedef struct _WDI_PRIVACY_EXEMPTION_ENTRY {
    USHORT EtherType;                   // as the wire carries it (big-endian)
    ULONG ActionType;
    ULONG PacketType;
} WDI_PRIVACY_EXEMPTION_ENTRY;
typedef struct _WDI_SET_PRIVACY_EXEMPTION_LIST_PARAMETERS {
    ULONG Count;
    WDI_PRIVACY_EXEMPTION_ENTRY Entries[WDI_PRIVACY_EXEMPTION_MAX];
} WDI_SET_PRIVACY_EXEMPTION_LIST_PARAMETERS;

// OID_WDI_SET_NEIGHBOR_REPORT_ENTRIES: repeated containers.
#define WDI_NEIGHBOR_REPORT_MAX 16u
typedef struct _WDI_NEIGHBOR_REPORT_ENTRY {
    UCHAR Bssid[6];
    UCHAR BssidInfo[11];
    UCHAR OperatingClass;
    UCHAR ChannelNumber;
    ULONG PhyType;
} WDI_NEIGHBOR_REPORT_ENTRY;
typedef struct _WDI_SET_NEIGHBOR_REPORT_ENTRIES_PARAMETERS {
    ULONG Count;
    WDI_NEIGHBOR_REPORT_ENTRY Entries[WDI_NEIGHBOR_REPORT_MAX];
} WDI_SET_NEIGHBOR_REPORT_ENTRIES_PARAMETERS;

WDI_TLV_PARSE_ROUTINE WdiTlvParseSetAdapterConfiguration;
WDI_TLV_CLEANUP_ROUTINE WdiTlvCleanupSetAdapterConfiguration;
WDI_TLV_PARSE_ROUTINE WdiTlvParseSetMulticastList;
WDI_TLV_CLEANUP_ROUTINE WdiTlvCleanupSetMulticastList;
WDI_TLV_PARSE_ROUTINE WdiTlvParseSetPrivacyExemptionList;
WDI_TLV_CLEANUP_ROUTINE WdiTlvCleanupSetPrivacyExemptionList;
WDI_TLV_PARSE_ROUTINE WdiTlvParseSetNeighborReportEntries;
WDI_TLV_CLEANUP_ROUTINE WdiTlvCleanupSetNeighborReportEntries;

// The statistics answer: WDI_TLV_MAC_STATISTICS (110 bytes each) then
// WDI_TLV_PHY_STATISTICS (148 bytes each).
#define WDI_MAC_STATISTICS_COUNTERS 13u
#define WDI_PHY_STATISTICS_COUNTERS 18u
typedef struct _WDI_MAC_STATISTICS {
    UCHAR PeerMacAddress[6];
    ULONG64 Counters[WDI_MAC_STATISTICS_COUNTERS];   // in the wire's order
} WDI_MAC_STATISTICS;
typedef struct _WDI_PHY_STATISTICS {
    ULONG PhyType;
    ULONG64 Counters[WDI_PHY_STATISTICS_COUNTERS];
} WDI_PHY_STATISTICS;

// Writes the TLVs into buffer (capacity bytes); *written receives the bytes
// needed.  NDIS_STATUS_BUFFER_OVERFLOW when they do not fit.
NDIS_STATUS KQ_API WdiTlvGenerateStatistics(const WDI_MAC_STATISTICS* mac, ULONG macCount,
                                            const WDI_PHY_STATISTICS* phy, ULONG phyCount, PUCHAR buffer,
                                            ULONG capacity, PULONG written);

#ifdef __cplusplus
}
#endif
