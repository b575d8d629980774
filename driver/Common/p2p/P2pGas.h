// GAS service discovery of Wi-Fi Direct: the four GAS frames with the P2P
// ANQP query and answer, their checks, the handlers of received GAS frames
// (they queue the answer to the Wi-Fi Direct action machine) and the queue
// of an initial request.
//
//   Initial Request   04 0A token | 6C 02 00 00 | query length (2) |
//                     DD DD | length (2) | 50 6F 9A 09 | update indicator (2) |
//                     service TLV: length (2) 02 00, protocol type, transaction id
//   Initial Response  04 0B token | status (2) | comeback delay (2) |
//                     6C 02 00 00 | response length (2) | DD DD | length (2) |
//                     50 6F 9A 09 | update indicator (2) | service TLV: length
//                     (2) 03 00, protocol type, transaction id, status
//   Comeback Request  04 0C token
//   Comeback Response 04 0D token | status (2) | fragment id | comeback
//                     delay (2) | then as the Initial Response from 6C on
//
// The service TLV of an answer carries its status byte (0: the driver
// offers no service data, so the answer is complete and empty), and the
// comeback response is a whole one (fragment 0, no more fragments): a
// peer's dissector reads both.  Answers echo the request's dialog token.
// A requester is answered without being put in the peer table.  All
// little-endian but the OUIs.
#pragma once

#include "Common/KqBase.h"
#include "Common/mlme/Mlme.h"

#define GAS_ACTION_INITIAL_REQ 10u
#define GAS_ACTION_INITIAL_RSP 11u
#define GAS_ACTION_COMEBACK_REQ 12u
#define GAS_ACTION_COMEBACK_RSP 13u

#define GAS_INITIAL_REQ_SIZE 47u
#define GAS_INITIAL_RSP_SIZE 52u
#define GAS_COMEBACK_REQ_SIZE 27u
#define GAS_COMEBACK_RSP_SIZE 53u
#define GAS_FRAME_MAX 2048u
#define GAS_MORE_FRAGMENTS 0x80u

// Body of the action machine's GAS messages (8 to 11): the peer, its
// address, the dialog token to answer with and the service transaction id.
typedef struct _P2P_GAS_MSG {
    UCHAR PeerIndex;               // 255: a requester without a peer record
    UCHAR Address[6];
    UCHAR DialogToken;
    UCHAR TransactionId;
} P2P_GAS_MSG;

// Makers: the frame to `peer` (address 1 and 3) from the port; the length,
// 0 when `room` is short.
ULONG P2pGasBuildInitialReq(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peer, UCHAR token,
                            UCHAR transactionId, PUCHAR out, ULONG room);
ULONG P2pGasBuildInitialRsp(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peer, UCHAR token,
                            UCHAR transactionId, PUCHAR out, ULONG room);
ULONG P2pGasBuildComebackReq(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peer, UCHAR token, PUCHAR out,
                             ULONG room);
ULONG P2pGasBuildComebackRsp(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peer, UCHAR token,
                             UCHAR transactionId, PUCHAR out, ULONG room);

// Checks of received frames (TRUE: the frame may be used).  Each refuses a
// frame shorter than its fixed part or longer than GAS_FRAME_MAX, and one
// whose elements or query run past the frame.
BOOLEAN GasComebackReqCheck(const UCHAR* frame, ULONG length);
// Needs the More GAS Fragments bit; the peer record (when given) goes to
// the service-comeback state.
BOOLEAN GasComebackRspCheck(PADAPTER_BLOCK adapter, const UCHAR* frame, ULONG length, UCHAR peerIndex);
// The Wi-Fi Direct ANQP query; *transactionId takes its service transaction id.
BOOLEAN GasInitialReqCheck(const UCHAR* frame, ULONG length, PUCHAR transactionId);
// Status 0; a non-zero comeback delay records the peer's comeback (state
// 13, count delay / 100 ms, at least 1) and is FALSE.
BOOLEAN GasInitialRspCheck(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length,
                           UCHAR peerIndex);

// Received GAS frames (from the public action dispatch; the element holds
// the frame).  They queue messages 9 and 11 of the action machine.
void PeerGasInitialReqAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT element);
void PeerGasInitialRspAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT element);
void PeerGasComebackReqAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT element);
void PeerGasComebackRspAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT element);

// Queues message 8 (send a GAS Initial Request) for a peer below 30.
void P2pGasInitialReqQueue(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR peerIndex, const UCHAR* address);
// The machine's senders (messages 8 to 11).
void P2pActionGasIntialReqAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT element);
void P2pActionGasIntialRspAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT element);
void P2pActionGasComebackReqAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT element);
void P2pActionGasComebackRspAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT element);
