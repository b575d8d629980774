// Shared helpers of the air tests: a medium, access point configs and
// filters over what a station radio heard.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ossim/control.h"
#include "sim/air/AccessPoint.h"
#include "sim/air/Medium.h"
#include "support/verifier.h"

namespace airtest {

using namespace sim::air;

// Gives the air tests a medium, a station radio tuned to a channel and ready-made access point
// configs, and reads back what a radio heard by frame kind or SSID. Times are in 100-ns units, so
// 50 * kMs is 500000, or 50 ms.
constexpr int64_t kMs = 10000;   // 100-ns units per millisecond

inline MacAddress StationMac() { return MacAddress{{0x02, 0x00, 0x00, 0x00, 0x00, 0x99}}; }

inline ApConfig MakeAp(const char* ssid, uint8_t last, Channel channel) {
    ApConfig c;
    c.name = ssid;
    c.ssid = ToBytes(ssid);
    // Only the final byte differs between configs, so access points sharing a medium need
    // different values of last.
    c.bssid = MacAddress{{0x02, 0x4b, 0x51, 0x00, 0x10, last}};
    c.channel = channel;
    c.position = {2, 0, 0};
    c.firstBeaconUs = 1000;
    return c;
}

inline std::vector<RxFrame> OfKind(const std::vector<RxFrame>& frames, FrameKind kind) {
    std::vector<RxFrame> out;
    for (const auto& f : frames) {
        if (ClassifyFrame(f.frame) == kind) out.push_back(f);
    }
    return out;
}

inline std::string SsidOf(const RxFrame& f) {
    auto p = ParseMgmt(f.frame);
    if (!p) return "<not management>";
    // The bracketed texts stand in for a missing SSID, so a failed comparison shows the cause.
    const ElementView* e = p->walk.Find(eid::kSsid);
    return e ? ToText(e->data) : "<no ssid>";
}

class AirTest : public kqtest::MachineTest {
public:
    // A probe request from the station, optionally directed.
    static Bytes Probe(const std::string& ssid = "", std::optional<uint8_t> ds = std::nullopt) {
        ProbeRequestParams p;
        p.sa = StationMac();
        p.ssid = ToBytes(ssid);
        p.dsChannel = ds;
        return BuildProbeRequest(p);
    }

protected:
    void SetUp() override { ossim::MarkCurrentThreadAsHost(); }

    std::shared_ptr<Radio> Station(Channel channel, Position at = {}) {
        RadioOptions o;
        o.name = "station";
        o.position = at;
        // The radio joins the fixture's own medium, so it hears only what is sent there.
        auto r = medium.AddRadio(o);
        r->Tune(channel);
        return r;
    }

    Medium medium;
};

}  // namespace airtest
