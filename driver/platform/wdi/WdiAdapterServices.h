// Small services the WDI handlers share: the port a WDI message addresses,
// operation-mode translation, action-frame dialog tokens and the adapter
// hang-diagnose callback.  Any thread, up to DISPATCH_LEVEL.
#pragma once

#include "platform/ndis6/Ndis6Adapter.h"

#define KQ_OPMODE_AP 1u
#define KQ_OPMODE_STA 2u
#define KQ_OPMODE_MONITOR 4u
#define KQ_OPMODE_P2P_DEVICE 8u
#define KQ_OPMODE_P2P_GO 16u
#define KQ_OPMODE_P2P_CLIENT 32u

#define WDI_OPMODE_NDIS_VERSION_MIN 0x00060028u

// NULL when the request has no information buffer (or one shorter than the
// header); ids above 4 select port 0; the slot may be empty.
PPORT_BLOCK NdisWdiGetMpPortPtr(PADAPTER_BLOCK adapter, const NDIS_OID_REQUEST* request);
ULONG NdisWdiGetOpModeValue(PADAPTER_BLOCK adapter, ULONG internalMode);
ULONG NdisWdiGetKqxOpModeValue(PADAPTER_BLOCK adapter, ULONG wdiValue);
UCHAR NdisWdiGenerateActionDialogToken(PPORT_BLOCK port);
UCHAR NdisWdiGetCurrentActionDialogToken(PPORT_BLOCK port);
// Empties the scan table, keeping the connected network's entry when the
// port is connected; marks the list flushed (port 0: with the time).
// PASSIVE_LEVEL: waits for the machine gate.
void NdisWdiFlushBssList(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// A Wi-Fi Direct request frame of `port` names the channel of a group that
// already runs: the first port (0 to 4) whose sub-mode is the group owner
// gives `port` its group channel and operating channel.  Nothing changes
// without one, when it is `port` itself, or when it has no channel yet.
void DeriveGroupOperatingChannel(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
MINIPORT_WDI_ADAPTER_HANG_DIAGNOSE WdiResetRecoveryDiagnose;
