// Writes the simulated platform's power-limit files: kq_pwrlimit <text> <folder>.
#include <cstdio>

#include "sim/pwrlimit/PwrLimitFile.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: kq_pwrlimit <table.txt> <folder>\n");
        return 2;
    }
    if (!sim::pwrlimit::WriteFiles(argv[1], argv[2])) {
        std::fprintf(stderr, "kq_pwrlimit: cannot write the power-limit files into %s\n", argv[2]);
        return 1;
    }
    return 0;
}
