// Stand-in for the soft AP (not built): no clients to age out, no per-BSS
// records to clear.  Listed under "Not yet" in the README.
#include "Common/KqBase.h"
#include "Common/FwNeighbours.h"

void ApAgeoutPeerRequest(PADAPTER_BLOCK adapter, UCHAR staRecIndex) {
    KQ_UNUSED(adapter);
    DBG_INFO(DBG_COMP_AP, "idle client %u reported; no soft AP to remove it", staRecIndex);
}

void ResetBssIndexRecord(PADAPTER_BLOCK adapter, UCHAR recordNumber) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(recordNumber);
}
