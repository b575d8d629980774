// The host's Wi-Fi Direct client (see HostP2pClient.h).
#include "sim/host/HostP2pClient.h"

#include <algorithm>

#include "ossim/control.h"
#include "sim/host/HostDatapath.h"

namespace sim {

// Sets up a Wi-Fi Direct client port, joins a peer's group on it, and plays the host's part in a
// ping from behind the group owner. CreateClientPort comes first, since JoinGroup takes the port
// number and address from its outcome; the group's data become a WPA2-PSK connect request. For the
// ping, requests go in at the simulated air side, the driver hands them up, EchoReplyFrame builds
// each answer, and the peer's own counter tells when enough replies have arrived.
ClientPortOutcome CreateClientPort(SimStation& station, ULONG ndisPort, const uint8_t* mac) {
    ClientPortOutcome out;
    out.port = station.CreatePort((USHORT)WdiOpModeValue(HostRole::P2pClient), ndisPort, mac);
    // The port number used below is known only from a decoded, successful completion, so a failure
    // here returns with ok false and the mode task unsent.
    if (!out.port.completion || out.port.headerStatus != NDIS_STATUS_SUCCESS || !out.port.decoded) return out;
    out.opMode = station.ChangeOperationMode(out.port.portNumber, WdiOpModeValue(HostRole::P2pClient));
    out.ok = out.opMode.completion.has_value() && out.opMode.headerStatus == NDIS_STATUS_SUCCESS;
    return out;
}

P2pGroupTarget GroupTargetOf(const air::P2pGroupConfig& group) {
    P2pGroupTarget t;
    t.ssid = group.ssid;
    // The group's BSSID is the owner's interface address, which can differ from its device
    // address.
    t.bssid = group.interfaceAddress;
    t.channel = group.channel.number;
    t.passphrase = group.passphrase;
    return t;
}

ConnectRequest GroupJoinRequest(const P2pGroupTarget& group) {
    // Starts from a request with one candidate BSS; the lines below add the security settings.
    ConnectRequest r = SingleBssRequest(group.ssid, group.bssid, group.channel);
    r.auth = kAuthRsnaPsk;
    r.unicast = kCipherCcmp;
    r.multicast = kCipherCcmp;
    r.passphrase = group.passphrase;
    return r;
}

SimStation::TaskOutcome JoinGroup(SimStation& station, const ClientPortOutcome& port, const P2pGroupTarget& group) {
    // Needs an outcome whose ok is true, as nothing is checked here.
    return station.Connect(GroupJoinRequest(group), true, port.port.portNumber, port.port.mac.data());
}

namespace {

constexpr uint8_t kSnapIpv4[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};

// One's complement sum of big-endian words, with an odd last byte taken as the high half of a
// word. Carries are folded back: FFFF + 0002 = 10001 becomes 0002, and the result is FFFD.
uint16_t InternetChecksum(const uint8_t* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += (uint32_t)((p[i] << 8) | p[i + 1]);
    if (n & 1) sum += (uint32_t)(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return (uint16_t)~sum;
}

// The host's reply to an echo request the driver handed up (a FromDS data
// frame to `self`: LLC/SNAP, IPv4 of 20 header bytes, ICMP type 8 to the
// host's address), as the ToDS frame it sends; empty for any other frame.
std::vector<uint8_t> EchoReplyFrame(const std::vector<uint8_t>& b, const air::MacAddress& self,
                                    const air::MacAddress& bssid) {
    // Frame type 2 is data; the low two flag bits must show FromDS set and ToDS clear.
    if (b.size() < 24 || ((b[0] >> 2) & 3) != 2 || (b[1] & 0x03) != 0x02) return {};
    if (!std::equal(self.b.begin(), self.b.end(), b.begin() + 4)) return {};
    // A QoS data frame has two more header bytes, so its LLC header starts at 26 and not at 24.
    const size_t at = 24 + ((b[0] & 0x80) ? 2 : 0);
    // 28 is the 20-byte IPv4 header plus the 8-byte ICMP header, so the fixed offsets read below
    // are in range.
    if (b.size() < at + 8 + 28 || !std::equal(kSnapIpv4, kSnapIpv4 + 8, b.begin() + (long)at)) return {};
    const size_t ip = at + 8;
    if (b[ip] != 0x45 || b[ip + 9] != 1 || b[ip + 20] != 8) return {};
    if (!std::equal(SimStation::kOwnIp.begin(), SimStation::kOwnIp.end(), b.begin() + (long)(ip + 16))) return {};
    // The packet's own length is used, which leaves out bytes that trail it in the frame.
    const size_t ipLength = ((size_t)b[ip + 2] << 8) | b[ip + 3];
    if (ipLength < 28 || ipLength > b.size() - ip) return {};
    std::vector<uint8_t> packet(b.begin() + (long)ip, b.begin() + (long)(ip + ipLength));
    std::swap_ranges(packet.begin() + 12, packet.begin() + 16, packet.begin() + 16);   // the checksum holds
    packet[20] = 0;   // echo reply
    // The checksum field must be zero while the sum over the ICMP part is taken.
    packet[22] = packet[23] = 0;
    const uint16_t c = InternetChecksum(packet.data() + 20, packet.size() - 20);
    packet[22] = (uint8_t)(c >> 8);
    packet[23] = (uint8_t)c;
    // ToDS data, non-QoS: the group owner | self | the request's source.
    std::vector<uint8_t> f = {0x08, 0x01, 0, 0};
    f.insert(f.end(), bssid.b.begin(), bssid.b.end());
    f.insert(f.end(), self.b.begin(), self.b.end());
    // In a FromDS frame the third address is the original source; in the ToDS reply that place
    // holds the final destination.
    f.insert(f.end(), b.begin() + 16, b.begin() + 22);
    f.push_back(0);
    f.push_back(0);
    f.insert(f.end(), kSnapIpv4, kSnapIpv4 + 8);
    f.insert(f.end(), packet.begin(), packet.end());
    return f;
}

}  // namespace

GroupPeerPing PingHostFromGroup(SimStation& station, USHORT port, const air::MacAddress& self,
                                const air::MacAddress& bssid, air::ApData& data, uint16_t count,
                                int64_t timeout100ns) {
    GroupPeerPing out;
    HostDatapath& dp = station.Host().Datapath();
    // Both starting marks are taken before the first request goes out, so older frames and replies
    // are not counted.
    size_t scanned = dp.ReceivedRecords();
    const uint64_t before = data.Counters().echoRepliesToPeer;
    const auto& peerIp = data.Config().peerIp;
    for (uint16_t s = 1; s <= count; s++) {
        air::Bytes payload(56);
        for (size_t i = 0; i < payload.size(); i++) payload[i] = (uint8_t)(s + i);
        (void)data.SendMsdu(air::ApData::EchoRequest(peerIp, SimStation::kOwnIp, kGroupPeerPingId, s, payload));
        out.sent++;
    }
    const int64_t deadline = ossim::Now100ns() + timeout100ns;
    for (;;) {
        // Read before the scan, so a frame that arrives during it already exceeds this count and
        // the wait below need not sleep through it.
        const size_t seen = dp.ReceivedCount();
        for (const ReceivedFrame& r : dp.ReceivedSince(scanned)) {
            // Advanced before the filters, so skipped frames are not looked at again.
            scanned++;
            if (r.port != port) continue;
            std::vector<uint8_t> reply = EchoReplyFrame(r.bytes, self, bssid);
            if (reply.empty()) continue;
            (void)dp.Queue({reply});
            dp.Send(port, WDI_PEER_ANY, 0);
            out.hostAnswered++;
        }
        // Capped at the requested count, which also makes the narrowing to 16 bits lossless.
        out.replies = (uint16_t)std::min<uint64_t>(data.Counters().echoRepliesToPeer - before, count);
        if (out.replies >= count) break;
        const int64_t left = deadline - ossim::Now100ns();
        // Tested after a scan, so even a zero timeout gets one pass over the received frames.
        if (left <= 0) break;
        (void)dp.WaitReceivedBeyond(seen, std::min<int64_t>(left, 100000));   // 10 ms, then the peer's count again
    }
    return out;
}

}  // namespace sim
