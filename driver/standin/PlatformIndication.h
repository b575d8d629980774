// Stand-in for the platform status indications not built yet: the
// disassociation and roaming-completion indications.
// (PlatformIndicateDisassociation is declared with the control commands,
// platform/ndiscommon/NdisCommonControl.h.)
#pragma once

#include "Common/KqBase.h"

void PlatformIndicateRoamingCompletion(PADAPTER_BLOCK adapter, PPORT_BLOCK port, ULONG status);
