// Frames sent at one virtual instant contend for the channel in a fixed
// order (sender name, then each sender's own order), whatever order their
// senders called Transmit in; the channel's free time counts them at once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ossim/control.h"
#include "sim/air/Airtime.h"
#include "sim/air/Medium.h"

namespace {

using sim::air::Channel;
using sim::air::Medium;
using sim::air::RadioOptions;
using Bytes = std::vector<uint8_t>;

// A 200-byte data frame to 02:00:00:00:00:09 carrying `mark` in its body.
Bytes Data(uint8_t mark) {
    Bytes f(200, 0);
    f[0] = 0x08;
    f[1] = 0x01;
    const uint8_t to[6] = {0x02, 0, 0, 0, 0, 0x09};
    std::copy(to, to + 6, f.begin() + 4);
    f[30] = mark;
    return f;
}

TEST(AirInstantOrder, FramesOfOneInstantContendBySenderNotByCallOrder) {
    Medium medium;
    medium.SetAirtime(true);
    const Channel ch = Channel::Ghz5(36);
    auto make = [&](const char* name) {
        RadioOptions o;
        o.name = name;
        auto r = medium.AddRadio(o);
        r->Tune(ch);
        return r;
    };
    // Added in the other order than their names sort: the name decides.
    auto b = make("sender-b");
    auto a = make("sender-a");
    auto rx = make("listener");
    const uint32_t exchangeUs = sim::air::ExchangeAirtimeUs(sim::air::BasicRate(ch.band), 200, true, ch.band);

    struct Round {
        const char* what;
        std::vector<std::pair<bool, uint8_t>> sends;   // (from a, mark) in call order
    } rounds[] = {
        {"b called first", {{false, 0xB1}, {true, 0xA1}, {true, 0xA2}}},
        {"a called first", {{true, 0xA1}, {true, 0xA2}, {false, 0xB1}}},
        {"b between a's", {{true, 0xA1}, {false, 0xB1}, {true, 0xA2}}},
    };
    for (const Round& r : rounds) {
        const int64_t t0 = ossim::Now100ns();
        for (const auto& [fromA, mark] : r.sends) ASSERT_TRUE((fromA ? a : b)->Transmit(Data(mark)));
        // Counted before the instant is over, in any order.
        EXPECT_EQ(medium.FreeAt100ns(ch), t0 + 3 * 10 * (int64_t)exchangeUs) << r.what;
        std::vector<sim::air::RxFrame> got;
        while (got.size() < 3 && rx->WaitReceive(100000)) {
            while (auto f = rx->Pop()) got.push_back(*f);
        }
        ASSERT_EQ(got.size(), 3u) << r.what;
        const uint8_t expected[3] = {0xA1, 0xA2, 0xB1};
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(got[i].frame[30], expected[i]) << r.what << ", frame " << i;
            EXPECT_EQ(got[i].time100ns, t0 + i * 10 * (int64_t)exchangeUs) << r.what << ", frame " << i;
        }
        EXPECT_EQ(medium.FreeAt100ns(ch), t0 + 3 * 10 * (int64_t)exchangeUs) << r.what;
        // The next round on a free channel.
        ossim::SleepFor100ns(10000);
    }
}

}  // namespace
