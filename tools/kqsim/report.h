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
// Puts stdout back, adds the exit status and the text lines and prints the
// document; returns `rc`.
int JsonEnd(int rc);

// A status as the text shows it and the WDI dump writes it: "0x%08X".
std::string HexStatus(uint32_t value);
// A rate of kbit/s in Mbit/s (one decimal at most).
double Mbps(uint32_t kbps);

}  // namespace kqsim
