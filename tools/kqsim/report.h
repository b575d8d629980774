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

}  // namespace kqsim
