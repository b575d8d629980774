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
void XmitResumeTxQueue(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
ULONG64 RecvGetLastRxBeaconTimeStamp(PADAPTER_BLOCK adapter);
void ClearRxFrag(PADAPTER_BLOCK adapter, UCHAR all, ULONG slot);
#include "Common/PowerLimit.h"   // KqCmdSendPwrLimitChip

// ---- MLME and ports --------------------------------------------------------------------------
void MlmeSyncScanConfirm(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG status);
ULONG64 MlmeGetPeriodicTimeStamp(PADAPTER_BLOCK adapter);  // refreshed every 100-ms pass
UCHAR MlmeGetRunningScanToken(PADAPTER_BLOCK adapter);
PPORT_BLOCK MlmeGetScanPort(PADAPTER_BLOCK adapter);
UCHAR MlmeCntlGetNextScanToken(PADAPTER_BLOCK adapter);

// ---- soft AP and Wi-Fi Direct -------------------------------------------------------------------
// Resends a Wi-Fi Direct public action frame that was not acknowledged.
void MlmeP2pMsPublicActionFrameSend(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
void MlmeP2PTxDoneGoDiscoAck(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR status);
PPORT_BLOCK P2pGetCurrentPort(PADAPTER_BLOCK adapter);
void ApAgeoutPeerRequest(PADAPTER_BLOCK adapter, UCHAR staRecIndex);

// ---- peers and block-ack tables (MLME helper) ---------------------------------------------------
void BATableSetTxAggActive(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR wlanIndex, UCHAR tid);
void MlmeSetRoleEntryKeyInstalled(PADAPTER_BLOCK adapter, PPORT_BLOCK port);

// ---- platform indications (WDI helper) ----------------------------------------------------------------
UCHAR PlatformIndicateLinkQuality(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
UCHAR PlatformIndicateLinkSpeed(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
void WdiEventIndicateLinkStateChange(PADAPTER_BLOCK adapter, PPORT_BLOCK port);

// ---- private control device completions (core helper) ------------------------------------------------
BOOLEAN ProcessAccessReg(PADAPTER_BLOCK adapter, const UCHAR* event, ULONG receivedLength);
BOOLEAN ProcessSwDbgCtrlEvent(PADAPTER_BLOCK adapter, const UCHAR* event, ULONG receivedLength);
BOOLEAN ProcessGetChipReq(PADAPTER_BLOCK adapter, const UCHAR* event, ULONG receivedLength);
BOOLEAN ProcessCoexCtrl(PADAPTER_BLOCK adapter, const UCHAR* event, ULONG receivedLength);

// ---- power (PCIe helper) ---------------------------------------------------------------------------------
// TRUE while anything outside the command layer keeps the device from being
// handed to the firmware (pending task, power transition, sleepy timer,
// multi-channel, driver-own request, handshake, pending transmit).
BOOLEAN PowerSleepyInfoInhibited(PADAPTER_BLOCK adapter);

// ---- port state read by the builders (ports / MLME helpers) ---------------------------------------
BOOLEAN MlmeIsPortConnected(PPORT_BLOCK port);          // connection flag bit 0
// The port's entry for its role: station-record index, peer address, WLAN
// index and the HT/VHT operation bytes the channel request carries.  FALSE
// when the port has no such entry.
typedef struct _FW_ROLE_ENTRY_INFO {
    UCHAR StaRecIndex;
    UCHAR PeerAddress[6];
    UCHAR WlanIndex;
    UCHAR HtOpInfo1;          // first HT operation information octet
    UCHAR VhtChannelWidth;
    UCHAR VhtCenterSeg0;
    UCHAR VhtCenterSeg1;
} FW_ROLE_ENTRY_INFO;
BOOLEAN MlmeGetRoleEntryInfo(PADAPTER_BLOCK adapter, PPORT_BLOCK port, FW_ROLE_ENTRY_INFO* info);
// The adapter's own scan request block (sync machine, station-connection helper).
const struct _FW_SCAN_REQUEST* MlmeGetAdapterScanRequest(PADAPTER_BLOCK adapter);

// ---- what the station-record, BSS and domain builders read -----------------------------------------
struct _FW_PEER_INFO;
struct _FW_PORT_INFO;
struct _FW_ADAPTER_INFO;
// The given peer entry, or the port's entry for its role when `entry` is
// NULL (peer table).  FALSE when there is none.
BOOLEAN MlmeGetPeerInfo(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PVOID entry, struct _FW_PEER_INFO* info);
// The port's values (ports helper; read under the port's connection lock).
void NdisCommonGetPortInfo(PADAPTER_BLOCK adapter, PPORT_BLOCK port, struct _FW_PORT_INFO* info);
void NdisCommonGetAdapterInfo(PADAPTER_BLOCK adapter, struct _FW_ADAPTER_INFO* info);
#include "platform/wdi/WdiEvent.h"   // WdiIsTaskPending
void cnmSetPortActivated(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR activated);
void ResetBssIndexRecord(PADAPTER_BLOCK adapter, PPORT_BLOCK port);

// ---- further handler hooks --------------------------------------------------------------------------
// Marks peer and port for the A-MSDU-only agreement case (block-ack tables).
void BATableMarkAmsduOnly(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR wlanIndex);
// Cancels the public-action retry timer and re-arms the port's follow-up
// timer with its interval after an acknowledgement (Wi-Fi Direct).
void MlmeP2pActionAckTimers(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// Stores the absence bytes under the port's absence lock and signals the
// grant events that wait for them (Wi-Fi Direct).
void P2pUpdateAbsence(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR absent, UCHAR byte2);
BOOLEAN MlmeIsMultiChannel(PADAPTER_BLOCK adapter);
// Takes the port's deferred action frame, if it holds one (MLME).
BOOLEAN MlmeTakeHeldActionFrame(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PVOID* buffer, ULONG* length);
// Beacon loss bookkeeping on the port: clears its counter and, with
// "Hlk_feature_optional" bit 0x20, sets the port's roam byte (MLME).
void MlmeBeaconLossMarkPort(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR hlkBit20);
// Transmit path state read by the sleepy-info decision (data path).
BOOLEAN XmitTxPending(PADAPTER_BLOCK adapter);           // rings, queues or frames in flight
ULONG64 XmitLastTxTime(PADAPTER_BLOCK adapter);          // interrupt time of the last frame
USHORT KqRegIdleIntervalMs(PADAPTER_BLOCK adapter);      // working copy of the idle interval
void XmitRearmDequeueTimer(PADAPTER_BLOCK adapter);     // "TxNBLDequeTimer" with 0 ms
// When the Wi-Fi Direct context shows a grant wait (state bit 0x10) naming a
// port, waits for that port's channel grant (WaitForChannelGrant, P2P helper).
void P2pWaitForPendingChannelGrant(PADAPTER_BLOCK adapter);
