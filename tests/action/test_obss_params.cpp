// The overlapping-BSS scan parameters an access point announces: each
// value outside its range takes its default.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Common/mlme/Mlme.h"
#include "Common/mlme/MlmeAction.h"
#include "platform/ndis6/Ndis6Adapter.h"

namespace {

// Packs the seven values in parameter order, low byte first, into 14 bytes with no element header
// in front. 300 becomes 0x2C 0x01.
std::vector<uint8_t> Body(uint16_t passive, uint16_t active, uint16_t trigger, uint16_t passiveTotal,
                          uint16_t activeTotal, uint16_t delay, uint16_t threshold) {
    std::vector<uint8_t> b;
    for (uint16_t v : {passive, active, trigger, passiveTotal, activeTotal, delay, threshold}) {
        b.push_back((uint8_t)v);
        b.push_back((uint8_t)(v >> 8));
    }
    return b;
}

TEST(ObssScanParams, ValuesOutsideTheirRangeTakeTheirDefaults) {
    // Cleared once and shared by all cases, so a field the call failed to write would still hold
    // the previous case's value.
    static PORT_BLOCK port;
    std::memset((void*)&port, 0, sizeof port);
    struct Case {
        const char* what;
        std::vector<uint8_t> body;
        OBSS_SCAN_PARAMS expected;
    };
    // The eighth expected number is the trigger interval times the delay factor, taken after
    // defaults are applied: 901 and 101 are both replaced, giving 900 * 5 = 4500. Bounds are
    // inclusive, so a passive dwell of 5 stays while 4 becomes 20. A threshold of 0 is in range
    // and is kept, but 101 becomes 25. For the delay factor 0x0A07 only the low byte 7 counts,
    // giving 300 * 7 = 2100.
    const std::vector<Case> cases = {
        {"all in range", Body(50, 20, 300, 400, 40, 10, 50), {50, 20, 300, 400, 40, 10, 50, 3000}},
        {"passive dwell 2, threshold 101", Body(2, 20, 300, 400, 40, 10, 101), {20, 20, 300, 400, 40, 10, 25, 3000}},
        {"every value too small", Body(4, 9, 9, 199, 19, 4, 0), {20, 10, 900, 200, 20, 5, 0, 4500}},
        {"every value too large", Body(1001, 1001, 901, 10001, 10001, 101, 0xFFFF),
         {20, 10, 900, 200, 20, 5, 25, 4500}},
        {"the bounds themselves", Body(5, 1000, 10, 10000, 20, 100, 100), {5, 1000, 10, 10000, 20, 100, 100, 1000}},
        {"delay factor: its low byte", Body(50, 20, 300, 400, 40, 0x0A07, 50), {50, 20, 300, 400, 40, 7, 50, 2100}},
    };
    for (const auto& c : cases) {
        ObssScanParamSet(&port, c.body.data());
        const OBSS_SCAN_PARAMS& o = port.Mlme.Action.Obss;
        EXPECT_EQ(o.PassiveDwell, c.expected.PassiveDwell) << c.what;
        EXPECT_EQ(o.ActiveDwell, c.expected.ActiveDwell) << c.what;
        EXPECT_EQ(o.TriggerScanInterval, c.expected.TriggerScanInterval) << c.what;
        EXPECT_EQ(o.PassiveTotalPerChannel, c.expected.PassiveTotalPerChannel) << c.what;
        EXPECT_EQ(o.ActiveTotalPerChannel, c.expected.ActiveTotalPerChannel) << c.what;
        EXPECT_EQ(o.DelayFactor, c.expected.DelayFactor) << c.what;
        EXPECT_EQ(o.ActivityThreshold, c.expected.ActivityThreshold) << c.what;
        // Derived rather than read from the body, so it also shows that the corrected values were
        // the ones multiplied.
        EXPECT_EQ(o.TransitionDelay, c.expected.TransitionDelay) << c.what;
    }
}

}  // namespace
