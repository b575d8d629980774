// Records of the stand-ins NeighbourStubs_scan.cpp keeps for the scan code's
// neighbours, for the tests.
#pragma once

#include "Common/KqBase.h"

typedef struct _SCAN_STUB_RECORD {
    ULONG ScanCompletes;
    NDIS_STATUS LastScanStatus;
} SCAN_STUB_RECORD;

extern SCAN_STUB_RECORD g_ScanStub;
