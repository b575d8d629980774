// Running tshark over a capture, for any test that checks one (the air's own
// capture tests and the end-to-end scan).  Tests skip when tshark is missing.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/air/Pcap.h"
#include "support/run_command.h"

namespace airtest {

inline bool HaveTshark() { return std::system("tshark --version >/dev/null 2>&1") == 0; }

// Output (stdout and stderr) of `tshark <args>`.
inline std::string RunTshark(const std::string& args) { return kqtest::RunCommand("tshark " + args).output; }

// `tshark <args>` field output without tshark's note about running as root.
inline std::string TsharkFields(const std::string& args) {
    std::string out = RunTshark(args), kept;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size() - 1;
        std::string line = out.substr(at, end - at + 1);
        if (line.rfind("Running as user", 0) != 0) kept += line;
        at = end + 1;
    }
    return kept;
}

// The lines of a full decode (tshark -V) that say a frame is malformed or
// carries an expert error or warning.
inline std::vector<std::string> ProblemLines(const std::string& out) {
    std::vector<std::string> bad;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(at, end - at);
        if (line.find("Malformed") != std::string::npos || line.find("Expert Info (Error") != std::string::npos ||
            line.find("Expert Info (Warning") != std::string::npos) {
            bad.push_back(line);
        }
        at = end + 1;
    }
    return bad;
}

// Lines of `tshark -r path -V` that say a frame is malformed or carries an
// expert error or warning; empty when the capture is clean.
inline std::vector<std::string> TsharkProblems(const std::string& path) {
    return ProblemLines(RunTshark("-r '" + path + "' -V"));
}

// Writes 802.11 frames (each from its header on) to a capture at `path`,
// 1 ms apart on channel 6, for tshark to read.
inline void WriteFramesPcap(const std::string& path, const std::vector<std::vector<uint8_t>>& frames) {
    sim::air::PcapWriter w;
    std::string error;
    ASSERT_TRUE(w.Open(path, &error)) << error;
    int64_t t = 1'000'000;
    for (const auto& f : frames) w.Write(t += 1000, 0, sim::air::Channel::Ghz24(6), -40, f);
    ASSERT_TRUE(w.Close(&error)) << error;
}

}  // namespace airtest
