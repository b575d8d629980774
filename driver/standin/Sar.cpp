// Stand-in for SAR: no platform table is read and no object opened, so no
// SAR limit applies.
#include "Common/KqBase.h"

#include "standin/Sar.h"

NTSTATUS SarGetSarPwrTbl(PADAPTER_BLOCK adapter) {
    KQ_UNUSED(adapter);
    DBG_VERBOSE(DBG_COMP_INIT, "not built: no SAR table");
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS SmBiosSarOpenObject(PADAPTER_BLOCK adapter) {
    KQ_UNUSED(adapter);
    DBG_VERBOSE(DBG_COMP_INIT, "not built");
    return STATUS_NOT_SUPPORTED;
}

void SmBiosSarCloseObject(PADAPTER_BLOCK adapter) { KQ_UNUSED(adapter); }

void SarCloseSensorObject(PADAPTER_BLOCK adapter) { KQ_UNUSED(adapter); }
