// Stand-in for the group-channel choice (see P2pHostDriven.h).
#include "standin/P2pHostDriven.h"

#include "platform/ndiscommon/NdisCommonPort.h"

void P2pAutoBandUpdateGroupChannel(PADAPTER_BLOCK adapter, PPORT_BLOCK port, const UCHAR* channels, ULONG count) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(channels);
    DBG_VERBOSE(DBG_COMP_P2P, "not built (port %u, %u channels)", port != NULL ? (unsigned)port->PortNumber : 0u,
                (unsigned)count);
}
