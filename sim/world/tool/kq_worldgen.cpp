// kq_worldgen: writes a generated world file with many access points.
//
//   kq_worldgen COUNT [SEED] > crowd.json
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/world/CrowdedWorld.h"

// Turns a count and an optional seed into a world file on stdout. Messages go to stderr and bad
// arguments return 2 before any output, so a redirected file holds JSON alone.
int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: kq_worldgen COUNT [SEED]\n");
        return 2;
    }
    char* end = nullptr;
    unsigned long count = std::strtoul(argv[1], &end, 10);
    // strtoul leaves end at the start when it finds no digits and before the terminator on
    // trailing text, so "12x" is refused.
    if (end == argv[1] || *end != '\0' || count == 0 || count > 65536) {
        std::fprintf(stderr, "kq_worldgen: COUNT must be 1..65536\n");
        return 2;
    }
    unsigned long seed = 1;
    if (argc == 3) {
        seed = std::strtoul(argv[2], &end, 10);
        if (end == argv[2] || *end != '\0') {
            std::fprintf(stderr, "kq_worldgen: SEED must be a number\n");
            return 2;
        }
    }
    std::string json = sim::WorldToJson(sim::CrowdedWorld(count, (uint32_t)seed));
    std::fwrite(json.data(), 1, json.size(), stdout);
    return 0;
}
