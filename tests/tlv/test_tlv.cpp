// The TLV stream and its container pool: writer and reader at their
// boundaries, the pools' limits, two adapters sharing the pools, and the
// network-list-offload parser's caps.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Common/TlvStream.h"
#include "ossim/control.h"
#include "support/verifier.h"
#include "support/wdi_reference.h"

namespace {

// Builds TLV bytes by hand for the reader tests.
struct Bytes {
    std::vector<uint8_t> b;
    // The length field is the value's size cast to 16 bits, so a value has to stay within 65535
    // bytes for header and payload to agree.
    Bytes& Tlv(uint16_t type, const std::vector<uint8_t>& value) {
        return Header(type, (uint16_t)value.size()).Raw(value);
    }
    // Writes type and length low byte first and no value, so a test can claim a length that the
    // following bytes don't match. Header(2, 8) gives 02 00 08 00.
    Bytes& Header(uint16_t type, uint16_t length) {
        b.push_back(type & 0xFF);
        b.push_back(type >> 8);
        b.push_back(length & 0xFF);
        b.push_back(length >> 8);
        return *this;
    }
    Bytes& Raw(const std::vector<uint8_t>& v) {
        b.insert(b.end(), v.begin(), v.end());
        return *this;
    }
    // A container is an ordinary record whose value is the bytes of its inner records. They are
    // copied here, so inner has to be complete before the call.
    Bytes& Container(uint16_t type, const Bytes& inner) { return Tlv(type, inner.b); }
};

uint16_t U16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }

class TlvTest : public kqtest::MachineTest {
protected:
    // Four stream records with no extra, one buffer with one extra, 64 KiB per buffer.
    // PoolLimitsAndLastInFirstOut counts on exactly these numbers.
    void SetUp() override { ASSERT_EQ(TlvMemInit(4, 0, 1, 1, 0x10000), 0u); }
    void TearDown() override {
        // A test may leave more than one init outstanding, so this keeps releasing until the
        // deinit reports that nothing was held or the stream container's Flags read 0.
        while (TlvMemDeInit() == 0 && TlvMemStreamContainer()->Flags != 0) {
        }
        // The pools themselves are blocks under this tag, so the count means something only after
        // the loop has released them.
        EXPECT_EQ(ossim::PoolUsage(KQ_TAG_TLV).blocks, 0) << "TLV memory left allocated";
        kqtest::MachineTest::TearDown();
    }
    // A null buffer makes TlvsOpen take one from the pool. The result is null when a pool is
    // exhausted or the reserved length exceeds the buffer.
    PTLV_STREAM Writer(USHORT reserved = 0) { return TlvsOpen(nullptr, 0, reserved); }
    // A reader uses up a stream record but no pool buffer, which is why readers can still be
    // opened when both buffers are out. The vector comes by reference so that the stream lies over
    // the caller's bytes and not over a temporary.
    PTLV_STREAM Reader(std::vector<uint8_t>& bytes) { return TlvsOpen(bytes.data(), (ULONG)bytes.size(), 0); }
};

TEST_F(TlvTest, ContainerLengthsCountNestedHeaders) {
    PTLV_STREAM s = Writer(8);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(TlvsGetLength(s), 8u);   // the reserved header only
    EXPECT_EQ(TlvsBeginNested(s, 0x10), 4u);
    const uint8_t six[6] = {1, 2, 3, 4, 5, 6};
    // The result counts the header too: 4 + 6 = 10.
    EXPECT_EQ(TlvsAddTlv(s, 0x11, 6, six), 10u);
    TlvsEndNested(s);
    EXPECT_EQ(TlvsBeginNested(s, 0x20), 4u);
    EXPECT_EQ(TlvsBeginNested(s, 0x21), 4u);
    EXPECT_EQ(TlvsAddTlv(s, 0x22, 0, nullptr), 4u);
    TlvsEndNested(s);
    TlvsEndNested(s);
    // Offsets are taken from behind the 8 reserved bytes. Container 0x10 fills 4 + 10 = 14 bytes,
    // so 0x20 starts at 14 and the nested 0x21 at 18; adding 2 reaches a record's length field.
    const uint8_t* b = TlvsGetBuffer(s) + 8;
    EXPECT_EQ(U16(b + 2), 10);         // one record of 6 bytes
    EXPECT_EQ(U16(b + 14 + 2), 8);     // a container holding a container with a 0-byte record
    EXPECT_EQ(U16(b + 18 + 2), 4);
    EXPECT_EQ(TlvsGetLength(s), 8u + 14u + 12u);
    TlvsClose(s);
}

TEST_F(TlvTest, AppendDataGrowsTheRecordAndItsContainers) {
    PTLV_STREAM s = Writer();
    TlvsBeginNested(s, 1);
    // Right after a container opens, data belongs to the container alone.
    const uint8_t x[2] = {7, 8};
    EXPECT_EQ(TlvsAppendData(s, 2, x), 2u);
    EXPECT_EQ(TlvsAddTlv(s, 2, 0, nullptr), 4u);
    // With record 2 now current, these bytes must raise two lengths, the record's and that of the
    // container around it.
    EXPECT_EQ(TlvsAppendData(s, 2, x), 2u);
    // A null source appends nothing even though the length is 1.
    EXPECT_EQ(TlvsAppendData(s, 1, nullptr), 0u);
    TlvsEndNested(s);
    const uint8_t* b = TlvsGetBuffer(s);
    EXPECT_EQ(U16(b + 2), 2 + 4 + 2);
    // The record starts at 6, behind the container's 4-byte header and the 2 bytes appended before
    // it.
    EXPECT_EQ(U16(b + 6 + 2), 2);
    TlvsClose(s);
}

TEST_F(TlvTest, WritingPastTheRoomWritesNothingAndKeepsTheStream) {
    // Reserving all but 10 bytes brings the end of the buffer near without filling it; 65526 still
    // fits the USHORT.
    PTLV_STREAM s = Writer((USHORT)(0x10000 - 10));   // 10 bytes of room
    ASSERT_NE(s, nullptr);
    std::vector<uint8_t> v(7, 0xAB);
    EXPECT_EQ(TlvsAddTlv(s, 1, 7, v.data()), 0u);   // needs 11
    EXPECT_EQ(TlvsGetLength(s), 0x10000u - 10);
    EXPECT_EQ(s->Current, nullptr);                  // a later append grows no record
    EXPECT_EQ(TlvsAddTlv(s, 1, 6, v.data()), 10u);   // exactly fits
    // Even an empty record needs 4 bytes for its header, and the exact fit before it left none.
    EXPECT_EQ(TlvsAddTlv(s, 1, 0, nullptr), 0u);
    EXPECT_EQ(TlvsBeginNested(s, 2), 0u);            // no room for a header: nothing opened, cursor kept
    EXPECT_EQ(TlvsGetLength(s), 0x10000u);
    TlvsClose(s);
}

TEST_F(TlvTest, NestedHeaderWithoutRoomChangesNothing) {
    PTLV_STREAM s = Writer((USHORT)(0x10000 - 6));
    // Of the 6 bytes of room this header takes 4, too little for a second one.
    EXPECT_EQ(TlvsBeginNested(s, 1), 4u);
    EXPECT_EQ(TlvsBeginNested(s, 2), 0u);            // 2 bytes left
    EXPECT_EQ(TlvsGetLength(s), 0x10000u - 2);
    EXPECT_EQ(U16(TlvsGetBuffer(s) + 0x10000 - 6 + 2), 0);   // the open container did not grow
    TlvsClose(s);
}

TEST_F(TlvTest, ReservedLengthBeyondTheBufferIsRefused) {
    // The pools are shared while an init is outstanding, so the fixture's 64 KiB ones have to go
    // before a 64-byte buffer size can apply.
    TlvMemDeInit();
    ASSERT_EQ(TlvMemInit(4, 0, 1, 1, 64), 0u);
    EXPECT_EQ(Writer(65), nullptr);
    PTLV_STREAM s = Writer(64);
    ASSERT_NE(s, nullptr);
    // Reserving exactly the buffer size is allowed and leaves a stream that can't take even an
    // empty record.
    EXPECT_EQ(s->Room, 0u);
    EXPECT_EQ(TlvsAddTlv(s, 1, 0, nullptr), 0u);
    TlvsClose(s);
    // Both counts at zero show that the refused 65-byte open gave back what it had taken, as well
    // as the closed stream.
    EXPECT_EQ(TlvMemStreamContainer()->InUseCount, 0u);
    EXPECT_EQ(TlvMemBufferContainer()->InUseCount, 0u);
}

TEST_F(TlvTest, ContainerLengthNeverWrapsSixteenBits) {
    TlvMemDeInit();
    ASSERT_EQ(TlvMemInit(4, 0, 1, 1, 0x20000), 0u);   // a registry buffer size above 64 KiB
    PTLV_STREAM s = Writer();
    // Two records of 32752 + 4 bytes bring the container to 65512. A third of 32 + 4 would make
    // 65548, and a bare append of 32 would make 65544, both above 65535, though the 128 KiB buffer
    // has plenty of room.
    std::vector<uint8_t> v(0x7FF0, 1);
    ASSERT_EQ(TlvsBeginNested(s, 1), 4u);
    EXPECT_EQ(TlvsAddTlv(s, 2, (USHORT)v.size(), v.data()), v.size() + 4);
    EXPECT_EQ(TlvsAddTlv(s, 2, (USHORT)v.size(), v.data()), v.size() + 4);
    const ULONG before = TlvsGetLength(s);
    EXPECT_EQ(TlvsAddTlv(s, 2, 0x20, v.data()), 0u);   // the container would pass 0xFFFF
    EXPECT_EQ(TlvsAppendData(s, 0x20, v.data()), 0u);
    EXPECT_EQ(TlvsGetLength(s), before);
    EXPECT_EQ(U16(TlvsGetBuffer(s) + 2), 2 * (0x7FF0 + 4));
    TlvsEndNested(s);
    // With no container open, only the buffer's room limits the write, so the same 32 bytes now go
    // in: 4 + 32 = 0x24.
    EXPECT_EQ(TlvsAddTlv(s, 3, 0x20, v.data()), 0x24u);   // outside it the room is still there
    TlvsClose(s);
}

TEST_F(TlvTest, SixteenContainersDeepAndNoDeeper) {
    PTLV_STREAM s = Writer();
    // The type of each container is its depth, which lets the reader loop below check that the
    // levels come back in order.
    for (int i = 0; i < TLV_MAX_NESTING; i++) ASSERT_EQ(TlvsBeginNested(s, (USHORT)i), 4u) << i;
    const ULONG before = TlvsGetLength(s);
    EXPECT_EQ(TlvsBeginNested(s, 99), 0u);
    EXPECT_EQ(TlvsGetLength(s), before);
    // The nesting limit applies to containers alone; a plain record still fits at the deepest
    // level.
    EXPECT_EQ(TlvsAddTlv(s, 50, 0, nullptr), 4u);
    for (int i = 0; i < TLV_MAX_NESTING; i++) TlvsEndNested(s);
    TlvsEndNested(s);   // one too many: harmless
    // The outermost holds 15 headers and the record.
    EXPECT_EQ(U16(TlvsGetBuffer(s) + 2), 15 * 4 + 4);

    // The reader enters the same 16 levels and reads the record at the bottom.
    std::vector<uint8_t> bytes(TlvsGetBuffer(s), TlvsGetBuffer(s) + TlvsGetLength(s));
    // The bytes had to be copied out before this, since closing returns the stream's buffer to the
    // pool.
    TlvsClose(s);
    PTLV_STREAM r = Reader(bytes);
    USHORT type = 0, length = 0;
    PUCHAR value = nullptr;
    for (int i = 0; i < TLV_MAX_NESTING; i++) {
        ASSERT_NE(TlvRead(r, &type, &length, &value), 0u) << i;
        EXPECT_EQ(type, i);
        ASSERT_NE(TlvsEnterNested(r), 0u) << i;
    }
    EXPECT_EQ(TlvRead(r, &type, &length, &value), 4u);
    EXPECT_EQ(type, 50);
    EXPECT_EQ(TlvRead(r, &type, &length, &value), 0u);
    // The record was the last content of all sixteen containers, so reading it used them up
    // together and emptied the stack.
    EXPECT_EQ(r->Stack->Top, -1);
    TlvsClose(r);
}

TEST_F(TlvTest, ReaderEndsOnEmptyAndShortInput) {
    uint8_t one = 0;
    EXPECT_EQ(TlvsOpen(&one, 0, 0), nullptr);   // an empty buffer opens no stream

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        ULONG first;   // the first TlvRead's result
    };
    const std::vector<Case> cases = {
        {"three bytes", {1, 0, 0}, 0},
        {"header only", {1, 0, 0, 0}, 4},
        {"value cut", {1, 0, 5, 0, 1, 2}, 0},
        {"exact", {1, 0, 2, 0, 1, 2}, 6},
    };
    // A copy of the case, because Reader needs a vector it can modify and the table is const.
    for (auto c : cases) {
        PTLV_STREAM r = Reader(c.bytes);
        ASSERT_NE(r, nullptr) << c.name;
        EXPECT_EQ(TlvRead(r, nullptr, nullptr, nullptr), c.first) << c.name;
        // The second read must give 0 in every case, whether the input was consumed by the first
        // read or was cut short. "value cut" claims 5 bytes and has 2, so its first read already
        // fails.
        EXPECT_EQ(TlvRead(r, nullptr, nullptr, nullptr), 0u) << c.name;
        TlvsClose(r);
    }
}

TEST_F(TlvTest, ConsumedContainerReturnsToTheOuterLevel) {
    Bytes inner;
    inner.Tlv(2, {1, 2}).Tlv(3, {});
    Bytes all;
    all.Container(1, inner).Tlv(4, {9});
    PTLV_STREAM r = Reader(all.b);
    USHORT type = 0, length = 0;
    PUCHAR value = nullptr;
    // The container's 14 bytes are its own header, a 4 + 2 byte record and a 4-byte empty one.
    ASSERT_EQ(TlvRead(r, &type, &length, &value), 14u);
    EXPECT_EQ(TlvsEnterNested(r), 14u);
    EXPECT_EQ(TlvRead(r, &type, &length, &value), 6u);
    EXPECT_EQ(type, 2);
    // One record of 4 bytes is still unread inside, so the container stays open at stack index 0.
    EXPECT_EQ(r->Stack->Top, 0);
    EXPECT_EQ(TlvRead(r, &type, &length, &value), 4u);
    EXPECT_EQ(type, 3);
    // The level closes with the read that consumes its last byte, not with the next read, so no
    // separate leave call is needed.
    EXPECT_EQ(r->Stack->Top, -1);   // used up: closed
    EXPECT_EQ(TlvRead(r, &type, &length, &value), 5u);
    EXPECT_EQ(type, 4);
    EXPECT_EQ(value[0], 9);
    TlvsClose(r);
}

TEST_F(TlvTest, RecordLargerThanItsContainerStopsTheReader) {
    // The container says 6 bytes, its record claims 8: the record's value
    // bytes must not be read as records of the outer level.
    Bytes all;
    // The container's 6 bytes hold the inner header and 2 value bytes. The buffer does contain all
    // 8 bytes the record claims, so only a check against the container can catch it.
    all.Header(1, 6).Header(2, 8).Raw({0x05, 0x00, 0x00, 0x00}).Raw({0x06, 0x00, 0x00, 0x00});
    PTLV_STREAM r = Reader(all.b);
    USHORT type = 0;
    ASSERT_EQ(TlvRead(r, &type, nullptr, nullptr), 10u);
    EXPECT_EQ(TlvsEnterNested(r), 10u);
    EXPECT_EQ(TlvRead(r, &type, nullptr, nullptr), 0u);
    EXPECT_NE(r->Flags & TLV_FLAG_MALFORMED, 0);
    // The stream stays stopped: a further read must not resume at the bytes behind the bad record.
    EXPECT_EQ(TlvRead(r, &type, nullptr, nullptr), 0u);
    TlvsClose(r);
    EXPECT_EQ(TlvCheckIntegrity(nullptr, 3), 0u);
}

TEST_F(TlvTest, ReaderTakesBuffersOf64KiBAndMore) {
    std::vector<uint8_t> bytes(0x10008, 0);
    bytes[2] = 0xFF;
    bytes[3] = 0xFF;   // one record of 65535 bytes, then a 4-byte header and 5 more bytes
    // The first record ends at 65535 + 4 = 65539, which leaves 5 of the 65544 bytes: a header with
    // type 7 and length 1, and its single value byte.
    bytes[0xFFFF + 4] = 7;
    bytes[0xFFFF + 4 + 2] = 1;
    PTLV_STREAM r = Reader(bytes);
    USHORT type = 0;
    EXPECT_EQ(TlvRead(r, &type, nullptr, nullptr), 0xFFFFu + 4);
    EXPECT_EQ(TlvRead(r, &type, nullptr, nullptr), 5u);
    EXPECT_EQ(type, 7);
    TlvsClose(r);
}

TEST_F(TlvTest, PoolLimitsAndLastInFirstOut) {
    PTLV_STREAM w1 = Writer();
    PTLV_STREAM w2 = Writer();   // takes the one extra buffer
    ASSERT_NE(w1, nullptr);
    ASSERT_NE(w2, nullptr);
    EXPECT_NE(w2->Flags & TLV_FLAG_BUFFER_EXTRA, 0);
    // A stream record is still free at this point; the open fails for want of a buffer and has to
    // hand that record back.
    EXPECT_EQ(Writer(), nullptr);   // no third buffer
    EXPECT_EQ(TlvMemBufferContainer()->Stats.FailedAllocations, 1u);

    std::vector<uint8_t> bytes = {1, 0, 0, 0};
    PTLV_STREAM r1 = Reader(bytes);
    PTLV_STREAM r2 = Reader(bytes);
    // The record of the failed third writer went back: four records in use now.
    EXPECT_EQ(Reader(bytes), nullptr);
    EXPECT_EQ(TlvMemStreamContainer()->Stats.FailedAllocations, 1u);
    TlvsClose(r2);
    PTLV_STREAM again = Reader(bytes);
    EXPECT_EQ(again, r2);   // the last returned is handed out first
    TlvsClose(again);
    TlvsClose(r1);
    TlvsClose(w2);
    TlvsClose(w1);
    EXPECT_EQ(TlvMemStreamContainer()->InUseCount, 0u);
    EXPECT_EQ(TlvMemBufferContainer()->ExtraCount, 0u);
    // The two writers and two readers make the peak of 4. The third writer never raised it, as it
    // held a record while only two others were out.
    EXPECT_EQ(TlvMemStreamContainer()->Stats.PeakInUse, 4u);
}

TEST_F(TlvTest, TwoAdaptersShareThePoolsUntilTheLastTeardown) {
    // The fixture's SetUp stands for the first adapter, so this init only adds a holder to the
    // existing pools.
    ASSERT_EQ(TlvMemInit(4, 0, 1, 1, 0x10000), 0u);   // the second adapter
    EXPECT_EQ(TlvMemDeInit(), 0u);                     // the first adapter leaves
    PTLV_STREAM s = Writer();
    ASSERT_NE(s, nullptr) << "the second adapter lost its pools";
    EXPECT_EQ(TlvsAddTlv(s, 1, 0, nullptr), 4u);
    TlvsClose(s);
    EXPECT_EQ(TlvMemDeInit(), 0u);
    EXPECT_EQ(Writer(), nullptr);
    EXPECT_EQ(TlvMemDeInit(), 1u);   // nothing held
    EXPECT_EQ(ossim::PoolUsage(KQ_TAG_TLV).blocks, 0);
    // Also leaves the pools in place for the fixture's TearDown.
    ASSERT_EQ(TlvMemInit(4, 0, 1, 1, 0x10000), 0u);   // and they can be made again
}

TEST_F(TlvTest, PoolCreationFailuresLeaveNothingBehind) {
    TlvMemDeInit();
    for (int nth = 1; nth <= 8; nth++) {
        // Makes the nth TLV allocation of the init fail. Once nth exceeds the number of
        // allocations the init makes, the fault doesn't fire and the init must succeed.
        const int id = ossim::FailAllocation(nth, KQ_TAG_TLV);
        const ULONG r = TlvMemInitWrapper(4, 0, 1, 1, 0x100);
        if (ossim::FiredCount(id) == 0) {
            EXPECT_EQ(r, 0u) << nth;
            TlvMemDeInit();
        } else {
            EXPECT_EQ(r, 1u) << nth;
            // After a failed init no half-made pool may serve a stream.
            EXPECT_EQ(TlvsOpen(nullptr, 0, 0), nullptr);
        }
        // An unfired fault would otherwise stay armed and hit a later round.
        ossim::ClearFaults();
        EXPECT_EQ(ossim::PoolUsage(KQ_TAG_TLV).blocks, 0) << nth;
    }
    EXPECT_EQ(TlvMemInit(1, 0, 1, 0, 0), 1u);            // an empty buffer size
    EXPECT_EQ(TlvMemInit(0x40000000, 0, 1, 0, 16), 1u);  // a block that does not fit 32 bits
    EXPECT_EQ(ossim::PoolUsage(KQ_TAG_TLV).blocks, 0);
    ASSERT_EQ(TlvMemInit(4, 0, 1, 1, 0x10000), 0u);
}

TEST_F(TlvTest, ContainerRefusesAReturnItNeverHandedOut) {
    CONTAINER c = {};
    ASSERT_EQ(ContainerInit(&c, 2, 0, 16, 0, nullptr, nullptr, nullptr), 0u);
    // A container already set up refuses a second init, which keeps its entries from being
    // replaced.
    EXPECT_EQ(ContainerInit(&c, 2, 0, 16, 0, nullptr, nullptr, nullptr), 1u);
    // Starts at a value other than 0 so that the check below proves the call wrote it.
    UCHAR extra = 9;
    PVOID a = ContainerAllocEntry(&c, &extra);
    EXPECT_EQ(extra, 0);
    EXPECT_TRUE(ContainerFreeEntry(&c, a, 0));
    EXPECT_FALSE(ContainerFreeEntry(&c, a, 0));   // twice: refused, the stack is not overrun
    // Both entries are free again; a second return taken at face value would have made 3 of 2.
    EXPECT_EQ(c.FreeCount, 2u);
    EXPECT_EQ(ContainerDeInit(&c), 0u);
    EXPECT_EQ(ContainerDeInit(&c), 1u);
}

// ---- network list offload ---------------------------------------------------------------

std::vector<uint8_t> U32s(std::initializer_list<uint32_t> values) {
    std::vector<uint8_t> out;
    for (uint32_t v : values) {
        // Low byte first, the order the wire uses: 4 becomes 04 00 00 00.
        for (int i = 0; i < 4; i++) out.push_back((uint8_t)(v >> (8 * i)));
    }
    return out;
}

std::vector<uint8_t> Message(const Bytes& body) {
    // The header is all zeros; the TLVs start right behind it.
    std::vector<uint8_t> m(WDI_MESSAGE_HEADER_SIZE, 0);
    m.insert(m.end(), body.b.begin(), body.b.end());
    return m;
}

// Builds the contents of one SSID_OFFLOAD container. The counts may exceed the parser's caps on
// purpose, and the ids come from the reference tables so that a wrong id in the parser shows up.
Bytes Network(const std::string& ssid, int pairs, int channels) {
    Bytes e;
    e.Tlv(wdiref::Id("WDI_TLV_SSID"), std::vector<uint8_t>(ssid.begin(), ssid.end()));
    std::vector<uint8_t> p;
    for (int i = 0; i < pairs; i++) {
        // The first value is the index plus one, so a test can tell from Pairs[9] holding 10 that
        // entries were kept in order. The channel list does the same.
        auto x = U32s({(uint32_t)i + 1, 4});
        p.insert(p.end(), x.begin(), x.end());
    }
    e.Tlv(wdiref::Id("WDI_TLV_UNICAST_ALGORITHM_LIST"), p);
    std::vector<uint8_t> c;
    for (int i = 0; i < channels; i++) {
        auto x = U32s({(uint32_t)i + 1, 0});
        c.insert(c.end(), x.begin(), x.end());
    }
    e.Tlv(wdiref::Id("WDI_TLV_CHANNEL_LIST"), c);
    e.Tlv(wdiref::Id("WDI_TLV_IS_DIRECTED_PROBE_FOR_HIDDEN_PERMITTED"), {1});
    return e;
}

class NloTest : public TlvTest {
protected:
    NTSTATUS Parse(std::vector<uint8_t> m) {
        // The 0xEE fill makes a field the parser left alone recognisable. NetworkCount is cleared
        // because the tests read it as the number of networks found.
        std::memset(&config_, 0xEE, sizeof(config_));
        config_.NetworkCount = 0;
        return WdiParserSetNetworkListOffload(nullptr, m.data(), (ULONG)m.size(), &config_);
    }
    NLO_CONFIG config_;
};

TEST_F(NloTest, ParsesConfigurationAndNetworksWithinTheirCaps) {
    Bytes params;
    params.Tlv(wdiref::Id("WDI_TLV_NETWORK_LIST_OFFLOAD_CONFIG"), U32s({1, 2, 3, 4, 5}));
    params.Container(wdiref::Id("WDI_TLV_SSID_OFFLOAD"), Network("home", 12, 20));   // pairs and channels beyond their caps
    params.Tlv(0x7777, {1, 2, 3});                                      // unknown: skipped
    params.Container(wdiref::Id("WDI_TLV_SSID_OFFLOAD"), Network(std::string(33, 'x'), 1, 1));   // SSID too long
    Bytes body;
    body.Container(wdiref::Id("WDI_TLV_NETWORK_LIST_OFFLOAD_PARAMETERS"), params);
    ASSERT_EQ(Parse(Message(body)), STATUS_SUCCESS);
    EXPECT_EQ(config_.Value1, 1u);
    EXPECT_EQ(config_.FastScanPeriod, 3u);
    EXPECT_EQ(config_.FastScanIterations, 4u);
    EXPECT_EQ(config_.Value5, 5u);
    // The network with the 33-byte SSID still counts as an entry; only its SSID is not accepted.
    ASSERT_EQ(config_.NetworkCount, 2u);
    const NLO_NETWORK& n = config_.Networks[0];
    EXPECT_EQ(n.SsidLength, 4);
    EXPECT_EQ(std::memcmp(n.Ssid, "home", 4), 0);
    // Twelve pairs and twenty channels were offered, so the surplus is dropped while the network
    // itself is kept.
    EXPECT_EQ(n.PairCount, NLO_MAX_ALGORITHM_PAIRS);
    EXPECT_EQ(n.Pairs[9].AuthAlgorithm, 10u);
    EXPECT_EQ(n.ChannelCount, NLO_MAX_CHANNELS);
    EXPECT_EQ(n.Channels[15].ChannelNumber, 16u);
    EXPECT_EQ(n.HiddenProbePermitted, 1u);
    EXPECT_NE(config_.Networks[1].SsidLength, 33);
}

TEST_F(NloTest, EleventhNetworkIsSkipped) {
    Bytes params;
    for (int i = 0; i < 12; i++) params.Container(wdiref::Id("WDI_TLV_SSID_OFFLOAD"), Network("n" + std::to_string(i), 1, 1));
    Bytes body;
    body.Container(wdiref::Id("WDI_TLV_NETWORK_LIST_OFFLOAD_PARAMETERS"), params);
    ASSERT_EQ(Parse(Message(body)), STATUS_SUCCESS);
    // Twelve networks were sent; n0 to n9 are stored and the last two dropped without failing the
    // message.
    EXPECT_EQ(config_.NetworkCount, 10u);
    EXPECT_EQ(std::memcmp(config_.Networks[9].Ssid, "n9", 2), 0);
}

TEST_F(NloTest, ConfigurationOutsideParametersOrOfAnotherSizeIsIgnored) {
    Bytes body;
    body.Tlv(wdiref::Id("WDI_TLV_NETWORK_LIST_OFFLOAD_CONFIG"), U32s({9, 9, 9, 9, 9}));   // before any parameters
    Bytes params;
    params.Tlv(wdiref::Id("WDI_TLV_NETWORK_LIST_OFFLOAD_CONFIG"), U32s({7, 7, 7, 7}));    // 16 bytes
    body.Container(wdiref::Id("WDI_TLV_NETWORK_LIST_OFFLOAD_PARAMETERS"), params);
    ASSERT_EQ(Parse(Message(body)), STATUS_SUCCESS);
    // The fill is still there, so neither the record outside the parameters nor the one of 16
    // instead of 20 bytes was stored.
    EXPECT_EQ(config_.Value1, 0xEEEEEEEEu);
    // SSID records outside a network entry change nothing.
    Bytes stray;
    stray.Tlv(wdiref::Id("WDI_TLV_SSID"), {'a'});
    ASSERT_EQ(Parse(Message(stray)), STATUS_SUCCESS);
    EXPECT_EQ(config_.NetworkCount, 0u);
}

TEST_F(NloTest, ShortOrMalformedMessages) {
    EXPECT_EQ(WdiParserSetNetworkListOffload(nullptr, nullptr, 0, &config_), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Parse(std::vector<uint8_t>(15, 0)), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Parse(std::vector<uint8_t>(16, 0)), STATUS_INSUFFICIENT_RESOURCES);   // nothing to read
    Bytes body;
    // The parameters claim 6 bytes, while the record inside claims 40. The 40 zeros added next
    // keep the message itself long enough, so the error can only come from the container's bound.
    body.Header(wdiref::Id("WDI_TLV_NETWORK_LIST_OFFLOAD_PARAMETERS"), 6).Header(wdiref::Id("WDI_TLV_SSID_OFFLOAD"), 40).Raw({0, 0});
    body.Raw(std::vector<uint8_t>(40, 0));
    EXPECT_EQ(Parse(Message(body)), STATUS_INVALID_BUFFER_SIZE);
    EXPECT_EQ(config_.NetworkCount, 0u);
    // The failing paths must close their stream too, or the four records would run out.
    EXPECT_EQ(TlvMemStreamContainer()->InUseCount, 0u);
}

}  // namespace
