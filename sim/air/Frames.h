// 802.11 management frames for the simulated air: addresses, elements, a
// builder that may be told to lie (for the beacon mutators), a bounded element
// walk that says how it ended, a frame-kind classifier, and the station-side
// builders of the connection frames (authentication, (re)association request,
// deauthentication, disassociation) that tests send to an access point.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <utility>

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
constexpr uint8_t kChallengeText = 16;
constexpr uint8_t kChannelSwitch = 37;
constexpr uint8_t kErp = 42;
constexpr uint8_t kHtCapabilities = 45;
constexpr uint8_t kRsn = 48;
constexpr uint8_t kExtendedRates = 50;
constexpr uint8_t kMobilityDomain = 54;
constexpr uint8_t kFastTransition = 55;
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
constexpr uint8_t kReassocRequest = 2;
constexpr uint8_t kReassocResponse = 3;
constexpr uint8_t kProbeRequest = 4;
constexpr uint8_t kProbeResponse = 5;
constexpr uint8_t kBeacon = 8;
constexpr uint8_t kDisassoc = 10;
constexpr uint8_t kAuth = 11;
constexpr uint8_t kDeauth = 12;
constexpr uint8_t kAction = 13;
}  // namespace subtype

// Authentication algorithms (802.11 numbering).
namespace auth {
constexpr uint16_t kOpen = 0;
constexpr uint16_t kSharedKey = 1;
constexpr uint16_t kFastTransition = 2;
}  // namespace auth

// Status codes of authentication and association answers.
namespace status {
constexpr uint16_t kSuccess = 0;
constexpr uint16_t kUnspecified = 1;
constexpr uint16_t kRefused = 12;                // denied for a reason outside the standard
constexpr uint16_t kUnsupportedAlgorithm = 13;
constexpr uint16_t kSequenceError = 14;          // authentication transaction out of sequence
constexpr uint16_t kChallengeFailure = 15;
constexpr uint16_t kApFull = 17;                 // no room for another associated station
constexpr uint16_t kRatesNotSupported = 18;      // the station lacks a basic rate
constexpr uint16_t kInvalidPmkid = 53;
constexpr uint16_t kInvalidMdie = 54;
constexpr uint16_t kInvalidFtie = 55;
}  // namespace status

// Reason codes of deauthentication and disassociation.
namespace reason {
constexpr uint16_t kUnspecified = 1;
constexpr uint16_t kPrevAuthNotValid = 2;
constexpr uint16_t kLeaving = 3;                 // deauthenticated because the sender leaves
constexpr uint16_t kInactivity = 4;
constexpr uint16_t kApBusy = 5;
constexpr uint16_t kClass2FromNonAuth = 6;
constexpr uint16_t kClass3FromNonAssoc = 7;
constexpr uint16_t kDisassocLeaving = 8;
}  // namespace reason

constexpr uint8_t kFcProtected = 0x40;   // frame control byte 1
constexpr size_t kChallengeLength = 128;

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
// A protected frame (frame control byte 1 bit 6) has neither: its body is
// the WEP header, the encrypted fields and the ICV.
struct ParsedMgmt {
    uint8_t subtype = 0;
    uint8_t flags = 0;   // frame control byte 1
    MacAddress da, sa, bssid;
    uint16_t sequence = 0;
    std::span<const uint8_t> body;    // everything after the 24-byte header
    std::span<const uint8_t> fixed;
    ElementWalk walk;

    bool Protected() const { return (flags & kFcProtected) != 0; }
    // Little-endian 16-bit fixed field at `offset` (0 when the fixed fields are shorter).
    uint16_t Fixed16(size_t offset) const;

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

// Authentication: algorithm (2) | transaction (2) | status (2) | elements
struct AuthParams {
    MacAddress da, sa, bssid;
    uint16_t algorithm = auth::kOpen;
    uint16_t transaction = 1;
    uint16_t status = status::kSuccess;
    std::vector<Element> elements;
    uint16_t sequence = 0;
};
MgmtFrame MakeAuthFrame(const AuthParams& params);
Bytes BuildAuth(const AuthParams& params);

// (Re)association request: capability (2) | listen interval (2)
// [| current access point (6), reassociation only] | elements
struct AssocRequestParams {
    MacAddress sa;
    MacAddress bssid;
    bool reassociation = false;
    MacAddress currentAp;
    uint16_t capability = 0x0001;   // ESS
    uint16_t listenInterval = 10;
    Bytes ssid;
    Bytes supportedRates = {0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24};
    Bytes extendedRates = {0x30, 0x48, 0x60, 0x6c};
    std::vector<Element> extra;
    uint16_t sequence = 0;
};
Bytes BuildAssocRequest(const AssocRequestParams& params);

// Deauthentication or disassociation: reason (2)
MgmtFrame MakeDeauthFrame(const MacAddress& da, const MacAddress& sa, const MacAddress& bssid, uint16_t reason,
                          bool disassociation = false);
Bytes BuildDeauth(const MacAddress& da, const MacAddress& sa, const MacAddress& bssid, uint16_t reason,
                  bool disassociation = false, uint16_t sequence = 0);

// Address 1 and 2 of any 802.11 frame of at least 16 bytes.
std::optional<std::pair<MacAddress, MacAddress>> FrameAddresses(std::span<const uint8_t> frame);

Bytes ToBytes(std::string_view text);
std::string ToText(std::span<const uint8_t> bytes);
std::string ToHex(std::span<const uint8_t> bytes);
std::optional<Bytes> FromHex(std::string_view hex);   // even count of hex digits, ':' and ' ' ignored

}  // namespace sim::air
