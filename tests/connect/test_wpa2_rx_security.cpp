// The station's receive security rules, each in a case where it alone
// decides, over a WPA2 (CCMP) link keyed through the host's 4-way
// handshake, the frames sent by the access point on the air: fragments
// whose packet numbers skip one are not joined (the same fragments
// numbered in turn are), a plaintext frame on the protected link is
// dropped, and a unicast frame sent again with its packet number is dropped
// by the chip's decryption (the driver keeps no unicast packet number).
#include "test_wpa2_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sim::air::ApData;

class Wpa2RxSecurityTest : public wpatest::WpaEndToEndTest {
protected:
    // Frames the host took whose payload ends in `tag` (the tagged MSDUs).
    size_t HostCopies(uint8_t tag) {
        size_t n = 0;
        for (const auto& f : station->Host().Received()) n += f.bytes.size() > 40 && f.bytes.back() == tag;
        return n;
    }
};

TEST_F(Wpa2RxSecurityTest, EachRuleAloneDecidesOverACcmpLink) {
    world = sim::DefaultWorld();
    const wpatest::Case link = {"CCMP", "home-2g", sim::kCipherCcmp, sim::kCipherCcmp};
    Connect(link);
    if (HasFatalFailure()) return;
    ApData* ap = station->Air().DataOf(link.ap);
    ASSERT_NE(ap, nullptr);
    struct Case {
        const char* what;
        uint8_t tag;
        std::function<void()> send;
        size_t delivered;
    };
    const Case cases[] = {
        {"fragments with consecutive packet numbers", 0xE1, [&] { ap->SendFragmented(ApData::TaggedMsdu(0xE1, 60), 2); }, 1},
        {"fragments whose packet numbers skip one", 0xE2,
         [&] { ap->SendFragmentedSkippingPn(ApData::TaggedMsdu(0xE2, 60), 2); }, 0},
        {"a protected frame", 0xE3, [&] { ap->SendMsdu(ApData::TaggedMsdu(0xE3)); }, 1},
        {"a plaintext frame on the protected link", 0xE4, [&] { ap->SendPlainMsdu(ApData::TaggedMsdu(0xE4)); }, 0},
        {"a protected frame sent again with its packet number", 0xE5,
         [&] {
             ap->SendMsdu(ApData::TaggedMsdu(0xE5));
             const Bytes sent = ap->LastSent();
             station->Service(20 * 10000);
             ASSERT_TRUE(ap->Replay(sent));
         },
         1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        k.send();
        ServeUntil([&] { return HostCopies(k.tag) > k.delivered; }, 100 * 10000);
        EXPECT_EQ(HostCopies(k.tag), k.delivered);
    }
    // The link still carries data.
    ap->SendMsdu(ApData::TaggedMsdu(0xE6));
    EXPECT_TRUE(ServeUntil([&] { return HostCopies(0xE6) == 1; }, 100 * 10000));
}

}  // namespace
