// kqsim info: opens an adapter on the simulated chip through the simulated
// host (the whole bring-up, firmware download included), shows what the
// adapter reports and the capabilities the host received, then closes and
// frees it and shows that nothing leaked.
#include "kq_build_paths.h"
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kqsim.h"
#include "report.h"
#include "ossim/config.h"
#include "ossim/control.h"
#include "ossim/firmware.h"
#include "Common/PowerLimit.h"
#include "hal/common/Sar.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "sim/chip/Kq5210Model.h"
#include "sim/host/SimHost.h"
#include "sim/world/SimPlatform.h"
#include "sim/world/SimWorld.h"

#ifndef KQ_FIRMWARE_DIR
// Fallback for builds that do not define the macro themselves. RunInfo hands it to
// ossim::SetFirmwareFolder only when no firmware folder has been set by then, so a folder chosen
// earlier wins.
#define KQ_FIRMWARE_DIR ""
#endif

namespace kqsim {
namespace {

// Labels are padded to this width, not cut: a longer one pushes its value to the right on that
// line. RunInfo uses it too where it prints verifier lines without Line().
constexpr int kLabel = 24;

// --json: each section an object, each line a field named for its label
// ("MAC address" is "mac_address"; a count in parentheses is left out); a
// label that comes again in a section makes the field a list; a line
// without a label continues the one before.
using J = nlohmann::ordered_json;
// The section that Line() writes to, as a key under "info" in the document. Section() replaces it;
// the initial value catches lines printed before the first Section() call.
std::string g_section = "driver";
// Key of the last labelled line. Empty means that the section has no field yet, and a line without
// a label is then printed but not stored.
std::string g_key;
bool g_typed = false;   // the field of g_key holds its value typed: lines that continue it add nothing
std::string g_parent;   // the last field of the section with an unindented label
// Kept because a continuing line has no indented label of its own to tell whether its field sits
// in the section or one level down in the parent.
bool g_inParent = false;   // g_key is a field of g_parent's object
// Turns a printed label into a document key: letters and digits in lower case, each run of other
// characters as one underscore, none at either end. "MTU / multicast list" gives
// "mtu_multicast_list", and "Unicast (12)" gives "unicast". A label without letters or digits
// outside parentheses gives an empty key, which Line() takes as a continuation.
std::string Key(const std::string& label) {
    std::string key;
    // Nesting depth of parentheses; text is taken only outside them. They must balance in a label:
    // a stray closing one drives the depth to -1, and the next group would then be read as part of
    // the name.
    int depth = 0;
    for (char c : label) {
        if (c == '(') depth++;
        if (c == ')') {
            depth--;
            continue;
        }
        if (depth > 0) continue;
        if (std::isalnum((unsigned char)c)) {
            key.push_back((char)std::tolower((unsigned char)c));
        } else if (!key.empty() && key.back() != '_') {
            key.push_back('_');
        }
    }
    while (!key.empty() && key.back() == '_') key.pop_back();
    return key;
}
// Starts a section in both outputs. It has to run before the lines that belong to it, since Line()
// files each field under the current section. The field and parent are forgotten, so a
// continuation or an indented label cannot attach to the section before.
void Section(const char* title) {
    std::printf("\n%s\n", title);
    g_section = Key(title);
    g_key.clear();
    g_parent.clear();
    // The capabilities title ends in words and a byte count meant for the reader; without this the
    // key would be "capabilities_the_host_received". Whatever follows that first word, the
    // document keeps one short, stable key.
    if (g_section.rfind("capabilities", 0) == 0) g_section = "capabilities";
}
// `typed`, when given, is the field's value in the document (numbers as
// numbers, flags as booleans, lists as lists); else the text is.  An
// indented label ("  channels") is a field of the object of the last label
// that was not.  `key` names the field where the label's name would mean
// something else elsewhere in the document.  `none` makes the field null:
// the line says in words why it has no value.
void Line(const std::string& label, const std::string& value, const J& typed = J(), const char* key = nullptr,
          bool none = false) {
    std::printf("  %-*s %s\n", kLabel, label.c_str(), value.c_str());
    // Indexing creates the section's object on first use, so a section without any line leaves no
    // entry in the document.
    nlohmann::ordered_json& section = Doc()["info"][g_section];
    // Nesting needs a parent stored as an object. If the parent's line had only text, or its label
    // came twice and became a list, an indented line falls back to a plain field of the section.
    const bool child = label.rfind("  ", 0) == 0 && !g_parent.empty() && section[g_parent].is_object();
    nlohmann::ordered_json& target = child ? section[g_parent] : section;
    // A continuation returns before the state below is touched, so the field, its parent and the
    // typed flag stay those of the labelled line above it.
    if (Key(label).empty()) {
        if (g_key.empty() || g_typed) return;
        nlohmann::ordered_json& field = g_inParent ? section[g_parent][g_key] : section[g_key];
        // Once a label has been repeated, the field is a list and the text belongs to its newest
        // element. The element is a string here, because typed fields have already returned.
        nlohmann::ordered_json& last = field.is_array() ? field.back() : field;
        last = last.get<std::string>() + " " + value;
        return;
    }
    // An explicit key also becomes the parent's name below, so indented lines that follow find the
    // object under the name it was really stored with.
    g_key = key != nullptr ? std::string(key) : Key(label);
    g_inParent = child;
    if (!child) g_parent = g_key;
    // A null `typed` normally means that none was given, and the text is stored. `none` tells the
    // two apart: with it a null counts as the value itself, and later continuation lines cannot
    // append words to it.
    g_typed = none || !typed.is_null();
    const J v = g_typed ? typed : J(value);
    if (!target.contains(g_key)) {
        target[g_key] = v;
    } else {
        if (!target[g_key].is_array() || g_typed) target[g_key] = nlohmann::ordered_json::array({target[g_key]});
        target[g_key].push_back(v);
    }
}
// Declared apart from the definition so that the format attribute can be attached; the compiler
// then checks every call's arguments against its format string.
std::string Fmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Fmt(const char* fmt, ...) {
    // vsnprintf cuts longer output at 511 characters. That affects only the printed text: callers
    // with long lists hand them to the document as separate values. The result also ends at the
    // first NUL, so a zero passed for %c would cut the rest of the line.
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// Raw bytes of a file or the firmware as text: printable ASCII as it is,
// anything else (a control character, a byte above 0x7E) as \xNN; up to
// the first NUL or `length` bytes.
std::string Escaped(const void* bytes, size_t length) {
    const unsigned char* b = (const unsigned char*)bytes;
    std::string out;
    for (size_t i = 0; i < length && b[i] != 0; i++) {
        // The backslash is escaped as well, as \x5c, so a backslash in the output always starts an
        // escape and never stands for itself.
        if (b[i] >= 0x20 && b[i] < 0x7F && b[i] != '\\') out += (char)b[i];
        else out += Fmt("\\x%02x", (unsigned)b[i]);
    }
    return out;
}

std::string Mac(const UCHAR* a) {
    return Fmt("%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
}
std::string Hex32(uint32_t v) { return Fmt("0x%08x", (unsigned)v); }
// A rate given in kbit/s, in the largest unit that keeps it readable.
std::string Rate(uint32_t kbps) {
    if (kbps >= 1000000u) return Fmt("%.3g Gbit/s", kbps / 1e6);
    if (kbps >= 1000u) return Fmt("%.4g Mbit/s", kbps / 1e3);
    return Fmt("%u kbit/s", (unsigned)kbps);
}
const char* YesNo(UCHAR v) { return v ? "yes" : "no"; }
// The separator goes before each part but the first, so an empty list gives an empty string and
// callers that want a word such as "none" must supply it.
std::string Join(const std::vector<std::string>& parts, const char* sep = ", ") {
    std::string out;
    for (size_t i = 0; i < parts.size(); i++) out += (i ? sep : "") + parts[i];
    return out;
}
// Long lists wrap under their label.
// The document holds the items as a list (`typed` when given).
void Wrapped(const std::string& label, const std::vector<std::string>& items, const char* sep = " ",
             const J& typed = J()) {
    std::string line;
    bool first = true;
    for (const std::string& it : items) {
        // The check on `line` keeps an item longer than the limit whole on a line of its own
        // instead of first emitting an empty line. One character is counted for the separator,
        // which is dropped at a break, so no line ends in one.
        if (!line.empty() && line.size() + it.size() + 1 > 72) {
            Line(first ? label : "", line, first ? (typed.is_null() ? J(items) : typed) : J());
            first = false;
            line.clear();
        }
        line += (line.empty() ? "" : sep) + it;
    }
    Line(first ? label : "", line.empty() ? "(none)" : line, first ? (typed.is_null() ? J(items) : typed) : J());
}
// Goes to the console only, sixteen bytes a row after the row's hexadecimal offset. The inner
// bound lets the last row be shorter.
void HexDump(const std::vector<uint8_t>& bytes) {
    for (size_t i = 0; i < bytes.size(); i += 16) {
        std::printf("    %04zx ", i);
        for (size_t k = i; k < i + 16 && k < bytes.size(); k++) std::printf(" %02x", bytes[k]);
        std::printf("\n");
    }
}

// The numbers are those of the Windows DOT11_PHY_TYPE enumeration. Any other value prints as "?",
// so a new phy still gets a line.
const char* PhyName(ULONG t) {
    switch (t) {
    case 4: return "OFDM";
    case 5: return "HR-DSSS";
    case 6: return "ERP";
    case 7: return "HT";
    case 8: return "VHT";
    }
    return "?";
}
const char* AuthName(ULONG a) { return AuthAlgorithmName(a, AlgoNames::Short); }
const char* CipherName(ULONG c) { return CipherAlgorithmName(c, AlgoNames::Short); }
// Reads the list as an array of WDI_ALGO_PAIRS and gives each as "auth/cipher". The reference
// carries no element type, so the caller must pass only lists that hold such pairs; an
// ElementCount of 0 reads nothing.
std::vector<std::string> PairNames(const WDI_TLV_LIST_REF& ref) {
    std::vector<std::string> out;
    const WDI_ALGO_PAIRS* p = (const WDI_ALGO_PAIRS*)ref.Elements;
    for (ULONG i = 0; i < ref.ElementCount; i++)
        out.push_back(std::string(AuthName(p[i].AuthAlgorithm)) + "/" + CipherName(p[i].CipherAlgorithm));
    return out;
}
// Only for lists whose elements are ULONGs, such as channel widths and power levels; the cast is
// not checked. `unit` is appended to each number without a space.
std::vector<std::string> U32List(const WDI_TLV_LIST_REF& ref, const char* unit = "") {
    std::vector<std::string> out;
    const ULONG* p = (const ULONG*)ref.Elements;
    for (ULONG i = 0; i < ref.ElementCount; i++) out.push_back(Fmt("%u%s", (unsigned)p[i], unit));
    return out;
}

// Names the optional parts whose bit is set, in the order of the table rather than of the bits. A
// bit that has no entry here is passed over, so a mask of only such bits reads as "none".
std::vector<std::string> OptionalParts(ULONG o) {
    static const struct {
        ULONG bit;
        const char* name;
    } kParts[] = {{WDI_CAPS_PRESENT_COMMUNICATION, "communication"}, {WDI_CAPS_PRESENT_AP, "access point"},
                  {WDI_CAPS_PRESENT_VIRTUALIZATION, "virtualization"}, {WDI_CAPS_PRESENT_P2P, "Wi-Fi Direct"},
                  {WDI_CAPS_PRESENT_DATAPATH, "data path"},          {WDI_CAPS_PRESENT_BAND_INFO, "bands"},
                  {WDI_CAPS_PRESENT_PHY_INFO, "phys"},               {WDI_CAPS_PRESENT_PM, "power management"},
                  {WDI_CAPS_PRESENT_COUNTRY_REGION, "country list"}};
    std::vector<std::string> names;
    for (auto& p : kParts) {
        if (o & p.bit) names.push_back(p.name);
    }
    return names;
}

// Walks the decoded capability structure the host holds. Interface and station parts are printed
// unconditionally; the access point, virtualization, Wi-Fi Direct, data path and power parts only
// when their bit in Optional is set, while bands and phys go by their element counts. The list
// pointers belong to the host's structure, so this must run before the host is destroyed.
void PrintCapabilities(const WDI_GET_ADAPTER_CAPABILITIES_PARAMETERS& c) {
    const std::vector<std::string> parts = OptionalParts(c.Optional);
    Line("Optional parts", parts.empty() ? std::string("none") : Join(parts), J(parts));
    if (c.Optional & WDI_CAPS_PRESENT_COMMUNICATION)
        Line("Largest command", Fmt("%u bytes", (unsigned)c.Communication.Capabilities.MaxCommandSize),
             {{"bytes", c.Communication.Capabilities.MaxCommandSize}});

    const WDI_INTERFACE_CAPABILITIES& i = c.Interface.Capabilities;
    // The version is a counted byte list, not a terminated string, so its count is the limit; a
    // zero byte within it ends the text early.
    std::string fw = Escaped(c.Interface.FirmwareVersion.Elements, c.Interface.FirmwareVersion.ElementCount);
    Line("Firmware version", fw.empty() ? "(none)" : fw);
    Line("Permanent address", Mac(i.PermanentMacAddress));
    Line("MTU / multicast list", Fmt("%u bytes / %u addresses", (unsigned)i.MtuSize, (unsigned)i.MulticastListSize),
         {{"mtu_bytes", i.MtuSize}, {"multicast_addresses", i.MulticastListSize}});
    // Prints the exact figures and then the readable ones: 866700 both ways shows "866700 / 866700
    // kbit/s (866.7 Mbit/s / 866.7 Mbit/s)". The document keeps only the exact numbers.
    Line("Max rate tx / rx", Fmt("%u / %u kbit/s (%s / %s)", (unsigned)i.MaxTxRateKbps, (unsigned)i.MaxRxRateKbps,
                                 Rate(i.MaxTxRateKbps).c_str(), Rate(i.MaxRxRateKbps).c_str()),
         {{"tx_kbps", i.MaxTxRateKbps}, {"rx_kbps", i.MaxRxRateKbps}});
    Line("Streams", Fmt("%u transmit chain(s), %u receive chain(s), %u concurrent channel(s)",
                        (unsigned)i.NumRxSpatialStreams, (unsigned)i.NumTxSpatialStreams,
                        (unsigned)i.NumConcurrentChannels),
         {{"transmit_chains", i.NumRxSpatialStreams}, {"receive_chains", i.NumTxSpatialStreams},
          {"concurrent_channels", i.NumConcurrentChannels}},
         "chains");
    Line("Radio", Fmt("hardware %s, software %s", i.HardwareRadioEnabled ? "on" : "off",
                      i.SoftwareRadioEnabled ? "on" : "off"),
         {{"hardware_on", i.HardwareRadioEnabled != 0}, {"software_on", i.SoftwareRadioEnabled != 0}});
    Line("Interface features",
         Fmt("PLR %s, FLR %s, action frames %s, fast transition %s, BSS transition %s, SAE %s", YesNo(i.SupportsPlr),
             YesNo(i.SupportsFlr), YesNo(i.SupportsActionFrames), YesNo(i.SupportsFastTransition),
             YesNo(i.SupportsBssTransition), YesNo(i.SupportsSae)),
         {{"plr", i.SupportsPlr != 0}, {"flr", i.SupportsFlr != 0}, {"action_frames", i.SupportsActionFrames != 0},
          {"fast_transition", i.SupportsFastTransition != 0}, {"bss_transition", i.SupportsBssTransition != 0},
          {"sae_supported", i.SupportsSae != 0}});

    const WDI_STATION_CAPABILITIES& s = c.Station.Capabilities;
    Line("Station tables", Fmt("scan SSIDs %u, desired SSIDs %u, exemptions %u, key mappings %u, default keys %u",
                               (unsigned)s.ScanSsidListSize, (unsigned)s.DesiredSsidListSize,
                               (unsigned)s.PrivacyExemptionListSize, (unsigned)s.KeyMappingTableSize,
                               (unsigned)s.DefaultKeyTableSize),
         {{"scan_ssids", s.ScanSsidListSize}, {"desired_ssids", s.DesiredSsidListSize},
          {"exemptions", s.PrivacyExemptionListSize}, {"key_mappings", s.KeyMappingTableSize},
          {"default_keys", s.DefaultKeyTableSize}});
    Line("Station features", Fmt("WMM %s, MFP %s, host FIPS %s, auto power save %s, BSS list cache %s, NLO list %u",
                                 YesNo(s.SupportsWmmQos), YesNo(s.SupportsMfp), YesNo(s.HostFipsModeImplemented),
                                 YesNo(s.SupportsAutoPowerSave), YesNo(s.MaintainsBssListCache),
                                 (unsigned)s.MaxNetworkOffloadListSize),
         {{"wmm", s.SupportsWmmQos != 0}, {"mfp", s.SupportsMfp != 0}, {"host_fips", s.HostFipsModeImplemented != 0},
          {"auto_power_save", s.SupportsAutoPowerSave != 0}, {"bss_list_cache", s.MaintainsBssListCache != 0},
          {"nlo_list", s.MaxNetworkOffloadListSize}});
    // The count goes into the label in parentheses, where Key() drops it: the field stays
    // "unicast" however many pairs the adapter reports. The next two lists work the same way.
    Wrapped(Fmt("Unicast (%u)", (unsigned)c.Station.UnicastAlgorithms.ElementCount),
            PairNames(c.Station.UnicastAlgorithms));
    Wrapped(Fmt("Multicast data (%u)", (unsigned)c.Station.MulticastDataAlgorithms.ElementCount),
            PairNames(c.Station.MulticastDataAlgorithms));
    Wrapped(Fmt("Multicast mgmt (%u)", (unsigned)c.Station.MulticastMgmtAlgorithms.ElementCount),
            PairNames(c.Station.MulticastMgmtAlgorithms));

    if (c.Optional & WDI_CAPS_PRESENT_AP) {
        const WDI_AP_CAPABILITIES& a = c.Ap.Capabilities;
        Line("Access point", Fmt("association table %u, key mappings %u, radar detection %s",
                                 (unsigned)a.AssociationTableSize, (unsigned)a.KeyMappingTableSize,
                                 YesNo(a.SupportsRadarDetection)),
             {{"association_table", a.AssociationTableSize}, {"key_mappings", a.KeyMappingTableSize},
              {"radar_detection", a.SupportsRadarDetection != 0}});
        Wrapped("AP algorithms", PairNames(c.Ap.UnicastAlgorithms));
    }
    if (c.Optional & WDI_CAPS_PRESENT_VIRTUALIZATION) {
        const WDI_VIRTUALIZATION_CAPABILITIES& v = c.Virtualization;
        Line("Virtualization", Fmt("station ports %u, group ports %u, AP ports %u, separate channels %u",
                                   (unsigned)v.NumExtStaPorts, (unsigned)v.NumWfdGroupPorts,
                                   (unsigned)v.NumLegacyExtApPorts, (unsigned)v.MaxSeparateChannels),
             {{"station_ports", v.NumExtStaPorts}, {"group_ports", v.NumWfdGroupPorts},
              {"ap_ports", v.NumLegacyExtApPorts}, {"separate_channels", v.MaxSeparateChannels}});
    }
    if (c.Optional & WDI_CAPS_PRESENT_P2P) {
        const WDI_P2P_CAPABILITIES& p = c.P2p.Capabilities;
        Line("Wi-Fi Direct", Fmt("device %s, group owners %u, clients %u, WPS %u, GO on 5 GHz %s",
                                 Mac(p.DeviceAddress).c_str(), (unsigned)p.ConcurrentGoCount,
                                 (unsigned)p.ConcurrentClientCount, (unsigned)p.WpsVersion, YesNo(p.SupportsGo5GHz)),
             {{"device_address", Mac(p.DeviceAddress)}, {"concurrent_group_owners", p.ConcurrentGoCount},
              {"concurrent_clients", p.ConcurrentClientCount}, {"wps_version", p.WpsVersion},
              {"go_on_5_ghz", p.SupportsGo5GHz != 0}});
        std::vector<std::string> addrs;
        const WDI_MAC_ADDRESS* m = (const WDI_MAC_ADDRESS*)c.P2p.InterfaceAddresses.Elements;
        for (ULONG k = 0; k < c.P2p.InterfaceAddresses.ElementCount; k++) addrs.push_back(Mac(m[k].Address));
        Wrapped("Interface addresses", addrs);
    }
    if (c.Optional & WDI_CAPS_PRESENT_DATAPATH) {
        const WDI_DATAPATH_CAPABILITIES& d = c.Datapath.Capabilities;
        // The field counts in units of half a Mbit/s, hence the division, which is on integers:
        // 1733 is shown and stored as 866.
        Line("Data path", Fmt("peers %u, gather elements %u, throughput %u Mbit/s", (unsigned)d.MaxPeers,
                              (unsigned)d.TxMaxSgElements, (unsigned)(d.MaxThroughputHalfMbps / 2)),
             {{"peers", d.MaxPeers}, {"gather_elements", d.TxMaxSgElements},
              {"throughput_mbps", d.MaxThroughputHalfMbps / 2}});
    }
    const WDI_BAND_INFO_CONTAINER* bands = (const WDI_BAND_INFO_CONTAINER*)c.Bands.Elements;
    for (ULONG b = 0; b < c.Bands.ElementCount; b++) {
        const WDI_BAND_INFO_CONTAINER& band = bands[b];
        std::vector<std::string> phys;
        const ULONG* t = (const ULONG*)band.PhyTypes.Elements;
        for (ULONG k = 0; k < band.PhyTypes.ElementCount; k++) phys.push_back(PhyName(t[k]));
        // Id 1 is taken as 2.4 GHz and any other id as 5 GHz. The two labels give the keys
        // "band_2_4_ghz" and "band_5_ghz".
        std::string label = band.Capabilities.BandId == 1 ? "Band 2.4 GHz" : "Band 5 GHz";
        J widths = J::array();
        const ULONG* w = (const ULONG*)band.ChannelWidths.Elements;
        for (ULONG k = 0; k < band.ChannelWidths.ElementCount; k++) widths.push_back(w[k]);
        // The typed value must stay an object: the indented channels line after it is stored
        // inside this field, and with plain text here it would land in the section, where both
        // bands share one key.
        Line(label, Fmt("%s, phys %s, widths %s MHz", band.Capabilities.BandEnabled ? "enabled" : "disabled",
                        Join(phys, " ").c_str(), Join(U32List(band.ChannelWidths), "/").c_str()),
             {{"enabled", band.Capabilities.BandEnabled != 0}, {"phys", phys}, {"widths_mhz", widths}});
        std::vector<std::string> chans;
        J channels = J::array();
        const WDI_CHANNEL_MAPPING_ENTRY* e = (const WDI_CHANNEL_MAPPING_ENTRY*)band.Channels.Elements;
        for (ULONG k = 0; k < band.Channels.ElementCount; k++) {
            // Channel number with its center frequency in MHz, for example "36(5180)". The
            // document gets the same pair as two named numbers, collected in step with the text.
            chans.push_back(Fmt("%u(%u)", (unsigned)e[k].ChannelNumber, (unsigned)e[k].ChannelCenterFrequency));
            channels.push_back({{"channel", e[k].ChannelNumber}, {"freq_mhz", e[k].ChannelCenterFrequency}});
        }
        Wrapped(Fmt("  channels (%u)", (unsigned)band.Channels.ElementCount), chans, " ", channels);
    }
    const WDI_PHY_INFO_CONTAINER* phys = (const WDI_PHY_INFO_CONTAINER*)c.Phys.Elements;
    for (ULONG p = 0; p < c.Phys.ElementCount; p++) {
        const WDI_PHY_INFO_CONTAINER& phy = phys[p];
        std::vector<std::string> rates;
        J rateList = J::array(), levels = J::array();
        const WDI_DATA_RATE_ENTRY* r = (const WDI_DATA_RATE_ENTRY*)phy.DataRates.Elements;
        for (ULONG k = 0; k < phy.DataRates.ElementCount; k++) {
            unsigned v = r[k].DataRateValue;
            // Rates come in units of 0.5 Mbit/s, and an odd value ends in a half: 11 prints "5.5"
            // and 22 prints "11". The document divides by 2.0 to keep the half as a number.
            rates.push_back(v % 2 ? Fmt("%u.5", v / 2) : Fmt("%u", v / 2));
            rateList.push_back(v / 2.0);
        }
        const ULONG* lv = (const ULONG*)phy.TxPowerLevels.Elements;
        for (ULONG k = 0; k < phy.TxPowerLevels.ElementCount; k++) levels.push_back(lv[k]);
        Line(Fmt("Phy %s", PhyName(phy.Capabilities.PhyType)),
             Fmt("MPDU %u, power levels %s, rates %s Mbit/s", (unsigned)phy.Capabilities.MpduMaxLength,
                 Join(U32List(phy.TxPowerLevels), "/").c_str(), Join(rates, " ").c_str()),
             {{"mpdu_max", phy.Capabilities.MpduMaxLength}, {"power_levels", levels}, {"rates_mbps", rateList}});
    }
    if (c.Optional & WDI_CAPS_PRESENT_PM) {
        const WDI_PM_CAPABILITIES& pm = c.Pm;
        // The words replace the masks only if all three are zero. The document gets the three
        // numbers either way, so a reader of it need not parse the sentence.
        Line("Power management", pm.Flags == 0 && pm.SupportedWolPatterns == 0 && pm.SupportedProtocolOffloads == 0
                                     ? std::string("no wake or offload capability offered")
                                     : Fmt("flags %s, patterns %s, offloads %s", Hex32(pm.Flags).c_str(),
                                           Hex32(pm.SupportedWolPatterns).c_str(),
                                           Hex32(pm.SupportedProtocolOffloads).c_str()),
             {{"capability_flags", pm.Flags}, {"wake_patterns", pm.SupportedWolPatterns},
              {"protocol_offloads", pm.SupportedProtocolOffloads}});
    }
}

// Keeps the low seven bits of each character, so ASCII names come through intact and anything else
// turns into some other ASCII character. A null pointer gives an empty string.
std::string FromWide(PCWSTR w) {
    std::string out;
    for (; w != nullptr && *w != 0; ++w) out += (char)(*w & 0x7F);
    return out;
}

// Reads the adapter block directly rather than asking through the host, so it is called only after
// a successful open and before Close().
void PrintAdapter(PADAPTER_BLOCK a) {
    const KQ5210_CHIP_CONTEXT& chip = a->Chip;
    // The revision is the low byte of ChipRevision: 0 is shown as E1 and every other value as E2.
    // The patch lookup below gets the whole value, not just this byte.
    Line("Chip", Fmt("id 0x%04x, revision %u (%s), hardware version %s", (unsigned)chip.ChipId,
                     (unsigned)(chip.ChipRevision & 0xFF), (chip.ChipRevision & 0xFF) == 0 ? "E1" : "E2",
                     Hex32(chip.HwVersion).c_str()),
         {{"id", chip.ChipId}, {"revision", chip.ChipRevision & 0xFF},
          {"stepping", (chip.ChipRevision & 0xFF) == 0 ? "E1" : "E2"}, {"hardware_version", chip.HwVersion}});
    PCWSTR patch = Kq5210RomPatchName(chip.ChipRevision);
    // `none` is passed in both cases but matters only for a revision without a patch: the field is
    // then null instead of the text in parentheses. With a name, the typed string is stored as
    // usual.
    Line("ROM patch file", patch != nullptr ? FromWide(patch) : std::string("(none for this revision)"),
         patch != nullptr ? J(FromWide(patch)) : J(), nullptr, true);
    // The header bytes are looked at only when the driver has marked them valid. Otherwise the
    // line says so in words and the document gets null, so a reader can tell "not read" from an
    // empty date.
    if (chip.RomPatchHeaderValid) {
        const KQ5210_ROM_PATCH_HEADER* h = (const KQ5210_ROM_PATCH_HEADER*)chip.RomPatchHeader;
        // BuildDate and Platform are fixed-size fields taken from a file and need not end in a
        // NUL; their sizeof bounds the read, and odd bytes are escaped before they reach the
        // terminal.
        const std::string built = Escaped(h->BuildDate, sizeof(h->BuildDate));
        const std::string target = Escaped(h->Platform, sizeof(h->Platform));
        Line("ROM patch", Fmt("built %s, platform %s, patch version %s", built.c_str(), target.c_str(),
                              Hex32(h->PatchVersion).c_str()),
             {{"built", built}, {"chip_platform", target}, {"patch_version", h->PatchVersion}});
    } else {
        Line("ROM patch", "not read by this bring-up", J(), nullptr, true);
    }
    Line("Firmware ready", a->BringUp.FirmwareReady ? "yes" : "no", J(a->BringUp.FirmwareReady != 0));
    // The two addresses come from different places: the current one from the working registry
    // settings, the permanent one from what the firmware event code stored. They may differ.
    Line("MAC address", Mac(a->Registry.Working.CurrentMacAddress) + " (current), " +
                            Mac(a->FwEvent.PermanentAddress) + " (permanent)",
         {{"current", Mac(a->Registry.Working.CurrentMacAddress)}, {"permanent", Mac(a->FwEvent.PermanentAddress)}});
}

void PrintChannels(PADAPTER_BLOCK a) {
    const CHANNEL_LIST& l = a->RegDomain.ChannelList;
    ULONG groups = 0;
    PCDOMAIN_GROUP table = DomainGetGroupTable(&groups);
    // The group's index is its distance from the start of the table, so CurrentGroup must point
    // into the table that DomainGetGroupTable returns. With no group chosen the index is -1, in
    // the text and in the document.
    long group = a->RegDomain.CurrentGroup != nullptr ? (long)(a->RegDomain.CurrentGroup - table) : -1;
    const UCHAR* cc = a->Registry.CountryCode;
    // A zero letter is replaced by "?" because Fmt() returns its buffer up to the first NUL: a
    // zero put in by %c would cut off the rest of the line. The explicit key keeps this object
    // apart from plain country codes in the document.
    Line("Country", Fmt("%c%c, domain group %ld of %u", cc[0] ? cc[0] : '?', cc[1] ? cc[1] : '?', group,
                        (unsigned)groups),
         {{"code", std::string{(char)(cc[0] ? cc[0] : '?'), (char)(cc[1] ? cc[1] : '?')}},
          {"domain_group", group},
          {"domain_groups", groups}},
         "country_domain");
    // Counts from one band constant to the other, so it relies on the two being consecutive, with
    // 2.4 GHz first.
    for (ULONG band = DOMAIN_BAND_2G; band <= DOMAIN_BAND_5G; band++) {
        std::vector<std::string> chans;
        J numbers = J::array();
        // Count is checked against the capacity of the array as well, so a count that is too large
        // cannot lead the read past Entries.
        for (ULONG i = 0; i < l.Count && i < MAX_CHANNEL_LIST_ENTRIES; i++) {
            if (l.Entries[i].Band == band) {
                chans.push_back(Fmt("%u", (unsigned)l.Entries[i].Channel));
                numbers.push_back(l.Entries[i].Channel);
            }
        }
        // A band without channels still gets its line, "5 GHz (0)" with "(none)", and an empty
        // list in the document.
        Wrapped(Fmt("%s (%zu)", band == DOMAIN_BAND_2G ? "2.4 GHz" : "5 GHz", chans.size()), chans, " ", numbers);
    }
}

// The per-rate sections of a power-limit record and their columns.
struct PowerSection {
    const char* name;
    ULONG columns;
};
// The position in this table is the section's number: it selects the row in a channel's Values
// and, for keyword set 1, the bit in SectionsMissing. Reordering the entries would put the wrong
// names on the limits.
constexpr PowerSection kPowerSections[PWRLIMIT_SECTIONS] = {{"cck", 4},   {"ofdm", 8},  {"ht20", 8},  {"ht40", 9},
                                                            {"vht20", 10}, {"vht40", 10}, {"vht80", 10}, {"vht160", 10}};
// The sections of a keyword-set-0 file, in its order.
constexpr const char* kSetZeroSections[] = {"legacy", "ht20", "ht40", "vht20", "offset"};
// A channel of each SAR range.
constexpr UCHAR kPowerChannels[] = {1, 36, 100, 149};

// Where the limits came from, in words and as the document's object: the
// file (null when none was read), how it was kept, its keyword set, the
// commands sent and for which country, and why none were sent.
std::string PowerSource(PADAPTER_BLOCK a, J* typed) {
    const PWRLIMIT_STATE& p = a->PwrLimit;
    const std::string country{(char)a->Registry.Working.CountryCode[0], (char)a->Registry.Working.CountryCode[1]};
    *typed = {{"file", nullptr}, {"encrypted", nullptr}, {"keyword_set", nullptr}, {"commands_sent", 0},
              {"country", nullptr}, {"why", nullptr}};
    // Tested before the source, so with the setting at 0 this is the reason given, whatever the
    // state says about a file.
    if (a->Registry.CountryRoamingEn == 0) {
        (*typed)["why"] = "\"CountryRoamingEn\" is 0";
        return "none sent: \"CountryRoamingEn\" is 0";
    }
    if (p.Source == PWRLIMIT_SOURCE_NONE) {
        (*typed)["why"] = Fmt("kqxwl0.dat missing or refused (%s)", Hex32((uint32_t)p.LastStatus).c_str());
        (*typed)["status"] = HexStatus((uint32_t)p.LastStatus);
        return Fmt("kqxwl0.dat missing or refused (%s): none sent", Hex32((uint32_t)p.LastStatus).c_str());
    }
    const bool encrypted = p.Source == PWRLIMIT_SOURCE_ENCRYPTED;
    (*typed)["file"] = "kqxwl0.dat";
    (*typed)["encrypted"] = encrypted;
    (*typed)["keyword_set"] = p.KeywordSet;
    const char* kind = encrypted ? "encrypted" : "plain";
    // The file was read, so its name, kind and keyword set are already in the document, but the
    // command count stays 0 and the country null.
    if (p.KeywordSet == 0) {
        (*typed)["why"] = "keyword set 0";
        return Fmt("kqxwl0.dat (%s), keyword set 0: none sent", kind);
    }
    (*typed)["commands_sent"] = p.CommandsSent;
    (*typed)["country"] = country;
    return Fmt("kqxwl0.dat (%s), %u command(s) for %s", kind, (unsigned)p.CommandsSent, country.c_str());
}

// Prints the source of the limits and the SAR state first, which apply even without a file, and
// then the limits themselves for a few sample channels. Like PrintAdapter, it needs an open
// adapter.
void PrintPowerLimits(PADAPTER_BLOCK a) {
    const PWRLIMIT_STATE& p = a->PwrLimit;
    const SAR_CONTEXT& sar = a->Sar;
    J source;
    const std::string from = PowerSource(a, &source);
    Line("Limits from", from, source);
    // Sections the file's block did not hold: the driver skips them, and
    // their rates are left without a limit on every channel.
    std::vector<std::string> missing;
    for (ULONG s = 0; s < PWRLIMIT_SECTIONS; s++) {
        // Bit s of the mask stands for section s, but which section that is depends on the keyword
        // set. A mask of 0x5 means "cck" and "ht20" for set 1, and "legacy" and "ht40" for set 0.
        // Set 0 has fewer names, so its higher bits are passed over.
        if ((p.SectionsMissing & (1u << s)) == 0) continue;
        if (p.KeywordSet == 1) missing.push_back(kPowerSections[s].name);
        else if (s < sizeof(kSetZeroSections) / sizeof(kSetZeroSections[0])) missing.push_back(kSetZeroSections[s]);
    }
    // Without a file there is nothing for a section to be missing from; the "Limits from" line has
    // already told why.
    if (p.Source != PWRLIMIT_SOURCE_NONE && !missing.empty()) {
        Line("WARNING", Fmt("section(s) %s not found in kqxwl0.dat (damaged?): %s rates have no limit on any of the "
                            "%u channels",
                            Join(missing, ", ").c_str(), Join(missing, ", ").c_str(), (unsigned)PWRLIMIT_CHANNELS));
    }
    const LONG mode = sar.Mode;
    if (sar.Enabled) {
        // Only mode 2 is shown as table 2; any other mode counts as table 1, and the mode itself
        // is printed next to it.
        Line("SAR", Fmt("on, table %u (SAR mode %ld), KQGS version %u of %u values, country group %u; %s",
                        mode == 2 ? 2u : 1u, (long)mode, (unsigned)sar.Kqgs[4], (unsigned)sar.KqgsCount,
                        (unsigned)sar.CountryGroup, p.SarApplied ? "lowers the file's values" : "lowers nothing"),
             {{"on", true}, {"table", mode == 2 ? 2 : 1}, {"sar_mode", mode}, {"kqgs_version", sar.Kqgs[4]},
              {"kqgs_values", sar.KqgsCount}, {"country_group", sar.CountryGroup}, {"lowers_limits", p.SarApplied != 0}});
    } else {
        // TablesRead separates the two ways to be off: the tables were read and say so, or there
        // were none to read.
        Line("SAR", Fmt("off (%s), SAR mode %ld", sar.TablesRead ? "KQDS says off" : "no KQDS/KQGS tables", (long)mode),
             {{"on", false}, {"why", sar.TablesRead ? "KQDS says off" : "no KQDS/KQGS tables"}, {"sar_mode", mode}});
    }
    // The sensor's answer has a meaning only once it is open; until then the document holds null
    // rather than a leftover number.
    Line("SAR sensor", sar.SensorOpen ? Fmt("open, method 1 answered %u", (unsigned)sar.SensorMethod1)
                                      : std::string("not open (the first scan opens it)"),
         {{"opened", sar.SensorOpen != 0}, {"method_1", sar.SensorOpen ? J(sar.SensorMethod1) : J()}});
    const bool smbiosOn = a->Registry.SmbiosSar != 0;
    const bool smbiosCopy = smbiosOn && sar.SmbiosCopy != nullptr;
    // Three cases: switched off by the setting, on with a table copied, or on without one.
    // "copy_bytes" is a number only in the second, and "why" is null only there.
    Line("SMBIOS SAR", !smbiosOn ? std::string("off (\"SmbiosSar\" is 0)")
                                 : smbiosCopy ? Fmt("copy of %u bytes", (unsigned)sar.SmbiosCopySize)
                                              : std::string("no SMBIOS table"),
         {{"on", smbiosOn},
          {"copy_bytes", smbiosCopy ? J(sar.SmbiosCopySize) : J()},
          {"why", !smbiosOn ? J("\"SmbiosSar\" is 0") : smbiosCopy ? J() : J("no SMBIOS table")}});
    // No file means no limit records to show. The SAR lines above do not depend on it and have
    // been printed.
    if (p.Source == PWRLIMIT_SOURCE_NONE) return;
    for (UCHAR ch : kPowerChannels) {
        const TX_PWR_LIMIT_CHANNEL* e = nullptr;
        // The records are searched by channel number, not indexed. The loop does not stop at a
        // match, so the last record of a channel would be the one shown.
        for (const TX_PWR_LIMIT_CHANNEL& c : p.Last) {
            if (c.Channel == ch) e = &c;
        }
        // A sample channel without a record is left out altogether, its SAR cap included.
        if (e == nullptr) continue;
        UCHAR cap = 0;
        std::string label = Fmt("ch %u", (unsigned)ch);
        // `cap` is used only when the call reports that a cap applies; otherwise the text says "no
        // SAR cap" and the document has null.
        const bool capped = SarGetSarTablePowerLimit(a, ch, &cap);
        // Stored as an object even though it has one field, because the indented section lines
        // below are added to it: "ch 36" ends up holding "sar_cap", "ofdm", "ht20" and so on.
        Line(label, capped ? Fmt("SAR cap %u", (unsigned)cap) : std::string("no SAR cap"),
             {{"sar_cap", capped ? J(cap) : J()}});
        std::vector<std::string> none;
        for (ULONG s = 0; s < PWRLIMIT_SECTIONS; s++) {
            std::vector<std::string> values;
            J numbers = J::array();
            bool limited = false;
            for (ULONG c = 0; c < kPowerSections[s].columns; c++) {
                // Values is one flat array with a row of PWRLIMIT_COLUMNS for each section. The
                // step is the full row width, not the section's own count: "cck" uses only the
                // first 4 places of its row, and "ofdm" still starts at PWRLIMIT_COLUMNS.
                int v = e->Values[s * PWRLIMIT_COLUMNS + c];
                limited = limited || v != PWRLIMIT_NO_LIMIT;
                values.push_back(v == PWRLIMIT_NO_LIMIT ? "-" : Fmt("%d", v));
                // A column without a limit is kept as null, and as "-" in the text, so the
                // position of each later value still tells its rate.
                numbers.push_back(v == PWRLIMIT_NO_LIMIT ? J() : J(v));
            }
            if (limited) {
                Line(Fmt("  %s", kPowerSections[s].name), Join(values, " "), numbers);
            } else {
                // Only for keyword set 1 do the bits of SectionsMissing follow the numbering of
                // kPowerSections; with another set the same bit would mark an unrelated section as
                // not found.
                bool lost = p.KeywordSet == 1 && (p.SectionsMissing & (1u << s)) != 0;
                none.push_back(Fmt("%s%s", kPowerSections[s].name, lost ? " (section not found)" : ""));
            }
        }
        // Sections whose columns are all without a limit are gathered into one line instead of a
        // row of dashes each. The indented label puts the list under the same channel.
        if (!none.empty()) Line("  no limit", Join(none, " "), J(none));
    }
}

}  // namespace

// Returns 2 when the world or the dump could not be set up, before any driver code is run, 1 when
// a step or check failed, and 0 when all passed. After the setup a failure does not end the run:
// `ok` remembers it, and the cleanup and leak checks still follow.
int RunInfo(const Options& options) {
    bool ok = true;
    sim::World world;
    if (!LoadWorld(options, &world)) return 2;
    sim::ApplyPlatform(world.platform);
    if (ossim::FirmwareFolder().empty()) ossim::SetFirmwareFolder(KQ_FIRMWARE_DIR);

    // Declared before the chip and the host because the host is given a pointer to it; it has to
    // outlive the host on every way out.
    sim::WdiDump dump;
    if (!OpenWdiDump(options, &dump)) return 2;
    auto chip = std::make_unique<sim::Kq5210>();
    // The settings are stored under the chip's slot, so the chip must exist first, and they are
    // written before the host loads the driver or allocates an adapter, so that they are in place
    // whenever the driver reads them.
    for (auto& kv : world.platform.registry) ossim::ConfigSetString(chip->Slot(), kv.first, kv.second);
    auto host = std::make_unique<sim::SimHost>();
    host->AttachDevice(chip->Slot());
    host->SetDump(&dump);

    Section("Driver");
    Line("Platform", Fmt("ACPI %s, low-power idle %s, product \"%s\"", world.platform.acpiVendor.c_str(),
                         world.platform.lowPowerIdle ? "yes" : "no", world.platform.smbiosProductName.c_str()),
         {{"acpi_vendor", world.platform.acpiVendor},
          {"low_power_idle", world.platform.lowPowerIdle},
          {"product", world.platform.smbiosProductName}});
    if (!world.platform.registry.empty()) {
        std::vector<std::string> kv;
        J values = J::object();
        for (auto& e : world.platform.registry) {
            kv.push_back(e.first + "=" + e.second);
            values[e.first] = e.second;
        }
        Wrapped("Registry", kv, ", ", values);
    }
    NTSTATUS load = host->Load();
    Line("DriverEntry", Hex32((uint32_t)load), J(HexStatus((uint32_t)load)));
    // Each step runs only if the one before succeeded. A skipped step takes NDIS_STATUS_FAILURE as
    // its status, so its line still appears and the tests further down need no separate flag.
    NDIS_STATUS alloc = load == STATUS_SUCCESS ? host->Allocate() : NDIS_STATUS_FAILURE;
    Line("Allocate adapter", Hex32((uint32_t)alloc), J(HexStatus((uint32_t)alloc)));
    BeginOpen();
    NDIS_STATUS open = alloc == NDIS_STATUS_SUCCESS ? host->Open() : NDIS_STATUS_FAILURE;
    // Fetched even when the open failed, and may be null, so the lines below check it before
    // reading the step count.
    PADAPTER_BLOCK adapter = (PADAPTER_BLOCK)host->AdapterContext();
    Line("Open adapter", open == NDIS_STATUS_SUCCESS
                             ? Fmt("0x%08x (bring-up: %u steps, open-complete called %d time(s))", (unsigned)open,
                                   adapter != nullptr ? (unsigned)adapter->BringUp.StepCount : 0u,
                                   host->OpenCompleteCalls())
                             : Fmt("0x%08x: FAILED", (unsigned)open),
         {{"status", HexStatus(open)},
          {"bring_up_steps", adapter != nullptr ? (unsigned)adapter->BringUp.StepCount : 0u},
          {"open_complete_calls", host->OpenCompleteCalls()}});
    ok = ok && load == STATUS_SUCCESS && alloc == NDIS_STATUS_SUCCESS && open == NDIS_STATUS_SUCCESS;
    // Asked for only when the allocation worked, that is, when Open() was really called; a skipped
    // open has its cause in the lines above.
    if (alloc == NDIS_STATUS_SUCCESS && open != NDIS_STATUS_SUCCESS) ExplainOpenFailure(options, chip.get());

    if (open == NDIS_STATUS_SUCCESS && adapter != nullptr) {
        Section("Adapter");
        PrintAdapter(adapter);
        auto radio = host->WaitFor(NDIS_STATUS_WDI_INDICATION_RADIO_STATUS, 0);
        WDI_INDICATION_RADIO_STATUS_PARAMETERS rs{};
        // The wait must have produced an indication before it can be decoded, and either failure
        // ends in the same "none: FAILED" line. Both count against the result, since the adapter
        // is expected to report its radio state during the bring-up.
        if (radio && sim::SimHost::Decode(*radio, &g_WdiMsgIndicationRadioStatus, &rs) == NDIS_STATUS_SUCCESS) {
            Line("Radio status indicated", Fmt("hardware %s, software %s", rs.RadioState.HardwareRadioState ? "on" : "off",
                                               rs.RadioState.SoftwareRadioState ? "on" : "off"),
                 {{"hardware_on", rs.RadioState.HardwareRadioState != 0},
                  {"software_on", rs.RadioState.SoftwareRadioState != 0}});
        } else {
            Line("Radio status indicated", "none: FAILED");
            ok = false;
        }

        Section("Regulatory domain");
        PrintChannels(adapter);

        Section("Transmit power limits");
        PrintPowerLimits(adapter);

        // The byte count changes with the adapter, but it stands in parentheses and Section()
        // shortens the rest, so the document key stays "capabilities".
        Section(Fmt("Capabilities the host received (%zu bytes of TLVs)", host->CapabilityTlvs().size()).c_str());
        if (host->Capabilities() != nullptr) {
            PrintCapabilities(*host->Capabilities());
        } else {
            // The query and the parsing of its answer have separate statuses, and both are shown
            // because either can be the reason that there are no capabilities.
            Line("Query", Fmt("0x%08x, parse 0x%08x: FAILED", (unsigned)host->CapabilitiesQueryStatus(),
                              (unsigned)host->CapabilitiesParseStatus()));
            ok = false;
        }
        if (options.verbose) {
            std::printf("  raw capability TLVs:\n");
            HexDump(host->CapabilityTlvs());
        }

        Section("Close and free");
        NDIS_STATUS close = host->Close();
        Line("Close adapter", Fmt("0x%08x (close-complete called %d time(s))", (unsigned)close,
                                  host->CloseCompleteCalls()),
             {{"status", HexStatus(close)}, {"close_complete_calls", host->CloseCompleteCalls()}});
        // Success takes more than the status: the driver must have called close-complete exactly
        // once. A count of 0 or 2 fails the run even if Close() reported success.
        ok = ok && close == NDIS_STATUS_SUCCESS && host->CloseCompleteCalls() == 1;
    } else {
        // The same title as in the other branch, so that the free, pool and verifier lines are
        // found in the same place of the document when the adapter never opened.
        Section("Close and free");
    }
    // Depends on the allocation, not on the open: an adapter that was allocated but failed to open
    // has to be freed too, or its memory would show up as a leak below.
    if (alloc == NDIS_STATUS_SUCCESS) {
        host->Free();
        Line("Free adapter", "done", J(true));
    }
    // Taken after the free and before the unload, so what is still counted here was not released
    // with the adapter. Unload() makes its own count afterwards.
    auto tags = ossim::PoolOutstanding();
    if (tags.empty()) {
        Line("Pool", "every tag at zero", J::array());
    } else {
        std::vector<std::string> left;
        J pool = J::array();
        for (auto& u : tags) {
            left.push_back(Fmt("%s=%lld/%lld bytes", ossim::TagName(u.tag).c_str(), (long long)u.blocks,
                               (long long)u.bytes));
            pool.push_back({{"tag", ossim::TagName(u.tag)}, {"blocks", u.blocks}, {"bytes", u.bytes}});
        }
        // The label gives the key "pool_left", while the good case writes "pool" with an empty
        // list.
        Wrapped("Pool: LEFT", left, ", ", pool);
        ok = false;
    }
    // A driver that never loaded is not unloaded, and 0 is used so that the line and the final
    // check still work; the failed load has already cleared `ok`.
    int leaked = load == STATUS_SUCCESS ? host->Unload() : 0;
    Line("Unload", Fmt("%d tag(s) left", leaked), {{"tags_left", leaked}});
    // Collected after the unload, so reports raised while the driver was going away are included.
    auto reports = ossim::Reports();
    J verifier = J::array();
    for (auto& r : reports) verifier.push_back({{"kind", r.kind}, {"text", r.text}});
    if (reports.empty()) {
        Line("Verifier", "no reports", verifier);
    } else {
        // Printed without Line() because the report's kind is part of the label and would become
        // part of the key. The whole list is stored once below, under the same "verifier" key that
        // the case without reports uses.
        for (auto& r : reports) std::printf("  %-*s %s\n", kLabel, Fmt("Verifier [%s]", r.kind.c_str()).c_str(), r.text.c_str());
        Doc()["info"][g_section]["verifier"] = verifier;
        ok = false;
    }
    ok = ok && leaked == 0;
    // Taken down in the reverse order of setup: the host is attached to the chip's slot and holds
    // the pointer to the dump, so it goes first, and the dump is closed only after both are gone.
    host.reset();
    chip.reset();
    sim::StopPlatformEvents();
    // The call stands on the left of && so that the dump is closed even when the run has already
    // failed; the other way round, a false `ok` would skip it.
    ok = CloseWdiDump(options, &dump) && ok;
    std::printf("\nkqsim: %s\n", ok ? "OK" : "FAILED");
    return ok ? 0 : 1;
}

}  // namespace kqsim
