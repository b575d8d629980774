// kqsim connects to and pings over the WPA3-only network of the wpa3 world
// file as it does over WPA2: the SAE exchange on the air, the 4-way
// handshake with its PMK, the echo replies; a wrong passphrase fails, and
// the runner says the access point never confirmed.
#include "kq_build_paths.h"
#include <gtest/gtest.h>

#include "support/run_command.h"
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

using KqRun = kqtest::CommandRun;

// kqsim on the wpa3 world file.
KqRun Kqsim(const std::string& args) {
    std::string world = KQ_WORLDS_DIR "/wpa3.json";
    return kqtest::RunKqsim(args + " --world '" + world + "'");
}

// Each of `lines` appears, in this order.
void InOrder(const std::string& out, std::initializer_list<const char*> lines) {
    size_t at = 0;
    for (const char* l : lines) {
        size_t found = out.find(l, at);
        ASSERT_NE(found, std::string::npos) << "missing after offset " << at << ": " << l << "\n" << out;
        at = found + 1;
    }
}

TEST(KqsimWpa3, ConnectAndPingOverSae) {
    KqRun c = Kqsim("ping KqWpa3 --passphrase kq-wpa3-sae --count 2");
    EXPECT_EQ(c.status, 0) << c.output;
    InOrder(c.output, {
                          "found \"KqWpa3\" 02:4b:51:00:00:31 on channel 36 (5 GHz)",
                          "WPA3-SAE",
                          "authenticate: request to 02:4b:51:00:00:31, SAE, sequence 1",
                          "authenticate: 02:4b:51:00:00:31 answers SAE sequence 1, status 0 (SUCCESS)",
                          "authenticate: request to 02:4b:51:00:00:31, SAE, sequence 2",
                          "authenticate: 02:4b:51:00:00:31 answers SAE sequence 2, status 0 (SUCCESS)",
                          "associate: 02:4b:51:00:00:31, status 0 (success)",
                          "connect: status 0x00000000",
                          "sae: commit and confirm with 02:4b:51:00:00:31 done",
                          "keys: 4-way handshake with 02:4b:51:00:00:31 done",
                          "ping: 2/2 received, 0 lost",
                      });
    EXPECT_EQ(c.output.find("kq-wpa3-sae"), std::string::npos) << "the passphrase is never printed";
}

TEST(KqsimWpa3, WrongPassphraseFails) {
    KqRun c = Kqsim("connect KqWpa3 --passphrase wrong-passphrase --hold 1");
    EXPECT_EQ(c.status, 1) << c.output;
    EXPECT_EQ(c.output.find("associate: 02:4b:51:00:00:31, status 0"), std::string::npos) << c.output;
    // The access point keeps its confirm back from a commit of another
    // password: the runner says what that silence means.
    EXPECT_NE(c.output.find("sae: the access point never confirmed SAE: wrong passphrase?\n"), std::string::npos)
        << c.output;
    EXPECT_EQ(c.output.find("answers SAE sequence 2"), std::string::npos) << c.output;
}

}  // namespace
