// The WDI scan task's parameters (OID_WDI_TASK_SCAN) and their parser.
//
// Task TLVs: BSSID (6), SSID (0..32 bytes, repeated), vendor-specific IEs
// (bytes), scan mode {repeat u8, type u32, live updates u8, trigger u32},
// dwell times {active, passive, max u32}, band-channel containers {band id
// u32, channel info list of u32 channel numbers} (repeated).
#pragma once

#include "os/wdi.h"

#define WDI_SCAN_MAX_SSIDS 4u
#define WDI_SCAN_MAX_IE 600u
#define WDI_SCAN_MAX_CHANNELS 64u

typedef struct _WDI_TASK_SCAN_PARAMETERS {
    UCHAR Bssid[6];
    UCHAR BssidPresent;
    ULONG SsidCount;                     // SSIDs the host sent (only the first 4 kept)
    UCHAR SsidLength[WDI_SCAN_MAX_SSIDS];
    UCHAR Ssid[WDI_SCAN_MAX_SSIDS][32];
    UCHAR ScanModePresent;
    UCHAR ScanRepeatCount;
    ULONG ScanType;
    UCHAR LiveUpdates;
    ULONG ScanTrigger;
    ULONG ActiveDwellMs;
    ULONG PassiveDwellMs;
    ULONG MaxScanTimeMs;
    ULONG ChannelCount;                  // at most 64 kept
    UCHAR ChannelBand[WDI_SCAN_MAX_CHANNELS];
    UCHAR Channel[WDI_SCAN_MAX_CHANNELS];
    USHORT IeLength;
    PUCHAR Ie;                           // allocated by the parser, freed by the cleanup
} WDI_TASK_SCAN_PARAMETERS;

// Bounded parse of the task's TLVs into the zeroed record.  Refuses
// (NDIS_STATUS_INVALID_DATA) an SSID above 32 bytes, IEs above 600 bytes, a
// fixed TLV of the wrong size and a TLV running past its stream
// (NDIS_STATUS_BUFFER_OVERFLOW); a missing SSID or scan mode is
// NDIS_STATUS_FILE_NOT_FOUND.
WDI_TLV_PARSE_ROUTINE WdiTlvParseTaskScan;
WDI_TLV_CLEANUP_ROUTINE WdiTlvCleanupTaskScan;

// Builds the task's TLVs from a record (for the simulated host and tests).
// Returns the bytes written, 0 when `capacity` is too small.
ULONG WdiTlvGenerateTaskScan(const WDI_TASK_SCAN_PARAMETERS* p, PUCHAR buffer, ULONG capacity);

// One BSS entry of the BSS-entry-list indication (WDI_TLV_BSS_ENTRY):
// BSSID, probe response and beacon bodies (optional), signal {rssi i32, link
// quality u32}, channel {number u32, band u32}, a 4-byte device context and
// the age {host time stamp u64, cached u8}.
typedef struct _WDI_BSS_ENTRY_RECORD {
    UCHAR Bssid[6];
    const UCHAR* ProbeResponse;    // body after the 24-byte header, or NULL
    ULONG ProbeResponseLength;
    const UCHAR* Beacon;
    ULONG BeaconLength;
    LONG Rssi;
    ULONG LinkQuality;
    ULONG Channel;
    ULONG Band;
    UCHAR DeviceContext[4];
    ULONG64 HostTimestamp;
    UCHAR IsCached;
} WDI_BSS_ENTRY_RECORD;

// Writes one WDI_TLV_BSS_ENTRY container.  Returns the bytes written, 0 when
// `capacity` is too small or a frame exceeds what a TLV carries.
ULONG WdiTlvGenerateBssEntry(const WDI_BSS_ENTRY_RECORD* e, PUCHAR buffer, ULONG capacity);
