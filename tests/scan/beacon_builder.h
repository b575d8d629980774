// Builds beacons and probe responses element by element for the scan tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kqtest {

struct BeaconBuilder {
    std::vector<uint8_t> f;

    // The 36 bytes are a 24-byte management header and 12 bytes of fixed fields, so elements start
    // at offset 36. Subtype 8 gives frame control 0x80 (beacon), subtype 5 gives 0x50 (probe
    // response).
    explicit BeaconBuilder(uint8_t subtype = 8, uint16_t capability = 0x0001, uint8_t bssidLast = 0x10) {
        f.assign(36, 0);
        f[0] = (uint8_t)(subtype << 4);
        for (int i = 0; i < 6; i++) {
            f[4 + i] = 0xFF;
            f[10 + i] = f[16 + i] = (uint8_t)(i == 5 ? bssidLast : 0x20 + i);
        }
        for (int i = 0; i < 8; i++) f[24 + i] = (uint8_t)(i + 1);
        f[32] = 100;
        f[34] = (uint8_t)capability;
        f[35] = (uint8_t)(capability >> 8);
    }
    // The length octet is taken from body, so it is right up to 255 bytes; a longer body would
    // wrap it.
    BeaconBuilder& Ie(uint8_t id, std::vector<uint8_t> body) {
        f.push_back(id);
        f.push_back((uint8_t)body.size());
        f.insert(f.end(), body.begin(), body.end());
        return *this;
    }
    // Adds no header, which lets a test write a length that disagrees with the bytes behind it.
    BeaconBuilder& Raw(std::vector<uint8_t> bytes) {
        f.insert(f.end(), bytes.begin(), bytes.end());
        return *this;
    }
    BeaconBuilder& Ssid(const std::string& s) { return Ie(0, std::vector<uint8_t>(s.begin(), s.end())); }
    BeaconBuilder& Rates() { return Ie(1, {0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24}); }
    BeaconBuilder& Ds(uint8_t ch) { return Ie(3, {ch}); }
    // The usual minimum: SSID, rates, DS.
    BeaconBuilder& Basic(const std::string& ssid, uint8_t ch) { return Ssid(ssid).Rates().Ds(ch); }
};

}  // namespace kqtest
