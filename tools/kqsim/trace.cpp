// kqsim's trace options (trace.h).
#include "trace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Common/KqTrace.h"
#include "ossim/control.h"

namespace kqsim {
namespace {

// Turns the trace options into a flag mask and a level for ossim, and supplies the function that
// labels trace lines. ConfigureTrace looks names up in the two tables below, and Label searches
// the same tables the other way, from bits and level back to text. ossim is touched only once both
// options have parsed, so a bad name leaves its settings as they were.
struct FlagName {
    uint32_t flag;
    const char* name;
};
// The driver's components, as its trace macros name them.
constexpr FlagName kFlags[] = {
    {DBG_COMP_INIT, "init"},     {DBG_COMP_OS, "os"},     {DBG_COMP_MEMORY, "memory"}, {DBG_COMP_REGISTRY, "registry"},
    {DBG_COMP_PORT, "port"},     {DBG_COMP_CMD, "cmd"},   {DBG_COMP_MLME, "mlme"},     {DBG_COMP_FWCMD, "fwcmd"},
    {DBG_COMP_WDI, "wdi"},       {DBG_COMP_BUS, "bus"},   {DBG_COMP_CHIP, "chip"},     {DBG_COMP_TX, "tx"},
    {DBG_COMP_RX, "rx"},         {DBG_COMP_SCAN, "scan"}, {DBG_COMP_CONNECT, "connect"}, {DBG_COMP_AP, "ap"},
    {DBG_COMP_P2P, "p2p"},       {DBG_COMP_POWER, "power"}, {DBG_COMP_TLV, "tlv"},     {DBG_COMP_FLOW, "flow"},
};

// No entry may use level 0: ConfigureTrace takes 0 to mean that no name matched.
struct LevelName {
    uint8_t level;
    const char* name;   // as the line shows it
    const char* alias;  // also taken on the command line
};
constexpr LevelName kLevels[] = {
    {TRACE_LEVEL_CRITICAL, "CRITICAL", "critical"}, {TRACE_LEVEL_ERROR, "ERROR", "error"},
    {TRACE_LEVEL_WARNING, "WARNING", "warning"},    {TRACE_LEVEL_INFORMATION, "INFO", "info"},
    {TRACE_LEVEL_VERBOSE, "VERBOSE", "verbose"},
};

// Shifts ASCII a to z only, whatever the locale; digits and punctuation pass through.
std::string Upper(std::string s) {
    for (char& c : s) c = (char)((c >= 'a' && c <= 'z') ? c - 32 : c);
    return s;
}

// "CONNECT:INFO"; a message of several flags names each ("SCAN|CONNECT").
std::string Label(uint32_t flags, uint8_t level) {
    std::string out;
    for (const FlagName& f : kFlags) {
        if (flags & f.flag) out += (out.empty() ? "" : "|") + Upper(f.name);
    }
    if (out.empty()) out = "0x" + std::to_string(flags);
    const char* name = nullptr;
    for (const LevelName& l : kLevels) {
        // A level outside the table leaves name null and is shown as its number.
        if (l.level == level) name = l.name;
    }
    return out + ":" + (name != nullptr ? std::string(name) : std::to_string(level));
}

}  // namespace

std::string TraceFlagNames() {
    std::string out;
    for (const FlagName& f : kFlags) out += (out.empty() ? "" : ",") + std::string(f.name);
    return out;
}

bool ConfigureTrace(bool verbose, const std::string& flags, const std::string& level, std::string* error) {
    // "all" counts only as the whole option. In "all,connect" it is looked up as a flag name and
    // refused.
    uint32_t mask = 0xFFFFFFFFu;
    if (!flags.empty() && flags != "all") {
        mask = 0;
        size_t at = 0;
        // With <=, an empty last name is still looked at: "connect," has size 8, so at = 8 gives
        // "" and an error. Plain "connect" ends with at = 8 past size 7.
        while (at <= flags.size()) {
            size_t end = flags.find(',', at);
            if (end == std::string::npos) end = flags.size();
            const std::string name = flags.substr(at, end - at);
            uint32_t bit = 0;
            for (const FlagName& f : kFlags) {
                if (name == f.name) bit = f.flag;
            }
            if (bit == 0) {
                *error = "--trace-flags: unknown flag \"" + name + "\" (flags: all," + TraceFlagNames() + ")";
                return false;
            }
            mask |= bit;
            at = end + 1;
        }
    }
    // A starting value only: a level given by name or number replaces it, even with verbose set.
    uint8_t lvl = verbose ? TRACE_LEVEL_VERBOSE : !flags.empty() ? TRACE_LEVEL_INFORMATION : ossim::kDefaultTraceLevel;
    if (!level.empty()) {
        lvl = 0;
        for (const LevelName& l : kLevels) {
            // Matches "info", "INFO" or the number, but not mixed case such as "Info".
            if (level == l.alias || level == l.name || level == std::to_string(l.level)) lvl = l.level;
        }
        if (lvl == 0) {
            *error = "--trace-level: unknown level \"" + level + "\" (critical, error, warning, info, verbose or 1 to 5)";
            return false;
        }
    }
    ossim::SetTraceLabeler(Label);
    ossim::SetTraceOutput(ossim::TraceOutput::Stderr);
    ossim::SetTraceLevel(mask, lvl);
    return true;
}

}  // namespace kqsim
