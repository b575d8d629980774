// The P2P public action frames: their common layout, the reader of a
// received frame, the short WPS element and the makers and senders of the
// driver-run Wi-Fi Direct mode.
//
//    0  802.11 management header (24), action
//   24  category 4 (public) | 25 action 9 (vendor specific) |
//   26  50-6F-9A | 29 OUI type 9 | 30 OUI subtype | 31 dialog token |
//   32  elements: P2P element(s) and, in some frames, a WPS element
//
// The makers write into `out` (at most `room` bytes; the senders give an
// MLME buffer) with the attribute writer of P2pIe.h and return the frame's
// length, 0 when it does not fit.  They read the sending port's P2P record
// (P2pPortState.h) and its frame record (P2pActionState.h).  A capability
// pair is the host's on a Wi-Fi Direct port and the driver's own on the
// others, as in every P2P element the driver writes.  An attribute set over
// 251 bytes goes on in a second P2P element.
//
// The senders take an MLME buffer, build and hand the frame to the send
// path; without a buffer nothing is sent.  None takes a lock: the callers
// run on the MLME thread.
#pragma once

#include "Common/KqBase.h"
#include "Common/mlme/Mlme.h"
#include "Common/p2p/P2pTables.h"

#define P2P_PA_HEADER_SIZE 32u             // header to the dialog token
#define P2P_PA_CATEGORY_PUBLIC 4u
#define P2P_PA_ACTION_VENDOR 9u
// Received frames longer than this are refused (an MLME message holds 2,048).
#define P2P_PA_FRAME_MAX 2048u

// OUI subtypes.
#define P2P_PA_GO_NEG_REQ 0u
#define P2P_PA_GO_NEG_RSP 1u
#define P2P_PA_GO_NEG_CONFIRM 2u
#define P2P_PA_INVITE_REQ 3u
#define P2P_PA_INVITE_RSP 4u
#define P2P_PA_DEV_DISC_REQ 5u
#define P2P_PA_DEV_DISC_RSP 6u
#define P2P_PA_PROVISION_REQ 7u
#define P2P_PA_PROVISION_RSP 8u

// Group capability bits the makers set.
#define P2P_GROUP_CAP_GO 0x01u
#define P2P_GROUP_CAP_INTRA_BSS 0x08u
#define P2P_GROUP_CAP_FORMATION 0x40u

// WPS attributes of the short WPS element.
#define WPS_ATTR_VERSION 0x104Au
#define WPS_ATTR_VENDOR_EXTENSION 0x1049u
#define WPS_ATTR_TESTBED 0x10FEu

// A received P2P public action frame, as P2pPublicActionParse found it.
typedef struct _P2P_PA_FRAME {
    const UCHAR* Sender;           // address 2
    UCHAR Subtype;
    UCHAR DialogToken;
    const UCHAR* Elements;         // from byte 32
    ULONG ElementsLength;
} P2P_PA_FRAME;

// Checks a received frame: management action, at least 32 and at most
// P2P_PA_FRAME_MAX bytes, category 4, action 9, 50-6F-9A-09, a subtype up
// to 8, and every element (and every attribute of a P2P element) inside
// the frame.  STATUS_INVALID_PARAMETER for a frame that fails, with a trace.
NTSTATUS P2pPublicActionParse(const UCHAR* frame, ULONG length, P2P_PA_FRAME* out);

// Entry of a received P2P public action frame on a port other than an in-use
// host-driven device port: the frame is checked (P2pPublicActionParse) and
// handed to the driver-run handler of its subtype (P2pPublicActionRx.h);
// one that fails is dropped with a trace.
void P2PPublicAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT element);

// The 32 bytes up to the dialog token: action header (address 1 `peer`,
// address 2 the port's own, address 3 `addr3`), 4, 9, OUI, subtype, token.
void P2pPublicActionHeader(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peer, const UCHAR* addr3,
                           UCHAR subtype, UCHAR token, PUCHAR out);

// The short WPS element: 221 | length | 00-50-F2-04 | Version 0x10 |
// `type` (Device Password ID or Config Methods) with `value` | the Version2
// vendor extension when "WSCVersion2" is 0x20 or above | the "V5.7TEST"
// attribute when bit 0 of "WSC20Testbed" is set as well.  15, 25 or 37
// bytes; 0 when it does not fit.
ULONG P2pBuildShortWpsElement(PADAPTER_BLOCK adapter, USHORT type, USHORT value, PUCHAR out, ULONG room);

// GO Negotiation Request to `peerAddress` (token 1).  Nothing (0) for a
// peer index of 30 or above.
ULONG P2PMakeGONegoReq(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR peerIndex, const UCHAR* peerAddress,
                       PUCHAR out, ULONG room);
// GO Negotiation Response: `requestIntent` is the request's intent byte.
ULONG P2PMakeGONegoRsp(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peerAddress, USHORT passwordId,
                       UCHAR token, UCHAR requestIntent, UCHAR status, PUCHAR out, ULONG room);
// The 38-byte start of a GO Negotiation Confirmation (the P2P element's
// length byte left to the caller); 38, or 0 when it does not fit.
ULONG P2PMakeGONegoConfirmHeader(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peerAddress, UCHAR token,
                                 PUCHAR out, ULONG room);
// The whole GO Negotiation Confirmation; the peer record's state becomes
// 21 (wait for its acknowledgement) and its retry word 0.
ULONG P2pBuildGONegoConfirm(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR token, UCHAR peerIndex,
                            const UCHAR* peerAddress, UCHAR status, PUCHAR out, ULONG room);
// P2P Invitation Request (`role` 1: the group owner's side, 2: a client's);
// the next dialog token; the flags are kept in the port.
ULONG P2pBuildInviteReq(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR role, UCHAR flags, const UCHAR* peerAddress,
                        PUCHAR out, ULONG room);
// P2P Invitation Response; `operatingChannel` is a channel number.
ULONG P2pBuildInviteRsp(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR role, UCHAR token, const UCHAR* peerAddress,
                        const UCHAR* groupBssid, UCHAR operatingChannel, UCHAR status, PUCHAR out, ULONG room);
ULONG P2pBuildDeviceDiscoverabilityReq(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* destination,
                                       const UCHAR* bssid, const UCHAR* target, PUCHAR out, ULONG room);
ULONG P2pBuildDeviceDiscoverabilityRsp(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR status, UCHAR token,
                                       const UCHAR* destination, PUCHAR out, ULONG room);
// Provision Discovery Request from `port`: the short WPS element with the
// method, then Capability and Device Info, and the Group ID of a peer
// group owner's SSID (the port's own group SSID is left as it is).
ULONG P2pBuildProvisionReq(PADAPTER_BLOCK adapter, PPORT_BLOCK port, USHORT method, UCHAR token,
                           const UCHAR* peerAddress, PUCHAR out, ULONG room);
// Provision Discovery Response: only a WPS element; method 0 (a refusal)
// leaves it empty (a frame of 38 bytes).
ULONG P2pBuildProvisionRsp(PADAPTER_BLOCK adapter, PPORT_BLOCK port, USHORT method, UCHAR token,
                           const UCHAR* peerAddress, PUCHAR out, ULONG room);

// Senders: build in an MLME buffer and send from `port` (the port the
// answered request was heard on).
NTSTATUS P2PSendGONegoConfirm(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR token, UCHAR peerIndex,
                              const UCHAR* peerAddress, UCHAR status);
NTSTATUS P2PMakeInviteReq(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR role, UCHAR flags,
                          const UCHAR* peerAddress, PULONG outLength);
NTSTATUS P2PMakeInviteRsp(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR role, UCHAR token, const UCHAR* peerAddress,
                          const UCHAR* groupBssid, UCHAR operatingChannel, UCHAR status, PULONG outLength);
NTSTATUS P2PSendDeviceDiscoverabilityReq(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* destination,
                                         const UCHAR* bssid, const UCHAR* target, PULONG outLength);
NTSTATUS P2PSendDeviceDiscoverabilityRsp(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR status, UCHAR token,
                                         const UCHAR* destination, PULONG outLength);
NTSTATUS P2PSendProvisionReq(PADAPTER_BLOCK adapter, PPORT_BLOCK port, USHORT method, UCHAR token,
                             const UCHAR* peerAddress, PULONG outLength);
NTSTATUS P2PSendProvisionRsp(PADAPTER_BLOCK adapter, PPORT_BLOCK port, USHORT method, UCHAR token,
                             const UCHAR* peerAddress, PULONG outLength);
