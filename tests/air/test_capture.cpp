// The capture: a pcap of every frame on the air with a radiotap header, and
// (when tshark is installed) Wireshark's dissectors find nothing malformed.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "air_fixture.h"
#include "sim/air/Pcap.h"
#include "sim/world/SimWorld.h"
#include "tshark.h"

namespace airtest {
namespace {

// Puts simulated radio traffic into pcap files and checks the result in two ways. ReadCapture
// parses the bytes itself into Record values, which the tests compare with the frames, channels
// and times they expect, while the tshark tests hand the same kind of file to an outside
// dissector. CaptureTest::Run makes the shared traffic and leaves the number of frames sent in a
// field, so it has to finish before a test reads the file or that field. Other tests drive
// PcapWriter directly to reach its size limit and its write errors.
uint32_t Le32(const Bytes& b, size_t at) {
    // Each byte is widened before its shift, because a promoted int shifted by 24 would overflow
    // for bytes from 0x80 up. Bytes d4 c3 b2 a1 give 0xa1b2c3d4. There is no bounds check, so
    // callers must know that four bytes are left.
    return (uint32_t)b[at] | (uint32_t)b[at + 1] << 8 | (uint32_t)b[at + 2] << 16 | (uint32_t)b[at + 3] << 24;
}
// Bytes 85 09 give 0x0985, which is 2437. As with Le32, the caller checks the bounds.
uint16_t Le16(const Bytes& b, size_t at) { return (uint16_t)(b[at] | b[at + 1] << 8); }

// A file that cannot be opened reads as empty, which ReadCapture then reports as shorter than a
// file header.
Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The process id keeps test processes running side by side apart; within one process the names
// must differ.
std::string TempPath(const char* name) {
    return testing::TempDir() + "kq_air_" + std::to_string(getpid()) + "_" + name;
}

// One captured frame: sec and usec come from the pcap record header, freq to tsf from the radiotap
// header, and frame holds what follows both.
struct Record {
    uint32_t sec, usec;
    uint16_t freq, chanFlags;
    int8_t signal;
    uint64_t tsf;
    Bytes frame;
};

// Walks the file with the same care as any outside input: every length is
// checked against what is left.
std::vector<Record> ReadCapture(const Bytes& file) {
    std::vector<Record> out;
    EXPECT_GE(file.size(), kPcapFileHeaderSize);
    // A function that returns a value cannot use ASSERT, so the failed expectation is followed by
    // a return of its own before the header is read.
    if (file.size() < kPcapFileHeaderSize) return out;
    EXPECT_EQ(Le32(file, 0), kPcapMagic);
    EXPECT_EQ(Le16(file, 4), 2);
    EXPECT_EQ(Le16(file, 6), 4);
    EXPECT_EQ(Le32(file, 16), 65535u);
    EXPECT_EQ(Le32(file, 20), kLinkTypeRadiotap);
    size_t at = kPcapFileHeaderSize;
    while (at < file.size()) {
        // Subtracting from the size cannot wrap, since the loop condition keeps at below it.
        if (file.size() - at < kPcapRecordHeaderSize) {
            ADD_FAILURE() << "record header cut at " << at;
            break;
        }
        uint32_t incl = Le32(file, at + 8), orig = Le32(file, at + 12);
        EXPECT_EQ(incl, orig);
        // The check above makes this subtraction safe. The lower bound on incl keeps the fixed
        // radiotap offsets inside the record and the frame's start no later than its end; incl
        // equal to kRadiotapSize gives an empty frame.
        if (file.size() - at - kPcapRecordHeaderSize < incl || incl < kRadiotapSize) {
            ADD_FAILURE() << "record at " << at << " claims " << incl << " bytes";
            break;
        }
        size_t rt = at + kPcapRecordHeaderSize;
        EXPECT_EQ(file[rt], 0) << "radiotap version";
        EXPECT_EQ(Le16(file, rt + 2), kRadiotapSize);
        EXPECT_EQ(Le32(file, rt + 4), kRadiotapPresent);
        Record r;
        r.sec = Le32(file, at);
        r.usec = Le32(file, at + 4);
        EXPECT_LT(r.usec, 1000000u);
        r.tsf = (uint64_t)Le32(file, rt + 8) | (uint64_t)Le32(file, rt + 12) << 32;
        r.freq = Le16(file, rt + 18);
        r.chanFlags = Le16(file, rt + 20);
        // The signal is a signed byte, so 0xd8 reads as -40.
        r.signal = (int8_t)file[rt + 22];
        r.frame.assign(file.begin() + (ptrdiff_t)(rt + kRadiotapSize), file.begin() + (ptrdiff_t)(rt + incl));
        out.push_back(std::move(r));
        // incl counts the radiotap header as well as the frame, so it is added to rt and not to
        // the frame's start.
        at = rt + incl;
    }
    return out;
}

// Two access points on two bands, a station probing on both: a few beacons
// and probe responses.
class CaptureTest : public AirTest {
protected:
    void Run(const std::string& path, std::optional<BeaconMutator> mutator = std::nullopt) {
        std::string error;
        // Capturing starts before any transmitter exists, so that the record count can be compared
        // with the medium's own count.
        ASSERT_TRUE(medium.StartCapture(path, &error)) << error;
        ApConfig two = MakeAp("KqCapture24", 1, Channel::Ghz24(6));
        two.ht = HtConfig{};
        two.rsn = SecurityConfig{};
        two.wmm = WmmConfig{};
        two.country = CountryConfig{};
        ApConfig five = MakeAp("KqCapture5", 2, Channel::Ghz5(36));
        five.ht = HtConfig{};
        five.ht->secondary = SecondaryChannel::Above;
        five.ht->width40 = true;
        five.vht = VhtConfig{};
        // This access point carries RSN and WPA together, plus VHT, so the dissector meets
        // elements that the 2.4 GHz one lacks.
        five.rsn = SecurityConfig{"CCMP", {"CCMP"}, {"PSK", "SAE"}, 0x0080};
        five.wpa = SecurityConfig{"TKIP", {"TKIP"}, {"PSK"}, 0};
        five.wmm = WmmConfig{true};
        five.country = CountryConfig{};
        five.position = {10, 0, 0};
        AccessPoint a(medium, two), b(medium, five);
        // Set before Start, so that the first beacon can already be the changed one.
        if (mutator) a.MutateNextBeacon(*mutator);
        a.Start();
        b.Start();
        auto sta = Station(Channel::Ghz24(6));
        ossim::SleepFor100ns(120 * kMs);
        sta->Transmit(Probe());
        // Leaves time for the first probe's answer before the station moves to the other band.
        ossim::SleepFor100ns(10 * kMs);
        sta->Tune(Channel::Ghz5(36));
        sta->Transmit(Probe("KqCapture5"));
        ossim::SleepFor100ns(100 * kMs);
        a.Stop();
        b.Stop();
        // Read after both access points stop, so no later beacon can reach the file without being
        // counted.
        frames = medium.FramesOnAir();
        medium.StopCapture();
    }
    uint64_t frames = 0;
};

TEST_F(CaptureTest, PcapIsWellFormed) {
    std::string path = TempPath("capture.pcap");
    Run(path);
    Bytes file = ReadFile(path);
    auto records = ReadCapture(file);
    ASSERT_EQ(records.size(), frames);
    // Two probes, two responses and four beacons make 8. Stopping here also protects the use of
    // records[0] below.
    ASSERT_GE(records.size(), 8u);
    size_t beacons = 0, probes = 0, responses = 0;
    for (size_t i = 0; i < records.size(); i++) {
        const auto& r = records[i];
        auto p = ParseMgmt(r.frame);
        ASSERT_TRUE(p) << i;
        // Beacons and responses are told apart by the BSSID MakeAp gives for number 2. A probe
        // request does not identify its access point that way, so its recorded frequency decides.
        bool five = p->bssid == MakeAp("", 2, Channel{}).bssid || (p->subtype == subtype::kProbeRequest && r.freq > 5000);
        // Channel 36 is 5000 + 5 * 36 = 5180 MHz, and channel 6 is 2407 + 5 * 6 = 2437 MHz.
        EXPECT_EQ(r.freq, five ? 5180 : 2437) << i;
        EXPECT_EQ(r.chanFlags, five ? 0x0140 : 0x00a0) << i;
        EXPECT_LT(r.signal, 0);
        if (i > 0) {
            // Widened first, because seconds since 1970 times a million do not fit in 32 bits.
            uint64_t prev = (uint64_t)records[i - 1].sec * 1000000 + records[i - 1].usec;
            EXPECT_GE((uint64_t)r.sec * 1000000 + r.usec, prev) << "records in time order";
            EXPECT_GE(r.tsf, records[i - 1].tsf);
        }
        switch (ClassifyFrame(r.frame)) {
        case FrameKind::Beacon:
            beacons++;
            break;
        case FrameKind::ProbeRequest:
            probes++;
            break;
        case FrameKind::ProbeResponse:
            responses++;
            break;
        default:
            ADD_FAILURE() << "unexpected frame " << i;
        }
    }
    // Run sends one probe on each band and one access point answers each, so these counts are
    // exact; the number of beacons depends on timing and gets only a lower bound.
    EXPECT_EQ(probes, 2u);
    EXPECT_EQ(responses, 2u);
    EXPECT_GE(beacons, 4u);
    // Times come from the machine's system clock (it starts on 2026-01-01).
    EXPECT_GE(records[0].sec, 1767225600u);
    std::remove(path.c_str());
}

TEST(AirPcap, RecordsBeyondTheLimitAreCountedNotWritten) {
    std::string path = TempPath("limit.pcap");
    PcapWriter w;
    std::string error;
    ASSERT_TRUE(w.Open(path, &error)) << error;
    // Room for the file header and exactly two records with 10-byte frames, so of five writes two
    // are stored and three are only counted.
    w.SetLimitBytes(kPcapFileHeaderSize + 2 * (kPcapRecordHeaderSize + kRadiotapSize + 10));
    Bytes frame(10, 0);
    for (int i = 0; i < 5; i++) w.Write(i, i, Channel::Ghz24(1), -40, frame);
    w.Close();
    EXPECT_EQ(w.Records(), 2u);
    EXPECT_EQ(w.RecordsOverLimit(), 3u);
    EXPECT_EQ(ReadCapture(ReadFile(path)).size(), 2u);
    std::remove(path.c_str());
}

TEST_F(CaptureTest, UnwritablePathIsAnError) {
    std::string error;
    // The parent directory does not exist, so opening fails whatever rights the test runs with.
    EXPECT_FALSE(medium.StartCapture("/nonexistent-dir/x.pcap", &error));
    EXPECT_NE(error.find("/nonexistent-dir/x.pcap"), std::string::npos) << error;
}

// A full disk is an error, never a capture reported good: /dev/full fails the
// header; a file size limit hit mid-run fails a record, ends the capture and
// makes Close say so.
TEST(AirPcap, WriteErrorsAreReported) {
    PcapWriter full;
    std::string error;
    // /dev/full opens normally and fails only on writing, so this passes only if Open pushes the
    // header out instead of leaving it in a buffer.
    EXPECT_FALSE(full.Open("/dev/full", &error));
    EXPECT_EQ(error, "cannot write capture file /dev/full: No space left on device");
    EXPECT_FALSE(full.IsOpen());

    std::string path = TempPath("fsize.pcap");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // In a child: the limit and the ignored signal stay there.
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim {};
        // Twenty records with 100-byte frames need well over 1000 bytes, so the limit is hit
        // partway. With SIGXFSZ ignored the write fails with an error instead of killing the
        // child.
        lim.rlim_cur = lim.rlim_max = 1000;
        // The child leaves through _exit, so it never returns into the test runner or flushes
        // buffers copied from the parent. Each check has its own exit code, which tells the parent
        // which one failed.
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(10);
        PcapWriter w;
        std::string e;
        if (!w.Open(path, &e)) _exit(11);
        Bytes frame(100, 0);
        for (int i = 0; i < 20; i++) w.Write(i, i, Channel::Ghz24(1), -40, frame);
        if (w.IsOpen()) _exit(12);                  // the failed record ended the capture
        if (w.Records() >= 20 || w.Records() == 0) _exit(13);
        // Close must still return false after the failed record has ended the capture, so the
        // earlier error has to be remembered.
        if (w.Close(&e)) _exit(14);
        if (e != "cannot write to capture file " + path + ": File too large") _exit(15);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Tells a normal exit from death by a signal, for which the exit status below would mean
    // nothing.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::remove(path.c_str());
}

TEST_F(CaptureTest, TsharkFindsNothingMalformed) {
    if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed";
    std::string path = TempPath("tshark.pcap");
    Run(path);
    auto problems = TsharkProblems(path);
    // The message is built only on failure, so problems[0] is not touched when the list is empty.
    EXPECT_TRUE(problems.empty()) << problems.size() << " problem(s), first: " << problems[0];
    // What tshark decodes is what the access points sent.  Older tshark
    // prints an SSID field as hex bytes, newer ones as text.
    std::string fields = RunTshark("-r " + path +
                                   " -T fields -E separator=, -e wlan.fc.type_subtype -e wlan.ssid"
                                   " -e wlan_radio.channel -e wlan.ds.current_channel");
    // Looks for the end of a whole output line, trying the SSID as text and as hex. A beacon gives
    // "0x0008,KqCapture24,6,6" and a newline; with ds false the last field must be empty, as in
    // "0x0004,KqCapture5,36,". The newline stops channel 3 from matching 36.
    auto has = [&](const std::string& subtype, const std::string& ssid, const std::string& channel, bool ds) {
        for (const std::string& s : {ssid, ToHex(ToBytes(ssid))}) {
            if (fields.find(subtype + "," + s + "," + channel + "," + (ds ? channel : "") + "\n") != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(has("0x0008", "KqCapture24", "6", true)) << fields;
    EXPECT_TRUE(has("0x0008", "KqCapture5", "36", true)) << fields;
    EXPECT_TRUE(has("0x0005", "KqCapture24", "6", true)) << fields;
    EXPECT_TRUE(has("0x0005", "KqCapture5", "36", true)) << fields;
    EXPECT_TRUE(has("0x0004", "KqCapture5", "36", false)) << "directed probe request\n" << fields;
    std::remove(path.c_str());
}

// Every access point of the built-in world, beacons and probe responses alike.
TEST_F(AirTest, DefaultWorldCaptureIsClean) {
    if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed";
    std::string path = TempPath("default_world.pcap");
    sim::World w = sim::DefaultWorld();
    {
        // The inner scope destroys the simulated air before the file is examined, while w outlives
        // it for the loop at the end.
        sim::WorldAir air(w);
        std::string error;
        ASSERT_TRUE(air.Medium().StartCapture(path, &error)) << error;
        auto sta = air.AddStationRadio();
        air.StartAll();
        for (const auto& ap : w.accessPoints) {
            sta->Tune(ap.channel);
            sta->Transmit(Probe());
            // The second probe names the network, so an access point silent to the wildcard
            // request still gets one addressed to it.
            sta->Transmit(Probe(ToText(ap.ssid)));
            ossim::SleepFor100ns(20 * kMs);
        }
        ossim::SleepFor100ns(100 * kMs);
        air.StopAll();
        air.Medium().StopCapture();
    }
    auto problems = TsharkProblems(path);
    EXPECT_TRUE(problems.empty()) << problems.size() << " problem(s), first: " << problems[0];
    // Keeps probe responses only and prints their BSSIDs, despite the variable's name.
    std::string ssids = RunTshark("-r '" + path + "' -Y wlan.fc.type_subtype==5 -T fields -e wlan.bssid");
    for (const auto& ap : w.accessPoints) {
        bool reachable = ap.name != "far-away";
        // Checked both ways: "far-away" must not answer and every other access point must. Another
        // one out of reach in the default world would need its own exception here.
        EXPECT_EQ(ssids.find(ap.bssid.ToString()) != std::string::npos, reachable) << ap.name;
    }
    std::remove(path.c_str());
}

// The check above must be able to fail: a beacon with an element running past
// its end is one tshark calls malformed.
TEST_F(CaptureTest, TsharkFlagsAMutatedBeacon) {
    if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed";
    std::string path = TempPath("tshark_bad.pcap");
    // The mutator goes to the 2.4 GHz access point, whose configuration includes the RSN element
    // being changed.
    Run(path, mutators::ElementPastFrame(eid::kRsn, 16));
    auto problems = TsharkProblems(path);
    EXPECT_FALSE(problems.empty());
    std::remove(path.c_str());
}

}  // namespace
}  // namespace airtest
