// Stand-in for the SAR sources until they are built: no ACPI SAR method is
// evaluated and every SAR state value is 0 (nothing configured).
#include "platform/ndiscommon/NdisCommonIoctl.h"

NTSTATUS SarACPIGetPowerTable(PADAPTER_BLOCK adapter, const char* method, PUCHAR output, ULONG outputSize,
                              PUCHAR table) {
    KQ_UNUSED(adapter);
    KQ_UNUSED(method);
    KQ_UNUSED(output);
    KQ_UNUSED(outputSize);
    KQ_UNUSED(table);
    return STATUS_NOT_FOUND;
}

void SarGetStateValues(PADAPTER_BLOCK adapter, ULONG state[4]) {
    KQ_UNUSED(adapter);
    for (ULONG i = 0; i < 4; i++) state[i] = 0;
}
