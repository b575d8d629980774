// kqsim --json: the run's one JSON document.  Each command adds its named
// fields to Doc() as it goes; the text it prints meanwhile is held back and
// lands in the document's "log" (one string a line), so that stdout carries
// the document alone.  Without --json nothing here changes the output.
#pragma once
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace kqsim {

// True once JsonBegin ran (the run was given --json).
bool JsonOn();
// The document being built (also without --json: then it is never printed).
nlohmann::ordered_json& Doc();
// Starts the document for `command`; the text output goes to a buffer.
void JsonBegin(const char* command);
// Puts stdout back, adds the exit status, the error and the text lines and
// prints the document; returns `rc`.  A run that failed and named no cause
// (SetError) gets the first line of its log that tells one.
int JsonEnd(int rc);
// A run refused before it started (the command line): with `json`, the
// document of `command` with the reason as its error and no log.
void JsonRefusal(const char* command, const std::string& reason);

// The cause of the run's failure in words, for the document's "error": the
// first cause set stays (what came after followed from it).
void SetError(const std::string& why);
// A line of the run's story that tells why it failed: printed on stdout as
// printf prints it, and (without its newline) the run's error.
void FailLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// "kqsim: TEXT" on stderr, and TEXT the run's error.
void Complain(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// "WHO: TEXT" on stderr (a sub-command's own prefix), and TEXT the run's error.
void ComplainAs(const char* who, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// A name, or null for none (nullptr or "").
nlohmann::ordered_json NameOrNull(const char* name);
nlohmann::ordered_json NameOrNull(const std::string& name);

// A status as the text shows it and the WDI dump writes it: "0x%08X".
std::string HexStatus(uint32_t value);
// A rate of kbit/s in Mbit/s (one decimal at most).
double Mbps(uint32_t kbps);

// An IPv4 address as text ("192.168.77.1").
std::string IpText(const uint8_t* ip);

// The replies of a run of echo requests, for ping's figures.
struct PingTally {
    int received = 0;
    int timed = 0;   // replies whose round trip was measured
    int64_t min100ns = 0, max100ns = 0, sum100ns = 0;
    double sumSquaresMs = 0;
    void Reply(int64_t rtt100ns);   // a reply and its round trip
    void Untimed(int replies);      // replies counted by the side that answered
    double AvgMs() const;
    // As ping computes it: the square root of the mean square less the squared mean.
    double MdevMs() const;
};
// A run of echo requests in every command's document: {"target", "via",
// "count", "size", "statistics": {"transmitted", "received", "lost",
// "loss_percent", "min_ms", "avg_ms", "max_ms", "mdev_ms"}}, the times null
// when no round trip was measured.
nlohmann::ordered_json PingRun(const std::string& target, const std::string& via, int count, int size,
                               const PingTally& tally);

}  // namespace kqsim
