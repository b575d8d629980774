// The sync machine's idle state: beacons and probe responses of the port's
// own network keep the candidate list and the scan table current, and those
// of the connected BSS carry channel switches, HT and VHT operation changes,
// protection, EDCA and the DTIM period into the link.  Probe requests are
// answered only by an ad hoc network, which this driver does not start.
// MLME thread only.
#pragma once

#include "Common/KqBase.h"
#include "Common/mlme/Mlme.h"

#define SYNC_CHANNEL_SWITCH_WAIT_US 1000000u

// Sync state 0, messages 3 and 4.
STATE_MACHINE_FUNC MlmeSyncPeerBeacon;
// Sync states 0 and 3, message 9.
STATE_MACHINE_FUNC MlmeSyncPeerProbeReqAction;
// TRUE when the probe request names an SSID (at most 32 bytes) and lists
// rates (at least 8 on an 802.11a-only adapter).
BOOLEAN MlmeSyncPeerProbeReqSanity(PADAPTER_BLOCK adapter, const UCHAR* frame, ULONG length, UCHAR address[6],
                                   UCHAR ssid[32], PUCHAR ssidLen);
