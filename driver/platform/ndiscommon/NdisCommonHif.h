// The host-interface facade: bus hooks the platform layer calls.
// (Filled in by the host-interface work.)
#pragma once

#include "Common/KqBase.h"

typedef struct _HIF_PCI_CONTEXT HIF_PCI_CONTEXT, *PHIF_PCI_CONTEXT;

// Called once after the four system threads exist; returns 0.
NTSTATUS NdisCommonHifCreateThread(PHIF_PCI_CONTEXT bus);
// Called after the system threads have stopped.
void NdisCommonHifExitThread(PHIF_PCI_CONTEXT bus);
