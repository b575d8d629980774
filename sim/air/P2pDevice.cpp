// Wi-Fi Direct peer devices on the simulated air (see P2pDevice.h).
#include "sim/air/P2pDevice.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "os/kernel.h"

namespace sim::air {

namespace {

// Appends in place. The two vectors must differ, since insert may not take a range out of the
// vector it grows.
Bytes& operator+=(Bytes& a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// KeQueryInterruptTime counts in units of 100 ns, so 1 ms is 10,000 of them.
constexpr int64_t k100nsPerMs = 10000;
// Limit of heard_: once it is reached, HandleReceived drops the oldest entry for each new one.
constexpr size_t kMaxHeard = 256;
// Limit of answers queued but not yet sent. While that many wait, a further request is counted as
// ignored.
constexpr size_t kMaxPendingResponses = 8;
// In the order SearchStep visits them. SearchStep and P2pCrowd both use a literal 3 for the
// length, so a change of size has to reach them too.
constexpr uint8_t kSocialChannels[3] = {1, 6, 11};
// What a P2P element holds after its OUI and type.
constexpr size_t kMaxAttributesPerElement = 255 - 4;

// Rates in 500 kbit/s units: OFDM 6-54 Mbit/s, and 802.11b's 1, 2, 5.5, 11
// (basic, as an 802.11b device marks them).
const Bytes kOfdmRates = {0x0c, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6c};
// The top bit marks a basic rate: 0x8c is 0x80 | 0x0c, that is 12 x 500 kbit/s = 6 Mbit/s. 12 and
// 24 Mbit/s are marked the same way.
const Bytes kOfdmBasicRates = {0x8c, 0x12, 0x98, 0x24, 0xb0, 0x48, 0x60, 0x6c};
// With the basic bit masked off these are 2, 4, 11 and 22, the four values JudgeProbeRequest does
// not count as OFDM.
const Bytes kCckRates = {0x82, 0x84, 0x8b, 0x96};

// WPS attribute types.
constexpr uint16_t kWpsAssociationState = 0x1002;
constexpr uint16_t kWpsConfigMethods = 0x1008;
constexpr uint16_t kWpsConfigurationError = 0x1009;
constexpr uint16_t kWpsDeviceName = 0x1011;
constexpr uint16_t kWpsDevicePasswordId = 0x1012;
constexpr uint16_t kWpsManufacturer = 0x1021;
constexpr uint16_t kWpsModelName = 0x1023;
constexpr uint16_t kWpsModelNumber = 0x1024;
constexpr uint16_t kWpsRequestType = 0x103A;
constexpr uint16_t kWpsResponseType = 0x103B;
constexpr uint16_t kWpsRfBands = 0x103C;
constexpr uint16_t kWpsSerialNumber = 0x1042;
constexpr uint16_t kWpsState = 0x1044;
constexpr uint16_t kWpsUuidE = 0x1047;
constexpr uint16_t kWpsVendorExtension = 0x1049;
constexpr uint16_t kWpsVersion = 0x104A;
constexpr uint16_t kWpsPrimaryDeviceType = 0x1054;
constexpr uint16_t kWpsRequestedDeviceType = 0x106A;

// WPS fields are big-endian, while the lengths of P2P attributes are little-endian (see
// P2pAttribute). Mixing the two up gives lengths a reader cannot follow.
void PutBe16(Bytes& b, uint16_t v) {
    b.push_back((uint8_t)(v >> 8));
    b.push_back((uint8_t)v);
}

void PutMac(Bytes& b, const MacAddress& m) { b.insert(b.end(), m.b.begin(), m.b.end()); }

// Cuts at a count of bytes and adds no terminator; the length field of the attribute ends the
// text.
Bytes Text(const std::string& s, size_t max) {
    Bytes b(s.begin(), s.end());
    if (b.size() > max) b.resize(max);
    return b;
}

// Version2 2.0 in the WFA vendor extension (00 37 2A).
Bytes WpsVersion2() { return WpsAttribute(kWpsVendorExtension, {0x00, 0x37, 0x2A, 0x00, 0x01, 0x20}); }

// A configured UUID counts if it has exactly 16 bytes. Otherwise one is built with the device
// address as its last six bytes, so the same device shows the same UUID in its requests and its
// answers, and two addresses give two UUIDs.
Bytes UuidOf(const P2pDeviceConfig& c) {
    if (c.uuid.size() == 16) return c.uuid;
    Bytes u(16, 0x50);
    u[6] = 0x40;   // a version 4 look, so that readers take it as a UUID
    u[8] = 0x80;
    for (size_t i = 0; i < 6; i++) u[10 + i] = c.deviceAddress.b[i];
    return u;
}

Bytes DeviceTypeBytes(const DeviceType& t) { return Bytes(t.begin(), t.end()); }

// Sets one bit per band found in the channel list: channels 1 and 36 together give 0x01 | 0x02 =
// 0x03. The channel number alone decides, not the operating class.
uint8_t RfBandsOf(const P2pDeviceConfig& c) {
    uint8_t bands = 0;
    for (const auto& e : c.channelList) {
        for (uint8_t ch : e.channels) bands |= ch <= 14 ? 0x01 : 0x02;
    }
    // An empty channel list is reported as 2.4 GHz, so the attribute names at least one band.
    return bands == 0 ? 0x01 : bands;
}

// The WPS attributes a device describes itself with in answers.
void WpsDescription(Bytes& b, const P2pDeviceConfig& c) {
    // Both kinds of probe response, that of a listening device and that of a group owner, take
    // this block, so a change here shows in both.
    b += WpsAttribute(kWpsUuidE, UuidOf(c));
    b += WpsAttribute(kWpsManufacturer, Text(c.manufacturer, 64));
    b += WpsAttribute(kWpsModelName, Text(c.modelName, 32));
    b += WpsAttribute(kWpsModelNumber, Text(c.modelNumber, 32));
    b += WpsAttribute(kWpsSerialNumber, Text(c.serialNumber, 32));
    b += WpsAttribute(kWpsPrimaryDeviceType, DeviceTypeBytes(c.primaryType));
    b += WpsAttribute(kWpsDeviceName, Text(c.deviceName, 32));
    PutBe16(b, kWpsConfigMethods);
    PutBe16(b, 2);
    PutBe16(b, c.configMethods);
}

// The OUI and type that open the body of a WPS vendor element. IsWpsElement looks for the same
// four bytes.
Bytes WpsHeader() { return {0x00, 0x50, 0xF2, 0x04}; }

// The size test comes before the comparison, which reads four bytes. It also lets callers skip
// those four bytes without a test of their own.
bool IsP2pElement(const ElementView& e) {
    return e.id == eid::kVendor && e.data.size() >= 4 && std::equal(kP2pOui, kP2pOui + 4, e.data.begin());
}

bool IsWpsElement(const ElementView& e) {
    static const uint8_t kWps[4] = {0x00, 0x50, 0xF2, 0x04};
    return e.id == eid::kVendor && e.data.size() >= 4 && std::equal(kWps, kWps + 4, e.data.begin());
}

}  // namespace

// ---- device types ---------------------------------------------------------------------------------

std::optional<DeviceType> ParseDeviceType(const std::string& text) {
    // category (decimal) - OUI and type (8 hex digits) - sub-category (decimal)
    size_t d1 = text.find('-');
    // For "10-0050F204-5" the dashes stand at 2 and 11. Their distance of 9 leaves room for
    // exactly the eight hex digits between them.
    size_t d2 = d1 == std::string::npos ? std::string::npos : text.find('-', d1 + 1);
    if (d1 == std::string::npos || d2 == std::string::npos || d2 - d1 != 9) return std::nullopt;
    // Takes one to five decimal digits and nothing else, so strtoul meets no sign or space and
    // cannot overflow. 65535 passes, 65536 does not fit the 16-bit field and fails.
    auto number = [](const std::string& s, unsigned long* out) {
        if (s.empty() || s.size() > 5 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return false;
        }
        *out = std::strtoul(s.c_str(), nullptr, 10);
        return *out <= 0xFFFF;
    };
    unsigned long category = 0, sub = 0;
    // A third dash would land in the last part and fail the digits test, so trailing text is
    // refused as well.
    if (!number(text.substr(0, d1), &category) || !number(text.substr(d2 + 1), &sub)) return std::nullopt;
    auto oui = FromHex(text.substr(d1 + 1, 8));
    if (!oui || oui->size() != 4) return std::nullopt;
    // Both numbers are stored big-endian around the four OUI and type bytes: category 10 becomes
    // 00 0A and sub-category 5 becomes 00 05.
    DeviceType t{};
    t[0] = (uint8_t)(category >> 8);
    t[1] = (uint8_t)category;
    std::copy(oui->begin(), oui->end(), t.begin() + 2);
    t[6] = (uint8_t)(sub >> 8);
    t[7] = (uint8_t)sub;
    return t;
}

// The inverse of ParseDeviceType, with upper-case hex digits. The longest text, 5 + 1 + 8 + 1 + 5
// characters and the terminator, takes 21 of the 32 bytes.
std::string DeviceTypeToString(const DeviceType& t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%u-%02X%02X%02X%02X-%u", (unsigned)((t[0] << 8) | t[1]), t[2], t[3], t[4], t[5],
                  (unsigned)((t[6] << 8) | t[7]));
    return buf;
}

const char* P2pFindModeName(P2pFindMode mode) {
    switch (mode) {
    case P2pFindMode::Find: return "find";
    case P2pFindMode::Listen: return "listen";
    case P2pFindMode::Search: return "search";
    case P2pFindMode::Idle: return "idle";
    }
    return "?";
}

const char* P2pStateName(P2pState state) {
    switch (state) {
    case P2pState::Off: return "off";
    case P2pState::Listen: return "listen";
    case P2pState::Search: return "search";
    case P2pState::Idle: return "idle";
    }
    return "?";
}

// ---- P2P attributes and elements ------------------------------------------------------------------

Bytes P2pAttribute(uint8_t id, const Bytes& body) {
    // The length is little-endian and leaves out these three bytes: a body of 300 bytes (0x012C)
    // is written as 2C 01. It has 16 bits, so a body may hold at most 65,535 bytes.
    Bytes b = {id, (uint8_t)body.size(), (uint8_t)(body.size() >> 8)};
    b += body;
    return b;
}

// Packs attributes into element bodies of at most 251 bytes after the OUI and type, breaking
// between attributes where it can. Attributes of 100 and 200 bytes give two elements, as 300 is
// over the limit. One of 400 bytes is cut: 251 in the first element, 149 in the second. Each byte
// is copied once and in order, so JoinP2pAttributes gets the input back.
std::vector<Bytes> P2pElements(const Bytes& attributes) {
    std::vector<Bytes> out;
    Bytes current;
    auto flush = [&] {
        Bytes e(kP2pOui, kP2pOui + 4);
        e += current;
        out.push_back(std::move(e));
        current.clear();
    };
    size_t at = 0;
    while (at < attributes.size()) {
        size_t len = attributes.size() - at;
        // The length field decides how much belongs together. The minimum keeps a length that
        // points past the end from reading beyond the input; a tail shorter than a header is taken
        // as it is.
        if (len >= 3) len = std::min(len, 3 + (size_t)(attributes[at + 1] | (attributes[at + 2] << 8)));
        if (current.size() + len <= kMaxAttributesPerElement) {
            current.insert(current.end(), attributes.begin() + (long)at, attributes.begin() + (long)(at + len));
            at += len;
            continue;
        }
        if (!current.empty() && len <= kMaxAttributesPerElement) {
            flush();   // the attribute fits whole into the next element
            continue;
        }
        // Longer than one element holds: it goes on inside the next ones.
        size_t room = kMaxAttributesPerElement - current.size();
        current.insert(current.end(), attributes.begin() + (long)at, attributes.begin() + (long)(at + room));
        at += room;
        flush();
    }
    // Sends out the rest, and gives one element with just the OUI and type for empty input. If the
    // last cut ended exactly at the end of the input, no empty element follows.
    if (!current.empty() || out.empty()) flush();
    return out;
}

Bytes P2pCapabilityBody(uint8_t deviceCapability, uint8_t groupCapability) { return {deviceCapability, groupCapability}; }

// The band is tested first, so the ranges below apply to the other bands. A number in none of them
// gets 125, as channel 165 does.
uint8_t OperatingClassOf(Channel channel) {
    if (channel.band == Band::Ghz24) return 81;
    if (channel.number >= 36 && channel.number <= 48) return 115;
    if (channel.number >= 52 && channel.number <= 64) return 118;
    if (channel.number >= 100 && channel.number <= 144) return 121;
    if (channel.number >= 149 && channel.number <= 161) return 124;
    return 125;
}

// Five bytes in all: three of country, then class and number. HandleReceived relies on this layout
// when it takes byte 4 of a Listen Channel as the channel number.
Bytes P2pChannelBody(const std::array<uint8_t, 3>& country, Channel channel) {
    Bytes b(country.begin(), country.end());
    b.push_back(OperatingClassOf(channel));
    b.push_back(channel.number);
    return b;
}

// The country stands once at the front, then class, count and channel numbers for each entry. The
// count is one byte, so an entry may list at most 255 channels.
Bytes P2pChannelListBody(const std::array<uint8_t, 3>& country, const std::vector<P2pChannelClass>& list) {
    Bytes b(country.begin(), country.end());
    for (const auto& e : list) {
        b.push_back(e.operatingClass);
        b.push_back((uint8_t)e.channels.size());
        b.insert(b.end(), e.channels.begin(), e.channels.end());
    }
    return b;
}

// DeviceInfoName reads this layout back: 6 + 2 + 8 bytes put the count of secondary types at
// offset 16. Any change of order or size here has to be made there too.
Bytes P2pDeviceInfoBody(const MacAddress& device, uint16_t configMethods, const DeviceType& primary,
                        const std::vector<DeviceType>& secondary, const std::string& name) {
    Bytes b;
    PutMac(b, device);
    PutBe16(b, configMethods);
    b += DeviceTypeBytes(primary);
    // The count field is one byte. The same clipped number drives the loop, so the count and the
    // types that follow agree.
    const size_t count = std::min<size_t>(secondary.size(), 255);
    b.push_back((uint8_t)count);
    for (size_t i = 0; i < count; i++) b += DeviceTypeBytes(secondary[i]);
    b += WpsAttribute(kWpsDeviceName, Text(name, 32));
    return b;
}

Bytes P2pGroupInfoBody(const std::vector<P2pClientInfo>& clients) {
    Bytes b;
    for (const auto& c : clients) {
        // Each descriptor is built apart because its length goes in front of it. No clients give
        // an empty body.
        Bytes d;
        PutMac(d, c.deviceAddress);
        PutMac(d, c.interfaceAddress);
        d.push_back(c.deviceCapability);
        PutBe16(d, c.configMethods);
        d += DeviceTypeBytes(c.primaryType);
        // At most eight types are written, which keeps the one-byte length valid: 24 fixed bytes,
        // 64 of types and 36 of name make 124 at most.
        const size_t count = std::min<size_t>(c.secondaryTypes.size(), 8);
        d.push_back((uint8_t)count);
        for (size_t i = 0; i < count; i++) d += DeviceTypeBytes(c.secondaryTypes[i]);
        d += WpsAttribute(kWpsDeviceName, Text(c.deviceName, 32));
        b.push_back((uint8_t)d.size());   // the descriptor's length, itself not counted
        b += d;
    }
    return b;
}

// ---- WPS --------------------------------------------------------------------------------------------

Bytes WpsAttribute(uint16_t type, const Bytes& value) {
    Bytes b;
    PutBe16(b, type);
    PutBe16(b, (uint16_t)value.size());
    b += value;
    return b;
}

// Gives the body of a vendor element from the OUI on; the element's id and length are added by
// whoever serialises it. The same holds for the three WPS builders below.
Bytes P2pWpsProbeRequest(const P2pDeviceConfig& c) {
    Bytes b = WpsHeader();
    b += WpsAttribute(kWpsVersion, {0x10});
    b += WpsAttribute(kWpsRequestType, {0x00});   // enrollee, information only
    PutBe16(b, kWpsConfigMethods);
    PutBe16(b, 2);
    PutBe16(b, c.configMethods);
    b += WpsAttribute(kWpsUuidE, UuidOf(c));
    b += WpsAttribute(kWpsPrimaryDeviceType, DeviceTypeBytes(c.primaryType));
    b += WpsAttribute(kWpsRfBands, {RfBandsOf(c)});
    b += WpsAttribute(kWpsAssociationState, {0x00, 0x00});
    b += WpsAttribute(kWpsConfigurationError, {0x00, 0x00});
    b += WpsAttribute(kWpsDevicePasswordId, {0x00, 0x00});   // the default PIN
    b += WpsAttribute(kWpsManufacturer, Text(c.manufacturer, 64));
    b += WpsAttribute(kWpsModelName, Text(c.modelName, 32));
    b += WpsAttribute(kWpsModelNumber, Text(c.modelNumber, 32));
    b += WpsAttribute(kWpsDeviceName, Text(c.deviceName, 32));
    b += WpsVersion2();
    return b;
}

// What a device in listen answers with. It differs from a group owner's answer in the state (1
// against 2) and the response type (0 against 3).
Bytes P2pWpsProbeResponse(const P2pDeviceConfig& c) {
    Bytes b = WpsHeader();
    b += WpsAttribute(kWpsVersion, {0x10});
    b += WpsAttribute(kWpsState, {0x01});          // not configured
    b += WpsAttribute(kWpsResponseType, {0x00});   // enrollee, information only
    WpsDescription(b, c);
    b += WpsVersion2();
    return b;
}

// Takes nothing from the config, so this part is the same for the beacons of all groups. The
// description of the device goes into the probe response instead.
Bytes P2pWpsGroupBeacon(const P2pDeviceConfig& c) {
    (void)c;
    Bytes b = WpsHeader();
    b += WpsAttribute(kWpsVersion, {0x10});
    b += WpsAttribute(kWpsState, {0x02});          // configured
    b += WpsVersion2();
    return b;
}

Bytes P2pWpsGroupProbeResponse(const P2pDeviceConfig& c) {
    Bytes b = WpsHeader();
    b += WpsAttribute(kWpsVersion, {0x10});
    b += WpsAttribute(kWpsState, {0x02});
    b += WpsAttribute(kWpsResponseType, {0x03});   // access point
    WpsDescription(b, c);
    b += WpsVersion2();
    return b;
}

// ---- the group owner ---------------------------------------------------------------------------------

ApConfig GroupOwnerApConfig(const P2pDeviceConfig& c) {
    ApConfig a;
    // The config must hold a group when this is called. The group's data is copied into the
    // result, so a later change of its clients or schedule shows after another call, not by
    // itself.
    const P2pGroupConfig& g = *c.group;
    a.name = c.name;
    a.ssid = g.ssid;
    a.bssid = g.interfaceAddress;
    a.channel = g.channel;
    a.position = c.position;
    a.txPowerDbm = c.txPowerDbm;
    a.beaconIntervalTu = g.beaconIntervalTu;
    // A group uses no 802.11b rate.
    a.supportedRates = kOfdmBasicRates;
    // The optional has to be filled before its capabilities are set through it on the next line.
    a.ht = HtConfig{};
    a.ht->capabilities = 0x002c;   // 20 MHz, SGI 20
    a.wmm = WmmConfig{};
    a.rsn = SecurityConfig{};
    a.rsnPassphrase = g.passphrase;
    a.answerP2pWildcard = true;
    // The owner bit is added whatever the config says, since NoteResponse on a searching device
    // tells a group owner by it. The formation bit is there just while the group says it is
    // forming.
    const uint8_t groupCap = (uint8_t)(c.groupCapability | p2pgroupcap::kGroupOwner |
                                       (g.groupFormation ? p2pgroupcap::kGroupFormation : 0));
    const Bytes capability = P2pAttribute(p2pattr::kCapability, P2pCapabilityBody(c.deviceCapability, groupCap));
    // Without clients the attribute is still written, with length 0, so a reader can tell an empty
    // group from a missing Group Info.
    const Bytes groupInfo = P2pAttribute(p2pattr::kGroupInfo, P2pGroupInfoBody(g.clients));
    Bytes device;
    PutMac(device, c.deviceAddress);
    // The beacon names the device by its address alone. The probe response carries the full Device
    // Info in its place.
    Bytes beaconAttrs = capability;
    beaconAttrs += P2pAttribute(p2pattr::kDeviceId, device);
    beaconAttrs += groupInfo;
    // Without a schedule this is no bytes at all rather than an attribute of length 0, so both
    // lists can append it without a test.
    const Bytes noa = g.noa ? P2pAttribute(p2pattr::kNoticeOfAbsence, P2pNoaAttributeBody(*g.noa)) : Bytes{};
    beaconAttrs += noa;
    a.extraElements.push_back(Element{eid::kVendor, P2pWpsGroupBeacon(c)});
    for (Bytes& e : P2pElements(beaconAttrs)) a.extraElements.push_back(Element{eid::kVendor, std::move(e)});
    // Built from the same capability, Group Info and absence bytes as the beacon, so the two
    // frames cannot disagree about them.
    Bytes probeAttrs = capability;
    probeAttrs += P2pAttribute(p2pattr::kDeviceInfo, P2pDeviceInfoBody(c.deviceAddress, c.configMethods, c.primaryType,
                                                                        c.secondaryTypes, c.deviceName));
    probeAttrs += groupInfo;
    probeAttrs += noa;
    std::vector<Element> probe;
    probe.push_back(Element{eid::kVendor, P2pWpsGroupProbeResponse(c)});
    for (Bytes& e : P2pElements(probeAttrs)) probe.push_back(Element{eid::kVendor, std::move(e)});
    a.probeResponseExtraElements = std::move(probe);
    return a;
}

// ---- reading ------------------------------------------------------------------------------------------

std::optional<Bytes> JoinP2pAttributes(const ElementWalk& walk) {
    // nullopt means no P2P element at all, an empty result means elements without attributes.
    // JudgeProbeRequest turns down the first with NoP2pElement and lets the second go on.
    std::optional<Bytes> out;
    for (const auto& e : walk.elements) {
        if (!IsP2pElement(e)) continue;
        if (!out) out.emplace();
        // The bodies are joined before anything is parsed, because an attribute may begin in one
        // element and go on in the next.
        out->insert(out->end(), e.data.begin() + 4, e.data.end());
    }
    return out;
}

// Returns the body of the first attribute with this id. A length that runs past the end stops the
// search, and one or two stray bytes at the end are ignored.
std::optional<Bytes> FindP2pAttribute(std::span<const uint8_t> a, uint8_t id) {
    size_t at = 0;
    while (at + 3 <= a.size()) {
        const size_t len = (size_t)a[at + 1] | ((size_t)a[at + 2] << 8);
        // The loop condition guarantees at + 3 <= size, so the subtraction cannot wrap, whereas a
        // sum on the left would depend on the length just read.
        if (len > a.size() - at - 3) return std::nullopt;
        if (a[at] == id) return Bytes(a.begin() + (long)at + 3, a.begin() + (long)(at + 3 + len));
        at += 3 + len;
    }
    return std::nullopt;
}

std::optional<std::string> DeviceInfoName(std::span<const uint8_t> body) {
    // address (6) | config methods (2) | primary type (8) | count (1) | types | name TLV
    if (body.size() < 17) return std::nullopt;
    // Steps over the secondary types to the name: with two of them it starts at 17 + 16 = 33.
    const size_t at = 17 + 8 * (size_t)body[16];
    if (body.size() < at + 4) return std::nullopt;
    // Big-endian, as the name is a WPS attribute inside a P2P one. Its two type bytes are stepped
    // over without being compared.
    const size_t len = ((size_t)body[at + 2] << 8) | body[at + 3];
    if (body.size() - at - 4 < len) return std::nullopt;
    return std::string(body.begin() + (long)at + 4, body.begin() + (long)(at + 4 + len));
}

// ---- the device -----------------------------------------------------------------------------------------

P2pDevice::P2pDevice(Medium& medium, P2pDeviceConfig config)
    : medium_(medium), config_(std::move(config)), queue_(&medium.Events()) {
    RadioOptions o;
    o.name = "p2p " + config_.name;
    o.position = config_.position;
    o.txPowerDbm = config_.txPowerDbm;
    o.queueLimit = 64;
    o.addresses = {config_.deviceAddress};   // its frames are acknowledged where its radio is
    radio_ = medium_.AddRadio(o);
    // The negotiation sends through this radio and sets its timers through ScheduleAt, which turns
    // a delay into a point in time. Its timers therefore carry this device's tag and end with
    // Stop.
    negotiation_ = std::make_unique<P2pNegotiation>(
        config_, config_.negotiation, [this](const Bytes& f) { return radio_->Transmit(f); },
        [this](int64_t delay100ns, std::function<void()> fn) {
            ScheduleAt((int64_t)KeQueryInterruptTime() + delay100ns, std::move(fn));
        });
    // Set after the negotiation exists, because HandleReceived hands action frames to it.
    radio_->SetReceiveCallback([this](const RxFrame& rx) { HandleReceived(rx); });
    tsfBase_ = (int64_t)KeQueryInterruptTime();
    uint64_t seed = config_.findSeed;
    // A seed of 0 asks for one made from the device address, so devices with different addresses
    // draw different listen periods and a repeated run draws the same ones.
    if (seed == 0) {
        for (uint8_t b : config_.deviceAddress.b) seed = seed * 131 + b;
    }
    findDraws_ = seed;
}

// A fixed listenMs wins and uses up no draw. EnterListen calls this with mu_ held, which guards
// findDraws_.
int64_t P2pDevice::NextListenPeriod100ns() {
    if (config_.listenMs != 0) return (int64_t)config_.listenMs * k100nsPerMs;
    // splitmix64: the same seed gives the same periods on every machine.
    findDraws_ += 0x9E3779B97F4A7C15ull;
    uint64_t z = findDraws_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // Lifting 0 to 1 rules out a listen period of no length. It also keeps hi - lo + 1 from
    // wrapping to 0, which the remainder below could not divide by.
    const uint32_t lo = config_.minDiscoverable == 0 ? 1 : config_.minDiscoverable;
    const uint32_t hi = config_.maxDiscoverable < lo ? lo : config_.maxDiscoverable;
    // With limits 1 and 3 the remainder is 0 to 2, so n is 1 to 3 and the period 102.4, 204.8 or
    // 307.2 ms.
    const uint32_t n = lo + (uint32_t)(z % (hi - lo + 1));
    return (int64_t)n * 1024000;   // n x 100 TU of 1,024 us
}

P2pDevice::~P2pDevice() {
    // Queued events hold a pointer to this device, so they are cancelled before it goes; the
    // radio's callback holds one too and is taken away next.
    Stop();
    radio_->SetReceiveCallback(nullptr);
}

void P2pDevice::Start() {
    {
        // The lock ends with this block, because EnterListen and ScheduleAt take the same mutex,
        // which is not recursive.
        std::lock_guard<std::mutex> g(mu_);
        if (started_) return;
        started_ = true;
        // Stop cancels the queued answers, and with them the code that would count this down.
        // Without the reset a restarted device would begin with slots taken.
        pendingResponses_ = 0;
    }
    switch (config_.find) {
    case P2pFindMode::Listen:
        EnterListen();
        break;
    case P2pFindMode::Find:
        // With random listen periods the device is met in the middle of its
        // find, as a real one that started before us: a listen period first.
        if (config_.listenMs == 0) {
            EnterListen();
            break;
        }
        [[fallthrough]];
    case P2pFindMode::Search:
        // The first step is queued as due now instead of being called, so the steps of the search
        // run as events of the queue.
        ScheduleAt((int64_t)KeQueryInterruptTime(), [this] { SearchStep(0); });
        break;
    // Tunes no channel and queues no event. HandleReceived takes up no request, response or action
    // frame in this state.
    case P2pFindMode::Idle: {
        std::lock_guard<std::mutex> g(mu_);
        state_ = P2pState::Idle;
        generation_++;
        break;
    }
    }
}

void P2pDevice::Stop() {
    {
        std::lock_guard<std::mutex> g(mu_);
        if (!started_) return;
        // Cleared before the cancel below: an event running meanwhile finds it false and cannot
        // queue a successor that would outlive Stop.
        started_ = false;
        state_ = P2pState::Off;
        generation_++;
    }
    queue_->Cancel(this);
    radio_->Tune(Channel{});
    std::lock_guard<std::mutex> g(mu_);
    channel_ = Channel{};
}

bool P2pDevice::Running() const {
    std::lock_guard<std::mutex> g(mu_);
    return started_;
}

P2pState P2pDevice::State() const {
    std::lock_guard<std::mutex> g(mu_);
    return state_;
}

Channel P2pDevice::CurrentChannel() const {
    std::lock_guard<std::mutex> g(mu_);
    return channel_;
}

// The test and the queueing share one lock, so nothing gets queued after Stop has cleared
// started_. Callers must not hold mu_. The pointer passed as owner is what Stop cancels by.
void P2pDevice::ScheduleAt(int64_t due100ns, std::function<void()> fn) {
    std::lock_guard<std::mutex> g(mu_);
    if (!started_) return;
    queue_->At(due100ns, this, std::move(fn));
}

void P2pDevice::EnterListen() {
    int64_t period = 0;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (!started_) return;
        state_ = P2pState::Listen;
        channel_ = config_.listenChannel;
        // Raised at each change of state or channel. An answer queued before the change sees
        // another number and is dropped.
        generation_++;
        if (config_.find == P2pFindMode::Find) period = NextListenPeriod100ns();
    }
    radio_->Tune(config_.listenChannel);
    // In Listen mode nothing is queued here, so the device stays on its channel until Stop. In
    // Find mode a search pass follows the period.
    if (config_.find == P2pFindMode::Find) {
        ScheduleAt((int64_t)KeQueryInterruptTime() + period, [this] { SearchStep(0); });
    }
}

// One step for each social channel, each queueing the next: 0, 1 and 2 visit channels 1, 6 and 11,
// and 3 ends the pass. With a dwell of 100 ms a pass takes about 300 ms.
void P2pDevice::SearchStep(size_t index) {
    if (index >= 3) {
        {
            std::lock_guard<std::mutex> g(mu_);
            counters_.searchPasses++;
        }
        // Find goes back to listening between passes. Search begins the next pass at once; the
        // nested call has index 0, so it goes no deeper.
        if (config_.find == P2pFindMode::Find) {
            EnterListen();
        } else {
            SearchStep(0);
        }
        return;
    }
    const Channel ch = Channel::Ghz24(kSocialChannels[index]);
    uint16_t seq;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (!started_) return;
        // State and channel are set before the request goes out, as NoteResponse drops answers
        // that do not match both.
        state_ = P2pState::Search;
        channel_ = ch;
        generation_++;
        seq = sequence_;
        // Sequence numbers have 12 bits: 4095 is followed by 0. Probe requests and probe responses
        // draw from the same counter, under mu_.
        sequence_ = (uint16_t)((sequence_ + 1) & 0x0fff);
    }
    // The tuning has to come before the transmission, which would otherwise go out on the channel
    // of the step before.
    radio_->Tune(ch);
    if (radio_->Transmit(BuildProbeRequest(ch, seq))) {
        std::lock_guard<std::mutex> g(mu_);
        counters_.probeRequestsSent++;
    }
    // A dwell of 0 becomes 1 ms; otherwise the steps would follow one another without time moving
    // on.
    const uint32_t dwell = config_.searchDwellMs == 0 ? 1 : config_.searchDwellMs;
    ScheduleAt((int64_t)KeQueryInterruptTime() + (int64_t)dwell * k100nsPerMs, [this, index] { SearchStep(index + 1); });
}

Bytes P2pDevice::BuildProbeRequest(Channel channel, uint16_t sequence) const {
    ProbeRequestParams p;
    p.sa = config_.deviceAddress;
    p.ssid = ToBytes(kP2pWildcardSsid);
    // The CCK-only list makes a request that JudgeProbeRequest turns down as Only11b.
    p.supportedRates = config_.cckOnly ? kCckRates : kOfdmRates;
    // Leaves supportedRates as the one list of rates. An OFDM rate in the extended list would stop
    // a CCK-only request from being judged as such.
    p.extendedRates.clear();
    p.dsChannel = channel.number;
    p.sequence = sequence;
    p.extra.push_back(Element{eid::kVendor, P2pWpsProbeRequest(config_)});
    Bytes attrs = P2pAttribute(p2pattr::kCapability, P2pCapabilityBody(config_.deviceCapability, config_.groupCapability));
    // Tells the receiver where this device listens, which need not be the channel the request is
    // sent on.
    attrs += P2pAttribute(p2pattr::kListenChannel, P2pChannelBody(config_.country, config_.listenChannel));
    for (Bytes& e : P2pElements(attrs)) p.extra.push_back(Element{eid::kVendor, std::move(e)});
    // The qualifier is needed: without it the name would find this member function instead of the
    // free one.
    return air::BuildProbeRequest(p);
}

Bytes P2pDevice::BuildProbeResponse(const MacAddress& to, uint64_t tsf, uint16_t sequence) const {
    MgmtFrame f;
    f.subtype = subtype::kProbeResponse;
    f.da = to;
    // The device address serves as sender and as BSSID, there being no group and so no interface
    // address to use.
    f.sa = f.bssid = config_.deviceAddress;
    f.sequence = sequence;
    // The timestamp takes eight bytes, lowest first, as do the two-byte fields after it: the
    // interval of 100 TU is 64 00.
    for (int i = 0; i < 8; i++) f.fixed.push_back((uint8_t)(tsf >> (8 * i)));
    f.fixed.push_back(100);   // beacon interval (TU)
    f.fixed.push_back(0);
    // Capability: privacy, short preamble, short slot time (no ESS, no IBSS:
    // a device in listen runs no BSS).
    f.fixed.push_back(0x30);
    // The high byte of the field: with 0x30 before it the value is 0x0430, bits 4, 5 and 10.
    f.fixed.push_back(0x04);
    f.elements.push_back(Element{eid::kSsid, ToBytes(kP2pWildcardSsid)});
    f.elements.push_back(Element{eid::kSupportedRates, kOfdmBasicRates});
    f.elements.push_back(Element{eid::kDsParameterSet, {config_.listenChannel.number}});
    f.elements.push_back(Element{eid::kVendor, P2pWpsProbeResponse(config_)});
    Bytes attrs = P2pAttribute(p2pattr::kCapability, P2pCapabilityBody(config_.deviceCapability, config_.groupCapability));
    attrs += P2pAttribute(p2pattr::kDeviceInfo, P2pDeviceInfoBody(config_.deviceAddress, config_.configMethods,
                                                                   config_.primaryType, config_.secondaryTypes,
                                                                   config_.deviceName));
    for (Bytes& e : P2pElements(attrs)) f.elements.push_back(Element{eid::kVendor, std::move(e)});
    return Serialize(f);
}

const char* P2pDevice::ProbeVerdictName(ProbeVerdict v) {
    switch (v) {
    case ProbeVerdict::Answer: return "answered";
    case ProbeVerdict::Malformed: return "malformed";
    case ProbeVerdict::NotForUs: return "not for us";
    case ProbeVerdict::NotP2pWildcard: return "not the P2P wildcard SSID";
    case ProbeVerdict::NoP2pElement: return "no P2P element";
    case ProbeVerdict::Only11b: return "802.11b rates only";
    case ProbeVerdict::OtherDevice: return "Device ID of another device";
    case ProbeVerdict::OtherType: return "another requested device type";
    }
    return "?";
}

// Reads the frame and the config and no state under mu_, so it is called without the lock. The
// first test that fails names the verdict, so the order of the tests shows in HeardRequests.
P2pDevice::ProbeVerdict P2pDevice::JudgeProbeRequest(std::span<const uint8_t> frame) const {
    auto p = ParseMgmt(frame);
    if (!p || p->subtype != subtype::kProbeRequest || p->walk.end != WalkEnd::Clean) return ProbeVerdict::Malformed;
    const ElementView* ssid = p->walk.Find(eid::kSsid);
    if (ssid == nullptr || ssid->data.size() > kMaxSsidLength) return ProbeVerdict::Malformed;
    if (!p->da.IsBroadcast() && !(p->da == config_.deviceAddress)) return ProbeVerdict::NotForUs;
    if (!p->bssid.IsBroadcast()) return ProbeVerdict::NotForUs;
    const Bytes wildcard = ToBytes(kP2pWildcardSsid);
    // Compares lengths as well as bytes, so an SSID that merely begins with the wildcard does not
    // match.
    if (!std::equal(ssid->data.begin(), ssid->data.end(), wildcard.begin(), wildcard.end())) {
        return ProbeVerdict::NotP2pWildcard;
    }
    std::optional<Bytes> attrs = JoinP2pAttributes(p->walk);
    if (!attrs) return ProbeVerdict::NoP2pElement;
    // A device that offers nothing but 802.11b rates is not answered.
    bool ofdm = false;
    for (const auto& e : p->walk.elements) {
        if (e.id != eid::kSupportedRates && e.id != eid::kExtendedRates) continue;
        for (uint8_t r : e.data) {
            // Drops the basic-rate bit, so 0x82 and 0x02 both read as 1 Mbit/s. One rate outside
            // the four of 802.11b is enough, in either element; a request without any rates ends
            // up as Only11b.
            const uint8_t rate = r & 0x7f;
            if (rate != 2 && rate != 4 && rate != 11 && rate != 22) ofdm = true;
        }
    }
    if (!ofdm) return ProbeVerdict::Only11b;
    // Device ID is optional: without it the request is meant for whoever hears it, with it the six
    // bytes have to be this device's address.
    if (auto id = FindP2pAttribute(*attrs, p2pattr::kDeviceId)) {
        if (id->size() != 6 || !std::equal(id->begin(), id->end(), config_.deviceAddress.b.begin())) {
            return ProbeVerdict::OtherDevice;
        }
    }
    // Requested device types: one must be ours (a sub-category of 0 asks
    // for the whole category).
    bool asked = false, matched = false;
    for (const auto& e : p->walk.elements) {
        if (!IsWpsElement(e)) continue;
        size_t at = 4;
        while (at + 4 <= e.data.size()) {
            const uint16_t type = (uint16_t)((e.data[at] << 8) | e.data[at + 1]);
            const size_t len = (size_t)((e.data[at + 2] << 8) | e.data[at + 3]);
            // An attribute that runs past its element ends the reading of that element. What was
            // found before it still counts.
            if (len > e.data.size() - at - 4) break;
            if (type == kWpsRequestedDeviceType && len == 8) {
                asked = true;
                DeviceType want;
                std::copy(e.data.begin() + (long)at + 4, e.data.begin() + (long)at + 12, want.begin());
                // A request for 10-0050F204-0 fits a device of type 10-0050F204-5: the last two
                // bytes are zero, so the first six decide.
                auto fits = [&want](const DeviceType& mine) {
                    if (want == mine) return true;
                    return want[6] == 0 && want[7] == 0 && std::equal(want.begin(), want.begin() + 6, mine.begin());
                };
                // Any one of the requested types may match, against the primary type or a
                // secondary one.
                matched = matched || fits(config_.primaryType) ||
                          std::any_of(config_.secondaryTypes.begin(), config_.secondaryTypes.end(), fits);
            }
            at += 4 + len;
        }
    }
    // A request that names no type passes; one that names some needs a match.
    if (asked && !matched) return ProbeVerdict::OtherType;
    return ProbeVerdict::Answer;
}

void P2pDevice::HandleReceived(const RxFrame& rx) {
    auto p = ParseMgmt(rx.frame);
    if (!p) return;
    if (p->subtype == subtype::kAction) {
        {
            std::lock_guard<std::mutex> g(mu_);
            // Action frames count while listening or searching, and just on the channel the device
            // is on. The lock ends before the negotiation gets the frame, since its timers come
            // back through ScheduleAt, which takes mu_.
            if (!started_ || state_ == P2pState::Idle || state_ == P2pState::Off || !(rx.channel == channel_)) return;
        }
        (void)negotiation_->OnFrame(rx.frame, rx.channel, rx.time100ns);
        return;
    }
    if (p->subtype == subtype::kProbeResponse) {
        NoteResponse(rx, *p);
        return;
    }
    if (p->subtype != subtype::kProbeRequest) return;
    // Only what looks like Wi-Fi Direct is noted: a legacy scan is not.
    const ElementView* ssid = p->walk.Find(eid::kSsid);
    const Bytes wildcard = ToBytes(kP2pWildcardSsid);
    std::optional<Bytes> attrs = JoinP2pAttributes(p->walk);
    const bool p2pLike = attrs.has_value() || (ssid != nullptr && std::equal(ssid->data.begin(), ssid->data.end(),
                                                                              wildcard.begin(), wildcard.end()));
    const ProbeVerdict v = JudgeProbeRequest(rx.frame);
    std::lock_guard<std::mutex> g(mu_);
    // A request heard while searching, or on another channel, leaves no trace in the counters or
    // in heard_.
    if (!started_ || state_ != P2pState::Listen || !(rx.channel == config_.listenChannel)) return;
    counters_.probeRequestsHeard++;
    if (p2pLike) {
        P2pHeardRequest h;
        h.from = p->sa;
        h.channel = rx.channel;
        h.time100ns = rx.time100ns;
        if (attrs) {
            if (auto lc = FindP2pAttribute(*attrs, p2pattr::kListenChannel); lc && lc->size() == 5) h.listenChannel = (*lc)[4];
        }
        // Tells that an answer is being queued, not that it was sent: it is still dropped if the
        // device leaves this listen period first.
        h.answered = v == ProbeVerdict::Answer && pendingResponses_ < kMaxPendingResponses;
        h.verdict = ProbeVerdictName(v);
        if (heard_.size() >= kMaxHeard) heard_.erase(heard_.begin());
        heard_.push_back(h);
    }
    if (v != ProbeVerdict::Answer || pendingResponses_ >= kMaxPendingResponses) {
        counters_.ignored++;
        return;
    }
    pendingResponses_++;
    const MacAddress to = p->sa;
    const uint64_t generation = generation_;
    // Queued directly, because mu_ is held here and ScheduleAt would lock it again. The delay is
    // in microseconds, so 10 units of 100 ns each.
    queue_->At((int64_t)KeQueryInterruptTime() + (int64_t)config_.responseDelayUs * 10, this, [this, to, generation] {
        uint16_t seq;
        uint64_t tsf;
        {
            std::lock_guard<std::mutex> g(mu_);
            // Counted down before the test below, so the slot is freed whether the answer goes out
            // or not.
            pendingResponses_--;
            // Gone searching meanwhile: the request is not answered.
            if (!started_ || generation != generation_) return;
            seq = sequence_;
            sequence_ = (uint16_t)((sequence_ + 1) & 0x0fff);
            // The time since the device was made, in microseconds: the difference is in 100 ns, so
            // 25,000 units give 2,500.
            tsf = (uint64_t)(((int64_t)KeQueryInterruptTime() - tsfBase_) / 10);
        }
        // The answer is built and sent outside the lock, which is taken again just for the
        // counter.
        if (radio_->Transmit(BuildProbeResponse(to, tsf, seq))) {
            std::lock_guard<std::mutex> g(mu_);
            counters_.probeResponsesSent++;
        }
    });
}

void P2pDevice::NoteResponse(const RxFrame& rx, const ParsedMgmt& p) {
    // Answers to other devices that this radio overhears are left out, as is anything sent to
    // broadcast.
    if (!(p.da == config_.deviceAddress)) return;
    std::optional<Bytes> attrs = JoinP2pAttributes(p.walk);
    if (!attrs) return;
    P2pResponder r;
    r.address = p.sa;
    // The sender address stands in until Device Info gives the real one. The two differ for a
    // group owner, whose frames carry its interface address.
    r.deviceAddress = p.sa;
    if (auto info = FindP2pAttribute(*attrs, p2pattr::kDeviceInfo); info && info->size() >= 6) {
        std::copy(info->begin(), info->begin() + 6, r.deviceAddress.b.begin());
        if (auto name = DeviceInfoName(*info)) r.deviceName = *name;
    }
    if (auto cap = FindP2pAttribute(*attrs, p2pattr::kCapability); cap && cap->size() == 2) {
        r.groupOwner = ((*cap)[1] & p2pgroupcap::kGroupOwner) != 0;
    }
    r.channel = rx.channel;
    r.rssiDbm = rx.rssiDbm;
    r.time100ns = rx.time100ns;
    std::lock_guard<std::mutex> g(mu_);
    // An answer that comes after the search has moved on to another channel or to listening is
    // dropped.
    if (!started_ || state_ != P2pState::Search || !(rx.channel == channel_)) return;
    counters_.probeResponsesHeard++;
    // One entry for each sender address. A later answer replaces all that was known, such as name,
    // channel and signal, and just the count is carried over.
    for (auto& known : responders_) {
        if (known.address == r.address) {
            const uint32_t answers = known.answers;
            known = r;
            known.answers = answers + 1;
            return;
        }
    }
    r.answers = 1;
    responders_.push_back(r);
}

std::vector<P2pResponder> P2pDevice::Responders() const {
    std::lock_guard<std::mutex> g(mu_);
    return responders_;
}

std::vector<P2pHeardRequest> P2pDevice::HeardRequests() const {
    std::lock_guard<std::mutex> g(mu_);
    return heard_;
}

P2pCounters P2pDevice::Counters() const {
    std::lock_guard<std::mutex> g(mu_);
    return counters_;
}

// ---- the crowd ------------------------------------------------------------------------------------------

std::vector<P2pDeviceConfig> P2pCrowd(size_t count, uint32_t seed, Position around) {
    std::vector<P2pDeviceConfig> out;
    // The seed alone sets the numbers drawn, so the same seed, count and centre give the same
    // crowd again.
    uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 7;
    auto next = [&state] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // Drops the low 33 bits and keeps the upper 31, so the result is below 2147483648, the
        // divisor used below.
        return (uint32_t)(state >> 33);
    };
    for (size_t i = 0; i < count; i++) {
        P2pDeviceConfig c;
        char label[40];   // "KqCrowdPeer-" and a size_t in decimal
        std::snprintf(label, sizeof label, "KqCrowdPeer-%03zu", i);
        c.name = label;
        c.deviceName = label;
        // The index fills the last two bytes, so the addresses differ for up to 65,536 devices;
        // 258 gives 01 02.
        c.deviceAddress = MacAddress{{0x02, 0x4b, 0x50, 0x01, (uint8_t)(i >> 8), (uint8_t)i}};
        // Spreads the listen channels evenly: devices 0, 1 and 2 listen on 1, 6 and 11, and device
        // 3 on 1 again.
        c.listenChannel = Channel::Ghz24(kSocialChannels[i % 3]);
        c.find = P2pFindMode::Listen;
        c.serialNumber = std::to_string(1000 + i);
        // The quotient lies in [0, 1), so the distance runs from 3 to just under 20; a draw of
        // 1073741824 gives 0.5 and so 11.5. Distance and angle take one draw each, in this order,
        // and swapping them would move the whole crowd.
        const double d = 3.0 + 17.0 * (next() / 2147483648.0);
        const double angle = 2.0 * 3.14159265358979323846 * (next() / 2147483648.0);
        c.position = {around.x + d * std::cos(angle), around.y + d * std::sin(angle), around.z};
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace sim::air
