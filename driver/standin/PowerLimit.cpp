// Stand-in for the SAR and power-limit file (not built): there is no
// power-limit table to send, so nothing is sent.  Listed under "Not yet" in
// the README.
#include "Common/KqBase.h"
#include "Common/FwNeighbours.h"

NTSTATUS KqCmdSendPwrLimitChip(PADAPTER_BLOCK adapter) {
    KQ_UNUSED(adapter);
    return STATUS_SUCCESS;
}
