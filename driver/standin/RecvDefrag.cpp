// Stand-in for the receive defragmentation of the data path (not built): it
// holds no slots to clear.  Listed under "Not yet" in the README.
#include "Common/KqBase.h"
#include "Common/FwNeighbours.h"

void ClearRxFrag(PADAPTER_BLOCK adapter, UCHAR all, ULONG slot) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(all);
    KQ_UNUSED(slot);
}
