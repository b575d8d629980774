// Owner of these stand-ins: the PCIe host interface, until the receive path and the transmit scheduler land.  Tests
// hook them to watch what the ring services hand over.
#pragma once

#include "Common/KqBase.h"

typedef struct _PCIE_NEIGHBOUR_HOOKS {
    void (*SerHandshake)(PADAPTER_BLOCK adapter);
    volatile LONG DequeueKicks;
    volatile LONG Flushes;
    volatile LONG LongestQueue;      // set by tests while timers and the DPC read it
    UCHAR MultiChannelByte;
} PCIE_NEIGHBOUR_HOOKS;

extern PCIE_NEIGHBOUR_HOOKS g_PcieNeighbourHooks;
