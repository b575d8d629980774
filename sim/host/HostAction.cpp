// The host's side of action frames (see HostAction.h).
#include "sim/host/HostAction.h"

#include <cstring>

#include "os/wdi_ids.h"

namespace sim {

namespace {

// Translates between WDI TLV streams and action frames, and builds the bodies a host answers with.
// Incoming indications are filtered by status and sequence, then parsed into sender, channel, band
// and body. Outgoing frames are packed into a parameter TLV and a body TLV, sent as a task and
// awaited. The BSS transition and beacon report helpers work on bare bodies, so a caller passes
// them a received body and sends the result through SendActionFrame.
uint32_t Le32(const uint8_t* p) { return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24); }

// The length field has 16 bits, so the value must stay below 65536 bytes.
void PutTlv(std::vector<uint8_t>& out, uint16_t type, const std::vector<uint8_t>& value) {
    out.push_back((uint8_t)type);
    out.push_back((uint8_t)(type >> 8));
    out.push_back((uint8_t)value.size());
    out.push_back((uint8_t)(value.size() >> 8));
    out.insert(out.end(), value.begin(), value.end());
}

void PutLe32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; i++) out.push_back((uint8_t)(v >> (8 * i)));
}

}  // namespace

std::optional<ReceivedActionFrame> ParseActionFrameReceived(std::span<const uint8_t> tlvs) {
    ReceivedActionFrame r;
    bool bssid = false, channel = false, body = false;
    size_t at = 0;
    // at never passes the end, because each step is checked against what remains; the unsigned
    // subtraction therefore cannot wrap.
    while (tlvs.size() - at >= 4) {
        uint16_t type = (uint16_t)(tlvs[at] | (tlvs[at + 1] << 8));
        size_t len = (size_t)(tlvs[at + 2] | (tlvs[at + 3] << 8));
        if (tlvs.size() - at - 4 < len) return std::nullopt;
        const uint8_t* v = tlvs.data() + at + 4;
        // Unknown types are stepped over. A required TLV of the wrong length is stepped over as
        // well, but its flag stays false and the final check rejects the whole indication. When a
        // type repeats, the last one wins.
        if (type == WDI_TLV_BSSID && len == 6) {
            std::memcpy(r.sender.b.data(), v, 6);
            bssid = true;
        } else if (type == WDI_TLV_BSS_ENTRY_CHANNEL_INFO && len == 8) {
            r.channel = Le32(v);
            r.band = Le32(v + 4);
            channel = true;
        } else if (type == WDI_TLV_ACTION_FRAME_BODY) {
            r.body.assign(v, v + len);
            body = true;
        }
        at += 4 + len;
    }
    // The first condition rejects 1 to 3 stray bytes left after the last complete TLV.
    if (at != tlvs.size() || !bssid || !channel || !body) return std::nullopt;
    return r;
}

std::vector<ReceivedActionFrame> ActionFramesReceived(const SimHost& host, size_t after) {
    std::vector<ReceivedActionFrame> out;
    for (const auto& i : host.Indications()) {
        // The bound is inclusive: to get only newer frames, pass the last seen sequence plus one.
        if (i.sequence < after || i.statusCode != NDIS_STATUS_WDI_INDICATION_ACTION_FRAME_RECEIVED) continue;
        auto r = ParseActionFrameReceived(i.tlvs);
        if (!r) continue;
        r->sequence = i.sequence;
        out.push_back(std::move(*r));
    }
    return out;
}

std::vector<uint8_t> SendActionFrameTlvs(const ActionSend& s) {
    // The fields are packed without padding in this fixed order: 4 + 4 + 6 + 4 + 4 = 22 bytes.
    std::vector<uint8_t> params;
    PutLe32(params, s.channel);
    PutLe32(params, s.band);
    params.insert(params.end(), s.peer.b.begin(), s.peer.b.end());
    PutLe32(params, s.sendTimeoutMs);
    PutLe32(params, s.postAckDwellMs);
    std::vector<uint8_t> out;
    PutTlv(out, s.response ? WDI_TLV_SEND_ACTION_FRAME_RESPONSE_PARAMETERS : WDI_TLV_SEND_ACTION_FRAME_REQUEST_PARAMETERS,
           params);
    PutTlv(out, WDI_TLV_ACTION_FRAME_BODY, s.body);
    return out;
}

ActionSendOutcome SendActionFrame(SimHost& host, const ActionSend& send, int64_t timeout100ns) {
    ActionSendOutcome out;
    out.request = host.SendRaw(send.response ? OID_WDI_TASK_SEND_RESPONSE_ACTION_FRAME
                                             : OID_WDI_TASK_SEND_REQUEST_ACTION_FRAME,
                               SendActionFrameTlvs(send));
    // A request that did not succeed is not waited for. Here, as after a timeout, completion stays
    // empty and headerStatus keeps its NDIS_STATUS_FAILURE default, so request.status tells the
    // two apart.
    if (out.request.status != NDIS_STATUS_SUCCESS) {
        host.ForgetOutstandingTask();
        return out;
    }
    out.completion = host.WaitTaskComplete(timeout100ns);
    if (out.completion) out.headerStatus = out.completion->header.Status;
    return out;
}

std::optional<BtmCandidate> BtmPreferredCandidate(std::span<const uint8_t> body) {
    // category, action, token, mode, disassociation timer (2), validity
    if (body.size() < 7 || body[0] != 10 || body[1] != 7 || (body[3] & 0x01) == 0) return std::nullopt;
    size_t at = 7;
    // Optional fields sit between the fixed part and the candidate list: mode bit 3 adds a 12-byte
    // termination duration, and bit 4 a URL preceded by its length byte. Missing either would
    // misalign the element walk.
    if (body[3] & 0x08) at += 12;
    if ((body[3] & 0x10) && at < body.size()) at += 1 + body[at];
    // Both the 2-byte element header and its stated length must fit, so a truncated last element
    // ends the search.
    while (at + 2 <= body.size() && at + 2 + body[at + 1] <= body.size()) {
        // Element 52 is a neighbor report, whose fixed part is 13 bytes: BSSID 6, information 4,
        // operating class, channel and PHY type. Shorter ones are passed over.
        if (body[at] == 52 && body[at + 1] >= 13) {
            BtmCandidate c;
            std::memcpy(c.bssid.b.data(), &body[at + 2], 6);
            c.channel = body[at + 2 + 11];   // after BSSID, BSSID information, operating class
            return c;
        }
        at += 2 + body[at + 1];
    }
    return std::nullopt;
}

std::vector<uint8_t> BtmResponseBody(uint8_t token, uint8_t status, const std::optional<air::MacAddress>& target) {
    std::vector<uint8_t> b = {10, 8, token, status, 0};
    // A rejection stays at 5 bytes, while an acceptance with a target has 11.
    if (status == 0 && target) b.insert(b.end(), target->b.begin(), target->b.end());
    return b;
}

std::vector<uint8_t> BeaconReportBody(std::span<const uint8_t> request, const air::MacAddress& bssid,
                                      uint8_t channel, int8_t rssi) {
    // The measurement element starts at byte 5 of the request, which puts its token at 7 and the
    // operating class at 10. Bytes a short request lacks are reported as 0.
    uint8_t token = request.size() > 2 ? request[2] : 0;
    uint8_t measurementToken = request.size() > 7 ? request[7] : 0;
    uint8_t opClass = request.size() > 10 ? request[10] : 0;
    // Beacon report: op class, channel, start time (8), duration (2),
    // frame info, RCPI, RSNI, BSSID, antenna id, parent TSF (4).
    std::vector<uint8_t> report = {opClass, channel, 0, 0, 0, 0, 0, 0, 0, 0, 0x64, 0, 0,
                                   (uint8_t)((rssi + 110) * 2), 0};
    // The RCPI byte above counts half-dB steps from -110 dBm, so an rssi of -60 gives (-60 + 110)
    // * 2 = 100.
    report.insert(report.end(), bssid.b.begin(), bssid.b.end());
    report.resize(report.size() + 5, 0);   // antenna id, parent TSF
    // The report is 15 + 6 + 5 = 26 bytes, and the element length adds token, mode and type to
    // make 29. The whole body is then 34 bytes.
    std::vector<uint8_t> b = {5, 1, token, 39, (uint8_t)(3 + report.size()), measurementToken, 0, 5};
    for (uint8_t x : report) b.push_back(x);
    return b;
}

}  // namespace sim
