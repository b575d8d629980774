// The sync machine (machine 4) and the scan side of the connection-control
// machine (machine 5): a host scan request becomes the adapter's scan
// request block, the firmware scan command runs it, beacons and probe
// responses heard meanwhile fill the scan table, and the scan-done event
// (or the scan time-out) ends it with a scan confirm that merges the table
// into the repository and completes the host's scan.
//
// Actions run on the MLME thread; MlmeScanRequest runs in the WDI task's
// thread (PASSIVE_LEVEL) and the time-out callback in timer context, and
// both only queue messages.
#pragma once

#include "Common/KqBase.h"
#include "Common/FwCmdBuilder.h"
#include "Common/mlme/Mlme.h"

// Sync machine states and messages.
#define SYNC_IDLE 0u
#define SYNC_JOIN 1u
#define SYNC_SCAN 2u
#define SYNC_SCAN_PAUSE 3u
#define SYNC_MSG_SCAN_REQ 0u
#define SYNC_MSG_JOIN_REQ 1u
#define SYNC_MSG_START_REQ 2u
#define SYNC_MSG_ATIM 5u
#define SYNC_MSG_BEACON_TIMEOUT 7u
#define SYNC_MSG_SCAN_CANCEL 10u

// Control machine states and messages used by the scan.
#define CNTL_IDLE 0u
#define CNTL_WAIT_OID_LIST_SCAN 8u
#define CNTL_WAIT_CONNECT_SCAN 10u
#define CNTL_WAIT_OID_SPLIT_SCAN 11u
#define CNTL_MSG_SCAN_CONFIRM 41u
#define CNTL_MSG_START_CONFIRM 42u
#define OID_DOT11_SCAN_REQUEST 0x0D01030Bu

#define SCAN_REQUEST_TIMEOUT_MS 9000u
#define SCAN_REFUSED_RETRY_MS 40u
// A connect scan the firmware never ends is given up after this (before
// the host's own connect-start time-out).
#define CONNECT_SCAN_TIMEOUT_MS 8000u
#define SCAN_PROBE_COUNT 5u
#define SCAN_CHUNK_STEP 3u

// DOT11_SCAN_REQUEST_V2 as the WDI scan task builds it (offsets from its start):
//    0 BSS type   4 BSSID (6)   12 scan type   20 SSID offset   24 SSID count
//   48 IE offset  52 IE length  56 variable part; the SSID and IE offsets
//   count from 56.  Each SSID record: length (4), SSID (32).
#define DOT11_SCAN_REQ_FIXED_SIZE 60u
#define DOT11_SCAN_REQ_VAR_START 56u
#define DOT11_SCAN_SSID_RECORD 36u
#define NDIS_STATUS_INVALID_LENGTH_VALUE ((NTSTATUS)0xC0010014L)
#define NDIS_STATUS_INVALID_DATA_VALUE ((NTSTATUS)0xC0010015L)

// Starts a host scan: checks the request against its length, records the
// scan, arms the 9 s time-out and queues it to the control machine.  A
// refusal of the queue returns STATUS_INSUFFICIENT_RESOURCES (the caller
// fails its task; nothing is indicated).
// A scan may be skipped while the link carries at least "TputLegacy" (PHY
// classes 0 and 1), "TputHT" (2, 3) or "TputVHT" (4) Mbit/s; other
// classes never skip.
BOOLEAN MlmeIgnoreScanByThroughput(PADAPTER_BLOCK adapter, ULONG phyClass);
KQ_NODISCARD NTSTATUS MlmeScanRequest(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* request, ULONG length,
                                      PULONG bytesRead, PULONG bytesNeeded);

UCHAR MlmeSyncBuildChannelListForScan(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
void MlmeSyncDecideSplitScanChList(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
BOOLEAN MlmeSyncIsSplitScanAllowed(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
void MlmeCntScanReqParamFill(PADAPTER_BLOCK adapter, PPORT_BLOCK port, FW_SCAN_REQUEST* block, const UCHAR* ssid,
                             UCHAR ssidLen, UCHAR scanType);
UCHAR MlmeCntlGetNextScanToken(PADAPTER_BLOCK adapter);
void MlmeSyncScanConfirm(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG status);

STATE_MACHINE_FUNC MlmeSyncScanReqAction;
STATE_MACHINE_FUNC MlmeSyncPeerBeaconAtScanAction;
STATE_MACHINE_FUNC MlmeCntlOidScanProc;
STATE_MACHINE_FUNC MlmeCntlWaitOidListScan;
STATE_MACHINE_FUNC MlmeCntlWaitOidSplitScan;

// ---- neighbours ------------------------------------------------------------------
// Platform indications: the scan of `port` ended with `status`; completes
// the host's scan when one waits.
void PlatformIndicateScanComplete(PADAPTER_BLOCK adapter, PPORT_BLOCK port, NDIS_STATUS status, UCHAR clearFlags,
                                  UCHAR clearToolScan);

// ---- the regulatory channel list ------------------------------------------------------
// TRUE when `channel` is in the adapter's regulatory channel list.
BOOLEAN ChannelInChannelList(PADAPTER_BLOCK adapter, UCHAR channel);

// ---- the clean 5 GHz channel list (per adapter) -------------------------------------
BOOLEAN MlmeCheckABSkipChannel(UCHAR channel);
void MlmeCreateABChannelList(PADAPTER_BLOCK adapter);
void MlmeUpdateABCleanChannelList(PADAPTER_BLOCK adapter);
// Traces the clean list: each channel with the scan entries last counted on it.
void MlmeDumpABChannelList(PADAPTER_BLOCK adapter);

// ---- radio off and on ----------------------------------------------------------------
// Switches the radio off for `port`'s adapter: the firmware radio command,
// ADAPTER_FLAG_RADIO_OFF, a connected port's link taken down, the scan table
// emptied.  Without a port only traced.  PASSIVE_LEVEL.
void MlmeRadioOff(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// Switches it back on, only after MlmeRadioOff.
void MlmeRadioOn(PADAPTER_BLOCK adapter);
