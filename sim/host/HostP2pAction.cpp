// The host's Wi-Fi Direct exchanges (see HostP2pAction.h).
#include "sim/host/HostP2pAction.h"

#include <algorithm>
#include <cstring>

#include "os/wdi_ids.h"

namespace sim {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds the TLVs of the send-action-frame tasks, runs one such task to its completion, and turns
// the driver's indications back into plain structs. On the way out, whether the frame type is a
// request decides the OID, the IsResponse flag and the extra record put after the generated TLVs.
// On the way in, both decoders split a record level by level with Walk and Find and copy the
// values into the struct they return. The remaining helpers read P2P elements and settle the
// group-owner role. Nothing is kept between calls.
struct Tlv {
    uint16_t type;
    const uint8_t* value;
    uint16_t length;
};

// The TLVs of one level; false when one runs past the end.
bool Walk(const uint8_t* p, size_t n, std::vector<Tlv>* out) {
    // A header is two little-endian 16-bit fields, type then length. 05 00 02 00 AA BB gives type
    // 5 with a two-byte value and moves on by 6. Entries found before a bad one stay in the output
    // even when the result is false.
    size_t at = 0;
    while (at < n) {
        if (n - at < 4) return false;
        uint16_t type = (uint16_t)(p[at] | (p[at + 1] << 8));
        uint16_t length = (uint16_t)(p[at + 2] | (p[at + 3] << 8));
        // Compared against what is left after the header, which the check above keeps from going
        // below zero.
        if (n - at - 4 < length) return false;
        // The value points into the caller's buffer, so that buffer must outlive the list.
        out->push_back({type, p + at + 4, length});
        at += 4u + length;
    }
    return true;
}

// First match wins when a type is repeated. The pointer is into the vector and holds only while
// the vector is unchanged.
const Tlv* Find(const std::vector<Tlv>& tlvs, uint16_t type) {
    for (const Tlv& t : tlvs) {
        if (t.type == type) return &t;
    }
    return nullptr;
}

Bytes Le32(uint32_t v) { return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)}; }

// The frame a response answers: a confirmation answers the peer's response.
uint32_t RequestAnswered(uint32_t response) {
    // Used when the caller names no answered frame. A type that is not a response comes back
    // unchanged.
    switch (response) {
    case WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_RESPONSE: return WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_REQUEST;
    case WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_CONFIRM: return WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_RESPONSE;
    case WDI_P2P_ACTION_FRAME_INVITATION_RESPONSE: return WDI_P2P_ACTION_FRAME_INVITATION_REQUEST;
    case WDI_P2P_ACTION_FRAME_PROVISION_DISCOVERY_RESPONSE: return WDI_P2P_ACTION_FRAME_PROVISION_DISCOVERY_REQUEST;
    default: return response;
    }
}

// Maps a channel number to its global operating class: 6 gives 81, 40 gives 115, 149 gives 124.
// Numbers outside the listed ranges, such as 165, give 125.
uint8_t ClassOf(uint8_t channel) {
    if (channel >= 1 && channel <= 13) return 81;
    if (channel == 14) return 82;
    if (channel >= 36 && channel <= 48) return 115;
    if (channel >= 52 && channel <= 64) return 118;
    if (channel >= 100 && channel <= 144) return 121;
    if (channel >= 149 && channel <= 161) return 124;
    return 125;
}

}  // namespace

// The one place that splits requests from responses. P2pActionSendTlvs and SendP2pAction both ask
// it, so the TLVs and the OID agree; a type not listed here is sent as a response.
bool IsRequestFrame(uint32_t frameType) {
    return frameType == WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_REQUEST ||
           frameType == WDI_P2P_ACTION_FRAME_INVITATION_REQUEST ||
           frameType == WDI_P2P_ACTION_FRAME_PROVISION_DISCOVERY_REQUEST;
}

std::vector<uint8_t> P2pActionSendTlvs(const P2pActionSend& s) {
    WDI_TASK_P2P_SEND_ACTION_PARAMETERS p{};
    p.IsResponse = IsRequestFrame(s.frameType) ? 0 : 1;
    p.FrameType = s.frameType;
    std::copy(s.peer.begin(), s.peer.end(), p.PeerDeviceAddress);
    p.DialogToken = s.token;
    p.SendTimeoutMs = s.sendTimeoutMs;
    p.PostAckDwellTimeMs = s.postAckDwellMs;
    p.Status = s.status;
    p.GoIntent = s.intent;
    p.TieBreaker = s.tieBreaker;
    p.GoConfigTimeoutMs = s.goConfigTimeoutMs;
    p.ClientConfigTimeoutMs = s.clientConfigTimeoutMs;
    std::copy(s.intendedInterface.begin(), s.intendedInterface.end(), p.IntendedInterfaceAddress);
    p.GroupCapability = s.groupCapability;
    p.InvitationFlags = s.invitationFlags;
    // The optional parts have their own presence flags. Left unset, the flag and its fields stay
    // zero from the value-initialised struct.
    if (s.groupBssid) {
        p.GroupBssidPresent = 1;
        std::copy(s.groupBssid->begin(), s.groupBssid->end(), p.GroupBssid);
    }
    if (s.operatingChannel) {
        p.OperatingChannel.Present = 1;
        // The country string is "XX" with 0x04 as third byte, which means the class below is read
        // from the global operating class table, the one ClassOf uses.
        p.OperatingChannel.CountryRegion[0] = 'X';
        p.OperatingChannel.CountryRegion[1] = 'X';
        p.OperatingChannel.CountryRegion[2] = 0x04;
        p.OperatingChannel.OperatingClass = ClassOf(*s.operatingChannel);
        p.OperatingChannel.ChannelNumber = *s.operatingChannel;
    }
    if (s.groupId) {
        p.GroupId.Present = 1;
        std::copy(s.groupId->deviceAddress.begin(), s.groupId->deviceAddress.end(), p.GroupId.DeviceAddress);
        // An SSID holds at most 32 bytes, so a longer one is cut to fit the record's array.
        size_t n = std::min<size_t>(s.groupId->ssid.size(), 32);
        p.GroupId.SsidLength = (UCHAR)n;
        std::memcpy(p.GroupId.Ssid, s.groupId->ssid.data(), n);
    }
    // A local copy gives the parameters a writable pointer that lives until the TLVs are
    // generated.
    Bytes ies = s.ies;
    p.Ie = ies.empty() ? nullptr : ies.data();
    p.IeLength = (USHORT)ies.size();
    Bytes out(8192);
    // Shrinks the buffer to the byte count the generator returns, so that the record appended
    // below follows directly on the last TLV.
    out.resize(WdiTlvGenerateTaskP2pSendActionFrame(&p, out.data(), (ULONG)out.size()));
    if (!p.IsResponse) {
        // The peer's BSS entry the host found it by: its address, signal and channel.
        Bytes entry;
        AppendTlv(entry, WDI_TLV_BSSID, Bytes(s.peer.begin(), s.peer.end()));
        // The cast keeps the sign bits: -50 goes out as CE FF FF FF.
        Bytes signal = Le32((uint32_t)s.peerRssi);
        // Turns dBm into a 0 to 100 link quality: -50 gives 100, -75 gives 50, and -100 or weaker
        // gives 0.
        const Bytes quality = Le32((uint32_t)std::clamp(2 * (s.peerRssi + 100), 0, 100));
        signal.insert(signal.end(), quality.begin(), quality.end());
        AppendTlv(entry, WDI_TLV_BSS_ENTRY_SIGNAL_INFO, signal);
        Bytes channel = Le32(s.peerChannel);
        const Bytes band = Le32(s.peerChannel <= 14 ? 1u : 2u);   // WDI_BAND_ID_2400, _5000
        channel.insert(channel.end(), band.begin(), band.end());
        AppendTlv(entry, WDI_TLV_BSS_ENTRY_CHANNEL_INFO, channel);
        AppendTlv(out, WDI_TLV_BSS_ENTRY, entry);
    } else {
        // The frame being answered: its type, sender and token, and its elements.
        uint32_t type = s.answered ? s.answered->frameType : RequestAnswered(s.frameType);
        // Four bytes of type, six of address and one of token: the same 11-byte layout
        // DecodeP2pIncomingFrame expects.
        Bytes params = Le32(type);
        params.insert(params.end(), s.peer.begin(), s.peer.end());
        params.push_back(s.token);
        Bytes info;
        AppendTlv(info, WDI_TLV_P2P_INCOMING_FRAME_PARAMETERS, params);
        // The elements TLV is added even when it is empty, so the record keeps both of its parts.
        AppendTlv(info, WDI_TLV_P2P_ACTION_FRAME_IES, s.answered ? s.answered->ies : Bytes{});
        AppendTlv(out, WDI_TLV_P2P_INCOMING_FRAME_INFORMATION, info);
    }
    return out;
}

std::optional<P2pIncomingFrame> DecodeP2pIncomingFrame(const IndicationRecord& r) {
    if (r.statusCode != NDIS_STATUS_WDI_INDICATION_P2P_ACTION_FRAME_RECEIVED) return std::nullopt;
    std::vector<Tlv> top;
    if (!Walk(r.tlvs.data(), r.tlvs.size(), &top)) return std::nullopt;
    const Tlv* info = Find(top, WDI_TLV_P2P_INCOMING_FRAME_INFORMATION);
    if (info == nullptr) return std::nullopt;
    std::vector<Tlv> inner;
    if (!Walk(info->value, info->length, &inner)) return std::nullopt;
    const Tlv* params = Find(inner, WDI_TLV_P2P_INCOMING_FRAME_PARAMETERS);
    const Tlv* ies = Find(inner, WDI_TLV_P2P_ACTION_FRAME_IES);
    // The length must be exactly 11, since the fixed offsets below rely on it. The elements TLV
    // may be empty but must be there.
    if (params == nullptr || params->length != 11 || ies == nullptr) return std::nullopt;
    P2pIncomingFrame f;
    f.frameType = (uint32_t)params->value[0] | ((uint32_t)params->value[1] << 8) | ((uint32_t)params->value[2] << 16) |
                  ((uint32_t)params->value[3] << 24);
    std::copy(params->value + 4, params->value + 10, f.sender.begin());
    f.token = params->value[10];
    // Copied, because the TLV pointers refer to the record's own bytes.
    f.ies.assign(ies->value, ies->value + ies->length);
    f.sequence = r.sequence;
    return f;
}

std::optional<P2pSendResult> DecodeP2pSendResult(const IndicationRecord& r) {
    // Only a record of another kind gives nullopt. Once the code matches, a damaged or absent
    // result still returns the completion code and status, with hasResult false.
    if (r.statusCode != NDIS_STATUS_WDI_INDICATION_P2P_SEND_REQUEST_ACTION_FRAME_COMPLETE &&
        r.statusCode != NDIS_STATUS_WDI_INDICATION_P2P_SEND_RESPONSE_ACTION_FRAME_COMPLETE) {
        return std::nullopt;
    }
    P2pSendResult out;
    out.completion = r.statusCode;
    out.status = r.header.Status;
    std::vector<Tlv> top;
    if (!Walk(r.tlvs.data(), r.tlvs.size(), &top)) return out;
    const Tlv* result = Find(top, WDI_TLV_P2P_SEND_ACTION_FRAME_RESULT);
    if (result == nullptr) return out;
    std::vector<Tlv> inner;
    if (!Walk(result->value, result->length, &inner)) return out;
    const Tlv* params = Find(inner, WDI_TLV_P2P_SEND_ACTION_FRAME_RESULT_PARAMETERS);
    const Tlv* ies = Find(inner, WDI_TLV_P2P_ACTION_FRAME_IES);
    // Six bytes of peer address and one of token. Unlike an incoming frame, a result without
    // elements is accepted.
    if (params == nullptr || params->length != 7) return out;
    std::copy(params->value, params->value + 6, out.peer.begin());
    out.token = params->value[6];
    if (ies != nullptr) out.ies.assign(ies->value, ies->value + ies->length);
    out.hasResult = true;
    return out;
}

P2pSendOutcome SendP2pAction(SimHost& host, USHORT port, const P2pActionSend& send) {
    P2pSendOutcome out;
    RequestOptions o;
    o.wdiPortId = port;
    ULONG oid = IsRequestFrame(send.frameType) ? OID_WDI_TASK_P2P_SEND_REQUEST_ACTION_FRAME
                                               : OID_WDI_TASK_P2P_SEND_RESPONSE_ACTION_FRAME;
    out.request = host.SendRaw(oid, P2pActionSendTlvs(send), o);
    // Pending is the normal answer of a task still running. After any other failure no completion
    // is waited for, and the result stays empty.
    if (out.request.status != NDIS_STATUS_SUCCESS && out.request.status != NDIS_STATUS_PENDING) return out;
    // Milliseconds to 100 ns units: the default 500 ms send time with no dwell becomes 5,000,000.
    // The dwell is counted because the task may stay on the channel that long after the
    // acknowledgement.
    auto done = host.WaitTaskComplete((int64_t)(send.sendTimeoutMs + send.postAckDwellMs) * 10000);
    if (done) out.result = DecodeP2pSendResult(*done);
    return out;
}

std::vector<uint8_t> P2pAttributesOf(const std::vector<uint8_t>& ies) {
    Bytes out;
    size_t at = 0;
    // Walks the elements, each an id byte, a length byte and a body. A body that runs past the end
    // stops the walk, and what was gathered before it is still returned.
    while (at + 2 <= ies.size()) {
        uint8_t id = ies[at], len = ies[at + 1];
        if (at + 2 + len > ies.size()) break;
        // Vendor element 221 with the Wi-Fi Alliance OUI 50 6F 9A and type 9. The length test
        // comes first so that these four bytes lie inside the element.
        if (id == 221 && len >= 4 && ies[at + 2] == 0x50 && ies[at + 3] == 0x6F && ies[at + 4] == 0x9A &&
            ies[at + 5] == 0x09) {
            // Drops the two header bytes and the four of OUI and type, so an attribute split over
            // two elements becomes whole again.
            out.insert(out.end(), ies.begin() + (long)at + 6, ies.begin() + (long)at + 2 + len);
        }
        at += 2u + len;
    }
    return out;
}

std::optional<std::vector<uint8_t>> P2pAttributeOf(const std::vector<uint8_t>& ies, uint8_t id) {
    Bytes a = P2pAttributesOf(ies);
    size_t at = 0;
    while (at + 3 <= a.size()) {
        // Attributes have a 16-bit little-endian length, unlike the one-byte length of elements:
        // 02 02 00 25 00 is attribute 2 with the body 25 00.
        size_t len = a[at + 1] | (a[at + 2] << 8);
        if (at + 3 + len > a.size()) break;
        if (a[at] == id) return Bytes(a.begin() + (long)at + 3, a.begin() + (long)(at + 3 + len));
        at += 3 + len;
    }
    return std::nullopt;
}

std::optional<bool> WeAreGroupOwner(uint8_t ourIntent, uint8_t peerIntent, bool tieBreakerOurs) {
    // Must come before the comparison: at 15 both sides insist on the role, and the tie-breaker
    // does not apply.
    if (ourIntent == 15 && peerIntent == 15) return std::nullopt;
    // Intents 9 and 7 give true whatever the tie-breaker; 7 and 7 fall through to it.
    if (ourIntent != peerIntent) return ourIntent > peerIntent;
    return tieBreakerOurs;
}

const char* P2pFrameTypeName(uint32_t t) {
    switch (t) {
    case WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_REQUEST: return "GO negotiation request";
    case WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_RESPONSE: return "GO negotiation response";
    case WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_CONFIRM: return "GO negotiation confirmation";
    case WDI_P2P_ACTION_FRAME_INVITATION_REQUEST: return "invitation request";
    case WDI_P2P_ACTION_FRAME_INVITATION_RESPONSE: return "invitation response";
    case WDI_P2P_ACTION_FRAME_PROVISION_DISCOVERY_REQUEST: return "provision discovery request";
    case WDI_P2P_ACTION_FRAME_PROVISION_DISCOVERY_RESPONSE: return "provision discovery response";
    default: return "unknown frame";
    }
}

}  // namespace sim
