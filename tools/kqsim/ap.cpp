// kqsim ap SSID: open the adapter in the world, start an access point as
// the host does (a group-owner port, the operation-mode task, the start-AP
// task), show the beacons the chip sends on the air for a while of virtual
// time, let --stations simulated stations join it (WPA2: the host's
// authenticator runs each 4-way handshake), pass data to and from the host
// and between each other, one doze and fetch its buffered frames, one go
// silent until it is aged out and one leave, print each join and leave as
// the host is told of it and what each station sent and got, then stop the
// access point, delete its port, close and unload.
#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "kqsim.h"
#include "names.h"
#include "report.h"
#include "ossim/control.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "sim/air/Airtime.h"
#include "sim/air/ClientStation.h"
#include "sim/air/ClientStationWpa.h"
#include "sim/host/HostApSession.h"
#include "sim/host/SimStation.h"
#include "sim/world/SimWorld.h"

namespace kqsim {
namespace {

// Beacons printed one a line; the rest only counted.
constexpr size_t kBeaconsShown = 3;

// Times in this tool count units of 100 ns, so 10,000,000 of them make one second.
double Seconds(int64_t t100ns) { return (double)t100ns / 1e7; }

// The DTIM count and period of a beacon's TIM element (false: none).
bool Dtim(const std::vector<uint8_t>& f, unsigned* count, unsigned* period) {
    // The elements start at 36: 24 bytes of MAC header, then timestamp 8, interval 2 and
    // capabilities 2. Both the two-byte element header and its body must fit in the frame, so a
    // cut element ends the search instead of being read past the end.
    for (size_t at = 36; at + 2 <= f.size() && at + 2 + f[at + 1] <= f.size(); at += 2u + f[at + 1]) {
        // Element 5 is the TIM. It holds at least 4 bytes: count, period, bitmap control and one
        // byte of bitmap.
        if (f[at] == 5 && f[at + 1] >= 4) {
            *count = f[at + 2];
            *period = f[at + 3];
            return true;
        }
    }
    // The outputs are left as they were, so callers look at them after a true result.
    return false;
}

// The limit applies to the index in the whole list, not to the number printed by this call, so a
// later call with a higher `from` still stops at the same beacon.
void PrintBeacons(const std::vector<sim::Kq5210Beacon::Sent>& beacons, size_t from, int64_t start100ns) {
    for (size_t i = from; i < beacons.size() && i < kBeaconsShown; i++) {
        const auto& b = beacons[i];
        unsigned count = 0, period = 0;
        std::printf("beacon: %zu at %.3f s, channel %u, %zu bytes", i + 1, Seconds(b.time100ns - start100ns),
                    (unsigned)b.channel, b.frame.size());
        if (Dtim(b.frame, &count, &period)) std::printf(", DTIM count %u of period %u", count, period);
        std::printf("\n");
    }
}

std::string Text(const sim::HostApSession::Mac& m) { return sim::air::MacAddress{m}.ToString(); }

// The disassociation indication's status as the host reads it.
std::string LeaveText(uint32_t status) {
    char text[160];
    // The upper half of the status tells the kind of leave and the lower 16 bits hold the 802.11
    // reason: 0x20008 prints as disassociated, reason 8, and 0x10003 as deauthenticated, reason 3.
    if (status >= 0x20000 && status < 0x30000) {
        std::snprintf(text, sizeof text, "disassociated, reason %u%s", (unsigned)(status - 0x20000),
                      Dot11Reason((uint16_t)(status - 0x20000)).c_str());
    } else if (status >= 0x10000 && status < 0x20000) {
        std::snprintf(text, sizeof text, "deauthenticated, reason %u%s", (unsigned)(status - 0x10000),
                      Dot11Reason((uint16_t)(status - 0x10000)).c_str());
    } else {
        std::snprintf(text, sizeof text, "removed by the access point (status 0x%x)", (unsigned)status);
    }
    return text;
}

// The test traffic is real IP: a UDP datagram of 12 bytes of `tag` from
// 192.168.49.<from> to 192.168.49.<to> (the host is .1, station i is .10+i),
// port 9 (discard) both ways, checksums filled in.
std::vector<uint8_t> UdpPacket(uint8_t from, uint8_t to, uint8_t tag) {
    constexpr size_t kData = 12;
    // 20 + 8 + 12 = 40 bytes, all set to the tag first; the two headers are then copied over the
    // front and the data is already in place.
    std::vector<uint8_t> p(20 + 8 + kData, tag);
    const uint16_t total = (uint16_t)p.size();
    // The checksum bytes 10 and 11 must be zero while the sum is taken. The tag doubles as the IP
    // identification.
    const uint8_t header[20] = {0x45, 0, (uint8_t)(total >> 8), (uint8_t)total, 0, tag, 0x40, 0, 64, 17, 0, 0,
                                192, 168, 49, from, 192, 168, 49, to};
    std::copy(header, header + 20, p.begin());
    uint32_t sum = 0;
    // Ones' complement sum of the ten header words, with the carries folded back in. From .11 to
    // .1 with tag 0x10 the sum is 0x2A8A5, which folds to 0xA8A7, and its complement 0x5758 is the
    // checksum.
    for (size_t i = 0; i < 20; i += 2) sum += (uint32_t)(p[i] << 8 | p[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    p[10] = (uint8_t)(~sum >> 8);
    p[11] = (uint8_t)~sum;
    const uint16_t udpLength = (uint16_t)(8 + kData);
    const uint8_t udp[8] = {0, 9, 0, 9, (uint8_t)(udpLength >> 8), (uint8_t)udpLength, 0, 0};
    std::copy(udp, udp + 8, p.begin() + 20);
    // The UDP checksum over the pseudo-header, the header and the data.
    uint32_t u = (uint32_t)(192 << 8 | 168) * 2 + (uint32_t)(49 << 8 | from) + (uint32_t)(49 << 8 | to) + 17 + udpLength;
    // The sum starts at the UDP header, whose checksum field is still zero. A last odd byte would
    // be padded with a zero; the 12 data bytes used here never need it.
    for (size_t i = 20; i < p.size(); i += 2) u += (uint32_t)(p[i] << 8 | (i + 1 < p.size() ? p[i + 1] : 0));
    while (u >> 16) u = (u & 0xFFFF) + (u >> 16);
    uint16_t check = (uint16_t)~u;
    // In UDP over IPv4 a checksum of 0 means that none was computed, so a computed 0 goes out as
    // its equal, 0xFFFF.
    if (check == 0) check = 0xFFFF;
    p[26] = (uint8_t)(check >> 8);
    p[27] = (uint8_t)check;
    return p;
}
constexpr uint8_t kHostIp = 1;

// How often a station with nothing to send sends a null frame.
constexpr int64_t kKeepAlive100ns = 5000000;   // 0.5 s

// One simulated station of the run.
struct Client {
    // The station is built on the radio and wpa on the station. Members are destroyed in reverse
    // order, so wpa goes before the station it was given; keep them in this order.
    std::shared_ptr<sim::air::Radio> radio;
    std::unique_ptr<sim::air::ClientStation> station;
    std::unique_ptr<sim::air::ClientStationWpa> wpa;
    sim::HostApSession::Mac address{};
    // Stays 0 until Join has read the association response, and while it is 0 Step sends no
    // keep-alive.
    uint16_t aid = 0;
    // Step passes over a silent station entirely: its frames are not collected and nothing is sent
    // for it.
    bool silent = false;
    bool dozing = false;
    int64_t lastSent100ns = 0;
    size_t received = 0;   // data frames it got (EAPOL left out)
    size_t sent = 0;
    int64_t joined100ns = 0;   // when the host was told of its association (0: not yet)
    int64_t left100ns = 0;     // and of its leaving
};

// Runs the stations against the host's session in one sequence: build, join, traffic, doze,
// silence, leave, report. Frames are queued by the phase methods, and Step lets time pass,
// collects what the stations receive and prints the host's events, so a phase sees results after
// its next Step.
class StationsRun {
public:
    StationsRun(sim::SimStation& station, const sim::ApRequest& req, const sim::air::MacAddress& bssid,
                sim::air::Channel channel)
        : station_(station), req_(req), bssid_(bssid), channel_(channel),
          session_(station, req, sim::HostApSession::DriverResponder(station)) {}

    // Needs a count of at least 1, as the first station is the one that leaves. The doze needs a
    // second station and the silence a third; with fewer, that phase is skipped and does not count
    // as a failure.
    bool Run(int count) {
        std::string error;
        // The host's session begins before any station exists, so it is there for the first
        // authentication.
        if (!session_.Begin(&error)) {
            FailLine("ap: %s\n", error.c_str());
            return false;
        }
        const std::string ssid(req_.ssid.begin(), req_.ssid.end());
        std::printf("stations: %d on channel %u%s\n", count, (unsigned)channel_.number,
                    req_.passphrase.empty() ? "" : ", each with the passphrase");
        for (int i = 0; i < count; i++) {
            auto c = std::make_unique<Client>();
            c->radio = station_.Air().AddStationRadio("client" + std::to_string(i + 1));
            // Around the room: 3 m, 6 m, ... from the adapter.
            sim::air::Position at = station_.GetWorld().station.position;
            at.x += 3.0 * (i + 1);
            c->radio->SetPosition(at);
            if (!c->radio->Tune(channel_)) return false;
            // 0x02 in the first byte marks a locally administered unicast address. The last byte
            // is the station's number, which keeps the addresses distinct.
            sim::air::MacAddress own{{0x02, 0xC1, 0x00, 0x00, 0x00, (uint8_t)(i + 1)}};
            c->address = own.b;
            c->station = std::make_unique<sim::air::ClientStation>(c->radio, own, bssid_);
            if (!req_.passphrase.empty()) {
                // The SSID is passed along because a WPA2 passphrase is turned into the PMK with
                // the SSID as salt.
                c->wpa = std::make_unique<sim::air::ClientStationWpa>(*c->station, ssid, req_.passphrase,
                                                                      sim::air::ClientStationWpa::RsnElement());
            }
            clients_.push_back(std::move(c));
        }
        bool ok = true;
        // Join stands to the left of && so that the remaining stations are tried, and their
        // failures reported, after one has failed. The later phases use the same order for the
        // same reason.
        for (auto& c : clients_) ok = Join(*c, ssid) && ok;
        if (!ok) return false;
        Traffic();
        if (count >= 2) ok = Doze(*clients_[1]) && ok;
        if (count >= 3) ok = Silent(*clients_[2]) && ok;
        // The first station leaves after the other phases, because Traffic needs it as a sender
        // and as a relay target.
        ok = Leave(*clients_[0]) && ok;
        Summary();
        StationTable();
        // The stations fall quiet before the host stops the access point.
        for (auto& c : clients_) c->silent = true;
        return ok;
    }

private:
    void Step(int64_t ms) {
        // 10,000 units of 100 ns make a millisecond. The callback serves the stations while the
        // session runs.
        session_.Run(ms * 10000, [this] {
            const int64_t now = ossim::Now100ns();
            for (auto& c : clients_) {
                if (c->silent) continue;
                // With WPA the frames must be taken through Poll, which also lets the station's
                // side of the handshake advance; an open station is read directly.
                c->received += (c->wpa ? c->wpa->Poll() : c->station->Received(-2)).size();
                // A joined station that has nothing to say still says it is there.
                if (c->aid != 0 && now - c->lastSent100ns >= kKeepAlive100ns) {
                    // The null frame repeats the current power state. A keep-alive without it
                    // would announce a dozing station as awake, and the doze check would see its
                    // frames too early.
                    c->station->Send(c->station->NullData(c->dozing));
                    c->lastSent100ns = now;
                }
            }
        });
        PrintEvents();
    }
    // printed_ remembers how far the event list has been shown, so each event is printed and
    // applied to its client once although Step calls this every time.
    void PrintEvents() {
        const auto& events = session_.Events();
        for (; printed_ < events.size(); printed_++) {
            const auto& e = events[printed_];
            const double at = (double)(e.time100ns - start100ns_) / 1e7;
            switch (e.kind) {
            case sim::HostApSession::Event::Kind::Join:
                for (auto& c : clients_) {
                    // The first join is the one kept, whereas a leave overwrites an earlier leave
                    // time.
                    if (c->address == e.address && c->joined100ns == 0) c->joined100ns = e.time100ns;
                }
                std::printf("join: %s at %.3f s (association request accepted)\n", Text(e.address).c_str(), at);
                break;
            case sim::HostApSession::Event::Kind::Refused:
                std::printf("refused: %s at %.3f s\n", Text(e.address).c_str(), at);
                break;
            case sim::HostApSession::Event::Kind::Leave:
                for (auto& c : clients_) {
                    if (c->address == e.address) c->left100ns = e.time100ns;
                }
                std::printf("leave: %s at %.3f s, %s\n", Text(e.address).c_str(), at, LeaveText(e.reason).c_str());
                break;
            }
        }
    }
    // Station i, counted from 0, gets 10 + i + 1, so the first is .11. An address that belongs to
    // no station, such as the BSSID, maps to the host's .1.
    uint8_t IpOf(const sim::HostApSession::Mac& m) const {
        for (size_t i = 0; i < clients_.size(); i++) {
            if (clients_[i]->address == m) return (uint8_t)(10 + i + 1);
        }
        return kHostIp;
    }
    bool SendFromClient(Client& c, const sim::air::MacAddress& dest, uint8_t tag) {
        const std::vector<uint8_t> payload = UdpPacket(IpOf(c.address), IpOf(dest.b), tag);
        // With WPA the data goes through the wpa object, which holds the keys. Without it the
        // frame is built here with a sequence number from seq_, shared by the stations and still
        // rising for each sender.
        bool sent = c.wpa ? c.wpa->SendData(dest, 0x0800, payload)
                          : c.station->Send(c.station->Data(dest, 0x0800, payload, false, seq_++));
        // Adds 1 for a frame that was sent and 0 for one that was not.
        c.sent += sent;
        return sent;
    }
    // Authentication gets 20 ms before the association request follows. The AID is stored after
    // the wait, so no keep-alive falls into the association or the 4-way handshake.
    bool Join(Client& c, const std::string& ssid) {
        c.station->Authenticate();
        Step(20);
        c.station->Associate(sim::air::ClientStation::AssocElements(ssid, c.wpa != nullptr));
        // At most 300 steps of 10 ms, 3 s of virtual time. With WPA both ends must be done: the
        // host ready for the station and the station holding its keys.
        for (int t = 0; t < 300 && !(session_.Ready(c.address) && (!c.wpa || c.wpa->Keyed())); t++) Step(10);
        auto rsp = c.station->Received(1);
        // 24 bytes of MAC header, capabilities 2 and status 2 put the AID at byte 28,
        // little-endian. Its two top bits are set on the air and masked off: 0xC001 becomes 1.
        // Unless exactly one response is found, the AID stays 0 and the join counts as failed.
        if (rsp.size() == 1 && rsp[0].size() >= 30) c.aid = (uint16_t)((rsp[0][28] | (rsp[0][29] << 8)) & 0x3FFF);
        if (!session_.Ready(c.address) || c.aid == 0) {
            FailLine("join: %s did not join\n", Text(c.address).c_str());
            return false;
        }
        if (c.wpa) {
            std::printf("keys: %s 4-way handshake done, CCMP pairwise key installed, AID %u\n",
                        Text(c.address).c_str(), (unsigned)c.aid);
        }
        return true;
    }
    void Traffic() {
        for (auto& c : clients_) {
            // The tags tell the flows apart in a capture: 0x10 to 0x12 from station to host, 0x20
            // from the host, 0x30 from station to station.
            for (uint8_t i = 0; i < 3; i++) SendFromClient(*c, bssid_, (uint8_t)(0x10 + i));
            for (uint8_t i = 0; i < 2; i++) session_.SendTo(c->address, 0x0800, UdpPacket(kHostIp, IpOf(c->address), 0x20));
        }
        // Each station to the next one, through the host's relay.
        for (size_t i = 0; clients_.size() >= 2 && i < clients_.size(); i++) {
            // The modulo closes the ring: of three stations, 1 sends to 2, 2 to 3 and 3 to 1. A
            // lone station would address itself, so the loop condition leaves it out.
            SendFromClient(*clients_[i], sim::air::MacAddress{clients_[(i + 1) % clients_.size()]->address}, 0x30);
        }
        Step(200);
        // This line states what was offered. What arrived is counted per station and printed by
        // Summary.
        std::printf("traffic: each station sent 3 frames to the host and got 2%s\n",
                    clients_.size() >= 2 ? ", and one to the next station" : "");
    }
    // Checks power save by the growth of c.received over three stretches of time: asleep, after
    // one PS-Poll and after waking. The three frames must split as 0, 1 and 2.
    bool Doze(Client& c) {
        const size_t before = c.received;
        // Set before the first Step, so that keep-alives sent during the doze carry the power-save
        // state as well.
        c.dozing = true;
        c.station->Send(c.station->NullData(true));
        // The access point needs time to take in the null frame; data handed over sooner could
        // still be sent as to a station that is awake.
        Step(50);
        for (uint8_t i = 0; i < 3; i++) session_.SendTo(c.address, 0x0800, UdpPacket(kHostIp, IpOf(c.address), 0x40));
        Step(100);
        const size_t dozing = c.received - before;
        // A PS-Poll names the station by its AID and asks for a single buffered frame, so one of
        // the three is expected now.
        c.station->Send(c.station->PsPoll(c.aid));
        Step(50);
        const size_t polled = c.received - before - dozing;
        c.dozing = false;
        // Announcing that it is awake releases the rest at once, without further polls.
        c.station->Send(c.station->NullData(false));
        Step(50);
        const size_t woken = c.received - before - dozing - polled;
        std::printf("doze: %s: 3 frames for it buffered (%zu delivered while it dozed), %zu on PS-Poll, %zu on waking\n",
                    Text(c.address).c_str(), dozing, polled, woken);
        return dozing == 0 && polled == 1 && woken == 2;
    }
    // The station sends no disassociation, so the access point has to find out by itself. The wait
    // ends as soon as the host sees it gone, or after 300 steps of 100 ms, 30 s.
    bool Silent(Client& c) {
        c.silent = true;
        const int64_t from = ossim::Now100ns();
        std::printf("silent: %s stops sending and answering\n", Text(c.address).c_str());
        for (int t = 0; t < 300 && session_.Stations().at(c.address).associated; t++) Step(100);
        const bool gone = !session_.Stations().at(c.address).associated;
        if (gone) {
            std::printf("age: %s aged out after %.1f s\n", Text(c.address).c_str(),
                        (double)(ossim::Now100ns() - from) / 1e7);
        } else {
            std::printf("age: %s still associated after 30 s\n", Text(c.address).c_str());
        }
        return gone;
    }
    bool Leave(Client& c) {
        // Reason 8 is the standard code for a station that leaves the BSS. The 100 ms after it let
        // the news reach the host before its table is read.
        c.station->Disassociate(8);
        Step(100);
        return !session_.Stations().at(c.address).associated;
    }
    // What the adapter hears of `c`: the air's path loss from where it stands.
    int SignalDbm(const Client& c) const {
        // Computed from transmit power, the two positions and the channel rather than measured on
        // a received frame, so it is available for a station that has already left.
        return sim::air::Medium::PathLossRssi(c.radio->TxPowerDbm(), c.radio->GetPosition(),
                                              station_.GetWorld().station.position, channel_);
    }
    // The rate the station's data frames go at, and the chip's to it.
    sim::air::AirRate RxRate(const Client& c) const {
        // Until the radio has a data rate of its own, the band's basic rate stands in.
        return c.radio->DataRate().value_or(sim::air::BasicRate(channel_.band));
    }
    sim::air::AirRate TxRate(const Client& c) {
        const sim::air::MacAddress peer{c.address};
        // In order of preference: the rate of data really sent to this peer, the rate the firmware
        // holds for the link, the band's basic rate.
        if (auto sent = station_.Firmware().SentDataRate(peer)) return *sent;
        return station_.Firmware().LinkRate(peer).value_or(sim::air::BasicRate(channel_.band));
    }
    // The stations as hostapd_cli all_sta lists them: one block a station,
    // rx the frames the host took from it, tx those it sent it (rate_info
    // in 100 kbit/s, as hostapd gives it).
    void StationTable() {
        const int64_t now = ossim::Now100ns();
        std::printf("stations (as hostapd_cli all_sta lists them): AID from the association response; packets and "
                    "bytes as the host counts them (rx from the station, tx to it); signal from the air at the "
                    "adapter; times from the host's join and leave indications and the station's last frame\n");
        for (auto& c : clients_) {
            const auto& s = session_.Stations().at(c->address);
            std::string flags;
            if (s.associated) flags += "[AUTH][ASSOC]";
            if (s.associated && session_.Ready(c->address)) flags += "[AUTHORIZED]";
            if (s.wpa2) flags += "[WPA2]";
            if (s.associated && c->dozing) flags += "[PS]";
            // For a station that has left, the connected time stops at the leave and not at the
            // moment of printing.
            const int64_t until = c->left100ns != 0 ? c->left100ns : now;
            const sim::air::AirRate rx = RxRate(*c), tx = TxRate(*c);
            std::printf("%s\n", Text(c->address).c_str());
            std::printf("  flags=%s\n", flags.empty() ? "-" : flags.c_str());
            std::printf("  aid=%u\n", (unsigned)c->aid);
            std::printf("  state=%s\n", s.associated ? "associated" : LeaveText(s.leaveReason).c_str());
            std::printf("  rx_packets=%zu\n  tx_packets=%zu\n  rx_bytes=%zu\n  tx_bytes=%zu\n", s.toHost, s.fromHost,
                        s.toHostBytes, s.fromHostBytes);
            std::printf("  relayed_from=%zu\n  relayed_to=%zu\n", s.relayedFrom, s.relayedTo);
            // Units of 100 ns divided by 10,000 give milliseconds.
            std::printf("  inactive_msec=%lld\n", (long long)((now - c->lastSent100ns) / 10000));
            std::printf("  signal=%d\n", SignalDbm(*c));
            // Tenths of a Mbit/s as an integer: 6.5 Mbit/s prints as 65. Rounding keeps a product
            // just below the whole number from losing one.
            std::printf("  rx_rate_info=%d (%s)\n", (int)std::lround(rx.Mbps() * 10), rx.ToString().c_str());
            std::printf("  tx_rate_info=%d (%s)\n", (int)std::lround(tx.Mbps() * 10), tx.ToString().c_str());
            // Whole seconds, rounded down: 25,000,000 units print as 2. A station whose join was
            // never reported shows 0.
            std::printf("  connected_time=%lld\n",
                        c->joined100ns != 0 ? (long long)((until - c->joined100ns) / 10000000) : 0LL);
        }
    }
    void Summary() {
        const int64_t now = ossim::Now100ns();
        for (auto& c : clients_) {
            const auto& s = session_.Stations().at(c->address);
            const int64_t until = c->left100ns != 0 ? c->left100ns : now;
            // Appends to the array RunAp has already placed in the document, so a run without
            // stations reports an empty list and not a missing one.
            Doc()["stations"].push_back(
                {{"address", Text(c->address)},
                 {"aid", c->aid},
                 {"associated", s.associated},
                 {"wpa2", s.wpa2},
                 {"connected_s", c->joined100ns != 0 ? Seconds(until - c->joined100ns) : 0.0},
                 {"inactive_s", Seconds(now - c->lastSent100ns)},
                 {"host", {{"rx_frames", s.toHost}, {"tx_frames", s.fromHost}, {"rx_bytes", s.toHostBytes},
                           {"tx_bytes", s.fromHostBytes}, {"relayed_from", s.relayedFrom},
                           {"relayed_to", s.relayedTo}}},
                 {"signal_dbm", SignalDbm(*c)},
                 {"rx_rate_mbps", RxRate(*c).Mbps()},
                 {"tx_rate_mbps", TxRate(*c).Mbps()},
                 {"station", {{"tx_frames", c->sent}, {"rx_frames", c->received}}},
                 {"leave_status", s.associated ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(HexStatus(s.leaveReason))},
                 {"flags", {{"authorized", s.associated && session_.Ready(c->address)}, {"power_save", s.associated && c->dozing}}}});
            std::printf("station %s: sent %zu, received %zu; host took %zu, sent %zu, relayed %zu from it and %zu to it%s\n",
                        Text(c->address).c_str(), c->sent, c->received, s.toHost, s.fromHost, s.relayedFrom,
                        s.relayedTo, s.associated ? "" : ", gone");
        }
    }

    // Held by reference, so the SimStation must outlive this object.
    sim::SimStation& station_;
    sim::ApRequest req_;
    sim::air::MacAddress bssid_;
    sim::air::Channel channel_;
    sim::HostApSession session_;
    std::vector<std::unique_ptr<Client>> clients_;
    size_t printed_ = 0;
    // Read when the object is built; the join and leave times printed are relative to it.
    int64_t start100ns_ = ossim::Now100ns();
    uint16_t seq_ = 1;
};

// Takes the access point through its whole life on an open adapter: start, hold, optional
// stations, stop, and a listen for stray beacons. A start that fails ends it early with false;
// later failures are collected so that the stop still takes place.
bool RunAp(const Options& options, sim::SimStation& station) {
    sim::ApRequest req;
    req.ssid.assign(options.ssid.begin(), options.ssid.end());
    if (!options.passphrase.empty()) {
        // Without a passphrase the request keeps its default authentication and ciphers, which is
        // the open case.
        req.auth = sim::kAuthRsnaPsk;
        req.unicast = req.multicast = sim::kCipherCcmp;
        req.passphrase = options.passphrase;
    }
    // 0 means that no channel was asked for, and the request's default stays.
    if (options.channel != 0) req.channel = (uint32_t)options.channel;
    std::printf("ap: starting \"%s\"%s, %s, beacon every %u TU, DTIM period %u\n", options.ssid.c_str(),
                options.channel != 0 ? (" on channel " + std::to_string(options.channel)).c_str() : "",
                options.passphrase.empty() ? "open" : "WPA2-PSK (CCMP)", req.beaconPeriod, req.dtimPeriod);
    const int64_t start = ossim::Now100ns();
    // The group-owner role port after the Wi-Fi Direct device port, as a system host places it.
    auto started = station.StartAp(req, 2);
    if (started.port.headerStatus != NDIS_STATUS_SUCCESS || !started.port.decoded) {
        FailLine("ap: group-owner port not created: status 0x%08x\n", (unsigned)started.port.headerStatus);
        return false;
    }
    const sim::air::MacAddress bssid{started.port.mac};
    std::printf("ap: port %u, BSSID %s\n", (unsigned)started.port.portNumber, bssid.ToString().c_str());
    Doc()["ap"] = {{"ssid", options.ssid},
                   {"bssid", bssid.ToString()},
                   {"port", started.port.portNumber},
                   {"security", options.passphrase.empty() ? "open" : "WPA2-PSK"},
                   {"akm", options.passphrase.empty() ? nlohmann::ordered_json::array() : nlohmann::ordered_json({"PSK"})},
                   {"pairwise", options.passphrase.empty() ? nlohmann::ordered_json::array() : nlohmann::ordered_json({"CCMP"})},
                   {"beacon_interval_tu", req.beaconPeriod},
                   {"dtim_period", req.dtimPeriod}};
    // The operation-mode result is optional: it is judged when present, and a missing one is left
    // to the check of the start task below.
    if (started.opMode && started.opMode->headerStatus != NDIS_STATUS_SUCCESS) {
        FailLine("ap: operation mode refused: status 0x%08x\n", (unsigned)started.opMode->headerStatus);
        return false;
    }
    if (!started.start || !started.start->completion) {
        FailLine("ap: start-AP task not completed\n");
        return false;
    }
    // Recorded before the result is judged, so that a refused start also leaves its status in the
    // report.
    Doc()["ap_start_status"] = HexStatus(started.start->headerStatus);
    std::printf("ap: start status 0x%08x after %.0f ms\n", (unsigned)started.start->headerStatus,
                Seconds(ossim::Now100ns() - start) * 1000);
    ReportStartChannel("ap", "ap", station, options.channel, started.start->headerStatus, started.substitutedChannel);
    // The port exists at this point even though the start was refused, so the stop is run before
    // giving up.
    if (!started.started) {
        (void)station.StopAp();
        return false;
    }
    const int64_t holdStart = ossim::Now100ns();
    // The hold is in seconds and may be a fraction: 0.5 becomes 5,000,000 units.
    ossim::SleepFor100ns((int64_t)(options.hold * 1e7));
    // The beacons of the hold, the first one included: it goes out at the
    // instant of the start's completion, before or after this thread looks.
    std::vector<sim::Kq5210Beacon::Sent> beacons = station.Beacon().Beacons();
    // Drops the beacons from before the hold. The list is taken to be in time order: everything
    // ahead of the first beacon at or after holdStart is erased.
    beacons.erase(beacons.begin(), std::find_if(beacons.begin(), beacons.end(), [&](const auto& b) {
                      return b.time100ns >= holdStart;
                  }));
    PrintBeacons(beacons, 0, holdStart);
    if (beacons.size() > kBeaconsShown) std::printf("beacon: ...\n");
    // The average gap is the span divided by one less than the number of beacons: 11 beacons
    // across 1.024 s give 102.4 ms. With fewer than two there is no gap, and 0 is reported.
    double every = beacons.size() > 1
                       ? Seconds(beacons.back().time100ns - beacons.front().time100ns) * 1000 / (beacons.size() - 1)
                       : 0;
    Doc()["ap"]["channel"] = beacons.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(beacons.front().channel);
    Doc()["ap"]["beacons"] = beacons.size();
    Doc()["ap"]["beacon_every_ms"] = every;
    Doc()["stations"] = nlohmann::ordered_json::array();
    std::printf("ap: %zu beacons in %.1f s (every %.1f ms)\n", beacons.size(), Seconds(ossim::Now100ns() - holdStart),
                every);
    bool stationsOk = true;
    // The stations tune to the channel seen in the first beacon, since the requested one may be 0
    // or may have been substituted. Without a beacon there is nothing to tune to and they are
    // skipped; the missing beacons fail the run at the end.
    if (options.stations > 0 && !beacons.empty()) {
        // The run object lives in this block, so its session and radios are gone before the access
        // point is stopped.
        StationsRun run(station, req, bssid, sim::air::Channel::FromNumber(beacons.front().channel));
        stationsOk = run.Run(options.stations);
    }

    auto stopped = station.StopAp();
    std::printf("stop: status 0x%08x\n", (unsigned)stopped.stop.headerStatus);
    Doc()["ap"]["stop_status"] = HexStatus(stopped.stop.headerStatus);
    bool ok = stopped.stop.completion && stopped.stop.headerStatus == NDIS_STATUS_SUCCESS;
    // The delete result is optional; when there is one, it has to be a success too.
    if (stopped.deleted) {
        std::printf("ap: port %u deleted: status 0x%08x\n", (unsigned)started.port.portNumber,
                    (unsigned)stopped.deleted->headerStatus);
        ok = ok && stopped.deleted->headerStatus == NDIS_STATUS_SUCCESS;
    }
    // Counted after the stop has returned, so beacons sent while it was in progress are not held
    // against it. At an interval of 100 TU about four would fall into the next 0.5 s if the chip
    // kept sending, and a single one fails the run.
    const size_t atStop = station.Beacon().Beacons().size();
    ossim::SleepFor100ns(5000000);
    const size_t after = station.Beacon().Beacons().size() - atStop;
    std::printf("ap: %zu beacons in the 0.5 s after the stop\n", after);
    return ok && stationsOk && !beacons.empty() && after == 0;
}

}  // namespace

// Checks the options first and returns 2 for a bad one before a world or an adapter exists. After
// that the result comes from FinishRun, which is given the success of opening, running and closing
// together.
int RunAccessPoint(const Options& options) {
    const auto wallStart = std::chrono::steady_clock::now();
    if (options.ssid.empty() || options.ssid.size() > 32) {
        Complain("SSID of %zu bytes: 1 to 32", options.ssid.size());
        return 2;
    }
    // Written as a negated range because every comparison with NaN is false, which makes the whole
    // condition true for it.
    if (!(options.hold >= 0 && options.hold <= 86400)) {   // NaN too
        Complain("--hold %g: from 0 to 86400 seconds", options.hold);
        return 2;
    }
    // Up to 8 keeps the station number within the single byte it has in the MAC and IP addresses.
    if (options.stations < 0 || options.stations > 8) {
        Complain("--stations %d: from 0 to 8", options.stations);
        return 2;
    }
    // 0 stands for no channel given and is let through.
    if (options.channel != 0 && !IsRadioChannel(options.channel)) {
        Complain("%s", ChannelProblem(options.channel).c_str());
        return 2;
    }
    if (!options.passphrase.empty()) {
        std::string why = PassphraseProblem(options.passphrase);
        if (!why.empty()) {
            Complain("--passphrase: %s", why.c_str());
            return 2;
        }
    }
    sim::World world;
    if (!LoadWorld(options, &world)) return 2;
    std::printf("world \"%s\": %zu access points\n", world.name.c_str(), world.accessPoints.size());

    bool ok = true;
    // Declared outside the block below, so the dump outlives the station that was opened with it
    // and can still be handed to FinishRun.
    sim::WdiDump dump;
    if (!OpenWdiDump(options, &dump)) return 2;
    {
        sim::SimStation station(world);
        const Opened opened = OpenStation(options, station, &dump);
        if (opened == Opened::Refused) return 2;
        ok = opened == Opened::Open;
        // RunAp needs an open adapter and is skipped otherwise, while CloseStation stands to the
        // left of && and runs in both cases.
        if (ok) ok = RunAp(options, station);
        ok = CloseStation(options, station) && ok;
    }
    return FinishRun(options, &dump, ok, wallStart);
}

}  // namespace kqsim
