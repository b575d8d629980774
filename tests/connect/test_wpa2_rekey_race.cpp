// A rekey while the link carries data: the add-key property rewrites the
// port's key slot on the host's request thread while the transmit path
// reads the slot's cipher (and a TKIP slot's MIC key) for every frame it
// protects.  A reader that sees the slot half written takes the link for
// unkeyed and drops or mis-protects the frame; under ThreadSanitizer the
// two race unless one lock guards the slot.
#include "test_wpa2_fixture.h"

#include <atomic>
#include <thread>

#include "Common/mlme/Keys.h"
#include "ossim/control.h"
#include "sim/host/HostKeys.h"
#include "support/wdi_reference.h"

namespace {

using Wpa2RekeyRaceTest = wpatest::WpaEndToEndTest;

TEST_F(Wpa2RekeyRaceTest, PairwiseKeyInstalledAgainWhileTheTransmitPathReadsItsSlot) {
    world = sim::DefaultWorld();
    const wpatest::Case c = {"CCMP-race", "home-2g", sim::kCipherCcmp, sim::kCipherCcmp};
    Connect(c);
    if (HasFatalFailure()) return;
    const auto bssid = Ap(c.ap).bssid;
    PPORT_BLOCK port = A()->Ports[0];
    ASSERT_EQ(PortKeySlotCipher(port, 0), KEY_CIPHER_CCMP);
    // The same temporal key again, as a rekey installs a new one: the slot is
    // emptied and filled while the transmit side reads it.
    const std::vector<uint8_t> tlvs = sim::AddCipherKeyTlvs(
        sim::PairwiseKeyInfo(station->Supplicant()->Handshake().Ptk().tk, bssid.b, sim::HostCipher::Ccmp));
    constexpr int kRekeys = 30;
    std::atomic<int> refused{0};
    std::atomic<bool> done{false};
    std::atomic<uint64_t> reads{0}, unkeyed{0};
    // The transmit path's reads, many between two waits (a wait of the
    // simulated machine orders the threads and would hide the race).
    ossim::Thread reader("test-tx-reader", [&] {
        while (!done.load()) {
            for (int i = 0; i < 2000; i++) {
                if (PortKeySlotCipher(port, 0) != KEY_CIPHER_CCMP) unkeyed++;
            }
            reads += 2000;
            ossim::SleepFor100ns(10);
        }
    });
    ossim::Thread rekey("test-rekey", [&] {
        for (int i = 0; i < kRekeys; i++) {
            if (station->Host().SendRaw(wdiref::Value("OID_WDI_SET_ADD_CIPHER_KEYS"), tlvs).status !=
                NDIS_STATUS_SUCCESS) {
                refused++;
            }
        }
        done = true;
    });
    rekey.Join();
    reader.Join();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_GT(reads.load(), 0u);
    EXPECT_EQ(unkeyed.load(), 0u) << "the transmit side saw the slot without its key";
    auto d = station->Disconnect(bssid);
    EXPECT_TRUE(d.completion.has_value());
}

}  // namespace
