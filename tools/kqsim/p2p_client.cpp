// kqsim p2p join GO-NAME: the host's Wi-Fi Direct client joins the group of
// the world's group owner GO-NAME (a device of its "p2pDevices" with a
// "groupOwner"): it creates the client port, connects to the group through
// the connect task on that port with the group's passphrase (the host's
// supplicant runs the 4-way handshake), prints the association, the keys and
// the group owner's absence schedule as the driver recorded it from the
// beacons, holds the link for --hold seconds and leaves (the port deleted).
// P2pJoinGroup is also the join step after a negotiation's role decision.
#include <cstdio>
#include <functional>
#include <memory>

#include "kqsim.h"
#include "ossim/control.h"
#include "report.h"
#include "Common/ap/MacTable.h"
#include "Common/p2p/P2pNoa.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "sim/air/AccessPoint.h"
#include "sim/host/HostP2p.h"
#include "sim/air/ApData.h"
#include "sim/host/HostP2pClient.h"
#include "sim/host/SimStation.h"
#include "sim/world/SimWorld.h"

namespace kqsim {

namespace {

// The group owner's schedule as the client port's group owner entry holds it.
void ReportSchedule(sim::SimStation& station, USHORT portNumber) {
    auto* a = (PADAPTER_BLOCK)station.Host().AdapterContext();
    P2P_NOA_PEER_STATE noa{};
    bool found = false;
    if (a != nullptr && portNumber < KQ_MAX_PORTS && a->Ports[portNumber] != nullptr) {
        PMAC_TABLE_ENTRY go = MlmeSyncMacTabMatchedRoleType(a->Ports[portNumber], MAC_ROLE_GO_CLIENT);
        if (go != nullptr) {
            noa = go->P2pNoa;
            found = true;
        }
    }
    if (!found || noa.Duration == 0) {
        std::printf("absence: none recorded from the group owner's beacons\n");
        Doc()["absence"] = nullptr;
        return;
    }
    const unsigned ctw = noa.CtWindowOppPs & 0x7Fu;
    const bool oppPs = (noa.CtWindowOppPs & 0x80u) != 0;
    std::printf("absence: index %u, count %u, %u us every %u us from TSF %u; CTWindow %u TU, OppPS %s\n",
                (unsigned)noa.LastIndex, (unsigned)noa.Count, (unsigned)noa.Duration, (unsigned)noa.Interval,
                (unsigned)noa.StartTime, ctw, oppPs ? "on" : "off");
    Doc()["absence"] = {{"index", noa.LastIndex},  {"count", noa.Count},         {"duration_us", noa.Duration},
                        {"interval_us", noa.Interval}, {"start_us", noa.StartTime}, {"ctwindow_tu", ctw},
                        {"opp_ps", oppPs}};
}

}  // namespace

int P2pJoinGroup(const Options& options, sim::SimStation& station, const sim::World& world, const std::string& goName,
                 bool* ok) {
    const sim::air::P2pDeviceConfig* device = FindWorldP2pDevice(world, goName);
    if (device != nullptr && !device->group) device = nullptr;
    sim::air::AccessPoint* go = device != nullptr ? station.Air().Find(device->name) : nullptr;
    if (device == nullptr || go == nullptr) {
        std::string owners;
        for (const auto& d : world.p2pDevices) {
            if (d.group) owners += (owners.empty() ? "" : ", ") + d.name;
        }
        FailLine("join: the world has no group owner \"%s\" (its group owners: %s)\n", goName.c_str(),
                 owners.empty() ? "none" : owners.c_str());
        *ok = false;
        return 1;
    }
    const sim::air::P2pGroupConfig& g = *device->group;
    const sim::P2pGroupTarget target = sim::GroupTargetOf(g);
    // The world's data side serves the adapter's own address; the client
    // port has the address the host gave it, so the group owner gets a data
    // side for that port while it is joined (swapped while it is stopped:
    // its queue reads the data side).
    std::unique_ptr<sim::air::ApData> data;
    const int rc = P2pJoinTarget(options, station, target, [&](const sim::air::MacAddress& self) {
        go->Stop();
        data = std::make_unique<sim::air::ApData>(station.Air().Medium(), GroupDataConfig(*go, self));
        go->AttachData(data.get());
        go->Start();
        ossim::SleepFor100ns(300LL * 10000);   // its first beacons
        return data.get();
    }, true, ok);
    if (data) {
        go->Stop();
        go->AttachData(station.Air().DataOf(goName));
        go->Start();
    }
    return rc;
}

sim::air::ApDataConfig GroupDataConfig(const sim::air::AccessPoint& go, const sim::air::MacAddress& client) {
    sim::air::ApDataConfig c;
    c.bssid = go.Config().bssid;
    c.channel = go.Config().channel;
    c.position = go.Config().position;
    c.station = client;
    sim::air::Bytes rates = sim::air::EffectiveSupportedRates(go.Config());
    sim::air::Bytes ext = sim::air::EffectiveExtendedRates(go.Config());
    rates.insert(rates.end(), ext.begin(), ext.end());
    c.dataRate = sim::air::HighestRate(rates, c.channel.band);
    return c;
}

int P2pJoinTarget(const Options& options, sim::SimStation& station, const sim::P2pGroupTarget& target,
                  const std::function<sim::air::ApData*(const sim::air::MacAddress&)>& dataFor, bool scanFirst,
                  bool* ok, const uint8_t* mac, const uint8_t* device) {
    if (scanFirst) (void)station.Scan(sim::SimStation::WildcardScan());
    sim::ClientPortOutcome port = sim::CreateClientPort(station, 2, mac);
    if (!port.ok) {
        std::printf("client port: not created (0x%08x, operation mode 0x%08x)\n", (unsigned)port.port.headerStatus,
                    (unsigned)port.opMode.headerStatus);
        *ok = false;
        return 1;
    }
    const sim::air::MacAddress self{port.port.mac};
    std::printf("client port: %u, interface address %s\n", (unsigned)port.port.portNumber, self.ToString().c_str());
    sim::P2pAdvertisement adv;
    adv.deviceAddress = port.port.mac;
    if (device != nullptr) std::copy(device, device + 6, adv.deviceAddress.begin());
    adv.name = "KqSimHost";
    const NDIS_STATUS advertised = sim::SetAdvertisement(station.Host(), port.port.portNumber, adv);
    if (advertised != NDIS_STATUS_SUCCESS) {
        std::printf("client port: advertisement refused (0x%08x)\n", (unsigned)advertised);
        *ok = false;
        (void)station.DeletePort(port.port.portNumber);
        return 1;
    }
    Doc()["client_port"] = {{"port", port.port.portNumber}, {"interface_address", self.ToString()}};
    // The group (and a data side for this port) comes up once the port's address is known.
    sim::air::ApData* data = dataFor(self);
    if (data == nullptr) {
        *ok = false;
        (void)station.DeletePort(port.port.portNumber);
        return 1;
    }
    if (!scanFirst) (void)station.Scan(sim::SimStation::WildcardScan());
    sim::SimStation::TaskOutcome out = sim::JoinGroup(station, port, target);
    const std::string ssid = sim::air::ToText(target.ssid);
    bool associated = false;
    for (const auto& a : out.events.associations) {
        std::printf("associate: %s \"%s\", status %u\n", a.bssid.ToString().c_str(), ssid.c_str(),
                    (unsigned)a.assocStatus);
        associated = associated || a.assocStatus == 0;
    }
    std::printf("join: status 0x%08x after %lld ms\n", (unsigned)out.headerStatus,
                (long long)(out.elapsed100ns / 10000));
    Doc()["join"] = {{"ssid", ssid}, {"bssid", target.bssid.ToString()}, {"status", HexStatus(out.headerStatus)}};
    bool keyed = false;
    if (out.headerStatus == NDIS_STATUS_SUCCESS && associated && out.keys) {
        keyed = out.keys->state == sim::SupplicantState::Done;
        if (keyed) {
            std::printf("keys: 4-way handshake with %s done after %lld ms, %zu key(s) installed\n",
                        target.bssid.ToString().c_str(), (long long)(out.keys->elapsed100ns / 10000),
                        out.keys->keysInstalled);
        } else {
            std::printf("keys: 4-way handshake with %s failed: %s\n", target.bssid.ToString().c_str(),
                        out.keys->error.c_str());
            *ok = false;
        }
        Doc()["keys"] = {{"done", keyed}, {"installed", out.keys->keysInstalled}};
    }
    if (out.headerStatus != NDIS_STATUS_SUCCESS || !associated) {
        *ok = false;
        (void)station.DeletePort(port.port.portNumber);
        return 1;
    }
    // A few beacons for the schedule, then the pings and the hold.
    ossim::SleepFor100ns(3000000);
    ReportSchedule(station, port.port.portNumber);
    if (keyed && options.ping > 0) {
        PingTally out, in;
        for (int s = 1; s <= options.ping; s++) {
            const auto r = station.Ping((uint16_t)s, 56, 10000000, port.port.portNumber, port.port.mac.data());
            if (r.sent && r.answered) out.Reply(r.rtt100ns);
        }
        const unsigned answered = (unsigned)out.received;
        const sim::GroupPeerPing back =
            sim::PingHostFromGroup(station, port.port.portNumber, self, target.bssid, *data, (uint16_t)options.ping);
        const auto& own = sim::SimStation::kOwnIp;
        std::printf("ping: host -> the echo peer behind %s: %u/%d replies; the echo peer -> host %u.%u.%u.%u: %u/%d "
                    "replies\n",
                    target.bssid.ToString().c_str(), answered, options.ping, (unsigned)own[0], (unsigned)own[1],
                    (unsigned)own[2], (unsigned)own[3], (unsigned)back.replies, options.ping);
        in.Untimed(back.replies);
        Doc()["ping"] = PingRun(IpText(data->Config().peerIp.data()), target.bssid.ToString(), options.ping, 56, out);
        Doc()["ping_to_host"] = PingRun(IpText(own.data()), target.bssid.ToString(), options.ping, 56, in);
        if (answered != (unsigned)options.ping || back.replies != options.ping) *ok = false;
    }
    if (options.hold > 0) {
        ossim::SleepFor100ns((int64_t)(options.hold * 1e7));
        std::printf("hold: in the group for %.1f s\n", options.hold);
    }
    auto left = station.DeletePort(port.port.portNumber);
    std::printf("leave: client port deleted, 0x%08x\n", (unsigned)left.headerStatus);
    if (left.headerStatus != NDIS_STATUS_SUCCESS) *ok = false;
    return *ok ? 0 : 1;
}

}  // namespace kqsim
