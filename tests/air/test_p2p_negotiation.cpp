// The air peers' group-formation exchanges between two of them, frame by
// frame: the GO negotiation statuses a responder gives (0, "information
// unavailable", both intents 15, no common channel), the confirmation with
// the same token and the role both sides take (the tie-breaker when the
// intents are equal), and the provision discovery answer's config method.
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "sim/air/P2pDevice.h"

namespace {

using namespace sim::air;

// One end of an exchange without radio or clock: frames the negotiation sends are collected in
// sent, and work it puts off waits in later. Both callbacks hold this, so a Side must stay where
// it was built. The negotiation is declared last and so destroyed first, while the containers its
// callbacks use still exist.
struct Side {
    P2pDeviceConfig config;
    std::vector<Bytes> sent;
    std::deque<std::function<void()>> later;
    std::unique_ptr<P2pNegotiation> n;
    Side(const char* name, uint8_t last, P2pNegotiationConfig neg) {
        config.name = name;
        config.deviceAddress = MacAddress{{0x02, 0x4B, 0x50, 0x00, 0x00, last}};
        config.deviceName = name;
        // The send callback always reports success, and the scheduling callback ignores the delay
        // it is given, so only the order of delayed work counts here.
        n = std::make_unique<P2pNegotiation>(
            config, neg, [this](const Bytes& f) { sent.push_back(f); return true; },
            [this](int64_t, std::function<void()> fn) { later.push_back(std::move(fn)); });
    }
    // Each function is moved out and removed from the queue before it runs, because it may add
    // further work. The loop goes on until nothing is left, including what was added on the way.
    void RunLater() {
        while (!later.empty()) {
            auto fn = std::move(later.front());
            later.pop_front();
            fn();
        }
    }
};

// Hands `from`'s last frame to `to` and runs `to`'s answer.
void Deliver(Side& from, Side& to) {
    // A failed ASSERT here leaves only this helper, not the test that called it.
    ASSERT_FALSE(from.sent.empty());
    ASSERT_TRUE(to.n->OnFrame(from.sent.back(), Channel::Ghz24(6), 0));
    // The answer may have been put off, so the queue is run now; afterwards it is the last entry
    // of to.sent, ready for the next Deliver in the other direction.
    to.RunLater();
}

// Searches the log from its newest entry: with sent true for the last frame this side sent, with
// false for the last one it received. The result is empty if there is none.
std::optional<P2pExchangeFrame> Last(const Side& s, bool sent) {
    auto log = s.n->Log();
    for (auto it = log.rbegin(); it != log.rend(); ++it) {
        if (it->sent == sent) return *it;
    }
    return std::nullopt;
}

TEST(P2pNegotiationPeer, TheResponderStatusByCase) {
    struct Case {
        const char* name;
        uint8_t ourIntent, theirIntent;
        bool infoUnavailable;
        std::optional<std::vector<uint8_t>> theirChannels;
        uint8_t status;
    } cases[] = {
        {"a success", 4, 9, false, std::nullopt, p2pstatus::kSuccess},
        {"information unavailable", 4, 9, true, std::nullopt, p2pstatus::kInfoUnavailable},
        {"both intents 15", 15, 15, false, std::nullopt, p2pstatus::kBothGoIntent15},
        {"no common channel", 4, 9, false, std::vector<uint8_t>{149, 153}, p2pstatus::kNoCommonChannels},
    };
    for (const Case& c : cases) {
        P2pNegotiationConfig a, b;
        a.intent = c.ourIntent;
        b.intent = c.theirIntent;
        b.answerInfoUnavailable = c.infoUnavailable;
        b.channels = c.theirChannels;
        Side us("us", 1, a), them("them", 2, b);
        // The test picks the token, 17, so it can check that the response and the confirmation
        // carry the same one.
        us.n->StartGoNegotiation(them.config.deviceAddress, 17, true);
        Deliver(us, them);
        auto rsp = Last(them, true);
        ASSERT_TRUE(rsp.has_value()) << c.name;
        EXPECT_EQ(rsp->subtype, p2pframe::kGoNegResponse) << c.name;
        EXPECT_EQ(rsp->token, 17) << c.name;
        EXPECT_EQ(rsp->status, c.status) << c.name;
        Deliver(them, us);
        auto next = Last(us, true);
        ASSERT_TRUE(next.has_value());
        if (c.status == p2pstatus::kSuccess) {
            EXPECT_EQ(next->subtype, p2pframe::kGoNegConfirm) << c.name;
            EXPECT_EQ(next->token, 17) << c.name;
            EXPECT_EQ(us.n->GroupOwner(), std::optional<bool>(false)) << c.name << ": 4 under 9";
            // The confirmation has not been handed to this side, so it must know its role from the
            // time it answered.
            EXPECT_EQ(them.n->GroupOwner(), std::optional<bool>(true)) << c.name;
        } else {
            // After a refusal this side sends nothing more, so its last sent frame is still the
            // request.
            EXPECT_EQ(next->subtype, p2pframe::kGoNegRequest) << c.name << ": no confirmation after a refusal";
            EXPECT_FALSE(us.n->GroupOwner().has_value()) << c.name;
        }
    }
}

// The side that is to own the group names it in its response (Group ID:
// its device address, then the SSID); the side that is not names none.
TEST(P2pNegotiationPeer, OnlyTheFutureOwnersResponseCarriesTheGroupId) {
    // Against our intent of 4, a 9 makes the responder the owner and a 2 makes it the client.
    for (uint8_t theirIntent : {9, 2}) {
        P2pNegotiationConfig a, b;
        a.intent = 4;
        b.intent = theirIntent;
        Side us("us", 1, a), them("them", 2, b);
        us.n->StartGoNegotiation(them.config.deviceAddress, 5, true);
        Deliver(us, them);
        ASSERT_FALSE(them.sent.empty());
        const Bytes& f = them.sent.back();
        // The 24-byte header is followed by category, action, three OUI bytes and the OUI type,
        // which puts the subtype at offset 30, the token at 31 and the first element at 32.
        ASSERT_GT(f.size(), 32u);
        ASSERT_EQ(f[30], p2pframe::kGoNegResponse);
        auto attrs = JoinP2pAttributes(WalkElements(std::span<const uint8_t>(f).subspan(32)));
        ASSERT_TRUE(attrs.has_value());
        auto id = FindP2pAttribute(*attrs, 15);
        if (theirIntent < 4) {
            EXPECT_FALSE(id.has_value()) << "a client-to-be names no group";
            continue;
        }
        ASSERT_TRUE(id.has_value());
        ASSERT_GT(id->size(), 6u);
        EXPECT_TRUE(std::equal(id->begin(), id->begin() + 6, them.config.deviceAddress.b.begin()));
        const std::string ssid(id->begin() + 6, id->end());
        EXPECT_EQ(ssid.rfind("DIRECT-", 0), 0u) << ssid;
        // "DIRECT-" takes seven characters and two more follow it, so the part made from the
        // device name starts at index 9.
        EXPECT_EQ(ssid.substr(9), "-them") << ssid;
        EXPECT_EQ(Bytes(id->begin() + 6, id->end()), them.n->GroupSsid());
    }
}

TEST(P2pNegotiationPeer, EqualIntentsFollowTheRequestsTieBreaker) {
    // With both intents at 7 only the request's tie-breaker decides: set, the requester owns the
    // group; clear, the responder does. The two sides must always come out opposite.
    for (bool tie : {true, false}) {
        P2pNegotiationConfig a, b;
        a.intent = b.intent = 7;
        Side us("us", 1, a), them("them", 2, b);
        us.n->StartGoNegotiation(them.config.deviceAddress, 3, tie);
        Deliver(us, them);
        Deliver(them, us);
        EXPECT_EQ(us.n->GroupOwner(), std::optional<bool>(tie)) << "tie-breaker " << tie;
        EXPECT_EQ(them.n->GroupOwner(), std::optional<bool>(!tie)) << "tie-breaker " << tie;
    }
}

TEST(P2pNegotiationPeer, ProvisionDiscoveryAnswersWithTheMethodItSupports) {
    struct {
        uint16_t asked, answered;
    } cases[] = {{wpsmethod::kPushButton, wpsmethod::kPushButton},
                 {wpsmethod::kDisplay, wpsmethod::kDisplay},
                 {wpsmethod::kKeypad, wpsmethod::kKeypad},
                 {0x0004, 0}};   // label: not one of its methods
    // A supported method comes back unchanged and an unsupported one comes back as 0. It is
    // checked twice, in the responder's log as sent and in the requester's log as received.
    for (const auto& c : cases) {
        Side us("us", 1, {}), them("them", 2, {});
        us.n->StartProvisionDiscovery(them.config.deviceAddress, 9, c.asked);
        Deliver(us, them);
        auto rsp = Last(them, true);
        ASSERT_TRUE(rsp.has_value());
        EXPECT_EQ(rsp->subtype, p2pframe::kProvisionResponse);
        EXPECT_EQ(rsp->token, 9);
        EXPECT_EQ(rsp->configMethod, std::optional<uint16_t>(c.answered)) << "asked 0x" << std::hex << c.asked;
        Deliver(them, us);
        EXPECT_EQ(Last(us, false)->configMethod, std::optional<uint16_t>(c.answered));
    }
}

}  // namespace
