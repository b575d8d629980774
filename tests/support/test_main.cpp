// Test entry: every test starts on a clean simulated machine and fails when
// the verifier filed a report the test did not take (ExpectReport).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "os/trace.h"
#include "ossim/control.h"
#include "sim/host/SimHost.h"
#include "sim/host/WdiDump.h"
#include "support/verifier.h"

namespace {

class VerifierListener : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override {
        ossim::ResetForTest();
        // A test that narrowed the trace does not narrow the next one's.
        ossim::SetTraceLevel(0xFFFFFFFFu, TRACE_LEVEL_VERBOSE);
        ossim::NameCurrentThread("test");
        ossim::MarkCurrentThreadAsHost(true);
    }
    void OnTestEnd(const testing::TestInfo&) override {}
};

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new VerifierListener());
    testing::AddGlobalTestEnvironment(new kqtest::VerifierEnvironment());
    // KQ_WDI_DUMP=FILE: every simulated host's messages go to FILE (the
    // conformance table runs its test scenarios so).
    static sim::WdiDump dump;
    if (const char* path = std::getenv("KQ_WDI_DUMP"); path != nullptr && *path != 0) {
        std::string error;
        if (!dump.Open(path, &error)) {
            std::fprintf(stderr, "KQ_WDI_DUMP: %s\n", error.c_str());
            return 2;
        }
        sim::SimHost::SetProcessDump(&dump);
    }
    const int rc = RUN_ALL_TESTS();
    std::string error;
    if (dump.IsOpen() && !dump.Close(&error)) {
        std::fprintf(stderr, "KQ_WDI_DUMP: %s\n", error.c_str());
        return 2;
    }
    return rc;
}
