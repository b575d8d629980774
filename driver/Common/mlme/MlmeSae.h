// The SAE machine (machine 19): carries the frames of an SAE authentication
// (algorithm 3) between the host and the access point.  The host computes
// commit and confirm and hands them over through the SAE parameters
// property (messages 0 and 2, body WDI_SAE_BLOCK); the machine wraps them
// into authentication frames.  Each SAE frame from the access point whose
// fields fit the frame is handed back to the host (indication types 1
// commit, 2 confirm), a timeout as type 3; the host's final status ends the
// exchange.  "SAETimeoutTimer" (2,000 ms after the last frame sent or
// received) ends a silent exchange with confirm 35 status 16 to the
// connection control.  All actions run on the MLME thread.
#pragma once

#include "Common/KqBase.h"
#include "Common/mlme/Mlme.h"
#include "Common/mlme/MlmeStaTypes.h"
#include "platform/ndiscommon/NdisCommonPlatform.h"

#define SAE_NOTHING 0u
#define SAE_COMMITTED 1u
#define SAE_CONFIRMED 2u
#define SAE_ACCEPTED 3u

#define SAE_MLME_COMMIT 0u
#define SAE_PEER_COMMIT 1u
#define SAE_MLME_CONFIRM 2u
#define SAE_PEER_CONFIRM 3u
#define SAE_TIMEOUT 4u

#define SAE_TIMEOUT_MS 2000u

// Status codes of a peer commit that still carries scalar and element (0,
// and 126 for the hash-to-element form) or an anti-clogging token (76).
#define SAE_STATUS_ANTI_CLOGGING_TOKEN_REQUIRED 76u
#define SAE_STATUS_HASH_TO_ELEMENT 126u

void MlmeSAEStateMachineInit(PADAPTER_BLOCK adapter, PSTATE_MACHINE machine, PSTATE_MACHINE_FUNC* table);
STATE_MACHINE_FUNC MlmeSAESendCommitAction;
STATE_MACHINE_FUNC MlmeSAEReceiveCommitRequest;
STATE_MACHINE_FUNC MlmeSAESendConfirmAction;
STATE_MACHINE_FUNC MlmeSAEReceiveConfirmRequest;
STATE_MACHINE_FUNC MlmeSAETimeoutAction;
PLATFORM_TIMER_CALLBACK MlmeSAETimeoutTimerCallback;

// An SAE authentication frame from the peer: address 2, algorithm,
// sequence and status, and every field its sequence and status carry
// checked against the frame (`group` the group of our last commit, for the
// confirm's length).  FALSE (traced, counted) for a frame to refuse.
BOOLEAN PeerSaeAuthSanity(PADAPTER_BLOCK adapter, const UCHAR* frame, ULONG length, USHORT group, PUCHAR addr2,
                          PUSHORT alg, PUSHORT seq, PUSHORT status);

// Scalar, element and confirm sizes of the groups the peer may use (19, 20,
// 21); FALSE for another group.
BOOLEAN SaeGroupSizes(USHORT group, PULONG scalar, PULONG element, PULONG confirm);

// Puts machine 19 idle and cancels "SAETimeoutTimer"; a timeout in flight
// does nothing afterwards.
void MlmeSaeRestart(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
