// Stand-in for the transmit-power-limit file until it is built: no file is
// read, so no country has a line to show.
#include "platform/ndiscommon/NdisCommonIoctl.h"
#include "Common/KqBase.h"
#include "Common/FwNeighbours.h"

NTSTATUS rlmDomainGetTxPwrLimitFString(PADAPTER_BLOCK adapter, USHORT country, UCHAR selector, PUCHAR record200,
                                       PUCHAR text, ULONG textSize) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(country);
    KQ_UNUSED(selector);
    KQ_UNUSED(record200);
    KQ_UNUSED(text);
    KQ_UNUSED(textSize);
    return STATUS_NOT_FOUND;
}

NTSTATUS KqCmdSendPwrLimitChip(PADAPTER_BLOCK adapter) {
    KQ_UNUSED(adapter);
    return STATUS_SUCCESS;
}
