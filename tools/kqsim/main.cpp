// kqsim: runs the driver on the simulated world and prints what happened.
//
//   kqsim [COMMAND] [OPTIONS]      (options before or after the command)
//   kqsim --help, kqsim COMMAND --help
//
// Each command is a row of kCommands (and a file of its own) naming the
// options it takes; an option a command does not take is refused with the
// reason.  With no command the runner does its main job (the first row).
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kqsim.h"
#include "report.h"
#include "trace.h"
#include "ossim/control.h"
#include "ossim/firmware.h"
#include "sim/fwimage/FwImage.h"
#include "sim/world/SimWorld.h"
#include "sim/wpa/SimRandom.h"

#if defined(__SANITIZE_THREAD__)
// Turns the command line into one filled Options object and one call of a command's run function.
// The tables drive this: kOptions describes the options, while kCommands and kP2pSubs hold bit
// masks of those they take, from which main registers options, builds help and words refusals.
// CLI11 is told to let unknown arguments through, so that main can refuse them with a reason and
// exit code 2. Once the arguments pass, main sets the clock, the CPU choice, the trace, the
// firmware folder and the JSON output, and only then runs the command.
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
// GCC announces the sanitizer with a macro, Clang through __has_feature. The test for it is nested
// because a preprocessor without __has_feature could not parse the call, even behind a defined()
// in the same condition.
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

namespace {

using kqsim::Options;

// The options, one bit each; a command lists the ones it takes.
enum OptionBit : unsigned {
    // Each value is a single bit, so a command's options are an OR of them and membership is one
    // AND. Bit 30 is the last in use, which leaves one free in a 32-bit unsigned. A new option
    // needs a bit here, a row in kOptions and a case in AddOption.
    kWorld = 1u << 0,
    kFirmware = 1u << 1,
    kRealtime = 1u << 2,
    kVerbose = 1u << 3,
    kPcap = 1u << 4,
    kWdiDump = 1u << 5,
    kSsid = 1u << 6,
    kBssid = 1u << 7,
    kPassphrase = 1u << 8,
    kHold = 1u << 9,
    kCount = 1u << 10,
    kSize = 1u << 11,
    kChannel = 1u << 12,
    kNlo = 1u << 13,
    kStations = 1u << 14,
    kJson = 1u << 15,
    kTraceFlags = 1u << 16,
    kTraceLevel = 1u << 17,
    kDumpFile = 1u << 18,
    kSeed = 1u << 19,
    kMinutes = 1u << 20,
    kCycles = 1u << 21,
    kSeconds = 1u << 22,
    kTime = 1u << 23,
    kPbc = 1u << 24,
    kPin = 1u << 25,
    kIntent = 1u << 26,
    kPersistent = 1u << 27,
    kClients = 1u << 28,
    kPing = 1u << 29,
    kSummary = 1u << 30,
};

// One row of kOptions. The bit ties it to the masks of the commands and to the switch in
// AddOption. The strings are literals, so a copy of the struct is cheap and stays valid; main
// makes one to swap the help text.
struct OptionSpec {
    unsigned bit;
    // A name without dashes makes a positional argument, as for the network name and the dump
    // file.
    const char* names;   // as CLI11 takes them: "-v,--verbose"
    // For a dashed option this must be one of the names above, because main looks the parsed
    // option up by it and ExtraReason passes it to FindOption.
    const char* flag;    // the long name, for messages
    const char* value;   // the value's name; nullptr for a flag
    const char* what;
};

// The row order is the order in which options are registered, listed in the p2p help pages and
// checked. Ranges quoted in the texts are words for the user; the parser itself checks only the
// type of a value and, for the seed, its sign.
const OptionSpec kOptions[] = {
    {kWorld, "--world", "--world", "FILE", "a JSON world file instead of the built-in world"},
    {kFirmware, "--firmware", "--firmware", "DIR",
     "the folder of the firmware images (default: $KQ_FIRMWARE_DIR, else the build's folder)"},
    {kRealtime, "--realtime", "--realtime", nullptr, "the clock follows wall time instead of jumping"},
    {kVerbose, "-v,--verbose,--trace", "-v", nullptr,
     "the driver's whole trace on stderr (every flag at verbose), and raw dumps"},
    {kTraceFlags, "--trace-flags", "--trace-flags", "LIST",
     "trace only these flags, comma-separated, or all (up to info unless --trace-level says): init,os,memory,"
     "registry,port,cmd,mlme,fwcmd,wdi,bus,chip,tx,rx,scan,connect,ap,p2p,power,tlv,flow (function entry and exit)"},
    {kTraceLevel, "--trace-level", "--trace-level", "LEVEL",
     "trace up to this level: critical, error, warning (the default: errors and warnings always reach stderr), "
     "info, verbose"},
    {kPcap, "--pcap", "--pcap", "FILE", "write every frame on the air to FILE (pcap, radiotap)"},
    {kWdiDump, "--wdi-dump", "--wdi-dump", "FILE",
     "write every WDI message and indication between host and driver to FILE, one JSON object a line"},
    {kSsid, "ssid", "SSID", "SSID", "the network to connect to"},
    {kBssid, "--bssid", "--bssid", "BSSID", "connect to this access point of the network only"},
    {kPassphrase, "--passphrase", "--passphrase", "PASSPHRASE", "the passphrase of a WPA2 or WPA3 network: 8 to 63 printable characters or 64 hex digits (never printed)"},
    {kHold, "--hold", "--hold", "SECONDS", "seconds of virtual time to hold the link before disconnecting (default 10, 0 to 86400)"},
    {kCount, "--count", "--count", "N", "echo requests to send, one a second (default 4, 1 to 10000)"},
    {kSize, "--size", "--size", "BYTES", "data bytes of each echo request (default 56, 0 to 1472)"},
    {kSeconds, "--seconds", "--seconds", "S", "seconds of virtual time to send for (default 10, more than 0 and at most 600)"},
    {kChannel, "--channel", "--channel", "C", "the access point's channel: a 20 MHz channel of the regulatory domain outside the radar channels 52-144 (default: the driver chooses)"},
    {kNlo, "--nlo", "--nlo", nullptr,
     "no connection: SSID is the network list's; the network appears in the sleep and wakes the host"},
    {kStations, "--stations", "--stations", "N",
     "simulated stations that join the access point, pass data, doze and leave (default 3, 0 to 8)"},
    {kDumpFile, "file", "FILE", "FILE", "a file --wdi-dump wrote"},
    {kSummary, "--summary", "--summary", nullptr,
     "one line a WDI message instead of the records: how often it ran, whether every record of it decoded against "
     "the reference tables, and its slowest time against the host's budget"},
    {kMinutes, "--minutes", "--minutes", "M", "minutes of wall time to run for (default 10, more than 0 and at most a week)"},
    {kCycles, "--cycles", "--cycles", "N", "stop after N cycles, if sooner (default 0: no limit)"},
    {kSeed, "--seed", "--seed", "N",
     "the seed of the simulation's random values (the peers' and the host's nonces, a group key; default 1): "
     "the same seed, command and world give the same run"},
    {kTime, "--time", "--time", "MS", "milliseconds the Wi-Fi Direct discovery runs (default 3000, 100 to 60000)"},
    {kPbc, "--pbc", "--pbc", nullptr, "p2p connect: provision by push button (the default)"},
    {kPin, "--pin", "--pin", "PIN", "p2p connect: provision by the PIN the peer displays (4 or 8 digits, not with --pbc)"},
    {kIntent, "--intent", "--intent", "0-15", "p2p connect: the host's group owner intent (default 7, 0 to 15)"},
    {kPersistent, "--persistent", "--persistent", nullptr,
     "p2p invite: re-invoke the peer's persistent group instead of inviting it to ours"},
    {kClients, "--clients", "--clients", "N",
     "Wi-Fi Direct clients that join the group, ping and leave (default 1, 0 to 8)"},
    {kPing, "--ping", "--ping", "N",
     "p2p connect, go, join: echo requests each way once a client is keyed (default 3, 0 to 100)"},
    {kJson, "--json", "--json", nullptr,
     "print one JSON document on stdout instead of the text (the text lines go into its \"log\")"},
};

// Where an option means something of its own to a command, its words.
struct OwnText {
    // Compared with Command::name character by character, so the spelling must be the same.
    const char* command;
    // Exactly one bit: OptionText compares for equality, so a row with two bits would match no
    // option.
    unsigned bit;
    const char* what;
};
// A row changes only the help text. Whether the command takes the option is decided by its mask in
// kCommands.
const OwnText kOwnTexts[] = {
    {"ping", kSsid, "the network to connect to; its echo peer behind the access point is pinged"},
    {"iperf", kSsid, "the network to connect to; UDP goes to the peer behind the access point"},
    {"iperf", kSize, "UDP payload bytes of each datagram, 1 to 1472 (default 1470)"},
    {"ap", kSsid, "the name of the network the access point starts (1 to 32 bytes)"},
    {"ap", kChannel, "the access point's channel: a 20 MHz channel of the regulatory domain outside the radar "
                     "channels 52-144, which need a radar detection the adapter does not have (default: the driver "
                     "chooses)"},
    {"ap", kPassphrase,
     "start a WPA2-PSK (CCMP) network with this passphrase, 8 to 63 characters (never printed); without it the "
     "network is open"},
    {"ap", kHold, "seconds of virtual time the beacons are shown before the stations join (default 10, 0 to 86400)"},
    {"p2p", kHold, "listen: seconds of virtual time the device stays discoverable; connect, go, join: seconds the "
                   "group runs with its clients; serve: seconds it stays up after the exchanges; autogo: seconds (up "
                   "to 5) a device searches the group owner (default 10, 0 to 86400)"},
    {"p2p", kPassphrase, "concurrent: the station's network is WPA2-PSK with this passphrase (never printed)"},
    {"p2p", kChannel, "go: the group's channel, outside the radar channels 52-144 (default: the driver chooses)"},
    {"sleep", kSsid,
     "the network to connect to before the sleep (an open one, e.g. KqGuest); with --nlo, the network the list "
     "names, switched on during the sleep"},
    {"sleep", kBssid, "connect to this access point of the network only (not with --nlo)"},
    {"sleep", kPassphrase, "the passphrase of a WPA2 network to sleep on (never printed)"},
};

// Looks for a row with both this command and this bit, and falls back to the general text. For
// kSize, "iperf" gets the datagram wording, while "ping" has no row and gets the echo request one.
const char* OptionText(const char* command, const OptionSpec& o) {
    for (const OwnText& t : kOwnTexts) {
        if (t.bit == o.bit && std::strcmp(t.command, command) == 0) return t.what;
    }
    return o.what;
}

// One row of kCommands. Its position matters too: main keeps the CLI11 subcommands in a vector
// with the same indexes, and row 0 runs when no command is named.
struct Command {
    const char* name;
    // The result goes through JsonEnd and becomes the exit code of the process.
    int (*run)(const Options&);
    const char* what;
    // Used twice: to register the options of the command, and to refuse one that was given ahead
    // of a command that does not take it.
    unsigned takes;
    // When set, bare words after the command are collected in options.args; otherwise they are
    // left over and refused.
    const char* words;   // the command's own words, or nullptr when it takes none
};

// The first row is the default job.  A new command is a row here and a Run
// function in a file of its own.
const Command kCommands[] = {
    {"scan", kqsim::RunScan, "open the adapter, scan the world, print the networks found",
     kWorld | kFirmware | kRealtime | kVerbose | kPcap | kWdiDump | kJson | kTraceFlags | kTraceLevel, nullptr},
    {"info", kqsim::RunInfo,
     "open an adapter, show firmware, address, channels and capabilities, close and free it",
     kWorld | kFirmware | kRealtime | kVerbose | kWdiDump | kJson | kTraceFlags | kTraceLevel, nullptr},
    {"alloc", kqsim::RunAlloc, "allocate and free an adapter block, show the pool accounting", kVerbose | kWdiDump | kJson | kTraceFlags | kTraceLevel,
     nullptr},
    {"ctl", kqsim::RunCtl, "open an adapter and issue control-device sub-commands, as a maintenance tool does",
     kWorld | kFirmware | kVerbose | kWdiDump | kJson | kTraceFlags | kTraceLevel,
     "sub-commands: version mac domain channels stats txstats wfd debug chipcfg coex regread ADDR pci OFFSET"},
    {"connect", kqsim::RunConnect,
     "open the adapter, scan, connect to SSID, print each step, hold the link, disconnect",
     kWorld | kFirmware | kRealtime | kVerbose | kPcap | kWdiDump | kJson | kTraceFlags | kTraceLevel | kSeed | kSsid | kBssid | kPassphrase | kHold, nullptr},
    {"ping", kqsim::RunPing,
     "connect to SSID as connect does, ping the echo peer behind the access point, disconnect",
     kWorld | kFirmware | kRealtime | kVerbose | kPcap | kWdiDump | kJson | kTraceFlags | kTraceLevel | kSeed | kSsid | kBssid | kPassphrase | kCount | kSize,
     nullptr},
    {"iperf", kqsim::RunIperf,
     "connect to SSID as connect does, send UDP to the peer behind the access point as fast as the air takes it, "
     "print the throughput against the PHY rate, disconnect",
     kWorld | kFirmware | kVerbose | kPcap | kWdiDump | kJson | kTraceFlags | kTraceLevel | kSeed | kSsid | kBssid | kPassphrase | kSize |
         kSeconds,
     nullptr},
    {"ap", kqsim::RunAccessPoint,
     "start an access point named SSID, show its beacons for --hold seconds, let --stations stations join, pass "
     "data, doze and leave, stop it",
     kWorld | kFirmware | kVerbose | kPcap | kWdiDump | kJson | kTraceFlags | kTraceLevel | kSeed | kSsid | kPassphrase | kChannel | kHold | kStations, nullptr},
    {"sleep", kqsim::RunSleep,
     "connect to SSID, arm wake-on-WLAN, sleep, show the offloads answering, wake on a magic packet, print the "
     "wake reason (--nlo: wake on the network list's discovery instead)",
     kWorld | kFirmware | kVerbose | kPcap | kWdiDump | kJson | kTraceFlags | kTraceLevel | kSeed | kSsid | kBssid | kPassphrase | kNlo, nullptr},
    {"soak", kqsim::RunSoak,
     "the long run before a release: connect cycles on the built-in world, frames each way in each, until --minutes "
     "pass or --cycles are done; prints progress and the figures",
     kFirmware | kVerbose | kWdiDump | kJson | kTraceFlags | kTraceLevel | kSeed | kMinutes | kCycles, nullptr},
    {"p2p", kqsim::RunP2p,
     "Wi-Fi Direct: find (discover the devices around for --time ms and print them), listen (stay discoverable "
     "for --hold seconds and print the devices answered), connect PEER (provision discovery, GO negotiation, "
     "then the group: the host's group owner the peer joins, or the peer's group the host joins; --ping echo "
     "requests and the leave), invite PEER, go (be the group owner, let --clients clients join, ping and leave), join "
     "GO-NAME (join the group of the world's group owner as a client, hold it --hold seconds and leave), serve "
     "(the driver's own answers to simulated peers, one line an exchange), autogo (the autonomous group owner of "
     "command 0x20000001) or concurrent SSID PEER (a station link to SSID on a DFS channel beside a group on "
     "another channel that PEER joins: both pass data over the shared radio)",
     kWorld | kFirmware | kVerbose | kPcap | kWdiDump | kJson | kTraceFlags | kTraceLevel | kSeed | kTime | kHold |
         kPassphrase | kPbc | kPin | kIntent | kPersistent | kChannel | kClients | kPing,
     "find, listen, connect PEER, invite PEER, go, join GO-NAME, serve, autogo or concurrent SSID PEER"},
    {"wdi-decode", kqsim::RunWdiDecode,
     "print a --wdi-dump FILE with every TLV named and its fields decoded, from the WDI reference tables",
     kDumpFile | kJson | kSummary,
     nullptr},
};

// The p2p sub-commands: what each does and the options of p2p it takes
// beside the common ones (an option of another sub-command is refused).
struct P2pSub {
    const char* name;
    // Begins with a space when not empty, since the usage line prints it directly after the name.
    const char* words;   // its own words after the name
    // Only what goes beyond kP2pCommon. Each bit must also be in the p2p row of kCommands, or the
    // option is never registered.
    unsigned takes;
    const char* what;
    // nullptr in the rows that do not take --hold.
    const char* hold;   // what --hold means to it
};
// Joined with a sub-command's own mask to give all it accepts: "p2p go" takes --channel from its
// own row and --pcap from here.
constexpr unsigned kP2pCommon = kWorld | kFirmware | kVerbose | kPcap | kWdiDump | kJson | kTraceFlags | kTraceLevel | kSeed;
const P2pSub kP2pSubs[] = {
    {"find", "", kTime, "discover the devices around for --time ms and print them, as wpa_cli p2p_find does", nullptr},
    {"listen", "", kHold, "stay discoverable for --hold seconds and print the devices answered (p2p_listen)",
     "seconds of virtual time the device stays discoverable (default 10, 0 to 86400)"},
    {"connect", " PEER", kPbc | kPin | kIntent | kPing | kHold,
     "provision discovery, GO negotiation with the world's device PEER, then the group: the host's group owner "
     "the peer joins, or the peer's group the host joins; --ping echo requests each way and the leave "
     "(p2p_connect)",
     "seconds of virtual time the group runs before the leave (default 10, 0 to 86400)"},
    {"invite", " PEER", kPersistent | kPin | kPbc | kPing | kHold,
     "invite PEER to the host's group, or with --persistent re-invoke the peer's persistent group (p2p_invite)",
     "seconds of virtual time the group runs before the leave (default 10, 0 to 86400)"},
    {"go", "", kChannel | kClients | kPing | kHold,
     "be the group owner, let --clients clients join, ping both ways and leave (p2p_group_add)",
     "seconds of virtual time the group runs with its clients (default 10, 0 to 86400)"},
    {"join", " GO-NAME", kPing | kHold,
     "join the group of the world's group owner GO-NAME as a client, ping, hold it --hold seconds and leave",
     "seconds of virtual time the client stays in the group (default 10, 0 to 86400)"},
    {"serve", "", kHold, "the driver's own answers to simulated peers, one line an exchange",
     "seconds of virtual time the device stays up after the exchanges (default 10, 0 to 86400)"},
    {"autogo", "", kHold, "the autonomous group owner of command 0x20000001 and a device that joins it",
     "seconds (up to 5) the joining device searches the group owner (default 10)"},
    {"concurrent", " SSID PEER", kPassphrase,
     "a station link to SSID on a DFS channel beside a group on another channel that PEER joins: both pass data "
     "over the shared radio",
     nullptr},
};

// The match is exact and case-sensitive. The pointer leads into the constant table and stays
// valid; an unknown name gives nullptr, and main then leaves out the check of the sub-command's
// options.
const P2pSub* FindP2pSub(const std::string& name) {
    for (const P2pSub& p : kP2pSubs) {
        if (name == p.name) return &p;
    }
    return nullptr;
}

// The p2p sub-commands that take option `bit`: "p2p go, p2p join".
std::string P2pSubsTaking(unsigned bit) {
    std::string out;
    for (const P2pSub& p : kP2pSubs) {
        // The separator is added only once something is there, so one taker gives text without a
        // comma. The refusal in main relies on that to choose between "does" and "do". For kPin
        // the text is "p2p connect, p2p invite".
        if (p.takes & bit) out += std::string(out.empty() ? "" : ", ") + "p2p " + p.name;
    }
    return out;
}

// `text` in lines of at most `width` columns, each after `indent` spaces
// (the first after `first` instead).
std::string Wrap(const std::string& text, size_t width, const std::string& first, size_t indent) {
    std::string out = first;
    // The first line starts as far right as `first` reaches, which may differ from `indent`.
    size_t column = first.size();
    // True until the line has a word. It keeps a space from leading a line, and lets a word longer
    // than the width stand alone instead of breaking lines without end.
    bool lineEmpty = true;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(at, end - at);
        // The 1 is the space before the word. With width 78 and column 70, a word of 7 characters
        // ends at 78 and fits; one of 8 starts a new line.
        if (!lineEmpty && column + 1 + word.size() > width) {
            out += "\n" + std::string(indent, ' ');
            column = indent;
            lineEmpty = true;
        }
        if (!lineEmpty) {
            out += ' ';
            column++;
        }
        out += word;
        column += word.size();
        lineEmpty = false;
        // Steps over the one space that ended the word. After the last word this lands past the
        // end of the text, which ends the loop.
        at = end + 1;
    }
    return out + "\n";
}

// kqsim p2p SUB --help: the sub-command's own page.
void PrintP2pSubHelp(const P2pSub& sub) {
    // Works on a copy because the table's text is constant and starts in lower case. The cast to
    // unsigned char is needed: toupper is undefined for negative char values.
    std::string what = sub.what;
    what[0] = (char)std::toupper((unsigned char)what[0]);
    // Wrap ends its text with a line break, so the one in the format makes the blank line before
    // "Options:".
    std::printf("Usage: kqsim p2p %s%s [OPTIONS]\n\n%s\nOptions:\n", sub.name, sub.words,
                Wrap(what + ".", 78, "", 0).c_str());
    for (const OptionSpec& o : kOptions) {
        // Only the sub-command's own options are explained here; the common ones follow below as a
        // list of names.
        if ((sub.takes & o.bit) == 0) continue;
        std::string flag = o.flag;
        if (o.value != nullptr) flag += std::string(" ") + o.value;
        char head[40];
        // Two spaces, a field of 22 and one space make 25 columns, the indent of the wrapped
        // lines. A longer flag pushes its own first line only: "--passphrase PASSPHRASE" has 23
        // characters and its text starts one column later.
        std::snprintf(head, sizeof head, "  %-22s ", flag.c_str());
        // The most specific wording wins: the sub-command's meaning of --hold, then the words p2p
        // has for the option, then the general text.
        const char* text = o.bit == kHold && sub.hold != nullptr ? sub.hold : OptionText("p2p", o);
        std::printf("%s", Wrap(text, 78, head, 25).c_str());
    }
    std::string common;
    for (const OptionSpec& o : kOptions) {
        if ((kP2pCommon & o.bit) == 0) continue;
        common += std::string(common.empty() ? "" : ", ") + o.flag + (o.value != nullptr ? std::string(" ") + o.value : "");
    }
    std::printf("\n%sOptions may come before or after the sub-command.\n",
                Wrap("Common options: " + common + " ('kqsim p2p --help' says what each does).", 78, "", 0).c_str());
}

// Binds option `o` on `app` to its field of `options`.
CLI::Option* AddOption(CLI::App* app, const OptionSpec& o, Options* options) {
    // CLI11 keeps a reference to the field and writes it while parsing, so `options` must outlive
    // `app`. The top level and every command bind to the same fields, which is why an option lands
    // in the same place before or after the command. A field that no option sets keeps the default
    // it has in Options.
    switch (o.bit) {
    case kWorld: return app->add_option(o.names, options->world, o.what)->type_name(o.value);
    case kFirmware: return app->add_option(o.names, options->firmware, o.what)->type_name(o.value);
    case kPcap: return app->add_option(o.names, options->pcap, o.what)->type_name(o.value);
    case kWdiDump: return app->add_option(o.names, options->wdiDump, o.what)->type_name(o.value);
    // Being required, a missing name ends the parse with an error, which main turns into a
    // refusal.
    case kSsid: return app->add_option(o.names, options->ssid, o.what)->type_name(o.value)->required();
    case kBssid: return app->add_option(o.names, options->bssid, o.what)->type_name(o.value);
    case kPassphrase: return app->add_option(o.names, options->passphrase, o.what)->type_name(o.value);
    case kHold: return app->add_option(o.names, options->hold, o.what)->type_name(o.value);
    case kCount: return app->add_option(o.names, options->count, o.what)->type_name(o.value);
    case kSize: return app->add_option(o.names, options->size, o.what)->type_name(o.value);
    case kSeconds: return app->add_option(o.names, options->seconds, o.what)->type_name(o.value);
    case kChannel: return app->add_option(o.names, options->channel, o.what)->type_name(o.value);
    case kStations: return app->add_option(o.names, options->stations, o.what)->type_name(o.value);
    case kSeed:
        // A negative seed would wrap to a large one: refused.
        return app->add_option(o.names, options->seed, o.what)
            ->type_name(o.value)
            ->check(CLI::Validator(
                [](std::string& text) {
                    // A CLI11 validator reports success with an empty string and failure with the
                    // error text. This one sees the argument as text, so "-1" is stopped by its
                    // sign.
                    return !text.empty() && text[0] == '-' ? std::string("a negative seed (0 or more)") : std::string();
                },
                ""));
    case kMinutes: return app->add_option(o.names, options->minutes, o.what)->type_name(o.value);
    case kCycles: return app->add_option(o.names, options->cycles, o.what)->type_name(o.value);
    case kRealtime: return app->add_flag(o.names, options->realtime, o.what);
    case kVerbose: return app->add_flag(o.names, options->verbose, o.what);
    case kNlo: return app->add_flag(o.names, options->nlo, o.what);
    case kJson: return app->add_flag(o.names, options->json, o.what);
    case kDumpFile: return app->add_option(o.names, options->dumpFile, o.what)->type_name(o.value)->required();
    case kTraceFlags: return app->add_option(o.names, options->traceFlags, o.what)->type_name(o.value);
    case kTraceLevel: return app->add_option(o.names, options->traceLevel, o.what)->type_name(o.value);
    case kTime: return app->add_option(o.names, options->timeMs, o.what)->type_name(o.value);
    case kPbc: return app->add_flag(o.names, options->pbc, o.what);
    case kPin: return app->add_option(o.names, options->pin, o.what)->type_name(o.value);
    case kIntent: return app->add_option(o.names, options->intent, o.what)->type_name(o.value);
    case kPersistent: return app->add_flag(o.names, options->persistent, o.what);
    case kClients: return app->add_option(o.names, options->clients, o.what)->type_name(o.value);
    case kPing: return app->add_option(o.names, options->ping, o.what)->type_name(o.value);
    case kSummary: return app->add_flag(o.names, options->summary, o.what);
    }
    // Reached only for a bit without a case. main calls count() on the options of the first
    // command after parsing, so each of those needs a case above.
    return nullptr;
}

// Lists the names in table order for a refusal: kBssid gives "connect, ping, iperf, sleep".
// ExtraReason takes a missing comma to mean a single command.
std::string CommandsTaking(unsigned bit) {
    std::string out;
    for (const Command& c : kCommands) {
        if (c.takes & bit) out += std::string(out.empty() ? "" : ", ") + c.name;
    }
    return out;
}

const OptionSpec* FindOption(const std::string& arg) {
    // Drops an attached value, so "--seed=5" is looked up as "--seed". Without '=' the whole
    // argument is the name.
    std::string name = arg.substr(0, arg.find('='));
    for (const OptionSpec& o : kOptions) {
        std::string names = o.names;
        size_t at = 0;
        while (at <= names.size()) {
            size_t end = names.find(',', at);
            if (end == std::string::npos) end = names.size();
            // Compares one whole entry of the comma-separated names. A prefix does not match, so
            // "--trace" finds the verbose row and not "--trace-flags".
            if (names.compare(at, end - at, name) == 0) return &o;
            at = end + 1;
        }
    }
    return nullptr;
}

// --json was on the command line (a refusal answers with a document too).
bool g_jsonWanted = false;

// `topic`: the help page to point at when it is not the command's own
// ("p2p find").
int Refuse(const std::string& reason, const char* command, const char* topic = nullptr) {
    // The reason goes to stderr in both output modes; with --json a document follows on top of it.
    std::fprintf(stderr, "kqsim: %s\n", reason.c_str());
    if (g_jsonWanted) kqsim::JsonRefusal(command, reason);
    // A null command means that none was recognised, and the hint then points to the general help
    // page.
    if (command != nullptr) {
        std::fprintf(stderr, "Run 'kqsim %s --help' for what it takes.\n", topic != nullptr ? topic : command);
    } else {
        std::fprintf(stderr, "Run 'kqsim --help' for the commands and options.\n");
    }
    // Every refusal ends with 2, whether it comes from the parser or from the checks in main.
    return 2;
}

// Why an argument left over after parsing is refused.
std::string ExtraReason(const std::string& arg, const Command& command, bool explicitCommand) {
    // Anything that does not start with a dash is a bare word, the empty argument included; the
    // rest are treated as options.
    if (arg.empty() || arg[0] != '-') {
        std::string names;
        for (const Command& c : kCommands) names += std::string(names.empty() ? "" : ", ") + c.name;
        // After a known command a spare word is an argument too many. Without one it was probably
        // meant as a command, so the lines below answer with the list of names.
        if (explicitCommand) return "\"" + arg + "\": " + command.name + " takes no arguments besides its options";
        if (arg == "help") {
            return "there is no \"help\" command: 'kqsim --help' lists the commands, "
                   "'kqsim COMMAND --help' shows one";
        }
        return "unknown command \"" + arg + "\" (commands: " + names + ")";
    }
    const OptionSpec* o = FindOption(arg);
    if (o == nullptr) return "unknown option \"" + arg + "\"";
    // Names the commands that do take the option: "scan does not take --hold (connect, ap, p2p
    // do)". With a single taker the ending is added, as in "(sleep does)" for --nlo.
    return std::string(command.name) + " does not take " + o->flag + " (" + CommandsTaking(o->bit) + " do" +
           (CommandsTaking(o->bit).find(',') == std::string::npos ? "es" : "") + ")";
}

std::string Footer() {
    // The last example runs two commands in order, because wdi-decode reads the file that the
    // first one writes.
    return "Options may come before or after the command.  'kqsim COMMAND --help' shows what a command takes.\n"
           "Examples:\n"
           "  kqsim                              scan the built-in world\n"
           "  kqsim scan --world my.json --pcap air.pcap\n"
           "  kqsim info -v --wdi-dump wdi.jsonl\n"
           "  kqsim connect KqGuest --hold 5\n"
           "  kqsim ping KqHome --passphrase kq-home-wpa2 --count 4\n"
           "  kqsim iperf KqGuest --seconds 1\n"
           "  kqsim ap KqSoftAp --passphrase kq-soft-ap --channel 6 --hold 2\n"
           "  kqsim info --wdi-dump wdi.jsonl; kqsim wdi-decode wdi.jsonl";
}

}  // namespace

// Works in stages: register the options from the tables, answer a p2p sub-command's help, parse,
// refuse what does not fit, set up the process, run. Printed help ends with 0 and a refusal with
// 2; otherwise the exit code is what JsonEnd returns.
int main(int argc, char** argv) {
    // Each line reaches a pipe as it is printed (progress lines go to a
    // terminal's stderr).
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    // The one object all options are bound to. It stands before `app` so that it is still alive
    // whenever the parser writes to it.
    Options options;
    for (int i = 1; i < argc; i++) {
        // Read from the raw arguments because a parse error can come before options.json is set,
        // and its refusal must already know which form of answer is wanted.
        if (std::strcmp(argv[i], "--json") == 0) g_jsonWanted = true;
    }
    CLI::App app{"kqsim: runs the KQ5210 driver on a simulated host, chip and air and prints what happened.\n"
                 "With no command it runs \"scan\".",
                 "kqsim"};
    // Leftover arguments go to remaining() instead of raising an error, so ExtraReason can say
    // which commands would take them.
    app.allow_extras();
    // At most one command; none is allowed and means the first row of kCommands.
    app.require_subcommand(0, 1);
    app.footer(Footer());
    app.get_formatter()->label("SUBCOMMAND", "COMMAND");
    app.get_formatter()->column_width(24);
    // The default command's options are taken before any command name too;
    // a command given after them must take them as well (checked below).
    std::vector<std::pair<const OptionSpec*, CLI::Option*>> topOptions;
    for (const OptionSpec& o : kOptions) {
        // The pairs are kept so that the options given ahead of a command can be compared with
        // that command's mask after the parse.
        if (kCommands[0].takes & o.bit) topOptions.push_back({&o, AddOption(&app, o, &options)});
    }
    // Index i belongs to kCommands[i], here and in the loops after the parse. Each command must
    // therefore add exactly one entry, in table order.
    std::vector<CLI::App*> subs;
    for (const Command& c : kCommands) {
        CLI::App* sub = app.add_subcommand(c.name, c.what);
        sub->allow_extras();
        sub->group("Commands");
        sub->footer("Options may come before or after the command.");
        for (const OptionSpec& o : kOptions) {
            // A copy, so that the command's own wording can replace the general one without
            // touching the table. CLI11 copies the strings, so the copy may end with the loop
            // body.
            OptionSpec own = o;
            own.what = OptionText(c.name, o);
            if (c.takes & o.bit) AddOption(sub, own, &options);
        }
        if (c.words != nullptr) {
            // Takes the bare words after the command, so they no longer count as leftovers. For
            // p2p the first of them names the sub-command.
            sub->add_option("words", options.args, c.words)->type_name("SUBCOMMAND");
        }
        if (std::strcmp(c.name, "p2p") == 0) {
            std::string names;
            for (const P2pSub& p : kP2pSubs) names += std::string(names.empty() ? "" : ", ") + p.name;
            // Replaces the footer set above, with the sub-command names taken from kP2pSubs.
            sub->footer("Options may come before or after the command.  'kqsim p2p SUBCOMMAND --help' shows what one "
                        "sub-command does and the options it takes (" + names + "); an option of another sub-command "
                        "is refused.");
        }
        if (c.words != nullptr && std::strcmp(c.name, "ctl") == 0) {
            // Registered by hand for ctl alone and without an option bit. FindOption does not know
            // it, so another command given --as calls it an unknown option. IsMember refuses
            // values outside the three accounts.
            sub->add_option("--as", options.caller, "the account that opens the device: system, administrator or user")
                ->type_name("ACCOUNT")
                ->check(CLI::IsMember({"system", "administrator", "user"}));
        }
        subs.push_back(sub);
    }

    // kqsim p2p SUB --help: the sub-command's own page.
    {
        // Done on the raw arguments before the parse, because CLI11 would answer --help with the
        // page of p2p as a whole.
        bool p2p = false, help = false;
        const P2pSub* sub = nullptr;
        for (int i = 1; i < argc; i++) {
            const std::string a = argv[i];
            if (a == "--help" || a == "-h") {
                help = true;
            } else if (!p2p && a == "p2p") {
                p2p = true;
            } else if (p2p && sub == nullptr && !a.empty() && a[0] != '-') {
                // Keeps trying bare words until one is a sub-command. In "p2p --hold 5 go --help"
                // the "5" finds nothing and "go" is then found.
                sub = FindP2pSub(a);
            }
        }
        // Both are needed: "p2p --help" has no sub-command and goes on to the parser's own page.
        if (help && sub != nullptr) {
            PrintP2pSubHelp(*sub);
            return 0;
        }
    }

    // The two help exceptions derive from ParseError, so their handlers must come first; otherwise
    // --help would end as a refusal.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // Stays null when the error came before any command was reached, so Refuse points to the
        // general help.
        const char* command = nullptr;
        for (size_t i = 0; i < subs.size(); i++) {
            if (subs[i]->parsed()) command = kCommands[i].name;
        }
        return Refuse(e.what(), command);
    }

    const Command* command = &kCommands[0];
    // Tells a named command from the default one, which decides how a leftover word is explained
    // and which help page is suggested.
    bool explicitCommand = false;
    for (size_t i = 0; i < subs.size(); i++) {
        if (subs[i]->parsed()) {
            command = &kCommands[i];
            explicitCommand = true;
            for (const std::string& extra : subs[i]->remaining()) {
                // Returns on the first leftover, so one refusal names one argument even when
                // several are wrong.
                return Refuse(ExtraReason(extra, *command, true), command->name);
            }
            // The count tells an empty passphrase that was given from one left out, which the
            // string alone cannot. The lookup gives nullptr for commands without the option.
            if (CLI::Option* o = subs[i]->get_option_no_throw("--passphrase")) options.passphraseGiven = o->count() != 0;
            // A p2p sub-command takes the options of its own work only.
            const P2pSub* p2pSub = std::strcmp(command->name, "p2p") == 0 && !options.args.empty()
                                       ? FindP2pSub(options.args[0])
                                       : nullptr;
            for (const OptionSpec& o : kOptions) {
                // Passes over everything that needs no refusal: no known p2p sub-command, an
                // option p2p never registered, or one the sub-command or the common set takes.
                if (p2pSub == nullptr || (command->takes & o.bit) == 0 || ((p2pSub->takes | kP2pCommon) & o.bit)) continue;
                CLI::Option* given = subs[i]->get_option_no_throw(o.flag);
                // The option is known to p2p but foreign to this sub-command, which matters only
                // if it was really given.
                if (given == nullptr || given->count() == 0) continue;
                const std::string takers = P2pSubsTaking(o.bit);
                const std::string topic = std::string("p2p ") + p2pSub->name;
                // Example: "p2p join" with --clients gives "p2p join does not take --clients (p2p
                // go does)". The topic makes the hint point to the page of the sub-command instead
                // of that of p2p.
                return Refuse(topic + " does not take " + o.flag + " (" + takers +
                                  (takers.find(',') == std::string::npos ? " does" : " do") + ")",
                              command->name, topic.c_str());
            }
            // iperf's datagrams fill an Ethernet frame unless --size says otherwise.
            if (std::strcmp(command->name, "iperf") == 0 && subs[i]->get_option("--size")->count() == 0) {
                // With 8 bytes of UDP and 20 of IPv4 header, 1470 bytes make a packet of 1498,
                // within Ethernet's 1500. The default is changed here because ping shares the
                // field and has its own.
                options.size = 1470;
            }
        }
    }
    // What the top level could not place, such as a mistyped command name or an unknown option
    // ahead of the command.
    for (const std::string& extra : app.remaining()) {
        return Refuse(ExtraReason(extra, *command, explicitCommand), explicitCommand ? command->name : nullptr);
    }
    for (auto& [spec, opt] : topOptions) {
        // The top level accepts the options of scan, whatever command follows. "kqsim --realtime
        // ap NAME" therefore parses, and is refused here because ap does not take --realtime. With
        // no command named the mask is scan's own and nothing is refused.
        if (opt->count() != 0 && (command->takes & spec->bit) == 0) {
            return Refuse(ExtraReason(spec->flag, *command, true), command->name);
        }
    }

    // Inputs no command takes as they stand: refused before anything runs.
    if (options.passphraseGiven && options.passphrase.empty()) {
        // An empty string is also the value of the field when the option is absent, so this rests
        // on passphraseGiven.
        return Refuse("--passphrase: empty (leave it out for an open network)", command->name);
    }
    // An empty name means the option was not given, so the files are compared only when both are
    // to be written. One file cannot hold both a capture and JSON lines.
    if (!options.pcap.empty() && !options.wdiDump.empty() && kqsim::SameFile(options.pcap, options.wdiDump)) {
        return Refuse("--pcap and --wdi-dump name the same file", command->name);
    }

    // The clock mode is chosen before the command runs, so its whole run uses one kind of time.
    if (options.realtime) ossim::SetClockMode(ossim::ClockMode::RealTime);
    // On the virtual clock nothing of a command runs in parallel (time moves
    // only when every thread waits): one CPU spares each hand-off between
    // the machine's threads a cross-core wake.  Real time keeps every CPU,
    // as does a ThreadSanitizer build (its runs are there for the races),
    // and KQSIM_ALL_CPUS=1 asks for them.
    const char* allCpus = std::getenv("KQSIM_ALL_CPUS");
    // Only the exact value "1" keeps all CPUs; "0" or any other text does not. The result of the
    // call is dropped, so a failure to bind to one CPU does not stop the run.
    if (!options.realtime && !kThreadSanitizer && (allCpus == nullptr || std::strcmp(allCpus, "1") != 0)) {
        (void)ossim::RunOnOneCpu();
    }
    // The driver's whole trace with -v; errors and warnings otherwise (trace.h).
    std::string traceError;
    // On failure the reason is in traceError. This is the last possible refusal, and it comes
    // before JsonBegin because Refuse writes a document of its own.
    if (!kqsim::ConfigureTrace(options.verbose, options.traceFlags, options.traceLevel, &traceError)) {
        return Refuse(traceError, command->name);
    }
    ossim::NameCurrentThread("kqsim");
    // Every adapter the runner opens downloads these images.
    ossim::SetFirmwareFolder(options.firmware.empty() ? sim::fwimage::BuildFirmwareFolder() : options.firmware);
    // Must come before the lines printed below, so that they go into the document's log and not in
    // front of the JSON on stdout.
    if (options.json) kqsim::JsonBegin(command->name);
    // Commands that do not take --world, such as soak and alloc, print no world line.
    if (command->takes & kWorld) {
        std::printf("kqsim: world %s\n", options.world.empty() ? sim::DefaultWorldName() : options.world.c_str());
    }
    // The seed must be set before the command draws its first random value, or the same seed would
    // not repeat the run. It is printed so that a run can be repeated.
    if (command->takes & kSeed) {
        sim::SetRandomSeed(options.seed);
        std::printf("kqsim: seed %llu\n", (unsigned long long)options.seed);
    }
    // JsonEnd is called in text mode too. It receives the command's result, and what it returns is
    // the exit code.
    return kqsim::JsonEnd(command->run(options));
}
