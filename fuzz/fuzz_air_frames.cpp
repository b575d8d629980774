// Frames the driver sends reach the simulated access points: the air's frame
// helpers and the probe-request rules take any bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "sim/air/AccessPoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static sim::air::Medium* medium = new sim::air::Medium();
    static sim::air::AccessPoint* ap = [] {
        sim::air::ApConfig c;
        c.ssid = sim::air::ToBytes("fuzz");
        c.bssid = sim::air::MacAddress{{0x02, 0, 0, 0, 0, 1}};
        return new sim::air::AccessPoint(*medium, c);
    }();
    std::span<const uint8_t> frame(data, size);
    sim::air::ClassifyFrame(frame);
    if (auto p = sim::air::ParseMgmt(frame)) {
        for (const auto& e : p->walk.elements) {
            if (e.data.data() < data || e.data.data() + e.data.size() > data + size) __builtin_trap();
        }
    }
    sim::air::WalkElements(frame);
    ap->JudgeProbeRequest(frame);
    return 0;
}
