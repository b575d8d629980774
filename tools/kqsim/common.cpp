/*
 * Shared steps that the simulator's commands go through: loading the driver and the world,
 * checking channels and passphrases, opening and closing a station, and closing the run with an
 * exit code. A run that uses a station goes through OpenStation, which prepares the air and the
 * capture before it opens the adapter, then CloseStation, then FinishRun. Results go two ways, as
 * printed text and as entries in the document behind Doc(). The logs kept by ossim (file opens,
 * trace lines, verifier reports) are shared state: BeginOpen empties the first two before an open,
 * and ExplainOpenFailure reads them back afterwards. Most checks return a bool or a problem text,
 * where an empty text means the input is acceptable.
 */
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "kqsim.h"
#include "report.h"
#include "ossim/control.h"
#include "ossim/firmware.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndis6/Ndis6Driver.h"
#include "sim/chip/Kq5210Download.h"
#include "sim/fwimage/FwImage.h"
#include "sim/host/SimStation.h"

namespace kqsim {
namespace {
int g_driverObject = 0;   // stands in for the kernel's driver object
}

bool LoadDriver() {
    // Static, so the path's storage outlives this call should the driver keep the pointer.
    static char16_t pathText[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\kq5210";
    UNICODE_STRING registryPath;
    registryPath.Buffer = (PWSTR)pathText;
    // Both lengths count bytes, not characters: Length leaves out the terminating zero and
    // MaximumLength includes it.
    registryPath.Length = (USHORT)((sizeof(pathText) / sizeof(pathText[0]) - 1) * sizeof(char16_t));
    registryPath.MaximumLength = (USHORT)sizeof(pathText);
    NTSTATUS status = DriverEntry(&g_driverObject, &registryPath);
    std::printf("DriverEntry: 0x%08x, trace provider %s\n", (unsigned)status,
                WppIsProviderRegistered() ? "registered" : "not registered");
    return NT_SUCCESS(status);
}

// The reports are read after DriverUnload, so anything the verifier finds during the unload counts
// too. A single report makes the result false.
bool UnloadDriver() {
    DriverUnload(&g_driverObject);
    std::printf("DriverUnload: trace provider %s\n", WppIsProviderRegistered() ? "registered" : "not registered");
    auto reports = ossim::Reports();
    for (auto& r : reports) std::printf("verifier [%s] %s\n", r.kind.c_str(), r.text.c_str());
    return reports.empty();
}

// On failure *world and the document stay as they were. With no world option the built-in world is
// used, and the document's "file" is null to show that.
bool LoadWorld(const Options& options, sim::World* world) {
    if (options.world.empty()) {
        *world = sim::DefaultWorld();
        Doc()["world"] = {{"name", world->name}, {"file", nullptr}, {"access_points", world->accessPoints.size()}};
        return true;
    }
    sim::WorldResult loaded = sim::LoadWorld(options.world);
    if (!loaded.ok()) {
        Complain("%s", loaded.error.c_str());
        return false;
    }
    *world = *loaded.world;
    Doc()["world"] = {{"name", world->name}, {"file", options.world}, {"access_points", world->accessPoints.size()}};
    return true;
}

namespace {

// The text of a critical or error trace line ("... [flags:level] text",
// level 1 or 2); empty for any other line.
std::string ErrorText(const std::string& line) {
    // Each '[' is tried in turn, because a line may hold other brackets before the flags. In "[7]
    // x [4:2] bad" the first one fails, as ']' follows its digit; at the second, k stops on the
    // ':', "2] " matches, and the text from k + 4 is "bad".
    for (size_t at = line.find('['); at != std::string::npos; at = line.find('[', at + 1)) {
        size_t k = at + 1;
        while (k < line.size() && std::isxdigit((unsigned char)line[k])) k++;
        // At least one hexadecimal digit must stand before the colon. k may equal the line's
        // length here, which compare() accepts as an empty, unequal piece.
        if (k == at + 1 || line.compare(k, 1, ":") != 0) continue;
        if (line.compare(k + 1, 3, "1] ") == 0 || line.compare(k + 1, 3, "2] ") == 0) return line.substr(k + 4);
    }
    return std::string();
}

}  // namespace

bool SameFile(const std::string& a, const std::string& b) {
    std::error_code ea, eb;
    // equivalent() recognises one file under two names, links included, but needs the files to
    // exist; the comparison below covers an output that is not there yet.
    if (std::filesystem::equivalent(a, b, ea)) return true;
    // weakly_canonical() resolves the part of the path that exists and normalises the rest. It
    // also resets ea, so an error left by equivalent() does not spoil the test on the next line.
    const auto ca = std::filesystem::weakly_canonical(a, ea), cb = std::filesystem::weakly_canonical(b, eb);
    return !ea && !eb && ca == cb;
}

// In the two lower 5 GHz ranges the channels are multiples of 4 (36, 40, up to 144); from 149 they
// are one more than a multiple (149, 153, up to 165). So 38 and 150 are both rejected.
bool IsRadioChannel(int channel) {
    if (channel >= 1 && channel <= 14) return true;
    const bool unii = (channel >= 36 && channel <= 64) || (channel >= 100 && channel <= 144);
    if (unii) return channel % 4 == 0;
    return channel >= 149 && channel <= 165 && channel % 4 == 1;
}

namespace {
// The 5 GHz channels where a transmitter must watch for radar first.
bool IsRadarChannel(int channel) { return channel >= 52 && channel <= 144 && !(channel > 64 && channel < 100); }

// True when the adapter's regulatory channel list holds `channel`.
bool InRegulatoryList(PADAPTER_BLOCK a, int channel) {
    const CHANNEL_LIST& l = a->RegDomain.ChannelList;
    // Count is held to the array's size, so a list that claims more entries cannot lead the loop
    // past the end.
    for (ULONG i = 0; i < l.Count && i < MAX_CHANNEL_LIST_ENTRIES; i++) {
        if (l.Entries[i].Channel == channel) return true;
    }
    return false;
}
}  // namespace

// Explains a start on a channel other than planned. A radar channel answered with "not supported"
// is reported as a refusal and ends there; otherwise something is printed only when `substituted`
// holds the driver's own choice. That case reads the adapter's country code and channel list, so
// it needs a station whose adapter context is still valid.
void ReportStartChannel(const char* who, const char* docKey, sim::SimStation& station, int asked,
                        uint32_t startStatus, std::optional<uint32_t> substituted) {
    if (startStatus == (uint32_t)STATUS_NOT_SUPPORTED && IsRadarChannel(asked)) {
        FailLine("%s: channel %d needs radar detection (DFS), which the adapter does not have: the driver refused it; "
                 "choose a channel outside 52-144\n",
                 who, asked);
        return;
    }
    if (!substituted) return;
    PADAPTER_BLOCK adapter = (PADAPTER_BLOCK)station.Host().AdapterContext();
    const UCHAR* cc = adapter->Registry.CountryCode;
    std::printf("%s: channel %d is %s of the regulatory domain (country %c%c): the driver chose channel %u instead\n",
                who, asked, InRegulatoryList(adapter, asked) ? "in the channel list" : "not in the channel list",
                cc[0] ? cc[0] : '?', cc[1] ? cc[1] : '?', (unsigned)*substituted);
    Doc()[docKey]["substituted_channel"] = *substituted;
}

std::string ChannelProblem(int channel) {
    if (IsRadioChannel(channel)) return "";
    return "--channel " + std::to_string(channel) +
           ": no radio has it (2.4 GHz 1 to 14; 5 GHz 36 to 64, 100 to 144 and 149 to 165, every fourth)";
}

std::string PassphraseProblem(const std::string& passphrase) {
    // Exactly 64 hexadecimal digits are accepted before the length check. With one other character
    // among the 64, hex turns false and the text fails below as longer than 63.
    bool hex = passphrase.size() == 64;
    for (char c : passphrase) hex = hex && std::isxdigit((unsigned char)c);
    if (hex) return std::string();
    if (passphrase.size() < 8 || passphrase.size() > 63) {
        return "a passphrase of " + std::to_string(passphrase.size()) +
               " characters: it has 8 to 63 characters, or 64 hexadecimal digits";
    }
    for (char c : passphrase) {
        if ((unsigned char)c < 0x20 || (unsigned char)c > 0x7E) {
            return "the passphrase holds a character outside printable ASCII";
        }
    }
    return std::string();
}

// Must run right before the open, as OpenStation does: ExplainOpenFailure takes every record in
// these logs to belong to the open that failed.
void BeginOpen() {
    ossim::ClearFileOpenLog();
    ossim::ClearTrace();
}

void ExplainOpenFailure(const Options& options, sim::Kq5210* chip) {
    std::string folder = ossim::FirmwareFolder();
    const char* from = !options.firmware.empty()         ? "given by --firmware"
                       : std::getenv("KQ_FIRMWARE_DIR") ? "from $KQ_FIRMWARE_DIR"
                                                         : "the folder the build wrote";
    std::error_code ec;
    std::string state;
    // The tests go from the most basic cause to the least, and the first that holds is reported.
    // An empty state afterwards means the folder itself is usable, so the cause is looked for
    // among its files.
    if (folder.empty()) {
        state = ": none is set";
    } else if (!std::filesystem::exists(folder, ec)) {
        state = ": it does not exist";
    } else if (!std::filesystem::is_directory(folder, ec)) {
        state = ": it is not a folder";
    }
    // The document's error: the folder, and the first file it lacked.
    if (state.empty()) {
        // Only the first file that failed goes into the document's error; the loop further down
        // prints every record, read or not.
        for (const ossim::FileOpenRecord& r : ossim::FileOpenLog()) {
            if (r.opened) continue;
            SetError("the adapter did not open; firmware folder " + folder + " (" + from + "): firmware file " +
                     r.name + ": " + r.problem);
            break;
        }
    }
    Complain("the adapter did not open; firmware folder %s (%s)%s", folder.c_str(), from,
             state.c_str());
    for (const ossim::FileOpenRecord& r : ossim::FileOpenLog()) {
        std::string where = r.path.empty() ? r.name : r.path;
        if (r.opened) {
            Complain("firmware file %s: %s: read, %llu bytes", r.name.c_str(), where.c_str(),
                     (unsigned long long)r.bytes);
        } else {
            Complain("firmware file %s: %s: %s", r.name.c_str(), where.c_str(),
                     r.problem.c_str());
        }
    }
    // A patch the driver took (its size is all it checks) but the chip did
    // not: the file is damaged.
    if (chip != nullptr && chip->HasFirmware() && chip->Firmware().PatchRefused()) {
        for (const ossim::FileOpenRecord& r : ossim::FileOpenLog()) {
            // The chip's flag names no file, so each ROM patch that was opened gets the message.
            if (!r.opened || (r.name != sim::fwimage::kRomPatchE1 && r.name != sim::fwimage::kRomPatchE2)) continue;
            std::fprintf(stderr,
                         "kqsim: firmware file %s: %s: the chip refused this ROM patch (it does not match the chip's): "
                         "the file is damaged\n",
                         r.name.c_str(), r.path.empty() ? r.name.c_str() : r.path.c_str());
        }
    }
    // What the driver found wrong (a damaged image): its error lines.
    for (const std::string& line : ossim::TraceLines()) {
        std::string text = ErrorText(line);
        if (!text.empty()) Complain("driver: %s", text.c_str());
    }
}

// No dump asked for counts as success. CloseWdiDump makes the same test, so a dump that was never
// opened is not closed either.
bool OpenWdiDump(const Options& options, sim::WdiDump* dump) {
    if (options.wdiDump.empty()) return true;
    std::string error;
    if (dump->Open(options.wdiDump, &error)) return true;
    Complain("%s", error.c_str());
    return false;
}

bool CloseWdiDump(const Options& options, sim::WdiDump* dump) {
    if (options.wdiDump.empty()) return true;
    std::string error;
    if (dump->Close(&error)) return true;
    Complain("%s", error.c_str());
    return false;
}

// `when` labels the printed line and is also the key under "pools", so a second call with the same
// label replaces the first entry.
void PrintPoolUsage(const char* when) {
    auto tags = ossim::PoolOutstanding();
    nlohmann::ordered_json pools = nlohmann::ordered_json::array();
    for (auto& u : tags) pools.push_back({{"tag", ossim::TagName(u.tag)}, {"blocks", u.blocks}, {"bytes", u.bytes}});
    Doc()["pools"][when] = pools;
    std::printf("  pool %s:", when);
    if (tags.empty()) std::printf(" nothing allocated");
    for (auto& u : tags) {
        std::printf(" %s=%lld block(s)/%lld bytes", ossim::TagName(u.tag).c_str(), (long long)u.blocks,
                    (long long)u.bytes);
    }
    std::printf("\n");
}

bool PrepareStation(const Options& options, sim::SimStation& station, sim::WdiDump* dump) {
    // Attached before OpenStation opens the adapter, so the dump is in place for the opening as
    // well.
    station.Host().SetDump(dump);
    // The world's peers started with the station and may already be sending
    // at this first instant: let them finish it before the air starts
    // charging airtime and the capture starts, so that the capture begins
    // at the same frame every run.
    ossim::Settle();
    // Every frame costs its airtime: captures are spaced as on a real
    // channel, round trips and throughput are those of the link's rate.
    station.Air().Medium().SetAirtime(true);
    if (options.pcap.empty()) return true;
    std::string error;
    if (!station.StartCapture(options.pcap, &error)) {
        Complain("capture: %s", error.c_str());
        return false;
    }
    return true;
}

// Refused means the preparation failed and no open was tried; RunLink then leaves without
// CloseStation. Failed means the open was tried and explained, and RunLink still closes the
// station and finishes the run.
Opened OpenStation(const Options& options, sim::SimStation& station, sim::WdiDump* dump) {
    if (!PrepareStation(options, station, dump)) return Opened::Refused;
    BeginOpen();
    const NDIS_STATUS status = station.Open();
    std::printf("open: 0x%08x\n", (unsigned)status);
    Doc()["open_status"] = HexStatus(status);
    if (status == NDIS_STATUS_SUCCESS) return Opened::Open;
    ExplainOpenFailure(options, &station.Chip());
    return Opened::Failed;
}

bool CloseStation(const Options& options, sim::SimStation& station, const std::function<void()>& afterClose) {
    NDIS_STATUS closeStatus = NDIS_STATUS_SUCCESS;
    int leaked = station.Close(&closeStatus);
    // Runs after the close and before the capture stops. RunLink detaches its air tap here, so the
    // tap still hears frames sent during the close.
    if (afterClose) afterClose();
    std::printf("close: 0x%08x, pool tags left: %d\n", (unsigned)closeStatus, leaked);
    Doc()["close"] = {{"status", HexStatus(closeStatus)}, {"pool_tags_left", leaked}};
    PrintPoolUsage("after unload");
    // A successful status is not enough: pool tags left behind fail the close too.
    bool ok = closeStatus == NDIS_STATUS_SUCCESS && leaked == 0;
    // The capture stops only after the close, so it can hold the closing frames. A failure to stop
    // it turns the result false.
    if (!options.pcap.empty()) {
        std::string error;
        if (!station.StopCapture(&error)) {
            Complain("capture: %s", error.c_str());
            ok = false;
        }
    }
    return ok;
}

namespace {

// One number with two wordings: AlgoNames::Status selects `status`, and any other style selects
// `brief`.
struct AlgoName {
    uint32_t value;
    const char* status;
    const char* brief;
};

// Looked up by value, not by position, since the numbers have gaps: 7 gives "WPA2-PSK" or
// "RSNA-PSK" by style, while 5 has no entry and gives "?".
constexpr AlgoName kAuthAlgorithms[] = {
    {1, "open", "open"},       {2, "shared key", "shared"},    {3, "WPA", "WPA"},       {4, "WPA-PSK", "WPA-PSK"},
    {6, "WPA2-802.1X", "RSNA"}, {7, "WPA2-PSK", "RSNA-PSK"},    {9, "WPA3-SAE", "SAE"},
};

constexpr AlgoName kCipherAlgorithms[] = {
    {0, "none", "none"}, {1, "WEP-40", "WEP-40"},        {2, "TKIP", "TKIP"},           {4, "CCMP", "CCMP"},
    {5, "WEP-104", "WEP-104"}, {6, "BIP-CMAC-128", "BIP"}, {0x100, "use group", "use group"}, {0x101, "WEP", "WEP"},
};

// Taking the array by reference lets N follow the table, so a new entry needs no count changed.
// The result points at a string literal and must not be freed.
template <size_t N>
const char* AlgoNameOf(const AlgoName (&table)[N], uint32_t value, AlgoNames style) {
    for (const AlgoName& n : table) {
        if (n.value == value) return style == AlgoNames::Status ? n.status : n.brief;
    }
    return "?";
}

}  // namespace

const char* AuthAlgorithmName(uint32_t value, AlgoNames style) { return AlgoNameOf(kAuthAlgorithms, value, style); }
const char* CipherAlgorithmName(uint32_t value, AlgoNames style) { return AlgoNameOf(kCipherAlgorithms, value, style); }

// RunLink calls this after its station has been destroyed, so reports raised by the teardown are
// included and nothing more is due to reach the dump. It returns 0 for success and 1 for a failed
// run; RunLink itself uses 2 for options it rejects.
int FinishRun(const Options& options, sim::WdiDump* dump, bool ok, std::chrono::steady_clock::time_point wallStart) {
    // The close stands first in the && so that it happens even when the run has already failed.
    ok = CloseWdiDump(options, dump) && ok;
    nlohmann::ordered_json reports = nlohmann::ordered_json::array();
    for (const auto& r : ossim::Reports()) {
        std::printf("verifier [%s] %s\n", r.kind.c_str(), r.text.c_str());
        reports.push_back({{"kind", r.kind}, {"text", r.text}});
    }
    Doc()["verifier"] = reports;
    ok = ok && ossim::Reports().empty();
    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - wallStart);
    std::printf("kqsim: %s (%lld ms wall time)\n", ok ? "OK" : "FAILED", (long long)wall.count());
    return ok ? 0 : 1;
}

}  // namespace kqsim
