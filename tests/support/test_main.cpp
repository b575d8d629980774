// Test entry: every test starts on a clean simulated machine and fails when
// the verifier filed a report the test did not take (ExpectReport).
#include <gtest/gtest.h>

#include "os/trace.h"
#include "ossim/control.h"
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
    return RUN_ALL_TESTS();
}
