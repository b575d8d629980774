// World files are outside input: any bytes give a world or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sim/world/SimWorld.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto r = sim::ParseWorld(std::string_view((const char*)data, size), "fuzz");
    if (!r.ok() && r.error.empty()) __builtin_trap();
    return 0;
}
