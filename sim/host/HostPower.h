// The host's power side: the wake patterns and protocol offloads it stores
// before a sleep, the device power transitions (D0 -> D3 with or without
// wake events, back to D0), and the platform's wake signal.  Thin helpers
// over SimHost's requests with the platform's generators; used from the
// host thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "os/wdi_power.h"
#include "sim/host/SimStation.h"

namespace sim {

// The host's wake events: enabled patterns, enabled offloads, wake-up flags,
// media-specific events.
struct WakeEvents {
    uint32_t patterns = 0;    // 1 bitmap, 2 magic packet, 4 IPv4 SYN, 8 IPv6 SYN
    uint32_t offloads = 0;    // 1 ARP, 2 NS, 0x80 RSN rekey
    uint32_t flags = 0;       // 1 link change, 2 media disconnect
    uint32_t media = 0;       // 1 NLO discovery, 2 AP association lost, 4 group-key error, 8 4-way request
};

RequestResult SetPowerState(SimHost& host, uint32_t state, const std::optional<WakeEvents>& events = std::nullopt);
RequestResult AddWolPatterns(SimHost& host, const WDI_SET_ADD_WOL_PATTERN_PARAMETERS& p);
RequestResult RemoveWolPattern(SimHost& host, uint32_t id);
RequestResult AddProtocolOffload(SimHost& host, const WDI_SET_ADD_PM_PROTOCOL_OFFLOAD_PARAMETERS& p);
RequestResult RemoveProtocolOffload(SimHost& host, uint32_t id);

// The close task the host sends before a low-power state, or the open task
// on the way back: the completion's header status (STATUS_UNSUCCESSFUL when
// the task was refused or never completed).
NDIS_STATUS LowPowerTask(SimHost& host, ULONG oid);

// A bitmap pattern record (pattern and mask as given, lengths as given).
WDI_WOL_BITMAP_PATTERN BitmapPattern(uint32_t id, const std::vector<uint8_t>& pattern,
                                     const std::vector<uint8_t>& mask);

// Waits (virtual time, serving nothing) until the firmware has signalled
// `count` wakes in all; false after `timeout100ns`.
bool WaitWakeSignal(SimStation& station, uint64_t count, int64_t timeout100ns);

// The wake-reason indication, decoded.
struct WakeReasonRecord {
    uint32_t reason = 0;
    std::optional<std::vector<uint8_t>> packet;
    std::optional<uint32_t> patternId;
};
std::optional<WakeReasonRecord> DecodeWakeReason(const IndicationRecord& rec);

}  // namespace sim
