// The host's WPA2-PSK supplicant (see HostSupplicant.h).
#include "sim/host/HostSupplicant.h"

#include <algorithm>
#include <cstdio>

#include "os/wdi_ids.h"
#include "ossim/control.h"
#include "sim/crypto/WpaKeys.h"
#include "sim/host/HostDatapath.h"
#include "sim/host/SimHost.h"

namespace sim {
namespace {

const uint8_t kSnapEapol[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8E};

}  // namespace

HostSupplicant::HostSupplicant(SupplicantConfig config, Transmit transmit, AddKey addKey, Report report)
    : config_(std::move(config)), transmit_(std::move(transmit)), addKey_(std::move(addKey)), report_(std::move(report)) {
    wpa::HandshakeConfig h;
    h.pmk = config_.pmk.empty() ? crypto::PassphraseToPmk(config_.passphrase, config_.ssid) : config_.pmk;
    h.authenticator = config_.ap;
    h.supplicant = config_.self;
    h.apRsnElement = config_.apRsnElement;
    h.staRsnElement = config_.staRsnElement;
    h.cipher = config_.cipher == HostCipher::Ccmp ? wpa::PairwiseCipher::Ccmp : wpa::PairwiseCipher::Tkip;
    h.descriptor = config_.wpa ? wpa::Descriptor::Wpa : wpa::Descriptor::Rsn;
    h.ftPmkR1Name = config_.ftPmkR1Name;
    h.ftMde = config_.ftMde;
    h.ftFte = config_.ftFte;
    handshake_ = std::make_unique<wpa::WpaHandshake>(wpa::Role::Supplicant, h);
}

HostSupplicant::Transmit HostSupplicant::ThroughDatapath(HostDatapath& datapath, WDI_PORT_ID port, WDI_PEER_ID peer,
                                                         WDI_EXTENDED_TID tid) {
    return [&datapath, port, peer, tid](const std::vector<uint8_t>& frame) {
        // 802.1X frames go unprotected until the pairwise key is in place.
        PNET_BUFFER_LIST list = datapath.QueueExempt({frame}, 2);
        datapath.Send(port, peer, tid);
        // As a system host does, the keys a message brings are installed
        // once the driver has given the answer back (sent), not while it is
        // still on its way out.
        // Waited for as an event, so the answer moves on at the instant the
        // driver gives it back, whatever order the threads run in.
        (void)datapath.WaitCompletionOf(list, 1000 * 10000);
    };
}

HostSupplicant::AddKey HostSupplicant::ThroughProperty(SimHost& host) {
    return [&host](const std::vector<uint8_t>& tlvs) { return host.SendRaw(OID_WDI_SET_ADD_CIPHER_KEYS, tlvs).status; };
}

bool HostSupplicant::OnReceived(const std::vector<uint8_t>& f) {
    // Native 802.11 data from the access point: A2 the BSSID, then LLC/SNAP 0x888E.
    if (f.size() < 24 || ((f[0] >> 2) & 3) != 2) return false;
    const size_t at = 24 + ((f[0] & 0x80) ? 2 : 0);
    if (f.size() < at + 8 || !std::equal(kSnapEapol, kSnapEapol + 8, f.begin() + (long)at)) return false;
    if (!std::equal(config_.ap.begin(), config_.ap.end(), f.begin() + 10)) return false;
    if (state_ == SupplicantState::Failed) return true;
    wpa::ReceiveResult r = handshake_->Receive(std::vector<uint8_t>(f.begin() + (long)(at + 8), f.end()));
    if (!r.accepted) {
        refused_++;
        return true;
    }
    if (r.reply) {
        // ToDS: BSSID | own | BSSID, non-QoS, then the LLC header and the answer.
        std::vector<uint8_t> out = {0x08, 0x01, 0, 0};
        out.insert(out.end(), config_.ap.begin(), config_.ap.end());
        out.insert(out.end(), config_.self.begin(), config_.self.end());
        out.insert(out.end(), config_.ap.begin(), config_.ap.end());
        out.push_back((uint8_t)(sequence_ << 4));
        out.push_back((uint8_t)(sequence_ >> 4));
        sequence_ = (uint16_t)((sequence_ + 1) & 0xFFF);
        out.insert(out.end(), kSnapEapol, kSnapEapol + 8);
        out.insert(out.end(), r.reply->begin(), r.reply->end());
        transmit_(out);
    }
    // Message 3 brings the PTK (and, but for WPA, a GTK); every group message a GTK.
    if (handshake_->PairwiseComplete() && !pairwiseInstalled_) {
        pairwiseInstalled_ = true;
        if (!Install(AddCipherKeyTlvs(PairwiseKeyInfo(handshake_->Ptk().tk, config_.ap, config_.cipher)),
                     "pairwise key")) {
            return true;
        }
    }
    if (handshake_->GroupKeysReceived() != groupKeys_) {
        const bool first = groupKeys_ == 0;
        groupKeys_ = handshake_->GroupKeysReceived();
        if (!Install(AddCipherKeyTlvs(GroupKeyInfo(handshake_->Gtk(), handshake_->GtkIndex(), handshake_->GtkRsc(),
                                                   config_.groupCipher)),
                     "group key")) {
            return true;
        }
        // With management frame protection the IGTK comes with each GTK.
        const wpa::WpaHandshake& h = *handshake_;
        if (!h.Igtk().empty() && (h.Igtk() != igtk_ || h.IgtkIndex() != igtkIndex_)) {
            igtk_ = h.Igtk();
            igtkIndex_ = h.IgtkIndex();
            if (!Install(AddCipherKeyTlvs(IgtkKeyInfo(h.Igtk(), h.IgtkIndex(), h.IgtkIpn())), "IGTK")) return true;
        }
        if (first) Finish(true, "");
    }
    return true;
}

bool HostSupplicant::Install(const std::vector<uint8_t>& tlvs, const char* what) {
    NDIS_STATUS s = addKey_(tlvs);
    if (s != NDIS_STATUS_SUCCESS) {
        char text[96];
        snprintf(text, sizeof text, "adding the %s failed: 0x%08X", what, (unsigned)s);
        if (keyFailure_.empty()) keyFailure_ = text;
        Finish(false, text);
        return false;
    }
    keysInstalled_++;
    return true;
}

size_t HostSupplicant::Poll(const HostDatapath& datapath) {
    const std::vector<ReceivedFrame> fresh = datapath.ReceivedSince(polled_);
    size_t taken = 0;
    for (const ReceivedFrame& f : fresh) {
        polled_++;
        taken += OnReceived(f.bytes);
    }
    return taken;
}

void HostSupplicant::Abandon(const std::string& why) {
    if (state_ == SupplicantState::Running) Finish(false, why);
}

void HostSupplicant::Finish(bool done, const std::string& why) {
    if (state_ != SupplicantState::Running) return;
    state_ = done ? SupplicantState::Done : SupplicantState::Failed;
    error_ = why;
    if (report_) report_(done, why);
}

}  // namespace sim
