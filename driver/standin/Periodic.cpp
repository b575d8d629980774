// Stand-in for the periodic execution not built yet: the 100 ms pass does
// nothing and its time stamp is the current time.
#include "Common/KqBase.h"
#include "Common/FwNeighbours.h"
#include "platform/ndiscommon/NdisCommonControl.h"
#include "platform/ndiscommon/NdisCommonPort.h"
#include "standin/Periodic.h"

ULONG64 MlmeGetPeriodicTimeStamp(PADAPTER_BLOCK adapter) {
    KQ_UNUSED(adapter);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return (ULONG64)now.QuadPart;
}

void STAMlmePeriodicExec(PADAPTER_BLOCK adapter) {
    KQ_UNUSED(adapter);
    DBG_VERBOSE(DBG_COMP_MLME, "not built (port 0)");
}

void MlmePeriodicExecPassivLevel(PADAPTER_BLOCK adapter, PPORT_BLOCK port) {
    KQ_UNUSED(adapter);
    DBG_VERBOSE(DBG_COMP_MLME, "not built (port %u)", (unsigned)port->PortNumber);
}
