// Stand-in for the private control device: no device is registered, which
// the bring-up takes as success.
#include "Common/KqBase.h"

#include "standin/PrivateDevice.h"

NDIS_STATUS NdisCommonRegisterDevice(PADAPTER_BLOCK adapter) {
    KQ_UNUSED(adapter);
    DBG_VERBOSE(DBG_COMP_INIT, "not built: no control device");
    return NDIS_STATUS_SUCCESS;
}

void NdisCommonDeregisterDevice(PADAPTER_BLOCK adapter) { KQ_UNUSED(adapter); }
