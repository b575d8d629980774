// Stand-in for the scan and connect requests: no connection to drop; each call is traced with what it was handed.
#include "Common/KqBase.h"

#include "platform/ndiscommon/NdisCommonControl.h"
#include "platform/ndiscommon/NdisCommonPort.h"
#include "standin/ConnectRequest.h"

void MlmeSetPwrMgtBit(PADAPTER_BLOCK adapter, USHORT value) {
    KQ_UNUSED(adapter);
    DBG_VERBOSE(DBG_COMP_MLME, "not built (value %u)", (unsigned)value);
}
