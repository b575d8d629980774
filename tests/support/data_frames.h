// Data frames a test hands the host's send path.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "sim/air/Frames.h"

namespace kqtest {

// The 24-byte header of a data frame to the distribution system: address 1
// the access point, address 2 the sender, address 3 the final destination;
// duration 0 and sequence control 0 (the driver numbers the frame).
inline std::vector<uint8_t> ToDsDataHeader(const sim::air::MacAddress& bssid, const std::array<uint8_t, 6>& sender,
                                           const sim::air::MacAddress& destination) {
    std::vector<uint8_t> f = {0x08, 0x01, 0, 0};
    f.insert(f.end(), bssid.b.begin(), bssid.b.end());
    f.insert(f.end(), sender.begin(), sender.end());
    f.insert(f.end(), destination.b.begin(), destination.b.end());
    f.push_back(0);
    f.push_back(0);
    return f;
}

}  // namespace kqtest
