// The host's side of an access point: the start-AP task's TLVs as the
// system's WDI host sends them when it starts a soft AP (Mobile Hotspot):
// the SSID, the beacon and DTIM periods, the security, and optionally the
// channel or the one band it wants.  And its answer to each client's
// association request: the association-request indication read, the
// send-association-response task that accepts or refuses it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "os/wdi_ap.h"
#include "sim/host/SimConnection.h"

namespace sim {


struct ApRequest {
    std::vector<uint8_t> ssid;
    uint32_t auth = kAuthOpen;
    uint32_t unicast = kCipherNone;
    uint32_t multicast = kCipherNone;
    std::optional<uint32_t> channel;     // WDI_TLV_P2P_CHANNEL_NUMBER
    uint8_t operatingClass = 0;          // its operating class (0: the driver's)
    std::optional<uint32_t> band;        // one WDI_TLV_AP_BAND_CHANNEL (WDI_BAND_ID_*)
    std::vector<uint32_t> bandChannels;  // that band's channel list, the host's preference first
    uint32_t beaconPeriod = 100;         // TU
    uint32_t dtimPeriod = 2;
    // WPA2-PSK (auth kAuthRsnaPsk): the host's authenticator's passphrase.
    // Never sent to the driver.
    std::string passphrase;
};
WDI_TASK_START_AP_PARAMETERS StartApParameters(const ApRequest& req);
std::vector<uint8_t> StartApTlvs(const ApRequest& req);

// A client's association request as the association-request indication
// hands it to the host.
struct ApAssociationRequest {
    std::array<uint8_t, 6> peer{};
    bool reassoc = false;
    std::vector<uint8_t> body;            // the request after its 802.11 header
    std::vector<uint8_t> deviceContext;
};
// Reads the indication's TLVs; nothing when they are not one.
std::optional<ApAssociationRequest> DecodeApAssociationRequest(const std::vector<uint8_t>& tlvs);

// The host's decision on one request: accept (the default), or refuse with
// an 802.11 status; elements for the response go along when given.
struct ApAnswer {
    bool accept = true;
    uint16_t status = 0;
    std::vector<uint8_t> elements;
};
// The send-association-response task's TLVs answering `req`.
std::vector<uint8_t> SendApAssociationResponseTlvs(const ApAssociationRequest& req, const ApAnswer& answer);

}  // namespace sim
