// The station authentication machine (machine 2): open system, shared key
// (the third frame encrypted with WEP here: RC4 and the CRC-32 integrity
// value) and fast BSS transition, the deauthentication senders, and the
// "AuthTimeoutTimer".  Confirms 35 (authentication) and 36
// (deauthentication) go to the connection-control machine with the access
// point's status, 0, 16 timeout, 81 invalid request, 82 no frame memory or
// 83 refused.  All actions run on the MLME thread, the only user of the
// adapter's WEP engine.
#pragma once

#include "Common/KqBase.h"
#include "Common/mlme/Mlme.h"
#include "Common/mlme/MlmeStaTypes.h"
#include "platform/ndiscommon/NdisCommonPlatform.h"

#define AUTH_REQ_IDLE 0u
#define AUTH_WAIT_SEQ2 1u
#define AUTH_WAIT_SEQ4 2u

#define MT2_MLME_AUTH_REQ 0u
#define MT2_PEER_AUTH_EVEN 1u
#define MT2_AUTH_TIMEOUT 2u

#define AUTH_CHALLENGE_LEN 128u
#define AUTH_SEQ3_BODY_LEN 144u   // WEP header 4, plaintext 136, ICV 4

KQ_PACK_BEGIN
typedef struct _MLME_AUTH_REQUEST {
    UCHAR Addr[6];
    USHORT Alg;               // AUTH_ALG_OPEN, AUTH_ALG_SHARED, AUTH_ALG_FT
    ULONG Timeout;            // ms
} MLME_AUTH_REQUEST, *PMLME_AUTH_REQUEST;
KQ_PACK_END
static_assert(sizeof(MLME_AUTH_REQUEST) == 12, "authentication request body is 12 bytes");

void MlmeAuthStateMachineInit(PADAPTER_BLOCK adapter, PSTATE_MACHINE machine, PSTATE_MACHINE_FUNC* table);
STATE_MACHINE_FUNC MlmeAuthReqAction;
STATE_MACHINE_FUNC MlmeAuthPeerAuthRspAtSeq2Action;
STATE_MACHINE_FUNC MlmeAuthPeerAuthRspAtSeq4Action;
STATE_MACHINE_FUNC MlmeAuthTimeoutAction;
STATE_MACHINE_FUNC MlmeAuthInvalidStateReq;
PLATFORM_TIMER_CALLBACK MlmeAuthTimeoutTimerCallback;

// Sends a deauthentication to req->Addr (address 3 the join BSSID), sets
// the machine idle and confirms 36 with 0, or 82 without frame memory.
void MlmeAuthDeauthReqAction(PADAPTER_BLOCK adapter, ULONG portNumber, const MLME_DISASSOC_REQUEST* req);
// A deauthentication with reason 6 to `addr`; nothing is confirmed.
void MlmeAuthSendDeauthReason6(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* addr);

// An authentication frame from the peer: address 2, algorithm, sequence,
// status and, for shared key sequence 2/3, the 128-byte challenge.  FALSE
// (traced, counted) for a frame too short or of a combination not accepted.
BOOLEAN PeerAuthSanity(PADAPTER_BLOCK adapter, const UCHAR* frame, ULONG length, PUCHAR addr2, PUSHORT alg,
                       PUSHORT seq, PUSHORT status, PUCHAR challenge);

// WEP pieces (RC4 keystream and the reflected CRC-32, polynomial 0xEDB88320).
ULONG Crc32Update(ULONG crc, const UCHAR* data, ULONG length);
void WepRc4Init(PWEP_ENGINE engine, const UCHAR* key, ULONG keyLength);
void WepRc4Crypt(PWEP_ENGINE engine, PUCHAR data, ULONG length);
void WepMakeIv(PADAPTER_BLOCK adapter, PWEP_ENGINE engine, const UCHAR* key, ULONG keyLength, UCHAR keyIndex,
               PUCHAR ivHeader);
void WepEncryptData(PWEP_ENGINE engine, PUCHAR data, ULONG length);
void WepEncryptIcv(PWEP_ENGINE engine, PUCHAR icv);

// Puts machine 2 idle, cancels "AuthTimeoutTimer" and voids queued timeouts.
void MlmeAuthRestart(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
