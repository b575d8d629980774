// Reading captures: the link headers before an 802.11 frame, a frame check
// sequence radiotap announces, either byte order, and files that end early
// or hold no 802.11 frames.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sim/air/Pcap.h"
#include "sim/world/SimWorld.h"
#include <sys/stat.h>

namespace {

using Bytes = std::vector<uint8_t>;

// Shifts rather than copying memory, so the bytes come out low first whatever the host's order:
// 0xa1b2c3d4 becomes d4 c3 b2 a1.
void Le32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; i++) b.push_back((uint8_t)(v >> (8 * i)));
}
// The same from the top byte down: 0x80211001 becomes 80 21 10 01. File uses it for big-endian
// captures, and the AVS header uses it even inside a little-endian one.
void Be32(Bytes& b, uint32_t v) {
    for (int i = 3; i >= 0; i--) b.push_back((uint8_t)(v >> (8 * i)));
}

// A pcap file of `records` (each as the record holds it), little or big endian.
Bytes File(uint32_t linkType, const std::vector<Bytes>& records, bool big = false) {
    Bytes f;
    auto put = [&](uint32_t v) { big ? Be32(f, v) : Le32(f, v); };
    put(0xa1b2c3d4);
    // The version, 2.4, is two 16-bit fields, so it cannot go through put, which writes 32 bits;
    // each order is spelled out.
    if (big) {
        f.insert(f.end(), {0, 2, 0, 4});
    } else {
        f.insert(f.end(), {2, 0, 4, 0});
    }
    put(0);
    put(0);
    put(65535);
    put(linkType);
    for (const auto& r : records) {
        // Record header: seconds, microseconds, captured length, original length. The two lengths
        // are equal, so no record claims to have been cut short when captured.
        put(1);
        put(0);
        put((uint32_t)r.size());
        put((uint32_t)r.size());
        f.insert(f.end(), r.begin(), r.end());
    }
    return f;
}

// The process id and the row's name keep test runs side by side from overwriting each other's
// files. The caller unlinks the path.
std::string Write(const Bytes& bytes, const char* name) {
    std::string path = testing::TempDir() + "kq_pcapread_" + std::to_string(getpid()) + "_" + name + ".pcap";
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return path;
}

// A beacon of 26 bytes: a 24-byte management header (broadcast receiver, sender and BSSID
// 02:00:00:00:00:01, sequence number 1) and two body bytes, aa bb, which would show a frame cut
// short or run on.
const Bytes kFrame = {0x80, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0, 0, 1,
                      0x02, 0,    0,    0,    0,    1,    0x10, 0x00, 0xaa, 0xbb};

Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(PcapReader, StripsEachLinkHeaderAndAnAnnouncedFcs) {
    // radiotap: version, pad, length 8, present 0 (no fields).
    const Bytes bare = {0, 0, 8, 0, 0, 0, 0, 0};
    // present: TSFT and flags; TSFT at 8 (aligned), flags 0x10 (FCS at the end) at 16.
    Bytes withFcs = {0, 0, 20, 0, 0x03, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0x10, 0, 0, 0};
    // Two present words (bit 31 extends): the flags come after both.
    Bytes extended = {0, 0, 13, 0, 0x02, 0, 0, 0x80, 0, 0, 0, 0, 0x00};
    // Two fields are set, the message code and the length; 144 fits in one byte, so the low byte
    // of the little-endian length is enough. The frame then starts at offset 144.
    Bytes prism(144, 0);
    prism[0] = 0x44;
    prism[4] = 144;   // message length, host order
    Bytes avs;
    // The magic and the length are big endian in this header, and the zeros fill it up to the 64
    // bytes it announces.
    Be32(avs, 0x80211001);
    Be32(avs, 64);
    avs.resize(64, 0);
    const Bytes fcs = {0xde, 0xad, 0xbe, 0xef};
    const struct {
        const char* name;
        uint32_t linkType;
        Bytes record;
        bool big;
    } rows[] = {
        {"plain", sim::air::kLinkType80211, kFrame, false},
        {"plain_big_endian", sim::air::kLinkType80211, kFrame, true},
        {"radiotap", sim::air::kLinkTypeRadiotap, Cat(bare, kFrame), false},
        {"radiotap_fcs", sim::air::kLinkTypeRadiotap, Cat(Cat(withFcs, kFrame), fcs), false},
        {"radiotap_two_words", sim::air::kLinkTypeRadiotap, Cat(extended, kFrame), false},
        {"prism", sim::air::kLinkTypePrism, Cat(prism, kFrame), false},
        {"avs", sim::air::kLinkTypeAvs, Cat(avs, kFrame), false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The record goes in twice: a reader that strips the first header correctly but steps
        // wrongly to the next record fails on the second frame.
        std::string path = Write(File(r.linkType, {r.record, r.record}, r.big), r.name);
        sim::air::PcapFrames got = sim::air::ReadPcapFrames(path);
        EXPECT_EQ(got.error, "");
        ASSERT_EQ(got.frames.size(), 2u);
        EXPECT_EQ(got.frames[0], kFrame);
        EXPECT_EQ(got.frames[1], kFrame);
        ::unlink(path.c_str());
    }
}

TEST(PcapReader, ABrokenFileKeepsTheFramesBeforeTheFaultAndSaysWhere) {
    const Bytes rt = Cat({0, 0, 8, 0, 0, 0, 0, 0}, kFrame);
    // Each record is 16 + 34 bytes after the 24-byte file header, 124 in all. Cutting 5 leaves 29
    // of the 34 bytes the second record announces, so one frame is kept and frame 2 is blamed;
    // frames are counted from 1.
    Bytes cut = File(sim::air::kLinkTypeRadiotap, {rt, rt});
    cut.resize(cut.size() - 5);
    const struct {
        const char* name;
        Bytes file;
        size_t kept;
        const char* error;
    } rows[] = {
        {"record_past_end", cut, 1, "frame 2: record runs past the end of the file"},
        {"radiotap_too_long", File(sim::air::kLinkTypeRadiotap, {rt, {0, 0, 200, 0, 0, 0, 0, 0, 1}}), 1,
         "frame 2: radiotap length 200 past the record"},
        {"fcs_longer_than_frame", File(sim::air::kLinkTypeRadiotap, {{0, 0, 9, 0, 0x02, 0, 0, 0, 0x10, 1, 2}}), 0,
         "frame 1: frame shorter than its check sequence"},
        {"ethernet", File(1, {kFrame}), 0, "link type 1 carries no 802.11 frames"},
        {"pcapng", Bytes{0x0a, 0x0d, 0x0d, 0x0a, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0,
         "not a pcap file (pcapng is not read"},
        {"short_header", Bytes{0xd4, 0xc3, 0xb2, 0xa1}, 0, "too short for a pcap file header"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::string path = Write(r.file, r.name);
        sim::air::PcapFrames got = sim::air::ReadPcapFrames(path);
        // Frames read before the fault are returned along with the error, so a caller has to look
        // at both.
        EXPECT_EQ(got.frames.size(), r.kept);
        EXPECT_NE(got.error.find(r.error), std::string::npos) << got.error;
        ::unlink(path.c_str());
    }
    EXPECT_NE(sim::air::ReadPcapFrames("/nonexistent/x.pcap").error.find("cannot open the capture"), std::string::npos);
}

}  // namespace

// A FIFO or a device named as a capture or a world file is refused at
// once: opening a FIFO would block for ever, a device read without end.
TEST(PcapReader, FifosAndDevicesAreRefusedNotOpened) {
    const std::string fifo = testing::TempDir() + "kq_fifo_" + std::to_string(getpid());
    // Nothing opens the other end, so a reader that tried to open this FIFO would hang the test
    // instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        const char* says;
    };
    // Both readers must refuse with the same wording, the capture reader and the world loader.
    for (const Case& c : {Case{fifo, "is a FIFO, not a file"}, Case{"/dev/zero", "is a device, not a file"}}) {
        SCOPED_TRACE(c.path);
        sim::air::PcapFrames frames = sim::air::ReadPcapFrames(c.path);
        EXPECT_TRUE(frames.frames.empty());
        EXPECT_NE(frames.error.find(c.says), std::string::npos) << frames.error;
        sim::WorldResult world = sim::LoadWorld(c.path);
        EXPECT_FALSE(world.ok());
        EXPECT_NE(world.error.find(c.says), std::string::npos) << world.error;
    }
    // An empty answer means no objection, not that the path exists.
    EXPECT_EQ(sim::air::RegularFileProblem(fifo + ".absent"), "") << "a missing file is the open's to report";
    ::unlink(fifo.c_str());
}
