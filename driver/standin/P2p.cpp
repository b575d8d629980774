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

UCHAR P2pGetClientWcid(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(adapter);
    DBG_VERBOSE(DBG_COMP_P2P, "not built (port %u)", (unsigned)port->PortNumber);
    return MAC_ROLE_NONE;
}

