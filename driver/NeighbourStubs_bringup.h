// TEMPORARY "nothing configured" versions of what the bring-up calls before
// their owners land (owners named in NeighbourStubs_bringup.cpp).
#pragma once

#include "Common/KqBase.h"
#include "platform/wdi/WdiBringUp.h"

typedef struct _PORT_BLOCK PORT_BLOCK, *PPORT_BLOCK;

// SMBIOS: no data; product and version stay empty.
KQ_NODISCARD NTSTATUS SmBiosGetSysInfo(PADAPTER_BLOCK adapter, PUCHAR product, PUCHAR version, ULONG capacity);
// SAR: no table.
void SarGetSarPwrTbl(PADAPTER_BLOCK adapter);
KQ_NODISCARD NTSTATUS SmBiosSarOpenObject(PADAPTER_BLOCK adapter);
void SmBiosSarCloseObject(PADAPTER_BLOCK adapter);
void SarCloseSensorObject(PADAPTER_BLOCK adapter);
// Wake-on-WLAN: off.
void WoWLANInitialization(PADAPTER_BLOCK adapter);
// Private control device: none registered.
// P2P: no Wi-Fi Direct ports.
void P2pShutdownAllPorts(PADAPTER_BLOCK adapter);
