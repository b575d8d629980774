// The group owner's beacon: the template built into the adapter's beacon
// store when the group starts (P2pMakeBssBeacon) and its variable part (the
// capability, TIM, ERP, HT and VHT elements) rewritten and handed to the
// firmware's beacon-update command (GOUpdateBeaconFrame).  The firmware sends
// the beacon from the elements on (P2P_BEACON_ELEMENT_OFFSET), adding the
// header and fixed fields itself.
//
// Both run in the start's task work item or its channel-grant completion,
// inside a machine action; neither takes a lock.
#pragma once

#include "Common/KqBase.h"

// The group's supported rates, as its beacon and its association responses
// carry them.
#define P2P_GO_RATE_COUNT 8u
extern const UCHAR P2pGoRates[P2P_GO_RATE_COUNT];

// Builds the beacon of a group-owner port into the beacon store and returns
// its length (also through *length).  0 when the port has no group running.
ULONG P2pMakeBssBeacon(PPORT_BLOCK port, ULONG reserved, PULONG length);
// The access-point state the client machines answer from (SSID, interval,
// capability, rates, DTIM period) as the group's beacon announces them, and
// the transmit path's access-point flag; at the group's start.
void P2pSetGoApState(PPORT_BLOCK port);
// Rewrites the beacon's capability and everything from the TIM on, then
// sends the elements to the firmware.  STATUS_UNSUCCESSFUL without a port or
// for a port whose group is not running; else the command's status.
KQ_NODISCARD NTSTATUS GOUpdateBeaconFrame(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
