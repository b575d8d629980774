// The WDI Wi-Fi Direct discover task's parameters (OID_WDI_TASK_P2P_DISCOVER)
// and their parser.
//
// Task TLVs: discover mode {discover type u32, complete-device-discovery
// u8, scan type u32, service discovery type u32, scan repeat count u8, time
// between scans u32} (18 bytes, required); dwell times {active, passive,
// maximum scan time u32} (required; the maximum is the discovery's time);
// discovery channel settings {listen duration {cycle ms, expected ms},
// band-channel containers} (repeated); SSID (0..32 bytes, repeated: the
// group SSIDs the host looks for); service name hashes (noted, repeated);
// vendor-specific IEs (bytes); service information entries (noted); include
// listen channel (u8); and, as the background discovery carries it, the
// device filter list (the device addresses the host asks to reach, 6 bytes
// each; WiFiCx id 0xC5), which the driver-run road (hosts below NDIS 6.30)
// turns into the port's peer target list.
#pragma once

#include "os/wdi.h"

#define WDI_P2P_DISCOVER_MAX_SSIDS 4u
#define WDI_P2P_DISCOVER_MAX_CHANNELS 64u
// The driver keeps at most 1,024 bytes of the host's vendor IEs.
#define WDI_P2P_DISCOVER_MAX_IE 1024u
// Device filter addresses kept: the first 8 (the record must fit the
// driver's 416-byte task parameter buffer).
#define WDI_P2P_DISCOVER_MAX_FILTERS 8u

#define WDI_P2P_DISCOVER_TYPE_SCAN_ONLY 1u
#define WDI_P2P_DISCOVER_TYPE_FIND_ONLY 2u
#define WDI_P2P_DISCOVER_TYPE_AUTO 3u
#define WDI_P2P_DISCOVER_TYPE_SCAN_SOCIAL_CHANNELS 4u
#define WDI_P2P_SCAN_TYPE_ACTIVE 1u
#define WDI_P2P_SCAN_TYPE_PASSIVE 2u
#define WDI_P2P_SCAN_TYPE_AUTO 3u

typedef struct _WDI_TASK_P2P_DISCOVER_PARAMETERS {
    ULONG DiscoverType;                  // WDI_P2P_DISCOVER_TYPE_*
    UCHAR CompleteDeviceDiscovery;
    ULONG ScanType;                      // WDI_P2P_SCAN_TYPE_*
    ULONG ServiceDiscoveryType;
    UCHAR ScanRepeatCount;
    ULONG TimeBetweenScans;
    ULONG ActiveDwellMs;
    ULONG PassiveDwellMs;
    ULONG DiscoveryTimeMs;               // the dwell times' maximum scan time
    UCHAR ChannelSettingsPresent;
    ULONG ListenCycleMs;
    ULONG ListenExpectedMs;
    ULONG ChannelCount;                  // at most 64 kept (every band entry in order)
    UCHAR Channel[WDI_P2P_DISCOVER_MAX_CHANNELS];
    ULONG SsidCount;                     // SSIDs the host sent (the first 4 kept)
    UCHAR SsidLength[WDI_P2P_DISCOVER_MAX_SSIDS];
    UCHAR Ssid[WDI_P2P_DISCOVER_MAX_SSIDS][32];
    ULONG ServiceNameHashCount;
    ULONG ServiceInformationCount;
    UCHAR IncludeListenChannelPresent;
    UCHAR IncludeListenChannel;
    USHORT IeLength;
    PUCHAR Ie;                           // allocated by the parser, freed by the cleanup
    ULONG DeviceFilterCount;             // addresses kept (at most 8)
    UCHAR DeviceFilter[WDI_P2P_DISCOVER_MAX_FILTERS][6];
} WDI_TASK_P2P_DISCOVER_PARAMETERS;

// Bounded parse of the task's TLVs into the record.  Refuses
// (NDIS_STATUS_INVALID_DATA) a fixed TLV of the wrong size or repeated, an
// SSID above 32 bytes, IEs above 1,024 bytes or sent twice, a device filter
// list whose length is not a multiple of 6 or that is sent twice, a band-channel
// entry without its band or list, and a TLV running past its stream
// (NDIS_STATUS_BUFFER_OVERFLOW); a missing discover mode or dwell time is
// NDIS_STATUS_FILE_NOT_FOUND.  Unknown TLVs are skipped.
WDI_TLV_PARSE_ROUTINE WdiTlvParseTaskP2pDiscover;
WDI_TLV_CLEANUP_ROUTINE WdiTlvCleanupTaskP2pDiscover;

// Builds the task's TLVs from a record (for the simulated host, tests and
// seeds).  Returns the bytes written, 0 when `capacity` is too small.
ULONG WdiTlvGenerateTaskP2pDiscover(const WDI_TASK_P2P_DISCOVER_PARAMETERS* p, PUCHAR buffer, ULONG capacity);
