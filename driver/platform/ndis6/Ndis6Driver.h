// Driver entry and unload.
#pragma once

#include "Common/KqBase.h"

// The driver's own trace provider.
extern const GUID KqTraceProviderGuid;

// Called once when the driver is loaded: brings up tracing and registers the
// WDI miniport.  On a failed registration tracing is unregistered again and
// the registration status returned.
extern "C" NTSTATUS KQ_API DriverEntry(PVOID driverObject, PCUNICODE_STRING registryPath);
// Undoes DriverEntry when the driver is unloaded.
extern "C" void KQ_API DriverUnload(PVOID driverObject);
