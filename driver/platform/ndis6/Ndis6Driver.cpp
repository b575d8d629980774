// Driver entry and unload.
#include "Common/KqBase.h"
#include "platform/ndis6/Ndis6Driver.h"
#include "platform/wdi/WdiMiniport.h"

// {6B1C0B6E-52A7-4F3C-9D2E-5A2710C0FFEE}
constexpr GUID KqTraceProviderGuidValue = {
    0x6B1C0B6Eu, 0x52A7u, 0x4F3Cu, {0x9D, 0x2E, 0x5A, 0x27, 0x10, 0xC0, 0xFF, 0xEE}};
const GUID KqTraceProviderGuid = KqTraceProviderGuidValue;

extern "C" NTSTATUS KQ_API DriverEntry(PVOID driverObject, PCUNICODE_STRING registryPath) {
    // Tracing comes up before the registration, so that a failed registration can still be
    // reported through it.
    WppInitTracing(driverObject, registryPath, &KqTraceProviderGuid);
    DBG_FUNC_ENTRY();

    NTSTATUS status = WdiRegisterMiniportDriver((PDRIVER_OBJECT)driverObject, registryPath);

    if (!NT_SUCCESS(status)) {
        DBG_ERROR(DBG_COMP_INIT, "registration failed 0x%08x", (unsigned)status);
        // Windows does not call the unload routine of a driver whose DriverEntry failed, so
        // tracing has to be taken down here before returning.
        WppCleanup(driverObject);
        return status;
    }
    DBG_FUNC_EXIT(status);
    return status;
}

extern "C" void KQ_API DriverUnload(PVOID driverObject) {
    DBG_FUNC_ENTRY();
    DBG_FUNC_EXIT(STATUS_SUCCESS);
    // Cleanup comes last: the two traces above still need the provider.
    WppCleanup(driverObject);
}
