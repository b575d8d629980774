// The BSS scan table (128 entries, filled from received beacons and probe
// responses on the MLME thread) and the repository (128 entries that outlive
// single scans, each with the time of its last update, aged out at merge).
//
// The repository is shared between the merge (MLME and control threads) and
// the host's BSS-list query, which own it by compare-exchanging RepositBusy.
#pragma once

#include "Common/KqBase.h"

#define MAX_LEN_OF_BSS_TABLE 128u
#define MAX_LEN_OF_SSID 32u
#define MAX_LEN_OF_SUPPORTED_RATES 12u
#define BSS_VAR_IE_SIZE 1038u
#define BSS_WPS_IE_SIZE 1024u
#define BSS_FRAME_COPY_SIZE 1024u
#define BSS_NOT_FOUND (-1)
// Port flag bit 7: the port is media-connected (the port reset clears it).
#define PORT_FLAG_MEDIA_CONNECTED 0x80u

#define BSS_TYPE_INFRA 1u
#define BSS_TYPE_INDEPENDENT 2u

// DOT11 authentication and cipher numbers used by the connection code.
#define BSS_AUTH_OPEN 1u
#define BSS_AUTH_SHARED 2u
#define BSS_AUTH_WPA 3u
#define BSS_AUTH_WPA_PSK 4u
#define BSS_AUTH_WPA_NONE 5u
#define BSS_AUTH_RSNA 6u
#define BSS_AUTH_RSNA_PSK 7u
#define BSS_AUTH_SAE 9u
#define BSS_AUTH_OWE 10u
#define BSS_CIPHER_NONE 0u
#define BSS_CIPHER_WEP40 1u
#define BSS_CIPHER_TKIP 2u
#define BSS_CIPHER_CCMP 4u
#define BSS_CIPHER_WEP104 5u
#define BSS_CIPHER_WEP 0x101u

typedef struct _BSS_ENTRY {
    UCHAR Bssid[6];
    UCHAR Channel;
    UCHAR CentralChannel;
    UCHAR BssType;
    USHORT AtimWin;
    USHORT BeaconPeriod;
    ULONG64 TimeStamp;
    ULONG64 LastBeaconRxTime;
    UCHAR InUse;
    UCHAR SupRate[MAX_LEN_OF_SUPPORTED_RATES];
    UCHAR SupRateLen;
    UCHAR ExtRate[MAX_LEN_OF_SUPPORTED_RATES];
    UCHAR ExtRateLen;
    USHORT RateBitmap;
    USHORT BasicRateBitmap;
    UCHAR BasicRateOutsideTable;
    UCHAR HtCapability[26];
    UCHAR HtCapabilityLen;
    UCHAR AddHtInfo[22];
    UCHAR AddHtInfoLen;
    UCHAR NewExtChannelOffset;
    CHAR Rssi;
    CHAR Rssi1;
    CHAR Rssi2;
    UCHAR Privacy;
    USHORT CapabilityInfo;
    USHORT CfpCount;
    USHORT CfpPeriod;
    USHORT CfpMaxDuration;
    USHORT CfpDurRemaining;
    UCHAR SsidLen;
    UCHAR Ssid[MAX_LEN_OF_SSID];
    UCHAR Oui00904CElement;
    ULONG WpaPairwiseCipher;
    ULONG WpaPairwiseCipherAux;
    ULONG WpaGroupCipher;
    UCHAR WpaMixed;
    ULONG RsnPairwiseCipher;
    ULONG RsnPairwiseCipherAux;
    ULONG RsnGroupCipher;
    USHORT RsnCapability;
    UCHAR RsnSha256Akm;
    UCHAR RsnFtAkm;
    UCHAR RsnMixed;
    ULONG WepGroupCipher;
    ULONG AuthModeAux;
    ULONG AuthMode;
    ULONG WepStatus;
    USHORT VarIELen;
    UCHAR VarIEs[BSS_VAR_IE_SIZE];
    UCHAR WpsBeaconIE[BSS_WPS_IE_SIZE];
    USHORT WpsBeaconIELen;
    UCHAR WpsProbeRspIE[BSS_WPS_IE_SIZE];
    USHORT WpsProbeRspIELen;
    UCHAR WpsAp;
    UCHAR WpsVersion2;
    UCHAR WpsApSetupLocked;
    UCHAR WpsModelInterop;
    UCHAR VhtPresent;
    UCHAR VhtCapability[12];
    UCHAR VhtOperation[5];
    UCHAR BeaconFrame[BSS_FRAME_COPY_SIZE];
    USHORT BeaconFrameLen;
    UCHAR ProbeRspFrame[BSS_FRAME_COPY_SIZE];
    USHORT ProbeRspFrameLen;
    UCHAR MobilityDomain[4];    // present, identifier (2 bytes), FT capability
    UCHAR HiddenSsid;           // set by beacons that hide their SSID
    USHORT CountryCode;         // the country element's first two characters (first high); 0 none
} BSS_ENTRY, *PBSS_ENTRY;

typedef struct _BSS_TABLE {
    UCHAR BssNr;
    UCHAR ReplaceIdx;
    BSS_ENTRY BssEntry[MAX_LEN_OF_BSS_TABLE];
} BSS_TABLE, *PBSS_TABLE;

typedef struct _BSS_REPOSITORY {
    UCHAR RepositNr;
    PBSS_ENTRY Entry;                         // block of 128, tag "QK50"
    ULONG64 RepositTime[MAX_LEN_OF_BSS_TABLE];
    volatile LONG RepositBusy;
    ULONG AgeOutTime;                         // seconds
    UCHAR RepositRefresh;
    UCHAR ScanListByRssi;
} BSS_REPOSITORY, *PBSS_REPOSITORY;

// What the beacon and probe-response parser hands to BssTableSetEntry.  The
// pointers point into the received frame; lengths were checked against it.
typedef struct _BSS_ENTRY_PARAMS {
    const UCHAR* Bssid;
    const UCHAR* Ssid;
    UCHAR SsidLen;
    UCHAR BssType;
    USHORT BeaconPeriod;
    UCHAR CfValid;                  // CF parameter set present and valid
    USHORT CfpCount, CfpPeriod, CfpMaxDuration, CfpDurRemaining;
    USHORT AtimWin;
    USHORT CapabilityInfo;
    const UCHAR* SupRate;
    UCHAR SupRateLen;
    const UCHAR* ExtRate;
    UCHAR ExtRateLen;
    const UCHAR* HtCapability;      // 26 bytes or NULL
    const UCHAR* AddHtInfo;         // 22 bytes or NULL
    const UCHAR* VhtCapability;     // 12 bytes or NULL
    const UCHAR* VhtOperation;      // 5 bytes or NULL
    UCHAR Channel;
    UCHAR NewExtChannelOffset;
    CHAR Rssi, Rssi1, Rssi2;
    UCHAR RssiUpdate;
    ULONG64 TimeStamp;
    const UCHAR* WpsBeaconIE;       // whole element, header included
    USHORT WpsBeaconIELen;
    const UCHAR* WpsProbeRspIE;
    USHORT WpsProbeRspIELen;
    const UCHAR* VarIEs;
    USHORT VarIELen;
    const UCHAR* MobilityDomain;    // 4 bytes or NULL
    UCHAR IsBeacon;
    USHORT CountryCode;             // 0 when the frame has no country element
    const UCHAR* Frame;
    ULONG FrameLen;
} BSS_ENTRY_PARAMS, *PBSS_ENTRY_PARAMS;

void BssTableInit(PBSS_TABLE table);
void MlmeBssTableInit(PBSS_TABLE table);
LONG BssTableSetEntry(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PBSS_TABLE table, const BSS_ENTRY_PARAMS* params);
void BssEntrySet(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PBSS_ENTRY entry, const BSS_ENTRY_PARAMS* params);
void BssCipherParse(PBSS_ENTRY entry);
LONG BssTableSearchWithSsid(const BSS_TABLE* table, const UCHAR* bssid, const UCHAR* ssid, ULONG ssidLen,
                            UCHAR channel);
LONG BssTableSearchByBssidSsid(const BSS_TABLE* table, const UCHAR* bssid, const UCHAR* ssid, ULONG ssidLen,
                               UCHAR channel);
LONG BssTableSearchBySsid(const BSS_TABLE* table, const UCHAR* ssid, ULONG ssidLen);
LONG BssTableSearch(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const BSS_TABLE* table, const UCHAR* bssid,
                    UCHAR channel);
void BssTableDeleteEntry(PBSS_TABLE table, const UCHAR* bssid, UCHAR channel);
void BssTableDeleteEntryEx(PBSS_TABLE table, const UCHAR* bssid, UCHAR channel, const UCHAR* ssid, ULONG ssidLen);
void BssTableSortByRssi(PADAPTER_BLOCK adapter, PBSS_TABLE table);
void BssTableABandFirst(PADAPTER_BLOCK adapter, PBSS_TABLE table);
void BssTableWPSAPFirst(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PBSS_TABLE table);
// Builds the connect candidates for an SSID from the repository into `out`
// (filtered by BSS type, BSSID list and security, strongest first).
void BssTableSsidSort(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PBSS_TABLE out, const UCHAR* ssid, ULONG ssidLen);
LONG BssTableGetPreferredBandIdx(const BSS_TABLE* table, ULONG band);
LONG MlmeGetWorstRssiBssFromBssTab(const BSS_TABLE* table);

// The country key of scan-table entry `index` (0 when the entry has no
// country element or an all-zero BSSID).  FALSE past the last entry.
BOOLEAN MlmeScanTableGetCountryKey(PADAPTER_BLOCK adapter, ULONG index, PUSHORT countryKey);

void MlmeRepositTableInit(PADAPTER_BLOCK adapter);
void MlmeRepositTableReset(PADAPTER_BLOCK adapter);
void MlmeRepositTableFree(PADAPTER_BLOCK adapter);
void BssRepositTableDeleteEntryEx(PADAPTER_BLOCK adapter, const UCHAR* bssid, UCHAR channel, const UCHAR* ssid,
                                  ULONG ssidLen);
BOOLEAN MlmeUpdateRepositTabFromScanTab(PADAPTER_BLOCK adapter);
void MlmeRemoveAgeOutScanEntry(PADAPTER_BLOCK adapter);
void MlmeSortBssListByRssi(PADAPTER_BLOCK adapter, UCHAR order[MAX_LEN_OF_BSS_TABLE]);
void MlmeDumpScanTab(PADAPTER_BLOCK adapter, ULONG which);
