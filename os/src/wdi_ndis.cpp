// The NDIS side of the WDI miniport model: version, driver registration and
// status indications, with the simulation control of ossim/wdi.h.
#include <mutex>

#include "ossim/control.h"
#include "ossim/wdi.h"

namespace {

// Guards the state below. It is not recursive, so code that already holds it must use the globals
// directly and not the locking accessors.
std::mutex g_lock;
uint32_t g_ndisVersion = 0x0006001E;
ossim::WdiRegistration g_reg;
// One-shot fault: armed by FailNextWdiRegistration and consumed by the next registration that
// passes its argument checks.
bool g_failNext = false;
NDIS_STATUS g_failStatus = NDIS_STATUS_FAILURE;
bool g_failReturnsHandle = false;
ossim::StatusIndicationSink g_sink;
// The handle NDIS hands out: any non-NULL value the driver treats as opaque.
int g_handleCookie;

}  // namespace

namespace ossim {

void SetNdisVersion(uint32_t version) {
    std::lock_guard<std::mutex> g(g_lock);
    g_ndisVersion = version;
}
uint32_t GetNdisVersion() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_ndisVersion;
}
// Returns a copy, so the caller's snapshot does not follow later registrations.
WdiRegistration GetWdiRegistration() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_reg;
}
// Also zeroes the call counters. The version, an armed fault and the sink stay as they are.
void ResetWdiRegistration() {
    std::lock_guard<std::mutex> g(g_lock);
    g_reg = WdiRegistration{};
}
void ClearWdiFaults() {
    std::lock_guard<std::mutex> g(g_lock);
    g_failNext = false;
}
void FailNextWdiRegistration(NDIS_STATUS status, bool returnHandle) {
    std::lock_guard<std::mutex> g(g_lock);
    g_failNext = true;
    g_failStatus = status;
    g_failReturnsHandle = returnHandle;
}
void SetStatusIndicationSink(StatusIndicationSink sink) {
    std::lock_guard<std::mutex> g(g_lock);
    g_sink = std::move(sink);
}

}  // namespace ossim

extern "C" {

ULONG KQ_API NdisGetVersion(void) { return ossim::GetNdisVersion(); }

// Records the driver's characteristics and hands out the cookie's address as handle. The call is
// counted before the arguments are checked, so rejected calls count too.
NDIS_STATUS KQ_API NdisMRegisterWdiMiniportDriver(PDRIVER_OBJECT driverObject, PCUNICODE_STRING registryPath,
                                                  NDIS_HANDLE driverContext,
                                                  const NDIS_MINIPORT_DRIVER_CHARACTERISTICS* miniportCharacteristics,
                                                  const NDIS_MINIPORT_DRIVER_WDI_CHARACTERISTICS* wdiCharacteristics,
                                                  PNDIS_HANDLE driverHandle) {
    (void)registryPath;
    std::lock_guard<std::mutex> g(g_lock);
    g_reg.registerCalls++;
    if (driverHandle == nullptr || miniportCharacteristics == nullptr || wdiCharacteristics == nullptr)
        return NDIS_STATUS_INVALID_PARAMETER;
    if (g_failNext) {
        g_failNext = false;
        *driverHandle = g_failReturnsHandle ? (NDIS_HANDLE)&g_handleCookie : nullptr;
        // An injected failure records the handle it returned but leaves the registered flag alone.
        g_reg.handle = *driverHandle;
        return g_failStatus;
    }
    if (g_reg.registered) {
        // A second registration is only reported; it then goes on and replaces the first.
        ossim::AddReport("wdi", "NdisMRegisterWdiMiniportDriver called twice without deregistration");
    }
    g_reg.registered = true;
    g_reg.driverObject = driverObject;
    g_reg.driverContext = driverContext;
    // Both structures are copied, so the caller's need not outlive the call.
    g_reg.miniport = *miniportCharacteristics;
    g_reg.wdi = *wdiCharacteristics;
    g_reg.handle = (NDIS_HANDLE)&g_handleCookie;
    *driverHandle = g_reg.handle;
    return NDIS_STATUS_SUCCESS;
}

// An unknown handle is counted and reported but changes nothing else. A valid one clears only the
// flag and the handle, so the recorded characteristics can still be read afterwards.
void KQ_API NdisMDeregisterWdiMiniportDriver(NDIS_HANDLE driverHandle) {
    std::lock_guard<std::mutex> g(g_lock);
    g_reg.deregisterCalls++;
    if (driverHandle != (NDIS_HANDLE)&g_handleCookie) {
        ossim::AddReport("wdi", "NdisMDeregisterWdiMiniportDriver with a handle NDIS never gave out");
        return;
    }
    g_reg.registered = false;
    g_reg.handle = nullptr;
}

void KQ_API NdisMIndicateStatusEx(NDIS_HANDLE miniportAdapterHandle, PNDIS_STATUS_INDICATION indication) {
    // A wrong IRQL is reported without stopping delivery, whereas the two checks below drop the
    // indication.
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        ossim::AddReport("irql", "NdisMIndicateStatusEx above DISPATCH_LEVEL");
    }
    if (indication == nullptr) {
        ossim::AddReport("wdi", "NdisMIndicateStatusEx without an indication");
        return;
    }
    if (indication->Header.Type != NDIS_OBJECT_TYPE_STATUS_INDICATION ||
        indication->Header.Size < sizeof(NDIS_STATUS_INDICATION)) {
        ossim::AddReport("wdi", "NdisMIndicateStatusEx with a bad indication header");
        return;
    }
    // The sink is copied under the lock and called outside it, so it may call back into this
    // module without deadlocking. A sink replaced in between can still receive this one
    // indication.
    ossim::StatusIndicationSink sink;
    {
        std::lock_guard<std::mutex> g(g_lock);
        sink = g_sink;
    }
    if (sink) sink(miniportAdapterHandle, *indication);
}

}  // extern "C"
