// WPA2-PSK with CCMP end to end through the host (see test_wpa2_fixture.h).
#include "test_wpa2_fixture.h"

namespace {

using Wpa2EndToEndTest = wpatest::WpaEndToEndTest;

TEST_F(Wpa2EndToEndTest, HandshakePingRekeyAndDisconnectWithADecryptableCapture) {
    world = sim::DefaultWorld();
    RunRoad({"CCMP", "home-2g", sim::kCipherCcmp, sim::kCipherCcmp});
}

}  // namespace
