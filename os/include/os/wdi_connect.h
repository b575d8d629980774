// The WDI connection messages: the connect and roam tasks' parameters
// (OID_WDI_TASK_CONNECT, OID_WDI_TASK_ROAM), the connection-support
// properties (association parameters, connection quality, fast BSS
// transition parameters) with their parsers, and the generators of the
// connection indications (association result, disassociation, link state
// change, roaming needed, association-parameters request).
//
// Every length is checked against the bytes that remain; unknown TLVs are
// skipped.  Parsers refuse a fixed value of the wrong size, an SSID above 32
// bytes and a duplicate single TLV with NDIS_STATUS_INVALID_DATA, a TLV that
// runs past its stream with NDIS_STATUS_BUFFER_OVERFLOW and a missing
// required TLV with NDIS_STATUS_FILE_NOT_FOUND.  Byte strings and the BSS
// entry list are the parser's allocations; the cleanup frees them.
#pragma once

#include "os/wdi.h"

#define WDI_CONNECT_MAX_AUTH 4u
#define WDI_CONNECT_MAX_UNICAST 4u
#define WDI_CONNECT_MAX_MULTICAST 6u
#define WDI_CONNECT_MAX_BSS_ENTRIES 16u   // further preferred entries are skipped
#define WDI_CONNECT_MAX_ALLOWED_BSSIDS 16u
#define WDI_CONNECT_MAX_ELEMENTS 2048u    // one element byte string

// WDI_TLV_CONNECTION_SETTINGS
typedef struct _WDI_CONNECTION_SETTINGS_RECORD {
    UCHAR RoamRequest;
    UCHAR HiddenNetwork;
    UCHAR ExcludeUnencrypted;
    UCHAR MfpEnabled;
    UCHAR HostFipsModeEnabled;
    ULONG RoamNeededReason;
    ULONG RoamTrigger;
    UCHAR BssTransitionSupported;
} WDI_CONNECTION_SETTINGS_RECORD;

// Presence bits of a preferred BSS entry.
#define WDI_CONNECT_BSS_PMKID 0x08u
#define WDI_CONNECT_BSS_EXTRA_IES 0x20u
#define WDI_CONNECT_BSS_FT_INITIAL 0x40u
#define WDI_CONNECT_BSS_FT_REASSOC 0x80u

// One WDI_TLV_CONNECT_BSS_ENTRY.
typedef struct _WDI_CONNECT_BSS_ENTRY {
    ULONG Present;
    UCHAR Bssid[6];
    LONG Rssi;
    ULONG LinkQuality;
    ULONG Channel;
    ULONG Band;
    UCHAR Pmkid[16];
    PUCHAR ExtraIes;
    ULONG ExtraIesLength;
    PUCHAR Mde;              // mobility domain element (initial or reassociation)
    ULONG MdeLength;
    PUCHAR Fte;              // fast BSS transition element (reassociation)
    ULONG FteLength;
    UCHAR PmkR0Name[16];
} WDI_CONNECT_BSS_ENTRY;

// Presence bits of the connect parameters.
#define WDI_CONNECT_PRESENT_EXTRA_IES 0x02u
#define WDI_CONNECT_PRESENT_ALLOWED_BSSIDS 0x10u

// OID_WDI_TASK_CONNECT and OID_WDI_TASK_ROAM.
typedef struct _WDI_TASK_CONNECT_PARAMETERS {
    ULONG Present;
    WDI_CONNECTION_SETTINGS_RECORD Settings;
    ULONG SsidLength;                        // as sent; the bytes kept are the first 32
    UCHAR Ssid[32];
    ULONG AuthCount;                         // as sent; the first 4 kept
    ULONG Auth[WDI_CONNECT_MAX_AUTH];
    ULONG UnicastCount;
    ULONG Unicast[WDI_CONNECT_MAX_UNICAST];
    ULONG MulticastCount;                    // as sent; the first 6 kept
    ULONG Multicast[WDI_CONNECT_MAX_MULTICAST];
    PUCHAR ExtraIes;
    ULONG ExtraIesLength;
    ULONG AllowedBssidCount;                 // the first 16 kept
    UCHAR AllowedBssids[WDI_CONNECT_MAX_ALLOWED_BSSIDS][6];
    ULONG BssCount;                          // preferred entries kept, in order
    WDI_CONNECT_BSS_ENTRY* Bss;
} WDI_TASK_CONNECT_PARAMETERS;

WDI_TLV_PARSE_ROUTINE WdiTlvParseTaskConnect;     // also the roam task's
WDI_TLV_CLEANUP_ROUTINE WdiTlvCleanupTaskConnect;

// The host's side: the task's TLVs from a record (the simulated host and the
// tests).  Returns the bytes written, 0 when they do not fit.
ULONG WdiTlvGenerateTaskConnect(const WDI_TASK_CONNECT_PARAMETERS* p, PUCHAR buffer, ULONG capacity);

// OID_WDI_SET_ASSOCIATION_PARAMETERS: the BSS entries (at least one).
typedef struct _WDI_SET_ASSOCIATION_PARAMETERS {
    ULONG BssCount;
    WDI_CONNECT_BSS_ENTRY* Bss;
} WDI_SET_ASSOCIATION_PARAMETERS;
WDI_TLV_PARSE_ROUTINE WdiTlvParseSetAssociationParameters;
WDI_TLV_CLEANUP_ROUTINE WdiTlvCleanupSetAssociationParameters;
ULONG WdiTlvGenerateSetAssociationParameters(const WDI_SET_ASSOCIATION_PARAMETERS* p, PUCHAR buffer, ULONG capacity);

// OID_WDI_SET_CONNECTION_QUALITY
typedef struct _WDI_SET_CONNECTION_QUALITY_PARAMETERS {
    ULONG Quality;
    UCHAR LowLatencyPresent;
    UCHAR LowLatency[2];
} WDI_SET_CONNECTION_QUALITY_PARAMETERS;
WDI_TLV_PARSE_ROUTINE WdiTlvParseSetConnectionQuality;
WDI_TLV_CLEANUP_ROUTINE WdiTlvCleanupSetConnectionQuality;

// OID_WDI_SET_FAST_BSS_TRANSITION_PARAMETERS
typedef struct _WDI_SET_FAST_BSS_TRANSITION_PARAMETERS {
    ULONG Status;
    PUCHAR RsnIe;
    ULONG RsnIeLength;
    PUCHAR Mde;
    ULONG MdeLength;
    PUCHAR Fte;
    ULONG FteLength;
} WDI_SET_FAST_BSS_TRANSITION_PARAMETERS;
WDI_TLV_PARSE_ROUTINE WdiTlvParseSetFastBssTransitionParameters;
WDI_TLV_CLEANUP_ROUTINE WdiTlvCleanupSetFastBssTransitionParameters;

// OID_WDI_SET_SAE_AUTH_PARAMS: the host's SAE commit or confirm for the
// peer, a failure, or its final status.  Inside the commit every part is
// optional; the confirm carries its send-confirm counter and the confirm.
#define WDI_SAE_PRESENT_COMMIT 0x01u
#define WDI_SAE_PRESENT_CONFIRM 0x02u
#define WDI_SAE_PRESENT_STATUS 0x04u
#define WDI_SAE_PRESENT_GROUP 0x08u
#define WDI_SAE_PRESENT_SEND_CONFIRM 0x10u
typedef struct _WDI_SET_SAE_AUTH_PARAMETERS {
    ULONG Present;
    UCHAR Bssid[6];
    ULONG RequestType;            // 0 commit, 1 confirm, 2 failure (WDI_SAE_REQUEST_TYPE)
    USHORT FiniteCyclicGroup;
    PUCHAR Scalar;
    ULONG ScalarLength;
    PUCHAR Element;
    ULONG ElementLength;
    PUCHAR AntiCloggingToken;
    ULONG AntiCloggingTokenLength;
    USHORT SendConfirm;
    PUCHAR Confirm;
    ULONG ConfirmLength;
    ULONG Status;                 // WDI_SAE_STATUS
} WDI_SET_SAE_AUTH_PARAMETERS;
WDI_TLV_PARSE_ROUTINE WdiTlvParseSetSaeAuthParams;
WDI_TLV_CLEANUP_ROUTINE WdiTlvCleanupSetSaeAuthParams;

// ---- indications ---------------------------------------------------------------------
// WDI_TLV_ASSOCIATION_RESULT_PARAMETERS (44 bytes packed).
typedef struct _WDI_ASSOCIATION_RESULT_RECORD {
    UCHAR Bssid[6];
    ULONG AssocStatus;
    ULONG StatusCode;
    UCHAR ReAssociationRequest;
    ULONG AuthAlgorithm;
    ULONG UnicastCipher;
    ULONG MulticastDataCipher;
    ULONG MulticastMgmtCipher;
    UCHAR DsServicesPeer;
    UCHAR PortAuthorized;
    UCHAR WmmQosEnabled;
    ULONG DsInfo;
    ULONG AssocComebackTime;
    ULONG BandId;
    ULONG IhvAssocStatus;
    const UCHAR* AssocRequest;       // body after the 24-byte header, or NULL
    ULONG AssocRequestLength;
    const UCHAR* AssocResponse;
    ULONG AssocResponseLength;
    const UCHAR* BeaconProbe;        // the whole frame, or NULL
    ULONG BeaconProbeLength;
    ULONG PhyType;                   // the one-entry active phy list
} WDI_ASSOCIATION_RESULT_RECORD;
// One WDI_TLV_ASSOCIATION_RESULT container; bytes written, 0 when too small.
ULONG WdiTlvGenerateAssociationResult(const WDI_ASSOCIATION_RESULT_RECORD* r, PUCHAR buffer, ULONG capacity);

// WDI_TLV_DISASSOCIATION_INDICATION_PARAMETERS
ULONG WdiTlvGenerateDisassociation(const UCHAR peer[6], ULONG reason, PUCHAR buffer, ULONG capacity);
// WDI_TLV_LINK_STATE_CHANGE_PARAMETERS
ULONG WdiTlvGenerateLinkStateChange(const UCHAR peer[6], ULONG txKbps, ULONG rxKbps, UCHAR linkQuality,
                                    PUCHAR buffer, ULONG capacity);
// WDI_TLV_ROAMING_NEEDED_PARAMETERS
ULONG WdiTlvGenerateRoamingNeeded(ULONG reason, PUCHAR buffer, ULONG capacity);
// WDI_TLV_ASSOCIATION_PARAMETERS_REQUESTED_TYPE (one type) and one
// WDI_TLV_BSS_ENTRY {BSSID, signal, channel, age when withAge}.
ULONG WdiTlvGenerateAssociationParametersRequest(USHORT requestedType, const UCHAR bssid[6], LONG rssi,
                                                 ULONG linkQuality, ULONG channel, ULONG band, UCHAR withAge,
                                                 ULONG64 hostTimestamp, UCHAR isCached, PUCHAR buffer,
                                                 ULONG capacity);
// WDI_TLV_TKIP_MIC_FAILURE_INFO {default-key byte, key index u32, peer}
ULONG WdiTlvGenerateTkipMicFailure(UCHAR isDefaultKey, ULONG keyIndex, const UCHAR peer[6], PUCHAR buffer,
                                   ULONG capacity);
// NDIS_STATUS_WDI_INDICATION_FT_ASSOC_PARAMS_NEEDED: the target BSSID, then
// the FT authentication request and response bodies, each only when given.
ULONG WdiTlvGenerateFtAssocParamsNeeded(const UCHAR bssid[6], const UCHAR* authRequest, ULONG authRequestLength,
                                        const UCHAR* authResponse, ULONG authResponseLength, PUCHAR buffer,
                                        ULONG capacity);
// NDIS_STATUS_WDI_INDICATION_SAE_AUTH_PARAMS_NEEDED: the BSSID, the SAE
// indication type, then the peer's commit and confirm bodies and the status,
// each only when given.
ULONG WdiTlvGenerateSaeAuthParamsNeeded(const UCHAR bssid[6], ULONG indicationType, const UCHAR* commit,
                                        ULONG commitLength, const UCHAR* confirm, ULONG confirmLength,
                                        UCHAR statusPresent, ULONG status, PUCHAR buffer, ULONG capacity);
