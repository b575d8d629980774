// Stand-in for the private control device (not built): no request waits
// for the answers of its firmware commands, which are taken and dropped.
// Listed under "Not yet" in the README.
#include "Common/KqBase.h"
#include "Common/FwNeighbours.h"

BOOLEAN ProcessAccessReg(PADAPTER_BLOCK adapter, const UCHAR* event, ULONG receivedLength) {
    KQ_UNUSED(adapter); KQ_UNUSED(event); KQ_UNUSED(receivedLength);
    return TRUE;
}
BOOLEAN ProcessSwDbgCtrlEvent(PADAPTER_BLOCK adapter, const UCHAR* event, ULONG receivedLength) {
    KQ_UNUSED(adapter); KQ_UNUSED(event); KQ_UNUSED(receivedLength);
    return TRUE;
}
BOOLEAN ProcessGetChipReq(PADAPTER_BLOCK adapter, const UCHAR* event, ULONG receivedLength) {
    KQ_UNUSED(adapter); KQ_UNUSED(event); KQ_UNUSED(receivedLength);
    return TRUE;
}
BOOLEAN ProcessCoexCtrl(PADAPTER_BLOCK adapter, const UCHAR* event, ULONG receivedLength) {
    KQ_UNUSED(adapter); KQ_UNUSED(event); KQ_UNUSED(receivedLength);
    return TRUE;
}
