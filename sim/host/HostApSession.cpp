// The host's side of a running soft AP (see HostApSession.h).
#include "sim/host/HostApSession.h"

#include <algorithm>

#include "Common/KqBase.h"
#include "Common/ap/ApMlme.h"
#include "Common/mlme/Mlme.h"
#include "os/wdi_ids.h"
#include "ossim/control.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "sim/host/HostSupplicant.h"
#include "sim/host/SimStation.h"

namespace sim {
namespace {

// Plays the host of a running access point by polling what the simulated host has recorded. Begin
// comes first: it fixes the port, the BSSID and the two positions from which records are read, and
// on WPA2-PSK creates the authenticator. Service then works through new indications and frames,
// which update the station table, feed the authenticator, are relayed or are kept for the host.
// Sending relies on the same table and on the handshake's state, so it works only as far as
// Service has caught up.
const uint8_t kSnap[6] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};
// The RSN element of a WPA2-PSK network with CCMP, as the driver's beacon carries it.
const uint8_t kRsnCcmpPsk[22] = {48, 20, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4,
                                 1,  0,  0x00, 0x0F, 0xAC, 2, 0, 0};

}  // namespace

// The station is held by reference and must outlive the session; the request is copied.
HostApSession::HostApSession(SimStation& station, const ApRequest& request, Responder respond)
    : station_(station), request_(request), respond_(std::move(respond)) {}

HostApSession::~HostApSession() = default;

HostApSession::Responder HostApSession::DriverResponder(SimStation& station) {
    return [&station](const ApAssociationRequest& request, bool accept) {
        ApAnswer answer;
        answer.accept = accept;
        auto out = station.AnswerAssociation(request, answer);
        // Both are needed: the task has completed, and the driver reported success for it.
        return out.completion.has_value() && out.headerStatus == NDIS_STATUS_SUCCESS;
    };
}

bool HostApSession::Begin(std::string* error) {
    if (!station_.ApPort()) {
        if (error) *error = "no access point runs";
        return false;
    }
    bssid_ = station_.ApPort()->mac;
    port_ = station_.ApPort()->portNumber;
    // Starting at the current counts keeps records from before the session from being replayed.
    indicationsSeen_ = station_.Host().IndicationCount();
    framesSeen_ = station_.Host().Datapath().ReceivedCount();
    // For other values auth_ stays null, which the rest of the class reads as a network without a
    // handshake.
    if (request_.auth != kAuthRsnaPsk) return true;
    ApAuthConfig c;
    c.passphrase = request_.passphrase;
    c.ssid = request_.ssid;
    c.bssid = bssid_;
    c.apRsnElement.assign(kRsnCcmpPsk, kRsnCcmpPsk + sizeof kRsnCcmpPsk);
    SimHost& host = station_.Host();
    // The port is copied into the add-key callback, which therefore does not depend on the
    // session's fields.
    const uint16_t port = port_;
    auth_ = std::make_unique<HostApAuth>(
        c, [this](const Bytes& f) { Transmit(f, true); },
        [&host, port](const Bytes& tlvs) {
            RequestOptions o;
            o.wdiPortId = port;
            return host.SendRaw(OID_WDI_SET_ADD_CIPHER_KEYS, tlvs, o).status;
        });
    NDIS_STATUS s = auth_->InstallGroupKey();
    if (s != NDIS_STATUS_SUCCESS) {
        if (error) *error = "adding the group key failed";
        return false;
    }
    return true;
}

void HostApSession::Transmit(const Bytes& frame, bool exempt) {
    HostDatapath& dp = station_.Host().Datapath();
    if (exempt) {
        // 802.1X frames wait for the driver to give them back, as the
        // keys a message brings are installed once it is sent.
        HostSupplicant::ThroughDatapath(dp, port_, WDI_PEER_ANY, 0)(frame);
        return;
    }
    (void)dp.Queue({frame});
    // Queueing only stores the frame; this call tells the driver that there is something to fetch.
    dp.Send(port_, WDI_PEER_ANY, 0);
}

bool HostApSession::SendTo(const Mac& station, uint16_t etherType, const Bytes& payload) {
    auto it = stations_.find(station);
    if (it == stations_.end() || !Ready(station)) return false;
    const Bytes frame = HostFrame(station, etherType, payload);
    Transmit(frame, false);
    it->second.fromHost++;
    // Counts what follows the 24-byte header: the 8 bytes of LLC/SNAP and the payload, so a
    // 100-byte payload adds 108.
    it->second.fromHostBytes += frame.size() - 24;
    return true;
}

void HostApSession::SendToAll(uint16_t etherType, const Bytes& payload) {
    const Bytes frame = HostFrame({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, etherType, payload);
    Transmit(frame, false);
    for (auto& [m, s] : stations_) {
        // One broadcast frame goes out, yet it is counted for each station that is ready; the bool
        // adds 0 or 1.
        s.fromHost += Ready(m);
        s.fromHostBytes += Ready(m) ? frame.size() - 24 : 0;
    }
}

HostApSession::Bytes HostApSession::HostFrame(const Mac& da, uint16_t etherType, const Bytes& payload) {
    Bytes f = {0x08, 0x02, 0, 0};
    f.insert(f.end(), da.begin(), da.end());
    f.insert(f.end(), bssid_.begin(), bssid_.end());
    f.insert(f.end(), bssid_.begin(), bssid_.end());
    // This counter also numbers the relayed frames in OnFrame, while the authenticator numbers its
    // own. The number wraps after 4095.
    f.push_back((uint8_t)(sequence_ << 4));
    f.push_back((uint8_t)(sequence_ >> 4));
    sequence_ = (uint16_t)((sequence_ + 1) & 0xFFF);
    f.insert(f.end(), kSnap, kSnap + 6);
    f.push_back((uint8_t)(etherType >> 8));
    f.push_back((uint8_t)etherType);
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

bool HostApSession::Ready(const Mac& station) const {
    auto it = stations_.find(station);
    if (it == stations_.end() || !it->second.associated) return false;
    // On an open network association is enough; on WPA2 the handshake must also have ended with
    // the pairwise key added.
    return !it->second.wpa2 || (auth_ && auth_->StateOf(station) == HostApAuth::State::Done);
}

void HostApSession::OnIndication(uint32_t status, const Bytes& tlvs) {
    const int64_t now = ossim::Now100ns();
    if (status == (uint32_t)NDIS_STATUS_WDI_INDICATION_AP_ASSOCIATION_REQUEST_RECEIVED) {
        auto req = DecodeApAssociationRequest(tlvs);
        if (!req) return;
        const Mac addr = req->peer;
        const Bytes& body = req->body;
        // The station's RSN element, whole: a WPA2 network takes none without one.
        Bytes rsn;
        // The elements start after the fixed fields: capability and listen interval make 4 bytes,
        // and a reassociation adds the 6-byte address of the current access point. The walk stops
        // at the first element that would run past the body.
        for (size_t at = req->reassoc ? 10 : 4; at + 2 <= body.size() && at + 2 + body[at + 1] <= body.size();
             at += 2u + body[at + 1]) {
            if (body[at] == 48) rsn.assign(body.begin() + (long)at, body.begin() + (long)(at + 2 + body[at + 1]));
        }
        const bool wpa2 = auth_ != nullptr;
        const bool accept = !wpa2 || !rsn.empty();
        // The responder is called for a refusal too, since the station must be told. Only an
        // acceptance that the driver took leads on to a join.
        if (!respond_ || !respond_(*req, accept) || !accept) {
            events_.push_back({Event::Kind::Refused, addr, 0, now});
            return;
        }
        // A returning station gets its old record back, so its frame counts carry on.
        Station& s = stations_[addr];
        s.address = addr;
        s.associated = true;
        s.wpa2 = wpa2;
        events_.push_back({Event::Kind::Join, addr, 0, now});
        // Message 1 follows the association response, as the station can take part in the
        // handshake only once associated.
        if (wpa2) auth_->Join(addr, rsn, now);
        return;
    }
    if (status == (uint32_t)NDIS_STATUS_WDI_INDICATION_DISASSOCIATION) {
        auto d = ParseDisassociation(tlvs);
        if (!d) return;
        Mac addr;
        std::copy(d->peer.b.begin(), d->peer.b.end(), addr.begin());
        auto it = stations_.find(addr);
        // The record stays after the station has left, so its counts and the reason can still be
        // read.
        if (it != stations_.end()) {
            it->second.associated = false;
            it->second.leaveReason = d->reason;
        }
        if (auth_) auth_->Leave(addr);
        events_.push_back({Event::Kind::Leave, addr, d->reason, now});
    }
}

void HostApSession::OnFrame(const Bytes& f) {
    if (f.size() < 24 || ((f[0] >> 2) & 3) != 2) return;
    // The authenticator looks first, so the EAPOL frames of its stations are neither relayed nor
    // counted.
    if (auth_ && auth_->OnReceived(f, ossim::Now100ns())) return;
    // As the driver hands a station's frame up: DA | SA | BSSID.
    Mac da, sa;
    std::copy(f.begin() + 4, f.begin() + 10, da.begin());
    std::copy(f.begin() + 10, f.begin() + 16, sa.begin());
    auto from = stations_.find(sa);
    if (from == stations_.end() || !from->second.associated) return;
    // A group address or any other address not in the table falls through to the host below.
    auto to = stations_.find(da);
    if (to != stations_.end() && to->second.associated && da != sa) {
        // Routed on, as the host's own frame: the driver sends every frame
        // of the host with the access point as its source (address 3).
        Bytes out = {0x08, 0x02, 0, 0};
        out.insert(out.end(), da.begin(), da.end());
        out.insert(out.end(), bssid_.begin(), bssid_.end());
        out.insert(out.end(), bssid_.begin(), bssid_.end());
        out.push_back((uint8_t)(sequence_ << 4));
        out.push_back((uint8_t)(sequence_ >> 4));
        sequence_ = (uint16_t)((sequence_ + 1) & 0xFFF);
        out.insert(out.end(), f.begin() + 24, f.end());
        Transmit(out, false);
        from->second.relayedFrom++;
        to->second.relayedTo++;
        return;
    }
    from->second.toHost++;
    const size_t header = (f[0] & 0x80) != 0 ? 26 : 24;   // a QoS data frame carries its QoS control
    from->second.toHostBytes += f.size() > header ? f.size() - header : 0;
    hostFrames_.push_back(f);
}

void HostApSession::Service() {
    // This is a copy, so indications that arrive while these are handled wait for the next call.
    // Indications go before frames because a station must be in the table before its frames count.
    std::vector<IndicationRecord> ind = station_.Host().Indications();
    for (; indicationsSeen_ < ind.size(); indicationsSeen_++) {
        const IndicationRecord& r = ind[indicationsSeen_];
        // Records of other ports are skipped, but the position still moves past them.
        if (r.header.PortId != port_) continue;
        OnIndication((uint32_t)r.statusCode, r.tlvs);
    }
    for (const ReceivedFrame& f : station_.Host().Datapath().ReceivedSince(framesSeen_)) {
        framesSeen_++;
        OnFrame(f.bytes);
    }
    if (!auth_) return;
    auth_->Service(ossim::Now100ns());
    // A station whose handshake failed is sent away (4-way handshake timeout).
    for (auto& [addr, s] : stations_) {
        // StateOf also answers Failed for a station it does not know, so the association is tested
        // first. The flag set below keeps the disconnect from being asked for on each call.
        if (!s.associated || !s.wpa2 || s.sentAway || auth_->StateOf(addr) != HostApAuth::State::Failed) continue;
        s.sentAway = true;
        air::MacAddress peer;
        std::copy(addr.begin(), addr.end(), peer.b.begin());
        (void)station_.DisconnectApPeer(peer, 15);
    }
}

bool HostApSession::ForgetFrames() {
    // Handles what is still unread first, as the records are about to go.
    Service();
    if (!station_.Host().Datapath().ForgetRecords()) return false;
    // The received records start again from empty, so the position must too; the host's
    // indications are not cleared, and theirs stays.
    framesSeen_ = 0;
    hostFrames_.clear();
    return true;
}

void HostApSession::Run(int64_t for100ns, const std::function<void()>& eachStep, int64_t step100ns) {
    const int64_t end = ossim::Now100ns() + for100ns;
    do {
        Service();
        if (eachStep) eachStep();
        // The last sleep is cut to the time left, but never to zero. If only sleeping advances the
        // clock, 120000 units in steps of 50000 sleep 50000, 50000 and 20000.
        ossim::SleepFor100ns(std::min(step100ns, std::max<int64_t>(end - ossim::Now100ns(), 1)));
    } while (ossim::Now100ns() < end);
    // Picks up what arrived during the last sleep.
    Service();
}

}  // namespace sim
