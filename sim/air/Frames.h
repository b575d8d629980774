// 802.11 management frames for the simulated air: addresses, elements, a
// builder that may be told to lie (for the beacon mutators), a bounded element
// walk that says how it ended, and a frame-kind classifier.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim::air {

using Bytes = std::vector<uint8_t>;

struct MacAddress {
    std::array<uint8_t, 6> b{};

    static MacAddress Broadcast() { return MacAddress{{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}}; }
    bool IsBroadcast() const { return *this == Broadcast(); }
    bool IsGroup() const { return (b[0] & 1) != 0; }
    std::string ToString() const;                                   // "02:00:00:00:00:01"
    static std::optional<MacAddress> Parse(std::string_view text);  // accepts ':' or '-'
    bool operator==(const MacAddress&) const = default;
};

// Element ids the air builds or looks at.
namespace eid {
constexpr uint8_t kSsid = 0;
constexpr uint8_t kSupportedRates = 1;
constexpr uint8_t kDsParameterSet = 3;
constexpr uint8_t kTim = 5;
constexpr uint8_t kCountry = 7;
constexpr uint8_t kErp = 42;
constexpr uint8_t kHtCapabilities = 45;
constexpr uint8_t kRsn = 48;
constexpr uint8_t kExtendedRates = 50;
constexpr uint8_t kHtOperation = 61;
constexpr uint8_t kExtendedCapabilities = 127;
constexpr uint8_t kVhtCapabilities = 191;
constexpr uint8_t kVhtOperation = 192;
constexpr uint8_t kVendor = 221;
}  // namespace eid

// Management subtypes (frame control bits 4-7 with type 0).
namespace subtype {
constexpr uint8_t kAssocRequest = 0;
constexpr uint8_t kAssocResponse = 1;
constexpr uint8_t kProbeRequest = 4;
constexpr uint8_t kProbeResponse = 5;
constexpr uint8_t kBeacon = 8;
constexpr uint8_t kDisassoc = 10;
constexpr uint8_t kAuth = 11;
constexpr uint8_t kDeauth = 12;
constexpr uint8_t kAction = 13;
}  // namespace subtype

constexpr size_t kMgmtHeaderSize = 24;
constexpr size_t kBeaconFixedSize = 12;   // timestamp 8, interval 2, capability 2
constexpr size_t kMaxSsidLength = 32;

// An element to be written.  lengthOverride >= 0 writes that value as the
// length byte whatever the data holds: the mutators use it to make elements
// that claim more than the frame carries.
struct Element {
    uint8_t id = 0;
    Bytes data;
    int lengthOverride = -1;
};

// A management frame as the builders assemble it.
//   frame control (2) | duration (2) | addr1 DA (6) | addr2 SA (6) | addr3 BSSID (6) | seq ctrl (2)
//   | fixed fields (subtype dependent) | elements | trailer (raw bytes, normally empty)
struct MgmtFrame {
    uint8_t subtype = 0;
    uint8_t flags = 0;   // frame control byte 1
    uint16_t duration = 0;
    MacAddress da = MacAddress::Broadcast();
    MacAddress sa;
    MacAddress bssid = MacAddress::Broadcast();
    uint16_t sequence = 0;   // 12-bit sequence number; fragment 0
    Bytes fixed;
    std::vector<Element> elements;
    Bytes trailer;

    Element* Find(uint8_t id);
};

// Writes the frame; an element's data beyond 255 bytes is cut at 255.
Bytes Serialize(const MgmtFrame& frame);

// One element seen by the walk: its data lies inside the buffer.
struct ElementView {
    uint8_t id = 0;
    std::span<const uint8_t> data;
    size_t offset = 0;   // of the id byte, within the walked buffer
};

enum class WalkEnd {
    Clean,           // the elements filled the buffer exactly
    MalformedTail,   // a header or an element ran past the end; offset in tailOffset
};

struct ElementWalk {
    std::vector<ElementView> elements;
    WalkEnd end = WalkEnd::Clean;
    size_t tailOffset = 0;
    bool duplicates = false;   // some id (other than vendor 221) appeared twice

    const ElementView* Find(uint8_t id) const;
    size_t Count(uint8_t id) const;
};

// Walks id/length/data records; never reads past `body`.
ElementWalk WalkElements(std::span<const uint8_t> body);
ElementWalk WalkElements(const Bytes&& body) = delete;

// A received management frame, fixed fields and element walk included.
struct ParsedMgmt {
    uint8_t subtype = 0;
    MacAddress da, sa, bssid;
    uint16_t sequence = 0;
    std::span<const uint8_t> fixed;
    ElementWalk walk;

    // Beacon/probe-response fixed fields (0 when the frame has none).
    uint64_t timestamp = 0;
    uint16_t beaconInterval = 0;
    uint16_t capability = 0;
};

// Parses the header and the fixed fields a subtype has; nullopt when the
// frame is not management or too short for them.  Element trouble is in walk.
std::optional<ParsedMgmt> ParseMgmt(std::span<const uint8_t> frame);
// The result points into the frame: a temporary frame would leave it dangling.
std::optional<ParsedMgmt> ParseMgmt(const Bytes&& frame) = delete;

enum class FrameKind { Malformed, Beacon, ProbeRequest, ProbeResponse, OtherManagement, Control, Data };
const char* FrameKindName(FrameKind kind);
// Only the header is judged: a beacon with a broken element is still a Beacon.
FrameKind ClassifyFrame(std::span<const uint8_t> frame);

struct ProbeRequestParams {
    MacAddress sa;
    MacAddress da = MacAddress::Broadcast();
    MacAddress bssid = MacAddress::Broadcast();
    Bytes ssid;   // empty: wildcard
    Bytes supportedRates = {0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24};
    Bytes extendedRates = {0x30, 0x48, 0x60, 0x6c};
    std::optional<uint8_t> dsChannel;
    std::vector<Element> extra;
    uint16_t sequence = 0;
};
Bytes BuildProbeRequest(const ProbeRequestParams& params);

Bytes ToBytes(std::string_view text);
std::string ToText(std::span<const uint8_t> bytes);
std::string ToHex(std::span<const uint8_t> bytes);
std::optional<Bytes> FromHex(std::string_view hex);   // even count of hex digits, ':' and ' ' ignored

}  // namespace sim::air
