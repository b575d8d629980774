// Services of neighbouring components that the firmware command layer, its
// builders and its event handlers call.  Each line names its owner; the
// declarations move to the owner's header when that component lands.
#pragma once

#include "Common/KqBase.h"
#include "Common/FwCmd.h"
// The MLME core (queue, BSS index slots, block-ack tables, action machine,
// peer table) and the WDI adapter services (action dialog token).
#include "Common/mlme/Mlme.h"
#include "platform/wdi/WdiAdapterServices.h"

// ---- internal commands and the firmware message pool ----------------------------------
#include "Common/InternalCmd.h"

#define INTERNAL_CMD_LINK_DOWN 0x10000034u
#define INTERNAL_CMD_FW_CMD_ASYNC_COMPLETE 0x10000039u
#define INTERNAL_CMD_REQUERY_NIC_CAPABILITY 0x10000500u
#define P2P_CMD_PUBLIC_ACTION_ACKED 0x20000007u

// ---- registry parameters the command layer reads (FwCmd.cpp) ---------------------------
ULONG KqRegLowPowerEnable(PADAPTER_BLOCK adapter);      // "LowPowerEnable"
ULONG KqRegHlkFeatureOptional(PADAPTER_BLOCK adapter);  // "Hlk_feature_optional"
ULONG KqRegTxopLimit(PADAPTER_BLOCK adapter);           // "TxopLimit"
ULONG KqRegNloFastScanItr(PADAPTER_BLOCK adapter);      // "NloFastScanItr"
ULONG KqRegNloFastScanPeriod(PADAPTER_BLOCK adapter);   // "NloFastScanPeriod"

// ---- device layer (bus, chip) -------------------------------------------------------------
// Register access, the ownership check and the firmware-own handshake.
#include "platform/ndiscommon/NdisCommonHif.h"
#include "platform/ndiscommon/NdisCommonHifPci.h"
BOOLEAN IsFirmwareRunning(PADAPTER_BLOCK adapter);
void HalSetHifState(PADAPTER_BLOCK adapter, UCHAR state);
void XmitResumeTxQueue(PADAPTER_BLOCK adapter, PPORT_BLOCK port);          // transmit path
void ClearRxFrag(PADAPTER_BLOCK adapter, UCHAR all, ULONG slot);            // receive defragmentation
#include "Common/PowerLimit.h"   // KqCmdSendPwrLimitChip

// ---- MLME and ports --------------------------------------------------------------------------
void MlmeSyncScanConfirm(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG status);
ULONG64 MlmeGetPeriodicTimeStamp(PADAPTER_BLOCK adapter);  // refreshed every 100-ms pass
UCHAR MlmeGetRunningScanToken(PADAPTER_BLOCK adapter);
PPORT_BLOCK MlmeGetScanPort(PADAPTER_BLOCK adapter);
UCHAR MlmeCntlGetNextScanToken(PADAPTER_BLOCK adapter);
// The adapter's own scan request block (sync machine, station-connection helper).
const struct _FW_SCAN_REQUEST* MlmeGetAdapterScanRequest(PADAPTER_BLOCK adapter);

// ---- soft AP and Wi-Fi Direct -------------------------------------------------------------------
// Resends a Wi-Fi Direct public action frame that was not acknowledged.
#include "Common/p2p/P2pPublicActionSm.h"
BOOLEAN MlmeP2PTxDoneGoDiscoAck(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR status);
PPORT_BLOCK P2pGetCurrentPort(PADAPTER_BLOCK adapter);
void ApAgeoutPeerRequest(PADAPTER_BLOCK adapter, UCHAR staRecIndex);

// ---- platform indications (WDI helper) ----------------------------------------------------------------
// TRUE when the port's link quality level changed (the new quality kept).
UCHAR PlatformIndicateLinkQuality(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// TRUE when the port's link speed changed: at link up (`linkUp`) the
// connection's peak rate, else the rate in use.
UCHAR PlatformIndicateLinkSpeed(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR linkUp);
void WdiEventIndicateLinkStateChange(PADAPTER_BLOCK adapter, PPORT_BLOCK port);


// ResetBssIndexRecord is the BSS index slots' (Common/mlme/BssIndex.h).
#include "Common/mlme/BssIndex.h"
#include "platform/wdi/WdiEvent.h"   // WdiIsTaskPending

// ---- further handler hooks --------------------------------------------------------------------------
// Cancels the public-action retry timer and re-arms the port's follow-up
// timer with its interval after an acknowledgement (Wi-Fi Direct).
void MlmeP2pActionAckTimers(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// The absence/presence bookkeeping, the grant waits and the multichannel
// active byte (Wi-Fi Direct multichannel).
#include "Common/p2p/MultiChannel.h"
// TRUE while a device power transition runs (power state).
BOOLEAN PowerTransitionPending(PADAPTER_BLOCK adapter);
// Beacon loss bookkeeping of the station connection: with
// "Hlk_feature_optional" bit 0x20 the port's beacon-lost flag.
void MlmeBeaconLossMarkPort(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR hlkBit20);
// Takes the port's deferred action frame, if it holds one (MLME).
BOOLEAN MlmeTakeHeldActionFrame(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PVOID* buffer, ULONG* length);
// Transmit path state read by the sleepy-info decision (data path).
BOOLEAN XmitTxPending(PADAPTER_BLOCK adapter);           // rings, queues or frames in flight
ULONG64 XmitLastTxTime(PADAPTER_BLOCK adapter);          // interrupt time of the last frame
void XmitRearmDequeueTimer(PADAPTER_BLOCK adapter);     // "TxNBLDequeTimer" with 0 ms
