/*
 * Builds the 802.11 frames of one client as plain byte vectors and passes them to its radio. The
 * frame builders are const and only return bytes, so a caller can alter a frame before Send, while
 * the request methods build and send in one call. Nothing here tracks whether the station is
 * authenticated or associated: the caller keeps the order. Incoming frames are drained from the
 * radio into a pending list, from which each call to Received takes the kind asked for.
 */
#include "sim/air/ClientStation.h"

#include <algorithm>

namespace sim::air {

namespace {
// 802.11 header fields go low byte first, unlike the EtherType in the LLC header, which goes high
// byte first.
void Put16(std::vector<uint8_t>& f, uint16_t v) {
    f.push_back((uint8_t)v);
    f.push_back((uint8_t)(v >> 8));
}
void PutMac(std::vector<uint8_t>& f, const MacAddress& m) { f.insert(f.end(), m.b.begin(), m.b.end()); }
}  // namespace

ClientStation::ClientStation(std::shared_ptr<Radio> radio, MacAddress own, MacAddress bssid)
    : radio_(std::move(radio)), own_(own), bssid_(bssid) {
    // Frames to the station are acknowledged only while its radio hears them.
    if (radio_) radio_->AnswerFor(own_);
}

ClientStation::Bytes ClientStation::AssocElements(const std::string& ssid, bool rsnCcmpPsk) {
    Bytes e = {0, (uint8_t)ssid.size()};
    e.insert(e.end(), ssid.begin(), ssid.end());
    // Rates are in units of 500 kb/s, and the top bit marks a basic rate: 0x82 is a basic 1 Mb/s,
    // 0x0C is 6 Mb/s. The extended list ends at 0x6C, 54 Mb/s.
    Bytes rates = {1, 8, 0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24};
    Bytes ext = {50, 4, 0x30, 0x48, 0x60, 0x6C};
    e.insert(e.end(), rates.begin(), rates.end());
    e.insert(e.end(), ext.begin(), ext.end());
    if (rsnCcmpPsk) {
        // Version 1, group cipher CCMP, one pairwise cipher CCMP, one key management suite PSK,
        // and zero capabilities: 20 bytes after id and length.
        Bytes rsn = {48, 20, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 2, 0, 0};
        e.insert(e.end(), rsn.begin(), rsn.end());
    }
    return e;
}

// The subtype goes into bits 4-7 and the type bits stay zero for management: subtype 11 gives
// 0x00B0. `extraFc` is ORed in, so it can add flags such as 0x1000, power management.
ClientStation::Bytes ClientStation::Mgmt(uint8_t subtype, const Bytes& body, uint16_t extraFc) const {
    Bytes f;
    Put16(f, (uint16_t)((subtype << 4) | extraFc));
    Put16(f, 0);
    PutMac(f, bssid_);
    PutMac(f, own_);
    PutMac(f, bssid_);
    Put16(f, 0);
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

// 0x0008 is a data frame, 0x0100 is ToDS and 0x1000 is power management. With ToDS, address 1 is
// the access point and address 3 the final destination.
ClientStation::Bytes ClientStation::Data(const MacAddress& dest, uint16_t etherType, const Bytes& payload,
                                         bool powerSave, uint16_t seq) const {
    Bytes f;
    Put16(f, (uint16_t)(0x0008 | 0x0100 | (powerSave ? 0x1000 : 0)));
    Put16(f, 0);
    PutMac(f, bssid_);
    PutMac(f, own_);
    PutMac(f, dest);
    // The low four bits are the fragment number, left at 0, so the sequence number has 12 bits.
    Put16(f, (uint16_t)(seq << 4));
    Bytes llc = {0xAA, 0xAA, 0x03, 0, 0, 0, (uint8_t)(etherType >> 8), (uint8_t)etherType};
    f.insert(f.end(), llc.begin(), llc.end());
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// A data frame without a body (subtype 4): what it tells the access point is the power-management
// bit.
ClientStation::Bytes ClientStation::NullData(bool powerSave) const {
    Bytes f;
    Put16(f, (uint16_t)(0x0048 | 0x0100 | (powerSave ? 0x1000 : 0)));
    Put16(f, 0);
    PutMac(f, bssid_);
    PutMac(f, own_);
    PutMac(f, bssid_);
    Put16(f, 0);
    return f;
}

// The duration field carries the association id with its top two bits set: id 1 becomes 0xC001.
// The frame ends after address 2, at 16 bytes.
ClientStation::Bytes ClientStation::PsPoll(uint16_t aid) const {
    Bytes f;
    Put16(f, 0x00A4);
    Put16(f, (uint16_t)(aid | 0xC000));
    PutMac(f, bssid_);
    PutMac(f, own_);
    return f;
}

ClientStation::Bytes ClientStation::WmmInfoElement(uint8_t qosInfo) {
    return Bytes{221, 7, 0x00, 0x50, 0xF2, 0x02, 0x00, 0x01, qosInfo};
}

ClientStation::Bytes ClientStation::QosNull(uint8_t tid, bool powerSave) const {
    Bytes f;
    Put16(f, (uint16_t)(0x00C8 | 0x0100 | (powerSave ? 0x1000 : 0)));
    Put16(f, 0);
    PutMac(f, bssid_);
    PutMac(f, own_);
    PutMac(f, bssid_);
    Put16(f, 0);
    // QoS control follows the 24-byte header, making 26 bytes. The mask keeps the tid in 0-7, so 9
    // would become 1.
    Put16(f, (uint16_t)(tid & 7));
    return f;
}

ClientStation::Bytes ClientStation::QosData(const MacAddress& dest, uint16_t etherType, const Bytes& payload,
                                            uint8_t tid, bool powerSave, uint16_t seq) const {
    Bytes f;
    Put16(f, (uint16_t)(0x0088 | 0x0100 | (powerSave ? 0x1000 : 0)));
    Put16(f, 0);
    PutMac(f, bssid_);
    PutMac(f, own_);
    PutMac(f, dest);
    Put16(f, (uint16_t)(seq << 4));
    // QoS control must come before the LLC header; ClientStationWpa's HeaderLength counts these
    // two bytes when it sees the 0x80 bit.
    Put16(f, (uint16_t)(tid & 7));
    Bytes llc = {0xAA, 0xAA, 0x03, 0, 0, 0, (uint8_t)(etherType >> 8), (uint8_t)etherType};
    f.insert(f.end(), llc.begin(), llc.end());
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

bool ClientStation::Send(const Bytes& frame) { return radio_->Transmit(frame); }

// Writes its own header because Mgmt addresses the access point, while a probe goes to broadcast.
// An empty `ssid` gives a zero-length element, which asks any network to answer.
bool ClientStation::ProbeRequest(const std::string& ssid) {
    Bytes body = {0, (uint8_t)ssid.size()};
    body.insert(body.end(), ssid.begin(), ssid.end());
    Bytes rates = {1, 4, 0x82, 0x84, 0x8B, 0x96};
    body.insert(body.end(), rates.begin(), rates.end());
    Bytes f;
    Put16(f, 0x0040);
    Put16(f, 0);
    PutMac(f, MacAddress::Broadcast());
    PutMac(f, own_);
    PutMac(f, MacAddress::Broadcast());
    Put16(f, 0);
    f.insert(f.end(), body.begin(), body.end());
    return Send(f);
}

bool ClientStation::Authenticate(uint16_t alg, uint16_t seq) {
    Bytes body;
    Put16(body, alg);
    Put16(body, seq);
    Put16(body, 0);
    return Send(Mgmt(11, body));
}

bool ClientStation::Associate(const Bytes& elements, bool reassoc) {
    Bytes body;
    Put16(body, 0x0421);   // ESS, short preamble, short slot
    // The listen interval, in beacon intervals.
    Put16(body, 10);
    // A reassociation request names the current access point before its elements; here that is the
    // same BSSID.
    if (reassoc) PutMac(body, bssid_);
    body.insert(body.end(), elements.begin(), elements.end());
    return Send(Mgmt(reassoc ? 2 : 0, body));
}

bool ClientStation::Disassociate(uint16_t reason) {
    Bytes body;
    Put16(body, reason);
    return Send(Mgmt(10, body));
}

bool ClientStation::Deauthenticate(uint16_t reason) {
    Bytes body;
    Put16(body, reason);
    return Send(Mgmt(12, body));
}

// Moves what the radio heard into `pending_`, then splits that list. Frames of another kind stay
// for a later call, so asking for management frames loses no data frames, and arrival order is
// kept.
std::vector<ClientStation::Bytes> ClientStation::Received(int subtype) {
    for (auto& rx : radio_->Drain()) {
        const Bytes& f = rx.frame;
        // Address 1 ends at byte 10, so shorter frames cannot be matched and are dropped.
        if (f.size() < 10) continue;
        MacAddress a1;
        std::copy(f.begin() + 4, f.begin() + 10, a1.b.begin());
        if (!(a1 == own_) && !a1.IsGroup()) continue;
        pending_.push_back(f);
    }
    std::vector<Bytes> out;
    std::vector<Bytes> keep;
    for (auto& f : pending_) {
        int type = (f[0] >> 2) & 3;
        // The type is in bits 2-3 and the subtype in bits 4-7: 0xB0 is management subtype 11,
        // taken for -1 or 11 but not for -2.
        bool take = subtype == -2 ? type == 2 : (type == 0 && (subtype == -1 || (f[0] >> 4) == subtype));
        (take ? out : keep).push_back(std::move(f));
    }
    pending_ = std::move(keep);
    return out;
}

}  // namespace sim::air
