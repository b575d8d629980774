// Power by port: the device power transitions (D0 <-> D3) through one port.
// Going down, connected ports leave their networks (kept for a reconnect
// offer at resume), queued frames complete, timers stop and the data path
// stops; coming back, the scan table and the machines start afresh, the
// rings and DMA run again, the firmware is downloaded again when it is not
// running, phy mode, regulatory domain (and SAR) are applied again and the
// saved network is offered to the host's next BSS-list query once its
// beacon is heard.  The key slots of a secured port that leaves its network
// stop naming the peer.  The wake-on-WLAN variant's return also starts the
// access point's receive replay state and every reorder window afresh: the
// firmware took the peer's frames (and may have renewed the group key)
// while the host slept.
//
// The plain variant runs on the control thread (internal command
// 0x10000018, data: the 32-bit power state); the wake-on-WLAN variant on the
// host's power property, and keeps the connection and the firmware while
// wake-on-WLAN is armed.  Both run at passive level, one transition at a
// time.
#pragma once

#include "Common/KqBase.h"

#define NDIS_DEVICE_D0 1u
#define NDIS_DEVICE_D2 3u
#define NDIS_DEVICE_D3 4u

#define INTERNAL_CMD_SET_POWER_BY_PORT 0x10000018u

// STATUS_UNSUCCESSFUL without a port, adapter or bus; else the status of the
// first failing step of the return to D0, or success.
NTSTATUS NdisCommonHifPciSetPowerbyPort(PPORT_BLOCK port, ULONG powerState);
NTSTATUS NdisCommonHifPciSetPowerbyPortWOWLan(PPORT_BLOCK port, ULONG powerState);
NTSTATUS NdisCommonHifSetPowerbyPortWOWLan(PPORT_BLOCK port, ULONG powerState);
// The receive path heard a beacon of `bssid`: the saved network counts as
// seen again (read by the reconnect offer).
void NdisCommonHifPowerNoteBeacon(PADAPTER_BLOCK adapter, const UCHAR bssid[6]);
