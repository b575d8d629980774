// kqsim p2p serve | autogo: the driver's own Wi-Fi Direct answers.  Both
// run with the host at NDIS 6.20, older than the host-driven Wi-Fi Direct
// of NDIS 6.30, so the driver answers on the device port itself.
//
// serve: peers of the simulation talk to the device (GO negotiation,
// invitation to join, provision discovery for push button and keypad, GAS
// service discovery, device discoverability, a presence request from a
// stranger, a cut frame); one line per exchange with what came back.
// autogo: the simulation queues command 0x20000001 with intent 16 (nothing
// in the driver produces it, and no host-visible interface is added): the
// device port becomes an autonomous group owner; the runner shows its
// state, the probe responses a searching device gets (group SSID and
// capability) and a client's association.  This group owner sends no beacon
// and has no authenticator: the client's WPS or 4-way exchange goes to a
// machine nothing serves.
#include <cstdio>
#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Common/InternalCmd.h"
#include "Common/p2p/P2pContext.h"
#include "Common/p2p/P2pDevice.h"
#include "Common/p2p/P2pTables.h"
#include "kqsim.h"
#include "os/wdi_ids.h"
#include "ossim/control.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonPort.h"
#include "report.h"
#include "sim/air/ClientStation.h"
#include "sim/air/P2pServePeer.h"
#include "sim/host/HostP2p.h"
#include "sim/host/SimStation.h"

namespace kqsim {
namespace {

using sim::air::Bytes;
using sim::air::MacAddress;

// Counted in 100 ns units. RunServe polls in steps of 100000 (10 ms), so an exchange gets at most
// 200 polls before it is reported as "no answer".
constexpr int64_t kAnswerWait = 20000000;   // 2 s of virtual time

// The device port with an advertisement and the listen state on; 0 when it failed.
USHORT DevicePort(sim::SimStation& station, MacAddress* address, bool* ok) {
    // Callers test the returned number for 0 and read *address after that, so the address is
    // filled in on the path that returns a port. *ok is cleared on failure and left alone
    // otherwise.
    sim::DevicePortOutcome d = sim::CreateDevicePort(station);
    if (!d.ok) {
        std::printf("device port: not created (0x%08x)\n", (unsigned)d.port.headerStatus);
        *ok = false;
        return 0;
    }
    std::copy(d.port.mac.begin(), d.port.mac.end(), address->b.begin());
    sim::P2pAdvertisement adv;
    adv.deviceAddress = d.port.mac;
    adv.name = "KqSimHost";
    // Both requests are made whatever the first returns; the results are judged together below.
    NDIS_STATUS a = sim::SetAdvertisement(station.Host(), d.port.portNumber, adv);
    NDIS_STATUS l = sim::SetListenState(station.Host(), d.port.portNumber, sim::kP2pListenHigh);
    std::printf("device port: %u, device address %s, host NDIS 6.20: the driver answers Wi-Fi Direct itself\n",
                (unsigned)d.port.portNumber, address->ToString().c_str());
    // A refused advertisement or listen state marks the run as failed but still returns the port
    // number, so the caller goes on with its exchanges.
    if (a != NDIS_STATUS_SUCCESS || l != NDIS_STATUS_SUCCESS) *ok = false;
    Doc()["device"] = {{"port", d.port.portNumber}, {"device_address", address->ToString()}};
    // 2000000 units are 0.2 s: time passes between these requests and the first frame or command
    // of the caller.
    ossim::SleepFor100ns(2000000);
    return d.port.portNumber;
}

// Builds the details that follow an answer's name, joined by a comma: status 1 with methods 0x0080
// gives "status 1, config methods 0x0080". An empty result means there is nothing to add, and the
// caller then leaves out its own comma.
std::string AttrText(const sim::air::P2pActionView& v) {
    std::string out;
    // The empty() test keeps the read of the first byte in range when the attribute has no body.
    if (auto s = sim::air::FindP2pAttribute(v.attributes, sim::air::p2pattr::kStatus); s && !s->empty()) {
        out += "status " + std::to_string((*s)[0]);
    }
    if (v.wpsConfigMethods) {
        char m[32];
        std::snprintf(m, sizeof m, "%sconfig methods 0x%04x", out.empty() ? "" : ", ", (unsigned)*v.wpsConfigMethods);
        out += m;
    } else if (!v.isPublic || v.subtype != sim::air::p2ppa::kProvisionResponse) {
    } else {
        // Reached only by a public provision discovery response without config methods. Other
        // frames without them add nothing, since their absence says nothing there.
        out += "empty WPS element (refused)";
    }
    return out;
}

struct Exchange {
    const char* what;
    Bytes frame;
    // Set for the GAS request: its answer is first tried against fixed byte offsets instead of
    // going straight to ReadP2pAction.
    bool gas = false;
};

// Indexed by the subtype of a public Wi-Fi Direct action frame, 0 to 8, so the order matters. The
// bound in RunServe must change together with the number of entries.
const char* kAnswerNames[] = {"GO negotiation request",  "GO negotiation response", "GO negotiation confirmation",
                              "invitation request",      "invitation response",     "device discoverability request",
                              "device discoverability response", "provision discovery request",
                              "provision discovery response"};

// Sends the requests one after another and waits for each before the next. A missing answer is a
// result to print, not a failure: *ok is cleared only inside DevicePort.
int RunServe(const Options& options, sim::SimStation& station, bool* ok) {
    MacAddress device;
    if (DevicePort(station, &device, ok) == 0) return 0;
    sim::air::P2pServePeerConfig c;
    c.address = MacAddress{{0x02, 0x5e, 0x00, 0x00, 0x00, 0x01}};
    c.position = {3, 0, 0};
    sim::air::P2pServePeer peer(station.Air().Medium(), c);
    const MacAddress group{{0x02, 0x5e, 0x00, 0x00, 0x00, 0x99}};
    Bytes cut = peer.ProvisionDiscoveryRequest(device, 9, 0x0080);
    // The 24-byte management header leaves 7 bytes of body: category, action, three OUI bytes, OUI
    // type and subtype. The frame thus ends just before its dialog token.
    cut.resize(31);
    // The frames are all built before the first is sent. The last member is left out except for
    // GAS, which takes the default of false elsewhere.
    std::vector<Exchange> exchanges = {
        {"GO negotiation request, intent 7", peer.GoNegotiationRequest(device, 1, 7, true, 4)},
        {"invitation to join DIRECT-zz (not asked for)",
         peer.InvitationToJoin(device, 2, group, {'D', 'I', 'R', 'E', 'C', 'T', '-', 'z', 'z'})},
        {"provision discovery request, push button", peer.ProvisionDiscoveryRequest(device, 3, 0x0080)},
        {"provision discovery request, keypad", peer.ProvisionDiscoveryRequest(device, 4, 0x0100)},
        {"provision discovery request, ethernet", peer.ProvisionDiscoveryRequest(device, 5, 0x0002)},
        {"device discoverability request for 02:77:00:00:00:01",
         peer.DeviceDiscoverabilityRequest(device, 6, device, MacAddress{{0x02, 0x77, 0, 0, 0, 1}})},
        {"GAS initial request, service transaction 0x21", peer.GasInitialRequest(device, 7, 0x21), true},
        {"presence request (no client of a group)", peer.PresenceRequest(device, 8)},
        {"provision discovery request cut to 31 bytes", cut},
    };
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Exchange& x : exchanges) {
        // Taken before the send, so an answer that arrives at once still counts as new. With 3
        // answers so far, the one wanted is all[3].
        const size_t before = peer.Answers().size();
        peer.Send(x.frame);
        std::optional<sim::air::P2pServeAnswer> answer;
        for (int64_t waited = 0; waited < kAnswerWait && !answer; waited += 100000) {
            ossim::SleepFor100ns(100000);
            // A copy, so the size test and the index below look at the same list even if another
            // answer comes in.
            auto all = peer.Answers();
            if (all.size() > before) answer = all[before];
        }
        std::string text = "no answer";
        if (answer) {
            const Bytes& f = answer->frame;
            // Byte 24 is the first after the management header: category 4 is a public action and
            // action 11 a GAS initial response. The token is at 26, then status and comeback delay
            // as little-endian 16-bit values, the last at byte 30, hence the minimum of 31. A
            // frame that fails the test falls through to the general reader.
            if (x.gas && f.size() >= 31 && f[24] == 0x04 && f[25] == 11) {
                char t[96];
                std::snprintf(t, sizeof t, "GAS initial response, token %u, status %u, comeback delay %u", f[26],
                              (unsigned)(f[27] | (f[28] << 8)), (unsigned)(f[29] | (f[30] << 8)));
                text = t;
            } else if (auto v = sim::air::ReadP2pAction(f)) {
                // Only public frames use the name table; a subtype above 8 would index past its
                // end.
                text = v->isPublic && v->subtype <= 8 ? kAnswerNames[v->subtype] : "Wi-Fi Direct action frame";
                std::string attrs = AttrText(*v);
                if (!attrs.empty()) text += ", " + attrs;
                text += ", token " + std::to_string(v->token);
            } else {
                text = "another frame";
            }
        }
        std::printf("exchange: %s -> %s\n", x.what, text.c_str());
        list.push_back({{"request", x.what}, {"answer", text}});
    }
    Doc()["exchanges"] = list;
    // The hold is in seconds: 1.5 becomes 15000000 units. The peer is still in scope here, so it
    // lives through the hold.
    if (options.hold > 0) ossim::SleepFor100ns((int64_t)(options.hold * 1e7));
    return 0;
}

// Works in stages that depend on each other: device port, queued command, wait for the group owner
// sub-mode, probe responses, then one client's association. The first two checks end the run
// early; later failures clear *ok and let the remaining stages report.
int RunAutoGo(const Options& options, sim::SimStation& station, bool* ok) {
    MacAddress device;
    USHORT n = DevicePort(station, &device, ok);
    if (n == 0) return 0;
    auto* adapter = (PADAPTER_BLOCK)station.Host().AdapterContext();
    PPORT_BLOCK port = adapter->Ports[n];
    const std::string ssid = "DIRECT-kq";
    // Command data is the intent byte followed by the SSID without a terminator: 1 + 9 = 10 bytes
    // for "DIRECT-kq".
    std::vector<UCHAR> data = {16};
    data.insert(data.end(), ssid.begin(), ssid.end());
    // The returned status is only printed. Whether the command worked is decided by the sub-mode
    // polled below.
    NTSTATUS q = KQEnqueueInternalCmd(adapter, port, 0x20000001u, data.data(), (ULONG)data.size());
    std::printf("command 0x20000001 (intent 16, group \"%s\") queued by the simulation: 0x%08x\n", ssid.c_str(),
                (unsigned)q);
    bool started = false;
    // Up to 50 waits of 0.1 s, so 5 s for the port to become a group owner.
    for (int i = 0; i < 50 && !started; i++) {
        ossim::SleepFor100ns(1000000);
        started = PortSubModeWhole(port) == PORT_SUBTYPE_P2P_GO;
    }
    if (!started) {
        std::printf("group owner: not started\n");
        *ok = false;
        return 0;
    }
    // The result is kept because MlmeActionLeave may be called only after an enter that succeeded.
    // The SSID is printed with its explicit length, so no terminator is needed.
    BOOLEAN gate = MlmeActionEnter(adapter);
    std::printf("group owner: port %u, P2P state %s, intent %u, group \"%.*s\", group channel %u (the radio stays "
                "on listen channel %u), sub-mode %u (no beacon, no authenticator)\n",
                (unsigned)n, P2pGetStateName(port->P2p.P2pState), (unsigned)port->P2p.GoIntent,
                (int)port->P2p.GroupSsidLength, (const char*)port->P2p.GroupSsid, (unsigned)port->Channel,
                (unsigned)port->P2p.ListenChannel, (unsigned)PortSubModeWhole(port));
    Doc()["group"] = {{"port", n}, {"p2p_state", P2pGetStateName(port->P2p.P2pState)}, {"ssid", ssid}};
    if (gate) MlmeActionLeave(adapter);

    // The probe responses a searching device gets.
    std::mutex mu;
    // Filled by the tap and read by this function, both under mu. The tap holds references to
    // these locals, so it has to be removed before they go out of scope.
    std::vector<std::string> responses;
    station.Air().Medium().SetTap([&](const std::string&, const sim::air::RxFrame& f) {
        // Needs 38 bytes: 24 of header, 8 of timestamp, 2 of interval, 2 of capability, and the ID
        // and length of the first element. 0x50 marks a probe response, and the transmitter
        // address at offset 10 must be the device's.
        if (f.frame.size() < 38 || f.frame[0] != 0x50 || !std::equal(device.b.begin(), device.b.end(), f.frame.begin() + 10)) {
            return;
        }
        MacAddress to;
        std::copy(f.frame.begin() + 4, f.frame.begin() + 10, to.b.begin());
        std::string s;
        // Element ID 0 is the SSID. Its length is clamped to the bytes present: a 40-byte frame
        // claiming 32 yields 2 characters.
        if (f.frame[36] == 0) s.assign(f.frame.begin() + 38, f.frame.begin() + 38 + std::min<size_t>(f.frame[37], f.frame.size() - 38));
        char line[160];
        std::snprintf(line, sizeof line, "probe response to %s: SSID \"%s\", capability 0x%04x", to.ToString().c_str(),
                      s.c_str(), (unsigned)(f.frame[34] | (f.frame[35] << 8)));
        std::lock_guard<std::mutex> g(mu);
        responses.push_back(line);
    });
    sim::air::P2pDeviceConfig sc;
    sc.name = "searcher";
    sc.deviceAddress = MacAddress{{0x02, 0x5e, 0x00, 0x00, 0x00, 0x31}};
    sc.deviceName = "KqSearcher";
    sc.find = sim::air::P2pFindMode::Search;
    sc.position = {2, 0, 0};
    {
        sim::air::P2pDevice searcher(station.Air().Medium(), sc);
        searcher.Start();
        // One second by default and at most five: a hold of 8 becomes 50000000 units.
        ossim::SleepFor100ns((int64_t)((options.hold > 0 ? std::min(options.hold, 5.0) : 1.0) * 1e7));
        // The hold ends on one of the searcher's probe instants: let that
        // probe go out (and be answered) every run before the searcher stops.
        ossim::Settle();
        searcher.Stop();
    }
    // Removed before the list is reported, so nothing is added while the results are judged.
    station.Air().Medium().SetTap(nullptr);
    {
        std::lock_guard<std::mutex> g(mu);
        // A group owner that answers no probe fails the run. At most three responses are printed,
        // with the total after them if there were more.
        if (responses.empty()) *ok = false;
        for (size_t i = 0; i < responses.size() && i < 3; i++) std::printf("%s\n", responses[i].c_str());
        if (responses.size() > 3) std::printf("(%zu probe responses in all)\n", responses.size());
    }

    // A client joins.
    sim::air::RadioOptions ro;
    ro.name = "client";
    ro.position = {2, 0, 0};
    auto radio = station.Air().Medium().AddRadio(ro);
    radio->Tune(sim::air::Channel::Ghz24(6));
    const MacAddress client{{0x02, 0x5e, 0x00, 0x00, 0x00, 0x41}};
    sim::air::ClientStation sta(radio, client, device);
    // 802.11 authentication comes before association; 0.2 s pass between the two requests.
    sta.Authenticate();
    ossim::SleepFor100ns(2000000);
    Bytes elements = sim::air::ClientStation::AssocElements(ssid);
    // Vendor element 221 with the Wi-Fi Alliance OUI and type 9 for Wi-Fi Direct. The length byte
    // stays 0 until the attribute has been appended.
    Bytes p2p = {221, 0, 0x50, 0x6F, 0x9A, 0x09};
    Bytes attr = sim::air::P2pAttribute(13, sim::air::P2pDeviceInfoBody(client, 0x0080, sc.primaryType, {}, "KqClient"));
    p2p.insert(p2p.end(), attr.begin(), attr.end());
    // The length leaves out the ID and length bytes themselves: a 46-byte element stores 44. It is
    // one byte, so the contents must not exceed 255.
    p2p[1] = (uint8_t)(p2p.size() - 2);
    elements.insert(elements.end(), p2p.begin(), p2p.end());
    sta.Associate(elements);
    // -1 means no response yet, and it stays so if 3 s pass without one.
    int status = -1;
    for (int i = 0; i < 30 && status < 0; i++) {
        ossim::SleepFor100ns(1000000);
        for (const Bytes& f : sta.Received(1)) {
            // The status code follows the 24-byte header and the 2-byte capability field,
            // little-endian at 26 and 27. Shorter frames are skipped.
            if (f.size() >= 28) status = f[26] | (f[27] << 8);
        }
    }
    gate = MlmeActionEnter(adapter);
    // An index of P2P_PEER_TABLE_SIZE or more means not found, and is printed as "-" instead of
    // being used on the table.
    UCHAR i = P2pPeerTabSearch(adapter, client.b.data());
    std::printf("association: %s (\"KqClient\"), status %d; peer state %s, P2P state %s: WPS comes next, and no "
                "registrar answers it\n",
                client.ToString().c_str(), status,
                i < P2P_PEER_TABLE_SIZE ? P2pGetPeerStateName(adapter->P2p->Tables.Peer[i].State) : "-",
                P2pGetStateName(port->P2p.P2pState));
    Doc()["association"] = {{"client", client.ToString()}, {"status_code", status}};
    if (gate) MlmeActionLeave(adapter);
    // Also covers -1, so a client that got no response fails the run.
    if (status != 0) *ok = false;
    return 0;
}

}  // namespace

bool P2pServeCommand(const std::string& name) { return name == "serve" || name == "autogo"; }

int RunP2pServeCommand(const Options& options, sim::SimStation& station, bool* ok) {
    // Expects a name that P2pServeCommand accepts: anything other than "serve" runs autogo, and
    // args must not be empty.
    return options.args[0] == "serve" ? RunServe(options, station, ok) : RunAutoGo(options, station, ok);
}

}  // namespace kqsim
