// kqsim: runs the driver on the simulated world and prints what happened.
//
// Today's job: load the driver (DriverEntry with a stand-in driver object),
// allocate an adapter block with its sub-blocks, free it again, and show
// that every pool tag is back to zero.  Exit status 0 on success.
//
//   kqsim [--realtime] [--trace]
#include <cstdio>
#include <cstring>
#include <string>

#include "ossim/control.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndis6/Ndis6Driver.h"
#include "sim/world/SimWorld.h"

namespace {

void PrintUsage(const char* when) {
    auto tags = ossim::PoolOutstanding();
    std::printf("  pool %s:", when);
    if (tags.empty()) std::printf(" nothing allocated");
    for (auto& u : tags) {
        std::printf(" %s=%lld block(s)/%lld bytes", ossim::TagName(u.tag).c_str(), (long long)u.blocks,
                    (long long)u.bytes);
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    bool trace = false;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--realtime") == 0) {
            ossim::SetClockMode(ossim::ClockMode::RealTime);
        } else if (std::strcmp(argv[i], "--trace") == 0) {
            trace = true;
        } else {
            std::fprintf(stderr, "usage: kqsim [--realtime] [--trace]\n");
            return 2;
        }
    }
    ossim::SetTraceOutput(trace ? ossim::TraceOutput::Stderr : ossim::TraceOutput::None);
    ossim::NameCurrentThread("kqsim");
    std::printf("kqsim: world %s\n", sim::DefaultWorldName());

    int driverObject = 0;   // stands in for the kernel's driver object
    static char16_t pathText[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\kq5210";
    UNICODE_STRING registryPath;
    registryPath.Buffer = (PWSTR)pathText;
    registryPath.Length = (USHORT)((sizeof(pathText) / sizeof(pathText[0]) - 1) * sizeof(char16_t));
    registryPath.MaximumLength = (USHORT)sizeof(pathText);

    bool ok = true;
    NTSTATUS status = DriverEntry(&driverObject, &registryPath);
    std::printf("DriverEntry: 0x%08x, trace provider %s\n", (unsigned)status,
                WppIsProviderRegistered() ? "registered" : "not registered");
    ok = ok && NT_SUCCESS(status);

    PADAPTER_BLOCK adapter = nullptr;
    status = Ndis6CommonAllocAdapterBlock(nullptr, &adapter);
    std::printf("Ndis6CommonAllocAdapterBlock: 0x%08x, adapter block %zu bytes\n", (unsigned)status,
                sizeof(ADAPTER_BLOCK));
    PrintUsage("after allocation");
    ok = ok && NT_SUCCESS(status) && adapter != nullptr;
    if (adapter != nullptr) {
        NdisCommonFreeAdapter(adapter);
        std::printf("NdisCommonFreeAdapter: done\n");
    }
    PrintUsage("after free");
    const int64_t outstanding = ossim::PoolOutstandingBlocks();
    ok = ok && outstanding == 0;

    DriverUnload(&driverObject);
    std::printf("DriverUnload: trace provider %s\n", WppIsProviderRegistered() ? "registered" : "not registered");

    auto reports = ossim::Reports();
    for (auto& r : reports) std::printf("verifier [%s] %s\n", r.kind.c_str(), r.text.c_str());
    ok = ok && reports.empty();
    std::printf("kqsim: %s\n", ok ? "OK" : "FAILED");
    return ok ? 0 : 1;
}
