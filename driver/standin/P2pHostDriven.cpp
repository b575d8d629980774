// Stand-in for the host-driven Wi-Fi Direct frames and indications (see
// P2pHostDriven.h).
#include "standin/P2pHostDriven.h"

#include "platform/ndiscommon/NdisCommonPort.h"

// Traces the P2P frame calls at verbose level and returns. The frame bytes are neither read nor
// kept, so the buffer stays with the caller. The two DevDis entries go through
// P2pMsIndicatePublicActionFrame and share its trace line.
void P2pMsIndicateFrameSendComplete(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length,
                                    NTSTATUS status) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(frame);
    // A null port is traced as 0, so it looks the same as port 0.
    DBG_VERBOSE(DBG_COMP_P2P, "not built (port %u, %u bytes, status 0x%08x)", port != NULL ? (unsigned)port->PortNumber : 0u,
                (unsigned)length, (unsigned)status);
}

void P2pMsAckRequiredCheck(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(frame);
    DBG_VERBOSE(DBG_COMP_P2P, "not built (port %u, %u bytes)", port != NULL ? (unsigned)port->PortNumber : 0u,
                (unsigned)length);
}

void P2pMsIndicatePublicActionFrame(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR subtype, const UCHAR* frame,
                                    ULONG length) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(frame);
    DBG_VERBOSE(DBG_COMP_P2P, "not built (port %u, subtype %u, %u bytes)", port != NULL ? (unsigned)port->PortNumber : 0u,
                (unsigned)subtype, (unsigned)length);
}

// Traced as subtype 5, whatever the frame itself holds.
void P2pMsIndicateDevDisReqAction(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length) {
    P2pMsIndicatePublicActionFrame(adapter, port, 5, frame, length);
}

// In the trace, subtype 6 instead of 5 is what tells this call from the request.
void P2pMsIndicateDevDisRspAction(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* frame, ULONG length) {
    P2pMsIndicatePublicActionFrame(adapter, port, 6, frame, length);
}
