// kqsim's trace options, as a WPP user sets flags and a level:
//   --trace-flags connect,wdi,scan   the flags (components) to trace, or "all"
//   --trace-level info               critical, error, warning, info, verbose (or 1..5)
// A line shows when its flag is one of the flags and its level is at most
// the level.  Without either option the runner traces what a shipped driver
// does: every flag at warning, so errors and warnings reach stderr; -v is
// every flag at verbose.  --trace-flags alone traces those flags up to info,
// --trace-level alone every flag up to that level.  Function entry and exit
// lines carry the flag "flow" at verbose: they show only when "flow" (or
// "all") is among the flags and the level is verbose.
// Each line on stderr names its flag and level: "[CONNECT:INFO]".
#pragma once
#include <string>

namespace kqsim {

// Sets the trace from the options; false (with the reason in *error) for a
// flag or level name it does not know.
bool ConfigureTrace(bool verbose, const std::string& flags, const std::string& level, std::string* error);
// The flag names, for the help text.
std::string TraceFlagNames();

}  // namespace kqsim
