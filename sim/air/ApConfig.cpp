// The elements a simulated access point advertises.
#include "sim/air/ApConfig.h"

#include <algorithm>
#include <cmath>

namespace sim::air {

namespace {

// Low byte first, the order 802.11 uses for its multi-byte fields: 0x1234 goes out as 34 12. The
// element builders below rely on this rather than on the host's byte order.
void Put16(Bytes& out, uint16_t v) {
    out.push_back((uint8_t)v);
    out.push_back((uint8_t)(v >> 8));
}

void Put32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; i++) out.push_back((uint8_t)(v >> (8 * i)));
}

constexpr uint8_t kRsnOui[3] = {0x00, 0x0f, 0xac};
constexpr uint8_t kMsOui[3] = {0x00, 0x50, 0xf2};

// One row ties the configuration's spelling of a suite to the last byte of its four-byte selector.
// Building goes from name to type and parsing from type to name, so both must stay unique within a
// table.
struct NamedSuite {
    const char* name;
    uint8_t type;
};

// A type without a row here, such as 3 or 7, makes ParseRsnBody reject the whole element, so a new
// row widens both what can be built and what can be parsed.
constexpr NamedSuite kCiphers[] = {{"WEP40", 1}, {"TKIP", 2},  {"CCMP", 4},      {"WEP104", 5},
                                   {"BIP", 6},   {"GCMP", 8},  {"GCMP-256", 9},  {"CCMP-256", 10}};
constexpr NamedSuite kAkms[] = {{"802.1X", 1},  {"PSK", 2},     {"FT-802.1X", 3}, {"FT-PSK", 4},
                                {"802.1X-SHA256", 5}, {"PSK-SHA256", 6}, {"SAE", 8}, {"FT-SAE", 9},
                                {"OWE", 18}};

// `type` is an int because the name lookups return -1 for an unknown name; the cast then writes
// that as 255.
void PutSuite(Bytes& out, const uint8_t* oui, int type) {
    out.insert(out.end(), oui, oui + 3);
    out.push_back((uint8_t)type);
}

// RSN:  version (2) | group suite (4) | pairwise count (2) | pairwise suites
//       | AKM count (2) | AKM suites | capabilities (2)
// WPA:  OUI 00:50:F2 type 1 | version (2) | group | pairwise count | suites | AKM count | suites
Bytes SecurityBody(const SecurityConfig& s, bool rsn) {
    // Both elements draw their type numbers from the same tables; only the OUI in front of each
    // type differs.
    const uint8_t* oui = rsn ? kRsnOui : kMsOui;
    Bytes b;
    // WPA travels in a vendor element, so its body must first identify itself by OUI and type; RSN
    // has an element ID of its own and starts directly with the version. With one pairwise suite
    // and one AKM, the RSN body is 20 bytes and the WPA body 22.
    if (!rsn) {
        b.insert(b.end(), kMsOui, kMsOui + 3);
        b.push_back(1);
    }
    Put16(b, 1);
    PutSuite(b, oui, CipherSuiteType(s.group));
    // The count comes from the list itself, so the two can't disagree; an empty list gives a count
    // of 0 and no suites.
    Put16(b, (uint16_t)s.pairwise.size());
    for (const auto& p : s.pairwise) PutSuite(b, oui, CipherSuiteType(p));
    Put16(b, (uint16_t)s.akms.size());
    for (const auto& a : s.akms) PutSuite(b, oui, AkmSuiteType(a));
    if (rsn) Put16(b, s.capabilities);
    return b;
}

// HT capabilities: info (2) | A-MPDU parameters (1) | MCS set (16) | extended (2) | TxBF (4) | ASEL (1)
Bytes HtCapabilities(const HtConfig& ht) {
    Bytes b;
    Put16(b, ht.capabilities);
    b.push_back(ht.ampduParameters);
    Bytes mcs(16, 0);
    // Each byte of the set covers the eight MCS of one stream count, so 2 streams set bytes 0 and
    // 1, meaning MCS 0-15. The limit of 4 keeps the loop out of the later bytes, which have other
    // meanings.
    for (int s = 0; s < ht.streams && s < 4; s++) mcs[s] = 0xff;
    mcs[12] = 0x01;   // tx MCS set defined, equal to rx
    b.insert(b.end(), mcs.begin(), mcs.end());
    Put16(b, 0);
    Put32(b, 0);
    b.push_back(0);
    return b;
}

// HT operation: primary (1) | info 1 (1) | operation mode (2) | info 3 (2) | basic MCS set (16)
Bytes HtOperation(const HtConfig& ht, uint8_t primary) {
    Bytes b;
    b.push_back(primary);
    // The secondary channel offset fills the low two bits, so the enum's values must be the on-air
    // ones; bit 2 allows a width other than 20 MHz.
    b.push_back((uint8_t)((uint8_t)ht.secondary | (ht.width40 ? 0x04 : 0)));
    Put16(b, ht.operationMode);
    Put16(b, 0);
    b.insert(b.end(), 16, 0);
    return b;
}

// Two bits per stream, where 3 means the stream is not supported. Clearing the low bit of a pair
// turns 3 into 2, so 2 streams give 0xfffa and 0 streams leave 0xffff.
uint16_t VhtMcsMap(uint8_t streams) {
    uint16_t map = 0xffff;
    for (int s = 0; s < streams && s < 8; s++) map = (uint16_t)(map & ~(1u << (2 * s)));   // 3 -> 2: MCS 0-9
    return map;
}

// Centre of the 80 MHz block holding a 5 GHz primary channel (0 when none).
uint8_t Center80(uint8_t primary) {
    // Each row is a block's first primary channel and its centre. A block spans 16 channel
    // numbers: primary 44 lies in 36 to 51 and gives 42, while 165 is just past the last block and
    // gives 0.
    static constexpr uint8_t kBlocks[][2] = {{36, 42}, {52, 58}, {100, 106}, {116, 122}, {132, 138}, {149, 155}};
    for (const auto& blk : kBlocks) {
        if (primary >= blk[0] && primary < blk[0] + 16) return blk[1];
    }
    return 0;
}

// VHT capabilities: info (4) | rx MCS map (2) | rx highest (2) | tx MCS map (2) | tx highest (2)
Bytes VhtCapabilities(const VhtConfig& v) {
    Bytes b;
    Put32(b, v.capabilities);
    Put16(b, VhtMcsMap(v.streams));
    // A highest rate of 0 sets no limit beyond the MCS map, here and for the transmit side below.
    Put16(b, 0);
    Put16(b, VhtMcsMap(v.streams));
    Put16(b, 0);
    return b;
}

// VHT operation: width (1) | centre segment 0 (1) | centre segment 1 (1) | basic MCS map (2)
Bytes VhtOperation(const VhtConfig& v, uint8_t primary) {
    Bytes b;
    b.push_back(v.channelWidth);
    uint8_t seg0 = v.centerSegment0;
    // Only an unset centre is derived, and only for width 1, so an explicitly configured segment
    // goes out even if it doesn't match the primary channel.
    if (seg0 == 0 && v.channelWidth == 1) seg0 = Center80(primary);
    b.push_back(seg0);
    b.push_back(v.centerSegment1);
    Put16(b, v.basicMcsMap);
    return b;
}

// WMM parameter element: OUI 00:50:F2 | type 2 | subtype 1 | version 1 | QoS info | reserved
//   | four AC records {ACI/AIFSN, ECWmin/ECWmax, TXOP (2)} for BE, BK, VI, VO
Bytes WmmParameter(const WmmConfig& w) {
    Bytes b = {kMsOui[0], kMsOui[1], kMsOui[2], 2, 1, 1};
    b.push_back(w.uapsd ? 0x80 : 0x00);
    b.push_back(0);
    // The first byte holds the access category in bits 5-6 and AIFSN in the low four; the second
    // holds ECWmax in the high half and ECWmin in the low. So 0xa4 gives windows of 2^4-1 = 15 and
    // 2^10-1 = 1023. TXOP is low byte first in 32 us units: 94 is about 3 ms.
    const uint8_t ac[4][4] = {
        {0x03, 0xa4, 0x00, 0x00},   // BE: AIFSN 3, CW 15..1023
        {0x27, 0xa4, 0x00, 0x00},   // BK: AIFSN 7
        {0x42, 0x43, 0x5e, 0x00},   // VI: AIFSN 2, CW 7..15, TXOP 94
        {0x62, 0x32, 0x2f, 0x00},   // VO: AIFSN 2, CW 3..7, TXOP 47
    };
    for (const auto& r : ac) b.insert(b.end(), r, r + 4);
    return b;
}

// Country: code (2) | environment (1) | triplets {first, count, max power}, padded to an even length
Bytes Country(const CountryConfig& c, Band band) {
    Bytes b;
    // A code shorter than two letters is filled with spaces, so the environment byte stays at
    // offset 2.
    b.push_back(c.code.size() > 0 ? (uint8_t)c.code[0] : ' ');
    b.push_back(c.code.size() > 1 ? (uint8_t)c.code[1] : ' ');
    b.push_back((uint8_t)c.environment);
    // A copy, so the band's default triplets can fill an empty list without changing the
    // configuration.
    std::vector<std::array<uint8_t, 3>> t = c.triplets;
    if (t.empty()) {
        if (band == Band::Ghz24) {
            t = {{1, 11, 30}};
        } else {
            // On 5 GHz the count steps by four channel numbers: {36, 4, 17} covers 36, 40, 44 and
            // 48 at up to 17 dBm.
            t = {{36, 4, 17}, {52, 4, 24}, {100, 12, 24}, {149, 5, 30}};
        }
    }
    for (const auto& x : t) b.insert(b.end(), x.begin(), x.end());
    // The length is 3 + 3 per triplet, so an even number of triplets needs the pad: the four 5 GHz
    // defaults make 15 bytes and go out as 16.
    if (b.size() % 2 != 0) b.push_back(0);
    return b;
}

// Bit 7 only marks a rate as basic, so it is masked off before comparing with 1, 2, 5.5 and 11
// Mbit/s. Any other value counts as OFDM, and an empty list gives false.
bool HasOfdmRate(const Bytes& rates) {
    for (uint8_t r : rates) {
        uint8_t v = r & 0x7f;
        if (v != 2 && v != 4 && v != 11 && v != 22) return true;
    }
    return false;
}

const char* SuiteName(const NamedSuite* table, size_t n, uint8_t type) {
    for (size_t i = 0; i < n; i++) {
        if (table[i].type == type) return table[i].name;
    }
    return nullptr;
}

// The suites of a captured RSN element body, in the names the configuration
// uses; nullopt for a body that does not parse or names a suite of another
// OUI or one the simulation has no name for.
std::optional<SecurityConfig> ParseRsnBody(std::span<const uint8_t> d) {
    // The read position shared by both lambdas. Each checks that its bytes are there before
    // reading and moves on only past what it read, so the calls below must follow the element's
    // field order.
    size_t at = 0;
    auto u16 = [&](uint16_t* v) {
        if (at + 2 > d.size()) return false;
        *v = (uint16_t)(d[at] | d[at + 1] << 8);
        at += 2;
        return true;
    };
    auto suite = [&](const NamedSuite* table, size_t n, std::string* name) {
        // The OUI must match as well as the type, because the type numbers have these names only
        // under the RSN OUI.
        if (at + 4 > d.size() || !std::equal(kRsnOui, kRsnOui + 3, d.begin() + (ptrdiff_t)at)) return false;
        const char* found = SuiteName(table, n, d[at + 3]);
        at += 4;
        if (found == nullptr) return false;
        *name = found;
        return true;
    };
    SecurityConfig s;
    uint16_t version = 0, count = 0;
    if (!u16(&version) || version != 1) return std::nullopt;
    if (!suite(kCiphers, std::size(kCiphers), &s.group)) return std::nullopt;
    // The count is not compared with the remaining length here: a count larger than the body holds
    // fails at the first suite that runs past the end.
    if (!u16(&count) || count == 0) return std::nullopt;
    // Removes whatever a default SecurityConfig lists, so the result names only suites read from
    // the element.
    s.pairwise.clear();
    for (uint16_t i = 0; i < count; i++) {
        std::string n;
        if (!suite(kCiphers, std::size(kCiphers), &n)) return std::nullopt;
        s.pairwise.push_back(n);
    }
    if (!u16(&count) || count == 0) return std::nullopt;
    s.akms.clear();
    for (uint16_t i = 0; i < count; i++) {
        std::string n;
        if (!suite(kAkms, std::size(kAkms), &n)) return std::nullopt;
        s.akms.push_back(n);
    }
    // The capabilities may be left off the end of an RSN element, which then means 0. Fields after
    // them, such as PMKIDs, are not read and don't make the parse fail.
    s.capabilities = 0;
    if (at + 2 <= d.size()) (void)u16(&s.capabilities);
    return s;
}

}  // namespace

// Reads the beacon only, not the captured probe response, and leaves the configuration unchanged.
// The size check must come first, since taking a subspan past the end is undefined.
std::optional<SecurityConfig> CapturedRsn(const ApConfig& c) {
    if (!c.captured || c.captured->beacon.size() < kBeaconFixedSize) return std::nullopt;
    ElementWalk walk = WalkElements(std::span<const uint8_t>(c.captured->beacon).subspan(kBeaconFixedSize));
    const ElementView* rsn = walk.Find(eid::kRsn);
    if (rsn == nullptr) return std::nullopt;
    return ParseRsnBody(rsn->data);
}

// The match is exact, including case: "CCMP" gives 4, "ccmp" gives -1.
int CipherSuiteType(const std::string& name) {
    for (const auto& c : kCiphers) {
        if (name == c.name) return c.type;
    }
    return -1;
}

int AkmSuiteType(const std::string& name) {
    for (const auto& a : kAkms) {
        if (name == a.name) return a.type;
    }
    return -1;
}

// Rates are in 500 kbit/s units with bit 7 marking a basic one. The 5 GHz default is 6 to 54
// Mbit/s with 6, 12 and 24 basic (0x8c is 12 with bit 7). The 2.4 GHz default has 1, 2, 5.5 and 11
// basic, then 6, 9, 12 and 18; eight rates fill the element, so the rest go into the extended one.
Bytes EffectiveSupportedRates(const ApConfig& c) {
    if (!c.supportedRates.empty()) return c.supportedRates;
    if (c.channel.band == Band::Ghz5) return {0x8c, 0x12, 0x98, 0x24, 0xb0, 0x48, 0x60, 0x6c};
    return {0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24};
}

Bytes EffectiveExtendedRates(const ApConfig& c) {
    // The test is on supportedRates, so the two lists switch from default to configured together.
    // With custom supported rates an empty extended list stays empty, and extended rates set alone
    // are not used.
    if (!c.supportedRates.empty()) return c.extendedRates;
    if (c.channel.band == Band::Ghz5) return {};
    return {0x30, 0x48, 0x60, 0x6c};
}

uint16_t EffectiveCapability(const ApConfig& c) {
    // A configured value replaces the whole field, even when it is 0, and nothing below is added
    // to it.
    if (c.capability) return *c.capability;
    uint16_t cap = 0x0001;   // ESS
    // The privacy bit, set for any kind of encryption. A default 2.4 GHz network thus gets 0x0421
    // when open and 0x0431 when secured; a secured 5 GHz one gets 0x0011.
    if (c.rsn || c.wpa || c.wep) cap |= 0x0010;
    if (c.channel.band == Band::Ghz24) {
        cap |= 0x0020;   // short preamble
        Bytes all = EffectiveSupportedRates(c);
        Bytes ext = EffectiveExtendedRates(c);
        all.insert(all.end(), ext.begin(), ext.end());
        if (HasOfdmRate(all)) cap |= 0x0400;   // short slot time
    }
    return cap;
}

// Beacons and probe responses share this one builder so that they can differ only where `what` is
// tested: the hidden name, the TIM and the extra elements. The order of the pushes is the order on
// the air. `dtimCount` matters only for a beacon.
std::vector<Element> BuildApElements(const ApConfig& c, ElementsFor what, uint8_t dtimCount) {
    std::vector<Element> e;
    Bytes ssid = c.ssid;
    // Hiding applies to beacons alone; a probe response carries the real name, which is how a
    // station that asks for the network finds it.
    if (what == ElementsFor::Beacon) {
        switch (c.hidden) {
        case HiddenMode::Visible:
            break;
        case HiddenMode::EmptySsid:
            ssid.clear();
            break;
        case HiddenMode::ZeroedSsid:
            // Keeps the length, so this form of hiding still shows how long the name is.
            ssid.assign(ssid.size(), 0);
            break;
        }
    }
    e.push_back(Element{eid::kSsid, ssid});
    Bytes rates = EffectiveSupportedRates(c), ext = EffectiveExtendedRates(c);
    e.push_back(Element{eid::kSupportedRates, rates});
    if (c.dsParameterSet) e.push_back(Element{eid::kDsParameterSet, {c.channel.number}});
    if (what == ElementsFor::Beacon) {
        // TIM: DTIM count | DTIM period | bitmap control | one byte of virtual bitmap
        e.push_back(Element{eid::kTim, {dtimCount, c.dtimPeriod, 0, 0}});
    }
    if (c.country) e.push_back(Element{eid::kCountry, Country(*c.country, c.channel.band)});
    Bytes all = rates;
    all.insert(all.end(), ext.begin(), ext.end());
    // The ERP element belongs to 2.4 GHz networks with OFDM rates; its 0 byte says that no older
    // stations are present and no protection is needed.
    if (c.channel.band == Band::Ghz24 && HasOfdmRate(all)) e.push_back(Element{eid::kErp, {0}});
    if (!ext.empty()) e.push_back(Element{eid::kExtendedRates, ext});
    if (c.rsn) e.push_back(Element{eid::kRsn, SecurityBody(*c.rsn, true)});
    if (c.mobilityDomain) {
        e.push_back(Element{eid::kMobilityDomain,
                            {(uint8_t)c.mobilityDomain->mdid, (uint8_t)(c.mobilityDomain->mdid >> 8),
                             c.mobilityDomain->ftCapability}});
    }
    if (c.ht) {
        e.push_back(Element{eid::kHtCapabilities, HtCapabilities(*c.ht)});
        e.push_back(Element{eid::kHtOperation, HtOperation(*c.ht, c.channel.number)});
    }
    if (c.vht) {
        e.push_back(Element{eid::kVhtCapabilities, VhtCapabilities(*c.vht)});
        e.push_back(Element{eid::kVhtOperation, VhtOperation(*c.vht, c.channel.number)});
    }
    if (c.wpa) e.push_back(Element{eid::kVendor, SecurityBody(*c.wpa, false)});
    if (c.wmm) e.push_back(Element{eid::kVendor, WmmParameter(*c.wmm)});
    // The probe response's own list replaces the general one rather than adding to it, so a list
    // that is set but empty sends no extra elements at all.
    const std::vector<Element>& extra = what == ElementsFor::ProbeResponse && c.probeResponseExtraElements
                                            ? *c.probeResponseExtraElements
                                            : c.extraElements;
    for (const auto& x : extra) e.push_back(x);
    if (c.wps) e.push_back(Element{eid::kVendor, WpsElementData(*c.wps, c.bssid)});
    return e;
}

namespace {

// Eight bytes of timestamp and two each of interval and capability: the 12 fixed bytes with which
// beacon and probe response bodies both begin.
Bytes FixedFields(uint64_t tsf, uint16_t interval, uint16_t capability) {
    Bytes b;
    for (int i = 0; i < 8; i++) b.push_back((uint8_t)(tsf >> (8 * i)));
    Put16(b, interval);
    Put16(b, capability);
    return b;
}

}  // namespace

// A captured body: its fixed fields with the timestamp of now, and the rest
// (elements, however malformed) as the trailer, untouched.
void PutCapturedBody(MgmtFrame& f, const Bytes& body, uint64_t tsf) {
    // A body shorter than the fixed fields goes entirely into `fixed` and leaves an empty trailer;
    // the timestamp loop stops at the same bound, so it never writes past the end.
    size_t fixed = body.size() < kBeaconFixedSize ? body.size() : kBeaconFixedSize;
    f.fixed.assign(body.begin(), body.begin() + (ptrdiff_t)fixed);
    for (size_t i = 0; i < 8 && i < fixed; i++) f.fixed[i] = (uint8_t)(tsf >> (8 * i));
    f.trailer.assign(body.begin() + (ptrdiff_t)fixed, body.end());
}

MgmtFrame MakeBeaconFrame(const ApConfig& c, uint64_t tsf, uint8_t dtimCount, uint16_t sequence) {
    MgmtFrame f;
    // A captured body decides everything after the header, so the configured elements, hidden
    // mode, interval and `dtimCount` have no effect here, and the TIM repeats as it was captured.
    // Only the addresses, sequence number and timestamp are fresh.
    if (c.captured) {
        f.subtype = subtype::kBeacon;
        f.sa = f.bssid = c.bssid;
        f.sequence = sequence;
        PutCapturedBody(f, c.captured->beacon, tsf);
        return f;
    }
    f.subtype = subtype::kBeacon;
    f.sa = f.bssid = c.bssid;
    f.sequence = sequence;
    f.fixed = FixedFields(tsf, c.beaconIntervalTu, EffectiveCapability(c));
    f.elements = BuildApElements(c, ElementsFor::Beacon, dtimCount);
    return f;
}

MgmtFrame MakeProbeResponseFrame(const ApConfig& c, const MacAddress& to, uint64_t tsf, uint16_t sequence) {
    MgmtFrame f;
    if (c.captured) {
        f.subtype = subtype::kProbeResponse;
        f.da = to;
        f.sa = f.bssid = c.bssid;
        f.sequence = sequence;
        // Without a captured probe response the beacon's body answers probes, with its elements as
        // they stand, TIM and hidden name included.
        PutCapturedBody(f, c.captured->probeResponse.empty() ? c.captured->beacon : c.captured->probeResponse, tsf);
        return f;
    }
    f.subtype = subtype::kProbeResponse;
    f.da = to;
    f.sa = f.bssid = c.bssid;
    f.sequence = sequence;
    f.fixed = FixedFields(tsf, c.beaconIntervalTu, EffectiveCapability(c));
    f.elements = BuildApElements(c, ElementsFor::ProbeResponse);
    return f;
}

// Copies what the captured bodies say into the ordinary fields, so code that reads the
// configuration agrees with what is sent. The length checks all come before the first assignment,
// so a failure leaves `c` as it was. `error` may be null.
bool ApplyCapturedFrames(ApConfig& c, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    if (!c.captured) return fail("no captured beacon");
    const Bytes& body = c.captured->beacon;
    if (body.size() < kBeaconFixedSize) {
        return fail("the beacon body has " + std::to_string(body.size()) + " bytes, fewer than its 12 fixed ones");
    }
    if (!c.captured->probeResponse.empty() && c.captured->probeResponse.size() < kBeaconFixedSize) {
        return fail("the probe response body has " + std::to_string(c.captured->probeResponse.size()) +
                    " bytes, fewer than its 12 fixed ones");
    }
    // The interval sits at offset 8, after the timestamp, and the capability at 10, both low byte
    // first: 64 00 is 100 TU.
    c.beaconIntervalTu = (uint16_t)(body[8] | body[9] << 8);
    c.capability = (uint16_t)(body[10] | body[11] << 8);
    ElementWalk walk = WalkElements(std::span<const uint8_t>(body).subspan(kBeaconFixedSize));
    const ElementView* ssid = walk.Find(eid::kSsid);
    // Starts from a hidden network with no name, which is the result when the SSID element is
    // absent or empty; the cases below change only what they find.
    c.ssid.clear();
    c.hidden = HiddenMode::EmptySsid;
    if (ssid != nullptr) {
        bool zeros = !ssid->data.empty() &&
                     std::all_of(ssid->data.begin(), ssid->data.end(), [](uint8_t b) { return b == 0; });
        if (zeros) {
            c.hidden = HiddenMode::ZeroedSsid;
        } else if (!ssid->data.empty()) {
            c.hidden = HiddenMode::Visible;
            c.ssid.assign(ssid->data.begin(), ssid->data.end());
        }
    }
    // A hidden network's probe response names it: probes for the name are answered.
    if (c.ssid.empty() && !c.captured->probeResponse.empty()) {
        // Only the name is taken from here and `hidden` keeps its value. The subspan is within
        // bounds because a probe response that isn't empty was checked against the fixed size
        // above.
        ElementWalk pw = WalkElements(std::span<const uint8_t>(c.captured->probeResponse).subspan(kBeaconFixedSize));
        const ElementView* named = pw.Find(eid::kSsid);
        if (named != nullptr && !named->data.empty() && named->data.size() <= kMaxSsidLength &&
            std::any_of(named->data.begin(), named->data.end(), [](uint8_t b) { return b != 0; })) {
            c.ssid.assign(named->data.begin(), named->data.end());
        }
    }
    // Cleared first so that no configured rates outlive the capture. If the beacon has no
    // supported rates element the list stays empty, and EffectiveSupportedRates falls back to the
    // band's defaults.
    c.supportedRates.clear();
    c.extendedRates.clear();
    if (const ElementView* r = walk.Find(eid::kSupportedRates)) c.supportedRates.assign(r->data.begin(), r->data.end());
    if (const ElementView* r = walk.Find(eid::kExtendedRates)) c.extendedRates.assign(r->data.begin(), r->data.end());
    c.dsParameterSet = walk.Find(eid::kDsParameterSet) != nullptr;
    // The configured channel stays when the beacon names no valid one.
    if (auto named = CapturedChannel(body)) c.channel = *named;
    // A secured captured network runs the suites its beacon names: the AKM,
    // the ciphers and the RSN capabilities (management frame protection).
    if (c.rsn || c.rsnPassphrase) {
        // An RSN element that is absent or can't be parsed leaves the configured suites in place.
        // A configuration with neither `rsn` nor a passphrase doesn't get here, so it gains no
        // `rsn` even if the beacon advertises one.
        if (auto rsn = CapturedRsn(c)) c.rsn = *rsn;
    }
    return true;
}

std::optional<Channel> CapturedChannel(std::span<const uint8_t> body) {
    if (body.size() < kBeaconFixedSize) return std::nullopt;
    ElementWalk walk = WalkElements(body.subspan(kBeaconFixedSize));
    // The DS parameter set is preferred; the HT operation element, whose first byte is the primary
    // channel, serves beacons without one, as is common on 5 GHz. A DS element of any length but 1
    // is passed over in the same way.
    const ElementView* ds = walk.Find(eid::kDsParameterSet);
    const ElementView* htOp = walk.Find(eid::kHtOperation);
    Channel c;
    if (ds != nullptr && ds->data.size() == 1) {
        c = Channel::FromNumber(ds->data[0]);
    } else if (htOp != nullptr && !htOp->data.empty()) {
        c = Channel::FromNumber(htOp->data[0]);
    }
    // With neither element `c` is still a default Channel, so this check decides that case as well
    // as an unusable number.
    if (!c.IsValid()) return std::nullopt;
    return c;
}

// Gives the rates without their basic bit, supported ones before extended: the 2.4 GHz defaults
// yield 2, 4, 11, 22 and the 5 GHz ones 12, 24, 48. Duplicates are kept.
std::vector<uint8_t> BasicRates(const ApConfig& c) {
    Bytes all = EffectiveSupportedRates(c), ext = EffectiveExtendedRates(c);
    all.insert(all.end(), ext.begin(), ext.end());
    std::vector<uint8_t> out;
    for (uint8_t r : all) {
        if (r & 0x80) out.push_back((uint8_t)(r & 0x7f));
    }
    return out;
}

const char* ApEventKindName(ApEventKind kind) {
    // There is no default case, so a compiler can warn when a new kind has no name here; a value
    // outside the enum ends up at "?".
    switch (kind) {
    case ApEventKind::Deauthenticate:
        return "deauthenticate";
    case ApEventKind::Disassociate:
        return "disassociate";
    case ApEventKind::OffAir:
        return "offAir";
    case ApEventKind::OnAir:
        return "onAir";
    case ApEventKind::Fade:
        return "fade";
    case ApEventKind::SwitchChannel:
        return "switchChannel";
    case ApEventKind::RekeyGroup:
        return "rekeyGroup";
    case ApEventKind::RadioMeasurementRequest:
        return "radioMeasurementRequest";
    case ApEventKind::BssTransitionRequest:
        return "bssTransitionRequest";
    case ApEventKind::OperatingModeNotification:
        return "operatingModeNotification";
    }
    return "?";
}

// Converts to the rate bytes the configuration holds: 5.5 becomes 11, or 0x8b when it is also in
// `basic`. Order is kept, and a basic rate that isn't in `mbps` adds nothing.
Bytes RatesFromMbps(const std::vector<double>& mbps, const std::vector<double>& basic) {
    Bytes out;
    for (double r : mbps) {
        uint8_t v = (uint8_t)std::lround(r * 2);
        for (double b : basic) {
            // Both sides are rounded to 500 kbit/s units before comparing, so small floating-point
            // differences don't stop a match.
            if (std::lround(b * 2) == v) v |= 0x80;
        }
        out.push_back(v);
    }
    return out;
}

}  // namespace sim::air
