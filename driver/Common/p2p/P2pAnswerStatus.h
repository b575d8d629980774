// The answers of the driver-run Wi-Fi Direct to received GO negotiation,
// invitation and provision discovery frames, as decisions over the facts
// the handlers gather (port and peer state, the frame's attributes): what
// status goes back, or whether the frame is dropped without answer.  Pure
// functions but for the two invitation status routines, which read the
// adapter's channel list.
//
// Decisions of this driver beside the table:
//  - a host-driven group-owner port keeps P2P state 0: a GO negotiation
//    request gets status 1 (no password chosen), 11 without a ready device
//    port, 7 without a common channel;
//  - a GO negotiation confirmation is taken only from the peer the
//    negotiation is with;
//  - a persistent group is re-invoked only by the device a filled persistent
//    record names; the records are filled by nothing yet, so every
//    re-invocation is answered with status 8 (unknown group);
//  - an invitation to join a group that this device did not ask for (the
//    inviter is not the peer of a pending connection) is answered with
//    status 11 (rejected by the user).
#pragma once

#include "Common/KqBase.h"

// P2P status codes.
#define P2P_STATUS_SUCCESS 0u
#define P2P_STATUS_INFO_UNAVAILABLE 1u
#define P2P_STATUS_INCOMPATIBLE_PARAMETERS 2u
#define P2P_STATUS_LIMIT_REACHED 3u
#define P2P_STATUS_INVALID_PARAMETERS 4u
#define P2P_STATUS_UNABLE_TO_ACCOMMODATE 5u
#define P2P_STATUS_PROTOCOL_ERROR 6u
#define P2P_STATUS_NO_COMMON_CHANNELS 7u
#define P2P_STATUS_UNKNOWN_GROUP 8u
#define P2P_STATUS_BOTH_GO_INTENT_15 9u
#define P2P_STATUS_INCOMPATIBLE_PROVISIONING 10u
#define P2P_STATUS_REJECTED_BY_USER 11u
#define P2P_STATUS_NONE 0xFFu           // the frame carried no Status attribute

#define P2P_PASSWORD_ID_NONE 0xFFFFu

// ---- GO Negotiation Request ---------------------------------------------------------
typedef struct _P2P_GO_NEG_REQ_FACTS {
    ULONG P2pState;                // of the port the request was heard on
    USHORT PasswordId;             // chosen for the next connection, 0xFFFF none
    BOOLEAN Deferred;              // the user's decision is outstanding
    UCHAR OwnIntent;
    UCHAR RequestIntent;           // the request's intent byte (intent << 1 | tie-breaker)
    BOOLEAN ChannelCommon;         // a channel of the request's list is ours
    BOOLEAN DevicePortReady;       // the device port exists, is in use, discovery state > 0
    BOOLEAN PeerKnown;             // the sender has a peer record
    ULONG PeerState;
    const UCHAR* PeerAddress;      // device address
    const UCHAR* OwnAddress;
} P2P_GO_NEG_REQ_FACTS;
// FALSE: drop without answer.  TRUE: answer with *status.
BOOLEAN P2pGoNegReqAnswer(const P2P_GO_NEG_REQ_FACTS* facts, PUCHAR status);
// TRUE when every byte of `peer` is at most the same byte of `own`: in a
// simultaneous negotiation that side's request gives way.
BOOLEAN P2pPeerRequestGivesWay(const UCHAR* peer, const UCHAR* own);
// The device password id of the answer: from the port's chosen config
// methods when the peer's config method is chosen, else from the request's.
USHORT P2pGoNegAnswerPasswordId(BOOLEAN methodChosen, USHORT portConfigMethods, USHORT requestPasswordId);

// ---- GO Negotiation Response and Confirmation ---------------------------------------
// The negotiation failure code a non-zero status leaves (0: none).
ULONG P2pNegotiationFailureCode(UCHAR status);
// A response's device password id against the config method chosen with
// the peer: 4 and 8 want 0 or 5, 256 wants 1; other methods take any.
BOOLEAN P2pResponsePasswordIdMatches(USHORT chosenMethod, USHORT passwordId);
typedef struct _P2P_GO_NEG_CONFIRM_FACTS {
    ULONG P2pState;
    UCHAR Status;                  // P2P_STATUS_NONE when absent (taken as 12)
    UCHAR SenderIndex;             // peer record of the sender, 255 none
    UCHAR NegotiationPeerIndex;    // the port's negotiation peer, 255 none
    ULONG PeerState;
} P2P_GO_NEG_CONFIRM_FACTS;
// TRUE when the confirmation completes the negotiation; *failureCode takes
// the code of a non-zero status (0 for none).
BOOLEAN P2pGoNegConfirmTaken(const P2P_GO_NEG_CONFIRM_FACTS* facts, PULONG failureCode);

// ---- Invitation Request -------------------------------------------------------------
// Re-invocation status: 7 without a common channel, 8 when the record is
// not filled, 4 when it names another device than the inviter (whatever
// role the record has) or the request names another SSID, else 0.  `recordValid` and `recordAddress` are those of the
// persistent record looked up.
UCHAR P2PStatusForReinvoke(PADAPTER_BLOCK adapter, BOOLEAN recordValid, const UCHAR* recordAddress,
                           const UCHAR* recordSsid, UCHAR recordSsidLength, const UCHAR* peerChannels,
                           ULONG peerChannelCount, const UCHAR* peerAddress, const UCHAR* ssid, UCHAR ssidLength);
// Join status: 7 without a common channel or with an operating channel (non
// zero) not in the adapter's list, 4 without an SSID, 11 when unsolicited.
UCHAR P2PStatusForJoin(PADAPTER_BLOCK adapter, const UCHAR* peerChannels, ULONG peerChannelCount,
                       UCHAR operatingChannel, UCHAR ssidLength, BOOLEAN solicited);
// TRUE when the peer's channel list is empty or one of its channels is in
// the adapter's channel list.
BOOLEAN P2pChannelsCommon(PADAPTER_BLOCK adapter, const UCHAR* channels, ULONG count);

// ---- Provision Discovery Request ----------------------------------------------------
#define P2P_CONFIG_DISPLAY 0x0008u
#define P2P_CONFIG_PUSHBUTTON 0x0080u
#define P2P_CONFIG_KEYPAD 0x0100u
#define P2P_CONFIG_LABEL 0x0004u
// TRUE to accept; *answerMethod is the method the response carries (0: an
// empty WPS element, the refusal) and *peerMethod the method recorded for
// the peer when accepted.
BOOLEAN P2pProvisionReqAnswer(BOOLEAN groupOwnerRuns, USHORT portPasswordId, USHORT requested, PUSHORT answerMethod,
                              PUSHORT peerMethod);
