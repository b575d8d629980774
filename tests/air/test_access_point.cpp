// The fake access point on its own: beacon timing on the virtual clock, what
// its beacons carry, which probe requests it answers, hidden SSIDs, and the
// beacon mutators that driver tests use to feed malformed beacons.
#include "air_fixture.h"

namespace airtest {
namespace {

using Verdict = AccessPoint::ProbeVerdict;

// Two access points share channel 6 with different intervals and offsets, so each must keep its
// own schedule. Sending times can be compared exactly, because sleeping advances the virtual clock
// and not real time.
TEST_F(AirTest, BeaconsArriveAtTheIntervalOnTheVirtualClock) {
    ApConfig fast = MakeAp("fast", 1, Channel::Ghz24(6));
    fast.beaconIntervalTu = 50;
    fast.firstBeaconUs = 0;
    ApConfig slow = MakeAp("slow", 2, Channel::Ghz24(6));
    slow.beaconIntervalTu = 100;
    slow.firstBeaconUs = 5000;
    AccessPoint a(medium, fast), b(medium, slow);
    auto sta = Station(Channel::Ghz24(6));
    // Taken before either Start, so an offset of 0 must give a first beacon at exactly this
    // instant, and an offset of 5000 us one that is 50,000 units later.
    int64_t start = ossim::Now100ns();
    a.Start();
    b.Start();
    // The window ends between beacons for both: the fast one sends at 972.8 ms and would next send
    // at 1024 ms, the slow one at 926.6 ms and then 1029 ms. A length close to a beacon time would
    // make the counts depend on how Stop and the beacon are ordered.
    ossim::SleepFor100ns(1000 * kMs);
    a.Stop();
    b.Stop();
    auto frames = OfKind(sta->Drain(), FrameKind::Beacon);
    std::vector<int64_t> ta, tb;
    std::vector<uint64_t> tsfA;
    for (const auto& f : frames) {
        auto p = ParseMgmt(f.frame);
        ASSERT_TRUE(p);
        (p->bssid == fast.bssid ? ta : tb).push_back(f.time100ns - start);
        // The timestamp inside the frame is kept apart from the receive time, since the two use
        // different units and are checked separately.
        if (p->bssid == fast.bssid) tsfA.push_back(p->timestamp);
        EXPECT_EQ(p->beaconInterval, p->bssid == fast.bssid ? 50 : 100);
    }
    // 1 TU = 1024 us: 50 TU = 512,000 (100 ns units).
    ASSERT_EQ(ta.size(), 20u);   // at 0, 51.2 ms, ... 972.8 ms
    ASSERT_EQ(tb.size(), 10u);   // at 5 ms, 107.4 ms, ... 926.6 ms
    EXPECT_EQ(ta[0], 0);
    EXPECT_EQ(tb[0], 50000);
    for (size_t i = 1; i < ta.size(); i++) EXPECT_EQ(ta[i] - ta[i - 1], 512000) << i;
    for (size_t i = 1; i < tb.size(); i++) EXPECT_EQ(tb[i] - tb[i - 1], 1024000) << i;
    // 50 TU * 1024 = 51,200 us, the same step as the 512,000 units between receive times.
    for (size_t i = 1; i < tsfA.size(); i++) EXPECT_EQ(tsfA[i] - tsfA[i - 1], 51200u) << "TSF in us";
    EXPECT_EQ(a.Counters().beacons, 20u);
}

// If the second Start launched another schedule, the first window would hold twice the three
// beacons expected. After the restart, two beacons within 150 ms show that the schedule begins
// anew at Start.
TEST_F(AirTest, StoppedAccessPointIsSilentAndCanRestart) {
    AccessPoint ap(medium, MakeAp("restart", 3, Channel::Ghz24(1)));
    auto sta = Station(Channel::Ghz24(1));
    ap.Start();
    ap.Start();   // a second start is a no-op
    ossim::SleepFor100ns(250 * kMs);
    ap.Stop();
    ap.Stop();
    // Drain empties the queue, so the Pending check after the 500 ms pause sees just what was sent
    // after Stop.
    size_t heard = sta->Drain().size();
    EXPECT_EQ(heard, 3u);
    ossim::SleepFor100ns(500 * kMs);
    EXPECT_EQ(sta->Pending(), 0u);
    ap.Start();
    ossim::SleepFor100ns(150 * kMs);
    EXPECT_EQ(sta->Drain().size(), 2u);
    // The destructor stops the running thread.
}

// Builds frames directly, without Start, and checks them byte by byte. The configuration turns on
// each optional element at once, and channel 36 makes the 5 GHz rules apply.
TEST_F(AirTest, BeaconCarriesTheConfiguredElements) {
    ApConfig c = MakeAp("KqFull", 4, Channel::Ghz5(36));
    c.ht = HtConfig{};
    c.ht->secondary = SecondaryChannel::Above;
    c.ht->width40 = true;
    c.vht = VhtConfig{};
    // The group cipher, the pairwise list, the key management list and the RSN capabilities, in
    // the order in which they appear in the encoded element below.
    c.rsn = SecurityConfig{"CCMP", {"CCMP"}, {"PSK", "SAE"}, 0x0080};
    c.wmm = WmmConfig{true};
    c.country = CountryConfig{};
    c.dtimPeriod = 3;
    c.extraElements.push_back(Element{eid::kVendor, {0x00, 0x11, 0x22, 0x01}});
    AccessPoint ap(medium, c);
    // The arguments are the timestamp, the DTIM count and the sequence number. Each has a distinct
    // value, so a mix-up between them shows in the checks below.
    Bytes beacon = ap.BuildBeacon(0x1122334455667788ull, 2, 7);
    auto p = ParseMgmt(beacon);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->subtype, subtype::kBeacon);
    EXPECT_TRUE(p->da.IsBroadcast());
    EXPECT_EQ(p->sa, c.bssid);
    EXPECT_EQ(p->bssid, c.bssid);
    EXPECT_EQ(p->sequence, 7);
    EXPECT_EQ(p->timestamp, 0x1122334455667788ull);
    EXPECT_EQ(p->capability, 0x0011) << "ESS and privacy; no 2.4 GHz preamble/slot bits";
    EXPECT_EQ(p->walk.end, WalkEnd::Clean);
    EXPECT_FALSE(p->walk.duplicates);

    // Find yields the first element with the id, or null when there is none. Each use that reads
    // the data is therefore preceded by an ASSERT, which ends the test before a null pointer is
    // followed.
    auto el = [&](uint8_t id) { return p->walk.Find(id); };
    ASSERT_TRUE(el(eid::kSsid));
    EXPECT_EQ(ToText(el(eid::kSsid)->data), "KqFull");
    ASSERT_TRUE(el(eid::kSupportedRates));
    // The high bit marks a basic rate and the rest counts units of 500 kbit/s: 0x80 | 12 = 0x8c.
    EXPECT_EQ(el(eid::kSupportedRates)->data[0], 0x8c) << "6 Mbit/s basic";
    EXPECT_EQ(el(eid::kExtendedRates), nullptr) << "5 GHz needs no extended rates";
    ASSERT_TRUE(el(eid::kDsParameterSet));
    EXPECT_EQ(el(eid::kDsParameterSet)->data[0], 36);
    ASSERT_TRUE(el(eid::kTim));
    // The first TIM byte is the DTIM count passed to BuildBeacon, the second the configured
    // period; a valid count stays below the period.
    EXPECT_EQ(el(eid::kTim)->data[0], 2);
    EXPECT_EQ(el(eid::kTim)->data[1], 3);
    ASSERT_TRUE(el(eid::kCountry));
    EXPECT_EQ(ToText(el(eid::kCountry)->data.subspan(0, 2)), "US");
    // The standard has the country element padded to an even length, so a lone odd byte would show
    // that the padding is gone.
    EXPECT_EQ(el(eid::kCountry)->data.size() % 2, 0u);
    EXPECT_EQ(el(eid::kErp), nullptr);
    ASSERT_TRUE(el(eid::kRsn));
    Bytes rsn(el(eid::kRsn)->data.begin(), el(eid::kRsn)->data.end());
    // Fields are little-endian: version 1, group CCMP, one pairwise suite (CCMP), two key
    // management suites (PSK as 02, SAE as 08), then capabilities 0x0080 stored as 80 00.
    EXPECT_EQ(ToHex(rsn), "0100" "000fac04" "0100" "000fac04" "0200" "000fac02" "000fac08" "8000");
    ASSERT_TRUE(el(eid::kHtCapabilities));
    EXPECT_EQ(el(eid::kHtCapabilities)->data.size(), 26u);
    ASSERT_TRUE(el(eid::kHtOperation));
    EXPECT_EQ(el(eid::kHtOperation)->data.size(), 22u);
    EXPECT_EQ(el(eid::kHtOperation)->data[0], 36);
    // The low two bits give the secondary channel offset (1 is above) and bit 2 permits any
    // channel width: 0x01 | 0x04 = 0x05.
    EXPECT_EQ(el(eid::kHtOperation)->data[1], 0x05) << "secondary above, any width";
    ASSERT_TRUE(el(eid::kVhtCapabilities));
    EXPECT_EQ(el(eid::kVhtCapabilities)->data.size(), 12u);
    ASSERT_TRUE(el(eid::kVhtOperation));
    EXPECT_EQ(el(eid::kVhtOperation)->data.size(), 5u);
    // Width code 1 stands for 80 MHz; the next byte is the centre channel of the block.
    EXPECT_EQ(el(eid::kVhtOperation)->data[0], 1);
    EXPECT_EQ(el(eid::kVhtOperation)->data[1], 42) << "80 MHz block of 36-48";
    // One vendor element comes from WMM and one from extraElements. Find returns the first, so the
    // checks below also require WMM to be placed ahead of the extra elements.
    ASSERT_EQ(p->walk.Count(eid::kVendor), 2u);
    const ElementView* wmm = el(eid::kVendor);
    EXPECT_EQ(wmm->data.size(), 24u);
    // The OUI and type 2, subtype 1, version 1, then QoS info 0x80 and a reserved byte. Four
    // access categories of 4 bytes follow, which gives 8 + 16 = 24 bytes.
    EXPECT_EQ(ToHex(Bytes(wmm->data.begin(), wmm->data.begin() + 8)), "0050f20201018000");

    // The probe response is the beacon without the TIM.
    Bytes response = ap.BuildProbeResponse(StationMac(), 0);
    auto r = ParseMgmt(response);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->subtype, subtype::kProbeResponse);
    EXPECT_EQ(r->da, StationMac());
    EXPECT_EQ(r->walk.Find(eid::kTim), nullptr);
    // Exactly one element fewer, so nothing besides the TIM may be dropped from or added to the
    // response.
    EXPECT_EQ(r->walk.elements.size(), p->walk.elements.size() - 1);
}

// The 2.4 GHz counterpart of the test above: ERP and extended rates appear, and the capability
// field gains 0x0020 and 0x0400 on top of ESS and privacy (0x0011).
TEST_F(AirTest, TwoPointFourGhzDefaultsAndWpa) {
    ApConfig c = MakeAp("KqMixed", 5, Channel::Ghz24(11));
    c.wpa = SecurityConfig{"TKIP", {"TKIP"}, {"PSK"}, 0};
    AccessPoint ap(medium, c);
    Bytes beacon = ap.BuildBeacon(0);
    auto p = ParseMgmt(beacon);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->capability, 0x0431) << "ESS, privacy, short preamble, short slot";
    ASSERT_TRUE(p->walk.Find(eid::kErp));
    ASSERT_TRUE(p->walk.Find(eid::kExtendedRates));
    // The supported rates element holds at most eight rates, so of the twelve 802.11b/g rates four
    // spill over into this one.
    EXPECT_EQ(p->walk.Find(eid::kExtendedRates)->data.size(), 4u);
    const ElementView* wpa = p->walk.Find(eid::kVendor);
    ASSERT_TRUE(wpa);
    // WPA travels in a vendor element of type 1. After version 1 come the group suite, one
    // pairwise suite and one key management suite. TKIP and PSK are both number 2 in their own
    // lists, which is why the same four bytes occur three times.
    EXPECT_EQ(ToHex(Bytes(wpa->data.begin(), wpa->data.end())), "0050f201" "0100" "0050f202" "0100" "0050f202" "0100" "0050f202");
}

// Both access points judge each frame without being started, so the verdict depends on the frame
// and the configuration, with no timing involved.
TEST_F(AirTest, ProbeRequestRules) {
    ApConfig visible = MakeAp("KqVisible", 6, Channel::Ghz24(6));
    ApConfig hidden = MakeAp("KqHidden", 7, Channel::Ghz24(6));
    hidden.hidden = HiddenMode::EmptySsid;
    AccessPoint v(medium, visible), h(medium, hidden);

    // The SSID stays empty, which makes this a wildcard request sent to one BSSID. The hidden
    // access point must return NotForUs for it and not HiddenWildcard, so the address is judged
    // before the SSID.
    auto directedTo = [](const MacAddress& bssid) {
        ProbeRequestParams p;
        p.sa = StationMac();
        p.da = p.bssid = bssid;
        return BuildProbeRequest(p);
    };
    Bytes truncated = Probe("KqVisible");
    // Cutting the last three bytes leaves an element whose length field reaches beyond the end of
    // the frame.
    truncated.resize(truncated.size() - 3);
    // An SSID has at most 32 bytes, so 33 is the smallest length that must be refused.
    Bytes longSsid = Probe(std::string(33, 'a'));
    ProbeRequestParams noSsid;
    noSsid.sa = StationMac();
    Bytes missingSsid = BuildProbeRequest(noSsid);
    // A probe request has no fixed fields, so its elements begin right after the 24-byte header.
    // The empty SSID element is two bytes there, id 0 and length 0.
    missingSsid.erase(missingSsid.begin() + 24, missingSsid.begin() + 26);   // drop the empty SSID element

    // Each row gives one frame and the verdict expected from either access point. The channel 5
    // row shows that a request naming another channel is NotForUs even for the hidden one, so the
    // channel counts before the wildcard rule. The header row has the right first byte but too few
    // bytes for a management header.
    struct Row {
        const char* what;
        Bytes frame;
        Verdict visible, hidden;
    } rows[] = {
        {"wildcard", Probe(), Verdict::Answer, Verdict::HiddenWildcard},
        {"directed to visible", Probe("KqVisible"), Verdict::Answer, Verdict::NotForUs},
        {"directed to hidden", Probe("KqHidden"), Verdict::NotForUs, Verdict::Answer},
        {"prefix of the SSID", Probe("KqVis"), Verdict::NotForUs, Verdict::NotForUs},
        {"wildcard naming our channel", Probe("", 6), Verdict::Answer, Verdict::HiddenWildcard},
        {"wildcard heard from channel 5", Probe("", 5), Verdict::NotForUs, Verdict::NotForUs},
        {"unicast to the visible BSSID", directedTo(visible.bssid), Verdict::Answer, Verdict::NotForUs},
        {"element past the end", truncated, Verdict::Malformed, Verdict::Malformed},
        {"SSID of 33 bytes", longSsid, Verdict::Malformed, Verdict::Malformed},
        {"no SSID element", missingSsid, Verdict::Malformed, Verdict::Malformed},
        {"a beacon", v.BuildBeacon(0), Verdict::Malformed, Verdict::Malformed},
        {"header only", Bytes(10, 0x40), Verdict::Malformed, Verdict::Malformed},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(v.JudgeProbeRequest(r.frame), r.visible) << r.what;
        EXPECT_EQ(h.JudgeProbeRequest(r.frame), r.hidden) << r.what;
    }
}

TEST_F(AirTest, ProbeResponsesOnTheAir) {
    ApConfig visible = MakeAp("KqVisible", 8, Channel::Ghz24(6));
    ApConfig hidden = MakeAp("KqHidden", 9, Channel::Ghz24(6));
    hidden.hidden = HiddenMode::EmptySsid;
    ApConfig elsewhere = MakeAp("KqElsewhere", 10, Channel::Ghz24(1));
    // 1000 TU is 1024 ms, far longer than this whole test, so no second beacon falls into it.
    for (ApConfig* c : {&visible, &hidden, &elsewhere}) c->beaconIntervalTu = 1000;   // keep beacons out of the way
    visible.probeResponseDelayUs = 250;
    AccessPoint v(medium, visible), h(medium, hidden), e(medium, elsewhere);
    v.Start();
    h.Start();
    e.Start();
    auto sta = Station(Channel::Ghz24(6));
    ossim::SleepFor100ns(10 * kMs);   // past the first beacons
    sta->Drain();

    // Read just before Transmit so that the difference below is the response delay alone: 250 us
    // is 2500 units. Equality also requires that the frames themselves take no time on this
    // medium.
    int64_t sent = ossim::Now100ns();
    sta->Transmit(Probe());
    ossim::SleepFor100ns(5 * kMs);
    auto wildcard = OfKind(sta->Drain(), FrameKind::ProbeResponse);
    ASSERT_EQ(wildcard.size(), 1u) << "only the visible one on channel 6 answers";
    EXPECT_EQ(SsidOf(wildcard[0]), "KqVisible");
    EXPECT_EQ(wildcard[0].time100ns - sent, 2500) << "after its response delay";
    EXPECT_EQ(ParseMgmt(wildcard[0].frame)->da, StationMac());

    // The roles are now swapped: the hidden access point answers its own name, and the visible one
    // hears the request and ignores it.
    sta->Transmit(Probe("KqHidden"));
    ossim::SleepFor100ns(5 * kMs);
    auto directed = OfKind(sta->Drain(), FrameKind::ProbeResponse);
    ASSERT_EQ(directed.size(), 1u);
    EXPECT_EQ(SsidOf(directed[0]), "KqHidden") << "the response names the hidden SSID";
    EXPECT_EQ(ParseMgmt(directed[0].frame)->bssid, hidden.bssid);

    // Read before the next request is sent, because that would change the counts. Each access
    // point on channel 6 has heard two requests, answered one and ignored the other.
    EXPECT_EQ(v.Counters().probeResponses, 1u);
    EXPECT_EQ(v.Counters().probesIgnored, 1u);
    EXPECT_EQ(h.Counters().probesIgnored, 1u);
    EXPECT_EQ(e.Counters().probeRequests, 0u) << "channel 1 heard nothing";

    // Sequence numbers advance per frame sent.
    sta->Transmit(Probe("KqVisible"));
    ossim::SleepFor100ns(5 * kMs);
    auto again = OfKind(sta->Drain(), FrameKind::ProbeResponse);
    ASSERT_EQ(again.size(), 1u);
    // Greater, and not exactly one more, since the sequence numbers cover other frames of the
    // access point as well.
    EXPECT_GT(ParseMgmt(again[0].frame)->sequence, ParseMgmt(wildcard[0].frame)->sequence);
}

TEST_F(AirTest, HiddenBeaconsHideTheSsid) {
    ApConfig empty = MakeAp("KqSecret", 11, Channel::Ghz24(1));
    empty.hidden = HiddenMode::EmptySsid;
    // A copy, BSSID included, so the hiding mode is the one difference between the two beacons.
    ApConfig zeros = empty;
    zeros.hidden = HiddenMode::ZeroedSsid;
    AccessPoint a(medium, empty), b(medium, zeros);
    Bytes ba = a.BuildBeacon(0), bb = b.BuildBeacon(0);
    auto pa = ParseMgmt(ba);
    auto pb = ParseMgmt(bb);
    ASSERT_TRUE(pa && pb);
    EXPECT_EQ(pa->walk.Find(eid::kSsid)->data.size(), 0u);
    auto z = pb->walk.Find(eid::kSsid)->data;
    // The zeroed form keeps the true length, eight bytes for KqSecret, while the empty form gives
    // away nothing about it.
    EXPECT_EQ(z.size(), 8u);
    EXPECT_EQ(std::count(z.begin(), z.end(), 0), 8);
    // SsidOf takes a received frame, so the response is wrapped in one without being sent.
    RxFrame resp;
    resp.frame = a.BuildProbeResponse(StationMac(), 0);
    EXPECT_EQ(SsidOf(resp), "KqSecret");
}

// Each mutator must produce the malformed element it names, and only once.
TEST_F(AirTest, BeaconMutatorsProduceWhatTheyClaim) {
    ApConfig c = MakeAp("KqMutant", 12, Channel::Ghz24(6));
    // HT and RSN are switched on so that the mutators aimed at those elements find one to change.
    c.ht = HtConfig{};
    c.rsn = SecurityConfig{};
    c.beaconIntervalTu = 100;
    c.firstBeaconUs = 0;

    struct Row {
        const char* what;
        BeaconMutator m;
        std::function<void(const ParsedMgmt&, const Bytes&)> check;
    } rows[] = {
        {"truncated HT capabilities", mutators::TruncatedElement(eid::kHtCapabilities, 20),
         [](const ParsedMgmt& p, const Bytes&) {
             // The element's length byte is shortened along with its data, so the walk still ends
             // cleanly and the fault lies in the element's size alone.
             EXPECT_EQ(p.walk.end, WalkEnd::Clean);
             ASSERT_TRUE(p.walk.Find(eid::kHtCapabilities));
             EXPECT_EQ(p.walk.Find(eid::kHtCapabilities)->data.size(), 20u);
         }},
        {"empty DS parameter set", mutators::TruncatedElement(eid::kDsParameterSet, 0),
         [](const ParsedMgmt& p, const Bytes&) { EXPECT_EQ(p.walk.Find(eid::kDsParameterSet)->data.size(), 0u); }},
        {"oversize SSID", mutators::OversizeSsid(40),
         [](const ParsedMgmt& p, const Bytes&) {
             // 40 bytes break the 32-byte SSID limit but not the framing, so it is left to the
             // reader of the element to notice.
             EXPECT_EQ(p.walk.end, WalkEnd::Clean);
             EXPECT_EQ(p.walk.Find(eid::kSsid)->data.size(), 40u);
         }},
        {"RSN past the frame", mutators::ElementPastFrame(eid::kRsn, 16),
         [](const ParsedMgmt& p, const Bytes& frame) {
             EXPECT_EQ(p.walk.end, WalkEnd::MalformedTail);
             EXPECT_EQ(p.walk.Find(eid::kRsn), nullptr);
             // tailOffset counts from the start of the elements, so the header and the fixed
             // fields are added to get an index into the whole frame.
             size_t at = kMgmtHeaderSize + kBeaconFixedSize + p.walk.tailOffset;
             ASSERT_LT(at + 1, frame.size());
             EXPECT_EQ(frame[at], eid::kRsn);
             // Bytes left after the id and length are size - at - 2. If 20 remain, the length byte
             // must say 36.
             EXPECT_EQ(frame[at + 1], frame.size() - at - 2 + 16) << "claims 16 bytes more than remain";
         }},
        {"duplicate DS naming channel 11", mutators::DuplicateElement(eid::kDsParameterSet, Bytes{11}),
         [](const ParsedMgmt& p, const Bytes&) {
             EXPECT_TRUE(p.walk.duplicates);
             ASSERT_EQ(p.walk.Count(eid::kDsParameterSet), 2u);
             const ElementView* first = p.walk.Find(eid::kDsParameterSet);
             EXPECT_EQ(first->data[0], 6);
             // The elements lie in frame order, and the copy must directly follow the original.
             // The count of two checked above ensures that an element exists after the first.
             EXPECT_EQ((first + 1)->id, eid::kDsParameterSet);
             EXPECT_EQ((first + 1)->data[0], 11);
         }},
        {"duplicate SSID", mutators::DuplicateElement(eid::kSsid),
         [](const ParsedMgmt& p, const Bytes&) { EXPECT_EQ(p.walk.Count(eid::kSsid), 2u); }},
        {"one stray byte", mutators::TrailingBytes({0xdd}),
         [](const ParsedMgmt& p, const Bytes&) { EXPECT_EQ(p.walk.end, WalkEnd::MalformedTail); }},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.what);
        // A new medium for each row keeps frames and radios of earlier rows out of the counts.
        Medium m;
        RadioOptions o;
        auto sta = m.AddRadio(o);
        sta->Tune(c.channel);
        AccessPoint ap(m, c);
        // Set before Start, because the first beacon is due at once and is the one that must be
        // altered.
        ap.MutateNextBeacon(r.m);
        ap.Start();
        // Beacons fall at 0 and 102.4 ms; a third would come at 204.8 ms.
        ossim::SleepFor100ns(150 * kMs);   // two beacons
        ap.Stop();
        auto beacons = OfKind(sta->Drain(), FrameKind::Beacon);
        ASSERT_EQ(beacons.size(), 2u);
        auto p = ParseMgmt(beacons[0].frame);
        ASSERT_TRUE(p);
        // A failed ASSERT inside the check leaves just that lambda, so the remaining checks of the
        // row still run.
        r.check(*p, beacons[0].frame);
        auto clean = ParseMgmt(beacons[1].frame);
        EXPECT_EQ(clean->walk.end, WalkEnd::Clean) << "a next-beacon mutator fires once";
        EXPECT_FALSE(clean->walk.duplicates);
        EXPECT_EQ(ap.FiredMutators(), std::vector<std::string>{r.m.name});
        EXPECT_EQ(ap.Counters().mutatorsFired, 1u);
    }
}

// The beacon mutator stays in force until it is cleared, while the probe response mutator is used
// up by one response. The two are set together to show that they do not disturb each other.
TEST_F(AirTest, PersistentAndProbeResponseMutators) {
    ApConfig c = MakeAp("KqMutant", 13, Channel::Ghz24(6));
    c.firstBeaconUs = 0;
    AccessPoint ap(medium, c);
    auto sta = Station(Channel::Ghz24(6));
    ap.SetBeaconMutator(mutators::OversizeSsid(33));
    ap.MutateNextProbeResponse(mutators::DuplicateElement(eid::kSupportedRates));
    ap.Start();
    ossim::SleepFor100ns(250 * kMs);
    sta->Transmit(Probe());
    ossim::SleepFor100ns(5 * kMs);
    // Cleared 255 ms after Start, with three altered beacons already sent; the fourth must carry
    // the configured SSID again.
    ap.SetBeaconMutator(std::nullopt);
    ossim::SleepFor100ns(100 * kMs);
    ap.Stop();
    auto frames = sta->Drain();
    auto beacons = OfKind(frames, FrameKind::Beacon);
    ASSERT_EQ(beacons.size(), 4u);
    for (int i = 0; i < 3; i++) EXPECT_EQ(SsidOf(beacons[i]).size(), 33u) << i;
    EXPECT_EQ(SsidOf(beacons[3]), "KqMutant");
    auto responses = OfKind(frames, FrameKind::ProbeResponse);
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(ParseMgmt(responses[0].frame)->walk.Count(eid::kSupportedRates), 2u);
    // Three beacons and one probe response: a persistent mutator is counted each time it is
    // applied.
    EXPECT_EQ(ap.Counters().mutatorsFired, 4u);
}

TEST(AirFrames, ElementWalkAndClassifier) {
    const Bytes clean = {0, 2, 'h', 'i', 1, 1, 0x82};
    auto w = WalkElements(clean);
    EXPECT_EQ(w.end, WalkEnd::Clean);
    ASSERT_EQ(w.elements.size(), 2u);
    // The first element takes 2 + 2 bytes, so the second begins at offset 4.
    EXPECT_EQ(w.elements[1].offset, 4u);
    // tail is where the walk stopped: the start of the element that does not fit, or the body's
    // size after a clean walk. In the cut row the first element ends at 2, and the second claims
    // two bytes where one is left, so one element is counted and the tail is 2.
    struct Row {
        const char* what;
        Bytes body;
        WalkEnd end;
        size_t count, tail;
    } rows[] = {
        {"empty", {}, WalkEnd::Clean, 0, 0},
        {"lone id byte", {0}, WalkEnd::MalformedTail, 0, 0},
        {"length one past", {0, 3, 'a', 'b'}, WalkEnd::MalformedTail, 0, 0},
        {"second element cut", {0, 0, 1, 2, 0x82}, WalkEnd::MalformedTail, 1, 2},
        {"zero-length elements", {0, 0, 221, 0}, WalkEnd::Clean, 2, 4},
    };
    for (const auto& r : rows) {
        auto x = WalkElements(r.body);
        EXPECT_EQ(x.end, r.end) << r.what;
        EXPECT_EQ(x.elements.size(), r.count) << r.what;
        EXPECT_EQ(x.tailOffset, r.tail) << r.what;
    }
    const Bytes vendors = {221, 0, 221, 0}, twoDs = {3, 1, 6, 3, 1, 6};
    EXPECT_FALSE(WalkElements(vendors).duplicates) << "vendor elements repeat freely";
    EXPECT_TRUE(WalkElements(twoDs).duplicates);

    EXPECT_EQ(ClassifyFrame(AirTest::Probe()), FrameKind::ProbeRequest);
    // All zero apart from the first byte, which shows that the type and the minimum length decide
    // the class, not the contents.
    Bytes beaconHeader(kMgmtHeaderSize + kBeaconFixedSize, 0);
    beaconHeader[0] = 0x80;
    EXPECT_EQ(ClassifyFrame(beaconHeader), FrameKind::Beacon);
    beaconHeader[0] = 0x50;
    EXPECT_EQ(ClassifyFrame(beaconHeader), FrameKind::ProbeResponse);
    beaconHeader.pop_back();
    EXPECT_EQ(ClassifyFrame(beaconHeader), FrameKind::Malformed) << "no room for the fixed fields";
    EXPECT_EQ(ClassifyFrame(Bytes{0xb0, 0, 0}), FrameKind::Malformed);
    // Bits 2 and 3 of the first byte give the type: 0xb0 is management, 0xd4 control and 0x08
    // data. A full 24-byte header suffices here, while the acknowledgement below is complete with
    // 10 bytes.
    EXPECT_EQ(ClassifyFrame(Bytes(24, 0xb0)), FrameKind::OtherManagement);
    EXPECT_EQ(ClassifyFrame(Bytes{0xd4, 0, 0, 0, 1, 2, 3, 4, 5, 6}), FrameKind::Control);
    EXPECT_EQ(ClassifyFrame(Bytes(24, 0x08)), FrameKind::Data);
    EXPECT_EQ(ClassifyFrame(Bytes{0x01, 0}), FrameKind::Malformed) << "protocol version 1";
    EXPECT_EQ(ClassifyFrame(Bytes{}), FrameKind::Malformed);

    // Upper-case digits are accepted and printed in lower case.
    EXPECT_EQ(MacAddress::Parse("02:4B:51:00:00:0a")->ToString(), "02:4b:51:00:00:0a");
    EXPECT_TRUE(MacAddress::Parse("02-4b-51-00-00-0a"));
    EXPECT_FALSE(MacAddress::Parse("02:4b:51:00:00"));
    EXPECT_FALSE(MacAddress::Parse("02:4b:51:00:00:0g"));
}

}  // namespace
}  // namespace airtest

namespace airtest {
namespace {

// Driver parser tests take malformed beacons without running an access point.
TEST(AirFrames, BuildBeaconAppliesMutatorsInOrder) {
    ApConfig c = MakeAp("KqDirect", 14, Channel::Ghz24(3));
    Bytes plain = BuildBeacon(c, 0);
    EXPECT_EQ(ParseMgmt(plain)->walk.end, WalkEnd::Clean);
    // The second mutator works on the result of the first: the SSID grows to 40 bytes, then moves
    // to the end and claims 5 more, hence the length byte of 45.
    Bytes bad = BuildBeacon(c, 0, {mutators::OversizeSsid(40), mutators::ElementPastFrame(eid::kSsid, 5)});
    auto p = ParseMgmt(bad);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->walk.end, WalkEnd::MalformedTail);
    size_t at = kMgmtHeaderSize + kBeaconFixedSize + p->walk.tailOffset;
    ASSERT_EQ(bad.size(), at + 2 + 40) << "the 40-byte SSID moved last";
    EXPECT_EQ(bad[at], eid::kSsid);
    EXPECT_EQ(bad[at + 1], 45);
    // An element that does not fit is left out of the walk's list, so it can be reached through
    // tailOffset but not through Find.
    EXPECT_EQ(p->walk.Find(eid::kSsid), nullptr);
}

}  // namespace
}  // namespace airtest
