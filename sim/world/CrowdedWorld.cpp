// Generated worlds with many access points (see CrowdedWorld.h).
#include "sim/world/CrowdedWorld.h"

#include <cmath>
#include <cstdio>
#include <vector>

namespace sim {

namespace {

// A small deterministic generator: worlds must not change between runs.
struct Lcg {
    uint64_t state;
    uint32_t Next() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return (uint32_t)(state >> 33);
    }
    double Unit() { return Next() / 2147483648.0; }   // [0, 1)
};

std::vector<air::Channel> CrowdChannels() {
    std::vector<air::Channel> out;
    for (uint8_t c = 1; c <= 11; c++) out.push_back(air::Channel::Ghz24(c));
    for (uint8_t c = 36; c <= 64; c += 4) out.push_back(air::Channel::Ghz5(c));
    for (uint8_t c = 100; c <= 144; c += 4) out.push_back(air::Channel::Ghz5(c));
    for (uint8_t c = 149; c <= 165; c += 4) out.push_back(air::Channel::Ghz5(c));
    return out;
}

}  // namespace

World CrowdedWorld(size_t count, uint32_t seed) {
    World w;
    char name[32];
    std::snprintf(name, sizeof name, "crowd-%zu", count);
    w.name = name;
    const std::vector<air::Channel> channels = CrowdChannels();
    Lcg rng{seed * 0x9E3779B97F4A7C15ULL + 1};
    for (size_t i = 0; i < count; i++) {
        air::ApConfig c;
        char label[32];
        std::snprintf(label, sizeof label, "KqCrowd-%04zu", i);
        c.name = label;
        c.ssid = air::ToBytes(label);
        c.bssid = air::MacAddress{{0x02, 0x4b, 0x52, 0x00, (uint8_t)(i >> 8), (uint8_t)i}};
        c.channel = channels[rng.Next() % channels.size()];
        // Uniform over a ring 2-60 m around the station, every one a
        // distance of its own (a tie would make "the strongest" ambiguous).
        double d = 2.0 + 58.0 * std::sqrt(rng.Unit());
        double angle = 2.0 * 3.14159265358979323846 * rng.Unit();
        c.position = {d * std::cos(angle), d * std::sin(angle), 0};
        c.ht = air::HtConfig{};
        if (c.channel.band == air::Band::Ghz5) c.vht = air::VhtConfig{};
        if (rng.Next() % 3 != 0) c.rsn = air::SecurityConfig{};
        c.wmm = air::WmmConfig{};
        w.accessPoints.push_back(c);
    }
    return w;
}

}  // namespace sim
