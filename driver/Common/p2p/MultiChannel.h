// Multichannel operation: a station connection and a Wi-Fi Direct group (as
// client or group owner) on two channels, which the firmware serves in turn.
// The decision whether a new connection needs another channel, the delayed
// start of the second connection (the "MultiChannelSwitchTimer" and control
// command 0x10000100), the release of a channel privilege no longer needed,
// the adapter's multichannel active byte and kind (read by the transmit
// queues and scans), the port's central channel, and the two waits on the
// firmware's BSS absence/presence reports.
//
// The waits block their caller at passive level for at most 500 ms (+40 ms);
// the grant lock is held only around the absent byte and the waiting flags.
// Decisions run on the control thread or in the link-up path.
#pragma once

#include "Common/KqBase.h"

// Bits of the Wi-Fi Direct block's group flags read here (bit 4 is
// P2P_GROUP_FLAG_GO_RUNS).
#define P2P_GROUP_FLAG_CLIENT_LINK 0x04u
// Pending-switch flags.
#define MULTI_CHANNEL_PENDING_CLIENT 0x20u    // a client link came up while the station is connected
#define MULTI_CHANNEL_PENDING_STATION 0x80u   // a station connection waits for its multichannel start
// Connection flag of the port (PORT_BLOCK::ConnectionFlags): the station
// waits for its multichannel start.
#define PORT_CONN_MULTI_CHANNEL_WAIT 0x10000u

// Multichannel kind: the connection that started second.
#define MULTI_CHANNEL_KIND_STATION 0u
#define MULTI_CHANNEL_KIND_CLIENT 1u
#define MULTI_CHANNEL_KIND_GO 2u

#define MULTI_CHANNEL_SWITCH_MS 800u
#define MULTI_CHANNEL_SWITCH_CLIENT_MS 2000u
#define MULTI_CHANNEL_GRANT_WAIT_100NS 5000000LL   // 500 ms
#define MULTI_CHANNEL_ABSENCE_STALL_US 40000u

typedef struct _MULTI_CHANNEL_ADAPTER_STATE {
    volatile UCHAR Active;          // 1 while the adapter serves two channels
    volatile LONG Kind;             // MULTI_CHANNEL_KIND_*
    volatile LONG PendingSwitch;    // MULTI_CHANNEL_PENDING_*
    volatile LONG SwitchPort;       // port the switch timer was armed for
} MULTI_CHANNEL_ADAPTER_STATE;

typedef struct _MULTI_CHANNEL_PORT_STATE {
    NDIS_SPIN_LOCK GrantLock;
    UCHAR BssAbsent KQ_GUARDED_BY(GrantLock);    // the firmware reports the port's BSS absent
    UCHAR EventByte2 KQ_GUARDED_BY(GrantLock);   // the report's second byte
    UCHAR PresenceWaiting KQ_GUARDED_BY(GrantLock);
    UCHAR AbsenceWaiting KQ_GUARDED_BY(GrantLock);
    KEVENT PresenceEvent;
    KEVENT AbsenceEvent;
} MULTI_CHANNEL_PORT_STATE;

// The grant lock and the two events of a new port.
void MultiChannelInitPort(PPORT_BLOCK port);

// TRUE when the port's channel, central channel or bandwidth differs from
// those of a running connection on another port (station first, then group
// owner, then client); the reason (1-9, 0 none) is traced and returned
// through `reason` when given.
BOOLEAN MultiChannelDecision(PPORT_BLOCK port, PULONG reason);
// At link up: TRUE tells the caller to release the held channel privilege;
// FALSE means the switch timer was armed (800 ms, 2,000 ms for a client
// port while the station is connected).
BOOLEAN MultiChannelPrivAbortDecision(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// Control command 0x10000100.  A station or client start whose link went
// down while the command waited is dropped.
void MultiChannelSwitchExec(PPORT_BLOCK port, PUCHAR data);
void MultiChannelSTAStartNewConnection(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
void MultiChannelCLIInStartNewConnection(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// Records the port's central channel when `bandwidth` is not 0 and `flag` is 1.
void MultiChannelSetCentralCh(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR centralChannel, UCHAR bandwidth,
                              UCHAR flag);
// Link up, before the firmware learns the BSS: a Wi-Fi Direct client link
// that comes up while the station is connected waits for its switch.
void MultiChannelLinkUpPending(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// Link up, after the firmware learned the BSS: the privilege decision
// (the held channel privilege released, or the switch timer armed) and,
// on a Wi-Fi Direct client port, the client link's group flag.
void MultiChannelLinkUp(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// The link of `port` went down: its pending start is dropped, multichannel
// ends (the chip's absence bits 16 and 17 of register 0x4224 cleared), the
// kind tells the connection that remains, and the switch timer is cancelled.
void MultiChannelLinkDown(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// A group owner started on `port`: with the station connected on other
// channel settings, multichannel runs with the group owner started second.
void MultiChannelGoStarted(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// The Wi-Fi Direct defaults clear the pending-switch flags.
void MultiChannelClearPendingSwitch(PADAPTER_BLOCK adapter);

// Waits (at most 500 ms) until the port's BSS is present; a timeout or a
// failure is traced and the caller goes on.
void MultiChannelWaitForChannelGrant(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// Waits (at most 500 ms) until the port's BSS is absent, then 40 ms more.
void WaitForChannelGrant(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
// Before a scan cancel: while two channels are served and a group owner
// runs, waits for the group owner's absence.
void MultiChannelWaitBeforeScanCancel(PADAPTER_BLOCK adapter);
// The firmware's BSS absence/presence report for the port: records the
// absent byte and wakes a waiter whose condition now holds.
void MultiChannelUpdateBssAbsence(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR absent, UCHAR byte2);

UCHAR MultiChannelGetActiveByte(PADAPTER_BLOCK adapter);
ULONG MultiChannelGetKind(PADAPTER_BLOCK adapter);
// The group owner stopped: multichannel ends (register 0x4224 bits 16 and
// 17 cleared when it ran).
void MultiChannelGoStopped(PADAPTER_BLOCK adapter);
