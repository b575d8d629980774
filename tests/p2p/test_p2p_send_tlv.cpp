// The Wi-Fi Direct send tasks' TLVs and the two indications' records, laid
// out from the WDI reference tables (ids and packed layouts of
// ../shared/wdi/tlvs.tsv): what the parsers take, what they refuse, and the
// incoming-frame (11 bytes) and send-result (7 bytes) records the driver
// writes.
#include <gtest/gtest.h>

#include "os/wdi_p2p_action.h"
#include "support/wdi_reference.h"

namespace kqtest {
namespace {

using Bytes = std::vector<uint8_t>;
using wdiref::Cat;
using wdiref::TlvBytes;
using wdiref::U32;

// The parsers answer with three distinct refusals: a value of the wrong size, repeated or not
// fitting the frame type; a required TLV that is absent; and a TLV whose length runs past the
// bytes given. The cases below expect the exact code, so a parser that merely fails is not enough.
constexpr NDIS_STATUS kInvalidData = (NDIS_STATUS)0xC0010015;
constexpr NDIS_STATUS kMissing = (NDIS_STATUS)0xC001001B;
constexpr NDIS_STATUS kOverflow = (NDIS_STATUS)0x80000005;

// The two addresses differ only in their fifth byte, so a parser that mixes up the peer and the
// interface or BSSID field fails the comparison.
const Bytes kPeer = {0x02, 0x4B, 0x50, 0x00, 0x00, 0x01};
const Bytes kIntf = {0x02, 0x4B, 0x50, 0x00, 0x01, 0x01};

// Low byte first, whatever the build machine: 200 becomes C8 00.
Bytes U16(uint16_t v) { return {(uint8_t)v, (uint8_t)(v >> 8)}; }
// {frame type u32, peer, token u8, send timeout u32, post-ACK dwell u32}: 19 bytes.
Bytes Params(uint32_t type, uint8_t token) { return Cat({U32(type), kPeer, {token}, U32(500), U32(30)}); }
Bytes RequestParams(uint32_t type, uint8_t token) {
    return TlvBytes("WDI_TLV_P2P_SEND_ACTION_REQUEST_FRAME_PARAMETERS", Params(type, token));
}
// The same 19 bytes as a request's (4 + 6 + 1 + 4 + 4) under another TLV id; the id must match the
// parser that Parse picks.
Bytes ResponseParams(uint32_t type, uint8_t token) {
    return TlvBytes("WDI_TLV_P2P_ACTION_FRAME_RESPONSE_PARAMETERS", Params(type, token));
}
// The SSID goes in without a terminator and without a length check, so that a refused case can
// pass 33 bytes through here.
Bytes GroupId(const Bytes& device, const std::string& ssid) {
    return TlvBytes("WDI_TLV_P2P_GROUP_ID", Cat({TlvBytes("WDI_TLV_P2P_DEVICE_ADDRESS", device),
                                                 TlvBytes("WDI_TLV_SSID", Bytes(ssid.begin(), ssid.end()))}));
}
Bytes GoNegRequestInfo(uint8_t intent, uint8_t tie) {
    // intent, tie-breaker, GO timeout u16, client timeout u16, interface, group capability, bits.
    return TlvBytes("WDI_TLV_P2P_GO_NEGOTIATION_REQUEST_INFO",
                    TlvBytes("WDI_TLV_P2P_GO_NEGOTIATION_REQUEST_PARAMETERS",
                             Cat({{intent, tie}, U16(100), U16(50), kIntf, {0x0A, 0x00}})));
}

// The value-initialised p starts with a null Ie, which the refused cases rely on. There is no
// destructor: a test whose parse yields IEs has to call the cleanup itself.
struct Parsed {
    NDIS_STATUS status;
    WDI_TASK_P2P_SEND_ACTION_PARAMETERS p{};
};
// Both directions fill the same parameter structure; the flag only chooses the entry point. Each
// call starts from a zeroed context, so no parse depends on an earlier one.
Parsed Parse(const Bytes& tlvs, bool response) {
    Parsed out;
    WDI_TLV_CONTEXT ctx{};
    out.status = response ? WdiTlvParseTaskP2pSendResponseActionFrame((ULONG)tlvs.size(), tlvs.data(), &ctx, &out.p)
                          : WdiTlvParseTaskP2pSendRequestActionFrame((ULONG)tlvs.size(), tlvs.data(), &ctx, &out.p);
    return out;
}

TEST(P2pSendTlvs, ARequestAndAResponseAsTheTablesLayThemOut) {
    // Element 221 with length 5 is 7 bytes in all, and IeLength is expected to count all 7, the
    // two header bytes included.
    Bytes ie = {221, 5, 0x00, 0x50, 0xF2, 0x04, 0x10};
    Parsed r = Parse(Cat({RequestParams(1, 7), GoNegRequestInfo(10, 1),
                          TlvBytes("WDI_TLV_BSS_ENTRY", TlvBytes("WDI_TLV_BSSID", kPeer)),
                          TlvBytes("WDI_TLV_VENDOR_SPECIFIC_IE", ie)}),
                     false);
    ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(r.p.FrameType, 1u);
    EXPECT_EQ(Bytes(r.p.PeerDeviceAddress, r.p.PeerDeviceAddress + 6), kPeer);
    EXPECT_EQ(r.p.DialogToken, 7);
    EXPECT_EQ(r.p.SendTimeoutMs, 500u);
    EXPECT_EQ(r.p.PostAckDwellTimeMs, 30u);
    EXPECT_EQ(r.p.GoIntent, 10);
    EXPECT_EQ(r.p.TieBreaker, 1);
    EXPECT_EQ(r.p.GoConfigTimeoutMs, 100);
    EXPECT_EQ(r.p.ClientConfigTimeoutMs, 50);
    EXPECT_EQ(Bytes(r.p.IntendedInterfaceAddress, r.p.IntendedInterfaceAddress + 6), kIntf);
    EXPECT_EQ(r.p.GroupCapability, 0x0A);
    EXPECT_EQ(r.p.BssEntryPresent, 1);
    // This has to stop the test on a mismatch, since the next line reads IeLength bytes through
    // the pointer.
    ASSERT_EQ(r.p.IeLength, ie.size());
    EXPECT_EQ(Bytes(r.p.Ie, r.p.Ie + r.p.IeLength), ie);
    // The cleanup comes after the last read of the IEs through r.p.Ie.
    WdiTlvCleanupTaskP2pSendActionFrame(&r.p);

    // An invitation response with its BSSID and operating channel.
    Bytes channel = Cat({{'X', 'X', 0x04, 115}, U32(36)});
    // The parameters are 5 bytes: status 1, then the timeouts 200 and 80. The channel value is 8
    // bytes: three leading bytes, the operating class 115 as the fourth, then channel 36 as a u32.
    Parsed v = Parse(Cat({ResponseParams(5, 9),
                          TlvBytes("WDI_TLV_P2P_INVITATION_RESPONSE_INFO",
                                   Cat({TlvBytes("WDI_TLV_P2P_INVITATION_RESPONSE_PARAMETERS", Cat({{1}, U16(200), U16(80)})),
                                        TlvBytes("WDI_TLV_P2P_GROUP_BSSID", kIntf),
                                        TlvBytes("WDI_TLV_P2P_CHANNEL_NUMBER", channel)}))}),
                     true);
    ASSERT_EQ(v.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(v.p.IsResponse, 1);
    EXPECT_EQ(v.p.Status, 1);
    EXPECT_EQ(v.p.GoConfigTimeoutMs, 200);
    EXPECT_EQ(v.p.GroupBssidPresent, 1);
    EXPECT_EQ(v.p.OperatingChannel.Present, 1);
    EXPECT_EQ(v.p.OperatingChannel.OperatingClass, 115);
    EXPECT_EQ(v.p.OperatingChannel.ChannelNumber, 36u);

    // What the simulated host generates reads back the same.
    Bytes again(2048);
    r.p.Ie = nullptr;
    r.p.IeLength = 0;
    // The generator gets the full 2,048 bytes, because the arguments are evaluated before resize
    // runs. Its return value then trims the buffer to what was written; otherwise the parser would
    // meet the trailing zeros as more TLVs.
    again.resize(WdiTlvGenerateTaskP2pSendActionFrame(&v.p, again.data(), (ULONG)again.size()));
    Parsed back = Parse(again, true);
    ASSERT_EQ(back.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(back.p.OperatingChannel.ChannelNumber, 36u);
    EXPECT_EQ(back.p.Status, 1);
}

TEST(P2pSendTlvs, RefusedStreams) {
    // Dropping the last two bytes leaves the send parameters whole, but the info TLV and the
    // parameters nested in it still declare two bytes more than remain.
    Bytes cut = Cat({RequestParams(1, 7), GoNegRequestInfo(1, 0)});
    cut.resize(cut.size() - 2);
    // Each row names the parser it goes to: the GO negotiation confirmation, frame type 3, goes
    // through the response parser. The 18-byte row is one byte short of the 19 that Params builds,
    // and the 33-byte SSID is one over the 802.11 maximum of 32.
    const struct {
        const char* name;
        Bytes tlvs;
        bool response;
        NDIS_STATUS status;
    } cases[] = {
        {"no send parameters", GoNegRequestInfo(1, 0), false, kMissing},
        {"parameters of 18 bytes",
         TlvBytes("WDI_TLV_P2P_SEND_ACTION_REQUEST_FRAME_PARAMETERS", Bytes(18, 0)), false, kInvalidData},
        {"two parameters", Cat({RequestParams(6, 1), RequestParams(6, 1)}), false, kInvalidData},
        {"an info of another frame type", Cat({RequestParams(6, 1), GoNegRequestInfo(1, 0)}), false, kInvalidData},
        {"an invitation request without its group ID",
         Cat({RequestParams(4, 1), TlvBytes("WDI_TLV_P2P_INVITATION_REQUEST_INFO",
                                            TlvBytes("WDI_TLV_P2P_INVITATION_REQUEST_PARAMETERS", Bytes(6, 0)))}),
         false, kMissing},
        {"a group ID SSID of 33 bytes",
         Cat({ResponseParams(3, 1),
              TlvBytes("WDI_TLV_P2P_GO_NEGOTIATION_CONFIRMATION_INFO",
                       Cat({TlvBytes("WDI_TLV_P2P_GO_NEGOTIATION_CONFIRMATION_PARAMETERS", {0, 0, 0}),
                            GroupId(kPeer, std::string(33, 'D'))}))}),
         true, kInvalidData},
        {"IEs of 1,537 bytes",
         Cat({RequestParams(6, 1), TlvBytes("WDI_TLV_VENDOR_SPECIFIC_IE", Bytes(1537, 0xDD))}), false, kInvalidData},
        {"a TLV running past the stream", cut, false, kOverflow},
    };
    for (const auto& c : cases) {
        Parsed r = Parse(c.tlvs, c.response);
        EXPECT_EQ(r.status, c.status) << c.name;
        // Only the 1,537-byte row carries IEs at all; in the others the pointer is still null from
        // Parsed unless a parser sets it.
        EXPECT_EQ(r.p.Ie, nullptr) << c.name << ": a refused parse keeps nothing";
    }
}

TEST(P2pSendTlvs, TheIndicationRecordsAreElevenAndSevenBytes) {
    const Bytes ies = {221, 4, 0x50, 0x6F, 0x9A, 0x09};
    Bytes out(256);
    out.resize(WdiTlvGenerateP2pIncomingFrame(2, kPeer.data(), 33, ies.data(), (ULONG)ies.size(), out.data(),
                                              (ULONG)out.size()));
    // Comparing the whole output checks the ids, lengths, nesting and order together. The fixed
    // record is 4 + 6 + 1 = 11 bytes, and the IEs follow as a sibling TLV.
    EXPECT_EQ(out, TlvBytes("WDI_TLV_P2P_INCOMING_FRAME_INFORMATION",
                            Cat({TlvBytes("WDI_TLV_P2P_INCOMING_FRAME_PARAMETERS", Cat({U32(2), kPeer, {33}})),
                                 TlvBytes("WDI_TLV_P2P_ACTION_FRAME_IES", ies)})));
    Bytes result(256);
    result.resize(WdiTlvGenerateP2pSendActionResult(kPeer.data(), 7, nullptr, 0, result.data(), (ULONG)result.size()));
    // The record is 6 + 1 = 7 bytes. A null IE pointer with length 0 still produces the IEs TLV,
    // with an empty value, rather than leaving it out.
    EXPECT_EQ(result, TlvBytes("WDI_TLV_P2P_SEND_ACTION_FRAME_RESULT",
                               Cat({TlvBytes("WDI_TLV_P2P_SEND_ACTION_FRAME_RESULT_PARAMETERS", Cat({kPeer, {7}})),
                                    TlvBytes("WDI_TLV_P2P_ACTION_FRAME_IES", {})})));
}

}  // namespace
}  // namespace kqtest
