// Stand-in for SAR (power limits from ACPI, the WMI sensor and SMBIOS) until
// it is built: no table, no sensor, nothing opened.
#pragma once

#include "Common/KqBase.h"

NTSTATUS SarGetSarPwrTbl(PADAPTER_BLOCK adapter);
KQ_NODISCARD NTSTATUS SmBiosSarOpenObject(PADAPTER_BLOCK adapter);
void SmBiosSarCloseObject(PADAPTER_BLOCK adapter);
void SarCloseSensorObject(PADAPTER_BLOCK adapter);
