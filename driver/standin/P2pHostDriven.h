// Stand-in for the host-driven Wi-Fi Direct frames and indications and the
// group-channel choice until they are built: each call is traced and does
// nothing.
#pragma once

#include "Common/KqBase.h"

// Completes the host's send request for the frame with `status`.
void P2pMsIndicateFrameSendComplete(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length,
                                    NTSTATUS status);
// The management transmit path's copy of an outgoing P2P public action frame.
void P2pMsAckRequiredCheck(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length);
// Hands a received P2P public action frame of `subtype` to the host.
void P2pMsIndicatePublicActionFrame(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR subtype, const UCHAR* frame,
                                    ULONG length);
// Sets the port's group channel from the peer's channel list.
void P2pAutoBandUpdateGroupChannel(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* channels, ULONG count);
