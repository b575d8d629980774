// `kqsim connect` on the transition world (sim/world/worlds/transition.json):
// the access point's timeline sends a beacon measurement request, which the
// host answers, then a BSS transition request naming the second access
// point, which the host accepts before it roams there.
#include "kq_build_paths.h"
#include <gtest/gtest.h>

#include "support/run_command.h"

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

using KqsimRun = kqtest::CommandRun;

KqsimRun Kqsim(const std::string& args) { return kqtest::RunKqsim(args); }

TEST(KqsimTransition, ABssTransitionRequestMovesTheConnectedStation) {
    const std::string world = std::string(KQ_REFERENCE_DIR) + "/../../sim/world/worlds/transition.json";
    KqsimRun r = Kqsim("connect KqMove --world " + world + " --hold 6");
    EXPECT_EQ(r.status, 0) << r.output;
    const char* lines[] = {
        "associate: 02:4b:51:00:40:01, status 0 (success)\n",
        "measurement: beacon request from 02:4b:51:00:40:01 answered, status 0x00000000\n",
        "transition: 02:4b:51:00:40:01 asks to move to 02:4b:51:00:40:02 on channel 149\n",
        "transition: accepted, response status 0x00000000\n",
        "associate: 02:4b:51:00:40:02, status 0 (success)\n",
        "roam: status 0x00000000\n",
        "disassociated: 02:4b:51:00:40:02, reason 3",
    };
    size_t at = 0;
    for (const char* l : lines) {
        size_t found = r.output.find(l, at);
        ASSERT_NE(found, std::string::npos) << "missing, in order: " << l << "\n" << r.output;
        at = found;
    }
}

}  // namespace
