// The host's start-AP task (see HostAp.h).
#include "sim/host/HostAp.h"

#include <algorithm>

#include "os/wdi_ids.h"

namespace sim {

// Translates between the host's access-point structures and WDI TLV streams, in both directions. A
// start request becomes a parameter block and then bytes; an indication's bytes become an
// association request, whose peer, body and device context go back out in the response built from
// it. The response's parameter block only points into the caller's vectors, so they must stay
// unchanged until the generator has run.
WDI_TASK_START_AP_PARAMETERS StartApParameters(const ApRequest& req) {
    WDI_TASK_START_AP_PARAMETERS p{};
    // Capped at 32 bytes, the longest an SSID may be. The copy below uses the capped length, so a
    // 40-byte name sends its first 32 bytes.
    p.SsidLength = (ULONG)std::min<size_t>(req.ssid.size(), 32);
    std::copy(req.ssid.begin(), req.ssid.begin() + p.SsidLength, p.Ssid);
    p.BeaconPeriod = req.beaconPeriod;
    p.DtimPeriod = req.dtimPeriod;
    p.ExcludeUnencrypted = req.auth != kAuthOpen ? 1 : 0;
    p.AuthCount = 1;
    p.Auth[0] = req.auth;
    p.UnicastCount = 1;
    p.Unicast[0] = req.unicast;
    p.MulticastCount = 1;
    p.Multicast[0] = req.multicast;
    // Whether a channel was given decides here, not its value; without one, the country string and
    // operating class stay zero too.
    if (req.channel) {
        p.Present |= WDI_START_AP_PRESENT_CHANNEL;
        p.CountryRegion[0] = 'U';
        p.CountryRegion[1] = 'S';
        p.CountryRegion[2] = ' ';
        p.OperatingClass = req.operatingClass;
        p.ChannelNumber = *req.channel;
    }
    if (req.band) {
        p.Present |= WDI_START_AP_PRESENT_BANDS;
        p.BandCount = 1;
        p.Bands[0].BandId = *req.band;
        // The list's order is kept and the entries past the array's limit are dropped, so the
        // host's first choices survive.
        for (uint32_t c : req.bandChannels) {
            if (p.Bands[0].ChannelCount < WDI_START_AP_MAX_BAND_CHANNELS) p.Bands[0].Channels[p.Bands[0].ChannelCount++] = c;
        }
    }
    return p;
}

std::vector<uint8_t> StartApTlvs(const ApRequest& req) {
    WDI_TASK_START_AP_PARAMETERS p = StartApParameters(req);
    std::vector<uint8_t> out(1024);
    out.resize(WdiTlvGenerateTaskStartAp(&p, out.data(), (ULONG)out.size()));
    return out;
}

namespace {

struct Item {
    uint16_t type;
    const uint8_t* value;
    size_t length;
};
// The TLVs of a stream; false when one runs past it.
bool Items(const uint8_t* p, size_t n, std::vector<Item>* out) {
    size_t at = 0;
    while (at < n) {
        // Each TLV has a 4-byte header, type then length, both little-endian: 02 00 01 00 FF reads
        // as type 2, length 1, and moves the position from 0 to 5.
        if (n - at < 4) return false;
        uint16_t type = (uint16_t)(p[at] | (p[at + 1] << 8));
        size_t length = (size_t)(p[at + 2] | (p[at + 3] << 8));
        if (n - at - 4 < length) return false;
        // The item points into the caller's buffer, which must outlive it.
        out->push_back({type, p + at + 4, length});
        at += 4 + length;
    }
    return true;
}

}  // namespace

std::optional<ApAssociationRequest> DecodeApAssociationRequest(const std::vector<uint8_t>& tlvs) {
    std::vector<Item> top;
    if (!Items(tlvs.data(), tlvs.size(), &top)) return std::nullopt;
    for (const Item& c : top) {
        if (c.type != WDI_TLV_INCOMING_ASSOCIATION_REQUEST_INFO) continue;
        std::vector<Item> inner;
        if (!Items(c.value, c.length, &inner)) return std::nullopt;
        ApAssociationRequest r;
        bool params = false, frame = false;
        for (const Item& t : inner) {
            // Six address bytes and one reassociation flag. With another length the TLV is passed
            // over, and the request counts as lacking its parameters.
            if (t.type == WDI_TLV_INCOMING_ASSOCIATION_REQUEST_PARAMETERS && t.length == 7) {
                std::copy(t.value, t.value + 6, r.peer.begin());
                r.reassoc = t.value[6] != 0;
                params = true;
            } else if (t.type == WDI_TLV_ASSOCIATION_REQUEST_FRAME) {
                r.body.assign(t.value, t.value + t.length);
                frame = true;
            } else if (t.type == WDI_TLV_ASSOCIATION_REQUEST_DEVICE_CONTEXT) {
                r.deviceContext.assign(t.value, t.value + t.length);
            }
        }
        // The device context is optional, the other two are not; a container without both is
        // skipped for the next one.
        if (params && frame) return r;
    }
    return std::nullopt;
}

std::vector<uint8_t> SendApAssociationResponseTlvs(const ApAssociationRequest& req, const ApAnswer& answer) {
    WDI_TASK_SEND_AP_ASSOCIATION_RESPONSE_PARAMETERS p{};
    p.AcceptRequest = answer.accept ? 1 : 0;
    p.ReasonCode = answer.status;
    std::copy(req.peer.begin(), req.peer.end(), p.PeerMacAddress);
    p.IsReassociationRequest = req.reassoc ? 1 : 0;
    p.AssocRequest = req.body.empty() ? nullptr : req.body.data();
    p.AssocRequestLength = (ULONG)req.body.size();
    if (!req.deviceContext.empty()) {
        p.Present |= WDI_AP_ASSOC_RSP_PRESENT_DEVICE_CONTEXT;
        p.DeviceContext = req.deviceContext.data();
        p.DeviceContextLength = (ULONG)req.deviceContext.size();
    }
    if (!answer.elements.empty()) {
        p.Present |= WDI_AP_ASSOC_RSP_PRESENT_IES;
        p.ResponseIes = answer.elements.data();
        p.ResponseIesLength = (ULONG)answer.elements.size();
    }
    // Room for the variable parts plus 64 bytes for the rest, trimmed to the length the generator
    // returns.
    std::vector<uint8_t> out(64 + req.body.size() + req.deviceContext.size() + answer.elements.size());
    out.resize(WdiTlvGenerateTaskSendApAssociationResponse(&p, out.data(), (ULONG)out.size()));
    return out;
}

}  // namespace sim
