// The WDI generic action-frame messages: the send-request and send-response
// action-frame tasks' parameters (OID_WDI_TASK_SEND_REQUEST_ACTION_FRAME,
// OID_WDI_TASK_SEND_RESPONSE_ACTION_FRAME) and the action-frame-received
// indication.  The parsers refuse a parameters value that is not 22 bytes
// and a duplicate TLV with NDIS_STATUS_INVALID_DATA, an empty body or one
// above WDI_ACTION_FRAME_BODY_MAX bytes with NDIS_STATUS_INVALID_LENGTH, a
// TLV that runs past its stream with NDIS_STATUS_BUFFER_OVERFLOW and a
// missing one with NDIS_STATUS_FILE_NOT_FOUND; other TLVs are skipped.
#pragma once

#include "os/wdi.h"

// The task parameter buffer holds the record whole.
#define WDI_ACTION_FRAME_BODY_MAX 384u

typedef struct _WDI_TASK_SEND_ACTION_FRAME_PARAMETERS {
    ULONG ChannelNumber;
    ULONG BandId;
    UCHAR PeerMacAddress[6];
    ULONG SendTimeoutMs;
    ULONG PostAckDwellTimeMs;
    ULONG BodyLength;
    UCHAR Body[WDI_ACTION_FRAME_BODY_MAX];
} WDI_TASK_SEND_ACTION_FRAME_PARAMETERS;

#ifdef __cplusplus
extern "C" {
#endif

WDI_TLV_PARSE_ROUTINE WdiTlvParseTaskSendRequestActionFrame;
WDI_TLV_PARSE_ROUTINE WdiTlvParseTaskSendResponseActionFrame;
WDI_TLV_CLEANUP_ROUTINE WdiTlvCleanupTaskSendActionFrame;

// WDI_TLV_BSSID (the sender), WDI_TLV_BSS_ENTRY_CHANNEL_INFO, WDI_TLV_ACTION_FRAME_BODY.
// Bytes written, 0 when the buffer is too small.
ULONG WdiTlvGenerateActionFrameReceived(const UCHAR sender[6], ULONG channel, ULONG band, const UCHAR* body,
                                        ULONG bodyLength, PUCHAR buffer, ULONG capacity);

#ifdef __cplusplus
}
#endif
