// The send-association-response task's TLVs as the driver parses them: a
// whole message from literal bytes (ids and layouts from the WDI reference
// tables), the host's generator read back by the reference decoder, and a
// table of malformed messages, each refused with its status.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "os/wdi_ap.h"
#include "sim/host/HostAp.h"
#include "support/wdi_reference.h"

namespace {

using Bytes = std::vector<uint8_t>;
using wdiref::Builder;

// Locally administered unicast address, six bytes. Passed on its own as request parameters it is
// one byte short, which the malformed table uses.
const Bytes kPeer = {0x02, 0xC1, 0x00, 0x00, 0x00, 0x07};
// Body of an association request without its MAC header: capability 0x0421, listen interval 10,
// then the SSID element "ap".
const Bytes kBody = {0x21, 0x04, 0x0A, 0x00, 0x00, 0x02, 'a', 'p'};

// Accept flag, then the status in little-endian order: three bytes in all, so (0, 0x0011) becomes
// 00 11 00.
Bytes ResponseParams(uint8_t accept, uint16_t status) { return {accept, (uint8_t)status, (uint8_t)(status >> 8)}; }
// The peer address followed by the reassociation flag makes the seven bytes the parser insists on.
Bytes RequestParams(uint8_t reassoc) {
    Bytes b = kPeer;
    b.push_back(reassoc);
    return b;
}
// Returns only the contents of the request info. The caller wraps them with Container, which adds
// the outer header. The parameters come in as raw bytes so that a case can pass a wrong size.
Builder Info(const Bytes& params, const Bytes& frame) {
    Builder b;
    b.Tlv("WDI_TLV_INCOMING_ASSOCIATION_REQUEST_PARAMETERS", params);
    b.Tlv("WDI_TLV_ASSOCIATION_REQUEST_FRAME", frame);
    return b;
}

// Each call gets a fresh zeroed context. The record is not cleared here, so a caller can fill it
// beforehand and see what the parser did to it. The message must outlive the record, because the
// parsed record can point into it.
NDIS_STATUS Parse(const Bytes& b, WDI_TASK_SEND_AP_ASSOCIATION_RESPONSE_PARAMETERS* p) {
    WDI_TLV_CONTEXT context{};
    return WdiTlvParseTaskSendApAssociationResponse((ULONG)b.size(), b.data(), &context, p);
}

TEST(ApAssocResponseTlv, WholeMessageParses) {
    Builder ctx;
    ctx.Tlv("WDI_TLV_INCOMING_ASSOCIATION_REQUEST_PARAMETERS", RequestParams(1));
    ctx.Tlv("WDI_TLV_ASSOCIATION_REQUEST_FRAME", kBody);
    // The device context belongs inside the request info container, whereas the vendor elements
    // and the Wi-Fi Direct status below sit at the top level.
    ctx.Tlv("WDI_TLV_ASSOCIATION_REQUEST_DEVICE_CONTEXT", {9, 8, 7});
    Builder msg;
    msg.Tlv("WDI_TLV_ASSOCIATION_RESPONSE_PARAMETERS", ResponseParams(0, 0x0011));
    msg.Tlv("WDI_TLV_VENDOR_SPECIFIC_IE", {0xDD, 0x03, 0x00, 0x50, 0xF2});
    msg.Container("WDI_TLV_INCOMING_ASSOCIATION_REQUEST_INFO", ctx);
    msg.Tlv("WDI_TLV_WFD_ASSOCIATION_STATUS", {3});
    // Ids and lengths are 16-bit little-endian: this is id 0x0999 with one byte of value.
    msg.bytes.insert(msg.bytes.end(), {0x99, 0x09, 0x01, 0x00, 0xEE});   // unknown: skipped
    // The literal head of the message: response parameters 0x97, 3 bytes.
    ASSERT_GE(msg.bytes.size(), 7u);
    EXPECT_EQ(Bytes(msg.bytes.begin(), msg.bytes.begin() + 7), (Bytes{0x97, 0x00, 0x03, 0x00, 0x00, 0x11, 0x00}));

    WDI_TASK_SEND_AP_ASSOCIATION_RESPONSE_PARAMETERS p{};
    ASSERT_EQ(Parse(msg.bytes, &p), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(p.AcceptRequest, 0);
    EXPECT_EQ(p.ReasonCode, 0x0011);
    EXPECT_EQ(Bytes(p.PeerMacAddress, p.PeerMacAddress + 6), kPeer);
    EXPECT_EQ(p.IsReassociationRequest, 1);
    // The lengths are asserted before the pointers are followed, so a wrong parse stops the test
    // rather than reading out of bounds.
    ASSERT_EQ(p.AssocRequestLength, kBody.size());
    EXPECT_EQ(Bytes(p.AssocRequest, p.AssocRequest + p.AssocRequestLength), kBody);
    ASSERT_EQ(p.ResponseIesLength, 5u);
    EXPECT_EQ(p.ResponseIes[0], 0xDD);
    ASSERT_EQ(p.DeviceContextLength, 3u);
    EXPECT_EQ(p.DeviceContext[2], 7);
    EXPECT_EQ(p.WfdStatus, 3);
    // Exact equality: only the optional parts have a bit here. The response parameters and the
    // request info are mandatory, and their absence is an error instead.
    EXPECT_EQ(p.Present, (ULONG)(WDI_AP_ASSOC_RSP_PRESENT_IES | WDI_AP_ASSOC_RSP_PRESENT_WFD_STATUS |
                                 WDI_AP_ASSOC_RSP_PRESENT_DEVICE_CONTEXT));
}

// What the simulated host sends is what the reference tables call this task.
TEST(ApAssocResponseTlv, HostsAnswerReadsAsTheReferenceMessage) {
    // A refusal this time, with a status other than zero, so that the accept flag and the status
    // can be told apart from defaults.
    sim::ApAssociationRequest req;
    std::copy(kPeer.begin(), kPeer.end(), req.peer.begin());
    req.body = kBody;
    sim::ApAnswer answer;
    answer.accept = false;
    answer.status = 37;
    answer.elements = {0xDD, 0x01, 0x00};
    const Bytes tlvs = sim::SendApAssociationResponseTlvs(req, answer);
    std::vector<std::string> errors;
    // The reference decoder reports what it can't match to the tables in errors, so an empty list
    // is part of the check and not just the fields read below.
    auto nodes = wdiref::Decode(tlvs, wdiref::MessageTlvs("OID_WDI_TASK_SEND_AP_ASSOCIATION_RESPONSE"), &errors);
    EXPECT_EQ(errors, std::vector<std::string>{});
    const wdiref::Node* rp = wdiref::Find(nodes, "WDI_TLV_ASSOCIATION_RESPONSE_PARAMETERS");
    ASSERT_NE(rp, nullptr);
    EXPECT_EQ(rp->U("AcceptRequest"), 0u);
    EXPECT_EQ(rp->U("ReasonCode"), 37u);
    const wdiref::Node* info = wdiref::Find(nodes, "WDI_TLV_INCOMING_ASSOCIATION_REQUEST_INFO");
    ASSERT_NE(info, nullptr);
    // Searched among the children of the info node, since the request's parameters must be nested
    // and not lie at the top level.
    const wdiref::Node* ip = info->Find("WDI_TLV_INCOMING_ASSOCIATION_REQUEST_PARAMETERS");
    ASSERT_NE(ip, nullptr);
    EXPECT_EQ(ip->Bytes("PeerMacAddress"), kPeer);
    ASSERT_NE(info->Find("WDI_TLV_ASSOCIATION_REQUEST_FRAME"), nullptr);
    EXPECT_EQ(info->Find("WDI_TLV_ASSOCIATION_REQUEST_FRAME")->value, kBody);
    ASSERT_NE(wdiref::Find(nodes, "WDI_TLV_VENDOR_SPECIFIC_IE"), nullptr);
    // And the driver's parser takes it back whole.
    WDI_TASK_SEND_AP_ASSOCIATION_RESPONSE_PARAMETERS p{};
    // The same bytes go through the driver's parser, so generator, reference tables and parser are
    // tied together: status 37 and the three element bytes must survive the trip.
    ASSERT_EQ(Parse(tlvs, &p), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(p.ReasonCode, 37);
    EXPECT_EQ(p.ResponseIesLength, 3u);
}

TEST(ApAssocResponseTlv, MalformedMessagesAreRefused) {
    const Bytes good = ResponseParams(1, 0);
    struct Case {
        const char* what;
        Bytes message;
        NDIS_STATUS status;
    };
    // Builds an otherwise complete message and appends extra unwrapped at its end. A duplicate
    // passed as extra therefore follows a valid first copy, and the refusal can only come from the
    // repetition.
    auto msg = [](const Bytes& params, const Builder& info, const Bytes& extra = {}) {
        Builder b;
        b.Tlv("WDI_TLV_ASSOCIATION_RESPONSE_PARAMETERS", params);
        b.Container("WDI_TLV_INCOMING_ASSOCIATION_REQUEST_INFO", info);
        b.bytes.insert(b.bytes.end(), extra.begin(), extra.end());
        return b.bytes;
    };
    const Builder info = Info(RequestParams(0), kBody);
    Builder noFrame;
    noFrame.Tlv("WDI_TLV_INCOMING_ASSOCIATION_REQUEST_PARAMETERS", RequestParams(0));
    Builder noParams;
    noParams.Tlv("WDI_TLV_ASSOCIATION_REQUEST_FRAME", kBody);
    // The repetition is inside the container here, so the nested level has to detect duplicates as
    // well.
    Builder twoFrames = Info(RequestParams(0), kBody);
    twoFrames.Tlv("WDI_TLV_ASSOCIATION_REQUEST_FRAME", kBody);
    Builder onlyInfo;
    onlyInfo.Container("WDI_TLV_INCOMING_ASSOCIATION_REQUEST_INFO", info);
    Builder onlyParams;
    onlyParams.Tlv("WDI_TLV_ASSOCIATION_RESPONSE_PARAMETERS", good);
    // An inner TLV whose length runs past its container.
    Builder overrunInner;
    // The first inner TLV is whole: id 0x7D with its 7 bytes. The second, id 0x2E, claims 0x40 =
    // 64 bytes but has 2. Container writes a correct outer length for these 17 bytes, so only a
    // bounds check on the inner level finds it.
    overrunInner.bytes = {0x7D, 0x00, 0x07, 0x00, 0x02, 0xC1, 0x00, 0x00, 0x00, 0x07, 0x00,
                          0x2E, 0x00, 0x40, 0x00, 0x01, 0x02};
    // Dropping one byte leaves the outer request info claiming one byte more than the message
    // holds.
    Bytes truncated = msg(good, info);
    truncated.pop_back();
    // Three kinds of refusal: a wrong size or a repeated TLV is INVALID_DATA, a missing mandatory
    // TLV is FILE_NOT_FOUND, and a header or length that runs past its bounds is BUFFER_OVERFLOW.
    // The empty message counts as missing its mandatory parts.
    const Case cases[] = {
        {"response parameters of 2 bytes", msg({1, 0}, info), NDIS_STATUS_INVALID_DATA},
        {"response parameters of 4 bytes", msg({1, 0, 0, 0}, info), NDIS_STATUS_INVALID_DATA},
        {"request parameters of 6 bytes", msg(good, Info(kPeer, kBody)), NDIS_STATUS_INVALID_DATA},
        {"request parameters of 8 bytes", msg(good, Info(Bytes(8, 1), kBody)), NDIS_STATUS_INVALID_DATA},
        {"Wi-Fi Direct status of 2 bytes", msg(good, info, Builder().Tlv("WDI_TLV_WFD_ASSOCIATION_STATUS", {1, 2}).bytes),
         NDIS_STATUS_INVALID_DATA},
        {"Wi-Fi Direct status of 0 bytes", msg(good, info, Builder().Tlv("WDI_TLV_WFD_ASSOCIATION_STATUS", {}).bytes),
         NDIS_STATUS_INVALID_DATA},
        {"two response parameters", msg(good, info, Builder().Tlv("WDI_TLV_ASSOCIATION_RESPONSE_PARAMETERS", good).bytes),
         NDIS_STATUS_INVALID_DATA},
        {"two request infos", msg(good, info, Builder().Container("WDI_TLV_INCOMING_ASSOCIATION_REQUEST_INFO", info).bytes),
         NDIS_STATUS_INVALID_DATA},
        {"two request frames", msg(good, twoFrames), NDIS_STATUS_INVALID_DATA},
        {"no response parameters", onlyInfo.bytes, NDIS_STATUS_FILE_NOT_FOUND},
        {"no request info", onlyParams.bytes, NDIS_STATUS_FILE_NOT_FOUND},
        {"request info without its frame", msg(good, noFrame), NDIS_STATUS_FILE_NOT_FOUND},
        {"request info without its parameters", msg(good, noParams), NDIS_STATUS_FILE_NOT_FOUND},
        {"the last TLV cut short", truncated, NDIS_STATUS_BUFFER_OVERFLOW},
        {"a TLV header cut short", Bytes{0x97, 0x00, 0x03}, NDIS_STATUS_BUFFER_OVERFLOW},
        {"an inner TLV past its container", msg(good, overrunInner), NDIS_STATUS_BUFFER_OVERFLOW},
        {"nothing", Bytes{}, NDIS_STATUS_FILE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WDI_TASK_SEND_AP_ASSOCIATION_RESPONSE_PARAMETERS p{};
        // Fills the record with junk after it was zeroed. The null and zero checks below then pass
        // only if the parser itself clears the record, even when it refuses the message.
        std::memset(&p, 0xA5, sizeof p);
        // An exact-size copy, so a read past the message shows under ASan.
        std::vector<uint8_t> exact(c.message);
        EXPECT_EQ(Parse(exact, &p), c.status);
        // A refused message leaves nothing behind that points into it.
        EXPECT_EQ(p.AssocRequest, nullptr);
        EXPECT_EQ(p.ResponseIes, nullptr);
        EXPECT_EQ(p.Present, 0u);
    }
    // No record or context: refused without touching anything.
    WDI_TLV_CONTEXT context{};
    // An empty message with a record gives FILE_NOT_FOUND in the table above, so INVALID_PARAMETER
    // here shows that the missing record is noticed first.
    EXPECT_EQ(WdiTlvParseTaskSendApAssociationResponse(0, nullptr, &context, nullptr), NDIS_STATUS_INVALID_PARAMETER);
}

}  // namespace
