// Stand-in for the rest of the station connection until it is built (link
// down, beacon-loss bookkeeping, the FT parameter request of the connection
// control).  (MlmeCntLinkDown is declared with the control commands,
// platform/ndiscommon/NdisCommonControl.h.)
#pragma once

#include "Common/KqBase.h"
#include "Common/mlme/Mlme.h"
// The association machine's disassociation request (built; the port reset calls it).
#include "Common/mlme/MlmeAssoc.h"

// Asks the host for the reassociation parameters of a fast BSS transition
// after the FT authentication response.
void MlmeCntlFT2ndAssocParamRequest(PADAPTER_BLOCK adapter, PPORT_BLOCK port);
