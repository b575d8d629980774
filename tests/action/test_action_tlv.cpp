// The send-action-frame tasks' parameters and the action-frame-received
// indication against the WDI reference tables.
#include <gtest/gtest.h>

#include <vector>

#include "os/wdi_action.h"
#include "support/wdi_reference.h"

namespace {

using wdiref::Builder;
using wdiref::Cat;
using wdiref::U32;

// Serves both tests: the peer address inside the send parameters and the BSSID of the received
// indication.
const std::vector<uint8_t> kPeer = {0x02, 0x4b, 0x51, 0x00, 0x40, 0x01};

// Lays the parameters out as channel 36, band 2, the peer address, send timeout 300 and dwell time
// 50: 4 + 4 + 6 + 4 + 4 = 22 bytes. The cut is taken off the end, so it must not exceed 22, or the
// unsigned size wraps.
std::vector<uint8_t> Params(size_t cut = 0) {
    std::vector<uint8_t> p = Cat({U32(36), U32(2), kPeer, U32(300), U32(50)});
    p.resize(p.size() - cut);
    return p;
}

TEST(ActionFrameTlv, SendTaskParametersParseAsTheReferenceLaysThemOut) {
    const std::string req = "WDI_TLV_SEND_ACTION_FRAME_REQUEST_PARAMETERS";
    const std::string rsp = "WDI_TLV_SEND_ACTION_FRAME_RESPONSE_PARAMETERS";
    const std::string body = "WDI_TLV_ACTION_FRAME_BODY";
    // Ties the hand-laid 22 bytes to the reference table first; otherwise the case that is one
    // byte short, at 21, would prove nothing.
    ASSERT_EQ(wdiref::Tlv(req).wireSize, 22);
    struct Case {
        const char* what;
        bool response;
        std::vector<uint8_t> tlvs;
        NDIS_STATUS expected;
    };
    std::vector<uint8_t> big(WDI_ACTION_FRAME_BODY_MAX + 1, 0x05);
    std::vector<uint8_t> past = Builder().Tlv(req, Params()).bytes;
    // A body TLV written by hand, whose length bytes 0x10 0x00 promise 16 bytes while a single one
    // follows.
    past.insert(past.end(), {0xBE, 0x00, 0x10, 0x00, 0x05});
    // The status tells the failures apart: malformed or repeated TLVs give invalid data, an empty
    // or oversized body an invalid length, and a missing one file not found. Response parameters
    // in a request count as missing.
    const std::vector<Case> cases = {
        {"request", false, Builder().Tlv(req, Params()).Tlv(body, {5, 4, 42}).bytes, NDIS_STATUS_SUCCESS},
        {"response", true, Builder().Tlv(rsp, Params()).Tlv(body, {10, 8, 1, 0, 0}).bytes, NDIS_STATUS_SUCCESS},
        {"unknown TLV skipped", false,
         Builder().Tlv("WDI_TLV_SSID", {'x'}).Tlv(req, Params()).Tlv(body, {5, 4, 42}).bytes, NDIS_STATUS_SUCCESS},
        {"parameters one byte short", false, Builder().Tlv(req, Params(1)).Tlv(body, {5}).bytes,
         NDIS_STATUS_INVALID_DATA},
        {"parameters twice", false, Builder().Tlv(req, Params()).Tlv(req, Params()).Tlv(body, {5}).bytes,
         NDIS_STATUS_INVALID_DATA},
        {"body twice", false, Builder().Tlv(req, Params()).Tlv(body, {5}).Tlv(body, {5}).bytes,
         NDIS_STATUS_INVALID_DATA},
        {"empty body", false, Builder().Tlv(req, Params()).Tlv(body, {}).bytes, NDIS_STATUS_INVALID_LENGTH},
        {"body larger than the task buffer holds", false, Builder().Tlv(req, Params()).Tlv(body, big).bytes,
         NDIS_STATUS_INVALID_LENGTH},
        {"no body", false, Builder().Tlv(req, Params()).bytes, NDIS_STATUS_FILE_NOT_FOUND},
        {"response parameters in a request", false, Builder().Tlv(rsp, Params()).Tlv(body, {5}).bytes,
         NDIS_STATUS_FILE_NOT_FOUND},
        {"body past the stream", false, past, NDIS_STATUS_BUFFER_OVERFLOW},
    };
    for (const auto& c : cases) {
        WDI_TASK_SEND_ACTION_FRAME_PARAMETERS p;
        // Both parsers fill the same structure; they differ in which parameters TLV they accept.
        auto parse = c.response ? WdiTlvParseTaskSendResponseActionFrame : WdiTlvParseTaskSendRequestActionFrame;
        NDIS_STATUS s = parse((ULONG)c.tlvs.size(), c.tlvs.data(), nullptr, &p);
        EXPECT_EQ((uint32_t)s, (uint32_t)c.expected) << c.what;
        // The structure starts uninitialized, so after a failure it is neither read nor cleaned
        // up.
        if (s != NDIS_STATUS_SUCCESS) continue;
        EXPECT_EQ(p.ChannelNumber, 36u) << c.what;
        EXPECT_EQ(p.BandId, 2u) << c.what;
        EXPECT_EQ(std::vector<uint8_t>(p.PeerMacAddress, p.PeerMacAddress + 6), kPeer) << c.what;
        EXPECT_EQ(p.SendTimeoutMs, 300u) << c.what;
        EXPECT_EQ(p.PostAckDwellTimeMs, 50u) << c.what;
        // Checks only that a body arrived; its bytes are not compared here.
        EXPECT_GT(p.BodyLength, 0u) << c.what;
        WdiTlvCleanupTaskSendActionFrame(&p);
    }
}

TEST(ActionFrameTlv, TheReceivedIndicationDecodesWithTheReferenceTables) {
    const std::vector<uint8_t> body = {10, 7, 3, 1, 0, 0, 255};
    UCHAR out[128];
    ULONG n = WdiTlvGenerateActionFrameReceived(kPeer.data(), 149, 2, body.data(), (ULONG)body.size(), out, sizeof out);
    ASSERT_GT(n, 0u);
    std::vector<std::string> errors;
    auto nodes = wdiref::Decode(std::span<const uint8_t>(out, n),
                                wdiref::MessageTlvs("NDIS_STATUS_WDI_INDICATION_ACTION_FRAME_RECEIVED"), &errors);
    // The message operand is evaluated only when the check fails, so front() is never called on an
    // empty vector.
    EXPECT_TRUE(errors.empty()) << errors.front();
    const wdiref::Node* bssid = wdiref::Find(nodes, "WDI_TLV_BSSID");
    const wdiref::Node* ch = wdiref::Find(nodes, "WDI_TLV_BSS_ENTRY_CHANNEL_INFO");
    const wdiref::Node* b = wdiref::Find(nodes, "WDI_TLV_ACTION_FRAME_BODY");
    // Stops here if a TLV is missing, since the lines below dereference all three pointers.
    ASSERT_TRUE(bssid && ch && b);
    EXPECT_EQ(bssid->value, kPeer);
    EXPECT_EQ(ch->U("ChannelNumber"), 149u);
    EXPECT_EQ(ch->U("BandId"), 2u);
    EXPECT_EQ(b->value, body);
    // The values alone need 6 + 8 + 7 = 21 bytes before any TLV header, so 20 cannot hold them and
    // the result must be 0, not a partial length.
    EXPECT_EQ(WdiTlvGenerateActionFrameReceived(kPeer.data(), 1, 1, body.data(), (ULONG)body.size(), out, 20), 0u)
        << "a buffer too small gives nothing";
}

}  // namespace
