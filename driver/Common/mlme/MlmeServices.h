// Services the MLME core uses from the station-connection, soft-AP and
// Wi-Fi Direct code, the device layer and the MLME components around the
// core (periodic execution, radio control, firmware events).  Until those
// components land, MlmeServices.cpp holds their least form: every machine
// builder builds its table with every slot `Drop`, the control machine
// drops every message, the AP-side classification accepts nothing and the
// timer callbacks do nothing.  Each component replaces its part of that
// file when it lands.
#pragma once

#include "Common/mlme/Mlme.h"
// The station association, authentication, authentication-response and
// periodic components declare their machine builders and timer callbacks.
#include "Common/mlme/MlmeAssoc.h"
#include "Common/mlme/MlmeAuth.h"
#include "Common/mlme/MlmeAuthRsp.h"
#include "Common/mlme/MlmePeriodic.h"
#include "Common/mlme/MlmeSae.h"
#include "Common/mlme/MlmeSaQuery.h"

// ---- station connection ---------------------------------------------------------
void MlmeSyncStateMachineInit(PADAPTER_BLOCK adapter, PSTATE_MACHINE machine, PSTATE_MACHINE_FUNC* table);
void ActionStateMachineInit(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PACTION_STATE_MACHINE machine);
void MlmeCntlStateMachineInit(PADAPTER_BLOCK adapter, PSTATE_MACHINE machine);
void MlmeCntResetState(PSTATE_MACHINE machine, ULONG reason);
void MlmeCntlMachinePerformAction(PADAPTER_BLOCK adapter, PSTATE_MACHINE machine, PMLME_QUEUE_ELEMENT element);

STATE_MACHINE_FUNC ActionIdleHandler;
STATE_MACHINE_FUNC ActionSentHandler;
STATE_MACHINE_FUNC ActionWaitResponseHandler;
ACTION_STATE_ENTRY_FUNC ActionSentEntry;
ACTION_STATE_ENTRY_FUNC ActionSentExit;
ACTION_STATE_ENTRY_FUNC ActionWaitResponseEntry;
ACTION_STATE_ENTRY_FUNC ActionWaitResponseExit;

// ---- soft AP and Wi-Fi Direct ------------------------------------------------------
BOOLEAN ApClassifyRxMgmtFrame(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length,
                              PULONG machine, PULONG msg);
void ApAssocStateMachineInit(PADAPTER_BLOCK adapter, PSTATE_MACHINE machine, PSTATE_MACHINE_FUNC* table);
void ApDeauthStateMachineInit(PADAPTER_BLOCK adapter, PSTATE_MACHINE machine, PSTATE_MACHINE_FUNC* table);
void ApAuthStateMachineInit(PADAPTER_BLOCK adapter, PSTATE_MACHINE machine, PSTATE_MACHINE_FUNC* table);
void ApSyncStateMachineInit(PADAPTER_BLOCK adapter, PSTATE_MACHINE machine, PSTATE_MACHINE_FUNC* table);
void P2pActionStateMachineInit(PADAPTER_BLOCK adapter, PSTATE_MACHINE machine, PSTATE_MACHINE_FUNC* table);
// Flushes a power-save queue; the caller holds the transmit-list lock.
void APFlushPsQueue(PADAPTER_BLOCK adapter, PMAC_PS_QUEUE queue);
void APPlatformIndicateDisassociationStatus(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peer,
                                            ULONG status);

// ---- timer callbacks (owners as named in the timer table) ------------------------------
PLATFORM_TIMER_CALLBACK MlmeSyncScanRequestTimeoutTimerCallback;
PLATFORM_TIMER_CALLBACK MultiChannelSwitchTimerCallback;
PLATFORM_TIMER_CALLBACK MlmeP2pListenPhaseStopCallback;
PLATFORM_TIMER_CALLBACK DequeueDataTimerCallback;
PLATFORM_TIMER_CALLBACK MlmeAssocConnectionReqDelayTimerCallback;
PLATFORM_TIMER_CALLBACK MlmeSyncBeaconTimeoutTimerCallback;
PLATFORM_TIMER_CALLBACK SendBeaconTimerNoAction;      // "SendBeaconTimer": does nothing
PLATFORM_TIMER_CALLBACK RxReorderPacketAgeoutTimerCallback;
PLATFORM_TIMER_CALLBACK SerCheckTxStopTimeOut;
PLATFORM_TIMER_CALLBACK ActionFrameTimeoutCallback;
PLATFORM_TIMER_CALLBACK ChannelSwitchTimeoutCallback;
PLATFORM_TIMER_CALLBACK P2pPublicActionFrameSendTaskTimeoutCallback;
PLATFORM_TIMER_CALLBACK P2pPublicActionResendTimerCallback;
PLATFORM_TIMER_CALLBACK P2pListenSTASwitchTimeoutCallback;
PLATFORM_TIMER_CALLBACK SwitchP2PListenTimeoutCallback;
PLATFORM_TIMER_CALLBACK BTMActionFrameTimeoutCallback;
PLATFORM_TIMER_CALLBACK P2pNoATimerCallback;          // notice of absence (Common/p2p/P2pNoa.cpp)
PLATFORM_TIMER_CALLBACK P2pNoASecondTimerCallback;
PLATFORM_TIMER_CALLBACK P2pCtWindowTimerCallback;
