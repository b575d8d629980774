// Our WDI TLV parser and generator: bounds, unknown and oversized TLVs,
// multiplicity, nesting, and generate/parse round trips.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "os/wdi.h"
#include "support/wdi_reference.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Appends one TLV: a 16-bit type, a 16-bit length, both low byte first, then the value. The length
// counts the value without the four header bytes, so type 0x02 with {5, 0} becomes 02 00 02 00 05
// 00. Values must stay below 65536 bytes, as higher length bits are dropped.
void Tlv(Bytes& out, uint16_t type, const Bytes& value) {
    out.push_back(type & 0xFF);
    out.push_back(type >> 8);
    out.push_back(value.size() & 0xFF);
    out.push_back((value.size() >> 8) & 0xFF);
    out.insert(out.end(), value.begin(), value.end());
}

// A test message exercising every field kind.
struct Child {
    uint32_t value;
    // Holds how many bytes the 0x11 TLV carried, not a number of TLVs.
    uint32_t count;
    uint8_t bytes[4];
};
struct Record {
    // Bit 0x01 stands for optional and bit 0x02 for child. The repeated, list and byte fields have
    // their own counters, and fixed is required, so none of these needs a bit.
    uint8_t present;
    uint8_t pad[3];
    uint32_t fixed;
    uint16_t optional;
    uint16_t pad2;
    uint32_t repeatedCount;
    uint32_t repeated[3];
    uint32_t listCount;
    uint16_t list[4];
    uint32_t bytesLength;
    uint8_t bytes[8];
    Child child;
    uint32_t childrenCount;
    Child children[2];
};

// A row gives the type, kind, required flag, member offset, size, maximum count, offset of the
// counter, offset and bit of the presence flag, and the nested message. An offset of -1 means that
// no presence flag is kept.
const WDI_TLV_FIELD kChildFields[] = {
    {0x10, WdiTlvFixed, 1, offsetof(Child, value), 4, 0, 0, -1, 0, nullptr},
    {0x11, WdiTlvBytes, 0, offsetof(Child, bytes), 4, 0, offsetof(Child, count), -1, 0, nullptr},
};
// The 2 is the number of rows in kChildFields, written by hand; it must change together with the
// table, as must the 7 in kMsg.
const WDI_TLV_MESSAGE kChild = {"child", kChildFields, 2, sizeof(Child)};
// The maximum counts 3, 4 and 2 equal the lengths of the Record arrays they guard, so they must
// not grow without the arrays. For the byte field the limit is the size column, 8, and the count
// column stays 0.
const WDI_TLV_FIELD kFields[] = {
    {0x01, WdiTlvFixed, 1, offsetof(Record, fixed), 4, 0, 0, -1, 0, nullptr},
    {0x02, WdiTlvFixed, 0, offsetof(Record, optional), 2, 0, 0, offsetof(Record, present), 0x01, nullptr},
    {0x03, WdiTlvRepeated, 0, offsetof(Record, repeated), 4, 3, offsetof(Record, repeatedCount), -1, 0, nullptr},
    {0x04, WdiTlvList, 0, offsetof(Record, list), 2, 4, offsetof(Record, listCount), -1, 0, nullptr},
    {0x05, WdiTlvBytes, 0, offsetof(Record, bytes), 8, 0, offsetof(Record, bytesLength), -1, 0, nullptr},
    {0x06, WdiTlvContainer, 0, offsetof(Record, child), sizeof(Child), 0, 0, offsetof(Record, present), 0x02, &kChild},
    {0x07, WdiTlvRepeatedContainer, 0, offsetof(Record, children), sizeof(Child), 2, offsetof(Record, childrenCount),
     -1, 0, &kChild},
};
const WDI_TLV_MESSAGE kMsg = {"test", kFields, 7, sizeof(Record)};

// Low byte first: 0x11223344 becomes 44 33 22 11.
Bytes U32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

NDIS_STATUS Parse(const Bytes& b, Record* r) {
    WDI_TLV_CONTEXT ctx{0, WDI_VERSION_LATEST, 0};
    // With this filling, a present byte that was not cleared would read 0xCC, and the check for
    // absent optional fields would notice.
    std::memset(r, 0xCC, sizeof(*r));   // parse must zero the record itself
    return WdiTlvParseMessage(&kMsg, (ULONG)b.size(), b.data(), &ctx, r);
}

struct Case {
    const char* name;
    Bytes input;
    NDIS_STATUS expected;
};

// Holds just the required field, so a case built on it can fail only through what it adds.
Bytes Base() {
    Bytes b;
    Tlv(b, 0x01, U32(0x11223344));
    return b;
}

// Three kinds of failure are kept apart: a stream that ends too early gives BUFFER_OVERFLOW, a
// wrong length or count gives INVALID_DATA, and a missing required TLV gives FILE_NOT_FOUND.
std::vector<Case> Cases() {
    std::vector<Case> c;
    c.push_back({"minimal", Base(), NDIS_STATUS_SUCCESS});
    c.push_back({"empty stream: required TLV missing", {}, NDIS_STATUS_FILE_NOT_FOUND});
    {
        Bytes b = Base();
        b.push_back(0x02);   // one byte of a TLV header
        c.push_back({"short TLV header", b, NDIS_STATUS_BUFFER_OVERFLOW});
    }
    {
        Bytes b = Base();
        b.insert(b.end(), {0x02, 0x00, 0x03, 0x00, 0xAA, 0xBB});   // says 3, holds 2
        c.push_back({"length past the buffer", b, NDIS_STATUS_BUFFER_OVERFLOW});
    }
    {
        Bytes b = Base();
        Tlv(b, 0x7777, {1, 2, 3});
        // A known TLV follows the unknown one, so the parser has to step over exactly the three
        // unknown bytes to find the next header.
        Tlv(b, 0x02, {5, 0});
        c.push_back({"unknown TLV skipped", b, NDIS_STATUS_SUCCESS});
    }
    {
        Bytes b;
        // Six bytes for a four-byte field: the size is a minimum, and the two trailing bytes are
        // ignored.
        Tlv(b, 0x01, {0x44, 0x33, 0x22, 0x11, 0xEE, 0xEE});
        c.push_back({"extra bytes inside a fixed TLV skipped", b, NDIS_STATUS_SUCCESS});
    }
    {
        Bytes b;
        Tlv(b, 0x01, {1, 2, 3});
        c.push_back({"fixed TLV one byte short", b, NDIS_STATUS_INVALID_DATA});
    }
    {
        Bytes b = Base();
        // The second value is well formed; it is refused because a fixed field may come once.
        Tlv(b, 0x01, U32(1));
        c.push_back({"duplicate single TLV", b, NDIS_STATUS_INVALID_DATA});
    }
    {
        Bytes b = Base();
        for (int i = 0; i < 3; ++i) Tlv(b, 0x03, U32(i));
        c.push_back({"repeated TLV at its maximum", b, NDIS_STATUS_SUCCESS});
        // The case above took its own copy of b, so it keeps three TLVs while this fourth one
        // exceeds the array.
        Tlv(b, 0x03, U32(9));
        c.push_back({"repeated TLV one over its maximum", b, NDIS_STATUS_INVALID_DATA});
    }
    {
        Bytes b = Base();
        Tlv(b, 0x04, {1, 0, 2, 0, 3, 0, 4, 0});
        c.push_back({"list at its maximum", b, NDIS_STATUS_SUCCESS});
        Bytes d = Base();
        // Ten bytes of two-byte elements make five, one more than the array holds.
        Tlv(d, 0x04, {1, 0, 2, 0, 3, 0, 4, 0, 5, 0});
        c.push_back({"list one over its maximum", d, NDIS_STATUS_INVALID_DATA});
        Bytes e = Base();
        // Three bytes would leave half an element.
        Tlv(e, 0x04, {1, 0, 2});
        c.push_back({"list not a multiple of its element", e, NDIS_STATUS_INVALID_DATA});
        Bytes f = Base();
        // A list must carry at least one element, whereas an unknown TLV may be empty.
        Tlv(f, 0x04, {});
        c.push_back({"empty list", f, NDIS_STATUS_INVALID_DATA});
    }
    {
        Bytes b = Base();
        // With parentheses this is eight bytes of value 7, exactly the capacity; the next case
        // uses nine.
        Tlv(b, 0x05, Bytes(8, 7));
        c.push_back({"byte list at capacity", b, NDIS_STATUS_SUCCESS});
        Bytes d = Base();
        Tlv(d, 0x05, Bytes(9, 7));
        c.push_back({"byte list over capacity", d, NDIS_STATUS_INVALID_DATA});
    }
    {
        Bytes inner;
        // Only the optional 0x11 is present. The missing 0x10 is an error of the nested message,
        // and the outer parse must return it.
        Tlv(inner, 0x11, {9, 9});
        Bytes b = Base();
        Tlv(b, 0x06, inner);
        c.push_back({"container without its required child", b, NDIS_STATUS_FILE_NOT_FOUND});
        Bytes bad;
        Tlv(bad, 0x10, U32(5));
        bad.push_back(0x11);   // child stream ends inside a header
        Bytes d = Base();
        // The container's own length is right, so the error has to come from parsing the stream
        // inside it.
        Tlv(d, 0x06, bad);
        c.push_back({"container whose stream is cut", d, NDIS_STATUS_BUFFER_OVERFLOW});
    }
    return c;
}

TEST(WdiTlvParser, TableOfStreams) {
    for (const Case& c : Cases()) {
        Record r;
        EXPECT_EQ(Parse(c.input, &r), c.expected) << c.name;
    }
}

TEST(WdiTlvParser, FieldsLandWhereTheRecordSays) {
    Bytes inner1, inner2;
    Tlv(inner1, 0x10, U32(100));
    Tlv(inner1, 0x11, {1, 2});
    Tlv(inner2, 0x10, U32(200));
    Bytes b;
    Tlv(b, 0x7000, {});                       // unknown, empty
    Tlv(b, 0x01, {0x44, 0x33, 0x22, 0x11, 0xFF});
    Tlv(b, 0x03, U32(7));
    // Repeated TLVs fill the array in order of arrival: 7 goes to index 0 and 8 to index 1.
    Tlv(b, 0x03, U32(8));
    Tlv(b, 0x04, {5, 0, 6, 0});
    Tlv(b, 0x07, inner1);
    // This child has no 0x11 TLV, which is allowed because that field is optional.
    Tlv(b, 0x07, inner2);
    Record r;
    ASSERT_EQ(Parse(b, &r), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(r.fixed, 0x11223344u);
    EXPECT_EQ(r.present, 0);   // optional fields absent
    EXPECT_EQ(r.repeatedCount, 2u);
    EXPECT_EQ(r.repeated[1], 8u);
    EXPECT_EQ(r.listCount, 2u);
    EXPECT_EQ(r.list[1], 6);
    ASSERT_EQ(r.childrenCount, 2u);
    EXPECT_EQ(r.children[0].value, 100u);
    EXPECT_EQ(r.children[0].count, 2u);
    EXPECT_EQ(r.children[1].value, 200u);
}

TEST(WdiTlvGenerator, RoundTripAndOverflow) {
    Record in{};
    in.fixed = 42;
    // Sets both presence bits, 0x01 for optional and 0x02 for child, so that the generator writes
    // these two fields.
    in.present = 0x03;
    in.optional = 0x0505;
    in.repeatedCount = 2;
    in.repeated[0] = 1;
    in.repeated[1] = 2;
    // The counter decides how much is sent: three elements go out, the first two as zeros, and the
    // 9 must come back at index 2.
    in.listCount = 3;
    in.list[2] = 9;
    in.bytesLength = 3;
    in.bytes[2] = 0xAB;
    in.child.value = 77;
    in.childrenCount = 1;
    in.children[0].value = 88;
    in.children[0].count = 1;
    in.children[0].bytes[0] = 0x5A;
    WDI_TLV_CONTEXT ctx{0, WDI_VERSION_LATEST, 0};
    ULONG needed = 0;
    // A call without a buffer measures: it reports overflow but stores the size that the real call
    // then needs.
    EXPECT_EQ(WdiTlvGenerateMessage(&kMsg, &in, &ctx, nullptr, 0, &needed), NDIS_STATUS_BUFFER_OVERFLOW);
    Bytes buf(needed);
    ULONG written = 0;
    ASSERT_EQ(WdiTlvGenerateMessage(&kMsg, &in, &ctx, buf.data(), needed, &written), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(written, needed);
    // One byte short never writes past the buffer.
    Bytes small(needed - 1 + 4, 0xEE);
    // The buffer has needed + 3 bytes, but the call is told of needed - 1. The four bytes beyond
    // that limit act as a guard and must keep their 0xEE.
    EXPECT_EQ(WdiTlvGenerateMessage(&kMsg, &in, &ctx, small.data(), needed - 1, &written), NDIS_STATUS_BUFFER_OVERFLOW);
    for (size_t i = needed - 1; i < small.size(); ++i) EXPECT_EQ(small[i], 0xEE);

    Record out;
    // Parsing uses the same field table as generating, so this shows that the two agree with each
    // other; the test below compares real messages with the reference identifiers.
    ASSERT_EQ(Parse(buf, &out), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(out.fixed, 42u);
    EXPECT_EQ(out.present, 0x03);
    EXPECT_EQ(out.optional, 0x0505);
    EXPECT_EQ(out.repeatedCount, 2u);
    EXPECT_EQ(out.listCount, 3u);
    EXPECT_EQ(out.list[2], 9);
    EXPECT_EQ(out.bytesLength, 3u);
    EXPECT_EQ(out.bytes[2], 0xAB);
    EXPECT_EQ(out.child.value, 77u);
    EXPECT_EQ(out.children[0].bytes[0], 0x5A);
}

TEST(WdiTlvParser, MessagesOfTheDriverFollowTheReferenceLayout) {
    // CREATE_PORT: parameters {u16 op-mode mask, u32 NDIS port} and an
    // optional MAC address TLV.
    Bytes b;
    // The six bytes are packed without padding: 08 00 is the mask 8, and 02 00 00 00 is the port
    // 2.
    Tlv(b, wdiref::Id("WDI_TLV_CREATE_PORT_PARAMETERS"), {0x08, 0x00, 0x02, 0x00, 0x00, 0x00});
    Tlv(b, wdiref::Id("WDI_TLV_CREATE_PORT_MAC_ADDRESS"), {1, 2, 3, 4, 5, 6});
    WDI_TLV_CONTEXT ctx{0, WDI_VERSION_LATEST, 0};
    WDI_TASK_CREATE_PORT_PARAMETERS cp;
    ASSERT_EQ(WdiTlvParseTaskCreatePort((ULONG)b.size(), b.data(), &ctx, &cp), NDIS_STATUS_SUCCESS);
    // Packed wire fields are read by value.
    USHORT opModeMask = cp.Parameters.OpModeMask;
    ULONG ndisPort = cp.Parameters.NdisPortNumber;
    EXPECT_EQ(opModeMask, 8);
    EXPECT_EQ(ndisPort, 2u);
    // The address is optional, so its presence bit has to be checked before MacAddress is used.
    EXPECT_EQ(cp.Present & WDI_CREATE_PORT_PRESENT_MAC, WDI_CREATE_PORT_PRESENT_MAC);
    EXPECT_EQ(cp.MacAddress.Address[5], 6);
    WdiTlvCleanupTaskCreatePort(&cp);
    // Cleanup also clears the presence bits, so the structure no longer claims to hold an address.
    EXPECT_EQ(cp.Present, 0u);

    // ABORT: cancel parameters {u32 OID, u32 transaction, u16 port}.
    Bytes a;
    // Ten packed bytes: 04 00 40 E4 reads as 0xE4400004, the scan task's OID, then 7 as the
    // transaction and 1 as the port.
    Tlv(a, wdiref::Id("WDI_TLV_CANCEL_PARAMETERS"), {0x04, 0x00, 0x40, 0xE4, 7, 0, 0, 0, 1, 0});
    WDI_ABORT_TASK_PARAMETERS ab;
    ASSERT_EQ(WdiTlvParseAbortTask((ULONG)a.size(), a.data(), &ctx, &ab), NDIS_STATUS_SUCCESS);
    ULONG abortedOid = ab.Cancel.OriginalTaskOid, abortedTxn = ab.Cancel.OriginalTransactionId;
    USHORT abortedPort = ab.Cancel.OriginalPortId;
    EXPECT_EQ(abortedOid, (ULONG)OID_WDI_TASK_SCAN);
    EXPECT_EQ(abortedTxn, 7u);
    EXPECT_EQ(abortedPort, 1);

    // A missing context is refused, not dereferenced.
    EXPECT_EQ(WdiTlvParseAbortTask((ULONG)a.size(), a.data(), nullptr, &ab), NDIS_STATUS_INVALID_PARAMETER);
}

}  // namespace
