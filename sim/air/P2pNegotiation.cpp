// The group-formation exchanges of a Wi-Fi Direct peer (see P2pNegotiation.h).
#include "sim/air/P2pNegotiation.h"

#include <algorithm>

#include "sim/air/P2pDevice.h"

namespace sim::air {
namespace {

// P2P attribute ids used below that namespace p2pattr in P2pDevice.h does not list. They share its
// one-byte id space, so an id added here must not clash with one there.
constexpr uint8_t kAttrGoIntent = 4;
constexpr uint8_t kAttrConfigTimeout = 5;
constexpr uint8_t kAttrGroupBssid = 7;
constexpr uint8_t kAttrIntendedInterface = 9;
constexpr uint8_t kAttrGroupId = 15;
constexpr uint8_t kAttrInvitationFlags = 18;
// WPS attribute types are two bytes and big-endian on the air, unlike the one-byte P2P attribute
// ids above.
constexpr uint16_t kWpsConfigMethods = 0x1008;
constexpr uint16_t kWpsVersion = 0x104A;

Bytes Mac(const MacAddress& m) { return Bytes(m.b.begin(), m.b.end()); }

// The channels of a Channel List body (behind its country string).
std::vector<uint8_t> ChannelsOf(std::span<const uint8_t> body) {
    std::vector<uint8_t> out;
    // Entries start behind the three country bytes, each one an operating class, a count n and n
    // channels. The classes are dropped: 81, 2, 1, 6 followed by 115, 1, 36 yields 1, 6, 36. A
    // body too short for one entry yields an empty list.
    size_t at = 3;
    while (at + 2 <= body.size()) {
        size_t n = body[at + 1];
        // An entry that claims more channels than the body holds ends the walk; the channels of
        // the entries before it are kept.
        if (at + 2 + n > body.size()) break;
        out.insert(out.end(), body.begin() + (long)at + 2, body.begin() + (long)(at + 2 + n));
        at += 2 + n;
    }
    return out;
}

// The Config Methods of the frame's WPS element (nullopt when none).
std::optional<uint16_t> WpsConfigMethod(const ElementWalk& walk) {
    for (const ElementView& e : walk.elements) {
        // Element 221 is shared by all vendors, so the OUI and type 00 50 F2 04 must match before
        // the data is read as WPS attributes.
        if (e.id != 221 || e.data.size() < 4 || e.data[0] != 0x00 || e.data[1] != 0x50 || e.data[2] != 0xF2 ||
            e.data[3] != 0x04) {
            continue;
        }
        size_t at = 4;
        while (at + 4 <= e.data.size()) {
            uint16_t type = (uint16_t)((e.data[at] << 8) | e.data[at + 1]);
            size_t len = (size_t)((e.data[at + 2] << 8) | e.data[at + 3]);
            // An attribute running past its element ends the walk of this element only; a later
            // WPS element is still searched.
            if (at + 4 + len > e.data.size()) break;
            // Only a two-byte value counts, and the first such one wins. An attribute of this type
            // with another length is stepped over like any other.
            if (type == kWpsConfigMethods && len == 2) return (uint16_t)((e.data[at + 4] << 8) | e.data[at + 5]);
            at += 4 + len;
        }
    }
    return std::nullopt;
}

Bytes WpsConfigElement(uint16_t method) {
    Bytes data = {0x00, 0x50, 0xF2, 0x04};
    Bytes v = WpsAttribute(kWpsVersion, {0x10});
    Bytes m = WpsAttribute(kWpsConfigMethods, {(uint8_t)(method >> 8), (uint8_t)method});
    data.insert(data.end(), v.begin(), v.end());
    data.insert(data.end(), m.begin(), m.end());
    // The length fits its one byte: 4 bytes of OUI and type, 5 of Version and 6 of Config Methods
    // make 15.
    Bytes e = {221, (uint8_t)data.size()};
    e.insert(e.end(), data.begin(), data.end());
    return e;
}

// Both arguments must be different vectors, since inserting a vector's own range into itself is
// undefined.
void Append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

}  // namespace

P2pNegotiation::P2pNegotiation(const P2pDeviceConfig& device, P2pNegotiationConfig config, Transmit transmit,
                               Schedule schedule)
    : device_(device), config_(std::move(config)), transmit_(std::move(transmit)), schedule_(std::move(schedule)) {}

// Builds the part common to all the frames here: the management header, then the public action
// fields up to the dialog token. The third address is the responder's own in a response and the
// receiver's in a request or confirmation. It takes mu_ for the sequence number, so no caller may
// hold mu_ while building a frame.
Bytes P2pNegotiation::Header(const MacAddress& to, bool response, uint8_t subtype, uint8_t token) const {
    Bytes f = {0xD0, 0x00, 0x00, 0x00};
    Append(f, Mac(to));
    Append(f, Mac(device_.deviceAddress));
    Append(f, response ? Mac(device_.deviceAddress) : Mac(to));
    uint16_t seq;
    {
        std::lock_guard<std::mutex> g(mu_);
        seq = sequence_;
        // Sequence numbers have 12 bits, so 4095 is followed by 0.
        sequence_ = (uint16_t)((sequence_ + 1) & 0x0FFF);
    }
    // The number sits above the four fragment bits, low byte first: 0x123 is written as 30 12.
    f.push_back((uint8_t)(seq << 4));
    f.push_back((uint8_t)(seq >> 4));
    Append(f, {0x04, 0x09, 0x50, 0x6F, 0x9A, 0x09, subtype, token});
    return f;
}

// Without a configured channel set the device's own list goes out unchanged. A configured one is
// regrouped by operating class in order of first appearance: 1, 36, 6 becomes class 81 with 1 and
// 6, then class 115 with 36. A set that is present but has no channels does not fall back to the
// device's list.
Bytes P2pNegotiation::ChannelList() const {
    if (!config_.channels) return P2pChannelListBody(device_.country, device_.channelList);
    std::vector<P2pChannelClass> list;
    for (uint8_t c : *config_.channels) {
        uint8_t cls = OperatingClassOf(Channel::FromNumber(c));
        auto it = std::find_if(list.begin(), list.end(), [&](const P2pChannelClass& k) { return k.operatingClass == cls; });
        if (it == list.end()) {
            list.push_back({cls, {c}});
        } else {
            it->channels.push_back(c);
        }
    }
    return P2pChannelListBody(device_.country, list);
}

// A configured SSID wins. Otherwise the two letters come from the last two address bytes, so
// repeated calls give the same name: bytes 0x1B and 0x02 give "DIRECT-bc-" and the device name.
Bytes P2pNegotiation::GroupSsid() const {
    if (!config_.groupSsid.empty()) return config_.groupSsid;
    const uint8_t* a = device_.deviceAddress.b.data();
    std::string ssid = "DIRECT-";
    ssid += (char)('a' + a[4] % 26);
    ssid += (char)('a' + a[5] % 26);
    ssid += "-" + device_.deviceName;
    // An SSID holds at most 32 bytes; the prefix takes 10, which leaves 22 for the device name.
    if (ssid.size() > 32) ssid.resize(32);
    return Bytes(ssid.begin(), ssid.end());
}

MacAddress P2pNegotiation::InterfaceAddress() const {
    // A default-constructed address means none was configured, and the group then uses the device
    // address.
    return config_.interfaceAddress == MacAddress{} ? device_.deviceAddress : config_.interfaceAddress;
}

// One builder for request, response and confirmation; the subtype decides which attributes go in.
// The status is ignored for a request, and the tie-breaker for a confirmation, which carries no
// intent. The Group ID names this device as owner, so `groupId` may be set only when it won the
// role.
Bytes P2pNegotiation::GoNegotiation(uint8_t subtype, const MacAddress& to, uint8_t token, uint8_t status,
                                    bool tieBreaker, bool groupId) const {
    Bytes f = Header(to, subtype == p2pframe::kGoNegResponse, subtype, token);
    Bytes attrs;
    if (subtype != p2pframe::kGoNegRequest) Append(attrs, P2pAttribute(p2pattr::kStatus, {status}));
    Append(attrs, P2pAttribute(p2pattr::kCapability, P2pCapabilityBody(device_.deviceCapability, device_.groupCapability)));
    if (subtype != p2pframe::kGoNegConfirm) {
        // The intent fills the upper bits and the tie-breaker bit 0: intent 7 with the tie-breaker
        // set gives 15.
        Append(attrs, P2pAttribute(kAttrGoIntent, {(uint8_t)((config_.intent << 1) | (tieBreaker ? 1 : 0))}));
        Append(attrs, P2pAttribute(kAttrConfigTimeout, {10, 5}));
    }
    if (subtype == p2pframe::kGoNegRequest) {
        Append(attrs, P2pAttribute(p2pattr::kListenChannel, P2pChannelBody(device_.country, device_.listenChannel)));
    }
    Append(attrs, P2pAttribute(p2pattr::kOperatingChannel, P2pChannelBody(device_.country, device_.listenChannel)));
    if (subtype != p2pframe::kGoNegConfirm) {
        Append(attrs, P2pAttribute(kAttrIntendedInterface, Mac(InterfaceAddress())));
    }
    Append(attrs, P2pAttribute(p2pattr::kChannelList, ChannelList()));
    if (subtype != p2pframe::kGoNegConfirm) {
        Append(attrs, P2pAttribute(p2pattr::kDeviceInfo,
                                   P2pDeviceInfoBody(device_.deviceAddress, device_.configMethods, device_.primaryType,
                                                     device_.secondaryTypes, device_.deviceName)));
    }
    if (groupId) {
        Bytes id = Mac(device_.deviceAddress);
        Append(id, GroupSsid());
        Append(attrs, P2pAttribute(kAttrGroupId, id));
    }
    for (const Bytes& e : P2pElements(attrs)) {
        f.push_back(221);
        // P2pElements puts at most 251 attribute bytes behind the four of OUI and type, so the
        // size stays within 255 and fits the length byte.
        f.push_back((uint8_t)e.size());
        Append(f, e);
    }
    return f;
}

// Request and response share this builder. Flags, group owner and group SSID are read only for a
// request and the status only for a response, so callers pass placeholders for the rest.
Bytes P2pNegotiation::Invitation(uint8_t subtype, const MacAddress& to, uint8_t token, uint8_t status, uint8_t flags,
                                 const MacAddress& groupOwner, const Bytes& groupSsid, Channel operating) const {
    Bytes f = Header(to, subtype == p2pframe::kInviteResponse, subtype, token);
    Bytes attrs;
    if (subtype == p2pframe::kInviteResponse) Append(attrs, P2pAttribute(p2pattr::kStatus, {status}));
    Append(attrs, P2pAttribute(kAttrConfigTimeout, {10, 5}));
    if (subtype == p2pframe::kInviteRequest) Append(attrs, P2pAttribute(kAttrInvitationFlags, {flags}));
    // An invalid channel leaves the Operating Channel attribute out altogether.
    if (operating.IsValid()) {
        Append(attrs, P2pAttribute(p2pattr::kOperatingChannel, P2pChannelBody(device_.country, operating)));
    }
    if (subtype == p2pframe::kInviteRequest) Append(attrs, P2pAttribute(kAttrGroupBssid, Mac(groupOwner)));
    Append(attrs, P2pAttribute(p2pattr::kChannelList, ChannelList()));
    if (subtype == p2pframe::kInviteRequest) {
        Bytes id = Mac(groupOwner);
        Append(id, groupSsid);
        Append(attrs, P2pAttribute(kAttrGroupId, id));
        Append(attrs, P2pAttribute(p2pattr::kDeviceInfo,
                                   P2pDeviceInfoBody(device_.deviceAddress, device_.configMethods, device_.primaryType,
                                                     device_.secondaryTypes, device_.deviceName)));
    }
    for (const Bytes& e : P2pElements(attrs)) {
        f.push_back(221);
        f.push_back((uint8_t)e.size());
        Append(f, e);
    }
    return f;
}

// Only the request describes the device in P2P attributes. The response consists of the header and
// the WPS element, whose method is the one accepted, or 0 for a refusal.
Bytes P2pNegotiation::Provision(uint8_t subtype, const MacAddress& to, uint8_t token, uint16_t method) const {
    Bytes f = Header(to, subtype == p2pframe::kProvisionResponse, subtype, token);
    if (subtype == p2pframe::kProvisionRequest) {
        Bytes attrs;
        Append(attrs, P2pAttribute(p2pattr::kCapability, P2pCapabilityBody(device_.deviceCapability, device_.groupCapability)));
        Append(attrs, P2pAttribute(p2pattr::kDeviceInfo,
                                   P2pDeviceInfoBody(device_.deviceAddress, device_.configMethods, device_.primaryType,
                                                     device_.secondaryTypes, device_.deviceName)));
        for (const Bytes& e : P2pElements(attrs)) {
            f.push_back(221);
            f.push_back((uint8_t)e.size());
            Append(f, e);
        }
    }
    Append(f, WpsConfigElement(method));
    return f;
}

// The note is logged before the frame leaves, so an answer that comes back at once is logged
// behind it. The lock is released before transmit_ runs, because that call may lead back into
// OnFrame, which takes mu_ as well.
void P2pNegotiation::Send(Bytes frame, const P2pExchangeFrame& note) {
    {
        std::lock_guard<std::mutex> g(mu_);
        log_.push_back(note);
    }
    (void)transmit_(frame);
}

// Returns true for any P2P public action frame, even one meant for another device, and false for
// frames that are not of this kind. A frame for us is read into a log entry first; then the
// subtype decides on an answer, which goes out through schedule_ and Send.
bool P2pNegotiation::OnFrame(std::span<const uint8_t> frame, Channel channel, int64_t time100ns) {
    auto p = ParseMgmt(frame);
    // Eight bytes are the category, action, OUI and type, subtype and token, all of which are read
    // below without further checks.
    if (!p || p->subtype != subtype::kAction || p->body.size() < 8) return false;
    const auto& b = p->body;
    if (b[0] != 4 || b[1] != 9 || b[2] != 0x50 || b[3] != 0x6F || b[4] != 0x9A || b[5] != 0x09) return false;
    if (!(p->da == device_.deviceAddress)) return true;
    const uint8_t subtype = b[6], token = b[7];
    ElementWalk walk = WalkElements(b.subspan(8));
    std::optional<Bytes> attrs = JoinP2pAttributes(walk);
    P2pExchangeFrame heard;
    heard.sent = false;
    heard.subtype = subtype;
    heard.token = token;
    heard.peer = p->sa;
    heard.channel = channel;
    heard.time100ns = time100ns;
    std::vector<uint8_t> theirChannels;
    if (attrs) {
        // An attribute of unexpected length is treated as absent, so the defaults chosen in the
        // switch below apply to it too.
        if (auto s = FindP2pAttribute(*attrs, p2pattr::kStatus); s && s->size() == 1) heard.status = (*s)[0];
        if (auto i = FindP2pAttribute(*attrs, kAttrGoIntent); i && i->size() == 1) heard.intent = (*i)[0];
        if (auto fl = FindP2pAttribute(*attrs, kAttrInvitationFlags); fl && fl->size() == 1) heard.invitationFlags = (*fl)[0];
        if (auto cl = FindP2pAttribute(*attrs, p2pattr::kChannelList); cl) theirChannels = ChannelsOf(*cl);
    }
    heard.configMethod = WpsConfigMethod(walk);
    {
        std::lock_guard<std::mutex> g(mu_);
        log_.push_back(heard);
    }
    const MacAddress from = p->sa;
    // Microseconds to units of 100 ns: the default 200 us becomes 2000.
    const int64_t delay = (int64_t)device_.responseDelayUs * 10;
    auto answer = [this, delay](Bytes f, P2pExchangeFrame note) {
        // The frame is complete, sequence number included, before the delay starts; only sending
        // waits. The callback holds `this`, so it must not run once this object is gone. It moves
        // the frame out and can therefore run only once.
        schedule_(delay, [this, f = std::move(f), note]() mutable {
            note.time100ns = 0;
            Send(std::move(f), note);
        });
    };
    P2pExchangeFrame note;
    note.sent = true;
    note.token = token;
    note.peer = from;
    note.channel = channel;
    switch (subtype) {
    case p2pframe::kGoNegRequest: {
        uint8_t theirs = heard.intent.value_or(0);
        uint8_t status = config_.answerInfoUnavailable ? p2pstatus::kInfoUnavailable : p2pstatus::kSuccess;
        std::vector<uint8_t> ours;
        if (config_.channels) {
            ours = *config_.channels;
        } else {
            for (const auto& c : device_.channelList) ours.insert(ours.end(), c.channels.begin(), c.channels.end());
        }
        bool common = std::any_of(ours.begin(), ours.end(), [&](uint8_t c) {
            return std::find(theirChannels.begin(), theirChannels.end(), c) != theirChannels.end();
        });
        // These checks override the configured "information unavailable" status, and two intents
        // of 15 take precedence over missing common channels. A request without a Channel List has
        // no channels in common with ours.
        if ((theirs >> 1) == 15 && config_.intent == 15) {
            status = p2pstatus::kBothGoIntent15;
        } else if (!common) {
            status = p2pstatus::kNoCommonChannels;
        }
        // The response's tie-breaker is the request's inverted.
        bool tie = (theirs & 1) == 0;
        // Kept in a local because mu_ must be free again when GoNegotiation builds the frame.
        bool weOwn = false;
        if (status == p2pstatus::kSuccess) {
            std::lock_guard<std::mutex> g(mu_);
            uint8_t their = theirs >> 1;
            // The higher intent owns the group; on equal intents the side whose tie-breaker is 1
            // does. With our intent 7, a request byte of 14 (intent 7, bit 0) is answered with 15
            // and we own the group; a byte of 15 is answered with 14 and the peer owns it. Any
            // other status leaves the earlier result as it was.
            groupOwner_ = config_.intent != their ? config_.intent > their : (theirs & 1) == 0;
            weOwn = *groupOwner_;
        }
        note.subtype = p2pframe::kGoNegResponse;
        note.status = status;
        note.intent = (uint8_t)((config_.intent << 1) | (tie ? 1 : 0));
        answer(GoNegotiation(p2pframe::kGoNegResponse, from, token, status, tie, weOwn), note);
        break;
    }
    case p2pframe::kGoNegResponse: {
        bool ours;
        bool tie;
        {
            std::lock_guard<std::mutex> g(mu_);
            ours = pendingToken_ && *pendingToken_ == token;
            tie = ourTieBreaker_;
            // Clearing the token makes a repeated response find nothing pending, so it brings no
            // second confirmation. A refusal uses the token up as well.
            if (ours) pendingToken_.reset();
        }
        if (!ours) break;
        // A response without a status counts as refused: no role is decided and no confirmation
        // goes out.
        uint8_t status = heard.status.value_or(1);
        if (status != p2pstatus::kSuccess) break;
        uint8_t their = (uint8_t)(heard.intent.value_or(0) >> 1);
        {
            std::lock_guard<std::mutex> g(mu_);
            // Here we sent the request, so our own tie-breaker settles equal intents. The peer
            // answered with the inverted bit, and both sides reach opposite roles.
            groupOwner_ = config_.intent != their ? config_.intent > their : tie;
        }
        note.subtype = p2pframe::kGoNegConfirm;
        note.status = p2pstatus::kSuccess;
        answer(GoNegotiation(p2pframe::kGoNegConfirm, from, token, p2pstatus::kSuccess, false), note);
        break;
    }
    case p2pframe::kInviteRequest: {
        note.subtype = p2pframe::kInviteResponse;
        note.status = config_.invitationStatus;
        // Only a device that already owns a group names its operating channel in the answer.
        Channel op = device_.group ? device_.group->channel : Channel{};
        answer(Invitation(p2pframe::kInviteResponse, from, token, config_.invitationStatus, 0, MacAddress{}, {}, op),
               note);
        break;
    }
    case p2pframe::kProvisionRequest: {
        uint16_t asked = heard.configMethod.value_or(0);
        // One shared bit is enough to accept, and the asked value is then returned whole. With
        // config methods 0x0188, a request for 0x0080 is answered with 0x0080 and one for 0x0004
        // with 0, as is a request without a method.
        uint16_t method = (asked & device_.configMethods) != 0 ? asked : 0;
        note.subtype = p2pframe::kProvisionResponse;
        note.configMethod = method;
        answer(Provision(p2pframe::kProvisionResponse, from, token, method), note);
        break;
    }
    default:
        break;   // a confirmation, an invitation or provision response: logged
    }
    return true;
}

void P2pNegotiation::StartGoNegotiation(const MacAddress& to, uint8_t token, bool tieBreaker) {
    {
        std::lock_guard<std::mutex> g(mu_);
        // Token and tie-breaker are stored before sending, since the response may arrive before
        // Send returns. There is one pending slot: a second start replaces the first, whose
        // response is then logged but not confirmed.
        pendingToken_ = token;
        ourTieBreaker_ = tieBreaker;
    }
    P2pExchangeFrame note;
    note.sent = true;
    note.subtype = p2pframe::kGoNegRequest;
    note.token = token;
    note.peer = to;
    note.intent = (uint8_t)((config_.intent << 1) | (tieBreaker ? 1 : 0));
    // The channel is only noted in the log; transmit_ receives the frame alone.
    note.channel = device_.listenChannel;
    Send(GoNegotiation(p2pframe::kGoNegRequest, to, token, 0, tieBreaker), note);
}

// Nothing is remembered for the response: OnFrame logs it, and the caller finds it in Log by
// subtype and token.
void P2pNegotiation::StartInvitation(const MacAddress& to, uint8_t token, uint8_t flags, const MacAddress& groupOwner,
                                     const Bytes& groupSsid, Channel operating) {
    P2pExchangeFrame note;
    note.sent = true;
    note.subtype = p2pframe::kInviteRequest;
    note.token = token;
    note.peer = to;
    note.invitationFlags = flags;
    note.channel = device_.listenChannel;
    Send(Invitation(p2pframe::kInviteRequest, to, token, 0, flags, groupOwner, groupSsid, operating), note);
}

// As with an invitation, no pending state is kept; the peer's choice shows up as the configMethod
// of the logged response.
void P2pNegotiation::StartProvisionDiscovery(const MacAddress& to, uint8_t token, uint16_t method) {
    P2pExchangeFrame note;
    note.sent = true;
    note.subtype = p2pframe::kProvisionRequest;
    note.token = token;
    note.peer = to;
    note.configMethod = method;
    note.channel = device_.listenChannel;
    Send(Provision(p2pframe::kProvisionRequest, to, token, method), note);
}

std::vector<P2pExchangeFrame> P2pNegotiation::Log() const {
    // Returns a copy taken under the lock, so the caller can walk it while further frames are
    // logged.
    std::lock_guard<std::mutex> g(mu_);
    return log_;
}

// Empty until a negotiation has succeeded, then true when this device owns the group. As responder
// it is set when the request is judged, before any confirmation arrives.
std::optional<bool> P2pNegotiation::GroupOwner() const {
    std::lock_guard<std::mutex> g(mu_);
    return groupOwner_;
}

}  // namespace sim::air
