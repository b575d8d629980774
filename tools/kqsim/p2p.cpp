// kqsim p2p find | listen: the host's Wi-Fi Direct device on the simulated
// KQ5210.  find creates the device port, sets the host's advertisement and
// runs the discover task for --time ms, then prints one line per device
// found and the completion; listen keeps the device discoverable for --hold
// seconds and prints the devices whose searches it answered.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>

#include "kqsim.h"
#include "ossim/control.h"
#include "report.h"
#include "sim/host/HostP2p.h"
#include "sim/host/SimStation.h"
#include "sim/world/SimWorld.h"
#include "os/wdi_ids.h"
#include "ossim/wdi.h"

namespace kqsim {

// kqsim p2p serve and autogo (p2p_serve.cpp).
bool P2pServeCommand(const std::string& name);
// RunP2p calls this on an opened station once P2pServeCommand has accepted the name; it drops the
// returned int, so a failure has to be reported through *ok.
int RunP2pServeCommand(const Options& options, sim::SimStation& station, bool* ok);

namespace {

// p2p_client.cpp advertises its client port under the same name through a literal of its own, so a
// change here has to be made there too.
constexpr const char* kHostDeviceName = "KqSimHost";

// The host's advertisement of the device `mac`.
sim::P2pAdvertisement HostAdvertisement(const std::array<uint8_t, 6>& mac) {
    // SetUpDevice and RunFind both build from here, so the address and name set on the port agree
    // with those in the WPS element of the probe requests. Fields not set here keep the defaults
    // of P2pAdvertisement, the config methods among them.
    sim::P2pAdvertisement adv;
    adv.deviceAddress = mac;
    adv.name = kHostDeviceName;
    return adv;
}

// The device port and its advertisement, as the system's Wi-Fi Direct
// service sets them up; the port number (0 when it failed).
USHORT SetUpDevice(sim::SimStation& station, uint32_t listen, bool* ok, sim::air::MacAddress* address = nullptr) {
    sim::DevicePortOutcome device = sim::CreateDevicePort(station);
    const sim::SimStation::PortOutcome& port = device.port;
    if (!device.ok) {
        std::printf("device port: not created (0x%08x, operation mode 0x%08x)\n", (unsigned)port.headerStatus,
                    (unsigned)device.opMode.headerStatus);
        *ok = false;
        // The caller's address stays untouched on this path. Callers should test *ok rather than
        // the port number: a refused advertisement also clears *ok but still returns the real
        // number.
        return 0;
    }
    sim::air::MacAddress mac{port.mac};
    // Handed out before the advertisement is set, so the caller has the address even when one of
    // the two requests below is refused.
    if (address != nullptr) *address = mac;
    std::printf("device port: %u, device address %s\n", (unsigned)port.portNumber, mac.ToString().c_str());
    Doc()["device"] = {{"port", port.portNumber}, {"device_address", mac.ToString()}, {"name", kHostDeviceName}};
    const sim::P2pAdvertisement adv = HostAdvertisement(port.mac);
    // The listen state is set even when the advertisement was refused, so the line printed below
    // shows the status of both requests; either failure clears *ok.
    NDIS_STATUS s = sim::SetAdvertisement(station.Host(), port.portNumber, adv);
    NDIS_STATUS l = sim::SetListenState(station.Host(), port.portNumber, listen);
    std::printf("advertisement: \"%s\", config methods 0x%04x, type %s: 0x%08x; listen state %u: 0x%08x\n",
                kHostDeviceName, (unsigned)adv.configMethods, "1-0050F204-1", (unsigned)s, (unsigned)listen,
                (unsigned)l);
    if (s != NDIS_STATUS_SUCCESS || l != NDIS_STATUS_SUCCESS) *ok = false;
    return port.portNumber;
}

// Names follow the order of the table, not of the bits: 0x0188 gives "display,pbc,keypad". Bits
// outside the table are dropped, and a value with no named bit gives "-".
std::string ConfigMethodsText(uint16_t m) {
    std::string out;
    const std::pair<uint16_t, const char*> names[] = {{0x0008, "display"}, {0x0080, "pbc"}, {0x0100, "keypad"},
                                                      {0x0004, "label"},   {0x0002, "ethernet"}, {0x0010, "ext-nfc"},
                                                      {0x0020, "nfc"},     {0x0040, "nfc-if"}};
    for (const auto& [bit, name] : names) {
        if (m & bit) out += std::string(out.empty() ? "" : ",") + name;
    }
    return out.empty() ? "-" : out;
}

// Returns 1 when the set-up failed, the request was refused or no completion came, else 0. A
// completion with a failure status still prints its devices and clears *ok, which is what RunP2p
// looks at.
int RunFind(const Options& options, sim::SimStation& station, bool* ok) {
    sim::air::MacAddress self;
    USHORT port = SetUpDevice(station, sim::kP2pListenOff, ok, &self);
    // RunP2p calls this with *ok true, so a false value here comes from SetUpDevice.
    if (!*ok) return 1;
    sim::P2pDiscoverRequest req;
    req.timeMs = (uint32_t)options.timeMs;
    // The host's WPS element goes into every probe request of the search.
    req.ies = sim::P2pProbeRequestWps(HostAdvertisement(self.b));
    sim::DiscoverOutcome out = sim::RunDiscover(station.Host(), port, req);
    // Two statuses are kept apart: this one is the answer to the request itself, while
    // out.headerStatus, reported at the end, is read after the completion has been seen.
    if (out.request.status != NDIS_STATUS_SUCCESS) {
        std::printf("discover: refused, 0x%08x\n", (unsigned)out.request.status);
        *ok = false;
        return 1;
    }
    if (!out.completion) {
        std::printf("discover: never completed\n");
        *ok = false;
        return 1;
    }
    // Each device once, the last indication of it (the completion's).
    std::vector<sim::P2pDevice> devices;
    // Entries that do not decode, or carry no P2P data, are left out of the table but still count
    // in "indications" and in the BSS entries of the last line.
    for (const sim::ScanResult& e : out.entries) {
        std::optional<sim::P2pDevice> d = sim::DecodeP2pDevice(e);
        if (!d || !d->hasP2p) continue;
        auto same = std::find_if(devices.begin(), devices.end(),
                                 [&](const sim::P2pDevice& x) { return x.deviceAddress == d->deviceAddress; });
        // A later entry replaces the earlier one in its place, so name, channel and signal come
        // from the same, latest entry and are not merged.
        if (same != devices.end()) *same = *d;
        else devices.push_back(*d);
    }
    // Strongest signal first. The sort is not stable, so devices of equal signal may come in
    // either order.
    std::sort(devices.begin(), devices.end(), [](const auto& a, const auto& b) { return a.rssi > b.rssi; });
    std::printf("%-20s %-18s %-6s %-20s %-14s %3s %5s\n", "NAME", "DEVICE", "ROLE", "CONFIG", "TYPE", "CH", "dBm");
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const sim::P2pDevice& d : devices) {
        // A group owner is shown on its operating channel, another device on its listen channel,
        // and d.channel is the fallback when that is 0. A group owner with operating channel 6 and
        // listen channel 1 shows 6; with operating channel 0 it shows 1.
        uint8_t ch = d.groupOwner && d.operatingChannel != 0 ? d.operatingChannel
                                                             : (d.listenChannel != 0 ? d.listenChannel
                                                                                     : (uint8_t)d.channel);
        std::printf("%-20s %-18s %-6s %-20s %-14s %3u %5d\n", d.name.c_str(), d.deviceAddress.ToString().c_str(),
                    d.groupOwner ? "GO" : "device", ConfigMethodsText(d.configMethods).c_str(),
                    d.PrimaryTypeText().c_str(), (unsigned)ch, (int)d.rssi);
        list.push_back({{"name", d.name},
                        {"device_address", d.deviceAddress.ToString()},
                        {"role", d.groupOwner ? "go" : "device"},
                        {"config_methods", d.configMethods},
                        {"primary_type", d.PrimaryTypeText()},
                        {"channel", ch},
                        {"signal_dbm", d.rssi}});
    }
    Doc()["devices"] = list;
    // Elapsed time is kept in units of 100 ns, so 10000 of them make a millisecond: 5000000
    // becomes 500 ms.
    Doc()["discover"] = {{"status", HexStatus(out.headerStatus)},
                         {"elapsed_ms", out.elapsed100ns / 10000},
                         {"time_ms", options.timeMs},
                         {"indications", out.entries.size()}};
    std::printf("discover: status 0x%08x after %lld ms (time %d ms), %zu device(s), %zu BSS entr%s\n",
                (unsigned)out.headerStatus, (long long)(out.elapsed100ns / 10000), options.timeMs, devices.size(),
                out.entries.size(), out.entries.size() == 1 ? "y" : "ies");
    if (out.headerStatus != NDIS_STATUS_SUCCESS) *ok = false;
    return 0;
}

int RunListen(const Options& options, sim::SimStation& station, bool* ok) {
    // The probe responses the device sends, by receiver.
    std::mutex mu;
    // A set, so a searcher answered many times is listed once, and the list comes out in the order
    // of the address text.
    std::set<std::string> answered;
    sim::air::MacAddress self{};
    // The tap refers to locals of this function and shares self and answered with it, hence the
    // lock. Until self is filled in below, the sender test compares with a zero address, so the
    // device's responses count from that point on.
    station.Air().Medium().SetTap([&](const std::string&, const sim::air::RxFrame& f) {
        // 24 bytes are the 802.11 management header, and 0x50 is the first byte of a probe
        // response. The length test comes first because it makes the address reads below valid.
        if (f.frame.size() < 24 || f.frame[0] != 0x50) return;   // probe responses only
        std::lock_guard<std::mutex> g(mu);
        // Bytes 10 to 15 are the transmitter address: responses of the world's access points and
        // of other devices are passed over. Bytes 4 to 9, copied next, are the receiver, the
        // device that searched.
        if (!std::equal(f.frame.begin() + 10, f.frame.begin() + 16, self.b.begin())) return;
        sim::air::MacAddress to;
        std::copy(f.frame.begin() + 4, f.frame.begin() + 10, to.b.begin());
        answered.insert(to.ToString());
    });
    sim::air::MacAddress device{};
    USHORT port = SetUpDevice(station, sim::kP2pListenHigh, ok, &device);
    (void)port;
    {
        std::lock_guard<std::mutex> g(mu);
        self = device;
    }
    const int64_t start = ossim::Now100ns();
    // Seconds to 100 ns units: 2.5 s is 25000000. After a failed set-up the wait is skipped, and
    // the rest still runs and writes its part of the document.
    if (*ok) ossim::SleepFor100ns((int64_t)(options.hold * 1e7));
    // The tap has to go before its captured locals do, and before answered is read below without
    // the lock.
    station.Air().Medium().SetTap(nullptr);
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    // The host is told nothing of the searches its device answers: the
    // list is what the air carried, and the output says so.
    for (const std::string& a : answered) {
        std::printf("answered (on the air): %s\n", a.c_str());
        list.push_back(a);
    }
    Doc()["answered"] = list;
    Doc()["answered_source"] = "air";
    std::printf("listen: %.1f s discoverable as \"%s\", %zu searching device(s) answered (the device's probe "
                "responses on the air; the host is not told of the searches it answers)\n",
                (double)(ossim::Now100ns() - start) / 1e7, kHostDeviceName, answered.size());
    return 0;
}

}  // namespace

// Name and device name must match exactly, the address in either letter case. The first device
// that matches in any of the three ways wins, even if a later one has the exact name. The pointer
// leads into world.p2pDevices and lasts as long as that list is unchanged; null when nothing
// matches.
const sim::air::P2pDeviceConfig* FindWorldP2pDevice(const sim::World& world, const std::string& name) {
    auto lower = [](std::string t) {
        // std::tolower is undefined for negative values other than EOF, so the char goes through
        // unsigned char first.
        for (char& c : t) c = (char)std::tolower((unsigned char)c);
        return t;
    };
    for (const auto& d : world.p2pDevices) {
        if (d.name == name || d.deviceName == name || lower(d.deviceAddress.ToString()) == lower(name)) return &d;
    }
    return nullptr;
}

int RunP2p(const Options& options) {
    const auto wallStart = std::chrono::steady_clock::now();
    static const char* const kSubcommands[] = {"find", "listen", "connect", "invite", "go",
                                               "join", "concurrent", "serve", "autogo"};
    for (const char* name : kSubcommands) {
        // Recorded before the arguments are checked, so a call refused below still names its
        // sub-command in the document.
        if (!options.args.empty() && options.args[0] == name) Doc()["subcommand"] = name;
    }
    // Sub-commands that run their own world and station.
    if (!options.args.empty() && options.args[0] == "concurrent") return RunP2pConcurrent(options);
    // The sub-commands with a peer (exchange) and those without (own).
    const bool exchange = !options.args.empty() && (options.args[0] == "connect" || options.args[0] == "invite" ||
                                                    options.args[0] == "join");
    // These take no further argument, so "find x" fails here, as "connect" without a PEER fails
    // the size test below. An empty list makes both flags false and ends in the usage line, which
    // is why options.args[0] can be read after it.
    const bool own = options.args.size() == 1 && (options.args[0] == "find" || options.args[0] == "listen" ||
                                                  options.args[0] == "go" || P2pServeCommand(options.args[0]));
    if (exchange ? options.args.size() != 2 : !own) {
        Complain("p2p takes one of: find, listen, connect PEER, invite PEER, go, join GO-NAME, "
                             "serve, autogo, concurrent SSID PEER");
        return 2;
    }
    // Channel 0 stands for no channel given and skips the check.
    if (options.channel != 0 && !IsRadioChannel(options.channel)) {
        Complain("%s", ChannelProblem(options.channel).c_str());
        return 2;
    }
    if (options.intent < 0 || options.intent > 15) {
        Complain("--intent %d: from 0 to 15", options.intent);
        return 2;
    }
    if (!options.pin.empty() &&
        ((options.pin.size() != 4 && options.pin.size() != 8) ||
         options.pin.find_first_not_of("0123456789") != std::string::npos || options.pbc)) {
        Complain("--pin: 4 or 8 digits, and not with --pbc");
        return 2;
    }
    if (options.clients < 0 || options.clients > 8) {
        Complain("--clients %d: from 0 to 8", options.clients);
        return 2;
    }
    if (options.ping < 0 || options.ping > 100) {
        Complain("--ping %d: from 0 to 100", options.ping);
        return 2;
    }
    if (options.timeMs < 100 || options.timeMs > 60000) {
        Complain("--time %d: from 100 to 60000 ms", options.timeMs);
        return 2;
    }
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!(options.hold >= 0 && options.hold <= 86400)) {
        Complain("--hold %g: from 0 to 86400 seconds", options.hold);
        return 2;
    }
    sim::World world;
    if (!LoadWorld(options, &world)) return 2;
    bool ok = true;
    sim::WdiDump dump;
    if (!OpenWdiDump(options, &dump)) return 2;
    // The driver's own answers (p2p_serve.cpp) run on a host older than NDIS 6.30.
    if (P2pServeCommand(options.args[0])) ossim::SetNdisVersion(0x00060014);
    {
        // The block destroys the station before FinishRun gets the dump; the dump is declared
        // outside because the station is opened with a pointer to it.
        sim::SimStation station(world);
        // Refused leaves at once with 2, without CloseStation. Any other result than Open skips
        // the sub-command, but the station is still closed and the run finished as failed.
        const Opened opened = OpenStation(options, station, &dump);
        if (opened == Opened::Refused) return 2;
        ok = opened == Opened::Open;
        if (ok) {
            // Some of these return success and others clear ok through the pointer; the ints that
            // the latter return are dropped, and ok goes on to FinishRun.
            if (options.args[0] == "join") P2pJoinGroup(options, station, world, options.args[1], &ok);
            else if (exchange) ok = RunP2pExchange(options, station, world);
            else if (options.args[0] == "find") RunFind(options, station, &ok);
            else if (options.args[0] == "go") ok = RunP2pGo(options, station);
            else if (P2pServeCommand(options.args[0])) RunP2pServeCommand(options, station, &ok);
            else RunListen(options, station, &ok);
        }
        // CloseStation stands on the left so that it runs even when ok is already false.
        ok = CloseStation(options, station) && ok;
    }
    return FinishRun(options, &dump, ok, wallStart);
}

}  // namespace kqsim
