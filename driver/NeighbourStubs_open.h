// What the stand-ins of NeighbourStubs_open.cpp recorded, for the tests.
// The lead removes both files' entries as their owners' work lands.
#pragma once

#include "Common/KqBase.h"
#include "Common/RegDomain.h"

#define OPEN_STUB_SCAN_KEYS 64u
#define OPEN_STUB_CALLS 16u

typedef struct _OPEN_STUB_STATE {
    // Calls of the control-command handlers' stand-ins, in order.
    struct {
        const char* Name;
        PPORT_BLOCK Port;
        ULONG Value;
    } Calls[OPEN_STUB_CALLS];
    ULONG CallCount;
    NTSTATUS NicCapabilityStatus;
    // The scan table's country keys, as MlmeScanTableGetCountryKey reports them.
    USHORT ScanKeys[OPEN_STUB_SCAN_KEYS];
    ULONG ScanKeyCount;
} OPEN_STUB_STATE;

extern OPEN_STUB_STATE g_OpenStub;
