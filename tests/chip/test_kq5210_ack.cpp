// The acknowledgement rule of the simulated air and chip: a frame to one
// station is acknowledged only when the radio answering for its address 1
// is on the sender's channel and hears it.  The firmware sends an unheard
// management frame again (retry bit set) until its attempts are spent and
// then reports it unacknowledged, so the driver's own resends and the
// host's failure come from a peer really off its channel.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "Common/mlme/MlmeAction.h"
#include "sim/air/Medium.h"
#include "sim/host/HostAction.h"
#include "support/station_fixture.h"

namespace {

using sim::air::Channel;
using sim::air::MacAddress;
using sim::air::Reach;
using Bytes = std::vector<uint8_t>;

const MacAddress kSender{{0x02, 0, 0, 0, 0, 0x01}};
const MacAddress kPeer{{0x02, 0, 0, 0, 0, 0x02}};
const MacAddress kBssid{{0x02, 0, 0, 0, 0, 0x03}};

Bytes ActionTo(const MacAddress& to) {
    Bytes f(24 + 3, 0);
    f[0] = 0xD0;
    std::copy(to.b.begin(), to.b.end(), f.begin() + 4);
    std::copy(kSender.b.begin(), kSender.b.end(), f.begin() + 10);
    std::copy(to.b.begin(), to.b.end(), f.begin() + 16);
    f[24] = 4;
    return f;
}

TEST(AirReach, TheAddresseeMustBeTunedToTheChannelAndHearTheFrame) {
    sim::air::Medium medium;
    sim::air::RadioOptions s;
    s.name = "sender";
    auto sender = medium.AddRadio(s);
    sender->Tune(Channel::Ghz24(6));

    sim::air::RadioOptions p;
    p.name = "peer";
    p.addresses = {kPeer};
    p.position = {3, 0, 0};
    auto peer = medium.AddRadio(p);

    sim::air::RadioOptions a;
    a.name = "access point";
    a.bssid = kBssid;
    auto ap = medium.AddRadio(a);
    ap->Tune(Channel::Ghz24(6));

    struct Case {
        const char* what;
        Channel peerOn;
        sim::air::Position peerAt;
        Bytes frame;
        Reach expected;
    };
    const Bytes group = [] {
        Bytes f = ActionTo(kPeer);
        f[4] = 0xFF;   // broadcast address 1
        for (int i = 5; i < 10; i++) f[i] = 0xFF;
        return f;
    }();
    const std::vector<Case> cases = {
        {"peer on the channel", Channel::Ghz24(6), {3, 0, 0}, ActionTo(kPeer), Reach::kHeard},
        {"peer on another channel", Channel::Ghz24(11), {3, 0, 0}, ActionTo(kPeer), Reach::kMissed},
        {"peer untuned", Channel{}, {3, 0, 0}, ActionTo(kPeer), Reach::kMissed},
        {"peer out of range", Channel::Ghz24(6), {1e7, 0, 0}, ActionTo(kPeer), Reach::kMissed},
        {"access point by its BSSID", Channel::Ghz24(6), {3, 0, 0}, ActionTo(kBssid), Reach::kHeard},
        {"address no radio answers for", Channel::Ghz24(6), {3, 0, 0}, ActionTo(kSender), Reach::kNoRadio},
        {"group frame", Channel::Ghz24(11), {3, 0, 0}, group, Reach::kNoRadio},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        peer->Tune(c.peerOn);
        peer->SetPosition(c.peerAt);
        EXPECT_EQ(sender->ReachOf(c.frame), c.expected);
        EXPECT_EQ(medium.Listening(kPeer, Channel::Ghz24(6)), c.peerOn == Channel::Ghz24(6));
    }

    // An address answered for at run time, and given up.
    peer->Tune(Channel::Ghz24(6));
    peer->SetPosition({3, 0, 0});
    const MacAddress later{{0x02, 0, 0, 0, 0, 0x09}};
    EXPECT_EQ(sender->ReachOf(ActionTo(later)), Reach::kNoRadio);
    peer->AnswerFor(later);
    EXPECT_EQ(sender->ReachOf(ActionTo(later)), Reach::kHeard);
    peer->StopAnsweringFor(later);
    EXPECT_EQ(sender->ReachOf(ActionTo(later)), Reach::kNoRadio);
    // An untuned sender reaches nobody.
    sender->Tune(Channel{});
    EXPECT_EQ(sender->ReachOf(ActionTo(kPeer)), Reach::kNoRadio);
}

// The driver sends a GAS request on 149 to an access point whose radio has
// left 149: each copy the driver hands the firmware goes on the air
// kAirAttempts times, the later ones with the retry bit, and is reported
// unacknowledged; the driver's resends run out and the host's task fails.
// Back on 149 the access point acknowledges the first transmission.
class ChipAckTest : public kqtest::StationTest {
protected:
    void SetUp() override {
        sim::World w;
        w.name = "acknowledgements";
        sim::air::ApConfig a;
        a.name = "KqAway";
        a.ssid = sim::air::ToBytes("KqAway");
        a.bssid = kAway;
        a.channel = Channel::Ghz5(149);
        a.position = {5, 0, 0};
        w.accessPoints.push_back(a);
        OpenStation(w);
        away = station->Air().Find("KqAway");
        ASSERT_TRUE(away != nullptr);
        station->Air().Medium().SetTap([this](const std::string&, const sim::air::RxFrame& f) {
            if (f.frame.size() >= 24 && f.frame[0] == 0xD0 && std::equal(kAway.b.begin(), kAway.b.end(), f.frame.begin() + 4)) {
                std::lock_guard<std::mutex> g(tapMu);
                onAir.push_back(f.frame);
            }
        });
    }
    void TearDown() override {
        if (station) station->Air().Medium().SetTap(nullptr);
        kqtest::StationTest::TearDown();
    }
    sim::ActionSend Gas() {
        sim::ActionSend s;
        s.channel = 149;
        s.band = 2;
        s.peer = kAway;
        s.sendTimeoutMs = 300;
        s.postAckDwellMs = 100;
        s.body = {0x04, 0x0A, 0x31, 0x6C, 0x02, 0x7F, 0x00, 0x06, 0x00, 0x00, 0x01, 0x02, 0x00, 0x02, 0x01};
        return s;
    }
    // The access point and its data side move together.
    void MoveAway(Channel c) {
        away->GetRadio()->Tune(c);
        if (auto* data = station->Air().DataOf("KqAway")) data->GetRadio()->Tune(c);
    }
    std::vector<Bytes> TakeOnAir() {
        std::lock_guard<std::mutex> g(tapMu);
        std::vector<Bytes> out;
        out.swap(onAir);
        return out;
    }

    static constexpr MacAddress kAway{{0x02, 0x4b, 0x51, 0x00, 0x71, 0x02}};
    sim::air::AccessPoint* away = nullptr;
    std::mutex tapMu;
    std::vector<Bytes> onAir;
};

TEST_F(ChipAckTest, APeerOffItsChannelGetsEveryResendAndTheSendFails) {
    ASSERT_TRUE(station->Scan(sim::SimStation::WildcardScan()).completion.has_value());
    MoveAway(Channel::Ghz5(153));
    const auto before = station->Firmware().GetCounters();

    auto lost = sim::SendActionFrame(station->Host(), Gas());
    ASSERT_TRUE(lost.completion.has_value());
    EXPECT_EQ((uint32_t)lost.headerStatus, 0xC0000001u);
    const auto frames = TakeOnAir();
    const size_t copies = 1 + ACTION_RESEND_MAX;
    ASSERT_EQ(frames.size(), copies * (size_t)sim::Kq5210Scan::kAirAttempts);
    for (size_t i = 0; i < frames.size(); i++) {
        const bool retry = (frames[i][1] & 0x08) != 0;
        EXPECT_EQ(retry, i % sim::Kq5210Scan::kAirAttempts != 0) << "frame " << i;
    }
    const auto after = station->Firmware().GetCounters();
    EXPECT_EQ(after.airUnacknowledged - before.airUnacknowledged, copies);
    EXPECT_EQ(after.airRetries - before.airRetries, copies * (sim::Kq5210Scan::kAirAttempts - 1));
    EXPECT_TRUE(away->ReceivedActions().empty());

    // Back on its channel: acknowledged at the first transmission of each
    // copy (the driver may hand a copy again when its acknowledgement
    // overtakes the send's own bookkeeping, as on every channel).
    MoveAway(Channel::Ghz5(149));
    auto heard = sim::SendActionFrame(station->Host(), Gas());
    ASSERT_TRUE(heard.completion.has_value());
    EXPECT_EQ(heard.headerStatus, NDIS_STATUS_SUCCESS);
    const auto second = TakeOnAir();
    ASSERT_GE(second.size(), 1u);
    EXPECT_LE(second.size(), copies);
    for (const auto& f : second) EXPECT_EQ(f[1] & 0x08, 0) << "no firmware retry";
    EXPECT_EQ(station->Firmware().GetCounters().airUnacknowledged, after.airUnacknowledged);
    EXPECT_EQ(station->Firmware().GetCounters().airRetries, after.airRetries);
}

}  // namespace
