// 802.11 management frame building, walking and classification.
#include "sim/air/Frames.h"

#include <cstdio>

namespace sim::air {

namespace {

// Bounded reader: every read checks Remaining() first.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> b) : b_(b) {}
    // `pos_` moves only after a successful check and never passes the end, so this subtraction
    // cannot wrap.
    size_t Remaining() const { return b_.size() - pos_; }
    size_t Pos() const { return pos_; }
    // Like the other reads, it returns false when too little is left and then changes neither the
    // position nor the output.
    bool U8(uint8_t* v) {
        if (Remaining() < 1) return false;
        *v = b_[pos_++];
        return true;
    }
    bool U16(uint16_t* v) {
        if (Remaining() < 2) return false;
        *v = (uint16_t)(b_[pos_] | (b_[pos_ + 1] << 8));
        pos_ += 2;
        return true;
    }
    bool U64(uint64_t* v) {
        if (Remaining() < 8) return false;
        uint64_t x = 0;
        // Goes from the last byte to the first, because the field is little-endian and the first
        // byte must end up lowest.
        for (int i = 7; i >= 0; i--) x = (x << 8) | b_[pos_ + i];
        pos_ += 8;
        *v = x;
        return true;
    }
    bool Mac(MacAddress* m) {
        if (Remaining() < 6) return false;
        for (int i = 0; i < 6; i++) m->b[i] = b_[pos_ + i];
        pos_ += 6;
        return true;
    }
    // Hands out a view, not a copy, so the result is valid only as long as the buffer. A length of
    // 0 succeeds even at the end.
    bool Span(size_t n, std::span<const uint8_t>* out) {
        if (Remaining() < n) return false;
        *out = b_.subspan(pos_, n);
        pos_ += n;
        return true;
    }

private:
    std::span<const uint8_t> b_;
    size_t pos_ = 0;
};

void Put16(Bytes& out, uint16_t v) {
    out.push_back((uint8_t)v);
    out.push_back((uint8_t)(v >> 8));
}

void PutMac(Bytes& out, const MacAddress& m) { out.insert(out.end(), m.b.begin(), m.b.end()); }

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string MacAddress::ToString() const {
    // Six pairs of digits and five colons make 17 characters, plus the terminating zero.
    char s[18];
    std::snprintf(s, sizeof(s), "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
    return s;
}

// Takes exactly 17 characters with digits of either case. Each separator may be a colon or a
// hyphen, even mixed: 02-aB:00:00:00:01 parses.
std::optional<MacAddress> MacAddress::Parse(std::string_view text) {
    if (text.size() != 17) return std::nullopt;
    MacAddress m;
    for (size_t i = 0; i < 6; i++) {
        int hi = HexDigit(text[i * 3]), lo = HexDigit(text[i * 3 + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        if (i < 5 && text[i * 3 + 2] != ':' && text[i * 3 + 2] != '-') return std::nullopt;
        m.b[i] = (uint8_t)(hi << 4 | lo);
    }
    return m;
}

// Returns the first match, or null. The pointer leads into `elements`, so adding or removing
// elements can invalidate it.
Element* MgmtFrame::Find(uint8_t id) {
    for (auto& e : elements) {
        if (e.id == id) return &e;
    }
    return nullptr;
}

// Writes header, fixed fields, elements and trailer in that order and does not check them against
// the subtype, so malformed frames can be built too.
Bytes Serialize(const MgmtFrame& f) {
    Bytes out;
    out.reserve(kMgmtHeaderSize + f.fixed.size() + 512);
    out.push_back((uint8_t)(f.subtype << 4));   // version 0, type 0 (management)
    out.push_back(f.flags);
    Put16(out, f.duration);
    PutMac(out, f.da);
    PutMac(out, f.sa);
    PutMac(out, f.bssid);
    // The low four bits, the fragment number, stay zero: sequence 0x123 becomes 0x1230 and is sent
    // as 30 12.
    Put16(out, (uint16_t)((f.sequence & 0x0fff) << 4));
    out.insert(out.end(), f.fixed.begin(), f.fixed.end());
    for (const auto& e : f.elements) {
        // The length field is one byte, so longer data is cut at 255 to keep length and content in
        // step.
        size_t n = e.data.size() > 255 ? 255 : e.data.size();
        out.push_back(e.id);
        // An override changes only the length byte, not how many bytes follow. Length 5 over one
        // byte of data makes a reader run into whatever comes next.
        out.push_back(e.lengthOverride >= 0 ? (uint8_t)e.lengthOverride : (uint8_t)n);
        out.insert(out.end(), e.data.begin(), e.data.begin() + (ptrdiff_t)n);
    }
    out.insert(out.end(), f.trailer.begin(), f.trailer.end());
    return out;
}

const ElementView* ElementWalk::Find(uint8_t id) const {
    for (const auto& e : elements) {
        if (e.id == id) return &e;
    }
    return nullptr;
}

size_t ElementWalk::Count(uint8_t id) const {
    size_t n = 0;
    // The comparison adds 1 or 0.
    for (const auto& e : elements) n += e.id == id;
    return n;
}

// Splits `body` into id, length and data without copying, so `body` must outlive the result. An
// empty body ends clean with no elements.
ElementWalk WalkElements(std::span<const uint8_t> body) {
    ElementWalk w;
    Reader r(body);
    bool seen[256] = {};
    while (r.Remaining() > 0) {
        size_t at = r.Pos();
        uint8_t id = 0, len = 0;
        std::span<const uint8_t> data;
        if (!r.U8(&id) || !r.U8(&len) || !r.Span(len, &data)) {
            // Elements read so far are kept, and the offset is where the broken one starts. For 00
            // 01 41 03 05 01, the first element is kept; the second claims 5 bytes with 1 left, so
            // the offset is 3.
            w.end = WalkEnd::MalformedTail;
            w.tailOffset = at;
            return w;
        }
        // Vendor elements may properly occur several times, so a repeat counts only for other ids.
        if (seen[id] && id != eid::kVendor) w.duplicates = true;
        seen[id] = true;
        w.elements.push_back(ElementView{id, data, at});
    }
    w.end = WalkEnd::Clean;
    w.tailOffset = body.size();
    return w;
}

// Fails on a short header, a frame that is not management, or missing fixed fields. A broken
// element list does not fail: it shows in `walk.end`. `body`, `fixed` and the elements are views
// into `frame`.
std::optional<ParsedMgmt> ParseMgmt(std::span<const uint8_t> frame) {
    Reader r(frame);
    uint8_t fc0 = 0, fc1 = 0;
    uint16_t duration = 0, seq = 0;
    ParsedMgmt p;
    if (!r.U8(&fc0) || !r.U8(&fc1) || !r.U16(&duration) || !r.Mac(&p.da) || !r.Mac(&p.sa) || !r.Mac(&p.bssid) ||
        !r.U16(&seq)) {
        return std::nullopt;
    }
    if ((fc0 & 0x03) != 0 || ((fc0 >> 2) & 0x03) != 0) return std::nullopt;   // version 0, management
    p.subtype = (uint8_t)(fc0 >> 4);
    p.flags = fc1;
    // Drops the four fragment bits: 0x1230 gives sequence 0x123.
    p.sequence = (uint16_t)(seq >> 4);
    // The reads above took 2 + 2 + 18 + 2 = 24 bytes, so a header's length is known to be there.
    p.body = frame.subspan(kMgmtHeaderSize);
    if (p.Protected()) return p;   // fields encrypted: nothing more to read
    size_t fixed = 0;
    switch (p.subtype) {
    case subtype::kBeacon:
    case subtype::kProbeResponse:
        fixed = kBeaconFixedSize;
        break;
    case subtype::kAssocRequest:
        fixed = 4;   // capability, listen interval
        break;
    case subtype::kReassocRequest:
        fixed = 10;   // capability, listen interval, current access point
        break;
    case subtype::kAssocResponse:
    case subtype::kReassocResponse:
        fixed = 6;   // capability, status, AID
        break;
    case subtype::kAuth:
        fixed = 6;   // algorithm, transaction, status
        break;
    case subtype::kDisassoc:
    case subtype::kDeauth:
        fixed = 2;   // reason
        break;
    default:
        // Probe requests land here, as their elements start right after the header.
        fixed = 0;
        break;
    }
    // Once this succeeds, the fixed fields for this subtype are complete.
    if (!r.Span(fixed, &p.fixed)) return std::nullopt;
    // Recognises beacons and probe responses by size, as the other cases set at most 10. The three
    // reads take 8 + 2 + 2 bytes.
    if (fixed == kBeaconFixedSize) {
        Reader fr(p.fixed);
        fr.U64(&p.timestamp);
        fr.U16(&p.beaconInterval);
        fr.U16(&p.capability);
    }
    std::span<const uint8_t> rest;
    // Asks for exactly what remains, so it cannot fail.
    r.Span(r.Remaining(), &rest);
    // Deauth, disassoc and action bodies are not element lists.
    if (p.subtype != subtype::kAction && p.subtype != subtype::kDeauth && p.subtype != subtype::kDisassoc) {
        p.walk = WalkElements(rest);
    }
    return p;
}

// Reads a little-endian field by its byte offset: in an authentication frame 0 is the algorithm, 2
// the transaction and 4 the status. Past the end it returns 0, which a caller cannot tell from a
// real zero.
uint16_t ParsedMgmt::Fixed16(size_t offset) const {
    if (offset + 2 > fixed.size()) return 0;
    return (uint16_t)(fixed[offset] | (fixed[offset + 1] << 8));
}

const char* FrameKindName(FrameKind kind) {
    switch (kind) {
    case FrameKind::Malformed:
        return "malformed";
    case FrameKind::Beacon:
        return "beacon";
    case FrameKind::ProbeRequest:
        return "probe request";
    case FrameKind::ProbeResponse:
        return "probe response";
    case FrameKind::OtherManagement:
        return "management";
    case FrameKind::Control:
        return "control";
    case FrameKind::Data:
        return "data";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

// Looks only at the first byte and the total length, so a frame with a broken element list still
// gets its kind. ParseMgmt does the closer reading.
FrameKind ClassifyFrame(std::span<const uint8_t> frame) {
    if (frame.size() < 2) return FrameKind::Malformed;
    uint8_t fc0 = frame[0];
    if ((fc0 & 0x03) != 0) return FrameKind::Malformed;
    // Bits 2-3 are the type and bits 4-7 the subtype: 0x80 is management subtype 8, a beacon.
    switch ((fc0 >> 2) & 0x03) {
    case 0: {
        if (frame.size() < kMgmtHeaderSize) return FrameKind::Malformed;
        uint8_t st = (uint8_t)(fc0 >> 4);
        if (st == subtype::kBeacon || st == subtype::kProbeResponse) {
            // Beacons and probe responses must also hold their fixed fields, so a bare header of
            // either counts as malformed.
            if (frame.size() < kMgmtHeaderSize + kBeaconFixedSize) return FrameKind::Malformed;
            return st == subtype::kBeacon ? FrameKind::Beacon : FrameKind::ProbeResponse;
        }
        return st == subtype::kProbeRequest ? FrameKind::ProbeRequest : FrameKind::OtherManagement;
    }
    case 1:
        // The shortest control frames, such as an acknowledgement, have frame control, duration
        // and one address: 2 + 2 + 6 = 10.
        return frame.size() >= 10 ? FrameKind::Control : FrameKind::Malformed;
    case 2:
        // Room for the three-address header; a QoS field or a body is not checked.
        return frame.size() >= 24 ? FrameKind::Data : FrameKind::Malformed;
    default:
        return FrameKind::Malformed;
    }
}

// The SSID element is written even when empty, as that is the wildcard request. Empty rate lists
// and an unset channel leave their elements out, and `extra` comes last in the given order.
Bytes BuildProbeRequest(const ProbeRequestParams& p) {
    MgmtFrame f;
    f.subtype = subtype::kProbeRequest;
    f.da = p.da;
    f.sa = p.sa;
    f.bssid = p.bssid;
    f.sequence = p.sequence;
    f.elements.push_back(Element{eid::kSsid, p.ssid});
    if (!p.supportedRates.empty()) f.elements.push_back(Element{eid::kSupportedRates, p.supportedRates});
    if (!p.extendedRates.empty()) f.elements.push_back(Element{eid::kExtendedRates, p.extendedRates});
    if (p.dsChannel) f.elements.push_back(Element{eid::kDsParameterSet, {*p.dsChannel}});
    for (const auto& e : p.extra) f.elements.push_back(e);
    return Serialize(f);
}

// Returns the frame unserialized, so a caller can still change it; BuildAuth goes straight to
// bytes.
MgmtFrame MakeAuthFrame(const AuthParams& p) {
    MgmtFrame f;
    f.subtype = subtype::kAuth;
    f.da = p.da;
    f.sa = p.sa;
    f.bssid = p.bssid;
    f.sequence = p.sequence;
    Put16(f.fixed, p.algorithm);
    Put16(f.fixed, p.transaction);
    Put16(f.fixed, p.status);
    f.elements = p.elements;
    return f;
}

Bytes BuildAuth(const AuthParams& p) { return Serialize(MakeAuthFrame(p)); }

// The access point is both receiver and BSSID. The SSID is written even when empty, empty rate
// lists are left out.
Bytes BuildAssocRequest(const AssocRequestParams& p) {
    MgmtFrame f;
    f.subtype = p.reassociation ? subtype::kReassocRequest : subtype::kAssocRequest;
    f.da = p.bssid;
    f.sa = p.sa;
    f.bssid = p.bssid;
    f.sequence = p.sequence;
    Put16(f.fixed, p.capability);
    Put16(f.fixed, p.listenInterval);
    // Must follow the listen interval: with it the fixed part is 2 + 2 + 6 = 10 bytes, the size
    // ParseMgmt expects for a reassociation request.
    if (p.reassociation) PutMac(f.fixed, p.currentAp);
    f.elements.push_back(Element{eid::kSsid, p.ssid});
    if (!p.supportedRates.empty()) f.elements.push_back(Element{eid::kSupportedRates, p.supportedRates});
    if (!p.extendedRates.empty()) f.elements.push_back(Element{eid::kExtendedRates, p.extendedRates});
    for (const auto& e : p.extra) f.elements.push_back(e);
    return Serialize(f);
}

// Both kinds have the same body, a two-byte reason, and differ only in subtype. The sequence
// number keeps its default until the caller sets it, as BuildDeauth does.
MgmtFrame MakeDeauthFrame(const MacAddress& da, const MacAddress& sa, const MacAddress& bssid, uint16_t reason,
                          bool disassociation) {
    MgmtFrame f;
    f.subtype = disassociation ? subtype::kDisassoc : subtype::kDeauth;
    f.da = da;
    f.sa = sa;
    f.bssid = bssid;
    Put16(f.fixed, reason);
    return f;
}

Bytes BuildDeauth(const MacAddress& da, const MacAddress& sa, const MacAddress& bssid, uint16_t reason,
                  bool disassociation, uint16_t sequence) {
    MgmtFrame f = MakeDeauthFrame(da, sa, bssid, reason, disassociation);
    f.sequence = sequence;
    return Serialize(f);
}

// Returns address 1 (receiver) from bytes 4-9 and address 2 (transmitter) from bytes 10-15. The
// type is not checked, only the length: a 10-byte acknowledgement gives nothing, a 16-byte PS-Poll
// is just long enough.
std::optional<std::pair<MacAddress, MacAddress>> FrameAddresses(std::span<const uint8_t> frame) {
    if (frame.size() < 16) return std::nullopt;
    std::pair<MacAddress, MacAddress> a;
    for (int i = 0; i < 6; i++) {
        a.first.b[i] = frame[4 + i];
        a.second.b[i] = frame[10 + i];
    }
    return a;
}

Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Bytes are taken over unchanged, zeros included, so the text may hold unprintable characters.
std::string ToText(std::span<const uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

// Two lowercase digits for each byte without separators, a form FromHex reads back.
std::string ToHex(std::span<const uint8_t> bytes) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t b : bytes) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

// Colons and spaces are skipped wherever they stand, even inside a pair: "0 1:a2" gives 01 A2.
// Another character or an odd number of digits fails, while empty text gives an empty result.
std::optional<Bytes> FromHex(std::string_view hex) {
    Bytes out;
    // Holds the first digit of a pair; -1 means none is waiting.
    int hi = -1;
    for (char c : hex) {
        if (c == ':' || c == ' ') continue;
        int d = HexDigit(c);
        if (d < 0) return std::nullopt;
        if (hi < 0) {
            hi = d;
        } else {
            out.push_back((uint8_t)(hi << 4 | d));
            hi = -1;
        }
    }
    if (hi >= 0) return std::nullopt;
    return out;
}

}  // namespace sim::air
