// Port blocks: allocation, initialisation, defaults and release.
// (Filled in by the port work.)
#pragma once

#include "Common/KqBase.h"

#define KQ_MAX_PORTS 5

struct _PORT_BLOCK {
    PADAPTER_BLOCK Adapter;
    ULONG PortNumber;
    PVOID PendingRequest;        // WDI request run by the port's work item
    NDIS_HANDLE IoWorkItem;      // the port's own NDIS I/O work item
};
