// Writes the four firmware images into the folder given as its argument.
#include <cstdio>

#include "sim/fwimage/FwImage.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kq_fwimage <folder>\n");
        return 2;
    }
    if (!sim::fwimage::WriteDefaultImages(argv[1])) {
        std::fprintf(stderr, "kq_fwimage: cannot write into %s\n", argv[1]);
        return 1;
    }
    return 0;
}
