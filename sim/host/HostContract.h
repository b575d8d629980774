// The host's side of the WDI contract that does not depend on one message:
// the operation-mode values it names ports and modes with, which follow the
// NDIS version it reports (NdisGetVersion, ossim::SetNdisVersion).
#pragma once

#include <cstdint>

#include "ossim/wdi.h"

namespace sim {

// What the host asks a port to be.
enum class HostRole { Station, P2pDevice, P2pClient, GroupOwner };

// The NDIS version from which the host speaks WDI's own operation-mode values
// (station 1, Wi-Fi Direct device 8, client 16, group owner 32); before it,
// the 802.11 operation-mode bits of the OS interface (station 4, Wi-Fi Direct
// device 16, group owner 32, client 64).
constexpr uint32_t kWdiOpModeNdisVersion = 0x00060028;

// The operation-mode value for `role` in a create-port or change-operation-
// mode request of a host on NDIS version `ndisVersion`.
uint32_t WdiOpModeValue(HostRole role, uint32_t ndisVersion);
// ... on the version the host reports now.
inline uint32_t WdiOpModeValue(HostRole role) { return WdiOpModeValue(role, ossim::GetNdisVersion()); }

}  // namespace sim
