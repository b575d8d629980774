// kqsim --json (see report.h).
#include "report.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace kqsim {
namespace {

bool g_on = false;
int g_savedStdout = -1;
std::FILE* g_text = nullptr;   // where stdout's text goes meanwhile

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
        if (line.empty() || line[0] == ' ' || colon == std::string::npos || colon > 24) continue;
        const std::string step = line.substr(0, colon);
        if (step == "kqsim" || step.find_first_not_of("abcdefghijklmnopqrstuvwxyz -") != std::string::npos) continue;
        steps.push_back({{"step", step}, {"text", line.substr(colon + 2)}});
    }
    return steps;
}

}  // namespace

bool JsonOn() { return g_on; }

nlohmann::ordered_json& Doc() { return Document(); }

void JsonBegin(const char* command) {
    Document() = nlohmann::ordered_json::object();
    Document()["command"] = command;
    std::fflush(stdout);
    g_text = std::tmpfile();
    g_savedStdout = dup(STDOUT_FILENO);
    if (g_text == nullptr || g_savedStdout < 0) return;   // then the text stays on stdout
    dup2(fileno(g_text), STDOUT_FILENO);
    g_on = true;
}

int JsonEnd(int rc) {
    if (!g_on) return rc;
    std::fflush(stdout);
    dup2(g_savedStdout, STDOUT_FILENO);
    close(g_savedStdout);
    g_on = false;
    nlohmann::ordered_json lines = nlohmann::ordered_json::array();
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
    if (!line.empty()) lines.push_back(line);
    std::fclose(g_text);
    g_text = nullptr;
    nlohmann::ordered_json& doc = Document();
    doc["exit_status"] = rc;
    doc["ok"] = rc == 0;
    if (!doc.contains("steps")) doc["steps"] = Steps(lines);
    doc["log"] = lines;
    // Invalid UTF-8 (an SSID's raw bytes) is written as U+FFFD.
    std::printf("%s\n", doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
    std::fflush(stdout);
    return rc;
}

std::string HexStatus(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", (unsigned)value);
    return text;
}

double Mbps(uint32_t kbps) { return std::round(kbps / 100.0) / 10.0; }

}  // namespace kqsim
