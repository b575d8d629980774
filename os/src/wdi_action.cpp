// The WDI generic action-frame messages (see os/wdi_action.h).
#include "os/wdi_action.h"

#include <string.h>

#include "os/wdi_ids.h"
#include "wdi_tlv_internal.h"

using namespace wditlv;

namespace {

// Parses the send-action-frame tasks into a flat record and generates the action-frame-received
// message. The request and response tasks share one parser and differ only in the type of their
// parameters element. The parsed record holds copies, so it does not depend on the message buffer
// afterwards.
constexpr ULONG kParamsBytes = 22;   // channel, band, peer, send timeout, post-ack dwell

// Needs exactly one parameters element and one body, in either order; other types are skipped. An
// early error return can leave the record partly filled, so its fields count only on success.
NDIS_STATUS ParseSendActionFrame(USHORT paramsType, ULONG length, const UCHAR* buffer, PVOID parsed) {
    if (parsed == nullptr || (buffer == nullptr && length != 0)) return NDIS_STATUS_INVALID_PARAMETER;
    auto* r = (WDI_TASK_SEND_ACTION_FRAME_PARAMETERS*)parsed;
    memset(r, 0, sizeof *r);
    bool haveParams = false, haveBody = false;
    ULONG pos = 0;
    Tlv t;
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    while (NextTlv(buffer, length, &pos, &t, &status)) {
        if (t.type == paramsType) {
            if (haveParams || t.length != kParamsBytes) return NDIS_STATUS_INVALID_DATA;
            // Packed layout without padding: 4 + 4 + 6 + 4 + 4 = 22 bytes, hence the fields at 0,
            // 4, 8, 14 and 18.
            r->ChannelNumber = U32(t.value);
            r->BandId = U32(t.value + 4);
            memcpy(r->PeerMacAddress, t.value + 8, 6);
            r->SendTimeoutMs = U32(t.value + 14);
            r->PostAckDwellTimeMs = U32(t.value + 18);
            haveParams = true;
        } else if (t.type == WDI_TLV_ACTION_FRAME_BODY) {
            if (haveBody) return NDIS_STATUS_INVALID_DATA;
            // Checked before the copy, which takes its size from the message.
            if (t.length == 0 || t.length > WDI_ACTION_FRAME_BODY_MAX) return NDIS_STATUS_INVALID_LENGTH;
            memcpy(r->Body, t.value, t.length);
            r->BodyLength = t.length;
            haveBody = true;
        }
    }
    // The walk also ends on a malformed element, so its status comes before the test for missing
    // ones; otherwise a damaged message would be reported as an incomplete one.
    if (status != NDIS_STATUS_SUCCESS) return status;
    if (!haveParams || !haveBody) return NDIS_STATUS_FILE_NOT_FOUND;
    return NDIS_STATUS_SUCCESS;
}

}  // namespace

extern "C" {

NDIS_STATUS KQ_API WdiTlvParseTaskSendRequestActionFrame(ULONG length, const UCHAR* buffer, PWDI_TLV_CONTEXT,
                                                         PVOID parsed) {
    return ParseSendActionFrame(WDI_TLV_SEND_ACTION_FRAME_REQUEST_PARAMETERS, length, buffer, parsed);
}

NDIS_STATUS KQ_API WdiTlvParseTaskSendResponseActionFrame(ULONG length, const UCHAR* buffer, PWDI_TLV_CONTEXT,
                                                          PVOID parsed) {
    return ParseSendActionFrame(WDI_TLV_SEND_ACTION_FRAME_RESPONSE_PARAMETERS, length, buffer, parsed);
}

void KQ_API WdiTlvCleanupTaskSendActionFrame(PVOID parsed) {
    // The record owns no memory of its own.
    if (parsed != nullptr) memset(parsed, 0, sizeof(WDI_TASK_SEND_ACTION_FRAME_PARAMETERS));
}

ULONG WdiTlvGenerateActionFrameReceived(const UCHAR sender[6], ULONG channel, ULONG band, const UCHAR* body,
                                        ULONG bodyLength, PUCHAR buffer, ULONG capacity) {
    // A null body is accepted only with length 0, and an empty body element is then written.
    if (sender == nullptr || buffer == nullptr || (body == nullptr && bodyLength != 0)) return 0;
    Writer w{buffer, capacity};
    w.Put(WDI_TLV_BSSID, sender, 6);
    // Channel number in the first four bytes, band in the last four.
    UCHAR ch[8];
    Le(ch, channel, 4);
    Le(ch + 4, band, 4);
    w.Put(WDI_TLV_BSS_ENTRY_CHANNEL_INFO, ch, 8);
    w.Put(WDI_TLV_ACTION_FRAME_BODY, body, bodyLength);
    return w.Done();
}

}  // extern "C"
