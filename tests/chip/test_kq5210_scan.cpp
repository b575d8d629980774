// The chip's scan firmware on the simulated air, with the test playing the
// driver: dwell times on the machine's clock, the probe requests as the
// capture shows them, what is delivered per channel, the token in scan-done,
// the cancel, the firmware-built list and the refusal of broken commands.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "chip/scan_command.h"
#include "ossim/control.h"
#include "sim/air/AccessPoint.h"
#include "sim/air/Pcap.h"
#include "sim/chip/Kq5210Model.h"
#include "sim/chip/Kq5210Scan.h"
#include "support/verifier.h"

namespace kqtest {
namespace {

using namespace sim::air;
using sim::Kq5210Scan;

// The machine's clock counts in 100 ns units, so one millisecond is 10000 of them; dwell times,
// sleeps and time-outs below are written as a number times kMs.
constexpr int64_t kMs = 10000;
// The source address expected in the engine's own probe requests, and so the only destination a
// delivered probe response may carry. The last test also puts it in the frames it sends as the
// driver.
const MacAddress kOwnMac{{0x02, 0x4B, 0x51, 0x52, 0x10, 0x01}};

// Low byte first, with no bounds check: the caller makes sure at + 1 is inside the buffer. Bytes
// 0x85 0x09 give 0x0985, which is 2437, the frequency of channel 6.
uint16_t Le16(const Bytes& b, size_t at) { return (uint16_t)(b[at] | b[at + 1] << 8); }
// Both halves are widened to 32 unsigned bits before the shift, so a high half of 0x8000 or more
// does not shift into the sign bit of an int.
uint32_t Le32(const Bytes& b, size_t at) { return (uint32_t)Le16(b, at) | (uint32_t)Le16(b, at + 2) << 16; }

// One capture record with the radiotap header taken off: the frequency in MHz and the signal are
// read from that header, and the frame is what follows it.
struct CapturedFrame {
    uint16_t freq = 0;
    int8_t signal = 0;
    Bytes frame;
};

// The records of a capture file (the air's own tests check the format).
std::vector<CapturedFrame> ReadCapture(const std::string& path) {
    // A file that cannot be opened leaves the buffer empty and the result has no records, so a
    // missing capture shows up as a wrong count in the calling test.
    std::ifstream in(path, std::ios::binary);
    Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<CapturedFrame> out;
    size_t at = kPcapFileHeaderSize;
    while (file.size() >= at + kPcapRecordHeaderSize) {
        // The number of bytes stored for this record, radiotap header included.
        uint32_t incl = Le32(file, at + 8);
        size_t rt = at + kPcapRecordHeaderSize;
        // A record cut off at the end of the file stops the reading, and what was read before it
        // is kept. The loop condition guarantees rt <= file.size(), so the subtraction cannot
        // wrap. A record shorter than the radiotap header would make the range copied below run
        // backwards.
        if (file.size() - rt < incl || incl < kRadiotapSize) break;
        CapturedFrame f;
        f.freq = Le16(file, rt + 18);
        f.signal = (int8_t)file[rt + 22];
        f.frame.assign(file.begin() + (ptrdiff_t)(rt + kRadiotapSize), file.begin() + (ptrdiff_t)(rt + incl));
        out.push_back(std::move(f));
        at = rt + incl;
    }
    return out;
}

// A frame as the air handed it to the engine, noted by the frame wrapper before it is turned into
// the chip's receive format.
struct Heard {
    Bytes frame;
    Channel channel;
    int rssi = 0;
};

// A firmware event taken from ring 1: the id is byte 0x14 of the buffer and the payload starts at
// 0x1C. In a scan-done, payload byte 0 is the token.
struct Event {
    uint8_t id = 0;
    Bytes payload;
};

// Runs the engine against six access points with a capture of the whole air. The sink and the
// wrapper write events, heard and ring0 under mu, while the tests read events and frames through
// helpers that copy them under the same lock. A scan can thus be judged from three sides: the
// engine's own visit records, what was delivered, and what the capture holds.
class ScanFirmwareTest : public MachineTest {
protected:
    void SetUp() override {
        ossim::MarkCurrentThreadAsHost();
        // The process id and the test's name keep tests that run in parallel from writing to the
        // same file.
        capture = testing::TempDir() + "kq_scanfw_" + std::to_string(getpid()) + "_" +
                  testing::UnitTest::GetInstance()->current_test_info()->name() + ".pcap";
        std::string error;
        // Started before the first access point, so the capture has every frame from the first
        // beacon on. A failure here returns from SetUp and the test body is not run, but TearDown
        // still is.
        ASSERT_TRUE(medium.StartCapture(capture, &error)) << error;
        Ap("KqOne", 1, Channel::Ghz24(1));
        Ap("KqSix", 6, Channel::Ghz24(6));
        Ap("KqFive", 36, Channel::Ghz5(36));
        Ap("KqRadar", 52, Channel::Ghz5(52));
        Ap("KqFourteen", 14, Channel::Ghz24(14));
        // The reference points into configs and is good only until the next Ap() call makes the
        // vector grow, so the hidden mode is set right away.
        ApConfig& hidden = Ap("KqSecret", 0x66, Channel::Ghz24(6));
        hidden.hidden = HiddenMode::EmptySsid;
        // Built only when the vector has stopped growing and the hidden mode is set, so that each
        // access point is given its final settings.
        for (auto& c : configs) aps.push_back(std::make_unique<AccessPoint>(medium, c));
        for (auto& a : aps) a->Start();
        engine = std::make_unique<Kq5210Scan>(medium);
        engine->SetSink([this](int ring, std::vector<uint8_t> b) {
            std::lock_guard<std::mutex> g(mu);
            // Needs a buffer of at least 0x1C bytes; one of exactly that size gives an event with
            // an empty payload.
            if (ring == 1) events.push_back(Event{b[0x14], Bytes(b.begin() + 0x1C, b.end())});
            if (ring == 0) ring0++;
        });
        // Sees each frame the engine is about to deliver and returns the bytes that go to ring 0.
        // The checks are EXPECT because ASSERT contains a plain return, which does not compile in
        // a lambda that returns a value.
        engine->SetFrameWrapper([this](const RxFrame& rx, const sim::RxMeta& meta) {
            std::lock_guard<std::mutex> g(mu);
            EXPECT_EQ(meta.channel, rx.channel.number);
            EXPECT_EQ(meta.rssi0, rx.rssiDbm);
            heard.push_back(Heard{rx.frame, rx.channel, rx.rssiDbm});
            return sim::Kq5210::BuildRxFrame(rx.frame, meta);
        });
    }
    void TearDown() override {
        // The engine goes first because its callbacks use this fixture. Members are destroyed in
        // reverse order of declaration, so without the reset mu, events and heard would be gone
        // before the engine that writes to them.
        engine.reset();
        for (auto& a : aps) a->Stop();
        // This is the second stop in tests that called ProbeRequestsOnAir, so stopping a stopped
        // capture has to do no harm.
        medium.StopCapture();
        ::unlink(capture.c_str());
        MachineTest::TearDown();
    }
    // Queues a configuration; SetUp makes the access point from it later. The BSSID ends in 0x20
    // and `last`, the two bytes SsidsFrom looks for, so `last` must differ between networks.
    ApConfig& Ap(const char* ssid, uint8_t last, Channel channel) {
        ApConfig c;
        c.name = ssid;
        c.ssid = ToBytes(ssid);
        c.bssid = MacAddress{{0x02, 0x4b, 0x51, 0x00, 0x20, last}};
        c.channel = channel;
        c.position = {3, 0, 0};
        c.firstBeaconUs = 1000;
        c.ht = HtConfig{};
        configs.push_back(c);
        return configs.back();
    }
    // ASSERT_TRUE returns from this helper only: when a command is not taken the test is marked as
    // failed but goes on with its next line.
    void Send(const std::vector<uint8_t>& command) { ASSERT_TRUE(engine->OnCommand(3, command)); }
    // Returns a copy, so a test can walk through it without holding the lock while the engine adds
    // more.
    std::vector<Event> Events() {
        std::lock_guard<std::mutex> g(mu);
        return events;
    }
    std::vector<Heard> HeardFrames() {
        std::lock_guard<std::mutex> g(mu);
        return heard;
    }
    // The SSIDs of everything heard from `bssid` (beacons and probe responses).
    std::vector<std::string> SsidsFrom(uint8_t last) {
        std::vector<std::string> out;
        for (const Heard& h : HeardFrames()) {
            auto p = ParseMgmt(h.frame);
            // Frames that do not parse are passed over, as are BSSIDs outside the 0x20 group that
            // Ap() hands out.
            if (!p || p->bssid.b[5] != last || p->bssid.b[4] != 0x20) continue;
            const ElementView* e = p->walk.Find(eid::kSsid);
            // "?" marks a frame with no SSID element at all, which differs from the empty string
            // of a hidden network's beacon.
            out.push_back(e ? ToText(e->data) : "?");
        }
        return out;
    }
    // Ends the capture before reading it, so it belongs after the last transmission a test cares
    // about; later frames are not recorded. It returns probe requests from every sender, and a
    // test with a second station has to sort them by source address.
    std::vector<CapturedFrame> ProbeRequestsOnAir() {
        medium.StopCapture();
        std::vector<CapturedFrame> out;
        for (auto& f : ReadCapture(capture)) {
            if (ClassifyFrame(f.frame) == FrameKind::ProbeRequest) out.push_back(f);
        }
        return out;
    }

    Medium medium;
    std::string capture;
    std::vector<ApConfig> configs;
    std::vector<std::unique_ptr<AccessPoint>> aps;
    std::unique_ptr<Kq5210Scan> engine;
    std::mutex mu;
    std::vector<Event> events;
    std::vector<Heard> heard;
    size_t ring0 = 0;
};

TEST_F(ScanFirmwareTest, ListedChannelsDwellProbeAndDeliver) {
    ScanCommand c;
    c.token = 7;
    c.probeCount = 2;
    c.activeDwellMs = 20;
    // Pairs of band and channel number, band 1 being 2.4 GHz and band 2 5 GHz.
    c.channels = {{1, 1}, {1, 6}, {2, 36}, {2, 52}};
    // Two whole elements of 2 + 2 and 2 + 5 bytes. Their lengths have to add up to the 11 bytes
    // given, or the element walk over the probe request would not end clean below.
    c.ie = {0x7f, 0x02, 0x00, 0x08, 0xdd, 0x05, 0x00, 0x11, 0x22, 0x33, 0x44};
    Send(c.Bytes());
    // The first argument is the number of scans ended since the engine was made, not a token;
    // tests with several scans count it up.
    ASSERT_TRUE(engine->WaitScansEnded(1, 2000 * kMs));

    auto scans = engine->Scans();
    ASSERT_EQ(scans.size(), 1u);
    const auto& s = scans[0];
    EXPECT_FALSE(s.aborted);
    ASSERT_EQ(s.visits.size(), 4u);
    const int64_t dwellMs[] = {20, 20, 20, 110};   // 52 is a DFS channel: passive, the default dwell
    const int probes[] = {2, 2, 2, 0};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(s.visits[i].left100ns - s.visits[i].tuned100ns, dwellMs[i] * kMs) << i;
        EXPECT_EQ(s.visits[i].probesSent, probes[i]) << i;
        // No time is lost between channels: each visit begins at the very tick the one before it
        // ended.
        if (i > 0) {
            EXPECT_EQ(s.visits[i].tuned100ns, s.visits[i - 1].left100ns) << i;
        }
    }
    // No home channel was ever set, so after the scan the radio is left untuned.
    EXPECT_FALSE(engine->Radio()->Tuned().IsValid());

    // Each channel brings its own access point and nothing else; the
    // channel outside the list and the hidden one (wildcard probes) give nothing.
    std::map<uint8_t, std::set<std::string>> perChannel;
    for (const Heard& h : HeardFrames()) {
        auto p = ParseMgmt(h.frame);
        ASSERT_TRUE(p.has_value());
        const ElementView* e = p->walk.Find(eid::kSsid);
        perChannel[h.channel.number].insert(e ? ToText(e->data) : "?");
        // All the access points stand at the same place, so their levels should lie in one band. A
        // level left at 0 would fail here.
        EXPECT_LT(h.rssi, -20);
        EXPECT_GT(h.rssi, -60);
    }
    // The whole map is compared, so one stray frame is enough to fail. A beacon of the hidden
    // network, for example, would add an empty string to channel 6.
    EXPECT_EQ(perChannel, (std::map<uint8_t, std::set<std::string>>{
                              {1, {"KqOne"}}, {6, {"KqSix"}}, {36, {"KqFive"}}, {52, {"KqRadar"}}}));
    // Each frame that passed through the wrapper came out of the sink on ring 0 once, none lost
    // and none doubled.
    EXPECT_EQ(ring0, HeardFrames().size());
    for (size_t i = 0; i < 4; i++) EXPECT_EQ((size_t)s.visits[i].framesDelivered > 0, true) << i;

    // The scan-done event: token, the channels visited and the time on each.
    auto ev = Events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].id, Kq5210Scan::kEventScanDone);
    // The times are two bytes per channel from byte 84, so four channels fill bytes 84 to 91. The
    // last of them, channel 52, is at 84 + 3 * 2 = 90.
    ASSERT_GE(ev[0].payload.size(), 84u + 8);
    EXPECT_EQ(ev[0].payload[0], 7);
    EXPECT_EQ(ev[0].payload[1], 1);
    EXPECT_EQ(ev[0].payload[16], 4);
    EXPECT_EQ(Bytes(ev[0].payload.begin() + 20, ev[0].payload.begin() + 24), (Bytes{1, 6, 36, 52}));
    EXPECT_EQ(Le16(ev[0].payload, 84 + 6), 110);

    // On the air: two wildcard probes per active channel from our address,
    // the band's rates, and the command's elements at the end.
    auto probesOnAir = ProbeRequestsOnAir();
    // Three active channels with a probe count of 2 make six requests; channel 52 is passive and
    // adds none.
    ASSERT_EQ(probesOnAir.size(), 6u);
    const uint16_t freqs[] = {2412, 2412, 2437, 2437, 5180, 5180};
    for (size_t i = 0; i < probesOnAir.size(); i++) {
        const auto& f = probesOnAir[i];
        EXPECT_EQ(f.freq, freqs[i]) << i;
        auto p = ParseMgmt(f.frame);
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(p->sa, kOwnMac);
        EXPECT_TRUE(p->da.IsBroadcast());
        EXPECT_EQ(p->walk.end, WalkEnd::Clean);
        ASSERT_NE(p->walk.Find(eid::kSsid), nullptr);
        EXPECT_TRUE(p->walk.Find(eid::kSsid)->data.empty());
        const ElementView* ds = p->walk.Find(eid::kDsParameterSet);
        // Below 3000 MHz is the 2.4 GHz band, where the request names its channel in a DS
        // Parameter Set; on 5 GHz that element must be absent. Rates count in 500 kbit/s with the
        // top bit marking a basic rate, so 0x82 is 1 Mbit/s and 0x8c is 6 Mbit/s, the lowest OFDM
        // rate.
        if (f.freq < 3000) {
            ASSERT_NE(ds, nullptr);
            EXPECT_EQ(ds->data[0], f.freq == 2412 ? 1 : 6);
            EXPECT_EQ(p->walk.Find(eid::kSupportedRates)->data[0], 0x82);
        } else {
            EXPECT_EQ(ds, nullptr);
            EXPECT_EQ(p->walk.Find(eid::kSupportedRates)->data[0], 0x8c);
        }
        EXPECT_EQ(Bytes(f.frame.end() - (ptrdiff_t)c.ie.size(), f.frame.end()), c.ie);
    }
    EXPECT_EQ(engine->GetCounters().probesSent, 6u);
}

TEST_F(ScanFirmwareTest, DirectedSsidFindsTheHiddenNetworkAndOthersFramesStayOut) {
    ScanCommand wild;
    wild.token = 1;
    wild.activeDwellMs = 120;   // long enough for a beacon
    wild.channels = {{1, 6}};
    Send(wild.Bytes());
    ASSERT_TRUE(engine->WaitScansEnded(1, 2000 * kMs));
    // A wildcard probe: the hidden network only beacons, with an empty SSID.
    auto fromHidden = SsidsFrom(0x66);
    // Without this an empty list would let the loop below pass with nothing checked.
    ASSERT_FALSE(fromHidden.empty());
    for (auto& s : fromHidden) EXPECT_EQ(s, "");

    // The driver names one SSID in all four slots: it is probed for once per count.
    ScanCommand directed;
    directed.token = 2;
    directed.ssidType = 4;
    directed.ssids = {"KqSecret", "KqSecret", "KqSecret", "KqSecret"};
    directed.activeDwellMs = 30;
    directed.channels = {{1, 6}};
    // Another station on the channel asks the same network: its answer is not ours.
    RadioOptions o;
    o.name = "neighbour";
    o.position = {1, 1, 0};
    auto neighbour = medium.AddRadio(o);
    neighbour->Tune(Channel::Ghz24(6));
    // The scan starts before the neighbour transmits, so the radio is already on channel 6 when
    // KqSix answers the neighbour. That answer must arrive within the 30 ms dwell for the filter
    // to have something to drop.
    Send(directed.Bytes());
    ProbeRequestParams np;
    np.sa = MacAddress{{0x02, 0, 0, 0, 0, 0x77}};
    np.ssid = ToBytes("KqSix");
    ASSERT_TRUE(neighbour->Transmit(BuildProbeRequest(np)));
    ASSERT_TRUE(engine->WaitScansEnded(2, 2000 * kMs));
    auto scans = engine->Scans();
    ASSERT_EQ(scans.size(), 2u);
    EXPECT_EQ(scans[1].visits.at(0).probesSent, 1);
    fromHidden = SsidsFrom(0x66);
    EXPECT_NE(std::find(fromHidden.begin(), fromHidden.end(), "KqSecret"), fromHidden.end());
    EXPECT_GE(engine->GetCounters().framesFiltered, 1u);   // KqSix's answer to the neighbour
    for (const Heard& h : HeardFrames()) {
        auto p = ParseMgmt(h.frame);
        ASSERT_TRUE(p.has_value());
        // Only probe responses are checked for their destination, since beacons are broadcast and
        // belong in the results.
        if (p->subtype == subtype::kProbeResponse) {
            EXPECT_EQ(p->da, kOwnMac);
        }
    }
    std::vector<std::string> ours;
    for (const auto& f : ProbeRequestsOnAir()) {
        auto p = ParseMgmt(f.frame);
        ASSERT_TRUE(p.has_value());
        if (p->sa == kOwnMac) ours.push_back(ToText(p->walk.Find(eid::kSsid)->data));
    }
    // One wildcard request from the first scan, then the named one. The directed scan adds no
    // wildcard request of its own and does not repeat the SSID for the other three slots.
    EXPECT_EQ(ours, (std::vector<std::string>{"", "KqSecret"}));
    auto ev = Events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[1].payload[0], 2);
}

TEST_F(ScanFirmwareTest, CancelAndANewerScanEndTheRunningOneWithItsToken) {
    ScanCommand c;
    c.token = 3;
    c.activeDwellMs = 50;
    // Eleven channels of 50 ms take 550 ms, which leaves ample time to interrupt the scan.
    for (uint8_t ch = 1; ch <= 11; ch++) c.channels.push_back({1, ch});
    Send(c.Bytes());
    // 120 ms is two full dwells and 20 ms of the third, hence three visits below, the cut one
    // included. The cancel takes effect at once and not at the end of the dwell, so the scan's
    // length is exactly 120 ms.
    ossim::SleepFor100ns(120 * kMs);
    Send(CancelCommand(3));
    ASSERT_TRUE(engine->WaitScansEnded(1, 1000 * kMs));
    auto scans = engine->Scans();
    ASSERT_EQ(scans.size(), 1u);
    EXPECT_TRUE(scans[0].aborted);
    EXPECT_EQ(scans[0].visits.size(), 3u);
    EXPECT_EQ(scans[0].end100ns - scans[0].start100ns, 120 * kMs);
    EXPECT_FALSE(engine->Radio()->Tuned().IsValid());
    auto ev = Events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].payload[0], 3);
    EXPECT_EQ(ev[0].payload[16], 3);

    // Nothing runs: the cancel is noted and answered with nothing.
    Send(CancelCommand(3));
    ossim::SleepFor100ns(10 * kMs);
    EXPECT_EQ(Events().size(), 1u);
    EXPECT_EQ(engine->GetCounters().cancelsIdle, 1u);

    // A scan command while one runs: the running one ends first, with its own token.
    c.token = 4;
    Send(c.Bytes());
    // 70 ms into the scan the radio is on the second of its eleven channels, so the next command
    // surely meets a running scan.
    ossim::SleepFor100ns(70 * kMs);
    ScanCommand next;
    next.token = 5;
    next.activeDwellMs = 10;
    next.channels = {{2, 36}};
    Send(next.Bytes());
    // Three ended scans: the cancelled one, the one pushed aside and the new one.
    ASSERT_TRUE(engine->WaitScansEnded(3, 1000 * kMs));
    scans = engine->Scans();
    ASSERT_EQ(scans.size(), 3u);
    EXPECT_TRUE(scans[1].aborted);
    EXPECT_FALSE(scans[2].aborted);
    EXPECT_EQ(scans[2].visits.size(), 1u);
    ev = Events();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[1].payload[0], 4);
    EXPECT_EQ(ev[2].payload[0], 5);
}

// The sub-band form of the domain command: the country letters in reverse order, then six 8-byte
// records from byte 4. Bytes 1 to 4 of a record are the band, the channel step, the first channel
// and the count, so {115, 2, 4, 36, 4} stands for channels 36, 40, 44 and 48.
std::vector<uint8_t> UsDomainSubBands() {
    std::vector<uint8_t> p(56, 0);
    p[0] = 'S';
    p[1] = 'U';
    const uint8_t sets[6][5] = {{81, 1, 1, 1, 11}, {81, 1, 1, 12, 2}, {115, 2, 4, 36, 4},
                                {118, 2, 4, 52, 4}, {121, 2, 4, 100, 12}, {125, 2, 4, 149, 5}};
    for (int i = 0; i < 6; i++) std::memcpy(&p[4 + 8 * i], sets[i], 5);
    return p;
}

TEST_F(ScanFirmwareTest, FirmwareBuiltListFollowsTheDomain) {
    Send(FwCommand(Kq5210Scan::kCmdSetDomainInfo, UsDomainSubBands()));
    auto domain = engine->DomainChannels();
    // 11 + 2 on 2.4 GHz and 4 + 4 + 12 + 5 on 5 GHz make 38.
    ASSERT_EQ(domain.size(), 38u);
    EXPECT_EQ(std::find(domain.begin(), domain.end(), Channel::Ghz24(14)), domain.end());

    ScanCommand both;
    both.token = 9;
    both.listType = 0;   // what the driver sends when it names no channel
    both.activeDwellMs = 10;
    both.passiveDwellMs = 20;
    Send(both.Bytes());
    ScanCommand low = both;
    low.token = 10;
    low.listType = 2;
    // The second scan is sent only after the first has ended, because a new scan command aborts a
    // running one.
    ASSERT_TRUE(engine->WaitScansEnded(1, 4000 * kMs));
    Send(low.Bytes());
    ASSERT_TRUE(engine->WaitScansEnded(2, 4000 * kMs));
    auto scans = engine->Scans();
    ASSERT_EQ(scans.size(), 2u);
    ASSERT_EQ(scans[0].visits.size(), 38u);
    int passive = 0;
    for (const auto& v : scans[0].visits) {
        // The sub-band form has no flags, so the engine itself must know the DFS channels: 52 to
        // 64 are four and 100 to 144 twelve, the 16 passive ones counted below.
        bool dfs = v.channel.number >= 52 && v.channel.number <= 144;
        EXPECT_EQ(v.active, !dfs) << v.channel.ToString();
        EXPECT_EQ(v.left100ns - v.tuned100ns, (dfs ? 20 : 10) * kMs);
        passive += dfs ? 1 : 0;
    }
    EXPECT_EQ(passive, 16);
    EXPECT_EQ(scans[1].visits.size(), 25u);   // the 5 GHz list
    EXPECT_EQ(scans[1].visits.front().channel, Channel::Ghz5(36));
    EXPECT_TRUE(SsidsFrom(14).empty());   // channel 14 is outside the domain

    // The per-channel form carries flags: 2 and 8 mean listen only.
    std::vector<uint8_t> per(12 + 3 * 8, 0);
    const uint8_t chans[] = {1, 13, 36};
    const uint8_t flags[] = {0, 2, 0};
    for (int i = 0; i < 3; i++) {
        per[12 + 8 * i] = chans[i];
        per[16 + 8 * i] = flags[i];
    }
    // Replaces the earlier domain instead of adding to it: the same scan command now makes 3
    // visits, not 38.
    Send(FwCommand(Kq5210Scan::kCmdSetDomainInfo, per));
    Send(both.Bytes());
    ASSERT_TRUE(engine->WaitScansEnded(3, 4000 * kMs));
    scans = engine->Scans();
    ASSERT_EQ(scans[2].visits.size(), 3u);
    EXPECT_TRUE(scans[2].visits[0].active);
    EXPECT_FALSE(scans[2].visits[1].active);
    EXPECT_TRUE(scans[2].visits[2].active);
}

// The per-channel domain command of a group: {u16 channel, u16 0, u32 flags}
// from 12, runs of {first, last, step, flags}.
std::vector<uint8_t> PerChannelDomain(const char* country,
                                      std::initializer_list<std::array<uint8_t, 4>> runs) {
    // Bytes 8 and 9 of the header are counted up below as channels are added, 2.4 GHz in the first
    // and 5 GHz in the second.
    std::vector<uint8_t> p(12, 0);
    p[0] = (uint8_t)country[1];
    p[1] = (uint8_t)country[0];
    for (const auto& r : runs) {
        // The run {52, 64, 4, 8} gives records for 52, 56, 60 and 64, each with flags 8. The step
        // must not be zero or the loop would not end.
        for (unsigned ch = r[0]; ch <= r[1]; ch += r[2]) {
            uint8_t rec[8] = {(uint8_t)ch, 0, 0, 0, r[3], 0, 0, 0};
            p.insert(p.end(), rec, rec + 8);
            (ch <= 14 ? p[8] : p[9])++;
        }
    }
    return p;
}

TEST_F(ScanFirmwareTest, PassiveChannelsOfEachGroupKindStayQuietUntilABeacon) {
    // A network on channel 12, passive in the US group.
    ApConfig twelve;
    // Made by hand because Ap() only fills the list from which SetUp has already built and started
    // its access points.
    twelve.name = "KqTwelve";
    twelve.ssid = ToBytes("KqTwelve");
    twelve.bssid = MacAddress{{0x02, 0x4b, 0x51, 0x00, 0x20, 12}};
    twelve.channel = Channel::Ghz24(12);
    twelve.position = {3, 0, 0};
    twelve.firstBeaconUs = 1000;
    AccessPoint extra(medium, twelve);
    extra.Start();
    const auto us = PerChannelDomain("US", {{{1, 11, 1, 0}}, {{12, 13, 1, 2}}, {{36, 48, 4, 0}}, {{52, 64, 4, 8}},
                                            {{100, 144, 4, 8}}, {{149, 165, 4, 0}}});
    const auto jp = PerChannelDomain("JP", {{{1, 13, 1, 0}}, {{14, 14, 1, 2}}, {{36, 48, 4, 0}}, {{52, 64, 4, 8}},
                                            {{100, 140, 4, 8}}});
    // The three bool vectors run parallel to channels. An entry of beacon is read only where
    // passive is true; for active channels it just keeps the positions aligned.
    struct Row {
        const char* what;
        const std::vector<uint8_t>* domain;
        std::vector<std::pair<uint8_t, uint8_t>> channels;
        std::vector<std::string> ssids;   // empty: wildcard
        std::vector<bool> passive;        // per channel
        std::vector<bool> probes;         // per channel: probe requests sent
        std::vector<bool> beacon;         // per passive channel: a beacon heard
    };
    const Row rows[] = {
        {"US wildcard: 12 and 13 (flag 2) and 52 (flag 8) only listen", &us,
         {{1, 1}, {1, 12}, {1, 13}, {2, 36}, {2, 52}}, {},
         {false, true, true, false, true}, {true, false, false, true, false}, {true, true, false, true, true}},
        {"US directed: a heard beacon lets the probe for the named network out", &us,
         {{1, 12}, {1, 13}, {2, 52}}, {"KqTwelve", "KqRadar"},
         {true, true, true}, {true, false, true}, {true, false, true}},
        {"Japan wildcard: 13 is active there, 14 (flag 2) only listens", &jp,
         {{1, 13}, {1, 14}}, {}, {false, true}, {true, false}, {false, true}},
        {"Japan directed: the network on 14 is probed for after its beacon", &jp,
         {{1, 14}}, {"KqFourteen"}, {true}, {true}, {true}},
    };
    uint8_t token = 40;
    // WaitScansEnded counts from the engine's start, so the count carries over from row to row.
    size_t ended = 0;
    std::map<uint16_t, int> probesByFreq;   // what the visits say was sent
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        Send(FwCommand(Kq5210Scan::kCmdSetDomainInfo, *r.domain));
        ScanCommand c;
        c.token = ++token;
        c.probeCount = 2;
        c.activeDwellMs = 20;
        c.channels = r.channels;
        // With no names the command keeps its default SSID type, the wildcard scan.
        if (!r.ssids.empty()) {
            c.ssidType = 4;
            c.ssids = r.ssids;
        }
        Send(c.Bytes());
        ASSERT_TRUE(engine->WaitScansEnded(++ended, 4000 * kMs));
        auto s = engine->Scans().back();
        ASSERT_EQ(s.visits.size(), r.channels.size());
        for (size_t i = 0; i < s.visits.size(); i++) {
            const auto& v = s.visits[i];
            SCOPED_TRACE(v.channel.ToString());
            EXPECT_EQ(v.passive, r.passive[i]);
            EXPECT_EQ(v.active, !r.passive[i]);
            if (v.passive) {
                // Zero stands for no beacon heard. In the directed US row channel 13 has no
                // network, so it stays at zero and no probe may go out there.
                EXPECT_EQ(v.firstBeacon100ns != 0, r.beacon[i]);   // over the whole passive dwell
            }
            EXPECT_EQ(v.probesSent > 0, r.probes[i]);
            if (v.passive && v.probesSent > 0) {
                // Never before the beacon of this dwell.
                EXPECT_GE(v.firstProbe100ns, v.firstBeacon100ns);
                EXPECT_GE(v.firstBeacon100ns, v.tuned100ns);
            }
            // Summed over the rows, since channels 12 and 52 are visited in both US rows and the
            // capture does not tell the rows apart.
            probesByFreq[v.channel.FrequencyMhz()] += v.probesSent;
        }
    }
    extra.Stop();
    // The capture agrees: no probe request on a passive channel beyond those
    // the visits counted after a beacon.
    std::map<uint16_t, int> onAir;
    for (const auto& f : ProbeRequestsOnAir()) onAir[f.freq]++;
    // A frequency with no captured request reads as 0 from the map, so a channel whose visits sent
    // nothing must be silent on the air too.
    for (auto& [freq, n] : probesByFreq) EXPECT_EQ(onAir[freq], n) << freq;
}

TEST_F(ScanFirmwareTest, BrokenCommandsAreRefusedAndAnsweredAtOnce) {
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> mutate;
    };
    // Each entry spoils one thing in a payload that is otherwise valid, so a refusal can be put
    // down to that field. Numbers wider than a byte are low byte first: 0x59 at 0xE0 and 0x02 at
    // 0xE1 make 0x0259, which is 601.
    const Case cases[] = {
        {"short payload", [](std::vector<uint8_t>& p) { p.resize(200); }},
        {"five SSIDs", [](std::vector<uint8_t>& p) { p[3] = 4, p[4] = 5; }},
        {"SSID of 40 bytes", [](std::vector<uint8_t>& p) { p[3] = 4, p[4] = 1, p[8] = 40; }},
        {"SSID type 9", [](std::vector<uint8_t>& p) { p[3] = 9; }},
        {"scan type 2", [](std::vector<uint8_t>& p) { p[2] = 2; }},
        {"65 channels", [](std::vector<uint8_t>& p) { p[0x9F] = 65, p[7] = 1, p[0x33A] = 33; }},
        {"40 channels, none beyond 32", [](std::vector<uint8_t>& p) { p[0x9F] = 40, p[7] = 1, p[0x33A] = 0; }},
        {"list type 7", [](std::vector<uint8_t>& p) { p[0x9E] = 7; }},
        {"elements of 601 bytes", [](std::vector<uint8_t>& p) { p[0xE0] = 0x59, p[0xE1] = 0x02; }},
        {"probe count 100", [](std::vector<uint8_t>& p) { p[0x98] = 100; }},
    };
    uint8_t token = 20;
    for (const Case& k : cases) {
        ScanCommand c;
        c.token = token;
        c.channels = {{1, 1}};
        auto payload = c.Payload();
        k.mutate(payload);
        size_t before = Events().size();
        // The command is framed after the change, so the header fits the payload and it is the
        // payload check that refuses it. Send still expects OnCommand to return true: a refused
        // scan is a command taken and answered.
        Send(FwCommand(Kq5210Scan::kCmdScanReqV2, payload));
        auto ev = Events();
        ASSERT_EQ(ev.size(), before + 1) << k.what;   // answered on the spot
        EXPECT_EQ(ev.back().payload[0], token) << k.what;
        EXPECT_EQ(ev.back().payload[1], 0) << k.what;   // nothing scanned
        auto scans = engine->Scans();
        // A refused command leaves a record among the scans, with no visits, and counts as an
        // ended scan.
        EXPECT_TRUE(scans.back().refused) << k.what;
        EXPECT_TRUE(scans.back().visits.empty()) << k.what;
        token++;
    }
    EXPECT_EQ(engine->GetCounters().refused, std::size(cases));
    EXPECT_EQ(engine->Log().size(), std::size(cases));
    // A listed channel the radio cannot tune is skipped, the rest scanned.
    ScanCommand odd;
    odd.token = 40;
    odd.activeDwellMs = 5;
    // Channel 36 in the 2.4 GHz band, channel 200 and band 3 cannot be tuned, and each costs one
    // log line. Only channel 11 is visited.
    odd.channels = {{1, 36}, {2, 200}, {1, 11}, {3, 1}};
    Send(odd.Bytes());
    // The ten refusals count as ended scans, so this scan is the eleventh.
    ASSERT_TRUE(engine->WaitScansEnded(std::size(cases) + 1, 1000 * kMs));
    EXPECT_EQ(engine->Scans().back().visits.size(), 1u);
    EXPECT_EQ(engine->Log().size(), std::size(cases) + 3);
    // Whatever else comes is read within its bounds.
    std::mt19937 rng(5210);
    for (int i = 0; i < 400; i++) {
        // Sizes run from 0 to 1299 bytes, which covers empty, cut-off and overlong payloads.
        // Nothing is checked about the results; the loop asks only that each command is taken and
        // that the engine survives it.
        std::vector<uint8_t> payload(rng() % 1300);
        for (auto& b : payload) b = (uint8_t)rng();
        if (payload.size() > 0x9E && i % 2 == 0) payload[0x9E] = 4;   // reach the channel list
        if (payload.size() > 0x9D) payload[0x9A] = payload[0x9B] = payload[0x9C] = payload[0x9D] = 0;
        uint8_t ids[] = {Kq5210Scan::kCmdScanReqV2, Kq5210Scan::kCmdScanCancel, Kq5210Scan::kCmdSetDomainInfo,
                         Kq5210Scan::kCmdBssActivate, Kq5210Scan::kCmdScanReq};
        Send(FwCommand(ids[rng() % std::size(ids)], payload));
        Send(CancelCommand(0));
    }
    // Not our commands.
    EXPECT_FALSE(engine->OnCommand(3, FwCommand(0x13, {1, 2, 3})));
    // False means the command was not taken at all: an unknown id, another first argument than 3,
    // or a length that does not match. Compare the refused scans above, which return true.
    EXPECT_FALSE(engine->OnCommand(2, ScanCommand{}.Bytes()));
    auto wrongLength = ScanCommand{}.Bytes();
    wrongLength[0] ^= 1;
    EXPECT_FALSE(engine->OnCommand(3, wrongLength));
}

// The older 714-byte command is not scanned, but its token comes back in a
// scan-done at once so the driver's scan does not wait for its time-out.
TEST_F(ScanFirmwareTest, OlderScanFormIsAnsweredDoneWithItsToken) {
    std::vector<uint8_t> older(714, 0);
    // The token sits in byte 0, as in the newer form, and must come back in the event.
    older[0] = 77;
    older[1] = 0;
    older[2] = 1;
    older[3] = 1;
    Send(FwCommand(Kq5210Scan::kCmdScanReq, older));
    auto ev = Events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].id, Kq5210Scan::kEventScanDone);
    EXPECT_EQ(ev[0].payload[0], 77);
    EXPECT_EQ(ev[0].payload[1], 0);   // nothing scanned
    // Unlike a refused command of the newer form, this one leaves no record among the scans, only
    // a log line.
    EXPECT_TRUE(engine->Scans().empty());
    EXPECT_FALSE(engine->Scanning());
    EXPECT_TRUE(HeardFrames().empty());
    ASSERT_EQ(engine->Log().size(), 1u);
    EXPECT_NE(engine->Log()[0].find("older scan command form"), std::string::npos);
    // An empty payload is still taken, but the number of events stays at one.
    Send(FwCommand(Kq5210Scan::kCmdScanReq, {}));   // no token to answer with
    EXPECT_EQ(Events().size(), 1u);
}

// Attached to the model, the engine's frames and events wait on the model's
// receive rings (here never set up by a driver).
TEST_F(ScanFirmwareTest, AttachedFramesAndEventsQueueOnTheModelsReceiveRings) {
    // Declared outside the inner block so that the model outlives the engine attached to it.
    sim::Kq5210 chip;
    {
        Kq5210Scan attached(medium);
        attached.Attach(chip);
        ScanCommand c;
        c.token = 11;
        c.activeDwellMs = 15;
        c.channels = {{1, 1}, {2, 36}};
        ASSERT_TRUE(attached.OnCommand(3, c.Bytes()));
        ASSERT_TRUE(attached.WaitScansEnded(1, 1000 * kMs));
        // Ring 1 holds just the scan-done; ring 0 holds the frames, at least one from the access
        // point on each of the two channels.
        EXPECT_EQ(chip.PendingRx(1), 1u);
        EXPECT_EQ(chip.PendingRx(0), attached.GetCounters().framesDelivered);
        EXPECT_GE(chip.PendingRx(0), 2u);
    }
}

// The driver's own management frames: sent where the radio is, on the
// named channel while it is idle (which becomes its home), and the radio
// goes home after a scan; with nowhere to send a frame is dropped.
TEST_F(ScanFirmwareTest, DriverFramesGoOutWhereTheRadioIsAndTheRadioGoesHomeAfterAScan) {
    sim::Kq5210 chip;
    Kq5210Scan attached(medium);
    attached.Attach(chip);
    ProbeRequestParams pp;
    pp.sa = kOwnMac;
    pp.ssid = ToBytes("KqSix");
    Bytes probe = BuildProbeRequest(pp);
    // Channel 0 names nowhere to send and the radio is not tuned yet, so the frame is dropped and
    // counted.
    EXPECT_FALSE(attached.TransmitFromDriver(probe, 0));
    EXPECT_EQ(attached.GetCounters().driverFramesDropped, 1u);
    ASSERT_TRUE(attached.TransmitFromDriver(probe, 6));
    EXPECT_EQ(attached.Radio()->Tuned(), Channel::Ghz24(6));
    EXPECT_EQ(chip.AirChannel(), 6);
    ScanCommand c;
    c.token = 12;
    c.activeDwellMs = 10;
    c.channels = {{2, 36}};
    ASSERT_TRUE(attached.OnCommand(3, c.Bytes()));
    // Half-way through the 10 ms dwell, so the radio is on channel 36 when the driver's next frame
    // arrives.
    ossim::SleepFor100ns(5 * kMs);
    EXPECT_EQ(chip.AirChannel(), 36);
    ASSERT_TRUE(attached.TransmitFromDriver(probe, 6));   // goes out on the scan's channel
    ASSERT_TRUE(attached.WaitScansEnded(1, 1000 * kMs));
    EXPECT_EQ(attached.Radio()->Tuned(), Channel::Ghz24(6));
    EXPECT_EQ(chip.AirChannel(), 6);
    EXPECT_EQ(attached.GetCounters().driverFramesSent, 2u);
    std::vector<uint16_t> freqs;
    for (const auto& f : ProbeRequestsOnAir()) {
        auto p = ParseMgmt(f.frame);
        // The scan's own probe on channel 36 is a wildcard with an empty SSID, so picking out
        // KqSix leaves only the driver's two frames.
        if (p && p->walk.Find(eid::kSsid) && ToText(p->walk.Find(eid::kSsid)->data) == "KqSix") freqs.push_back(f.freq);
    }
    // The second frame named channel 6 but went out at 5180 MHz, channel 36: while a scan runs,
    // the radio's place wins over the channel asked for.
    EXPECT_EQ(freqs, (std::vector<uint16_t>{2437, 5180}));
}

}  // namespace
}  // namespace kqtest
