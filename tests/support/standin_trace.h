// What the driver's stand-ins (driver/standin) were handed, read back from
// the trace ring: each traces its call as "<function>: not built ...".
// (Every test starts with the whole trace on, see test_main.cpp.)
#pragma once

#include <string>
#include <vector>

#include "ossim/control.h"

namespace kqtest {

struct StandInCall {
    std::string name;   // the stand-in's function
    std::string text;   // what follows "not built", e.g. "(port 2, flag 0)"
};

// The stand-in calls in the trace ring since the last ClearTrace, in order.
inline std::vector<StandInCall> StandInCalls() {
    static const std::string kMark = ": not built";
    std::vector<StandInCall> calls;
    for (const std::string& line : ossim::TraceLines()) {
        size_t at = line.find(kMark);
        if (at == std::string::npos) continue;
        size_t start = line.rfind(' ', at);
        start = start == std::string::npos ? 0 : start + 1;
        std::string text = line.substr(at + kMark.size());
        if (!text.empty() && text[0] == ' ') text.erase(0, 1);
        calls.push_back({line.substr(start, at - start), text});
    }
    return calls;
}

inline std::vector<std::string> StandInNames() {
    std::vector<std::string> names;
    for (auto& c : StandInCalls()) names.push_back(c.name);
    return names;
}

}  // namespace kqtest
