// Stand-in for the scan and connect requests: no connection to drop and no
// machine to restart; each call is traced with what it was handed.
#include "Common/KqBase.h"

#include "platform/ndiscommon/NdisCommonControl.h"
#include "platform/ndiscommon/NdisCommonPort.h"
#include "standin/ConnectRequest.h"

void MlmeRestartStateMachine(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(adapter);
    DBG_VERBOSE(DBG_COMP_MLME, "not built (port %u)", (unsigned)port->PortNumber);
}

void MlmeSetPwrMgtBit(PADAPTER_BLOCK adapter, USHORT value) {
    KQ_UNUSED(adapter);
    DBG_VERBOSE(DBG_COMP_MLME, "not built (value %u)", (unsigned)value);
}
