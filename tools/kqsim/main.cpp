// kqsim: runs the driver on the simulated world and prints what happened.
#include <cstdio>

#include "sim/world/SimWorld.h"

int main() {
    std::printf("kqsim: world %s\n", sim::DefaultWorldName());
    return 0;
}
