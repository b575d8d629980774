// kqsim: runs the driver on the simulated world and prints what happened.
//
//   kqsim [COMMAND] [--world FILE] [--pcap FILE] [--firmware DIR] [--realtime] [-v]
//
// Commands (one file each):
//   scan    open the adapter, scan the world, print the networks found
//   info    open an adapter on the simulated chip, show what it reports and
//           the capabilities the host received, close and free it
//   alloc   allocate and free an adapter block, show the pool accounting
// With no command the runner does its main job (the first row below).
#include <cstdio>
#include <cstring>

#include "kqsim.h"
#include "ossim/control.h"
#include "ossim/firmware.h"
#include "sim/fwimage/FwImage.h"
#include "sim/world/SimWorld.h"

namespace {

struct Command {
    const char* name;
    int (*run)(const kqsim::Options&);
    const char* what;
};

// The first row is the default job.
const Command kCommands[] = {
    {"scan", kqsim::RunScan, "open the adapter, scan the world, print the networks found"},
    {"info", kqsim::RunInfo, "open an adapter, show firmware, address, channels and capabilities, close and free it"},
    {"alloc", kqsim::RunAlloc, "allocate and free an adapter block, show the pool accounting"},
};

int Usage() {
    std::fprintf(stderr, "usage: kqsim [COMMAND] [--world FILE] [--pcap FILE] [--firmware DIR] [--realtime] [-v]\n"
                         "commands:\n");
    for (const Command& c : kCommands) std::fprintf(stderr, "  %-8s %s\n", c.name, c.what);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    kqsim::Options options;
    const Command* command = &kCommands[0];
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--realtime") == 0) {
            options.realtime = true;
        } else if (std::strcmp(arg, "-v") == 0 || std::strcmp(arg, "--trace") == 0) {
            options.verbose = true;
        } else if ((std::strcmp(arg, "--world") == 0 || std::strcmp(arg, "--pcap") == 0) && i + 1 < argc) {
            (arg[2] == 'w' ? options.world : options.pcap) = argv[++i];
        } else if (std::strcmp(arg, "--firmware") == 0 && i + 1 < argc) {
            options.firmware = argv[++i];
        } else if (arg[0] != '-' && i == 1) {
            command = nullptr;
            for (const Command& c : kCommands) {
                if (std::strcmp(arg, c.name) == 0) command = &c;
            }
            if (command == nullptr) return Usage();
        } else {
            return Usage();
        }
    }
    if (options.realtime) ossim::SetClockMode(ossim::ClockMode::RealTime);
    ossim::SetTraceOutput(options.verbose ? ossim::TraceOutput::Stderr : ossim::TraceOutput::None);
    // The driver's whole trace with -v; errors and warnings otherwise.
    if (options.verbose) ossim::SetTraceLevel(0xFFFFFFFFu, TRACE_LEVEL_VERBOSE);
    ossim::NameCurrentThread("kqsim");
    // Every adapter the runner opens downloads these images.
    ossim::SetFirmwareFolder(options.firmware.empty() ? sim::fwimage::BuildFirmwareFolder() : options.firmware);
    std::printf("kqsim: world %s\n", options.world.empty() ? sim::DefaultWorldName() : options.world.c_str());
    return command->run(options);
}
