// The access point's first 4-way message right behind its association
// response: the chip hands both up in one receive pass, before the MLME
// thread has taken the response and the port knows its BSSID.  The message
// is held for the association and goes up with it, so the handshake ends on
// the first message, without the access point's retry.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "connect/test_wpa2_fixture.h"

namespace {

using wpatest::Case;

class FirstEapolTest : public wpatest::WpaEndToEndTest {
protected:
    // The firmware's frames to the host: the association response to us is
    // kept back until the next frame, which then follows it at once (the
    // access point's first EAPOL message is that frame).
    void HoldResponseForTheNextFrame(const sim::air::MacAddress& ap) {
        sim::Kq5210* chip = &station->Chip();
        const auto own = Own();
        station->Firmware().SetSink([this, chip, ap, own](int ring, std::vector<uint8_t> buffer) {
            if (buffer.empty()) return;
            std::vector<uint8_t> pattern(own.b.begin(), own.b.end());
            pattern.insert(pattern.end(), ap.b.begin(), ap.b.end());
            auto at = std::search(buffer.begin(), buffer.end(), pattern.begin(), pattern.end());
            const bool response = at != buffer.end() && at - buffer.begin() >= 4 && *(at - 4) == 0x10;
            std::lock_guard<std::mutex> g(mu_);
            if (response && !released_) {
                held_ = std::move(buffer);
                heldRing_ = ring;
                return;
            }
            if (!held_.empty()) {
                // Both in one engine pass: the driver's receive service
                // takes them in one go, before the MLME thread has seen the
                // response (two separate injections can land in two passes
                // on a loaded machine).
                pairedWith_ = buffer;
                std::vector<std::pair<int, std::vector<uint8_t>>> both;
                both.emplace_back(heldRing_, std::move(held_));
                both.emplace_back(ring, std::move(buffer));
                held_.clear();
                released_ = true;
                chip->InjectRxTogether(std::move(both));
                return;
            }
            chip->InjectRx(ring, std::move(buffer));
        });
    }
    bool Paired() {
        std::lock_guard<std::mutex> g(mu_);
        static const uint8_t kEapolLlc[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8E};
        return released_ && std::search(pairedWith_.begin(), pairedWith_.end(), kEapolLlc, kEapolLlc + 8) !=
                                pairedWith_.end();
    }

    std::mutex mu_;
    std::vector<uint8_t> held_, pairedWith_;
    int heldRing_ = 0;
    bool released_ = false;
};

TEST_F(FirstEapolTest, AMessageInTheResponsesReceivePassIsHeldAndTheHandshakeNeedsNoRetry) {
    world = sim::DefaultWorld();
    const Case c{"first-eapol", "home-2g", sim::kCipherCcmp, sim::kCipherCcmp};
    const auto& ap = Ap(c.ap);
    station = std::make_unique<sim::SimStation>(world);
    ASSERT_EQ(station->Open(), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(station->Scan(sim::SimStation::WildcardScan()).completion.has_value());
    HoldResponseForTheNextFrame(ap.bssid);

    auto connect = station->Connect(RequestFor(c, ap));
    ASSERT_TRUE(connect.completion.has_value());
    ASSERT_EQ(connect.headerStatus, NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(Paired()) << "the response did not come with the first EAPOL message";
    ASSERT_TRUE(connect.keys.has_value());
    ASSERT_EQ(connect.keys->state, sim::SupplicantState::Done) << connect.keys->error;
    sim::air::AccessPoint* air = station->Air().Find(c.ap);
    ASSERT_NE(air, nullptr);
    auto counters = air->Counters();
    EXPECT_EQ(counters.eapolRetries, 0u);
    EXPECT_EQ(counters.handshakesDone, 1u);
    // The handshake took the first message, well inside the access point's
    // 250 ms before a retry.
    EXPECT_LT(connect.keys->elapsed100ns, 250 * 10000LL);
    const auto& rc = A()->Recv.Counters;
    EXPECT_EQ(rc.DataHeld, 1) << "delivered " << rc.DataDelivered << " dropped " << rc.DataDropped << " errors "
                              << rc.ErrorDrops << " no port " << rc.NoPort << " dispatched " << rc.Dispatched;
}

}  // namespace
