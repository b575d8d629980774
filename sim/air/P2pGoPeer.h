// A Wi-Fi Direct peer that is a group owner with a notice of absence: an
// AccessPoint of the group (GroupOwnerApConfig: SSID "DIRECT-xy-Name",
// WPA2-PSK with the group's passphrase, the P2P element with the group-owner
// bit, and the group-formation bit while provisioning runs) whose beacons and
// probe responses carry the Notice of Absence attribute of its schedule
// (count, duration, interval, start time on its TSF, CTWindow and OppPS),
// and which keeps that schedule: during each absence it is off its channel
// (no beacons, no answers, deaf), back on it for the rest of the interval.
//
// Threads: the schedule runs as timed events on the medium's queue
// ("sim-air"); the public calls may come from any thread.
#pragma once

#include <cstdint>
#include <mutex>

#include "sim/air/AccessPoint.h"
#include "sim/air/P2pDevice.h"

namespace sim::air {

class P2pGoPeer : public AccessPoint {
public:
    // `config.group` must be set; without its `noa` the group owner is
    // never absent.
    P2pGoPeer(Medium& medium, const P2pDeviceConfig& config);
    ~P2pGoPeer() override;

    const P2pDeviceConfig& Device() const { return device_; }
    // Absences begun so far, and whether the group owner is away now.
    uint64_t Absences() const;
    bool Absent() const;

private:
    void Tick();

    Medium& medium_;
    const P2pDeviceConfig device_;
    mutable std::mutex mu_;
    bool absent_ = false;
    uint64_t absences_ = 0;
};

}  // namespace sim::air
