// Channels of the simulated air: 2.4 GHz 1-14 and the 5 GHz 20 MHz channels.
#pragma once

#include <cstdint>
#include <string>

namespace sim::air {

enum class Band : uint8_t { None, Ghz24, Ghz5 };

struct Channel {
    Band band = Band::None;
    uint8_t number = 0;

    // An untuned radio holds the default Channel (band None): it hears nothing.
    static Channel Ghz24(uint8_t n) { return Channel{Band::Ghz24, n}; }
    static Channel Ghz5(uint8_t n) { return Channel{Band::Ghz5, n}; }
    // Band from the number alone: 1..14 are 2.4 GHz, everything else 5 GHz.
    static Channel FromNumber(uint8_t n) { return n <= 14 ? Ghz24(n) : Ghz5(n); }

    bool IsValid() const;
    // Centre frequency in MHz (0 for an invalid channel).
    uint16_t FrequencyMhz() const;
    std::string ToString() const;   // "2.4 GHz ch 6", "5 GHz ch 36", "none"

    bool operator==(const Channel&) const = default;
};

const char* BandName(Band band);

}  // namespace sim::air
