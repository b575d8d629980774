// Port blocks: allocation, initialisation, defaults and release.
// (Filled in by the port work.)
#pragma once

#include "Common/KqBase.h"
#include "platform/wdi/Wdi.h"

#define KQ_MAX_PORTS 5

struct _PORT_BLOCK {
    PADAPTER_BLOCK Adapter;
    ULONG PortNumber;
    PVOID PendingRequest;        // WDI request run by the port's work item
    NDIS_HANDLE IoWorkItem;      // the port's own NDIS I/O work item
    ULONG PortType;              // PORT_TYPE: 1 station .. 5 Wi-Fi Direct client
    ULONG SubMode;
    ULONG InUse;
    WDI_PORT_STATE Wdi;          // WDI per-port state
};
