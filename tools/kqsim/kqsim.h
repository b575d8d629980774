// kqsim: runs the driver on the simulated world and prints what happened.
// Each job is a command in a file of its own; main.cpp picks one.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/host/WdiDump.h"
#include "sim/world/SimWorld.h"

namespace sim {
class Kq5210;
class SimStation;
struct DevicePortOutcome;
struct P2pGroupTarget;
namespace air {
class AccessPoint;
class ApData;
struct ApDataConfig;
struct MacAddress;
struct P2pClientIdentity;
}
}

namespace kqsim {

struct Options {
    bool realtime = false;   // the clock follows wall time instead of jumping
    bool verbose = false;    // -v: the driver's trace on stderr, raw dumps
    std::string world;       // --world FILE: a JSON world instead of the built-in one
    std::string pcap;        // --pcap FILE: every frame on the air
    std::string wdiDump;     // --wdi-dump FILE: every WDI message between host and driver
    // --firmware DIR: the folder of the firmware images; else $KQ_FIRMWARE_DIR,
    // else the folder the build wrote them into.
    std::string firmware;
    std::vector<std::string> args;   // the command's own words (kqsim ctl ...)
    std::string caller = "administrator";   // kqsim ctl --as
    std::string ssid;         // kqsim connect SSID
    std::string bssid;        // --bssid: one access point of the network
    std::string passphrase;   // --passphrase: a WPA2 network's; never printed
    bool passphraseGiven = false;   // --passphrase was on the line (an empty one is refused)
    double hold = 10;         // --hold: seconds of virtual time the link is held
    int count = 4;            // kqsim ping --count: echo requests
    int size = 56;            // kqsim ping --size: data bytes of each (kqsim iperf: 1470 unless given)
    double seconds = 10;      // kqsim iperf --seconds: virtual seconds of traffic
    int channel = 0;          // kqsim ap --channel: the access point's channel (0: the driver chooses)
    bool nlo = false;         // kqsim sleep --nlo: SSID is the network list's, found in the sleep
    int stations = 3;         // kqsim ap --stations: simulated stations that join it
    bool json = false;        // --json: one JSON document on stdout (report.h)
    std::string traceFlags;   // --trace-flags: the flags traced (trace.h)
    std::string traceLevel;   // --trace-level: up to which level
    std::string dumpFile;     // kqsim wdi-decode FILE
    bool summary = false;     // kqsim wdi-decode --summary: one line a message
    uint64_t seed = 1;        // --seed: the simulation's random values (sim/wpa/SimRandom.h)
    double minutes = 10;      // kqsim soak --minutes: wall time to run for
    long long cycles = 0;     // kqsim soak --cycles: stop after this many (0: no limit)
    int timeMs = 3000;        // kqsim p2p find --time: the discovery's time
    bool pbc = false;         // kqsim p2p connect --pbc: push-button provisioning (the default)
    std::string pin;          // kqsim p2p connect --pin: the PIN the peer displays
    int intent = 7;           // kqsim p2p connect --intent: the host's group owner intent
    bool persistent = false;  // kqsim p2p invite --persistent: re-invoke the peer's persistent group
    int ping = 3;             // kqsim p2p connect, go --ping: echo requests each way in the group
    int clients = 1;          // kqsim p2p go --clients: Wi-Fi Direct clients that join the group
};

// A passphrase the runner takes: 8 to 63 printable ASCII characters, or 64
// hexadecimal digits (the key itself).  An empty reason when it is good.
std::string PassphraseProblem(const std::string& passphrase);
// True when the two paths name one file (existing or not).
bool SameFile(const std::string& a, const std::string& b);
// A 20 MHz channel of the 2.4 GHz or the 5 GHz band.
bool IsRadioChannel(int channel);
// The refusal of --channel C that no radio has ("" when it is one).
std::string ChannelProblem(int channel);

// Loads the driver (DriverEntry with a stand-in driver object); false when it failed.
bool LoadDriver();
// Unloads it and prints the verifier's reports; false when any report was filed.
bool UnloadDriver();
// The world of --world FILE, else the built-in one; false (with the reason on
// stderr) when the file is refused.
bool LoadWorld(const Options& options, sim::World* world);
// Before an adapter opens: forgets the file and trace records of earlier ones.
void BeginOpen();
// After an open failed: on stderr, the firmware folder (and where it came
// from), each file the driver asked for with where it was looked for and
// what became of it, and the driver's error lines (what was wrong inside);
// with `chip`, also the ROM patch file the chip refused to run.
void ExplainOpenFailure(const Options& options, sim::Kq5210* chip = nullptr);
// --wdi-dump FILE: opens the dump (nothing when the option is not given);
// false, with the reason on stderr, when the file cannot be created.
bool OpenWdiDump(const Options& options, sim::WdiDump* dump);
// Closes it; false, with the reason on stderr, when a record was lost.
bool CloseWdiDump(const Options& options, sim::WdiDump* dump);
// Before a station opens: hands it the WDI dump and starts the --pcap
// capture; false, with the reason on stderr, when the capture cannot start.
bool PrepareStation(const Options& options, sim::SimStation& station, sim::WdiDump* dump);
// The open of a run's station: PrepareStation, the adapter's open, its
// status printed ("open: 0x...") and recorded, and on a failure why
// (ExplainOpenFailure).  Refused: the capture could not start (exit status
// 2, nothing to close); Failed: the adapter did not open (close the station
// and finish the run).
enum class Opened { Open, Failed, Refused };
Opened OpenStation(const Options& options, sim::SimStation& station, sim::WdiDump* dump);
// One line with every pool tag still allocated.
void PrintPoolUsage(const char* when);
// Closes the station's adapter (then runs `afterClose`), prints the close
// status and what the pools still hold, and ends the capture; false when
// the close failed, a block was left or the capture was lost.
bool CloseStation(const Options& options, sim::SimStation& station, const std::function<void()>& afterClose = {});
// The end of a run: closes the WDI dump, prints the verifier's reports and
// the verdict line with the wall time; the process exit status.
int FinishRun(const Options& options, sim::WdiDump* dump, bool ok, std::chrono::steady_clock::time_point wallStart);

// The jobs.  Each returns the process exit status.
int RunScan(const Options& options);
int RunInfo(const Options& options);
int RunAlloc(const Options& options);
int RunCtl(const Options& options);
int RunConnect(const Options& options);
int RunPing(const Options& options);
// kqsim p2p join (tools/kqsim/p2p_client.cpp): the client port joins the
// group of the world's group owner `goName`; 0 when it joined, keyed and left.
// The world's Wi-Fi Direct device named `name`: by its world name, its
// device name (as find prints it) or its device address; nullptr none.
const sim::air::P2pDeviceConfig* FindWorldP2pDevice(const sim::World& world, const std::string& name);
int P2pJoinGroup(const Options& options, sim::SimStation& station, const sim::World& world, const std::string& goName,
                 bool* ok);
// The join of `target` on a new client port, the hold and the leave;
// `dataFor(port's address)` brings the group up with a data side for that
// port (nullptr: it could not), and then the host pings --ping times
// through it and the echo peer behind it pings the host as often.
// `scanFirst`: the group is on the air already and is scanned for before
// the port is made.  `mac`: the client port's address as the host gives it
// (nullptr: the driver's choice); `device`: the address of the device the
// port is made from (nullptr: a lone client, the port's own).  The host
// gives the port its advertisement, which its P2P element carries.
int P2pJoinTarget(const Options& options, sim::SimStation& station, const sim::P2pGroupTarget& target,
                  const std::function<sim::air::ApData*(const sim::air::MacAddress&)>& dataFor, bool scanFirst,
                  bool* ok, const uint8_t* mac = nullptr, const uint8_t* device = nullptr);
// The data side of the group owner `go` for its client `client` (the echo
// peer behind it), at the group's channel and rate.
sim::air::ApDataConfig GroupDataConfig(const sim::air::AccessPoint& go, const sim::air::MacAddress& client);
int RunIperf(const Options& options);
int RunAccessPoint(const Options& options);
int RunSleep(const Options& options);
int RunWdiDecode(const Options& options);
int RunSoak(const Options& options);
// kqsim iperf's traffic on a connected station (iperf.cpp): UDP to the
// peer behind `bssid` for options.seconds, the throughput against the PHY rate.
bool Iperf(const Options& options, sim::SimStation& station, const sim::air::MacAddress& bssid);
int RunP2p(const Options& options);
// kqsim p2p concurrent SSID PEER (p2p_concurrent.cpp): a station link and a group on two channels.
int RunP2pConcurrent(const Options& options);
// kqsim p2p connect PEER / invite PEER on an open station (p2p_connect.cpp):
// the host's exchanges with the peer, one line per frame; false when one failed.
bool RunP2pExchange(const Options& options, sim::SimStation& station, const sim::World& world);
// kqsim p2p go on an open station (p2p_go.cpp); false when a step failed.
bool RunP2pGo(const Options& options, sim::SimStation& station);
// The group after a negotiation the host won (p2p_go.cpp): the group owner
// on the negotiation's device port, its start-AP task naming the Operating
// Channel the negotiation settled (`channel` in `operatingClass`; 0: none
// was read), `peer` joins it, pings both ways --ping times and leaves, the
// group stops.
bool P2pGroupWithPeer(const Options& options, sim::SimStation& station, const sim::DevicePortOutcome& device,
                      const sim::air::P2pClientIdentity& peer, uint8_t channel, uint8_t operatingClass);
// kqsim sleep's steps on a connected station (sleep.cpp): arm, sleep, the
// offloads answering, the magic-packet wake, back to D0 and the wake reason.
bool SleepAndWake(const Options& options, sim::SimStation& station, const sim::air::MacAddress& bssid);
// kqsim sleep --nlo: the network list of options.ssid, the sleep without a
// link, the network switched on during it, the wake and the discovery.
bool SleepForNetwork(const Options& options, sim::SimStation& station);

// Names of the WDI authentication and cipher algorithm values: the status
// block's (as wpa_cli says them) or the capability list's short ones.
enum class AlgoNames { Status, Short };
const char* AuthAlgorithmName(uint32_t value, AlgoNames style);
const char* CipherAlgorithmName(uint32_t value, AlgoNames style);

}  // namespace kqsim
