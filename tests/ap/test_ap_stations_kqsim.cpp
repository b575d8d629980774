// `kqsim ap --stations N` as a user runs it: N simulated stations join the
// access point (WPA2: each 4-way handshake), pass data, one dozes, one goes
// silent until it is aged out, one leaves; each join and leave is printed as
// the host is told of it, then a line a station; nothing is left at the
// close and the passphrase never shows.  Without stations the run is the
// beacons alone; a count out of range is refused.
#include <gtest/gtest.h>

#include <string>

#include "support/run_command.h"

namespace {

size_t Count(const std::string& out, const std::string& text) {
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) n++;
    return n;
}
bool Has(const std::string& out, const std::string& text) { return Count(out, text) != 0; }

TEST(ApStationsKqsim, StationsJoinPassDataDozeAgeAndLeave) {
    struct Case {
        const char* args;
        int stations;
        bool wpa2;
    } cases[] = {
        {"ap KqOpenAp --channel 6 --hold 0.3", 3, false},
        {"ap KqSoftAp --passphrase kq-soft-ap-secret --channel 36 --hold 0.3 --stations 3", 3, true},
        {"ap KqSoftAp --passphrase kq-soft-ap-secret --channel 11 --hold 0.3 --stations 1", 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        kqtest::CommandRun r = kqtest::RunKqsim(c.args);
        const std::string& out = r.output;
        EXPECT_EQ(r.status, 0) << out;
        EXPECT_EQ(Count(out, "join: 02:c1:00:00:00:0"), (size_t)c.stations) << out;
        EXPECT_EQ(Count(out, "4-way handshake done"), c.wpa2 ? (size_t)c.stations : 0u) << out;
        EXPECT_EQ(Count(out, "\nstation 02:c1:00:00:00:0"), (size_t)c.stations) << out;
        EXPECT_TRUE(Has(out, "leave: 02:c1:00:00:00:01 at ")) << out;
        EXPECT_TRUE(Has(out, "disassociated, reason 8 (DISASSOC_STA_HAS_LEFT: the sender is leaving the BSS)")) << out;
        if (c.stations >= 3) {
            EXPECT_TRUE(Has(out, "doze: 02:c1:00:00:00:02: 3 frames for it buffered (0 delivered while it dozed), "
                                 "1 on PS-Poll, 2 on waking"))
                << out;
            EXPECT_TRUE(Has(out, "age: 02:c1:00:00:00:03 aged out after ")) << out;
            EXPECT_TRUE(Has(out, "leave: 02:c1:00:00:00:03")) << out;
            EXPECT_TRUE(Has(out, "removed by the access point")) << out;
            // Two stations each got one frame routed on by the host from the one before it.
            EXPECT_EQ(Count(out, "relayed 1 from it and 1 to it"), 3u) << out;
        }
        EXPECT_EQ(Count(out, "leave: "), c.stations >= 3 ? 2u : 1u) << out;
        EXPECT_TRUE(Has(out, "stop: status 0x00000000")) << out;
        EXPECT_TRUE(Has(out, "pool tags left: 0")) << out;
        EXPECT_FALSE(Has(out, "kq-soft-ap-secret")) << "the passphrase was printed";
    }
}

TEST(ApStationsKqsim, NoStationsAndCountsOutOfRange) {
    kqtest::CommandRun none = kqtest::RunKqsim("ap KqOpenAp --channel 6 --hold 0.3 --stations 0");
    EXPECT_EQ(none.status, 0) << none.output;
    EXPECT_FALSE(Has(none.output, "stations:")) << none.output;
    EXPECT_TRUE(Has(none.output, "stop: status 0x00000000")) << none.output;
    for (const char* args : {"ap KqOpenAp --stations 9", "ap KqOpenAp --stations -1", "ap KqOpenAp --stations x"}) {
        kqtest::CommandRun r = kqtest::RunKqsim(args);
        EXPECT_EQ(r.status, 2) << args << "\n" << r.output;
    }
}

}  // namespace
