// Generated worlds with many access points, for scaling runs: the air's cost
// as the number of access points grows, and a BSS list that overflows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sim/world/SimWorld.h"

namespace sim {

// `count` access points spread over the US channels of both bands (1-11;
// 36-64, 100-144 and 149-165), every one within reach of the station at the
// origin (2 to 60 m away, so each RSSI differs) and each with its own SSID
// "KqCrowd-NNNN" and BSSID 02:4b:52:00:HH:LL (the index).  About a third are
// open, the rest WPA2-PSK; 5 GHz ones carry VHT.  The same `seed` gives the
// same world; the platform is the default one.
World CrowdedWorld(size_t count, uint32_t seed = 1);

}  // namespace sim
