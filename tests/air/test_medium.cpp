// The medium: channels, delivery to radios on the same channel only, RSSI
// from distance, the receive queue and callback.
#include <cmath>

#include "air_fixture.h"

namespace airtest {
namespace {

// Each row pairs a channel with its centre frequency, and 0 MHz stands for an invalid channel. On
// 2.4 GHz the step is 5 MHz from 2407, so channel 13 gives 2407 + 65 = 2472; channel 14 breaks
// that rule with 2484. On 5 GHz the base is 5000, so 36 gives 5180.
TEST(AirChannel, FrequenciesAndValidity) {
    struct Row {
        Channel ch;
        uint16_t mhz;
    } rows[] = {
        {Channel::Ghz24(1), 2412}, {Channel::Ghz24(13), 2472}, {Channel::Ghz24(14), 2484},
        {Channel::Ghz5(36), 5180}, {Channel::Ghz5(144), 5720}, {Channel::Ghz5(165), 5825},
        {Channel::Ghz24(0), 0},    {Channel::Ghz24(15), 0},    {Channel::Ghz5(35), 0},
        {Channel::Ghz5(166), 0},   {Channel{}, 0},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.ch.FrequencyMhz(), r.mhz) << r.ch.ToString();
        EXPECT_EQ(r.ch.IsValid(), r.mhz != 0) << r.ch.ToString();
    }
    // A bare number has to choose the band itself: 14 is still 2.4 GHz, 36 is 5 GHz.
    EXPECT_EQ(Channel::FromNumber(14), Channel::Ghz24(14));
    EXPECT_EQ(Channel::FromNumber(36), Channel::Ghz5(36));
}

TEST_F(AirTest, FramesReachOnlyRadiosOnTheSameChannel) {
    auto sender = Station(Channel::Ghz24(6));
    // The four receivers stand at the same point, so any difference in what they hear comes from
    // the channel and not from the distance.
    auto same = Station(Channel::Ghz24(6), {5, 0, 0});
    auto adjacent = Station(Channel::Ghz24(7), {5, 0, 0});
    auto otherBand = Station(Channel::Ghz5(36), {5, 0, 0});
    auto untuned = Station(Channel{}, {5, 0, 0});
    EXPECT_FALSE(untuned->Tune(Channel::Ghz24(15)));   // stays untuned
    EXPECT_EQ(untuned->Tuned(), Channel{});

    ASSERT_TRUE(sender->Transmit(Probe("x")));
    EXPECT_EQ(sender->Pending(), 0u) << "a radio does not hear itself";
    ASSERT_EQ(same->Pending(), 1u);
    EXPECT_EQ(adjacent->Pending(), 0u);
    EXPECT_EQ(otherBand->Pending(), 0u);
    EXPECT_EQ(untuned->Pending(), 0u);
    EXPECT_FALSE(untuned->Transmit(Probe("x"))) << "an untuned radio cannot send";

    // Popping the first frame empties the queue, so the count of 1 after retuning can only be the
    // second frame.
    auto f = same->Pop();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->channel, Channel::Ghz24(6));
    EXPECT_EQ(ClassifyFrame(f->frame), FrameKind::ProbeRequest);

    // Retuning moves the radio: now it hears channel 7 only.
    same->Tune(Channel::Ghz24(7));
    sender->Tune(Channel::Ghz24(7));
    sender->Transmit(Probe("y"));
    EXPECT_EQ(same->Pending(), 1u);
    EXPECT_EQ(adjacent->Pending(), 1u);
    // The medium counts transmissions, not deliveries: the first frame reached one radio and the
    // second two, yet the total is 2. The refused send of the untuned radio is not counted.
    EXPECT_EQ(medium.FramesOnAir(), 2u);
}

TEST_F(AirTest, RssiFallsWithDistanceAndFarFramesAreLost) {
    auto sender = Station(Channel::Ghz5(36));
    std::vector<std::shared_ptr<Radio>> at;
    for (double d : {0.5, 1.0, 10.0, 100.0, 1000.0}) at.push_back(Station(Channel::Ghz5(36), {d, 0, 0}));
    sender->Transmit(Probe());
    std::vector<int> rssi;
    // Stops before the fifth radio, the one at 1000 m, because that one must have nothing to pop.
    for (size_t i = 0; i < 4; i++) {
        auto f = at[i]->Pop();
        ASSERT_TRUE(f) << i;
        rssi.push_back(f->rssiDbm);
    }
    // Free-space loss at 1 m on 5180 MHz is 46.7 dB; exponent 3 adds 30 dB per decade.
    EXPECT_EQ(rssi[0], rssi[1]) << "closer than 1 m counts as 1 m";
    // 20 x log10(5180) is about 74.29, less 27.55 gives a loss of 46.74 dB, so 20 dBm arrives as
    // -26.74 and rounds to -27. The next two decades give -57 and -87; a step of exactly 30 dB
    // keeps the rounded differences exact.
    EXPECT_EQ(rssi[1], (int)std::lround(20 - (20 * std::log10(5180.0) - 27.55)));
    EXPECT_EQ(rssi[1] - rssi[2], 30);
    EXPECT_EQ(rssi[2] - rssi[3], 30);
    EXPECT_EQ(at[4]->Pending(), 0u) << "-127 dBm is below the sensitivity";

    // The same distance on 2.4 GHz loses less.
    EXPECT_GT(Medium::PathLossRssi(20, {}, {10, 0, 0}, Channel::Ghz24(1)),
              Medium::PathLossRssi(20, {}, {10, 0, 0}, Channel::Ghz5(36)));
    // Distance is three-dimensional.
    EXPECT_EQ(Medium::PathLossRssi(20, {}, {6, 8, 0}, Channel::Ghz24(1)),
              Medium::PathLossRssi(20, {}, {0, 0, 10}, Channel::Ghz24(1)));
    // Distances that overflow (or nearly do) stay at the floor, not at 0 dBm.
    EXPECT_EQ(Medium::PathLossRssi(20, {}, {1e308, 1e308, 0}, Channel::Ghz24(1)), Medium::kRssiFloorDbm);
    // Both coordinates are finite, but their difference of 2e308 is beyond the largest double,
    // about 1.8e308, and becomes infinity.
    EXPECT_EQ(Medium::PathLossRssi(20, {-1e308, 0, 0}, {1e308, 0, 0}, Channel::Ghz5(36)), Medium::kRssiFloorDbm);
    // This distance does not overflow: at 30 dB per decade, 30 decades make a loss of more than
    // 900 dB, which must still end at the floor.
    EXPECT_EQ(Medium::PathLossRssi(20, {}, {1e30, 0, 0}, Channel::Ghz24(1)), Medium::kRssiFloorDbm);
}

TEST_F(AirTest, CallbackTakesFramesInsteadOfTheQueue) {
    auto sender = Station(Channel::Ghz24(1));
    auto rx = Station(Channel::Ghz24(1), {3, 0, 0});
    std::vector<RxFrame> got;
    rx->SetReceiveCallback([&](const RxFrame& f) { got.push_back(f); });
    sender->Transmit(Probe("a"));
    sender->Transmit(Probe("b"));
    // Nothing sleeps between sending and checking, so the test relies on the callback having run
    // by the time Transmit returns.
    EXPECT_EQ(got.size(), 2u);
    EXPECT_EQ(rx->Pending(), 0u);
    EXPECT_EQ(SsidOf(got[1]), "b");
    // Clearing the callback puts the queue back in use: the third frame leaves got at 2 and raises
    // Pending to 1.
    rx->SetReceiveCallback(nullptr);
    sender->Transmit(Probe("c"));
    EXPECT_EQ(got.size(), 2u);
    EXPECT_EQ(rx->Pending(), 1u);
}

TEST_F(AirTest, WaitReceiveBlocksOnTheMachineClock) {
    auto rx = Station(Channel::Ghz24(1));
    auto tx = Station(Channel::Ghz24(1), {1, 0, 0});
    int64_t start = ossim::Now100ns();
    EXPECT_FALSE(rx->WaitReceive(20 * kMs)) << "nothing sent: times out";
    // Times are compared for equality, with no margin, so the simulated clock may move only by the
    // waits and sleeps of the test.
    EXPECT_EQ(ossim::Now100ns() - start, 20 * kMs);

    ossim::Thread sender("sender", [&] {
        ossim::SleepFor100ns(7 * kMs);
        tx->Transmit(Probe());
    });
    start = ossim::Now100ns();
    // The timeout is far longer than the sender's 7 ms sleep, so a return after 7 ms can only have
    // been caused by the frame.
    EXPECT_TRUE(rx->WaitReceive(1000 * kMs));
    EXPECT_EQ(ossim::Now100ns() - start, 7 * kMs);
    auto f = rx->Pop();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->time100ns - start, 7 * kMs);
    sender.Join();

    // A frame popped without waiting leaves the event set; the next wait
    // still lasts its full timeout.
    tx->Transmit(Probe());
    ASSERT_TRUE(rx->Pop());
    start = ossim::Now100ns();
    // A leftover event must not pass for a frame: the wait has to look at the queue again and go
    // on until the full 30 ms are over.
    EXPECT_FALSE(rx->WaitReceive(30 * kMs));
    EXPECT_EQ(ossim::Now100ns() - start, 30 * kMs);
}

TEST_F(AirTest, FullQueueDropsTheOldestAndCounts) {
    RadioOptions o;
    o.queueLimit = 3;
    // Added directly to the medium because the queue limit goes in through the options; the radio
    // then has to be tuned by hand.
    auto rx = medium.AddRadio(o);
    rx->Tune(Channel::Ghz24(1));
    auto tx = Station(Channel::Ghz24(1), {1, 0, 0});
    for (const char* s : {"1", "2", "3", "4", "5"}) tx->Transmit(Probe(s));
    // Five frames into a queue of three: "1" and "2" are pushed out, and "3", "4" and "5" remain
    // in order.
    EXPECT_EQ(rx->Dropped(), 2u);
    auto all = rx->Drain();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(SsidOf(all[0]), "3");
    EXPECT_EQ(SsidOf(all[2]), "5");
}

TEST_F(AirTest, TapSeesEveryChannelAndRadiosMayOutliveTheirMedium) {
    std::vector<Channel> seen;
    medium.SetTap([&](const std::string&, const RxFrame& f) { seen.push_back(f.channel); });
    auto a = Station(Channel::Ghz24(1));
    auto b = Station(Channel::Ghz5(149));
    a->Transmit(Probe());
    b->Transmit(Probe());
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], Channel::Ghz5(149));
    // The tap holds a reference to the local vector, while the medium belongs to the fixture and
    // lives longer, so the tap is removed before the test ends.
    medium.SetTap(nullptr);

    std::shared_ptr<Radio> orphan;
    {
        // The inner scope destroys this medium while the shared pointer outside keeps its radio
        // alive.
        Medium m;
        RadioOptions o;
        orphan = m.AddRadio(o);
        orphan->Tune(Channel::Ghz24(1));
    }
    EXPECT_TRUE(orphan->Transmit(Probe()));   // nobody hears it, nothing breaks
}

}  // namespace
}  // namespace airtest
