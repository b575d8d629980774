// The PCIe bus context of an adapter (HIF_PCI_CONTEXT), hung off the adapter
// block.  (Filled in by the PCIe host-interface work.)
#pragma once

#include "Common/KqBase.h"

struct _HIF_PCI_CONTEXT {
    // A buffer the bus code keeps; released with the adapter block.
    PUCHAR Buffer;
    ULONG BufferLength;
};
