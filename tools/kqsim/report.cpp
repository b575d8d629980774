// kqsim --json (see report.h).
#include "report.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace kqsim {
namespace {

// True only between a JsonBegin that managed to redirect stdout and its JsonEnd.
bool g_on = false;
int g_savedStdout = -1;
std::FILE* g_text = nullptr;   // where stdout's text goes meanwhile

// A function-local static is built at first use, so it exists for whichever caller comes first.
nlohmann::ordered_json& Document() {
    static nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    return doc;
}

// "step: text" lines (the connection's story) as {step, text}.
nlohmann::ordered_json Steps(const nlohmann::ordered_json& lines) {
    nlohmann::ordered_json steps = nlohmann::ordered_json::array();
    for (const auto& l : lines) {
        const std::string line = l.get<std::string>();
        const size_t colon = line.find(": ");
        // Skips indented lines and those whose first ": " is missing or lies beyond column 24.
        // "exchange: a -> b" gives step "exchange" and text "a -> b".
        if (line.empty() || line[0] == ' ' || colon == std::string::npos || colon > 24) continue;
        const std::string step = line.substr(0, colon);
        // A step name may hold lower-case letters, spaces and hyphens; a digit or capital rejects
        // the line. The "kqsim" prefix belongs to messages, not steps.
        if (step == "kqsim" || step.find_first_not_of("abcdefghijklmnopqrstuvwxyz -") != std::string::npos) continue;
        steps.push_back({{"step", step}, {"text", line.substr(colon + 2)}});
    }
    return steps;
}

// The first line of a failed run's log that tells why, for a run that set
// no error itself; else the verdict.
std::string ErrorFromLog(const nlohmann::ordered_json& lines, int rc) {
    // Matching is case-sensitive. The earliest line with any of these words wins, whatever the
    // order of the words here.
    static const char* const kWords[] = {"FAILED", "failed", "not found", "refused", "LEFT", "lost", "no answer",
                                         "never", "timed out", "cannot", "0xc0", "0xC0"};
    for (const auto& l : lines) {
        const std::string line = l.get<std::string>();
        // The verdict lines are passed over: "kqsim: FAILED" would match the first word without
        // giving a reason.
        if (line.rfind("kqsim: FAILED", 0) == 0 || line.rfind("kqsim: OK", 0) == 0) continue;
        for (const char* w : kWords) {
            if (line.find(w) != std::string::npos) {
                size_t start = line.find_first_not_of(' ');
                return start == std::string::npos ? line : line.substr(start);
            }
        }
    }
    return "the run failed (exit status " + std::to_string(rc) + ")";
}

// The document in its order: what the run was and how it ended first.
nlohmann::ordered_json Ordered(const nlohmann::ordered_json& doc, int rc, const nlohmann::ordered_json& lines) {
    // ordered_json keeps insertion order, so the assignments below fix the order of the output.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["command"] = doc.contains("command") ? doc["command"] : nlohmann::ordered_json(nullptr);
    if (doc.contains("subcommand")) out["subcommand"] = doc["subcommand"];
    out["exit_status"] = rc;
    out["ok"] = rc == 0;
    nlohmann::ordered_json error = doc.contains("error") ? doc["error"] : nlohmann::ordered_json();
    // An error set by the run wins over one searched for in the log. On success the error is null,
    // even if one was recorded on the way.
    if (rc != 0 && !error.is_string()) error = ErrorFromLog(lines, rc);
    if (rc == 0) error = nullptr;
    out["error"] = error;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        // Keys already written are skipped, so an "ok" or "exit_status" in the document cannot
        // replace the values derived from rc.
        if (!out.contains(it.key())) out[it.key()] = it.value();
    }
    return out;
}

void Print(const nlohmann::ordered_json& doc) {
    // Invalid UTF-8 (an SSID's raw bytes) is written as U+FFFD.
    std::printf("%s\n", doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
    std::fflush(stdout);
}

}  // namespace

// The first error is kept: later ones are often consequences of it.
void SetError(const std::string& why) {
    nlohmann::ordered_json& doc = Document();
    if (!doc.contains("error") || !doc["error"].is_string()) doc["error"] = why;
}

namespace {

std::string Formatted(const char* fmt, va_list ap) {
    // Longer messages are cut to 2047 characters.
    char text[2048];
    std::vsnprintf(text, sizeof text, fmt, ap);
    return text;
}

}  // namespace

// Goes to stdout, so during a JSON run the line lands in the log. The caller supplies the newline,
// which is stripped only from the recorded error.
void FailLine(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string line = Formatted(fmt, ap);
    va_end(ap);
    std::fputs(line.c_str(), stdout);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    SetError(line);
}

// Goes to stderr, which is not redirected, so the text reaches the document as its error and not
// through the log. The newline is added here.
void Complain(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const std::string text = Formatted(fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "kqsim: %s\n", text.c_str());
    SetError(text);
}

// As Complain, with the caller's own prefix; the prefix is not part of the recorded error.
void ComplainAs(const char* who, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const std::string text = Formatted(fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "%s: %s\n", who, text.c_str());
    SetError(text);
}

// Builds a document of its own and leaves the shared one untouched, so it needs no JsonBegin. The
// exit status it reports is 2.
void JsonRefusal(const char* command, const std::string& reason) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["command"] = command != nullptr ? nlohmann::ordered_json(command) : nlohmann::ordered_json(nullptr);
    doc["error"] = reason;
    doc["steps"] = nlohmann::ordered_json::array();
    doc["log"] = nlohmann::ordered_json::array();
    Print(Ordered(doc, 2, doc["log"]));
}

bool JsonOn() { return g_on; }

nlohmann::ordered_json& Doc() { return Document(); }

void JsonBegin(const char* command) {
    // Starts afresh: an error or field set before this call is dropped.
    Document() = nlohmann::ordered_json::object();
    Document()["command"] = command;
    // Text still buffered belongs to the real stdout; without the flush it would end up in the
    // temporary file.
    std::fflush(stdout);
    g_text = std::tmpfile();
    g_savedStdout = dup(STDOUT_FILENO);
    if (g_text == nullptr || g_savedStdout < 0) return;   // then the text stays on stdout
    // Redirecting the descriptor also catches output written to it without stdio.
    dup2(fileno(g_text), STDOUT_FILENO);
    g_on = true;
}

int JsonEnd(int rc) {
    // Without a redirection no document is printed, and the exit status passes through.
    if (!g_on) return rc;
    // Must come before stdout is restored, or the last buffered text would be printed ahead of the
    // document and be missing from the log.
    std::fflush(stdout);
    dup2(g_savedStdout, STDOUT_FILENO);
    close(g_savedStdout);
    g_on = false;
    nlohmann::ordered_json lines = nlohmann::ordered_json::array();
    // Both descriptors share one file offset, which the writes have left at the end.
    std::rewind(g_text);
    std::string line;
    for (int c = std::fgetc(g_text); c != EOF; c = std::fgetc(g_text)) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line.push_back((char)c);
        }
    }
    // Keeps a last line that had no newline.
    if (!line.empty()) lines.push_back(line);
    std::fclose(g_text);
    g_text = nullptr;
    nlohmann::ordered_json& doc = Document();
    // Steps a command stored itself are kept; the log is replaced in any case.
    if (!doc.contains("steps")) doc["steps"] = Steps(lines);
    doc["log"] = lines;
    Print(Ordered(doc, rc, lines));
    return rc;
}

// Null and the empty string both become JSON null.
nlohmann::ordered_json NameOrNull(const char* name) {
    return name != nullptr && *name != 0 ? nlohmann::ordered_json(name) : nlohmann::ordered_json(nullptr);
}
nlohmann::ordered_json NameOrNull(const std::string& name) { return NameOrNull(name.c_str()); }

std::string HexStatus(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", (unsigned)value);
    return text;
}

// Rounds to one decimal: 144444 kbps becomes 1444 tenths, so 144.4.
double Mbps(uint32_t kbps) { return std::round(kbps / 100.0) / 10.0; }

std::string IpText(const uint8_t* ip) {
    return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
           std::to_string(ip[3]);
}

void PingTally::Reply(int64_t rtt100ns) {
    received++;
    timed++;
    // The first timed reply sets the minimum; comparing it with a starting zero would keep the
    // zero.
    min100ns = timed == 1 ? rtt100ns : std::min(min100ns, rtt100ns);
    max100ns = std::max(max100ns, rtt100ns);
    sum100ns += rtt100ns;
    // 1e4 units of 100 ns make a millisecond: 15000 is 1.5 ms and adds 2.25.
    sumSquaresMs += (rtt100ns / 1e4) * (rtt100ns / 1e4);
}
// Counts towards loss but not towards the times, so the average still divides by timed replies
// only.
void PingTally::Untimed(int replies) { received += replies; }
double PingTally::AvgMs() const { return timed > 0 ? (double)sum100ns / timed / 1e4 : 0; }
double PingTally::MdevMs() const {
    const double avg = AvgMs();
    // Root of the mean square minus the squared mean: replies of 1 and 3 ms give 10 / 2 - 4 = 1,
    // so 1 ms. The max stops a tiny negative rounding error from reaching sqrt.
    return timed > 0 ? std::sqrt(std::max(0.0, sumSquaresMs / timed - avg * avg)) : 0;
}

nlohmann::ordered_json PingRun(const std::string& target, const std::string& via, int count, int size,
                               const PingTally& tally) {
    using J = nlohmann::ordered_json;
    // Without a timed reply the four times are null rather than 0. Loss is still computed: 3 of 4
    // received gives 25 percent, and a count of 0 gives 0 without dividing.
    const bool timed = tally.timed > 0;
    const int lost = count - tally.received;
    return {{"target", target},
            {"via", via},
            {"count", count},
            {"size", size},
            {"statistics",
             {{"transmitted", count},
              {"received", tally.received},
              {"lost", lost},
              {"loss_percent", count > 0 ? 100.0 * lost / count : 0.0},
              {"min_ms", timed ? J(tally.min100ns / 1e4) : J(nullptr)},
              {"avg_ms", timed ? J(tally.AvgMs()) : J(nullptr)},
              {"max_ms", timed ? J(tally.max100ns / 1e4) : J(nullptr)},
              {"mdev_ms", timed ? J(tally.MdevMs()) : J(nullptr)}}}};
}

}  // namespace kqsim
