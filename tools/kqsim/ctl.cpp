// kqsim ctl: opens an adapter on the simulated chip, then opens its private
// control device as an administrator (as a maintenance tool would) and issues
// the sub-commands named on the command line, printing each result.
//
//   kqsim ctl [version] [mac] [domain] [channels] [stats] [txstats] [wfd]
//             [debug] [regread ADDR] [chipcfg] [coex] [pci OFFSET] [--as ACCOUNT]
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kqsim.h"
#include "report.h"
#include "ossim/config.h"
#include "ossim/control.h"
#include "ossim/devio.h"
#include "ossim/firmware.h"
#include "sim/chip/Kq5210Model.h"
#include "sim/host/SimHost.h"
#include "sim/host/WdiDump.h"
#include "sim/world/SimPlatform.h"

namespace kqsim {
namespace {

// Every sub-command goes through this one control code; the number that tells them apart travels
// in the input buffer that Send builds.
constexpr uint32_t kIoctl = 0x00170002;

// --json: one answer a sub-command, in the order given.
void Answer(const std::string& what, nlohmann::ordered_json fields) {
    // The command and ok keys go in first, and ordered_json keeps insertion order, so they lead
    // each answer. A field of the same name would overwrite them.
    nlohmann::ordered_json a = {{"command", what}, {"ok", true}};
    for (auto& [k, v] : fields.items()) a[k] = v;
    Doc()["answers"].push_back(a);
}
void Refused(const char* what, nlohmann::ordered_json fields) {
    nlohmann::ordered_json a = {{"command", what}, {"ok", false}};
    for (auto& [k, v] : fields.items()) a[k] = v;
    Doc()["answers"].push_back(a);
}
// Cuts at the first NUL, because the answer may carry bytes after its text. Without a NUL the
// whole buffer is text.
std::string Printable(const std::vector<uint8_t>& text) {
    std::string s(text.begin(), text.end());
    size_t end = s.find('\0');
    if (end != std::string::npos) s.resize(end);
    return s;
}

// Little-endian: bytes 78 56 34 12 give 0x12345678. Each byte is widened before the shift, so a
// top byte of 0x80 or more does not land in the sign bit of an int. at + 3 must be a valid index.
uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
    return (uint32_t)b[at] | (uint32_t)b[at + 1] << 8 | (uint32_t)b[at + 2] << 16 | (uint32_t)b[at + 3] << 24;
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = (uint8_t)(v >> (8 * i));
}

// Borrows the file: RunCtl holds the shared_ptr and closes the device once the last job has run.
struct Ctl {
    ossim::DeviceFile* file;
    // Sends one sub-command; prints a refusal and returns false on failure.
    bool Send(const char* what, uint32_t sub, std::vector<uint8_t>* buffer) {
        // The input holds only the sub-command number, low byte first. Arguments such as a
        // register address go in through *buffer, which the same call also uses for the answer.
        std::vector<uint8_t> in = {(uint8_t)sub, (uint8_t)(sub >> 8), (uint8_t)(sub >> 16), (uint8_t)(sub >> 24)};
        auto r = ossim::DeviceIoControl(file, kIoctl, in, *buffer);
        // A request that is already complete skips the wait. One that is still pending when the
        // wait gives up is cancelled before the refusal is recorded.
        if (!r->Done() && !r->Wait(20'000'000)) {
            r->Cancel();
            std::printf("  %-12s no answer from the firmware (cancelled)\n", what);
            Refused(what, {{"error", "no answer from the firmware"}});
            return false;
        }
        // Information has two readings: after a refusal it is printed as the size needed, after
        // success it is the length of the answer.
        if (r->Status() != STATUS_SUCCESS) {
            std::printf("  %-12s refused: 0x%08x (needed %zu bytes)\n", what, (unsigned)r->Status(), r->Information());
            Refused(what, {{"status", HexStatus(r->Status())}, {"needed_bytes", r->Information()}});
            return false;
        }
        *buffer = r->Output();
        // From here the size of the buffer is the length of the answer, not the size Run asked
        // for. The wfd, chipcfg and coex branches rely on that.
        buffer->resize(r->Information());
        return true;
    }
};

// Adds a newline only when the text lacks one at its end; empty text prints nothing at all.
void PrintText(const std::vector<uint8_t>& text) {
    std::string s(text.begin(), text.end());
    size_t end = s.find('\0');
    if (end != std::string::npos) s.resize(end);
    std::printf("%s%s", s.c_str(), s.empty() || s.back() == '\n' ? "" : "\n");
}

// Keep this in step with the branches of Run: ParseJobs accepts exactly these names, case
// included, and lists them in this order when it rejects a word.
const char* const kSubCommands[] = {"version", "mac",     "domain",  "channels", "stats", "txstats",
                                    "wfd",     "debug",   "chipcfg", "coex",     "regread", "pci"};

// The number of `regread ADDR` or `pci OFFSET`: decimal, or hexadecimal
// after 0x, whole, at most `max`.  An empty reason when it is good.
std::string NumberProblem(const std::string& text, uint64_t max, uint32_t* value) {
    if (text.empty()) return "a number is missing";
    // The length test leaves a bare "0x" as decimal, where the x is then reported as not a number.
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    size_t at = hex ? 2 : 0;
    uint64_t v = 0;
    for (; at < text.size(); at++) {
        // A hexadecimal letter is lowered first, so F gives 'f' - 'a' + 10 = 15. The unsigned char
        // casts matter because the ctype functions are undefined for negative values.
        int d = std::isdigit((unsigned char)text[at]) ? text[at] - '0'
                : hex && std::isxdigit((unsigned char)text[at]) ? std::tolower((unsigned char)text[at]) - 'a' + 10
                                                                : -1;
        if (d < 0) return text[0] == '-' ? "a negative number" : "not a number (decimal, or hexadecimal after 0x)";
        v = v * (hex ? 16 : 10) + (uint64_t)d;
        // Leaving at once keeps v far from 64-bit overflow. The rest of the text goes unread, so
        // with a limit of 4092, "99999z" is called too large, not malformed.
        if (v > max) break;
    }
    if (v > max) return "too large (at most " + std::to_string(max) + ")";
    *value = (uint32_t)v;
    return std::string();
}

// What the sub-command words ask for, checked before the adapter opens:
// false, with the reason on stderr, for an unknown word or a bad number.
struct Job {
    std::string what;
    uint32_t value = 0;
};
// Stops at the first bad word, possibly with earlier jobs already in the list, so the list is
// usable only when this returns true. Repeated words are kept and run again.
bool ParseJobs(const std::vector<std::string>& words, std::vector<Job>* jobs) {
    for (size_t i = 0; i < words.size(); ++i) {
        Job job{words[i]};
        bool known = false;
        for (const char* name : kSubCommands) known = known || job.what == name;
        if (!known) {
            std::string names;
            for (const char* name : kSubCommands) names += std::string(names.empty() ? "" : " ") + name;
            ComplainAs("kqsim ctl", "unknown sub-command \"%s\" (sub-commands: %s)", job.what.c_str(),
                       names.c_str());
            return false;
        }
        if (job.what == "regread" || job.what == "pci") {
            // A register address of the chip, or a dword of the 4 KiB configuration space.
            const bool pci = job.what == "pci";
            // Takes the next word whatever it is, so "pci version" complains about "version" as a
            // number. With no word left, the empty string yields "a number is missing".
            const std::string arg = i + 1 < words.size() ? words[++i] : std::string();
            // 0xFFC is the last dword of the 4 KiB space, 4096 - 4. A register address may use all
            // 32 bits, though the multiple-of-4 test below makes 0xFFFFFFFC the highest accepted.
            std::string why = NumberProblem(arg, pci ? 0xFFC : 0xFFFFFFFFull, &job.value);
            // Registers and configuration dwords are read whole: an address
            // between two of them reads nothing the chip has.
            if (why.empty() && job.value % 4 != 0) why = "not a multiple of 4 (a dword's address)";
            if (!why.empty()) {
                // The quoted text is a temporary that lives until the whole call ends, so its
                // c_str() stays valid while the message is printed.
                ComplainAs("kqsim ctl", "%s %s: %s", job.what.c_str(),
                           arg.empty() ? (pci ? "OFFSET" : "ADDR") : ("\"" + arg + "\"").c_str(), why.c_str());
                return false;
            }
        }
        jobs->push_back(job);
    }
    return true;
}

// Each branch sizes b for its request, writes any argument into it, and reads the answer back from
// it after Send. When Send fails it has already printed and recorded the refusal, so the branch
// just returns false.
bool Run(Ctl& ctl, const std::string& what, uint32_t value) {
    std::vector<uint8_t> b;
    if (what == "version") {
        b.assign(68, 0);
        if (!ctl.Send("version", 0xFFFCF007, &b)) return false;
        // Two fixed-width strings lie back to back: 36 bytes, then 16 up to offset 52.
        std::string ram(b.begin(), b.begin() + 36), rom(b.begin() + 36, b.begin() + 52);
        // Replaces NULs and other unprintable bytes with dots, so a NUL cannot cut the printed
        // string short and the JSON text stays plain ASCII.
        for (char& c : ram) c = (c >= ' ' && c <= '~') ? c : '.';
        for (char& c : rom) c = (c >= ' ' && c <= '~') ? c : '.';
        std::printf("  %-12s RAM code trailer \"%s\"\n  %-12s ROM patch built \"%s\"\n", "version", ram.c_str(), "",
                    rom.c_str());
        Answer(what, {{"ram_code_trailer", ram}, {"rom_patch_built", rom}});
    } else if (what == "mac") {
        b.assign(8, 0);
        if (!ctl.Send("mac", 0xFFFCF105, &b)) return false;
        std::printf("  %-12s %02x:%02x:%02x:%02x:%02x:%02x\n", "mac", b[0], b[1], b[2], b[3], b[4], b[5]);
        char mac[24];
        std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
        Answer(what, {{"mac", mac}});
    } else if (what == "domain" || what == "channels") {
        b.assign(592, 0);
        // Both words use the same sub-command and differ in this first dword, 0 or 3, and in how
        // much of the answer is shown.
        Put32(b, 0, what == "domain" ? 0 : 3);
        if (!ctl.Send(what.c_str(), 0xFFFCF014, &b)) return false;
        // The two letters are stored in reverse: 'S' at 4 and 'U' at 5 print as US.
        std::printf("  %-12s country %c%c\n", what.c_str(), b[5], b[4]);
        nlohmann::ordered_json a = {{"country", std::string{(char)b[5], (char)b[4]}}};
        if (what == "channels") {
            a["channels"] = nlohmann::ordered_json::array();
            // Byte 590 is the channel count, capped at 59 to stay within the tables: channel
            // numbers at 412 to 470, flags two bytes apart from 472. For i = 2 that means bytes
            // 414 and 476. Either bit of 0x0A marks the channel passive.
            for (unsigned i = 0; i < b[590] && i < 59; ++i) {
                a["channels"].push_back({{"channel", b[412 + i]}, {"passive", (b[472 + 2 * i] & 0x0A) != 0}});
            }
            std::printf("  %-12s", "");
            // Uses the same bound and mask as the JSON loop above; change both together or the two
            // outputs will disagree.
            for (unsigned i = 0; i < b[590] && i < 59; ++i)
                std::printf(" %u%s", b[412 + i], (b[472 + 2 * i] & 0x0A) ? "(p)" : "");
            std::printf("\n  %-12s (p): passive, listen before sending\n", "");
        }
        Answer(what, a);
    } else if (what == "stats") {
        b.assign(4096, 0);
        if (!ctl.Send("stats", 0xFFFCF006, &b)) return false;
        PrintText(b);
        Answer(what, {{"text", Printable(b)}});
    } else if (what == "txstats") {
        b.assign(68, 0);
        if (!ctl.Send("txstats", 0xFFFCF00A, &b)) return false;
        std::printf("  %-12s valid %u, PER %u%%, frames %u, failed %u, retries %u\n", "txstats", b[0], b[1],
                    (unsigned)Get32(b, 32), (unsigned)Get32(b, 48), (unsigned)Get32(b, 52));
        Answer(what, {{"valid", b[0]}, {"per_percent", b[1]}, {"tx_frames", Get32(b, 32)}, {"failed", Get32(b, 48)},
                      {"retries", Get32(b, 52)}});
    } else if (what == "wfd") {
        b.assign(1024, 0);
        if (!ctl.Send("wfd", 0xFFFCF102, &b)) return false;
        // Send has cut the buffer to the answer's length, so empty here means that the firmware
        // returned zero bytes.
        std::printf("  %-12s %s\n", "wfd", b.empty() ? "no Wi-Fi Direct ports" : "");
        PrintText(b);
        Answer(what, {{"text", Printable(b)}});
    } else if (what == "debug") {
        b.assign(4, 0);
        if (!ctl.Send("debug", 0xFFFCF011, &b)) return false;
        std::printf("  %-12s firmware debug level %u\n", "debug", b[0]);
        Answer(what, {{"firmware_debug_level", b[0]}});
    } else if (what == "regread" || what == "pci") {
        b.assign(8, 0);
        // The address goes out in the first dword. The answer has the address there and the value
        // in the second dword, and both are printed from the answer.
        Put32(b, 0, value);
        if (!ctl.Send(what.c_str(), what == "pci" ? 0xFFFCF00B : 0xFFFCF001, &b)) return false;
        std::printf("  %-12s 0x%08x = 0x%08x\n", what.c_str(), (unsigned)Get32(b, 0), (unsigned)Get32(b, 4));
        Answer(what, {{"address", HexStatus(Get32(b, 0))}, {"value", HexStatus(Get32(b, 4))}});
    } else if (what == "chipcfg") {
        b.assign(328, 0);
        if (!ctl.Send("chipcfg", 0xFFFCF013, &b)) return false;
        std::string s(b.begin(), b.begin() + 32);
        for (char& c : s) c = (c >= ' ' && c <= '~') ? c : '.';
        // Only the first 32 bytes are shown; the JSON also gets the length of the whole answer.
        std::printf("  %-12s \"%s\"...\n", "chipcfg", s.c_str());
        Answer(what, {{"head", s}, {"bytes", b.size()}});
    } else if (what == "coex") {
        b.assign(464, 0);
        if (!ctl.Send("coex", 0xFFFCF003, &b)) return false;
        std::printf("  %-12s answered, %zu bytes\n", "coex", b.size());
        Answer(what, {{"bytes", b.size()}});
    } else {
        // ParseJobs has already turned unknown words away, so this is reached only if a name is
        // added to kSubCommands without a branch above.
        ComplainAs("kqsim ctl", "unknown sub-command \"%s\"", what.c_str());
        Refused(what.c_str(), {{"error", "unknown sub-command"}});
        return false;
    }
    return true;
}

}  // namespace

// Returns 2 when the words, the world or the dump cannot be used, and 1 when the adapter does not
// open; otherwise FinishRun decides from ok.
int RunCtl(const Options& options) {
    const auto wallStart = std::chrono::steady_clock::now();
    std::vector<Job> jobs;
    if (!ParseJobs(options.args.empty() ? std::vector<std::string>{"version", "mac", "channels", "debug", "txstats",
                                                                    "stats"}
                                        : options.args,
                   &jobs)) {
        return 2;
    }
    sim::World world;
    if (!LoadWorld(options, &world)) return 2;
    sim::ApplyPlatform(world.platform);
    sim::WdiDump dump;
    if (!OpenWdiDump(options, &dump)) return 2;
    auto chip = std::make_unique<sim::Kq5210>();
    // The settings are stored under the chip's slot, so the chip has to exist first, and they are
    // in place before the host loads.
    for (auto& kv : world.platform.registry) ossim::ConfigSetString(chip->Slot(), kv.first, kv.second);
    auto host = std::make_unique<sim::SimHost>();
    host->AttachDevice(chip->Slot());
    host->SetDump(&dump);
    // The steps run in this order and the first failure skips the rest.
    if (host->Load() != STATUS_SUCCESS || host->Allocate() != NDIS_STATUS_SUCCESS || host->Open() != NDIS_STATUS_SUCCESS) {
        ComplainAs("kqsim ctl", "the adapter did not open");
        std::printf("kqsim: FAILED (the adapter did not open)\n");
        return 1;
    }
    // Anything other than "user" or "system" counts as administrator.
    ossim::Caller caller = options.caller == "user"     ? ossim::Caller::User
                           : options.caller == "system" ? ossim::Caller::System
                                                        : ossim::Caller::Administrator;
    bool ok = true;
    std::shared_ptr<ossim::DeviceFile> file;
    NTSTATUS open = ossim::OpenDevice("\\\\.\\KQXWLAN", caller, &file);
    // Created before the result of the open is looked at, so the report has an answers array even
    // when no sub-command runs.
    Doc()["answers"] = nlohmann::ordered_json::array();
    Doc()["device"] = {{"name", "\\\\.\\KQXWLAN"},
                       {"account", options.caller},
                       {"open", open == STATUS_SUCCESS ? "open" : open == STATUS_ACCESS_DENIED ? "access denied" : "not found"}};
    if (open == STATUS_SUCCESS) {
        std::printf("control device \\\\.\\KQXWLAN: open\n");
    } else {
        FailLine("control device \\\\.\\KQXWLAN: %s\n",
                 open == STATUS_ACCESS_DENIED ? "access denied (system and administrators only): run --as administrator "
                                                "or --as system"
                                              : "not found");
    }
    if (open == STATUS_SUCCESS) {
        Ctl ctl{file.get()};
        // Run stands before && so that it is called even after an earlier failure; the other way
        // round, one refusal would skip all the remaining jobs.
        for (const Job& job : jobs) ok = Run(ctl, job.what, job.value) && ok;
        ossim::CloseDevice(file);
    } else {
        ok = false;
    }
    (void)host->Close();
    // Teardown mirrors the start: Close, Free and Unload undo Open, Allocate and Load. The pool
    // usage is printed after Free and before Unload.
    host->Free();
    PrintPoolUsage("after close and free");
    // Unload comes first in the expression so that it runs even when ok is already false.
    ok = host->Unload() == 0 && ok;
    // The host goes before the chip whose slot it is attached to, and both go before the platform
    // events stop. The dump outlives the host, which was given its address, and is still needed by
    // FinishRun.
    host.reset();
    chip.reset();
    sim::StopPlatformEvents();
    return FinishRun(options, &dump, ok, wallStart);
}

}  // namespace kqsim
