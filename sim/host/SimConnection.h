// The host's side of a station connection: the connect, roam, disconnect
// and dot11-reset tasks as the system's WDI host sends them, and the
// connection indications (association result, link state, disassociation,
// roaming needed) decoded into records tests and the runner read.  The
// decoders check every length like any outside input.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "os/wdi_connect.h"
#include "sim/air/Frames.h"
#include "sim/host/ScanResults.h"
#include "sim/host/SimHost.h"

namespace sim {

// DOT11 algorithm numbers the host sends.
constexpr uint32_t kAuthOpen = 1;
constexpr uint32_t kAuthWpaPsk = 4;
constexpr uint32_t kAuthRsnaPsk = 7;
constexpr uint32_t kAuthSae = 9;
constexpr uint32_t kCipherNone = 0;
constexpr uint32_t kCipherTkip = 2;
constexpr uint32_t kCipherCcmp = 4;

// What the host asks to connect to.
struct ConnectRequest {
    std::vector<uint8_t> ssid;
    struct Candidate {
        air::MacAddress bssid;
        int32_t rssi = -50;
        uint32_t linkQuality = 100;
        uint32_t channel = 1;
        std::optional<std::array<uint8_t, 16>> pmkid;
        std::vector<uint8_t> extraIes;
        // A fast-transition roam's reassociation parameters: the mobility
        // domain and FT elements (whole elements) and the PMK-R0 name; the
        // mobility domain element alone: a first association's (initial)
        // parameters.
        std::vector<uint8_t> mde;
        std::vector<uint8_t> fte;
        std::array<uint8_t, 16> pmkR0Name{};
    };
    std::vector<Candidate> candidates;   // the preferred BSS list, best first
    uint32_t auth = kAuthOpen;
    uint32_t unicast = kCipherNone;
    uint32_t multicast = kCipherNone;
    bool mfp = false;
    bool hidden = false;
    bool roam = false;                   // the settings' roam-request byte
    uint32_t roamTrigger = 0;
    std::vector<uint8_t> extraIes;
    // WPA2-PSK (auth kAuthRsnaPsk) and WPA-PSK (kAuthWpaPsk): the host's supplicant runs the 4-way
    // handshake with it after the association.  Never sent to the driver.
    std::string passphrase;
};
// A candidate for a connect from one network of the host's scan list: its
// BSSID, signal, link quality and channel.
ConnectRequest::Candidate CandidateOf(const ScanResult& e);
// A request for the one BSS `bssid` of `ssid` on `channel`, open until the
// caller sets its security.
ConnectRequest SingleBssRequest(const std::vector<uint8_t>& ssid, const air::MacAddress& bssid, uint32_t channel);
// The task's parameter record (pointers into `req`, valid while it lives).
WDI_TASK_CONNECT_PARAMETERS ConnectParameters(const ConnectRequest& req, std::vector<WDI_CONNECT_BSS_ENTRY>* entries);
std::vector<uint8_t> ConnectTlvs(const ConnectRequest& req);

struct AssociationResult {
    air::MacAddress bssid;
    uint32_t assocStatus = 0;
    uint32_t authAlgorithm = 0;
    uint32_t unicastCipher = 0;
    uint32_t multicastDataCipher = 0;
    uint32_t multicastMgmtCipher = 0;
    bool portAuthorized = false;
    uint32_t band = 0;
    std::vector<uint8_t> assocRequest, assocResponse, beaconProbe;
    std::vector<uint32_t> phyTypes;
};
struct LinkState {
    air::MacAddress peer;
    uint32_t txKbps = 0;
    uint32_t rxKbps = 0;
    uint8_t linkQuality = 0;
};
struct Disassociation {
    air::MacAddress peer;
    uint32_t reason = 0;
};

std::optional<AssociationResult> ParseAssociationResult(std::span<const uint8_t> tlvs, std::string* error = nullptr);
std::optional<LinkState> ParseLinkState(std::span<const uint8_t> tlvs, std::string* error = nullptr);
std::optional<Disassociation> ParseDisassociation(std::span<const uint8_t> tlvs, std::string* error = nullptr);
std::optional<uint32_t> ParseRoamingNeeded(std::span<const uint8_t> tlvs, std::string* error = nullptr);

// Every connection indication from record `after` on, decoded in order.
struct ConnectionEvents {
    std::vector<AssociationResult> associations;
    std::vector<LinkState> linkStates;
    std::vector<Disassociation> disassociations;
    std::vector<uint32_t> roamingNeeded;
    std::vector<std::string> errors;
};
ConnectionEvents CollectConnectionEvents(const std::vector<IndicationRecord>& records, size_t after = 0);

}  // namespace sim
