// Stand-in for the station connection until it is built: no port is ever
// associated.  (MlmeCntLinkDown is declared with the control commands,
// platform/ndiscommon/NdisCommonControl.h.)
#pragma once

#include "Common/KqBase.h"
#include "Common/mlme/Mlme.h"

// The association machine's disassociation request: no association to leave.
void MlmeAssocDisassocReqAction(PADAPTER_BLOCK adapter, PMLME_QUEUE_ELEMENT element);
