// Stand-in for the host-driven Wi-Fi Direct frames and indications until
// they are built: each call is traced and does nothing.
#pragma once

#include "Common/KqBase.h"
#include "Common/p2p/P2pGroupChannel.h"

// Completes the host's send request for the frame with `status`.
void P2pMsIndicateFrameSendComplete(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length,
                                    NTSTATUS status);
// The management transmit path's copy of an outgoing P2P public action frame.
void P2pMsAckRequiredCheck(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length);
// Hands a received P2P public action frame of `subtype` to the host.
void P2pMsIndicatePublicActionFrame(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR subtype, const UCHAR* frame,
                                    ULONG length);
void P2pMsIndicateDevDisReqAction(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length);
void P2pMsIndicateDevDisRspAction(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length);
