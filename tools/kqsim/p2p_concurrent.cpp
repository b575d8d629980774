// kqsim p2p concurrent SSID PEER [--passphrase P]: a station link and a
// group on another channel at once.  The station connects to SSID, an
// access point this command places on the DFS channel 52 (WPA2-PSK with
// --passphrase, else open); the host then starts a group owner on channel 6
// (a group does not follow a station on a DFS channel), so the driver runs
// multichannel and the chip serves 52 and 6 in turn.  PEER joins the group
// as its client (a simulated station of that name), data passes over both
// links, the group stops and one channel is left; then the station leaves.
//
// The group here is the host's minimal group owner (the start-AP task on a
// group-owner port, open, the host's association answers); the Wi-Fi
// Direct negotiation and the peer's own join come with the group-owner and
// client roads.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "Common/mlme/MlmeFrame.h"
#include "Common/p2p/MultiChannel.h"
#include "kqsim.h"
#include "ossim/control.h"
#include "report.h"
#include "sim/air/ClientStation.h"
#include "sim/host/HostApSession.h"
#include "sim/host/SimStation.h"
#include "sim/world/SimWorld.h"

namespace kqsim {
namespace {

using Bytes = std::vector<uint8_t>;
// Milliseconds in the 100 ns units that the waits take: 500 * kMs is half a second.
constexpr int64_t kMs = 10000;
constexpr uint8_t kStationChannel = 52;
constexpr uint8_t kGroupChannel = 6;
// An EtherType that IEEE sets aside for local experiments, so the test frames are not taken for IP
// or ARP.
constexpr uint16_t kEtherType = 0x88B5;
// In both addresses the first byte 0x02 marks a locally administered unicast address, outside the
// ranges given to vendors.
const sim::air::MacAddress kApBssid{{0x02, 0x4b, 0x51, 0x00, 0x52, 0x01}};
const sim::air::MacAddress kPeerAddress{{0x02, 0xC1, 0x00, 0x00, 0x00, 0x01}};

// The driver's own state block. The multichannel checks read the driver through it and the chip
// through Firmware(), to compare the two.
PADAPTER_BLOCK Adapter(sim::SimStation& station) { return (PADAPTER_BLOCK)station.Host().AdapterContext(); }

const char* KindName(ULONG kind) {
    switch (kind) {
    case MULTI_CHANNEL_KIND_STATION: return "station";
    case MULTI_CHANNEL_KIND_CLIENT: return "client";
    case MULTI_CHANNEL_KIND_GO: return "group owner";
    }
    return "?";
}

// Waits (virtual clock) for the start of a turn of `channel` on the chip.
bool AwaitTurn(sim::SimStation& station, uint8_t channel) {
    // The count is read before waiting, so a turn already under way is not accepted: it could end
    // before the caller's exchange is through. With two channels in turn the wanted one is
    // normally at most two switches away; eight rounds of up to 500 ms bound the wait to 4 s.
    uint64_t seen = station.Firmware().Share().switches;
    for (int i = 0; i < 8; i++) {
        if (!station.Firmware().WaitShareSwitches(seen + 1, 500 * kMs)) return false;
        // Read again rather than raised by one, since more than one switch may have passed during
        // the wait.
        seen = station.Firmware().Share().switches;
        auto log = station.Firmware().ShareSwitches();
        // The newest log entry tells which channel the chip has gone to. An entry without sharing
        // is not a turn, even on the right channel.
        if (!log.empty() && log.back().sharing && log.back().channel.number == channel) return true;
    }
    return false;
}

// "active" and "kind" are the driver's view, the other fields the chip's, so a disagreement shows
// in the document. The chip fields other than the radio channel come from one snapshot of the
// share.
nlohmann::ordered_json MultiChannelJson(sim::SimStation& station) {
    PADAPTER_BLOCK a = Adapter(station);
    auto share = station.Firmware().Share();
    nlohmann::ordered_json channels = nlohmann::ordered_json::array();
    for (const auto& [bss, ch] : share.upBss) channels.push_back({{"index", bss}, {"channel", ch.number}});
    return {{"active", MultiChannelGetActiveByte(a)},
            {"kind", KindName(MultiChannelGetKind(a))},
            {"chip_sharing", share.sharing},
            {"bss", channels},
            {"switches", share.switches},
            {"held_frames", share.held},
            {"radio_channel", station.Firmware().Radio()->Tuned().number}};
}

// Prints the values of MultiChannelJson as text, so a field added to one belongs in the other. The
// BSS list reads like "BSS 0 on 52, BSS 1 on 6".
void PrintMultiChannel(const char* when, sim::SimStation& station) {
    PADAPTER_BLOCK a = Adapter(station);
    auto share = station.Firmware().Share();
    std::string bss;
    for (const auto& [index, ch] : share.upBss) {
        bss += (bss.empty() ? "" : ", ") + std::string("BSS ") + std::to_string(index) + " on " +
               std::to_string(ch.number);
    }
    std::printf("multichannel %s: active %u (%s second), chip %s [%s], %llu switches, %llu frames held, radio on %u\n",
                when, (unsigned)MultiChannelGetActiveByte(a), KindName(MultiChannelGetKind(a)),
                share.sharing ? "sharing" : "on one channel", bss.c_str(), (unsigned long long)share.switches,
                (unsigned long long)share.held, (unsigned)station.Firmware().Radio()->Tuned().number);
}

// A scan without completion, a failed connect or a group that does not start ends the run here,
// since the later steps build on them. Other failures clear ok and let the remaining steps run and
// report.
bool Concurrent(const Options& options, sim::SimStation& station, const std::string& ssid, const std::string& peer) {
    // The station's link.
    auto scan = station.Scan(sim::SimStation::WildcardScan());
    if (!scan.completion) {
        FailLine("scan: never completed\n");
        return false;
    }
    sim::ConnectRequest req = sim::SingleBssRequest(sim::air::ToBytes(ssid), kApBssid, kStationChannel);
    // Without a passphrase the request keeps its defaults. With one it has to fit the access
    // point, which RunP2pConcurrent gives an RSN configuration from the same option.
    if (!options.passphrase.empty()) {
        req.auth = sim::kAuthRsnaPsk;
        req.unicast = req.multicast = sim::kCipherCcmp;
        req.passphrase = options.passphrase;
    }
    auto connected = station.Connect(req);
    std::printf("station: connect to %s (%s) on %u: 0x%08x\n", ssid.c_str(), kApBssid.ToString().c_str(),
                (unsigned)kStationChannel, (unsigned)connected.headerStatus);
    Doc()["station"] = {{"ssid", ssid}, {"bssid", kApBssid.ToString()}, {"channel", kStationChannel},
                        {"connect_status", HexStatus(connected.headerStatus)}};
    if (connected.headerStatus != NDIS_STATUS_SUCCESS) return false;
    bool ok = true;
    auto ping = station.Ping(1);
    std::printf("station: ping %s\n", ping.answered ? "answered" : "lost");
    ok = ping.answered && ok;

    // The group on another channel.
    sim::ApRequest group;
    const std::string groupSsid = "DIRECT-kq-" + peer;
    // An SSID holds at most 32 bytes. "DIRECT-kq-" takes 10 and PEER at most 22, so nothing is cut
    // for checked arguments. The association below uses the same expression, as the peer must name
    // the same SSID.
    group.ssid = sim::air::ToBytes(groupSsid.substr(0, 32));
    group.channel = kGroupChannel;
    group.dtimPeriod = 1;
    auto started = station.StartAp(group, 2);
    std::printf("group: \"%s\" on %u: %s\n", groupSsid.c_str(), (unsigned)kGroupChannel,
                started.started ? "started" : "not started");
    Doc()["group"] = {{"ssid", groupSsid}, {"channel", kGroupChannel}, {"started", started.started}};
    if (!started.started) return false;
    // The group's BSSID is the address of the port that StartAp made, known once it has started.
    const sim::air::MacAddress bssid{started.port.mac};
    bool stopped = false;
    {
        // The block keeps the session alive until after StopAp, so the host side is there for as
        // long as the group runs.
        sim::HostApSession session(station, group, sim::HostApSession::DriverResponder(station));
        std::string error;
        if (!session.Begin(&error)) {
            FailLine("group: host side failed: %s\n", error.c_str());
            ok = false;
        }
        PrintMultiChannel("with the group", station);
        Doc()["multichannel_running"] = MultiChannelJson(station);
        // Driver and chip must both report sharing; one of them alone is a failure.
        ok = MultiChannelGetActiveByte(Adapter(station)) == 1 && station.Firmware().Share().sharing && ok;

        // PEER joins in the group's turn.
        auto radio = station.Air().AddStationRadio(peer);
        // The peer's radio stays on channel 6 while the chip moves between 52 and 6, so the
        // exchanges below first wait for a turn of the group.
        radio->Tune(sim::air::Channel::Ghz24(kGroupChannel));
        sim::air::ClientStation client(radio, kPeerAddress, bssid);
        std::vector<Bytes> received;
        // Runs the host session for `ms` and moves the client's received frames into `received`,
        // whose size the from-host check tests.
        auto run = [&](int64_t ms) {
            session.Run(ms * kMs, [&] {
                for (auto& f : client.Received(-2)) received.push_back(std::move(f));
            });
        };
        sim::HostApSession::Mac m;
        std::copy(kPeerAddress.b.begin(), kPeerAddress.b.end(), m.begin());
        bool joined = AwaitTurn(station, kGroupChannel);
        if (joined) {
            client.Authenticate();
            run(20);
            // Exactly one authentication answer is expected. The association gets a fresh turn, as
            // the 20 ms just spent may have used up the first one.
            joined = client.Received(MGMT_SUBTYPE_AUTH).size() == 1 && AwaitTurn(station, kGroupChannel);
        }
        if (joined) {
            client.Associate(sim::air::ClientStation::AssocElements(groupSsid.substr(0, 32)));
            // Polls every 10 ms for at most 1 s and stops as soon as the session has the peer
            // ready.
            for (int i = 0; i < 100 && !session.Ready(m); i++) run(10);
            joined = session.Ready(m);
        }
        std::printf("group: %s (%s) %s\n", peer.c_str(), kPeerAddress.ToString().c_str(),
                    joined ? "joined" : "did not join");
        ok = joined && ok;

        // Data over the group both ways, and over the station's link.
        size_t fifthQueue = 0, groupFrames = 0;
        (void)station.Chip().TakeTx();
        bool toHost = false, fromHost = false;
        if (joined && AwaitTurn(station, kGroupChannel)) {
            client.Send(client.Data(bssid, kEtherType, Bytes(40, 0x10), false, 1));
            run(20);
            // at() throws for an unknown station; the joined test above covers this, since joined
            // means the session reported this address ready. A count of exactly 1 also catches a
            // frame delivered twice.
            toHost = session.Stations().at(m).toHost == 1;
            session.SendTo(m, kEtherType, Bytes(30, 0x20));
            // The frame may have to wait for the group's next turn, so this polls for up to 400
            // ms. Exactly one frame must have come, so an earlier stray one fails the check too.
            for (int i = 0; i < 40 && received.empty(); i++) run(10);
            fromHost = received.size() == 1;
        }
        // The records were taken once before the data exchange and dropped, so these are the
        // frames sent since then.
        for (const auto& r : station.Chip().TakeTx()) {
            if (r.ring < 2 && !r.frame.empty()) {
                groupFrames++;
                // Queue indexes count from 0, so 4 is the fifth queue. One such frame is enough
                // for the check below; the others may use another queue.
                if (r.queueIndex == 4) fifthQueue++;
            }
        }
        std::printf("group: data to the host %s, from the host %s; %zu of %zu driver frames on the fifth queue\n",
                    toHost ? "passed" : "lost", fromHost ? "passed" : "lost", fifthQueue, groupFrames);
        ok = toHost && fromHost && fifthQueue > 0 && ok;
        PingTally beside;
        // Sequence numbers 2 to 5, apart from 1 before the group and 9 after it. The 4 in the
        // text, the check and PingRun is the length of this loop and changes with it.
        for (uint16_t s = 2; s < 6; s++) {
            const auto r = station.Ping(s);
            if (r.answered) beside.Reply(r.rtt100ns);
        }
        const int answered = beside.received;
        std::printf("station: %d of 4 pings answered beside the group\n", answered);
        ok = answered == 4 && ok;
        Doc()["data"] = {{"group_to_host", toHost}, {"group_from_host", fromHost},
                         {"fifth_queue_frames", fifthQueue}, {"group_frames", groupFrames}};
        Doc()["ping"] = PingRun(IpText(sim::air::ApDataConfig{}.peerIp.data()), kApBssid.ToString(), 4, 56, beside);

        // Stopped while the session still exists; the result is kept in `stopped` because it is
        // judged after the block together with the channel state.
        auto stop = station.StopAp();
        stopped = stop.stop.headerStatus == NDIS_STATUS_SUCCESS;
        std::printf("group: stop 0x%08x\n", (unsigned)stop.stop.headerStatus);
    }
    PrintMultiChannel("after the group", station);
    Doc()["multichannel_after"] = MultiChannelJson(station);
    // Back on one channel means three things at once: the driver's flag is 0, the chip no longer
    // shares, and the radio is tuned to 52 again rather than left on the group's 6.
    const bool oneChannel = MultiChannelGetActiveByte(Adapter(station)) == 0 && !station.Firmware().Share().sharing &&
                            station.Firmware().Radio()->Tuned().number == kStationChannel;
    ok = stopped && oneChannel && ok;
    auto last = station.Ping(9);
    std::printf("station: ping %s on one channel\n", last.answered ? "answered" : "lost");
    ok = last.answered && ok;
    // Tried even after earlier failures, so the link is taken down whenever the run gets this far;
    // the result still needs ok as well.
    auto left = station.Disconnect(kApBssid);
    std::printf("station: disconnect 0x%08x\n", (unsigned)left.headerStatus);
    return left.headerStatus == NDIS_STATUS_SUCCESS && ok;
}

}  // namespace

// RunP2p comes here before its own option checks, so what this sub-command relies on is checked
// below.
int RunP2pConcurrent(const Options& options) {
    const auto wallStart = std::chrono::steady_clock::now();
    // The count of three includes the word "concurrent" itself. PEER's limit of 22 leaves room for
    // the 10 bytes of the group's SSID prefix.
    if (options.args.size() != 3 || options.args[1].empty() || options.args[1].size() > 32 ||
        options.args[2].empty() || options.args[2].size() > 22) {
        Complain("p2p concurrent takes SSID (1 to 32 bytes) and PEER (1 to 22 bytes)");
        return 2;
    }
    if (!options.passphrase.empty()) {
        std::string why = PassphraseProblem(options.passphrase);
        if (!why.empty()) {
            Complain("--passphrase: %s", why.c_str());
            return 2;
        }
    }
    const std::string ssid = options.args[1], peer = options.args[2];
    sim::World world;
    world.name = "station beside a group";
    sim::air::ApConfig ap;
    ap.name = ssid;
    ap.ssid = sim::air::ToBytes(ssid);
    ap.bssid = kApBssid;
    ap.channel = sim::air::Channel::Ghz5(kStationChannel);
    ap.position = {4, 0, 0};
    // Without a passphrase rsn stays unset and the access point is open, in step with the request
    // that Concurrent builds.
    if (!options.passphrase.empty()) {
        ap.rsn = sim::air::SecurityConfig{};
        ap.rsnPassphrase = options.passphrase;
    }
    // The world is complete before the station is constructed from it below.
    world.accessPoints.push_back(ap);
    Doc()["world"] = {{"name", world.name}, {"file", nullptr}, {"access_points", world.accessPoints.size()}};
    bool ok = true;
    sim::WdiDump dump;
    if (!OpenWdiDump(options, &dump)) return 2;
    {
        sim::SimStation station(world);
        // A refusal leaves with 2 before the driver is opened, so there is nothing to close.
        if (!PrepareStation(options, station, &dump)) return 2;
        BeginOpen();
        NDIS_STATUS status = station.Open();
        std::printf("open: 0x%08x\n", (unsigned)status);
        Doc()["open_status"] = HexStatus(status);
        // A failed open is explained and skips the scenario, yet CloseStation still runs and
        // FinishRun still gets the result.
        ok = status == NDIS_STATUS_SUCCESS;
        if (!ok) ExplainOpenFailure(options, &station.Chip());
        if (ok) ok = Concurrent(options, station, ssid, peer);
        ok = CloseStation(options, station) && ok;
    }
    return FinishRun(options, &dump, ok, wallStart);
}

}  // namespace kqsim
