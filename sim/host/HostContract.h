// The host's side of the WDI contract that does not depend on one message:
// the operation-mode values it names ports and modes with, which follow the
// NDIS version it reports (NdisGetVersion, ossim::SetNdisVersion), and the
// clock it keeps on every message: the one table of time limits SimHost
// judges each request, task and abort by.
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

// ---- the host's clock (virtual time, 100 ns units) ----
constexpr int64_t k100nsPerSecond = 10000000;
// Every OID request returns to the host within this.
constexpr int64_t kRequestReturnLimit100ns = 10 * k100nsPerSecond;
// A task not completed this long after its request hangs (WDI's hang limit).
constexpr int64_t kTaskHangLimit100ns = 30 * k100nsPerSecond;
// An aborted task completes within this of the abort.
constexpr int64_t kAbortLimit100ns = 1 * k100nsPerSecond;

// The budget of `oid`: for a task the time from its request to its
// completion (WDI's normal execution time of the task), for a property or
// the abort the time its request takes to return.
int64_t MessageBudget100ns(uint32_t oid);

}  // namespace sim
