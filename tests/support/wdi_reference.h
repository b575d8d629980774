// The WDI reference tables (tests/reference/wdi/tlvs.tsv, messages.tsv) as the tests
// read them: TLV ids, layouts and the TLVs of each message, and a decoder of
// TLV streams written from those tables alone.  Nothing here includes the
// driver's or os/'s id header, parser or generator, so that a wrong id or a
// wrong layout there fails the tests that use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <initializer_list>
#include <string>
#include <vector>

namespace wdiref {

struct Field {
    std::string name;
    std::string type;
    int size = -1;   // bytes on the wire; -1 where the reference leaves it open
};

struct Child {
    std::string tlv;   // WDI_TLV_...
    bool required = false;
    bool repeated = false;
};

struct TlvInfo {
    std::string name;
    uint16_t id = 0;
    std::string kind;              // container, struct, scalar, list, mixed
    std::vector<Field> fields;     // struct and scalar, in wire order
    std::vector<Child> children;   // container
    std::vector<Field> element;    // list: the fields of one element
    int elementSize = -1;          // list
    int wireSize = -1;             // struct and scalar: the packed size
};

// The row of `name`; throws std::runtime_error for a name the tables lack.
const TlvInfo& Tlv(const std::string& name);
// Its type id.
uint16_t Id(const std::string& name);
// Whether the tables have a row for the message.
bool HasMessage(const std::string& message);
// The TLVs of a message (tlvs column), its result TLVs when `results`.
std::vector<Child> MessageTlvs(const std::string& message, bool results = false);
// The value the tables give an OID or status.
uint32_t Value(const std::string& message);

// Bytes for hand-built messages: a TLV of the named type (its id from the
// tables) around `value`, parts joined, a little-endian 32-bit value.
std::vector<uint8_t> TlvBytes(const std::string& name, const std::vector<uint8_t>& value);
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts);
std::vector<uint8_t> U32(uint32_t v);

// ---- decoding ------------------------------------------------------------------
struct Node {
    std::string name;
    uint16_t id = 0;
    std::vector<uint8_t> value;
    std::vector<Node> children;   // container

    // A field of a struct or scalar, little-endian (up to 8 bytes).
    uint64_t U(const std::string& field) const;
    std::vector<uint8_t> Bytes(const std::string& field) const;
    // List elements and one field of element i (by name, little-endian).
    size_t Count() const;
    uint64_t Element(size_t i, const std::string& field) const;
    // The first child of that name (nullptr when absent), and all of them.
    const Node* Find(const std::string& tlv) const;
    std::vector<const Node*> FindAll(const std::string& tlv) const;
};

// Decodes `bytes` as a sequence of the TLVs in `allowed`: every record must
// carry the id of one of them (inside a container, one of its children),
// with a length its layout allows; required TLVs must be there, and only
// repeated ones may appear twice.  Problems go to `errors` with their path.
std::vector<Node> Decode(std::span<const uint8_t> bytes, const std::vector<Child>& allowed,
                         std::vector<std::string>* errors, const std::string& path = "");

const Node* Find(const std::vector<Node>& nodes, const std::string& tlv);
std::vector<const Node*> FindAll(const std::vector<Node>& nodes, const std::string& tlv);

// Builds TLV bytes from the tables' ids: Tlv("WDI_TLV_SSID", {...}).
struct Builder {
    std::vector<uint8_t> bytes;
    Builder& Tlv(const std::string& name, const std::vector<uint8_t>& value);
    Builder& Container(const std::string& name, const Builder& inner);
};

}  // namespace wdiref
