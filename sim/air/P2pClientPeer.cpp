// A Wi-Fi Direct client of the air (see P2pClientPeer.h).
#include "sim/air/P2pClientPeer.h"

#include <algorithm>
#include <utility>

namespace sim::air {

namespace {

using Bytes = std::vector<uint8_t>;

// The OUI and, as its fourth byte, the OUI type. Building and parsing both use all four bytes,
// because element id 221 is shared by every vendor-specific element and does not by itself mark a
// P2P one.
const uint8_t kP2pOui[4] = {0x50, 0x6F, 0x9A, 0x09};
constexpr uint8_t kAttrCapability = 2;
constexpr uint8_t kAttrListenChannel = 6;
constexpr uint8_t kAttrDeviceInfo = 13;
constexpr uint8_t kAttrGroupInfo = 14;

// Appends one attribute: id, 16-bit length with the low byte first, then the body. The length
// leaves out its own three header bytes, so a two-byte body is written as id, 2, 0 and the two
// bytes, five in all.
void Attr(Bytes& out, uint8_t id, const Bytes& body) {
    out.push_back(id);
    out.push_back((uint8_t)body.size());
    out.push_back((uint8_t)(body.size() >> 8));
    out.insert(out.end(), body.begin(), body.end());
}

// The element's length byte counts the four OUI and type bytes as well as the attributes: five
// attribute bytes give length 9 and an element of 11 bytes.
Bytes P2pElement(const Bytes& attributes) {
    Bytes e = {221, (uint8_t)(4 + attributes.size())};
    e.insert(e.end(), kP2pOui, kP2pOui + 4);
    e.insert(e.end(), attributes.begin(), attributes.end());
    return e;
}

MacAddress MacAt(const uint8_t* p) {
    MacAddress m;
    std::copy(p, p + 6, m.b.begin());
    return m;
}

}  // namespace

P2pClientPeer::P2pClientPeer(std::shared_ptr<Radio> radio, const P2pClientIdentity& id, MacAddress bssid,
                             const std::string& ssid, const std::string& passphrase)
    : radio_(radio), id_(id), ssid_(ssid) {
    // The station is made first because the WPA layer is built on it. On the air the client uses
    // its interface address; the device address appears only inside the Device Info attribute.
    station_ = std::make_unique<ClientStation>(radio_, id_.interfaceAddress, bssid);
    wpa_ = std::make_unique<ClientStationWpa>(*station_, ssid_, passphrase, ClientStationWpa::RsnElement());
}

Bytes P2pClientPeer::AssocP2pElement() const {
    Bytes attrs;
    Attr(attrs, kAttrCapability, {id_.deviceCapability, 0x00});
    Bytes info(id_.deviceAddress.b.begin(), id_.deviceAddress.b.end());
    info.push_back((uint8_t)(id_.configMethods >> 8));
    info.push_back((uint8_t)id_.configMethods);
    info.insert(info.end(), id_.primaryType.begin(), id_.primaryType.end());
    info.push_back(0);   // no secondary device types
    // The name is a nested field with a two-byte type and a two-byte length, high byte first,
    // unlike the low-byte-first length Attr writes around it. A three-character name starts 0x10,
    // 0x11, 0, 3.
    info.insert(info.end(), {0x10, 0x11, (uint8_t)(id_.name.size() >> 8), (uint8_t)id_.name.size()});
    info.insert(info.end(), id_.name.begin(), id_.name.end());
    Attr(attrs, kAttrDeviceInfo, info);
    return P2pElement(attrs);
}

Bytes P2pClientPeer::AssocElements() const {
    Bytes e = ClientStation::AssocElements(ssid_, true);
    const Bytes p2p = AssocP2pElement();
    e.insert(e.end(), p2p.begin(), p2p.end());
    return e;
}

// Address 1 is broadcast, so the medium hands the frame to access point radios whatever their
// BSSID. The SSID element still names the one group wanted.
Bytes P2pClientPeer::ProbeRequestFrame() const {
    // Broadcast, as a device's probe requests go.
    Bytes f = {0x40, 0x00, 0x00, 0x00};
    f.insert(f.end(), 6, 0xFF);
    f.insert(f.end(), id_.interfaceAddress.b.begin(), id_.interfaceAddress.b.end());
    f.insert(f.end(), 6, 0xFF);
    // Two bytes of sequence control, then the SSID element's id 0 and its length.
    f.insert(f.end(), {0x00, 0x00, 0x00, (uint8_t)ssid_.size()});
    f.insert(f.end(), ssid_.begin(), ssid_.end());
    // OFDM rates only: a Wi-Fi Direct device sends no 11b rate.
    f.insert(f.end(), {0x01, 0x08, 0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C});
    Bytes attrs;
    Attr(attrs, kAttrCapability, {id_.deviceCapability, 0x00});
    Attr(attrs, kAttrListenChannel, {'X', 'X', 0x04, 81, 6});
    const Bytes p2p = P2pElement(attrs);
    f.insert(f.end(), p2p.begin(), p2p.end());
    return f;
}

bool P2pClientPeer::SendProbeRequest() { return station_->Send(ProbeRequestFrame()); }

// Stores the management responses for the Take calls, then returns the data frames from the WPA
// layer. Once an address is set it also answers echo requests and records replies, but those
// frames stay in the returned list too.
std::vector<Bytes> P2pClientPeer::Poll() {
    for (Bytes& f : station_->Received(5)) probeResponses_.push_back(std::move(f));
    for (Bytes& f : station_->Received(1)) assocResponses_.push_back(std::move(f));
    std::vector<Bytes> data = wpa_->Poll();
    if (!ip_) return data;
    for (const Bytes& f : data) {
        auto packet = Ipv4OfDataFrame(f);
        auto echo = packet ? ReadIcmpEcho(*packet) : std::nullopt;
        if (!echo || echo->to != *ip_) continue;
        // A reply is recorded by sequence number alone; its id and sender are not compared with
        // any earlier Ping.
        if (!echo->request) {
            echoReplies_.push_back(echo->seq);
            continue;
        }
        // FromDS: the source is address 3.
        MacAddress sa;
        std::copy(f.begin() + 16, f.begin() + 22, sa.b.begin());
        // The answer swaps the addresses and keeps id, sequence number and data length. The data
        // bytes are not copied from the request: IcmpEchoPacket fills in its own pattern. Only
        // answers that SendData accepts are counted.
        if (wpa_->SendData(sa, 0x0800, IcmpEchoPacket(*ip_, echo->from, false, echo->id, echo->seq, echo->data))) {
            answered_++;
        }
    }
    return data;
}

// True means the request was sent, not answered. The reply's sequence number is recorded by a
// later Poll.
bool P2pClientPeer::Ping(const MacAddress& dest, const std::array<uint8_t, 4>& to, uint16_t seq) {
    if (!ip_) return false;
    return wpa_->SendData(dest, 0x0800, IcmpEchoPacket(*ip_, to, true, 0x4B51, seq));
}

std::vector<Bytes> P2pClientPeer::TakeProbeResponses() {
    // Picks up what arrived since the last Poll, so callers need not poll first. The store is then
    // emptied, and each response is returned once.
    for (Bytes& f : station_->Received(5)) probeResponses_.push_back(std::move(f));
    return std::exchange(probeResponses_, {});
}

std::vector<Bytes> P2pClientPeer::TakeAssociationResponses() {
    for (Bytes& f : station_->Received(1)) assocResponses_.push_back(std::move(f));
    return std::exchange(assocResponses_, {});
}

bool P2pClientPeer::SendData(const MacAddress& dest, uint16_t etherType, const Bytes& payload) {
    return wpa_->SendData(dest, etherType, payload);
}

namespace {

// Internet checksum over big-endian 16-bit words; an odd last byte counts as the high half of a
// word. Carries are folded back in: 0xFFFF + 0x0001 = 0x10000 folds to 0x0001, giving 0xFFFE. Data
// that already holds its correct checksum yields 0.
uint16_t Checksum(const uint8_t* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i < n; i += 2) sum += (uint32_t)((p[i] << 8) | (i + 1 < n ? p[i + 1] : 0));
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return (uint16_t)~sum;
}

}  // namespace

Bytes IcmpEchoPacket(const std::array<uint8_t, 4>& from, const std::array<uint8_t, 4>& to, bool request, uint16_t id,
                     uint16_t seq, size_t data) {
    const size_t total = 20 + 8 + data;
    Bytes p = {0x45, 0, (uint8_t)(total >> 8), (uint8_t)total, (uint8_t)(seq >> 8), (uint8_t)seq, 0x40, 0, 64, 1, 0, 0};
    p.insert(p.end(), from.begin(), from.end());
    p.insert(p.end(), to.begin(), to.end());
    // Both checksums are computed while their own fields are still zero, then written in. This one
    // covers the 20 header bytes only; the ICMP one covers everything after them.
    const uint16_t ip = Checksum(p.data(), 20);
    p[10] = (uint8_t)(ip >> 8);
    p[11] = (uint8_t)ip;
    p.insert(p.end(), {(uint8_t)(request ? 8 : 0), 0, 0, 0, (uint8_t)(id >> 8), (uint8_t)id, (uint8_t)(seq >> 8),
                       (uint8_t)seq});
    p.insert(p.end(), data, 0xA5);
    const uint16_t icmp = Checksum(p.data() + 20, 8 + data);
    p[22] = (uint8_t)(icmp >> 8);
    p[23] = (uint8_t)icmp;
    return p;
}

// Bytes past the IP total length are ignored, and header options are skipped through the header
// length. The ICMP checksum is verified, the IP header's is not.
std::optional<IcmpEcho> ReadIcmpEcho(const Bytes& p) {
    if (p.size() < 28 || (p[0] >> 4) != 4 || p[9] != 1) return std::nullopt;
    const size_t ihl = (size_t)(p[0] & 0x0F) * 4;
    const size_t total = (size_t)((p[2] << 8) | p[3]);
    if (ihl < 20 || total > p.size() || total < ihl + 8) return std::nullopt;
    const uint8_t type = p[ihl];
    if (type != 0 && type != 8) return std::nullopt;
    if (Checksum(p.data() + ihl, total - ihl) != 0) return std::nullopt;
    IcmpEcho e;
    e.request = type == 8;
    std::copy(p.begin() + 12, p.begin() + 16, e.from.begin());
    std::copy(p.begin() + 16, p.begin() + 20, e.to.begin());
    e.id = (uint16_t)((p[ihl + 4] << 8) | p[ihl + 5]);
    e.seq = (uint16_t)((p[ihl + 6] << 8) | p[ihl + 7]);
    // Only the number of data bytes is kept, not their content.
    e.data = total - ihl - 8;
    return e;
}

std::optional<Bytes> Ipv4OfDataFrame(const Bytes& f) {
    if (f.size() < 24 || ((f[0] >> 2) & 3) != 2) return std::nullopt;
    // The header is 24 bytes, plus 2 for QoS control and 6 for a fourth address when both DS bits
    // are set. After the 8-byte LLC/SNAP header the packet of a plain QoS frame starts at 34.
    size_t at = (f[0] & 0x80) ? 26 : 24;
    if ((f[1] & 0x03) == 0x03) at += 6;
    static const uint8_t kSnapIp[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
    if (f.size() < at + 8 || !std::equal(kSnapIp, kSnapIp + 8, f.begin() + (long)at)) return std::nullopt;
    return Bytes(f.begin() + (long)at + 8, f.end());
}

// Joins the bodies of all P2P elements in order, so an attribute split over two elements can be
// read whole. The walk ends at the first element that runs past the buffer.
Bytes JoinedP2pAttributes(const Bytes& elements) {
    Bytes joined;
    for (size_t at = 0; at + 2 <= elements.size() && at + 2 + elements[at + 1] <= elements.size();
         at += 2u + elements[at + 1]) {
        const uint8_t len = elements[at + 1];
        if (elements[at] == 221 && len >= 4 && std::equal(kP2pOui, kP2pOui + 4, elements.begin() + (long)at + 2)) {
            joined.insert(joined.end(), elements.begin() + (long)at + 6, elements.begin() + (long)at + 2 + len);
        }
    }
    return joined;
}

// Returns nullopt when there is no Group Info attribute or one before it is cut short; an empty
// list means the attribute is there but holds no readable client.
std::optional<std::vector<GroupInfoClient>> ReadGroupInfo(const Bytes& attrs) {
    for (size_t at = 0; at + 3 <= attrs.size();) {
        const uint8_t id = attrs[at];
        const size_t len = attrs[at + 1] | (attrs[at + 2] << 8);
        if (at + 3 + len > attrs.size()) return std::nullopt;
        if (id == kAttrGroupInfo) {
            std::vector<GroupInfoClient> clients;
            const uint8_t* p = attrs.data() + at + 3;
            for (size_t d = 0; d < len;) {
                const size_t dl = p[d];
                // address, interface, capability, config methods, type, count
                if (dl < 24 || d + 1 + dl > len) break;
                const uint8_t* c = p + d + 1;
                GroupInfoClient g;
                g.deviceAddress = MacAt(c);
                g.interfaceAddress = MacAt(c + 6);
                g.deviceCapability = c[12];
                g.configMethods = (uint16_t)((c[13] << 8) | c[14]);
                const size_t types = c[23];
                // Secondary device types take 8 bytes each and come before the name, so with one
                // of them the name field starts at 32. A name that does not fit is left empty and
                // the client is still listed.
                const size_t nameAt = 24 + 8 * types;
                if (nameAt + 4 <= dl) {
                    const size_t n = (size_t)((c[nameAt + 2] << 8) | c[nameAt + 3]);
                    if (nameAt + 4 + n <= dl) g.name.assign(c + nameAt + 4, c + nameAt + 4 + n);
                }
                clients.push_back(g);
                d += 1 + dl;
            }
            return clients;
        }
        at += 3 + len;
    }
    return std::nullopt;
}

}  // namespace sim::air
