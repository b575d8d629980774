// Adapter capabilities built at open.  The capability records the host
// queries come with the capability work; what exists now is the part that
// open and free-adapter rely on: the task parameter buffer.
#include "Common/KqBase.h"
#include "platform/wdi/WdiCapabilities.h"
#include "platform/wdi/WdiDispatch.h"

NDIS_STATUS WdiBuildAdapterCapabilities(PADAPTER_BLOCK adapter) {
    return WdiAllocateOidParamBuffer(adapter);
}

void WdiFreeAdapterCapabilities(PADAPTER_BLOCK adapter) {
    WdiFreeOidParamBuffer(adapter);
}
