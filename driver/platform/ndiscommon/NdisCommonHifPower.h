// Power by port: the host's device power transitions (D0 <-> D3) through one
// port.  The wake-on-WLAN variant keeps the connection and the firmware
// while wake-on-WLAN is armed, else takes the links down; on the way back
// it resumes the chip, or re-arms the rings and downloads the firmware again
// when the chip lost it.
//
// Runs on the host's property thread at passive level, one transition at a
// time (the WDI property path is synchronous).
#pragma once

#include "Common/KqBase.h"

#define NDIS_DEVICE_D0 1u
#define NDIS_DEVICE_D2 3u
#define NDIS_DEVICE_D3 4u

// STATUS_UNSUCCESSFUL without a port, adapter or bus; else the status of the
// first failing step of the return to D0, or success.
NTSTATUS NdisCommonHifPciSetPowerbyPortWOWLan(PPORT_BLOCK port, ULONG powerState);
NTSTATUS NdisCommonHifSetPowerbyPortWOWLan(PPORT_BLOCK port, ULONG powerState);
