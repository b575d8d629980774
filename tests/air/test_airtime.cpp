// Airtime: frame durations against the 802.11 timing formulas worked out by
// hand, and the medium holding a channel for each frame's exchange.
#include <unistd.h>

#include <cstdio>

#include "air/tshark.h"
#include "air_fixture.h"
#include "sim/air/Airtime.h"

namespace airtest {
namespace {

TEST(Airtime, DurationsFollowThePhyTiming) {
    const struct {
        AirRate rate;
        uint32_t psdu;
        Band band;
        uint32_t us;
        const char* how;
    } rows[] = {
        // 20 us preamble + SIGNAL; ceil((16 + 12000 + 6) / 216) = 56 symbols of 4 us.
        {AirRate::Legacy(54), 1500, Band::Ghz5, 244, "OFDM 54, 1500 bytes"},
        {AirRate::Legacy(54), 1500, Band::Ghz24, 250, "the same with 6 us signal extension"},
        // ceil((16 + 112 + 6) / 96) = 2 symbols.
        {AirRate::Legacy(24), 14, Band::Ghz5, 28, "an acknowledgement at 24"},
        // ceil(134 / 24) = 6 symbols.
        {AirRate::Legacy(6), 14, Band::Ghz5, 44, "an acknowledgement at 6"},
        // 192 us long preamble and PLCP header + 112 bits at 1 Mbit/s.
        {AirRate::Legacy(1), 14, Band::Ghz24, 304, "an acknowledgement at 1 Mbit/s"},
        // 192 + ceil(12000 / 11) = 192 + 1091.
        {AirRate::Legacy(11), 1500, Band::Ghz24, 1283, "CCK 11, long preamble"},
        {[] { AirRate r = AirRate::Legacy(11); r.shortPreamble = true; return r; }(), 1500, Band::Ghz24, 1187,
         "CCK 11, short preamble (96 us)"},
        {[] { AirRate r = AirRate::Legacy(1); r.shortPreamble = true; return r; }(), 14, Band::Ghz24, 304,
         "1 Mbit/s has no short preamble"},
        // 36 us HT mixed preamble (one HT-LTF); ceil(12022 / 260) = 47 symbols.
        {AirRate::HtMcs(7), 1500, Band::Ghz5, 224, "HT MCS 7, 20 MHz"},
        // 47 symbols of 3.6 us = 169.2 us, rounded to 172 at the 4 us boundary.
        {AirRate::HtMcs(7, false, true), 1500, Band::Ghz5, 208, "HT MCS 7, short GI"},
        // Two streams, two HT-LTFs (40 us preamble); ceil(12022 / 1080) = 12 symbols: 43.2 -> 44 us.
        {AirRate::HtMcs(15, true, true), 1500, Band::Ghz5, 84, "HT MCS 15, 40 MHz, short GI"},
        // VHT: 40 us preamble with VHT-SIG-B (one VHT-LTF); the 4-byte
        // A-MPDU delimiter: ceil((16 + 832 + 6) / 26) = 33 symbols.
        {AirRate::VhtMcs(0, 1), 100, Band::Ghz5, 172, "VHT MCS 0, one stream, 20 MHz"},
        // 3120 bits a symbol, two BCC encoders: ceil((16 + 12032 + 12) / 3120)
        // = 4 symbols of 3.6 us = 14.4 -> 16 us, after 44 us of preamble.
        {AirRate::VhtMcs(9, 2, 80, true), 1500, Band::Ghz5, 60, "VHT MCS 9, two streams, 80 MHz, short GI"},
        {AirRate::VhtMcs(9, 1, 20), 1500, Band::Ghz5, 0, "VHT MCS 9 with one stream at 20 MHz does not exist"},
        {AirRate::VhtMcs(6, 3, 80), 1500, Band::Ghz5, 0, "nor MCS 6 with three streams at 80 MHz"},
        {AirRate::VhtMcs(10, 1, 80), 1500, Band::Ghz5, 0, "nor MCS 10"},
        {AirRate::Legacy(7), 1500, Band::Ghz5, 0, "no such rate"},
    };
    for (const auto& r : rows) EXPECT_EQ(FrameAirtimeUs(r.rate, r.psdu, r.band), r.us) << r.how;

    // A 1496-byte frame (1500 with its FCS) to one station at 54 Mbit/s on
    // 5 GHz: 244 us, SIFS 16 us, the acknowledgement at 24 Mbit/s 28 us.
    EXPECT_EQ(ExchangeAirtimeUs(AirRate::Legacy(54), 1496, true, Band::Ghz5), 288u);
    EXPECT_EQ(ExchangeAirtimeUs(AirRate::Legacy(54), 1496, false, Band::Ghz5), 244u);
    // On 2.4 GHz: 250 + SIFS 10 + 34.
    EXPECT_EQ(ExchangeAirtimeUs(AirRate::Legacy(54), 1496, true, Band::Ghz24), 294u);
    EXPECT_EQ(AckRate(AirRate::Legacy(18)), AirRate::Legacy(12));
    EXPECT_EQ(AckRate(AirRate::Legacy(11)), AirRate::Legacy(2));
    EXPECT_EQ(AckRate(AirRate::HtMcs(0)), AirRate::Legacy(6));

    EXPECT_NEAR(AirRate::HtMcs(7, false, true).Mbps(), 72.2, 0.1);
    EXPECT_NEAR(AirRate::HtMcs(15, true, true).Mbps(), 300.0, 0.1);
    // 802.11ac's rate table.
    EXPECT_NEAR(AirRate::VhtMcs(9, 2, 80, true).Mbps(), 866.7, 0.1);
    EXPECT_NEAR(AirRate::VhtMcs(7, 1, 80, true).Mbps(), 325.0, 0.1);
    EXPECT_NEAR(AirRate::VhtMcs(9, 3, 20).Mbps(), 260.0, 0.1);
    EXPECT_NEAR(AirRate::VhtMcs(8, 1, 20).Mbps(), 78.0, 0.1);
    EXPECT_EQ(AckRate(AirRate::VhtMcs(9, 2, 80)), AirRate::Legacy(24));
    // The fastest offered rate, DSSS left out on 5 GHz; basic bits ignored.
    const Bytes bg = {0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6c};
    EXPECT_EQ(HighestRate(bg, Band::Ghz24), AirRate::Legacy(54));
    EXPECT_EQ(HighestRate(Bytes{0x82, 0x84, 0x8b, 0x96}, Band::Ghz24), AirRate::Legacy(11));
    EXPECT_EQ(HighestRate(Bytes{0x96, 0x8e}, Band::Ghz5), AirRate::Legacy(6)) << "11 and 7 Mbit/s are no 5 GHz rates";
    EXPECT_EQ(HighestRate(Bytes{}, Band::Ghz24), AirRate::Legacy(1));
}

// An access point's radio 3 m away on channel 36.
std::shared_ptr<Radio> AccessPointOn36(Medium& medium, const MacAddress& bssid) {
    RadioOptions o;
    o.name = "ap";
    o.position = {3, 0, 0};
    o.bssid = bssid;
    auto ap = medium.AddRadio(o);
    ap->Tune(Channel::Ghz5(36));
    return ap;
}

// A data frame to the access point's BSSID, `bytes` long in all.
Bytes DataTo(const MacAddress& bssid, size_t bytes) {
    Bytes f(bytes, 0);
    f[0] = 0x08;   // data
    f[1] = 0x01;   // to DS
    std::copy(bssid.b.begin(), bssid.b.end(), f.begin() + 4);
    const MacAddress station = StationMac();
    std::copy(station.b.begin(), station.b.end(), f.begin() + 10);
    std::copy(bssid.b.begin(), bssid.b.end(), f.begin() + 16);
    return f;
}

TEST_F(AirTest, WithAirtimeFramesHoldTheChannelAndArriveAtTheirEnd) {
    medium.SetAirtime(true);
    const MacAddress bssid{{0x02, 0x4b, 0x51, 0x00, 0x20, 0x01}};
    auto ap = AccessPointOn36(medium, bssid);
    auto sta = Station(Channel::Ghz5(36));
    sta->SetDataRate(AirRate::Legacy(54));
    const std::string capture = testing::TempDir() + "kq_airtime_" + std::to_string(getpid()) + ".pcap";
    std::string error;
    ASSERT_TRUE(medium.StartCapture(capture, &error)) << error;

    // Two 1496-byte frames back to back at the radio's 54 Mbit/s, then one
    // at a rate the sender fixes, then a broadcast probe at the basic rate.
    const int64_t t0 = (int64_t)KeQueryInterruptTime();
    ASSERT_TRUE(sta->Transmit(DataTo(bssid, 1496)));
    EXPECT_EQ(ap->Pending(), 0u) << "delivered at the frame's end, not at once";
    ASSERT_TRUE(sta->Transmit(DataTo(bssid, 1496)));
    ASSERT_TRUE(sta->Transmit(DataTo(bssid, 1496), AirRate::Legacy(6)));
    const Medium::Charge fixed = medium.LastCharge();
    EXPECT_EQ(fixed.rate, AirRate::Legacy(6));
    // 20 + 4 * ceil(12022 / 24) = 2024 us, SIFS 16, the acknowledgement at 6: 44.
    EXPECT_EQ(fixed.frameUs, 2024u);
    EXPECT_EQ(fixed.exchangeUs, 2084u);
    EXPECT_EQ(fixed.start100ns, t0 + 2 * 2880) << "after the two exchanges before it";
    ASSERT_TRUE(sta->Transmit(Probe("x")));
    EXPECT_EQ(medium.LastCharge().rate, AirRate::Legacy(6));

    std::vector<RxFrame> got;
    while (got.size() < 4 && ap->WaitReceive(100 * kMs)) {
        while (auto f = ap->Pop()) got.push_back(*f);
    }
    ASSERT_EQ(got.size(), 4u) << "the three data frames and the broadcast probe";
    EXPECT_EQ(got[0].time100ns, t0);
    EXPECT_EQ(got[1].time100ns, t0 + 2880);
    EXPECT_EQ(got[2].time100ns, t0 + 5760);
    EXPECT_EQ(got[3].time100ns, t0 + 5760 + 20840) << "a frame to a group is not acknowledged: no SIFS after it";
    EXPECT_EQ(ClassifyFrame(got[3].frame), FrameKind::ProbeRequest);
    EXPECT_GE((int64_t)KeQueryInterruptTime(), t0 + 5760 + 20240) << "the last data frame arrived at its end";
    const uint32_t probeUs = ExchangeAirtimeUs(AirRate::Legacy(6), (uint32_t)Probe("x").size(), false, Band::Ghz5);
    EXPECT_EQ(probeUs, FrameAirtimeUs(AirRate::Legacy(6), (uint32_t)Probe("x").size() + 4, Band::Ghz5));
    EXPECT_EQ(medium.BusyUs(Channel::Ghz5(36)), 288u + 288u + 2084u + probeUs);

    // tshark sees the frames spaced as the air sent them, with their rates.
    ASSERT_TRUE(medium.StopCapture(&error)) << error;
    if (HaveTshark()) {
        std::string out = TsharkFields("-r '" + capture + "' -T fields -E separator=' ' -e radiotap.datarate -e radiotap.mactime");
        std::vector<std::pair<double, uint64_t>> rows;
        double rate;
        unsigned long long mac;
        const char* p = out.c_str();
        int n;
        while (std::sscanf(p, "%lf %llu%n", &rate, &mac, &n) == 2) {
            rows.emplace_back(rate, mac);
            p += n;
        }
        ASSERT_EQ(rows.size(), 4u) << out;
        EXPECT_EQ(rows[0].first, 54);
        EXPECT_EQ(rows[2].first, 6);
        EXPECT_EQ(rows[3].first, 6);
        EXPECT_EQ(rows[1].second - rows[0].second, 288u);
        EXPECT_EQ(rows[2].second - rows[1].second, 288u);
        EXPECT_EQ(rows[3].second - rows[2].second, 2084u);
    }
    ::unlink(capture.c_str());
}

TEST_F(AirTest, WithAirtimeAnAmpduIsOnePpduAndItsMpdusArriveTogether) {
    // Each MPDU behind a 4-byte delimiter with its FCS, padded to 4 bytes
    // but the last: 4 + 1536, 4 + 1536, 4 + 1535.
    const uint32_t sizes[] = {1532, 1532, 1531};
    EXPECT_EQ(AmpduPsduBytes(sizes), 4619u);
    const AirRate vht7 = AirRate::VhtMcs(7, 2, 80, true);
    // 4620 bytes: 36,960 + 16 + 6 bits at 2,340 a symbol = 16 symbols of
    // 3.6 us = 60 us after the 44 us VHT preamble; SIFS 16; the 32-byte
    // block ack at 24 Mbit/s 20 + 3 symbols = 32 us.
    const uint32_t three[] = {1532, 1532, 1532};
    EXPECT_EQ(AmpduExchangeUs(vht7, three, Band::Ghz5), 152u);
    // 64 of them: 98,560 bytes, 337 symbols rounded to 1216 us: 1308 in all.
    const std::vector<uint32_t> full(64, 1532);
    EXPECT_EQ(AmpduExchangeUs(vht7, full, Band::Ghz5), 1308u);
    EXPECT_EQ(AmpduExchangeUs(AirRate::Legacy(54), three, Band::Ghz5), 0u) << "no A-MPDU at a legacy rate";

    medium.SetAirtime(true);
    const MacAddress bssid{{0x02, 0x4b, 0x51, 0x00, 0x20, 0x02}};
    auto ap = AccessPointOn36(medium, bssid);
    auto sta = Station(Channel::Ghz5(36));
    const std::string capture = testing::TempDir() + "kq_ampdu_" + std::to_string(getpid()) + ".pcap";
    std::string error;
    ASSERT_TRUE(medium.StartCapture(capture, &error)) << error;
    const int64_t t0 = (int64_t)KeQueryInterruptTime();
    std::vector<Bytes> mpdus;
    for (uint8_t i = 0; i < 3; i++) {
        Bytes f = DataTo(bssid, 1532);
        f[0] = 0x88;   // QoS data
        f[22] = (uint8_t)(i << 4);
        mpdus.push_back(f);
    }
    ASSERT_TRUE(sta->TransmitAmpdu(mpdus, vht7));
    const Medium::Charge c = medium.LastCharge();
    EXPECT_EQ(c.frameUs, 104u);
    EXPECT_EQ(c.exchangeUs, 152u);
    std::vector<RxFrame> got;
    while (got.size() < 3 && ap->WaitReceive(100 * kMs)) {
        while (auto f = ap->Pop()) got.push_back(*f);
    }
    ASSERT_EQ(got.size(), 3u);
    for (uint8_t i = 0; i < 3; i++) {
        EXPECT_EQ(got[i].frame[22], i << 4) << "in the order they were put in";
        EXPECT_EQ(got[i].time100ns, t0) << "all of the PPDU at once";
    }
    EXPECT_EQ(medium.BusyUs(Channel::Ghz5(36)), 152u);
    ASSERT_TRUE(medium.StopCapture(&error)) << error;
    if (HaveTshark()) {
        const std::string out = TsharkFields("-r '" + capture +
                                             "' -T fields -E separator=, -e radiotap.ampdu.reference "
                                             "-e radiotap.ampdu.flags.last -e radiotap.vht.mcs.0 -e wlan.seq");
        EXPECT_EQ(out, "1,0,7,0\n1,0,7,1\n1,1,7,2\n");
        EXPECT_EQ(TsharkFields("-r '" + capture + "' -Y _ws.malformed"), "");
    }
    ::unlink(capture.c_str());
}

TEST_F(AirTest, WithAirtimeARadioThatLeftTheChannelMissesTheFrame) {
    medium.SetAirtime(true);
    auto a = Station(Channel::Ghz24(1));
    auto b = Station(Channel::Ghz24(1), {3, 0, 0});
    auto c = Station(Channel::Ghz24(1), {4, 0, 0});
    ASSERT_TRUE(a->Transmit(Probe("x")));
    b->Tune(Channel::Ghz24(6));   // gone before the frame ended
    ASSERT_TRUE(c->WaitReceive(100 * kMs));
    EXPECT_EQ(b->Pending(), 0u);
    EXPECT_EQ(c->Pending(), 1u);
}

// A frame that waits for a busy channel goes on the air when the channel is
// free: a radio that tuned in while it waited hears it, one that tuned in
// after a frame began does not.
TEST_F(AirTest, WithAirtimeARadioThatTunedInWhileAFrameWaitedHearsIt) {
    medium.SetAirtime(true);
    auto a = Station(Channel::Ghz24(1));
    auto b = Station(Channel::Ghz24(6), {2, 0, 0});
    ASSERT_TRUE(a->Transmit(Probe("x")));   // 1 Mbit/s: several hundred microseconds
    ASSERT_TRUE(a->Transmit(Probe("y")));   // waits for "x" to end
    ossim::SleepFor100ns(1000);             // 100 us into "x"
    b->Tune(Channel::Ghz24(1));
    ASSERT_TRUE(b->WaitReceive(100 * kMs));
    std::vector<RxFrame> got = b->Drain();
    ossim::SleepFor100ns(10 * kMs);
    for (auto& f : b->Drain()) got.push_back(f);
    ASSERT_EQ(got.size(), 1u) << "\"y\" only: \"x\" was on the air before the radio came";
    EXPECT_EQ(got[0].frame, Probe("y"));
}

// A channel the beacons alone would overfill: an access point drops a
// beacon the channel cannot carry before its next target time instead of
// queueing it, so the backlog stays under one interval and every target
// time ends in a beacon sent or one dropped.
TEST_F(AirTest, WithAirtimeASaturatedChannelDropsTheBeaconsThatMissedTheirTarget) {
    medium.SetAirtime(true);
    const Channel ch = Channel::Ghz24(1);
    constexpr int kAps = 10;
    constexpr int64_t kInterval = 100 * 1024 * 10;   // 100 TU
    std::vector<std::unique_ptr<AccessPoint>> aps;
    for (int i = 0; i < kAps; i++) {
        ApConfig c = MakeAp("crowd", (uint8_t)(0x40 + i), ch);
        c.firstBeaconUs = (uint32_t)(i * 1000);
        // About 2 KB of beacon: 16 ms at 1 Mbit/s, ten of them 160 ms a 102.4 ms interval.
        for (int e = 0; e < 8; e++) c.extraElements.push_back(Element{eid::kVendor, Bytes(250, (uint8_t)e)});
        aps.push_back(std::make_unique<AccessPoint>(medium, c));
    }
    const int64_t start = ossim::Now100ns();
    for (auto& ap : aps) ap->Start();
    constexpr int kIntervals = 10;
    for (int n = 0; n < kIntervals; n++) {
        ossim::SleepFor100ns(kInterval);
        EXPECT_LE(medium.FreeAt100ns(ch) - ossim::Now100ns(), 2 * kInterval) << "the backlog grows at interval " << n;
    }
    for (auto& ap : aps) ap->Stop();
    const int64_t elapsed = ossim::Now100ns() - start;
    uint64_t sent = 0, missed = 0;
    for (auto& ap : aps) {
        ApCounters k = ap->Counters();
        // Each target time passed: a beacon sent or one dropped.
        EXPECT_GE(k.beacons + k.beaconsMissed, (uint64_t)kIntervals);
        EXPECT_LE(k.beacons + k.beaconsMissed, (uint64_t)kIntervals + 1);
        sent += k.beacons;
        missed += k.beaconsMissed;
    }
    EXPECT_GT(missed, 0u);
    // What was sent fits the time the channel had (plus the last interval's backlog).
    EXPECT_LE((int64_t)medium.BusyUs(ch) * 10, elapsed + 2 * kInterval) << sent << " beacons sent";
}

}  // namespace
}  // namespace airtest
