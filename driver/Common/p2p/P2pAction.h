// The Wi-Fi Direct action frames (category 127, 50-6F-9A-09): notice of
// absence, presence request and response, GO discoverability request; their
// reader and makers, and the Wi-Fi Direct action machine (MLME machine 17,
// one state, twelve messages) that takes them and sends them and the GAS
// frames of service discovery (P2pGas.h).
//
//    0  802.11 management header (24), action, address 1 and 3 the peer
//   24  category 127 | 25 50-6F-9A-09 | 29 OUI subtype | 30 dialog token |
//   31  P2P element, when any
//
// The machine's frames leave with transmit-status id 100 (GAS frames 0).
// Its handlers run on the MLME thread and take no lock.
#pragma once

#include "Common/KqBase.h"
#include "Common/ap/MacTable.h"
#include "Common/mlme/Mlme.h"

#define P2P_ACTION_CATEGORY 127u
#define P2P_ACTION_HEADER_SIZE 31u
#define P2P_ACTION_FRAME_MAX 2048u
#define P2P_ACTION_TX_ID 100u

// OUI subtypes.
#define P2P_ACTION_NOA 0u
#define P2P_ACTION_PRESENCE_REQ 1u
#define P2P_ACTION_PRESENCE_RSP 2u
#define P2P_ACTION_GO_DISC_REQ 3u

// Messages of machine 17.
#define P2P_ACTION_MSG_PEER_NOA 0u
#define P2P_ACTION_MSG_PEER_PRESENCE_REQ 1u
#define P2P_ACTION_MSG_PEER_PRESENCE_RSP 2u
#define P2P_ACTION_MSG_PEER_GO_DISC_REQ 3u
#define P2P_ACTION_MSG_NONE 4u
#define P2P_ACTION_MSG_SEND_PRESENCE_REQ 5u
#define P2P_ACTION_MSG_SEND_PRESENCE_RSP 6u
#define P2P_ACTION_MSG_SEND_GO_DISC_REQ 7u
#define P2P_ACTION_MSG_SEND_GAS_INITIAL_REQ 8u
#define P2P_ACTION_MSG_SEND_GAS_INITIAL_RSP 9u
#define P2P_ACTION_MSG_SEND_GAS_COMEBACK_REQ 10u
#define P2P_ACTION_MSG_SEND_GAS_COMEBACK_RSP 11u

// The presence request the driver sends: one absence of 51,200 us every
// 102,400 us.
#define P2P_PRESENCE_DURATION 51200u
#define P2P_PRESENCE_INTERVAL 102400u

// Body of messages 5 to 7: a peer index (7) or WLAN index (5, 6) and the
// peer's address.
typedef struct _P2P_ACTION_MSG {
    UCHAR Index;
    UCHAR Address[6];
} P2P_ACTION_MSG;

// A received Wi-Fi Direct action frame.  Noa points at a Notice of Absence
// attribute body (index, CTWindow/OppPS, descriptors of 13 bytes) when the
// first attribute of the frame's P2P element is one; NoaLength is its body
// length (2 + 13 n).
typedef struct _P2P_ACTION_FRAME {
    const UCHAR* Sender;
    UCHAR Subtype;
    UCHAR DialogToken;
    const UCHAR* Noa;
    ULONG NoaLength;
} P2P_ACTION_FRAME;

// Checks a received frame: management action, 31 to P2P_ACTION_FRAME_MAX
// bytes, category 127, the OUI, subtype up to 3, every element inside the
// frame and every attribute inside its P2P element, a Notice of Absence
// attribute of 2 + 13 n bytes.  STATUS_INVALID_PARAMETER otherwise.
NTSTATUS P2pActionFrameParse(const UCHAR* frame, ULONG length, P2P_ACTION_FRAME* out);

// Header, subtype, token and `element` (may be NULL) to `peer`; the length,
// 0 when `room` is short.
ULONG P2pActionFrameBuild(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peer, UCHAR subtype, UCHAR token,
                          const UCHAR* element, ULONG elementLength, PUCHAR out, ULONG room);
// The presence request's P2P element (24 bytes): a Notice of Absence with
// index `token`, CTWindow 0 and one descriptor {1, duration, interval, 0}.
ULONG P2pBuildPresenceReqElement(UCHAR token, ULONG duration, ULONG interval, PUCHAR out, ULONG room);
// The presence response's P2P element: Status 0 and a Notice of Absence of
// {index, CTWindow/OppPS} (15 bytes) when `accepted`, else Status 4 (10).
ULONG P2pBuildPresenceRspElement(BOOLEAN accepted, UCHAR index, UCHAR ctWindowOppPs, PUCHAR out, ULONG room);

// The machine's table.
void P2pActionStateMachineInit(PADAPTER_BLOCK adapter, PSTATE_MACHINE machine, PSTATE_MACHINE_FUNC* table);
void P2pActionPeerNoaAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT element);
void P2pActionPeerPresReqAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT element);
void P2pActionPeerPresRspAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT element);
void P2pActionPeerGoDiscoReqAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT element);
void P2pActionPresReqAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT element);
void P2pActionPresRspAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT element);
void P2pActionGoDiscoReqAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT element);

