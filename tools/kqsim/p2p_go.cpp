// kqsim p2p go: the host's Wi-Fi Direct group owner.  The host makes the
// device port and the group-owner port and starts the group ("DIRECT-"
// SSID, WPA2-PSK; the group's passphrase is handed to the clients, no WPS
// exchange runs), the beacons' P2P element is read back, then --clients
// Wi-Fi Direct clients of the air join one after the other (P2P element in
// the association request, the host's answer, the 4-way handshake) and
// each is looked for in the Group Info of a probe response; each pings the
// host and the host pings it; after --hold seconds each leaves (and leaves
// the Group Info) and the group stops.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kqsim.h"
#include "ossim/control.h"
#include "report.h"
#include "sim/air/P2pClientPeer.h"
#include "sim/host/HostApSession.h"
#include "sim/host/HostP2pGo.h"
#include "sim/host/SimStation.h"

namespace kqsim {
namespace {

using Bytes = std::vector<uint8_t>;
using Ip = std::array<uint8_t, 4>;
// One millisecond in the 100 ns units of the simulator's clock and sleeps.
constexpr int64_t kMs = 10000;
// The clients get addresses in the same 192.168.49 range, from .11 upward.
constexpr Ip kHostIp{192, 168, 49, 1};

constexpr int kPingSize = 56;   // the data bytes of each echo request, both ways

// Replies counted by the side that answered them, with no round trip.
PingTally Untimed(int replies) {
    PingTally t;
    t.Untimed(replies);
    return t;
}

// One simulated client and how far it got. The flags are set by the steps of GroupRun; a step that
// failed or was skipped leaves its flag false, and Report writes them out as they stand.
struct Client {
    std::shared_ptr<sim::air::Radio> radio;
    std::unique_ptr<sim::air::P2pClientPeer> p2p;
    Ip ip{};
    // Serve does not poll a silent client, so it neither answers nor takes in frames. Leave sets
    // this, and lifts it for a moment when a client that has left must ask for the Group Info.
    bool silent = false;
    bool joined = false, keyed = false, listed = false, unlisted = false, left = false;
    // Replies counted per direction of the request: toHost is what the host answered to this
    // client's pings, fromHost what the client answered to the host's.
    uint16_t toHost = 0, fromHost = 0;
};

// Drives the clients through a group that is already running. Nothing here runs on its own: the
// host session and the clients move on only inside Step, so each wait has to go through Step or
// Until and not through a plain sleep.
class GroupRun {
public:
    GroupRun(sim::SimStation& station, const sim::GroupOwnerRequest& req, const sim::GroupOwnerOutcome& started)
        : station_(station), req_(req), bssid_{started.groupAddress},
          session_(station, sim::GroupApRequest(req), sim::HostApSession::DriverResponder(station)) {}

    // Takes the clients through join, ping, hold and leave, finishing one phase for all of them
    // before the next begins. The result is true only if each step that was run succeeded.
    bool Run(const std::vector<sim::air::P2pClientIdentity>& ids, unsigned channel, double hold, uint16_t pings) {
        std::string error;
        if (!session_.Begin(&error)) {
            FailLine("group: %s\n", error.c_str());
            return false;
        }
        pings_ = pings;
        Doc()["clients"] = nlohmann::ordered_json::array();
        bool ok = true;
        for (size_t i = 0; i < ids.size(); i++) {
            auto c = std::make_unique<Client>();
            // Numbers clients from 1: the first gets the radio "p2p-client1" and the address
            // 192.168.49.11.
            const uint8_t n = (uint8_t)(i + 1);
            c->radio = station_.Air().AddStationRadio("p2p-client" + std::to_string(n));
            if (!c->radio->Tune(sim::air::Channel::FromNumber(channel))) return false;
            c->p2p = std::make_unique<sim::air::P2pClientPeer>(c->radio, ids[i], bssid_, req_.ssid, req_.passphrase);
            c->ip = {192, 168, 49, (uint8_t)(10 + n)};
            c->p2p->SetIp(c->ip);
            clients_.push_back(std::move(c));
        }
        // Asked before anyone joins, to show the starting state. A probe request needs no
        // association, so the first client can already send it.
        if (!clients_.empty()) PrintGroupInfo(*clients_[0], "before the clients join");
        // The step comes before "&& ok" so that it runs even after an earlier failure. Written the
        // other way round, one failed client would keep the rest from being tried.
        for (auto& c : clients_) ok = Join(*c) && ok;
        for (auto& c : clients_) {
            // Data needs installed keys, so a client whose handshake failed is left out. It
            // already made the result false in Join. A ping count of 0 skips the phase.
            if (c->keyed && pings_ > 0) ok = Ping(*c) && ok;
        }
        if (hold > 0) {
            std::printf("hold: the group runs for %.1f s\n", hold);
            // Counts in steps of 100 ms, so a hold of 2.5 s is 25 steps. Stepping keeps the
            // clients polled and the host's answers going for the whole time.
            for (int64_t t = 0; t < (int64_t)(hold * 1000); t += 100) Step(100);
        }
        for (auto& c : clients_) {
            // Tests joined and not keyed: a client that associated but did not finish the
            // handshake is still a station of the host and has to leave as well.
            if (c->joined) ok = Leave(*c) && ok;
        }
        for (auto& c : clients_) Report(*c);
        for (auto& c : clients_) c->silent = true;
        return ok;
    }

private:
    // The work done on each turn of the session: let the clients handle their frames, then go
    // through the data frames the host has received since the last turn, answering echo requests
    // and counting echo replies.
    void Serve() {
        for (auto& c : clients_) {
            if (!c->silent) (void)c->p2p->Poll();
        }
        const auto& frames = session_.HostFrames();
        // seen_ lasts across calls, so each frame is handled once. This relies on the session
        // appending to its frame list without removing entries.
        for (; seen_ < frames.size(); seen_++) {
            const Bytes& f = frames[seen_];
            auto packet = sim::air::Ipv4OfDataFrame(f);
            auto echo = packet ? sim::air::ReadIcmpEcho(*packet) : std::nullopt;
            if (!echo || echo->to != kHostIp) continue;
            // The count does not tell which client replied. Ping therefore deals with one client
            // at a time and sets the counter to zero before the host sends.
            if (!echo->request) {
                hostReplies_++;
                continue;
            }
            sim::HostApSession::Mac sa;
            // Bytes 10 to 15 of the 802.11 header hold address 2, the station that sent the frame.
            // The reply goes back to it, as an IPv4 packet (0x0800).
            std::copy(f.begin() + 10, f.begin() + 16, sa.begin());
            (void)session_.SendTo(sa, 0x0800,
                                  sim::air::IcmpEchoPacket(kHostIp, echo->from, false, echo->id, echo->seq, echo->data));
        }
    }
    // Runs the host session for the given milliseconds with Serve as its callback.
    void Step(int64_t ms) { session_.Run(ms * kMs, [this] { Serve(); }); }
    template <class F>
    bool Until(F done, int64_t ms = 3000) {
        // Tests the condition before each 10 ms step and once more at the end, so a success in the
        // last step still counts. The condition is therefore called again after it has become true
        // and must bear that: lambdas that take replies have to keep what they took earlier.
        for (int64_t t = 0; t < ms && !done(); t += 10) Step(10);
        return done();
    }
    // Seconds since this object was built, not since the group was started.
    double At() const { return (double)(ossim::Now100ns() - start_) / 1e7; }
    sim::HostApSession::Mac MacOf(const Client& c) const { return c.p2p->Identity().interfaceAddress.b; }

    // The Group Info of the group owner's answer to the client's probe request.
    std::optional<std::vector<sim::air::GroupInfoClient>> AskGroupInfo(Client& c) {
        (void)c.p2p->TakeProbeResponses();
        // Older responses were thrown away just before, so a Group Info from before the last join
        // or leave is not mistaken for the current one.
        c.p2p->SendProbeRequest();
        Bytes rsp;
        // Waits up to half a second and keeps the newest response. An empty turn leaves rsp alone,
        // so the extra call at the end of Until does not lose it.
        Until([&] {
            auto r = c.p2p->TakeProbeResponses();
            if (!r.empty()) rsp = r.back();
            return !rsp.empty();
        }, 500);
        // The elements begin after the 24-byte header and 12 bytes of fixed fields: timestamp 8,
        // beacon interval 2, capability 2. A shorter frame, or none, gives no Group Info.
        if (rsp.size() < 36) return std::nullopt;
        return sim::air::ReadGroupInfo(sim::air::JoinedP2pAttributes(Bytes(rsp.begin() + 36, rsp.end())));
    }
    // Compares device addresses, which name the device. The host's station table is looked up by
    // interface address instead, see MacOf.
    bool Lists(const std::vector<sim::air::GroupInfoClient>& info, const Client& c) const {
        for (const auto& g : info) {
            if (g.deviceAddress == c.p2p->Identity().deviceAddress) return true;
        }
        return false;
    }
    // Prints the list and also returns it for the caller to check. No value means that no readable
    // answer came, which differs from an empty list, printed as 0 clients.
    std::optional<std::vector<sim::air::GroupInfoClient>> PrintGroupInfo(Client& asking, const char* when) {
        auto info = AskGroupInfo(asking);
        if (!info) {
            std::printf("group info: no probe response with a Group Info (%s)\n", when);
            return info;
        }
        std::printf("group info: %zu client(s) (%s)", info->size(), when);
        for (const auto& g : *info) {
            std::printf("; %s \"%s\" (interface %s)", g.deviceAddress.ToString().c_str(), g.name.c_str(),
                        g.interfaceAddress.ToString().c_str());
        }
        std::printf("\n");
        return info;
    }
    // Takes one client through authentication, association and the 4-way handshake, and then looks
    // for it in the Group Info. It returns at the first stage that fails, so the later flags stay
    // false.
    bool Join(Client& c) {
        const auto& id = c.p2p->Identity();
        c.p2p->Authenticate();
        // 802.11 wants authentication finished before association, and these 20 ms let that
        // exchange run. Its outcome is not tested here; a failure shows up as an association that
        // is not accepted.
        Step(20);
        c.p2p->Associate();
        const auto m = MacOf(c);
        // count comes first because at throws for a station the host has not heard of yet.
        c.joined = Until([&] { return session_.Stations().count(m) && session_.Stations().at(m).associated; });
        if (!c.joined) {
            FailLine("join: %s (device %s) not accepted\n", id.interfaceAddress.ToString().c_str(),
                     id.deviceAddress.ToString().c_str());
            return false;
        }
        std::printf("join: %s (device %s, \"%s\") at %.3f s, association request with its P2P element accepted\n",
                    id.interfaceAddress.ToString().c_str(), id.deviceAddress.ToString().c_str(), id.name.c_str(), At());
        // Both ends must be done: the host's session ready for this station, and the client
        // holding its keys. One alone would let pings start too early.
        c.keyed = Until([&] { return session_.Ready(m) && c.p2p->Keyed(); });
        if (!c.keyed) {
            FailLine("keys: %s: 4-way handshake not done\n", id.interfaceAddress.ToString().c_str());
            return false;
        }
        std::printf("keys: %s: 4-way handshake done at %.3f s, CCMP pairwise and group key installed\n",
                    id.interfaceAddress.ToString().c_str(), At());
        auto info = PrintGroupInfo(c, ("after " + id.name + " joined").c_str());
        // A client that is connected but missing from the Group Info still fails the join, since
        // the listing is part of what is tested.
        c.listed = info && Lists(*info, c);
        return c.listed;
    }
    // Pings in both directions, first the client to the host and then the host to the client. Each
    // direction sends its requests in one go and then waits up to 3 seconds for the replies.
    bool Ping(Client& c) {
        const auto& id = c.p2p->Identity();
        (void)c.p2p->TakeEchoReplies();
        for (uint16_t s = 1; s <= pings_; s++) c.p2p->Ping(bssid_, kHostIp, s);
        size_t got = 0;
        // Replies may arrive over several steps, so each batch taken is added to the sum.
        Until([&] {
            got += c.p2p->TakeEchoReplies().size();
            return got >= pings_;
        });
        c.toHost = (uint16_t)got;
        // Clears what was counted for earlier clients before the host's own requests go out.
        hostReplies_ = 0;
        for (uint16_t s = 1; s <= pings_; s++) {
            (void)session_.SendTo(MacOf(c), 0x0800, sim::air::IcmpEchoPacket(kHostIp, c.ip, true, 0x484F, s));
        }
        Until([&] { return hostReplies_ >= pings_; });
        c.fromHost = (uint16_t)hostReplies_;
        std::printf("ping: %s (%s) -> host %s: %u/%u replies; host -> %s: %u/%u replies\n",
                    id.interfaceAddress.ToString().c_str(), IpText(c.ip.data()).c_str(), IpText(kHostIp.data()).c_str(),
                    (unsigned)c.toHost, (unsigned)pings_, IpText(c.ip.data()).c_str(), (unsigned)c.fromHost,
                    (unsigned)pings_);
        // Both directions must match the number sent. With 3 pings, 3 replies one way and 2 the
        // other fail the client.
        return c.toHost == pings_ && c.fromHost == pings_;
    }
    // Disassociates one client, then checks two things: that the host marks it as gone and that
    // the Group Info no longer lists it. Run calls this for joined clients only.
    bool Leave(Client& c) {
        const auto& id = c.p2p->Identity();
        c.p2p->Leave(3);
        const auto m = MacOf(c);
        // at finds the entry because the client had joined. This depends on the session keeping
        // the station's entry and just clearing associated.
        c.left = Until([&] { return !session_.Stations().at(m).associated; });
        std::printf("leave: %s at %.3f s, %s\n", id.interfaceAddress.ToString().c_str(), At(),
                    c.left ? "the host was told of its disassociation (reason 3)" : "still associated");
        c.silent = true;
        // Asked by a client still in the group, else by the one that left.
        Client* asking = &c;
        // Keeps the last client that is not silent. With three clients leaving in order, the third
        // is asked after the first two departures and answers for itself after its own.
        for (auto& o : clients_) {
            if (!o->silent) asking = o.get();
        }
        // A silent client is not polled and so could not take in the probe response. The flag is
        // lifted for the question and put back afterwards.
        const bool wasSilent = asking->silent;
        asking->silent = false;
        auto info = PrintGroupInfo(*asking, ("after " + id.name + " left").c_str());
        asking->silent = wasSilent;
        // Without a Group Info nothing is proved, so a missing answer does not count as unlisted.
        c.unlisted = info && !Lists(*info, c);
        return c.left && c.unlisted;
    }
    // Called after all clients have left, when the flags are final. "ping" holds the client's
    // answers to the host and "ping_to_host" the host's answers to the client, both without round
    // trip times.
    void Report(const Client& c) {
        const auto& id = c.p2p->Identity();
        Doc()["clients"].push_back({{"interface_address", id.interfaceAddress.ToString()},
                                    {"device_address", id.deviceAddress.ToString()},
                                    {"name", id.name},
                                    {"joined", c.joined},
                                    {"keyed", c.keyed},
                                    {"listed", c.listed},
                                    {"ping", PingRun(IpText(c.ip.data()), id.interfaceAddress.ToString(), pings_,
                                                     kPingSize, Untimed(c.fromHost))},
                                    {"ping_to_host", PingRun(IpText(kHostIp.data()), id.interfaceAddress.ToString(),
                                                             pings_, kPingSize, Untimed(c.toHost))},
                                    {"left", c.left},
                                    {"unlisted", c.unlisted}});
    }

    sim::SimStation& station_;
    sim::GroupOwnerRequest req_;
    sim::air::MacAddress bssid_;
    sim::HostApSession session_;
    std::vector<std::unique_ptr<Client>> clients_;
    size_t seen_ = 0;
    size_t hostReplies_ = 0;
    uint16_t pings_ = 3;
    int64_t start_ = ossim::Now100ns();
};

// The beacon's P2P attributes: Capability (device, group) and Device ID.
struct BeaconP2p {
    unsigned channel = 0;
    size_t bytes = 0;
    bool element = false;
    // -1 marks an attribute that the beacon did not carry, which keeps it apart from a capability
    // of 0. "-" does the same for the device ID.
    int device = -1, group = -1;
    std::string deviceId = "-";
};
// Reads the latest beacon sent so far, or gives no value if there is none. A beacon without P2P
// attributes still returns its channel and size, with element false.
std::optional<BeaconP2p> NewestBeacon(sim::SimStation& station) {
    auto beacons = station.Beacon().Beacons();
    if (beacons.empty()) return std::nullopt;
    BeaconP2p r;
    const Bytes& b = beacons.back().frame;
    r.channel = beacons.back().channel;
    r.bytes = b.size();
    // A beacon has the same 36 bytes before its elements as a probe response. The length test
    // keeps the iterators in range.
    const Bytes attrs = b.size() > 36 ? sim::air::JoinedP2pAttributes(Bytes(b.begin() + 36, b.end())) : Bytes{};
    r.element = !attrs.empty();
    // Each attribute is one byte of ID, two bytes of length with the low byte first, then the
    // body. The bytes 02 02 00 25 01 read as ID 2, length 2, device capability 0x25 and group
    // capability 0x01, and move at on by 5. A body that would run past the end stops the loop,
    // keeping what was read so far.
    for (size_t at = 0; at + 3 <= attrs.size();) {
        const size_t len = attrs[at + 1] | (attrs[at + 2] << 8);
        if (at + 3 + len > attrs.size()) break;
        if (attrs[at] == 2 && len == 2) {
            r.device = attrs[at + 3];
            r.group = attrs[at + 4];
        }
        if (attrs[at] == 3 && len == 6) {
            sim::air::MacAddress m;
            std::copy(attrs.begin() + (long)at + 3, attrs.begin() + (long)at + 9, m.b.begin());
            r.deviceId = m.ToString();
        }
        at += 3 + len;
    }
    return r;
}

// The newest beacon once it carries the group owner's advertisement (the
// host sets it on the running group, whose beacon is rebuilt on the P2P
// command thread), or after a second of beacons without it.
void PrintBeacon(sim::SimStation& station, const sim::GroupOwnerRequest& req) {
    std::optional<BeaconP2p> b = NewestBeacon(station);
    // Up to 50 tries, 20 ms apart. The advertisement is recognised by its device capability
    // matching the requested one; when time runs out, the last beacon is printed as it is.
    for (int waited = 0; waited < 1000 && (!b || b->device != req.deviceCapability); waited += 20) {
        ossim::SleepFor100ns(20 * kMs);
        b = NewestBeacon(station);
    }
    if (!b) {
        std::printf("beacon: none sent\n");
        return;
    }
    // Absent capabilities print as 0x00. Bit 0 of the group capability marks the group owner.
    std::printf("beacon: channel %u, %zu bytes, P2P element: device capability 0x%02x, group capability 0x%02x%s, "
                "device ID %s\n",
                b->channel, b->bytes, b->device < 0 ? 0 : b->device, b->group < 0 ? 0 : b->group,
                b->group >= 0 && (b->group & 1) ? " (group owner)" : "", b->deviceId.c_str());
    // Adds to the group entry that RunGroup has already written. RunGroup assigns that entry as a
    // whole, so calling this earlier would lose these keys.
    Doc()["group"]["channel"] = b->channel;
    if (req.channel && b->channel != *req.channel) {
        // The driver placed the group elsewhere: said, not passed over.
        std::printf("group: channel %u was asked, the group beacons on channel %u\n", (unsigned)*req.channel,
                    (unsigned)b->channel);
        Doc()["group"]["channel_asked"] = *req.channel;
    }
    Doc()["group"]["beacon"] = {{"p2p_element", b->element},
                                {"group_owner", b->group >= 0 && (b->group & 1) != 0},
                                {"device_capability", b->device < 0 ? 0 : b->device},
                                {"device_id", b->deviceId == "-" ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(b->deviceId)}};
}

// The started group's report, its clients' runs and its stop.
bool RunGroup(const Options& options, sim::SimStation& station, const sim::GroupOwnerRequest& req,
              const sim::GroupOwnerOutcome& started, const std::vector<sim::air::P2pClientIdentity>& clients,
              uint16_t pings, int64_t t0) {
    const sim::air::MacAddress group{started.groupAddress};
    // There may be no start result at all; that case is reported as a plain failure status.
    const NDIS_STATUS startStatus = started.ap.start ? started.ap.start->headerStatus : NDIS_STATUS_FAILURE;
    std::printf("group owner: port %u, interface address %s, start 0x%08x after %.0f ms; WPS enabled 0x%08x, "
                "disabled after the hand-over 0x%08x\n",
                (unsigned)started.ap.port.portNumber, group.ToString().c_str(), (unsigned)startStatus,
                (double)(ossim::Now100ns() - t0) / 1e4, (unsigned)started.wpsOn, (unsigned)started.wpsOff);
    Doc()["group"] = {{"ssid", req.ssid},
                      {"bssid", group.ToString()},
                      {"port", started.ap.port.portNumber},
                      {"start_status", HexStatus(startStatus)},
                      {"wps_enabled_status", HexStatus(started.wpsOn)},
                      {"wps_disabled_status", HexStatus(started.wpsOff)},
                      {"credentials", "passphrase"},
                      // The channel the host's start-AP task named (null: none).
                      {"start_ap_channel", req.channel ? nlohmann::ordered_json(*req.channel) : nlohmann::ordered_json(nullptr)}};
    // started.ok and started.ap.started are separate. A group that is up can still be used by the
    // clients when another part of the start failed, but the final result stays false.
    bool ok = started.ok;
    if (started.ap.started) {
        // 300 ms for the first beacons to go out.
        ossim::SleepFor100ns(300 * kMs);
        PrintBeacon(station, req);
        auto beacons = station.Beacon().Beacons();
        // The clients tune to the channel of the newest beacon and not to the one asked for,
        // because the driver may have placed the group elsewhere and they would not meet it there.
        if (!beacons.empty() && !clients.empty()) {
            // Kept in this inner scope so that the session and the clients are gone before the
            // group owner is stopped below.
            GroupRun run(station, req, started);
            ok = run.Run(clients, beacons.back().channel, options.hold, pings) && ok;
        }
        // A group that started but sent no beacon counts as a failure.
        ok = ok && !beacons.empty();
    }
    // Reached whether the start, the beacons or the clients failed, so the ports are taken down in
    // those cases too. It goes by the device port's number, and the outcome covers both the
    // group-owner port and the device port.
    sim::GroupOwnerStopOutcome stopped = sim::StopGroupOwner(station, started.device.port.portNumber);
    const NDIS_STATUS stopStatus = stopped.ap ? stopped.ap->stop.headerStatus : NDIS_STATUS_FAILURE;
    std::printf("stop: status 0x%08x, group-owner port %s, device port %s\n", (unsigned)stopStatus,
                stopped.ap && stopped.ap->deleted && stopped.ap->deleted->headerStatus == NDIS_STATUS_SUCCESS ? "deleted"
                                                                                                              : "not deleted",
                stopped.device && stopped.device->headerStatus == NDIS_STATUS_SUCCESS ? "deleted" : "not deleted");
    Doc()["stop"] = {{"status", HexStatus(stopStatus)}, {"ports_deleted", stopped.ok}};
    return ok && stopped.ok;
}

}  // namespace

// Starts a group on a device port of its own and runs options.clients made-up clients through it.
// P2pGroupWithPeer is the counterpart for a port that already exists; both end in RunGroup.
bool RunP2pGo(const Options& options, sim::SimStation& station) {
    sim::GroupOwnerRequest req;
    // 0 stands for no channel given. The request then stays without one, and the report shows null
    // for the channel asked.
    if (options.channel != 0) req.channel = (uint32_t)options.channel;
    std::printf("group: starting \"%s\"%s, WPA2-PSK (CCMP); the group's passphrase is handed to the clients (no WPS "
                "exchange)\n",
                req.ssid.c_str(), options.channel != 0 ? (" on channel " + std::to_string(options.channel)).c_str() : "");
    // Taken before the device port is made, so the start time printed by RunGroup includes that
    // step.
    const int64_t t0 = ossim::Now100ns();
    sim::GroupOwnerOutcome started = sim::StartGroupOwner(station, req);
    const sim::air::MacAddress device{started.deviceAddress};
    Doc()["device"] = {{"port", started.device.port.portNumber}, {"device_address", device.ToString()}, {"name", req.deviceName}};
    // Without a device port there is no group to run or stop, so this returns before RunGroup.
    if (!started.device.ok) {
        FailLine("device port: not created (0x%08x)\n", (unsigned)started.device.port.headerStatus);
        return false;
    }
    std::printf("device port: %u, device address %s, advertisement \"%s\": 0x%08x\n",
                (unsigned)started.device.port.portNumber, device.ToString().c_str(), req.deviceName.c_str(),
                (unsigned)started.advertisement);
    std::vector<sim::air::P2pClientIdentity> clients;
    for (int i = 0; i < options.clients; i++) {
        const uint8_t n = (uint8_t)(i + 1);
        sim::air::P2pClientIdentity id;
        // 0x02 in the first byte marks a locally administered address. The two addresses differ in
        // their second byte: client 1 has 02:C2:00:00:00:01 as interface and 02:D2:00:00:00:01 as
        // device, so a mix-up of the two would show.
        id.interfaceAddress = sim::air::MacAddress{{0x02, 0xC2, 0x00, 0x00, 0x00, n}};
        id.deviceAddress = sim::air::MacAddress{{0x02, 0xD2, 0x00, 0x00, 0x00, n}};
        id.name = "KqPhone-" + std::to_string(n);
        clients.push_back(id);
    }
    return RunGroup(options, station, req, started, clients, (uint16_t)options.ping, t0);
}

// Used after a negotiation that the host won. The group runs on the device port that exchange
// used, with the peer as its single client, and RunGroup's stop works on that same port.
bool P2pGroupWithPeer(const Options& options, sim::SimStation& station, const sim::DevicePortOutcome& device,
                      const sim::air::P2pClientIdentity& peer, uint8_t channel, uint8_t operatingClass) {
    sim::GroupOwnerRequest req;
    // The operating class has meaning only with a channel, so both are set or neither. Channel 0
    // leaves the request open and the driver chooses.
    if (channel != 0) {
        req.channel = channel;
        req.operatingClass = operatingClass;
    }
    std::printf("group: starting \"%s\", WPA2-PSK (CCMP) on the negotiation's device port %u, %s; %s joins with "
                "the group's passphrase\n",
                req.ssid.c_str(), (unsigned)device.port.portNumber,
                channel != 0 ? ("channel " + std::to_string(channel) + " (class " + std::to_string(operatingClass) +
                                ") as the negotiation settled")
                                   .c_str()
                             : "the driver's channel",
                peer.name.c_str());
    const int64_t t0 = ossim::Now100ns();
    // Hands over the existing device port where RunP2pGo has one created, so the peer meets the
    // device it negotiated with.
    sim::GroupOwnerOutcome started = sim::StartGroupOwnerOn(station, req, device);
    return RunGroup(options, station, req, started, {peer}, (uint16_t)options.ping, t0);
}

}  // namespace kqsim
