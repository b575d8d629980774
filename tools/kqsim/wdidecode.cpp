// kqsim wdi-decode FILE: a --wdi-dump file with every TLV named and its
// fields decoded, from the WDI reference tables of the tree
// (tests/reference/wdi, read through tests/support/wdi_reference): each
// record's header line, then its TLVs as a tree, each field with its value
// (numbers in decimal and hex, longer fields in hex).  A record whose TLVs
// do not fit the message's table is shown with what was wrong and its bytes.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kqsim.h"
#include "report.h"
#include "sim/air/Pcap.h"
#include "sim/host/HostContract.h"
#include "support/wdi_reference.h"

namespace kqsim {
namespace {

// A dump line longer than this is not a record --wdi-dump writes (the
// largest message is a few KiB as hex): it is skipped, never held whole.
constexpr size_t kMaxDumpLine = 1u << 20;

// The next line of `in` into *line (without its newline), at most `max`
// bytes kept; *cut says the line went on beyond them (the rest is read
// past).  False at the end of the input.
bool ReadBoundedLine(std::istream& in, std::string* line, size_t max, bool* cut) {
    line->clear();
    *cut = false;
    bool any = false;
    for (int c = in.get(); c != std::char_traits<char>::eof(); c = in.get()) {
        any = true;
        if (c == '\n') return true;
        if (line->size() < max) {
            line->push_back((char)c);
        } else {
            *cut = true;
        }
    }
    return any;
}

std::string Hex(const std::vector<uint8_t>& b, size_t from = 0, size_t n = SIZE_MAX) {
    std::string out;
    char x[4];
    for (size_t i = from; i < b.size() && i - from < n; i++) {
        std::snprintf(x, sizeof x, "%02x", b[i]);
        out += x;
    }
    return out;
}

bool FromHex(const std::string& text, std::vector<uint8_t>* out) {
    if (text.size() % 2 != 0) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        const std::string byte = text.substr(i, 2);
        if (byte.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
        out->push_back((uint8_t)std::stoul(byte, nullptr, 16));
    }
    return true;
}

std::string Value(const std::vector<uint8_t>& b, size_t at, int size) {
    const size_t n = size < 0 ? b.size() - at : (size_t)size;
    if (at + n > b.size()) return "(cut short)";
    if (n >= 1 && n <= 8) {
        uint64_t v = 0;
        for (size_t i = 0; i < n; i++) v |= (uint64_t)b[at + i] << (8 * i);
        char text[48];
        std::snprintf(text, sizeof text, "%llu (0x%llx)", (unsigned long long)v, (unsigned long long)v);
        return n == 6 ? Hex(b, at, n) : text;
    }
    return Hex(b, at, n);
}

using Json = nlohmann::ordered_json;

// The records' lines, left out when only the summary is printed.
bool g_quiet = false;
template <typename... A>
void Say(const char* format, A... args) {
    if (!g_quiet) std::printf(format, args...);
}
void Say(const char* text) {
    if (!g_quiet) std::fputs(text, stdout);
}

// One line of --summary: a message's records, how many did not decode, and
// its slowest time against the host's budget: a property's return, a task's
// completion; a completion indication's time after its task's request, any
// other indication's after the request of the task running then (within
// that task's budget) or, with none running, after the host's last request
// (no budget: the air or the chip raised it).
struct SummaryRow {
    std::string name;
    std::string kind;
    size_t records = 0;
    size_t problems = 0;
    bool inTables = false;
    int64_t slowest100ns = -1;
    int64_t budget100ns = -1;
};

// Prints the fields and returns them for the --json document.
Json PrintFields(const std::vector<wdiref::Field>& fields, const std::vector<uint8_t>& b, size_t at, int depth) {
    Json out = Json::object();
    for (const wdiref::Field& f : fields) {
        const std::string value = Value(b, at, f.size);
        Say("%*s%s = %s\n", depth * 2, "", f.name.c_str(), value.c_str());
        // Numbers as numbers, addresses and longer fields as hex.
        const size_t n = f.size < 0 ? b.size() - std::min(at, b.size()) : (size_t)f.size;
        if (n >= 1 && n <= 8 && n != 6 && at + n <= b.size()) {
            uint64_t v = 0;
            for (size_t i = 0; i < n; i++) v |= (uint64_t)b[at + i] << (8 * i);
            out[f.name] = v;
        } else {
            out[f.name] = value;
        }
        if (f.size < 0) break;
        at += (size_t)f.size;
    }
    return out;
}

Json PrintNode(const wdiref::Node& node, int depth) {
    const wdiref::TlvInfo& info = wdiref::Tlv(node.name);
    Say("%*s%s (0x%x, %zu bytes)\n", depth * 2, "", node.name.c_str(), (unsigned)node.id, node.value.size());
    Json j = {{"tlv", node.name}, {"id", node.id}, {"bytes", node.value.size()}};
    if (info.kind == "container") {
        j["children"] = Json::array();
        for (const auto& c : node.children) j["children"].push_back(PrintNode(c, depth + 1));
    } else if (info.kind == "list" && info.elementSize > 0) {
        const size_t count = node.value.size() / (size_t)info.elementSize;
        j["elements"] = Json::array();
        for (size_t i = 0; i < count; i++) {
            if (info.element.empty()) {
                // One value an element: as a field of that size is.
                const std::vector<wdiref::Field> one = {{"[" + std::to_string(i) + "]", "", info.elementSize}};
                Json value = PrintFields(one, node.value, i * (size_t)info.elementSize, depth + 1);
                j["elements"].push_back(value.begin().value());
            } else {
                Say("%*s[%zu]\n", (depth + 1) * 2, "", i);
                j["elements"].push_back(PrintFields(info.element, node.value, i * (size_t)info.elementSize, depth + 2));
            }
        }
    } else if (!info.fields.empty()) {
        j["fields"] = PrintFields(info.fields, node.value, 0, depth + 1);
    } else {
        Say("%*s%s\n", (depth + 1) * 2, "", Hex(node.value).c_str());
        j["hex"] = Hex(node.value);
    }
    return j;
}

}  // namespace

int RunWdiDecode(const Options& options) {
    if (std::string why = sim::air::RegularFileProblem(options.dumpFile); !why.empty()) {
        Complain("%s", why.c_str());
        return 2;
    }
    std::ifstream in(options.dumpFile);
    if (!in) {
        Complain("%s: cannot open the WDI dump", options.dumpFile.c_str());
        return 2;
    }
    g_quiet = options.summary;
    Doc()["file"] = options.dumpFile;
    if (!options.summary) Doc()["records"] = Json::array();
    std::vector<SummaryRow> rows;   // in order of first appearance
    auto rowOf = [&rows](const std::string& name, const std::string& kind) -> SummaryRow& {
        for (SummaryRow& r : rows) {
            if (r.name == name) return r;
        }
        rows.push_back({name, kind});
        rows.back().inTables = wdiref::HasMessage(name);
        return rows.back();
    };
    struct Sent {
        std::string name;
        std::string kind;
        uint32_t oid;
        int64_t time100ns;
        bool completed;
    };
    std::map<long long, Sent> sent;   // requests by transaction id
    long long outstandingTask = -1;   // the transaction id of the task running, if any
    int64_t lastRequest100ns = -1, lastTime = 0;
    std::string line;
    size_t lineNo = 0, records = 0, problems = 0, broken = 0;
    bool cut = false;
    while (ReadBoundedLine(in, &line, kMaxDumpLine, &cut)) {
        lineNo++;
        if (cut) {
            std::printf("line %zu: longer than %zu KiB, not a WDI dump record\n", lineNo, kMaxDumpLine >> 10);
            broken++;
            continue;
        }
        if (line.empty()) continue;
        nlohmann::json r = nlohmann::json::parse(line, nullptr, false);
        if (r.is_discarded() || !r.is_object() || !r.contains("name") || !r.contains("tlvs")) {
            Say("line %zu: not a WDI dump record\n", lineNo);
            broken++;
            continue;
        }
        records++;
        Json rec = {{"seq", r.value("seq", -1LL)}, {"dir", r.value("dir", "?")}, {"event", r.value("event", "?")},
                    {"name", r["name"]}, {"tlvs", Json::array()}, {"problems", Json::array()}};
        struct Add {
            Json& rec;
            bool keep;
            ~Add() {
                if (keep) Doc()["records"].push_back(rec);
            }
        } add{rec, !options.summary};
        const std::string name = r["name"].is_string() ? r["name"].get<std::string>() : "?";
        const std::string event = r.value("event", "?");
        const std::string kind = r["kind"].is_string() ? r["kind"].get<std::string>() : "?";
        const long long txn = r.value("transactionId", 0LL);
        const int64_t at = r.value("time100ns", 0LL);
        const std::string code = r.value(event == "indication" ? "status" : "oid", "");
        const uint32_t value = (uint32_t)std::strtoul(code.c_str(), nullptr, 16);
        SummaryRow& row = rowOf(name, kind);
        // A dump of several hosts one after another (a test program's): each
        // starts its clock and its transaction ids afresh.
        if (at < lastTime) {
            sent.clear();
            outstandingTask = -1;
            lastRequest100ns = -1;
        }
        lastTime = at;
        // The time this record ends: a request's return (the reply), a task's
        // completion; an indication's time after what the host last asked.
        if (event == "request") {
            sent[txn] = Sent{name, kind, value, at, false};
            lastRequest100ns = at;
            if (kind == "task") outstandingTask = txn;
        } else if (event == "reply" && sent.count(txn)) {
            if (sent[txn].kind != "task") {
                row.slowest100ns = std::max(row.slowest100ns, at - sent[txn].time100ns);
                row.budget100ns = sim::MessageBudget100ns(sent[txn].oid);
            } else if (r.value("status", "") != "0x00000000" && outstandingTask == txn) {
                outstandingTask = -1;   // refused: never runs
            }
        } else if (event == "indication") {
            const bool completes = name.size() > 9 && name.compare(name.size() - 9, 9, "_COMPLETE") == 0;
            if (sent.count(txn) && sent[txn].kind == "task" && !sent[txn].completed && completes) {
                Sent& task = sent[txn];
                task.completed = true;
                if (outstandingTask == txn) outstandingTask = -1;
                SummaryRow& taskRow = rowOf(task.name, task.kind);
                taskRow.slowest100ns = std::max(taskRow.slowest100ns, at - task.time100ns);
                taskRow.budget100ns = sim::MessageBudget100ns(task.oid);
                // The completion: the task's time, within the task's budget.
                row.slowest100ns = std::max(row.slowest100ns, at - task.time100ns);
                row.budget100ns = std::max(row.budget100ns, taskRow.budget100ns);
            } else if (outstandingTask >= 0 && sent.count(outstandingTask)) {
                // Raised while a task runs (its progress): within the task's budget.
                const Sent& task = sent[outstandingTask];
                row.slowest100ns = std::max(row.slowest100ns, at - task.time100ns);
                row.budget100ns = std::max(row.budget100ns, sim::MessageBudget100ns(task.oid));
            } else {
                // Unsolicited (the air's, the chip's): its time after the
                // host's last request, with no budget of its own.
                row.slowest100ns = std::max(row.slowest100ns, lastRequest100ns >= 0 ? at - lastRequest100ns : 0);
            }
        }
        struct Tally {
            SummaryRow& row;
            const size_t& problems;
            size_t before;
            ~Tally() {
                row.records++;
                if (problems > before) row.problems++;
            }
        } tally{row, problems, problems};
        Say("#%lld %.6f s %s %s %s", (long long)r.value("seq", -1LL), r.value("time100ns", 0LL) / 1e7,
                    r.value("dir", "?").c_str(), event.c_str(), name.c_str());
        if (r.contains("status") && r["status"].is_string()) Say(" %s", r["status"].get<std::string>().c_str());
        if (r.contains("oid") && r["oid"].is_string()) Say(" %s", r["oid"].get<std::string>().c_str());
        if (r.contains("headerStatus") && r["headerStatus"].is_string()) {
            Say(", header status %s", r["headerStatus"].get<std::string>().c_str());
        }
        Say(", port %lld, transaction %lld\n", (long long)r.value("portId", 0LL),
                    (long long)r.value("transactionId", 0LL));
        if (r["tlvs"].is_null() && r.contains("redacted")) {
            Say("  (TLVs left out of the dump: %s)\n", r["redacted"].is_string() ? r["redacted"].get<std::string>().c_str() : "?");
            rec["redacted"] = r["redacted"];
            continue;
        }
        std::vector<uint8_t> tlvs;
        if (!r["tlvs"].is_string() || !FromHex(r["tlvs"].get<std::string>(), &tlvs)) {
            Say("  tlvs: not hex\n");
            broken++;
            continue;
        }
        // A record without TLVs is judged too (a message missing its required
        // TLVs), except one the tables have no row for: nothing to judge.
        if (tlvs.empty() && !wdiref::HasMessage(name)) continue;
        try {
            std::vector<std::string> errors;
            auto nodes = wdiref::Decode(tlvs, wdiref::MessageTlvs(name, event == "reply"), &errors);
            for (const auto& n : nodes) rec["tlvs"].push_back(PrintNode(n, 1));
            for (const auto& e : errors) {
                Say("  problem: %s\n", e.c_str());
                rec["problems"].push_back(e);
            }
            if (!errors.empty()) {
                Say("  bytes: %s\n", Hex(tlvs).c_str());
                problems++;
            }
        } catch (const std::exception& e) {
            Say("  %s; bytes: %s\n", e.what(), Hex(tlvs).c_str());
            rec["problems"].push_back(e.what());
            problems++;
        }
    }
    // TLVs that do not fit the tables are what the dump shows, not a fault of
    // the file; a line that is no record is.
    std::printf("kqsim: %zu record(s), %zu not as the reference tables describe them, %zu line(s) not a record\n",
                records, problems, broken);
    if (options.summary) {
        std::printf("%-64s %-10s %7s %-8s %10s %8s\n", "message", "kind", "records", "decoded", "slowest s",
                    "budget s");
        Doc()["summary"] = Json::array();
        for (const SummaryRow& r : rows) {
            const std::string decoded = !r.inTables ? "no table" : r.problems == 0 ? "yes" : "no";
            char slowest[32] = "-", budget[32] = "-";
            if (r.slowest100ns >= 0) std::snprintf(slowest, sizeof slowest, "%.3f", r.slowest100ns / 1e7);
            if (r.budget100ns >= 0) std::snprintf(budget, sizeof budget, "%.0f", r.budget100ns / 1e7);
            const bool over = r.slowest100ns > r.budget100ns && r.budget100ns >= 0;
            std::printf("%-64s %-10s %7zu %-8s %10s %8s%s\n", r.name.c_str(), r.kind.c_str(), r.records,
                        decoded.c_str(), slowest, budget, over ? "  OVER BUDGET" : "");
            Doc()["summary"].push_back({{"name", r.name},
                                        {"kind", r.kind},
                                        {"records", r.records},
                                        {"decoded", r.inTables && r.problems == 0},
                                        {"problems", r.problems},
                                        {"slowest100ns", r.slowest100ns},
                                        {"budget100ns", r.budget100ns}});
        }
    }
    Doc()["not_as_tables"] = problems;
    Doc()["not_records"] = broken;
    return broken == 0 && records > 0 ? 0 : 1;
}

}  // namespace kqsim
