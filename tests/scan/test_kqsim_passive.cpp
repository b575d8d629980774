// `kqsim scan` end to end on worlds with networks on passive channels: the
// runner as a user starts it, its capture read back from the pcap file.
// Channel 12 (flag 2) and channel 52 (DFS) in the US domain, channel 14
// (flag 2) in Japan: the networks are found by listening, and no probe
// request goes out on those channels.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "support/run_command.h"

#include "sim/air/Frames.h"
#include "sim/air/Pcap.h"

namespace {

using sim::air::Bytes;

uint16_t Le16(const Bytes& b, size_t at) { return (uint16_t)(b[at] | b[at + 1] << 8); }
uint32_t Le32(const Bytes& b, size_t at) { return (uint32_t)Le16(b, at) | (uint32_t)Le16(b, at + 2) << 16; }

// Probe requests per frequency (MHz) in a capture file.
std::map<uint16_t, int> ProbeRequestsByFrequency(const std::string& path, size_t* frames) {
    std::ifstream in(path, std::ios::binary);
    Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::map<uint16_t, int> out;
    *frames = 0;
    size_t at = sim::air::kPcapFileHeaderSize;
    while (file.size() >= at + sim::air::kPcapRecordHeaderSize) {
        uint32_t incl = Le32(file, at + 8);
        size_t rt = at + sim::air::kPcapRecordHeaderSize;
        if (file.size() - rt < incl || incl < sim::air::kRadiotapSize) break;
        // Radiotap channel frequency at 18; the frame's first byte after the header.
        uint16_t freq = Le16(file, rt + 18);
        uint8_t fc = file[rt + sim::air::kRadiotapSize];
        if (fc == 0x40) out[freq]++;   // management, subtype 4
        (*frames)++;
        at = rt + incl;
    }
    return out;
}

using KqsimRun = kqtest::CommandRun;
using kqtest::RunKqsim;

struct Case {
    const char* name;
    const char* country;
    std::vector<std::pair<const char*, int>> aps;   // SSID, channel
    std::vector<uint16_t> quiet;                    // frequencies with no probe request
    uint16_t active;                                // a frequency probed as usual
};

class KqsimPassiveTest : public testing::TestWithParam<Case> {};

TEST_P(KqsimPassiveTest, NetworksOnPassiveChannelsAreFoundWithoutProbing) {
    const Case& c = GetParam();
    const std::string base = testing::TempDir() + "kq_kqsim_passive_" + std::to_string(getpid()) + "_" + c.name;
    const std::string world = base + ".json", pcap = base + ".pcap";
    {
        std::ofstream w(world);
        w << "{ \"name\": \"passive\", \"station\": { \"position\": [0, 0] },\n"
          << "  \"platform\": { \"registry\": { \"CountryRegionString\": \"" << c.country << "\" } },\n"
          << "  \"accessPoints\": [\n";
        for (size_t i = 0; i < c.aps.size(); i++) {
            w << "    { \"name\": \"ap" << i << "\", \"ssid\": \"" << c.aps[i].first << "\", \"bssid\": \"02:4b:51:00:09:0"
              << i + 1 << "\", \"channel\": " << c.aps[i].second << ", \"position\": [3, " << i << "] }"
              << (i + 1 < c.aps.size() ? ",\n" : "\n");
        }
        w << "  ] }\n";
    }
    KqsimRun r = RunKqsim("scan --world " + world + " --pcap " + pcap);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("kqsim: OK"), std::string::npos) << r.output;
    for (const auto& ap : c.aps) EXPECT_NE(r.output.find(ap.first), std::string::npos) << ap.first << "\n" << r.output;
    size_t frames = 0;
    auto probes = ProbeRequestsByFrequency(pcap, &frames);
    EXPECT_GT(frames, 0u);
    for (uint16_t f : c.quiet) EXPECT_EQ(probes[f], 0) << f << " MHz";
    EXPECT_GT(probes[c.active], 0) << "the scan probes where it may";
    ::unlink(world.c_str());
    ::unlink(pcap.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Groups, KqsimPassiveTest,
    testing::Values(Case{"us", "US", {{"KqTwelve", 12}, {"KqRadar", 52}, {"KqOne", 1}}, {2467, 2472, 5260}, 2412},
                    Case{"jp", "JP", {{"KqFourteen", 14}, {"KqThirteen", 13}}, {2484}, 2472}),
    [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
