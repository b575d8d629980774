// Stand-in for Wi-Fi Direct: with no Wi-Fi Direct state there is nothing
// to shut down, reset or complete; each call is traced.
#include "Common/KqBase.h"
#include "Common/ap/MacTable.h"
#include "Common/p2p/P2pContext.h"
#include "platform/ndiscommon/NdisCommonPort.h"
#include "standin/P2p.h"
#include "Common/FwNeighbours.h"
#include "platform/ndiscommon/NdisCommonMemory.h"

UCHAR P2pGetClientWcid(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(adapter);
    DBG_VERBOSE(DBG_COMP_P2P, "not built (port %u)", (unsigned)port->PortNumber);
    return MAC_ROLE_NONE;
}

void MlmeP2pMsPublicActionFrameSend(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(port);
}

void MlmeP2PTxDoneGoDiscoAck(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR status) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(port);
    KQ_UNUSED(status);
}

// No Wi-Fi Direct port is current.
PPORT_BLOCK P2pGetCurrentPort(PADAPTER_BLOCK adapter) {
    KQ_UNUSED(adapter);
    return NULL;
}

void MlmeP2pActionAckTimers(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(port);
}

void P2pUpdateAbsence(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR absent, UCHAR byte2) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(port);
    KQ_UNUSED(absent);
    KQ_UNUSED(byte2);
}

BOOLEAN MlmeIsMultiChannel(PADAPTER_BLOCK adapter) {
    KQ_UNUSED(adapter);
    return FALSE;
}

void P2pWaitForPendingChannelGrant(PADAPTER_BLOCK adapter) { KQ_UNUSED(adapter); }
