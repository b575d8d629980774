// Stand-in for the periodic execution (not built): its 100-ms pass would
// refresh the adapter's time stamp; the time stamp given is now.  Listed
// under "Not yet" in the README.
#include "Common/KqBase.h"
#include "Common/FwNeighbours.h"

ULONG64 MlmeGetPeriodicTimeStamp(PADAPTER_BLOCK adapter) {
    KQ_UNUSED(adapter);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return (ULONG64)now.QuadPart;
}
