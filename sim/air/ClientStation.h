// A simulated client station of an access point under test: it sends, on
// its own radio, what a client sends to join and use a network (probe
// request, authentication, association and reassociation requests, data
// with or without the power-management bit, null data, PS-Poll, what a
// U-APSD client adds (the WMM information element, QoS Null and QoS data
// triggers), disassociation and deauthentication) and reads what the access point
// sends to it.  Frames are byte images in 802.11 order; a test may hand the
// builders its own elements to send malformed requests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/air/Frames.h"
#include "sim/air/Medium.h"

namespace sim::air {

class ClientStation {
public:
    using Bytes = std::vector<uint8_t>;

    // `radio` tuned to the access point's channel.
    ClientStation(std::shared_ptr<Radio> radio, MacAddress own, MacAddress bssid);

    const MacAddress& Address() const { return own_; }
    const MacAddress& Bssid() const { return bssid_; }

    // The elements of an association request for `ssid`: SSID, rates
    // 1-54 Mb/s (8 + 4 extended), and with `rsnCcmpPsk` an RSN element with
    // CCMP and PSK.
    static Bytes AssocElements(const std::string& ssid, bool rsnCcmpPsk = false);
    // A management frame from this station to the access point.
    Bytes Mgmt(uint8_t subtype, const Bytes& body, uint16_t extraFc = 0) const;
    // A data frame to the DS (address 3 `dest`), LLC/SNAP with `etherType`.
    Bytes Data(const MacAddress& dest, uint16_t etherType, const Bytes& payload, bool powerSave = false,
               uint16_t seq = 0) const;
    Bytes NullData(bool powerSave) const;
    Bytes PsPoll(uint16_t aid) const;

    // U-APSD: the WMM information element of an association request with
    // `qosInfo` (bit 0 voice, 1 video, 2 background, 3 best effort
    // trigger- and delivery-enabled; bits 5-6 the longest service period),
    // to append to AssocElements; a QoS Null and QoS data on `tid` (the
    // trigger frames), with the power-management bit as `powerSave` says.
    static Bytes WmmInfoElement(uint8_t qosInfo);
    Bytes QosNull(uint8_t tid, bool powerSave) const;
    Bytes QosData(const MacAddress& dest, uint16_t etherType, const Bytes& payload, uint8_t tid, bool powerSave,
                  uint16_t seq = 0) const;

    bool Send(const Bytes& frame);
    bool ProbeRequest(const std::string& ssid);
    bool Authenticate(uint16_t alg = 0, uint16_t seq = 1);
    bool Associate(const Bytes& elements, bool reassoc = false);
    bool Disassociate(uint16_t reason);
    bool Deauthenticate(uint16_t reason);

    // Frames the access point addressed to this station (or to all) since
    // the last call; `subtype` -1: every management frame, -2: data frames.
    std::vector<Bytes> Received(int subtype = -1);

private:
    std::shared_ptr<Radio> radio_;
    MacAddress own_;
    MacAddress bssid_;
    std::vector<Bytes> pending_;   // drained but not asked for yet
};

}  // namespace sim::air
