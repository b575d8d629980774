// Who hears a frame: a station's radio everything on its channel, an access
// point's radio only broadcast probe requests and frames to its BSSID; and
// access points as timed events: handlers on the queue, never on the
// sender's thread, and a blocking one on a thread of its own.
#include <atomic>

#include "air_fixture.h"

namespace airtest {
namespace {

MacAddress Bss(uint8_t last) { return MacAddress{{0x02, 0x4b, 0x51, 0x00, 0x30, last}}; }

// Builds the 24-byte header: frame control, a zero duration, three addresses and a zero sequence
// control. What each address means depends on the direction bits in fc1, so callers pass them in
// wire order.
Bytes Header(uint8_t fc0, uint8_t fc1, const MacAddress& a1, const MacAddress& a2, const MacAddress& a3) {
    Bytes f = {fc0, fc1, 0, 0};
    for (const MacAddress* m : {&a1, &a2, &a3}) f.insert(f.end(), m->b.begin(), m->b.end());
    f.push_back(0);
    f.push_back(0);
    return f;
}

Bytes Auth(const MacAddress& to) {
    Bytes f = Header(0xb0, 0x00, to, StationMac(), to);
    f.insert(f.end(), {0, 0, 1, 0, 0, 0});   // open system, sequence 1, success
    return f;
}

class DeliveryTest : public AirTest {
protected:
    // A bare radio with a BSSID and no access point behind it. The BSSID is what makes the medium
    // filter its frames, and with no one else reading the queue the test can count what arrives.
    std::shared_ptr<Radio> ApRadio(const MacAddress& bssid, Channel channel) {
        RadioOptions o;
        o.name = "ap " + bssid.ToString();
        o.position = {4, 0, 0};
        o.bssid = bssid;
        auto r = medium.AddRadio(o);
        r->Tune(channel);
        return r;
    }
};

TEST_F(DeliveryTest, AccessPointRadiosHearOnlyWhatIsForThem) {
    const Channel six = Channel::Ghz24(6);
    auto sender = Station(six);
    auto sta = Station(six, {1, 0, 0});
    auto ap1 = ApRadio(Bss(1), six);
    auto ap2 = ApRadio(Bss(2), six);
    // Shows that a matching BSSID is not enough: the channel must match too.
    auto ap1Elsewhere = ApRadio(Bss(1), Channel::Ghz24(11));   // the same BSSID on another channel

    ProbeRequestParams directed;
    directed.sa = StationMac();
    directed.da = directed.bssid = Bss(1);
    Bytes probeV1 = Probe();
    probeV1[0] = 0x41;   // protocol version 1: not a probe request
    // 0x02 marks a frame from the access point, so the addresses are receiver, BSSID and source.
    // The data frame below has 0x01, towards the access point, with the BSSID first.
    Bytes broadcastData = Header(0x08, 0x02, MacAddress::Broadcast(), Bss(1), Bss(1));
    Bytes data = Header(0x08, 0x01, Bss(1), StationMac(), Bss(1));
    data.insert(data.end(), {0xaa, 0xaa, 0x03, 0, 0, 0, 0x08, 0x00});
    Bytes deauth = Header(0xc0, 0x00, MacAddress::Broadcast(), Bss(2), Bss(2));
    deauth.insert(deauth.end(), {3, 0});

    // The three flags say who must hear the frame. The station column is true throughout, even for
    // frames that are too short or of the wrong version, while access point radios need a frame
    // that can be recognised as theirs.
    struct Row {
        const char* what;
        Bytes frame;
        bool station, ap1, ap2;
    } rows[] = {
        {"beacon of another BSS", BuildBeacon(MakeAp("other", 9, six), 0), true, false, false},
        {"broadcast probe request", Probe(), true, true, true},
        {"probe request to BSS 1", BuildProbeRequest(directed), true, true, false},
        {"authentication to BSS 1", Auth(Bss(1)), true, true, false},
        {"authentication to BSS 2", Auth(Bss(2)), true, false, true},
        {"data to BSS 1", data, true, true, false},
        {"authentication to nobody's BSSID", Auth(Bss(7)), true, false, false},
        {"broadcast deauthentication", deauth, true, false, false},
        {"broadcast data", broadcastData, true, false, false},
        {"probe request of version 1", probeV1, true, false, false},
        {"nine bytes", Bytes(9, 0x40), true, false, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_TRUE(sender->Transmit(r.frame));
        // No sleep is needed in between: the frame is in the queues when Transmit returns.
        // Draining after each row keeps the counts apart.
        EXPECT_EQ(sta->Drain().size(), r.station ? 1u : 0u);
        EXPECT_EQ(ap1->Drain().size(), r.ap1 ? 1u : 0u);
        EXPECT_EQ(ap2->Drain().size(), r.ap2 ? 1u : 0u);
        EXPECT_EQ(ap1Elsewhere->Pending(), 0u);
    }
    // The sender, the station and both access point radios on channel 6.
    EXPECT_EQ(medium.RadiosOn(six), 4u);

    // Retuning moves an access point's radio between channels, BSSID and all.
    ap1->Tune(Channel::Ghz24(11));
    EXPECT_EQ(medium.RadiosOn(six), 3u);
    EXPECT_EQ(medium.RadiosOn(Channel::Ghz24(11)), 2u);
    // The sender is still on channel 6, so the retuned radio must no longer hear its own BSSID
    // there.
    sender->Transmit(Auth(Bss(1)));
    EXPECT_EQ(ap1->Pending(), 0u);
    sender->Tune(Channel::Ghz24(11));
    sender->Transmit(Auth(Bss(1)));
    EXPECT_EQ(ap1->Pending(), 1u) << "both radios of BSS 1 on channel 11 hear it";
    EXPECT_EQ(ap1Elsewhere->Pending(), 1u);
    // This was the last owner, so the count below also requires that the medium does not keep the
    // radio alive.
    ap1.reset();   // a destroyed radio leaves the index
    EXPECT_EQ(medium.RadiosOn(Channel::Ghz24(11)), 2u);
    sender->Transmit(Auth(Bss(1)));
    // Its queue was not drained since the previous frame, hence two.
    EXPECT_EQ(ap1Elsewhere->Pending(), 2u);
    EXPECT_EQ(medium.RadioCount(), 4u);
}

// The first beacons are 1 ms apart, from 0 to 19 ms, so no two access points send at the same
// instant.
TEST_F(DeliveryTest, BeaconsReachStationsAndNotTheOtherAccessPoints) {
    const Channel one = Channel::Ghz24(1);
    std::vector<std::unique_ptr<AccessPoint>> aps;
    for (uint8_t i = 0; i < 20; i++) {
        ApConfig c = MakeAp("KqCrowd", (uint8_t)(0x40 + i), one);
        c.firstBeaconUs = 1000u * i;
        aps.push_back(std::make_unique<AccessPoint>(medium, c));
    }
    auto sta = Station(one);
    for (auto& a : aps) a->Start();
    ossim::SleepFor100ns(100 * kMs);   // one beacon each
    for (auto& a : aps) a->Stop();
    EXPECT_EQ(OfKind(sta->Drain(), FrameKind::Beacon).size(), 20u);
    EXPECT_EQ(medium.FramesOnAir(), 20u);
    // If the access points heard each other as well, each beacon would reach 20 radios and the
    // count would be 400.
    EXPECT_EQ(medium.Deliveries(), 20u) << "only the station hears the beacons";
}

// An access point that records where its handler ran and may block in it.
class RecordingAp : public AccessPoint {
public:
    RecordingAp(Medium& m, ApConfig c, ApThread t, int64_t blockFor = 0)
        : AccessPoint(m, std::move(c), t), blockFor_(blockFor) {}
    // Stops the handler while the members below still exist. The base destructor runs after they
    // are gone, too late for a handler that writes to them.
    ~RecordingAp() override { Stop(); }
    // Atomic because the handler writes these on another thread while the test reads them. The
    // start values remain if the handler does not run.
    std::atomic<uint64_t> thread{0};
    std::atomic<uint8_t> subtypeSeen{0xff};
    std::atomic<int64_t> ranAt{0};

protected:
    void OnManagementFrame(const ParsedMgmt& frame, const RxFrame&) override {
        thread = (uint64_t)(ULONG_PTR)PsGetCurrentThreadId();
        subtypeSeen = frame.subtype;
        ranAt = ossim::Now100ns();
        // Sleeps after recording, so ranAt is the time at which the handler began.
        if (blockFor_ > 0) ossim::SleepFor100ns(blockFor_);
    }

private:
    int64_t blockFor_;
};

TEST_F(DeliveryTest, ManagementFramesReachTheHandlerOnTheQueue) {
    const Channel six = Channel::Ghz24(6);
    ApConfig shared = MakeAp("KqShared", 0x51, six), own = MakeAp("KqOwn", 0x52, six);
    shared.firstBeaconUs = 0;
    shared.beaconIntervalTu = 10;   // 10.24 ms
    own.beaconIntervalTu = 1000;
    RecordingAp a(medium, shared, ApThread::Shared);
    // The 50 ms sleep spans almost five beacon intervals of the shared access point, enough to
    // reveal a delay if both ran on one thread.
    RecordingAp b(medium, own, ApThread::Own, 50 * kMs);   // its handler sleeps 50 ms
    auto sta = Station(six);
    a.Start();
    b.Start();
    const uint64_t me = (uint64_t)(ULONG_PTR)PsGetCurrentThreadId();
    const int64_t sent = ossim::Now100ns();
    sta->Transmit(Auth(shared.bssid));
    sta->Transmit(Auth(own.bssid));
    // Longer than the blocked handler, so it has finished before Stop is called.
    ossim::SleepFor100ns(100 * kMs);
    a.Stop();
    b.Stop();
    EXPECT_EQ(a.subtypeSeen.load(), subtype::kAuth);
    EXPECT_EQ(b.subtypeSeen.load(), subtype::kAuth);
    // The handler runs on another thread but at the same virtual instant as the Transmit.
    EXPECT_EQ(a.ranAt.load(), sent);
    EXPECT_NE(a.thread.load(), me) << "not run on the sender's thread";
    EXPECT_NE(b.thread.load(), me);
    EXPECT_NE(a.thread.load(), b.thread.load()) << "ApThread::Own runs on a thread of its own";
    EXPECT_EQ(a.Counters().otherManagement, 1u);

    // The shared access point kept its beacon times while the other slept.
    std::vector<int64_t> times;
    for (const auto& f : OfKind(sta->Drain(), FrameKind::Beacon)) {
        // The station hears both access points, so the other one's beacons are filtered out before
        // the gaps are measured.
        if (ParseMgmt(f.frame)->bssid == shared.bssid) times.push_back(f.time100ns);
    }
    ASSERT_GE(times.size(), 9u);
    // 10 TU is 10,240 us or 102,400 units. Equal gaps throughout mean that no beacon was late
    // during the other handler's sleep.
    for (size_t i = 1; i < times.size(); i++) EXPECT_EQ(times[i] - times[i - 1], 102400) << i;

    // Stopped, it ignores what it hears.
    sta->Transmit(Auth(shared.bssid));
    // Gives a wrongly queued handler time to run; without the wait the count could be unchanged
    // merely because it had not run yet.
    ossim::SleepFor100ns(5 * kMs);
    EXPECT_EQ(a.Counters().otherManagement, 1u);
}

}  // namespace
}  // namespace airtest
