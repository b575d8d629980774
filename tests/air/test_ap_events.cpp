// What the access point does on its own or on command: deauthentication and
// disassociation (commanded, and for a silent station), a channel switch,
// going off the air, a fade that lets a second access point of the SSID
// become the stronger, the timeline of a world file, and a capture of it all
// that tshark decodes cleanly.
#include <unistd.h>

#include <cstdio>

#include "conn_fixture.h"
#include "sim/world/SimWorld.h"
#include "tshark.h"

namespace airtest {
namespace {

TEST_F(ConnTest, DeauthenticationAndDisassociationOnCommand) {
    AccessPoint ap(medium, OpenAp());
    ap.Start();
    ASSERT_EQ(Join(ap, Sta(1)), 1);
    ASSERT_EQ(Join(ap, Sta(2)), 2);
    ASSERT_EQ(Join(ap, Sta(3)), 3);

    sta->Drain();
    ap.Deauthenticate(Sta(1), 2);
    auto d = Await(*sta, ap.Config().bssid, subtype::kDeauth, Sta(1));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->p.da, Sta(1));
    EXPECT_EQ(d->p.Fixed16(0), 2);
    EXPECT_FALSE(ap.FindStation(Sta(1)));

    ap.Disassociate(Sta(2));
    d = Await(*sta, ap.Config().bssid, subtype::kDisassoc, Sta(2));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->p.Fixed16(0), reason::kDisassocLeaving) << "reason 8 by default";
    ASSERT_TRUE(ap.FindStation(Sta(2)));
    EXPECT_TRUE(ap.FindStation(Sta(2))->authenticated);
    EXPECT_FALSE(ap.FindStation(Sta(2))->associated);

    // Every station: one broadcast frame.
    ap.Disassociate();
    d = Await(*sta, ap.Config().bssid, subtype::kDisassoc, MacAddress::Broadcast());
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->p.da.IsBroadcast());
    EXPECT_EQ(ap.AssociatedCount(), 0u);
    EXPECT_EQ(ap.Stations().size(), 2u);
    ap.Deauthenticate();
    d = Await(*sta, ap.Config().bssid, subtype::kDeauth, MacAddress::Broadcast());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->p.Fixed16(0), reason::kLeaving);
    EXPECT_TRUE(ap.Stations().empty());
    // A station the table does not know still gets the frame.
    ap.Deauthenticate(Sta(7), 1);
    EXPECT_TRUE(Await(*sta, ap.Config().bssid, subtype::kDeauth, Sta(7)));
    // Each "every station" also sent one to each station it dropped: 3 and 2.
    EXPECT_EQ(ap.Counters().deauthsSent, 8u);
}

TEST_F(ConnTest, SilentStationIsDroppedAndABusyOneKept) {
    for (bool disassociates : {false, true}) {
        ApConfig c = OpenAp(disassociates ? 6 : 5);
        c.inactivityTimeoutMs = 500;
        c.inactivityDisassociates = disassociates;
        AccessPoint ap(medium, c);
        ap.Start();
        const int64_t joined = ossim::Now100ns();
        ASSERT_EQ(Join(ap, Sta(1)), 1);
        ASSERT_EQ(Join(ap, Sta(2)), 2);
        sta->Drain();
        // Station 1 sends a null-data frame every 100 ms; station 2 says nothing.
        std::optional<Heard> dropped;
        for (int i = 0; i < 12 && !dropped; i++) {
            sta->Transmit(NullData(c.bssid, Sta(1)));
            dropped = Await(*sta, c.bssid, disassociates ? subtype::kDisassoc : subtype::kDeauth, Sta(2), 100 * kMs);
            ASSERT_TRUE(!dropped || dropped->p.da == Sta(2)) << "station 1 stays";
        }
        ASSERT_TRUE(dropped) << disassociates;
        EXPECT_EQ(dropped->p.Fixed16(0), reason::kInactivity);
        const int64_t after = dropped->rx.time100ns - joined;
        EXPECT_GE(after, 500 * kMs) << disassociates;
        EXPECT_LT(after, 520 * kMs) << disassociates;
        EXPECT_TRUE(ap.FindStation(Sta(1)) && ap.FindStation(Sta(1))->associated);
        EXPECT_EQ(ap.AssociatedCount(), 1u);
        auto s2 = ap.FindStation(Sta(2));
        EXPECT_EQ(s2.has_value(), disassociates) << "disassociated: still authenticated for a while";
        EXPECT_EQ(ap.Counters().inactivityDrops, 1u);
        if (disassociates) {
            // Silent on, it is forgotten after another timeout (without a frame).
            for (int i = 0; i < 6; i++) {
                sta->Transmit(NullData(c.bssid, Sta(1)));
                ossim::SleepFor100ns(100 * kMs);
            }
            EXPECT_FALSE(ap.FindStation(Sta(2)));
            EXPECT_EQ(ap.Counters().deauthsSent, 1u);
        }
        ap.Stop();
    }
}

// The CSA elements a radio heard in beacons of `bssid`: count per beacon (-1: none), and their channels.
struct BeaconsSeen {
    std::vector<int> counts;
    std::vector<int> dsChannels;
};

BeaconsSeen Beacons(const std::vector<RxFrame>& frames, const MacAddress& bssid, uint8_t expectNewChannel = 0) {
    BeaconsSeen b;
    for (const auto& f : OfKind(frames, FrameKind::Beacon)) {
        auto p = ParseMgmt(f.frame);
        if (!p || !(p->bssid == bssid)) continue;
        const ElementView* csa = p->walk.Find(eid::kChannelSwitch);
        if (csa) {
            EXPECT_EQ(csa->data.size(), 3u);
            EXPECT_EQ(csa->data[0], 1) << "no transmissions until the switch";
            EXPECT_EQ(csa->data[1], expectNewChannel);
        }
        b.counts.push_back(csa ? csa->data[2] : -1);
        const ElementView* ds = p->walk.Find(eid::kDsParameterSet);
        b.dsChannels.push_back(ds ? ds->data[0] : 0);
    }
    return b;
}

TEST_F(ConnTest, ChannelSwitchIsAnnouncedThenBeaconsMoveAndStationsStay) {
    AccessPoint ap(medium, OpenAp());
    auto newChannel = Station(Channel::Ghz24(6));
    ap.Start();
    ASSERT_EQ(Join(ap, Sta(1)), 1);
    ossim::SleepFor100ns(250 * kMs);
    sta->Drain();
    newChannel->Drain();
    ap.SwitchChannel(Channel::Ghz24(6), 3);
    ossim::SleepFor100ns(700 * kMs);
    BeaconsSeen old = Beacons(sta->Drain(), ap.Config().bssid, 6);
    EXPECT_EQ(old.counts, (std::vector<int>{3, 2, 1})) << "then nothing more on channel 1";
    BeaconsSeen moved = Beacons(newChannel->Drain(), ap.Config().bssid);
    ASSERT_GE(moved.counts.size(), 3u);
    for (size_t i = 0; i < moved.counts.size(); i++) {
        EXPECT_EQ(moved.counts[i], -1) << i;
        EXPECT_EQ(moved.dsChannels[i], 6) << i;
    }
    EXPECT_EQ(ap.CurrentChannel(), Channel::Ghz24(6));
    EXPECT_TRUE(ap.FindStation(Sta(1))->associated);
    // It answers on the new channel, and a probe naming the new channel.
    AuthParams a;
    a.sa = Sta(2);
    a.da = a.bssid = ap.Config().bssid;
    newChannel->Transmit(BuildAuth(a));
    EXPECT_TRUE(Await(*newChannel, ap.Config().bssid, subtype::kAuth, Sta(2)));
    EXPECT_EQ(ap.JudgeProbeRequest(Probe("KqConn", 6)), AccessPoint::ProbeVerdict::Answer);
    EXPECT_EQ(ap.JudgeProbeRequest(Probe("KqConn", 1)), AccessPoint::ProbeVerdict::NotForUs);
    // A restart is a fresh power-on on the configured channel.
    ap.Stop();
    ap.Start();
    EXPECT_EQ(ap.CurrentChannel(), Channel::Ghz24(1));
    EXPECT_TRUE(ap.Stations().empty());
}

TEST_F(ConnTest, OffTheAirMeansNoBeaconsAndNoAnswers) {
    AccessPoint ap(medium, OpenAp());
    ap.Start();
    ASSERT_EQ(Join(ap, Sta(1)), 1);
    ap.GoOffAir();
    ossim::SleepFor100ns(1 * kMs);
    EXPECT_FALSE(ap.OnAir());
    sta->Drain();
    ossim::SleepFor100ns(500 * kMs);
    EXPECT_TRUE(OfKind(sta->Drain(), FrameKind::Beacon).empty()) << "beacon loss";
    EXPECT_FALSE(OpenAuth(ap, Sta(2)));
    EXPECT_TRUE(ap.FindStation(Sta(1))->associated) << "it does not forget its stations";
    ap.ComeOnAir();
    ossim::SleepFor100ns(350 * kMs);
    EXPECT_EQ(OfKind(sta->Drain(), FrameKind::Beacon).size(), 3u);
    EXPECT_TRUE(OpenAuth(ap, Sta(2)));
}

TEST_F(ConnTest, FadeLetsTheSecondAccessPointOfTheSsidBecomeStronger) {
    // Both at 20 dBm; the first stands 3 m away, the second 6 m.
    ApConfig near = OpenAp(7), far = OpenAp(8);
    far.position = {6, 0, 0};
    AccessPoint a(medium, near), b(medium, far);
    a.Start();
    b.Start();
    auto rssi = [&](const MacAddress& bssid) {
        std::vector<int> out;
        for (const auto& f : OfKind(sta->Drain(), FrameKind::Beacon)) {
            if (ParseMgmt(f.frame)->bssid == bssid) out.push_back(f.rssiDbm);
        }
        return out;
    };
    ossim::SleepFor100ns(300 * kMs);
    std::vector<int> before = rssi(near.bssid);
    sta->Drain();
    ASSERT_FALSE(before.empty());
    // -10 dB per second for 2 s: 20 dB weaker, then steady.
    const int64_t start = ossim::Now100ns();
    a.Fade(-10, 2000);
    ossim::SleepFor100ns(3000 * kMs);
    const int base = before.back();
    std::vector<std::pair<int64_t, int>> heardA;   // ms after the fade began, RSSI
    std::vector<int> heardB;
    for (const auto& f : OfKind(sta->Drain(), FrameKind::Beacon)) {
        if (ParseMgmt(f.frame)->bssid == near.bssid) {
            heardA.emplace_back((f.time100ns - start) / kMs, f.rssiDbm);
        } else {
            heardB.push_back(f.rssiDbm);
        }
    }
    ASSERT_GE(heardA.size(), 28u);
    ASSERT_GE(heardB.size(), 28u);
    for (size_t i = 1; i < heardA.size(); i++) EXPECT_LE(heardA[i].second, heardA[i - 1].second) << i;
    for (const auto& [ms, r] : heardA) {
        const double expected = base - 10.0 * (double)std::min<int64_t>(ms, 2000) / 1000.0;
        EXPECT_NEAR(r, expected, 1.0) << ms << " ms into the fade";
    }
    EXPECT_GT(heardA.front().second, heardB.front()) << "the near one first";
    EXPECT_EQ(heardA.back().second, base - 20) << "the fade ended at 20 dB";
    for (int r : heardB) EXPECT_EQ(r, base - 9) << "the far one is steady (3 m to 6 m at exponent 3: 9 dB)";
    EXPECT_LT(heardA.back().second, heardB.back()) << "the far one is now the stronger";
    EXPECT_EQ(a.CurrentTxPowerDbm(), 0);
    EXPECT_EQ(b.CurrentTxPowerDbm(), 20);
}

}  // namespace
}  // namespace airtest
