// The link's status block and traffic counters (linkstatus.h).
#include "linkstatus.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <optional>

#include "kqsim.h"
#include "network.h"
#include "report.h"
#include "sim/air/Airtime.h"
#include "sim/host/SimStation.h"

namespace kqsim {
namespace {

// Shows a finished connect and the traffic it carried as aligned text rows, and keeps the same
// figures in the shared JSON document reached through Doc(). PrintLinkStatus first derives its
// values from the scan entry, the association result, the link state and the station, then prints
// them row by row, and fills "station_status" last. PrintTraffic does the same on a smaller scale
// for "traffic". Small helpers read the access point's capability bytes and check the element's
// length before they touch it.
void Row(const char* field, const std::string& value, const char* source) {
    std::printf("  %-16s %-38s %s\n", field, value.c_str(), source);
}

// The attribute makes the compiler check the arguments against the format as it does for printf.
// It stands on a separate declaration because GCC does not accept it in this place on a
// definition.
std::string Fmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Fmt(const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    // vsnprintf writes at most 255 characters and the terminator, so longer text is cut, not
    // written past the buffer.
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// Spatial streams the access point's HT capabilities offer (its receive
// MCS set, one byte a stream), 0 without HT.
int ApStreams(const sim::air::ElementWalk& walk) {
    const auto* ht = walk.Find(sim::air::eid::kHtCapabilities);
    // The stream masks are bytes 3 to 6, after two bytes of capability information and one of
    // A-MPDU parameters, so an element needs at least 7 bytes to be read.
    if (ht == nullptr || ht->data.size() < 7) return 0;
    int streams = 0;
    // The comparison adds 1 for each mask byte with a bit set: ff ff 00 00 counts as 2 streams.
    for (int i = 0; i < 4; i++) streams += ht->data[3 + i] != 0;
    return streams;
}

// Whether the access point offers the short guard interval at `width`.
bool ShortGi(const sim::air::ElementWalk& walk, uint32_t width) {
    // Widths of 80 MHz and more are looked up in the VHT element, narrower ones in the HT element.
    // A missing or short element gives false, which the status block shows as a long guard
    // interval.
    if (width >= 80) {
        const auto* vht = walk.Find(sim::air::eid::kVhtCapabilities);
        return vht != nullptr && vht->data.size() >= 4 && (vht->data[0] & 0x20) != 0;
    }
    const auto* ht = walk.Find(sim::air::eid::kHtCapabilities);
    // The low capability byte has one bit for each width: 0x20 for 20 MHz and 0x40 for 40 MHz.
    return ht != nullptr && ht->data.size() >= 2 && (ht->data[0] & (width == 40 ? 0x40 : 0x20)) != 0;
}

}  // namespace

// Both wrappers ask for the Status set of names, so the text rows and the JSON fields spell an
// algorithm alike.
const char* AuthAlgorithmText(uint32_t a) { return AuthAlgorithmName(a, AlgoNames::Status); }
const char* CipherText(uint32_t c) { return CipherAlgorithmName(c, AlgoNames::Status); }

void PrintLinkStatus(sim::SimStation& station, const sim::ScanResult& bss, const sim::AssociationResult& assoc,
                     const sim::LinkState& link, bool pmf) {
    const NetworkDetails d = Describe(bss);
    const sim::air::ElementWalk walk = bss.Elements();
    int ours = 0;
    // Stays 0 when the host holds no capabilities; the stream choice below treats that as unknown.
    if (const auto* caps = station.Host().Capabilities()) ours = (int)caps->Interface.Capabilities.NumTxSpatialStreams;
    const int theirs = ApStreams(walk);
    // Both ends must support a stream for it to count: ours 2 and theirs 4 give 2. Without HT the
    // access point has 1, and with our count unknown theirs stands alone.
    const int streams = theirs == 0 ? 1 : ours == 0 ? theirs : std::min(ours, theirs);
    const bool sgi = ShortGi(walk, d.widthMhz);
    // "none" needs both ciphers to be 0. With a pairwise cipher set, a group value of 0 still goes
    // through CipherText.
    const std::string group = assoc.multicastDataCipher != 0 || assoc.unicastCipher != 0
                                  ? CipherText(assoc.multicastDataCipher)
                                  : "none";
    std::printf("status:\n");
    Row("bssid", assoc.bssid.ToString(), "(association result)");
    Row("ssid", bss.SsidText(), "(BSS list)");
    Row("freq", Fmt("%u MHz, channel %u", (unsigned)d.freqMhz, (unsigned)bss.channel), "(BSS list)");
    Row("key_mgmt", Fmt("%s (AKM %s)", AuthAlgorithmText(assoc.authAlgorithm), Joined(d.akm).c_str()),
        "(association result; AKM from the beacon)");
    Row("pairwise_cipher", CipherText(assoc.unicastCipher), "(association result)");
    Row("group_cipher", group, "(association result)");
    Row("pmf", !pmf ? std::string("no")
               : assoc.multicastMgmtCipher != 0 ? Fmt("yes, group management %s", CipherText(assoc.multicastMgmtCipher))
                                                : std::string("yes"),
        "(connect request, association result)");
    Row("signal", Fmt("%d dBm, link quality %u", (int)bss.rssi, (unsigned)link.linkQuality),
        "(BSS list; quality from the link state)");
    // Dividing by 1000.0 keeps the fraction: 86700 kbit/s prints as 86.7.
    Row("tx bitrate", Fmt("%.1f Mbit/s", link.txKbps / 1000.0), "(link state indication)");
    Row("rx bitrate", Fmt("%.1f Mbit/s", link.rxKbps / 1000.0), "(link state indication)");
    Row("phy", Fmt("%s, %d stream(s), %u MHz, %s GI", bss.Phy().c_str(), streams, (unsigned)d.widthMhz,
                   sgi ? "short" : "long"),
        "(the access point's elements and the adapter capabilities)");
    // The rate the air charges the link's data frames at (airtime).
    const std::optional<sim::air::AirRate> airRate = station.Firmware().LinkRate(assoc.bssid);
    // LinkRate may have no rate for this address; then both the row and the JSON keys below are
    // left out.
    if (airRate) Row("air rate", airRate->ToString(), "(the chip model's pick for the link: frames take their airtime at it)");
    // The assignment replaces the whole object, so the air rate keys can be added only after it.
    // "pairwise" is an array, empty without a cipher, and "none" becomes an empty string before
    // NameOrNull sees it.
    Doc()["station_status"] = {{"bssid", assoc.bssid.ToString()},
                               {"ssid", bss.SsidText()},
                               {"freq_mhz", d.freqMhz},
                               {"channel", bss.channel},
                               {"key_mgmt", AuthAlgorithmText(assoc.authAlgorithm)},
                               {"akm", d.akm},
                               {"pairwise", assoc.unicastCipher != 0
                                                ? nlohmann::ordered_json::array({CipherText(assoc.unicastCipher)})
                                                : nlohmann::ordered_json::array()},
                               {"group_cipher", NameOrNull(group == "none" ? std::string() : group)},
                               {"pmf_in_use", pmf},
                               {"signal_dbm", bss.rssi},
                               {"link_quality", link.linkQuality},
                               {"tx_rate_mbps", Mbps(link.txKbps)},
                               {"rx_rate_mbps", Mbps(link.rxKbps)},
                               {"phy", bss.Phy()},
                               {"streams", streams},
                               {"width_mhz", d.widthMhz},
                               {"guard_interval", sgi ? "short" : "long"}};
    if (airRate) {
        Doc()["station_status"]["air_rate"] = airRate->ToString();
        Doc()["station_status"]["air_rate_mbps"] = airRate->Mbps();
    }
}

void PrintTraffic(sim::SimStation& station, const Traffic& air) {
    // The records a long run let go count too.
    const auto forgotten = station.Host().Datapath().ForgottenTotals();
    const auto received = station.Host().Datapath().Received();
    // Totals are the dropped records plus those still held: 1000 forgotten and 24 held frames give
    // 1024. Leaving out either part would make a long run report too little. Bytes and completed
    // sends are summed the same way.
    uint64_t frames = forgotten.receivedFrames + received.size();
    uint64_t bytes = forgotten.receivedBytes;
    for (const auto& f : received) bytes += f.bytes.size();
    const uint64_t completed = forgotten.completed + station.Host().Datapath().CompletedCount();
    // The casts match %llu on platforms where uint64_t is unsigned long.
    std::printf("traffic: on the air %llu data frame(s) of %llu bytes sent, %llu of %llu bytes received; "
                "the host received %llu frame(s) of %llu bytes, %llu send(s) completed\n",
                (unsigned long long)air.txFrames, (unsigned long long)air.txBytes, (unsigned long long)air.rxFrames,
                (unsigned long long)air.rxBytes, (unsigned long long)frames, (unsigned long long)bytes,
                (unsigned long long)completed);
    Doc()["traffic"] = {{"air", {{"tx_frames", air.txFrames}, {"tx_bytes", air.txBytes}, {"rx_frames", air.rxFrames},
                                 {"rx_bytes", air.rxBytes}}},
                        {"host", {{"rx_frames", frames}, {"rx_bytes", bytes}, {"tx_completed", completed}}}};
}

}  // namespace kqsim
