// Stand-in for SAR until it is built: no platform table is read, no ACPI
// method evaluated and no object opened, so no SAR limit applies and every
// SAR state value is 0.
#include "Common/KqBase.h"

#include "platform/ndiscommon/NdisCommonIoctl.h"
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

NTSTATUS SarACPIGetPowerTable(PADAPTER_BLOCK adapter, const char* method, PUCHAR output, ULONG outputSize,
                              PUCHAR table) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(output);
    KQ_UNUSED(outputSize);
    KQ_UNUSED(table);
    DBG_VERBOSE(DBG_COMP_INIT, "not built: no ACPI method %s", method);
    return STATUS_NOT_FOUND;
}

void SarGetStateValues(PADAPTER_BLOCK adapter, ULONG state[4]) {
    KQ_UNUSED(adapter);
    for (ULONG i = 0; i < 4; i++) state[i] = 0;
}
