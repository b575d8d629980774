// Test helpers around the verifier: a fixture that fails a test on any
// report it did not take, and TakeReports for tests that provoke one.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "ossim/control.h"

namespace kqtest {

// Removes and returns the reports of `kind` filed so far.
inline std::vector<ossim::Report> TakeReports(const std::string& kind) {
    std::vector<ossim::Report> taken, kept;
    for (auto& r : ossim::Reports()) (r.kind == kind ? taken : kept).push_back(r);
    ossim::ClearReports();
    for (auto& r : kept) ossim::AddReport(r.kind, r.text);
    return taken;
}

// Keeps every trace message of every component in the ring (the default
// level keeps errors and warnings only); for tests that read informational
// or verbose lines.  Each test starts at the default again.
inline void TraceEverything() { ossim::SetTraceLevel(0xFFFFFFFFu, TRACE_LEVEL_VERBOSE); }

// Base fixture: the test fails when a verifier report is left at its end.
class MachineTest : public testing::Test {
protected:
    void TearDown() override {
        for (auto& r : ossim::Reports()) ADD_FAILURE() << "verifier [" << r.kind << "] " << r.text;
        ossim::ClearReports();
    }
};

// The level of a line of the trace ring ("[time] [thread] [flag:level] ..."),
// -1 when the line has none.
inline int TraceLineLevel(const std::string& line) {
    for (size_t open = line.find(" ["); open != std::string::npos; open = line.find(" [", open + 1)) {
        size_t i = open + 2, hex = 0;
        while (i < line.size() && std::isxdigit((unsigned char)line[i])) i++, hex++;
        if (hex == 0 || i >= line.size() || line[i] != ':') continue;
        size_t digits = 0;
        int level = 0;
        for (i++; i < line.size() && std::isdigit((unsigned char)line[i]); i++, digits++) level = level * 10 + (line[i] - '0');
        if (digits != 0 && i < line.size() && line[i] == ']') return level;
    }
    return -1;
}

// Lines of the trace ring that hold `needle`.
inline size_t TraceCount(const std::string& needle) {
    size_t n = 0;
    for (const auto& line : ossim::TraceLines()) n += line.find(needle) != std::string::npos ? 1 : 0;
    return n;
}

// Lines that hold `needle` traced at `level` (TRACE_LEVEL_...): a warning
// the driver must give is not counted when it comes at another level.
inline size_t TraceCount(const std::string& needle, uint8_t level) {
    size_t n = 0;
    for (const auto& line : ossim::TraceLines()) {
        n += line.find(needle) != std::string::npos && TraceLineLevel(line) == (int)level ? 1 : 0;
    }
    return n;
}

class VerifierEnvironment : public testing::Environment {};

}  // namespace kqtest
