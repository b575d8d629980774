// A rekey while the host sends: the add-key property rewrites the port's
// key slot on the host's request thread while the transmit path reads it for
// every frame it protects.  Run under ThreadSanitizer, the two race on the
// slot unless one lock guards both.
#include "test_wpa2_fixture.h"

#include <atomic>

#include "ossim/control.h"
#include "sim/host/HostKeys.h"
#include "support/wdi_reference.h"

namespace {

using Wpa2RekeyRaceTest = wpatest::WpaEndToEndTest;

TEST_F(Wpa2RekeyRaceTest, PairwiseKeyInstalledAgainWhileFramesAreSent) {
    world = sim::DefaultWorld();
    const wpatest::Case c = {"CCMP-race", "home-2g", sim::kCipherCcmp, sim::kCipherCcmp};
    Connect(c);
    if (HasFatalFailure()) return;
    const auto bssid = Ap(c.ap).bssid;
    // The same temporal key again, as a rekey installs a new one: the slot is
    // emptied and filled while frames go out.
    const std::vector<uint8_t> tlvs = sim::AddCipherKeyTlvs(
        sim::PairwiseKeyInfo(station->Supplicant()->Handshake().Ptk().tk, bssid.b, sim::HostCipher::Ccmp));
    constexpr int kRekeys = 40;
    std::atomic<int> refused{0};
    std::atomic<bool> done{false};
    ossim::Thread rekey("test-rekey", [&] {
        for (int i = 0; i < kRekeys; i++) {
            if (station->Host().SendRaw(wdiref::Value("OID_WDI_SET_ADD_CIPHER_KEYS"), tlvs).status !=
                NDIS_STATUS_SUCCESS) {
                refused++;
            }
        }
        done = true;
    });
    int sent = 0, given = 0;
    for (uint16_t seq = 1; !done.load() || sent < 8; seq++, sent++) {
        // The peer may take a frame under the restarted packet numbers for a
        // replay: only the driver's side of each send matters here.
        given += station->Ping(seq, 32, 200000).sent;
    }
    rekey.Join();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(given, sent) << "every frame given back sent";
    auto d = station->Disconnect(bssid);
    EXPECT_TRUE(d.completion.has_value());
}

}  // namespace
