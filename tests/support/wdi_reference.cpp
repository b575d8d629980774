// Reads tests/reference/wdi/*.tsv once; see wdi_reference.h.
#include "kq_build_paths.h"
#include "support/wdi_reference.h"

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#ifndef KQ_REFERENCE_DIR
#error "KQ_REFERENCE_DIR names tests/reference"
#endif

namespace wdiref {
namespace {

// An empty part between two separators is kept, and an empty string gives no parts. "a;b{c;d};"
// gives "a" and "b{c;d}": the inner semicolon sits at depth 1 and the last one leaves nothing to
// push.
std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    int depth = 0;   // separators inside {...} belong to the element
    for (char c : s) {
        if (c == '{') depth++;
        if (c == '}') depth--;
        if (c == sep && depth == 0) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// "4", "4*" (an enum taken as 4 bytes), "?" or "var(TLV)" (open), with an
// optional "@version" behind it.
int SizeOf(std::string s) {
    // Without an '@', find gives npos and the whole string stays. "4*@1" is cut to "4*", then to
    // "4".
    s = s.substr(0, s.find('@'));
    while (!s.empty() && s.back() == '*') s.pop_back();
    // -1 means an open size throughout: Sum passes it on, Locate stops at it and Decode skips its
    // length check.
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return -1;
    return std::stoi(s);
}

// Each part reads "name:type:size". A part that does not split into three still takes its place
// with an open size, so no later field gets a wrong offset.
std::vector<Field> Fields(const std::string& layout) {
    std::vector<Field> out;
    for (const std::string& part : Split(layout, ';')) {
        std::vector<std::string> f = Split(part, ':');
        if (f.size() < 3) {
            out.push_back({part, "", -1});   // an embedded TLV of a mixed layout
            continue;
        }
        out.push_back({f[0], f[1], SizeOf(f[2])});
    }
    return out;
}

// One open field makes the whole sum open. An empty list sums to 0, which is why Parse tests for
// an empty element layout before calling this.
int Sum(const std::vector<Field>& fields) {
    int n = 0;
    for (const Field& f : fields) {
        if (f.size < 0) return -1;
        n += f.size;
    }
    return n;
}

// Elements whose C types the reference leaves open or contradicts: the
// layouts the WDI host and this driver use on the wire.
const std::map<std::string, std::vector<Field>>& ElementChoices() {
    // Keyed by the element name as it stands in a list's layout. Parse looks here first, so an
    // entry overrides whatever fields the table spells out.
    static const std::map<std::string, std::vector<Field>> m = {
        // Pairs of 32-bit values: the algorithm ids (WEP 0x101, IHV
        // 0x80000000) do not fit the reference's UINT8+UINT8.
        {"WDI_ALGO_PAIRS", {{"AuthAlgorithm", "UINT32", 4}, {"CipherAlgorithm", "UINT32", 4}}},
        // Untyped in the reference: two 32-bit values.
        {"WDI_CHANNEL_MAPPING_ENTRY", {{"ChannelNumber", "UINT32", 4}, {"ChannelCenterFrequency", "UINT32", 4}}},
    };
    return m;
}

struct Tables {
    // Keyed by the full WDI_TLV_ name, not by id; Decode resolves an id only among the TLVs
    // allowed at its place.
    std::map<std::string, TlvInfo> tlvs;
    // The raw "tlvs" cell, split anew by each MessageTlvs call.
    std::map<std::string, std::string> messageTlvs;
    // Holds only messages whose spec_value is filled in, so a message can be known to HasMessage
    // and still make Value throw.
    std::map<std::string, uint32_t> values;
};

// The header line names the columns, and each later line becomes a map from column to cell. An
// unreadable file throws instead of giving an empty table.
std::vector<std::map<std::string, std::string>> ReadTsv(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::string line;
    std::getline(in, line);
    std::vector<std::string> cols = Split(line, '\t');
    std::vector<std::map<std::string, std::string>> rows;
    while (std::getline(in, line)) {
        std::map<std::string, std::string> row;
        std::vector<std::string> cells;
        std::string cur;
        for (char c : line) {   // empty cells count here, unlike Split
            if (c == '\t') {
                cells.push_back(cur);
                cur.clear();
            } else {
                cur += c;
            }
        }
        cells.push_back(cur);
        // A short row simply lacks its last columns, so a later at() for one of them throws; cells
        // beyond the header are dropped.
        for (size_t i = 0; i < cols.size() && i < cells.size(); i++) row[cols[i]] = cells[i];
        rows.push_back(std::move(row));
    }
    return rows;
}

// The kind decides how the layout cell is read: child TLVs for a container, one element's fields
// for a list, and plain fields for anything else.
TlvInfo Parse(const std::map<std::string, std::string>& r) {
    TlvInfo t;
    t.name = r.at("name");
    t.id = (uint16_t)std::stoul(r.at("type_id"), nullptr, 16);
    t.kind = r.at("kind");
    const std::string& layout = r.at("layout");
    const std::string& wire = r.at("wire_size");
    if (t.kind == "container") {
        for (const std::string& part : Split(layout, ';')) {
            size_t open = part.find('[');
            Child c;
            c.tlv = part.substr(0, open);
            std::string flags = open == std::string::npos ? "" : part.substr(open + 1);
            // For "NAME[RM@1]" the flags are cut to "RM", so text behind the '@' cannot be
            // mistaken for a flag. R marks a required child, M one that may repeat.
            flags = flags.substr(0, flags.find_first_of("@]"));
            c.required = flags.find('R') != std::string::npos;
            c.repeated = flags.find('M') != std::string::npos;
            t.children.push_back(c);
        }
    } else if (t.kind == "list") {
        size_t brace = layout.find('{');
        // The element name ends at the brace that opens its fields or, when no fields are spelled
        // out, at the bracket.
        std::string elemName = layout.substr(0, brace == std::string::npos ? layout.find('[') : brace);
        auto choice = ElementChoices().find(elemName);
        if (choice != ElementChoices().end()) {
            t.element = choice->second;
        } else if (brace != std::string::npos) {
            t.element = Fields(layout.substr(brace + 1, layout.rfind('}') - brace - 1));
        }
        t.elementSize = t.element.empty() ? -1 : Sum(t.element);
        // When the fields give no size, the wire size may: "N*6" means 6 bytes per element. If
        // that is open too, the size stays -1, Decode skips the multiple check and Count throws.
        if (t.elementSize < 0 && wire.rfind("N*", 0) == 0) t.elementSize = SizeOf(wire.substr(2));
    } else {
        t.fields = Fields(layout);
        t.wireSize = SizeOf(wire);
    }
    return t;
}

const Tables& Load() {
    // The static's initialiser runs once, even with several threads calling. The tables are never
    // freed, so references handed out by Tlv stay valid until the process ends. If reading throws,
    // the next call tries again.
    static Tables* tables = [] {
        auto* t = new Tables();
        const std::string dir = std::string(KQ_REFERENCE_DIR) + "/wdi";
        for (const auto& r : ReadTsv(dir + "/tlvs.tsv")) {
            const std::string& name = r.at("name");
            // Rows without an id must be skipped before Parse, whose stoul throws on an empty
            // string.
            if (name.rfind("WDI_TLV_", 0) != 0 || r.at("type_id").empty()) continue;
            // Names are identifiers (some with lower-case letters, as
            // WDI_TLV_PM_PROTOCOL_OFFLOAD_IPv4ARP); a row marked beside its
            // name, as "(unused-dup)", is not one of the tables' TLVs.
            if (name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_") !=
                std::string::npos) {
                continue;
            }
            t->tlvs.emplace(name, Parse(r));   // the first row of a name holds
        }
        for (const auto& r : ReadTsv(dir + "/messages.tsv")) {
            // Assignment lets the last row of a message hold, the reverse of the TLVs above.
            t->messageTlvs[r.at("name")] = r.at("tlvs");
            // The OID and status values the driver's tables give (the
            // public pages document none).
            const std::string& value = r.at("spec_value");
            if (!value.empty()) t->values[r.at("name")] = (uint32_t)std::stoul(value, nullptr, 16);
        }
        return t;
    }();
    return *tables;
}

// Little-endian: the bytes 01 02 give 0x0201. Callers keep n at 8 or less, as more would shift the
// high bytes out.
uint64_t Le(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}

// Offset and size of `field` in `fields`.
std::pair<int, int> Locate(const std::vector<Field>& fields, const std::string& field, const std::string& owner) {
    // With sizes 4, 2 and open, the first two fields are found at offsets 0 and 4. The open field
    // and those behind it throw, since their place or size depends on the data.
    int at = 0;
    for (const Field& f : fields) {
        if (f.size < 0) break;
        if (f.name == field) return {at, f.size};
        at += f.size;
    }
    throw std::runtime_error(owner + ": no field " + field + " at a known offset");
}

}  // namespace

// An unknown name throws, so a misspelt TLV in a test shows up as an error and not as an absent
// element.
const TlvInfo& Tlv(const std::string& name) {
    const Tables& t = Load();
    auto it = t.tlvs.find(name);
    if (it == t.tlvs.end()) throw std::runtime_error("the WDI tables have no " + name);
    return it->second;
}

uint16_t Id(const std::string& name) { return Tlv(name).id; }

bool HasMessage(const std::string& message) { return Load().messageTlvs.count(message) != 0; }

// One cell lists both directions: entries starting with "out:" are the results, the others the
// parameters. "A[R];out:B[M]" gives A when `results` is false and B when it is true.
std::vector<Child> MessageTlvs(const std::string& message, bool results) {
    const Tables& t = Load();
    auto it = t.messageTlvs.find(message);
    if (it == t.messageTlvs.end()) throw std::runtime_error("the WDI tables have no message " + message);
    std::vector<Child> out;
    for (std::string part : Split(it->second, ';')) {
        bool out_ = part.rfind("out:", 0) == 0;
        if (out_ != results) continue;
        if (out_) part = part.substr(4);
        size_t open = part.find('[');
        Child c;
        c.tlv = part.substr(0, open);
        std::string flags = open == std::string::npos ? "" : part.substr(open + 1);
        // An entry with an '@' in its flags counts as optional here even when it carries an R.
        c.required = flags.find('R') != std::string::npos && flags.find('@') == std::string::npos;
        c.repeated = flags.find('M') != std::string::npos;
        out.push_back(c);
    }
    return out;
}

uint32_t Value(const std::string& message) {
    const Tables& t = Load();
    auto it = t.values.find(message);
    if (it == t.values.end()) throw std::runtime_error("the WDI tables give no value for " + message);
    return it->second;
}

uint64_t Node::U(const std::string& field) const {
    auto [at, n] = Locate(Tlv(name).fields, field, name);
    // The value's length is checked again because Decode keeps a node of the wrong length and only
    // reports it. Fields wider than 8 bytes must be read through Bytes.
    if (n > 8 || (size_t)(at + n) > value.size()) throw std::runtime_error(name + "." + field + " not readable");
    return Le(value.data() + at, n);
}

std::vector<uint8_t> Node::Bytes(const std::string& field) const {
    auto [at, n] = Locate(Tlv(name).fields, field, name);
    if ((size_t)(at + n) > value.size()) throw std::runtime_error(name + "." + field + " past the value");
    return std::vector<uint8_t>(value.begin() + at, value.begin() + at + n);
}

size_t Node::Count() const {
    // Throwing on an open size also keeps the division below from dividing by zero. Bytes short of
    // a whole element are not counted: 20 bytes of 8-byte elements count as 2.
    int size = Tlv(name).elementSize;
    if (size <= 0) throw std::runtime_error(name + ": element size unknown");
    return value.size() / (size_t)size;
}

uint64_t Node::Element(size_t i, const std::string& field) const {
    const TlvInfo& t = Tlv(name);
    auto [at, n] = Locate(t.element, field, name);
    // In a list of WDI_ALGO_PAIRS, CipherAlgorithm of element 1 is at 1 * 8 + 4 = 12.
    size_t off = i * (size_t)t.elementSize + (size_t)at;
    if (n > 8 || off + (size_t)n > value.size()) throw std::runtime_error(name + " element past the value");
    return Le(value.data() + off, n);
}

// The qualified call is needed, since a plain Find would name this member. Only direct children
// are searched, not deeper levels.
const Node* Node::Find(const std::string& tlv) const { return wdiref::Find(children, tlv); }
std::vector<const Node*> Node::FindAll(const std::string& tlv) const { return wdiref::FindAll(children, tlv); }

// Gives the first match in wire order. The pointer goes into `nodes` and is good only while that
// vector lives unchanged.
const Node* Find(const std::vector<Node>& nodes, const std::string& tlv) {
    for (const Node& n : nodes) {
        if (n.name == tlv) return &n;
    }
    return nullptr;
}

std::vector<const Node*> FindAll(const std::vector<Node>& nodes, const std::string& tlv) {
    std::vector<const Node*> out;
    for (const Node& n : nodes) {
        if (n.name == tlv) out.push_back(&n);
    }
    return out;
}

// Walks a run of TLVs, each a 2-byte id and a 2-byte length, both little-endian, then the value.
// Findings go to `errors`, which must not be null, and decoding goes on wherever the next TLV can
// still be located. `path` grows with each container, so a message tells where it arose.
std::vector<Node> Decode(std::span<const uint8_t> bytes, const std::vector<Child>& allowed,
                         std::vector<std::string>* errors, const std::string& path) {
    std::vector<Node> out;
    std::map<std::string, int> seen;
    size_t at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < 4) {
            errors->push_back(path + ": " + std::to_string(bytes.size() - at) + " bytes after the last TLV");
            break;
        }
        uint16_t id = (uint16_t)Le(&bytes[at], 2);
        uint16_t len = (uint16_t)Le(&bytes[at + 2], 2);
        // The check above guarantees 4 bytes here, so the unsigned subtraction cannot wrap. A
        // length that overruns leaves no known start for a next TLV, hence the break.
        if (bytes.size() - at - 4 < len) {
            std::ostringstream e;
            e << path << ": TLV 0x" << std::hex << id << " runs past its container";
            errors->push_back(e.str());
            break;
        }
        const Child* which = nullptr;
        // Ids are compared only within the allowed list; should two entries share an id, the later
        // one is taken.
        for (const Child& c : allowed) {
            if (Tlv(c.tlv).id == id) which = &c;
        }
        std::ostringstream where;
        where << path << "/";
        if (which == nullptr) {
            where << "0x" << std::hex << id;
            errors->push_back(where.str() + ": an id not allowed here");
            // The length is still good, so the unknown TLV is stepped over whole: a length of 6
            // moves on by 10 bytes.
            at += 4u + len;
            continue;
        }
        where << which->tlv;
        const TlvInfo& t = Tlv(which->tlv);
        Node n;
        n.name = t.name;
        n.id = id;
        // A copy, so the node does not depend on the caller's buffer.
        n.value.assign(bytes.begin() + (long)at + 4, bytes.begin() + (long)at + 4 + len);
        if (t.kind == "container") {
            n.children = Decode(n.value, t.children, errors, where.str());
        } else if (t.kind == "list") {
            // A wrong length is reported, yet the node is kept, so a test can still look at what
            // arrived.
            if (t.elementSize > 0 && len % t.elementSize != 0) {
                errors->push_back(where.str() + ": length " + std::to_string(len) + " is no multiple of " +
                                  std::to_string(t.elementSize));
            }
        } else if (t.wireSize >= 0 && len != t.wireSize) {
            errors->push_back(where.str() + ": length " + std::to_string(len) + ", the layout gives " +
                              std::to_string(t.wireSize));
        }
        // Comparing with exactly 2 reports a repeated TLV once, however often it comes. The count
        // must stay the first operand, so that it runs for repeatable TLVs too.
        if (++seen[t.name] == 2 && !which->repeated) errors->push_back(where.str() + ": more than once");
        out.push_back(std::move(n));
        at += 4u + len;
    }
    // Also runs after an early break, so a cut-off buffer reports the required TLVs it never
    // reached.
    for (const Child& c : allowed) {
        if (c.required && seen[c.tlv] == 0) errors->push_back(path + "/" + c.tlv + ": required, missing");
    }
    return out;
}

// Id throws on an unknown name before any byte is added. The length field has two bytes, so a
// value may hold at most 65535; 300 bytes are written as 2c 01. Returning the builder lets calls
// be chained.
Builder& Builder::Tlv(const std::string& name, const std::vector<uint8_t>& value) {
    uint16_t id = Id(name);
    bytes.push_back((uint8_t)id);
    bytes.push_back((uint8_t)(id >> 8));
    bytes.push_back((uint8_t)value.size());
    bytes.push_back((uint8_t)(value.size() >> 8));
    bytes.insert(bytes.end(), value.begin(), value.end());
    return *this;
}

// Takes the bytes `inner` holds at this moment, so it has to be filled first; later additions to
// it do not show up here.
Builder& Builder::Container(const std::string& name, const Builder& inner) { return Tlv(name, inner.bytes); }

// The same framing as Builder::Tlv, as a vector of its own that can be joined with others through
// Cat.
std::vector<uint8_t> TlvBytes(const std::string& name, const std::vector<uint8_t>& value) {
    uint16_t id = Id(name);
    std::vector<uint8_t> b = {(uint8_t)id, (uint8_t)(id >> 8), (uint8_t)value.size(), (uint8_t)(value.size() >> 8)};
    b.insert(b.end(), value.begin(), value.end());
    return b;
}

// Joins the parts in order and adds no header, so several TlvBytes results become siblings at one
// level.
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> b;
    for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

// The byte order Le reads back: 0x101 becomes 01 01 00 00.
std::vector<uint8_t> U32(uint32_t v) { return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)}; }

}  // namespace wdiref
