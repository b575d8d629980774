// The WDI Wi-Fi Direct action-frame messages: the send-request and
// send-response tasks' parameters (OID_WDI_TASK_P2P_SEND_REQUEST_ACTION_FRAME,
// OID_WDI_TASK_P2P_SEND_RESPONSE_ACTION_FRAME) with their parsers and
// generators, and the two indications the driver writes: a frame received
// from a peer (NDIS_STATUS_WDI_INDICATION_P2P_ACTION_FRAME_RECEIVED) and the
// result of a send (the tasks' completions).
//
// Request TLVs: send parameters {frame type u32, peer u8[6], dialog token
// u8, send timeout u32, post-ACK dwell u32} (19 bytes, required); one of the
// GO negotiation request, invitation request or provision discovery request
// infos; a BSS entry (noted only); vendor-specific IEs.  Response TLVs: the
// response parameters (same 19 bytes, required); one of the GO negotiation
// response, confirmation, invitation response or provision discovery
// response infos; the incoming-frame information of the request answered
// (noted only); vendor-specific IEs.
#pragma once

#include "os/wdi.h"

// WDI_P2P_ACTION_FRAME_TYPE.
#define WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_REQUEST 1u
#define WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_RESPONSE 2u
#define WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_CONFIRM 3u
#define WDI_P2P_ACTION_FRAME_INVITATION_REQUEST 4u
#define WDI_P2P_ACTION_FRAME_INVITATION_RESPONSE 5u
#define WDI_P2P_ACTION_FRAME_PROVISION_DISCOVERY_REQUEST 6u
#define WDI_P2P_ACTION_FRAME_PROVISION_DISCOVERY_RESPONSE 7u

// The host's own elements behind the driver's frame: at most this many
// bytes are taken (the whole frame must fit in a 2,048-byte buffer).
#define WDI_P2P_ACTION_MAX_IE 1536u

// WDI_TLV_P2P_INCOMING_FRAME_PARAMETERS packs to 11 bytes.
#define WDI_P2P_INCOMING_FRAME_PARAMETERS_SIZE 11u
// WDI_TLV_P2P_SEND_ACTION_FRAME_RESULT_PARAMETERS packs to 7 bytes.
#define WDI_P2P_SEND_RESULT_PARAMETERS_SIZE 7u

typedef struct _WDI_P2P_GROUP_ID {
    UCHAR Present;
    UCHAR DeviceAddress[6];
    UCHAR SsidLength;                  // at most 32
    UCHAR Ssid[32];
} WDI_P2P_GROUP_ID;

typedef struct _WDI_P2P_CHANNEL_NUMBER {
    UCHAR Present;
    UCHAR CountryRegion[3];
    UCHAR OperatingClass;
    ULONG ChannelNumber;
} WDI_P2P_CHANNEL_NUMBER;

typedef struct _WDI_TASK_P2P_SEND_ACTION_PARAMETERS {
    UCHAR IsResponse;                  // set by the response task's parser
    ULONG FrameType;                   // WDI_P2P_ACTION_FRAME_*
    UCHAR PeerDeviceAddress[6];
    UCHAR DialogToken;
    ULONG SendTimeoutMs;
    ULONG PostAckDwellTimeMs;
    // The info TLV of the frame type (the one the host sent; 0 none).
    USHORT InfoTlv;
    UCHAR Status;                      // responses and the confirmation
    UCHAR GoIntent;                    // GO negotiation request and response: intent (0-15) as the host gives it
    UCHAR TieBreaker;
    USHORT GoConfigTimeoutMs;
    USHORT ClientConfigTimeoutMs;
    UCHAR IntendedInterfaceAddress[6];
    UCHAR GroupCapability;
    UCHAR GroupCapabilityBits;         // the operating system's bits
    UCHAR InvitationFlags;
    UCHAR NotOutgoingInvitation;
    UCHAR GroupBssidPresent;
    UCHAR GroupBssid[6];
    WDI_P2P_CHANNEL_NUMBER OperatingChannel;
    WDI_P2P_GROUP_ID GroupId;
    UCHAR BssEntryPresent;             // request: the peer's BSS entry
    UCHAR IncomingFramePresent;        // response: the request answered
    USHORT IeLength;
    PUCHAR Ie;                         // allocated by the parser, freed by the cleanup
} WDI_TASK_P2P_SEND_ACTION_PARAMETERS;

#ifdef __cplusplus
extern "C" {
#endif

// Bounded parses into the record.  Refused: a fixed TLV of the wrong size or
// sent twice, an info TLV that does not match the frame type or a second
// one, a group ID without its address or with an SSID above 32 bytes, IEs
// above WDI_P2P_ACTION_MAX_IE bytes or sent twice (NDIS_STATUS_INVALID_DATA);
// a TLV running past its stream (NDIS_STATUS_BUFFER_OVERFLOW); a missing
// send parameters TLV, or an invitation request without its group ID
// (NDIS_STATUS_FILE_NOT_FOUND).  Unknown TLVs are skipped.  A frame type the
// task does not send parses (the task sends nothing for it).
WDI_TLV_PARSE_ROUTINE WdiTlvParseTaskP2pSendRequestActionFrame;
WDI_TLV_PARSE_ROUTINE WdiTlvParseTaskP2pSendResponseActionFrame;
WDI_TLV_CLEANUP_ROUTINE WdiTlvCleanupTaskP2pSendActionFrame;

// Builds the task's TLVs from a record (the simulated host, tests, seeds);
// the info TLV is the one of the record's frame type.  Bytes written, 0 when
// `capacity` is too small.
ULONG WdiTlvGenerateTaskP2pSendActionFrame(const WDI_TASK_P2P_SEND_ACTION_PARAMETERS* p, PUCHAR buffer,
                                           ULONG capacity);

// WDI_TLV_P2P_INCOMING_FRAME_INFORMATION {parameters (type u32, sender,
// token: 11 bytes), the frame's elements}.
ULONG WdiTlvGenerateP2pIncomingFrame(ULONG frameType, const UCHAR sender[6], UCHAR dialogToken, const UCHAR* ies,
                                     ULONG ieLength, PUCHAR buffer, ULONG capacity);
// WDI_TLV_P2P_SEND_ACTION_FRAME_RESULT {parameters (peer, token: 7 bytes),
// the sent frame's elements}.
ULONG WdiTlvGenerateP2pSendActionResult(const UCHAR peer[6], UCHAR dialogToken, const UCHAR* ies, ULONG ieLength,
                                        PUCHAR buffer, ULONG capacity);

#ifdef __cplusplus
}
#endif
