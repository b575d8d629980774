// Stand-in for Wi-Fi Direct (not built): no public action frames, no
// absence periods, no second channel, no held action frame, no grant wait.
// Listed under "Not yet" in the README.
#include "Common/KqBase.h"
#include "Common/FwNeighbours.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPort.h"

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

BOOLEAN MlmeTakeHeldActionFrame(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PVOID* buffer, ULONG* length) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(port);
    KQ_UNUSED(buffer);
    KQ_UNUSED(length);
    return FALSE;
}

void P2pWaitForPendingChannelGrant(PADAPTER_BLOCK adapter) { KQ_UNUSED(adapter); }

// The send buffer a port may hold is released all the same.
void P2pMsFreeBuffer(PUCHAR* buffer, PULONG length) {
    if (buffer == NULL || length == NULL) return;
    if (*buffer != NULL) FreeMemoryWithMetaData(*buffer, *length);
    *buffer = NULL;
    *length = 0;
}
