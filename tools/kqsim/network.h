// What a person looks for in a network of the BSS list, decoded from the
// beacon or probe response the host was handed: frequency, channel width,
// key management and ciphers, protected management frames, WPS, country.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/chip/Kq5210Scan.h"
#include "sim/host/ScanResults.h"
#include "sim/world/SimWorld.h"

namespace kqsim {

struct NetworkDetails {
    uint32_t freqMhz = 0;
    uint32_t widthMhz = 20;
    std::vector<std::string> akm;        // "PSK", "SAE", "802.1X", ...; empty: none offered
    std::vector<std::string> pairwise;   // "CCMP", "TKIP", ...
    std::string group;                   // "" when the network has no RSN or WPA element
    std::string pmf = "none";            // "none", "capable", "required"
    bool wps = false;
    std::string country;                 // "" when the beacon names none
};

// The centre frequency of a channel of band 1 (2.4 GHz) or 2 (5 GHz).
uint32_t FrequencyMhz(uint32_t channel, uint32_t band);
NetworkDetails Describe(const sim::ScanResult& r);
// The network as the --json document holds it; `lastSeenMs` is how long ago
// the chip model last handed up one of its frames (-1: not known).
nlohmann::ordered_json NetworkJson(const sim::ScanResult& r, int64_t lastSeenMs);
// How long ago (ms of interrupt time) each BSSID's frames were last handed
// to the driver in a scan visit of the chip model; -1 when never.
int64_t LastSeenMs(sim::Kq5210Scan& firmware, const sim::air::MacAddress& bssid);
// The RSN (or WPA), HT and VHT elements decoded, one line each, for -v.
std::vector<std::string> DecodedElements(const sim::ScanResult& r);
// The same elements for --json: each an object of its fields, with its
// name ("element") and its line ("text").
nlohmann::ordered_json DecodedElementsJson(const sim::ScanResult& r);
// The scan table kqsim prints: frequency, width, signal, key management,
// ciphers, PMF, WPS, country and when the chip model last handed up a frame
// of the network, with the units in the header.
std::string FormatNetworks(const std::vector<sim::ScanResult>& results, sim::Kq5210Scan& firmware);

// A world access point that is not in the BSS list, and why: its channel
// was never visited (outside the regulatory domain), its signal at the
// station is below what the radio hears (out of range), other frames held
// the channel most of the time the scan listened there (a busy channel; with
// `medium`, the world's air), or none of these.
struct NotHeard {
    const sim::air::ApConfig* ap = nullptr;
    std::string reason;   // "outside_regulatory_domain", "out_of_range", "busy_channel", "not_heard"
    int signalDbm = 0;    // what the air's path loss gives at the station
    std::string text;     // the line the scan prints, after "not heard: "
};
std::vector<NotHeard> WhyNotHeard(const sim::World& world, const std::vector<sim::ScanResult>& results,
                                  sim::Kq5210Scan& firmware, const sim::air::Medium* medium = nullptr);

// "PSK", "CCMP/TKIP": a list joined with '/' ("-" when empty).
std::string Joined(const std::vector<std::string>& names);

}  // namespace kqsim
