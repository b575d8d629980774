// kqsim p2p connect PEER | invite PEER: the host's Wi-Fi Direct exchanges
// with a device of the world, one line per frame as the host sees it.
// connect runs provision discovery (--pbc, or --pin PIN: the peer displays
// the PIN) and GO negotiation with --intent, then prints the role the
// intents give; invite sends an invitation (--persistent: re-invoke the
// peer's persistent group) and prints the answer.
#include <cstdio>
#include <memory>
#include <string>

#include "kqsim.h"
#include "ossim/control.h"
#include "report.h"
#include "sim/air/ApData.h"
#include "sim/air/P2pClientPeer.h"
#include "sim/air/P2pGoPeer.h"
#include "sim/host/HostP2p.h"
#include "sim/host/HostP2pAction.h"
#include "sim/host/HostP2pClient.h"
#include "sim/host/HostP2pGo.h"
#include "sim/host/SimStation.h"
#include "sim/world/SimWorld.h"
#include "os/wdi_ids.h"

namespace kqsim {
namespace {

// Sent as the name in the advertisement and repeated in the report's device entry, so both show
// the same string.
constexpr const char* kDeviceName = "KqSimHost";
// WPS config method bits for the provision discovery request. Connect picks this one when a PIN
// was given, because the PIN is then shown on the peer's display.
constexpr uint16_t kMethodDisplay = 0x0008;
constexpr uint16_t kMethodPushButton = 0x0080;

// State that the steps of one exchange share. SetUp fills the port and address members, Connect or
// Invite sets the token before building a frame, and Send and Receive append to frames through
// NoteFrame. The station is held by reference and must outlive the session.
struct Session {
    explicit Session(sim::SimStation& st) : station(st) {}
    sim::SimStation& station;
    USHORT port = 0;
    sim::DevicePortOutcome device;
    // Not owned: it points at the device found in the station's air. It is null until SetUp
    // succeeds, and Connect uses it to read the peer's configuration and to stop its discovery.
    sim::air::P2pDevice* peerDevice = nullptr;
    sim::air::MacAddress own;
    std::array<uint8_t, 6> peer{};
    nlohmann::ordered_json frames = nlohmann::ordered_json::array();
    // Dialog token that Frame copies into each frame. Set it before calling Frame: a later change
    // does not reach a frame already built.
    uint8_t token = 0;
};

std::string Mac(const std::array<uint8_t, 6>& a) { return sim::air::MacAddress{a}.ToString(); }

// Records one frame twice: a console line with the free text in what, and a report entry with the
// short status. The direction must be exactly "->" for a sent frame; any other string is reported
// as received.
void NoteFrame(Session& s, const char* dir, uint32_t type, uint8_t token, const std::string& what,
               const std::string& status) {
    std::printf("%s %-30s token %3u %s\n", dir, sim::P2pFrameTypeName(type), (unsigned)token, what.c_str());
    s.frames.push_back({{"direction", std::string(dir) == "->" ? "sent" : "received"},
                        {"frame", sim::P2pFrameTypeName(type)},
                        {"token", token},
                        {"status", status}});
}

// Sends one frame and prints its completion; false when it failed.  `sent`
// takes the elements of the frame as the driver built it.
bool Send(Session& s, const sim::P2pActionSend& f, std::vector<uint8_t>* sent = nullptr) {
    // Three outcomes follow: no result at all, a result with a failure status, and success. The
    // first two both return false, but the report keeps them apart as "none" and the hex status.
    sim::P2pSendOutcome out = sim::SendP2pAction(s.station.Host(), s.port, f);
    // Filled whenever a completion came, even one with a failure status. If the send never
    // completed, the caller's vector stays as it was.
    if (sent != nullptr && out.result) *sent = out.result->ies;
    if (!out.result) {
        NoteFrame(s, "->", f.frameType, f.token, "never completed", "none");
        return false;
    }
    const bool acked = out.result->status == NDIS_STATUS_SUCCESS;
    char text[96];
    std::snprintf(text, sizeof text, "to %s: %s (0x%08x)", Mac(f.peer).c_str(), acked ? "acknowledged" : "failed",
                  (unsigned)out.result->status);
    NoteFrame(s, "->", f.frameType, f.token, text, HexStatus(out.result->status));
    return acked;
}

// The peer's next frame as the driver indicates it.
std::optional<sim::P2pIncomingFrame> Receive(Session& s, size_t after) {
    // Waits up to 3 seconds, in units of 100 ns. The caller takes the indication count before it
    // sends and passes it as after, so an answer that arrives while Send is still waiting for its
    // completion is not passed over.
    auto r = s.station.Host().WaitFor(NDIS_STATUS_WDI_INDICATION_P2P_ACTION_FRAME_RECEIVED, 3LL * 10000000, after);
    if (!r) {
        std::printf("<- no answer from the peer\n");
        return std::nullopt;
    }
    auto f = sim::DecodeP2pIncomingFrame(*r);
    if (!f) {
        std::printf("<- an incoming-frame indication that does not read\n");
        return std::nullopt;
    }
    std::string what = "from " + Mac(f->sender);
    std::string status = "-";
    // Attribute 0 is the P2P Status, one byte with 0 for success. A frame without it is still
    // returned, and its report entry keeps "-".
    if (auto st = sim::P2pAttributeOf(f->ies, 0); st && st->size() == 1) {
        status = std::to_string((*st)[0]);
        what += ", status " + status;
    }
    // Attribute 4 is the GO Intent: the tie-breaker sits in bit 0 and the intent above it. A byte
    // of 0x0F therefore prints as intent 7 with the tie-breaker.
    if (auto in = sim::P2pAttributeOf(f->ies, 4); in && in->size() == 1) {
        what += ", intent " + std::to_string((*in)[0] >> 1) + ((*in)[0] & 1 ? " (tie-breaker)" : "");
    }
    NoteFrame(s, "<-", f->frameType, f->token, what, status);
    return f;
}

// Fills the fields that the requests and the confirmation have in common from the session. The
// caller adds what belongs to its frame type, such as the intent, the group ID or the WPS
// elements.
sim::P2pActionSend Frame(Session& s, uint32_t type) {
    sim::P2pActionSend f;
    f.frameType = type;
    f.peer = s.peer;
    f.token = s.token;
    // The address the role port the negotiation leads to will have.
    f.intendedInterface = sim::P2pInterfaceAddress(s.own.b);
    return f;
}

// Checks the peer before it makes a port, so a wrong name changes nothing on the host. It then
// creates the device port, sets the advertisement and turns listening on, and returns false at the
// first step that fails. It reads options.args[1], so the command needs at least two arguments.
bool SetUp(const Options& options, const sim::World& world, Session& s) {
    const std::string& name = options.args[1];
    const sim::air::P2pDeviceConfig* known = FindWorldP2pDevice(world, name);
    // A peer that already owns a group has no role left to negotiate, so both connect and invite
    // stop here and name the command that joins its group.
    if (known != nullptr && known->group) {
        FailLine("peer %s: a group owner (\"%s\" on channel %u): join its group with `kqsim p2p join %s`\n",
                 name.c_str(), sim::air::ToText(known->group->ssid).c_str(), (unsigned)known->group->channel.number,
                 known->name.c_str());
        return false;
    }
    // The lookup in the air uses the configured name, because the user may have typed a device
    // name or an address instead. An unknown name and a device absent from the air both end as
    // null and share one message.
    sim::air::P2pDevice* peer = known != nullptr ? s.station.Air().FindP2p(known->name) : nullptr;
    if (peer == nullptr) {
        FailLine("peer %s: not in the world (a world name, device name or device address)\n", name.c_str());
        return false;
    }
    std::copy(peer->Config().deviceAddress.b.begin(), peer->Config().deviceAddress.b.end(), s.peer.begin());
    sim::DevicePortOutcome device = sim::CreateDevicePort(s.station);
    if (!device.ok) {
        FailLine("device port: not created (0x%08x)\n", (unsigned)device.port.headerStatus);
        return false;
    }
    s.port = device.port.portNumber;
    s.device = device;
    s.peerDevice = peer;
    s.own = sim::air::MacAddress{device.port.mac};
    std::printf("device port: %u, device address %s; peer %s (%s)\n", (unsigned)s.port, s.own.ToString().c_str(),
                peer->Config().name.c_str(), Mac(s.peer).c_str());
    Doc()["device"] = {{"port", s.port}, {"device_address", s.own.ToString()}, {"name", kDeviceName}};
    Doc()["peer"] = {{"name", peer->Config().name}, {"device_address", Mac(s.peer)}};
    sim::P2pAdvertisement adv;
    adv.deviceAddress = device.port.mac;
    adv.name = kDeviceName;
    // Both requests are made before either status is tested, so the failure line can show the two
    // results together.
    NDIS_STATUS a = sim::SetAdvertisement(s.station.Host(), s.port, adv);
    NDIS_STATUS l = sim::SetListenState(s.station.Host(), s.port, sim::kP2pListenHigh);
    if (a != NDIS_STATUS_SUCCESS || l != NDIS_STATUS_SUCCESS) {
        FailLine("advertisement 0x%08x, listen state 0x%08x: refused\n", (unsigned)a, (unsigned)l);
        return false;
    }
    // 2,000,000 units of 100 ns, which is 200 ms.
    ossim::SleepFor100ns(200LL * 10000);   // the listen channel granted
    return true;
}

// The client's road: the peer owns the group its response's Group ID names
// on its Operating Channel; the host's client port joins it.
bool JoinPeerGroup(const Options& options, Session& s, const sim::P2pIncomingFrame& rsp,
                   const sim::air::P2pDeviceConfig& peer, const sim::air::MacAddress& peerInterface) {
    // Attribute 15 is the Group ID, a 6-byte device address followed by the SSID. Attribute 17 is
    // the Operating Channel: three country bytes, the operating class, then the channel number.
    auto groupId = sim::P2pAttributeOf(rsp.ies, 15);
    auto operating = sim::P2pAttributeOf(rsp.ies, 17);
    // The SSID part must be 9 to 32 bytes: "DIRECT-" plus two characters at the least, and the
    // 802.11 limit at the most. The whole Group ID is therefore 15 to 38 bytes. These checks also
    // make the fixed offsets used below valid.
    if (!groupId || groupId->size() < 6 + 9 || groupId->size() > 6 + 32 || !operating || operating->size() != 5) {
        std::printf("group: the peer's response names no group (Group ID and Operating Channel)\n");
        Doc()["peer_group"] = nullptr;
        return false;
    }
    sim::air::P2pGroupConfig g;
    g.ssid.assign(groupId->begin() + 6, groupId->end());
    g.interfaceAddress = peerInterface;
    g.channel = sim::air::Channel::FromNumber((*operating)[4]);
    // The passphrase comes from the peer's configuration and not from a received frame, since no
    // WPS exchange hands it over.
    g.passphrase = peer.negotiation.groupPassphrase;
    g.groupFormation = true;   // provisioning by the handed passphrase
    if (!g.channel.IsValid()) {
        FailLine("group: operating channel %u is none of ours\n", (unsigned)(*operating)[4]);
        return false;
    }
    // A copy of the peer's configuration that now has a group, which P2pGoPeer is built from. The
    // caller's configuration stays without one.
    sim::air::P2pDeviceConfig owner = peer;
    owner.group = g;
    const std::string ssid = sim::air::ToText(g.ssid);
    std::printf("group: %s owns \"%s\" on channel %u, BSSID %s; the host's client port joins with the group's "
                "passphrase\n",
                peer.deviceName.c_str(), ssid.c_str(), (unsigned)g.channel.number, peerInterface.ToString().c_str());
    Doc()["peer_group"] = {{"ssid", ssid},        {"bssid", peerInterface.ToString()}, {"channel", g.channel.number},
                           {"owner", peer.name}, {"credentials", "passphrase"},     {"stopped", false}};
    sim::air::Medium& medium = s.station.Air().Medium();
    // Declared before go so that it is destroyed after it: go is given a raw pointer to this
    // object through AttachData.
    std::unique_ptr<sim::air::ApData> data;   // outlives the group owner
    std::unique_ptr<sim::air::P2pGoPeer> go;
    const sim::P2pGroupTarget target = sim::GroupTargetOf(g);
    bool ok = true;
    // P2pJoinTarget calls back with the host's address, and the owner is built at that point. The
    // owner must exist before its data side, because GroupDataConfig reads it, and the data side
    // is attached before Start. The returned pointer stays owned by this function.
    P2pJoinTarget(options, s.station, target, [&](const sim::air::MacAddress& self) -> sim::air::ApData* {
        go = std::make_unique<sim::air::P2pGoPeer>(medium, owner);
        data = std::make_unique<sim::air::ApData>(medium, GroupDataConfig(*go, self));
        go->AttachData(data.get());
        go->Start();
        ossim::SleepFor100ns(300LL * 10000);   // its first beacons
        return data.get();
    }, false, &ok, sim::P2pInterfaceAddress(s.own.b).data(), s.own.b.data());
    // go is still null if the callback did not run, and the report then keeps "stopped" as false.
    // The group is stopped before its data side is detached, so the running owner does not lose it
    // midway.
    if (go) {
        go->Stop();
        go->AttachData(nullptr);
        std::printf("stop: %s's group stopped\n", peer.deviceName.c_str());
        Doc()["peer_group"]["stopped"] = true;
    }
    return ok;
}

// Runs two exchanges, provision discovery and then GO negotiation, and leaves at the first one
// that fails. The intents decide who owns the group, and the result is that of the group run that
// follows, with the host as owner or as client.
bool Connect(const Options& options, Session& s) {
    const uint16_t method = options.pin.empty() ? kMethodPushButton : kMethodDisplay;
    std::printf("provisioning: %s\n", options.pin.empty() ? "push button" : "PIN (the peer displays it)");
    s.token = 1;
    // Taken before the send, as Receive needs it.
    size_t before = s.station.Host().IndicationCount();
    sim::P2pActionSend pd = Frame(s, WDI_P2P_ACTION_FRAME_PROVISION_DISCOVERY_REQUEST);
    pd.ies = sim::P2pProvisionWps(method);
    if (!Send(s, pd)) return false;
    if (!Receive(s, before)) return false;

    // The negotiation is a new dialog with its own token. The confirmation further down is built
    // by Frame too, so it carries the same token 2 as the request.
    s.token = 2;
    // Counted again so that the provision discovery response, already handled, is not taken for
    // the answer to the negotiation.
    before = s.station.Host().IndicationCount();
    sim::P2pActionSend req = Frame(s, WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_REQUEST);
    req.intent = (uint8_t)options.intent;
    req.tieBreaker = 1;
    // The device password the negotiation settles: the peer's PIN entered
    // here, or the push button.
    req.ies = sim::P2pNegotiationWps(options.pin.empty() ? sim::kWpsPasswordPushButton
                                                          : sim::kWpsPasswordUserSpecified);
    if (!Send(s, req)) return false;
    auto rsp = Receive(s, before);
    if (!rsp || rsp->frameType != WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_RESPONSE) return false;
    auto status = sim::P2pAttributeOf(rsp->ies, 0);
    auto intent = sim::P2pAttributeOf(rsp->ies, 4);
    // The peer agrees only with a one-byte status of 0 and a one-byte intent. A response that
    // lacks either is treated as a refusal.
    if (!status || status->size() != 1 || (*status)[0] != 0 || !intent || intent->size() != 1) {
        std::printf("negotiation: refused by the peer\n");
        Doc()["role"] = "none";
        return false;
    }
    // Drops the tie-breaker bit: a byte of 0x0E or 0x0F gives intent 7.
    const uint8_t peerIntent = (uint8_t)((*intent)[0] >> 1);
    // The last argument is the host's tie-breaker and must agree with req.tieBreaker above. With
    // intents 7 and 7 the host becomes owner through it. An empty result means that both sides
    // asked for 15, where no owner can be chosen.
    auto weGo = sim::WeAreGroupOwner((uint8_t)options.intent, peerIntent, true);
    sim::P2pActionSend conf = Frame(s, WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_CONFIRM);
    // Built for its default SSID alone. P2pGroupWithPeer later starts the group from another
    // default request, so the SSID confirmed here has to be the one that group uses.
    const sim::GroupOwnerRequest group;
    if (weGo && *weGo) {
        sim::P2pActionSend::GroupId g;
        std::copy(s.own.b.begin(), s.own.b.end(), g.deviceAddress.begin());
        g.ssid = group.ssid;
        conf.groupId = g;
    }
    std::vector<uint8_t> confirmed;
    // The confirmation goes out even when no owner could be chosen, which is why weGo is tested
    // after it. The elements the driver built are kept to read the operating channel from.
    if (!Send(s, conf, &confirmed)) return false;
    if (!weGo) {
        std::printf("role: none (both intents 15)\n");
        Doc()["role"] = "none";
        return false;
    }
    std::printf("role: %s (intent %d, the peer's %u%s)\n", *weGo ? "group owner" : "client", options.intent,
                (unsigned)peerIntent, options.intent == peerIntent ? ", our tie-breaker" : "");
    Doc()["role"] = *weGo ? "go" : "client";
    Doc()["intents"] = {{"ours", options.intent}, {"theirs", peerIntent}};
    // The peer leaves find for the group.
    const sim::air::P2pDeviceConfig peer = s.peerDevice->Config();
    // The configuration was copied first, so the steps below work on the copy and not on the
    // stopped device.
    s.peerDevice->Stop();
    // The device address is the fallback. Attribute 9, the Intended P2P Interface Address,
    // replaces it when the response carries one of exactly 6 bytes.
    sim::air::MacAddress peerInterface = peer.deviceAddress;
    if (auto a = sim::P2pAttributeOf(rsp->ies, 9); a && a->size() == 6) std::copy(a->begin(), a->end(), peerInterface.b.begin());
    if (*weGo) {
        // The peer now plays the client, so its identity is carried over from the device's
        // configuration. The interface address is the one settled above and may differ from the
        // device address.
        sim::air::P2pClientIdentity id;
        id.interfaceAddress = peerInterface;
        id.deviceAddress = peer.deviceAddress;
        id.name = peer.deviceName;
        id.configMethods = peer.configMethods;
        id.primaryType.assign(peer.primaryType.begin(), peer.primaryType.end());
        id.deviceCapability = peer.deviceCapability;
        // The group starts where the confirmation the driver sent says:
        // its Operating Channel (country, class, channel).
        uint8_t channel = 0, operatingClass = 0;
        // Byte 3 is the class and byte 4 the channel, so a body ending in 81, 6 gives class 81 and
        // channel 6. Without the attribute both stay 0, and P2pGroupWithPeer takes channel 0 as
        // leaving the choice to the driver.
        if (auto op = sim::P2pAttributeOf(confirmed, 17); op && op->size() == 5) {
            operatingClass = (*op)[3];
            channel = (*op)[4];
        } else {
            std::printf("group: the confirmation names no Operating Channel; the driver chooses\n");
        }
        return P2pGroupWithPeer(options, s.station, s.device, id, channel, operatingClass);
    }
    return JoinPeerGroup(options, s, *rsp, peer, peerInterface);
}

// One request and one response. The result is true only when the peer accepts, so a refusal makes
// the command fail just as a lost answer does.
bool Invite(const Options& options, Session& s) {
    s.token = 1;
    size_t before = s.station.Host().IndicationCount();
    sim::P2pActionSend inv = Frame(s, WDI_P2P_ACTION_FRAME_INVITATION_REQUEST);
    // The lowest bit is the invitation type: 1 re-invokes a persistent group, 0 invites into an
    // active one.
    inv.invitationFlags = options.persistent ? 1 : 0;
    sim::P2pActionSend::GroupId g;
    // The Group ID pairs the SSID with the owner's device address, so the address depends on whose
    // group is meant: the peer's when re-invoking, the host's otherwise.
    if (options.persistent) {
        g.deviceAddress = s.peer;   // the peer's persistent group, the peer its owner
    } else {
        std::copy(s.own.b.begin(), s.own.b.end(), g.deviceAddress.begin());
    }
    g.ssid = "DIRECT-kq-KqSimHost";
    inv.groupId = g;
    inv.operatingChannel = 6;
    std::printf("invitation: %s\n", options.persistent ? "re-invoke the peer's persistent group" : "join our group");
    if (!Send(s, inv)) return false;
    auto rsp = Receive(s, before);
    if (!rsp || rsp->frameType != WDI_P2P_ACTION_FRAME_INVITATION_RESPONSE) return false;
    auto status = sim::P2pAttributeOf(rsp->ies, 0);
    // A missing status, or one that is not a single byte, counts as refused.
    const bool accepted = status && status->size() == 1 && (*status)[0] == 0;
    std::printf("invitation: %s\n", accepted ? "accepted" : "refused");
    Doc()["invitation"] = accepted ? "accepted" : "refused";
    return accepted;
}

}  // namespace

// Entry point for both commands. Any first argument other than "connect" runs the invitation, so
// the caller has to sort out unknown words beforehand.
bool RunP2pExchange(const Options& options, sim::SimStation& station, const sim::World& world) {
    Session s(station);
    bool ok = SetUp(options, world, s);
    if (ok) ok = options.args[0] == "connect" ? Connect(options, s) : Invite(options, s);
    // Written whether or not the exchange succeeded, so a failed run still reports the frames that
    // were seen up to that point. The array is empty when SetUp failed.
    Doc()["frames"] = s.frames;
    return ok;
}

}  // namespace kqsim
