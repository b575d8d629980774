// The host's WPA2-PSK authenticator for its soft AP (see HostApAuth.h).
#include "sim/host/HostApAuth.h"

#include <algorithm>

#include "sim/crypto/WpaKeys.h"
#include "sim/host/HostKeys.h"
#include "sim/wpa/SimRandom.h"

namespace sim {
namespace {

// Runs the access point's end of the WPA2-PSK 4-way handshake, one Peer per station. Joining
// creates the handshake and sends its first message; received EAPOL frames advance it until the
// pairwise key can be added; the periodic service call resends what stays unanswered and gives up
// in the end. Messages leave through one send routine, which shares a sequence counter among the
// stations and stamps the time the retry check reads.
const uint8_t kSnapEapol[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8E};

}  // namespace

struct HostApAuth::Peer {
    std::unique_ptr<wpa::WpaHandshake> handshake;
    State state = State::Running;
    std::string error;
    int64_t sentAt = 0;
    int retries = 0;
    bool keyInstalled = false;
};

HostApAuth::HostApAuth(ApAuthConfig config, Transmit transmit, AddKey addKey)
    : config_(std::move(config)), transmit_(std::move(transmit)), addKey_(std::move(addKey)) {
    // The key depends on both passphrase and SSID, so the SSID here must be the one the network
    // announces. It is derived once and shared by all handshakes.
    pmk_ = crypto::PassphraseToPmk(config_.passphrase, config_.ssid);
    gtk_ = config_.gtk;
    // CCMP takes a 16-byte key; a configured key of another length, the empty one included, is
    // replaced.
    if (gtk_.size() != 16) {
        gtk_ = RandomBytes("soft AP group key " + std::string(config_.ssid.begin(), config_.ssid.end()), 16);
    }
}

HostApAuth::~HostApAuth() = default;

NDIS_STATUS HostApAuth::InstallGroupKey() {
    // Join puts the same key and index into each handshake, so the driver and the stations end up
    // with the same group key.
    return addKey_(AddCipherKeyTlvs(GroupKeyInfo(gtk_, kGtkIndex, 0, HostCipher::Ccmp)));
}

void HostApAuth::Join(const Mac& station, const std::vector<uint8_t>& staRsnElement, int64_t now100ns) {
    wpa::HandshakeConfig h;
    h.pmk = pmk_;
    h.authenticator = config_.bssid;
    h.supplicant = station;
    h.apRsnElement = config_.apRsnElement;
    h.staRsnElement = staRsnElement;
    h.gtk = gtk_;
    h.gtkIndex = kGtkIndex;
    auto p = std::make_unique<Peer>();
    p->handshake = std::make_unique<wpa::WpaHandshake>(wpa::Role::Authenticator, h);
    Peer& peer = *p;
    // Replacing the entry drops an earlier handshake with its state and retry count. The reference
    // taken above stays valid, as the Peer itself does not move.
    peers_[station] = std::move(p);
    Send(station, peer, peer.handshake->Start(), now100ns);
}

void HostApAuth::Leave(const Mac& station) { peers_.erase(station); }

void HostApAuth::Send(const Mac& station, Peer& p, const std::vector<uint8_t>& eapol, int64_t now100ns) {
    // FromDS: the station | the BSSID | the BSSID (the authenticator sends), then LLC/SNAP.
    std::vector<uint8_t> f = {0x08, 0x02, 0, 0};
    f.insert(f.end(), station.begin(), station.end());
    f.insert(f.end(), config_.bssid.begin(), config_.bssid.end());
    f.insert(f.end(), config_.bssid.begin(), config_.bssid.end());
    // The sequence number fills the upper 12 bits above a zero fragment number: 0x123 goes out as
    // 0x30, 0x12.
    f.push_back((uint8_t)(sequence_ << 4));
    f.push_back((uint8_t)(sequence_ >> 4));
    sequence_ = (uint16_t)((sequence_ + 1) & 0xFFF);
    f.insert(f.end(), kSnapEapol, kSnapEapol + 8);
    f.insert(f.end(), eapol.begin(), eapol.end());
    p.sentAt = now100ns;
    transmit_(f);
}

bool HostApAuth::OnReceived(const std::vector<uint8_t>& f, int64_t now100ns) {
    // As the driver indicates it: address 2 the station, no QoS field, LLC/SNAP.
    if (f.size() < 32 || ((f[0] >> 2) & 3) != 2) return false;
    // The QoS bit makes the header 26 bytes, so the size is checked again: such a frame needs 34
    // bytes, not 32.
    const size_t at = 24 + ((f[0] & 0x80) ? 2 : 0);
    if (f.size() < at + 8 || !std::equal(kSnapEapol, kSnapEapol + 8, f.begin() + (long)at)) return false;
    Mac station;
    std::copy(f.begin() + 10, f.begin() + 16, station.begin());
    auto it = peers_.find(station);
    if (it == peers_.end()) return false;
    Peer& p = *it->second;
    // Still reported as consumed, so the caller does not take the EAPOL frame for ordinary data.
    if (p.state == State::Failed) return true;
    wpa::ReceiveResult r = p.handshake->Receive(std::vector<uint8_t>(f.begin() + (long)(at + 8), f.end()));
    if (!r.accepted) {
        refused_++;
        return true;
    }
    p.retries = 0;
    if (r.reply) Send(station, p, *r.reply, now100ns);
    if (p.handshake->PairwiseComplete() && !p.keyInstalled) {
        // Set before the result is known, so a failed add is not tried again by a later message.
        p.keyInstalled = true;
        NDIS_STATUS s = addKey_(AddCipherKeyTlvs(PairwiseKeyInfo(p.handshake->Ptk().tk, station, HostCipher::Ccmp)));
        if (s != NDIS_STATUS_SUCCESS) {
            p.state = State::Failed;
            p.error = "adding the pairwise key failed";
        } else {
            p.state = State::Done;
        }
    }
    return true;
}

void HostApAuth::Service(int64_t now100ns) {
    for (auto& [station, p] : peers_) {
        if (p->state == State::Failed || !p->handshake->AwaitingAnswer()) continue;
        if (now100ns - p->sentAt < kRetry100ns) continue;
        // With timely calls a silent station gets the message at 0, 1, 2 and 3 s and fails at 4 s.
        if (p->retries >= kRetries) {
            p->state = State::Failed;
            p->error = "no answer from the station";
            continue;
        }
        auto again = p->handshake->Retransmit();
        if (!again) continue;
        p->retries++;
        Send(station, *p, *again, now100ns);
    }
}

HostApAuth::State HostApAuth::StateOf(const Mac& station) const {
    auto it = peers_.find(station);
    return it == peers_.end() ? State::Failed : it->second->state;
}

std::string HostApAuth::ErrorOf(const Mac& station) const {
    auto it = peers_.find(station);
    return it == peers_.end() ? "unknown station" : it->second->error;
}

}  // namespace sim
