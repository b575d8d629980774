// Reading received beacons and probe responses, the receive-chain RSSI and
// the station's probe request.
//
// All of it runs on the MLME thread (PASSIVE_LEVEL), on frames the receive
// path copied into an MLME queue element.  The parser reads the frame only
// through a bounded reader: it first walks the elements once and records
// where each one is and how the walk ended, then applies one rule per
// element.  Every refused frame bumps one named drop counter of
// MLME_SYNC_CONTEXT and traces once, without the frame's contents.
//
//   Beacon / probe response (after the 24-byte management header):
//    24 timestamp (8)   32 beacon interval (2)   34 capability (2)
//    36 elements: id (1), length (1), body (length)
#pragma once

#include "Common/KqBase.h"
#include "Common/FwCmdBuilder.h"
#include "Common/mlme/LinkSettings.h"

#define BEACON_FIXED_END 36u                 // header + timestamp + interval + capability
#define BEACON_VAR_IE_LIMIT 1023u            // copied elements never exceed this
#define BEACON_IE_BUFFER_SIZE 1024u          // each caller-owned buffer (tag QK80)
#define BEACON_WSC5_SIZE 256u
#define BEACON_WSC5_MAX_COPY 238u            // 236 + the element header
#define KQ_TAG_BEACON_IE KQ_POOL_TAG('Q', 'K', '8', '0')

// Fixed vendor element of our own access points (OUI 02:4B:51, locally
// administered): its sixth byte is the signed "vendor value" of the BSS.
#define BEACON_OWN_VENDOR_OUI0 0x02u
#define BEACON_OWN_VENDOR_OUI1 0x4Bu
#define BEACON_OWN_VENDOR_OUI2 0x51u
#define BEACON_VENDOR_VALUE_ZERO ((LONG)0xF0000000u)

// EDCA_PARAMETERS (Common/mlme/LinkSettings.h) as the parser fills it:
// Aifsn/CwMin/CwMax/Txop/Acm by ACI 0..3; Copied[0] the U-APSD flag (bit 7 of
// the QoS info byte), Copied[1] the parameter-set count (its low 4 bits).
#define EDCA_COPIED_UAPSD 0
#define EDCA_COPIED_SET_COUNT 1

// How the element walk ended, and what it met on the way.
#define BEACON_WALK_CLEAN 0x00u
#define BEACON_WALK_UNKNOWN 0x01u           // elements the parser only copies
#define BEACON_WALK_MALFORMED_TAIL 0x02u    // an element ran past the frame
#define BEACON_WALK_DUPLICATE 0x04u         // a fixed element appeared twice (first wins)
#define BEACON_WALK_WRONG_SIZE 0x08u        // an element of the wrong size was skipped
#define BEACON_WALK_COPY_FULL 0x10u         // stopped before overflowing the copy buffer

typedef struct _BEACON_PARSE_RESULT {
    UCHAR Addr2[6];
    UCHAR Bssid[6];
    UCHAR Ssid[32];
    UCHAR SsidLen;
    UCHAR BssType;
    USHORT BeaconPeriod;
    UCHAR Channel;
    UCHAR ChannelSwitch[3];         // mode, new channel, count
    UCHAR WideBwChannelSwitch[3];   // width, segment 0, segment 1
    ULONG64 TimeStamp;
    UCHAR CfPresent;
    UCHAR CfpCount;
    UCHAR CfpPeriod;
    USHORT CfpMaxDuration;
    USHORT CfpDurRemaining;
    USHORT AtimWin;
    USHORT CapabilityInfo;
    UCHAR Erp;
    UCHAR DtimCount;
    UCHAR DtimPeriod;
    UCHAR GroupTrafficBuffered;
    UCHAR OwnTraffic;
    UCHAR SupRate[12];
    UCHAR SupRateLen;
    UCHAR ExtRate[12];
    UCHAR ExtRateLen;
    EDCA_PARAMETERS Edca;
    UCHAR QbssPresent;
    USHORT QbssStaCount;
    UCHAR QbssChannelUtil;
    USHORT QbssAvailCapacity;
    LONG VendorValue;
    UCHAR HtCapabilityLen;
    UCHAR PreNHtCapabilityLen;
    UCHAR HtCapability[26];
    UCHAR VhtPresent;
    UCHAR VhtCapability[12];
    UCHAR VhtOperation[5];
    UCHAR AddHtInfoLen;
    UCHAR AddHtInfo[22];
    UCHAR ExtCapability[8];
    UCHAR NewExtChannelOffset;
    USHORT Country;                 // first two characters, first in the high byte
    PUCHAR WpsBeaconIE;             // caller's buffer (may be NULL)
    USHORT WpsBeaconIELen;
    PUCHAR WpsProbeRspIE;           // caller's buffer (may be NULL)
    USHORT WpsProbeRspIELen;
    UCHAR Wsc5Element[BEACON_WSC5_SIZE];
    UCHAR CountryPower;
    UCHAR PowerConstraint;
    UCHAR OpModeNotifPresent;
    UCHAR OpModeNotif;
    PUCHAR VarIEs;                  // caller's buffer (may be NULL: nothing copied)
    USHORT VarIELen;
    UCHAR MdPresent;
    USHORT Mdid;
    UCHAR FtCapability;
    // Diagnostics of the walk (BEACON_WALK_*).
    ULONG WalkFlags;
    UCHAR Subtype;
} BEACON_PARSE_RESULT, *PBEACON_PARSE_RESULT;

// Reasons a received beacon or probe response is refused, each with its
// counter in MLME_SYNC_CONTEXT::BeaconDrops.
typedef enum _BEACON_DROP_REASON {
    BeaconDropShortFrame = 0,
    BeaconDropSsidTooLong,
    BeaconDropRatesTooLong,
    BeaconDropBadDsParam,
    BeaconDropChannelNotAllowed,
    BeaconDropBadCfParam,
    BeaconDropBadIbssParam,
    BeaconDropVhtChannelMismatch,
    BeaconDropMissingElements,
    BeaconDropNoBuffer,
    BeaconDropReasonCount
} BEACON_DROP_REASON;

const char* BeaconDropReasonName(BEACON_DROP_REASON reason);

#define SYNC_SAVED_WPS_SIZE 160u
#define SYNC_DEFAULT_WPS_LENGTH 157u

// Per-adapter state of the sync machine (ADAPTER_BLOCK::Sync).
typedef struct _MLME_SYNC_CONTEXT {
    ULONG BeaconDrops[BeaconDropReasonCount];
    UCHAR JoinChannel;              // channel of the join in progress
    USHORT JoinAid;                 // association id of the joined BSS (low 14 bits used)
    // Scan bookkeeping.  The running scan's token and port are
    // MLME_CONTEXT::ScanToken and ScanPortNumber.
    FW_SCAN_REQUEST ScanReq;        // the scan request block the firmware command reads
    UCHAR ScanTokenCounter;         // 1..99, then 0
    UCHAR ScanCount;
    UCHAR ListenCount;
    UCHAR ChunkStep;
    volatile UCHAR ScanCompletePending;   // a host scan waits for its completion; the completer takes it whole
    USHORT ConnectScan;             // cleared when a scan ends
    LARGE_INTEGER ScanRequestTime;  // when the host asked
    LARGE_INTEGER ScanStartTime;    // when the firmware scan was started
    UCHAR SavedWps[SYNC_SAVED_WPS_SIZE];
    USHORT SavedWpsLen;
    UCHAR SavedWpsValid;
    ULONG ScanRefusals;             // scans the firmware refused (ended by the 40 ms time-out)
    // The clean 5 GHz channels (outside 50..64 and 100..144) of this
    // adapter's regulatory list, each with the scan-table entries seen on
    // it.  Rebuilt with the list and recounted at each repository merge;
    // the two writers own it through CleanListBusy.
    UCHAR CleanChannel[45];
    UCHAR CleanChannelBss[45];
    UCHAR CleanChannelCount;
    UCHAR ChosenCleanChannel;
    volatile LONG CleanListBusy;
    LARGE_INTEGER LastBssListQuery; // time of the host's last BSS list query
    LARGE_INTEGER LastBssListFlush; // and of its last BSS list flush
    ULONG ScanCompletions;          // scan completions reported to the host side
    NDIS_STATUS LastScanStatus;
} MLME_SYNC_CONTEXT, *PMLME_SYNC_CONTEXT;

// Per-port settings the probe request carries (PORT_BLOCK::Sync).
typedef struct _MLME_SYNC_PORT_STATE {
    UCHAR DesiredSsid[32];
    UCHAR DesiredSsidLen;
    UCHAR SupRate[12];
    UCHAR SupRateLen;
    UCHAR ExtRate[12];
    UCHAR ExtRateLen;
    UCHAR OwnExtCapability[8];
    UCHAR Coex2040Support;          // 20/40 coexistence support bit
    UCHAR JoinBssid[6];
    UCHAR JoinBssType;              // 1 infrastructure, 2 independent
    UCHAR AdhocHtPermitted;
    PUCHAR ScanIe;                  // copy of the host's scan elements (tag QK80)
    USHORT ScanIeLen;
    PUCHAR P2pProbeIe;              // host's probe-request elements of a Wi-Fi Direct client
    USHORT P2pProbeIeLen;
    PUCHAR WpsIe;                   // saved WPS element, 0 length when none
    USHORT WpsIeLen;
} MLME_SYNC_PORT_STATE, *PMLME_SYNC_PORT_STATE;

// Parses a beacon or probe response of `frameLen` bytes received on
// `rxChannel` into `out` (whose WpsBeaconIE/WpsProbeRspIE/VarIEs pointers the
// caller set to 1,024-byte buffers or NULL).  TRUE when the frame is usable:
// it carried an SSID, rates and a channel the adapter may use.  A refused
// frame bumps one drop counter.  `port` may be NULL.
BOOLEAN MlmeSyncPeerBeaconAndProbeRspSanity(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame,
                                            ULONG frameLen, UCHAR rxChannel, PBEACON_PARSE_RESULT out);

// Reads the supported operating classes (59) and overlapping-BSS scan
// parameters (74) of a beacon.  TRUE when a 14-byte element 74 was found.
BOOLEAN MlmeSyncPeerBeaconAndProbeRspSanity2(PADAPTER_BLOCK adapter, const UCHAR* frame, ULONG frameLen,
                                             UCHAR obssScanParams[14], PUCHAR operatingClass);

// The strongest receive-chain RSSI over the adapter's receive paths; 0 when
// no chain gave a value.
CHAR MlmeSyncStrongestChainRssi(PADAPTER_BLOCK adapter, CHAR rssi0, CHAR rssi1, CHAR rssi2);

// Builds the join probe request of `port` on `channel` into `buffer`
// (MLME_BUFFER_SIZE bytes); *length is 0 when it did not fit.
void MgntPktConstructProbeReqFrame(PPORT_BLOCK port, UCHAR channel, PUCHAR buffer, PULONG length);
