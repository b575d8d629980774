// Stand-ins for services of other components that the registry, port and TLV
// code calls, until those components land.  Each names its owner; the lead
// removes them as the real ones arrive.
#include "Common/KqBase.h"
#include "Common/mlme/PhyCfg.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPort.h"
#include "platform/ndis6/Ndis6Adapter.h"

// ---- chip support: the rate-word layout of FIRMWARE_INFO ---------------------------
// Nothing selected yet: layout value 0, i.e. layout 1.
UCHAR PhyCfgGetLayoutValue(PADAPTER_BLOCK adapter) {
    KQ_UNUSED(adapter);
    return 0;
}

// ---- Wi-Fi Direct host-driven frames: the send buffer -------------------------------
void P2pMsFreeBuffer(PUCHAR* buffer, PULONG length) {
    if (buffer == NULL || length == NULL) return;
    if (*buffer != NULL) FreeMemoryWithMetaData(*buffer, *length);
    *buffer = NULL;
    *length = 0;
}
