// What the stand-ins of NeighbourStubs_open.cpp recorded, for the tests.
// The lead removes both files' entries as their owners' work lands.
#pragma once

#include "Common/KqBase.h"
#include "Common/RegDomain.h"

#define OPEN_STUB_SCAN_KEYS 64u

typedef struct _OPEN_STUB_STATE {
    // MlmeCreateABChannelList.
    ULONG ABListBuilds;
    // The scan table's country keys, as MlmeScanTableGetCountryKey reports them.
    USHORT ScanKeys[OPEN_STUB_SCAN_KEYS];
    ULONG ScanKeyCount;
} OPEN_STUB_STATE;

extern OPEN_STUB_STATE g_OpenStub;
