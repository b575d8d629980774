// Channel numbering and frequencies of the simulated air.
#include "sim/air/Channel.h"

namespace sim::air {

namespace {

// The 20 MHz channels a 5 GHz radio of this era can tune; the model does not
// judge a regulatory domain: that is the driver's job.
constexpr uint8_t k5GhzChannels[] = {36,  40,  44,  48,  52,  56,  60,  64,  100, 104, 108, 112, 116, 120, 124,
                                     128, 132, 136, 140, 144, 149, 153, 157, 161, 165, 169, 173, 177};

}  // namespace

bool Channel::IsValid() const {
    switch (band) {
    case Band::None:
        return false;
    case Band::Ghz24:
        return number >= 1 && number <= 14;
    case Band::Ghz5:
        for (uint8_t c : k5GhzChannels) {
            if (c == number) return true;
        }
        return false;
    }
    return false;
}

uint16_t Channel::FrequencyMhz() const {
    if (!IsValid()) return 0;
    switch (band) {
    case Band::None:
        return 0;
    case Band::Ghz24:
        return number == 14 ? 2484 : (uint16_t)(2407 + 5 * number);
    case Band::Ghz5:
        return (uint16_t)(5000 + 5 * number);
    }
    return 0;
}

std::string Channel::ToString() const {
    if (band == Band::None) return "none";
    return std::string(BandName(band)) + " ch " + std::to_string(number);
}

const char* BandName(Band band) {
    switch (band) {
    case Band::None:
        return "none";
    case Band::Ghz24:
        return "2.4 GHz";
    case Band::Ghz5:
        return "5 GHz";
    }
    return "?";
}

}  // namespace sim::air
