// Stand-in for the station connection code (not built): it holds no
// beacon-lost flag or roam counters yet.  Listed under "Not yet" in the README.
#include "Common/KqBase.h"
#include "Common/FwNeighbours.h"

void MlmeBeaconLossMarkPort(PADAPTER_BLOCK adapter, PPORT_BLOCK port, UCHAR hlkBit20) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(port);
    KQ_UNUSED(hlkBit20);
}
