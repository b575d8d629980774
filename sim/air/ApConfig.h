// What a simulated access point advertises, how it answers authentication and
// association, and its timeline.  The world file fills it; tests build it
// directly.  BuildApElements turns it into the element list of a beacon or
// probe response (both share it; only beacons carry the TIM).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/air/Channel.h"
#include "sim/air/Frames.h"

namespace sim::air {

struct Position {
    double x = 0, y = 0, z = 0;   // metres
};

enum class HiddenMode {
    Visible,      // the SSID in every beacon
    EmptySsid,    // beacons carry a zero-length SSID
    ZeroedSsid,   // beacons carry the SSID's length in zero bytes
};

enum class SecondaryChannel : uint8_t { None = 0, Above = 1, Below = 3 };

struct HtConfig {
    uint16_t capabilities = 0x006e;   // 20/40, SM power save off, SGI 20/40
    uint8_t ampduParameters = 0x17;   // 64 KiB, 8 us spacing
    uint8_t streams = 2;              // MCS 0..8*streams-1 in the rx MCS set
    SecondaryChannel secondary = SecondaryChannel::None;
    bool width40 = false;             // HT operation: any channel width allowed
    uint16_t operationMode = 0;
};

struct VhtConfig {
    uint32_t capabilities = 0x0f8259b2;
    uint8_t streams = 2;              // MCS 0-9 on the first `streams` streams
    uint8_t channelWidth = 1;         // VHT operation: 0 = 20/40, 1 = 80, 2 = 160, 3 = 80+80
    uint8_t centerSegment0 = 0;       // 0: derived from the primary channel for 80 MHz
    uint8_t centerSegment1 = 0;
    uint16_t basicMcsMap = 0xfffc;    // MCS 0-7 on one stream
};

// A cipher suite or AKM selector by name ("CCMP", "TKIP", "GCMP-256", ...;
// AKMs "PSK", "802.1X", "SAE", "OWE", ...).  The world reader checks names.
struct SecurityConfig {
    std::string group = "CCMP";
    std::vector<std::string> pairwise = {"CCMP"};
    std::vector<std::string> akms = {"PSK"};
    uint16_t capabilities = 0;   // RSN only
};

struct WmmConfig {
    bool uapsd = false;
};

struct CountryConfig {
    std::string code = "US";     // two letters
    char environment = ' ';      // ' ' any, 'I' indoor, 'O' outdoor
    // {first channel, number of channels, max power dBm}; empty: a default per band
    std::vector<std::array<uint8_t, 3>> triplets;
};

// Shared-key authentication: the WEP keys (5 or 13 bytes each, up to four,
// by key index) against which the station's encrypted answer is checked.
struct WepConfig {
    std::vector<Bytes> keys;
    uint8_t defaultKey = 0;
};

// Fast BSS transition: the mobility domain element's MDID and FT capability
// byte (bit 0 over the DS, bit 1 resource request), advertised in beacons.
struct MobilityDomainConfig {
    uint16_t mdid = 0;
    uint8_t ftCapability = 0;
};

// Something the access point does on its own, atMs after it started.
enum class ApEventKind {
    Deauthenticate,   // station (or every station: one broadcast frame), reason
    Disassociate,     // the same, leaving the stations authenticated
    OffAir,           // stops beaconing and answering: beacon loss
    OnAir,            // back on the air
    Fade,             // transmit power changes by dbPerSecond (negative: fades) for forMs (0: for good)
    SwitchChannel,    // channel switch announcement in `count` beacons, then beacons on `channel`
    RekeyGroup,       // a new group key to every station that completed the 4-way handshake
    // Action frames to station (or every associated station), see ApAction.cpp:
    RadioMeasurementRequest,     // a beacon measurement request
    BssTransitionRequest,        // names `target` on `channel` as the preferred candidate
    OperatingModeNotification,   // the VHT operating mode byte `mode`
};

struct ApEvent {
    uint64_t atMs = 0;
    ApEventKind kind = ApEventKind::OffAir;
    std::optional<MacAddress> station;   // empty: every station
    uint16_t reason = 0;                 // 0: 3 (deauthentication) or 8 (disassociation)
    double dbPerSecond = 0;
    uint64_t forMs = 0;
    Channel channel;
    uint8_t count = 3;
    std::optional<MacAddress> target;    // BssTransitionRequest: the access point named
    bool disassociationImminent = true;  // BssTransitionRequest
    uint8_t mode = 0;                    // OperatingModeNotification
};

// Wi-Fi Protected Setup advertised in beacons and probe responses (a WPS
// element, 00:50:F2 type 4): a configured access point (WPS state 2),
// version 1.0 with Version2 2.0; push button sets Device Password ID 4 and
// Selected Registrar, otherwise the default PIN (0) without a registrar.
struct WpsConfig {
    bool pushButton = false;
    Bytes uuid;                          // 16 bytes; empty: derived from the BSSID
};
// The WPS element of `config` (its data, after id and length).
Bytes WpsElementData(const WpsConfig& wps, const MacAddress& bssid);

// An access point given by captured frames: the bodies (everything after the
// 24-byte header) of a beacon and of a probe response, sent byte for byte
// but for the timestamp, which follows the access point's clock; a probe
// response goes to the station that asked.  The advertised fields of the
// configuration (SSID, rates, capability, interval, elements) are not used
// for these frames: ApplyCapturedFrames reads them from the beacon so that
// probes, authentication and association are judged as the frames say.
struct CapturedFrames {
    Bytes beacon;          // at least the 12 fixed bytes
    Bytes probeResponse;   // empty: the beacon's body
};

const char* ApEventKindName(ApEventKind kind);   // the world file's words ("deauthenticate", ...)

constexpr uint16_t kMaxAid = 2007;

struct ApConfig {
    std::string name;            // label for traces and the capture comment
    Bytes ssid;
    HiddenMode hidden = HiddenMode::Visible;
    MacAddress bssid;
    Channel channel = Channel::Ghz24(1);
    Position position;
    int txPowerDbm = 20;
    uint16_t beaconIntervalTu = 100;
    uint8_t dtimPeriod = 1;
    std::optional<uint16_t> capability;   // empty: ESS, privacy when secured, short preamble/slot on 2.4 GHz
    Bytes supportedRates;                 // empty: the band's default
    Bytes extendedRates;                  // used only with explicit supportedRates
    bool dsParameterSet = true;
    std::optional<HtConfig> ht;
    std::optional<VhtConfig> vht;
    std::optional<SecurityConfig> rsn;
    // RSN with the PSK AKM (the world file's rsn "passphrase", 8..63
    // printable characters): the access point runs the 4-way handshake with
    // every station that associates.
    std::optional<std::string> rsnPassphrase;
    // SAE networks: every first commit is answered with an anti-clogging token request.
    bool saeDemandToken = false;
    std::optional<SecurityConfig> wpa;    // the vendor WPA element (00:50:F2 type 1)
    std::optional<WmmConfig> wmm;
    std::optional<CountryConfig> country;
    std::vector<Element> extraElements;   // appended as given
    std::optional<WpsConfig> wps;         // the WPS element, after extraElements
    // Set: probe responses carry these in place of extraElements (a
    // Wi-Fi Direct group owner's beacons and probe responses differ).
    std::optional<std::vector<Element>> probeResponseExtraElements;
    // Probe requests for the P2P wildcard SSID "DIRECT-" are answered as
    // well as those for the SSID (a Wi-Fi Direct group owner).
    bool answerP2pWildcard = false;
    std::optional<CapturedFrames> captured;   // set: beacons and probe responses are these bodies
    uint32_t probeResponseDelayUs = 300;
    std::optional<uint32_t> firstBeaconUs;   // empty: spread by BSSID inside one interval

    // Connection behaviour.
    std::vector<uint16_t> authAlgorithms = {auth::kOpen};   // accepted; shared key needs wep, FT mobilityDomain
    std::optional<WepConfig> wep;                          // privacy bit set in the capability
    std::optional<MobilityDomainConfig> mobilityDomain;
    // 0: association succeeds while the table has room (else status 17) and
    // the station has every basic rate (else 18); any other value is the
    // answer to every (re)association request.
    uint16_t associationStatus = status::kSuccess;
    uint16_t associationLimit = kMaxAid;    // associated stations at most (1..2007)
    uint32_t inactivityTimeoutMs = 0;       // a station silent this long is dropped; 0: never
    bool inactivityDisassociates = false;   // drop by disassociation, else by deauthentication
    std::vector<ApEvent> timeline;          // in time order
    // The handshakes of an access point with a passphrase: each EAPOL-Key
    // message it sends waits this long for the answer, and is sent at most
    // eapolAttempts times before the station is deauthenticated (reason 15).
    uint32_t eapolTimeoutMs = 250;
    uint8_t eapolAttempts = 4;
};

uint16_t EffectiveCapability(const ApConfig& config);
Bytes EffectiveSupportedRates(const ApConfig& config);
Bytes EffectiveExtendedRates(const ApConfig& config);
// The suites of a captured beacon's RSN element (nullopt: none, or one that
// names a suite the simulation has no name for).
std::optional<SecurityConfig> CapturedRsn(const ApConfig& config);
// Suite selector value of a cipher or AKM name (RSN numbering), or -1.
int CipherSuiteType(const std::string& name);
int AkmSuiteType(const std::string& name);

enum class ElementsFor { Beacon, ProbeResponse };
// The elements in the order an access point sends them.
std::vector<Element> BuildApElements(const ApConfig& config, ElementsFor what, uint8_t dtimCount = 0);

// Beacon and probe-response frames of an access point, before any mutator:
//   header | timestamp (8) | beacon interval (2) | capability (2) | elements
MgmtFrame MakeBeaconFrame(const ApConfig& config, uint64_t tsfMicros, uint8_t dtimCount = 0, uint16_t sequence = 0);
MgmtFrame MakeProbeResponseFrame(const ApConfig& config, const MacAddress& to, uint64_t tsfMicros,
                                 uint16_t sequence = 0);

// Fills the advertised fields of `config` from its captured beacon: SSID
// (hidden when the element is empty or all zero bytes), beacon interval,
// capability, supported and extended rates, whether a DS element is there,
// and the channel CapturedChannel reads (else the channel stays as given).  False (with the reason) when
// there is no captured beacon or either body is shorter than its fixed
// fields.  Frames a station must refuse (an SSID over 32 bytes, elements cut
// short) stay as they are: the elements are read as far as they go.
bool ApplyCapturedFrames(ApConfig& config, std::string* error);
// The channel a beacon body names (its DS element, else its HT operation's
// primary channel); nullopt when it names none the air has (0, 200, ...).
std::optional<Channel> CapturedChannel(std::span<const uint8_t> body);

// The access point's basic rates (bit 7 of its rate bytes), in 500 kbit/s units.
std::vector<uint8_t> BasicRates(const ApConfig& config);

// Rate bytes (500 kbit/s units, bit 7 basic) from Mbit/s values.
Bytes RatesFromMbps(const std::vector<double>& mbps, const std::vector<double>& basic);

}  // namespace sim::air
