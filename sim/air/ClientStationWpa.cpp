// A client station's WPA2-PSK side (see ClientStationWpa.h).
#include "sim/air/ClientStationWpa.h"

#include <algorithm>

#include "sim/crypto/Ccmp.h"
#include "sim/crypto/WpaKeys.h"

namespace sim::air {
namespace {

constexpr size_t kHeader = 24;
const uint8_t kSnapEapol[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8E};

// The 0x80 bit of a data frame's first byte marks QoS, which adds two bytes: 26 instead of 24. `f`
// must not be empty.
size_t HeaderLength(const std::vector<uint8_t>& f) { return kHeader + ((f[0] & 0x80) ? 2 : 0); }

}  // namespace

// The PMK comes from passphrase and SSID, so both must match the access point's. The station's RSN
// element must equal the one in its association request, because the authenticator compares them
// in message 2.
ClientStationWpa::ClientStationWpa(ClientStation& station, const std::string& ssid, const std::string& passphrase,
                                   Bytes apRsnElement)
    : station_(station) {
    wpa::HandshakeConfig h;
    h.pmk = crypto::PassphraseToPmk(passphrase, Bytes(ssid.begin(), ssid.end()));
    std::copy(station.Bssid().b.begin(), station.Bssid().b.end(), h.authenticator.begin());
    std::copy(station.Address().b.begin(), station.Address().b.end(), h.supplicant.begin());
    h.apRsnElement = std::move(apRsnElement);
    h.staRsnElement = RsnElement();
    handshake_ = std::make_unique<wpa::WpaHandshake>(wpa::Role::Supplicant, h);
}

ClientStationWpa::~ClientStationWpa() = default;

ClientStationWpa::Bytes ClientStationWpa::RsnElement() {
    // AssocElements' element: the bytes after the SSID and the two rate elements.
    Bytes all = ClientStation::AssocElements("", true);
    // Steps by two bytes plus the element's length: SSID 2, rates 10 and extended rates 6 put the
    // RSN element at offset 18, and 22 bytes are returned.
    for (size_t at = 0; at + 2 <= all.size(); at += 2u + all[at + 1]) {
        if (all[at] == 48) return Bytes(all.begin() + (long)at, all.begin() + (long)(at + 2 + all[at + 1]));
    }
    return {};
}

int ClientStationWpa::GroupKeys() const { return handshake_->GroupKeysReceived(); }

// Returns nothing until the pairwise key is installed, or if the frame is shorter than its header.
// Each success uses up one packet number.
std::optional<ClientStationWpa::Bytes> ClientStationWpa::Protect(const Bytes& frame) {
    if (!pairwiseInstalled_ || frame.size() < kHeader) return std::nullopt;
    const size_t at = HeaderLength(frame);
    if (frame.size() < at) return std::nullopt;
    Bytes header(frame.begin(), frame.begin() + (long)at);
    // Set before encrypting, because CCMP authenticates the header along with the body.
    header[1] = (uint8_t)(header[1] | kFcProtected);
    // The increment comes first, so packet numbers start at 1. One must not be used twice under
    // the same key.
    Bytes sealed = crypto::CcmpEncrypt(tk_.data(), header, ++txPn_, 0, Bytes(frame.begin() + (long)at, frame.end()));
    header.insert(header.end(), sealed.begin(), sealed.end());
    return header;
}

// The group bit of address 1 selects key and replay counter. Poll has already checked that the
// frame holds at least 24 bytes.
std::optional<ClientStationWpa::Bytes> ClientStationWpa::Unprotect(const Bytes& f) {
    const size_t at = HeaderLength(f);
    if (f.size() < at) return std::nullopt;
    const bool group = (f[4] & 1) != 0;
    const Bytes& key = group ? gtk_ : tk_;
    // A key not yet received is empty, so the frame is refused here.
    if (key.size() != 16) return std::nullopt;
    const Bytes header(f.begin(), f.begin() + (long)at);
    const Bytes body(f.begin() + (long)at, f.end());
    // The key id is in the top two bits of the fourth CCMP header byte: 0x60 means key 1. A frame
    // under another group key is refused before decryption.
    if (group && body.size() >= 4 && ((body[3] >> 6) & 3) != gtkIndex_) return std::nullopt;
    auto r = crypto::CcmpDecrypt(key.data(), header, body);
    uint64_t& last = group ? rxGroupPn_ : rxPn_;
    if (!r || r->pn <= last) return std::nullopt;
    // Raised only after the frame has verified; otherwise a damaged frame with a high number would
    // shut out good ones.
    last = r->pn;
    Bytes out = header;
    out[1] = (uint8_t)(out[1] & ~kFcProtected);
    out.insert(out.end(), r->plain.begin(), r->plain.end());
    return out;
}

// Order matters: the reply is sent first and the key installed after it, so message 4 still leaves
// in the clear.
bool ClientStationWpa::OnEapol(const Bytes& eapol) {
    wpa::ReceiveResult r = handshake_->Receive(eapol);
    if (!r.accepted) {
        refused_++;
        return false;
    }
    const bool pairwiseBefore = pairwiseInstalled_;
    if (r.reply) {
        Bytes frame = station_.Data(station_.Bssid(), 0x888E, *r.reply, false, sequence_);
        // Sequence numbers have 12 bits: 4095 is followed by 0. SendData draws on the same
        // counter.
        sequence_ = (uint16_t)((sequence_ + 1) & 0xFFF);
        // Message 2 and 4 go in the clear; a group message's answer under the PTK.
        if (pairwiseBefore) {
            auto sealed = Protect(frame);
            if (sealed) frame = std::move(*sealed);
        }
        station_.Send(frame);
    }
    // Runs once. A repeated message 3 must not reset the counters, or packet numbers would be
    // reused under the same key.
    if (handshake_->PairwiseComplete() && !pairwiseInstalled_) {
        tk_ = handshake_->Ptk().tk;
        txPn_ = rxPn_ = 0;
        pairwiseInstalled_ = true;
    }
    // Counting restarts from the access point's own counter only when the key or its index
    // changes. A resend of the same key keeps the count, so old group frames stay refused.
    if (handshake_->Gtk() != gtk_ || handshake_->GtkIndex() != gtkIndex_) {
        gtk_ = handshake_->Gtk();
        gtkIndex_ = handshake_->GtkIndex();
        rxGroupPn_ = handshake_->GtkRsc();
    }
    return true;
}

// Decryption comes before the EAPOL test, so protected group-key messages reach the handshake as
// well. Management frames stay pending in the station.
std::vector<ClientStationWpa::Bytes> ClientStationWpa::Poll() {
    std::vector<Bytes> out;
    for (Bytes& f : station_.Received(-2)) {
        if (f.size() < kHeader) continue;
        const bool wasProtected = (f[1] & kFcProtected) != 0;
        if (wasProtected) {
            auto plain = Unprotect(f);
            if (!plain) {
                dropped_++;
                continue;
            }
            f = std::move(*plain);
        }
        const size_t at = HeaderLength(f);
        const bool eapol = f.size() >= at + 8 && std::equal(kSnapEapol, kSnapEapol + 8, f.begin() + (long)at);
        if (eapol) {
            (void)OnEapol(Bytes(f.begin() + (long)(at + 8), f.end()));
            continue;
        }
        // Keyed, only EAPOL may come in the clear.
        if (pairwiseInstalled_ && !wasProtected) {
            clearDropped_++;
            continue;
        }
        out.push_back(std::move(f));
    }
    return out;
}

// Before the pairwise key is installed the frame goes out in the clear, so callers that need
// protection check Keyed first.
bool ClientStationWpa::SendData(const MacAddress& dest, uint16_t etherType, const Bytes& payload, bool powerSave) {
    Bytes frame = station_.Data(dest, etherType, payload, powerSave, sequence_);
    sequence_ = (uint16_t)((sequence_ + 1) & 0xFFF);
    if (pairwiseInstalled_) {
        auto sealed = Protect(frame);
        if (!sealed) return false;
        frame = std::move(*sealed);
    }
    return station_.Send(frame);
}

}  // namespace sim::air
