// The SA query machine (machine 18) of protected management frames.  With
// PMF in force an unprotected deauthentication (reason 6 or 7) or
// disassociation that claims to come from the access point does not end
// the connection: the station sends SA Query requests (action category 8,
// every 201 ms, each with a new transaction identifier) and disconnects
// only when no response with the last identifier arrives within 1,000 ms.
// The machine also answers the access point's own SA Query requests.  The
// frames go out with the protected bit set: the chip protects them with the
// pairwise key.
#pragma once

#include "Common/KqBase.h"
#include "Common/RecvEntry.h"
#include "Common/mlme/Mlme.h"
#include "Common/mlme/MlmeStaTypes.h"
#include "platform/ndiscommon/NdisCommonPlatform.h"

#define PMF_IDLE 0u
#define PMF_WAIT_SA_QUERY_RSP 1u

#define PMF_PEER_UNPROTECTED_DEAUTH 0u
#define PMF_PEER_SA_QUERY_REQ 1u
#define PMF_PEER_SA_QUERY_RSP 2u
#define PMF_SA_QUERY_TIMEOUT 3u   // no body: arm the confirm timer; one byte: the confirm timer expired

#define PMF_REQ_INTERVAL_MS 201u
#define PMF_CONFIRM_TIMEOUT_MS 1000u

#define SA_QUERY_CATEGORY 8u
#define SA_QUERY_ACTION_REQUEST 0u
#define SA_QUERY_ACTION_RESPONSE 1u
#define SA_QUERY_FRAME_LEN 28u    // header, category, action, transaction identifier

void PmfStateMachineInit(PADAPTER_BLOCK adapter, PSTATE_MACHINE machine, PSTATE_MACHINE_FUNC* table);
STATE_MACHINE_FUNC PmfStartSaQueryAction;
STATE_MACHINE_FUNC PmfPeerSaQueryReqAction;
STATE_MACHINE_FUNC PmfPeerSaQueryRspAction;
STATE_MACHINE_FUNC PmfStartConfirmTimerAction;
PLATFORM_TIMER_CALLBACK PmfReqTimeoutActionTimerCallback;
PLATFORM_TIMER_CALLBACK PmfConfirmTimeoutActionTimerCallback;

// Builds and sends an SA Query frame to the port's BSSID; a request takes
// the next transaction identifier (returned), a response `transId`.
// Without frame memory nothing is sent.
USHORT PmfSendSaQuery(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR action, USHORT transId);

// An SA Query frame: sender and transaction identifier; FALSE (traced,
// counted) for a frame shorter than its fields or not an SA query.
BOOLEAN PeerSaQuerySanity(PADAPTER_BLOCK adapter, const UCHAR* frame, ULONG length, PUCHAR addr2, PUCHAR action,
                          PUSHORT transId);

// With PMF in force: may a group-addressed management frame of `subtype`
// (its body `body`, `bodyLength` bytes) go on?  A disassociation,
// deauthentication or robust action frame must carry a management MIC
// element that the chip verified under the port's IGTK (the descriptor's
// security mode BIP, no integrity error) with an IPN above the last one
// accepted; anything else of those is refused (`why` says why).  Other
// frames go on.
BOOLEAN PmfGroupFrameAllowed(PPORT_BLOCK port, const RX_DESCRIPTOR* d, ULONG subtype, const UCHAR* body,
                             USHORT bodyLength, const char** why);

// Puts machine 18 idle and stops both timers.
void PmfRestart(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
