// What the host learns from the BSS entry list: each
// NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST indication carries one
// WDI_TLV_BSS_ENTRY container {BSSID, probe response and beacon bodies,
// signal, channel, device context, age}.  The parser reads it with bounds
// checks (the driver's output is checked like any outside input) and derives
// what a person wants to see: SSID, security, PHY.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/air/Frames.h"
#include "sim/host/SimHost.h"

namespace sim {

struct ScanResult {
    air::MacAddress bssid;
    air::Bytes ssid;                 // from the probe response when there is one, else the beacon
    bool hidden = false;             // no SSID in any frame (empty or all zero bytes)
    uint32_t channel = 0;
    uint32_t band = 0;               // 1 = 2.4 GHz, 2 = 5 GHz
    int32_t rssi = 0;
    uint32_t linkQuality = 0;
    air::Bytes probeResponse;        // frame bodies (after the 24-byte header)
    air::Bytes beacon;
    uint64_t hostTimestamp = 0;
    bool cached = false;
    uint16_t capability = 0;
    std::vector<uint8_t> elementIds; // of the body the SSID came from, in order
    bool connected = false;          // the network the station is connected to

    std::string SsidText() const;    // "<hidden>" for a hidden network
    std::string Security() const;    // "Open", "WEP", "WPA-PSK", "WPA2-PSK", "WPA2/WPA3", ...
    std::string Phy() const;         // "11ac", "11n", "11a", "11g", "11b"
    const char* BandName() const;    // "2.4 GHz", "5 GHz"
    // The elements of the body the SSID came from.
    air::ElementWalk Elements() const;
};

// One BSS entry container; nullopt (with the reason) when it is malformed.
std::optional<ScanResult> ParseBssEntry(std::span<const uint8_t> tlvs, std::string* error = nullptr);
// Every BSS entry indication from record `after` on, in arrival order.
std::vector<ScanResult> BssEntries(const std::vector<IndicationRecord>& records, size_t after = 0,
                                   std::vector<std::string>* errors = nullptr);
// Strongest first; the network of `connected` (when given) first of all,
// marked connected.
void SortForDisplay(std::vector<ScanResult>& results, const air::MacAddress* connected = nullptr);
// An SSID as a terminal shows it: valid UTF-8 as text; bytes of a broken
// sequence, controls and format characters as \xNN; a backslash doubled.
// `columns` gets the width on screen.
std::string SsidForDisplay(std::span<const uint8_t> ssid, int* columns = nullptr);
// The table kqsim prints.
std::string FormatScanTable(const std::vector<ScanResult>& results);

}  // namespace sim
