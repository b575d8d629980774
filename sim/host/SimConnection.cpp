// The host's side of a station connection (see SimConnection.h).
#include "sim/host/SimConnection.h"

#include <algorithm>
#include <cstring>

#include "os/wdi_ids.h"

namespace sim {
namespace {

// Builds the byte stream of a connect task and reads the connection indications back into plain
// records. On the way out, ConnectTlvs has ConnectParameters fill the task record and passes it to
// the TLV generator. On the way in, CollectConnectionEvents picks a parser by status code; each
// parser splits the stream, finds its TLV by type and checks the size before it reads fixed
// offsets. The split TLVs are views into the caller's bytes, so those bytes must outlive them.
// Nothing is kept between calls.
struct Tlv {
    uint16_t type;
    std::span<const uint8_t> value;
};

// The TLVs of one stream; false (with the reason) when one runs past it.
bool Split(std::span<const uint8_t> b, std::vector<Tlv>* out, std::string* error) {
    // Each TLV is a 2-byte type and a 2-byte length, both little-endian, then the value. The bytes
    // 05 00 06 00 give type 5 and length 6, and move `at` from 0 to 10.
    size_t at = 0;
    while (at < b.size()) {
        if (b.size() - at < 4) {
            if (error) *error = "TLV header cut at byte " + std::to_string(at);
            return false;
        }
        uint16_t type = (uint16_t)(b[at] | (b[at + 1] << 8));
        uint16_t len = (uint16_t)(b[at + 2] | (b[at + 3] << 8));
        // Compares what is left with the length. The header check above guarantees at least four
        // bytes, so the subtraction can't wrap. In a 10-byte stream, a first TLV of length 6 fits
        // and one of length 7 fails.
        if (b.size() - at - 4 < len) {
            if (error) *error = "TLV 0x" + std::to_string(type) + " runs past its stream";
            return false;
        }
        out->push_back({type, b.subspan(at + 4, len)});
        at += 4u + len;
    }
    return true;
}

// Does no bounds check: callers must have checked that at + 4 bytes exist. The casts before the
// shifts keep a high top byte out of a signed int's sign bit.
uint32_t U32(std::span<const uint8_t> v, size_t at) {
    return (uint32_t)v[at] | ((uint32_t)v[at + 1] << 8) | ((uint32_t)v[at + 2] << 16) | ((uint32_t)v[at + 3] << 24);
}

air::MacAddress Mac(std::span<const uint8_t> v, size_t at) {
    air::MacAddress m;
    std::copy(v.begin() + (long)at, v.begin() + (long)at + 6, m.b.begin());
    return m;
}

// Returns the first match, so later duplicates are ignored. The pointer goes into the vector and
// holds only while the vector is unchanged.
const Tlv* Find(const std::vector<Tlv>& tlvs, uint16_t type) {
    for (const auto& t : tlvs) {
        if (t.type == type) return &t;
    }
    return nullptr;
}

// T appears in no argument, so each caller has to name it.
template <typename T>
std::optional<T> Fail(std::string* error, const std::string& why) {
    if (error) *error = why;
    return std::nullopt;
}

}  // namespace

// The record also points into *entries, so that vector must stay alive and unchanged as long as
// the record is used. The authentication and cipher lists each carry exactly one value.
WDI_TASK_CONNECT_PARAMETERS ConnectParameters(const ConnectRequest& req, std::vector<WDI_CONNECT_BSS_ENTRY>* entries) {
    WDI_TASK_CONNECT_PARAMETERS p{};
    p.Settings.RoamRequest = req.roam ? 1 : 0;
    p.Settings.HiddenNetwork = req.hidden ? 1 : 0;
    p.Settings.MfpEnabled = req.mfp ? 1 : 0;
    p.Settings.RoamTrigger = req.roamTrigger;
    // A longer SSID is cut to 32 bytes: 40 bytes in the request give SsidLength 32.
    p.SsidLength = (ULONG)std::min<size_t>(req.ssid.size(), 32);
    std::copy(req.ssid.begin(), req.ssid.begin() + p.SsidLength, p.Ssid);
    p.AuthCount = 1;
    p.Auth[0] = req.auth;
    p.UnicastCount = 1;
    p.Unicast[0] = req.unicast;
    p.MulticastCount = 1;
    p.Multicast[0] = req.multicast;
    if (!req.extraIes.empty()) {
        p.ExtraIes = const_cast<PUCHAR>(req.extraIes.data());
        p.ExtraIesLength = (ULONG)req.extraIes.size();
    }
    // A vector used for an earlier request would otherwise add its old candidates to this one.
    entries->clear();
    for (const auto& c : req.candidates) {
        WDI_CONNECT_BSS_ENTRY e{};
        std::copy(c.bssid.b.begin(), c.bssid.b.end(), e.Bssid);
        e.Rssi = c.rssi;
        e.LinkQuality = c.linkQuality;
        e.Channel = c.channel;
        // Channel 6 gives band 1, channel 36 gives band 2.
        e.Band = c.channel <= 14 ? 1 : 2;
        if (c.pmkid) {
            e.Present |= WDI_CONNECT_BSS_PMKID;
            std::copy(c.pmkid->begin(), c.pmkid->end(), e.Pmkid);
        }
        if (!c.extraIes.empty()) {
            e.ExtraIes = const_cast<PUCHAR>(c.extraIes.data());
            e.ExtraIesLength = (ULONG)c.extraIes.size();
        }
        // The mobility domain element alone marks an initial association; together with the FT
        // element it marks a reassociation, and only then does the PMK-R0 name go along. The two
        // tests exclude each other, and an FT element on its own sets neither flag.
        if (!c.mde.empty() && c.fte.empty()) {
            e.Present |= WDI_CONNECT_BSS_FT_INITIAL;
            e.Mde = const_cast<PUCHAR>(c.mde.data());
            e.MdeLength = (ULONG)c.mde.size();
        }
        if (!c.mde.empty() && !c.fte.empty()) {
            e.Present |= WDI_CONNECT_BSS_FT_REASSOC;
            e.Mde = const_cast<PUCHAR>(c.mde.data());
            e.MdeLength = (ULONG)c.mde.size();
            e.Fte = const_cast<PUCHAR>(c.fte.data());
            e.FteLength = (ULONG)c.fte.size();
            std::copy(c.pmkR0Name.begin(), c.pmkR0Name.end(), e.PmkR0Name);
        }
        entries->push_back(e);
    }
    // Taken only after the loop, because push_back can move the entries and leave an earlier
    // pointer dangling.
    p.BssCount = (ULONG)entries->size();
    p.Bss = entries->data();
    return p;
}

// The PMKID, extra elements and fast-transition data stay empty; a caller that needs them adds
// them afterwards.
ConnectRequest::Candidate CandidateOf(const ScanResult& e) {
    ConnectRequest::Candidate c;
    c.bssid = e.bssid;
    c.rssi = e.rssi;
    c.linkQuality = e.linkQuality;
    c.channel = e.channel;
    return c;
}

// Signal and link quality keep the candidate's defaults, -50 and 100.
ConnectRequest SingleBssRequest(const std::vector<uint8_t>& ssid, const air::MacAddress& bssid, uint32_t channel) {
    ConnectRequest r;
    r.ssid = ssid;
    ConnectRequest::Candidate c;
    c.bssid = bssid;
    c.channel = channel;
    r.candidates.push_back(c);
    return r;
}

std::vector<uint8_t> ConnectTlvs(const ConnectRequest& req) {
    std::vector<WDI_CONNECT_BSS_ENTRY> entries;
    WDI_TASK_CONNECT_PARAMETERS p = ConnectParameters(req, &entries);
    std::vector<uint8_t> out(16384);
    // The generator's return value becomes the stream's length. `entries` has to live until here,
    // since `p` points into it.
    out.resize(WdiTlvGenerateTaskConnect(&p, out.data(), (ULONG)out.size()));
    return out;
}

// The result is nested: the outer stream holds one container, whose value is split again. BSSID,
// parameters and PHY list are required; the three frames are optional and stay empty when absent.
std::optional<AssociationResult> ParseAssociationResult(std::span<const uint8_t> tlvs, std::string* error) {
    std::vector<Tlv> outer;
    if (!Split(tlvs, &outer, error)) return std::nullopt;
    const Tlv* c = Find(outer, WDI_TLV_ASSOCIATION_RESULT);
    if (c == nullptr) return Fail<AssociationResult>(error, "no association result container");
    std::vector<Tlv> inner;
    if (!Split(c->value, &inner, error)) return std::nullopt;
    AssociationResult r;
    const Tlv* bssid = Find(inner, WDI_TLV_BSSID);
    const Tlv* params = Find(inner, WDI_TLV_ASSOCIATION_RESULT_PARAMETERS);
    const Tlv* phy = Find(inner, WDI_TLV_PHY_TYPE_LIST);
    if (bssid == nullptr || bssid->value.size() != 6) return Fail<AssociationResult>(error, "bad or missing BSSID");
    // The exact size makes every fixed offset below valid; the last read, at 36, ends at byte 40.
    if (params == nullptr || params->value.size() != 44) return Fail<AssociationResult>(error, "bad parameters");
    if (phy == nullptr || phy->value.size() % 4 != 0) return Fail<AssociationResult>(error, "bad phy list");
    r.bssid = Mac(bssid->value, 0);
    const auto& v = params->value;
    r.assocStatus = U32(v, 0);
    // The fields are packed, so this one starts at the odd offset 9. U32 reads byte by byte and
    // needs no alignment.
    r.authAlgorithm = U32(v, 9);
    r.unicastCipher = U32(v, 13);
    r.multicastDataCipher = U32(v, 17);
    r.multicastMgmtCipher = U32(v, 21);
    r.portAuthorized = v[26] != 0;
    r.band = U32(v, 36);
    // Four bytes per PHY type: 12 bytes give three entries, an empty list gives none.
    for (size_t i = 0; i < phy->value.size(); i += 4) r.phyTypes.push_back(U32(phy->value, i));
    auto bytes = [&](uint16_t type, std::vector<uint8_t>* out) {
        if (const Tlv* t = Find(inner, type)) out->assign(t->value.begin(), t->value.end());
    };
    bytes(WDI_TLV_ASSOCIATION_REQUEST_FRAME, &r.assocRequest);
    bytes(WDI_TLV_ASSOCIATION_RESPONSE_FRAME, &r.assocResponse);
    bytes(WDI_TLV_BEACON_PROBE_RESPONSE, &r.beaconProbe);
    return r;
}

// The 15 bytes are the peer address (6), two rates (4 each) and the link quality (1).
std::optional<LinkState> ParseLinkState(std::span<const uint8_t> tlvs, std::string* error) {
    std::vector<Tlv> t;
    if (!Split(tlvs, &t, error)) return std::nullopt;
    const Tlv* p = Find(t, WDI_TLV_LINK_STATE_CHANGE_PARAMETERS);
    if (p == nullptr || p->value.size() != 15) return Fail<LinkState>(error, "bad or missing link state parameters");
    LinkState s;
    s.peer = Mac(p->value, 0);
    s.txKbps = U32(p->value, 6);
    s.rxKbps = U32(p->value, 10);
    s.linkQuality = p->value[14];
    return s;
}

// The 10 bytes are the peer address (6) and the reason (4).
std::optional<Disassociation> ParseDisassociation(std::span<const uint8_t> tlvs, std::string* error) {
    std::vector<Tlv> t;
    if (!Split(tlvs, &t, error)) return std::nullopt;
    const Tlv* p = Find(t, WDI_TLV_DISASSOCIATION_INDICATION_PARAMETERS);
    if (p == nullptr || p->value.size() != 10) return Fail<Disassociation>(error, "bad or missing parameters");
    return Disassociation{Mac(p->value, 0), U32(p->value, 6)};
}

std::optional<uint32_t> ParseRoamingNeeded(std::span<const uint8_t> tlvs, std::string* error) {
    std::vector<Tlv> t;
    if (!Split(tlvs, &t, error)) return std::nullopt;
    const Tlv* p = Find(t, WDI_TLV_ROAMING_NEEDED_PARAMETERS);
    if (p == nullptr || p->value.size() != 4) return Fail<uint32_t>(error, "bad or missing roaming reason");
    return U32(p->value, 0);
}

// Each kind goes to its own vector, so order is kept within a kind but not between kinds. Other
// status codes are skipped, a malformed record adds an error and the walk goes on, and an `after`
// past the end gives an empty result.
ConnectionEvents CollectConnectionEvents(const std::vector<IndicationRecord>& records, size_t after) {
    ConnectionEvents ev;
    for (size_t i = after; i < records.size(); i++) {
        const auto& r = records[i];
        std::string error;
        switch ((uint32_t)r.statusCode) {
        case (uint32_t)NDIS_STATUS_WDI_INDICATION_ASSOCIATION_RESULT:
            if (auto a = ParseAssociationResult(r.tlvs, &error)) ev.associations.push_back(*a);
            else ev.errors.push_back("association result: " + error);
            break;
        case (uint32_t)NDIS_STATUS_WDI_INDICATION_LINK_STATE_CHANGE:
            if (auto s = ParseLinkState(r.tlvs, &error)) ev.linkStates.push_back(*s);
            else ev.errors.push_back("link state: " + error);
            break;
        case (uint32_t)NDIS_STATUS_WDI_INDICATION_DISASSOCIATION:
            if (auto d = ParseDisassociation(r.tlvs, &error)) ev.disassociations.push_back(*d);
            else ev.errors.push_back("disassociation: " + error);
            break;
        case (uint32_t)NDIS_STATUS_WDI_INDICATION_ROAMING_NEEDED:
            if (auto n = ParseRoamingNeeded(r.tlvs, &error)) ev.roamingNeeded.push_back(*n);
            else ev.errors.push_back("roaming needed: " + error);
            break;
        default:
            break;
        }
    }
    return ev;
}

}  // namespace sim
