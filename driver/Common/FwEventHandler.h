// One handler per firmware event id.  Each takes the adapter and the whole
// event buffer with its received length and reads the payload (from 0x1C)
// through a bounded reader; none waits.  Work that needs passive level
// leaves through internal commands, P2P commands or the MLME queue.
#pragma once

#include "Common/KqBase.h"
#include "platform/ndiscommon/NdisCommonPlatform.h"

typedef BOOLEAN FW_EVENT_HANDLER(PADAPTER_BLOCK adapter, const UCHAR* event, ULONG receivedLength);

FW_EVENT_HANDLER ProcessNicCapabilityEvent;
FW_EVENT_HANDLER ProcessLinkQualityEvent;
FW_EVENT_HANDLER ProcessSleepyInfoEvent;
FW_EVENT_HANDLER ProcessRxAddBA;
FW_EVENT_HANDLER ProcessRxDelBA;
FW_EVENT_HANDLER ProcessScanDoneEvent;
FW_EVENT_HANDLER ProcessTxDoneEvent;
FW_EVENT_HANDLER ProcessChPrivilegeEvent;
FW_EVENT_HANDLER ProcessBssAbsencePresenceEvent;
FW_EVENT_HANDLER ProcessBssBeaconTimeout;
FW_EVENT_HANDLER ProcessAPClientAgeout;
FW_EVENT_HANDLER ProcessWowEvent;
FW_EVENT_HANDLER ProcessStaStatistics;
FW_EVENT_HANDLER ProcessNLOEvent;
FW_EVENT_HANDLER ProcessAddKeyDone;
FW_EVENT_HANDLER ProcessDebugMsgEvent;
FW_EVENT_HANDLER ProcessTxAddBA;
FW_EVENT_HANDLER ProcessWlanInfo;
FW_EVENT_HANDLER ProcessGetMIBInfoEvent;
FW_EVENT_HANDLER ProcesPcieEnteredLinkStateCounterEvent;
FW_EVENT_HANDLER ProcessLayer0ExtMagicEvent;
FW_EVENT_HANDLER ProcessFwLogTextEvent;
FW_EVENT_HANDLER ProcessHifControlEvent;
FW_EVENT_HANDLER ProcessInitEventCmdResult;

// "SleepyInfoTimeoutTimer": marks the sleepy timer expired unless the
// adapter is halting or surprise-removed.  DISPATCH_LEVEL.
PLATFORM_TIMER_CALLBACK SleepyInfoTimeoutTimerCallback;   // context: port 0
