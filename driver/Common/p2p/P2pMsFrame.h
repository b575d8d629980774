// The host-driven Wi-Fi Direct frames: the seven makers the host's send
// tasks call (header and P2P element; the task appends the host's own
// elements), the acknowledgement bookkeeping of the frames sent (the
// port's pending-frame mask, P2pMsFrameState.h), the send-completion
// indication and the indications of the peers' frames.
//
// The makers run in the WDI send tasks, the indications and the send
// completion on the P2P command thread, P2pMsAckRequiredCheck in the
// transmit path; the mask is changed with single atomic operations.
#pragma once

#include "Common/KqBase.h"

// The group ID the host gives with a frame (its SSID is kept in the port).
typedef struct _P2P_MS_GROUP_ID {
    UCHAR DeviceAddress[6];
    UCHAR SsidLength;
    UCHAR Ssid[32];
} P2P_MS_GROUP_ID;

// What the invitation request maker reads.
typedef struct _P2P_MS_INVITE_RECORD {
    UCHAR DialogToken;
    UCHAR PeerAddress[6];
    UCHAR InvitationFlags;
    UCHAR GroupBssidPresent;
    UCHAR GroupBssid[6];
    UCHAR OperatingChannelPresent;
    UCHAR OperatingChannel[5];     // country (3), operating class, channel
    P2P_MS_GROUP_ID GroupId;
} P2P_MS_INVITE_RECORD;

// The transmit-status id that asks for an action frame's status.
#define P2P_MS_TX_STATUS_ID 13u

// Makers: write the frame at `out` (at most `room` bytes) and its length to
// *outLength (0 when it does not fit, traced).
void P2pMsMakeGONegoReq(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peer, UCHAR token, UCHAR intent,
                        UCHAR tieBreaker, const UCHAR* intendedInterface, UCHAR groupCapability, PUCHAR out,
                        PULONG outLength, ULONG room);
void P2pMsMakeGONegoRsp(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peer, UCHAR token, UCHAR status,
                        UCHAR intent, UCHAR tieBreaker, const UCHAR* intendedInterface, BOOLEAN groupOwner,
                        const P2P_MS_GROUP_ID* groupId, UCHAR groupCapability, PUCHAR out, PULONG outLength,
                        ULONG room);
void P2pMsMakeGONegoConfirm(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peer, UCHAR token, UCHAR status,
                            BOOLEAN groupOwner, const P2P_MS_GROUP_ID* groupId, UCHAR groupCapability, PUCHAR out,
                            PULONG outLength, ULONG room);
void P2pMsMakeInviteReq(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const P2P_MS_INVITE_RECORD* invite, PUCHAR out,
                        PULONG outLength, ULONG room);
void P2pMsMakeInviteRsp(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peer, UCHAR token, UCHAR status,
                        BOOLEAN operatingChannelPresent, const UCHAR* operatingChannel, BOOLEAN groupBssidPresent,
                        const UCHAR* groupBssid, PUCHAR out, PULONG outLength, ULONG room);
void P2pMsMakeProvDiscoReq(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peer, UCHAR token,
                           BOOLEAN groupIdPresent, const P2P_MS_GROUP_ID* groupId, UCHAR groupCapability,
                           PUCHAR out, PULONG outLength, ULONG room);
// Header, subtype 8 and the token: 32 bytes; the host gives every element.
void P2pMsMakeProvDiscoRsp(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* peer, UCHAR token, PUCHAR out,
                           PULONG outLength, ULONG room);

// For an outgoing P2P public action frame of subtype 0-4, 7 or 8: sets the
// subtype's pending bit and gives P2P_MS_TX_STATUS_ID in *txStatusId;
// otherwise 0.
void P2pMsAckRequiredCheck(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length,
                           PUCHAR txStatusId);
// The hard transmit's copy of the device port's last action frame awaiting
// its status (pool tag "QK84"; none kept without memory).
void P2pMsKeepActionFrame(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length);
// Frees what P2pMsKeepActionFrame kept.
void P2pMsFreeKeptActionFrame(PPORT_BLOCK port);

// The send of `frame` ended with `status`: completes the host's send task
// once (a device port, a frame of at least 32 bytes, its pending bits set);
// a failed send returns a running exchange to idle.
void P2pMsIndicateFrameSendComplete(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length,
                                    NTSTATUS status);

// A peer's frame of `subtype` to the host, once per sequence number.
void P2pMsIndicatePublicActionFrame(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR subtype, const UCHAR* frame,
                                    ULONG length);
void P2pMsIndicateWdiGONegoReqRecv(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length);
void P2pMsIndicateWdiGONegoRspRecv(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length);
void P2pMsIndicateWdiGONegoConfirmRecv(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length);
void P2pMsIndicateWdiInviteReqRecv(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length);
void P2pMsIndicateWdiInviteRspRecv(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length);
void P2pMsIndicateWdiProvDiscoReqRecv(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length);
void P2pMsIndicateWdiProvDiscoRspRecv(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length);
// Device discoverability in the host-driven mode: P2pPublicActionRx.h.
