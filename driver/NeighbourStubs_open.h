// What the stand-in of NeighbourStubs_open.cpp reports, for the tests.
// The lead removes both files when the scan table's owner lands.
#pragma once

#include "Common/KqBase.h"
#include "Common/RegDomain.h"

#define OPEN_STUB_SCAN_KEYS 64u

typedef struct _OPEN_STUB_STATE {
    // The scan table's country keys, as MlmeScanTableGetCountryKey reports them.
    USHORT ScanKeys[OPEN_STUB_SCAN_KEYS];
    ULONG ScanKeyCount;
} OPEN_STUB_STATE;

extern OPEN_STUB_STATE g_OpenStub;
