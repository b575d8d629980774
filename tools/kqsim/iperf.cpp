// kqsim iperf: UDP datagrams to the echo peer behind the access point, as
// fast as the air takes them, for --seconds of virtual time; the throughput
// the peer received against the PHY rate the link's frames were charged at.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "kqsim.h"
#include "report.h"
#include "ossim/control.h"
#include "sim/air/Airtime.h"
#include "sim/air/ApData.h"
#include "sim/host/SimStation.h"

namespace kqsim {

namespace {

void PutBe16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back((uint8_t)(v >> 8));
    b.push_back((uint8_t)v);
}

// ToDS data to the peer: BSSID | own | peer, LLC/SNAP IPv4, UDP to port
// 5001 (iperf's) with `payload` bytes.
std::vector<uint8_t> Datagram(const sim::air::MacAddress& bssid, const sim::air::MacAddress& own,
                              const sim::air::ApDataConfig& peer, int payload) {
    std::vector<uint8_t> f = {0x08, 0x01, 0, 0};
    f.insert(f.end(), bssid.b.begin(), bssid.b.end());
    f.insert(f.end(), own.b.begin(), own.b.end());
    f.insert(f.end(), peer.peer.b.begin(), peer.peer.b.end());
    f.push_back(0);
    f.push_back(0);
    f.insert(f.end(), {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00});
    const size_t ip = f.size();
    const uint16_t total = (uint16_t)(20 + 8 + payload);
    f.insert(f.end(), {0x45, 0});
    PutBe16(f, total);
    f.insert(f.end(), {0, 0, 0x40, 0, 64, 17, 0, 0});   // id, don't fragment, TTL, UDP, checksum
    const auto& from = sim::SimStation::kOwnIp;
    f.insert(f.end(), from.begin(), from.end());
    f.insert(f.end(), peer.peerIp.begin(), peer.peerIp.end());
    uint32_t sum = 0;
    for (size_t i = ip; i < ip + 20; i += 2) sum += (uint32_t)(f[i] << 8 | f[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    f[ip + 10] = (uint8_t)(~sum >> 8);
    f[ip + 11] = (uint8_t)~sum;
    PutBe16(f, 5001);
    PutBe16(f, 5001);
    PutBe16(f, (uint16_t)(8 + payload));
    PutBe16(f, 0);   // no UDP checksum
    for (int i = 0; i < payload; i++) f.push_back((uint8_t)i);
    return f;
}

}  // namespace

bool Iperf(const Options& options, sim::SimStation& station, const sim::air::MacAddress& bssid) {
    const sim::air::ApDataConfig peer;
    sim::air::ApData* side = nullptr;
    for (auto& ap : station.Air().AccessPoints()) {
        if (ap->Config().bssid == bssid) side = station.Air().DataOf(ap->Config().name);
    }
    const std::string to = std::to_string(peer.peerIp[0]) + "." + std::to_string(peer.peerIp[1]) + "." +
                           std::to_string(peer.peerIp[2]) + "." + std::to_string(peer.peerIp[3]);
    if (side == nullptr) {
        FailLine("iperf: %s has no peer behind it\n", bssid.ToString().c_str());
        return false;
    }
    const sim::air::Channel channel = station.Firmware().Radio()->Tuned();
    std::printf("iperf: %s (the peer behind %s), UDP datagrams of %d bytes for %g s\n", to.c_str(),
                bssid.ToString().c_str(), options.size, options.seconds);
    const std::vector<uint8_t> frame = Datagram(bssid, station.Firmware().OwnAddress(), peer, options.size);
    sim::air::Medium& medium = station.Air().Medium();
    sim::HostDatapath& dp = station.Host().Datapath();
    const uint64_t before = side->Counters().fromStation;
    const int64_t start = ossim::Now100ns();
    const int64_t end = start + (int64_t)(options.seconds * 1e7);
    // The host keeps the air at most 2 ms ahead and the driver, and the
    // firmware's A-MPDU queue, at most 64 datagrams ahead: what goes out is
    // what the air carries.
    constexpr int64_t kAhead100ns = 20'000;
    constexpr size_t kInFlight = 64;
    uint64_t sent = 0;
    for (int64_t now = start; now < end; now = ossim::Now100ns()) {
        // What the driver and the air have done at this instant decides the
        // next step: looked at once they have done all they can.
        ossim::Settle();
        const int64_t free = medium.FreeAt100ns(channel);
        if (free - now > kAhead100ns) {
            ossim::SleepFor100ns(std::min(free - now - kAhead100ns / 2, end - now));
        } else if (dp.TransientOutstanding() < kInFlight && station.Firmware().Aggregation().Queued() < kInFlight) {
            dp.QueueTransient(frame, 0);
            dp.Send(0, WDI_PEER_ANY, 0);
            sent++;
        } else {
            ossim::SleepFor100ns(1'000);
        }
    }
    const uint64_t delivered = side->Counters().fromStation - before;
    const double seconds = (double)(ossim::Now100ns() - start) / 1e7;
    const double mbps = seconds > 0 ? (double)delivered * options.size * 8 / seconds / 1e6 : 0;
    // The rate the air charged the datagrams at: their descriptors' or the chip's pick for the link.
    const sim::air::AirRate rate = station.Firmware().SentDataRate(bssid).value_or(
        station.Firmware().LinkRate(bssid).value_or(sim::air::BasicRate(channel.band)));
    const double efficiency = rate.Mbps() > 0 ? 100.0 * mbps / rate.Mbps() : 0;
    // Let what the driver, the firmware and the air still hold land before
    // the link goes (100 ms at most): what never lands is lost.
    for (const int64_t limit = ossim::Now100ns() + 1'000'000; ossim::Now100ns() < limit;) {
        ossim::Settle();
        const int64_t busy = medium.FreeAt100ns(channel) - ossim::Now100ns();
        if (busy <= 0 && dp.TransientOutstanding() == 0 && station.Firmware().Aggregation().Queued() == 0) break;
        ossim::SleepFor100ns(std::max<int64_t>(busy, 1'000));
    }
    ossim::SleepFor100ns(10'000);
    const uint64_t landed = side->Counters().fromStation - before;
    const uint64_t lost = sent > landed ? sent - landed : 0;
    const double lossPercent = sent > 0 ? 100.0 * (double)lost / (double)sent : 0;
    std::printf("iperf: %llu datagram(s) sent, %llu received by the peer in %.2f s of virtual time, %llu by the "
                "end; %llu/%llu lost (%.2g%%)\n",
                (unsigned long long)sent, (unsigned long long)delivered, seconds, (unsigned long long)landed,
                (unsigned long long)lost, (unsigned long long)sent, lossPercent);
    std::printf("iperf: %.1f Mbit/s of UDP payload over a PHY rate of %s (%.0f%%; the air charges each frame its "
                "preamble, symbols, SIFS and acknowledgement)\n",
                mbps, rate.ToString().c_str(), efficiency);
    Doc()["iperf"] = {{"target", to},
                      {"via", bssid.ToString()},
                      {"seconds", seconds},
                      {"size", options.size},
                      {"sent", sent},
                      {"received", delivered},
                      {"received_by_end", landed},
                      {"lost", lost},
                      {"loss_percent", lossPercent},
                      {"bytes", delivered * (uint64_t)options.size},
                      {"throughput_mbps", mbps},
                      {"phy_rate_mbps", rate.Mbps()},
                      {"phy_rate", rate.ToString()},
                      {"efficiency_percent", efficiency}};
    return delivered > 0;
}

}  // namespace kqsim
