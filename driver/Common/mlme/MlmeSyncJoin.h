// The sync machine's join: the chip is given the chosen candidate's
// channel, probe requests go out, and the first usable beacon or probe
// response of the BSS fills the join record and sets the link's channel and
// bandwidth; the control machine learns the result from a join confirm
// (machine 5, message 40: a 16-bit status, 0 or 16, and on success the
// BSSID).
//
// The actions run on the MLME thread.  The channel-grant routine runs on the
// control-command thread (the firmware command layer's completion path) and
// the beacon time-out callback in timer context: both only queue a message
// (to the control and the sync machine) that carries the join attempt it
// belongs to, and a
// grant or a time-out of an attempt that ended (another join, a dot11 reset,
// a link down) does nothing.
#pragma once

#include "Common/KqBase.h"
#include "Common/mlme/Mlme.h"
#include "Common/mlme/MlmeSyncBeacon.h"

#define SYNC_JOIN_CHANNEL_HOLD_MS 4000u
#define SYNC_JOIN_BEACON_TIMEOUT_MS 5000u
#define SYNC_JOIN_PROBE_COUNT 3u
#define SYNC_JOIN_PROBE_GAP_US 3000u
#define CNTL_MSG_JOIN_CONFIRM 40u
#define MLME_STATUS_TIMEOUT 16u

// Sync state 0, message 1 (body: 32-bit candidate index).
STATE_MACHINE_FUNC MlmeSyncJoinReqAction;
// Sync state 1, messages 3 and 4.
STATE_MACHINE_FUNC MlmeSyncPeerBeaconAtJoinAction;
// Sync state 1, message 7 (body: the join attempt that armed the timer).
STATE_MACHINE_FUNC MlmeSyncBeaconTimeoutAction;
// The join's channel was granted: control machine message 39 (body: the
// join attempt), taken in its join state, starts the probing.
#define CNTL_MSG_JOIN_CHANNEL_GRANTED 39u
STATE_MACHINE_FUNC MlmeSyncChannelGrantedAction;

// Completion routine of the join's channel request: `context` is the
// adapter, `argument` the port number (bits 24-31) and the join attempt
// (bits 0-23).  STATUS_INVALID_PARAMETER without a port.
NTSTATUS MlmeCntlProcPendConnectHdlr(ULONG64 context, ULONG argument, NTSTATUS status);

// Ends the join attempt of `port` that is running (its grant and time-out
// are then ignored) and cancels "BeaconTimeoutTimer"; the channel granted
// to a join that never came up goes back.  The dot11 reset, the delete-port
// and the link down call it.
void MlmeSyncJoinAbandon(PPORT_BLOCK port);
// The dot11 reset's and the delete-port's end of a join: the abandon, and a
// port whose link never came up has its connection and sync machines idle
// again and no connection time-out armed, ready for the next connect.
void MlmeSyncJoinEnd(PADAPTER_BLOCK adapter, PPORT_BLOCK port);

// A parse result with its three element buffers (tag QK80), for the join
// and idle-state beacon actions; NULL (drop counted) without memory.
PBEACON_PARSE_RESULT MlmeSyncTakeParseBuffers(PADAPTER_BLOCK adapter);
void MlmeSyncFreeParseBuffers(PBEACON_PARSE_RESULT result);
