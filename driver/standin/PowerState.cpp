// Stand-in for the device power-state transitions (not built): no
// transition is ever in progress.  Listed under "Not yet" in the README.
#include "Common/KqBase.h"
#include "Common/FwNeighbours.h"

BOOLEAN PowerTransitionPending(PADAPTER_BLOCK adapter) {
    KQ_UNUSED(adapter);
    return FALSE;
}
