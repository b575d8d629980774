// Stand-in for the connection indications until station connection is
// built: no link ever comes up, so no roaming-needed indication is raised.
#include "platform/ndiscommon/NdisCommonIoctl.h"

void WdiEventIndicateRoamingNeeded(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG reason) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(port);
    KQ_UNUSED(reason);
}
