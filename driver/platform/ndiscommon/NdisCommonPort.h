// Port blocks: allocation, initialisation, defaults and release.
// (Filled in by the port work.)
#pragma once

#include "Common/KqBase.h"
#include "platform/wdi/Wdi.h"

#define KQ_MAX_PORTS 5

struct _PORT_BLOCK {
    PADAPTER_BLOCK Adapter;
    ULONG PortNumber;
    ULONG PortType;                    // PORT_TYPE: 1 station .. 5 Wi-Fi Direct client
    ULONG SubMode;
    ULONG InUse;
    PVOID PendingRequest;              // WDI task waiting for the port's work item
    NDIS_HANDLE NdisWorkItem;          // the port's NDIS I/O work item
    WDI_PORT_STATE Wdi;                // WDI per-port state
};
