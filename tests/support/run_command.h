// Runs a shell command for the tests that drive a tool (kqsim, tshark) and
// read what it printed.
#pragma once

#include "kq_build_paths.h"
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace kqtest {

struct CommandRun {
    int status = -1;      // the exit status; -1 when it did not exit normally
    std::string output;   // stdout and stderr together
};

inline CommandRun RunCommand(const std::string& command) {
    CommandRun r;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) {
        r.output = "popen failed";
        return r;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) r.output.append(buf, n);
    int raw = pclose(p);
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return r;
}

#ifdef KQ_KQSIM_PATH
// `kqsim <args>` of this build.
inline CommandRun RunKqsim(const std::string& args) { return RunCommand(std::string(KQ_KQSIM_PATH) + " " + args); }
#endif

}  // namespace kqtest
