// The frames that wake a sleeping station (see ApData.h).
#include "sim/air/ApData.h"

#include <algorithm>

#include "sim/wpa/WpaHandshake.h"

namespace sim::air {
namespace {

// Builds the 8-byte LLC/SNAP header that starts an MSDU, with the type high byte first: 0x0800
// ends it with 08 00.
Bytes Llc(uint16_t type) { return {0xAA, 0xAA, 0x03, 0, 0, 0, (uint8_t)(type >> 8), (uint8_t)type}; }

// Turns a running total into an Internet checksum by adding the bits above 15 back in, then
// inverting. One pass may carry again, so it loops: 0x2FFFF becomes 0x10001, then 2, and the
// result is 0xFFFD.
uint16_t Fold(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return (uint16_t)~sum;
}

// Adds big-endian 16-bit words without folding, so sums over separate ranges can be added before
// one Fold. That holds only if every range but the last has an even length.
uint32_t Sum(const uint8_t* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += (uint32_t)((p[i] << 8) | p[i + 1]);
    // An odd last byte counts as the high half of a word padded with zero.
    if (n & 1) sum += (uint32_t)(p[n - 1] << 8);
    return sum;
}

}  // namespace

// TCP is built first because the IPv4 length depends on its size. Ports are taken in host order
// and written high byte first.
Bytes ApData::TcpSynMsdu(std::array<uint8_t, 4> fromIp, uint16_t fromPort, std::array<uint8_t, 4> toIp,
                         uint16_t toPort) {
    // TCP: ports, sequence 0x4B510001, no acknowledgement, 20-byte header, SYN, window 64240.
    Bytes tcp = {(uint8_t)(fromPort >> 8), (uint8_t)fromPort, (uint8_t)(toPort >> 8), (uint8_t)toPort,
                 0x4B, 0x51, 0x00, 0x01, 0, 0, 0, 0, 0x50, 0x02, 0xFA, 0xF0, 0, 0, 0, 0};
    // The pseudo-header adds both addresses, protocol 6 and the TCP length. The checksum bytes 16
    // and 17 must still be zero when the segment is summed.
    uint32_t pseudo = Sum(fromIp.data(), 4) + Sum(toIp.data(), 4) + 6 + (uint32_t)tcp.size();
    uint16_t tcpSum = Fold(pseudo + Sum(tcp.data(), tcp.size()));
    tcp[16] = (uint8_t)(tcpSum >> 8);
    tcp[17] = (uint8_t)tcpSum;
    // The total length is 20 + 20 = 40, so its high byte stays zero. 0x40 sets don't-fragment; 64
    // is the time to live.
    Bytes ip = {0x45, 0, 0, (uint8_t)(20 + tcp.size()), 0x12, 0x34, 0x40, 0, 64, 6, 0, 0};
    ip.insert(ip.end(), fromIp.begin(), fromIp.end());
    ip.insert(ip.end(), toIp.begin(), toIp.end());
    // This checksum covers the IP header alone, and must wait until both addresses are in it.
    uint16_t ipSum = Fold(Sum(ip.data(), ip.size()));
    ip[10] = (uint8_t)(ipSum >> 8);
    ip[11] = (uint8_t)ipSum;
    Bytes m = Llc(0x0800);
    m.insert(m.end(), ip.begin(), ip.end());
    m.insert(m.end(), tcp.begin(), tcp.end());
    return m;
}

Bytes ApData::EapIdentityRequestMsdu(uint8_t id) {
    // EAPOL version 2, type 0 (EAP packet), length 5: request (1), id, length 5, identity (1).
    Bytes m = Llc(0x888E);
    Bytes eap = {0x02, 0x00, 0x00, 0x05, 0x01, id, 0x00, 0x05, 0x01};
    m.insert(m.end(), eap.begin(), eap.end());
    return m;
}

// Message 1 carries the authenticator's nonce and asks for an answer (Ack). No MIC is set, since
// the station needs this nonce to derive the key for one.
Bytes ApData::FourWayMessage1Msdu(uint64_t replayCounter, const std::array<uint8_t, 32>& anonce) {
    wpa::EapolKey k;
    k.descriptor = 2;
    k.keyInfo = 2 | wpa::kKeyInfoPairwise | wpa::kKeyInfoAck;
    k.keyLength = 16;
    k.replayCounter = replayCounter;
    k.nonce = anonce;
    Bytes m = Llc(0x888E);
    Bytes eapol = wpa::BuildEapolKey(k);
    m.insert(m.end(), eapol.begin(), eapol.end());
    return m;
}

// Maps the target's solicited-node group to its Ethernet multicast address: 33:33, then the
// group's last four bytes. A target ending in 12:3456 gives 33:33:ff:12:34:56.
MacAddress ApData::SolicitedNodeGroup(const std::array<uint8_t, 16>& target) {
    return MacAddress{{0x33, 0x33, 0xFF, target[13], target[14], target[15]}};
}

Bytes ApData::NeighbourSolicitationMsdu(const std::array<uint8_t, 16>& fromIp, const MacAddress& fromMac,
                                        const std::array<uint8_t, 16>& target) {
    // ff02::1:ffXX:XXXX, the last three bytes the target's.
    const std::array<uint8_t, 16> group{
        {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xFF, target[13], target[14], target[15]}};
    Bytes icmp = {135, 0, 0, 0, 0, 0, 0, 0};
    icmp.insert(icmp.end(), target.begin(), target.end());
    // A duplicate-address check comes from :: and carries no source
    // link-layer address.
    if (std::any_of(fromIp.begin(), fromIp.end(), [](uint8_t b) { return b != 0; })) {
        icmp.push_back(1);   // source link-layer address, 8 bytes
        // The option length counts units of 8 bytes: type, length and a 6-byte address make one.
        icmp.push_back(1);
        icmp.insert(icmp.end(), fromMac.b.begin(), fromMac.b.end());
    }
    // Summed only after the option is settled, because the length is part of it: 24 bytes without
    // the option, 32 with it.
    uint32_t pseudo = Sum(fromIp.data(), 16) + Sum(group.data(), 16) + (uint32_t)icmp.size() + 58;
    uint16_t sum = Fold(pseudo + Sum(icmp.data(), icmp.size()));
    icmp[2] = (uint8_t)(sum >> 8);
    icmp[3] = (uint8_t)sum;
    Bytes m = Llc(0x86DD);
    // Receivers discard neighbour discovery whose hop limit is not 255, as that shows it crossed a
    // router.
    Bytes ip6 = {0x60, 0, 0, 0, 0, (uint8_t)icmp.size(), 58, 255};
    m.insert(m.end(), ip6.begin(), ip6.end());
    m.insert(m.end(), fromIp.begin(), fromIp.end());
    m.insert(m.end(), group.begin(), group.end());
    m.insert(m.end(), icmp.begin(), icmp.end());
    return m;
}

// The header is built for the configured peer, then address 1 at offset 4 is overwritten with the
// group. Returns the sequence number given to the frame.
uint16_t ApData::SendGroupMsdu(const Bytes& msdu, const MacAddress& group) {
    uint16_t seq = NextSeq(16);
    Bytes f = DataHeader(0, false, seq, 0, false, config_.peer);
    std::copy(group.b.begin(), group.b.end(), f.begin() + 4);
    f.insert(f.end(), msdu.begin(), msdu.end());
    Send(f);
    return seq;
}

}  // namespace sim::air
