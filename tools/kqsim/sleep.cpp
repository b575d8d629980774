// kqsim sleep SSID: connects as kqsim connect does, then arms wake-on-WLAN
// through the host's properties (a magic packet, a bitmap pattern, an ARP
// and a neighbour-solicitation offload), takes the device to D3 with those
// wake events, lets the peer behind the access point ask for the station's
// addresses (the firmware answers on the air while the host sleeps), wakes
// the station with a magic packet, brings it back to D0 and prints the wake
// reason the host is given.  kqsim sleep --nlo SSID instead hands the host's
// network list (SSID alone) to the driver, sleeps without a link with the
// discovery wake armed, switches the world's network of that SSID on once
// the sleep has begun, and prints the firmware's scheduled scans, the wake
// and the discovery the host is given.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kqsim.h"
#include "report.h"
#include "os/wdi_ids.h"
#include "ossim/control.h"
#include "sim/host/HostPower.h"
#include "sim/host/SimStation.h"

namespace kqsim {
namespace {

using Bytes = std::vector<uint8_t>;

// The address the ARP offload is armed with and the one the peer asks for, so both must use this
// constant. The printed messages spell it out as text and have to be changed with it.
const std::array<uint8_t, 4> kOwnIp{{192, 168, 77, 20}};
// Ids handed to the driver with the two wake patterns and the two offloads. The pattern ids are
// printed when armed, to compare with the id in the wake reason.
constexpr uint32_t kMagicId = 1, kPatternId = 2, kArpId = 10, kNsId = 11;

// The 8-byte LLC/SNAP header that precedes the payload in each frame the peer sends. The EtherType
// goes high byte first: 0x0806 ends the header with 08 06.
Bytes Llc(uint16_t type) { return {0xAA, 0xAA, 0x03, 0, 0, 0, (uint8_t)(type >> 8), (uint8_t)type}; }

// The link-local address of a MAC address (modified EUI-64).
std::array<uint8_t, 16> LinkLocal(const sim::air::MacAddress& m) {
    // The exclusive-or with 2 flips the universal/local bit, and ff fe goes between the two halves
    // of the MAC: 02:11:22:33:44:55 gives an interface part of 0011:22ff:fe33:4455.
    return {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, (uint8_t)(m.b[0] ^ 2), m.b[1], m.b[2], 0xff, 0xfe, m.b[3], m.b[4], m.b[5]}};
}

// Writes all eight groups without leading zeros and does not shorten runs of zero groups to "::".
// The longest part is a colon, four digits and the terminator, 6 bytes, which fits the buffer.
std::string Ip6(const std::array<uint8_t, 16>& a) {
    std::string s;
    char part[8];
    for (int i = 0; i < 16; i += 2) {
        std::snprintf(part, sizeof(part), "%s%x", i == 0 ? "" : ":", (unsigned)((a[i] << 8) | a[i + 1]));
        s += part;
    }
    return s;
}

// The names go into the JSON document as well as the text. SleepAndWake passes only on code 1 and
// SleepForNetwork only on 0x1000.
const char* ReasonName(uint32_t r) {
    switch (r) {
    case 1: return "packet";
    case 2: return "media disconnect";
    case 0x1000: return "network-list offload discovery";
    case 0x1001: return "access point association lost";
    case 0x1002: return "group-key handshake error";
    default: return "other";
    }
}

// Low byte first, as the property's fields are laid out: 0x1234 becomes 34 12. The network headers
// further down are written high byte first and must not use this.
void Put16(Bytes& b, uint16_t v) {
    b.push_back((uint8_t)v);
    b.push_back((uint8_t)(v >> 8));
}
void Put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; i++) b.push_back((uint8_t)(v >> (8 * i)));
}
// The two must be different vectors, as push_back may move the storage the loop is reading.
void Append(Bytes& to, const Bytes& from) {
    for (uint8_t b : from) to.push_back(b);
}
// The length counts the value without the 4-byte header, so a 3-byte value gives 7 bytes with
// length 3. It is 16 bits wide, so a value must stay below 65,536 bytes.
Bytes Tlv(uint16_t type, const Bytes& value) {
    Bytes b;
    Put16(b, type);
    Put16(b, (uint16_t)value.size());
    Append(b, value);
    return b;
}

// The network-list property for one SSID on `channels`: fast scans 2 s
// apart for 3 iterations, then one every 10 s.
Bytes NloProperty(const std::string& ssid, const std::vector<uint8_t>& channels) {
    Bytes algorithms, list, config, name;
    Put32(algorithms, 1);   // open system, any cipher: the list names the network
    Put32(algorithms, 0);
    // Each channel takes an entry of two 32-bit words, the number and a zero.
    for (uint8_t c : channels) {
        Put32(list, c);
        Put32(list, 0);
    }
    // The last three words are the plan described above: 2 s apart, 3 iterations, then 10 s.
    // SleepForNetwork prints the same figures as fixed text, so the two must change together.
    for (uint32_t v : {0u, 0u, 2u, 3u, 10u}) Put32(config, v);
    for (char c : ssid) name.push_back((uint8_t)c);
    // Built from the inside out, because each header needs the length of its finished value. For a
    // 4-byte SSID on one channel, net is 8 + 12 + 12 = 32 bytes, inner is 24 + 36 = 60, and the
    // whole property is 64.
    Bytes net = Tlv(WDI_TLV_SSID, name);
    Append(net, Tlv(WDI_TLV_UNICAST_ALGORITHM_LIST, algorithms));
    Append(net, Tlv(WDI_TLV_CHANNEL_LIST, list));
    Bytes inner = Tlv(WDI_TLV_NETWORK_LIST_OFFLOAD_CONFIG, config);
    Append(inner, Tlv(WDI_TLV_SSID_OFFLOAD, net));
    return Tlv(WDI_TLV_NETWORK_LIST_OFFLOAD_PARAMETERS, inner);
}

}  // namespace

// Runs without a connection. The result is true only when the close and open tasks and D0 succeed,
// the wake reason is the discovery and the host got the discovery indication.
bool SleepForNetwork(const Options& options, sim::SimStation& station) {
    sim::SimHost& host = station.Host();
    std::vector<sim::air::AccessPoint*> aps;
    std::vector<uint8_t> channels;
    for (const auto& ap : station.GetWorld().accessPoints) {
        if (sim::air::ToText(ap.ssid) != options.ssid) continue;
        if (auto* a = station.Air().Find(ap.name)) aps.push_back(a);
        // Access points of one SSID may share a channel; each channel is listed once.
        if (std::find(channels.begin(), channels.end(), ap.channel.number) == channels.end())
            channels.push_back(ap.channel.number);
    }
    if (aps.empty()) {
        FailLine("nlo: no network \"%s\" in the world\n", options.ssid.c_str());
        return false;
    }
    // Off the air before the list is handed over, so that no scheduled scan can find the network
    // before the sleep has begun.
    for (auto* a : aps) a->GoOffAir();
    std::printf("nlo: \"%s\" switched off the air (%zu access point(s))\n", options.ssid.c_str(), aps.size());
    NDIS_STATUS s = host.SendRaw(OID_WDI_SET_NETWORK_LIST_OFFLOAD, NloProperty(options.ssid, channels)).status;
    std::printf("nlo: network list \"%s\" on %zu channel(s), fast scans 2 s apart x3, then every 10 s: 0x%08x\n",
                options.ssid.c_str(), channels.size(), (unsigned)s);
    if (s != NDIS_STATUS_SUCCESS) return false;
    sim::WakeEvents ev;
    ev.media = 0x1;
    const int64_t slept = ossim::Now100ns();
    // Marks the host's indications before the sleep. Both waits after the resume start from this
    // mark, so it does not matter which of the two indications came first.
    const size_t before = host.IndicationCount();
    const NDIS_STATUS closed = sim::LowPowerTask(host, OID_WDI_TASK_CLOSE);
    std::printf("sleep: close task 0x%08x\n", (unsigned)closed);
    // Device states are numbered from D0 = 1, so 4 is D3. The close task comes before it, and the
    // open task follows the return to D0.
    auto d3 = sim::SetPowerState(host, 4, ev);
    const bool running = station.Wake().GetState().nlo.running;
    std::printf("sleep: D3 0x%08x, scheduled scan %s\n", (unsigned)d3.status, running ? "running" : "not running");
    if (d3.status != NDIS_STATUS_SUCCESS || !running) return false;
    // 5 s is longer than two of the 2 s gaps, which leaves room for scheduled scans that find
    // nothing before the network returns.
    ossim::SleepFor100ns(5 * 10'000'000LL);
    for (auto* a : aps) a->ComeOnAir();
    std::printf("nlo: \"%s\" back on the air after %.1f s asleep\n", options.ssid.c_str(),
                (double)(ossim::Now100ns() - slept) / 1e7);
    // Up to 30 s, because the fast scans may be over by now and the next one can be 10 s away.
    bool woke = sim::WaitWakeSignal(station, 1, 30 * 10'000'000LL);
    auto state = station.Wake().GetState();
    // Printed before woke is tested, so that a run without a wake still shows which scans took
    // place.
    for (size_t i = 0; i < state.nlo.scans.size(); i++) {
        std::printf("nlo: scheduled scan %zu at %.1f s\n", i + 1, (double)(state.nlo.scans[i] - slept) / 1e7);
    }
    std::printf("wake: %s after %.1f s asleep\n", woke ? "the firmware woke the host" : "no wake",
                (double)(ossim::Now100ns() - slept) / 1e7);
    if (!woke) return false;
    auto d0 = sim::SetPowerState(host, 1);
    std::printf("resume: D0 0x%08x\n", (unsigned)d0.status);
    // Waits up to 2 s. No indication and one that cannot be decoded are both reported as no
    // reason.
    auto rec = host.WaitFor(NDIS_STATUS_WDI_INDICATION_WAKE_REASON, 20'000'000, before);
    auto reason = rec ? sim::DecodeWakeReason(*rec) : std::nullopt;
    if (!reason) {
        FailLine("wake reason: none\n");
        return false;
    }
    Doc()["wake"] = {{"reason", reason->reason},
                     {"reason_name", ReasonName(reason->reason)},
                     {"packet_bytes", reason->packet ? reason->packet->size() : (size_t)0}};
    std::printf("wake reason: 0x%x (%s), wake packet of %zu bytes\n", reason->reason, ReasonName(reason->reason),
                reason->packet ? reason->packet->size() : (size_t)0);
    // A missing discovery does not end the run here: the open task still follows, and the result
    // below turns false.
    auto found = host.WaitFor(NDIS_STATUS_WDI_INDICATION_NLO_DISCOVERY, 20'000'000, before);
    std::printf("discovery: %s\n", found ? "indicated to the host" : "none");
    const NDIS_STATUS opened = sim::LowPowerTask(host, OID_WDI_TASK_OPEN);
    std::printf("resume: open task 0x%08x\n", (unsigned)opened);
    return closed == NDIS_STATUS_SUCCESS && opened == NDIS_STATUS_SUCCESS && d0.status == NDIS_STATUS_SUCCESS &&
           reason->reason == 0x1000 && found.has_value();
}

// Expects the station to be connected to bssid already. Arms the wake patterns and offloads,
// sleeps, has the peer send an ARP request, a neighbour solicitation and a magic packet in that
// order, then resumes and checks the reason.
bool SleepAndWake(const Options& options, sim::SimStation& station, const sim::air::MacAddress& bssid) {
    (void)options;
    sim::SimHost& host = station.Host();
    sim::air::ApData* peerSide = nullptr;
    for (const auto& ap : station.GetWorld().accessPoints) {
        if (ap.bssid == bssid) peerSide = station.Air().DataOf(ap.name);
    }
    if (peerSide == nullptr) {
        FailLine("sleep: no peer behind %s\n", bssid.ToString().c_str());
        return false;
    }
    // The peer's MAC and IP addresses in the frames below come from a default config, not from
    // peerSide, so they fit only a peer that uses the defaults.
    const sim::air::ApDataConfig peer;
    const sim::air::MacAddress own = station.Firmware().OwnAddress();
    const std::array<uint8_t, 16> own6 = LinkLocal(own), peer6 = LinkLocal(peer.peer);

    WDI_SET_ADD_WOL_PATTERN_PARAMETERS p{};
    p.Present = WDI_WOL_PRESENT_MAGIC | WDI_WOL_PRESENT_BITMAP;
    p.MagicPacketId = kMagicId;
    Bytes pattern(15, 0);
    pattern[12] = 0x88;
    pattern[13] = 0xB5;
    pattern[14] = 0x5A;
    // The mask has one bit for each pattern byte, lowest bit first. 0x70 in its second byte
    // selects bytes 12, 13 and 14, the EtherType and the tag; the address bytes before them are
    // not compared.
    p.Bitmaps[0] = sim::BitmapPattern(kPatternId, pattern, {0x00, 0x70});
    p.BitmapCount = 1;
    NDIS_STATUS s = sim::AddWolPatterns(host, p).status;
    std::printf("arm: magic packet (id %u), bitmap pattern (id %u, EtherType 0x88b5, tag 0x5a): 0x%08x\n", kMagicId,
                kPatternId, (unsigned)s);
    if (s != NDIS_STATUS_SUCCESS) return false;
    WDI_SET_ADD_PM_PROTOCOL_OFFLOAD_PARAMETERS o{};
    // Present names the parts of the zeroed structure that are filled in. Only the first target
    // address slot of the solicitation part is used.
    o.Present = WDI_OFFLOAD_PRESENT_ARP | WDI_OFFLOAD_PRESENT_NS;
    o.Arp.Id = kArpId;
    std::memcpy(o.Arp.HostAddress, kOwnIp.data(), 4);
    std::memcpy(o.Arp.MacAddress, own.b.data(), 6);
    o.Ns.Id = kNsId;
    std::memcpy(o.Ns.TargetAddress[0], own6.data(), 16);
    std::memcpy(o.Ns.MacAddress, own.b.data(), 6);
    s = sim::AddProtocolOffload(host, o).status;
    std::printf("arm: ARP offload for 192.168.77.20, neighbour-solicitation offload for %s: 0x%08x\n",
                Ip6(own6).c_str(), (unsigned)s);
    if (s != NDIS_STATUS_SUCCESS) return false;

    sim::WakeEvents ev;
    ev.patterns = 0x3;
    ev.offloads = 0x3;
    ev.flags = 0x2;
    const int64_t slept = ossim::Now100ns();
    const NDIS_STATUS closed = sim::LowPowerTask(host, OID_WDI_TASK_CLOSE);
    std::printf("sleep: close task 0x%08x\n", (unsigned)closed);
    auto d3 = sim::SetPowerState(host, 4, ev);
    auto state = station.Wake().GetState();
    std::printf("sleep: D3 0x%08x, wake mode %s, %zu firmware requests\n", (unsigned)d3.status,
                state.wakeMode ? "on" : "off", station.Wake().Requests().size());
    // Without wake mode the answers awaited below would not show what the firmware does for a
    // sleeping host, so the run ends here.
    if (d3.status != NDIS_STATUS_SUCCESS || !state.wakeMode) return false;

    // The peer asks for the station's addresses while it sleeps.
    Bytes arp = Llc(0x0806);
    // An Ethernet/IPv4 ARP request: address lengths 6 and 4, operation 1. The sender's pair, an
    // empty target MAC and the wanted IP follow, 28 bytes in all.
    Bytes body = {0, 1, 8, 0, 6, 4, 0, 1};
    body.insert(body.end(), peer.peer.b.begin(), peer.peer.b.end());
    body.insert(body.end(), peer.peerIp.begin(), peer.peerIp.end());
    body.insert(body.end(), 6, 0);
    body.insert(body.end(), kOwnIp.begin(), kOwnIp.end());
    arp.insert(arp.end(), body.begin(), body.end());
    peerSide->SendMsdu(arp);
    // Type 135 is a neighbour solicitation; with the 16-byte target address appended it is 24
    // bytes long.
    Bytes icmp = {135, 0, 0, 0, 0, 0, 0, 0};
    icmp.insert(icmp.end(), own6.begin(), own6.end());
    Bytes ns = Llc(0x86DD);
    // The payload length is taken from icmp, so the target must be appended before this line. Next
    // header 58 is ICMPv6, and neighbour discovery requires the hop limit of 255.
    Bytes ip6 = {0x60, 0, 0, 0, 0, (uint8_t)icmp.size(), 58, 255};
    ip6.insert(ip6.end(), peer6.begin(), peer6.end());
    ip6.insert(ip6.end(), own6.begin(), own6.end());
    ns.insert(ns.end(), ip6.begin(), ip6.end());
    ns.insert(ns.end(), icmp.begin(), icmp.end());
    peerSide->SendMsdu(ns);
    // The frames take their airtime, and so do the firmware's answers: wait
    // on the virtual clock (up to 100 ms) for both.
    auto c = station.Wake().GetCounters();
    // Goes on until both counters have moved. Running out of time is no error here; it prints "not
    // answered" and fails the comparison at the end.
    for (int i = 0; i < 100 && (c.arpAnswered == 0 || c.nsAnswered == 0); i++) {
        ossim::SleepFor100ns(10'000);
        c = station.Wake().GetCounters();
    }
    std::printf("offload: ARP request for 192.168.77.20 from 192.168.77.1: %s\n",
                c.arpAnswered ? "answered by the firmware" : "not answered");
    std::printf("offload: neighbour solicitation for %s: %s\n", Ip6(own6).c_str(),
                c.nsAnswered ? "answered by the firmware" : "not answered");

    // A magic packet wakes it.
    Bytes magic = Llc(0x0842);
    // Six FF bytes and the station's MAC 16 times make 102 bytes, 110 with the LLC header.
    magic.insert(magic.end(), 6, 0xFF);
    for (int i = 0; i < 16; i++) magic.insert(magic.end(), own.b.begin(), own.b.end());
    // Taken before the frame goes out, so that an indication it causes cannot come ahead of the
    // mark.
    const size_t before = host.IndicationCount();
    peerSide->SendMsdu(magic);
    bool woke = sim::WaitWakeSignal(station, 1, 10'000'000);
    std::printf("wake: %s after %.1f s asleep\n", woke ? "the firmware woke the host" : "no wake", 
                (double)(ossim::Now100ns() - slept) / 1e7);
    if (!woke) return false;
    auto d0 = sim::SetPowerState(host, 1);
    std::printf("resume: D0 0x%08x\n", (unsigned)d0.status);
    auto rec = host.WaitFor(NDIS_STATUS_WDI_INDICATION_WAKE_REASON, 20'000'000, before);
    auto reason = rec ? sim::DecodeWakeReason(*rec) : std::nullopt;
    if (!reason) {
        FailLine("wake reason: none\n");
        return false;
    }
    // A reason without a pattern id or a packet is written as 0, not as null.
    Doc()["wake"] = {{"reason", reason->reason},
                     {"reason_name", ReasonName(reason->reason)},
                     {"pattern_id", reason->patternId.value_or(0)},
                     {"packet_bytes", reason->packet ? reason->packet->size() : (size_t)0},
                     {"arp_answered", c.arpAnswered},
                     {"ns_answered", c.nsAnswered}};
    std::printf("wake reason: 0x%x (%s), pattern id %u, wake packet of %zu bytes\n", reason->reason,
                ReasonName(reason->reason), reason->patternId.value_or(0),
                reason->packet ? reason->packet->size() : (size_t)0);
    const NDIS_STATUS opened = sim::LowPowerTask(host, OID_WDI_TASK_OPEN);
    std::printf("resume: open task 0x%08x\n", (unsigned)opened);
    // Exactly one answer to each request is wanted, so a repeated answer fails the run just as a
    // missing one does. The counters are those read before the magic packet was sent.
    return closed == NDIS_STATUS_SUCCESS && opened == NDIS_STATUS_SUCCESS && d0.status == NDIS_STATUS_SUCCESS &&
           c.arpAnswered == 1 && c.nsAnswered == 1 && reason->reason == 1;
}

}  // namespace kqsim
