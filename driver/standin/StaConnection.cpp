// Stand-in for the rest of the station connection: no link to take down,
// no host to ask for FT parameters; each call is traced with what it was
// handed.
#include "Common/KqBase.h"
#include "platform/ndiscommon/NdisCommonControl.h"
#include "platform/ndiscommon/NdisCommonPort.h"
#include "standin/StaConnection.h"
#include "Common/FwNeighbours.h"

void MlmeCntLinkDown(PPORT_BLOCK port, UCHAR flag) {
    DBG_VERBOSE(DBG_COMP_CONNECT, "not built (port %u, flag %u)", (unsigned)port->PortNumber, (unsigned)flag);
}

void MlmeCntlFT2ndAssocParamRequest(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(adapter);
    DBG_VERBOSE(DBG_COMP_CONNECT, "not built (port %u)", (unsigned)port->PortNumber);
}

void MlmeBeaconLossMarkPort(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR hlkBit20) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(port);
    KQ_UNUSED(hlkBit20);
}
