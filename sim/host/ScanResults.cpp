// Reading the BSS entry list the way the host would (see ScanResults.h).
#include "sim/host/ScanResults.h"

#include <algorithm>
#include <cstdio>

#include "os/status.h"
#include "os/wdi_ids.h"

namespace sim {
namespace {

// The caller must have checked that four bytes are there. Each byte is widened first, so a top
// byte of 0x80 or more is not shifted into a sign bit.
uint32_t Le32(std::span<const uint8_t> b, size_t at) {
    return (uint32_t)b[at] | ((uint32_t)b[at + 1] << 8) | ((uint32_t)b[at + 2] << 16) | ((uint32_t)b[at + 3] << 24);
}

// The value is a view into the walked buffer, not a copy, and is valid only as long as that
// buffer.
struct Tlv {
    uint16_t type = 0;
    std::span<const uint8_t> value;
};

// Walks {u16 type, u16 length, value} records; false when one runs past the buffer.
bool WalkTlvs(std::span<const uint8_t> b, std::vector<Tlv>* out) {
    size_t at = 0;
    while (at < b.size()) {
        if (b.size() - at < 4) return false;
        uint16_t type = (uint16_t)(b[at] | (b[at + 1] << 8));
        size_t len = (size_t)(b[at + 2] | (b[at + 3] << 8));
        // Compared by subtraction, with the four header bytes known to be there, so a large length
        // cannot wrap the sum.
        if (b.size() - at - 4 < len) return false;
        out->push_back(Tlv{type, b.subspan(at + 4, len)});
        at += 4 + len;
    }
    return true;
}

// Also true for an empty SSID; ParseBssEntry tests for that case separately.
bool AllZero(const air::Bytes& b) {
    return std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0; });
}

// AKM suite types of an RSN (or WPA, after its 4-byte OUI and type) body.
std::vector<uint8_t> Akms(std::span<const uint8_t> body) {
    std::vector<uint8_t> out;
    // Traced for one pairwise and one AKM suite: the pairwise count is at 6, its suite at 8, the
    // AKM count at 12, its suite at 14, and the type byte pushed is the one at 17. A body that
    // ends early or claims more suites than it holds gives an empty list.
    size_t at = 2 + 4;   // version, group suite
    if (body.size() < at + 2) return out;
    size_t pairwise = (size_t)(body[at] | (body[at + 1] << 8));
    at += 2;
    // The room left is counted in whole 4-byte suites and compared with the claimed count before
    // the position moves.
    if ((body.size() - at) / 4 < pairwise) return out;
    at += 4 * pairwise;
    if (body.size() - at < 2) return out;
    size_t akms = (size_t)(body[at] | (body[at + 1] << 8));
    at += 2;
    if ((body.size() - at) / 4 < akms) return out;
    for (size_t i = 0; i < akms; i++) out.push_back(body[at + 4 * i + 3]);
    return out;
}

// Vendor elements share one id, so OUI 00:50:F2 with type 1 is what marks WPA. The result points
// into the walk, which must outlive it.
const air::ElementView* FindWpa(const air::ElementWalk& walk) {
    for (const auto& e : walk.elements) {
        if (e.id == air::eid::kVendor && e.data.size() >= 4 && e.data[0] == 0x00 && e.data[1] == 0x50 &&
            e.data[2] == 0xf2 && e.data[3] == 1) {
            return &e;
        }
    }
    return nullptr;
}

// The elements of a beacon or probe-response body (after its 12 fixed bytes).
air::ElementWalk WalkBody(const air::Bytes& body) {
    // Taking a subspan past the end is undefined, so a short or missing body gives a walk with no
    // elements.
    if (body.size() < air::kBeaconFixedSize) return air::ElementWalk{};
    return air::WalkElements(std::span<const uint8_t>(body).subspan(air::kBeaconFixedSize));
}

}  // namespace

// The probe response is preferred when there is one. The elements are views of this result's
// bytes, so the walk must not outlive it.
air::ElementWalk ScanResult::Elements() const { return WalkBody(probeResponse.empty() ? beacon : probeResponse); }

std::string ScanResult::SsidText() const { return hidden ? "<hidden>" : air::ToText(ssid); }

const char* ScanResult::BandName() const { return band == 1 ? "2.4 GHz" : band == 2 ? "5 GHz" : "?"; }

std::string ScanResult::Security() const {
    // This copy has to stay alive for the whole method, since the walk and the elements found in
    // it refer to its bytes.
    air::Bytes body = probeResponse.empty() ? beacon : probeResponse;
    air::ElementWalk walk = WalkBody(body);
    std::string rsnName, wpaName;
    if (const air::ElementView* rsn = walk.Find(air::eid::kRsn)) {
        auto akms = Akms(rsn->data);
        bool psk = false, sae = false, eap = false, owe = false;
        for (uint8_t a : akms) {
            // The AKM types by family, with their fast-transition and SHA-256 variants: 2, 4 and 6
            // are PSK, 8 and 9 SAE, 1, 3 and 5 802.1X, and 18 OWE.
            psk = psk || a == 2 || a == 4 || a == 6;
            sae = sae || a == 8 || a == 9;
            eap = eap || a == 1 || a == 3 || a == 5;
            owe = owe || a == 18;
        }
        // The order decides mixed networks: SAE with PSK is the transition mode and must be tested
        // before either alone, and PSK hides 802.1X when both are offered. An empty or unknown
        // list still shows as RSN.
        if (sae && psk) rsnName = "WPA2/WPA3";
        else if (sae) rsnName = "WPA3-SAE";
        else if (psk) rsnName = "WPA2-PSK";
        else if (eap) rsnName = "WPA2-802.1X";
        else if (owe) rsnName = "OWE";
        else rsnName = "RSN";
    }
    if (const air::ElementView* wpa = FindWpa(walk)) {
        // Skipping the OUI and type leaves a body laid out like the RSN element's, so the same
        // parser reads both.
        auto akms = Akms(wpa->data.subspan(4));
        bool eap = std::find(akms.begin(), akms.end(), 1) != akms.end();
        wpaName = eap ? "WPA-802.1X" : "WPA-PSK";
    }
    // The first three letters of the WPA name are joined to the RSN name: WPA-PSK and WPA2-PSK
    // become "WPA/WPA2-PSK".
    if (!rsnName.empty() && !wpaName.empty()) return wpaName.substr(0, 3) + "/" + rsnName;
    if (!rsnName.empty()) return rsnName;
    if (!wpaName.empty()) return wpaName;
    // Bit 0x0010 is the capability field's Privacy bit. Set without an RSN or WPA element, it
    // leaves WEP.
    return (capability & 0x0010) ? "WEP" : "Open";
}

std::string ScanResult::Phy() const {
    air::ElementWalk walk = Elements();
    // Tested newest first, because an 11ac network also carries the HT element and would otherwise
    // show as 11n.
    if (walk.Find(air::eid::kVhtCapabilities) != nullptr) return "11ac";
    if (walk.Find(air::eid::kHtCapabilities) != nullptr) return "11n";
    if (band == 2) return "11a";
    // 2.4 GHz without HT: any OFDM rate makes it 11g.
    for (uint8_t id : {air::eid::kSupportedRates, air::eid::kExtendedRates}) {
        if (const air::ElementView* rates = walk.Find(id)) {
            for (uint8_t r : rates->data) {
                // Rates are in units of 500 kb/s and the top bit only marks a basic rate. 0x96
                // masks to 22, which is 11 Mb/s and still 11b; 0x6C is 108, or 54 Mb/s, and gives
                // 11g.
                if ((r & 0x7f) > 22) return "11g";
            }
        }
    }
    return "11b";
}

std::optional<ScanResult> ParseBssEntry(std::span<const uint8_t> tlvs, std::string* error) {
    // Every rejection goes through here: the reason is written only when the caller gave a place
    // for it, and a successful parse leaves that string alone.
    auto fail = [error](const std::string& why) -> std::optional<ScanResult> {
        if (error != nullptr) *error = why;
        return std::nullopt;
    };
    std::vector<Tlv> outer;
    // Exactly one container is accepted; a second record beside it rejects the entry.
    if (!WalkTlvs(tlvs, &outer) || outer.size() != 1 || outer[0].type != WDI_TLV_BSS_ENTRY) {
        return fail("not one BSS entry container");
    }
    std::vector<Tlv> inner;
    if (!WalkTlvs(outer[0].value, &inner)) return fail("a record runs past the container");
    ScanResult r;
    bool haveBssid = false, haveSignal = false, haveChannel = false;
    for (const Tlv& t : inner) {
        switch (t.type) {
        case WDI_TLV_BSSID:
            if (t.value.size() != 6) return fail("BSSID of " + std::to_string(t.value.size()) + " bytes");
            std::copy(t.value.begin(), t.value.end(), r.bssid.b.begin());
            haveBssid = true;
            break;
        case WDI_TLV_PROBE_RESPONSE_FRAME:
            r.probeResponse.assign(t.value.begin(), t.value.end());
            break;
        case WDI_TLV_BEACON_FRAME:
            r.beacon.assign(t.value.begin(), t.value.end());
            break;
        case WDI_TLV_BSS_ENTRY_SIGNAL_INFO:
            if (t.value.size() != 8) return fail("signal of " + std::to_string(t.value.size()) + " bytes");
            // The cast restores the sign: bytes C4 FF FF FF read as 0xFFFFFFC4, which is -60.
            r.rssi = (int32_t)Le32(t.value, 0);
            r.linkQuality = Le32(t.value, 4);
            haveSignal = true;
            break;
        case WDI_TLV_BSS_ENTRY_CHANNEL_INFO:
            if (t.value.size() != 8) return fail("channel of " + std::to_string(t.value.size()) + " bytes");
            r.channel = Le32(t.value, 0);
            r.band = Le32(t.value, 4);
            haveChannel = true;
            break;
        case WDI_TLV_BSS_ENTRY_AGE_INFO:
            // A 64-bit timestamp, low half first, then one byte for the cached flag. The record is
            // optional: without it both fields keep their defaults.
            if (t.value.size() != 9) return fail("age of " + std::to_string(t.value.size()) + " bytes");
            r.hostTimestamp = (uint64_t)Le32(t.value, 0) | ((uint64_t)Le32(t.value, 4) << 32);
            r.cached = t.value[8] != 0;
            break;
        default:
            break;   // device context and what a later version adds
        }
    }
    if (!haveBssid || !haveSignal || !haveChannel) return fail("BSSID, signal or channel missing");
    if (r.probeResponse.empty() && r.beacon.empty()) return fail("neither a beacon nor a probe response");
    for (const air::Bytes* body : {&r.probeResponse, &r.beacon}) {
        // This check lets the loop below read the capability at offsets 10 and 11 of either body.
        if (!body->empty() && body->size() < air::kBeaconFixedSize) return fail("a frame body shorter than 12 bytes");
    }
    // A probe response names the SSID even of a hidden network; a beacon may not.
    r.hidden = true;
    for (const air::Bytes* body : {&r.probeResponse, &r.beacon}) {
        if (body->empty()) continue;
        air::ElementWalk walk = WalkBody(*body);
        const air::ElementView* ssid = walk.Find(air::eid::kSsid);
        // The capability and element ids come from the first body that has elements, so the probe
        // response wins over the beacon when both are present.
        if (r.elementIds.empty()) {
            r.capability = (uint16_t)((*body)[10] | ((*body)[11] << 8));
            for (const auto& e : walk.elements) r.elementIds.push_back(e.id);
        }
        // An empty, oversized or zero-filled name counts as hidden. The loop then tries the
        // beacon, and stops at the first usable name.
        if (ssid != nullptr && !ssid->data.empty() && ssid->data.size() <= air::kMaxSsidLength) {
            air::Bytes s(ssid->data.begin(), ssid->data.end());
            if (!AllZero(s)) {
                r.ssid = s;
                r.hidden = false;
                break;
            }
        }
    }
    return r;
}

// Reads records from index `after` on, so a caller can leave out those of an earlier scan. An
// entry that does not parse is dropped without stopping the rest, and its reason carries the index
// in the whole list.
std::vector<ScanResult> BssEntries(const std::vector<IndicationRecord>& records, size_t after,
                                   std::vector<std::string>* errors) {
    std::vector<ScanResult> out;
    for (size_t i = after; i < records.size(); i++) {
        if (records[i].statusCode != NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST) continue;
        std::string why;
        auto r = ParseBssEntry(records[i].tlvs, &why);
        if (r) out.push_back(std::move(*r));
        else if (errors != nullptr) errors->push_back("indication " + std::to_string(i) + ": " + why);
    }
    return out;
}

void SortForDisplay(std::vector<ScanResult>& results, const air::MacAddress* connected) {
    // The mark is set afresh on each result, so one left from an earlier call is cleared; a null
    // address leaves none connected.
    for (auto& r : results) r.connected = connected != nullptr && r.bssid == *connected;
    // The connected network comes first, then the strongest signal: -50 goes before -70. The
    // stable sort keeps equal signals in their incoming order.
    std::stable_sort(results.begin(), results.end(), [](const ScanResult& a, const ScanResult& b) {
        if (a.connected != b.connected) return a.connected;
        return a.rssi > b.rssi;
    });
}

namespace {

// The code point of the UTF-8 sequence at b[at] and its length; 0 for a
// byte that does not start a valid, shortest-form sequence (surrogates and
// code points past U+10FFFF are invalid too).
size_t DecodeUtf8(std::span<const uint8_t> b, size_t at, uint32_t* cp) {
    uint8_t c = b[at];
    // The leading bits give the length. A continuation byte (10xxxxxx) or one from 0xF8 up cannot
    // start a sequence and gives 0.
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || b.size() - at < n) return 0;
    uint32_t v = n == 1 ? c : n == 2 ? (c & 0x1Fu) : n == 3 ? (c & 0x0Fu) : (c & 0x07u);
    for (size_t k = 1; k < n; k++) {
        if ((b[at + k] & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: C3 A9 starts as 0x03 and becomes 0xE9.
        v = (v << 6) | (b[at + k] & 0x3Fu);
    }
    // The smallest code point for each length, indexed by n, which rejects overlong forms: C0 AF
    // decodes to 0x2F, below the 0x80 a two-byte sequence needs.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (v < kMin[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *cp = v;
    return n;
}

// Code points shown escaped although valid: controls, and the format
// characters that reorder or hide the text around them.
bool ShownEscaped(uint32_t cp) {
    // The backslash is listed because it introduces the escapes themselves; SsidForDisplay doubles
    // it instead of writing it as hex.
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == '\\' || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
           (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2069) || cp == 0xFEFF;
}

// Terminal columns of a printable code point: 0 for combining marks, 2 for
// the wide East Asian ranges and emoji, else 1.
int Columns(uint32_t cp) {
    struct Range {
        uint32_t first, last;
    };
    // Both tables hold inclusive ranges and are searched from end to end, so their order does not
    // matter. A code point in neither takes one column.
    static constexpr Range kZero[] = {{0x0300, 0x036F}, {0x1AB0, 0x1AFF}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F},
                                      {0xFE20, 0xFE2F}};
    static constexpr Range kWide[] = {
        {0x1100, 0x115F},   {0x231A, 0x231B},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0}, {0x23F3, 0x23F3},
        {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F}, {0x2693, 0x2693},
        {0x26A1, 0x26A1},   {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5}, {0x26CE, 0x26CE},
        {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F5},   {0x26FA, 0x26FD}, {0x2705, 0x2705},
        {0x270A, 0x270B},   {0x2728, 0x2728},   {0x274C, 0x274E},   {0x2753, 0x2757}, {0x2795, 0x2797},
        {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B55}, {0x2E80, 0xA4CF},
        {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE30, 0xFE4F},   {0xFF00, 0xFF60}, {0xFFE0, 0xFFE6},
        {0x1F004, 0x1F0CF}, {0x1F18E, 0x1F19A}, {0x1F200, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB},
        {0x1F90C, 0x1FAFF}, {0x20000, 0x3FFFD}};
    for (const Range& r : kZero) {
        if (cp >= r.first && cp <= r.last) return 0;
    }
    for (const Range& r : kWide) {
        if (cp >= r.first && cp <= r.last) return 2;
    }
    return 1;
}

}  // namespace

std::string SsidForDisplay(std::span<const uint8_t> ssid, int* columns) {
    std::string out;
    int width = 0;
    // Each pass consumes at least one byte, so the loop ends on any input. Valid characters are
    // copied as they stand, and the width is counted apart from the bytes.
    for (size_t at = 0; at < ssid.size();) {
        uint32_t cp = 0;
        size_t n = DecodeUtf8(ssid, at, &cp);
        if (n != 0 && !ShownEscaped(cp)) {
            out.append((const char*)ssid.data() + at, n);
            width += Columns(cp);
        } else if (n == 1 && cp == '\\') {
            // Doubling keeps the output unambiguous: an SSID that spells out \x41 as text cannot
            // be taken for an escaped byte.
            out += "\\\\";
            width += 2;
        } else {
            // Every byte of an escaped character or of a broken sequence.
            for (size_t k = 0; k < (n == 0 ? 1 : n); k++) {
                // Room for the backslash, the x, two digits and the terminator. The %02x yields
                // exactly two digits because the value is one byte.
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02x", ssid[at + k]);
                out += hex;
                width += 4;
            }
        }
        // A broken sequence costs only its first byte, so decoding picks up again at the next one:
        // E2 41 shows as \xe2 followed by A, five columns in all.
        at += n == 0 ? 1 : n;
    }
    // The width may be left out by passing null. It can differ from the string's size, which
    // counts UTF-8 bytes.
    if (columns != nullptr) *columns = width;
    return out;
}

std::string FormatScanTable(const std::vector<ScanResult>& results) {
    std::string out;
    // Holds the header and each row's columns after the SSID. The SSID is added to the output
    // directly, since a printf width pads by bytes, not by terminal columns.
    char line[256];
    std::snprintf(line, sizeof line, "%-32s  %-17s  %3s  %-7s  %4s  %-13s  %s\n", "SSID", "BSSID", "CH", "BAND",
                  "RSSI", "SECURITY", "PHY");
    out += line;
    for (const ScanResult& r : results) {
        // An SSID is any 32 bytes: valid UTF-8 shows as text, the rest escaped.
        int columns = 0;
        std::string ssid = r.hidden ? r.SsidText() : SsidForDisplay(r.ssid, &columns);
        // The placeholder is plain ASCII, so its size is its width: 8 columns, followed by 24
        // spaces.
        if (r.hidden) columns = (int)ssid.size();
        // A one-column é of two bytes gets 31 spaces, so the next column lines up. A wider name is
        // not cut: 32 escaped bytes take 128 columns and push that row to the right.
        if (columns < 32) ssid.append((size_t)(32 - columns), ' ');
        out += ssid;
        std::snprintf(line, sizeof line, "  %-17s  %3u  %-7s  %4d  %-13s  %s%s\n", r.bssid.ToString().c_str(),
                      (unsigned)r.channel, r.BandName(), (int)r.rssi, r.Security().c_str(), r.Phy().c_str(),
                      r.connected ? "  (connected)" : "");
        out += line;
    }
    return out;
}

}  // namespace sim
