// Stand-in for the scan and connect requests: no connection to drop; each call is traced with what it was handed.
#include "Common/KqBase.h"

#include "platform/ndiscommon/NdisCommonControl.h"
#include "platform/ndiscommon/NdisCommonPort.h"
#include "standin/ConnectRequest.h"

void DisconnectRequest(PADAPTER_BLOCK adapter, PPORT_BLOCK port, PULONG result1, PULONG result2, ULONG flag,
                       PUCHAR data) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(result1);
    KQ_UNUSED(result2);
    KQ_UNUSED(data);
    DBG_VERBOSE(DBG_COMP_CONNECT, "not built (port %u, flag %u)", (unsigned)port->PortNumber, (unsigned)flag);
}

void MlmeSetPwrMgtBit(PADAPTER_BLOCK adapter, USHORT value) {
    KQ_UNUSED(adapter);
    DBG_VERBOSE(DBG_COMP_MLME, "not built (value %u)", (unsigned)value);
}
