// Replays of the access point's group frames on a WPA/WPA2 link keyed through
// the host's handshake (see test_wpa2_fixture.h): a broadcast recorded on the
// air and sent again by another radio reaches the host once, and after group
// rekeys that bring the key back to an index used before, the new key's
// first broadcasts (small packet numbers again) still arrive.
#include "test_wpa2_fixture.h"

#include <mutex>

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int64_t kMs = 10'000;

class GroupReplayTest : public wpatest::WpaEndToEndTest {
protected:
    void TearDown() override {
        if (station) station->Air().Medium().SetTap(nullptr);
        wpatest::WpaEndToEndTest::TearDown();
    }
    // Broadcasts the host received carrying `tag` (the fixture's pattern).
    size_t HostCopies(uint8_t tag) {
        size_t n = 0;
        for (const auto& f : station->Host().Received()) {
            const auto& b = f.bytes;
            n += b.size() > 33 && b[4] == 0xFF && b[32] == tag;
        }
        return n;
    }
    // The protected group frames the access point put on the air.
    void RecordGroupFrames(const sim::air::MacAddress& bssid) {
        station->Air().Medium().SetTap([this, bssid](const std::string&, const sim::air::RxFrame& f) {
            const auto& b = f.frame;
            if (b.size() < 24 || (b[0] & 0x0C) != 0x08 || (b[1] & 0x43) != 0x42 || b[4] != 0xFF) return;
            if (!std::equal(bssid.b.begin(), bssid.b.end(), b.begin() + 10)) return;
            std::lock_guard<std::mutex> g(mu);
            recorded.push_back(b);
        });
    }
    Bytes LastRecorded() {
        std::lock_guard<std::mutex> g(mu);
        return recorded.empty() ? Bytes{} : recorded.back();
    }

    std::mutex mu;
    std::vector<Bytes> recorded;
};

sim::World WorldFor(const wpatest::Case& c) {
    sim::World w = sim::DefaultWorld();
    for (auto& ap : w.accessPoints) {
        if (ap.name == std::string("legacy-5g") && c.unicast == sim::kCipherTkip) ap.rsnPassphrase = "kq-legacy-tkip";
    }
    return w;
}

TEST_F(GroupReplayTest, AReplayedBroadcastIsDroppedAndARenewedKeyStartsAfresh) {
    const wpatest::Case cases[] = {
        {"CCMP", "home-2g", sim::kCipherCcmp, sim::kCipherCcmp},
        {"TKIP", "legacy-5g", sim::kCipherTkip, sim::kCipherTkip, sim::kAuthWpaPsk},
    };
    for (const wpatest::Case& c : cases) {
        SCOPED_TRACE(c.what);
        world = WorldFor(c);
        recorded.clear();
        Connect(c);
        if (HasFatalFailure()) return;
        const sim::air::ApConfig& config = Ap(c.ap);
        sim::air::AccessPoint* air = station->Air().Find(c.ap);
        sim::air::ApData* data = station->Air().DataOf(c.ap);
        RecordGroupFrames(config.bssid);

        data->SendGroupMsdu(sim::air::ApData::TaggedMsdu(0x81));
        ASSERT_TRUE(ServeUntil([&] { return HostCopies(0x81) == 1; })) << "the broadcast itself";
        const Bytes original = LastRecorded();
        ASSERT_FALSE(original.empty());

        // Another radio on the channel sends the recorded frame again.
        sim::air::RadioOptions o;
        o.name = "replayer";
        o.position = config.position;
        auto replayer = station->Air().Medium().AddRadio(o);
        ASSERT_TRUE(replayer->Tune(config.channel));
        for (int i = 0; i < 3; i++) ASSERT_TRUE(replayer->Transmit(original));
        (void)ServeUntil([&] { return HostCopies(0x81) > 1; }, 200 * kMs);
        EXPECT_EQ(HostCopies(0x81), 1u) << "a replayed broadcast reached the host";

        // Two rekeys bring the group key back to the index it had; the new
        // key's packet numbers start small again.
        const uint8_t index = air->CurrentGtkIndex();
        for (int i = 1; i <= 2; i++) {
            air->RekeyGroup();
            ASSERT_TRUE(ServeUntil([&] { return air->KeyStatus(Own())->groupRekeys == i; })) << i;
        }
        ASSERT_EQ(air->CurrentGtkIndex(), index);
        ASSERT_TRUE(ServeUntil([&] { return data->GroupKeyIndex() == index; }));
        data->SendGroupMsdu(sim::air::ApData::TaggedMsdu(0x82));
        EXPECT_TRUE(ServeUntil([&] { return HostCopies(0x82) == 1; })) << "the renewed key's first broadcast";
        data->SendGroupMsdu(sim::air::ApData::TaggedMsdu(0x83));
        EXPECT_TRUE(ServeUntil([&] { return HostCopies(0x83) == 1; }));
        // The old key's frame, sent once more, opens under no key in force.
        ASSERT_TRUE(replayer->Transmit(original));
        (void)ServeUntil([&] { return HostCopies(0x81) > 1; }, 200 * kMs);
        EXPECT_EQ(HostCopies(0x81), 1u);

        station->Air().Medium().SetTap(nullptr);
        replayer.reset();
        auto d = station->Disconnect(config.bssid);
        EXPECT_TRUE(d.completion.has_value());
        NDIS_STATUS closed = NDIS_STATUS_FAILURE;
        EXPECT_EQ(station->Close(&closed), 0);
        station.reset();
    }
}

}  // namespace
