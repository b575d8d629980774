// The MLME heartbeat: "MlmePeriodicExecTimer" fires every 100 ms at
// DISPATCH_LEVEL and only queues internal control command 0x10000200; the
// pass itself (MlmePeriodicExecPassivLevel) runs on the control-command
// thread at PASSIVE_LEVEL, one at a time, so the counters below need no
// lock (the byte counters are added to by the data paths without one and
// read once a second).  Every tenth pass it measures throughput, queues the
// once-a-second station work (0x1000001D, STAMlmePeriodicExec), adapts the
// interrupt loop budget, picks the firmware throughput mode, raises
// roaming-needed indications, runs the 30-second WPA3 PMKID timer and the
// 2,000 ms watchdog of pended control-device requests.
#pragma once

#include "Common/KqBase.h"

typedef struct _MLME_PERIODIC_CONTEXT {
    ULONG PeriodicTick;
    ULONG PeriodicSeconds;
    ULONG64 LastSecondTime;           // system time of the last one-second pass
    ULONG64 PassTime;                 // system time of the last pass
    // Wrapping byte counters: the receive and transmit paths add with
    // InterlockedExchangeAdd; the pass reads them once a second.
    volatile LONG RxByteCount;
    volatile LONG TxByteCount;
    ULONG LastRxByteCount;
    ULONG LastTxByteCount;
    ULONG RxBytesDelta;
    ULONG TxBytesDelta;
    ULONG TotalMBytes;
    ULONG TotalMbps;
    ULONG TxMbps;
    ULONG RxMbps;
    ULONG PrevTxMbps;
    ULONG PrevRxMbps;
    ULONG TxMbpsSum;
    ULONG RxMbpsSum;
    ULONG AvgTxMbps;
    ULONG AvgRxMbps;
    ULONG AvgTotalMbps;
    ULONG TputDivisor;
    ULONG PmkidConnectSeconds;        // never reset while the adapter exists
    UCHAR PmkidRetry;                 // read by the candidate sort
    ULONG IdleSeconds;
    UCHAR ThroughputModeDisabled;     // set through the control device
    ULONG PowerStateCountdown;
    UCHAR PowerStateCountdownEnabled;
    ULONG LoopCountAtStart;           // "N6PCiMaxLoopCount" as read at start-up
    UCHAR LoopCountCaptured;
} MLME_PERIODIC_CONTEXT, *PMLME_PERIODIC_CONTEXT;

#define MLME_PERIODIC_INTERVAL_MS 100u
#define MLME_PMKID_CONNECT_SECONDS 30u
#define MLME_IOCTL_WATCHDOG_MS 2000u
#define MLME_ROAM_REASON_BEACON_LOST 11u
#define MLME_ROAM_REASON_LINK_QUALITY 15u
#define MLME_ROAM_RETRY_LIMIT 10u

// "MlmePeriodicExecTimer" (context: port 0).
void KQ_API MlmePeriodicExecTimerCallback(PVOID systemSpecific1, PVOID context, PVOID systemSpecific2,
                                          PVOID systemSpecific3);
// The 100 ms pass (control thread, PASSIVE_LEVEL).
void MlmePeriodicExecPassivLevel(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// The once-a-second station work for port 0 (internal command 0x1000001D).
void STAMlmePeriodicExec(PADAPTER_BLOCK adapter);
void TputMonitor(PADAPTER_BLOCK adapter);
void CheckThroughputMode(PADAPTER_BLOCK adapter);
// Time stamp of the last pass (the firmware event handlers read it).
ULONG64 MlmeGetPeriodicTimeStamp(PADAPTER_BLOCK adapter);
