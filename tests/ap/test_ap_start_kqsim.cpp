// `kqsim ap` as a user runs it: an open and a WPA2 access point started,
// their beacons shown and counted, the stop, nothing left at the close; and
// the arguments it refuses.  The passphrase never shows in the output.
#include <gtest/gtest.h>

#include "support/run_command.h"

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

using KqsimRun = kqtest::CommandRun;

KqsimRun Kqsim(const std::string& args) { return kqtest::RunKqsim(args); }

bool Has(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }

TEST(ApStartKqsim, StartsShowsTheBeaconsAndStops) {
    struct Case {
        const char* args;
        const char* security;
        const char* channel;
    } cases[] = {
        {"ap KqOpenAp --channel 11 --hold 1", "open", "channel 11"},
        {"ap KqSoftAp --passphrase kq-soft-ap-secret --channel 36 --hold 1", "WPA2-PSK (CCMP)", "channel 36"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        KqsimRun r = Kqsim(c.args);
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_TRUE(Has(r.output, c.security)) << r.output;
        EXPECT_TRUE(Has(r.output, "ap: start status 0x00000000")) << r.output;
        EXPECT_TRUE(Has(r.output, std::string("beacon: 1 at ")) && Has(r.output, c.channel)) << r.output;
        EXPECT_TRUE(Has(r.output, "beacons in 1.0 s (every 102.4 ms)")) << r.output;
        EXPECT_TRUE(Has(r.output, "stop: status 0x00000000")) << r.output;
        EXPECT_TRUE(Has(r.output, "ap: 0 beacons in the 0.5 s after the stop")) << r.output;
        EXPECT_TRUE(Has(r.output, "pool tags left: 0")) << r.output;
        EXPECT_FALSE(Has(r.output, "kq-soft-ap-secret")) << "the passphrase was printed";
    }
}

TEST(ApStartKqsim, RefusesWhatItCannotStart) {
    for (const char* args : {"ap", "ap KqSoftAp --channel 300", "ap KqSoftAp --passphrase short",
                             "ap 123456789012345678901234567890123", "ap KqSoftAp --count 3"}) {
        KqsimRun r = Kqsim(args);
        EXPECT_EQ(r.status, 2) << args << "\n" << r.output;
    }
}

}  // namespace
