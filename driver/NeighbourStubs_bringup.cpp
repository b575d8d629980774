// TEMPORARY least versions of what the bring-up and teardown call, each
// doing what "nothing configured" means for its owner; the lead deletes this
// file when the owners land.
#include "Common/KqBase.h"
#include "NeighbourStubs_bringup.h"
#include "Common/FwCmd.h"
#include "Common/InternalCmd.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonHif.h"

// ---- SMBIOS and SAR (hal/common) -----------------------------------------------------
NTSTATUS SmBiosGetSysInfo(PADAPTER_BLOCK adapter, PUCHAR product, PUCHAR version, ULONG capacity) {
    KQ_UNUSED(adapter);
    if (capacity > 0) {
        product[0] = 0;
        version[0] = 0;
    }
    return STATUS_NOT_FOUND;
}
void SarGetSarPwrTbl(PADAPTER_BLOCK adapter) { KQ_UNUSED(adapter); }
NTSTATUS SmBiosSarOpenObject(PADAPTER_BLOCK adapter) {
    KQ_UNUSED(adapter);
    return STATUS_NOT_FOUND;
}
void SmBiosSarCloseObject(PADAPTER_BLOCK adapter) { KQ_UNUSED(adapter); }
void SarCloseSensorObject(PADAPTER_BLOCK adapter) { KQ_UNUSED(adapter); }

// ---- wake-on-WLAN: off ---------------------------------------------------------------
void WoWLANInitialization(PADAPTER_BLOCK adapter) { KQ_UNUSED(adapter); }

// ---- private control device: not registered --------------------------------------------

// ---- P2P: no Wi-Fi Direct ports ---------------------------------------------------------
void P2pShutdownAllPorts(PADAPTER_BLOCK adapter) { KQ_UNUSED(adapter); }
