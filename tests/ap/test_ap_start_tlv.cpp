// The start-AP task's TLVs as the driver parses them: a whole message from
// literal bytes, and a table of malformed ones, each refused with its status.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "os/wdi_ap.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds one TLV: a 4-byte header holding type and length, low byte first, then the value. The
// length leaves the header out, so kAuth becomes 3C 00 04 00 07 00 00 00. It is cut to 16 bits, so
// a value must stay under 65536 bytes.
Bytes Tlv(uint16_t type, const Bytes& value) {
    Bytes b = {(uint8_t)type, (uint8_t)(type >> 8), (uint8_t)value.size(), (uint8_t)(value.size() >> 8)};
    b.insert(b.end(), value.begin(), value.end());
    return b;
}
// Joins TLVs in the order given. The result can itself be the value of an outer Tlv(), which is
// how the nested 0x127 is made.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

// Ids from the WDI reference: SSID 0x3B, START_AP_PARAMETERS 0xAB, AUTH 0x3C,
// MULTICAST 0x3D, UNICAST 0x3E, P2P_CHANNEL_NUMBER 0x82, AP_BAND_CHANNEL
// 0x127 {BANDID 0x39, CHANNEL_INFO_LIST 0x41}.
const Bytes kSsid = Tlv(0x3B, {'K', 'q', 'A', 'p'});
// The numbers at offsets 0, 4 and 8 come back below as BeaconPeriod 100, DtimPeriod 2 and
// ExcludeUnencrypted 1.
const Bytes kParams = Tlv(0xAB, {100, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0});
// This list and the two after it hold a single 4-byte entry each; the 6-byte list in the malformed
// table is not a whole number of entries.
const Bytes kAuth = Tlv(0x3C, {7, 0, 0, 0});
const Bytes kMulti = Tlv(0x3D, {4, 0, 0, 0});
const Bytes kUni = Tlv(0x3E, {4, 0, 0, 0});

// Each call gets a fresh zeroed context, so no parse depends on an earlier one.
NDIS_STATUS Parse(const Bytes& b, WDI_TASK_START_AP_PARAMETERS* p) {
    WDI_TLV_CONTEXT context{};
    return WdiTlvParseTaskStartAp((ULONG)b.size(), b.data(), &context, p);
}

TEST(ApStartTlv, WholeMessageParsesAndRoundTrips) {
    // The channel value is 8 bytes: a 4-byte country string, then 36. Type 0x999 is unknown to the
    // parser and must be skipped without failing the message.
    const Bytes msg = Cat({kSsid, kParams, kAuth, kMulti, kUni, Tlv(0x82, {'U', 'S', ' ', 0, 36, 0, 0, 0}),
                           Tlv(0x127, Cat({Tlv(0x39, {2, 0, 0, 0}), Tlv(0x41, {36, 0, 0, 0, 40, 0, 0, 0})})),
                           Tlv(0x999, {1, 2, 3})});
    WDI_TASK_START_AP_PARAMETERS p{};
    ASSERT_EQ(Parse(msg, &p), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(p.SsidLength, 4u);
    EXPECT_EQ(std::memcmp(p.Ssid, "KqAp", 4), 0);
    EXPECT_EQ(p.BeaconPeriod, 100u);
    EXPECT_EQ(p.DtimPeriod, 2u);
    EXPECT_EQ(p.ExcludeUnencrypted, 1);
    ASSERT_EQ(p.AuthCount, 1u);
    EXPECT_EQ(p.Auth[0], 7u);
    EXPECT_EQ(p.Unicast[0], 4u);
    EXPECT_EQ(p.Multicast[0], 4u);
    // Exact equality also shows that the unknown TLV set no extra bit.
    EXPECT_EQ(p.Present, (ULONG)(WDI_START_AP_PRESENT_CHANNEL | WDI_START_AP_PRESENT_BANDS));
    EXPECT_EQ(p.ChannelNumber, 36u);
    ASSERT_EQ(p.BandCount, 1u);
    EXPECT_EQ(p.Bands[0].BandId, 2u);
    ASSERT_EQ(p.Bands[0].ChannelCount, 2u);
    EXPECT_EQ(p.Bands[0].Channels[1], 40u);

    // The host's generator writes what the parser reads.
    Bytes out(512);
    // The generator returns the length it wrote; cutting the buffer to it keeps the unused tail
    // out of the second parse.
    out.resize(WdiTlvGenerateTaskStartAp(&p, out.data(), (ULONG)out.size()));
    WDI_TASK_START_AP_PARAMETERS q{};
    ASSERT_EQ(Parse(out, &q), NDIS_STATUS_SUCCESS);
    // Structures are compared, not bytes, because the skipped 0x999 is not written again.
    EXPECT_EQ(std::memcmp(&p, &q, sizeof p), 0);
}

TEST(ApStartTlv, MalformedMessagesAreRefused) {
    struct Case {
        const char* what;
        Bytes msg;
        NDIS_STATUS status;
    };
    // Each row spoils a valid message in one place, so its status has one cause. In the overrun
    // row the header declares 8 bytes but 4 follow; the torn header has 2 of its 4 bytes.
    const Case cases[] = {
        {"SSID of 33 bytes", Cat({Tlv(0x3B, Bytes(33, 'a')), kParams, kAuth, kMulti, kUni}), NDIS_STATUS_INVALID_DATA},
        {"two SSIDs", Cat({kSsid, kSsid, kParams, kAuth, kMulti, kUni}), NDIS_STATUS_INVALID_DATA},
        {"parameters of 9 bytes", Cat({kSsid, Tlv(0xAB, Bytes(9, 0)), kAuth, kMulti, kUni}), NDIS_STATUS_INVALID_DATA},
        {"cipher list of 6 bytes", Cat({kSsid, kParams, kAuth, kMulti, Tlv(0x3E, Bytes(6, 0))}),
         NDIS_STATUS_INVALID_DATA},
        {"channel of 4 bytes", Cat({kSsid, kParams, kAuth, kMulti, kUni, Tlv(0x82, {0, 0, 0, 0})}),
         NDIS_STATUS_INVALID_DATA},
        {"band without its id", Cat({kSsid, kParams, kAuth, kMulti, kUni, Tlv(0x127, Tlv(0x41, {1, 0, 0, 0}))}),
         NDIS_STATUS_FILE_NOT_FOUND},
        {"no SSID", Cat({kParams, kAuth, kMulti, kUni}), NDIS_STATUS_FILE_NOT_FOUND},
        {"no authentication list", Cat({kSsid, kParams, kMulti, kUni}), NDIS_STATUS_FILE_NOT_FOUND},
        {"last TLV runs past the message", Cat({kSsid, kParams, kAuth, kMulti, {0x3E, 0, 8, 0, 4, 0, 0, 0}}),
         NDIS_STATUS_BUFFER_OVERFLOW},
        {"a torn TLV header", Cat({kSsid, kParams, kAuth, kMulti, kUni, {0x3B, 0}}), NDIS_STATUS_BUFFER_OVERFLOW},
    };
    for (const auto& c : cases) {
        WDI_TASK_START_AP_PARAMETERS p;
        // The non-zero fill makes the zero check below fail unless the parser clears the structure
        // itself.
        std::memset(&p, 0xA5, sizeof p);
        EXPECT_EQ(Parse(c.msg, &p), c.status) << c.what;
        // A refused message leaves nothing half-read behind.
        WDI_TASK_START_AP_PARAMETERS zero{};
        EXPECT_EQ(std::memcmp(&p, &zero, sizeof p), 0) << c.what;
    }
}

}  // namespace
