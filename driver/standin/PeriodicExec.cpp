// Stand-in for the periodic execution and throughput monitor until it is
// built: the periodic runs find nothing to do.  (Declared with the control
// commands, platform/ndiscommon/NdisCommonControl.h.)
#include "Common/KqBase.h"

#include "platform/ndiscommon/NdisCommonControl.h"
#include "platform/ndiscommon/NdisCommonPort.h"

void STAMlmePeriodicExec(PADAPTER_BLOCK adapter) {
    KQ_UNUSED(adapter);
    DBG_VERBOSE(DBG_COMP_MLME, "not built (port 0)");
}

void MlmePeriodicExecPassivLevel(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(adapter);
    DBG_VERBOSE(DBG_COMP_MLME, "not built (port %u)", (unsigned)port->PortNumber);
}
