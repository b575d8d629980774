// kqsim alloc: allocate an adapter block with its sub-blocks, free it again,
// and show that every pool tag is back to zero.
#include <cstdio>

#include "kqsim.h"
#include "report.h"
#include "ossim/control.h"
#include "platform/ndis6/Ndis6Adapter.h"

namespace kqsim {

int RunAlloc(const Options& options) {
    // No host takes part: a dump asked for stays empty.
    sim::WdiDump dump;
    if (!OpenWdiDump(options, &dump)) return 2;
    bool ok = LoadDriver();
    PADAPTER_BLOCK adapter = nullptr;
    NTSTATUS status = Ndis6CommonAllocAdapterBlock(nullptr, &adapter);
    std::printf("Ndis6CommonAllocAdapterBlock: 0x%08x, adapter block %zu bytes\n", (unsigned)status,
                sizeof(ADAPTER_BLOCK));
    Doc()["adapter_block"] = {{"status", HexStatus(status)}, {"bytes", sizeof(ADAPTER_BLOCK)}};
    PrintPoolUsage("after allocation");
    ok = ok && NT_SUCCESS(status) && adapter != nullptr;
    if (adapter != nullptr) {
        NdisCommonFreeAdapter(adapter);
        std::printf("NdisCommonFreeAdapter: done\n");
    }
    PrintPoolUsage("after free");
    ok = ok && ossim::PoolOutstandingBlocks() == 0;
    ok = UnloadDriver() && ok;
    ok = CloseWdiDump(options, &dump) && ok;
    std::printf("kqsim: %s\n", ok ? "OK" : "FAILED");
    return ok ? 0 : 1;
}

}  // namespace kqsim
