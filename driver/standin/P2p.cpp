// Stand-in for Wi-Fi Direct: with no Wi-Fi Direct state there is nothing
// to shut down, reset or complete; each call is traced.
#include "Common/KqBase.h"
#include "Common/ap/MacTable.h"
#include "Common/p2p/P2pContext.h"
#include "Common/p2p/P2pNoa.h"
#include "Common/p2p/P2pPublicActionSm.h"
#include "platform/ndiscommon/NdisCommonPort.h"
#include "standin/P2p.h"
#include "Common/FwNeighbours.h"
#include "platform/ndiscommon/NdisCommonMemory.h"

void MlmeP2PTxDoneGoDiscoAck(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR status) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(port);
    KQ_UNUSED(status);
}

// The Wi-Fi Direct device port, when there is one, is the current port.
PPORT_BLOCK P2pGetCurrentPort(PADAPTER_BLOCK adapter) {
    return adapter != NULL && adapter->P2p != NULL ? adapter->P2p->DevicePort : NULL;
}

void MlmeP2pActionAckTimers(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(port);
}

