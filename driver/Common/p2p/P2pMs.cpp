// The host-driven Wi-Fi Direct of the device port (see P2pMs.h).
#include "Common/p2p/P2pMs.h"

#include "platform/ndiscommon/NdisCommonPort.h"

void P2pMsTimeoutAction(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(adapter);
    DBG_VERBOSE(DBG_COMP_P2P, "not built (port %u)", (unsigned)port->PortNumber);
}
