// Decoding a network's elements for the scan table and --json (network.h).
#include "network.h"

#include "ossim/control.h"
#include "report.h"
#include "sim/air/Medium.h"

#include <algorithm>
#include <cstdio>
#include <span>

namespace kqsim {
namespace {

using Span = std::span<const uint8_t>;

// Maps the last byte of a cipher suite selector to its name. It serves RSN and WPA suites alike,
// because Suite has already matched the OUI.
const char* CipherName(uint8_t type) {
    switch (type) {
    case 1: return "WEP-40";
    case 2: return "TKIP";
    case 4: return "CCMP";
    case 5: return "WEP-104";
    case 6: return "BIP-CMAC-128";
    case 7: return "none";   // group addressed traffic not allowed
    case 8: return "GCMP";
    case 9: return "GCMP-256";
    case 10: return "CCMP-256";
    case 11: return "BIP-GMAC-128";
    case 12: return "BIP-GMAC-256";
    case 13: return "BIP-CMAC-256";
    }
    // "?" is a marker that Suite tests for, not only display text. If it changes here or in
    // AkmName, the comparison in Suite must change with it.
    return "?";
}

// Has the same signature as CipherName, so that ParseRsn can hand either one to Suite as a
// function pointer.
const char* AkmName(uint8_t type) {
    switch (type) {
    case 1: return "802.1X";
    case 2: return "PSK";
    case 3: return "FT-802.1X";
    case 4: return "FT-PSK";
    case 5: return "802.1X-SHA256";
    case 6: return "PSK-SHA256";
    case 8: return "SAE";
    case 9: return "FT-SAE";
    case 18: return "OWE";
    }
    return "?";
}

// A suite's name, or its OUI and type when it is no standard one.
std::string Suite(Span s, const char* (*name)(uint8_t), bool wpa) {
    // Reads s[0] to s[3] without a check, so the caller must pass four bytes. WPA suites carry the
    // OUI 00-50-f2 and RSN suites 00-0f-ac; a suite under the other one's OUI is treated as
    // non-standard.
    const bool standard = wpa ? (s[0] == 0x00 && s[1] == 0x50 && s[2] == 0xF2)
                              : (s[0] == 0x00 && s[1] == 0x0F && s[2] == 0xAC);
    // A standard OUI with a type the table lacks also falls through to the numeric form: 00-0f-ac
    // with type 99 prints as "00-0f-ac:99", not "?".
    if (standard && std::string(name(s[3])) != "?") return name(s[3]);
    char text[24];
    std::snprintf(text, sizeof text, "%02x-%02x-%02x:%u", s[0], s[1], s[2], (unsigned)s[3]);
    return text;
}

// An RSN body (or a WPA one after its OUI and type): version, group suite,
// pairwise suites, AKM suites, capabilities, then what a later field adds.
// Every count is checked against the element; what runs short is left out.
struct Rsn {
    // Tells a parsed element from a default Rsn. It is set even when the body is too short for a
    // version, so the other fields may still be empty.
    bool present = false;
    uint16_t version = 0;
    std::string group;
    std::vector<std::string> pairwise, akm;
    // Kept apart from caps because a capabilities field of 0 is valid and differs from one that is
    // absent.
    bool haveCaps = false;
    uint16_t caps = 0;
    std::string groupMgmt;
};

// Walks the body with the offset `at`, which never passes b.size(), so the unsigned b.size() - at
// can't wrap. Each early return keeps what was read so far. A usual 20 byte RSN body is 2 for the
// version, 4 for the group, 2 + 4 pairwise, 2 + 4 AKM and 2 for capabilities; it ends at the PMKID
// count check with everything but groupMgmt filled.
Rsn ParseRsn(Span b, bool wpa) {
    Rsn r;
    r.present = true;
    if (b.size() < 2) return r;
    // The 16 bit fields are little-endian, so they are put together byte by byte, which works on
    // any host and at any alignment.
    r.version = (uint16_t)(b[0] | (b[1] << 8));
    size_t at = 2;
    if (b.size() - at < 4) return r;
    r.group = Suite(b.subspan(at, 4), CipherName, wpa);
    at += 4;
    // Both lists have the same layout, a count and then that many 4 byte suites, and pairwise
    // comes first in the element. The order in the braces is therefore the order of parsing.
    for (std::vector<std::string>* list : {&r.pairwise, &r.akm}) {
        if (b.size() - at < 2) return r;
        const size_t n = (size_t)(b[at] | (b[at + 1] << 8));
        at += 2;
        // Dividing the bytes left, rather than multiplying the count, keeps the test free of
        // overflow. With 10 bytes left and a count of 3, 10 / 4 = 2 is less than 3, so parsing
        // stops and this list stays empty rather than partly filled.
        if ((b.size() - at) / 4 < n) return r;
        for (size_t i = 0; i < n; i++, at += 4) {
            // Comparing the list's address picks the name table, since type 2 means TKIP as a
            // cipher but PSK as an AKM.
            list->push_back(Suite(b.subspan(at, 4), list == &r.akm ? AkmName : CipherName, wpa));
        }
    }
    if (b.size() - at < 2) return r;
    r.haveCaps = true;
    r.caps = (uint16_t)(b[at] | (b[at + 1] << 8));
    at += 2;
    if (b.size() - at < 2) return r;
    const size_t pmkids = (size_t)(b[at] | (b[at + 1] << 8));
    at += 2;
    if ((b.size() - at) / 16 < pmkids) return r;
    // The PMKIDs, 16 bytes each, are skipped and not kept, but they must be stepped over to reach
    // the group management suite behind them.
    at += 16 * pmkids;
    if (b.size() - at >= 4) r.groupMgmt = Suite(b.subspan(at, 4), CipherName, wpa);
    return r;
}

// Finds the first vendor element with the OUI 00-50-f2 and the given type: 1 is WPA and 4 is WPS.
// A match has at least 4 data bytes, which is what lets callers use subspan(4). The pointer is
// into walk.elements and is valid only while the walk lives.
const sim::air::ElementView* FindVendor(const sim::air::ElementWalk& walk, uint8_t type) {
    for (const auto& e : walk.elements) {
        if (e.id == sim::air::eid::kVendor && e.data.size() >= 4 && e.data[0] == 0x00 && e.data[1] == 0x50 &&
            e.data[2] == 0xF2 && e.data[3] == type) {
            return &e;
        }
    }
    return nullptr;
}

uint32_t WidthMhz(const sim::air::ElementWalk& walk) {
    // Starts from 20 MHz and lets HT, then VHT, replace it. An element that is absent or too short
    // leaves the earlier value.
    uint32_t width = 20;
    if (const auto* ht = walk.Find(sim::air::eid::kHtOperation); ht != nullptr && ht->data.size() >= 2) {
        // 40 MHz needs both a secondary channel (low two bits) and the any-width bit (0x04). 0x05
        // gives 40; 0x01 has a secondary channel but stays at 20.
        if ((ht->data[1] & 0x03) != 0 && (ht->data[1] & 0x04) != 0) width = 40;
    }
    if (const auto* vht = walk.Find(sim::air::eid::kVhtOperation); vht != nullptr && vht->data.size() >= 3) {
        const uint8_t w = vht->data[0], seg0 = vht->data[1], seg1 = vht->data[2];
        // Width 1 covers both 80 and 160 MHz: centre segments 8 apart mean 160. Segments 42 and 50
        // give 160, while 42 and 0 give 80. Width 0 matches neither test and keeps the HT result.
        if (w == 1) width = (seg1 != 0 && (seg1 > seg0 ? seg1 - seg0 : seg0 - seg1) == 8) ? 160 : 80;
        if (w == 2 || w == 3) width = 160;
    }
    return width;
}

std::string Hex(Span b) {
    std::string out;
    char x[4];
    for (uint8_t v : b) {
        std::snprintf(x, sizeof x, "%02x", v);
        out += x;
    }
    return out;
}

}  // namespace

uint32_t FrequencyMhz(uint32_t channel, uint32_t band) {
    // Channel 14 is off the 5 MHz grid: the formula would give 2477. Channel 6 gives 2407 + 30 =
    // 2437.
    if (band == 1) return channel == 14 ? 2484 : 2407 + 5 * channel;
    // Channel 36 gives 5000 + 180 = 5180. A band other than 1 or 2 gives 0.
    if (band == 2) return 5000 + 5 * channel;
    return 0;
}

// Joins for display only: {"CCMP", "TKIP"} gives "CCMP/TKIP", and an empty list gives "-" so that
// a table column is never blank. The JSON output uses the vectors themselves.
std::string Joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : "/") + n;
    return out.empty() ? "-" : out;
}

// Gathers what the table and the JSON both show, so the two can't disagree on a network.
NetworkDetails Describe(const sim::ScanResult& r) {
    NetworkDetails d;
    d.freqMhz = FrequencyMhz(r.channel, r.band);
    const sim::air::ElementWalk walk = r.Elements();
    d.widthMhz = WidthMhz(walk);
    Rsn rsn;
    // RSN takes precedence. A network that advertises both RSN and WPA is described by its RSN
    // element alone, and the WPA one is read only when there is no RSN.
    if (const auto* e = walk.Find(sim::air::eid::kRsn)) {
        rsn = ParseRsn(e->data, false);
    } else if (const auto* w = FindVendor(walk, 1)) {
        // Skips the OUI and type, after which a WPA body has the RSN layout.
        rsn = ParseRsn(w->data.subspan(4), true);
    }
    if (rsn.present) {
        d.akm = rsn.akm;
        d.pairwise = rsn.pairwise;
        d.group = rsn.group;
        // Required (0x0040) is tested before capable (0x0080) because both bits may be set: 0x00c0
        // must read as "required". Without a capabilities field, pmf keeps the default from
        // NetworkDetails.
        if (rsn.haveCaps) d.pmf = (rsn.caps & 0x0040) ? "required" : (rsn.caps & 0x0080) ? "capable" : "none";
    } else if (r.capability & 0x0010) {
        d.pairwise = {"WEP"};
        d.group = "WEP";
    }
    d.wps = FindVendor(walk, 4) != nullptr;
    if (const auto* c = walk.Find(sim::air::eid::kCountry); c != nullptr && c->data.size() >= 2) {
        for (size_t i = 0; i < 2; i++) {
            const uint8_t ch = c->data[i];
            // Only the two letters of the country code are taken. These bytes come off the air, so
            // anything outside A to Z becomes '?' and can't disturb the terminal or the JSON text.
            d.country.push_back(ch >= 'A' && ch <= 'Z' ? (char)ch : '?');
        }
    }
    return d;
}

// Goes through every visit of every scan and keeps the latest one that heard this BSSID. Returns
// its age in milliseconds, or -1 if none did; WhyNotHeard relies on that -1 to tell "never heard"
// from "heard".
int64_t LastSeenMs(sim::Kq5210Scan& firmware, const sim::air::MacAddress& bssid) {
    int64_t last = -1;
    for (const auto& s : firmware.Scans()) {
        for (const auto& v : s.visits) {
            for (const auto& b : v.bssids) {
                // A leave time of 0 is taken as a visit still under way, so the network counts as
                // heard now.
                if (b == bssid) last = std::max(last, v.left100ns != 0 ? v.left100ns : ossim::Now100ns());
            }
        }
    }
    // Times are in units of 100 ns, 10000 to the millisecond: left at 50,000,000 and now
    // 80,000,000 gives 3000 ms. The clamp keeps the age from going negative, which a caller would
    // read as never heard.
    return last < 0 ? -1 : std::max<int64_t>(0, ossim::Now100ns() - last) / 10000;
}

// The ordered_json type keeps insertion order, so the order of these assignments is the order of
// the keys in the output.
nlohmann::ordered_json NetworkJson(const sim::ScanResult& r, int64_t lastSeenMs) {
    const NetworkDetails d = Describe(r);
    nlohmann::ordered_json n;
    n["ssid"] = r.hidden ? std::string() : std::string(r.ssid.begin(), r.ssid.end());
    // The hex form gives the exact bytes, as an SSID need not be valid text. It is written for a
    // hidden network too, whose "ssid" is empty.
    n["ssid_hex"] = Hex(r.ssid);
    n["hidden"] = r.hidden;
    n["bssid"] = r.bssid.ToString();
    n["channel"] = r.channel;
    n["band"] = r.BandName();
    n["freq_mhz"] = d.freqMhz;
    n["width_mhz"] = d.widthMhz;
    n["signal_dbm"] = r.rssi;
    n["link_quality"] = r.linkQuality;
    n["security"] = r.Security();
    n["akm"] = d.akm;
    n["pairwise"] = d.pairwise;
    n["group_cipher"] = NameOrNull(d.group);
    n["pmf"] = d.pmf;
    n["wps"] = d.wps;
    n["country"] = d.country.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(d.country);
    n["phy"] = r.Phy();
    n["connected"] = r.connected;
    // An age below 0 becomes null, so a reader can't take -1 for a time.
    n["last_seen_ms"] = lastSeenMs >= 0 ? nlohmann::ordered_json(lastSeenMs) : nlohmann::ordered_json(nullptr);
    return n;
}

std::string FormatNetworks(const std::vector<sim::ScanResult>& results, sim::Kq5210Scan& firmware) {
    std::string out;
    char line[320];
    // The widths here must match those of the row format below. There the SSID column is missing,
    // because it is padded by hand.
    std::snprintf(line, sizeof line, "%-32s  %-17s  %3s  %4s  %5s  %6s  %-10s  %-9s  %-5s  %-8s  %3s  %2s  %6s  %s\n",
                  "SSID", "BSSID", "CH", "MHz", "WIDTH", "dBm", "AKM", "PAIRWISE", "GROUP", "PMF", "WPS", "CC",
                  "SEEN s", "PHY");
    out += line;
    for (const sim::ScanResult& r : results) {
        int columns = 0;
        // Padding goes by display columns, not bytes: printf's %-32s counts bytes and would
        // misalign names with multi-byte characters. A name wider than 32 columns is not cut; it
        // pushes its row to the right.
        std::string ssid = r.hidden ? r.SsidText() : sim::SsidForDisplay(r.ssid, &columns);
        if (r.hidden) columns = (int)ssid.size();
        if (columns < 32) ssid.append((size_t)(32 - columns), ' ');
        out += ssid;
        const NetworkDetails d = Describe(r);
        const int64_t seen = LastSeenMs(firmware, r.bssid);
        char seenText[16] = "-";
        // Milliseconds are shown as seconds with one decimal: 3400 gives "3.4". A network never
        // heard keeps the "-".
        if (seen >= 0) std::snprintf(seenText, sizeof seenText, "%.1f", seen / 1000.0);
        std::snprintf(line, sizeof line, "  %-17s  %3u  %4u  %5u  %6d  %-10s  %-9s  %-5s  %-8s  %3s  %2s  %6s  %s%s\n",
                      r.bssid.ToString().c_str(), (unsigned)r.channel, (unsigned)d.freqMhz, (unsigned)d.widthMhz,
                      (int)r.rssi, Joined(d.akm).c_str(), Joined(d.pairwise).c_str(),
                      d.group.empty() ? "-" : d.group.c_str(), d.pmf == "none" ? "-" : d.pmf.c_str(),
                      d.wps ? "yes" : "-", d.country.empty() ? "-" : d.country.c_str(), seenText, r.Phy().c_str(),
                      r.connected ? "  (connected)" : "");
        out += line;
    }
    return out;
}

namespace {

// A channel whose airtime other frames held for this share of the scan's
// visits to it drowns a beacon that was in range.
constexpr int kBusyPercent = 30;

// The share (percent) of the run's time the air was busy on `channel`.
int BusyPercent(const sim::air::Medium* medium, const sim::air::Channel& channel) {
    const int64_t now100ns = ossim::Now100ns();
    // Without a medium there is nothing to measure, and at time 0 the division would fail. Both
    // count as idle, so WhyNotHeard can't then blame a busy channel.
    if (medium == nullptr || now100ns <= 0) return 0;
    // BusyUs times 10 turns microseconds into 100 ns units. 2,500,000 us busy at time 100,000,000
    // gives 0.25, so 25 percent, which is under kBusyPercent.
    const double busy = (double)medium->BusyUs(channel) * 10.0 / (double)now100ns;
    return busy >= 1.0 ? 100 : (int)(busy * 100.0);
}

}  // namespace

// Explains each configured access point that is neither in the results nor heard in any visit. The
// tests run from the most basic cause to the least: channel not visited, signal too weak, channel
// busy, then no known cause. The first that holds gives the reason, so a weak signal on a busy
// channel is reported as out of range.
std::vector<NotHeard> WhyNotHeard(const sim::World& world, const std::vector<sim::ScanResult>& results,
                                  sim::Kq5210Scan& firmware, const sim::air::Medium* medium) {
    std::vector<NotHeard> out;
    const sim::air::RadioOptions station;   // the station's radio: the default sensitivity
    for (const sim::air::ApConfig& ap : world.accessPoints) {
        bool listed = false;
        for (const auto& r : results) listed = listed || r.bssid == ap.bssid;
        if (listed || LastSeenMs(firmware, ap.bssid) >= 0) continue;   // heard (a full list dropped it)
        bool visited = false;
        for (const auto& sc : firmware.Scans()) {
            for (const auto& v : sc.visits) visited = visited || v.channel == ap.channel;
        }
        NotHeard n;
        // Points into world.accessPoints, so the returned entries must not outlive the world or a
        // change to that vector.
        n.ap = &ap;
        const int busy = BusyPercent(medium, ap.channel);
        // Computed from the distance and transmit power before any test, so signalDbm is filled in
        // whatever the reason turns out to be.
        n.signalDbm = sim::air::Medium::PathLossRssi(ap.txPowerDbm, ap.position, world.station.position, ap.channel);
        char text[256];
        const std::string name = sim::SsidForDisplay(ap.ssid) + " " + ap.bssid.ToString() + " on " + ap.channel.ToString();
        if (!visited) {
            // `reason` is a fixed key for programs and `text` the sentence for people; each branch
            // must set both.
            n.reason = "outside_regulatory_domain";
            std::snprintf(text, sizeof text, "%s: outside the regulatory domain (the scan did not visit the channel)",
                          name.c_str());
        } else if (n.signalDbm < station.sensitivityDbm) {
            n.reason = "out_of_range";
            std::snprintf(text, sizeof text, "%s: out of range (%d dBm at the station, the radio hears %d dBm and up)",
                          name.c_str(), n.signalDbm, station.sensitivityDbm);
        } else if (busy >= kBusyPercent) {
            n.reason = "busy_channel";
            std::snprintf(text, sizeof text,
                          "%s: heard only on a busy channel (%d dBm at the station, but other frames held the channel %d%% "
                          "of the time: the dwell heard only the frames that fit)",
                          name.c_str(), n.signalDbm, busy);
        } else {
            n.reason = "not_heard";
            // The temporary string behind c_str() lives only until the end of this statement, so
            // the pointer can't be stored first and used in a later call.
            std::snprintf(text, sizeof text, "%s: not heard on a channel the scan visited (%d dBm at the station%s)",
                          name.c_str(), n.signalDbm,
                          busy > 0 ? (", the channel busy " + std::to_string(busy) + "% of the time").c_str() : "");
        }
        n.text = text;
        out.push_back(n);
    }
    return out;
}

// Builds one object per element it can decode, each with its fields and a "text" line that says
// the same in words. Elements that are absent or too short are left out, so an empty array is a
// normal result.
nlohmann::ordered_json DecodedElementsJson(const sim::ScanResult& r) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    const sim::air::ElementWalk walk = r.Elements();
    char text[256];
    // Shared by RSN and WPA, whose bodies parse to the same struct. The line is built up in a
    // string because the capabilities and the group management cipher are added only when present.
    auto rsn = [&](const char* what, const Rsn& x) {
        std::string line = std::string(what) + ": version " + std::to_string(x.version) + ", group " +
                           (x.group.empty() ? "-" : x.group) + ", pairwise " + Joined(x.pairwise) + ", AKM " +
                           Joined(x.akm);
        nlohmann::ordered_json e = {{"element", what},
                                    {"version", x.version},
                                    {"group_cipher", NameOrNull(x.group)},
                                    {"pairwise", x.pairwise},
                                    {"akm", x.akm},
                                    {"rsn_capabilities", x.haveCaps ? nlohmann::ordered_json(x.caps) : nlohmann::ordered_json()},
                                    {"mfp_capable", x.haveCaps && (x.caps & 0x0080) != 0},
                                    {"mfp_required", x.haveCaps && (x.caps & 0x0040) != 0},
                                    {"group_management_cipher", NameOrNull(x.groupMgmt)}};
        if (x.haveCaps) {
            std::snprintf(text, sizeof text, ", capabilities 0x%04x (MFP %s%s)", (unsigned)x.caps,
                          (x.caps & 0x0080) ? "capable" : "not capable", (x.caps & 0x0040) ? ", required" : "");
            line += text;
        }
        if (!x.groupMgmt.empty()) line += ", group management " + x.groupMgmt;
        e["text"] = line;
        out.push_back(e);
    };
    if (const auto* e = walk.Find(sim::air::eid::kRsn)) rsn("RSN", ParseRsn(e->data, false));
    // Not an else: a network that advertises both gets both entries here, whereas Describe keeps
    // only the RSN one.
    if (const auto* w = FindVendor(walk, 1)) rsn("WPA", ParseRsn(w->data.subspan(4), true));
    if (const auto* ht = walk.Find(sim::air::eid::kHtCapabilities); ht != nullptr && ht->data.size() >= 26) {
        const unsigned info = (unsigned)(ht->data[0] | (ht->data[1] << 8));
        int streams = 0;
        // Each of the first four bytes of the MCS set stands for one spatial stream with 8 rates.
        // Two non-zero bytes give 2 streams and MCS 0-15.
        for (int i = 0; i < 4; i++) streams += ht->data[3 + i] != 0;
        std::snprintf(text, sizeof text,
                      "HT capabilities: info 0x%04x (%s, short GI 20 %s, short GI 40 %s), MCS 0-%d (%d stream(s))", info,
                      (info & 0x0002) ? "20/40 MHz" : "20 MHz", (info & 0x0020) ? "yes" : "no",
                      (info & 0x0040) ? "yes" : "no", streams * 8 - 1, streams);
        out.push_back({{"element", "HT capabilities"},
                       {"capabilities_info", info},
                       {"width_mhz", (info & 0x0002) ? 40 : 20},
                       {"short_gi_20", (info & 0x0020) != 0},
                       {"short_gi_40", (info & 0x0040) != 0},
                       {"mcs_max", streams * 8 - 1},
                       {"streams", streams},
                       {"text", text}});
    }
    if (const auto* op = walk.Find(sim::air::eid::kHtOperation); op != nullptr && op->data.size() >= 2) {
        // Indexed by two bits, so the mask by 3 keeps the index in range. The value 2 has no
        // meaning and needs its "?" to hold the place.
        static const char* const kOffset[] = {"none", "above", "?", "below"};
        std::snprintf(text, sizeof text, "HT operation: primary channel %u, secondary channel %s, width %s",
                      (unsigned)op->data[0], kOffset[op->data[1] & 3], (op->data[1] & 4) ? "any" : "20 MHz");
        out.push_back({{"element", "HT operation"},
                       {"primary_channel", op->data[0]},
                       {"secondary_channel", kOffset[op->data[1] & 3]},
                       {"any_width", (op->data[1] & 4) != 0},
                       {"text", text}});
    }
    if (const auto* vht = walk.Find(sim::air::eid::kVhtCapabilities); vht != nullptr && vht->data.size() >= 12) {
        // The top byte is cast before its shift because a uint8_t promotes to int, and shifting a
        // set high bit by 24 would run into the sign.
        const unsigned info = (unsigned)(vht->data[0] | (vht->data[1] << 8) | (vht->data[2] << 16) |
                                         ((unsigned)vht->data[3] << 24));
        const unsigned rx = (unsigned)(vht->data[4] | (vht->data[5] << 8));
        int streams = 0;
        int mcs = -1;
        for (int i = 0; i < 8; i++) {
            // The receive map holds two bits per stream, and 3 means the stream is not supported.
            // 0xfffa has 2 for the first two streams and 3 for the rest: 2 streams, MCS 0-9. The
            // MCS limit is taken from the first stream only.
            const unsigned m = (rx >> (2 * i)) & 3;
            if (m == 3) continue;
            streams++;
            if (i == 0) mcs = m == 0 ? 7 : m == 1 ? 8 : 9;
        }
        const int mpdu = (info & 3) == 0 ? 3895 : (info & 3) == 1 ? 7991 : 11454;
        std::snprintf(text, sizeof text,
                      "VHT capabilities: info 0x%08x (max MPDU %d, short GI 80 %s), MCS 0-%d, %d stream(s)", info, mpdu,
                      (info & 0x20) ? "yes" : "no", mcs, streams);
        out.push_back({{"element", "VHT capabilities"},
                       {"capabilities_info", info},
                       {"max_mpdu", mpdu},
                       {"short_gi_80", (info & 0x20) != 0},
                       {"mcs_max", mcs},
                       {"streams", streams},
                       {"text", text}});
    }
    if (const auto* op = walk.Find(sim::air::eid::kVhtOperation); op != nullptr && op->data.size() >= 3) {
        static const char* const kWidth[] = {"20/40 MHz", "80 MHz", "160 MHz", "80+80 MHz"};
        std::snprintf(text, sizeof text, "VHT operation: width %s, centre segments %u and %u",
                      op->data[0] < 4 ? kWidth[op->data[0]] : "?", (unsigned)op->data[1], (unsigned)op->data[2]);
        out.push_back({{"element", "VHT operation"},
                       {"width", op->data[0] < 4 ? kWidth[op->data[0]] : "?"},
                       {"centre_segments", {op->data[1], op->data[2]}},
                       {"text", text}});
    }
    return out;
}

// Takes the lines from the JSON so that the wording exists in one place. Every object pushed there
// must have a "text" string: reading a missing key from a const object is undefined.
std::vector<std::string> DecodedElements(const sim::ScanResult& r) {
    std::vector<std::string> lines;
    for (const auto& e : DecodedElementsJson(r)) lines.push_back(e["text"].get<std::string>());
    return lines;
}

}  // namespace kqsim
