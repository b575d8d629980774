// Stand-in for the soft AP's start and stop not built yet (see SoftAp.h).
#include "Common/KqBase.h"
#include "Common/FwNeighbours.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "standin/SoftAp.h"

void ResetBssIndexRecord(PADAPTER_BLOCK adapter, UCHAR recordNumber) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(recordNumber);
}

