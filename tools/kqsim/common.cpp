#include <cstdio>

#include "kqsim.h"
#include "ossim/control.h"
#include "platform/ndis6/Ndis6Driver.h"

namespace kqsim {
namespace {
int g_driverObject = 0;   // stands in for the kernel's driver object
}

bool LoadDriver() {
    static char16_t pathText[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\kq5210";
    UNICODE_STRING registryPath;
    registryPath.Buffer = (PWSTR)pathText;
    registryPath.Length = (USHORT)((sizeof(pathText) / sizeof(pathText[0]) - 1) * sizeof(char16_t));
    registryPath.MaximumLength = (USHORT)sizeof(pathText);
    NTSTATUS status = DriverEntry(&g_driverObject, &registryPath);
    std::printf("DriverEntry: 0x%08x, trace provider %s\n", (unsigned)status,
                WppIsProviderRegistered() ? "registered" : "not registered");
    return NT_SUCCESS(status);
}

bool UnloadDriver() {
    DriverUnload(&g_driverObject);
    std::printf("DriverUnload: trace provider %s\n", WppIsProviderRegistered() ? "registered" : "not registered");
    auto reports = ossim::Reports();
    for (auto& r : reports) std::printf("verifier [%s] %s\n", r.kind.c_str(), r.text.c_str());
    return reports.empty();
}

bool LoadWorld(const Options& options, sim::World* world) {
    if (options.world.empty()) {
        *world = sim::DefaultWorld();
        return true;
    }
    sim::WorldResult loaded = sim::LoadWorld(options.world);
    if (!loaded.ok()) {
        std::fprintf(stderr, "kqsim: %s\n", loaded.error.c_str());
        return false;
    }
    *world = *loaded.world;
    return true;
}

void PrintPoolUsage(const char* when) {
    auto tags = ossim::PoolOutstanding();
    std::printf("  pool %s:", when);
    if (tags.empty()) std::printf(" nothing allocated");
    for (auto& u : tags) {
        std::printf(" %s=%lld block(s)/%lld bytes", ossim::TagName(u.tag).c_str(), (long long)u.blocks,
                    (long long)u.bytes);
    }
    std::printf("\n");
}

}  // namespace kqsim
