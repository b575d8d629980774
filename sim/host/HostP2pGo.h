// The host's side of a Wi-Fi Direct group owner: the device port with the
// host's advertisement, then the group-owner port (create-port, operation
// mode, start-AP with the group's "DIRECT-" SSID and WPA2-PSK), WPS enabled
// on it while the group's credentials are handed out, and at the end the
// stop-AP task and both ports deleted.  The clients' association requests,
// their 4-way handshakes and the data are the access point's host side
// (HostApSession with its authenticator).
//
// The group's credentials: both sides are handed the group's passphrase;
// no WPS exchange runs (the host's WPS-enabled setting still goes on and
// off around the hand-over, as it does around a real exchange).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/host/HostAp.h"
#include "sim/host/HostP2p.h"
#include "sim/host/SimStation.h"

namespace sim {

// OID_WDI_SET_P2P_WPS_ENABLED's TLVs.
std::vector<uint8_t> WpsEnabledTlvs(bool enabled);

struct GroupOwnerRequest {
    std::string ssid = "DIRECT-kq-KqSimHost";
    std::string passphrase = "kq-group-pass";
    // The channel the start-AP task names: the Operating Channel a GO
    // negotiation settled, with its operating class.
    std::optional<uint32_t> channel;
    uint8_t operatingClass = 0;
    std::string deviceName = "KqSimHost";
    // The advertisement's device capability (service discovery, concurrent
    // operation, invitation procedure), on the device port and the group's.
    uint8_t deviceCapability = 0x25;
    uint32_t beaconPeriod = 100;
    uint32_t dtimPeriod = 1;
};
// The access point's request the group owner's start-AP task carries.
ApRequest GroupApRequest(const GroupOwnerRequest& req);

struct GroupOwnerOutcome {
    DevicePortOutcome device;
    NDIS_STATUS advertisement = NDIS_STATUS_FAILURE;        // on the device port
    NDIS_STATUS groupAdvertisement = NDIS_STATUS_FAILURE;   // the same on the group-owner port once it runs
    SimStation::ApOutcome ap;
    NDIS_STATUS wpsOn = NDIS_STATUS_FAILURE;
    NDIS_STATUS wpsOff = NDIS_STATUS_FAILURE;
    std::array<uint8_t, 6> deviceAddress{};
    std::array<uint8_t, 6> groupAddress{};    // the group owner port's (the BSSID)
    bool ok = false;                          // every step with success
};
// Starts the group: device port (WDI port 1), advertisement, group-owner
// port (2, its interface address the device address with bit 2 of the
// first byte flipped) and its start, the advertisement on the group-owner
// port, WPS on then off.
GroupOwnerOutcome StartGroupOwner(SimStation& station, const GroupOwnerRequest& req);
// The same on a device port the host already made (e.g. the one a GO
// negotiation ran on): its advertisement, then the group.
GroupOwnerOutcome StartGroupOwnerOn(SimStation& station, const GroupOwnerRequest& req, const DevicePortOutcome& device);

struct GroupOwnerStopOutcome {
    std::optional<SimStation::ApStopOutcome> ap;
    std::optional<SimStation::PortOutcome> device;
    bool ok = false;
};
// Stops the group (stop-AP, the group-owner port deleted) and deletes the
// device port `devicePort` (0: none).
GroupOwnerStopOutcome StopGroupOwner(SimStation& station, USHORT devicePort);

}  // namespace sim
