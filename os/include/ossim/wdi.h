// Simulation control of the NDIS/WDI miniport stand-in, for sim/host and
// tests: the NDIS version NdisGetVersion reports, what the driver registered,
// registration fault injection, and the sink that receives every status
// indication the driver raises.
#pragma once

#include <cstdint>
#include <functional>

#include "os/ndis_miniport.h"

namespace ossim {

// The version NdisGetVersion returns (default NDIS 6.30, 0x0006001E).
void SetNdisVersion(uint32_t version);
uint32_t GetNdisVersion();

struct WdiRegistration {
    bool registered = false;
    PDRIVER_OBJECT driverObject = nullptr;
    NDIS_HANDLE driverContext = nullptr;
    NDIS_MINIPORT_DRIVER_CHARACTERISTICS miniport{};
    NDIS_MINIPORT_DRIVER_WDI_CHARACTERISTICS wdi{};
    NDIS_HANDLE handle = nullptr;
    int registerCalls = 0;
    int deregisterCalls = 0;
};
// A snapshot of the driver's registration; Reset forgets it (not an armed fault).
WdiRegistration GetWdiRegistration();
void ResetWdiRegistration();
// The next NdisMRegisterWdiMiniportDriver fails with `status`; when
// `returnHandle` is set it still hands out a handle (which the driver must
// deregister).
// Armed until it fires or ClearWdiFaults.
void FailNextWdiRegistration(NDIS_STATUS status, bool returnHandle);
void ClearWdiFaults();

// Called synchronously inside NdisMIndicateStatusEx (the indication and its
// buffer are valid only during the call).
using StatusIndicationSink = std::function<void(NDIS_HANDLE miniportAdapterHandle, const NDIS_STATUS_INDICATION&)>;
void SetStatusIndicationSink(StatusIndicationSink sink);

}  // namespace ossim
