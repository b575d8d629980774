// The host's side of an access point: the start-AP task's TLVs as the
// system's WDI host sends them when it starts a soft AP (Mobile Hotspot):
// the SSID, the beacon and DTIM periods, the security, and optionally the
// channel or the one band it wants.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "os/wdi_ap.h"
#include "sim/host/SimConnection.h"

namespace sim {

// WDI's operation-mode value of a group owner (a soft AP runs as one).
constexpr uint32_t kWdiOpModeStation = 1;
constexpr uint32_t kWdiOpModeGroupOwner = 32;

struct ApRequest {
    std::vector<uint8_t> ssid;
    uint32_t auth = kAuthOpen;
    uint32_t unicast = kCipherNone;
    uint32_t multicast = kCipherNone;
    std::optional<uint32_t> channel;     // WDI_TLV_P2P_CHANNEL_NUMBER
    std::optional<uint32_t> band;        // one WDI_TLV_AP_BAND_CHANNEL (WDI_BAND_ID_*)
    uint32_t beaconPeriod = 100;         // TU
    uint32_t dtimPeriod = 2;
    // WPA2-PSK (auth kAuthRsnaPsk): the host's authenticator's passphrase.
    // Never sent to the driver.
    std::string passphrase;
};
WDI_TASK_START_AP_PARAMETERS StartApParameters(const ApRequest& req);
std::vector<uint8_t> StartApTlvs(const ApRequest& req);

}  // namespace sim
