// Frames and receive buffers for the receive-path tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "sim/chip/Kq5210Model.h"

namespace kqtest {

using Mac = std::vector<uint8_t>;
inline const Mac kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
inline Mac MacOf(uint8_t last, uint8_t first = 0x02) { return {first, 0x11, 0x22, 0x33, 0x44, last}; }

// An 802.11 frame: frame control from type/subtype (+ extra bits), three
// addresses, sequence control 0, then the body.
inline std::vector<uint8_t> Frame80211(uint8_t type, uint8_t subtype, const Mac& a1, const Mac& a2, const Mac& a3,
                                       std::vector<uint8_t> body = {}, uint16_t fcExtra = 0) {
    std::vector<uint8_t> f(24 + body.size(), 0);
    uint16_t fc = (uint16_t)((type << 2) | (subtype << 4) | fcExtra);
    f[0] = (uint8_t)fc;
    f[1] = (uint8_t)(fc >> 8);
    memcpy(&f[4], a1.data(), 6);
    memcpy(&f[10], a2.data(), 6);
    memcpy(&f[16], a3.data(), 6);
    if (!body.empty()) memcpy(&f[24], body.data(), body.size());
    return f;
}

}  // namespace kqtest
