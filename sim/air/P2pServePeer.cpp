// The Wi-Fi Direct peer that talks to the driver's own answers (see
// P2pServePeer.h).
#include "sim/air/P2pServePeer.h"

#include <algorithm>

#include "ossim/control.h"

namespace sim::air {

namespace {

// Builds Wi-Fi Direct action frames byte by byte and keeps the frames that come back to the peer.
// The builder methods fill an attribute buffer, wrap it in vendor elements behind a 24-byte header
// and return the bytes; nothing goes on the air until the caller passes them to Send. Received
// frames enter through the radio callback into Heard, which stores those addressed to the peer,
// and Answers and WaitFor read that store under the same mutex. ReadP2pAction stands apart from
// the class and turns a raw frame back into its subtype, token and attributes.
void Add(Bytes& a, const Bytes& b) { a.insert(a.end(), b.begin(), b.end()); }
void PutLe16(Bytes& b, uint16_t v) {
    b.push_back((uint8_t)v);
    b.push_back((uint8_t)(v >> 8));
}
void PutLe32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; i++) b.push_back((uint8_t)(v >> (8 * i)));
}
// WPS fields are big-endian, while the 802.11 and P2P fields here are little-endian: 0x0188
// becomes 01 88 here and 88 01 with PutLe16.
void PutBe16(Bytes& b, uint16_t v) {
    b.push_back((uint8_t)(v >> 8));
    b.push_back((uint8_t)v);
}
Bytes Mac(const MacAddress& a) { return Bytes(a.b.begin(), a.b.end()); }

constexpr uint8_t kAttrGoIntent = 4;
constexpr uint8_t kAttrConfigTimeout = 5;
constexpr uint8_t kAttrGroupBssid = 7;
constexpr uint8_t kAttrIntendedInterface = 9;
constexpr uint8_t kAttrNoa = 12;
constexpr uint8_t kAttrGroupId = 15;
constexpr uint8_t kAttrInvitationFlags = 18;

// A WPS element's data with one 16-bit attribute (Version 1.0 first).
Bytes WpsWith(uint16_t type, uint16_t value) {
    Bytes b = {0x00, 0x50, 0xF2, 0x04};
    Add(b, WpsAttribute(0x104A, {0x10}));
    Bytes v;
    PutBe16(v, value);
    Add(b, WpsAttribute(type, v));
    return b;
}

// The length field is a single byte, so data must not exceed 255 bytes; a larger size would keep
// only its low 8 bits and readers would lose their place.
Bytes Ie(uint8_t id, const Bytes& data) {
    Bytes e = {id, (uint8_t)data.size()};
    Add(e, data);
    return e;
}

// P2pElements may return several pieces, and each gets its own element. Only the id and length are
// put in front here, so a piece must already begin with its OUI and type.
Bytes P2pIes(const Bytes& attributes) {
    Bytes out;
    for (const Bytes& data : P2pElements(attributes)) Add(out, Ie(221, data));
    return out;
}

}  // namespace

// The radio is set up from config_, not the parameter, which has been moved from by then. The
// receive callback comes last, once the radio is tuned.
P2pServePeer::P2pServePeer(Medium& medium, P2pServePeerConfig config) : medium_(medium), config_(std::move(config)) {
    RadioOptions o;
    o.name = config_.name;
    o.position = config_.position;
    radio_ = medium_.AddRadio(o);
    radio_->Tune(config_.channel);
    radio_->SetReceiveCallback([this](const RxFrame& rx) { Heard(rx); });
}

// The callback captures this and the radio is held by a shared pointer, so the callback is cleared
// before the members it uses go away.
P2pServePeer::~P2pServePeer() { radio_->SetReceiveCallback(nullptr); }

Bytes P2pServePeer::Header(const MacAddress& to, const MacAddress& from, const MacAddress& bssid) const {
    Bytes h = {0xD0, 0x00, 0x00, 0x00};
    Add(h, Mac(to));
    Add(h, Mac(from));
    Add(h, Mac(bssid));
    // The low 4 bits are the fragment number, left at 0, and the upper 12 the sequence number:
    // count 2 gives 0x0020, sent as 20 00. The cast drops the overflow, so count 0x1000 starts
    // again at 0. The count moves when a frame is built, not when it is sent.
    uint16_t seq = (uint16_t)(sequence_++ << 4);
    PutLe16(h, seq);
    return h;
}

Bytes P2pServePeer::PublicAction(const MacAddress& to, const MacAddress& from, uint8_t subtype, uint8_t token,
                                 const Bytes& attributes, const Bytes& wps) const {
    // Address 3 repeats the receiver. The 8 bytes added next put the elements at offset 32, where
    // ReadP2pAction looks for them.
    Bytes f = Header(to, from, to);
    Add(f, {0x04, 0x09, 0x50, 0x6F, 0x9A, 0x09, subtype, token});
    if (!attributes.empty()) Add(f, P2pIes(attributes));
    if (!wps.empty()) Add(f, Ie(221, wps));
    return f;
}

Bytes P2pServePeer::GoNegotiationRequest(const MacAddress& to, uint8_t token, uint8_t intent, bool tieBreaker,
                                         uint16_t passwordId, std::optional<MacAddress> from) const {
    // A given `from` replaces the peer's address in address 2, the intended interface and the
    // device info alike. Replies then go to that address, and Heard drops them unless
    // AlsoListenFor was called with it.
    const MacAddress me = from.value_or(config_.address);
    Bytes a;
    Add(a, P2pAttribute(p2pattr::kCapability, P2pCapabilityBody(0x25, 0x00)));
    // Intent sits above the tie-breaker bit: intent 7 with the tie-breaker set gives 15, intent 15
    // without it gives 30. The range 0 to 15 is not checked.
    Add(a, P2pAttribute(kAttrGoIntent, {(uint8_t)((intent << 1) | (tieBreaker ? 1 : 0))}));
    Add(a, P2pAttribute(kAttrConfigTimeout, {10, 20}));
    Add(a, P2pAttribute(p2pattr::kListenChannel, P2pChannelBody(config_.country, config_.channel)));
    Add(a, P2pAttribute(kAttrIntendedInterface, Mac(me)));
    Add(a, P2pAttribute(p2pattr::kChannelList, P2pChannelListBody(config_.country, config_.channelList)));
    Add(a, P2pAttribute(p2pattr::kDeviceInfo,
                        P2pDeviceInfoBody(me, config_.configMethods, config_.primaryType, {}, config_.deviceName)));
    Add(a, P2pAttribute(p2pattr::kOperatingChannel, P2pChannelBody(config_.country, config_.operatingChannel)));
    return PublicAction(to, me, p2ppa::kGoNegRequest, token, a, WpsWith(0x1012, passwordId));
}

// The caller must pass the token of the request being answered. The full attribute set is written
// whatever the status, and the password id is fixed at 4, push button.
Bytes P2pServePeer::GoNegotiationResponse(const MacAddress& to, uint8_t token, uint8_t status, uint8_t intent,
                                          bool tieBreaker) const {
    Bytes a;
    Add(a, P2pAttribute(p2pattr::kStatus, {status}));
    Add(a, P2pAttribute(p2pattr::kCapability, P2pCapabilityBody(0x25, 0x00)));
    Add(a, P2pAttribute(kAttrGoIntent, {(uint8_t)((intent << 1) | (tieBreaker ? 1 : 0))}));
    Add(a, P2pAttribute(kAttrConfigTimeout, {10, 20}));
    Add(a, P2pAttribute(p2pattr::kOperatingChannel, P2pChannelBody(config_.country, config_.operatingChannel)));
    Add(a, P2pAttribute(kAttrIntendedInterface, Mac(config_.address)));
    Add(a, P2pAttribute(p2pattr::kChannelList, P2pChannelListBody(config_.country, config_.channelList)));
    Add(a, P2pAttribute(p2pattr::kDeviceInfo, P2pDeviceInfoBody(config_.address, config_.configMethods,
                                                                config_.primaryType, {}, config_.deviceName)));
    return PublicAction(to, config_.address, p2ppa::kGoNegResponse, token, a, WpsWith(0x1012, 4));
}

Bytes P2pServePeer::GoNegotiationConfirm(const MacAddress& to, uint8_t token, uint8_t status) const {
    Bytes a;
    Add(a, P2pAttribute(p2pattr::kStatus, {status}));
    Add(a, P2pAttribute(p2pattr::kCapability, P2pCapabilityBody(0x25, 0x00)));
    Add(a, P2pAttribute(p2pattr::kOperatingChannel, P2pChannelBody(config_.country, config_.operatingChannel)));
    return PublicAction(to, config_.address, p2ppa::kGoNegConfirm, token, a, {});
}

Bytes P2pServePeer::InvitationToJoin(const MacAddress& to, uint8_t token, const MacAddress& groupBssid,
                                     const Bytes& ssid) const {
    Bytes a;
    Add(a, P2pAttribute(kAttrConfigTimeout, {10, 20}));
    // Flags 0 invite to a group already running; bit 0 would ask to bring back a persistent one.
    Add(a, P2pAttribute(kAttrInvitationFlags, {0x00}));
    Add(a, P2pAttribute(p2pattr::kOperatingChannel, P2pChannelBody(config_.country, config_.operatingChannel)));
    Add(a, P2pAttribute(kAttrGroupBssid, Mac(groupBssid)));
    Add(a, P2pAttribute(p2pattr::kChannelList, P2pChannelListBody(config_.country, config_.channelList)));
    // The Group ID names this peer's own device address, while groupBssid goes only into the Group
    // BSSID attribute.
    Bytes groupId = Mac(config_.address);
    Add(groupId, ssid);
    Add(a, P2pAttribute(kAttrGroupId, groupId));
    Add(a, P2pAttribute(p2pattr::kDeviceInfo, P2pDeviceInfoBody(config_.address, config_.configMethods,
                                                                config_.primaryType, {}, config_.deviceName)));
    return PublicAction(to, config_.address, p2ppa::kInvitationRequest, token, a, {});
}

Bytes P2pServePeer::ProvisionDiscoveryRequest(const MacAddress& to, uint8_t token, uint16_t method,
                                              std::optional<MacAddress> from) const {
    const MacAddress me = from.value_or(config_.address);
    Bytes a;
    Add(a, P2pAttribute(p2pattr::kCapability, P2pCapabilityBody(0x25, 0x00)));
    Add(a, P2pAttribute(p2pattr::kDeviceInfo,
                        P2pDeviceInfoBody(me, config_.configMethods, config_.primaryType, {}, config_.deviceName)));
    // Only the WPS element carries the requested method; the device info above still lists all of
    // the configured ones.
    return PublicAction(to, me, p2ppa::kProvisionRequest, token, a, WpsWith(0x1008, method));
}

Bytes P2pServePeer::DeviceDiscoverabilityRequest(const MacAddress& to, uint8_t token, const MacAddress& bssid,
                                                 const MacAddress& target) const {
    Bytes a;
    Add(a, P2pAttribute(p2pattr::kDeviceId, Mac(target)));
    Bytes groupId = Mac(bssid);
    // The SSID is this fixed text, whatever the group `bssid` is really called.
    Add(groupId, {'D', 'I', 'R', 'E', 'C', 'T', '-', 'x', 'y'});
    Add(a, P2pAttribute(kAttrGroupId, groupId));
    return PublicAction(to, config_.address, p2ppa::kDeviceDiscRequest, token, a, {});
}

Bytes P2pServePeer::GasInitialRequest(const MacAddress& to, uint8_t token, uint8_t transactionId) const {
    Bytes f = Header(to, config_.address, to);
    // Public action 10, Advertisement Protocol ANQP, the query: the
    // vendor-specific ANQP element with the P2P service request TLV.
    Add(f, {0x04, 0x0A, token, 0x6C, 0x02, 0x00, 0x00});
    Bytes anqp = {0x50, 0x6F, 0x9A, 0x09};
    PutLe16(anqp, 1);                           // service update indicator
    Add(anqp, {0x02, 0x00, 0x00, transactionId});   // TLV length 2, all protocols
    Bytes query;
    PutLe16(query, 0xDDDD);
    PutLe16(query, (uint16_t)anqp.size());
    Add(query, anqp);
    // Two nested lengths: anqp is 4 + 2 + 4 = 10 bytes, and with its id and length the query is
    // 14, the value written here. Both are taken from the finished buffers, so the inner parts
    // must be complete first.
    PutLe16(f, (uint16_t)query.size());
    Add(f, query);
    return f;
}

Bytes P2pServePeer::PresenceRequest(const MacAddress& to, uint8_t token, uint32_t durationUs,
                                    uint32_t intervalUs) const {
    Bytes f = Header(to, config_.address, to);
    Add(f, {0x7F, 0x50, 0x6F, 0x9A, 0x09, 0x01, token});
    // The token doubles as the notice index, CTWindow is 0, and the last byte is the descriptor's
    // count of 1. Duration, interval and a start of 0 follow, 15 bytes in all.
    Bytes noa = {token, 0x00, 0x01};
    PutLe32(noa, durationUs);
    PutLe32(noa, intervalUs);
    PutLe32(noa, 0);
    Add(f, P2pIes(P2pAttribute(kAttrNoa, noa)));
    return f;
}

Bytes P2pServePeer::NoticeOfAbsence(const MacAddress& to, uint8_t token, uint8_t index, uint8_t ctWindow,
                                    uint8_t count, uint32_t durationUs, uint32_t intervalUs,
                                    uint32_t startTime) const {
    // The sender acts as group owner here, so its own address is also the BSSID, unlike in the
    // other frames.
    Bytes f = Header(to, config_.address, config_.address);
    Add(f, {0x7F, 0x50, 0x6F, 0x9A, 0x09, 0x00, token});
    Bytes noa = {index, ctWindow, count};
    PutLe32(noa, durationUs);
    PutLe32(noa, intervalUs);
    PutLe32(noa, startTime);
    Add(f, P2pIes(P2pAttribute(kAttrNoa, noa)));
    return f;
}

bool P2pServePeer::Send(const Bytes& frame) {
    if (radio_->Tuned() != config_.channel) radio_->Tune(config_.channel);
    return radio_->Transmit(frame);
}

// Applies to frames heard from now on; earlier ones were already dropped. Adding an address twice
// does not record a frame twice.
void P2pServePeer::AlsoListenFor(const MacAddress& address) {
    std::lock_guard<std::mutex> g(mu_);
    also_.push_back(address);
}

void P2pServePeer::Heard(const RxFrame& rx) {
    // 25 bytes are the header plus the category byte, and 0xD0 marks an action frame. Category and
    // contents are not checked, so callers must filter.
    if (rx.frame.size() < 25 || rx.frame[0] != 0xD0) return;
    MacAddress a1;
    std::copy(rx.frame.begin() + 4, rx.frame.begin() + 10, a1.b.begin());
    std::lock_guard<std::mutex> g(mu_);
    bool ours = a1 == config_.address || std::find(also_.begin(), also_.end(), a1) != also_.end();
    if (ours) answers_.push_back({rx.frame, rx.time100ns});
}

std::vector<P2pServeAnswer> P2pServePeer::Answers() const {
    std::lock_guard<std::mutex> g(mu_);
    return answers_;
}

std::optional<P2pServeAnswer> P2pServePeer::WaitFor(const std::function<bool(const Bytes&)>& match,
                                                    int64_t timeout100ns, int64_t step100ns) const {
    // The store is searched before the first sleep, so a timeout of 0 looks once and an older
    // answer can match at once. The wait rounds up to whole steps: 25000 with a step of 10000
    // gives up at 30000. The step must be above 0, or a positive timeout is never reached.
    for (int64_t waited = 0;; waited += step100ns) {
        {
            std::lock_guard<std::mutex> g(mu_);
            for (const auto& a : answers_) {
                // Runs with the mutex held, so `match` must not call Answers, WaitFor or
                // AlsoListenFor on this peer. The lock is released before sleeping so that Heard
                // can add frames.
                if (match(a.frame)) return a;
            }
        }
        if (waited >= timeout100ns) return std::nullopt;
        ossim::SleepFor100ns(step100ns);
    }
}

std::optional<P2pActionView> ReadP2pAction(const Bytes& frame) {
    // 31 bytes is the smallest Wi-Fi Direct action frame: 24 of header, then category, OUI and
    // type, subtype and token. The public form has one more byte, the action code, hence its own
    // check for 32.
    if (frame.size() < 31 || frame[0] != 0xD0) return std::nullopt;
    static const uint8_t kOui[4] = {0x50, 0x6F, 0x9A, 0x09};
    P2pActionView v;
    std::copy(frame.begin() + 10, frame.begin() + 16, v.from.b.begin());
    size_t elements = 0;
    if (frame[24] == 0x04 && frame[25] == 0x09 && frame.size() >= 32 && std::equal(kOui, kOui + 4, frame.begin() + 26)) {
        v.isPublic = true;
        v.subtype = frame[30];
        v.token = frame[31];
        elements = 32;
    } else if (frame[24] == 0x7F && std::equal(kOui, kOui + 4, frame.begin() + 25)) {
        v.subtype = frame[29];
        v.token = frame[30];
        elements = 31;
    } else {
        return std::nullopt;
    }
    std::span<const uint8_t> body(frame.data() + elements, frame.size() - elements);
    ElementWalk walk = WalkElements(body);
    if (auto joined = JoinP2pAttributes(walk)) v.attributes = *joined;
    static const uint8_t kWps[4] = {0x00, 0x50, 0xF2, 0x04};
    for (const auto& e : walk.elements) {
        if (e.id != 221 || e.data.size() < 4 || !std::equal(kWps, kWps + 4, e.data.begin())) continue;
        size_t at = 4;
        // Each WPS attribute is a 2-byte type, a 2-byte length and its data: 10 08 00 02 00 80
        // yields 0x0080 and moves on by 6.
        while (at + 4 <= e.data.size()) {
            uint16_t type = (uint16_t)((e.data[at] << 8) | e.data[at + 1]);
            size_t len = (size_t)((e.data[at + 2] << 8) | e.data[at + 3]);
            // A length running past the element ends the walk before any data is read, keeping a
            // value already found. If Config Methods occurs more than once, the last one counts.
            if (len > e.data.size() - at - 4) break;
            if (type == 0x1008 && len == 2) v.wpsConfigMethods = (uint16_t)((e.data[at + 4] << 8) | e.data[at + 5]);
            at += 4 + len;
        }
    }
    return v;
}

}  // namespace sim::air
