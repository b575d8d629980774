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

// ---- the send-association-response task (OID_WDI_TASK_SEND_AP_ASSOCIATION_RESPONSE) ----
// The host's answer to an association-request indication: the response
// parameters (accept byte, 802.11 status), the request it answers (the
// incoming-association-request container: the peer's address and the
// reassociation byte, the request frame, optionally its device context),
// and optionally the elements for the response and a Wi-Fi Direct status.
// Fixed values must have their exact size (3, 7 and 1 bytes): anything else
// and a duplicate are NDIS_STATUS_INVALID_DATA, a TLV past its stream
// NDIS_STATUS_BUFFER_OVERFLOW, a missing required TLV (also inside the
// container) NDIS_STATUS_FILE_NOT_FOUND.  Unknown TLVs are skipped.  The
// byte strings point into the parsed message: the record owns no memory and
// is valid only while the message is.
#define WDI_AP_ASSOC_RSP_PRESENT_IES 0x01u              // WDI_TLV_VENDOR_SPECIFIC_IE
#define WDI_AP_ASSOC_RSP_PRESENT_WFD_STATUS 0x02u       // WDI_TLV_WFD_ASSOCIATION_STATUS
#define WDI_AP_ASSOC_RSP_PRESENT_DEVICE_CONTEXT 0x04u   // WDI_TLV_ASSOCIATION_REQUEST_DEVICE_CONTEXT

typedef struct _WDI_TASK_SEND_AP_ASSOCIATION_RESPONSE_PARAMETERS {
    ULONG Present;
    // WDI_TLV_ASSOCIATION_RESPONSE_PARAMETERS (3 bytes).
    UCHAR AcceptRequest;
    USHORT ReasonCode;
    // WDI_TLV_INCOMING_ASSOCIATION_REQUEST_PARAMETERS (7 bytes).
    UCHAR PeerMacAddress[6];
    UCHAR IsReassociationRequest;
    UCHAR WfdStatus;
    const UCHAR* ResponseIes;
    ULONG ResponseIesLength;
    const UCHAR* AssocRequest;                // the request's body, as the indication carried it
    ULONG AssocRequestLength;
    const UCHAR* DeviceContext;
    ULONG DeviceContextLength;
} WDI_TASK_SEND_AP_ASSOCIATION_RESPONSE_PARAMETERS;

WDI_TLV_PARSE_ROUTINE WdiTlvParseTaskSendApAssociationResponse;
WDI_TLV_CLEANUP_ROUTINE WdiTlvCleanupTaskSendApAssociationResponse;
// The host's side.  Returns the bytes written, 0 when they do not fit.
ULONG WdiTlvGenerateTaskSendApAssociationResponse(const WDI_TASK_SEND_AP_ASSOCIATION_RESPONSE_PARAMETERS* p,
                                                  PUCHAR buffer, ULONG capacity);

// ---- NDIS_STATUS_WDI_INDICATION_SEND_AP_ASSOCIATION_RESPONSE_COMPLETE ----
// The result parameters (20 bytes: peer, reassociation request and response
// bytes, authentication, unicast and multicast cipher), the response frame's
// body when there is one, the beacon's body when there is one, and the
// one-entry phy-type list.
typedef struct _WDI_AP_ASSOC_RESPONSE_COMPLETE_RECORD {
    UCHAR PeerMacAddress[6];
    UCHAR IsReassociationRequest;
    UCHAR IsReassociationResponse;
    ULONG AuthAlgorithm;
    ULONG UnicastCipher;
    ULONG MulticastCipher;
    const UCHAR* ResponseBody;
    ULONG ResponseBodyLength;                 // 0: no response frame TLV
    const UCHAR* BeaconBody;
    ULONG BeaconBodyLength;                   // 0: no beacon TLV
    ULONG PhyType;
} WDI_AP_ASSOC_RESPONSE_COMPLETE_RECORD;

// Returns the bytes written, 0 when they do not fit.
ULONG WdiTlvGenerateApAssocResponseComplete(const WDI_AP_ASSOC_RESPONSE_COMPLETE_RECORD* r, PUCHAR buffer,
                                            ULONG capacity);

// ---- NDIS_STATUS_WDI_INDICATION_P2P_GROUP_OPERATING_CHANNEL ----
// The channel a group owner runs on (WDI_TLV_P2P_CHANNEL_NUMBER: country,
// operating class, channel) and why it is said
// (WDI_TLV_P2P_CHANNEL_INDICATE_REASON, 32-bit).
#define WDI_P2P_CHANNEL_INDICATE_REASON_NEW_CONNECTION 1u

typedef struct _WDI_GROUP_OPERATING_CHANNEL_RECORD {
    UCHAR CountryRegion[3];
    UCHAR OperatingClass;
    ULONG ChannelNumber;
    ULONG Reason;
} WDI_GROUP_OPERATING_CHANNEL_RECORD;

// Returns the bytes written, 0 when they do not fit.
ULONG WdiTlvGenerateGroupOperatingChannel(const WDI_GROUP_OPERATING_CHANNEL_RECORD* r, PUCHAR buffer, ULONG capacity);
// The host's side: NDIS_STATUS_INVALID_DATA for a TLV of the wrong length or
// given twice, NDIS_STATUS_FILE_NOT_FOUND when either TLV is missing.
NDIS_STATUS WdiTlvParseGroupOperatingChannel(ULONG length, const UCHAR* buffer, WDI_GROUP_OPERATING_CHANNEL_RECORD* r);
