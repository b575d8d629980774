// Frames the driver sends reach the simulated access points: the air's frame
// helpers, the probe-request rules and the connection handlers
// (authentication of every algorithm, (re)association, a station leaving)
// take any bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "sim/air/AccessPoint.h"

namespace {

// The handlers run on the fuzzing thread: the access point is not started,
// so nothing of it runs on the air's queue meanwhile.
class FuzzAp : public sim::air::AccessPoint {
public:
    using AccessPoint::AccessPoint;
    void Handle(const sim::air::ParsedMgmt& p) { OnManagementFrame(p, sim::air::RxFrame{}); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static sim::air::Medium* medium = new sim::air::Medium();
    static FuzzAp* ap = [] {
        sim::air::ApConfig c;
        c.ssid = sim::air::ToBytes("fuzz");
        c.bssid = sim::air::MacAddress{{0x02, 0, 0, 0, 0, 1}};
        c.rsn = sim::air::SecurityConfig{};
        c.wep = sim::air::WepConfig{{sim::air::Bytes(5, 1)}, 0};
        c.mobilityDomain = sim::air::MobilityDomainConfig{0x1234, 1};
        c.authAlgorithms = {0, 1, 2};
        c.associationLimit = 4;
        auto* a = new FuzzAp(*medium, c);
        // Any answer decrypts to the bytes after the WEP header.
        a->SetWepDecrypt([](std::span<const uint8_t>, std::span<const uint8_t> body) -> std::optional<sim::air::Bytes> {
            return sim::air::Bytes(body.begin() + 4, body.end());
        });
        return a;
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
    if (auto p = sim::air::ParseMgmt(frame); p && p->da == ap->Config().bssid) ap->Handle(*p);
    return 0;
}
