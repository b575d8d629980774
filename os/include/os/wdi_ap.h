// The WDI access-point messages: the start-AP task's parameters
// (OID_WDI_TASK_START_AP) with their parser and the host's generator.
//
// The task carries its TLVs at the top level: the SSID, the start-AP
// parameters (beacon period, DTIM period and four bytes), the authentication
// and the two cipher lists (all required), and optionally the channel the
// host asks for and the bands it allows.  Every length is checked against
// the bytes that remain; unknown TLVs are skipped.  An SSID above 32 bytes,
// a fixed value of the wrong size, a list whose length is not a whole number
// of entries and a duplicate single TLV are refused with
// NDIS_STATUS_INVALID_DATA, a TLV that runs past its stream with
// NDIS_STATUS_BUFFER_OVERFLOW and a missing required TLV with
// NDIS_STATUS_FILE_NOT_FOUND.  The record owns no memory.
#pragma once

#include "os/wdi.h"

#define WDI_START_AP_MAX_AUTH 4u
#define WDI_START_AP_MAX_UNICAST 4u
#define WDI_START_AP_MAX_MULTICAST 6u
#define WDI_START_AP_MAX_BANDS 4u
#define WDI_START_AP_MAX_BAND_CHANNELS 8u

// Presence bits of the start-AP parameters.
#define WDI_START_AP_PRESENT_CHANNEL 0x01u   // WDI_TLV_P2P_CHANNEL_NUMBER
#define WDI_START_AP_PRESENT_BANDS 0x02u     // one or more WDI_TLV_AP_BAND_CHANNEL

// WDI band ids.
#define WDI_BAND_ID_2400 1u
#define WDI_BAND_ID_5000 2u

// One WDI_TLV_AP_BAND_CHANNEL: a band and, optionally, its channels.
typedef struct _WDI_START_AP_BAND {
    ULONG BandId;
    ULONG ChannelCount;                      // the first 8 kept
    ULONG Channels[WDI_START_AP_MAX_BAND_CHANNELS];
} WDI_START_AP_BAND;

typedef struct _WDI_TASK_START_AP_PARAMETERS {
    ULONG Present;
    ULONG SsidLength;
    UCHAR Ssid[32];
    // WDI_TLV_START_AP_PARAMETERS (12 bytes on the wire).
    ULONG BeaconPeriod;                      // TU
    ULONG DtimPeriod;
    UCHAR ExcludeUnencrypted;
    UCHAR Supports11b;
    UCHAR AllowLegacySoftAp;
    UCHAR MustUseSpecifiedChannels;
    ULONG AuthCount;                         // as sent; the first 4 kept
    ULONG Auth[WDI_START_AP_MAX_AUTH];
    ULONG MulticastCount;                    // as sent; the first 6 kept
    ULONG Multicast[WDI_START_AP_MAX_MULTICAST];
    ULONG UnicastCount;                      // as sent; the first 4 kept
    ULONG Unicast[WDI_START_AP_MAX_UNICAST];
    // WDI_TLV_P2P_CHANNEL_NUMBER (8 bytes).
    UCHAR CountryRegion[3];
    UCHAR OperatingClass;
    ULONG ChannelNumber;
    ULONG BandCount;                         // bands kept (the first 4)
    WDI_START_AP_BAND Bands[WDI_START_AP_MAX_BANDS];
} WDI_TASK_START_AP_PARAMETERS;

WDI_TLV_PARSE_ROUTINE WdiTlvParseTaskStartAp;
WDI_TLV_CLEANUP_ROUTINE WdiTlvCleanupTaskStartAp;

// The host's side: the task's TLVs from a record (the simulated host and the
// tests).  Returns the bytes written, 0 when they do not fit.
ULONG WdiTlvGenerateTaskStartAp(const WDI_TASK_START_AP_PARAMETERS* p, PUCHAR buffer, ULONG capacity);
